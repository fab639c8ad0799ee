// The #VC handlers on a simulated hypervisor: CPUID without a GHCB, and
// CPUID, RDTSC, RDTSCP and port I/O (single and string forms, REP, the
// direction flag and the address size) through the GHCB page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "confidential-guest-fixture.h"
#include "vorix/decompressor/boot-exceptions.h"
#include "vorix/decompressor/vc-handler.h"

namespace {

using Termination = std::optional<std::pair<uint32_t, uint32_t>>;
const Termination unhandled = std::make_pair(0u, 0u);

struct VorixVc : cgtest::ConfidentialGuest {
  VorixVc() { vorix::current_ghcb = &vorix::ghcb_page; }

  // The trapping instruction, followed by padding so that 15 bytes can be
  // copied from it.
  void code(std::initializer_list<uint8_t> bytes) {
    text.assign(bytes);
    text.resize(text.size() + 16, 0x90);
    frame.rip = uint64_t(uintptr_t(text.data()));
  }
  uint64_t rip_advance() const { return frame.rip - uint64_t(uintptr_t(text.data())); }

  Termination vc(uint64_t exit_code) {
    return terminated_by([&] { vorix::handle_vc_with_ghcb(&frame, exit_code); });
  }
  Termination vc_without_ghcb(uint64_t exit_code) {
    return terminated_by([&] { vorix::handle_vc_without_ghcb(&frame, exit_code); });
  }

