/*
 * Stands in for processor instructions by filling two tables of function pointers and pointing the
 * vorix override variables at them. The table entries are static functions without an object
 * argument, so they reach the live instance through current_cpu. They log what was executed and
 * answer from public fields or from callbacks such as hypervisor and tdx_module. Those callbacks
 * receive or share the same object state, so an answer can be left in msrs for the code under test
 * to read next.
 */
#include "fake-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fake {

namespace {
Cpu* current_cpu;
}  // namespace

// The routine lists are positional, so their order has to match the fields of vorix::cpu_routines
// and vorix::cc_routines. Both previous overrides are saved here before the body replaces them.
Cpu::Cpu()
    : saved_override_(vorix::cpu_ops_override), routines_{on_read_cr0,   on_write_cr0,   on_fpu_init_and_store,
                                                          on_read_flags, on_write_flags, on_cpuid,
                                                          on_rdrand64,   on_rdtsc},
      saved_cc_override_(vorix::cc_ops_override),
      cc_routines_{on_read_msr, on_write_msr, on_vmgexit, on_vmgexit_svsm, on_pvalidate,
                   on_rmpadjust, on_tdcall,   on_xgetbv,  on_write_cr4, on_save_flags_and_mask_interrupts,
                   on_restore_interrupts} {
  if (current_cpu) ADD_FAILURE() << "fake::Cpu: a second instance replaces the first";
  current_cpu = this;
  vorix::cpu_ops_override = &routines_;
  vorix::cc_ops_override = &cc_routines_;
  std::memset(vorix::capability_words, 0, sizeof(vorix::capability_words));
  vorix::cpu_features_probed = false;
}

Cpu::~Cpu() {
  vorix::cpu_ops_override = saved_override_;
  vorix::cc_ops_override = saved_cc_override_;
  // From here self() has no object to return, so the static routines must not run until another
  // Cpu is constructed.
  current_cpu = nullptr;
}

bool Cpu::cpuid_called(uint32_t leaf) const {
  return std::any_of(cpuid_calls_.begin(), cpuid_calls_.end(), [leaf](const auto& c) { return c.first == leaf; });
}

Cpu& Cpu::self() { return *current_cpu; }

uint64_t Cpu::on_read_cr0() { return self().cr0; }

void Cpu::on_write_cr0(uint64_t value) {
  self().cr0 = value;
  self().cr0_writes.push_back(value);
}

void Cpu::on_fpu_init_and_store(uint16_t* status, uint16_t* control) {
  Cpu& cpu = self();
  cpu.fpu_inits++;
  // A faulting FNINIT leaves both words as the caller set them, and so does a missing FPU below. A
  // probe can tell by presetting values that a real initialisation would change.
  if (cpu.cr0 & (cr0_em | cr0_ts)) {
    cpu.fpu_faults++;
    return;
  }
  if (!cpu.fpu_present) return;
  *status = cpu.fpu_status_after_init;
  *control = cpu.fpu_control_after_init;
}

uint64_t Cpu::on_read_flags() { return self().flags; }

void Cpu::on_write_flags(uint64_t value) {
  Cpu& cpu = self();
  // Without CPUID the ID bit keeps its value; bit 1 always reads as one.
  if (!cpu.cpuid_present) value = (value & ~flags_id) | (cpu.flags & flags_id);
  cpu.flags = value | 0x2;
}

void Cpu::on_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  Cpu& cpu = self();
  if (!cpu.cpuid_present) ADD_FAILURE() << "CPUID executed on a processor without it (leaf " << leaf << ")";
  cpu.cpuid_calls_.emplace_back(leaf, subleaf);
  cpuid_regs regs;
  if (auto it = cpu.leaves_.find({leaf, subleaf}); it != cpu.leaves_.end()) regs = it->second;
  *eax = regs.eax;
  *ebx = regs.ebx;
  *ecx = regs.ecx;
  *edx = regs.edx;
}

bool Cpu::on_rdrand64(uint64_t* value) {
  Cpu& cpu = self();
  cpu.rdrand_calls++;
  if (cpu.rdrand_results.empty()) return false;
  const std::optional<uint64_t> result = cpu.rdrand_results.front();
  // The entry is removed before it is examined, so a scripted failure uses up one result just as a
  // value does.
  cpu.rdrand_results.pop_front();
  if (!result) return false;
  *value = *result;
  return true;
}

