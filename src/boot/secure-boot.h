// The security override for image loads: for one LoadImage call the
// firmware's Security and Security2 arch protocols first ask a validator of
// the stub's choosing, and only when it declines their own functions.
#pragma once

#include "efi/efi.h"
#include "efi/protocols/security.h"

namespace corvane {

// Answers whether the image the firmware asks about is admitted without the
// firmware's own verification. file_buffer is null when the firmware asks
// by device path alone (the Security protocol's question).
using security_validator_t = bool (*)(const void* context, const EFI_DEVICE_PATH_PROTOCOL* path,
                                      const void* file_buffer, size_t file_size);

// Replaces the function of each arch protocol the firmware has (either may
// be missing) by its hook. Nothing is reported.
void hook_security_protocols(security_validator_t validator, const void* validator_context);
// Writes back the functions that the last installation saved; does nothing
// for a protocol it did not hook. Safe to call when nothing was installed.
void unhook_security_protocols();

#ifndef CORVANE_IMAGE
// Host tests only: every fake firmware is a new boot, so the record of an
// earlier installation (pointing into a firmware that is gone) is dropped
// without writing anything back.
void reset_security_override();
#endif

// The replacement functions, entered by the firmware while installed.
EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL* self, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL* file);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL* path,
                                 void* file_buffer, UINTN file_size, BOOLEAN boot_policy);

// The validator for add-on images: true when a first-stage loader's shim
// lock protocol verifies the image. Without a buffer, the file that path
// names is read from its volume. The context is not read.
bool verify_addon_with_shim_lock(const void* context, const EFI_DEVICE_PATH_PROTOCOL* path, const void* file_buffer,
                                 size_t file_size);

}  // namespace corvane
