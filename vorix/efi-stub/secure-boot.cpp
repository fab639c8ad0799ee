// The Secure Boot state from the firmware's variables.
#include "vorix/efi-stub/secure-boot.h"

#include "efi/protocols/shim-lock.h"
#include "vorix/boot/boot-params.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"

namespace vorix {

uint8_t determine_secure_boot_mode() {
  uint8_t secure_boot = 0;
  UINTN size = sizeof(secure_boot);
  const EFI_STATUS status = efi_get_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (efi_is_error(status)) {
    stub_log(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_unknown;
  }

  uint8_t setup_mode = 0;
  size = sizeof(setup_mode);
  (void)efi_get_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  // The first-stage loader's own switch: only its volatile copy, which it
  // sets itself, counts.
  static constexpr EFI_GUID shim_guid = efi_guid_v<SHIM_LOCK_PROTOCOL>;
  uint8_t mok_state = 0;
  uint32_t attributes = 0;
  size = sizeof(mok_state);
  if (efi_get_variable(u"MokSBStateRT", &shim_guid, &attributes, &size, &mok_state) == EFI_SUCCESS &&
      !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return secure_boot_disabled;

  stub_log(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}

}  // namespace vorix
