// The firmware structures the EFI stub reads, in the layout that 32-bit
// UEFI firmware uses: every pointer, UINTN, handle and function pointer is
// 4 bytes, UINT64 and EFI_PHYSICAL_ADDRESS fields stay 8 bytes (and 8-byte
// aligned). The table header is the same in both layouts. Only the call
// layer (efi-call.cpp) and its tests use these.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

namespace vorix {

struct efi_system_table_32 {
  EFI_TABLE_HEADER Hdr;
  uint32_t FirmwareVendor;
  uint32_t FirmwareRevision;
  uint32_t ConsoleInHandle;
  uint32_t ConIn;
  uint32_t ConsoleOutHandle;
  uint32_t ConOut;
  uint32_t StandardErrorHandle;
  uint32_t StdErr;
  uint32_t RuntimeServices;
  uint32_t BootServices;
  uint32_t NumberOfTableEntries;
  uint32_t ConfigurationTable;
};
static_assert(sizeof(efi_system_table_32) == 72);
static_assert(offsetof(efi_system_table_32, FirmwareVendor) == 24);
static_assert(offsetof(efi_system_table_32, ConOut) == 44);
static_assert(offsetof(efi_system_table_32, BootServices) == 60);
static_assert(offsetof(efi_system_table_32, NumberOfTableEntries) == 64);
static_assert(offsetof(efi_system_table_32, ConfigurationTable) == 68);

struct [[gnu::packed]] efi_configuration_table_32 {
  EFI_GUID VendorGuid;
  uint32_t VendorTable;
};
static_assert(sizeof(efi_configuration_table_32) == 20);

struct efi_loaded_image_32 {
  uint32_t Revision;
  uint32_t ParentHandle;
  uint32_t SystemTable;
  uint32_t DeviceHandle;
  uint32_t FilePath;
  uint32_t Reserved;
  uint32_t LoadOptionsSize;
  uint32_t LoadOptions;
  uint32_t ImageBase;
  uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  uint32_t Unload;
};
static_assert(offsetof(efi_loaded_image_32, LoadOptionsSize) == 24);
static_assert(offsetof(efi_loaded_image_32, LoadOptions) == 28);
static_assert(offsetof(efi_loaded_image_32, ImageBase) == 32);
static_assert(offsetof(efi_loaded_image_32, ImageSize) == 40);
static_assert(offsetof(efi_loaded_image_32, Unload) == 56);

// The boot services table and the protocols the stub calls hold only
// function pointers after their header (or from their start), so the
// 32-bit slot of a function follows from its 64-bit offset: the header
// keeps its size, every pointer halves.
constexpr size_t table_slot_32(size_t offset_64, size_t header_size) {
  return header_size + (offset_64 - header_size) / 2;
}
constexpr size_t boot_service_slot_32(size_t offset_64) {
  return table_slot_32(offset_64, sizeof(EFI_TABLE_HEADER));
}
static_assert(boot_service_slot_32(offsetof(EFI_BOOT_SERVICES, AllocatePages)) == 32);
static_assert(boot_service_slot_32(offsetof(EFI_BOOT_SERVICES, HandleProtocol)) == 88);
static_assert(boot_service_slot_32(offsetof(EFI_BOOT_SERVICES, ExitBootServices)) == 128);
static_assert(boot_service_slot_32(offsetof(EFI_BOOT_SERVICES, LocateProtocol)) == 172);

// The simple text output protocol: Reset, then OutputString.
inline constexpr size_t con_out_output_string_slot_32 = 4;

}  // namespace vorix
