/*
 * Serves the stub's CPUID and RDMSR queries from per-instance tables. The handlers are static and
 * receive no object, so they reach the tables through current, which the constructor sets together
 * with corvane::test_cpu and the destructor clears. Queries are logged before the lookup, so those
 * without an entry are recorded too.
 */
#include "fake-stub-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace fake {

namespace {

StubCpu* current;

// Bytes 4 * word .. 4 * word + 3 of a 12-character text, the first in the low byte.
uint32_t text_word(std::string_view text, size_t word) {
  // ADD_FAILURE records the failure and carries on, so the loop below pads a short text with zero
  // bytes.
  if (text.size() != 12) ADD_FAILURE() << "fake::StubCpu: a register text of " << text.size() << " characters";
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) {
    const size_t at = 4 * word + i;
    // The uint8_t cast keeps a negative char from sign-extending over the higher bytes. "Genu"
    // gives 0x756e6547.
    v |= uint32_t(at < text.size() ? uint8_t(text[at]) : 0) << (8 * i);
  }
  return v;
}

}  // namespace

corvane::cpuid_result text_in_ebx_edx_ecx(uint32_t eax, std::string_view text) {
  // The result's fields run EAX, EBX, ECX, EDX, so the text's last word comes before its middle
  // one: "ntel", then "ineI".
  return {eax, text_word(text, 0), text_word(text, 2), text_word(text, 1)};
}

corvane::cpuid_result text_in_ebx_ecx_edx(uint32_t eax, std::string_view text) {
  return {eax, text_word(text, 0), text_word(text, 1), text_word(text, 2)};
}

StubCpu::processor StubCpu::bare_metal() {
  return {{
      {0, 0, text_in_ebx_edx_ecx(0x21, "GenuineIntel")},
      {1, 0, {0x000906ea, 0, 0x7ffafbbf, 0xbfebfbff}},  // ECX bit 31 clear: no hypervisor
  }, {}};
}

StubCpu::processor StubCpu::amd_sev_guest() {
  return {{
              {0, 0, text_in_ebx_edx_ecx(0x10, "AuthenticAMD")},
              {1, 0, {0x00a00f11, 0, 0x80000000, 0}},  // ECX bit 31: a hypervisor
              {0x80000000, 0, {0x80000021, 0, 0, 0}},
              {0x8000001f, 0, {0x2, 0, 0, 0}},  // SEV supported
          },
          {{0xc0010131, 0x1}}};  // SEV active
}

StubCpu::StubCpu() : saved_(corvane::test_cpu), provider_{on_cpuid, on_rdmsr} {
  if (current) ADD_FAILURE() << "fake::StubCpu: a second instance replaces the first";
  current = this;
  corvane::test_cpu = &provider_;
}

StubCpu::StubCpu(const processor& p) : StubCpu() { load(p); }

StubCpu::~StubCpu() {
  corvane::test_cpu = saved_;
  current = nullptr;
}

void StubCpu::load(const processor& p) {
  leaves_.clear();
  msrs_.clear();
  cpuid_calls_.clear();
  msr_reads_.clear();
  for (const auto& l : p.leaves) set_cpuid(l.leaf, l.subleaf, l.regs);
  for (const auto& m : p.msrs) set_msr(m.index, m.value);
}

bool StubCpu::cpuid_asked(uint32_t leaf) const {
  return std::any_of(cpuid_calls_.begin(), cpuid_calls_.end(), [leaf](const auto& c) { return c.first == leaf; });
}

corvane::cpuid_result StubCpu::on_cpuid(uint32_t leaf, uint32_t subleaf) {
  StubCpu& cpu = *current;
  cpu.cpuid_calls_.emplace_back(leaf, subleaf);
  // The subleaf must match exactly: an entry for subleaf 0 does not answer subleaf 1.
  const auto it = cpu.leaves_.find({leaf, subleaf});
  return it == cpu.leaves_.end() ? corvane::cpuid_result{} : it->second;
}

uint64_t StubCpu::on_rdmsr(uint32_t msr) {
  StubCpu& cpu = *current;
  cpu.msr_reads_.push_back(msr);
  const auto it = cpu.msrs_.find(msr);
  if (it != cpu.msrs_.end()) return it->second;
  char hex[16];
  snprintf(hex, sizeof(hex), "%#x", unsigned(msr));
  ADD_FAILURE() << "fake::StubCpu: RDMSR " << hex << " of a register this processor does not have (a #GP)";
  return 0;
}

}  // namespace fake
