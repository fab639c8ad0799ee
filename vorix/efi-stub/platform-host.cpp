// Host build only: stand-ins for the image's platform pieces.
#include <cstdlib>

#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/platform.h"

namespace vorix {

uint32_t host_kernel_runtime_size;
void (*host_enter_kernel_proper)(uint64_t, boot_parameter_page*);
uint32_t (*host_firmware_32)(uint32_t, const uint32_t[8]);
void (*host_firmware_32_arguments)(uint32_t, const uint64_t[8]);
void (*host_load_global_descriptor_table)(uint16_t, uint64_t);

uint32_t kernel_runtime_bytes() { return host_kernel_runtime_size; }

void enter_kernel_proper(uint64_t entry, boot_parameter_page* page) {
  // A hook that throws unwinds past the abort; a null or returning one reaches it, which keeps the
  // [[noreturn]] promise.
  if (host_enter_kernel_proper) host_enter_kernel_proper(entry, page);
  std::abort();  // the kernel proper never returns
}

// Two readings never differ here, so elapsed time computed from them is 0.
uint64_t read_time_stamp_counter() { return 0; }

void load_global_descriptor_table(uint16_t limit, uint64_t base) {
  if (!host_load_global_descriptor_table) __builtin_trap();
  host_load_global_descriptor_table(limit, base);
}

uint32_t call_32bit_firmware(uint32_t function, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7) {
  const uint64_t values[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  if (host_firmware_32_arguments) host_firmware_32_arguments(function, values);
  if (!host_firmware_32) return narrow_status_32(EFI_UNSUPPORTED);
  const uint32_t words[8] = {uint32_t(a0), uint32_t(a1), uint32_t(a2), uint32_t(a3),
                             uint32_t(a4), uint32_t(a5), uint32_t(a6), uint32_t(a7)};
  return host_firmware_32(function, words);
}

}  // namespace vorix
