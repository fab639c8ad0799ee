// What the EFI stub needs from the processor and the image build beyond
// the firmware: the image's record of the kernel proper's run-time size,
// the descriptor table load of the paging switch and the jump into the
// kernel proper. The image build has the real ones
// (platform-image.cpp); the host build has stand-ins that tests steer
// (platform-host.cpp).
#pragma once

#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// Bytes that the kernel proper spans from its link base to its end, as
// the image build read them from its ELF file.
uint32_t kernel_runtime_bytes();

// Jumps (does not call) to the kernel proper's entry with RSI = page, on
// the stack the stub runs on.
[[noreturn]] void enter_kernel_proper(uint64_t entry, boot_parameter_page* page);

// The time-stamp counter.
uint64_t read_time_stamp_counter();

// LGDT of {limit, base}.
void load_global_descriptor_table(uint16_t limit, uint64_t base);

#ifdef VORIX_HOST
// Host stand-ins: the run-time size the tests describe, the routine that
// takes the place of the jump (it must not return: tests throw), and the
// 32-bit firmware that call_32bit_firmware forwards to (null: every call
// fails with the 32-bit EFI_UNSUPPORTED).
extern uint32_t host_kernel_runtime_size;
extern void (*host_enter_kernel_proper)(uint64_t entry, boot_parameter_page* page);
extern uint32_t (*host_firmware_32)(uint32_t function, const uint32_t words[8]);
// Sees the eight argument values whole before they are cut to 32 bits, so
// that a test can tell a value at or above 4 GiB (null: nobody looks).
extern void (*host_firmware_32_arguments)(uint32_t function, const uint64_t values[8]);
// Sees every descriptor table load (null: a load stops the test at once).
extern void (*host_load_global_descriptor_table)(uint16_t limit, uint64_t base);
#endif

}  // namespace vorix
