// The firmware call layer, continued (see efi-call-protocols.h).
#include "vorix/efi-stub/efi-call-protocols.h"

#include "efi/protocols/apple.h"
#include "efi/protocols/device-path-from-text.h"
#include "efi/protocols/load-file.h"
#include "efi/protocols/pci-io.h"
#include "efi/protocols/simple-file-system.h"
#include "efi/protocols/smbios.h"
#include "efi/protocols/uga-draw.h"
#include "vorix/efi-stub/efi-call-internal.h"

namespace vorix {

using namespace efi_call_detail;

namespace {

// Slots of the protocols in the 32-bit layout. A protocol that holds only
// pointers halves every offset; UINT64 members keep their 8 bytes.
constexpr size_t pointer_slot_32(size_t offset_64) { return table_slot_32(offset_64, 0); }

constexpr size_t con_in_read_key_32 = 4;
constexpr size_t con_in_wait_for_key_32 = 8;
constexpr size_t efi_system_table_32_con_in = offsetof(efi_system_table_32, ConIn);
static_assert(efi_system_table_32_con_in == 36);

constexpr size_t file_system_open_volume_32 = 8;  // after the UINT64 Revision
constexpr size_t file_open_32 = 8;
constexpr size_t file_close_32 = 12;
constexpr size_t file_read_32 = 20;
constexpr size_t file_get_info_32 = 36;

constexpr size_t gop_mode_32 = 12;
// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE in the 32-bit layout.
constexpr size_t gop_mode_max_mode_32 = 0;
constexpr size_t gop_mode_mode_32 = 4;
constexpr size_t gop_mode_info_32 = 8;
constexpr size_t gop_mode_frame_buffer_base_32 = 16;  // UINT64, 8-byte aligned

constexpr size_t pci_rom_size_32 = 72;  // UINT64, 8-byte aligned after 18 pointers
constexpr size_t pci_rom_image_32 = 80;
static_assert(pointer_slot_32(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes)) + 4 == pci_rom_size_32);

// The UINTN Version is 4 bytes there: every member halves.
constexpr size_t apple_properties_get_all_32 = pointer_slot_32(offsetof(APPLE_PROPERTIES_PROTOCOL, GetAll));
constexpr size_t apple_set_os_version_32 = 8;  // after the UINT64 Version
constexpr size_t apple_set_os_vendor_32 = 12;

// The 32-bit function at this slot of a protocol.
uint32_t method_32(const void* protocol, size_t slot) { return field_32(arg(protocol), slot); }

}  // namespace

// ---- the loaded image ------------------------------------------------------------

EFI_HANDLE efi_loaded_image_device_handle(const void* loaded_image) {
  if (firmware_is_64bit) return static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(loaded_image)->DeviceHandle;
  return reinterpret_cast<EFI_HANDLE>(uintptr_t(static_cast<const efi_loaded_image_32*>(loaded_image)->DeviceHandle));
}

// ---- boot services -----------------------------------------------------------

EFI_STATUS efi_locate_handle_by_protocol(const EFI_GUID* protocol, UINTN* size, void* buffer) {
  if (firmware_is_64bit)
    return bs64()->LocateHandle(ByProtocol, protocol, nullptr, size, static_cast<EFI_HANDLE*>(buffer));
  return call_32(BOOT_SERVICE_32(LocateHandle), ByProtocol, arg(protocol), 0, output_32(size), arg(buffer));
}

uint64_t efi_handle_count(uint64_t buffer_size) { return buffer_size / (firmware_is_64bit ? 8 : 4); }

EFI_HANDLE efi_handle_at(const void* buffer, uint64_t index) {
  if (firmware_is_64bit) return static_cast<const EFI_HANDLE*>(buffer)[index];
  return reinterpret_cast<EFI_HANDLE>(uintptr_t(static_cast<const uint32_t*>(buffer)[index]));
}

EFI_STATUS efi_locate_device_path(const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** device_path,
                                  EFI_HANDLE* device) {
  if (firmware_is_64bit)
    return bs64()->LocateDevicePath(protocol, const_cast<EFI_DEVICE_PATH_PROTOCOL**>(device_path), device);
  return call_32(BOOT_SERVICE_32(LocateDevicePath), arg(protocol), output_32(device_path), output_32(device));
}

EFI_STATUS efi_disconnect_controller(EFI_HANDLE controller) {
  if (firmware_is_64bit) return bs64()->DisconnectController(controller, nullptr, nullptr);
  return call_32(BOOT_SERVICE_32(DisconnectController), arg(controller));
}

EFI_STATUS efi_create_timer_event(EFI_EVENT* event) {
  if (firmware_is_64bit) return bs64()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, event);
  return call_32(BOOT_SERVICE_32(CreateEvent), EVT_TIMER, 0, 0, 0, output_32(event));
}

EFI_STATUS efi_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time) {
  if (firmware_is_64bit) return bs64()->SetTimer(event, type, trigger_time);
  return call_32(BOOT_SERVICE_32(SetTimer), arg(event), type, low_half(trigger_time), high_half(trigger_time));
}

