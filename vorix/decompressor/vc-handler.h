// The #VC (VMM communication exception) handlers of an SEV-ES or SEV-SNP
// guest on the boot-protocol road. Stage 1 answers CPUID through the GHCB
// MSR protocol; stage 2 decodes the trapping instruction and emulates
// CPUID, RDTSC, RDTSCP and port I/O through the GHCB page. Both return
// only when the instruction was emulated (or must run again); anything
// else ends the guest with the termination request (0, 0).
#pragma once

#include <stdint.h>

namespace vorix {

struct boot_exception_frame;

void handle_vc_without_ghcb(boot_exception_frame* frame, uint64_t exit_code);
void handle_vc_with_ghcb(boot_exception_frame* frame, uint64_t exit_code);

// Exit information 1 of an I/O intercept, for the decoded instruction and
// the saved RDX; false for an instruction that is no port I/O.
struct decoded_instruction;
bool ioio_exit_info(const decoded_instruction* insn, uint64_t rdx, uint64_t* info);

}  // namespace vorix
