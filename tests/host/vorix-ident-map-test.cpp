// The identity-mapped page tables of the boot-protocol road, checked by a
// table walker of the test's own: every address asked for maps to itself
// through the tables, existing entries stay as they were, the pool hands
// out exactly the pages the walker finds new, 4- and 5-level paging, and
// addresses the tables cannot reach are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../fake/fake-paging.h"
#include "../fake/fake-ports.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/paging.h"

namespace {

constexpr uint64_t KiB4 = 0x1000, MiB = 0x100000, MiB2 = 0x200000, GiB = 0x40000000;
constexpr uint64_t kAddressBits = 0x000ffffffffff000;

// Page-aligned host memory that the tables live in.
class Pages {
 public:
  explicit Pages(size_t count) : count_(count), base_(static_cast<uint8_t*>(std::aligned_alloc(KiB4, count * KiB4))) {
    std::memset(base_, 0, count * KiB4);
  }
  ~Pages() { std::free(base_); }
  uint8_t* page(size_t i) const { return base_ + i * KiB4; }
  uint64_t address(size_t i) const { return uint64_t(uintptr_t(page(i))); }
  size_t count() const { return count_; }

 private:
  size_t count_;
  uint8_t* base_;
};

// The walker: reads the tables as the processor does (x86-64 4- and 5-level
// formats), independent of the code under test.
struct Translation {
  uint64_t physical;
  uint64_t leaf_entry;
  int leaf_level;  // 1: 4 KiB, 2: 2 MiB, 3: 1 GiB
};

std::optional<Translation> walk(uint64_t top, bool five_level, uint64_t address) {
  const uint64_t* table = reinterpret_cast<const uint64_t*>(uintptr_t(top));
  for (int level = five_level ? 5 : 4; level >= 1; level--) {
    const uint64_t entry = table[(address >> (12 + 9 * (level - 1))) & 511];
    if (!(entry & 1)) return std::nullopt;
    const uint64_t span = uint64_t(1) << (12 + 9 * (level - 1));
    if (level == 1 || ((level == 2 || level == 3) && (entry & 0x80)))
      return Translation{(entry & kAddressBits & ~(span - 1)) | (address & (span - 1)), entry, level};
    table = reinterpret_cast<const uint64_t*>(uintptr_t(entry & kAddressBits));
  }
  return std::nullopt;
}

// Every table page reachable from top (top included) and every non-zero
// entry in them, keyed by its address.
void collect(uint64_t table, int level, std::set<uint64_t>* pages, std::map<uint64_t, uint64_t>* entries) {
  pages->insert(table);
  const uint64_t* t = reinterpret_cast<const uint64_t*>(uintptr_t(table));
  for (int i = 0; i < 512; i++) {
    if (!t[i]) continue;
    (*entries)[table + 8 * i] = t[i];
    if ((t[i] & 1) && level > 1 && !((level == 2 || level == 3) && (t[i] & 0x80)))
      collect(t[i] & kAddressBits, level - 1, pages, entries);
  }
}

struct Snapshot {
  std::set<uint64_t> pages;
  std::map<uint64_t, uint64_t> entries;
};
Snapshot snapshot(uint64_t top, bool five_level) {
  Snapshot s;
  collect(top, five_level ? 5 : 4, &s.pages, &s.entries);
  return s;
}

class VorixIdentMap : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fake::PagingCpu::set_levels(five_level());
    pool = {pages.address(1), (pages.count() - 1) * KiB4, 0};
    info = {vorix::take_page_table_page, &pool, vorix::identity_leaf_flags, 0, false, 0};
  }
  bool five_level() const { return GetParam(); }
  uint64_t* top() const { return reinterpret_cast<uint64_t*>(pages.page(0)); }
  int map(uint64_t start, uint64_t end) { return vorix::kernel_ident_mapping_init(&info, top(), start, end); }

  // Every 2 MiB page of [start, end) maps to itself through a 2 MiB leaf
  // with the leaf flags.
  void expect_identity(uint64_t start, uint64_t end) {
    for (uint64_t a = start & ~(MiB2 - 1); a < end; a += MiB2) {
      for (uint64_t probe : {a, a + MiB2 - 8}) {
        const auto t = walk(pages.address(0), five_level(), probe);
        ASSERT_TRUE(t) << std::hex << "0x" << probe << " is not mapped";
        EXPECT_EQ(t->physical, probe) << std::hex << "0x" << probe;
        EXPECT_EQ(t->leaf_level, 2);
        EXPECT_EQ(t->leaf_entry & 0xfff, vorix::identity_leaf_flags);
      }
    }
  }

  // The pool handed out exactly the new table pages the walker sees, and
  // every entry that existed before is unchanged.
  void expect_growth(const Snapshot& before, size_t pages_added) {
    const Snapshot after = snapshot(pages.address(0), five_level());
    EXPECT_EQ(after.pages.size(), before.pages.size() + pages_added);
    EXPECT_EQ(pool.handed_out, (after.pages.size() - 1) * KiB4);
    for (const auto& [where, value] : before.entries) EXPECT_EQ(after.entries.at(where), value);
  }

  fake::PagingCpu cpu;
  Pages pages{40};
  vorix::page_table_pool pool{};
  vorix::identity_map_info info{};
};

