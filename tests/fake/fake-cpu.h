// Host fake for the processor facilities behind vorix::cpu_ops_override:
// CPUID leaves, EFLAGS with or without a flippable ID bit, CR0, an x87 FPU
// that FNINIT finds or not, RDRAND results and the time-stamp counter;
// and for those of confidential guests behind vorix::cc_ops_override:
// model-specific registers, VMGEXIT into a simulated hypervisor, PVALIDATE,
// RMPADJUST, TDCALL into a simulated TDX module, XGETBV, CR4 and the
// interrupt flag.
//
// Construction installs it and clears the feature probe's state (its
// capability words and once-flag), so that every test probes afresh;
// destruction puts the previous override back. One instance at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "vorix/decompressor/cc-platform.h"
#include "vorix/decompressor/cpu-features.h"

namespace fake {

struct cpuid_regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class Cpu {
 public:
  static constexpr uint64_t flags_id = 1u << 21;
  static constexpr uint64_t cr0_em = 1u << 2;
  static constexpr uint64_t cr0_ts = 1u << 3;

  Cpu();
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // CPUID: a leaf (and subleaf) that was not set returns all zero.
  void set_cpuid(uint32_t leaf, cpuid_regs regs) { set_cpuid(leaf, 0, regs); }
  void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs) { leaves_[{leaf, subleaf}] = regs; }
  // Whether EFLAGS.ID can be flipped, i.e. whether CPUID exists. CPUID
  // executed without it is a test failure.
  bool cpuid_present = true;
  // The (leaf, subleaf) pairs CPUID was executed with, in order.
  const std::vector<std::pair<uint32_t, uint32_t>>& cpuid_calls() const { return cpuid_calls_; }
  bool cpuid_called(uint32_t leaf) const;

  uint64_t flags = 0x2;  // EFLAGS: bit 1 always reads as one
  uint64_t cr0 = 0x80050033;
  std::vector<uint64_t> cr0_writes;

  // FNINIT with an FPU present stores these words; without one nothing
  // is stored. FNINIT while CR0.EM or CR0.TS is set counts as a fault.
  bool fpu_present = true;
  uint16_t fpu_status_after_init = 0x0000;
  uint16_t fpu_control_after_init = 0x037f;
  int fpu_inits = 0;
  int fpu_faults = 0;

  // RDRAND: each execution takes the next result (a value, or nullopt for
  // a failure with carry clear); with none left it fails.
  std::deque<std::optional<uint64_t>> rdrand_results;
  int rdrand_calls = 0;

  // RDTSC returns tsc, which then advances by tsc_step.
  uint64_t tsc = 0;
  uint64_t tsc_step = 0;
  int rdtsc_calls = 0;

  // ---- confidential guests ----
  // RDMSR of an MSR that was never set or written reads 0. Every WRMSR is
  // logged; the GHCB MSR is msrs[vorix::msr_ghcb].
  std::map<uint32_t, uint64_t> msrs;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
  // Called after every WRMSR, so that a test can model what the write
  // changes (a feature bit that CPUID then reports, say).
  std::function<void(Cpu& cpu, uint32_t msr, uint64_t value)> on_msr_write;
  uint64_t ghcb_msr() const;
  // The simulated hypervisor, run at every VMGEXIT: it reads the GHCB MSR
  // (and the GHCB page it names) and answers in them. svsm is the register
  // set of an SVSM call, null for a plain VMGEXIT. Without a hypervisor a
  // VMGEXIT changes nothing.
  std::function<void(Cpu& cpu, vorix::svsm_call_registers* svsm)> hypervisor;
  // The GHCB MSR at each VMGEXIT, in order.
  std::vector<uint64_t> vmgexits;

  // PVALIDATE: each call is logged; the result and carry come from
  // pvalidate_answer when set, else 0 and carry clear.
  struct pvalidate_call {
    uint64_t address;
    uint32_t page_size;
    bool validate;
    bool operator==(const pvalidate_call&) const = default;
  };
  std::vector<pvalidate_call> pvalidate_calls;
  std::function<uint32_t(const pvalidate_call& call, bool* unchanged)> pvalidate_answer;

  // RMPADJUST: each call logged as (address, page size, attributes); the
  // result is rmpadjust_result.
  struct rmpadjust_call {
    uint64_t address, page_size, attributes;
  };
  std::vector<rmpadjust_call> rmpadjust_calls;
  uint32_t rmpadjust_result = 0;

  // TDCALL goes to the simulated TDX module, which sees the registers the
  // call loads and may change what it stores back. Without one, TDCALL is
  // a test failure and returns all ones.
  std::function<uint64_t(uint64_t leaf, vorix::tdx_call_args& args)> tdx_module;
  struct tdcall_record {
    uint64_t leaf;
    vorix::tdx_call_args args;  // as loaded
    vorix::tdcall_registers which;
  };
  std::vector<tdcall_record> tdcalls;

  uint64_t xcr0 = 1;  // XGETBV(0)
  std::vector<uint64_t> cr4_writes;  // CR4 reads come from fake::PagingCpu
  bool interrupts_enabled = true;

 private:
  static Cpu& self();
  static uint64_t on_read_cr0();
  static void on_write_cr0(uint64_t value);
  static void on_fpu_init_and_store(uint16_t* status, uint16_t* control);
  static uint64_t on_read_flags();
  static void on_write_flags(uint64_t value);
  static void on_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
  static bool on_rdrand64(uint64_t* value);
  static uint64_t on_rdtsc();
  static uint64_t on_read_msr(uint32_t msr);
  static void on_write_msr(uint32_t msr, uint64_t value);
  static void on_vmgexit();
  static void on_vmgexit_svsm(vorix::svsm_call_registers* regs);
  static uint32_t on_pvalidate(uint64_t address, uint32_t page_size, bool validate, bool* unchanged);
  static uint32_t on_rmpadjust(uint64_t address, uint64_t page_size, uint64_t attributes);
  static uint64_t on_tdcall(uint64_t leaf, vorix::tdx_call_args* args, vorix::tdcall_registers which);
  static uint64_t on_xgetbv(uint32_t index);
  static void on_write_cr4(uint64_t value);
  static uint64_t on_save_flags_and_mask_interrupts();
  static void on_restore_interrupts(uint64_t saved_flags);

  std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> leaves_;
  std::vector<std::pair<uint32_t, uint32_t>> cpuid_calls_;
  const vorix::cpu_routines* saved_override_;
  vorix::cpu_routines routines_;
  const vorix::cc_routines* saved_cc_override_;
  vorix::cc_routines cc_routines_;
};

}  // namespace fake
