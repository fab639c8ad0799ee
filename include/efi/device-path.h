// The generic device-path node header. Node layouts of particular types live
// with the code that builds or reads them.
#pragma once

#include "efi/guid.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian u16, header included; not aligned
};

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

EFI_DECLARE_GUID(EFI_DEVICE_PATH_PROTOCOL, "09576e91-6d3f-11d2-8e39-00a0c969723b");

enum : UINT8 {
  HARDWARE_DEVICE_PATH = 0x01,
  ACPI_DEVICE_PATH = 0x02,
  MESSAGING_DEVICE_PATH = 0x03,
  MEDIA_DEVICE_PATH = 0x04,
  BBS_DEVICE_PATH = 0x05,
  END_DEVICE_PATH_TYPE = 0x7f,
};

enum : UINT8 {
  END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01,
  END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff,
};
