// The random seed on the EFI system partition: mixed with everything else
// the stub can get, written back renewed, and handed to the kernel in a
// configuration table.
#pragma once

#include "efi/efi.h"
#include "efi/protocols/simple-file-system.h"

namespace corvane {

// The configuration table a boot stage leaves for the next: size seed
// bytes. The stub installs 32; a table from an earlier stage may hold any
// number.
struct random_seed_table {
  UINT32 size;
  UINT8 seed[];
};
static_assert(offsetof(random_seed_table, seed) == 4);

inline constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");

inline constexpr size_t RANDOM_SEED_SIZE = 32;
// The seed file's bounds; outside them it is reported and left alone.
inline constexpr UINT64 RANDOM_SEED_FILE_SIZE_MIN = 32;
inline constexpr UINT64 RANDOM_SEED_FILE_SIZE_MAX = 32768;
// A table of an earlier stage claiming more seed bytes than this is not
// read: its size field is all we know of its buffer.
inline constexpr UINT32 RANDOM_SEED_TABLE_TRUSTED_MAX = 512;
// "LoaderFeatures" bit: the boot loader before the stub refreshes the seed
// itself.
inline constexpr UINT64 LOADER_FEATURE_RANDOM_SEED = UINT64(1) << 6;

// Mixes a new seed, rewrites "\loader\random-seed" on the ESP of the
// image's disk and installs the random-seed table; every failure ends only
// the refresh. loaded_image must not be null (assertion).
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL* loaded_image);

// Everything after the ESP's root directory is open; root_dir stays open
// (the caller closes it) and must not be null (assertion).
void process_random_seed(EFI_FILE_PROTOCOL* root_dir);

}  // namespace corvane
