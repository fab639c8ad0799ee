// The main flow of the boot stub and the command-line steps folded into it.
#pragma once

#include "boot/addon.h"
#include "boot/pe.h"

namespace corvane {

EFI_STATUS run(EFI_HANDLE image);

// Shell arguments or load options: the command line (or null) and the
// profile selected with a leading "@N" (0 when none was).
void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image, CHAR16** cmdline,
                       UINT32* ret_profile);
// A whole argument "@N" (decimal digits only, N <= 0xffffffff): true and
// *ret_profile = N; false leaves *ret_profile alone.
bool parse_profile_from_argument(const CHAR16* arg, UINT32* ret_profile);
// Load options starting "@N" followed by a space (0x20) or the end: true,
// *ret_profile = N and *cmdline replaced by the text after "@N " (the old
// string is freed). False leaves both alone.
bool parse_profile_from_cmdline(CHAR16** cmdline, UINT32* ret_profile);
// In place: leading and trailing blanks (units <= 0x20 and 0x7f) dropped,
// every inner blank unit written as one space. Null does nothing.
void cmdline_normalize(CHAR16* cmdline);
// Built-in ".cmdline" against the load options, Secure Boot and confidential VMs.
void settle_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector* sections,
                         CHAR16** cmdline, int* parameters_measured);
// Measures the add-ons' command line and appends it.
void cmdline_append_and_measure_addons(const CHAR16* addon_cmdline, CHAR16** cmdline, int* parameters_measured);
// Appends the SMBIOS command-line extension, outside confidential VMs.
void cmdline_append_smbios_extra(CHAR16** cmdline, int* parameters_measured);

}  // namespace corvane
