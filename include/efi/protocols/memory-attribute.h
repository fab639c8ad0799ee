// The memory attribute protocol: read, set and clear the paging attributes
// (EFI_MEMORY_RO, EFI_MEMORY_XP, EFI_MEMORY_RP) of a page-aligned range.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                          UINT64 length, UINT64* attributes);
  EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                          UINT64 length, UINT64 attributes);
  EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base_address,
                                            UINT64 length, UINT64 attributes);
};

static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);

EFI_DECLARE_GUID(EFI_MEMORY_ATTRIBUTE_PROTOCOL, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189");
