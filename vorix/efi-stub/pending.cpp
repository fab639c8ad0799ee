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

// PENDING(initrd loading): no initial RAM disk is fetched.
EFI_STATUS fetch_initrd(void*, uint64_t, uint64_t, initrd_table** table) {
  *table = nullptr;
  return EFI_SUCCESS;
}

// PENDING(random seed): no RNG is asked (the placement seed keeps its zero
// bytes and takes the decompressor's entropy alone), no seed is installed.
EFI_STATUS rng_read_bytes(uint64_t, void*) { return EFI_NOT_FOUND; }
void install_random_seed() {}

// PENDING(Secure Boot state): the mode stays unset.
uint8_t determine_secure_boot_mode() { return secure_boot_unset; }

// PENDING(graphics): the screen information stays as it is.
void describe_framebuffer(boot_parameter_page*) {}

// PENDING(PCI and Apple properties): nothing collected.
void collect_pci_roms(boot_parameter_page*) {}
void collect_apple_properties(boot_parameter_page*) {}
void apple_set_os_for_models() {}

}  // namespace vorix
