/*
 * Gives access to the firmware's random number source, with the algorithm chosen by GUID.
 */
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

using EFI_RNG_ALGORITHM = EFI_GUID;

struct EFI_RNG_PROTOCOL {
  // algorithm_list_size is in bytes and is updated; too small a value yields EFI_BUFFER_TOO_SMALL.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* self, UINTN* algorithm_list_size, EFI_RNG_ALGORITHM* list);
  // A null algorithm asks for the firmware's default one.
  EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length,
                             UINT8* value);
};

static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);

EFI_DECLARE_GUID(EFI_RNG_PROTOCOL, "3152bca5-eade-433d-862e-c01cdc291f44");

inline constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_RAW = efi_guid("e43176d7-b6e8-4827-b784-7ffdc4b68561");
