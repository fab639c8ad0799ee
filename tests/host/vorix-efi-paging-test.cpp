// The EFI stub's text protection and paging-level switch over the fake
// firmware: which firmware road protects what range, what each failure
// does, when a trampoline is prepared (and where, and how it is patched),
// and when and how apply_paging_level_switch switches levels.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake-cpu.h"
#include "fake-firmware.h"
#include "fake-paging.h"
#include "vorix/decompressor/paging-switch.h"
#include "vorix/decompressor/paging.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-stub-main.h"
#include "vorix/efi-stub/paging-level-switch.h"
#include "vorix/efi-stub/platform.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/text-protection.h"

namespace {

using fake::Firmware;
using call = Firmware::attribute_call;

constexpr uint64_t MiB = 1024 * 1024;

EFI_GCD_MEMORY_SPACE_DESCRIPTOR gcd(uint64_t base, uint64_t length, uint64_t attributes,
                                    EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeSystemMemory) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  d.BaseAddress = base;
  d.Length = length;
  d.Capabilities = EFI_MEMORY_WB | EFI_MEMORY_RO | EFI_MEMORY_XP;
  d.Attributes = attributes;
  d.GcdMemoryType = type;
  return d;
}

class VorixEfiStubFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    vorix::firmware_is_64bit = 1;
    vorix::firmware_system_table = nullptr;
    vorix::dxe_services_table = 0;
    vorix::memory_attribute_protocol = nullptr;
    vorix::stub_log_level = 7;
    vorix::no5lvl_option = false;
    vorix::paging_trampoline_address = 0;
    vorix::paging_trampoline_call_override = nullptr;
    vorix::host_load_global_descriptor_table = nullptr;
  }
  // The firmware as the main flow found it.
  void use_firmware() { vorix::firmware_system_table = fw.system_table(); }
  void use_dxe() { vorix::dxe_services_table = uint64_t(uintptr_t(fw.install_dxe_services())); }
  void use_attribute_protocol() { vorix::memory_attribute_protocol = fw.install_memory_attribute_protocol(); }
  std::string console() const { return fw.console_text_utf8(); }

  Firmware fw;
};

// ---- text protection -----------------------------------------------------

using VorixTextProtection = VorixEfiStubFirmwareTest;

TEST_F(VorixTextProtection, AttributeProtocolMarksThePageRoundedRangeReadOnlyAndExecutable) {
  use_firmware();
  use_attribute_protocol();
  use_dxe();  // not asked when the protocol is there
  fw.gcd_map = {gcd(0, 256 * MiB, EFI_MEMORY_XP)};
  ASSERT_EQ(vorix::protect_kernel_text(0x1000000, vorix::kernel_text_span), EFI_SUCCESS);
  EXPECT_EQ(fw.attribute_calls(), (std::vector<call>{{"SetMemoryAttributes", 0x1000000, 0x1a00000, EFI_MEMORY_RO},
                                                      {"ClearMemoryAttributes", 0x1000000, 0x1a00000, EFI_MEMORY_XP}}));
  EXPECT_TRUE(fw.descriptor_lookups().empty());

  // A range that starts and ends inside pages covers them whole.
  ASSERT_EQ(vorix::protect_kernel_text(0x1000ff0, 0x20), EFI_SUCCESS);
  EXPECT_EQ(fw.attribute_calls().back(), (call{"ClearMemoryAttributes", 0x1000000, 0x2000, EFI_MEMORY_XP}));
  EXPECT_EQ(console(), "");
}

