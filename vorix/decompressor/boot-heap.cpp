// The boot heap's bump allocator.
#include "vorix/decompressor/boot-heap.h"

namespace vorix {

alignas(16) uint8_t boot_heap_area[boot_heap_area_size];
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;
uint8_t* boot_heap_next;
int32_t boot_heap_allocations;

void* boot_heap_alloc(int size) {
  if (size < 0) return nullptr;

  uintptr_t p = uintptr_t(boot_heap_next ? boot_heap_next : boot_heap_start);
  // Rounds up to a multiple of 8: 0x1001 becomes 0x1008, while 0x1008 stays.
  p = (p + 7) & ~uintptr_t(7);
  const uintptr_t next = p + uintptr_t(size);
  boot_heap_next = reinterpret_cast<uint8_t*>(next);
  // A block that would end exactly at boot_heap_end is refused too. Failures return before the
  // count goes up, so a null result must not be released.
  if (boot_heap_end && next >= uintptr_t(boot_heap_end)) return nullptr;

  boot_heap_allocations++;
  return reinterpret_cast<void*>(p);
}

void boot_heap_release(void*) {
  if (--boot_heap_allocations == 0) boot_heap_next = boot_heap_start;
}

}  // namespace vorix
