// The decompressor's main routine on the boot-protocol road.
#pragma once

#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// Called once by the relocated entry code with identity-mapped tables and
// the boot exception handlers in place. output is the entry code's load
// address (the image start aligned to load_alignment, at least 16 MiB).
// Returns the physical address of the kernel proper's entry; every failure
// halts with a message.
uint64_t legacy_boot_main(boot_parameter_page* page, uint8_t* output);

// Where the kernel proper must lie for randomization to be ignored: the
// virtual address it runs at without it.
inline constexpr uint64_t legacy_default_virtual_address = 0x1000000;
// Limits the placement checks hold the choice to.
inline constexpr uint64_t legacy_placement_alignment = 0x200000;
inline constexpr uint64_t legacy_heap_address_limit = uint64_t(1) << 46;
inline constexpr uint64_t kernel_mapping_area_end = 0x40000000;

}  // namespace vorix
