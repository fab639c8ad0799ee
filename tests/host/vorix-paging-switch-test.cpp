// The paging-level switch of the boot-protocol road: the trampoline blob's
// fixed layout, where the two borrowed low-memory pages go, when a switch
// happens, what the new top level holds, and that low memory and a page
// that does not ask for sanitising are left as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../fake/fake-cpu.h"
#include "../fake/fake-paging.h"
#include "vorix/decompressor/boot-page-sanitise.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/paging-switch.h"

namespace {

// Size of the host buffer that stands for the first MiB of physical memory. The low addresses used
// below, such as 0x413, 0x10000 and 0x9d000, are indexes into it.
constexpr uint64_t kLowMemory = 0x100000;

// The fields follow one another: opcode at 0x5f, four-byte target at 0x60, selector at 0x64, then
// at 0x66 a word holding 0x60, the offset of the target to patch. The target 0x1d is relative to
// the blob, so a copy works only once its own address has been added; the switch tests below check
// that sum.
TEST(VorixPagingTrampoline, LayoutIsTheOneBothRoadsPatch) {
  const uint8_t* blob = vorix::paging_level_trampoline;
  EXPECT_EQ(vorix::trampoline_jump_fixup_offset, 0x60);
  EXPECT_EQ(blob[0x5f], 0xea) << "far jump opcode";
  uint32_t target;
  uint16_t selector, fixup;
  std::memcpy(&target, blob + 0x60, 4);
  std::memcpy(&selector, blob + 0x64, 2);
  std::memcpy(&fixup, blob + 0x66, 2);
  EXPECT_EQ(target, 0x1du) << "the return part";
  EXPECT_EQ(selector, 0x10);
  EXPECT_EQ(fixup, 0x60) << "the fix-up word follows the blob";
  // Starts past the two bytes of the fix-up word at 0x66; the rest of the copied size has to be
  // zero padding.
  for (size_t i = 0x68; i < vorix::legacy_trampoline_copy_size; i++) EXPECT_EQ(blob[i], 0) << i;
  // push r15 first; the 32-bit part starts by reading CR0.
  EXPECT_EQ(blob[0], 0x41);
  EXPECT_EQ(blob[1], 0x57);
  EXPECT_EQ(blob[0x2f], 0x0f);
  EXPECT_EQ(blob[0x30], 0x20);
}

struct AreaCase {
  const char* what;
  const char* signature;
  // The base memory size counts KiB. The EBDA is given as a real-mode segment, so 0x9d80 means
  // address 0x9d800.
  uint16_t base_kib, ebda_segment;
  std::vector<vorix::e820_range> e820;
  uint64_t area;
};

class VorixTrampolineArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(VorixTrampolineArea, BelowTheEndOfConventionalMemory) {
  const AreaCase& c = GetParam();
  vorix::boot_parameter_page page{};
  // Copied as four raw bytes, since an all-zero signature is one of the cases and the field has no
  // terminator.
  std::memcpy(page.efi_info.loader_signature, c.signature, 4);
  page.e820_count = uint8_t(c.e820.size());
  for (size_t i = 0; i < c.e820.size(); i++) page.e820_ranges[i] = c.e820[i];
  EXPECT_EQ(vorix::choose_trampoline_area(&page, c.base_kib, c.ebda_segment), c.area) << c.what;
}

const vorix::e820_range kLowRam{0, 0x9fc00, 1};
// The area is the two pages below a page-aligned top. In the last-RAM-entry case 0x80000 + 0x5800
// = 0x85800 rounds down to 0x85000, and less 0x2000 that gives 0x83000. The EBDA at 0x9d800 gives
// a top of 0x9d000 and so 0x9b000.
INSTANTIATE_TEST_SUITE_P(
    Cases, VorixTrampolineArea,
    ::testing::Values(
        AreaCase{"640 KiB, no EBDA", "\0\0\0\0", 640, 0, {kLowRam}, 0x9d000},
        AreaCase{"an EBDA at 0x9d800 lowers the top", "\0\0\0\0", 640, 0x9d80, {{0, 0x9d800, 1}}, 0x9b000},
        AreaCase{"an EBDA above 0x9f000 changes nothing", "\0\0\0\0", 640, 0x9fc0, {kLowRam}, 0x9d000},
        AreaCase{"a base memory size below 128 KiB is not believed", "\0\0\0\0", 64, 0, {kLowRam}, 0x9d000},
        AreaCase{"EFI loaders: 0x9f000 whatever the BIOS data says", "EL64", 64, 0x2000, {kLowRam}, 0x9d000},
        AreaCase{"the last RAM entry below the top wins", "EL32", 0, 0,
                 {{0, 0x60000, 1}, {0x60000, 0x10000, 2}, {0x70000, 0x1000, 1}, {0x80000, 0x5800, 1}}, 0x83000},
        AreaCase{"RAM smaller than 8 KiB: the top regardless", "\0\0\0\0", 640, 0, {{0x9e000, 0x1000, 1}}, 0x9d000},
        AreaCase{"no e820 table", "\0\0\0\0", 640, 0, {}, 0x9d000}));

// A host process cannot leave long mode, so the call into the trampoline goes to on_call, which
// acts out its effect on the fake control registers. Physical low memory is the vector low.
class VorixPagingSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::low_memory_window = low.data();
    vorix::paging_trampoline_call_override = &VorixPagingSwitch::on_call;
    current = this;
    std::memset(page.efi_info.loader_signature, 0, 4);
    const uint16_t base_kib = 640;
    // 0x413 is the BIOS data area's word for the base memory size. The EBDA segment stays zero, so
    // the borrowed area comes out at 0x9d000.
    std::memcpy(&low[0x413], &base_kib, 2);
    page.e820_count = 1;
    page.e820_ranges[0] = {0, 0x9fc00, 1};
    // A command line has to be present, because a missing one counts as no5lvl.
    set_cmdline("console=ttyS0");
    // The tables in force: a top level at 0x10000 whose entry 0 names 0x11000.
    cpu.cr3 = 0x10000;
    std::memcpy(&low[0x10000], &kTopEntry, 8);
    std::memset(&low[0x11000], 0x5a, 0x1000);
    // Non-zero contents for the two pages to be borrowed, so that a missing restore shows up in
    // the comparison with saved_low.
    for (size_t i = 0x9d000; i < 0x9f000; i++) low[i] = uint8_t(i * 7);
    // Taken after all the writes above; a later change to low in this set-up would make the
    // restore checks fail.
    saved_low = low;
  }
  // These globals point into the fixture, which is about to be destroyed.
  void TearDown() override {
    vorix::low_memory_window = nullptr;
    vorix::paging_trampoline_call_override = nullptr;
    vorix::current_boot_parameter_page = nullptr;
  }
  void set_cmdline(const char* s) {
    // The page stores a bare address, so the string is kept in a member that outlives the call
    // under test.
    cmdline = s;
    page.hdr.cmdline_address_low = uint32_t(uintptr_t(cmdline.c_str()));
    page.cmdline_address_high = uint32_t(uintptr_t(cmdline.c_str()) >> 32);
  }
  void offer_la57(bool yes) {
    // Leaf 7 must be within the reported maximum to be consulted; bit 16 of its ECX is LA57.
    cpu_fake.set_cpuid(0, {7, 0, 0, 0});
    cpu_fake.set_cpuid(7, 0, {0, 0, yes ? 1u << 16 : 0u, 0});
  }
  // Stands in for the trampoline. It is a static function reached through a plain pointer, hence
  // the detour over current.
  static void on_call(uint64_t code, uint64_t top) {
    VorixPagingSwitch* t = current;
    t->calls.push_back({code, top});
    uint32_t target;
    std::memcpy(&target, &t->low[code + 0x60], 4);
    t->jump_target = target;
    // The table has to be copied now: the borrowed page gets its old contents back before the test
    // can look at it.
    std::memcpy(t->top_at_call, &t->low[top], 0x1000);
    t->cpu.cr4 ^= vorix::cr4_la57;
    t->cpu.cr3 = top;
  }
  // The address of the next table with flag bits 0x63 in the low part; the switch to four levels
  // must mask those off to find 0x11000.
  static constexpr uint64_t kTopEntry = 0x11000 | 0x63;
  static inline VorixPagingSwitch* current;

  fake::PagingCpu cpu;
  fake::Cpu cpu_fake;
  std::vector<uint8_t> low = std::vector<uint8_t>(kLowMemory);
  std::vector<uint8_t> saved_low;
  vorix::boot_parameter_page page{};
  std::string cmdline;
  // Stands for the page-table page inside the image. CR3 holds page-aligned addresses, hence the
  // alignment.
  alignas(4096) uint64_t spare[512] = {};
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  uint32_t jump_target = 0;
  uint64_t top_at_call[512];
};

