/*
 * Describes a running image to itself and to others: where it was loaded from, where it lies in
 * memory and which options it was given.
 */
#pragma once

#include "efi/device-path.h"
#include "efi/memory.h"
#include "efi/status.h"

struct EFI_SYSTEM_TABLE;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // Four bytes of padding follow, which puts LoadOptions at 56. Bound reads by this size, since
  // the options need not end in a NUL.
  UINT32 LoadOptionsSize;  // in bytes
  void* LoadOptions;
  void* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE image_handle);
};

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

EFI_DECLARE_GUID(EFI_LOADED_IMAGE_PROTOCOL, "5b1b31a1-9562-11d2-8e3f-00a0c969723b");
