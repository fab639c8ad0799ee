// The devicetree fixup protocol: firmware adjusts a flattened devicetree
// (memory reservations, its own fixups) in the buffer it is given.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

inline constexpr UINT32 EFI_DT_APPLY_FIXUPS = 1;
inline constexpr UINT32 EFI_DT_RESERVE_MEMORY = 2;

struct EFI_DT_FIXUP_PROTOCOL {
  UINT64 Revision;
  // *buffer_size is the room at blob; EFI_BUFFER_TOO_SMALL stores the
  // room the firmware needs there.
  EFI_STATUS(EFIAPI* Fixup)(EFI_DT_FIXUP_PROTOCOL* self, void* blob, UINTN* buffer_size, UINT32 flags);
};

static_assert(offsetof(EFI_DT_FIXUP_PROTOCOL, Fixup) == 8);
static_assert(sizeof(EFI_DT_FIXUP_PROTOCOL) == 16);

EFI_DECLARE_GUID(EFI_DT_FIXUP_PROTOCOL, "e617d64c-fe08-46da-f4dc-bbd5870c7300");
