// The unaccepted-memory table: which units of memory a confidential guest
// has not accepted yet, one bit per unit. Firmware may install it; the EFI
// stub otherwise creates it just before leaving boot services. The
// boot-protocol road finds the one a UEFI loader left and accepts what the
// kernel is unpacked into; the kernel proper accepts the rest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/guid.h"

namespace vorix {

// Shared by firmware, the EFI stub, the boot-protocol road and the kernel
// proper: little-endian, fixed offsets.
struct unaccepted_memory_table {
  uint32_t table_version;  // 1; other versions are refused
  uint32_t unit_bytes;     // bytes per bit; a power of two
  uint64_t base_address;   // what bit 0 stands for
  uint64_t bitmap_bytes;   // length of unit_bits
  // Bit i (bit i % 8 of byte i / 8) set: [base + i x unit, + unit) is still
  // unaccepted.
  uint8_t unit_bits[];
};
static_assert(offsetof(unaccepted_memory_table, table_version) == 0x00);
static_assert(offsetof(unaccepted_memory_table, unit_bytes) == 0x04);
static_assert(offsetof(unaccepted_memory_table, base_address) == 0x08);
static_assert(offsetof(unaccepted_memory_table, bitmap_bytes) == 0x10);
static_assert(offsetof(unaccepted_memory_table, unit_bits) == 0x18);
static_assert(sizeof(unaccepted_memory_table) == 0x18);

inline constexpr EFI_GUID unaccepted_memory_table_guid = efi_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");
inline constexpr uint32_t unaccepted_table_version = 1;

// The table in use; null when there is none. Set on the EFI road by
// create_unaccepted_table, on the boot-protocol road by
// find_unaccepted_memory_table.
extern unaccepted_memory_table* active_unaccepted_table;

}  // namespace vorix
