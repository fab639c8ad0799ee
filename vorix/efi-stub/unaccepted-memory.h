// The unaccepted-memory table: which units of memory a confidential guest
// has not accepted yet, one bit per unit. Firmware may install it; the EFI
// stub otherwise creates it just before leaving boot services when the
// memory map holds unaccepted memory, and marks the units while it builds
// the e820 table. The kernel proper (and the boot-protocol road) accept the
// marked units later.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "vorix/decompressor/unaccepted-table.h"
#include "vorix/efi-stub/memory-map.h"

namespace vorix {

// The unit of every table this stub creates: 2 MiB, so one bitmap byte
// covers 16 MiB.
inline constexpr uint32_t unaccepted_unit_bytes = 0x200000;

// Finds the firmware's table or creates one for the unaccepted memory
// among the first descriptor_count descriptors of the record:
//  - a firmware table of version 1 whose unit size is a power of two is
//    used unchanged; any other version, or a unit size of 0 or not a power
//    of two, is refused with an error message and EFI_UNSUPPORTED (and
//    active_unaccepted_table stays null);
//  - without unaccepted memory there is no table (success);
//  - otherwise a zeroed EfiACPIReclaimMemory table from the lowest
//    unaccepted start (rounded down to 2 MiB) to the highest end is
//    installed; pool and install failures print an error message and give
//    the firmware's status.
EFI_STATUS create_unaccepted_table(uint32_t descriptor_count, const memory_map_record* record);

// Hands the unaccepted range [start, end) over: the whole units that the
// active table covers are marked in its bitmap, everything else (a range
// shorter than two units, the parts before the first and after the last
// whole unit, the parts outside the table's coverage) is accepted at once.
// Without an active table the whole range is accepted at once.
void note_unaccepted_range(uint64_t start, uint64_t end);

// Sets bits first .. first + count - 1 of the bitmap and no other.
void bitmap_set_span(uint8_t* bitmap, uint32_t first, uint32_t count);

}  // namespace vorix
