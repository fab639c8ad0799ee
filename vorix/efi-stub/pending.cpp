// The main flow's steps whose modules come later (see pending.h). Each
// does the least that keeps the order of the flow.
#include "vorix/efi-stub/pending.h"

namespace vorix {

// PENDING(confidential-guest set-up): no SEV status is read, so nothing is
// rejected and nothing is set up.
uint64_t read_sev_status() { return 0; }
uint64_t snp_rejected_feature_bits(uint64_t) { return 0; }
void setup_sev_guest(boot_parameter_page*) {}

// PENDING(paging switch and text protection): the firmware's paging stays,
// the kernel's text keeps the firmware's attributes.
EFI_STATUS efi_setup_5level_paging() { return EFI_SUCCESS; }
EFI_STATUS protect_kernel_text(uint64_t, uint64_t) { return EFI_SUCCESS; }
void apply_paging_level_switch() {}

}  // namespace vorix
