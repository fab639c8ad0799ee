// ACPI on the boot-protocol road: the root system description pointer
// (RSDP) for the kernel proper, and the memory ranges that the System
// Resource Affinity Table (SRAT) does not mark hot-pluggable, which the
// randomized placement keeps the kernel inside. Tables are read in place
// at their physical addresses.
#pragma once

#include <stdint.h>

#include "efi/guid.h"

namespace vorix {

inline constexpr EFI_GUID acpi_20_table_guid = efi_guid("8868e871-e4f1-11d3-bc22-0080c73c8881");
inline constexpr EFI_GUID acpi_10_table_guid = efi_guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");

// The BIOS memory searched when no EFI table names the RSDP: the first KiB
// of the extended BIOS data area (its segment at 0x40e) and the BIOS area.
inline constexpr uint64_t bios_ebda_segment_address = 0x40e;
inline constexpr uint64_t bios_ebda_search_length = 0x400;
inline constexpr uint64_t bios_area_start = 0xe0000;
inline constexpr uint64_t bios_area_end = 0x100000;

// The first MiB as this code reads it: null (the load state) reads physical
// memory; host tests point it at a buffer that stands for that MiB.
extern const uint8_t* bios_low_memory;

// Where the RSDP is: the page's rsdp_address when set; else, on EFI, the
// ACPI 2.0 and then the ACPI 1.0 configuration table; else the BIOS
// search. 0 when nothing is found. EFI information without a system table
// or configuration tables halts the boot.
uint64_t find_acpi_rsdp();

// A pointer whose signature, 20-byte checksum and (revision above 1)
// 36-byte checksum are right.
bool acpi_rsdp_valid(const uint8_t* candidate);

struct memory_region {
  uint64_t start;
  uint64_t size;
};
inline constexpr uint32_t max_immovable_regions = 2048;
extern memory_region immovable_regions[max_immovable_regions];

// Fills immovable_regions from the SRAT's memory affinity structures that
// are not hot-pluggable and returns their number; 0 with "acpi=off", when
// there is no valid RSDP, root table or SRAT, for a malformed SRAT or for
// 2048 regions or more.
uint32_t count_immovable_regions();

}  // namespace vorix
