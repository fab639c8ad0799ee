// The console-control protocol: switches a firmware console between its
// text and its graphics screen.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
  EfiConsoleControlScreenText = 0,
  EfiConsoleControlScreenGraphics = 1,
  EfiConsoleControlScreenMaxValue = 2,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
  EFI_STATUS(EFIAPI* GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL* self, EFI_CONSOLE_CONTROL_SCREEN_MODE* mode,
                              BOOLEAN* graphics_exists, BOOLEAN* std_in_locked);
  EFI_STATUS(EFIAPI* SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL* self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
  void* LockStdIn;  // not called here
};

static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, SetMode) == 8);
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 24);

EFI_DECLARE_GUID(EFI_CONSOLE_CONTROL_PROTOCOL, "f42f7782-012e-4c12-9956-49f94304f721");
