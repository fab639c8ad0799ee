// EFI information on the boot-protocol road (efi-info.h).
#include "vorix/decompressor/efi-info.h"

#include "efi/system-table.h"
#include "vorix/decompressor/setup-data-chain.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/efi-tables-32.h"

namespace vorix {

namespace {

constexpr int error_invalid = -22;

template <typename T>
const T* at(uint64_t address) {
  return reinterpret_cast<const T*>(uintptr_t(address));
}

// The efi_tables record's replacement array; 0 when the first such record
// names none (a later one is not looked at).
uint64_t efi_tables_override(const boot_parameter_page* page) {
  setup_data_walk walk(page);
  while (const setup_data_record* record = walk.next()) {
    if (record->type != setup_data_efi_tables) continue;
    if (record->length < setup_data_efi_tables_config_table_offset + sizeof(uint64_t)) return 0;
    uint64_t array;
    memcpy(&array, record->data + setup_data_efi_tables_config_table_offset, sizeof(array));
    return array;
  }
  return 0;
}

}  // namespace

efi_kind efi_kind_from_boot_params(const boot_parameter_page* page) {
  const char* signature = page->efi_info.loader_signature;
  if (memcmp(signature, efi_loader_signature_64, 4) == 0) return efi_kind_64bit;
  if (memcmp(signature, efi_loader_signature_32, 4) == 0) return efi_kind_32bit;
  return efi_kind_none;
}

uint64_t efi_system_table_address(const boot_parameter_page* page) {
  return uint64_t(page->efi_info.system_table_high) << 32 | page->efi_info.system_table_low;
}

int efi_config_table_location(const boot_parameter_page* page, uint64_t* array, uint32_t* count) {
  const uint64_t system_table = efi_system_table_address(page);
  if (!array || !count || !system_table) return error_invalid;
  switch (efi_kind_from_boot_params(page)) {
    case efi_kind_64bit: {
      const auto* table = at<EFI_SYSTEM_TABLE>(system_table);
      const uint64_t override = efi_tables_override(page);
      *array = override ? override : uint64_t(uintptr_t(table->ConfigurationTable));
      *count = uint32_t(table->NumberOfTableEntries);
      return 0;
    }
    case efi_kind_32bit: {
      const auto* table = at<efi_system_table_32>(system_table);
      *array = table->ConfigurationTable;
      *count = table->NumberOfTableEntries;
      return 0;
    }
    case efi_kind_none:
      break;
  }
  return error_invalid;
}

uint64_t efi_find_config_table(const boot_parameter_page* page, uint64_t array, uint32_t count, const EFI_GUID& guid) {
  const efi_kind kind = efi_kind_from_boot_params(page);
  if (kind == efi_kind_none || count == 0) return 0;
  for (uint32_t i = 0; i < count; i++) {
    if (kind == efi_kind_64bit) {
      const auto* entry = at<EFI_CONFIGURATION_TABLE>(array) + i;
      if (memcmp(&entry->VendorGuid, &guid, sizeof(guid)) == 0) return uint64_t(uintptr_t(entry->VendorTable));
    } else {
      const auto* entry = at<efi_configuration_table_32>(array) + i;
      if (memcmp(&entry->VendorGuid, &guid, sizeof(guid)) == 0) return entry->VendorTable;
    }
  }
  return 0;
}

}  // namespace vorix
