// The initial RAM disk for the kernel proper: from the load-file provider
// that a boot loader installs on the initrd media device path (measured),
// or, when no handle serves that path, from the files that "initrd="
// options name (not measured). Either way the result is installed as the
// initrd configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

namespace vorix {

// The configuration table under initrd_media_guid: where the initial RAM
// disk lies (EfiLoaderData pages, handed to the kernel proper).
struct initrd_table {
  uint64_t base;
  uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);
static_assert(offsetof(initrd_table, base) == 0);
static_assert(offsetof(initrd_table, size) == 8);

inline constexpr EFI_GUID initrd_media_guid = efi_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");

// The vendor media device path that names the initrd provider: one vendor
// node with initrd_media_guid, then the end node.
struct [[gnu::packed]] initrd_media_path {
  VENDOR_DEVICE_PATH vendor;
  END_DEVICE_PATH end;
};
static_assert(sizeof(initrd_media_path) == 24);
extern const initrd_media_path initrd_media_device_path;

// The firmware's device-path-from-text protocol, once found (null before).
extern void* device_path_from_text_protocol;

// Loads the initial RAM disk below hard_limit (files below soft_limit when
// they fit there) and installs its table; *table = that table. Success
// without a table (and *table untouched) when there is none: "noinitrd",
// no provider and no "initrd=" file, or no loaded image on the handover
// roads. A failure has printed "Failed to load initrd" with its status.
EFI_STATUS fetch_initrd(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit, initrd_table** table);

// Reads every file that an occurrence of name (name_bytes bytes of UTF-16)
// in the image's load options names into one buffer of pages, in order and
// without padding. EFI_NOT_READY when no byte was loaded; a failure
// releases what was loaded.
EFI_STATUS load_files_from_option(void* loaded_image, const char16_t* name, int name_bytes, uint64_t soft_limit,
                                  uint64_t hard_limit, uint64_t* address, uint64_t* size);

}  // namespace vorix
