// Boot exception handling: the two stages of the decompressor's interrupt
// table and its teardown, the page-fault handler (mapping on demand, the
// faults it reports) and the NMI counter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../fake/fake-paging.h"
#include "../fake/fake-ports.h"
#include "vorix/decompressor/boot-exceptions.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/sev.h"

namespace {

constexpr uint16_t kCom1 = 0x3f8;
constexpr uint64_t kImageStart = 0x3000000;

uint64_t gate_target(const vorix::idt_gate& g) {
  return uint64_t(g.offset_low) | uint64_t(g.offset_middle) << 16 | uint64_t(g.offset_high) << 32;
}

class VorixBootExceptions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(vorix::boot_idt, 0, sizeof(vorix::boot_idt));
    vorix::ignored_nmi_count = 0;
    vorix::current_boot_parameter_page = &page;
    vorix::console_serial_port = kCom1;
    ports.set_steady_read(kCom1 + 5, 0x20);
    tables = static_cast<uint8_t*>(std::aligned_alloc(0x1000, 33 * 0x1000));
    vorix::host_image_page_tables = {tables, 32, reinterpret_cast<uint8_t*>(kImageStart),
                                     reinterpret_cast<uint8_t*>(kImageStart + 0x1062000)};
  }
  void TearDown() override {
    vorix::host_image_page_tables = {};
    vorix::current_boot_parameter_page = nullptr;
    vorix::console_serial_port = 0;
    vorix::saved_sev_status = 0;
    vorix::top_level_table = nullptr;
    std::free(tables);
  }
  void expect_gate(unsigned vector, void (*stub)()) {
    const vorix::idt_gate& g = vorix::boot_idt[vector];
    EXPECT_EQ(gate_target(g), uint64_t(uintptr_t(stub))) << "vector " << vector;
    EXPECT_EQ(g.selector, 0x10);
    EXPECT_EQ(g.ist, 0);
    EXPECT_EQ(g.type_attributes, 0x8f);
    EXPECT_EQ(g.reserved, 0u);
  }
  bool gate_empty(unsigned vector) const {
    static const vorix::idt_gate zero{};
    return std::memcmp(&vorix::boot_idt[vector], &zero, sizeof(zero)) == 0;
  }
  std::string serial() const { return ports.bytes_written(kCom1); }

  fake::PagingCpu cpu;
  fake::Ports ports;
  fake::HaltTrap halt;
  vorix::boot_parameter_page page{};
  uint8_t* tables = nullptr;
};

TEST_F(VorixBootExceptions, StageOneHoldsOnlyTheVcGate) {
  vorix::install_stage1_idt();
  expect_gate(29, vorix::boot_vc_stub_without_ghcb);
  for (unsigned v = 0; v < 32; v++)
    if (v != 29) EXPECT_TRUE(gate_empty(v)) << v;
  ASSERT_EQ(cpu.idt_loads.size(), 1u);
  EXPECT_EQ(cpu.idt_loads[0], std::make_pair(uint16_t(0x1ff), uint64_t(uintptr_t(vorix::boot_idt))));
}

TEST_F(VorixBootExceptions, StageTwoAddsFaultAndNmiAndClearsVcWithoutSevEs) {
  vorix::install_stage1_idt();
  vorix::install_stage2_idt();
  expect_gate(14, vorix::boot_page_fault_stub);
  expect_gate(2, vorix::nmi_entry_stub);
  EXPECT_TRUE(gate_empty(29)) << "no SEV-ES: #VC is not present";
  EXPECT_EQ(cpu.idt_loads.size(), 2u);
}

TEST_F(VorixBootExceptions, StageTwoOnAnSevEsGuestUsesTheGhcbHandler) {
  vorix::saved_sev_status = 0x3;
  vorix::install_stage1_idt();
  vorix::install_stage2_idt();
  expect_gate(29, vorix::boot_vc_stub_with_ghcb);
}

TEST_F(VorixBootExceptions, TeardownLoadsAnEmptyTable) {
  vorix::install_stage2_idt();
  vorix::teardown_exception_handling();
  EXPECT_EQ(cpu.idt_loads.back(), std::make_pair(uint16_t(0), uint64_t(0)));
}

TEST_F(VorixBootExceptions, NmisAreCounted) {
  vorix::boot_exception_frame frame{};
  vorix::count_ignored_nmi(&frame, 0);
  vorix::count_ignored_nmi(&frame, 0);
  EXPECT_EQ(vorix::ignored_nmi_count, 2u);
}

TEST_F(VorixBootExceptions, AFaultOnAMissingPageMapsIts2MiB) {
  cpu.cr3 = 0x7000;  // a loader's tables: the road builds fresh ones
  vorix::init_identity_maps(&page);
  const uint64_t* top = vorix::top_level_table;
  cpu.cr2 = 0x140123456;  // above 4 GiB
  vorix::boot_exception_frame frame{};
  vorix::handle_boot_page_fault(&frame, 0x0);
  const uint64_t* pud = reinterpret_cast<const uint64_t*>(uintptr_t(top[0] & 0xffffffffff000));
  const uint64_t* pmd = reinterpret_cast<const uint64_t*>(uintptr_t(pud[5] & 0xffffffffff000));
  EXPECT_EQ(pmd[0], 0x140000000u | vorix::identity_leaf_flags);
  EXPECT_EQ(pmd[1], 0u);
  EXPECT_TRUE(serial().empty());
}

// Faults that no mapping cures, and what they report.
struct FaultCase {
  uint64_t error_code;
  const char* message;
};
class VorixBootFaultReports : public VorixBootExceptions, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VorixBootFaultReports, ReportAndHalt) {
  cpu.cr2 = 0x2345678;
  vorix::boot_exception_frame frame{};
  frame.rip = kImageStart + 0x1234;
  EXPECT_THROW(vorix::handle_boot_page_fault(&frame, GetParam().error_code), fake::processor_halted);
  char code[17];
  std::snprintf(code, sizeof(code), "%016llx", static_cast<unsigned long long>(GetParam().error_code));
  EXPECT_EQ(serial(), std::string(GetParam().message) + "\r\nError Code: " + code +
                          "\r\nCR2: 0x0000000002200000\r\nRIP relative to _head: 0x0000000000001234\r\n"
                          "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
}

INSTANTIATE_TEST_SUITE_P(Faults, VorixBootFaultReports,
                         ::testing::Values(FaultCase{0x3, "Unexpected page-fault:"},   // write to a read-only page
                                           FaultCase{0x4, "Unexpected page-fault:"},   // user mode
                                           FaultCase{0x8, "Unexpected page-fault:"},   // reserved bit
                                           FaultCase{0x1, "Unexpected page-fault:"}));

}  // namespace
