// The last stretch of the EFI stub before the kernel proper: the final
// memory map, the exit from boot services (retried once when the firmware
// finds the map stale), the EFI information block and the e820 table, with
// an e820_extension setup-data record for the entries beyond 128. Also the
// stub's way of giving up, exit_to_firmware.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "vorix/boot/boot-params.h"
#include "vorix/efi-stub/memory-map.h"

namespace vorix {

// Entries that the e820 extension is sized for beyond those of the page:
// a sizing snapshot of more than e820_page_entries - extension_spare
// descriptors gets an extension buffer.
inline constexpr uint32_t e820_page_entries = VORIX_BP_E820_MAX;
inline constexpr uint32_t e820_extension_spare = memory_map_spare_descriptors;

// The most setup-data records the stub walks in a loader's chain before it
// takes the chain for a loop: far more than any loader hands over.
inline constexpr uint32_t setup_data_chain_limit = 1024;

// What record_memmap_in_efi_info fills.
struct efi_info_context {
  boot_parameter_page* page;
  efi_info_block* info;
};

// Called with the final map before each ExitBootServices attempt.
using final_map_callback = EFI_STATUS (*)(memory_map_record* record, void* context);

// Sizes the e820 extension, builds the unaccepted-memory table, leaves boot
// services with the final map recorded in the page's efi_info_block, sets
// alt_memory_kib and builds the e820 table. On success boot services are
// gone; the map record, the unaccepted-memory table and the extension
// belong to the kernel proper. A failure is returned only while boot
// services are still fully there (a setup-data chain that the extension
// cannot be appended to is one: EFI_COMPROMISED_DATA, reported on the
// console). From the first ExitBootServices attempt on, a failure halts the
// processor (see leave_boot_services), and so does a final map that does
// not fit the e820 table.
EFI_STATUS exit_boot(boot_parameter_page* page, EFI_HANDLE image);

// Stops the PCI bus masters when asked to, takes the final map (installed
// as the memory-map configuration table), runs the callback and calls
// ExitBootServices. When that finds the map stale (EFI_INVALID_PARAMETER)
// the map is read again into the same record, the callback runs again and
// ExitBootServices is tried a second and last time. A failure before the
// first attempt withdraws and frees the record and is returned. After the
// first attempt the firmware allows GetMemoryMap and ExitBootServices
// only: nothing is printed through it or freed, and any failure (another
// status from the first attempt, the map read again failing, unusable or
// larger than the record, the callback refusing it, the second attempt
// failing) halts, with a message on the early serial console when one is
// configured. So a returned status is success or a failure before the
// first attempt.
EFI_STATUS leave_boot_services(EFI_HANDLE image, void* context, final_map_callback callback);

// final_map_callback for an efi_info_context: the loader signature, the
// system table and the map (left where the record is). Always success.
EFI_STATUS record_memmap_in_efi_info(memory_map_record* record, void* context);

// Converts the map that the page's efi_info_block names into e820 entries,
// merging each one into the entry written last when the types agree and
// the ranges touch. The first 128 go into the page; the rest into the
// extension, which is then linked at the end of the setup-data chain.
// EFI_BUFFER_TOO_SMALL when entries beyond 128 do not fit the extension
// (or there is none), EFI_LOAD_ERROR for an unusable descriptor size,
// EFI_COMPROMISED_DATA when the setup-data chain loops or is longer than
// setup_data_chain_limit records.
// Unaccepted memory is handed to note_unaccepted_range and counts as usable.
EFI_STATUS build_e820_table(boot_parameter_page* page, setup_data_record* extension, uint32_t extension_size);

// Gives up: Exit(image, status) to the firmware; should that return, the
// processor halts for good.
[[noreturn]] void exit_to_firmware(EFI_HANDLE image, EFI_STATUS status);

}  // namespace vorix
