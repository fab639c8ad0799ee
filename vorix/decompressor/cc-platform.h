// The processor facilities of confidential guests: model-specific
// registers (the GHCB MSR among them), VMGEXIT, the SEV-SNP instructions
// PVALIDATE and RMPADJUST, TDCALL, XGETBV and the interrupt flag. (CR4
// is read through the paging layer, paging.h.)
//
// The guest code calls only the cc_* routines below. With
// cc_ops_override null (always in the image) they execute the
// instructions (cc-x86.cpp); host tests install a table of their own that
// simulates a hypervisor (tests/fake/fake-cpu.h). Like the CPU feature
// probe's routines, there is no table of the hardware routines: it would
// need absolute relocations, which the image does not have.
#pragma once

#include <stdint.h>

namespace vorix {

inline constexpr uint32_t msr_ghcb = 0xc0010130;
inline constexpr uint32_t msr_sev_status = 0xc0010131;
inline constexpr uint32_t msr_svsm_calling_area = 0xc001f000;
inline constexpr uint32_t msr_xss = 0xda0;

// The register image passed to and from the TDX module.
struct tdx_call_args {
  uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_call_args) == 13 * 8);

// Which registers a TDCALL loads from and stores back into tdx_call_args.
enum class tdcall_registers : uint8_t {
  basic,         // loads RCX, RDX, R8-R11; stores nothing
  with_outputs,  // loads and stores RCX, RDX, R8-R11
  full,          // loads and stores all thirteen
};

// What a TDCALL with these registers loads: all of args, or RCX, RDX and
// R8-R11 with the rest zero.
constexpr tdx_call_args tdcall_loaded(const tdx_call_args& args, tdcall_registers which) {
  if (which == tdcall_registers::full) return args;
  return {args.rcx, args.rdx, args.r8, args.r9, args.r10, args.r11, 0, 0, 0, 0, 0, 0, 0};
}

// Stores into args what a TDCALL with these registers stores back from
// the registers the TDX module left (out).
constexpr void tdcall_store(tdx_call_args* args, const tdx_call_args& out, tdcall_registers which) {
  if (which == tdcall_registers::full) {
    *args = out;
  } else if (which == tdcall_registers::with_outputs) {
    args->rcx = out.rcx;
    args->rdx = out.rdx;
    args->r8 = out.r8;
    args->r9 = out.r9;
    args->r10 = out.r10;
    args->r11 = out.r11;
  }
}

// The registers of an SVSM call: RAX in and out, RCX, RDX, R8, R9 in.
struct svsm_call_registers {
  uint64_t rax, rcx, rdx, r8, r9;
};

struct cc_routines {
  uint64_t (*read_msr)(uint32_t msr);
  void (*write_msr)(uint32_t msr, uint64_t value);
  // VMGEXIT: the hypervisor answers in the GHCB MSR or the GHCB page.
  void (*vmgexit)();
  // VMGEXIT with the SVSM call registers loaded; RAX comes back.
  void (*vmgexit_svsm)(svsm_call_registers* regs);
  // PVALIDATE of the page at virtual address `address` (page size 0 =
  // 4 KiB): the result in EAX and whether the carry flag came back set
  // (the RMP entry did not change).
  uint32_t (*pvalidate)(uint64_t address, uint32_t page_size, bool validate, bool* unchanged);
  // RMPADJUST with RAX = address, RCX = page size, RDX = attributes: the
  // result in EAX.
  uint32_t (*rmpadjust)(uint64_t address, uint64_t page_size, uint64_t attributes);
  // TDCALL with RAX = leaf: the status from RAX.
  uint64_t (*tdcall)(uint64_t leaf, tdx_call_args* args, tdcall_registers which);
  uint64_t (*xgetbv)(uint32_t index);
  // CR4 is read through the paging layer; only the C-bit check writes it.
  void (*write_cr4)(uint64_t value);
  // The interrupt flag: save_and_mask returns RFLAGS before CLI; restore
  // sets IF again when the saved RFLAGS had it.
  uint64_t (*save_flags_and_mask_interrupts)();
  void (*restore_interrupts)(uint64_t saved_flags);
};
extern const cc_routines* cc_ops_override;

uint64_t cc_read_msr(uint32_t msr);
void cc_write_msr(uint32_t msr, uint64_t value);
void cc_vmgexit();
void cc_vmgexit_svsm(svsm_call_registers* regs);
uint32_t cc_pvalidate(uint64_t address, uint32_t page_size, bool validate, bool* unchanged);
uint32_t cc_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes);
uint64_t cc_tdcall(uint64_t leaf, tdx_call_args* args, tdcall_registers which);
uint64_t cc_xgetbv(uint32_t index);
void cc_write_cr4(uint64_t value);
uint64_t cc_save_flags_and_mask_interrupts();
void cc_restore_interrupts(uint64_t saved_flags);

// The instructions (cc-x86.cpp in the image; trapping stand-ins on the
// host, where tests install cc_ops_override).
uint64_t cc_instruction_read_msr(uint32_t msr);
void cc_instruction_write_msr(uint32_t msr, uint64_t value);
void cc_instruction_vmgexit();
void cc_instruction_vmgexit_svsm(svsm_call_registers* regs);
uint32_t cc_instruction_pvalidate(uint64_t address, uint32_t page_size, bool validate, bool* unchanged);
uint32_t cc_instruction_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes);
uint64_t cc_instruction_tdcall(uint64_t leaf, tdx_call_args* args, tdcall_registers which);
uint64_t cc_instruction_xgetbv(uint32_t index);
void cc_instruction_write_cr4(uint64_t value);
uint64_t cc_instruction_save_flags_and_mask_interrupts();
void cc_instruction_restore_interrupts(uint64_t saved_flags);

}  // namespace vorix
