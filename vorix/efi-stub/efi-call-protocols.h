// The firmware call layer, continued: the further boot and runtime
// services and the protocols that the stub's periphery calls (initrd
// loading, random seed and Secure Boot state, graphics, PCI, SMBIOS and the
// Apple quirks). Same rules as efi-call.h: each wrapper takes the 64-bit
// call or the 32-bit route, and firmware structures are only read here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"
#include "efi/protocols/graphics-output.h"

namespace vorix {

// ---- the loaded image ------------------------------------------------------------

// DeviceHandle of a loaded-image protocol: the device the image came from.
EFI_HANDLE efi_loaded_image_device_handle(const void* loaded_image);

// ---- boot services -----------------------------------------------------------

// LocateHandle ByProtocol into a buffer of *size bytes (null with size 0
// asks for the size).
EFI_STATUS efi_locate_handle_by_protocol(const EFI_GUID* protocol, UINTN* size, void* buffer);
// Handles in a LocateHandle buffer of size bytes, and handle i of it (4 or
// 8 bytes each, by the firmware's word size).
uint64_t efi_handle_count(uint64_t buffer_size);
EFI_HANDLE efi_handle_at(const void* buffer, uint64_t index);
EFI_STATUS efi_locate_device_path(const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** device_path,
                                  EFI_HANDLE* device);
EFI_STATUS efi_disconnect_controller(EFI_HANDLE controller);
// A timer event without notification.
EFI_STATUS efi_create_timer_event(EFI_EVENT* event);
EFI_STATUS efi_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
// WaitForEvent on these two events; *index is the one signalled.
EFI_STATUS efi_wait_for_either(EFI_EVENT first, EFI_EVENT second, UINTN* index);
EFI_STATUS efi_close_event(EFI_EVENT event);
EFI_STATUS efi_stall(UINTN microseconds);

// ---- console input -----------------------------------------------------------------

// Whether the system table has a console input protocol.
bool efi_con_in_present();
EFI_EVENT efi_con_in_wait_for_key();
EFI_STATUS efi_con_in_read_key(EFI_INPUT_KEY* key);

// ---- protocols -----------------------------------------------------------------

EFI_STATUS efi_rng_get(void* rng, const EFI_GUID* algorithm, UINTN length, void* buffer);
EFI_STATUS efi_load_file2(void* load_file, const EFI_DEVICE_PATH_PROTOCOL* path, UINTN* size, void* buffer);
// A new pool device path, or null.
EFI_DEVICE_PATH_PROTOCOL* efi_text_to_device_path(void* from_text, const char16_t* text);
EFI_STATUS efi_open_volume(void* file_system, void** root);
EFI_STATUS efi_file_open(void* directory, void** file, const char16_t* name, uint64_t mode);
EFI_STATUS efi_file_close(void* file);
EFI_STATUS efi_file_read(void* file, UINTN* size, void* buffer);
EFI_STATUS efi_file_get_info(void* file, const EFI_GUID* type, UINTN* size, void* buffer);

// What a graphics output protocol's Mode holds.
struct gop_mode_state {
  uint32_t max_mode;
  uint32_t mode;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info;
  uint64_t frame_buffer_base;
};
gop_mode_state efi_gop_mode(void* gop);
EFI_STATUS efi_gop_query_mode(void* gop, uint32_t mode, UINTN* size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
EFI_STATUS efi_gop_set_mode(void* gop, uint32_t mode);
EFI_STATUS efi_uga_get_mode(void* uga, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh);

EFI_STATUS efi_pci_read_16(void* pci, uint32_t offset, uint16_t* value);
EFI_STATUS efi_pci_write_16(void* pci, uint32_t offset, uint16_t value);
EFI_STATUS efi_pci_get_location(void* pci, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function);
// The option ROM image that the firmware kept for the function.
void efi_pci_rom(void* pci, uint64_t* size, const void** image);

EFI_STATUS efi_smbios_get_next(void* smbios, uint16_t* handle, uint8_t* type, const void** record);

uint64_t efi_apple_properties_version(void* properties);
EFI_STATUS efi_apple_properties_get_all(void* properties, void* buffer, uint32_t* size);
uint64_t efi_apple_set_os_version(void* set_os);
EFI_STATUS efi_apple_set_os_version_text(void* set_os, const char* text);
EFI_STATUS efi_apple_set_os_vendor(void* set_os, const char* text);

}  // namespace vorix