  std::vector<uint8_t> text;
  vorix::boot_exception_frame frame = {};
};

// ---- stage 1 ----

TEST_F(VorixVc, Stage1AnswersCpuidThroughTheMsrProtocol) {
  code({0x0f, 0xa2});
  frame.rax = 0xffffffff80000000ull;  // only EAX counts
  frame.rcx = 0;
  hv.cpuid[{0x80000000, 0}] = {0x80000021, 1, 2, 3};
  EXPECT_EQ(vc_without_ghcb(0x72), std::nullopt);
  EXPECT_EQ(frame.rax, 0x80000021u);
  EXPECT_EQ(frame.rbx, 1u);
  EXPECT_EQ(frame.rdx, 3u);
  EXPECT_EQ(rip_advance(), 2u);
}

TEST_F(VorixVc, Stage1ChecksTheInstructionAndTheAnswers) {
  struct {
    const char* name;
    std::vector<uint8_t> insn;
    uint64_t exit_code;
    uint32_t function;
    fake::cpuid_regs answer;
  } cases[] = {
      {"SEV hidden in 0x8000001f", {0x0f, 0xa2}, 0x72, 0x8000001f, {0x1, 0, 0, 0}},
      {"too few extended leaves", {0x0f, 0xa2}, 0x72, 0x80000000, {0x8000001e, 0, 0, 0}},
      {"not CPUID", {0x0f, 0x31}, 0x72, 0, {}},
      {"another exit code", {0x0f, 0xa2}, 0x6e, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hv.termination.reset();
    text = c.insn;
    text.resize(16);
    frame.rip = uint64_t(uintptr_t(text.data()));
    frame.rax = c.function;
    hv.cpuid[{c.function, 0}] = c.answer;
    EXPECT_EQ(vc_without_ghcb(c.exit_code), unhandled);
  }
}

TEST_F(VorixVc, Stage1UsesTheSnpCpuidTable) {
  vorix::snp_cpuid_copy.count = 1;
  vorix::snp_cpuid_copy.entries[0] = {0x8000001f, 0, 0, 0, 0x1b, 51, 0, 0, 0};
  vorix::cpuid_ext_limit = 0x8000001f;
  code({0x0f, 0xa2});
  frame.rax = 0x8000001f;
  EXPECT_EQ(vc_without_ghcb(0x72), std::nullopt);
  EXPECT_EQ(frame.rbx, 51u);
  EXPECT_TRUE(hv.msr_requests.empty()) << "answered from the table";
}

// ---- stage 2 ----

TEST_F(VorixVc, CpuidThroughThePage) {
  code({0x0f, 0xa2});
  frame.rax = 0x100000007;  // the page gets the whole registers
  frame.rcx = 0x200000000;
  hv.cpuid[{7, 0}] = {1, 2, 3, 4};
  EXPECT_EQ(vc(0x72), std::nullopt);
  ASSERT_EQ(hv.calls.size(), 1u);
  EXPECT_EQ(hv.calls[0].exit_code, 0x72u);
  EXPECT_EQ(hv.calls[0].rax, 0x100000007u);
  EXPECT_EQ(hv.calls[0].rcx, 0x200000000u);
  EXPECT_EQ(frame.rax, 1u);
  EXPECT_EQ(frame.rbx, 2u);
  EXPECT_EQ(frame.rcx, 3u);
  EXPECT_EQ(frame.rdx, 4u);
  EXPECT_EQ(rip_advance(), 2u);

  code({0x0f, 0xa2});
  hv.withhold = {vorix::ghcb_offset::rdx};
  EXPECT_EQ(vc(0x72), unhandled);
}

TEST_F(VorixVc, RdtscAndRdtscp) {
  code({0x0f, 0x31});
  EXPECT_EQ(vc(0x6e), std::nullopt);
  EXPECT_EQ(frame.rax, 0x22334455u);
  EXPECT_EQ(frame.rdx, 0x11u);
  EXPECT_EQ(rip_advance(), 2u);

  code({0x0f, 0x01, 0xf9});
  EXPECT_EQ(vc(0x87), std::nullopt);
  EXPECT_EQ(frame.rcx, 7u);
  EXPECT_EQ(rip_advance(), 3u);

  code({0x0f, 0x01, 0xf9});
  hv.withhold = {vorix::ghcb_offset::rcx};
  EXPECT_EQ(vc(0x87), unhandled) << "RDTSCP without a valid RCX";
}

TEST_F(VorixVc, WrongInstructionsAndExitCodesEndTheGuest) {
  struct {
    const char* name;
    std::vector<uint8_t> insn;
    uint64_t exit_code;
  } cases[] = {
      {"exception intercept", {0x0f, 0xa2}, 0x41},
      {"RDTSC exit on CPUID", {0x0f, 0xa2}, 0x6e},
      {"RDTSCP exit on another 0x0f 0x01", {0x0f, 0x01, 0xf8}, 0x87},
      {"I/O exit on a MOV", {0x89, 0xc0}, 0x7b},
      {"unknown exit code", {0x0f, 0xa2}, 0x400},
      {"undecodable", {0x0f, 0x04}, 0x72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hv.termination.reset();
    text = c.insn;
    text.resize(16, 0x90);
    frame.rip = uint64_t(uintptr_t(text.data()));
    EXPECT_EQ(vc(c.exit_code), unhandled);
  }
}

TEST_F(VorixVc, HypervisorErrorsAndForwardedExceptionsEndTheGuest) {
  code({0x0f, 0x31});
  hv.answer_info1 = 1;
  hv.answer_info2 = 0x80000b0d;  // #GP to forward: not forwarded here
  EXPECT_EQ(vc(0x6e), unhandled);
  hv.termination.reset();
  hv.answer_info1 = 2;
  EXPECT_EQ(vc(0x6e), unhandled);
}

TEST_F(VorixVc, IoExitInformation) {
  struct {
    const char* name;
    std::vector<uint8_t> insn;
    uint64_t rdx;
    uint64_t info;
  } cases[] = {
      {"in al, 0x71", {0xe4, 0x71}, 0, 0x00710211},
      {"out 0x80, al", {0xe6, 0x80}, 0, 0x00800210},
      {"in eax, dx", {0xed}, 0x3f8, 0x03f80241},
      {"in ax, dx", {0x66, 0xed}, 0x10000cf8, 0x0cf80221},
      {"out dx, eax", {0xef}, 0xcfc, 0x0cfc0240},
      {"rep outsb", {0xf3, 0x6e}, 0x3f8, 0x03f80e1c},
      {"insd with 0x67", {0x67, 0x6d}, 0x60, 0x00600145},
      {"rep insw", {0xf3, 0x66, 0x6d}, 0x60, 0x0060022d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorix::decoded_instruction d;
    ASSERT_EQ(vorix::decode_instruction(&d, c.insn.data(), int(c.insn.size()), 1), 0);
    uint64_t info = 0;
    ASSERT_TRUE(vorix::ioio_exit_info(&d, c.rdx, &info));
    EXPECT_EQ(info, c.info) << std::hex << info;
  }
}

TEST_F(VorixVc, SinglePortTransfers) {
  hv.in_value = [](uint16_t, uint32_t) { return 0xa1b2c3d4; };
  code({0xe4, 0x71});
  frame.rax = 0x1111111111111111;
  EXPECT_EQ(vc(0x7b), std::nullopt);
  EXPECT_EQ(frame.rax, 0x11111111111111d4u) << "IN AL keeps RAX's other bits";
  EXPECT_EQ(rip_advance(), 2u);

  code({0xed});
  frame.rdx = 0x3f8;
  EXPECT_EQ(vc(0x7b), std::nullopt);
  EXPECT_EQ(frame.rax, 0xa1b2c3d4u) << "IN EAX clears the upper half";

  code({0x66, 0xef});
  frame.rdx = 0xcfc;
  frame.rax = 0xdeadbeefcafe1234;
  EXPECT_EQ(vc(0x7b), std::nullopt);
  ASSERT_EQ(hv.io.back().data, (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(vorix::ghcb_get(&vorix::ghcb_page, vorix::ghcb_offset::rax), 0x1234u) << "masked to the width";

  code({0xec});
  hv.withhold = {vorix::ghcb_offset::rax};
  EXPECT_EQ(vc(0x7b), unhandled);
}

TEST_F(VorixVc, RepOutsbAcrossThreeTraps) {
  std::vector<uint8_t> source(5000);
  for (size_t i = 0; i < source.size(); i++) source[i] = uint8_t(i * 7);
  code({0xf3, 0x6e});
  frame.rsi = uint64_t(uintptr_t(source.data()));
  frame.rcx = 5000;
  frame.rdx = 0x3f8;
  const uint64_t counts[] = {2032, 2032, 936};
  const uint64_t left[] = {2968, 936, 0};
  std::vector<uint8_t> sent;
  for (int trap = 0; trap < 3; trap++) {
    SCOPED_TRACE(trap);
    EXPECT_EQ(vc(0x7b), std::nullopt);
    ASSERT_EQ(hv.io.size(), size_t(trap + 1));
    EXPECT_EQ(hv.io.back().count, counts[trap]);
    EXPECT_EQ(hv.calls.back().info2, counts[trap]);
    EXPECT_EQ(frame.rcx, left[trap]);
    EXPECT_EQ(rip_advance(), trap < 2 ? 0u : 2u);
    sent.insert(sent.end(), hv.io.back().data.begin(), hv.io.back().data.end());
  }
  EXPECT_EQ(sent, source);
  EXPECT_EQ(frame.rsi, uint64_t(uintptr_t(source.data())) + 5000);
}

TEST_F(VorixVc, RepInsdDownwards) {
  uint32_t target[3] = {};
  code({0xf3, 0x6d});
  frame.rdi = uint64_t(uintptr_t(&target[2]));
  frame.rcx = 3;
  frame.rflags = 1u << 10;  // DF
  hv.in_stream = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(vc(0x7b), std::nullopt);
  EXPECT_EQ(target[2], 1u);
  EXPECT_EQ(target[1], 2u);
  EXPECT_EQ(target[0], 3u);
  EXPECT_EQ(frame.rdi, uint64_t(uintptr_t(&target[2])) - 12);
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(rip_advance(), 2u);
}

TEST_F(VorixVc, OutsbWithoutRepMovesOneByte) {
  uint8_t byte = 0x5a;
  code({0x6e});
  frame.rsi = uint64_t(uintptr_t(&byte));
  frame.rcx = 7;
  EXPECT_EQ(vc(0x7b), std::nullopt);
  ASSERT_EQ(hv.io.size(), 1u);
  EXPECT_EQ(hv.io[0].data, std::vector<uint8_t>{0x5a});
  EXPECT_EQ(frame.rsi, uint64_t(uintptr_t(&byte)) + 1);
  EXPECT_EQ(frame.rcx, 7u);
  EXPECT_EQ(rip_advance(), 1u);
}

// A counter of 2^32 has zero low bits: taken as 32 bits it would move
// nothing and trap again for ever. The counter is RCX in 64-bit
// addressing: the transfer proceeds.
TEST_F(VorixVc, RepCounterAtOrAbove4GiB) {
  std::vector<uint8_t> source(0x7f0, 0x11);
  code({0xf3, 0x6e});
  frame.rsi = uint64_t(uintptr_t(source.data()));
  frame.rcx = uint64_t(1) << 32;
  EXPECT_EQ(vc(0x7b), std::nullopt);
  ASSERT_EQ(hv.io.size(), 1u);
  EXPECT_EQ(hv.io[0].count, 0x7f0u);
  EXPECT_EQ(frame.rcx, (uint64_t(1) << 32) - 0x7f0);
  EXPECT_EQ(rip_advance(), 0u);
}

// With a 0x67 prefix the counter is ECX and the pointers ESI/EDI: RCX's
// upper half is no count, the pointer wraps at 4 GiB, and an ECX of zero
// completes at once.
TEST_F(VorixVc, AddressSizePrefixSelectsEcxAndEsi) {
  cgtest::AlignedPages low(1, true);
  uint8_t* bytes = low.page(0);
  std::memset(bytes, 0x22, 4096);
  code({0x67, 0xf3, 0x6e});
  frame.rsi = 0xffffffff00000000ull | low.address();
  frame.rcx = 0x0000000100000003ull;
  EXPECT_EQ(vc(0x7b), std::nullopt);
  ASSERT_EQ(hv.io.size(), 1u);
  EXPECT_EQ(hv.io[0].count, 3u) << "ECX, not RCX";
  EXPECT_EQ(hv.io[0].info1 & 0x380, 0x100u) << "32-bit address size";
  EXPECT_EQ(frame.rsi, low.address() + 3) << "ESI, zero-extended";
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(rip_advance(), 3u);

  code({0x67, 0xf3, 0x6e});
  frame.rcx = 0x0000000500000000ull;
  EXPECT_EQ(vc(0x7b), std::nullopt);
  EXPECT_EQ(hv.io.size(), 1u) << "ECX 0: nothing moved";
  EXPECT_EQ(rip_advance(), 3u);
}

TEST_F(VorixVc, Stage2SetsUpTheGhcbOnFirstUse) {
  vorix::current_ghcb = nullptr;
  map_ghcb_page();
  code({0x0f, 0x31});
  EXPECT_EQ(vc(0x6e), std::nullopt);
  EXPECT_EQ(vorix::current_ghcb, &vorix::ghcb_page);
}

}  // namespace
