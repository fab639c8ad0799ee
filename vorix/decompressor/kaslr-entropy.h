// The KASLR random source: the 64-bit numbers from which the kernel's
// physical and virtual placement is drawn. It needs no firmware: it hashes
// the build banner and the boot parameter page, mixes in RDRAND and the
// time-stamp counter where the processor has them, falls back to the legacy
// i8254 timer, and spreads the result with one multiplication.
#pragma once

#include <stdint.h>

namespace vorix {

inline constexpr uint64_t kaslr_mix_multiplier = 0x5d6008cbf3848dd3;
inline constexpr int kaslr_rdrand_attempts = 10;

// i8254 read-back: the command port, counter 0's data port, the command
// that latches counter 0's count and status, and the status bit that says
// the count has not been loaded yet.
inline constexpr uint16_t i8254_command_port = 0x43;
inline constexpr uint16_t i8254_counter0_port = 0x40;
inline constexpr uint8_t i8254_read_back_counter0 = 0xc2;
inline constexpr uint8_t i8254_status_null_count = 0x40;
// A working timer clears the null-count bit within one of its clocks; a
// missing one reads 0xff for ever. The read-back is tried at most this often.
inline constexpr int i8254_read_back_attempts = 1000;

// One random number; purpose ("Physical", "Virtual", "EFI") names the use
// and does not influence the result. Reads current_boot_parameter_page,
// which the caller must have set. Without RDRAND and TSC the i8254 is read
// through port_io_ops; where those are not set up (the UEFI road) the
// timer is left out.
uint64_t kaslr_random_u64(const char* purpose);

}  // namespace vorix