INSTANTIATE_TEST_SUITE_P(Levels, VorixIdentMap, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "FiveLevel" : "FourLevel"; });

// Ranges mapped into empty tables, one at a time on top of each other, with
// the table pages each one adds (4-level, 5-level).
struct RangeCase {
  const char* what;
  uint64_t start, end;
  size_t pages_4, pages_5;
};
constexpr RangeCase kRanges[] = {
    {"the first 4 GiB", 0, 4 * GiB, 5, 6},
    {"inside the 4 GiB again: nothing new", 3 * GiB + MiB, 3 * GiB + 5 * MiB, 0, 0},
    {"one page across a 1 GiB boundary", 5 * GiB - MiB2, 5 * GiB + MiB2, 2, 2},
    {"unaligned ends widen to whole 2 MiB pages", 7 * GiB + 123, 7 * GiB + 3 * MiB, 1, 1},
    {"across the 512 GiB boundary", 512 * GiB - MiB2, 512 * GiB + MiB2, 3, 3},
    {"up at 200 TiB", 200ull << 40, (200ull << 40) + MiB2, 2, 2},
};

TEST_P(VorixIdentMap, RangesMapToThemselvesWithoutOverwriting) {
  std::vector<std::pair<uint64_t, uint64_t>> mapped;
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.what);
    const Snapshot before = snapshot(pages.address(0), five_level());
    ASSERT_EQ(map(c.start, c.end), 0);
    mapped.emplace_back(c.start, c.end);
    expect_growth(before, five_level() ? c.pages_5 : c.pages_4);
    for (auto [s, e] : mapped) expect_identity(s, e);
  }
  // Only what was asked for is mapped.
  EXPECT_FALSE(walk(pages.address(0), five_level(), 4 * GiB));
  EXPECT_FALSE(walk(pages.address(0), five_level(), 7 * GiB + 4 * MiB));
  // Tables made at the top and p4d levels carry software bit 58; the 1 GiB
  // level entries do not.
  const auto* p4d_level = five_level() ? reinterpret_cast<uint64_t*>(uintptr_t(top()[0] & kAddressBits)) : top();
  EXPECT_EQ(p4d_level[0] & ~kAddressBits, vorix::identity_table_flags | vorix::pte_software_58);
  if (five_level()) EXPECT_EQ(top()[0] & ~kAddressBits, vorix::identity_table_flags | vorix::pte_software_58);
  const auto* pud = reinterpret_cast<uint64_t*>(uintptr_t(p4d_level[0] & kAddressBits));
  EXPECT_EQ(pud[0] & ~kAddressBits, vorix::identity_table_flags);
}

