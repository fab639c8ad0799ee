// The kernel image's instruction decoder: the shapes the #VC handler
// relies on, prefixes, VEX against LES/LDS, and the end of the buffer.
// (tests/decoder checks lengths against capstone over a large corpus.)
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vorix/decompressor/insn-decoder.h"

namespace {

struct DecoderTest : ::testing::Test {
  void SetUp() override { vorix::decoder_tables_init(); }

  // Decodes from an exact-size heap copy, so that a read past the end is
  // a read outside the allocation.
  int decode(const std::vector<uint8_t>& bytes, int mode, int offered = -1) {
    copy_.reset(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) std::memcpy(copy_.get(), bytes.data(), bytes.size());
    return vorix::decode_instruction(&d, copy_.get(), offered < 0 ? int(bytes.size()) : offered, mode);
  }

  vorix::decoded_instruction d;
  std::unique_ptr<uint8_t[]> copy_;
};

struct edge_case {
  const char* name;
  std::vector<uint8_t> bytes;
  int mode;  // 1: 64-bit, 0: 32-bit
  int result;
  int length;
  int operand_size;
  int prefix_count;
};

TEST_F(DecoderTest, EdgeCases) {
  const uint8_t imm8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> movabs = {0x48, 0xb8};
  movabs.insert(movabs.end(), imm8, imm8 + 8);
  const edge_case cases[] = {
      {"cpuid in 64-bit mode", {0x0f, 0xa2}, 1, 0, 2, 4, 0},
      {"repeated 0x66 counts once for the size", {0x66, 0x66, 0x66, 0x66, 0x66, 0xed}, 1, 0, 6, 2, 5},
      {"a fifth distinct prefix ends the prefixes", {0xf3, 0x66, 0xf2, 0x2e, 0x3e, 0x6c}, 1, 0, 5, 2, 4},
      {"mov rax, imm64", movabs, 1, 0, 10, 8, 0},
      {"VEX in 32-bit mode (mod bits 11)", {0xc5, 0xf9, 0x6e, 0xc0}, 0, 0, 4, 4, 0},
      {"LDS in 32-bit mode", {0xc5, 0x06}, 0, 0, 2, 4, 0},
      {"ModRM byte missing", {0x0f, 0x01}, 1, vorix::decode_error_no_more_bytes, 2, 4, 0},
      {"rdtscp", {0x0f, 0x01, 0xf9}, 1, 0, 3, 4, 0},
      {"hypervisor prefix", {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2}, 1, 0, 7, 4, 0},
      {"in al, 0x71", {0xe4, 0x71}, 1, 0, 2, 4, 0},
      {"rep outsb", {0xf3, 0x6e}, 1, 0, 2, 4, 1},
      {"rep insd with 0x67", {0x67, 0xf3, 0x6d}, 1, 0, 3, 4, 2},
      {"push imm16 in 64-bit mode", {0x66, 0x68, 0x34, 0x12}, 1, 0, 4, 2, 1},
      {"mov cr0 ignores the mod field", {0x0f, 0x20, 0x00}, 1, 0, 3, 4, 0},
      {"mov with SIB and disp32", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 1, 0, 7, 4, 0},
      {"16-bit addressing disp16", {0x67, 0x8b, 0x06, 0x34, 0x12}, 0, 0, 5, 4, 1},
      {"moffs in 64-bit mode", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 9, 4, 0},
      {"enter imm16, imm8", {0xc8, 0x10, 0x00, 0x01}, 0, 0, 4, 4, 0},
      {"undefined 0x0f 0x04", {0x0f, 0x04}, 1, vorix::decode_error_invalid, 2, 4, 0},
      {"VEX-only andn without VEX", {0x0f, 0x38, 0xf2, 0xc0}, 1, vorix::decode_error_invalid, 3, 4, 0},
      {"undefined member 0xfe /2", {0xfe, 0xd0}, 1, vorix::decode_error_invalid, 2, 4, 0},
      {"immediate cut short", {0xb8, 0x01, 0x02}, 0, vorix::decode_error_no_more_bytes, 1, 4, 0},
      {"EVEX prefix cut short", {0x62, 0xf1, 0x7c}, 1, vorix::decode_error_no_more_bytes, 0, 4, 0},
      {"nothing at all", {}, 1, vorix::decode_error_no_more_bytes, 0, 4, 0},
      {"a REX before a prefix is ignored", {0x48, 0x66, 0x89, 0xc0}, 1, 0, 4, 2, 1},
      {"a REX before a REX is ignored", {0x41, 0x40, 0xf3, 0x90}, 1, 0, 4, 4, 1},
      {"mandatory 0x66 before 0x67", {0x66, 0x67, 0x0f, 0x38, 0x35, 0xc0}, 1, 0, 6, 2, 2},
      {"0xf3 wins over a later 0x66", {0xf3, 0x66, 0x0f, 0xb8, 0xc0}, 1, 0, 5, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes, c.mode), c.result);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.operand_size, c.operand_size);
    EXPECT_EQ(d.prefixes.count, c.prefix_count);
  }
}

