// Firmware variables: reading them, writing the stub's volatile variables,
// and the Secure Boot state.
#pragma once

#include "efi/efi.h"

namespace corvane {

// The vendor of every variable the stub and the boot loader before it
// export to the operating system.
inline constexpr EFI_GUID LOADER_GUID = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");

// What every variable written here carries: reachable at boot and at run
// time, and volatile, so that nothing outlives the boot that wrote it.
inline constexpr UINT32 EFIVAR_VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads a whole variable. On success *ret_data (when ret_data is given) is a
// pool buffer (released with free) that holds exactly the data the firmware
// reported, and *ret_size (when given) its size; without ret_data the read
// only tells whether the variable can be read. Any firmware status other
// than success is returned as it is: EFI_NOT_FOUND for a missing variable.
// A variable that the firmware reports with no data gives EFI_NOT_FOUND too,
// as no caller could use it. On failure the outputs are left untouched.
// vendor and name must not be null (assertions).
EFI_STATUS efivar_get_raw(const EFI_GUID* vendor, const CHAR16* name, void** ret_data, size_t* ret_size);

// True when the global variable "SecureBoot" can be read and its first byte
// is not 0. A missing or unreadable variable counts as Secure Boot off.
bool secure_boot_is_on();

// Writes value, a UTF-16 string with its NUL, as a volatile variable and
// returns the firmware's status. A null value deletes the variable. vendor
// and name must not be null (assertions).
EFI_STATUS efivar_set_str16(const EFI_GUID* vendor, const CHAR16* name, const CHAR16* value);

// Writes value as decimal text, like efivar_set_str16. The firmware's status
// is dropped: callers export information that the boot does not depend on.
void efivar_set_uint64_str16(const EFI_GUID* vendor, const CHAR16* name, UINT64 value);

}  // namespace corvane
