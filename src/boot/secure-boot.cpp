#include "boot/secure-boot.h"

#include "boot/device-path-util.h"
#include "boot/file-util.h"
#include "boot/util.h"
#include "efi/protocols/shim-lock.h"
#include "efi/protocols/simple-file-system.h"

namespace corvane {

namespace {

// What one installation saved. Removal writes back only what was saved; a
// later installation starts by clearing everything.
struct {
  EFI_SECURITY_ARCH_PROTOCOL* security;
  EFI_SECURITY2_ARCH_PROTOCOL* security2;
  decltype(EFI_SECURITY_ARCH_PROTOCOL::FileAuthenticationState) original_hook;
  decltype(EFI_SECURITY2_ARCH_PROTOCOL::FileAuthentication) original_hook2;
  security_validator_t validator;
  const void* validator_context;
} security_override;

template <typename T>
T* locate(const EFI_GUID& guid) {
  void* interface = nullptr;
  if (BS->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T*>(interface);
}

// The whole file that path names: the volume is the handle whose path is
// the longest prefix of it, the file name is the rest rendered as text.
EFI_STATUS read_file_of_device_path(const EFI_DEVICE_PATH_PROTOCOL* path, void** ret_data, size_t* ret_size) {
  if (!path) return EFI_INVALID_PARAMETER;

  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE device = nullptr;
  const EFI_GUID file_system_guid = efi_guid_v<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>;
  EFI_STATUS err = BS->LocateDevicePath(&file_system_guid, &remaining, &device);
  if (err != EFI_SUCCESS) return err;

  EFI_FILE_PROTOCOL* root = nullptr;
  err = open_volume(device, &root);
  if (err != EFI_SUCCESS) return err;

  CHAR16* name = nullptr;
  err = device_path_to_str(remaining, &name);
  // No nodes after the volume's: there is no file to read.
  if (err == EFI_SUCCESS && (!name || name[0] == 0)) err = EFI_NOT_FOUND;

  char* contents = nullptr;
  size_t size = 0;
  if (err == EFI_SUCCESS) err = file_read(root, name, &contents, &size);

  free(name);
  if (root) (void)root->Close(root);
  if (err != EFI_SUCCESS) return err;

  *ret_data = contents;
  *ret_size = size;
  return EFI_SUCCESS;
}

}  // namespace

void hook_security_protocols(security_validator_t validator, const void* validator_context) {
  security_override.security = nullptr;
  security_override.security2 = nullptr;
  security_override.original_hook = nullptr;
  security_override.original_hook2 = nullptr;
  security_override.validator = validator;
  security_override.validator_context = validator_context;

  if (auto* security = locate<EFI_SECURITY_ARCH_PROTOCOL>(efi_guid_v<EFI_SECURITY_ARCH_PROTOCOL>)) {
    security_override.security = security;
    security_override.original_hook = security->FileAuthenticationState;
    security->FileAuthenticationState = security_hook;
  }

  if (auto* security2 = locate<EFI_SECURITY2_ARCH_PROTOCOL>(efi_guid_v<EFI_SECURITY2_ARCH_PROTOCOL>)) {
    security_override.security2 = security2;
    security_override.original_hook2 = security2->FileAuthentication;
    security2->FileAuthentication = security2_hook;
  }
}

void unhook_security_protocols() {
  if (security_override.original_hook)
    security_override.security->FileAuthenticationState = security_override.original_hook;
  if (security_override.original_hook2)
    security_override.security2->FileAuthentication = security_override.original_hook2;
}

#ifndef CORVANE_IMAGE
void reset_security_override() { security_override = {}; }
#endif

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL* self, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL* file) {
  STUB_ASSERT(security_override.validator);
  STUB_ASSERT(security_override.security);
  STUB_ASSERT(security_override.original_hook);

  if (security_override.validator(security_override.validator_context, file, nullptr, 0)) return EFI_SUCCESS;

  // The firmware's own function gets the interface it was saved from.
  return security_override.original_hook(security_override.security, authentication_status, file);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL* path,
                                 void* file_buffer, UINTN file_size, BOOLEAN boot_policy) {
  STUB_ASSERT(security_override.validator);
  STUB_ASSERT(security_override.security2);
  STUB_ASSERT(security_override.original_hook2);

  if (security_override.validator(security_override.validator_context, path, file_buffer, file_size))
    return EFI_SUCCESS;

  return security_override.original_hook2(security_override.security2, path, file_buffer, file_size, boot_policy);
}

bool verify_addon_with_shim_lock(const void* context, const EFI_DEVICE_PATH_PROTOCOL* path, const void* file_buffer,
                                 size_t file_size) {
  void* file_contents = nullptr;
  if (!file_buffer) {
    // The firmware asks by path alone: read the file it names.
    if (read_file_of_device_path(path, &file_contents, &file_size) != EFI_SUCCESS) return false;
    file_buffer = file_contents;
  }

  bool verified = false;
  // The loader's verifier takes a u32 size: a larger image cannot be handed
  // to it whole, and a verdict over a cut-off image would say nothing.
  if (file_size <= UINT32_MAX) {
    if (auto* shim_lock = locate<SHIM_LOCK_PROTOCOL>(efi_guid_v<SHIM_LOCK_PROTOCOL>))
      verified = shim_lock->shim_lock_verify(file_buffer, UINT32(file_size)) == EFI_SUCCESS;
  }

  free(file_contents);
  return verified;
}

}  // namespace corvane
