// Randomized placement on the boot-protocol road (kaslr-placement.h).
#include "vorix/decompressor/kaslr-placement.h"

#include "efi/memory.h"
#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/efi-info.h"
#include "vorix/decompressor/kaslr-entropy.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/setup-data-chain.h"
#include "vorix/decompressor/string.h"

namespace vorix {

placement_state placement;

namespace {

constexpr uint64_t all_ones = ~uint64_t(0);
constexpr uint64_t limit_4_level = uint64_t(1) << 46;
constexpr uint64_t limit_5_level = uint64_t(1) << 52;
constexpr uint64_t minimum_cap = 512ull << 20;
constexpr size_t cmdline_scan_limit = 0x7ff;
// Virtual offsets run from 16 MiB to the end of the 1 GiB kernel area.
constexpr uint64_t virtual_room = kernel_virtual_area - kernel_link_base;

uint64_t round_up(uint64_t v, uint64_t alignment) {
  return v > all_ones - (alignment - 1) ? all_ones & ~(alignment - 1) : (v + alignment - 1) & ~(alignment - 1);
}
uint64_t round_down(uint64_t v, uint64_t alignment) { return v & ~(alignment - 1); }
uint64_t end_of(uint64_t start, uint64_t size) { return start > all_ones - size ? all_ones : start + size; }

// ---- the command line ------------------------------------------------------

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void lower_limit(uint64_t size) {
  if (size > 0 && size < placement.placement_limit) placement.placement_limit = size;
}

// One "memmap" word's comma-separated list. Every word adds to the same
// four regions; an element that follows the fourth region, in this word or
// a later one, turns physical randomization off.
void parse_memmap(const char* list) {
  if (!*list) return;
  if (placement.memmap_region_count == max_memmap_regions) {
    placement.memmap_overflow = true;
    return;
  }
  const char* p = list;
  while (*p) {
    if (starts_with(p, "exactmap") || !is_digit(*p)) {
      if (placement.memmap_region_count == max_memmap_regions) placement.memmap_overflow = true;
      return;
    }
    char* end = nullptr;
    const uint64_t size = parse_size(p, &end);
    switch (*end) {
      case '#':
      case '$':
      case '!': {
        // Memory kept from the kernel (ACPI data, reserved, persistent),
        // also where it starts at 0.
        const uint64_t start = parse_size(end + 1, &end);
        placement.avoid_ranges[avoid_memmap_first + placement.memmap_region_count++] = {start, size};
        break;
      }
      case '@':
        break;  // usable memory: nothing to keep away from
      default:
        lower_limit(size);
        break;
    }
    const char* comma = strchr(end, ',');
    if (!comma) return;
    p = comma + 1;
    if (*p && placement.memmap_region_count == max_memmap_regions) {
      placement.memmap_overflow = true;
      return;
    }
  }
}

void parse_hugepages(const char* name, const char* value) {
  if (strcmp(name, "hugepagesz") == 0) {
    if (parse_size(value, nullptr) == gb_page_size) {
      if (placement.gb_page_size_requested) console_warn("Repeatedly set hugeTLB page size of 1G!\n");
      placement.gb_page_size_requested = true;
    } else {
      placement.gb_page_size_requested = false;
    }
  } else if (strcmp(name, "hugepages") == 0 && placement.gb_page_size_requested) {
    placement.gb_pages_to_reserve = parse_unsigned(value, nullptr, 0);
  }
}

void scan_options(const char* cmdline) {
  const size_t length = strnlen(cmdline, cmdline_scan_limit);
  auto* copy = static_cast<char*>(boot_heap_alloc(int(length + 1)));
  if (!copy) halt_with_error("Failed to allocate space for tmp_cmdline");
  memcpy(copy, cmdline, length);
  copy[length] = '\0';

  char* rest = skip_whitespace(copy);
  while (*rest) {
    char* name = nullptr;
    char* value = nullptr;
    rest = split_next_param(rest, &name, &value);
    if (!value && strcmp(name, "--") == 0) break;
    if (strcmp(name, "memmap") == 0) {
      if (value) parse_memmap(value);
    } else if (strstr(name, "hugepages")) {
      parse_hugepages(name, value ? value : "");
    } else if (strcmp(name, "mem") == 0) {
      const char* text = value ? value : "";
      if (strcmp(text, "nopentium") == 0) continue;
      const uint64_t size = parse_size(text, nullptr);
      if (size == 0) break;
      if (size < placement.placement_limit) placement.placement_limit = size;
    }
  }
  boot_heap_release(copy);
}

// ---- slots -----------------------------------------------------------------

// Appends the area of the 2 MiB-spaced starts where image_size fits in
// [start, start + length), when there is room in the table; only a stored
// area counts towards total_slots.
void store_slots(uint64_t start, uint64_t length, uint64_t image_size) {
  if (placement.slot_region_count == max_slot_regions) return;
  const uint64_t count = (length - image_size) / placement_alignment + 1;
  placement.slot_regions[placement.slot_region_count++] = {start, count};
  placement.total_slots += count;
}

// region: 2 MiB-aligned start, size >= image_size. Whole 1 GiB pages that
// "hugepages" asks for are left out, the lowest ones first.
void add_slot_region(memory_region region, uint64_t image_size) {
  const uint64_t region_end = region.start + region.size;
  if (placement.gb_pages_to_reserve == 0) return store_slots(region.start, region.size, image_size);
  const uint64_t g0 = round_up(region.start, gb_page_size);
  const uint64_t g1 = round_down(region_end, gb_page_size);
  if (g0 >= g1) return store_slots(region.start, region.size, image_size);

  if (g0 >= region.start + image_size) store_slots(region.start, g0 - region.start, image_size);
  uint64_t pages = (g1 - g0) / gb_page_size;
  if (placement.gb_pages_to_reserve < pages) pages = placement.gb_pages_to_reserve;
  placement.gb_pages_to_reserve -= pages;
  const uint64_t tail = g0 + pages * gb_page_size;
  if (region_end >= tail && region_end - tail >= image_size) store_slots(tail, region_end - tail, image_size);
}

// The item to keep clear of with the lowest start that overlaps [cur, end):
// an avoid range, a setup-data record (header and data) or the payload of
// an indirect record. An empty item overlaps where it lies strictly inside.
bool lowest_overlap(uint64_t cur, uint64_t end, memory_region* found) {
  bool any = false;
  auto consider = [&](uint64_t start, uint64_t size) {
    if (start < end && end_of(start, size) > cur && (!any || start < found->start)) {
      *found = {start, size};
      any = true;
    }
  };
  for (const memory_region& r : placement.avoid_ranges) consider(r.start, r.size);
  setup_data_walk walk(current_boot_parameter_page);
  while (const setup_data_record* record = walk.next()) {
    consider(uint64_t(uintptr_t(record)), sizeof(setup_data_record) + uint64_t(record->length));
    if (record->type == setup_data_indirect && record->length >= sizeof(setup_data_indirect_payload)) {
      setup_data_indirect_payload payload;
      memcpy(&payload, record->data, sizeof(payload));
      if (payload.type != setup_data_indirect) consider(payload.address, payload.length);
    }
  }
  return any;
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
  if (placement.slot_region_count == max_slot_regions) return;
  uint64_t cur = start > minimum ? start : minimum;
  const uint64_t region_end = end_of(start, size);
  const uint64_t end = region_end < placement.placement_limit ? region_end : placement.placement_limit;
  for (;;) {
    cur = round_up(cur, placement_alignment);
    if (end < cur || end - cur < image_size) return;
    memory_region item;
    if (!lowest_overlap(cur, end, &item)) return add_slot_region({cur, end - cur}, image_size);
    if (item.start >= cur && item.start - cur >= image_size) {
      add_slot_region({cur, item.start - cur}, image_size);
      if (placement.slot_region_count == max_slot_regions) return;
    }
    const uint64_t item_end = end_of(item.start, item.size);
    if (item_end == all_ones) return;
    // An item that starts below cur ends above it (it overlaps); an empty
    // one lies above cur: cur moves on either way.
    cur = item_end;
  }
}

// true when the slot table is full.
bool scan_region_with_immovable(memory_region region, uint64_t minimum, uint64_t image_size) {
  if (placement.immovable_region_count == 0) {
    scan_region_for_slots(region.start, region.size, minimum, image_size);
    return placement.slot_region_count == max_slot_regions;
  }
  const uint64_t region_end = end_of(region.start, region.size);
  for (uint32_t i = 0; i < placement.immovable_region_count; i++) {
    const memory_region& m = immovable_regions[i];
    const uint64_t m_end = end_of(m.start, m.size);
    const uint64_t lo = m.start > region.start ? m.start : region.start;
    const uint64_t hi = m_end < region_end ? m_end : region_end;
    if (lo >= hi) continue;
    scan_region_for_slots(lo, hi - lo, minimum, image_size);
    if (placement.slot_region_count == max_slot_regions) return true;
  }
  return false;
}

// Conventional and unaccepted memory of the EFI map, without soft-reserved
// memory, and only more-reliable memory when the map has any.
void collect_efi_slots(const efi_info_block& efi, uint64_t minimum, uint64_t image_size) {
  const uint32_t stride = efi.descriptor_size;
  // A descriptor smaller than the descriptor layout cannot be read (and a
  // size of 0 would divide by zero): such a map gives no memory.
  if (stride < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  const uint64_t map = uint64_t(efi.memory_map_high) << 32 | efi.memory_map_low;
  const uint32_t count = efi.memory_map_size / stride;
  auto descriptor = [&](uint32_t i) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, reinterpret_cast<const void*>(uintptr_t(map + uint64_t(i) * stride)), sizeof(d));
    return d;
  };
  bool more_reliable_present = false;
  for (uint32_t i = 0; i < count && !more_reliable_present; i++)
    more_reliable_present = (descriptor(i).Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
  for (uint32_t i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR d = descriptor(i);
    if (d.Type != EfiConventionalMemory && d.Type != EfiUnacceptedMemoryType) continue;
    if (soft_reserve_honoured() && (d.Attribute & EFI_MEMORY_SP)) continue;
    if (more_reliable_present && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    const uint64_t pages = d.NumberOfPages;
    const uint64_t size = pages > all_ones / 4096 ? all_ones : pages * 4096;
    if (scan_region_with_immovable({d.PhysicalStart, size}, minimum, image_size)) return;
  }
}

void collect_e820_slots(const boot_parameter_page& page, uint64_t minimum, uint64_t image_size) {
  // The page holds 128 entries, whatever the count says.
  const uint32_t count = page.e820_count < VORIX_BP_E820_MAX ? page.e820_count : VORIX_BP_E820_MAX;
  for (uint32_t i = 0; i < count; i++) {
    e820_range r;
    memcpy(&r, &page.e820_ranges[i], sizeof(r));
    if (r.type != e820_usable) continue;
    if (scan_region_with_immovable({r.address, r.size}, minimum, image_size)) return;
  }
}

// The physical address, or 0 when there is none.
uint64_t find_random_physical_address(uint64_t minimum, uint64_t image_size) {
  if (placement.memmap_overflow || minimum > placement.placement_limit ||
      placement.placement_limit - minimum < image_size)
    return 0;
  const boot_parameter_page& page = *current_boot_parameter_page;
  if (efi_kind_from_boot_params(&page) != efi_kind_none)
    collect_efi_slots(page.efi_info, minimum, image_size);
  else
    collect_e820_slots(page, minimum, image_size);

  if (placement.total_slots == 0) return 0;
  uint64_t slot = kaslr_random_u64("Physical") % placement.total_slots;
  for (uint32_t i = 0; i < placement.slot_region_count; i++) {
    const slot_region& area = placement.slot_regions[i];
    if (slot >= area.slot_count) {
      slot -= area.slot_count;
      continue;
    }
    return area.address + slot * placement_alignment;
  }
  return 0;
}

}  // namespace

void choose_load_addresses(uint64_t input, uint64_t, uint64_t* output, uint64_t output_size, uint64_t* virt_addr) {
  if (find_cmdline_flag("nokaslr")) {
    console_warn("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_parameter_page* page = current_boot_parameter_page;
  page->hdr.load_flags |= VORIX_LOAD_FLAG_KASLR_APPLIED;

  placement = placement_state{};
  placement.placement_limit = five_level_paging ? limit_5_level : limit_4_level;

  const uint64_t initrd = uint64_t(page->initrd_address_high) << 32 | page->hdr.initrd_address_low;
  const uint64_t initrd_size = uint64_t(page->initrd_size_high) << 32 | page->hdr.initrd_size_low;
  placement.avoid_ranges[avoid_running_image] = {input, *output + page->hdr.decompression_footprint - input};
  placement.avoid_ranges[avoid_initrd] = {initrd, initrd_size};
  const uint64_t cmdline = command_line_address();
  if (cmdline) {
    const char* text = reinterpret_cast<const char*>(uintptr_t(cmdline));
    placement.avoid_ranges[avoid_cmdline] = {cmdline, strnlen(text, cmdline_scan_limit) + 1};
    scan_options(text);
  }
  placement.avoid_ranges[avoid_boot_params] = {uint64_t(uintptr_t(page)), sizeof(boot_parameter_page)};
  placement.immovable_region_count = count_immovable_regions();

  const uint64_t minimum = round_up(*output < minimum_cap ? *output : minimum_cap, placement_alignment);
  uint64_t address = find_random_physical_address(minimum, output_size);
  if (address && (address < minimum || address + output_size > placement.placement_limit)) {
    console_warn("Invalid physical address chosen!\n");
    address = 0;
  }
  if (address)
    *output = address;
  else
    console_warn("Physical KASLR disabled: no suitable memory region!");

  // A kernel larger than the virtual area keeps the default offset (the
  // caller's check stops the boot).
  if (output_size <= virtual_room) {
    const uint64_t slots = (virtual_room - output_size) / placement_alignment + 1;
    *virt_addr = kernel_link_base + (kaslr_random_u64("Virtual") % slots) * placement_alignment;
  }
}

}  // namespace vorix
