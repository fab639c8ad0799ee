// ACPI on the boot-protocol road: where the RSDP is found (the page, the
// EFI configuration tables, the BIOS areas) and which SRAT ranges count as
// immovable, with checksummed RSDP and root tables on the SRAT path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efi/system-table.h"
#include "fake-low-memory.h"
#include "fake-ports.h"
#include "vorix/decompressor/acpi.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/console.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

constexpr uint64_t page_address = fake::LowMemory::kBase;
constexpr uint64_t cmdline_address = page_address + 0x1000;
constexpr uint64_t system_table_address = page_address + 0x2000;
constexpr uint64_t config_address = page_address + 0x3000;
constexpr uint64_t rsdp_address = page_address + 0x4000;
constexpr uint64_t rsdt_address = page_address + 0x5000;
constexpr uint64_t xsdt_address = page_address + 0x6000;
constexpr uint64_t srat_address = page_address + 0x10000;
constexpr uint64_t other_address = page_address + 0x8000;

template <typename T>
void put(uint64_t address, T value) {
  std::memcpy(fake::LowMemory::at(address), &value, sizeof(value));
}
template <typename T>
void put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof(value));
}
uint8_t sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}
// Makes the bytes at [p, p + n) sum to 0 through the byte at p + at.
void checksum(uint8_t* p, size_t at, size_t n) {
  p[at] = 0;
  p[at] = uint8_t(-sum(p, n));
}

// An RSDP of the revision at p: RSDT and XSDT addresses, both checksums.
void make_rsdp(uint8_t* p, uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
  std::memset(p, 0, 36);
  std::memcpy(p, "RSD PTR ", 8);
  p[15] = revision;
  put(p + 16, rsdt);
  put(p + 20, uint32_t(36));
  put(p + 24, xsdt);
  checksum(p, 8, 20);
  checksum(p, 32, 36);
}

struct affinity {
  uint64_t base, length;
  uint32_t flags;  // bit 0 enabled, bit 1 hot-pluggable
  uint8_t type = 1;
  uint8_t struct_length = 40;
};

