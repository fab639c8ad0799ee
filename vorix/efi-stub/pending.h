// Steps of the EFI stub's main flow whose modules are not written yet.
// Each one is defined in pending.cpp, marked PENDING(<module>), and does
// the least that keeps the main flow's order: nothing found, measured,
// installed or changed, and success. The module that implements a step
// replaces its definition there (and its declaration here by its own
// header).
#pragma once

#include <stdint.h>

#include "efi/status.h"
#include "vorix/boot/boot-params.h"

namespace vorix {

// ---- paging switch and text protection ----
EFI_STATUS efi_setup_5level_paging();
EFI_STATUS protect_kernel_text(uint64_t address, uint64_t size);
void apply_paging_level_switch();

}  // namespace vorix
