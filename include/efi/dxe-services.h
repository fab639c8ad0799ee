// The DXE services table (a configuration table of PI firmware): the
// global coherency domain's memory-space services. Only the two functions
// that our code calls have typed pointers; the others keep their slots.
#pragma once

#include <stddef.h>

#include "efi/guid.h"
#include "efi/status.h"
#include "efi/table-header.h"

inline constexpr UINT64 EFI_DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"

enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeUnaccepted = 6,
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);

struct EFI_DXE_SERVICES_TABLE {
  EFI_TABLE_HEADER Hdr;
  void* AddMemorySpace;
  void* AllocateMemorySpace;
  void* FreeMemorySpace;
  void* RemoveMemorySpace;
  EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS base_address,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
  EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS base_address, UINT64 length, UINT64 attributes);
  void* GetMemorySpaceMap;
  void* AddIoSpace;
  void* AllocateIoSpace;
  void* FreeIoSpace;
  void* RemoveIoSpace;
  void* GetIoSpaceDescriptor;
  void* GetIoSpaceMap;
  void* Dispatch;
  void* Schedule;
  void* Trust;
  void* ProcessFirmwareVolume;
  void* SetMemorySpaceCapabilities;
};

static_assert(offsetof(EFI_DXE_SERVICES_TABLE, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(EFI_DXE_SERVICES_TABLE, SetMemorySpaceAttributes) == 64);
static_assert(sizeof(EFI_DXE_SERVICES_TABLE) == 168);

EFI_DECLARE_GUID(EFI_DXE_SERVICES_TABLE, "05ad34ba-6f02-4214-952e-4da0398e2bb9");
