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

// ---- confidential-guest set-up (decompressor) ----
// The SEV status register (0 when the processor has none), the SEV-SNP
// features in it that this kernel does not support, and the guest set-up
// after boot services have been left.
uint64_t read_sev_status();
uint64_t snp_rejected_feature_bits(uint64_t sev_status);
void setup_sev_guest(boot_parameter_page* page);

// ---- paging switch and text protection ----
EFI_STATUS efi_setup_5level_paging();
EFI_STATUS protect_kernel_text(uint64_t address, uint64_t size);
void apply_paging_level_switch();

// ---- initrd loading ----
// The loaded initial RAM disk as it is installed for the kernel proper.
struct initrd_table {
  uint64_t base;
  uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);
// *table stays null when there is no initial RAM disk.
EFI_STATUS fetch_initrd(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit, initrd_table** table);

// ---- random seed and Secure Boot state ----
EFI_STATUS rng_read_bytes(uint64_t size, void* buffer);
uint8_t determine_secure_boot_mode();
void install_random_seed();

// ---- graphics ----
void describe_framebuffer(boot_parameter_page* page);

// ---- PCI option ROMs and Apple device properties ----
void collect_pci_roms(boot_parameter_page* page);
void collect_apple_properties(boot_parameter_page* page);
void apple_set_os_for_models();

}  // namespace vorix
