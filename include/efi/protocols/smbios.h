// The firmware's SMBIOS protocol (Platform Initialization): structures one
// at a time, without walking the table.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;

// The header of every SMBIOS structure; the string set follows the
// formatted area, which is Length bytes long, header included.
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;
  EFI_SMBIOS_HANDLE Handle;
};

static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

// The handle value that starts a search.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

struct EFI_SMBIOS_PROTOCOL {
  void* Add;
  void* UpdateString;
  void* Remove;
  // The next structure after *handle (of type *type when type is not null).
  EFI_STATUS(EFIAPI* GetNext)(const EFI_SMBIOS_PROTOCOL* self, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                              EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer_handle);
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};

static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);
static_assert(sizeof(EFI_SMBIOS_PROTOCOL) == 40);

EFI_DECLARE_GUID(EFI_SMBIOS_PROTOCOL, "03583ff6-cb36-4940-947e-b9b39f4afaf7");
