// SMBIOS access: the structure table found through the 3.x or the 2.x entry
// point of the configuration table, the walk to a structure of a type, and
// its strings. Entry points and tables are placed so that their last byte
// is followed by an unmapped page: reading one byte past what the firmware
// provides crashes the test instead of going unnoticed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/log.h"
#include "boot/smbios.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

using bytes = std::vector<UINT8>;
using namespace std::string_literals;

constexpr EFI_GUID SMBIOS3_GUID = efi_guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
constexpr EFI_GUID SMBIOS2_GUID = efi_guid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");

// Bytes copied to the end of a mapping in the low 2 GiB (so that a 2.x
// entry point's 32-bit field can hold the address), followed by a page
// that is not mapped.
class guarded {
 public:
  explicit guarded(const bytes& b) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t n = (b.size() + page - 1) / page * page + page;
    size_ = n + page;
    base_ = static_cast<UINT8*>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
    if (mprotect(base_ + n, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    data_ = base_ + n - b.size();
    if (!b.empty()) std::memcpy(data_, b.data(), b.size());
  }
  ~guarded() { munmap(base_, size_); }
  guarded(const guarded&) = delete;
  guarded& operator=(const guarded&) = delete;
  UINT8* data() const { return data_; }

 private:
  UINT8* base_;
  UINT8* data_;
  size_t size_;
};

void put(bytes& b, size_t at, UINT64 value, size_t width) {
  for (size_t i = 0; i < width; i++) b[at + i] = UINT8(value >> (8 * i));
}

// A 3.x entry point for a table; its length byte says `length`, and that
// many bytes of it exist (cut short or padded with zeros).
bytes entry_point3(const void* table, UINT32 size, UINT8 length = 0x18) {
  bytes b(0x18, 0);
  std::memcpy(b.data(), "_SM3_", 5);
  b[5] = 0x5a;  // a checksum that is not checked
  b[6] = length;
  b[7] = 3, b[8] = 6, b[10] = 1;
  put(b, 0x0c, size, 4);
  put(b, 0x10, reinterpret_cast<uintptr_t>(table), 8);
  b.resize(length);
  return b;
}

// A 2.x entry point, likewise.
bytes entry_point2(const void* table, UINT16 size, UINT8 length = 0x1f) {
  bytes b(0x1f, 0);
  std::memcpy(b.data(), "_SM_", 4);
  b[4] = 0xa5;
  b[5] = length;
  b[6] = 2, b[7] = 8;
  put(b, 0x08, 0x100, 2);
  std::memcpy(b.data() + 0x10, "_DMI_", 5);
  put(b, 0x16, size, 2);
  const uintptr_t address = reinterpret_cast<uintptr_t>(table);
  EXPECT_LE(address, 0xffffffffu);
  put(b, 0x18, address, 4);
  put(b, 0x1c, 4, 2);
  b[0x1e] = 0x28;
  b.resize(length);
  return b;
}

// A structure's header and formatted area, filled up to `length` with
// bytes that are not 0.
bytes formatted(UINT8 type, UINT8 length, UINT16 handle = 0x100) {
  bytes b = {type, length, UINT8(handle), UINT8(handle >> 8)};
  while (b.size() < length) b.push_back(UINT8(0xc0 + b.size()));
  return b;
}

// A structure: the formatted area, then the string set (two 0 bytes when
// there are no strings).
bytes structure(UINT8 type, UINT8 length, const std::vector<std::string>& strings = {}, UINT16 handle = 0x100) {
  bytes b = formatted(type, length, handle);
  for (const auto& s : strings) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  if (strings.empty()) b.push_back(0);
  b.push_back(0);
  return b;
}

bytes raw(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const bytes END = structure(127, 4);

class Smbios : public ::testing::Test {
 protected:
  // Keeps bytes in guarded memory for the test's duration.
  UINT8* keep(const bytes& b) {
    memory_.push_back(std::make_unique<guarded>(b));
    return memory_.back()->data();
  }

  void install(const EFI_GUID& guid, const bytes& entry_point) {
    ASSERT_EQ(corvane::BS->InstallConfigurationTable(&guid, keep(entry_point)), EFI_SUCCESS);
  }

  // The table in guarded memory, installed through a 3.x or 2.x entry
  // point whose length field says `size` (the table's size by default).
  const UINT8* install_table(int kind, const bytes& table, std::optional<size_t> size = std::nullopt) {
    const UINT8* t = keep(table);
    const size_t n = size.value_or(table.size());
    install(kind == 3 ? SMBIOS3_GUID : SMBIOS2_GUID,
            kind == 3 ? entry_point3(t, UINT32(n)) : entry_point2(t, UINT16(n)));
    return t;
  }

  // The lookup's answer as an offset into the table (nullopt: not found),
  // checking that left reaches exactly to the end of the table.
  static std::optional<size_t> find(const UINT8* table, size_t table_size, UINT8 type, size_t min_length) {
    size_t left = 12345;
    const auto* h = corvane::smbios_find_structure(type, min_length, &left);
    EXPECT_EQ(corvane::smbios_find_structure(type, min_length, nullptr), h);  // left may be null
    if (!h) {
      EXPECT_EQ(left, 0u);
      return std::nullopt;
    }
    const auto* p = reinterpret_cast<const UINT8*>(h);
    EXPECT_GE(p, table);
    EXPECT_LE(p + 4, table + table_size);
    const size_t offset = size_t(p - table);
    EXPECT_EQ(left, table_size - offset);
    EXPECT_EQ(h->type, type);
    return offset;
  }

  fake::Firmware fw;
  std::vector<std::unique_ptr<guarded>> memory_;
};

// A table as firmware builds it: BIOS information, system, baseboard, OEM
// strings, end.
const bytes BIOS = structure(0, 0x1a, {"Vendor", "1.0", "01/01/2030"});
const bytes SYSTEM = structure(1, 27, {"Maker", "Product", "SKU", "Family"}, 0x101);
const bytes BASEBOARD = structure(2, 8, {}, 0x102);  // no strings
const bytes OEM = structure(11, 5, {"a=b", "c=d"}, 0x103);
const bytes TABLE = concat({BIOS, SYSTEM, BASEBOARD, OEM, END});
const size_t AT_SYSTEM = BIOS.size();
const size_t AT_BASEBOARD = AT_SYSTEM + SYSTEM.size();
const size_t AT_OEM = AT_BASEBOARD + BASEBOARD.size();

TEST_F(Smbios, FindsStructuresThroughEitherEntryPoint) {
  for (int kind : {3, 2}) {
    SCOPED_TRACE(testing::Message() << "entry point " << kind << ".x");
    for (const auto* guid : {&SMBIOS3_GUID, &SMBIOS2_GUID}) corvane::BS->InstallConfigurationTable(guid, nullptr);
    const UINT8* t = install_table(kind, TABLE);
    EXPECT_EQ(find(t, TABLE.size(), 0, 4), 0u);
    EXPECT_EQ(find(t, TABLE.size(), 1, 27), AT_SYSTEM);
    EXPECT_EQ(find(t, TABLE.size(), 2, 8), AT_BASEBOARD);  // after a structure with strings
    EXPECT_EQ(find(t, TABLE.size(), 11, 5), AT_OEM);        // after one without
    EXPECT_EQ(find(t, TABLE.size(), 1, 28), std::nullopt);  // shorter than asked for
    EXPECT_EQ(find(t, TABLE.size(), 3, 4), std::nullopt);
    EXPECT_EQ(find(t, TABLE.size(), 127, 4), std::nullopt);  // the end is no result
  }
}

TEST_F(Smbios, NoTable) {
  EXPECT_EQ(find(nullptr, 0, 1, 4), std::nullopt);
  // Some other configuration table only.
  install(efi_guid("8868e871-e4f1-11d3-bc22-0080c73c8881"), TABLE);
  EXPECT_EQ(find(nullptr, 0, 1, 4), std::nullopt);
}

TEST_F(Smbios, EntryPointChoice) {
  // The 3.x table holds a system structure only, the 2.x one an OEM
  // structure only: which one was walked shows in what is found.
  const bytes table3 = concat({SYSTEM, END});
  const bytes table2 = concat({OEM, END});
  enum class from { table3, table2, none };
  const struct {
    const char* name;
    std::optional<UINT8> length3;  // none: no 3.x entry point
    std::optional<UINT8> length2;
    std::string anchor3 = {};  // written over the anchor's first bytes when given
    std::string anchor2 = {};
    bool address3_zero = false;
    bool address2_zero = false;
    from walked;
  } cases[] = {
      {"both: only the 3.x table is walked", 0x18, 0x1f, {}, {}, false, false, from::table3},
      {"3.x only", 0x18, {}, {}, {}, false, false, from::table3},
      {"2.x only", {}, 0x1f, {}, {}, false, false, from::table2},
      {"2.x with the length of version 2.1", {}, 0x1e, {}, {}, false, false, from::table2},
      {"neither", {}, {}, {}, {}, false, false, from::none},
      {"3.x longer than known: 2.x", 0x1e, 0x1f, {}, {}, false, false, from::table2},
      {"3.x longer than known, alone", 0x19, {}, {}, {}, false, false, from::none},
      // Shorter than its table address field: that field is not read.
      {"3.x of 0x14 bytes: 2.x", 0x14, 0x1f, {}, {}, false, false, from::table2},
      {"3.x of 0x17 bytes: 2.x", 0x17, 0x1f, {}, {}, false, false, from::table2},
      {"3.x of 0x07 bytes, alone", 0x07, {}, {}, {}, false, false, from::none},
      {"2.x longer than known", {}, 0x20, {}, {}, false, false, from::none},
      {"2.x of 0x1b bytes", {}, 0x1b, {}, {}, false, false, from::none},
      {"2.x of 0x1c bytes", {}, 0x1c, {}, {}, false, false, from::table2},
      {"3.x anchor wrong: 2.x", 0x18, 0x1f, "_SM2_", {}, false, false, from::table2},
      {"3.x anchor of a 2.x entry point: 2.x", 0x18, 0x1f, "_SM_\0"s, {}, false, false, from::table2},
      {"2.x anchor wrong", {}, 0x1f, {}, "_SM3", false, false, from::none},
      // A usable 3.x entry point decides, even when its address is 0.
      {"3.x table at address 0", 0x18, 0x1f, {}, {}, true, false, from::none},
      {"2.x table at address 0", {}, 0x1f, {}, {}, false, true, from::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* guid : {&SMBIOS3_GUID, &SMBIOS2_GUID}) corvane::BS->InstallConfigurationTable(guid, nullptr);
    const UINT8* t3 = keep(table3);
    const UINT8* t2 = keep(table2);
    if (c.length3) {
      bytes ep = entry_point3(c.address3_zero ? nullptr : t3, UINT32(table3.size()), *c.length3);
      std::memcpy(ep.data(), c.anchor3.data(), std::min(c.anchor3.size(), ep.size()));
      install(SMBIOS3_GUID, ep);
    }
    if (c.length2) {
      bytes ep = entry_point2(c.address2_zero ? nullptr : t2, UINT16(table2.size()), *c.length2);
      std::memcpy(ep.data(), c.anchor2.data(), std::min(c.anchor2.size(), ep.size()));
      install(SMBIOS2_GUID, ep);
    }
    EXPECT_EQ(find(t3, table3.size(), 1, 27), c.walked == from::table3 ? std::optional<size_t>(0) : std::nullopt);
    EXPECT_EQ(find(t2, table2.size(), 11, 5), c.walked == from::table2 ? std::optional<size_t>(0) : std::nullopt);
  }
}

TEST_F(Smbios, EntryPointFieldsThatAreNotChecked) {
  // Checksums and the 2.x intermediate anchor are not looked at.
  const UINT8* t = keep(TABLE);
  bytes ep = entry_point2(t, UINT16(TABLE.size()));
  std::memcpy(ep.data() + 0x10, "_XYZ_", 5);
  ep[4] = 0, ep[0x15] = 0x33;
  install(SMBIOS2_GUID, ep);
  EXPECT_EQ(find(t, TABLE.size(), 11, 5), AT_OEM);
}

TEST_F(Smbios, OnlyTheFirstConfigurationTableEntryOfAGuidCounts) {
  const UINT8* t = keep(TABLE);
  const bytes good3 = entry_point3(t, UINT32(TABLE.size()));
  bytes bad3 = good3;
  bad3[0] = 'x';
  const struct {
    const char* name;
    std::vector<std::pair<EFI_GUID, const void*>> entries;
    bool found;
  } cases[] = {
      {"a wrong one, then a good one", {{SMBIOS3_GUID, keep(bad3)}, {SMBIOS3_GUID, keep(good3)}}, false},
      {"a null one, then a good one", {{SMBIOS3_GUID, nullptr}, {SMBIOS3_GUID, keep(good3)}}, false},
      {"a null 3.x one, then 2.x",
       {{SMBIOS3_GUID, nullptr}, {SMBIOS2_GUID, keep(entry_point2(t, UINT16(TABLE.size())))}}, true},
      {"a good one, then a wrong one", {{SMBIOS3_GUID, keep(good3)}, {SMBIOS3_GUID, keep(bad3)}}, true},
  };
  EFI_SYSTEM_TABLE* st = fw.system_table();
  const auto saved = std::make_pair(st->NumberOfTableEntries, st->ConfigurationTable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EFI_CONFIGURATION_TABLE> entries;
    for (const auto& [guid, table] : c.entries) entries.push_back({guid, const_cast<void*>(table)});
    st->NumberOfTableEntries = entries.size();
    st->ConfigurationTable = entries.data();
    EXPECT_EQ(find(t, TABLE.size(), 11, 5), c.found ? std::optional<size_t>(AT_OEM) : std::nullopt);
  }
  st->NumberOfTableEntries = saved.first;
  st->ConfigurationTable = saved.second;
}

TEST_F(Smbios, TruncatedEntryPointIsNotReadPast) {
  // The entry point ends where its length byte says, right before an
  // unmapped page: only its anchor and length byte may be read.
  const UINT8* t = keep(TABLE);
  for (UINT8 length = 7; length < 0x18; length++) {
    SCOPED_TRACE(testing::Message() << "3.x of " << unsigned(length) << " bytes");
    install(SMBIOS3_GUID, entry_point3(t, UINT32(TABLE.size()), length));
    EXPECT_EQ(find(t, TABLE.size(), 11, 5), std::nullopt);
  }
  corvane::BS->InstallConfigurationTable(&SMBIOS3_GUID, nullptr);
  for (UINT8 length = 6; length < 0x1c; length++) {
    SCOPED_TRACE(testing::Message() << "2.x of " << unsigned(length) << " bytes");
    install(SMBIOS2_GUID, entry_point2(t, UINT16(TABLE.size()), length));
    EXPECT_EQ(find(t, TABLE.size(), 11, 5), std::nullopt);
  }
}

TEST_F(Smbios, Walk) {
  const bytes oem = structure(11, 5, {"k=v"});
  const struct {
    const char* name;
    bytes table;
    UINT8 type;
    size_t min_length;
    std::optional<size_t> at;
    std::optional<size_t> size = std::nullopt;  // the table length given; the bytes' size by default
  } cases[] = {
      {"first structure", concat({oem, END}), 11, 5, 0},
      {"after a structure without strings", concat({structure(2, 8), oem, END}), 11, 5, 10},
      {"after strings", concat({structure(1, 8, {"ab", "c"}), oem, END}), 11, 5, 14},
      // An empty first string does not end the set; the next empty one does.
      {"after a string set starting with an empty string",
       concat({formatted(1, 8), raw("\0ab\0\0"s), oem, END}), 11, 5, 13},
      {"after an empty string set, no end structure", concat({structure(2, 8), oem}), 11, 5, 10},
      {"without an end structure", oem, 11, 5, 0},
      {"the minimum length is a minimum", concat({structure(11, 9, {"k=v"}), END}), 11, 5, 0},
      {"exactly the minimum length", concat({oem, END}), 11, 5, 0},
      {"the first of the type decides, though too short",
       concat({structure(1, 25, {"x"}), structure(1, 27, {"y"}), END}), 1, 27, std::nullopt},
      {"the first of the type decides, long enough",
       concat({structure(1, 27, {"x"}), structure(1, 30, {"y"}), END}), 1, 27, 0},
      {"the end structure first", concat({END, oem}), 11, 5, std::nullopt},
      {"the end structure before", concat({structure(1, 8), END, oem}), 11, 5, std::nullopt},
      {"an empty table", {}, 11, 5, std::nullopt},
      {"a table of 3 bytes", {11, 3, 0}, 11, 3, std::nullopt},
      {"a table of 4 bytes", {11, 4, 0, 0}, 11, 4, 0},
      {"the table length ends before the structure", concat({structure(1, 8), oem, END}), 11, 5, std::nullopt, 10},
      {"the table length ends inside the structure", concat({structure(1, 8), oem, END}), 11, 5, std::nullopt, 13},
      {"the table length ends right after the formatted area", concat({structure(1, 8), oem, END}), 11, 5, 10,
       15},
      // Malformed tables: every walk stops inside the table's length.
      {"a length past the table", {11, 9, 0, 0, 1, 0, 0, 0}, 11, 5, std::nullopt},
      {"a length past the table before the structure", concat({bytes{1, 200, 0, 0}, bytes(10, 0), oem}), 11, 5,
       std::nullopt},
      {"no string set after the formatted area", {1, 8, 0, 0, 0, 0, 0, 0}, 11, 5, std::nullopt},
      {"one byte of string set", {1, 8, 0, 0, 0, 0, 0, 0, 0}, 11, 5, std::nullopt},
      {"one byte of string set, not 0", {1, 8, 0, 0, 0, 0, 0, 0, 'x'}, 11, 5, std::nullopt},
      {"a last string without its 0 byte", concat({formatted(1, 8), raw("ab\0cd"s)}), 11, 5, std::nullopt},
      {"strings without the empty string that ends the set", concat({formatted(1, 8), raw("ab\0cd\0"s)}), 11, 5,
       std::nullopt},
      {"only an empty first string", concat({formatted(1, 8), raw("\0x"s)}), 11, 5, std::nullopt},
      {"a formatted length below the header", concat({bytes{1, 2, 0, 0, 0, 0}, oem, END}), 11, 5, std::nullopt},
      {"a formatted length of 0", concat({bytes{1, 0, 0, 0, 0, 0}, oem, END}), 11, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int kind : {3, 2}) {
      SCOPED_TRACE(testing::Message() << "entry point " << kind << ".x");
      const size_t size = c.size.value_or(c.table.size());
      // The guard follows the given length, so the walk cannot read beyond it.
      const bytes given(c.table.begin(), c.table.begin() + long(size));
      const UINT8* t = install_table(kind, given);
      EXPECT_EQ(find(t, size, c.type, c.min_length), c.at);
      corvane::BS->InstallConfigurationTable(kind == 3 ? &SMBIOS3_GUID : &SMBIOS2_GUID, nullptr);
    }
  }
}

TEST_F(Smbios, WalkIsBoundedByTheTableLengthNotTheBytesAfterIt) {
  // The bytes after the table's length would make a good structure.
  const bytes table = concat({structure(1, 8), structure(11, 5, {"k=v"}), END});
  const UINT8* t = install_table(3, table, 10);
  EXPECT_EQ(find(t, 10, 11, 5), std::nullopt);
}

TEST_F(Smbios, Strings) {
  const struct {
    const char* name;
    bytes s;  // the structure, then whatever follows in the table
    UINT8 number;
    std::optional<std::string> value;
    std::optional<size_t> left = std::nullopt;  // the structure's bytes by default
  } cases[] = {
      {"first", structure(1, 8, {"one", "two"}), 1, "one"},
      {"second", structure(1, 8, {"one", "two"}), 2, "two"},
      {"third of two", structure(1, 8, {"one", "two"}), 3, std::nullopt},
      {"number 0", structure(1, 8, {"one", "two"}), 0, std::nullopt},
      {"first of a set of two 0 bytes", structure(2, 8), 1, std::nullopt},
      {"strings start after the formatted area", structure(1, 12, {"one"}), 1, "one"},
      {"an empty first string ends the set", concat({formatted(1, 8), raw("\0ab\0\0"s)}), 1, std::nullopt},
      {"past an empty first string", concat({formatted(1, 8), raw("\0ab\0\0"s)}), 2, std::nullopt},
      {"the strings of the next structure are not this one's",
       concat({structure(1, 8, {"one"}), structure(2, 8, {"two"})}), 2, std::nullopt},
      {"a string cut by the table's end", structure(1, 8, {"one", "two"}), 2, std::nullopt, 8 + 4 + 2},
      {"the string's 0 byte as the table's last", structure(1, 8, {"one", "two"}), 2, "two", 8 + 4 + 4},
      {"nothing after the formatted area", structure(1, 8, {"one"}), 1, std::nullopt, 8},
      {"255th string", concat({formatted(1, 4), [] {
                                 bytes b;
                                 for (int i = 1; i <= 256; i++) {
                                   const std::string s = "s" + std::to_string(i);
                                   b.insert(b.end(), s.begin(), s.end());
                                   b.push_back(0);
                                 }
                                 b.push_back(0);
                                 return b;
                               }()}),
       255, "s255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t left = c.left.value_or(c.s.size());
    // The table ends after `left` bytes, right before the unmapped page.
    const UINT8* p = keep(bytes(c.s.begin(), c.s.begin() + long(left)));
    const auto* h = reinterpret_cast<const corvane::smbios_header*>(p);
    const char* s = corvane::smbios_get_string(h, c.number, left);
    EXPECT_EQ(s ? std::optional<std::string>(s) : std::nullopt, c.value);
    if (s) {
      // Inside the structure's string set, in place.
      EXPECT_GE(reinterpret_cast<const UINT8*>(s), p + h->length);
      EXPECT_LT(reinterpret_cast<const UINT8*>(s), p + left);
    }
  }
}

TEST_F(Smbios, StringsOfAFoundStructure) {
  const UINT8* t = install_table(2, TABLE);
  size_t left = 0;
  const auto* system = corvane::smbios_find_structure(1, 27, &left);
  ASSERT_NE(system, nullptr);
  const char* expected[] = {"Maker", "Product", "SKU", "Family"};
  for (UINT8 i = 1; i <= 4; i++) EXPECT_STREQ(corvane::smbios_get_string(system, i, left), expected[i - 1]);
  EXPECT_EQ(corvane::smbios_get_string(system, 5, left), nullptr);

  const auto* baseboard = corvane::smbios_find_structure(2, 8, &left);
  ASSERT_NE(baseboard, nullptr);
  EXPECT_EQ(reinterpret_cast<const UINT8*>(baseboard), t + AT_BASEBOARD);
  EXPECT_EQ(corvane::smbios_get_string(baseboard, 1, left), nullptr);
}

TEST_F(Smbios, StringOfLeftShorterThanTheStructureHalts) {
  const bytes s = structure(1, 8, {"one"});
  const UINT8* p = keep(s);
  corvane::asserting = false;
  try {
    corvane::smbios_get_string(reinterpret_cast<const corvane::smbios_header*>(p), 1, 7);
    ADD_FAILURE() << "no halt";
  } catch (const fake::halted&) {
    const std::string log = fw.console_text_utf8();
    EXPECT_NE(log.find("Assertion 'left >= header->length' failed at src/boot/smbios.cpp:"), std::string::npos)
        << log;
  }
}

}  // namespace
