// The CPU feature probe against processors described by fake::Cpu.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fake-cpu.h"
#include "vorix/decompressor/cpu-features.h"

namespace {

using words = std::array<uint32_t, vorix::capability_word_count>;

// Takes a snapshot of the global table as one std::array, so that a test can compare all the words
// with a single EXPECT_EQ, including those it expects to stay zero.
words capability_words() {
  words w;
  std::copy(std::begin(vorix::capability_words), std::end(vorix::capability_words), w.begin());
  return w;
}

// A processor as the table below describes it.
struct processor {
  const char* name;
  bool cpuid = true;
  bool fpu = true;
  // The two maxima are what leaf 0 and leaf 0x80000000 return in EAX. They are free of the leaves
  // filled in below them, so a row can describe a leaf that its maximum rules out.
  uint32_t max_leaf = 0;
  uint32_t max_extended = 0;
  fake::cpuid_regs leaf1, leaf7, ext1, ext1f;
};

// Installs all the leaves whatever the maxima say. A probe that ignored a maximum would therefore
// find real feature bits and fill a word the test expects to be zero, instead of passing by luck
// on an empty leaf.
void describe(fake::Cpu& cpu, const processor& p) {
  cpu.cpuid_present = p.cpuid;
  cpu.fpu_present = p.fpu;
  cpu.set_cpuid(0, {p.max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
  cpu.set_cpuid(1, p.leaf1);
  cpu.set_cpuid(7, 0, p.leaf7);
  cpu.set_cpuid(0x80000000, {p.max_extended, 0, 0, 0});
  cpu.set_cpuid(0x80000001, p.ext1);
  cpu.set_cpuid(0x8000001f, p.ext1f);
}

constexpr fake::cpuid_regs leaf1{0x000906ea, 0x01020800, 0x7ffafbbf, 0xbfebfbff};
constexpr fake::cpuid_regs leaf7{0, 0x029c67af, 0x40000008, 0xbc000400};
constexpr fake::cpuid_regs ext1{0, 0, 0x00000121, 0x2c100800};
// Differs from the next constant in EBX bit 31 alone. That bit is expected to turn into bit 4 of
// word 8, which is feature number 8 * 32 + 4 = 260.
constexpr fake::cpuid_regs snp_coherent{0x0001003f, 0x80000000 | 0x16f, 0x1fd, 1};
constexpr fake::cpuid_regs snp_not_coherent{0x0001003f, 0x16f, 0x1fd, 1};

TEST(VorixCpuProbe, FillsTheWordsFromTheirLeaves) {
  struct case_t {
    processor p;
    words want;
  };
  // Builds the expected table from (word index, value) pairs and leaves the other words zero, so a
  // stray write to an unlisted word fails the comparison.
  auto with = [](std::initializer_list<std::pair<size_t, uint32_t>> set) {
    words w{};
    for (auto [i, v] : set) w[i] = v;
    return w;
  };
  // The two rows with broken maxima pin down separate range checks. A basic maximum of 0x80000000
  // must shut out leaf 1 but not leaf 7, so word 0 keeps the 1 from the FPU test. An extended
  // maximum of 0x80010000 must shut out 0x80000001 but not 0x8000001f. In the last row word 0 must
  // become 0x10, not 0x11: leaf 1 EDX overwrites the FPU bit and is not ORed into it.
  const case_t cases[] = {
      {{.name = "no CPUID, with FPU", .cpuid = false, .fpu = true}, with({{0, 1}})},
      {{.name = "no CPUID, no FPU", .cpuid = false, .fpu = false}, with({})},
      {{.name = "CPUID leaf 0 only", .cpuid = true, .fpu = true, .max_leaf = 0, .max_extended = 0x80000000},
       with({{0, 1}})},
      {{.name = "all leaves",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 0xd,
        .max_extended = 0x80000021,
        .leaf1 = leaf1,
        .leaf7 = leaf7,
        .ext1 = ext1,
        .ext1f = snp_coherent},
       with({{0, leaf1.edx}, {1, ext1.edx}, {4, leaf1.ecx}, {6, ext1.ecx}, {8, 1u << 4}, {16, leaf7.ecx}})},
      {{.name = "0x8000001f without the coherency bit",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 0xd,
        .max_extended = 0x8000001f,
        .leaf1 = leaf1,
        .leaf7 = leaf7,
        .ext1 = ext1,
        .ext1f = snp_not_coherent},
       with({{0, leaf1.edx}, {1, ext1.edx}, {4, leaf1.ecx}, {6, ext1.ecx}, {16, leaf7.ecx}})},
      {{.name = "basic leaves up to 6: no leaf 7",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 6,
        .max_extended = 0x80000008,
        .leaf1 = leaf1,
        .leaf7 = leaf7,
        .ext1 = ext1},
       with({{0, leaf1.edx}, {1, ext1.edx}, {4, leaf1.ecx}, {6, ext1.ecx}})},
      {{.name = "broken leaf 0 (0x80000000): leaf 7 but not leaf 1",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 0x80000000,
        .max_extended = 0,
        .leaf1 = leaf1,
        .leaf7 = leaf7},
       with({{0, 1}, {16, leaf7.ecx}})},
      {{.name = "broken extended maximum: 0x8000001f but not 0x80000001",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 1,
        .max_extended = 0x80010000,
        .leaf1 = leaf1,
        .leaf7 = {},
        .ext1 = ext1,
        .ext1f = snp_coherent},
       with({{0, leaf1.edx}, {4, leaf1.ecx}, {8, 1u << 4}})},
      {{.name = "leaf 1 EDX replaces the FPU test's bit",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 1,
        .max_extended = 0,
        .leaf1 = {0, 0, 0, 0x10}},
       with({{0, 0x10}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.name);
    // A fresh processor for each row gives each one a probe of its own; asking again on the same
    // fake::Cpu is expected to read nothing more, as RunsOnceHoweverOftenAsked checks.
    fake::Cpu cpu;
    describe(cpu, c.p);
    vorix::probe_cpu_features();
    EXPECT_EQ(capability_words(), c.want);
    // Leaf 0 must be read when CPUID exists, and the instruction must not be executed when it does
    // not.
    EXPECT_EQ(cpu.cpuid_called(0), c.p.cpuid);
  }
}

TEST(VorixCpuProbe, ReadsOnlyTheLeavesTheMaximaAllow) {
  struct case_t {
    processor p;
    // Expected (leaf, subleaf) pairs in the order of execution. The whole sequence is compared, so
    // a repeated or reordered query fails as well as a forbidden one.
    std::vector<std::pair<uint32_t, uint32_t>> calls;
  };
  const case_t cases[] = {
      {{.name = "no CPUID", .cpuid = false}, {}},
      {{.name = "maximum 0", .cpuid = true, .fpu = true, .max_leaf = 0, .max_extended = 0}, {{0, 0}, {0x80000000, 0}}},
      {{.name = "everything", .cpuid = true, .fpu = true, .max_leaf = 7, .max_extended = 0x8000001f},
       {{0, 0}, {1, 0}, {7, 0}, {0x80000000, 0}, {0x80000001, 0}, {0x8000001f, 0}}},
      {{.name = "basic maximum above 0xffff",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 0x10000,
        .max_extended = 0x80000001},
       {{0, 0}, {7, 0}, {0x80000000, 0}, {0x80000001, 0}}},
      {{.name = "extended maximum below 0x80000001",
        .cpuid = true,
        .fpu = true,
        .max_leaf = 1,
        .max_extended = 0x7fffffff},
       {{0, 0}, {1, 0}, {0x80000000, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.name);
    fake::Cpu cpu;
    describe(cpu, c.p);
    vorix::probe_cpu_features();
    EXPECT_EQ(cpu.cpuid_calls(), c.calls);
  }
}

TEST(VorixCpuProbe, FpuTest) {
  struct case_t {
    const char* name;
    bool present;
    uint16_t status, control;
    uint64_t cr0;
    bool want_fpu;
  };
  // To count as an FPU the status must be 0, and the control word must have bits 0 to 5 set and
  // bit 12 clear. 0x037f and 0x007f both pass, 0x137f fails on bit 12 and 0x037e on bit 0. The row
  // without an FPU carries values that would pass, so its false result shows that they never
  // reached the probe.
  const case_t cases[] = {
      {"FPU after FNINIT", true, 0, 0x037f, 0x11, true},
      {"control word with other bits", true, 0, 0x0040 | 0x3f, 0x11, true},
      {"status not clear", true, 0x0001, 0x037f, 0x11, false},
      {"control word bit 12 set", true, 0, 0x137f, 0x11, false},
      {"exception masks not all set", true, 0, 0x037e, 0x11, false},
      {"no FPU: the presets stay", false, 0, 0x037f, 0x11, false},
      {"CR0.EM and CR0.TS are cleared first", true, 0, 0x037f, 0x11 | fake::Cpu::cr0_em | fake::Cpu::cr0_ts, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Cpu cpu;
    // Without CPUID no leaf can overwrite word 0, so the answer is that of the FPU test alone.
    cpu.cpuid_present = false;
    cpu.fpu_present = c.present;
    cpu.fpu_status_after_init = c.status;
    cpu.fpu_control_after_init = c.control;
    cpu.cr0 = c.cr0;
    // Asks for the feature without probing first: the query has to start the probe itself.
    EXPECT_EQ(vorix::cpu_has_feature(vorix::cpu_feature_fpu), c.want_fpu);
    EXPECT_EQ(cpu.fpu_inits, 1);
    EXPECT_EQ(cpu.fpu_faults, 0) << "FNINIT ran with CR0.EM or CR0.TS set";
    // EM and TS stay clear after the probe, while the other bits, here 0x11, must survive.
    EXPECT_EQ(cpu.cr0, c.cr0 & ~(fake::Cpu::cr0_em | fake::Cpu::cr0_ts));
    // CR0 is written only when a bit had to be cleared.
    EXPECT_EQ(cpu.cr0_writes.size(), (c.cr0 & (fake::Cpu::cr0_em | fake::Cpu::cr0_ts)) ? 1u : 0u);
  }
}

TEST(VorixCpuProbe, CpuidDetectionRestoresTheFlags) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "with CPUID" : "without CPUID");
    fake::Cpu cpu;
    describe(cpu, {.name = "p", .cpuid = present, .fpu = true, .max_leaf = 1, .max_extended = 0, .leaf1 = leaf1});
    // The ID flag, bit 21, is clear in 0x246. Detection that toggled it and did not put it back
    // would leave 0x200246.
    cpu.flags = 0x246;
    vorix::probe_cpu_features();
    EXPECT_EQ(cpu.flags, 0x246u);
    EXPECT_EQ(cpu.cpuid_called(1), present);
  }
}

TEST(VorixCpuProbe, RunsOnceHoweverOftenAsked) {
  fake::Cpu cpu;
  describe(cpu, {.name = "p",
                 .cpuid = true,
                 .fpu = true,
                 .max_leaf = 7,
                 .max_extended = 0x8000001f,
                 .leaf1 = leaf1,
                 .leaf7 = leaf7,
                 .ext1 = ext1,
                 .ext1f = snp_coherent});
  EXPECT_TRUE(vorix::cpu_has_feature(vorix::cpu_feature_rdrand));
  // Taken after the first query, which has already run the probe; the later queries and the
  // explicit call must not add to it.
  const size_t calls = cpu.cpuid_calls().size();
  EXPECT_TRUE(vorix::cpu_has_feature(vorix::cpu_feature_tsc));
  vorix::probe_cpu_features();
  EXPECT_TRUE(vorix::cpu_has_feature(vorix::cpu_feature_coherent_page_validation));
  EXPECT_EQ(cpu.cpuid_calls().size(), calls);
  EXPECT_EQ(cpu.fpu_inits, 1);
}

TEST(VorixCpuProbe, FeatureBitsByNumber) {
  fake::Cpu cpu;
  describe(cpu, {.name = "p",
                 .cpuid = true,
                 .fpu = true,
                 .max_leaf = 7,
                 .max_extended = 0x8000001f,
                 .leaf1 = {0, 0, 1u << 30, 1u << 4},
                 .leaf7 = {0, 0, 1u << 31, 0},
                 .ext1 = {},
                 .ext1f = snp_coherent});
  struct case_t {
    uint32_t bit;
    bool want;
  };
  // Bit n lives in word n / 32 at position n % 32. 157 is the neighbour of RDRAND (4 * 32 + 30 =
  // 158) and catches an off-by-one; 543 is the top bit of word 16. The FPU bit is false because
  // leaf 1 EDX holds bit 4 alone and replaces the FPU test's result. The last rows require large
  // numbers, up to 0xffffffff, to answer false.
  const case_t cases[] = {
      {vorix::cpu_feature_tsc, true},
      {vorix::cpu_feature_rdrand, true},
      {vorix::cpu_feature_fpu, false},
      {157, false},
      {16 * 32 + 31, true},
      {260, true},
      {261, false},
      {22 * 32 - 1, false},
      {22 * 32, false},
      {0xffffffff, false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorix::cpu_has_feature(c.bit), c.want) << "bit " << c.bit;
}

TEST(VorixCpuProbe, WithoutCpuidNoRdrand) {
  fake::Cpu cpu;
  // Leaf 1 advertises both features, so they would show up if the probe read it despite the
  // missing CPUID. The FPU is still found by its own test.
  describe(cpu, {.name = "p",
                 .cpuid = false,
                 .fpu = true,
                 .max_leaf = 1,
                 .max_extended = 0,
                 .leaf1 = {0, 0, 1u << 30, 0xffffffff}});
  EXPECT_FALSE(vorix::cpu_has_feature(vorix::cpu_feature_rdrand));
  EXPECT_FALSE(vorix::cpu_has_feature(vorix::cpu_feature_tsc));
  EXPECT_TRUE(vorix::cpu_has_feature(vorix::cpu_feature_fpu));
}

TEST(VorixCpuid, QueryPassesLeafAndSubleaf) {
  fake::Cpu cpu;
  // Four different values make a swap of two output registers visible, and subleaf 1 shows that
  // ECX is passed on and not left at 0.
  cpu.set_cpuid(0xd, 1, {1, 2, 3, 4});
  uint32_t a = 0, b = 0, c = 0, d = 0;
  vorix::cpuid_query(0xd, 1, &a, &b, &c, &d);
  EXPECT_EQ((std::array<uint32_t, 4>{a, b, c, d}), (std::array<uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(cpu.cpuid_calls(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xd, 1}}));
}

}  // namespace
