// ACPI RSDP and SRAT on the boot-protocol road (acpi.h).
#include "vorix/decompressor/acpi.h"

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/efi-info.h"
#include "vorix/decompressor/string.h"

namespace vorix {

const uint8_t* bios_low_memory;
memory_region immovable_regions[max_immovable_regions];

namespace {

// RSDP: signature, checksum over the first 20 bytes, revision, RSDT
// address, (revision 2) length, XSDT address, checksum over 36 bytes.
constexpr char rsdp_signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
constexpr size_t rsdp_v1_length = 20;
constexpr size_t rsdp_v2_length = 36;
constexpr size_t rsdp_revision_offset = 15;
constexpr size_t rsdp_rsdt_offset = 16;
constexpr size_t rsdp_xsdt_offset = 24;

// Every other table starts with a 36-byte header: signature, u32 length.
constexpr size_t table_header_length = 36;
constexpr size_t table_length_offset = 4;

// The SRAT: the header, 12 reserved bytes, then structures of {u8 type,
// u8 length, ...}. A memory affinity structure (type 1, 40 bytes) holds
// the base at 8, the length at 16 and the flags at 28.
constexpr size_t srat_structures_offset = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr size_t memory_affinity_length = 40;
constexpr uint32_t memory_affinity_hot_pluggable = 1u << 1;

// Value buffers of "acpi" and "acpi_rsdp" ("0x" and 16 digits fit).
constexpr int acpi_value_buffer = 10;
constexpr int acpi_rsdp_value_buffer = 19;

template <typename T>
T read_at(uint64_t address) {
  T value;
  memcpy(&value, reinterpret_cast<const void*>(uintptr_t(address)), sizeof(value));
  return value;
}

const uint8_t* low_memory(uint64_t physical) {
  if (bios_low_memory) return bios_low_memory + physical;
  return reinterpret_cast<const uint8_t*>(uintptr_t(physical));
}

uint8_t byte_sum(const uint8_t* bytes, uint64_t length) {
  uint8_t sum = 0;
  for (uint64_t i = 0; i < length; i++) sum = uint8_t(sum + bytes[i]);
  return sum;
}

// The first valid RSDP on a 16-byte boundary in [start, end) of low memory.
uint64_t scan_for_rsdp(uint64_t start, uint64_t end) {
  for (uint64_t at = start; at + rsdp_v1_length <= end; at += 16)
    if (acpi_rsdp_valid(low_memory(at))) return at;
  return 0;
}

uint64_t bios_search() {
  uint16_t segment;
  memcpy(&segment, low_memory(bios_ebda_segment_address), sizeof(segment));
  const uint64_t ebda = uint64_t(segment) << 4;
  if (ebda > 0x400) {
    if (const uint64_t found = scan_for_rsdp(ebda, ebda + bios_ebda_search_length)) return found;
  }
  return scan_for_rsdp(bios_area_start, bios_area_end);
}

// A table that starts with signature and whose bytes over its length sum to 0.
bool table_valid(uint64_t address, const char* signature, uint32_t min_length) {
  const auto* table = reinterpret_cast<const uint8_t*>(uintptr_t(address));
  if (memcmp(table, signature, 4) != 0) return false;
  const uint32_t length = read_at<uint32_t>(address + table_length_offset);
  return length >= min_length && byte_sum(table, length) == 0;
}

// The RSDP that "acpi_rsdp" names, else the page's; 0 when neither is set.
// A value that does not fit its buffer is refused rather than cut.
uint64_t rsdp_for_srat() {
  char value[acpi_rsdp_value_buffer];
  const int length = find_cmdline_value("acpi_rsdp", value, sizeof(value));
  uint64_t address = 0;
  if (length > 0 && length < int(sizeof(value)) && parse_unsigned_long_checked(value, 16, &address) == 0 && address)
    return address;
  const boot_parameter_page* page = current_boot_parameter_page;
  return page ? page->rsdp_address : 0;
}

// The SRAT through the root table that the RSDP (and "acpi=rsdt") selects.
uint64_t find_srat(uint64_t rsdp, bool force_rsdt) {
  const auto* pointer = reinterpret_cast<const uint8_t*>(uintptr_t(rsdp));
  if (!acpi_rsdp_valid(pointer)) return 0;
  const uint8_t revision = pointer[rsdp_revision_offset];
  const uint64_t xsdt = read_at<uint64_t>(rsdp + rsdp_xsdt_offset);
  const bool use_xsdt = !force_rsdt && revision > 1 && xsdt != 0;
  const uint64_t root = use_xsdt ? xsdt : read_at<uint32_t>(rsdp + rsdp_rsdt_offset);
  const uint32_t entry_size = use_xsdt ? 8 : 4;
  if (!root || !table_valid(root, use_xsdt ? "XSDT" : "RSDT", table_header_length + entry_size)) return 0;

  const uint32_t entries = (read_at<uint32_t>(root + table_length_offset) - table_header_length) / entry_size;
  for (uint32_t i = 0; i < entries; i++) {
    const uint64_t entry = root + table_header_length + uint64_t(i) * entry_size;
    const uint64_t table = use_xsdt ? read_at<uint64_t>(entry) : read_at<uint32_t>(entry);
    if (table && memcmp(reinterpret_cast<const void*>(uintptr_t(table)), "SRAT", 4) == 0) return table;
  }
  return 0;
}

}  // namespace

bool acpi_rsdp_valid(const uint8_t* candidate) {
  if (memcmp(candidate, rsdp_signature, sizeof(rsdp_signature)) != 0) return false;
  if (byte_sum(candidate, rsdp_v1_length) != 0) return false;
  return candidate[rsdp_revision_offset] <= 1 || byte_sum(candidate, rsdp_v2_length) == 0;
}

uint64_t find_acpi_rsdp() {
  const boot_parameter_page* page = current_boot_parameter_page;
  if (page->rsdp_address) return page->rsdp_address;
  if (efi_kind_from_boot_params(page) != efi_kind_none) {
    if (!efi_system_table_address(page)) halt_with_error("EFI support advertised, but unable to locate system table.");
    uint64_t array = 0;
    uint32_t count = 0;
    if (efi_config_table_location(page, &array, &count) != 0 || !array) halt_with_error("EFI config table not found.");
    if (const uint64_t found = efi_find_config_table(page, array, count, acpi_20_table_guid)) return found;
    if (const uint64_t found = efi_find_config_table(page, array, count, acpi_10_table_guid)) return found;
  }
  return bios_search();
}

uint32_t count_immovable_regions() {
  char acpi[acpi_value_buffer];
  const int acpi_length = find_cmdline_value("acpi", acpi, sizeof(acpi));
  if (acpi_length == 3 && memcmp(acpi, "off", 3) == 0) return 0;
  const bool force_rsdt = acpi_length == 4 && memcmp(acpi, "rsdt", 4) == 0;

  const uint64_t rsdp = rsdp_for_srat();
  if (!rsdp) return 0;
  const uint64_t srat = find_srat(rsdp, force_rsdt);
  if (!srat) return 0;

  const uint64_t end = srat + read_at<uint32_t>(srat + table_length_offset);
  uint32_t stored = 0;
  for (uint64_t at = srat + srat_structures_offset; at + 2 < end;) {
    const uint8_t type = read_at<uint8_t>(at);
    const uint8_t length = read_at<uint8_t>(at + 1);
    if (length == 0) return 0;
    // Only a whole memory affinity structure inside the table is read.
    if (type == srat_memory_affinity && length >= memory_affinity_length && at + memory_affinity_length <= end) {
      const uint64_t base = read_at<uint64_t>(at + 8);
      const uint64_t size = read_at<uint64_t>(at + 16);
      const uint32_t flags = read_at<uint32_t>(at + 28);
      if (!(flags & memory_affinity_hot_pluggable) && size) immovable_regions[stored++] = {base, size};
      if (stored == max_immovable_regions) return 0;
    }
    at += length;
  }
  return stored;
}

}  // namespace vorix
