// The initial RAM disk pieces and their combination.
#pragma once

#include "boot/addon.h"
#include "boot/pe.h"
#include "boot/util.h"

namespace corvane {

struct iovec {
  void* iov_base;
  size_t iov_len;
};

// Fixed slots for the stub's own initrd pieces: 0 and 1 point into the
// image, 2 to 9 are archives generated at boot.
inline constexpr size_t INITRD_SLOT_COUNT = 10;
inline constexpr size_t INITRD_FIRST_GENERATED_SLOT = 2;

struct initrd_list {
  iovec* items = nullptr;
  size_t n = 0;
};

void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec slots[INITRD_SLOT_COUNT],
                              int* parameters_measured, int* sysext_measured, int* confext_measured);
void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector* sections,
                               iovec slots[INITRD_SLOT_COUNT]);
void lookup_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector* sections,
                             iovec slots[INITRD_SLOT_COUNT]);
// The slot pieces in hand-over order, then the add-ons' microcode and initrds.
void build_initrd_list(const iovec slots[INITRD_SLOT_COUNT], const addon_lists* addons, initrd_list* list,
                       int* parameters_measured);
EFI_STATUS combine_initrds(const iovec* initrds, size_t n_initrds, iovec* ret_initrd, page_allocation* ret_pages);

// Frees the generated archives (slots 2 to 9) and clears their slots.
void initrds_free(iovec slots[INITRD_SLOT_COUNT]);

}  // namespace corvane
