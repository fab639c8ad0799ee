// Quirks of Apple firmware: its device properties for the kernel proper,
// and the operating system announced to the firmware of some MacBook Pro
// models (which then leave the integrated graphics switched on).
#pragma once

#include "vorix/boot/boot-params.h"

namespace vorix {

// Appends at most one apple_properties setup-data record.
void collect_apple_properties(boot_parameter_page* page);

// Announces the OS when SMBIOS names one of the listed models. 64-bit
// firmware only (the caller checks).
void apple_set_os_for_models();

}  // namespace vorix
