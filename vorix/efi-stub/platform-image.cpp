// Image only: the jump into the kernel proper, the descriptor table load
// and the run-time size the image build recorded. The 32-bit call thunk
// is firmware-thunk.S.
#include "vorix/efi-stub/platform.h"

// Defined by the image build, next to the payload; reached PC-relative.
extern "C" __attribute__((visibility("hidden"))) const uint32_t kernel_runtime_size;

namespace vorix {

uint32_t kernel_runtime_bytes() { return kernel_runtime_size; }

void enter_kernel_proper(uint64_t entry, boot_parameter_page* page) {
  asm volatile("jmp *%0" : : "r"(entry), "S"(page) : "memory");
  __builtin_unreachable();
}

uint64_t read_time_stamp_counter() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return uint64_t(high) << 32 | low;
}

void load_global_descriptor_table(uint16_t limit, uint64_t base) {
  struct [[gnu::packed]] {
    uint16_t limit;
    uint64_t base;
  } descriptor = {limit, base};
  asm volatile("lgdt %0" : : "m"(descriptor) : "memory");
}

}  // namespace vorix
