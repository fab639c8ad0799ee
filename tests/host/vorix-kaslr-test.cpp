// The KASLR random source: known answers with each entropy source present
// or absent, on fake processors and a fake i8254.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "fake-cpu.h"
#include "fake-ports.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/build-banner.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/kaslr-entropy.h"

namespace {

constexpr uint64_t rdrand_value = 0x0123456789abcdef;
constexpr uint64_t tsc_value = 0x00c0ffee00c0ffee;
constexpr uint32_t leaf1_ecx_rdrand = 1u << 30;
constexpr uint32_t leaf1_edx_tsc = 1u << 4;

uint64_t rotate_right(uint64_t v, unsigned n) { return v >> n | v << (64 - n); }

// The banner's part of the hash: its whole little-endian 64-bit words, NUL
// included, the partial last word left out.
uint64_t banner_hash() {
  const size_t size = std::strlen(vorix::build_banner) + 1;
  uint64_t h = 0;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, vorix::build_banner + i, 8);
    h = rotate_right(h, 7) ^ w;
  }
  return h;
}

class VorixKaslr : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_page_ = vorix::current_boot_parameter_page;
    vorix::current_boot_parameter_page = reinterpret_cast<vorix::boot_parameter_page*>(page_);
    // The page is folded in after the banner with 512 rotations by 7 bits,
    // 56 whole turns: a last word of banner_hash() ^ x makes the hash x
    // before the hardware sources are mixed in.
    set_hash_before_sources(0);
  }
  void TearDown() override { vorix::current_boot_parameter_page = saved_page_; }

  void set_hash_before_sources(uint64_t x) {
    std::memset(page_, 0, sizeof(page_));
    const uint64_t last = banner_hash() ^ x;
    std::memcpy(page_ + 4088, &last, 8);
  }

  static void processor(fake::Cpu& cpu, bool rdrand, bool tsc) {
    cpu.set_cpuid(0, {1, 0, 0, 0});
    cpu.set_cpuid(1, {0, 0, rdrand ? leaf1_ecx_rdrand : 0, tsc ? leaf1_edx_tsc : 0});
    cpu.tsc = tsc_value;
  }

  alignas(8) uint8_t page_[4096];
  vorix::boot_parameter_page* saved_page_ = nullptr;
};

TEST_F(VorixKaslr, KnownAnswersForEachSource) {
  struct case_t {
    const char* name;
    bool rdrand, tsc;
    int rdrand_failures;  // before a success; 10 or more: no success
    uint64_t want;
    int want_rdrand_calls;
    bool want_timer;
  };
  const case_t cases[] = {
      {"RDRAND and TSC", true, true, 0, 0x286d3ace931d9914, 1, false},
      {"RDRAND after three failures, and TSC", true, true, 3, 0x286d3ace931d9914, 4, false},
      {"RDRAND only", true, false, 0, 0x05134e39cb52c054, 1, false},
      {"TSC only", false, true, 0, 0xde096521de096521, 0, false},
      {"RDRAND failing ten times, and TSC", true, true, 10, 0xde096521de096521, 10, false},
      {"neither: the i8254 count 0x1234", false, false, 0, 0xb820208cc8e5ab7f, 0, true},
      {"RDRAND failing ten times, no TSC: the i8254", true, false, 10, 0xb820208cc8e5ab7f, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Cpu cpu;
    fake::Ports ports;
    processor(cpu, c.rdrand, c.tsc);
    for (int i = 0; i < c.rdrand_failures; i++) cpu.rdrand_results.push_back(std::nullopt);
    cpu.rdrand_results.push_back(rdrand_value);
    ports.script_reads(vorix::i8254_counter0_port, {0x00, 0x34, 0x12});

    EXPECT_EQ(vorix::kaslr_random_u64("Physical"), c.want);
    EXPECT_EQ(cpu.rdrand_calls, c.want_rdrand_calls);
    EXPECT_EQ(cpu.rdtsc_calls, c.tsc ? 1 : 0);
    if (c.want_timer) {
      EXPECT_EQ(ports.writes(), (std::vector<fake::port_access>{fake::port_out(0x43, 0xc2)}));
      EXPECT_EQ(ports.read_count(0x40), 3u);
    } else {
      EXPECT_TRUE(ports.accesses().empty()) << "the i8254 was read";
    }
  }
}

TEST_F(VorixKaslr, TheI8254IsReadBackUntilItsCountIsLoaded) {
  fake::Cpu cpu;
  fake::Ports ports;
  processor(cpu, false, false);
  // Two read-backs with the null-count bit set, then a loaded count.
  ports.script_reads(vorix::i8254_counter0_port, {0x40, 0x99, 0x99, 0x46, 0x88, 0x88, 0x06, 0x34, 0x12});
  EXPECT_EQ(vorix::kaslr_random_u64("Virtual"), 0xb820208cc8e5ab7fu);
  EXPECT_EQ(ports.writes().size(), 3u);
  EXPECT_EQ(ports.read_count(0x40), 9u);
}

TEST_F(VorixKaslr, AMissingTimerDoesNotHang) {
  fake::Cpu cpu;
  fake::Ports ports;  // nothing scripted: every read gives 0xff, null count for ever
  processor(cpu, false, false);
  EXPECT_EQ(vorix::kaslr_random_u64("Physical"), 0xab6beab89a4ecf8cu);  // count 0xffff
  EXPECT_EQ(ports.writes().size(), size_t(vorix::i8254_read_back_attempts));
  EXPECT_EQ(ports.read_count(0x40), 3u * vorix::i8254_read_back_attempts);
}

TEST_F(VorixKaslr, WithoutPortAccessTheTimerIsLeftOut) {
  // The UEFI road sets up no port I/O; nothing is called.
  fake::Cpu cpu;
  processor(cpu, false, false);
  const vorix::port_io_routines saved = vorix::port_io_ops;
  vorix::port_io_ops = {};
  set_hash_before_sources(1);
  EXPECT_EQ(vorix::kaslr_random_u64("EFI"), 0x5d6008cbf3848dd3u);
  vorix::port_io_ops = saved;
}

TEST_F(VorixKaslr, WithoutHardwareSourcesTwoCallsDifferOnlyByTheTimer) {
  fake::Cpu cpu;
  fake::Ports ports;
  processor(cpu, false, false);
  ports.script_reads(vorix::i8254_counter0_port, {0x00, 0x34, 0x12, 0x00, 0x34, 0x12, 0x00, 0x21, 0x43});
  EXPECT_EQ(vorix::kaslr_random_u64("Physical"), 0xb820208cc8e5ab7fu);  // count 0x1234
  EXPECT_EQ(vorix::kaslr_random_u64("Virtual"), 0xb820208cc8e5ab7fu);   // the purpose does not count
  EXPECT_EQ(vorix::kaslr_random_u64("Physical"), 0x2bae8306153499afu);  // count 0x4321
}

TEST_F(VorixKaslr, EveryByteOfTheBootParameterPageCounts) {
  fake::Cpu cpu;
  processor(cpu, false, true);
  const uint64_t base = vorix::kaslr_random_u64("Physical");
  for (size_t offset : {size_t(0), size_t(0x1ef), size_t(0x800), size_t(0xfff)}) {
    SCOPED_TRACE(offset);
    page_[offset] ^= 0x01;
    cpu.tsc = tsc_value;
    EXPECT_NE(vorix::kaslr_random_u64("Physical"), base);
    page_[offset] ^= 0x01;
  }
  cpu.tsc = tsc_value;
  EXPECT_EQ(vorix::kaslr_random_u64("Physical"), base);
}

}  // namespace
