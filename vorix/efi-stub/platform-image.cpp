// Image only: the jump into the kernel proper, the run-time size the image
// build recorded, and the placeholder of the 32-bit call thunk.
#include "vorix/efi-stub/efi-call.h"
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

// PLACEHOLDER until the mixed-mode entries and the thunk are built: no
// entry of this image clears firmware_is_64bit yet, so no wrapper takes the
// 32-bit route. Should one ever get here, the call fails cleanly with the
// 32-bit EFI_UNSUPPORTED.
uint32_t call_32bit_firmware(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  return narrow_status_32(EFI_UNSUPPORTED);
}

}  // namespace vorix
