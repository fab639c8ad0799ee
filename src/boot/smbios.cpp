#include "boot/smbios.h"

#include "boot/confidential-vm.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

namespace {

constexpr EFI_GUID SMBIOS3_TABLE_GUID = efi_guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
constexpr EFI_GUID SMBIOS_TABLE_GUID = efi_guid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");

constexpr UINT8 SMBIOS_TYPE_END_OF_TABLE = 127;

// The 64-bit entry point of SMBIOS 3.x.
struct __attribute__((packed)) smbios3_entry_point {
  UINT8 anchor[5];  // "_SM3_"
  UINT8 checksum;
  UINT8 length;
  UINT8 major_version;
  UINT8 minor_version;
  UINT8 docrev;
  UINT8 revision;
  UINT8 reserved;
  UINT32 table_max_size;
  UINT64 table_address;
};

static_assert(offsetof(smbios3_entry_point, length) == 6);
static_assert(offsetof(smbios3_entry_point, table_max_size) == 0x0c);
static_assert(offsetof(smbios3_entry_point, table_address) == 0x10);
static_assert(sizeof(smbios3_entry_point) == 0x18);

// The 32-bit entry point of SMBIOS 2.x.
struct __attribute__((packed)) smbios_entry_point {
  UINT8 anchor[4];  // "_SM_"
  UINT8 checksum;
  UINT8 length;
  UINT8 major_version;
  UINT8 minor_version;
  UINT16 max_structure_size;
  UINT8 revision;
  UINT8 formatted_area[5];
  UINT8 intermediate_anchor[5];  // "_DMI_"
  UINT8 intermediate_checksum;
  UINT16 table_length;
  UINT32 table_address;
  UINT16 number_of_structures;
  UINT8 bcd_revision;
};

static_assert(offsetof(smbios_entry_point, length) == 5);
static_assert(offsetof(smbios_entry_point, table_length) == 0x16);
static_assert(offsetof(smbios_entry_point, table_address) == 0x18);
static_assert(sizeof(smbios_entry_point) == 0x1f);

// The bytes of each entry point that are read, and so the least length an
// entry point must claim before its fields are believed; the entry point
// lies in memory its host chose, so nothing past its own length is read.
constexpr size_t SMBIOS3_FIELDS_READ = offsetof(smbios3_entry_point, table_address) + sizeof(UINT64);
constexpr size_t SMBIOS_FIELDS_READ = offsetof(smbios_entry_point, table_address) + sizeof(UINT32);
// The longest entry point of each kind that is known.
constexpr size_t SMBIOS3_MAX_LENGTH = 0x18;
constexpr size_t SMBIOS_MAX_LENGTH = 0x1f;

// The vendor table of the first configuration-table entry with this GUID.
const void* find_configuration_table(const EFI_GUID& guid) {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == guid) return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// The structure table's address and length from the 3.x entry point, else
// from the 2.x one. False when neither is usable.
bool find_structure_table(const UINT8** ret_table, size_t* ret_size) {
  const auto* ep3 = static_cast<const smbios3_entry_point*>(find_configuration_table(SMBIOS3_TABLE_GUID));
  if (ep3 && memcmp(ep3->anchor, "_SM3_", sizeof(ep3->anchor)) == 0 && ep3->length >= SMBIOS3_FIELDS_READ &&
      ep3->length <= SMBIOS3_MAX_LENGTH) {
    *ret_table = static_cast<const UINT8*>(PHYSICAL_ADDRESS_TO_POINTER(ep3->table_address));
    *ret_size = ep3->table_max_size;
    return true;
  }

  const auto* ep = static_cast<const smbios_entry_point*>(find_configuration_table(SMBIOS_TABLE_GUID));
  if (ep && memcmp(ep->anchor, "_SM_", sizeof(ep->anchor)) == 0 && ep->length >= SMBIOS_FIELDS_READ &&
      ep->length <= SMBIOS_MAX_LENGTH) {
    *ret_table = static_cast<const UINT8*>(PHYSICAL_ADDRESS_TO_POINTER(ep->table_address));
    *ret_size = ep->table_length;
    return true;
  }

  return false;
}

// Steps *p over the string set that starts there. False when the set does
// not end inside the *left bytes that remain.
bool skip_string_set(const UINT8** p, size_t* left) {
  // A set without strings is two 0 bytes; one byte cannot hold any set.
  if (*left < 2) return false;
  if ((*p)[0] == 0 && (*p)[1] == 0) {
    *p += 2;
    *left -= 2;
    return true;
  }

  // Strings up to the empty one that ends the set; an empty first string
  // is stepped over as a string (its 0 byte is not followed by another).
  bool first = true;
  for (;;) {
    const auto* nul = static_cast<const UINT8*>(memchr(*p, 0, *left));
    if (!nul) return false;
    const size_t len = size_t(nul - *p);
    *p += len + 1;
    *left -= len + 1;
    if (len == 0 && !first) return true;
    first = false;
  }
}

}  // namespace

