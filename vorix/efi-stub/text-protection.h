// Making a range executable under firmware that enforces memory
// protections: through the memory attribute protocol (read-only and
// executable), or without it through the DXE services (read-only and
// no-execute removed from the system memory in the range). The main flow
// applies it to the unpacked kernel, the paging switch to its trampoline.
#pragma once

#include <stdint.h>

#include "efi/status.h"

namespace vorix {

// [address, address + size) widened to whole 4 KiB pages. Failures of the
// memory attribute protocol come back (after a warning); the DXE road only
// warns. Without either, nothing is done. Both are found by the main flow
// (dxe_services_table, memory_attribute_protocol in efi-stub-main.h).
[[nodiscard]] EFI_STATUS protect_kernel_text(uint64_t address, uint64_t size);

}  // namespace vorix
