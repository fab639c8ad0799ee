// Host build only: stand-ins for the instructions of cc-x86.cpp. Host
// tests install cc_ops_override (tests/fake/fake-cpu.h); reaching one of
// these means a test did not, and stops it at once.
#include "vorix/decompressor/cc-platform.h"

namespace vorix {

uint64_t cc_instruction_read_msr(uint32_t) { __builtin_trap(); }
void cc_instruction_write_msr(uint32_t, uint64_t) { __builtin_trap(); }
void cc_instruction_vmgexit() { __builtin_trap(); }
void cc_instruction_vmgexit_svsm(svsm_call_registers*) { __builtin_trap(); }
uint32_t cc_instruction_pvalidate(uint64_t, uint32_t, bool, bool*) { __builtin_trap(); }
uint32_t cc_instruction_rmpadjust(uint64_t, uint64_t, uint64_t) { __builtin_trap(); }
uint64_t cc_instruction_tdcall(uint64_t, tdx_call_args*, tdcall_registers) { __builtin_trap(); }
uint64_t cc_instruction_xgetbv(uint32_t) { __builtin_trap(); }
void cc_instruction_write_cr4(uint64_t) { __builtin_trap(); }
uint64_t cc_instruction_save_flags_and_mask_interrupts() { __builtin_trap(); }
void cc_instruction_restore_interrupts(uint64_t) { __builtin_trap(); }

}  // namespace vorix
