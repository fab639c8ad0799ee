// Confidential-VM detection from CPUID and the AMD SEV status register:
// processors described as tables (vendor, leaf ranges, SEV, TDX, Hyper-V
// isolation), the answer for each, and what was read to get it -- the
// status register only after CPUID reported SEV support, no leaf beyond the
// range its range leaf reports, the Hyper-V leaves only where the text
// says.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/confidential-vm.h"
#include "fake-firmware.h"
#include "fake-stub-cpu.h"

namespace {

using namespace std::string_literals;

constexpr uint32_t SEV_STATUS_MSR = 0xc0010131;
constexpr uint32_t HV_ISOLATED = 1u << 22;   // leaf 0x40000003 EBX: isolation
constexpr uint32_t HV_CPU_MGMT = 1u << 12;   // leaf 0x40000003 EBX: root partition
constexpr uint32_t ISOLATION_VBS = 1, ISOLATION_SNP = 2, ISOLATION_TDX = 3;

struct hyperv_desc {
  uint32_t max_leaf = 0x4000000c;
  std::string text = "Microsoft Hv";
  uint32_t features_ebx = HV_ISOLATED;
  uint32_t isolation_ebx = 0;
};

// A processor as the detection sees it. Leaves that are not described read
// as zero; `overrides` replace described leaves afterwards.
struct cpu_desc {
  std::string vendor = "GenuineIntel";
  uint32_t max_basic = 0x21;
  bool hypervisor = true;
  uint32_t max_extended = 0x80000021;
  bool sev_supported = false;
  std::optional<uint64_t> sev_status = std::nullopt;  // the register, when the processor has it
  std::string tdx = "";                               // leaf 0x21 text; empty: all zero
  std::optional<hyperv_desc> hv = std::nullopt;
  std::vector<fake::StubCpu::leaf> overrides = {};
};

fake::StubCpu::processor build(const cpu_desc& d) {
  fake::StubCpu::processor p;
  p.leaves.push_back({0, 0, fake::text_in_ebx_edx_ecx(d.max_basic, d.vendor)});
  p.leaves.push_back({1, 0, {0x000906ea, 0x00000800, 0x7ffafbbf | (d.hypervisor ? 1u << 31 : 0u), 0x1f8bfbff}});
  p.leaves.push_back({0x80000000, 0, {d.max_extended, 0, 0, 0}});
  p.leaves.push_back({0x8000001f, 0, {d.sev_supported ? 0x1000fu : 0xdu, 0x4173, 0x1fd, 0x64}});
  if (!d.tdx.empty()) p.leaves.push_back({0x21, 0, fake::text_in_ebx_edx_ecx(0, d.tdx)});
  if (d.hv) {
    p.leaves.push_back({0x40000000, 0, fake::text_in_ebx_ecx_edx(d.hv->max_leaf, d.hv->text)});
    p.leaves.push_back({0x40000003, 0, {0x2fff, d.hv->features_ebx, 0x2, 0xed7b2}});
    p.leaves.push_back({0x4000000c, 0, {0, d.hv->isolation_ebx, 0, 0}});
  }
  if (d.sev_status) p.msrs.push_back({SEV_STATUS_MSR, *d.sev_status});
  for (const auto& o : d.overrides) {
    bool replaced = false;
    for (auto& l : p.leaves)
      if (l.leaf == o.leaf && l.subleaf == o.subleaf) l = o, replaced = true;
    if (!replaced) p.leaves.push_back(o);
  }
  return p;
}

// No leaf was asked beyond the range its range leaf reported (the answer
// there is not the leaf's), and no range was used before it was asked.
void expect_leaves_in_range(const fake::StubCpu& cpu, const cpu_desc& d) {
  for (const auto& [leaf, subleaf] : cpu.cpuid_calls()) {
    SCOPED_TRACE(testing::Message() << std::hex << "leaf 0x" << leaf);
    if (leaf >= 0x80000000) {
      if (leaf > 0x80000000) EXPECT_LE(leaf, d.max_extended);
    } else if (leaf >= 0x40000000) {
      if (leaf > 0x40000000) EXPECT_LE(leaf, d.hv ? d.hv->max_leaf : 0);
    } else if (leaf > 0) {
      EXPECT_LE(leaf, d.max_basic);
    }
  }
}

hyperv_desc isolated(uint32_t type) {
  hyperv_desc hv;
  hv.isolation_ebx = type;
  return hv;
}

TEST(ConfidentialVm, Processors) {
  const fake::StubCpu::leaf no_tdx_text = {0x21, 0, fake::text_in_ebx_ecx_edx(0, "IntelTDX    ")};
  const struct {
    const char* name;
    cpu_desc cpu;
    bool confidential;
    bool reads_sev_status;
    bool asks_hypervisor;  // leaf 0x40000000
  } cases[] = {
      // ---- AMD ----
      {"AMD, SEV active", {.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = 0x1}, true, true, false},
      {"AMD, SEV-ES active", {.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = 0x2}, true, true, false},
      {"AMD, SEV-SNP active", {.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = 0x4}, true, true,
       false},
      {"AMD, all three active", {.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = 0x7}, true, true,
       false},
      {"AMD, SEV supported but not active",
       {.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = 0x0}, false, true, false},
      {"AMD, only status bits above 2",
       {.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = ~uint64_t(0x7)}, false, true, false},
      // The Hyper-V test is made only without SEV support.
      {"AMD, SEV supported, not active, under Hyper-V SNP isolation",
       {.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = 0x0, .hv = isolated(ISOLATION_SNP)}, false,
       true, false},
      // Without SEV support the register is absent: reading it would fault.
      {"AMD, no SEV, no Hyper-V", {.vendor = "AuthenticAMD"}, false, false, true},
      {"AMD, no SEV, Hyper-V SNP isolation", {.vendor = "AuthenticAMD", .hv = isolated(ISOLATION_SNP)}, true,
       false, true},
      {"AMD, no SEV, Hyper-V TDX isolation", {.vendor = "AuthenticAMD", .hv = isolated(ISOLATION_TDX)}, false,
       false, true},
      {"AMD, no SEV, Hyper-V VBS isolation", {.vendor = "AuthenticAMD", .hv = isolated(ISOLATION_VBS)}, false,
       false, true},
      {"AMD, highest extended leaf 0x8000001e",
       {.vendor = "AuthenticAMD", .max_extended = 0x8000001e, .sev_supported = true, .sev_status = 0x7,
        .hv = isolated(ISOLATION_SNP)},
       false, false, false},
      {"AMD, highest extended leaf 0x8000001f",
       {.vendor = "AuthenticAMD", .max_extended = 0x8000001f, .sev_supported = true, .sev_status = 0x1}, true,
       true, false},
      {"AMD, SEV active, no hypervisor bit",
       {.vendor = "AuthenticAMD", .hypervisor = false, .sev_supported = true, .sev_status = 0x7,
        .hv = isolated(ISOLATION_SNP)},
       false, false, false},
      {"AMD, no basic leaf beyond 0",
       {.vendor = "AuthenticAMD", .max_basic = 0, .sev_supported = true, .sev_status = 0x7,
        .hv = isolated(ISOLATION_SNP)},
       false, false, false},

      // ---- Intel ----
      {"Intel TDX guest", {.tdx = "IntelTDX    "}, true, false, false},
      {"Intel TDX guest, highest basic leaf 0x20",
       {.max_basic = 0x20, .tdx = "IntelTDX    ", .hv = isolated(ISOLATION_TDX)}, false, false, false},
      {"Intel TDX guest, no hypervisor bit", {.hypervisor = false, .tdx = "IntelTDX    "}, false, false, false},
      {"Intel, leaf 0x21 text with three blanks", {.tdx = "IntelTDX   x"}, false, false, true},
      {"Intel, leaf 0x21 text in EBX, ECX, EDX", {.overrides = {no_tdx_text}}, false, false, true},
      {"Intel, not a TD, no Hyper-V", {}, false, false, true},
      {"Intel, not a TD, Hyper-V TDX isolation", {.hv = isolated(ISOLATION_TDX)}, true, false, true},
      {"Intel, other leaf 0x21 text, Hyper-V TDX isolation", {.tdx = "IntelTDY    ", .hv = isolated(ISOLATION_TDX)},
       true, false, true},
      {"Intel, not a TD, Hyper-V SNP isolation", {.hv = isolated(ISOLATION_SNP)}, false, false, true},
      {"Intel, not a TD, Hyper-V VBS isolation", {.hv = isolated(ISOLATION_VBS)}, false, false, true},
      {"Intel, Hyper-V TDX isolation, no hypervisor bit", {.hypervisor = false, .hv = isolated(ISOLATION_TDX)},
       false, false, false},

      // ---- other vendors ----
      {"Hygon, everything reported",
       {.vendor = "HygonGenuine", .sev_supported = true, .sev_status = 0x7, .tdx = "IntelTDX    ",
        .hv = isolated(ISOLATION_SNP)},
       false, false, false},
      {"no vendor text", {.vendor = std::string(12, '\0'), .tdx = "IntelTDX    "}, false, false, false},
      // Leaf 0 spells the vendor in EBX, EDX, ECX.
      {"GenuineIntel in EBX, ECX, EDX",
       {.tdx = "IntelTDX    ", .overrides = {{0, 0, fake::text_in_ebx_ecx_edx(0x21, "GenuineIntel")}}}, false, false,
       false},
      {"AuthenticAMD in EBX, ECX, EDX",
       {.vendor = "AuthenticAMD",
        .sev_supported = true,
        .sev_status = 0x7,
        .overrides = {{0, 0, fake::text_in_ebx_ecx_edx(0x21, "AuthenticAMD")}}},
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::StubCpu cpu(build(c.cpu));
    EXPECT_EQ(corvane::running_in_confidential_vm(), c.confidential);
    EXPECT_EQ(cpu.msr_reads(), c.reads_sev_status ? std::vector<uint32_t>{SEV_STATUS_MSR} : std::vector<uint32_t>{});
    EXPECT_EQ(cpu.cpuid_asked(0x40000000), c.asks_hypervisor);
    expect_leaves_in_range(cpu, c.cpu);
  }
}

// The Hyper-V test on its own, against the guest-not-TD Intel processor.
TEST(ConfidentialVm, HyperVIsolation) {
  const struct {
    const char* name;
    hyperv_desc hv;
    std::optional<uint32_t> type;  // the type reported as isolated, if any
  } cases[] = {
      {"SNP", isolated(ISOLATION_SNP), ISOLATION_SNP},
      {"TDX", isolated(ISOLATION_TDX), ISOLATION_TDX},
      {"VBS", isolated(ISOLATION_VBS), ISOLATION_VBS},
      {"not isolated", isolated(0), 0},
      // Only bits 0 to 3 of EBX are the type.
      {"type with higher bits set", {.isolation_ebx = 0xfffffff0 | ISOLATION_TDX}, ISOLATION_TDX},
      {"type 0x13 is not 3", {.isolation_ebx = 0x13}, 3},
      {"other feature bits beside the isolation bit", {.features_ebx = HV_ISOLATED | 0x2fff, .isolation_ebx = 2}, 2},
      // The root partition has both privileges; it is no isolated guest.
      {"root partition bit set", {.features_ebx = HV_ISOLATED | HV_CPU_MGMT, .isolation_ebx = 2}, std::nullopt},
      {"isolation bit clear", {.features_ebx = 0x2fff, .isolation_ebx = 2}, std::nullopt},
      // Leaves 0x40000003 and 0x4000000c are read only when within range.
      {"highest leaf 0x40000004", {.max_leaf = 0x40000004, .isolation_ebx = 2}, std::nullopt},
      {"highest leaf 0x40000005", {.max_leaf = 0x40000005, .isolation_ebx = 2}, std::nullopt},
      {"highest leaf 0x4000000b", {.max_leaf = 0x4000000b, .isolation_ebx = 2}, std::nullopt},
      {"highest leaf 0x4000000c", {.max_leaf = 0x4000000c, .isolation_ebx = 2}, 2},
      {"highest leaf 0x4000ffff", {.max_leaf = 0x4000ffff, .isolation_ebx = 2}, 2},
      {"highest leaf 0x40010000", {.max_leaf = 0x40010000, .isolation_ebx = 2}, std::nullopt},
      {"highest leaf 0", {.max_leaf = 0, .isolation_ebx = 2}, std::nullopt},
      {"another hypervisor", {.text = "KVMKVMKVM\0\0\0"s, .isolation_ebx = 2}, std::nullopt},
      {"Microsoft Hv one letter off", {.text = "Microsoft HV", .isolation_ebx = 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cpu_desc d = {.hv = c.hv};
    fake::StubCpu cpu(build(d));
    for (uint32_t type = 0; type <= 4; type++) {
      SCOPED_TRACE(testing::Message() << "type " << type);
      EXPECT_EQ(corvane::hyperv_isolation_type_is(type), c.type == type);
    }
    expect_leaves_in_range(cpu, d);
    EXPECT_TRUE(cpu.msr_reads().empty());
  }

  // Hyper-V spells its name in EBX, ECX, EDX.
  cpu_desc d = {.hv = isolated(ISOLATION_TDX)};
  d.overrides = {{0x40000000, 0, fake::text_in_ebx_edx_ecx(0x4000000c, "Microsoft Hv")}};
  fake::StubCpu cpu(build(d));
  EXPECT_FALSE(corvane::hyperv_isolation_type_is(ISOLATION_TDX));
}

TEST(ConfidentialVm, StaleIsolationLeafBeyondTheRangeIsNotRead) {
  // A hypervisor whose range ends before 0x4000000c; what that leaf returns
  // is not Hyper-V's answer, even when it looks like one.
  const cpu_desc d = {.hv = hyperv_desc{.max_leaf = 0x4000000b, .isolation_ebx = ISOLATION_TDX}};
  fake::StubCpu cpu(build(d));
  EXPECT_FALSE(corvane::running_in_confidential_vm());
  EXPECT_FALSE(cpu.cpuid_asked(0x4000000c));
}

TEST(ConfidentialVm, EveryCallAsksTheProcessorAgain) {
  fake::StubCpu cpu(build({.vendor = "AuthenticAMD", .sev_supported = true, .sev_status = 0x1}));
  EXPECT_TRUE(corvane::running_in_confidential_vm());
  cpu.set_msr(SEV_STATUS_MSR, 0);
  EXPECT_FALSE(corvane::running_in_confidential_vm());
  EXPECT_EQ(cpu.msr_reads().size(), 2u);
}

TEST(ConfidentialVm, ProcessorReportingNothing) {
  // What the host build answers for code that runs without a test's processor.
  fake::StubCpu cpu;
  EXPECT_FALSE(corvane::running_in_confidential_vm());
  EXPECT_TRUE(cpu.msr_reads().empty());
}

}  // namespace
