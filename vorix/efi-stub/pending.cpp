// The main flow's steps whose modules come later (see pending.h). Each
// does the least that keeps the order of the flow.
#include "vorix/efi-stub/pending.h"

namespace vorix {

// PENDING(paging switch and text protection): the firmware's paging stays,
// the kernel's text keeps the firmware's attributes.
EFI_STATUS efi_setup_5level_paging() { return EFI_SUCCESS; }
EFI_STATUS protect_kernel_text(uint64_t, uint64_t) { return EFI_SUCCESS; }
void apply_paging_level_switch() {}

}  // namespace vorix
