// SEV-SNP page state changes and validation (PVALIDATE at VMPL0, the SVSM
// through the MSR protocol or the GHCB page), TDX port I/O and memory
// acceptance, and the acceptance dispatch between the two platforms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "confidential-guest-fixture.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/snp-pages.h"
#include "vorix/decompressor/tdx.h"

namespace {

using Termination = std::optional<std::pair<uint32_t, uint32_t>>;
// Builds an engaged optional, so one comparison with terminated_by's result checks both that a
// termination was requested and its two codes. In these tests T(1, 1) is a refused page state
// change and T(1, 2) a failed validation.
constexpr Termination T(uint32_t set, uint32_t reason) { return std::make_pair(set, reason); }

struct VorixSnpPages : cgtest::ConfidentialGuest {
  // GoogleTest builds a new fixture object for each test, so the status is 7 again even after a
  // test has overwritten this global. Bit 2 is the SNP bit, with SEV and SEV-ES below it.
  VorixSnpPages() { vorix::saved_sev_status = 0x7; }
  using PV = fake::Cpu::pvalidate_call;
};

TEST_F(VorixSnpPages, NothingOutsideAnSnpGuest) {
  // Leaves SEV and SEV-ES on and clears just the SNP bit: an encrypted guest without SNP must
  // issue neither request.
  vorix::saved_sev_status = 0x3;
  vorix::snp_make_page_private(0x100000);
  vorix::snp_make_page_shared(0x100000);
  EXPECT_TRUE(hv.page_state_changes.empty());
  EXPECT_TRUE(cpu.pvalidate_calls.empty());
}

TEST_F(VorixSnpPages, PrivateThenValidatedSharedAfterRescinding) {
  // The page state requests travel through this same MSR and overwrite it, so its old value has to
  // be saved and restored around them.
  cpu.msrs[vorix::msr_ghcb] = 0xabc000;  // a registered GHCB stays in force
  cgtest::AlignedPages page(1);
  vorix::snp_make_page_private(page.address());
  vorix::snp_make_page_shared(page.address());
  ASSERT_EQ(hv.page_state_changes.size(), 2u);
  EXPECT_EQ(hv.page_state_changes[0], std::make_pair(page.address(), 1));
  EXPECT_EQ(hv.page_state_changes[1], std::make_pair(page.address(), 2));
  EXPECT_EQ(cpu.pvalidate_calls, (std::vector<PV>{{page.address(), 0, true}, {page.address(), 0, false}}));
  EXPECT_EQ(cpu.ghcb_msr(), 0xabc000u);
}

TEST_F(VorixSnpPages, AcceptRangePageByPage) {
  // The end is exclusive: 0x100000 up to 0x102000 is two 4 KiB pages, and 0x102000 itself is left
  // alone.
  vorix::snp_accept_range(0x100000, 0x102000);
  ASSERT_EQ(hv.page_state_changes.size(), 2u);
  EXPECT_EQ(hv.page_state_changes[0].first, 0x100000u);
  EXPECT_EQ(hv.page_state_changes[1].first, 0x101000u);
  EXPECT_EQ(cpu.pvalidate_calls, (std::vector<PV>{{0x100000, 0, true}, {0x101000, 0, true}}));
  // The request splits into 0x014 in the low 12 bits, the page address 0x100000 in place above
  // them, and the operation at bit 52.
  EXPECT_EQ(hv.msr_requests[0], 0x0010000000100014u) << "private: operation 1 in bits 55:52";
  vorix::snp_accept_range(0x200000, 0x200000);
  EXPECT_EQ(hv.page_state_changes.size(), 2u) << "empty range";
}

TEST_F(VorixSnpPages, ValidationWithoutCoherenceTouchesThePage) {
  // The first and last byte are read after validation; on the host that
  // is only seen as not crashing on a real page.
  cgtest::AlignedPages page(1);
  // With EAX zero the leaf reports no coherence feature, so validate_page has to read the page
  // itself. That is why this test needs real memory behind the address.
  cpu.set_cpuid(0x8000001f, {0, 0, 0, 0});
  vorix::validate_page(page.address(), page.address(), true);
  EXPECT_TRUE(cpu.cpuid_called(0x8000001f)) << "the coherence capability asked for";
  EXPECT_EQ(cpu.pvalidate_calls.size(), 1u);
}

TEST_F(VorixSnpPages, FailuresTerminate) {
  cpu.pvalidate_answer = [](const PV&, bool*) { return 6u; };  // size mismatch
  EXPECT_EQ(terminated_by([] { vorix::validate_page(0x1000, 0x1000, true); }), T(1, 2));
  // Cleared between the steps, so that a termination left from one failure can't pass for the
  // next.
  hv.termination.reset();
  // PVALIDATE returns success here and reports through the carry flag that the page's state did
  // not change. Checking the return code alone would miss it, so both results must be tested.
  cpu.pvalidate_answer = [](const PV&, bool* unchanged) {
    *unchanged = true;  // validated twice
    return 0u;
  };
  EXPECT_EQ(terminated_by([] { vorix::snp_accept_range(0x1000, 0x2000); }), T(1, 2));
  hv.termination.reset();
  cpu.pvalidate_answer = nullptr;
  hv.page_state_error = 1;
  EXPECT_EQ(terminated_by([] { vorix::snp_accept_range(0x1000, 0x2000); }), T(1, 1));
  // The two calls come from the two failures above; the third step adds none, because the page
  // state change must succeed before the page is validated.
  EXPECT_TRUE(cpu.pvalidate_calls.size() == 2) << "no validation after a refused change";
}

// A guest below VMPL0 cannot run PVALIDATE itself, so validate_page places a request in the
// calling area and asks the SVSM. The base constructor has already set the SNP status when this
// one runs.
struct VorixSvsm : VorixSnpPages {
  VorixSvsm() {
    vorix::svsm_vmpl = 1;
    // The member caa is initialised before this body runs, so its address is valid here. The page
    // belongs to the fixture and lasts as long as the test that uses these pointers.
    vorix::svsm_caa_pointer = vorix::svsm_caa_physical = caa.address();
  }
  uint64_t request_entry() const {
    uint64_t e;
    std::memcpy(&e, caa.page(0) + 0x10, 8);
    return e;
  }
  cgtest::AlignedPages caa{1};
};

TEST_F(VorixSvsm, ThroughTheMsrProtocolRetriedWhileBusy) {
  cpu.msrs[vorix::msr_ghcb] = 0x5000;
  cpu.interrupts_enabled = true;
  // Answers are consumed in order: busy twice, then success. The loop below checks that each
  // attempt carries the same complete request.
  hv.svsm_results = {0x80000007, 0x80000007, 0};
  vorix::validate_page(0x345000, 0x345000, true);
  ASSERT_EQ(hv.svsm_calls.size(), 3u) << "sent three times";
  for (const auto& c : hv.svsm_calls) {
    EXPECT_EQ(c.rax, 1u) << "core protocol, PVALIDATE";
    // The request starts 8 bytes into the calling area, with the entry count first.
    EXPECT_EQ(c.rcx, caa.address() + 8);
    EXPECT_FALSE(c.through_ghcb);
    // The entry is 0x345004: the page address in the high bits, bit 2 for validate, and zero in
    // the low bits for the 4 KiB size.
    EXPECT_EQ(c.entry, 0x345000u | 4u) << "one 4 KiB entry, validate";
  }
  EXPECT_EQ(cpu.vmgexits.front(), 0x016u);
  EXPECT_EQ(cpu.ghcb_msr(), 0x5000u) << "the MSR's value put back";
  EXPECT_TRUE(cpu.pvalidate_calls.empty());
  EXPECT_TRUE(cpu.interrupts_enabled) << "interrupts back as they were";
  uint16_t count;
  std::memcpy(&count, caa.page(0) + 8, 2);
  // Still one after three attempts: a retry reuses the entry and does not append another.
  EXPECT_EQ(count, 1);
}

TEST_F(VorixSvsm, ThroughTheGhcbPage) {
  // A GHCB set here moves the call from the MSR protocol to the shared page; the request in the
  // calling area keeps its format.
  vorix::current_ghcb = &vorix::ghcb_page;
  vorix::ghcb_protocol_version = 2;
  cpu.interrupts_enabled = false;
  vorix::validate_page(0x345000, 0x345000, false);
  ASSERT_EQ(hv.svsm_calls.size(), 1u);
  EXPECT_TRUE(hv.svsm_calls[0].through_ghcb);
  EXPECT_EQ(hv.svsm_calls[0].entry, 0x345000u) << "rescind";
  ASSERT_EQ(hv.calls.size(), 1u);
  EXPECT_EQ(hv.calls[0].exit_code, 0x80000018u);
  EXPECT_FALSE(cpu.interrupts_enabled) << "left masked as it was";
}

TEST_F(VorixSvsm, Failures) {
  struct {
    const char* name;
    std::function<void(VorixSvsm&)> setup;
    bool halts_with_message;
  } cases[] = {
      {"SVSM does not take the call", [](VorixSvsm& t) { t.hv.svsm_takes_calls = false; }, false},
      {"SVSM error", [](VorixSvsm& t) { t.hv.svsm_results = {0x80001003}; }, false},
      {"hypervisor error through the GHCB", [](VorixSvsm& t) {
         vorix::current_ghcb = &vorix::ghcb_page;
         t.hv.answer_info1 = 2;
       }, false},
      {"forwarded #GP through the GHCB", [](VorixSvsm& t) {
         vorix::current_ghcb = &vorix::ghcb_page;
         t.hv.answer_info1 = 1;
         // An event in SVM injection format: bit 31 marks it valid, bit 11 says an error code
         // comes with it, type 3 is an exception, and the low byte 0x0d is vector 13.
         t.hv.answer_info2 = 0x80000b0d;
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so everything a setup may change is put back first. The reset
    // has to precede the assignments below, which make the guest an SNP guest at VMPL1 again.
    cgtest::reset_confidential_state();
    vorix::saved_sev_status = 7;
    vorix::svsm_vmpl = 1;
    vorix::svsm_caa_pointer = caa.address();
    hv.termination.reset();
    hv.svsm_takes_calls = true;
    hv.svsm_results.clear();
    hv.answer_info1 = hv.answer_info2 = 0;
    ports.clear_log();
    c.setup(*this);
    const Termination t = terminated_by([] { vorix::validate_page(0x1000, 0x1000, true); });
    if (c.halts_with_message) {
      // The forwarded exception ends in a console message and a halt, with no termination request
      // sent.
      EXPECT_EQ(t, std::nullopt);
      EXPECT_NE(console_text().find("SNP: Hypervisor requested exception"), std::string::npos);
    } else {
      EXPECT_EQ(t, T(1, 2));
    }
  }
}

// ---- TDX ----

struct VorixTdx : cgtest::ConfidentialGuest {
  void tdx_machine() {
    // "IntelTDX    " in EBX, EDX, ECX.
    cpu.set_cpuid(0x21, {0, 0x65746e49, 0x20202020, 0x5844546c});
  }
  // A TDX module that accepts pages, refusing the (address, level) pairs
  // in `refuse`, and answers port reads with `port_value`.
  void module() {
    // The lambda reads the fixture's members at call time, so a test can change refuse,
    // host_status or vmcall_fails after installing it.
    cpu.tdx_module = [this](uint64_t leaf, vorix::tdx_call_args& a) -> uint64_t {
      if (leaf == 6) {
        // RCX packs the level into its low three bits: 0x40000002 is address 0x40000000 at level
        // 2. The attempt is recorded before the refusal check, so refused ones count too.
        accepted.emplace_back(a.rcx & ~uint64_t(7), a.rcx & 7);
        for (const auto& r : refuse)
          if (r == std::make_pair(a.rcx & ~uint64_t(7), a.rcx & 7)) return 0xc000000000000000ull;
        return 0;
      }
      if (leaf == 0) {
        // A TDVMCALL can fail at two levels: the module's own return value here, or the host's
        // answer in R10 below.
        if (vmcall_fails) return 0x8000000000000000ull;
        a.r10 = host_status;
        if (a.r13 == 0) a.r11 = port_value;
        return 0;
      }
      return ~uint64_t(0);
    };
  }
  std::vector<std::pair<uint64_t, uint64_t>> accepted, refuse;
  uint64_t port_value = 0x5a, host_status = 0;
  bool vmcall_fails = false;
};

TEST_F(VorixTdx, AcceptanceInTheLargestSteps) {
  module();
  // Steps are the largest that alignment and remaining length allow. From 0x1000 to 0x200000 no 2
  // MiB step fits, giving 511 small ones; a refused 1 GiB step costs one call plus 512 at 2 MiB. A
  // bad range fails before any call, and a refused 4 KiB page ends the walk, having no smaller
  // size to try.
  struct {
    const char* name;
    uint64_t start, end;
    std::vector<std::pair<uint64_t, uint64_t>> refused;
    size_t calls;
    bool ok;
  } cases[] = {
      {"1 GiB and 2 MiB", 0x40000000, 0x80200000, {}, 2, true},
      {"511 pages", 0x1000, 0x200000, {}, 511, true},
      {"refused 1 GiB falls back to 2 MiB", 0x40000000, 0x80000000, {{0x40000000, 2}}, 1 + 512, true},
      {"unaligned start", 0x1800, 0x3000, {}, 0, false},
      {"less than a page", 0x1000, 0x1800, {}, 0, false},
      {"refused 4 KiB page", 0x1000, 0x3000, {{0x2000, 0}}, 2, false},
      {"empty", 0x5000, 0x5000, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accepted.clear();
    refuse = c.refused;
    EXPECT_EQ(vorix::tdx_accept_range(c.start, c.end), c.ok);
    EXPECT_EQ(accepted.size(), c.calls);
  }
  accepted.clear();
  refuse.clear();
  ASSERT_TRUE(vorix::tdx_accept_range(0x40000000, 0x80200000));
  // Level 2 is 1 GiB and level 1 is 2 MiB; the second step starts where the first ends.
  EXPECT_EQ(accepted, (std::vector<std::pair<uint64_t, uint64_t>>{{0x40000000, 2}, {0x80000000, 1}}));
  EXPECT_EQ(cpu.tdcalls.back().which, vorix::tdcall_registers::basic);
}

TEST_F(VorixTdx, AcceptMemoryRangeDispatch) {
  // TDX: accepted through the module; the probe runs once.
  tdx_machine();
  module();
  vorix::accept_memory_range(0x200000, 0x400000);
  // The range is exactly one aligned 2 MiB page, hence a single call.
  EXPECT_EQ(accepted.size(), 1u);
  vorix::accept_memory_range(0x400000, 0x400000);
  EXPECT_EQ(accepted.size(), 1u) << "empty range: nothing";
  size_t probes = 0;
  for (const auto& c : cpu.cpuid_calls()) probes += c.first == 0x21;
  EXPECT_EQ(probes, 1u);
  EXPECT_TRUE(halts([] { vorix::accept_memory_range(0x1000, 0x1800); }));
  EXPECT_NE(console_text().find("TDX: Failed to accept memory"), std::string::npos);
}

TEST_F(VorixTdx, AcceptMemoryRangeOnSnpAndElsewhere) {
  cpu_with_sev();
  cpu.msrs[vorix::msr_sev_status] = 7;
  vorix::accept_memory_range(0x100000, 0x102000);
  EXPECT_EQ(hv.page_state_changes.size(), 2u);
  vorix::accept_memory_range(0x102000, 0x102000);

  // The platform found by the probe is remembered, so without this reset the second half would
  // still be treated as SNP.
  cgtest::reset_confidential_state();
  cpu.msrs[vorix::msr_sev_status] = 0;
  cpu.set_cpuid(0x8000001f, {0, 0, 0, 0});
  // The platform is decided before the range is looked at, so an empty range does not return early
  // here as it does on SNP.
  EXPECT_TRUE(halts([] { vorix::accept_memory_range(0x5000, 0x5000); })) << "even an empty range";
  EXPECT_NE(console_text().find("Cannot accept memory: unknown platform"), std::string::npos);
}

TEST_F(VorixTdx, PortIoThroughTdvmcall) {
  module();
  // Null handlers make it visible whether detection installed anything.
  vorix::port_io_ops = {nullptr, nullptr, nullptr};
  vorix::detect_tdx_guest();
  EXPECT_EQ(vorix::port_io_ops.read_byte, nullptr) << "not a TDX guest";
  tdx_machine();
  vorix::detect_tdx_guest();
  ASSERT_EQ(vorix::port_io_ops.read_byte, vorix::tdx_port_read8);
  EXPECT_EQ(vorix::port_io_ops.write_byte, vorix::tdx_port_write8);
  EXPECT_EQ(vorix::port_io_ops.write_word, vorix::tdx_port_write16);

  vorix::tdx_port_write16(0xbeef, 0x3f8);
  ASSERT_EQ(cpu.tdcalls.size(), 1u);
  const auto& call = cpu.tdcalls[0];
  EXPECT_EQ(call.leaf, 0u);
  EXPECT_EQ(call.which, vorix::tdcall_registers::full);
  // The mask of registers exposed to the host: bits 2, 3 and 6 to 15. RAX, RCX, RSP and RBP stay
  // out of it.
  EXPECT_EQ(call.args.rcx, 0xffccu);
  EXPECT_EQ(call.args.r10, 0u);
  // 30 is the VMX exit reason for an I/O instruction. R12 to R15 then carry the access size in
  // bytes, the direction with 1 for write, the port and the value.
  EXPECT_EQ(call.args.r11, 30u);
  EXPECT_EQ(call.args.r12, 2u);
  EXPECT_EQ(call.args.r13, 1u);
  EXPECT_EQ(call.args.r14, 0x3f8u);
  EXPECT_EQ(call.args.r15, 0xbeefu);

  EXPECT_EQ(vorix::tdx_port_read8(0x3fd), 0x5a);
  EXPECT_EQ(cpu.tdcalls.back().args.r12, 1u);
  EXPECT_EQ(cpu.tdcalls.back().args.r13, 0u);
  host_status = 1;
  EXPECT_EQ(vorix::tdx_port_read8(0x3fd), 0xff) << "host refused: all ones";
}

// The halt after a failed TDVMCALL prints on a console whose port I/O is
// itself TDVMCALL: it must stop, not fail again and recurse.
TEST_F(VorixTdx, FailingTdvmcallWhileHaltingDoesNotRecurse) {
  module();
  tdx_machine();
  vorix::detect_tdx_guest();
  // Set only after detection has installed the TDVMCALL port handlers, so the console output of
  // the halt would go through the failing path.
  vmcall_fails = true;
  EXPECT_TRUE(halts([] { vorix::tdx_port_write8('x', 0x3f8); }));
  EXPECT_EQ(halt.halts(), 1);
  EXPECT_LE(cpu.tdcalls.size(), 1u) << "no TDVMCALL after the failing one";
}

}  // namespace