TEST_F(DecoderTest, PartsOfDecodedInstructions) {
  ASSERT_EQ(decode({0xe4, 0x71}, 1), 0);
  EXPECT_EQ(d.first_immediate.value, 0x71u);
  EXPECT_EQ(d.address_size, 8);

  ASSERT_EQ(decode({0x0f, 0x01, 0xf9}, 1), 0);
  EXPECT_EQ(d.modrm.value, 0xf9u);
  EXPECT_EQ(d.opcode.bytes[0], 0x0f);
  EXPECT_EQ(d.opcode.bytes[1], 0x01);

  ASSERT_EQ(decode({0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2}, 1), 0);
  EXPECT_EQ(d.hypervisor_prefix_length, 5);

  // Five distinct prefixes: four recorded, the last one in byte 3.
  ASSERT_EQ(decode({0xf3, 0x66, 0xf2, 0x2e, 0x3e, 0x6c}, 1), 0);
  EXPECT_EQ(d.opcode.bytes[0], 0x3e);
  EXPECT_EQ(d.prefixes.bytes[3], 0x2e);

  // Two prefixes: the last is kept in byte 3 as well.
  ASSERT_EQ(decode({0xf3, 0x66, 0x6d}, 1), 0);
  EXPECT_EQ(d.prefixes.bytes[0], 0xf3);
  EXPECT_EQ(d.prefixes.bytes[1], 0x66);
  EXPECT_EQ(d.prefixes.bytes[3], 0x66);

  // Address-size prefix: 4 bytes in 64-bit mode, 2 in 32-bit mode.
  ASSERT_EQ(decode({0x67, 0xf3, 0x6c}, 1), 0);
  EXPECT_EQ(d.address_size, 4);
  ASSERT_EQ(decode({0x67, 0xf3, 0x6c}, 0), 0);
  EXPECT_EQ(d.address_size, 2);

  // RIP-relative operand.
  ASSERT_EQ(decode({0x8b, 0x05, 1, 2, 3, 4}, 1), 0);
  EXPECT_TRUE(vorix::decoded_is_rip_relative(&d));
  EXPECT_EQ(d.displacement.value, 0x04030201u);
  ASSERT_EQ(decode({0x8b, 0x05, 1, 2, 3, 4}, 0), 0);
  EXPECT_FALSE(vorix::decoded_is_rip_relative(&d));

  // Sign-extended displacement.
  ASSERT_EQ(decode({0x8b, 0x40, 0xf0}, 1), 0);
  EXPECT_EQ(d.displacement.value, 0xfffffff0u);
}

// At most 15 bytes are readable, however many are offered; and every cut
// of a 15-byte instruction is refused without reading past the cut (the
// exact-size copy makes a stray read an out-of-bounds one).
TEST_F(DecoderTest, NeverReadsPastItsBuffer) {
  std::vector<uint8_t> long_one(14, 0x66);
  long_one.push_back(0x90);
  long_one.push_back(0x90);
  EXPECT_EQ(decode(long_one, 1, 16), 0);
  EXPECT_EQ(d.end - d.start, 15);
  EXPECT_EQ(d.length, 15);

  const std::vector<uint8_t> full = {0x2e, 0x66, 0x67, 0x48, 0xc7, 0x84, 0x88, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(decode(full, 1), 0) << "15-byte instruction";
  EXPECT_EQ(d.length, 15);
  for (size_t n = 0; n < 15; n++) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    EXPECT_EQ(decode(cut, 1), vorix::decode_error_no_more_bytes);
    EXPECT_LE(d.cursor, d.end);
  }
}

TEST_F(DecoderTest, VexForms) {
  // vpermq ymm0, ymm1, imm8: three-byte VEX, map 3, W set.
  ASSERT_EQ(decode({0xc4, 0xe3, 0xfd, 0x00, 0xc1, 0x1b}, 1), 0);
  EXPECT_EQ(d.length, 6);
  EXPECT_EQ(d.vex.count, 3);
  EXPECT_EQ(d.operand_size, 8);
  // vaddps zmm with EVEX.
  ASSERT_EQ(decode({0x62, 0xf1, 0x7c, 0x48, 0x58, 0xc1}, 1), 0);
  EXPECT_EQ(d.vex.count, 4);
  EXPECT_EQ(d.length, 6);
  // An EVEX-only opcode under a VEX prefix is refused.
  EXPECT_EQ(decode({0xc4, 0xe2, 0x79, 0x44, 0xc1}, 1), vorix::decode_error_invalid);
  // VEX pp selecting no form of a VEX opcode: vmovaps exists without and
  // with 0x66 only.
  EXPECT_EQ(decode({0xc5, 0xfa, 0x28, 0xc1}, 1), vorix::decode_error_invalid);
}

}  // namespace
