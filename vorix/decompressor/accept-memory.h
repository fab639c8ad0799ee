// Acceptance of memory that the unaccepted-memory table still marks, on the
// boot-protocol road: the table a UEFI loader left is found through the
// EFI configuration tables, and the marked units of a range are accepted
// (through accept_memory_range) and cleared, so that the kernel proper
// finds them accepted.
#pragma once

#include <stdint.h>

#include "vorix/decompressor/unaccepted-table.h"

namespace vorix {

// Looks the table up through the current boot parameter page and makes it
// active_unaccepted_table. false without EFI, without configuration
// tables (warned about) or without the table. A table of another version,
// or whose unit is not a power of two, halts the boot: the memory it marks
// could be neither accepted nor left alone safely.
bool find_unaccepted_memory_table();

// Accepts the units of [start, start + size), widened to whole units and
// cut to the active table's coverage, that the table marks, and clears
// their bits. Nothing without an active table.
void accept_marked_memory(uint64_t start, uint64_t size);

// The first set (clear) bit at or after first among the size bits of the
// bitmap; size when there is none, also when first >= size. Bit i is bit
// i % 8 of byte i / 8. Only the bytes that hold the size bits are read.
uint64_t bitmap_next_set(const uint8_t* bitmap, uint64_t size, uint64_t first);
uint64_t bitmap_next_clear(const uint8_t* bitmap, uint64_t size, uint64_t first);
// Clears bits first .. first + count - 1 and no other.
void bitmap_clear_span(uint8_t* bitmap, uint64_t first, uint64_t count);

}  // namespace vorix
