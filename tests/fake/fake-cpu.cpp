/*
 * Stands in for processor instructions in tests by pointing vorix::cpu_ops_override at a table of
 * static callbacks. The callbacks get no object argument, so they reach the live instance through
 * current_cpu. Tests set the instance's public fields to choose results, and read back its
 * counters and logs.
 */
#include "fake-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fake {

namespace {
Cpu* current_cpu;
}  // namespace

// The callbacks are listed by position, so their order must match the members of
// vorix::cpu_routines.
Cpu::Cpu()
    : saved_override_(vorix::cpu_ops_override), routines_{on_read_cr0,   on_write_cr0,   on_fpu_init_and_store,
                                                          on_read_flags, on_write_flags, on_cpuid,
                                                          on_rdrand64,   on_rdtsc} {
  if (current_cpu) ADD_FAILURE() << "fake::Cpu: a second instance replaces the first";
  current_cpu = this;
  vorix::cpu_ops_override = &routines_;
  std::memset(vorix::capability_words, 0, sizeof(vorix::capability_words));
  vorix::cpu_features_probed = false;
}

Cpu::~Cpu() {
  vorix::cpu_ops_override = saved_override_;
  current_cpu = nullptr;
}

// Matches on the leaf alone, whatever the subleaf.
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
  // The attempt is counted, but both outputs stay untouched, so the caller still sees whatever it
  // stored there beforehand.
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
  // Logged before the lookup, so leaves that were never set appear too.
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
  // Copied, because pop_front destroys the element that front refers to.
  const std::optional<uint64_t> result = cpu.rdrand_results.front();
  cpu.rdrand_results.pop_front();
  // A scripted failure is used up like a value, and *value stays unwritten.
  if (!result) return false;
  *value = *result;
  return true;
}

uint64_t Cpu::on_rdtsc() {
  Cpu& cpu = self();
  cpu.rdtsc_calls++;
  // The old value is returned: with tsc 100 and tsc_step 10, successive reads give 100, 110, 120.
  // With step 0 the clock stands still.
  const uint64_t value = cpu.tsc;
  cpu.tsc += cpu.tsc_step;
  return value;
}

}  // namespace fake