class VorixAcpi : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::LowMemory::clear();
    page_ = fake::LowMemory::as<vorix::boot_parameter_page>(page_address);
    vorix::current_boot_parameter_page = page_;
    vorix::console_serial_port = 0x3f8;
    bios_.assign(1 * MiB, 0);
    vorix::bios_low_memory = bios_.data();
  }
  void TearDown() override {
    vorix::current_boot_parameter_page = nullptr;
    vorix::console_serial_port = 0;
    vorix::bios_low_memory = nullptr;
  }
  void cmdline(const char* text) {
    std::strcpy(reinterpret_cast<char*>(fake::LowMemory::at(cmdline_address)), text);
    page_->hdr.cmdline_address_low = uint32_t(cmdline_address);
  }
  void efi64(std::vector<std::pair<EFI_GUID, uint64_t>> tables) {
    std::memcpy(page_->efi_info.loader_signature, "EL64", 4);
    page_->efi_info.system_table_low = uint32_t(system_table_address);
    auto* st = fake::LowMemory::as<EFI_SYSTEM_TABLE>(system_table_address);
    st->NumberOfTableEntries = tables.size();
    st->ConfigurationTable = fake::LowMemory::as<EFI_CONFIGURATION_TABLE>(config_address);
    for (size_t i = 0; i < tables.size(); i++)
      st->ConfigurationTable[i] = {tables[i].first, reinterpret_cast<void*>(uintptr_t(tables[i].second))};
  }

  // A root table (RSDT: 4-byte entries, XSDT: 8-byte) naming tables.
  static void make_root(uint64_t address, const char* signature, std::vector<uint64_t> tables) {
    const bool x = signature[0] == 'X';
    const uint32_t length = uint32_t(36 + tables.size() * (x ? 8 : 4));
    uint8_t* p = fake::LowMemory::at(address);
    std::memset(p, 0, length);
    std::memcpy(p, signature, 4);
    put(p + 4, length);
    for (size_t i = 0; i < tables.size(); i++) {
      if (x)
        put(p + 36 + 8 * i, tables[i]);
      else
        put(p + 36 + 4 * i, uint32_t(tables[i]));
    }
    checksum(p, 9, length);
  }
  static void make_srat(uint64_t address, const std::vector<affinity>& entries) {
    uint8_t* p = fake::LowMemory::at(address);
    uint32_t at = 48;
    for (const affinity& a : entries) {
      std::memset(p + at, 0, a.struct_length ? a.struct_length : 40);
      p[at] = a.type;
      p[at + 1] = a.struct_length;
      put(p + at + 8, a.base);
      put(p + at + 16, a.length);
      put(p + at + 28, a.flags);
      at += a.struct_length ? a.struct_length : 40;
    }
    std::memcpy(p, "SRAT", 4);
    put(p + 4, at);
  }
  // A revision 2 RSDP in the page naming an XSDT and an RSDT, each naming
  // another table and then the SRAT.
  void standard_tables(const std::vector<affinity>& entries) {
    make_srat(srat_address, entries);
    std::memcpy(fake::LowMemory::at(other_address), "APIC", 4);
    make_root(rsdt_address, "RSDT", {0, other_address, srat_address});
    make_root(xsdt_address, "XSDT", {other_address, 0, srat_address});
    make_rsdp(fake::LowMemory::at(rsdp_address), 2, uint32_t(rsdt_address), xsdt_address);
    page_->rsdp_address = rsdp_address;
  }
  using region_list = std::vector<std::pair<uint64_t, uint64_t>>;
  static region_list regions(uint32_t n) {
    region_list out;
    for (uint32_t i = 0; i < n; i++) out.push_back({vorix::immovable_regions[i].start, vorix::immovable_regions[i].size});
    return out;
  }

  vorix::boot_parameter_page* page_ = nullptr;
  std::vector<uint8_t> bios_;
  fake::Ports ports_;
};

constexpr EFI_GUID other_guid = efi_guid("01234567-89ab-cdef-0123-456789abcdef");

// ---- find_acpi_rsdp ---------------------------------------------------------------

TEST_F(VorixAcpi, RsdpFromThePageFirstThenTheEfiTables) {
  page_->rsdp_address = 0x12345000;
  efi64({{vorix::acpi_20_table_guid, 0x2000}});
  EXPECT_EQ(vorix::find_acpi_rsdp(), 0x12345000u);

  page_->rsdp_address = 0;
  efi64({{vorix::acpi_10_table_guid, 0x1000}, {vorix::acpi_20_table_guid, 0x2000}});
  EXPECT_EQ(vorix::find_acpi_rsdp(), 0x2000u);
  efi64({{other_guid, 0x3000}, {vorix::acpi_10_table_guid, 0x1000}});
  EXPECT_EQ(vorix::find_acpi_rsdp(), 0x1000u);

  // Neither table: the BIOS areas.
  efi64({{other_guid, 0x3000}});
  make_rsdp(bios_.data() + 0xf0000, 0, 0x1234, 0);
  EXPECT_EQ(vorix::find_acpi_rsdp(), 0xf0000u);
}

TEST_F(VorixAcpi, EfiWithoutItsTablesHalts) {
  const std::pair<bool, const char*> cases[] = {
      {false, "EFI support advertised, but unable to locate system table."},
      {true, "EFI config table not found."},
  };
  for (const auto& [system_table, message] : cases) {
    SCOPED_TRACE(message);
    fake::HaltTrap halt;
    ports_.clear_log();
    efi64({});
    fake::LowMemory::as<EFI_SYSTEM_TABLE>(system_table_address)->ConfigurationTable = nullptr;
    if (!system_table) page_->efi_info.system_table_low = 0;
    EXPECT_THROW(vorix::find_acpi_rsdp(), fake::processor_halted);
    EXPECT_NE(ports_.bytes_written(0x3f8).find(message), std::string::npos);
  }
}

