// The paging-level switch of the boot-protocol road (see paging-switch.h).
#include "vorix/decompressor/paging-switch.h"

#include "vorix/decompressor/boot-page-sanitise.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/early-data.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/string.h"

namespace vorix {

uint64_t legacy_trampoline_area;
void (*paging_trampoline_call_override)(uint64_t, uint64_t);
VORIX_EARLY_DATA uint8_t* low_memory_window = nullptr;

namespace {

inline constexpr uint64_t conventional_memory_top = 0x9f000;
inline constexpr uint64_t conventional_memory_floor = 0x20000;
inline constexpr uint64_t trampoline_area_size = 0x2000;
inline constexpr uint32_t e820_ram = 1;
inline constexpr uint32_t cpuid7_ecx_la57 = 1u << 16;
inline constexpr uint64_t new_top_entry_flags = 0x67;  // present, writable, user, accessed, dirty

alignas(16) uint8_t trampoline_save_buffer[trampoline_area_size];

uint8_t* low_memory(uint64_t physical) { return low_memory_window + physical; }

bool efi_loader(const boot_parameter_page* page) {
  const char* s = page->efi_info.loader_signature;
  return s[0] == 'E' && s[1] == 'L' && ((s[2] == '6' && s[3] == '4') || (s[2] == '3' && s[3] == '2'));
}

bool five_level_wanted() {
  if (find_cmdline_flag("no5lvl") != 0) return false;  // present, or no command line at all
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
  if (eax < 7) return false;
  cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
  return (ecx & cpuid7_ecx_la57) != 0;
}

uint64_t* table_at(uint64_t entry) {
  return reinterpret_cast<uint64_t*>(low_memory_window + (entry & physical_address_mask & page_mask_4k));
}

}  // namespace

uint64_t choose_trampoline_area(const boot_parameter_page* page, uint16_t bda_base_kib, uint16_t ebda_segment) {
  uint64_t bios_start = conventional_memory_top;
  if (!efi_loader(page)) {
    bios_start = uint64_t(bda_base_kib) * 1024;
    if (bios_start < conventional_memory_floor || bios_start > conventional_memory_top)
      bios_start = conventional_memory_top;
    const uint64_t ebda = uint64_t(ebda_segment) * 16;
    if (ebda > conventional_memory_floor && ebda < bios_start) bios_start = ebda;
  }
  bios_start &= page_mask_4k;

  const unsigned count = page->e820_count < VORIX_BP_E820_MAX ? page->e820_count : VORIX_BP_E820_MAX;
  for (unsigned i = count; i-- > 0;) {
    const e820_range& r = page->e820_ranges[i];
    if (r.address >= bios_start || r.type != e820_ram) continue;
    const uint64_t end = r.address + r.size;
    const uint64_t candidate = (end < bios_start ? end : bios_start) & page_mask_4k;
    if (candidate < trampoline_area_size || candidate - trampoline_area_size < r.address) continue;
    bios_start = candidate;
    break;
  }
  return bios_start - trampoline_area_size;
}

void switch_paging_levels(boot_parameter_page* page, void* top_table_page) {
  sanitise_boot_parameter_page(page);
  current_boot_parameter_page = page;

  const bool five_level = five_level_wanted();
  if (five_level) {
    five_level_paging = 1;
    top_level_shift = 48;
    p4d_entries = 512;
  }
  if (((read_cr4() & cr4_la57) != 0) == five_level) return;

  uint16_t bda_base_kib, ebda_segment;
  memcpy(&bda_base_kib, low_memory(0x413), sizeof(bda_base_kib));
  memcpy(&ebda_segment, low_memory(0x40e), sizeof(ebda_segment));
  const uint64_t area = choose_trampoline_area(page, bda_base_kib, ebda_segment);
  legacy_trampoline_area = area;

  memcpy(trampoline_save_buffer, low_memory(area), trampoline_area_size);
  memset(low_memory(area), 0, trampoline_area_size);

  const uint64_t code = area + page_size_4k;
  memcpy(low_memory(code), paging_level_trampoline, legacy_trampoline_copy_size);
  uint32_t target;
  memcpy(&target, low_memory(code) + trampoline_jump_fixup_offset, sizeof(target));
  target += uint32_t(code);
  memcpy(low_memory(code) + trampoline_jump_fixup_offset, &target, sizeof(target));

  auto* new_top = reinterpret_cast<uint64_t*>(low_memory(area));
  const uint64_t current_top = read_cr3() & physical_address_mask & page_mask_4k;
  if (five_level)
    // The 4-level hierarchy in use becomes the first 256 TiB of the new one.
    new_top[0] = (current_top & ~memory_encryption_mask) | new_top_entry_flags;
  else
    memcpy(new_top, table_at(reinterpret_cast<uint64_t*>(low_memory(current_top))[0]), page_size_4k);

  call_paging_trampoline(code, area);

  memcpy(top_table_page, new_top, page_size_4k);
  write_cr3(uint64_t(uintptr_t(top_table_page)));
  memcpy(low_memory(area), trampoline_save_buffer, trampoline_area_size);
}

}  // namespace vorix
