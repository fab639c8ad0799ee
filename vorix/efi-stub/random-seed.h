// The firmware's randomness for the kernel: the RNG protocol, and the
// random-seed configuration table that gathers fresh RNG bytes, the
// "RandomSeed" variable of an earlier boot stage and the seed a boot loader
// installed before.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

namespace vorix {

// The table (EfiACPIReclaimMemory pool) and the variable share this GUID.
inline constexpr EFI_GUID random_seed_guid = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");

struct random_seed_table {
  uint32_t size;
  uint8_t seed[];
};
static_assert(offsetof(random_seed_table, seed) == 4);

// A previous table with more seed bytes than this is not merged.
inline constexpr uint32_t random_seed_merge_max = 512;
// Bytes asked of the RNG for the table.
inline constexpr uint32_t random_seed_rng_bytes = 32;

// size bytes from the RNG protocol with the firmware's default algorithm;
// LocateProtocol's status when there is none.
EFI_STATUS rng_read_bytes(uint64_t size, void* buffer);

// Installs the table: RNG bytes, the variable's bytes (the variable is
// deleted), then the previous table's seed, which is wiped and freed.
// Without anything fresh the previous table stays as it is. Success when a
// new table was installed.
EFI_STATUS install_random_seed();

}  // namespace vorix
