// Image only: the instructions of confidential guests. The newer ones are
// written as bytes, so that any assembler takes them.
#include "vorix/decompressor/cc-platform.h"

namespace vorix {

uint64_t cc_instruction_read_msr(uint32_t msr) {
  uint32_t low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return uint64_t(high) << 32 | low;
}

void cc_instruction_write_msr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

// VMGEXIT is REP VMMCALL.
void cc_instruction_vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory"); }

void cc_instruction_vmgexit_svsm(svsm_call_registers* regs) {
  register uint64_t r8 asm("r8") = regs->r8;
  register uint64_t r9 asm("r9") = regs->r9;
  uint64_t rax = regs->rax, rcx = regs->rcx, rdx = regs->rdx;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9"
               : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9)
               :
               : "memory");
  regs->rax = rax;
}

uint32_t cc_instruction_pvalidate(uint64_t address, uint32_t page_size, bool validate, bool* unchanged) {
  uint32_t result;
  bool carry;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "=a"(result), "=@ccc"(carry)
               : "a"(address), "c"(uint64_t(page_size)), "d"(uint64_t(validate))
               : "memory");
  *unchanged = carry;
  return result;
}

uint32_t cc_instruction_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes) {
  uint32_t result;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "=a"(result)
               : "a"(address), "c"(page_size), "d"(attributes)
               : "memory");
  return result;
}

// One TDCALL with all thirteen registers loaded from *in and stored into
// *out. RBX is loaded and restored through the asm itself.
static uint64_t tdcall_all(uint64_t leaf, const tdx_call_args* in, tdx_call_args* out) {
  register uint64_t r8 asm("r8") = in->r8;
  register uint64_t r9 asm("r9") = in->r9;
  register uint64_t r10 asm("r10") = in->r10;
  register uint64_t r11 asm("r11") = in->r11;
  register uint64_t r12 asm("r12") = in->r12;
  register uint64_t r13 asm("r13") = in->r13;
  register uint64_t r14 asm("r14") = in->r14;
  register uint64_t r15 asm("r15") = in->r15;
  uint64_t rax = leaf, rcx = in->rcx, rdx = in->rdx, rbx = in->rbx, rdi = in->rdi, rsi = in->rsi;
  asm volatile(".byte 0x66, 0x0f, 0x01, 0xcc"
               : "+a"(rax), "+c"(rcx), "+d"(rdx), "+b"(rbx), "+D"(rdi), "+S"(rsi), "+r"(r8), "+r"(r9), "+r"(r10),
                 "+r"(r11), "+r"(r12), "+r"(r13), "+r"(r14), "+r"(r15)
               :
               : "memory");
  *out = {rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi};
  return rax;
}

uint64_t cc_instruction_tdcall(uint64_t leaf, tdx_call_args* args, tdcall_registers which) {
  tdx_call_args in = tdcall_loaded(*args, which), out;
  const uint64_t status = tdcall_all(leaf, &in, &out);
  tdcall_store(args, out, which);
  return status;
}

uint64_t cc_instruction_xgetbv(uint32_t index) {
  uint32_t low, high;
  asm volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(index));
  return uint64_t(high) << 32 | low;
}

void cc_instruction_write_cr4(uint64_t value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

uint64_t cc_instruction_save_flags_and_mask_interrupts() {
  uint64_t flags;
  asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
  return flags;
}

void cc_instruction_restore_interrupts(uint64_t saved_flags) {
  if (saved_flags & (1u << 9)) asm volatile("sti" : : : "memory");
}

}  // namespace vorix