TEST_P(VorixIdentMap, ExistingEntriesOfAnyKindAreKept) {
  // A loader's 1 GiB leaf, a 2 MiB entry with only bit 8 and one with only
  // the page-size bit, each not present in the usual sense.
  ASSERT_EQ(map(0, MiB2), 0);
  const Snapshot seeded = snapshot(pages.address(0), five_level());
  auto* p4d_level = five_level() ? reinterpret_cast<uint64_t*>(uintptr_t(top()[0] & kAddressBits)) : top();
  auto* pud = reinterpret_cast<uint64_t*>(uintptr_t(p4d_level[0] & kAddressBits));
  auto* pmd = reinterpret_cast<uint64_t*>(uintptr_t(pud[0] & kAddressBits));
  pud[1] = (0x1234ull * GiB) | 0x83;  // a 1 GiB leaf elsewhere
  pmd[1] = 0x100;
  pmd[2] = 0x80;
  const size_t used = pool.handed_out;
  ASSERT_EQ(map(0, 2 * GiB), 0);
  EXPECT_EQ(pool.handed_out, used) << "the 1 GiB leaf needs no table";
  EXPECT_EQ(pud[1], (0x1234ull * GiB) | 0x83);
  EXPECT_EQ(pmd[1], 0x100u);
  EXPECT_EQ(pmd[2], 0x80u);
  EXPECT_EQ(pmd[3], 3 * MiB2 | vorix::identity_leaf_flags);
  (void)seeded;
}

TEST_P(VorixIdentMap, WholeGigabytesBecomeLeavesWhenAllowed) {
  info.allow_1g_leaves = true;
  ASSERT_EQ(map(GiB - MiB2, 3 * GiB + MiB2), 0);
  for (uint64_t a : {GiB, 2 * GiB + 5 * MiB}) {
    const auto t = walk(pages.address(0), five_level(), a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->physical, a);
    EXPECT_EQ(t->leaf_level, 3);
  }
  for (uint64_t a : {GiB - MiB2, 3 * GiB}) {
    const auto t = walk(pages.address(0), five_level(), a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->leaf_level, 2) << "partial gigabytes stay in 2 MiB pages";
  }
}

TEST_P(VorixIdentMap, AnOffsetMapsPhysicalAtAHigherAddress) {
  info.offset = 64 * GiB;
  ASSERT_EQ(map(MiB2, 2 * MiB2), 0);
  const auto t = walk(pages.address(0), five_level(), 64 * GiB + MiB2 + 0x10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->physical, MiB2 + 0x10);
  EXPECT_FALSE(walk(pages.address(0), five_level(), MiB2));
}

TEST_P(VorixIdentMap, AnEmptyPoolFailsWithoutTouchingTheTopLevel) {
  pool.size = 0;
  EXPECT_EQ(map(0, MiB2), -12);
  for (int i = 0; i < 512; i++) EXPECT_EQ(top()[i], 0u);
  pool.size = KiB4 * (five_level() ? 2 : 1);  // one table short
  EXPECT_EQ(map(0, MiB2), -12);
  for (int i = 0; i < 512; i++) EXPECT_EQ(top()[i], 0u);
}

TEST_P(VorixIdentMap, AddressesBeyondTheTablesReachAreRefused) {
  ASSERT_EQ(map(0, MiB2), 0);
  const Snapshot before = snapshot(pages.address(0), five_level());
  const uint64_t reach = five_level() ? uint64_t(1) << 52 : uint64_t(1) << 48;  // 5-level: the physical mask
  EXPECT_EQ(map(reach, reach + MiB2), -34);
  EXPECT_EQ(map(reach - MiB2, reach + MiB2), -34) << "a range running over the end";
  EXPECT_EQ(map(~uint64_t(0) - MiB2 + 1, ~uint64_t(0)), -34);
  expect_growth(before, 0);
  EXPECT_EQ(map(reach - MiB2, reach), 0) << "the last page within reach";
}

// ---- add_identity_range, init_identity_maps, change_page_flags --------------