uint64_t Cpu::on_rdtsc() {
  Cpu& cpu = self();
  cpu.rdtsc_calls++;
  const uint64_t value = cpu.tsc;
  cpu.tsc += cpu.tsc_step;
  return value;
}

// ---- confidential guests ----

uint64_t Cpu::ghcb_msr() const {
  auto it = msrs.find(vorix::msr_ghcb);
  return it == msrs.end() ? 0 : it->second;
}

uint64_t Cpu::on_read_msr(uint32_t msr) {
  Cpu& cpu = self();
  auto it = cpu.msrs.find(msr);
  return it == cpu.msrs.end() ? 0 : it->second;
}

void Cpu::on_write_msr(uint32_t msr, uint64_t value) {
  Cpu& cpu = self();
  cpu.msrs[msr] = value;
  cpu.msr_writes.emplace_back(msr, value);
  // The hook runs after the value is stored and logged, so it may replace the entry in msrs
  // without altering the log.
  if (cpu.on_msr_write) cpu.on_msr_write(cpu, msr, value);
}

void Cpu::on_vmgexit() {
  Cpu& cpu = self();
  // Recorded before the hypervisor runs, so the log keeps the guest's request and not the answer
  // that overwrites it.
  cpu.vmgexits.push_back(cpu.ghcb_msr());
  if (cpu.hypervisor) cpu.hypervisor(cpu, nullptr);
}

void Cpu::on_vmgexit_svsm(vorix::svsm_call_registers* regs) {
  Cpu& cpu = self();
  cpu.vmgexits.push_back(cpu.ghcb_msr());
  if (cpu.hypervisor) cpu.hypervisor(cpu, regs);
}

uint32_t Cpu::on_pvalidate(uint64_t address, uint32_t page_size, bool validate, bool* unchanged) {
  Cpu& cpu = self();
  const pvalidate_call call{address, page_size, validate};
  cpu.pvalidate_calls.push_back(call);
  *unchanged = false;
  // The callback starts with unchanged already false, so it needs to write the flag just for the
  // carry-set case.
  return cpu.pvalidate_answer ? cpu.pvalidate_answer(call, unchanged) : 0;
}

uint32_t Cpu::on_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes) {
  Cpu& cpu = self();
  cpu.rmpadjust_calls.push_back({address, page_size, attributes});
  return cpu.rmpadjust_result;
}

uint64_t Cpu::on_tdcall(uint64_t leaf, vorix::tdx_call_args* args, vorix::tdcall_registers which) {
  Cpu& cpu = self();
  // What the instruction loads: all thirteen registers, or only RCX, RDX
  // and R8-R11.
  const vorix::tdx_call_args loaded = vorix::tdcall_loaded(*args, which);
  cpu.tdcalls.push_back({leaf, loaded, which});
  if (!cpu.tdx_module) {
    ADD_FAILURE() << "TDCALL leaf " << leaf << " without a simulated TDX module";
    return ~uint64_t(0);
  }
  // The module works on a copy. Its changes reach the caller through tdcall_store, which is told
  // which registers take part, and the logged record keeps the values as loaded.
  vorix::tdx_call_args out = loaded;
  const uint64_t status = cpu.tdx_module(leaf, out);
  vorix::tdcall_store(args, out, which);
  return status;
}

uint64_t Cpu::on_xgetbv(uint32_t index) { return index == 0 ? self().xcr0 : 0; }

void Cpu::on_write_cr4(uint64_t value) { self().cr4_writes.push_back(value); }

uint64_t Cpu::on_save_flags_and_mask_interrupts() {
  Cpu& cpu = self();
  // 0x202 is the interrupt flag, bit 9, plus bit 1, which reads as one. A nested save returns 0x2.
  const uint64_t flags = cpu.interrupts_enabled ? 0x202 : 0x2;
  cpu.interrupts_enabled = false;
  return flags;
}

void Cpu::on_restore_interrupts(uint64_t saved_flags) {
  // Restoring can enable interrupts but does not mask them. After nested saves the inner 0x2
  // leaves them masked and the outer 0x202 turns them on again.
  if (saved_flags & 0x200) self().interrupts_enabled = true;
}

}  // namespace fake
