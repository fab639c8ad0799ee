// The firmware's parsing of device paths from text.
#pragma once

#include "efi/device-path.h"

// Both return a new pool device path (freed by the caller), or null.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDeviceNode)(const CHAR16* text_device_node);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16* text_device_path);
};

static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 8);
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16);

EFI_DECLARE_GUID(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, "05c99a21-c70f-4ad2-8a5f-35df3343f51e");
