// The boot heap: a small bump allocator in the image's zero-initialised
// data. The decompress-and-load core takes the zstd decompression context
// and a copy of the kernel proper's program headers from it; the legacy
// road's placement takes a copy of the command line. Blocks are never freed
// one by one: the heap empties when every live block has been released.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// Size of the default heap area. Its peak use is the zstd decompression
// context (ZSTD_estimateDCtxSize() of the linked zstd: 0x176f8 bytes for
// zstd 1.5.4) plus up to 7 bytes of alignment; the program-header copy and
// the command-line copy reuse the same bytes after it has been released.
inline constexpr size_t boot_heap_area_size = 0x30000;
// The decompression context of the zstd releases in use needs less than
// 128 KiB; the heap keeps room for it and for larger program-header tables.
static_assert(boot_heap_area_size >= 0x20000 && boot_heap_area_size % 8 == 0,
              "the boot heap must hold the zstd decompression context");

// The default heap, and the bounds of the heap in use: [start, end); end
// null means unbounded. next is the bump pointer (null: at the start);
// allocations counts the live blocks. All start as 0.
extern uint8_t boot_heap_area[boot_heap_area_size];
extern uint8_t* boot_heap_start;
extern uint8_t* boot_heap_end;
extern uint8_t* boot_heap_next;
extern int32_t boot_heap_allocations;

// An 8-byte aligned block of size bytes, or null when size is negative or
// the block would reach the heap's end. A failed request still moves the
// bump pointer; the next release of the last live block resets it.
void* boot_heap_alloc(int size);

// Drops one live block (the argument is not looked at); when none is left
// the bump pointer returns to the heap start.
void boot_heap_release(void* block);

}  // namespace vorix
