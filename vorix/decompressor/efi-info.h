// The EFI facts that a loader coming from UEFI leaves in the boot parameter
// page's efi_info_block, read on the boot-protocol road where there are no
// firmware services: the firmware kind, the system table, the
// configuration-table array (an efi_tables setup-data record may name
// another one) and the lookup of one configuration table by GUID.
#pragma once

#include <stdint.h>

#include "efi/guid.h"
#include "vorix/boot/boot-params.h"

namespace vorix {

enum efi_kind : int {
  efi_kind_64bit = 0,
  efi_kind_32bit = 1,
  efi_kind_none = 2,
};

// From all four bytes of loader_signature: "EL64", "EL32", else none.
efi_kind efi_kind_from_boot_params(const boot_parameter_page* page);
// (system_table_high << 32) | system_table_low.
uint64_t efi_system_table_address(const boot_parameter_page* page);
// The configuration-table array and its entry count: from the system table
// in the layout of the firmware kind; for 64-bit firmware the first
// efi_tables record's non-zero address replaces the array. 0, or -22 for
// null outputs, no system table or no EFI.
int efi_config_table_location(const boot_parameter_page* page, uint64_t* array, uint32_t* count);
// The vendor table of the first of count entries whose GUID is guid; 0
// when there is none, without EFI or with count 0.
uint64_t efi_find_config_table(const boot_parameter_page* page, uint64_t array, uint32_t count, const EFI_GUID& guid);

}  // namespace vorix
