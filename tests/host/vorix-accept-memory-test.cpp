// EFI information on the boot-protocol road and the acceptance of memory
// that the unaccepted-memory table marks: the bitmap helpers (never reading
// past the bitmap, which ends at an inaccessible page here), the table's
// lookup through the EFI configuration tables and the acceptance of ranges.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "efi/system-table.h"
#include "fake-low-memory.h"
#include "fake-ports.h"
#include "vorix/decompressor/accept-memory.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/efi-info.h"
#include "vorix/decompressor/tdx.h"
#include "vorix/efi-stub/efi-tables-32.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// size bytes that end where an inaccessible page begins.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) : size_(size) {
    map_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(map_ + page, page, PROT_NONE);
  }
  ~GuardedBytes() { munmap(map_, 2 * page); }
  uint8_t* data() { return map_ + page - size_; }

 private:
  static constexpr size_t page = 4096;
  size_t size_;
  uint8_t* map_;
};

std::vector<bool> bits_of(const uint8_t* bitmap, size_t bits) {
  std::vector<bool> out(bits);
  for (size_t i = 0; i < bits; i++) out[i] = bitmap[i / 8] >> (i % 8) & 1;
  return out;
}

TEST(VorixBitmap, NextSetAndClearStayInsideTheBitmap) {
  // 3 bytes = 24 bits: bits 0, 9, 10, 11 and 23 set.
  GuardedBytes bytes(3);
  uint8_t* b = bytes.data();
  b[0] = 0x01;
  b[1] = 0x0e;
  b[2] = 0x80;
  struct case_t {
    uint64_t size, first, want_set, want_clear;
  };
  const case_t cases[] = {
      {24, 0, 0, 1},   {24, 1, 9, 1},    {24, 9, 9, 12},  {24, 12, 23, 12}, {24, 23, 23, 24},
      {24, 24, 24, 24}, {24, 99, 24, 24}, {20, 12, 20, 12}, {20, 19, 20, 19}, {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " first " << c.first);
    EXPECT_EQ(vorix::bitmap_next_set(b, c.size, c.first), c.want_set);
    EXPECT_EQ(vorix::bitmap_next_clear(b, c.size, c.first), c.want_clear);
  }
  // A bitmap that spans whole words and a partial one.
  GuardedBytes wide(19);
  std::memset(wide.data(), 0xff, 19);
  EXPECT_EQ(vorix::bitmap_next_clear(wide.data(), 152, 3), 152u);
  std::memset(wide.data(), 0, 19);
  wide.data()[18] = 0x40;
  EXPECT_EQ(vorix::bitmap_next_set(wide.data(), 152, 0), 150u);
}

TEST(VorixBitmap, ClearSpanClearsExactlyItsBits) {
  const std::pair<uint64_t, uint64_t> spans[] = {{0, 0}, {0, 1}, {3, 2}, {5, 20}, {8, 16}, {1, 38}, {0, 40}};
  for (const auto& [first, count] : spans) {
    SCOPED_TRACE(testing::Message() << first << "+" << count);
    GuardedBytes bytes(5);
    std::memset(bytes.data(), 0xff, 5);
    vorix::bitmap_clear_span(bytes.data(), first, count);
    const std::vector<bool> bits = bits_of(bytes.data(), 40);
    for (uint64_t i = 0; i < 40; i++) EXPECT_EQ(bits[i], i < first || i >= first + count) << i;
  }
}

// A boot parameter page from a 64-bit (or 32-bit) UEFI loader, with a
// system table and configuration tables in the low window, and the
// acceptance routine recorded.
class VorixAcceptMemory : public ::testing::Test {
 protected:
  static constexpr uint64_t page_address = fake::LowMemory::kBase;
  static constexpr uint64_t system_table_address = page_address + 0x1000;
  static constexpr uint64_t config_address = page_address + 0x2000;
  static constexpr uint64_t other_config_address = page_address + 0x3000;
  static constexpr uint64_t setup_address = page_address + 0x4000;
  static constexpr uint64_t table_address = page_address + 0x5000;

