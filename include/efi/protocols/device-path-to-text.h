// The firmware's rendering of device paths as text.
#pragma once

#include "efi/device-path.h"

// Both functions return a new pool string, or null when the firmware could
// not render. display_only asks for the short display form, allow_shortcuts
// for shortcut node names where the firmware knows them.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16*(EFIAPI* ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL* device_node, BOOLEAN display_only,
                                            BOOLEAN allow_shortcuts);
  CHAR16*(EFIAPI* ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL* device_path, BOOLEAN display_only,
                                            BOOLEAN allow_shortcuts);
};

static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == 8);
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);

EFI_DECLARE_GUID(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, "8b843e20-8132-4852-90cc-551a4e4a7f1c");
