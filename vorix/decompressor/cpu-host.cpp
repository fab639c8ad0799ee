// Host build only: stand-ins for the instructions of cpu-x86.cpp. Host
// tests install cpu_ops_override (tests/fake/fake-cpu.h); reaching one of
// these means a test did not, and stops it at once.
#include "vorix/decompressor/cpu-features.h"

namespace vorix {

uint64_t cpu_instruction_read_cr0() { __builtin_trap(); }
void cpu_instruction_write_cr0(uint64_t) { __builtin_trap(); }
void cpu_instruction_fpu_init_and_store(uint16_t*, uint16_t*) { __builtin_trap(); }
uint64_t cpu_instruction_read_flags() { __builtin_trap(); }
void cpu_instruction_write_flags(uint64_t) { __builtin_trap(); }
void cpu_instruction_cpuid(uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*) { __builtin_trap(); }
bool cpu_instruction_rdrand64(uint64_t*) { __builtin_trap(); }
uint64_t cpu_instruction_rdtsc() { __builtin_trap(); }

bool host_fast_string_operations = true;
bool cpu_has_fast_string_operations() { return host_fast_string_operations; }

}  // namespace vorix