// The running image as the road sees it: a page-table area of 32 pool pages
// and a spare page, the entry code's six tables at its start, a boot
// parameter page and a command line.
class VorixIdentMapRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::host_image_page_tables = {area.page(0), 32, reinterpret_cast<uint8_t*>(uintptr_t(0x1000000)),
                                     reinterpret_cast<uint8_t*>(uintptr_t(0x1000000 + 0x1062000))};
    vorix::current_boot_parameter_page = &page;
    set_cmdline(cmdline);
  }
  void TearDown() override {
    vorix::host_image_page_tables = {};
    vorix::current_boot_parameter_page = nullptr;
    vorix::top_level_table = nullptr;
  }
  void set_cmdline(const char* s) {
    page.hdr.cmdline_address_low = uint32_t(uintptr_t(s));
    page.cmdline_address_high = uint32_t(uintptr_t(s) >> 32);
  }
  // The entry code's tables: [0, 4 GiB) in 2 MiB pages.
  void build_entry_tables() {
    auto* top = reinterpret_cast<uint64_t*>(area.page(0));
    auto* pud = reinterpret_cast<uint64_t*>(area.page(1));
    top[0] = area.address(1) | 7;
    for (int i = 0; i < 4; i++) {
      pud[i] = area.address(2 + i) | 7;
      auto* pmd = reinterpret_cast<uint64_t*>(area.page(2 + i));
      for (int j = 0; j < 512; j++) pmd[j] = (uint64_t(i * 512 + j) * MiB2) | 0x183;
    }
  }
  bool maps_itself(uint64_t address) const {
    const auto t = walk(uint64_t(uintptr_t(vorix::top_level_table)), vorix::five_level_paging, address);
    return t && t->physical == address;
  }

  fake::PagingCpu cpu;
  fake::HaltTrap halt;
  fake::Ports ports;
  Pages area{33};
  Pages loader{2};
  vorix::boot_parameter_page page{};
  char cmdline[16] = "console=ttyS0";
};

TEST_F(VorixIdentMapRoad, EntryCodeTablesStayAndThePoolIsTheRest) {
  build_entry_tables();
  cpu.cr3 = area.address(0);
  std::memset(area.page(6), 0xee, 26 * KiB4);  // stale bytes where the pool goes
  vorix::init_identity_maps(&page);
  EXPECT_EQ(vorix::top_level_table, reinterpret_cast<uint64_t*>(area.page(0)));
  EXPECT_EQ(vorix::boot_page_table_pool.base, area.address(6));
  EXPECT_EQ(vorix::boot_page_table_pool.size, 26 * KiB4);
  EXPECT_EQ(cpu.cr3_writes, std::vector<uint64_t>{area.address(0)});
  EXPECT_EQ(vorix::current_boot_parameter_page, &page);
  // The image, the page and the command line are mapped; the host's
  // addresses lie above 4 GiB, so they needed pool pages.
  EXPECT_TRUE(maps_itself(0x1000000));
  EXPECT_TRUE(maps_itself(uint64_t(uintptr_t(&page))));
  EXPECT_TRUE(maps_itself(uint64_t(uintptr_t(cmdline))));
  EXPECT_GT(vorix::boot_page_table_pool.handed_out, 0u);
  for (size_t i = vorix::boot_page_table_pool.handed_out; i < 26 * KiB4; i++)
    ASSERT_EQ(area.page(6)[i], 0) << "the pool is zeroed when it is set up";
}

TEST_F(VorixIdentMapRoad, ALoaderTopLevelIsReplacedByAFreshOneThatCountsAsHandedOut) {
  cpu.cr3 = loader.address(0) | 0x18;  // flag bits in CR3 are ignored
  std::memset(area.page(0), 0xee, 32 * KiB4);
  vorix::init_identity_maps(&page);
  ASSERT_EQ(vorix::top_level_table, reinterpret_cast<uint64_t*>(area.page(0)));
  EXPECT_EQ(vorix::boot_page_table_pool.base, area.address(0));
  EXPECT_EQ(vorix::boot_page_table_pool.size, 32 * KiB4);
  const Snapshot s = snapshot(area.address(0), false);
  EXPECT_EQ(vorix::boot_page_table_pool.handed_out, s.pages.size() * KiB4)
      << "the top level is one of the pages handed out, so no table lands on it";
  EXPECT_TRUE(maps_itself(0x1000000 + 0x1061000));
  EXPECT_TRUE(maps_itself(uint64_t(uintptr_t(&page))));
  EXPECT_FALSE(maps_itself(0)) << "only the ranges asked for";
  EXPECT_EQ(cpu.cr3_writes, std::vector<uint64_t>{area.address(0)});
}

