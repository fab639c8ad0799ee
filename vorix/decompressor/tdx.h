// Intel TDX guest support: TDCALL and TDVMCALL, port I/O as hypercalls
// for the early console, and acceptance of memory through the TDX module.
// Also the dispatch of memory acceptance to TDX or SEV-SNP.
#pragma once

#include <stdint.h>

#include "vorix/decompressor/cc-platform.h"

namespace vorix {

inline constexpr uint64_t tdcall_vp_vmcall = 0;
inline constexpr uint64_t tdcall_mem_page_accept = 6;
inline constexpr uint64_t tdvmcall_exit_io = 30;
// The registers a TDVMCALL exposes to the host: RDX, RBX, RSI, RDI, R8-R15.
inline constexpr uint64_t tdvmcall_exposed_registers = 0xffcc;

// RAX = leaf, RCX, RDX, R8-R11 from args; the status from RAX.
uint64_t tdcall_basic(uint64_t leaf, tdx_call_args* args);
// The same, with RCX, RDX, R8-R11 written back.
uint64_t tdcall_with_outputs(uint64_t leaf, tdx_call_args* args);
// All thirteen registers loaded and written back.
uint64_t tdvmcall_full(uint64_t leaf, tdx_call_args* args);
// TDG.VP.VMCALL with the exposed-register mask; the host's status (R10).
// A failing TDCALL halts with "TDVMCALL failed. TDX module bug?"; while
// that halt is under way further TDVMCALLs are not made (the console it
// prints on would need them), so the failure cannot recurse.
uint64_t tdvmcall_checked(tdx_call_args* args);

uint8_t tdx_port_read8(uint16_t port);
void tdx_port_write8(uint8_t value, uint16_t port);
void tdx_port_write16(uint16_t value, uint16_t port);

bool is_tdx_guest();
// On a TDX guest: the early console's port I/O through TDVMCALL.
void detect_tdx_guest();

// [start, end) in the largest steps the TDX module accepts.
bool tdx_accept_range(uint64_t start, uint64_t end);

// Accepts [start, end) on TDX or SEV-SNP; halts on any other platform or
// when the range cannot be accepted.
void accept_memory_range(uint64_t start, uint64_t end);
extern uint8_t accept_platform_probed;
extern uint8_t accept_platform_is_tdx;

#ifdef VORIX_HOST
// When set, accept_memory_range only calls this (tests of its callers).
extern void (*host_accept_memory_range)(uint64_t start, uint64_t end);
// Back to the first call's state (tests).
void reset_tdx_state();
#endif

}  // namespace vorix