EFI_STATUS efi_wait_for_either(EFI_EVENT first, EFI_EVENT second, UINTN* index) {
  if (firmware_is_64bit) {
    EFI_EVENT events[2] = {first, second};
    return bs64()->WaitForEvent(2, events, index);
  }
  uint32_t events[2] = {uint32_t(arg(first)), uint32_t(arg(second))};
  return call_32(BOOT_SERVICE_32(WaitForEvent), 2, arg(events), output_32(index));
}

EFI_STATUS efi_close_event(EFI_EVENT event) {
  if (firmware_is_64bit) return bs64()->CloseEvent(event);
  return call_32(BOOT_SERVICE_32(CloseEvent), arg(event));
}

EFI_STATUS efi_stall(UINTN microseconds) {
  if (firmware_is_64bit) return bs64()->Stall(microseconds);
  return call_32(BOOT_SERVICE_32(Stall), microseconds);
}

// ---- console input -----------------------------------------------------------------

bool efi_con_in_present() {
  if (firmware_is_64bit) return st64()->ConIn != nullptr;
  return st32()->ConIn != 0;
}

EFI_EVENT efi_con_in_wait_for_key() {
  if (firmware_is_64bit) return st64()->ConIn->WaitForKey;
  return pointer_32(st32()->ConIn, con_in_wait_for_key_32);
}

EFI_STATUS efi_con_in_read_key(EFI_INPUT_KEY* key) {
  if (firmware_is_64bit) return st64()->ConIn->ReadKeyStroke(st64()->ConIn, key);
  const uint32_t con_in = st32()->ConIn;
  return call_32(field_32(con_in, con_in_read_key_32), con_in, arg(key));
}

// ---- protocols -----------------------------------------------------------------

EFI_STATUS efi_rng_get(void* rng, const EFI_GUID* algorithm, UINTN length, void* buffer) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_RNG_PROTOCOL*>(rng);
    return protocol->GetRNG(protocol, algorithm, length, static_cast<UINT8*>(buffer));
  }
  return call_32(PROTOCOL_32(rng, EFI_RNG_PROTOCOL, GetRNG), arg(rng), arg(algorithm), length, arg(buffer));
}

EFI_STATUS efi_load_file2(void* load_file, const EFI_DEVICE_PATH_PROTOCOL* path, UINTN* size, void* buffer) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(load_file);
    return protocol->LoadFile(protocol, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), 0, size, buffer);
  }
  return call_32(PROTOCOL_32(load_file, EFI_LOAD_FILE2_PROTOCOL, LoadFile), arg(load_file), arg(path), 0,
                 output_32(size), arg(buffer));
}

EFI_DEVICE_PATH_PROTOCOL* efi_text_to_device_path(void* from_text, const char16_t* text) {
  if (firmware_is_64bit)
    return static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(from_text)->ConvertTextToDevicePath(text);
  // Not a status: the 32-bit pointer that the function returns.
  const uint32_t function = PROTOCOL_32(from_text, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(uintptr_t(call_32bit_firmware(function, arg(text), 0, 0, 0, 0, 0, 0, 0)));
}

EFI_STATUS efi_open_volume(void* file_system, void** root) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(file_system);
    return protocol->OpenVolume(protocol, reinterpret_cast<EFI_FILE_PROTOCOL**>(root));
  }
  return call_32(method_32(file_system, file_system_open_volume_32), arg(file_system), output_32(root));
}

EFI_STATUS efi_file_open(void* directory, void** file, const char16_t* name, uint64_t mode) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_FILE_PROTOCOL*>(directory);
    return protocol->Open(protocol, reinterpret_cast<EFI_FILE_PROTOCOL**>(file), name, mode, 0);
  }
  // Mode and attributes are UINT64 values: two slots each.
  return call_32(method_32(directory, file_open_32), arg(directory), output_32(file), arg(name), low_half(mode),
                 high_half(mode), 0, 0);
}

EFI_STATUS efi_file_close(void* file) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_FILE_PROTOCOL*>(file);
    return protocol->Close(protocol);
  }
  return call_32(method_32(file, file_close_32), arg(file));
}

EFI_STATUS efi_file_read(void* file, UINTN* size, void* buffer) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_FILE_PROTOCOL*>(file);
    return protocol->Read(protocol, size, buffer);
  }
  return call_32(method_32(file, file_read_32), arg(file), output_32(size), arg(buffer));
}

EFI_STATUS efi_file_get_info(void* file, const EFI_GUID* type, UINTN* size, void* buffer) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_FILE_PROTOCOL*>(file);
    return protocol->GetInfo(protocol, type, size, buffer);
  }
  return call_32(method_32(file, file_get_info_32), arg(file), arg(type), output_32(size), arg(buffer));
}

gop_mode_state efi_gop_mode(void* gop) {
  if (firmware_is_64bit) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(gop)->Mode;
    return {mode->MaxMode, mode->Mode, mode->Info, mode->FrameBufferBase};
  }
  const uint64_t mode = field_32(arg(gop), gop_mode_32);
  uint64_t base;
  __builtin_memcpy(&base, reinterpret_cast<const void*>(uintptr_t(mode + gop_mode_frame_buffer_base_32)), 8);
  return {field_32(mode, gop_mode_max_mode_32), field_32(mode, gop_mode_mode_32),
          pointer_32<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>(mode, gop_mode_info_32), base};
}

