// Randomized placement of the kernel proper on the boot-protocol road: a
// random 2 MiB slot of usable RAM (from the EFI memory map a UEFI loader
// left, else from the e820 table) where the whole kernel fits without
// touching the running image, the initial RAM disk, the command line, the
// boot parameter page, setup-data records or "memmap" ranges, below the
// addressing limit, inside memory the SRAT does not mark hot-pluggable,
// and leaving the 1 GiB pages that "hugepages" asks for whole; and an
// independently drawn virtual offset.
#pragma once

#include <stdint.h>

#include "vorix/decompressor/acpi.h"
#include "vorix/decompressor/decompress.h"

namespace vorix {

inline constexpr uint64_t placement_alignment = 0x200000;
inline constexpr uint64_t gb_page_size = 0x40000000;
inline constexpr uint64_t kernel_virtual_area = 0x40000000;
inline constexpr uint32_t max_slot_regions = 100;
inline constexpr uint32_t max_memmap_regions = 4;

// avoid_ranges: the running image, the initrd, the command line, the boot
// parameter page, then the "memmap" regions.
enum avoid_index : uint32_t {
  avoid_running_image = 0,
  avoid_initrd = 1,
  avoid_cmdline = 2,
  avoid_boot_params = 3,
  avoid_memmap_first = 4,
  avoid_range_count = avoid_memmap_first + max_memmap_regions,
};

struct slot_region {
  uint64_t address;
  uint64_t slot_count;
};

// The state of one call, kept for inspection by tests; every call starts
// from zero.
struct placement_state {
  memory_region avoid_ranges[avoid_range_count];
  uint32_t memmap_region_count;
  bool memmap_overflow;
  uint64_t placement_limit;
  bool gb_page_size_requested;
  uint64_t gb_pages_to_reserve;
  slot_region slot_regions[max_slot_regions];
  uint32_t slot_region_count;
  uint64_t total_slots;
  uint32_t immovable_region_count;
};
extern placement_state placement;

// input: the compressed payload in the running image (input_size is not
// used). *output: in, the aligned address where the kernel goes without
// randomization; out, the chosen one, unchanged when physical
// randomization is off or finds nothing. output_size: the kernel's size, a
// multiple of 2 MiB. *virt_addr: the virtual offset, untouched with
// "nokaslr". Sets kaslr_applied unless "nokaslr" (or no command line).
void choose_load_addresses(uint64_t input, uint64_t input_size, uint64_t* output, uint64_t output_size,
                           uint64_t* virt_addr);

}  // namespace vorix
