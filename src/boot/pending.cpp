// Operations of the main flow whose modules are not written yet. Each one
// does the least that keeps the flow's order and failure policy intact
// (nothing measured, nothing found, nothing installed); later work replaces
// every entry here with its real module and deletes it from this file.
#include "boot/addon.h"
#include "boot/console.h"
#include "boot/devicetree.h"
#include "boot/file-util.h"
#include "boot/hwids.h"
#include "boot/initrd.h"
#include "boot/pe.h"
#include "boot/splash.h"
#include "boot/stub.h"
#include "boot/vorix-x86.h"

namespace corvane {

// PENDING(hardware IDs): no ".hwids" record matches and every ".dtbauto"
// blob is refused, so the lookup never takes one.
#ifndef CORVANE_IMAGE
hwid_match (*test_hwids_lookup)(const pe_section_header*, size_t, uintptr_t, size_t) = nullptr;
bool (*test_dtbauto_accept)(const void*, size_t, const void*, const hwid_record*) = nullptr;
#endif
hwid_match hwids_lookup(const pe_section_header* section_table, size_t n_section_table, uintptr_t validate_base,
                        size_t validate_size) {
#ifndef CORVANE_IMAGE
  if (test_hwids_lookup) return test_hwids_lookup(section_table, n_section_table, validate_base, validate_size);
#endif
  (void)section_table;
  (void)n_section_table;
  (void)validate_base;
  (void)validate_size;
  return {};
}
bool dtbauto_accept(const void* dtb, size_t dtb_size, const void* hwid_table, const hwid_record* device) {
#ifndef CORVANE_IMAGE
  if (test_dtbauto_accept) return test_dtbauto_accept(dtb, dtb_size, hwid_table, device);
#endif
  (void)dtb;
  (void)dtb_size;
  (void)hwid_table;
  (void)device;
  return false;
}

// PENDING(splash, console): splash screen and console mode.
void display_splash(EFI_LOADED_IMAGE_PROTOCOL*, const void*, size_t) {}
EFI_STATUS console_set_graphics_mode(bool) { return EFI_SUCCESS; }

// PENDING(devicetree).
EFI_STATUS devicetree_install_from_memory(dt_install_record*, const void*, size_t) { return EFI_UNSUPPORTED; }

// PENDING(handover): the boot-protocol handover road is not built; kernel
// images that need it are not started, and nothing is logged here.
EFI_STATUS vorix_exec_efi_handover(EFI_HANDLE, const CHAR16*, const iovec*, const iovec*, size_t) {
  return EFI_UNSUPPORTED;
}

}  // namespace corvane