TEST_F(VorixIdentMapRoad, FiveLevelTablesOverTheEntryCodesAreKept) {
  build_entry_tables();
  fake::PagingCpu::set_levels(true);
  auto* spare = reinterpret_cast<uint64_t*>(area.page(32));
  spare[0] = area.address(0) | 0x67;
  cpu.cr3 = area.address(32);
  vorix::init_identity_maps(&page);
  EXPECT_EQ(vorix::top_level_table, spare);
  EXPECT_EQ(vorix::boot_page_table_pool.base, area.address(6));
  EXPECT_TRUE(maps_itself(uint64_t(uintptr_t(&page))));
  EXPECT_TRUE(maps_itself(3 * GiB));
}

TEST_F(VorixIdentMapRoad, SetupDataRecordsAndAMissingCommandLineAreMapped) {
  build_entry_tables();
  cpu.cr3 = area.address(0);
  alignas(8) static uint8_t records[2][64];
  auto* first = reinterpret_cast<vorix::setup_data_record*>(records[0]);
  auto* second = reinterpret_cast<vorix::setup_data_record*>(records[1]);
  *first = {uint64_t(uintptr_t(second)), 1, 8};
  *second = {0, 1, 4};
  page.hdr.setup_data_head = uint64_t(uintptr_t(first));
  set_cmdline(nullptr);
  vorix::init_identity_maps(&page);
  EXPECT_TRUE(maps_itself(uint64_t(uintptr_t(second))));
  EXPECT_TRUE(maps_itself(0)) << "address 0 of an absent command line";
}

TEST_F(VorixIdentMapRoad, ALoopingSetupDataChainEndsTheWalk) {
  build_entry_tables();
  cpu.cr3 = area.address(0);
  alignas(8) static uint8_t records[2][64];
  auto* first = reinterpret_cast<vorix::setup_data_record*>(records[0]);
  auto* second = reinterpret_cast<vorix::setup_data_record*>(records[1]);
  *first = {uint64_t(uintptr_t(second)), 1, 8};
  *second = {uint64_t(uintptr_t(first)), 1, 4};  // back to the first
  page.hdr.setup_data_head = uint64_t(uintptr_t(first));
  vorix::init_identity_maps(&page);  // returns: the walk is bounded
  EXPECT_TRUE(maps_itself(uint64_t(uintptr_t(second))));
}

TEST_F(VorixIdentMapRoad, AddIdentityRangeWidensTo2MiB) {
  build_entry_tables();
  cpu.cr3 = loader.address(0);
  vorix::init_identity_maps(&page);
  vorix::add_identity_range(5 * GiB + MiB, 5 * GiB + 5 * MiB);
  for (uint64_t a = 5 * GiB; a < 5 * GiB + 6 * MiB; a += MiB2) EXPECT_TRUE(maps_itself(a));
  EXPECT_FALSE(maps_itself(5 * GiB + 6 * MiB));
  const size_t used = vorix::boot_page_table_pool.handed_out;
  vorix::add_identity_range(5 * GiB + 4 * MiB, 5 * GiB + 4 * MiB);  // empty
  EXPECT_EQ(vorix::boot_page_table_pool.handed_out, used);
}

