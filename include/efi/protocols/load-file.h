// A handle's "load a file" service: the caller asks for the size with a
// null buffer, then for the bytes with a buffer of that size.
#pragma once

#include "efi/device-path.h"
#include "efi/status.h"

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                               BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
};

static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);

EFI_DECLARE_GUID(EFI_LOAD_FILE2_PROTOCOL, "4006c0c1-fcb3-403e-996d-4a6c8724e06d");