TEST_F(VorixPagingSwitch, FourToFiveLevelsWrapsTheOldHierarchy) {
  offer_la57(true);
  vorix::switch_paging_levels(&page, spare);
  EXPECT_EQ(vorix::five_level_paging, 1u);
  EXPECT_EQ(vorix::top_level_shift, 48u);
  EXPECT_EQ(vorix::p4d_entries, 512u);
  ASSERT_EQ(calls.size(), 1u);
  // Code goes to the upper borrowed page and the temporary top level to the lower one.
  EXPECT_EQ(calls[0], std::make_pair(uint64_t(0x9e000), uint64_t(0x9d000)));
  EXPECT_EQ(vorix::legacy_trampoline_area, 0x9d000u);
  EXPECT_EQ(jump_target, 0x9e000u + 0x1d) << "the far jump lands on the copy's return part";
  // Entry 0 names the table CR3 held before, so low addresses translate as they did, one level
  // further down.
  EXPECT_EQ(top_at_call[0], 0x10000u | 0x67);
  for (int i = 1; i < 512; i++) ASSERT_EQ(top_at_call[i], 0u);
  EXPECT_EQ(spare[0], 0x10000u | 0x67) << "the new top level lives in the image";
  // CR3 must have moved on from 0x9d000 to the copy in the image before that page is given back.
  EXPECT_EQ(cpu.cr3, uint64_t(uintptr_t(spare)));
  EXPECT_EQ(low, saved_low) << "low memory is put back";
  EXPECT_EQ(vorix::current_boot_parameter_page, &page);
}

