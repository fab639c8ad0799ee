// The UGA draw protocol, the graphics protocol before graphics output; only
// its resolution is read.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

struct EFI_UGA_DRAW_PROTOCOL {
  EFI_STATUS(EFIAPI* GetMode)(EFI_UGA_DRAW_PROTOCOL* self, UINT32* horizontal_resolution,
                              UINT32* vertical_resolution, UINT32* color_depth, UINT32* refresh_rate);
  void* SetMode;
  void* Blt;
};

static_assert(sizeof(EFI_UGA_DRAW_PROTOCOL) == 24);

EFI_DECLARE_GUID(EFI_UGA_DRAW_PROTOCOL, "982c298b-f4fa-41cb-b838-77aa688fb839");
