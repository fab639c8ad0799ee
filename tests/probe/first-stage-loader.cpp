// A first-stage loader of our own for the Secure Boot tests: signed with
// the enrolled test key, it starts as the removable-media boot program,
// installs a verification protocol of the kind such loaders offer to the
// stages after them, and then loads and starts the boot image
// \EFI\corvane\corvane.efi from its own volume.
//
// Its verifier trusts exactly the images that carry the bytes of
// TRUSTED_MARKER, whatever their signature, and says so on the console:
//
//   first-stage: protocol installed
//   first-stage: verify size=<bytes> trusted|refused
//   first-stage: start=<status>      only when the boot image returns
#include <stdarg.h>

#include "boot/device-path-util.h"
#include "boot/printf.h"
#include "boot/util.h"
#include "efi/efi.h"
#include "efi/protocols/shim-lock.h"

namespace corvane {

namespace {

constexpr char TRUSTED_MARKER[] = "first-stage-trusted-addon";
constexpr size_t TRUSTED_MARKER_SIZE = sizeof(TRUSTED_MARKER) - 1;
constexpr const CHAR16* BOOT_IMAGE = u"\\EFI\\corvane\\corvane.efi";

void say(EFI_STATUS status, const char* format, ...) {
  ST->ConOut->OutputString(ST->ConOut, u"first-stage: ");
  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);
  ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

bool holds_marker(const UINT8* buffer, UINT32 size) {
  for (UINT32 i = 0; i + TRUSTED_MARKER_SIZE <= size; i++)
    if (memcmp(buffer + i, TRUSTED_MARKER, TRUSTED_MARKER_SIZE) == 0) return true;
  return false;
}

EFI_STATUS SHIM_LOCK_API verify(const void* buffer, UINT32 size) {
  const bool trusted = buffer && holds_marker(static_cast<const UINT8*>(buffer), size);
  say(EFI_SUCCESS, "verify size=%u %s", unsigned(size), trusted ? "trusted" : "refused");
  return trusted ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// Lives as long as this image, which outlasts the boot image it starts.
SHIM_LOCK_PROTOCOL verification = {verify};

EFI_STATUS run(EFI_HANDLE image) {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = efi_guid_v<SHIM_LOCK_PROTOCOL>;
  EFI_STATUS err = BS->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &verification);
  if (err != EFI_SUCCESS) return say(err, "protocol=error (%m)"), err;
  say(EFI_SUCCESS, "protocol installed");

  EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
  EFI_GUID loaded_image_guid = efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>;
  err = BS->HandleProtocol(image, &loaded_image_guid, reinterpret_cast<void**>(&loaded_image));
  if (err != EFI_SUCCESS) return say(err, "loaded-image=error (%m)"), err;

  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  err = make_file_device_path(loaded_image->DeviceHandle, BOOT_IMAGE, &path);
  if (err != EFI_SUCCESS) return say(err, "path=error (%m)"), err;

  EFI_HANDLE boot_image = nullptr;
  err = BS->LoadImage(false, image, path, nullptr, 0, &boot_image);
  free(path);
  if (err != EFI_SUCCESS) return say(err, "load=error (%m)"), err;
  err = BS->StartImage(boot_image, nullptr, nullptr);
  say(err, "start=%m");
  return err;
}

}  // namespace

extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI first_stage_entry(EFI_HANDLE image,
                                                                                    EFI_SYSTEM_TABLE* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  stack_guard_init();
  return run(image);
}

}  // namespace corvane
