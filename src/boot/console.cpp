// Switching the firmware console between its text and graphics screens,
// where it has a console-control protocol.
#include "boot/console.h"

#include "boot/log.h"
#include "boot/util.h"
#include "efi/protocols/console-control.h"

namespace corvane {

EFI_STATUS console_set_graphics_mode(bool graphics) {
  EFI_GUID guid = efi_guid_v<EFI_CONSOLE_CONTROL_PROTOCOL>;
  EFI_CONSOLE_CONTROL_PROTOCOL* control = nullptr;
  EFI_STATUS err = BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&control));
  // A console without modes needs no switch.
  if (err == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (err != EFI_SUCCESS) return err;
  if (!control) return EFI_SUCCESS;

  EFI_CONSOLE_CONTROL_SCREEN_MODE current;
  BOOLEAN graphics_exists = false, std_in_locked = false;
  err = control->GetMode(control, &current, &graphics_exists, &std_in_locked);
  if (err != EFI_SUCCESS) return err;

  const EFI_CONSOLE_CONTROL_SCREEN_MODE wanted =
      graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
  if (current == wanted) return EFI_SUCCESS;

  // The messages so far are read before the screen changes.
  log_reading_pause();
  err = control->SetMode(control, wanted);
  (void)ST->ConOut->EnableCursor(ST->ConOut, false);
  return err;
}

}  // namespace corvane
