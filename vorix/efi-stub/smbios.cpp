// SMBIOS through the firmware protocol.
#include "vorix/efi-stub/smbios.h"

#include "efi/protocols/smbios.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"

namespace vorix {

const uint8_t* smbios_find_record(uint8_t type) {
  static constexpr EFI_GUID smbios_guid = efi_guid_v<EFI_SMBIOS_PROTOCOL>;
  void* smbios = nullptr;
  if (efi_is_error(efi_locate_protocol(&smbios_guid, nullptr, &smbios))) return nullptr;
  uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
  const void* record = nullptr;
  if (efi_is_error(efi_smbios_get_next(smbios, &handle, &type, &record))) return nullptr;
  return static_cast<const uint8_t*>(record);
}

const char* smbios_record_string(const uint8_t* record, const uint8_t* field) {
  if (!record || *field == 0) return nullptr;
  const char* text = reinterpret_cast<const char*>(record + record[1]);
  for (uint8_t number = 1; number < *field; number++) {
    const size_t length = strlen(text);
    if (length == 0) return nullptr;
    text += length + 1;
  }
  // The empty string ends the set: the number lies past its end.
  return *text ? text : nullptr;
}

}  // namespace vorix
