// Protocols of Apple firmware: the device-properties store and the
// announcement of the operating system to be booted.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

struct APPLE_PROPERTIES_PROTOCOL {
  UINTN Version;
  void* Get;
  void* Set;
  void* Del;
  // All properties in one buffer; *size in bytes (the size needed after
  // EFI_BUFFER_TOO_SMALL).
  EFI_STATUS(EFIAPI* GetAll)(APPLE_PROPERTIES_PROTOCOL* self, void* buffer, UINT32* size);
};

static_assert(offsetof(APPLE_PROPERTIES_PROTOCOL, GetAll) == 32);
static_assert(sizeof(APPLE_PROPERTIES_PROTOCOL) == 40);

EFI_DECLARE_GUID(APPLE_PROPERTIES_PROTOCOL, "91bd12fe-f6c3-44fb-a5b7-5122ab303ae0");

inline constexpr UINTN APPLE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

struct APPLE_SET_OS_PROTOCOL {
  UINT64 Version;
  EFI_STATUS(EFIAPI* SetOsVersion)(const CHAR8* version);
  EFI_STATUS(EFIAPI* SetOsVendor)(const CHAR8* vendor);
};

static_assert(offsetof(APPLE_SET_OS_PROTOCOL, SetOsVersion) == 8);
static_assert(offsetof(APPLE_SET_OS_PROTOCOL, SetOsVendor) == 16);
static_assert(sizeof(APPLE_SET_OS_PROTOCOL) == 24);

EFI_DECLARE_GUID(APPLE_SET_OS_PROTOCOL, "c5c5da95-7d5c-45e6-b2f1-3fd52bb10077");