TEST_F(VorixAcpi, BiosSearch) {
  struct case_t {
    const char* name;
    uint16_t ebda_segment;
    std::vector<std::pair<uint64_t, uint8_t>> rsdps;  // address, revision
    uint64_t want;
  };
  const case_t cases[] = {
      {"the EBDA's first KiB comes first", 0x9fc0, {{0xe0000, 0}, {0x9fc00 + 0x3e0, 2}}, 0x9fc00 + 0x3e0},
      {"past the EBDA's first KiB", 0x9fc0, {{0x9fc00 + 0x400, 0}}, 0},
      {"an EBDA segment of 0x40 is not searched", 0x40, {{0x400, 0}, {0xfffe0, 0}}, 0xfffe0},
      {"only on 16-byte boundaries", 0, {{0xe0008, 0}}, 0},
      {"nothing", 0x9fc0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(bios_.begin(), bios_.end(), 0);
    put(bios_.data() + 0x40e, c.ebda_segment);
    for (const auto& [address, revision] : c.rsdps) make_rsdp(bios_.data() + address, revision, 0x1000, 0x2000);
    EXPECT_EQ(vorix::find_acpi_rsdp(), c.want);
  }
}

TEST_F(VorixAcpi, BiosCandidatesNeedTheirChecksums) {
  // Revision 2 with a wrong 36-byte sum, then revision 0 with a wrong
  // 20-byte sum, then one whose 36 bytes do not matter (revision 1).
  make_rsdp(bios_.data() + 0xe0000, 2, 0x1000, 0x2000);
  bios_[0xe0000 + 33]++;
  make_rsdp(bios_.data() + 0xe0010, 0, 0x1000, 0);
  bios_[0xe0010 + 17]++;
  make_rsdp(bios_.data() + 0xe0040, 1, 0x1000, 0);
  bios_[0xe0040 + 33]++;
  EXPECT_FALSE(vorix::acpi_rsdp_valid(bios_.data() + 0xe0000));
  EXPECT_EQ(vorix::find_acpi_rsdp(), 0xe0040u);
}

// ---- count_immovable_regions ----------------------------------------------------

TEST_F(VorixAcpi, SratRangesThatAreNotHotPluggable) {
  standard_tables({{0, 2 * GiB, 1},
                   {4 * GiB, 4 * GiB, 1 | 2},  // hot-pluggable
                   {8 * GiB, 0, 1},            // empty
                   {0x123, 0x456, 1, 3, 16},   // another type, skipped by its length
                   {8 * GiB, 1 * GiB, 0}});
  const uint32_t n = vorix::count_immovable_regions();
  EXPECT_EQ(regions(n), (region_list{{0, 2 * GiB}, {8 * GiB, 1 * GiB}}));
}

TEST_F(VorixAcpi, OptionsAndRootTableChoice) {
  struct case_t {
    const char* name;
    const char* cmdline;
    void (*damage)(VorixAcpi&);
    uint32_t want;
  };
  // The XSDT's SRAT has 1 range, the RSDT's (another SRAT) 2, the one
  // named through "acpi_rsdp" 3.
  const case_t cases[] = {
      {"the XSDT", "", nullptr, 1},
      {"acpi=rsdt", "acpi=rsdt", nullptr, 2},
      {"acpi=off", "acpi=off", nullptr, 0},
      {"a longer value is not off", "acpi=offline", nullptr, 1},
      {"a revision 2 RSDP without an XSDT uses the RSDT", "",
       [](VorixAcpi&) { make_rsdp(fake::LowMemory::at(rsdp_address), 2, uint32_t(rsdt_address), 0); }, 2},
      {"a revision 0 RSDP uses the RSDT", "",
       [](VorixAcpi&) { make_rsdp(fake::LowMemory::at(rsdp_address), 0, uint32_t(rsdt_address), xsdt_address); },
       2},
      {"acpi_rsdp names another RSDP", "acpi_rsdp=0x10007000", nullptr, 3},
      {"acpi_rsdp without 0x", "acpi_rsdp=10007000", nullptr, 3},
      {"an acpi_rsdp that is not hexadecimal falls back to the page's", "acpi_rsdp=0x1000700z", nullptr, 1},
      {"an acpi_rsdp too long for its buffer is refused, not cut", "acpi_rsdp=0x100070001234567890", nullptr, 1},
      {"no RSDP at all", "", [](VorixAcpi&) { fake::LowMemory::as<vorix::boot_parameter_page>(page_address)->rsdp_address = 0; }, 0},
      {"an RSDP with a bad checksum", "",
       [](VorixAcpi&) { (*fake::LowMemory::at(rsdp_address + 10))++; }, 0},
      {"an XSDT with a bad checksum", "", [](VorixAcpi&) { (*fake::LowMemory::at(xsdt_address + 20))++; }, 0},
      {"an RSDT with a bad checksum", "acpi=rsdt", [](VorixAcpi&) { (*fake::LowMemory::at(rsdt_address + 20))++; },
       0},
      {"an XSDT with the wrong signature", "",
       [](VorixAcpi&) {
         std::memcpy(fake::LowMemory::at(xsdt_address), "YSDT", 4);
         checksum(fake::LowMemory::at(xsdt_address), 9, 60);
       },
       0},
      {"an XSDT too short for one entry", "", [](VorixAcpi&) { make_root(xsdt_address, "XSDT", {}); }, 0},
      {"no SRAT in the root table", "",
       [](VorixAcpi&) { make_root(xsdt_address, "XSDT", {other_address}); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::LowMemory::clear();
    cmdline(c.cmdline);
    standard_tables({{0, 1 * GiB, 1}});
    make_srat(srat_address + 0x1000, {{0, 1 * GiB, 1}, {2 * GiB, 1 * GiB, 1}});
    make_root(rsdt_address, "RSDT", {srat_address + 0x1000});
    make_srat(srat_address + 0x2000, {{0, 1 * GiB, 1}, {2 * GiB, 1 * GiB, 1}, {3 * GiB, 1 * GiB, 1}});
    make_root(other_address + 0x100, "XSDT", {srat_address + 0x2000});
    make_rsdp(fake::LowMemory::at(page_address + 0x7000), 2, 0, other_address + 0x100);
    if (c.damage) c.damage(*this);
    EXPECT_EQ(vorix::count_immovable_regions(), c.want);
  }
}

TEST_F(VorixAcpi, MalformedOrOverfullSratsRestrictNothing) {
  // A structure of length 0 ends everything with 0.
  standard_tables({{0, 1 * GiB, 1}, {0, 0, 0, 2, 0}});
  EXPECT_EQ(vorix::count_immovable_regions(), 0u);

  // 2048 ranges: the list is not used at all; 2047 are.
  std::vector<affinity> many;
  for (uint64_t i = 0; i < 2048; i++) many.push_back({i * GiB, 1 * GiB, 1});
  standard_tables(many);
  EXPECT_EQ(vorix::count_immovable_regions(), 0u);
  many.pop_back();
  standard_tables(many);
  EXPECT_EQ(vorix::count_immovable_regions(), 2047u);

  // A memory affinity structure that the table's end cuts is not read.
  standard_tables({{0, 1 * GiB, 1}, {4 * GiB, 1 * GiB, 1}});
  put(srat_address + 4, uint32_t(48 + 40 + 20));
  EXPECT_EQ(regions(vorix::count_immovable_regions()), (region_list{{0, 1 * GiB}}));
}

}  // namespace
