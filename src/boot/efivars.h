// Firmware variables: reading them, and the Secure Boot state.
#pragma once

#include "efi/efi.h"

namespace corvane {

// Reads a whole variable into a pool buffer (released with free) that holds
// exactly its data. A missing variable gives EFI_NOT_FOUND; so does a
// variable that the firmware reports with no data, which no caller could use.
// ret_size may be null. On failure *ret_data is left untouched.
EFI_STATUS efivar_get_raw(const EFI_GUID* vendor, const CHAR16* name, void** ret_data, size_t* ret_size);

// True when the global variable "SecureBoot" can be read and its first byte
// is not 0. A missing or unreadable variable counts as Secure Boot off.
bool secure_boot_is_on();

}  // namespace corvane
