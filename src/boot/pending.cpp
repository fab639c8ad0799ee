// Operations of the main flow whose modules are not written yet. Each one
// does the least that keeps the flow's order and failure policy intact
// (nothing measured, nothing found, nothing installed); later work replaces
// every entry here with its real module and deletes it from this file.
#include "boot/addon.h"
#include "boot/console.h"
#include "boot/devicetree.h"
#include "boot/export-vars.h"
#include "boot/file-util.h"
#include "boot/initrd.h"
#include "boot/measure.h"
#include "boot/pe.h"
#include "boot/random-seed.h"
#include "boot/splash.h"
#include "boot/stub.h"
#include "boot/vorix.h"

namespace corvane {

// PENDING(pe): header checks and section lookup with profiles.
bool verify_pe(const void*, const void*, bool) { return true; }
EFI_STATUS pe_locate_profile_sections(const pe_section_header*, size_t, UINT32, uintptr_t, pe_section_vector*) {
  return EFI_UNSUPPORTED;
}

// PENDING(arguments): shell parameters, load options and "@N" profiles.
void process_arguments(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, CHAR16** ret_cmdline, UINT32* ret_profile) {
  *ret_cmdline = nullptr;
  *ret_profile = 0;
}
// PENDING(arguments): command-line settlement, add-on and SMBIOS extensions.
void settle_command_line(EFI_LOADED_IMAGE_PROTOCOL*, const pe_section_vector*, CHAR16**, int*) {}
void cmdline_append_and_measure_addons(const CHAR16*, CHAR16**, int*) {}
void cmdline_append_smbios_extra(CHAR16**, int*) {}

// PENDING(measurement): TPM and confidential-computing measurement.
EFI_STATUS tpm_log_ipl_event_narrow(UINT64, UINT64, const char*, bool* ret_measured) {
  *ret_measured = false;
  return EFI_SUCCESS;
}
EFI_STATUS tpm_log_tagged_event(UINT64, UINT64, UINT32, const CHAR16*, bool* ret_measured) {
  *ret_measured = false;
  return EFI_SUCCESS;
}

// PENDING(splash, console): splash screen and console mode.
void display_splash(EFI_LOADED_IMAGE_PROTOCOL*, const void*, size_t) {}
EFI_STATUS console_set_graphics_mode(bool) { return EFI_SUCCESS; }

// PENDING(random seed).
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL*) {}

// PENDING(add-ons, files).
EFI_STATUS load_addons(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, const char*, addon_lists*) {
  return EFI_SUCCESS;
}
CHAR16* image_extra_directory_path(const EFI_DEVICE_PATH_PROTOCOL*) { return nullptr; }

// PENDING(variables).
void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL*) {}
void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL*, UINT32) {}
void export_pcr_variables(int, int, int, int) {}

// PENDING(devicetree).
EFI_STATUS devicetree_install_from_memory(dt_install_record*, const void*, size_t) { return EFI_UNSUPPORTED; }

// PENDING(initrd assembly).
void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL*, iovec*, int*, int*, int*) {}
void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL*, const pe_section_vector*, iovec*) {}
void lookup_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL*, const pe_section_vector*, iovec*) {}
void build_initrd_list(const iovec*, const addon_lists*, initrd_list*, int*) {}
EFI_STATUS combine_initrds(const iovec* initrds, size_t n_initrds, iovec* ret_initrd, page_allocation* ret_pages) {
  *ret_pages = {};
  *ret_initrd = n_initrds == 1 ? initrds[0] : iovec{};
  return n_initrds <= 1 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// PENDING(kernel start).
EFI_STATUS vorix_exec(EFI_HANDLE, const CHAR16*, const iovec*, const iovec*) { return EFI_UNSUPPORTED; }

}  // namespace corvane
