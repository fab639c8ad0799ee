// A simulated SEV-ES/SNP hypervisor (with an SVSM) and TDX module behind
// fake::Cpu: it answers the GHCB MSR protocol, the hypervisor calls made
// through a GHCB page, SVSM calls and TDCALLs, and records each of them.
// Install it on a fake::Cpu; a termination request is recorded, after
// which the guest halts (use fake::HaltTrap to follow it).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fake-cpu.h"

namespace fake {

class Hypervisor {
 public:
  explicit Hypervisor(Cpu& cpu);
  ~Hypervisor();
  Hypervisor(const Hypervisor&) = delete;
  Hypervisor& operator=(const Hypervisor&) = delete;

  // ---- MSR protocol ----
  uint16_t min_version = 1, max_version = 2;
  uint64_t features = 1 | 1u << 5;  // SNP, several VMPLs
  // Answer to the GHCB registration: the frame asked for, or this one.
  std::optional<uint64_t> registration_frame;
  std::vector<uint64_t> registrations;  // frames asked for
  // Page-state changes: (page address, operation); the error code given.
  std::vector<std::pair<uint64_t, int>> page_state_changes;
  uint32_t page_state_error = 0;
  // CPUID answers (MSR protocol and GHCB); a leaf not set answers zeros.
  std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;
  std::vector<uint64_t> msr_requests;  // every MSR-protocol request
  // A response code to give instead of the right one (wrong-form answers).
  std::optional<uint64_t> wrong_response;
  std::optional<std::pair<uint32_t, uint32_t>> termination;  // (set, reason)

  // ---- GHCB page ----
  struct call {
    uint64_t exit_code, info1, info2;
    uint64_t rax, rcx;  // the page's RAX and RCX as the guest left them
  };
  std::vector<call> calls;
  // exit information 1 and 2 to answer with (0: done).
  uint64_t answer_info1 = 0, answer_info2 = 0;
  // Registers the answer leaves out (no valid bit).
  std::set<size_t> withhold;
  uint64_t tsc = 0x0000001122334455, tsc_aux = 7;

  // Port I/O: reads return in_value(port, size), writes are logged. String
  // transfers log one entry per call with the bytes moved.
  struct io_entry {
    uint16_t port;
    bool in;
    uint32_t size;
    uint64_t count;
    uint64_t info1;
    std::vector<uint8_t> data;
  };
  std::vector<io_entry> io;
  std::function<uint64_t(uint16_t port, uint32_t size)> in_value = [](uint16_t, uint32_t) { return 0xabcdef12; };
  std::vector<uint8_t> in_stream;  // bytes that string reads return, in order (then 0)

  // ---- SVSM ----
  // Results of successive PVALIDATE calls (then 0); whether it takes the
  // call (clears the calling area's pending byte).
  std::deque<uint64_t> svsm_results;
  bool svsm_takes_calls = true;
  struct svsm_call {
    uint64_t rax, rcx;
    bool through_ghcb;
    uint64_t entry;  // the request's first entry
  };
  std::vector<svsm_call> svsm_calls;

 private:
  void on_vmgexit(Cpu& cpu, vorix::svsm_call_registers* svsm);
  void msr_protocol(Cpu& cpu, uint64_t request);
  void page_call(uint8_t* page);
  void svsm(Cpu& cpu, vorix::svsm_call_registers* regs, bool through_ghcb);

  Cpu& cpu_;
  size_t in_stream_pos_ = 0;
};

}  // namespace fake