TEST_F(VorixTextProtection, AttributeProtocolFailuresAreWarnedAndReturned) {
  use_firmware();
  use_attribute_protocol();
  fw.set_attributes_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(vorix::protect_kernel_text(0x1000000, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(fw.attribute_calls().size(), 1u) << "nothing is cleared after a failed set";
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

  fw.clear_console();
  fw.set_attributes_status = EFI_SUCCESS;
  fw.clear_attributes_status = EFI_UNSUPPORTED;
  EXPECT_EQ(vorix::protect_kernel_text(0x1000000, 0x1000), EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

struct DxeCase {
  const char* what;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  uint64_t address, size;
  std::vector<call> calls;
  size_t lookups;
};

class VorixTextProtectionDxe : public VorixEfiStubFirmwareTest, public ::testing::WithParamInterface<DxeCase> {};

TEST_P(VorixTextProtectionDxe, ProtectedSystemMemoryBecomesWriteBack) {
  const DxeCase& c = GetParam();
  use_firmware();
  use_dxe();
  fw.gcd_map = c.map;
  EXPECT_EQ(vorix::protect_kernel_text(c.address, c.size), EFI_SUCCESS);
  EXPECT_EQ(fw.attribute_calls(), c.calls);
  EXPECT_EQ(fw.descriptor_lookups().size(), c.lookups);
  EXPECT_EQ(console(), "");
}

constexpr uint64_t wb = EFI_MEMORY_WB;
INSTANTIATE_TEST_SUITE_P(
    Cases, VorixTextProtectionDxe,
    ::testing::Values(
        DxeCase{"two descriptors, only the second no-execute: its part of the range",
                {gcd(0, 0x1800000, wb), gcd(0x1800000, 0x6800000, wb | EFI_MEMORY_XP)},
                0x1000000, 0x1a00000,
                {{"SetMemorySpaceAttributes", 0x1800000, 0x1200000, wb}}, 2},
        DxeCase{"a read-only descriptor from below: clamped to the page-rounded start",
                {gcd(0, 0x1000800, wb | EFI_MEMORY_RO), gcd(0x1000800, 0x10000, wb)},
                0x1000123, 0x1000,
                {{"SetMemorySpaceAttributes", 0x1000000, 0x800, wb}}, 2},
        DxeCase{"one descriptor over all: the range rounded to pages",
                {gcd(0, 256 * MiB, EFI_MEMORY_XP | EFI_MEMORY_RO)},
                0x2000010, 0x2000,
                {{"SetMemorySpaceAttributes", 0x2000000, 0x3000, wb}}, 1},
        DxeCase{"no-execute memory that is not system memory is left alone",
                {gcd(0, 256 * MiB, EFI_MEMORY_XP, EfiGcdMemoryTypeMemoryMappedIo)},
                0x1000000, 0x1000, {}, 1},
        DxeCase{"unprotected memory: nothing to do", {gcd(0, 256 * MiB, wb)}, 0x1000000, 0x1a00000, {}, 1},
        DxeCase{"a range the map does not cover: the walk ends", {}, 0x1000000, 0x1000, {}, 1},
        DxeCase{"a gap after the first descriptor ends the walk",
                {gcd(0x1000000, 0x1000, EFI_MEMORY_XP), gcd(0x1002000, 0x1000, EFI_MEMORY_XP)},
                0x1000000, 0x3000,
                {{"SetMemorySpaceAttributes", 0x1000000, 0x1000, wb}}, 2},
        DxeCase{"a descriptor of length 0 ends the walk instead of looping",
                {gcd(0x1000000, 0, EFI_MEMORY_XP)}, 0x1000000, 0x1000, {}, 1}));

TEST_F(VorixTextProtection, DxeFailuresOnlyWarn) {
  use_firmware();
  use_dxe();
  fw.gcd_map = {gcd(0, 0x1800000, EFI_MEMORY_XP), gcd(0x1800000, 0x6800000, EFI_MEMORY_XP)};
  fw.set_space_attributes_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(vorix::protect_kernel_text(0x1000000, 0x1a00000), EFI_SUCCESS);
  EXPECT_EQ(fw.attribute_calls().size(), 1u) << "the walk ends at the first failure";
  EXPECT_EQ(console(), "EFI stub: WARNING: Unable to unprotect memory range [01000000,01800000]: 8000000000000007\r\n");

  // A failing descriptor lookup ends the walk quietly.
  fw.clear_console();
  fw.set_space_attributes_status = EFI_SUCCESS;
  fw.get_descriptor_status = EFI_NOT_FOUND;
  EXPECT_EQ(vorix::protect_kernel_text(0x1000000, 0x1a00000), EFI_SUCCESS);
  EXPECT_EQ(fw.attribute_calls().size(), 1u);
  EXPECT_EQ(console(), "");
}

TEST_F(VorixTextProtection, WithoutEitherNothingIsDone) {
  use_firmware();
  EXPECT_EQ(vorix::protect_kernel_text(0x1000000, 0x1a00000), EFI_SUCCESS);
  EXPECT_TRUE(fw.attribute_calls().empty());
  EXPECT_EQ(console(), "");
}

// ---- the trampoline ------------------------------------------------------

class VorixPagingTrampolineSetup : public VorixEfiStubFirmwareTest {
 protected:
  void SetUp() override {
    VorixEfiStubFirmwareTest::SetUp();
    use_firmware();
  }
  void la57(bool present, uint32_t max_leaf = 0xd) {
    cpu.set_cpuid(0, {max_leaf, 0, 0, 0});
    cpu.set_cpuid(7, 0, {0, 0, present ? 1u << 16 : 0u, 0});
  }
  fake::Cpu cpu;
};

TEST_F(VorixPagingTrampolineSetup, CopiedBelow4GiBPatchedAndMadeExecutable) {
  la57(true);
  use_attribute_protocol();
  ASSERT_EQ(vorix::efi_setup_5level_paging(), EFI_SUCCESS);
  ASSERT_EQ(fw.allocate_pages_calls().size(), 1u);
  const auto& a = fw.allocate_pages_calls()[0];
  EXPECT_EQ(a.type, AllocateMaxAddress);
  EXPECT_EQ(a.pages, 2u);
  EXPECT_EQ(a.address, 0xffffffffu);
  const uint64_t base = vorix::paging_trampoline_address;
  ASSERT_NE(base, 0u);
  EXPECT_TRUE(fw.pages_allocated(base, 2));
  EXPECT_LE(base + 0x2000, 0x100000000u);

  const auto* page = reinterpret_cast<const uint8_t*>(uintptr_t(base));
  uint32_t target;
  std::memcpy(&target, page + 0x60, 4);
  EXPECT_EQ(target, uint32_t(base) + 0x1d) << "the far jump lands on the copy's return part";
  EXPECT_EQ(std::memcmp(page, vorix::paging_level_trampoline, 0x60), 0);
  EXPECT_EQ(std::memcmp(page + 0x64, vorix::paging_level_trampoline + 0x64, 2), 0);
  for (size_t i = 0x66; i < 0x1000; i++) ASSERT_EQ(page[i], 0x90) << i;

  EXPECT_EQ(fw.attribute_calls(), (std::vector<call>{{"SetMemoryAttributes", base, 0x1000, EFI_MEMORY_RO},
                                                      {"ClearMemoryAttributes", base, 0x1000, EFI_MEMORY_XP}}));
  fw.allow_leaks();  // the pages stay for the switch
}

TEST_F(VorixPagingTrampolineSetup, AFailedProtectionOfTheCopyIsNotFatal) {
  la57(true);
  use_attribute_protocol();
  fw.set_attributes_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(vorix::efi_setup_5level_paging(), EFI_SUCCESS);
  EXPECT_NE(vorix::paging_trampoline_address, 0u);
  fw.allow_leaks();
}

TEST_F(VorixPagingTrampolineSetup, NoTrampolineWithoutLa57OrOn32BitFirmware) {
  struct {
    const char* what;
    bool la57;
    uint32_t max_leaf;
    bool firmware_64;
  } cases[] = {
      {"no LA57", false, 0xd, true},
      {"leaf 7 beyond the processor's range", true, 6, true},
      {"32-bit firmware", true, 0xd, false},
  };
  for (const auto& c : cases) {
    la57(c.la57, c.max_leaf);
    vorix::firmware_is_64bit = c.firmware_64;
    EXPECT_EQ(vorix::efi_setup_5level_paging(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(vorix::paging_trampoline_address, 0u) << c.what;
    EXPECT_TRUE(fw.allocate_pages_calls().empty()) << c.what;
  }
  vorix::firmware_is_64bit = 1;
}

TEST_F(VorixPagingTrampolineSetup, AllocationFailureIsReturned) {
  la57(true);
  fw.fail_allocate_pages(0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vorix::efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vorix::paging_trampoline_address, 0u);
}

// ---- the switch ------------------------------------------------------------

class VorixPagingLevelSwitch : public VorixEfiStubFirmwareTest {
 protected:
  void SetUp() override {
    VorixEfiStubFirmwareTest::SetUp();
    current = this;
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &pages), EFI_SUCCESS);
    ASSERT_LT(pages, 0x100000000u) << "the fake's memory does not lie below 4 GiB on this host";
    vorix::paging_trampoline_address = pages;  // page 0 the copy, page 1 the spare top level
    std::memset(spare(), 0xaf, 0x1000);
    vorix::paging_trampoline_call_override = [](uint64_t code, uint64_t top) {
      current->trampoline_calls.push_back({code, top});
    };
    vorix::host_load_global_descriptor_table = [](uint16_t limit, uint64_t base) {
      current->gdt_loads.push_back({limit, base});
    };
  }
  void TearDown() override {
    current = nullptr;
    EXPECT_EQ(fw.boot_services()->FreePages(pages, 4), EFI_SUCCESS);
    VorixEfiStubFirmwareTest::TearDown();
  }
  uint64_t* spare() { return reinterpret_cast<uint64_t*>(uintptr_t(pages + 0x1000)); }
  // A table page below 4 GiB (the fake's memory) whose entry 0 is given.
  uint64_t low_table(uint64_t entry0) {
    auto* t = reinterpret_cast<uint64_t*>(uintptr_t(pages + 0x2000));
    std::memset(t, 0, 0x1000);
    t[0] = entry0;
    return pages + 0x2000;
  }
  uint64_t low_table_page() const { return pages + 0x3000; }

  struct trampoline_call {
    uint64_t code, top;
  };
  struct gdt_load {
    uint16_t limit;
    uint64_t base;
  };
  static inline VorixPagingLevelSwitch* current;
  uint64_t pages = 0;
  fake::PagingCpu paging;
  std::vector<trampoline_call> trampoline_calls;
  std::vector<gdt_load> gdt_loads;
};

TEST_F(VorixPagingLevelSwitch, FourLevelFirmwareGoesToFiveLevel) {
  paging.cr4 = 0x20;  // 4-level
  paging.cr3 = low_table_page() | 0x18;  // PWT and PCD are no address bits
  vorix::apply_paging_level_switch();
  ASSERT_EQ(trampoline_calls.size(), 1u);
  EXPECT_EQ(trampoline_calls[0].code, pages);
  EXPECT_EQ(trampoline_calls[0].top, pages + 0x1000);
  EXPECT_EQ(spare()[0], low_table_page() | 0x67) << "the old hierarchy is the first 256 TiB";
  for (int i = 1; i < 512; i++) ASSERT_EQ(spare()[i], 0u) << i;

  // The trampoline's descriptor table: 32-bit code at 8, 64-bit code at 0x10.
  ASSERT_EQ(gdt_loads.size(), 1u);
  EXPECT_EQ(gdt_loads[0].limit, 0x17);
  EXPECT_EQ(gdt_loads[0].base, uint64_t(uintptr_t(vorix::efi_trampoline_gdt)));
  EXPECT_EQ(vorix::efi_trampoline_gdt[0], 0u);
  EXPECT_EQ(vorix::efi_trampoline_gdt[1], 0x00cf9b000000ffffu);
  EXPECT_EQ(vorix::efi_trampoline_gdt[2], 0x00af9b000000ffffu);
  EXPECT_TRUE(paging.cr3_writes.empty()) << "CR3 is the trampoline's to load";
}

TEST_F(VorixPagingLevelSwitch, FiveLevelFirmwareGoesBackToFourLevelForNo5lvl) {
  vorix::no5lvl_option = true;
  paging.cr4 = 0x20 | vorix::cr4_la57;
  const uint64_t pml4 = low_table_page();
  paging.cr3 = low_table(pml4 | 0x67);
  vorix::apply_paging_level_switch();
  ASSERT_EQ(trampoline_calls.size(), 1u);
  EXPECT_EQ(trampoline_calls[0].top, pml4) << "a table below 4 GiB becomes CR3 itself";
  EXPECT_EQ(spare()[0], 0xafafafafafafafafu) << "page 1 stays unused";
}

TEST_F(VorixPagingLevelSwitch, AFourLevelTableAbove4GiBIsCopiedBelow) {
  alignas(4096) static uint64_t high_table[512];
  ASSERT_GT(uint64_t(uintptr_t(high_table)), 0xffffffffu) << "this host put the test's data below 4 GiB";
  for (int i = 0; i < 512; i++) high_table[i] = 0x1000u * i | 0x63;
  vorix::no5lvl_option = true;
  paging.cr4 = 0x20 | vorix::cr4_la57;
  paging.cr3 = low_table(uint64_t(uintptr_t(high_table)) | 0x67);
  vorix::apply_paging_level_switch();
  ASSERT_EQ(trampoline_calls.size(), 1u);
  EXPECT_EQ(trampoline_calls[0].top, pages + 0x1000);
  EXPECT_EQ(std::memcmp(spare(), high_table, 0x1000), 0);
}

TEST_F(VorixPagingLevelSwitch, TheEncryptionBitIsNoPartOfATableAddress) {
  vorix::memory_encryption_mask = uint64_t(1) << 47;
  const uint64_t c_bit = vorix::memory_encryption_mask;

  // 4 to 5: the encrypted CR3 names the table without the bit.
  paging.cr4 = 0x20;
  paging.cr3 = low_table_page() | c_bit;
  vorix::apply_paging_level_switch();
  ASSERT_EQ(trampoline_calls.size(), 1u);
  EXPECT_EQ(spare()[0], low_table_page() | 0x67);

  // 5 to 4: an entry with the bit still names a table below 4 GiB, which
  // is used as it is (with the bit kept it would seem to lie far above).
  trampoline_calls.clear();
  std::memset(spare(), 0xaf, 0x1000);
  vorix::no5lvl_option = true;
  paging.cr4 = 0x20 | vorix::cr4_la57;
  paging.cr3 = low_table(low_table_page() | c_bit | 0x67) | c_bit;
  vorix::apply_paging_level_switch();
  ASSERT_EQ(trampoline_calls.size(), 1u);
  EXPECT_EQ(trampoline_calls[0].top, low_table_page());
  EXPECT_EQ(spare()[0], 0xafafafafafafafafu);
}

TEST_F(VorixPagingLevelSwitch, NothingWhenTheModeMatchesOrNoTrampolineWasPrepared) {
  struct {
    const char* what;
    bool trampoline, five_level, no5lvl;
  } cases[] = {
      {"4-level and \"no5lvl\"", true, false, true},
      {"already 5-level", true, true, false},
      {"no trampoline (no LA57), 4-level", false, false, false},
      {"no trampoline, 5-level and \"no5lvl\"", false, true, true},
  };
  for (const auto& c : cases) {
    vorix::paging_trampoline_address = c.trampoline ? pages : 0;
    vorix::no5lvl_option = c.no5lvl;
    paging.cr4 = 0x20 | (c.five_level ? vorix::cr4_la57 : 0);
    paging.cr3 = low_table(low_table_page() | 0x67);
    vorix::apply_paging_level_switch();
    EXPECT_TRUE(trampoline_calls.empty()) << c.what;
    EXPECT_TRUE(gdt_loads.empty()) << c.what;
    EXPECT_EQ(spare()[0], 0xafafafafafafafafu) << c.what;
  }
}

}  // namespace
