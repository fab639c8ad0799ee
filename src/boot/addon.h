// Add-on images and what they supply.
#pragma once

#include "efi/efi.h"

namespace corvane {

struct addon_record {
  CHAR16* filename;  // the add-on's file name, without directory
  void* data;        // pool copy of the section's bytes
  size_t size;
};

// Collected add-on output, owned by the main flow.
struct addon_lists {
  CHAR16* cmdline = nullptr;
  addon_record* devicetrees = nullptr;
  size_t n_devicetrees = 0;
  addon_record* initrds = nullptr;
  size_t n_initrds = 0;
  addon_record* ucode = nullptr;
  size_t n_ucode = 0;
};

EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* prefix,
                       const char* uname, addon_lists* addons);

// Frees every entry's name and data, then the array.
void named_addon_free_many(addon_record* a, size_t n);

}  // namespace corvane