EFI_STATUS efi_gop_query_mode(void* gop, uint32_t mode, UINTN* size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(gop);
    return protocol->QueryMode(protocol, mode, size, info);
  }
  return call_32(PROTOCOL_32(gop, EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode), arg(gop), mode, output_32(size),
                 output_32(info));
}

EFI_STATUS efi_gop_set_mode(void* gop, uint32_t mode) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(gop);
    return protocol->SetMode(protocol, mode);
  }
  return call_32(PROTOCOL_32(gop, EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode), arg(gop), mode);
}

EFI_STATUS efi_uga_get_mode(void* uga, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_UGA_DRAW_PROTOCOL*>(uga);
    return protocol->GetMode(protocol, width, height, depth, refresh);
  }
  return call_32(PROTOCOL_32(uga, EFI_UGA_DRAW_PROTOCOL, GetMode), arg(uga), arg(width), arg(height), arg(depth),
                 arg(refresh));
}

namespace {

EFI_STATUS pci_config_16(void* pci, bool write, uint32_t offset, uint16_t* value) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_PCI_IO_PROTOCOL*>(pci);
    const EFI_PCI_IO_PROTOCOL_CONFIG access = write ? protocol->Pci.Write : protocol->Pci.Read;
    return access(protocol, EfiPciIoWidthUint16, offset, 1, value);
  }
  const uint32_t function = write ? PROTOCOL_32(pci, EFI_PCI_IO_PROTOCOL, Pci.Write)
                                  : PROTOCOL_32(pci, EFI_PCI_IO_PROTOCOL, Pci.Read);
  return call_32(function, arg(pci), EfiPciIoWidthUint16, offset, 1, arg(value));
}

}  // namespace

EFI_STATUS efi_pci_read_16(void* pci, uint32_t offset, uint16_t* value) {
  return pci_config_16(pci, false, offset, value);
}

EFI_STATUS efi_pci_write_16(void* pci, uint32_t offset, uint16_t value) {
  return pci_config_16(pci, true, offset, &value);
}

EFI_STATUS efi_pci_get_location(void* pci, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_PCI_IO_PROTOCOL*>(pci);
    return protocol->GetLocation(protocol, segment, bus, device, function);
  }
  return call_32(PROTOCOL_32(pci, EFI_PCI_IO_PROTOCOL, GetLocation), arg(pci), output_32(segment), output_32(bus),
                 output_32(device), output_32(function));
}

void efi_pci_rom(void* pci, uint64_t* size, const void** image) {
  if (firmware_is_64bit) {
    const auto* protocol = static_cast<const EFI_PCI_IO_PROTOCOL*>(pci);
    *size = protocol->RomSize;
    *image = protocol->RomImage;
    return;
  }
  __builtin_memcpy(size, static_cast<const uint8_t*>(pci) + pci_rom_size_32, 8);
  *image = pointer_32(arg(pci), pci_rom_image_32);
}

EFI_STATUS efi_smbios_get_next(void* smbios, uint16_t* handle, uint8_t* type, const void** record) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<EFI_SMBIOS_PROTOCOL*>(smbios);
    return protocol->GetNext(protocol, handle, type,
                             reinterpret_cast<EFI_SMBIOS_TABLE_HEADER**>(const_cast<void**>(record)), nullptr);
  }
  return call_32(PROTOCOL_32(smbios, EFI_SMBIOS_PROTOCOL, GetNext), arg(smbios), arg(handle), arg(type),
                 output_32(record), 0);
}

uint64_t efi_apple_properties_version(void* properties) {
  if (firmware_is_64bit) return static_cast<const APPLE_PROPERTIES_PROTOCOL*>(properties)->Version;
  return field_32(arg(properties), 0);
}

EFI_STATUS efi_apple_properties_get_all(void* properties, void* buffer, uint32_t* size) {
  if (firmware_is_64bit) {
    auto* protocol = static_cast<APPLE_PROPERTIES_PROTOCOL*>(properties);
    return protocol->GetAll(protocol, buffer, size);
  }
  return call_32(method_32(properties, apple_properties_get_all_32), arg(properties), arg(buffer), arg(size));
}

uint64_t efi_apple_set_os_version(void* set_os) { return static_cast<const APPLE_SET_OS_PROTOCOL*>(set_os)->Version; }

EFI_STATUS efi_apple_set_os_version_text(void* set_os, const char* text) {
  if (firmware_is_64bit) return static_cast<APPLE_SET_OS_PROTOCOL*>(set_os)->SetOsVersion(text);
  return call_32(method_32(set_os, apple_set_os_version_32), arg(text));
}

EFI_STATUS efi_apple_set_os_vendor(void* set_os, const char* text) {
  if (firmware_is_64bit) return static_cast<APPLE_SET_OS_PROTOCOL*>(set_os)->SetOsVendor(text);
  return call_32(method_32(set_os, apple_set_os_vendor_32), arg(text));
}

}  // namespace vorix
