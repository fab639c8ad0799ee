// The UEFI road's paging-level switch (see paging-level-switch.h).
#include "vorix/efi-stub/paging-level-switch.h"

#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/paging-switch.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/memory-map.h"
#include "vorix/efi-stub/platform.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/text-protection.h"

namespace vorix {

uint64_t paging_trampoline_address;

alignas(8) const uint64_t efi_trampoline_gdt[3] = {
    0,
    0x00cf9b000000ffff,  // 32-bit code, base 0, limit 4 GiB
    0x00af9b000000ffff,  // 64-bit code
};

namespace {

constexpr uint64_t trampoline_pages_size = 0x2000;
constexpr uint64_t below_4g = 0xffffffff;
constexpr uint16_t trampoline_gdt_limit = sizeof(efi_trampoline_gdt) - 1;
static_assert(trampoline_gdt_limit == 0x17);
constexpr uint8_t nop = 0x90;
constexpr uint32_t cpuid7_ecx_la57 = 1u << 16;
constexpr uint64_t new_top_entry_flags = 0x67;  // present, writable, user, accessed, dirty

bool processor_has_la57() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
  if (eax < 7) return false;
  cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
  return (ecx & cpuid7_ecx_la57) != 0;
}

uint64_t* table_at(uint64_t physical) { return reinterpret_cast<uint64_t*>(uintptr_t(physical)); }

// The address that a CR3 value or a table entry names: without flags and
// without the memory-encryption bit, which is no address bit.
uint64_t table_address(uint64_t value) {
  return value & physical_address_mask & ~memory_encryption_mask & page_mask_4k;
}

}  // namespace

EFI_STATUS efi_setup_5level_paging() {
  if (!firmware_is_64bit || !processor_has_la57()) return EFI_SUCCESS;

  uint64_t pages = 0;
  const EFI_STATUS status = alloc_pages_under(trampoline_pages_size, &pages, below_4g);
  if (efi_is_error(status)) return status;

  auto* code = reinterpret_cast<uint8_t*>(uintptr_t(pages));
  memcpy(code, paging_level_trampoline, paging_level_trampoline_size);
  memset(code + paging_level_trampoline_size, nop, page_size_4k - paging_level_trampoline_size);
  uint32_t target;
  memcpy(&target, code + trampoline_jump_fixup_offset, sizeof(target));
  target += uint32_t(pages);
  memcpy(code + trampoline_jump_fixup_offset, &target, sizeof(target));
  paging_trampoline_address = pages;

  (void)protect_kernel_text(pages, page_size_4k);
  return EFI_SUCCESS;
}

void apply_paging_level_switch() {
  if (!paging_trampoline_address) return;
  const bool have_five_level = (read_cr4() & cr4_la57) != 0;
  if (have_five_level != no5lvl_option) return;  // already the mode wanted

  const uint64_t current = table_address(read_cr3());
  const uint64_t spare = paging_trampoline_address + page_size_4k;
  uint64_t new_top;
  if (!have_five_level) {
    // The 4-level hierarchy in use becomes the first 256 TiB of the new one.
    memset(table_at(spare), 0, page_size_4k);
    table_at(spare)[0] = current | new_top_entry_flags;
    new_top = spare;
  } else {
    // The 4-level table behind the first 256 TiB; the trampoline needs it
    // below 4 GiB.
    new_top = table_address(table_at(current)[0]);
    if (new_top > below_4g) {
      memcpy(table_at(spare), table_at(new_top), page_size_4k);
      new_top = spare;
    }
  }

  load_global_descriptor_table(trampoline_gdt_limit, uint64_t(uintptr_t(efi_trampoline_gdt)));
  call_paging_trampoline(paging_trampoline_address, new_top);
}

}  // namespace vorix