  void SetUp() override {
    fake::LowMemory::clear();
    page_ = fake::LowMemory::as<vorix::boot_parameter_page>(page_address);
    vorix::current_boot_parameter_page = page_;
    vorix::active_unaccepted_table = nullptr;
    vorix::console_serial_port = 0x3f8;
    accepted_.clear();
    vorix::host_accept_memory_range = [](uint64_t start, uint64_t end) { accepted_.push_back({start, end}); };
  }
  void TearDown() override {
    vorix::host_accept_memory_range = nullptr;
    vorix::active_unaccepted_table = nullptr;
    vorix::current_boot_parameter_page = nullptr;
    vorix::console_serial_port = 0;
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
  void efi32(std::vector<std::pair<EFI_GUID, uint32_t>> tables) {
    std::memcpy(page_->efi_info.loader_signature, "EL32", 4);
    page_->efi_info.system_table_low = uint32_t(system_table_address);
    auto* st = fake::LowMemory::as<vorix::efi_system_table_32>(system_table_address);
    st->NumberOfTableEntries = uint32_t(tables.size());
    st->ConfigurationTable = uint32_t(config_address);
    auto* entries = fake::LowMemory::as<vorix::efi_configuration_table_32>(config_address);
    for (size_t i = 0; i < tables.size(); i++) entries[i] = {tables[i].first, tables[i].second};
  }
  vorix::unaccepted_memory_table* table(uint32_t version, uint32_t unit, uint64_t base, uint64_t bytes) {
    auto* t = fake::LowMemory::as<vorix::unaccepted_memory_table>(table_address);
    *t = {version, unit, base, bytes};
    return t;
  }

  static inline std::vector<std::pair<uint64_t, uint64_t>> accepted_;
  vorix::boot_parameter_page* page_ = nullptr;
  fake::Ports ports_;
};

constexpr EFI_GUID some_guid = efi_guid("01234567-89ab-cdef-0123-456789abcdef");

TEST_F(VorixAcceptMemory, FirmwareKindNeedsAllFourSignatureBytes) {
  const std::pair<const char*, vorix::efi_kind> cases[] = {
      {"EL64", vorix::efi_kind_64bit}, {"EL32", vorix::efi_kind_32bit}, {"EL6x", vorix::efi_kind_none},
      {"xL32", vorix::efi_kind_none},  {"\0\0\0\0", vorix::efi_kind_none}};
  for (const auto& [signature, kind] : cases) {
    std::memcpy(page_->efi_info.loader_signature, signature, 4);
    EXPECT_EQ(vorix::efi_kind_from_boot_params(page_), kind) << signature;
  }
  page_->efi_info.system_table_low = 0x89abcdef;
  page_->efi_info.system_table_high = 0x1234567;
  EXPECT_EQ(vorix::efi_system_table_address(page_), 0x0123456789abcdefu);
}

TEST_F(VorixAcceptMemory, ConfigTablesOfBothKindsAndTheSetupDataOverride) {
  efi64({{some_guid, 0x1111}, {vorix::unaccepted_memory_table_guid, 0x2222}, {some_guid, 0x3333}});
  uint64_t array = 0;
  uint32_t count = 0;
  ASSERT_EQ(vorix::efi_config_table_location(page_, &array, &count), 0);
  EXPECT_EQ(array, config_address);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(vorix::efi_find_config_table(page_, array, count, some_guid), 0x1111u);
  EXPECT_EQ(vorix::efi_find_config_table(page_, array, count, vorix::unaccepted_memory_table_guid), 0x2222u);
  EXPECT_EQ(vorix::efi_find_config_table(page_, array, 1, vorix::unaccepted_memory_table_guid), 0u);
  EXPECT_EQ(vorix::efi_find_config_table(page_, array, 0, some_guid), 0u);
  EXPECT_EQ(vorix::efi_config_table_location(page_, nullptr, &count), -22);

  // An efi_tables record with 0 at data + 0x10 leaves the array; one with
  // an address replaces it; a second record later is not looked at.
  struct record {
    struct {
      uint64_t next;
      uint32_t type, length;
    } header;
    uint64_t data[3];
  };
  auto* first = fake::LowMemory::as<record>(setup_address);
  auto* second = fake::LowMemory::as<record>(setup_address + 0x100);
  *first = {{setup_address + 0x100, vorix::setup_data_efi_tables, 24}, {0, 0, 0}};
  *second = {{0, vorix::setup_data_efi_tables, 24}, {0, 0, other_config_address}};
  page_->hdr.setup_data_head = setup_address;
  ASSERT_EQ(vorix::efi_config_table_location(page_, &array, &count), 0);
  EXPECT_EQ(array, config_address);
  first->data[2] = other_config_address;
  ASSERT_EQ(vorix::efi_config_table_location(page_, &array, &count), 0);
  EXPECT_EQ(array, other_config_address);
  EXPECT_EQ(count, 3u);
  // A chain that loops back on itself ends the walk.
  first->header.type = vorix::setup_data_pci_rom;
  second->header.type = vorix::setup_data_pci_rom;
  second->header.next = setup_address;
  ASSERT_EQ(vorix::efi_config_table_location(page_, &array, &count), 0);
  EXPECT_EQ(array, config_address);

  efi32({{some_guid, 0x4444}});
  ASSERT_EQ(vorix::efi_config_table_location(page_, &array, &count), 0);
  EXPECT_EQ(array, config_address);
  EXPECT_EQ(vorix::efi_find_config_table(page_, array, count, some_guid), 0x4444u);

  std::memcpy(page_->efi_info.loader_signature, "BIOS", 4);
  EXPECT_EQ(vorix::efi_config_table_location(page_, &array, &count), -22);
  EXPECT_EQ(vorix::efi_find_config_table(page_, array, 1, some_guid), 0u);
}

TEST_F(VorixAcceptMemory, TableLookup) {
  EXPECT_FALSE(vorix::find_unaccepted_memory_table());  // no EFI

  efi64({{some_guid, 0x1111}});
  EXPECT_FALSE(vorix::find_unaccepted_memory_table());

  efi64({{vorix::unaccepted_memory_table_guid, table_address}});
  vorix::unaccepted_memory_table* t = table(1, 2 * MiB, 4 * GiB, 8);
  EXPECT_TRUE(vorix::find_unaccepted_memory_table());
  EXPECT_EQ(vorix::active_unaccepted_table, t);

  efi32({{vorix::unaccepted_memory_table_guid, uint32_t(table_address)}});
  vorix::active_unaccepted_table = nullptr;
  EXPECT_TRUE(vorix::find_unaccepted_memory_table());
  EXPECT_EQ(vorix::active_unaccepted_table, t);

  page_->efi_info.system_table_low = 0;
  vorix::active_unaccepted_table = nullptr;
  EXPECT_FALSE(vorix::find_unaccepted_memory_table());
  EXPECT_NE(ports_.bytes_written(0x3f8).find("EFI config table not found."), std::string::npos);
  EXPECT_EQ(vorix::active_unaccepted_table, nullptr);
}

TEST_F(VorixAcceptMemory, UnusableTablesHalt) {
  const std::pair<std::pair<uint32_t, uint32_t>, const char*> cases[] = {
      {{2, 2 * MiB}, "Unknown version of unaccepted memory table"},
      {{1, 0}, "Invalid unit size in unaccepted memory table"},
      {{1, 3 * MiB}, "Invalid unit size in unaccepted memory table"},
  };
  for (const auto& [table_kind, message] : cases) {
    SCOPED_TRACE(message);
    fake::HaltTrap halt;
    ports_.clear_log();
    efi64({{vorix::unaccepted_memory_table_guid, table_address}});
    table(table_kind.first, table_kind.second, 0, 8);
    EXPECT_THROW(vorix::find_unaccepted_memory_table(), fake::processor_halted);
    EXPECT_NE(ports_.bytes_written(0x3f8).find(message), std::string::npos);
  }
}

TEST_F(VorixAcceptMemory, AcceptsMarkedUnitsOfARange) {
  using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct case_t {
    const char* name;
    uint64_t start, size;
    ranges want;
    uint8_t bits_after;  // of the first byte
  };
  // Base 4 GiB, 2 MiB units, bits 0-3 and 6 set (one byte: 16 MiB).
  const case_t cases[] = {
      {"widened to units 0-4, one call for bits 0-3", 4 * GiB + 1 * MiB, 8 * MiB, {{4 * GiB, 4 * GiB + 8 * MiB}}, 0x40},
      {"the whole coverage", 0, 8 * GiB, {{4 * GiB, 4 * GiB + 8 * MiB}, {4 * GiB + 12 * MiB, 4 * GiB + 14 * MiB}}, 0},
      {"ends below the base", 1 * GiB, 1 * GiB, {}, 0x4f},
      {"beyond the coverage", 4 * GiB + 16 * MiB, 1 * GiB, {}, 0x4f},
      {"one unit inside", 4 * GiB + 13 * MiB, 1, {{4 * GiB + 12 * MiB, 4 * GiB + 14 * MiB}}, 0x0f},
      {"a range that wraps the address space", 4 * GiB + 12 * MiB, ~0ull, {{4 * GiB + 12 * MiB, 4 * GiB + 14 * MiB}}, 0x0f},
  };
  efi64({{vorix::unaccepted_memory_table_guid, table_address}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorix::unaccepted_memory_table* t = table(1, 2 * MiB, 4 * GiB, 1);
    t->unit_bits[0] = 0x4f;
    ASSERT_TRUE(vorix::find_unaccepted_memory_table());
    accepted_.clear();
    vorix::accept_marked_memory(c.start, c.size);
    EXPECT_EQ(accepted_, c.want);
    EXPECT_EQ(t->unit_bits[0], c.bits_after);
    // The same range again accepts nothing.
    accepted_.clear();
    vorix::accept_marked_memory(c.start, c.size);
    EXPECT_EQ(accepted_, ranges{});
  }
  vorix::active_unaccepted_table = nullptr;
  vorix::accept_marked_memory(0, 8 * GiB);
  EXPECT_TRUE(accepted_.empty());
}

TEST_F(VorixAcceptMemory, BitmapAtTheEndOfMemoryIsNotOverread) {
  // A table whose 3-byte bitmap ends where readable memory ends.
  GuardedBytes bytes(sizeof(vorix::unaccepted_memory_table) + 3);
  auto* t = reinterpret_cast<vorix::unaccepted_memory_table*>(bytes.data());
  *t = {1, 2 * MiB, 0, 3};
  t->unit_bits[0] = 0x00;
  t->unit_bits[1] = 0x00;
  t->unit_bits[2] = 0xc0;  // units 22 and 23
  vorix::active_unaccepted_table = t;
  vorix::accept_marked_memory(0, 1 * GiB);
  EXPECT_EQ(accepted_, (std::vector<std::pair<uint64_t, uint64_t>>{{44 * MiB, 48 * MiB}}));
  EXPECT_EQ(t->unit_bits[2], 0);
}

}  // namespace