TEST_F(VorixIdentMapRoad, MappingFailuresHaltWithTheirMessage) {
  cpu.cr3 = loader.address(0);
  vorix::console_serial_port = 0x3f8;
  vorix::init_identity_maps(&page);
  EXPECT_THROW(vorix::add_identity_range(uint64_t(1) << 48, (uint64_t(1) << 48) + MiB2), fake::processor_halted);
  EXPECT_NE(ports.bytes_written(0x3f8).find("Error: [0x1000000000000, 0x1000000200000) lies beyond what the page "
                                            "tables can identity-map"),
            std::string::npos)
      << ports.bytes_written(0x3f8);
  ports.clear_log();
  vorix::boot_page_table_pool.handed_out = vorix::boot_page_table_pool.size;
  EXPECT_THROW(vorix::add_identity_range(9 * GiB, 9 * GiB + 1), fake::processor_halted);
  EXPECT_NE(ports.bytes_written(0x3f8).find("Error: kernel_ident_mapping_init() failed"), std::string::npos);
  vorix::console_serial_port = 0;
}

TEST_F(VorixIdentMapRoad, PageFlagChangeSplitsOneLeafAndKeepsTheRest) {
  cpu.cr3 = loader.address(0);
  vorix::init_identity_maps(&page);
  // A real buffer, since the change reads the address first.
  Pages target(1);
  const uint64_t address = target.address(0);
  // The host buffer may lie anywhere: map its 2 MiB first, as the boot
  // code does for every range before it changes a page in it.
  vorix::add_identity_range(address, address + KiB4);
  const size_t used = vorix::boot_page_table_pool.handed_out;
  cpu.cr3_writes.clear();
  ASSERT_EQ(vorix::mark_page_not_present(address), 0);
  EXPECT_EQ(vorix::boot_page_table_pool.handed_out, used + KiB4);
  EXPECT_FALSE(walk(cpu.cr3, false, address));
  const uint64_t base = address & ~(MiB2 - 1);
  for (uint64_t a = base; a < base + MiB2; a += KiB4) {
    if (a == address) continue;
    const auto t = walk(cpu.cr3, false, a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->physical, a);
    EXPECT_EQ(t->leaf_level, 1);
    EXPECT_EQ(t->leaf_entry & 0xfff, vorix::identity_leaf_flags & ~vorix::pte_large);
  }
  EXPECT_EQ(cpu.cr3_writes.size(), 2u) << "after the split and after the change";
  EXPECT_TRUE(cpu.flushed_lines.empty()) << "no encryption bit, no flush";
  // The second change in the same 2 MiB needs no further page.
  ASSERT_EQ(vorix::change_page_flags(address, vorix::pte_present, 0), 0);
  EXPECT_EQ(vorix::boot_page_table_pool.handed_out, used + KiB4);
  EXPECT_TRUE(walk(cpu.cr3, false, address));
}

TEST_F(VorixIdentMapRoad, EncryptionChangesFlushThePage) {
  vorix::memory_encryption_mask = uint64_t(1) << 47;
  cpu.cr3 = loader.address(0);
  vorix::init_identity_maps(&page);
  EXPECT_EQ(vorix::physical_address_mask, 0x000fffffffffffffull & ~(uint64_t(1) << 47));
  Pages target(1);
  vorix::add_identity_range(target.address(0), target.address(0) + KiB4);
  ASSERT_EQ(vorix::mark_page_decrypted(target.address(0)), 0);
  EXPECT_EQ(cpu.fences, 1);
  ASSERT_EQ(cpu.flushed_lines.size(), 64u);
  EXPECT_EQ(cpu.flushed_lines.front(), target.address(0));
  EXPECT_EQ(cpu.flushed_lines.back(), target.address(0) + 0xfc0);
}

TEST_F(VorixIdentMapRoad, PageFlagChangeWithoutAPoolPageFails) {
  cpu.cr3 = loader.address(0);
  vorix::init_identity_maps(&page);
  Pages target(1);
  vorix::add_identity_range(target.address(0), target.address(0) + KiB4);
  vorix::boot_page_table_pool.handed_out = vorix::boot_page_table_pool.size;
  EXPECT_EQ(vorix::mark_page_not_present(target.address(0)), -12);
  EXPECT_TRUE(maps_itself(target.address(0)));
}

}  // namespace
