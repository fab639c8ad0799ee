// Dispatch of the confidential-guest processor facilities: to the host
// tests' override when one is installed, else to the instructions.
#include "vorix/decompressor/cc-platform.h"

#include "vorix/decompressor/early-data.h"

namespace vorix {

// The SEV set-up and the first #VC handler use it before the boot-protocol
// road clears its zero-initialised data.
VORIX_EARLY_DATA const cc_routines* cc_ops_override = nullptr;

uint64_t cc_read_msr(uint32_t msr) {
  return cc_ops_override ? cc_ops_override->read_msr(msr) : cc_instruction_read_msr(msr);
}

void cc_write_msr(uint32_t msr, uint64_t value) {
  if (cc_ops_override)
    cc_ops_override->write_msr(msr, value);
  else
    cc_instruction_write_msr(msr, value);
}

void cc_vmgexit() {
  if (cc_ops_override)
    cc_ops_override->vmgexit();
  else
    cc_instruction_vmgexit();
}

void cc_vmgexit_svsm(svsm_call_registers* regs) {
  if (cc_ops_override)
    cc_ops_override->vmgexit_svsm(regs);
  else
    cc_instruction_vmgexit_svsm(regs);
}

uint32_t cc_pvalidate(uint64_t address, uint32_t page_size, bool validate, bool* unchanged) {
  return cc_ops_override ? cc_ops_override->pvalidate(address, page_size, validate, unchanged)
                         : cc_instruction_pvalidate(address, page_size, validate, unchanged);
}

uint32_t cc_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes) {
  return cc_ops_override ? cc_ops_override->rmpadjust(address, page_size, attributes)
                         : cc_instruction_rmpadjust(address, page_size, attributes);
}

uint64_t cc_tdcall(uint64_t leaf, tdx_call_args* args, tdcall_registers which) {
  return cc_ops_override ? cc_ops_override->tdcall(leaf, args, which) : cc_instruction_tdcall(leaf, args, which);
}

uint64_t cc_xgetbv(uint32_t index) {
  return cc_ops_override ? cc_ops_override->xgetbv(index) : cc_instruction_xgetbv(index);
}

void cc_write_cr4(uint64_t value) {
  if (cc_ops_override)
    cc_ops_override->write_cr4(value);
  else
    cc_instruction_write_cr4(value);
}

uint64_t cc_save_flags_and_mask_interrupts() {
  return cc_ops_override ? cc_ops_override->save_flags_and_mask_interrupts()
                         : cc_instruction_save_flags_and_mask_interrupts();
}

void cc_restore_interrupts(uint64_t saved_flags) {
  if (cc_ops_override)
    cc_ops_override->restore_interrupts(saved_flags);
  else
    cc_instruction_restore_interrupts(saved_flags);
}

}  // namespace vorix
