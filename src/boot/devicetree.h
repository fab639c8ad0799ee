#pragma once

#include "efi/efi.h"

namespace corvane {

inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = efi_guid("b1b621d5-f19c-41a5-830b-d9152c69aae0");

// The installed devicetree copy and the table it replaced.
struct dt_install_record {
  EFI_PHYSICAL_ADDRESS addr;
  UINT64 n_pages;
  void* previous_table;
};

EFI_STATUS devicetree_install_from_memory(dt_install_record* state, const void* dtb_buffer, size_t dtb_length);

}  // namespace corvane
