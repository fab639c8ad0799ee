// Apple firmware quirks.
#include "vorix/efi-stub/apple.h"

#include "efi/protocols/apple.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/setup-data.h"
#include "vorix/efi-stub/smbios.h"

namespace vorix {

namespace {

// Fixed-size texts: the image holds no pointer tables that would need
// relocating.
constexpr char apple_set_os_models[][16] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

bool model_is_listed(const char* product) {
  for (const auto& model : apple_set_os_models)
    if (strcmp(product, model) == 0) return true;
  return false;
}

}  // namespace

void collect_apple_properties(boot_parameter_page* page) {
  static constexpr EFI_GUID properties_guid = efi_guid_v<APPLE_PROPERTIES_PROTOCOL>;
  void* properties = nullptr;
  if (efi_is_error(efi_locate_protocol(&properties_guid, nullptr, &properties))) return;
  if (efi_apple_properties_version(properties) != APPLE_PROPERTIES_PROTOCOL_VERSION) {
    stub_log(LOG_ERROR "ERROR: Unsupported properties proto version\n");
    return;
  }
  uint32_t size = 0;
  (void)efi_apple_properties_get_all(properties, nullptr, &size);
  if (size == 0) return;

  for (;;) {
    void* memory = nullptr;
    if (efi_is_error(efi_allocate_pool(EfiLoaderData, uint64_t(size) + sizeof(setup_data_record), &memory))) {
      stub_log(LOG_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    auto* record = static_cast<setup_data_record*>(memory);
    const EFI_STATUS status = efi_apple_properties_get_all(properties, record->data, &size);
    if (status == EFI_BUFFER_TOO_SMALL) {
      efi_free_pool(record);
      continue;
    }
    // Only properties the firmware actually delivered reach the kernel.
    if (efi_is_error(status)) {
      efi_free_pool(record);
      return;
    }
    record->type = setup_data_apple_properties;
    record->length = size;
    setup_data_tail(page).append(record);
    return;
  }
}

void apple_set_os_for_models() {
  const uint8_t* record = smbios_find_record(smbios_type_system_information);
  if (!record || record[1] <= smbios_system_product_name_field) return;
  const char* product = smbios_record_string(record, record + smbios_system_product_name_field);
  if (!product || !model_is_listed(product)) return;

  static constexpr EFI_GUID set_os_guid = efi_guid_v<APPLE_SET_OS_PROTOCOL>;
  void* set_os = nullptr;
  if (efi_is_error(efi_locate_protocol(&set_os_guid, nullptr, &set_os))) return;
  const uint64_t version = efi_apple_set_os_version(set_os);
  if (version >= 2 && efi_is_error(efi_apple_set_os_vendor(set_os, "Apple Inc.")))
    stub_log(LOG_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (version >= 1 && efi_is_error(efi_apple_set_os_version_text(set_os, "Mac OS X 10.9")))
    stub_log(LOG_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace vorix
