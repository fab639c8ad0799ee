// The verification service of a first-stage loader that checks images
// against its own keys. Its functions use the System V x86-64 calling
// convention, not the firmware's.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

#define SHIM_LOCK_API __attribute__((sysv_abi))

// Only the first member is used here; further members follow it in the
// loader's own record.
struct SHIM_LOCK_PROTOCOL {
  // EFI_SUCCESS when the image in buffer (size bytes) is signed by a key the loader trusts.
  EFI_STATUS(SHIM_LOCK_API* shim_lock_verify)(const void* buffer, UINT32 size);
};

static_assert(offsetof(SHIM_LOCK_PROTOCOL, shim_lock_verify) == 0);

EFI_DECLARE_GUID(SHIM_LOCK_PROTOCOL, "605dab50-e046-4300-abb6-3dd810dd8b23");
