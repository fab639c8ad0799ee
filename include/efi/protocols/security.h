// The firmware's image verification, as LoadImage consults it: two
// architectural protocols of one function each.
#pragma once

#include "efi/device-path.h"
#include "efi/status.h"

// Asked about an image by its device path alone, with the authentication
// status of the file's source.
struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthenticationState)(const EFI_SECURITY_ARCH_PROTOCOL* self, UINT32 authentication_status,
                                              const EFI_DEVICE_PATH_PROTOCOL* file);
};

static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

EFI_DECLARE_GUID(EFI_SECURITY_ARCH_PROTOCOL, "a46423e3-4617-49f1-b9ff-d1bfa9115839");

// Asked about an image with its device path and, when the image is in
// memory, its bytes.
struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthentication)(const EFI_SECURITY2_ARCH_PROTOCOL* self,
                                         const EFI_DEVICE_PATH_PROTOCOL* device_path, void* file_buffer,
                                         UINTN file_size, BOOLEAN boot_policy);
};

static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);

EFI_DECLARE_GUID(EFI_SECURITY2_ARCH_PROTOCOL, "94ab2f58-1438-4ef1-9152-18941a3a0e68");
