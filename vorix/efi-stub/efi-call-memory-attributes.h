// The firmware call layer, continued: the services that change the
// attributes of memory ranges (the memory attribute protocol and the DXE
// services table's memory-space functions). Same rules as efi-call.h.
#pragma once

#include <stdint.h>

#include "efi/dxe-services.h"
#include "efi/efi.h"

namespace vorix {

// SetMemoryAttributes and ClearMemoryAttributes of a memory attribute
// protocol, as LocateProtocol returned it.
EFI_STATUS efi_memory_attributes_set(void* protocol, uint64_t base, uint64_t length, uint64_t attributes);
EFI_STATUS efi_memory_attributes_clear(void* protocol, uint64_t base, uint64_t length, uint64_t attributes);

// The memory-space descriptor that covers address. The fields up to
// GcdMemoryType are the same in both layouts; the two handles are not
// filled in (32-bit firmware stores 4-byte ones).
EFI_STATUS efi_dxe_get_memory_space_descriptor(uint64_t dxe_services, uint64_t address,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
EFI_STATUS efi_dxe_set_memory_space_attributes(uint64_t dxe_services, uint64_t base, uint64_t length,
                                               uint64_t attributes);

}  // namespace vorix
