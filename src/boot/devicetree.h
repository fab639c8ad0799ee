// Flattened devicetrees: installing a blob as the firmware's devicetree
// table (through the firmware's fixup protocol where there is one), putting
// the earlier table back, and reading a blob's root "compatible" property.
#pragma once

#include "efi/efi.h"

namespace corvane {

inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = efi_guid("b1b621d5-f19c-41a5-830b-d9152c69aae0");

// The installed devicetree copy and the table it replaced. Zeroed by its
// owner; copy_pages 0 means nothing is installed.
struct dt_install_record {
  EFI_PHYSICAL_ADDRESS copy_address;
  UINT64 copy_pages;
  // The table that was installed before the first install of this record
  // (the firmware's own, or null): what devicetree_restore puts back.
  void* previous_table;
};

// Allocates pages for size bytes (EfiACPIReclaimMemory, anywhere) and
// records them in state; on failure state is left as it was.
EFI_STATUS devicetree_allocate(dt_install_record* state, size_t size);

// Copies the blob into new pages, lets the fixup protocol adjust it and
// installs the copy as the devicetree table. A later install replaces an
// earlier one (whose pages are then freed) and keeps the table that was
// there before the first. On failure the table and state stay as they were.
EFI_STATUS devicetree_install_from_memory(dt_install_record* state, const void* dtb_buffer, size_t dtb_length);

// Puts back the table that was current before the first install (a null one
// removes the entry) and, once that succeeded, frees the copy.
void devicetree_restore(dt_install_record* state);

// The devicetree table the firmware holds now, or null.
const void* devicetree_current_table();

// The value of the root node's "compatible" property (its first string
// starts there), or null when the blob is not usable or has none before its
// first child node. Everything read lies within the blob's totalsize.
const char* devicetree_get_compatible(const void* dtb);

// EFI_SUCCESS when the blob (size bytes) has compatible as its first root
// "compatible" string, EFI_NOT_FOUND when it has another one,
// EFI_INVALID_PARAMETER when it is not a usable devicetree within size.
EFI_STATUS devicetree_match_by_compatible(const void* dtb, size_t dtb_size, const char* compatible);

}  // namespace corvane