TEST_F(VorixPagingSwitch, FiveToFourLevelsTakesTheTableEntryZeroNames) {
  offer_la57(true);
  set_cmdline("console=ttyS0 no5lvl");
  cpu.cr4 |= vorix::cr4_la57;
  vorix::switch_paging_levels(&page, spare);
  EXPECT_EQ(vorix::five_level_paging, 0u);
  EXPECT_EQ(vorix::top_level_shift, 39u);
  ASSERT_EQ(calls.size(), 1u);
  // The fourth-level table is the one at 0x11000, filled with 0x5a, and not the old top at
  // 0x10000.
  EXPECT_EQ(std::memcmp(top_at_call, &low[0x11000], 0x1000), 0);
  EXPECT_EQ(std::memcmp(spare, &low[0x11000], 0x1000), 0);
  EXPECT_EQ(low, saved_low);
}

TEST_F(VorixPagingSwitch, NoSwitchWhenTheModeIsAlreadyRight) {
  struct Case {
    const char* what;
    bool la57_offered, la57_on;
    const char* cmdline;
    uint32_t five;
  } cases[] = {
      {"no LA57", false, false, "console=ttyS0", 0},
      {"no5lvl in 4-level mode", true, false, "no5lvl", 0},
      {"5-level wanted and on", true, true, "console=ttyS0", 1},
      {"no command line counts as no5lvl", true, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::PagingCpu::set_levels(false);
    offer_la57(c.la57_offered);
    // 0x20 is PAE, which long mode needs. The wanted mode is already on in these cases, yet
    // five_level_paging must still be set to match it.
    cpu.cr4 = 0x20 | (c.la57_on ? vorix::cr4_la57 : 0);
    if (c.cmdline)
      set_cmdline(c.cmdline);
    else
      page.hdr.cmdline_address_low = page.cmdline_address_high = 0;
    calls.clear();
    vorix::switch_paging_levels(&page, spare);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(vorix::five_level_paging, c.five);
    EXPECT_EQ(low, saved_low);
    // The list is not cleared between rounds, so a stray CR3 load in an earlier case would show
    // here as well.
    EXPECT_TRUE(cpu.cr3_writes.empty());
  }
}

TEST(VorixSanitise, OnlyTheKeptRangesSurviveAMarkedPage) {
  vorix::boot_parameter_page page;
  std::memset(&page, 0xab, sizeof(page));
  page.sanitise_marker = 0xff;
  vorix::sanitise_boot_parameter_page(&page);
  const auto* b = reinterpret_cast<const uint8_t*>(&page);
  // Expected map built from the table of kept ranges itself; the checks after the loop pin two
  // offsets independently of that table.
  std::vector<bool> kept(sizeof(page));
  for (const auto& r : vorix::sanitise_kept_ranges)
    for (size_t i = r.offset; i < r.offset + r.length; i++) kept[i] = true;
  for (size_t i = 0; i < sizeof(page); i++) ASSERT_EQ(b[i], kept[i] ? 0xab : 0) << std::hex << i;
  // The marker has to lie outside the kept ranges, or a sanitised page would look marked again on
  // the next pass.
  EXPECT_EQ(page.sanitise_marker, 0);
  EXPECT_EQ(b[0x1f0], 0);
  EXPECT_EQ(page.hdr.cmdline_address_low, 0xababababu);

  // With a zero marker the whole page must come through byte for byte, including fields that a
  // marked page would lose.
  vorix::boot_parameter_page untouched;
  std::memset(&untouched, 0xcd, sizeof(untouched));
  untouched.sanitise_marker = 0;
  vorix::boot_parameter_page copy = untouched;
  vorix::sanitise_boot_parameter_page(&untouched);
  EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof(copy)), 0);
}

}  // namespace
