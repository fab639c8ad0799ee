/*
 * Turns simulated physical addresses into host pointers within one mapping, made on first use and
 * kept until the process ends. An address outside it aborts the process.
 */
#include "fake-low-memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

uint8_t* window() {
  static uint8_t* base = [] {
    void* p = mmap(reinterpret_cast<void*>(LowMemory::kBase), LowMemory::kSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping; comparing the address
    // also catches a kernel that ignores the flag and maps elsewhere.
    if (p != reinterpret_cast<void*>(LowMemory::kBase)) {
      fprintf(stderr, "fake low memory: cannot map 0x%llx\n", static_cast<unsigned long long>(LowMemory::kBase));
      abort();
    }
    return static_cast<uint8_t*>(p);
  }();
  return base;
}

}  // namespace

uint8_t* LowMemory::at(uint64_t address) {
  if (address < kBase || address >= kBase + kSize) {
    fprintf(stderr, "fake low memory: 0x%llx outside the window\n", static_cast<unsigned long long>(address));
    abort();
  }
  return window() + (address - kBase);
}

void LowMemory::clear() { memset(window(), 0, kSize); }

}  // namespace fake
