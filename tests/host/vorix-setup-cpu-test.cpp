// The 16-bit setup code's processor check: the refusal messages, the
// vendor-specific ways of turning features on, and "forcepae".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fake-bios.h"
#include "fake-cpu.h"
#include "fake-ports.h"
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint32_t kWord0 = 0x07008169;  // fpu pse msr pae cx8 cmov fxsr sse sse2
constexpr uint32_t kLongMode = 1u << 29;

fake::cpuid_regs vendor_leaf(uint32_t max, const char* vendor) {
  fake::cpuid_regs r;
  r.eax = max;
  std::memcpy(&r.ebx, vendor, 4);
  std::memcpy(&r.edx, vendor + 4, 4);
  std::memcpy(&r.ecx, vendor + 8, 4);
  return r;
}

// family 6 (or what family gives) and model in CPUID 1 EAX form.
uint32_t signature(uint32_t family, uint32_t model) {
  return (family & 0xf) << 8 | (model & 0xf) << 4 | ((model >> 4) & 0xf) << 16;
}

class VorixSetupCpu : public ::testing::Test {
 protected:
  void machine(const char* vendor, uint32_t family, uint32_t model, uint32_t edx1, bool long_mode) {
    cpu.set_cpuid(0, vendor_leaf(1, vendor));
    cpu.set_cpuid(1, {signature(family, model), 0, 0, edx1});
    if (long_mode) {
      cpu.set_cpuid(0x80000000, {0x80000001, 0, 0, 0});
      cpu.set_cpuid(0x80000001, {0, 0, 0, kLongMode});
    }
  }
  void cmdline(const char* text) {
    bios.put_string(0x30000, text);
    rm_page().hdr.cmdline_address_low = 0x30000;
  }
  fake::Ports ports;
  fake::Cpu cpu;
  fake::Bios bios;
};

TEST_F(VorixSetupCpu, A64BitProcessorPasses) {
  machine("GenuineIntel", 6, 0x55, kWord0, true);
  EXPECT_EQ(rm_check_cpu_or_explain(), 0);
  EXPECT_EQ(bios.teletype, "");
  EXPECT_EQ(rmz().cpu.level, 64u);
}

TEST_F(VorixSetupCpu, A32BitProcessorNamesBothLevels) {
  machine("GenuineIntel", 6, 3, kWord0, false);
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(VorixSetupCpu, LevelsWithoutCpuid) {
  cpu.cpuid_present = false;
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
  EXPECT_TRUE(cpu.cpuid_calls().empty());
}

TEST_F(VorixSetupCpu, Family15IsShownAsI686) {
  machine("AuthenticAMD", 15, 1, kWord0, false);
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(VorixSetupCpu, MissingFeaturesAreListedInOrder) {
  machine("GenuineIntel", 6, 0x55, kWord0 & ~(1u << 26), true);
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype, "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");

  bios.teletype.clear();
  machine("GenuineIntel", 6, 0x55, kWord0 & ~(1u << 3 | 1u << 15), true);
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype, "This kernel requires the following features not present on the CPU:\r\npse cmov \r\n");
}

// Firmware that hides SSE behind HWCR bit 15: clearing it shows SSE and
// SSE2 again, and the boot goes on.
TEST_F(VorixSetupCpu, AmdSseHiddenByFirmwareIsTurnedOn) {
  machine("AuthenticAMD", 15, 1, kWord0 & ~(1u << 25 | 1u << 26), true);
  cpu.msrs[0xc0010015] = 1u << 15 | 1u;
  cpu.on_msr_write = [](fake::Cpu& c, uint32_t msr, uint64_t value) {
    if (msr == 0xc0010015 && !(value & (1u << 15))) c.set_cpuid(1, {signature(15, 1), 0, 0, kWord0});
  };
  EXPECT_EQ(rm_check_cpu_or_explain(), 0);
  ASSERT_EQ(cpu.msr_writes.size(), 1u);
  EXPECT_EQ(cpu.msr_writes[0], std::make_pair(0xc0010015u, uint64_t(1)));
  EXPECT_EQ(bios.teletype, "");
}

TEST_F(VorixSetupCpu, CentaurCx8IsTurnedOn) {
  machine("CentaurHauls", 6, 7, kWord0 & ~(1u << 8), true);
  cpu.on_msr_write = [](fake::Cpu& c, uint32_t msr, uint64_t value) {
    if (msr == 0x1107 && (value & 0x82) == 0x82) c.set_cpuid(1, {signature(6, 7), 0, 0, kWord0});
  };
  EXPECT_EQ(rm_check_cpu_or_explain(), 0);
  ASSERT_EQ(cpu.msr_writes.size(), 1u);
  EXPECT_EQ(cpu.msr_writes[0], std::make_pair(0x1107u, uint64_t(0x82)));
}

TEST_F(VorixSetupCpu, OtherVendorsChangeNoRegister) {
  machine("GenuineIntel", 6, 0x55, kWord0 & ~(1u << 8), true);
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_TRUE(cpu.msr_writes.empty());
}

// A family 6, model 13 processor that hides PAE. Without "forcepae" the
// warning explains the refusal.
TEST_F(VorixSetupCpu, HiddenPaeWithoutForcepae) {
  machine("GenuineIntel", 6, 13, kWord0 & ~(1u << 6), true);
  cmdline("quiet");
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype.rfind("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n", 0), 0u)
      << bios.teletype;
}

// With "forcepae" the feature is forced in the setup code's own words, but
// the 32-bit entry reads CPUID again and would halt without a word: the
// check must not pass, and it says what the entry code will miss.
TEST_F(VorixSetupCpu, ForcepaeDoesNotPassAProcessorTheEntryCodeRefuses) {
  machine("GenuineIntel", 6, 13, kWord0 & ~(1u << 6), true);
  cmdline("forcepae");
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype,
            "WARNING: Forcing PAE in CPU flags\r\n"
            "This kernel requires the following features not present on the CPU:\r\npae \r\n");
}

TEST_F(VorixSetupCpu, ForcepaeCountsAsGivenWhenTheCommandLineIsOutOfReach) {
  machine("GenuineIntel", 6, 9, kWord0 & ~(1u << 6), true);
  rm_page().hdr.cmdline_address_low = 0x100000;
  EXPECT_EQ(rm_check_cpu_or_explain(), -1);
  EXPECT_EQ(bios.teletype.rfind("WARNING: Forcing PAE in CPU flags\r\n", 0), 0u) << bios.teletype;
}

TEST_F(VorixSetupCpu, FpuProbeAndCpuidLeaves) {
  machine("AuthenticAMD", 6, 1, kWord0 & ~1u, true);
  cpu.set_cpuid(0, vendor_leaf(7, "AuthenticAMD"));
  cpu.set_cpuid(7, 0, {0, 0, 0x1234, 0});
  cpu.set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
  cpu.set_cpuid(0x8000001f, {0, 1u << 31, 0, 0});
  cpu.cr0 = 0x1c;  // EM and TS set
  rm_load_cpu_features();
  EXPECT_EQ(cpu.fpu_faults, 0) << "EM and TS are cleared before FNINIT";
  EXPECT_EQ(rmz().cpu.features[0] & 1u, 1u) << "the FPU probe sets the fpu bit";
  EXPECT_EQ(rmz().cpu.features[16], 0x1234u);
  EXPECT_EQ(rmz().cpu.features[8], 1u << 4);
  EXPECT_EQ(std::string(rmz().cpu.vendor, 12), "AuthenticAMD");
}

}  // namespace
