// The EFI stub's firmware call layer: the one way in which the stub calls
// the firmware and reads the firmware's structures.
//
// The firmware may be 64-bit (the normal case) or 32-bit while the stub
// runs in 64-bit mode (mixed mode). firmware_is_64bit says which. Every
// wrapper below reads it and then either calls the 64-bit function pointer
// in the UEFI x64 convention or takes the 32-bit route:
//
//   - the function address is the 4-byte pointer of the 32-bit table;
//   - a 64-bit value passed by value takes two argument slots, low half
//     first;
//   - the upper half of every pointer-sized or UINTN output is cleared
//     before the call, since 32-bit firmware stores only 4 bytes;
//   - the call itself goes through call_32bit_firmware, and its 32-bit
//     status comes back widened (bit 31 moves to bit 63).
//
// Firmware structures are never dereferenced outside this layer: code
// that needs a field asks for it here, so that the 32-bit layout
// (efi-tables-32.h) is read on 32-bit firmware. A wrapper is added here
// for every further service or protocol call that the stub comes to make.
//
// The 32-bit entries (efi-entries.S) clear firmware_is_64bit on 32-bit
// firmware; the thunk is firmware-thunk.S.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

namespace vorix {

// 1 in the image file; cleared once by the 32-bit entries' common path and
// never set again. The 32-bit boot-protocol entry code reads it too, hence
// the C name.
extern "C" uint8_t firmware_is_64bit;

// The firmware's system table (64-bit or 32-bit layout), stored first
// thing by the PE entry and again by efi_stub_entry.
extern void* firmware_system_table;

// This image's loaded-image protocol (firmware layout), set only by the PE
// entry; null on the handover roads, which means "no loaded image".
extern void* stub_loaded_image;

// ---- status conversion between the two word sizes --------------------------

constexpr EFI_STATUS widen_status_32(uint32_t status) {
  return EFI_STATUS((status & 0x7fffffffu) | (uint64_t(status & 0x80000000u) << 32));
}
// A 64-bit status handed to 32-bit firmware: its two halves ORed, so that
// an error keeps its error bit as bit 31.
constexpr uint32_t narrow_status_32(EFI_STATUS status) {
  return uint32_t(uint64_t(status)) | uint32_t(uint64_t(status) >> 32);
}

// The thunk that leaves long mode for one call of a 32-bit firmware
// function: eight 32-bit stack arguments, the low halves of a0..a7;
// returns the function's 32-bit status. Assembly in the image
// (firmware-thunk.S), hence the C name; a stand-in on the host.
extern "C" uint32_t call_32bit_firmware(uint32_t function, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                             uint64_t a5, uint64_t a6, uint64_t a7);

// ---- the system table and the loaded image ---------------------------------

// The table header's signature of any firmware table (the header is the
// same in both layouts); 0 for a null table.
uint64_t efi_table_signature(const void* table);
// The system table's header revision.
uint32_t efi_system_table_revision();
// The firmware vendor string; null when the table has none.
const char16_t* efi_firmware_vendor();
// The configuration table: its entry count, and entry i's GUID and vendor
// table address (widened on 32-bit firmware).
uint64_t efi_config_table_count();
void efi_config_table_entry(uint64_t index, const EFI_GUID** guid, uint64_t* vendor_table);
// LoadOptions and LoadOptionsSize (bytes) of a loaded-image protocol.
void efi_loaded_image_load_options(const void* loaded_image, const void** options, uint32_t* size);

// ---- boot services -----------------------------------------------------------

EFI_STATUS efi_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
EFI_STATUS efi_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
EFI_STATUS efi_get_memory_map(UINTN* map_size, void* map, UINTN* map_key, UINTN* descriptor_size,
                              UINT32* descriptor_version);
EFI_STATUS efi_allocate_pool(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
EFI_STATUS efi_free_pool(void* buffer);
EFI_STATUS efi_handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
EFI_STATUS efi_locate_protocol(const EFI_GUID* protocol, void* registration, void** interface);
EFI_STATUS efi_install_configuration_table(const EFI_GUID* guid, void* table);
// Exit without exit data; returns only when the firmware refuses.
EFI_STATUS efi_exit(EFI_HANDLE image, EFI_STATUS status);
EFI_STATUS efi_exit_boot_services(EFI_HANDLE image, UINTN map_key);

// ---- runtime services --------------------------------------------------------

EFI_STATUS efi_get_variable(const char16_t* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* data_size,
                            void* data);
EFI_STATUS efi_set_variable(const char16_t* name, const EFI_GUID* vendor, UINT32 attributes, UINTN data_size,
                            const void* data);

// ---- protocols -----------------------------------------------------------------

// OutputString on the system table's console output protocol.
EFI_STATUS efi_con_out_output_string(const char16_t* text);
// The memory acceptance protocol's only function, called with the protocol
// itself as its only argument.
EFI_STATUS efi_allow_unaccepted_memory(void* protocol);

// The measuring protocols (TCG2 and CC measurement), each given as the
// interface that LocateProtocol returned. The event is a record of
// efi/tcg-events.h; the log's addresses are 8 bytes on both word sizes.
EFI_STATUS efi_tcg2_hash_log_extend_event(void* protocol, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                          void* event);
EFI_STATUS efi_tcg2_get_event_log(void* protocol, UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                  EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated);
EFI_STATUS efi_cc_map_pcr_to_mr_index(void* protocol, UINT32 pcr, UINT32* mr_index);
EFI_STATUS efi_cc_hash_log_extend_event(void* protocol, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                        void* event);
EFI_STATUS efi_cc_get_event_log(void* protocol, UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated);

}  // namespace vorix