const smbios_header* smbios_find_structure(UINT8 type, size_t min_length, size_t* ret_left) {
  const UINT8* p = nullptr;
  size_t left = 0;
  if (!find_structure_table(&p, &left) || !p) left = 0;

  // The end structure ends the walk, but only the table's length bounds
  // it: the table comes from whoever built the machine, end or no end.
  while (left >= sizeof(smbios_header)) {
    const auto* header = reinterpret_cast<const smbios_header*>(p);
    if (header->type == SMBIOS_TYPE_END_OF_TABLE) break;
    // A formatted area shorter than the header, or longer than the table.
    if (header->length < sizeof(smbios_header) || header->length > left) break;

    if (header->type == type) {
      if (header->length < min_length) break;
      if (ret_left) *ret_left = left;
      return header;
    }

    p += header->length;
    left -= header->length;
    if (!skip_string_set(&p, &left)) break;
  }

  if (ret_left) *ret_left = 0;
  return nullptr;
}

const char* smbios_get_string(const smbios_header* header, UINT8 number, size_t left) {
  STUB_ASSERT(left >= header->length);

  if (number == 0) return nullptr;
  const char* s = reinterpret_cast<const char*>(header) + header->length;
  size_t n = left - header->length;
  for (size_t i = 1;; i++) {
    // A string not ended inside the table is not read.
    const auto* nul = static_cast<const char*>(memchr(s, 0, n));
    if (!nul) return nullptr;
    const size_t len = size_t(nul - s);
    // An empty string ends the set.
    if (len == 0) return nullptr;
    if (i == number) return s;
    s = nul + 1;
    n -= len + 1;
  }
}

const char* smbios_find_oem_string(const char* name) {
  STUB_ASSERT(name);

  // The SMBIOS table of a confidential VM comes from its untrusted host.
  if (running_in_confidential_vm()) return nullptr;

  size_t left = 0;
  const auto* type11 = reinterpret_cast<const smbios_table_type11*>(
      smbios_find_structure(SMBIOS_TYPE_OEM_STRINGS, sizeof(smbios_table_type11), &left));
  if (!type11) return nullptr;
  STUB_ASSERT(left >= type11->header.length);

  // The strings begin where the structure's formatted area ends, which is
  // its length field, not a fixed offset: a longer formatted area puts them
  // further on.
  const size_t name_len = strlen8(name);
  const char* s = reinterpret_cast<const char*>(type11) + type11->header.length;
  size_t n = left - type11->header.length;
  while (n > 0) {
    // A string whose NUL lies past the table's end is not read.
    const auto* nul = static_cast<const char*>(memchr(s, 0, n));
    if (!nul) break;
    const size_t len = size_t(nul - s);
    // An empty string ends the string set.
    if (len == 0) break;

    if (len > name_len && str8_compare_n(s, name, name_len) == 0 && s[name_len] == '=') return s + name_len + 1;

    s = nul + 1;
    n -= len + 1;
  }

  return nullptr;
}

}  // namespace corvane
