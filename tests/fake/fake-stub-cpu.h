// Host fake for the stub's processor queries (corvane::test_cpu): CPUID
// leaves and model-specific registers from a table, with every question
// recorded. A leaf that was not set reads as all zero, as a leaf beyond a
// processor's range would on many; reading a register that was not set is
// a test failure, as it would fault on the processor.
//
// Construction installs it, destruction puts the previous processor back.
// One instance at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "boot/cpu.h"

namespace fake {

// The registers of a CPUID leaf whose EBX, ECX and EDX spell a 12-character
// text, in the register order the leaf uses: leaf 0 and 0x21 put it in EBX,
// EDX, ECX; the hypervisor leaf 0x40000000 in EBX, ECX, EDX.
// A text that is not 12 characters long is a test failure.
corvane::cpuid_result text_in_ebx_edx_ecx(uint32_t eax, std::string_view text);
corvane::cpuid_result text_in_ebx_ecx_edx(uint32_t eax, std::string_view text);

class StubCpu {
 public:
  struct leaf {
    uint32_t leaf;
    uint32_t subleaf;
    corvane::cpuid_result regs;
  };
  struct msr {
    uint32_t index;
    uint64_t value;
  };
  struct processor {
    std::vector<leaf> leaves;
    std::vector<msr> msrs;
  };

  // Ready-made processors for tests that need one answer or the other:
  // an Intel processor without a hypervisor, and an AMD guest with SEV active.
  static processor bare_metal();
  static processor amd_sev_guest();

  // Without a processor every leaf reads as zero: no features at all.
  StubCpu();
  explicit StubCpu(const processor& p);
  ~StubCpu();
  StubCpu(const StubCpu&) = delete;
  StubCpu& operator=(const StubCpu&) = delete;

  // Replaces the whole processor and forgets the questions asked so far.
  void load(const processor& p);
  void set_cpuid(uint32_t leaf, uint32_t subleaf, corvane::cpuid_result regs) { leaves_[{leaf, subleaf}] = regs; }
  void set_msr(uint32_t index, uint64_t value) { msrs_[index] = value; }

  // The (leaf, subleaf) pairs CPUID was executed with, in order.
  const std::vector<std::pair<uint32_t, uint32_t>>& cpuid_calls() const { return cpuid_calls_; }
  bool cpuid_asked(uint32_t leaf) const;
  // The registers RDMSR read, in order.
  const std::vector<uint32_t>& msr_reads() const { return msr_reads_; }

 private:
  static corvane::cpuid_result on_cpuid(uint32_t leaf, uint32_t subleaf);
  static uint64_t on_rdmsr(uint32_t msr);

  std::map<std::pair<uint32_t, uint32_t>, corvane::cpuid_result> leaves_;
  std::map<uint32_t, uint64_t> msrs_;
  std::vector<std::pair<uint32_t, uint32_t>> cpuid_calls_;
  std::vector<uint32_t> msr_reads_;
  const corvane::cpu_provider* saved_;
  corvane::cpu_provider provider_;
};

}  // namespace fake
