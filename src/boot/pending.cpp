// Operations of the main flow whose modules are not written yet. Each one
// does the least that keeps the flow's order and failure policy intact
// (nothing measured, nothing found, nothing installed); later work replaces
// every entry here with its real module and deletes it from this file.
#include "boot/addon.h"
#include "boot/file-util.h"
#include "boot/initrd.h"
#include "boot/pe.h"
#include "boot/stub.h"

namespace corvane {

// PENDING(add-ons).
EFI_STATUS load_addons(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, const char*, addon_lists*) {
  return EFI_SUCCESS;
}

}  // namespace corvane
