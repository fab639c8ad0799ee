// PCI bus masters and option ROMs through the PCI I/O protocol.
#include "vorix/efi-stub/pci.h"

#include "efi/protocols/pci-io.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/handle-list.h"
#include "vorix/efi-stub/setup-data.h"

namespace vorix {

namespace {

constexpr EFI_GUID pci_io_guid = efi_guid_v<EFI_PCI_IO_PROTOCOL>;

void* pci_io_of(EFI_HANDLE handle) {
  void* pci = nullptr;
  if (efi_is_error(efi_handle_protocol(handle, &pci_io_guid, &pci))) return nullptr;
  return pci;
}

struct pci_location {
  UINTN segment, bus, device, function;
};

EFI_STATUS locate(void* pci, pci_location* at) {
  return efi_pci_get_location(pci, &at->segment, &at->bus, &at->device, &at->function);
}

// Drivers of devices behind bridges go, display controllers keep theirs.
void disconnect_drivers_behind_bridges(const handle_list& handles) {
  for (uint64_t i = 0; i < handles.count(); i++) {
    void* pci = pci_io_of(handles[i]);
    pci_location at;
    uint16_t class_code = 0;
    if (!pci || efi_is_error(locate(pci, &at)) || at.bus == 0 ||
        efi_is_error(efi_pci_read_16(pci, pci_class_offset, &class_code)) || class_code == pci_class_vga)
      continue;
    (void)efi_disconnect_controller(handles[i]);
  }
}

void stop_bridge_bus_masters(const handle_list& handles) {
  for (uint64_t i = 0; i < handles.count(); i++) {
    void* pci = pci_io_of(handles[i]);
    uint16_t class_code = 0, command = 0;
    if (!pci || efi_is_error(efi_pci_read_16(pci, pci_class_offset, &class_code)) ||
        class_code != pci_class_pci_bridge || efi_is_error(efi_pci_read_16(pci, pci_command_offset, &command)) ||
        !(command & pci_command_bus_master))
      continue;
    if (efi_is_error(efi_pci_write_16(pci, pci_command_offset, uint16_t(command & ~pci_command_bus_master))))
      stub_log(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

// The record for one device's ROM, or null (reported where it matters).
pci_rom_record* rom_record_of(void* pci) {
  uint64_t rom_size = 0;
  const void* rom_image = nullptr;
  efi_pci_rom(pci, &rom_size, &rom_image);
  if (rom_size == 0 || rom_size > pci_rom_size_max || !rom_image) return nullptr;

  void* memory = nullptr;
  if (efi_is_error(efi_allocate_pool(EfiLoaderData, rom_size + sizeof(pci_rom_record), &memory))) {
    stub_log(LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  auto* rom = static_cast<pci_rom_record*>(memory);
  memset(rom, 0, sizeof(*rom));
  rom->type = setup_data_pci_rom;
  rom->length = uint32_t(rom_size + pci_rom_record_length_overhead);
  rom->rom_length = rom_size;

  pci_location at;
  uint16_t vendor = 0, devid = 0;
  bool read = false;
  if (efi_is_error(efi_pci_read_16(pci, pci_vendor_id_offset, &vendor)))
    stub_log(LOG_ERROR "ERROR: Failed to read rom->vendor\n");
  else if (efi_is_error(efi_pci_read_16(pci, pci_device_id_offset, &devid)))
    stub_log(LOG_ERROR "ERROR: Failed to read rom->devid\n");
  else
    read = !efi_is_error(locate(pci, &at));  // a failed location is skipped silently
  if (!read) {
    efi_free_pool(rom);
    return nullptr;
  }
  rom->vendor = vendor;
  rom->devid = devid;
  rom->segment_number = at.segment;
  rom->bus_number = at.bus;
  rom->device_number = at.device;
  rom->function_number = at.function;
  memcpy(rom->rom_image, rom_image, rom_size);
  return rom;
}

}  // namespace

void quiesce_pci_bus_masters() {
  UINTN size = 0;
  EFI_STATUS status = efi_locate_handle_by_protocol(&pci_io_guid, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  handle_list handles;
  status = handles.locate(&pci_io_guid, size);
  if (efi_is_error(status)) {
    stub_log(handles.allocated() ? LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n"
                                 : LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  disconnect_drivers_behind_bridges(handles);
  stop_bridge_bus_masters(handles);
}

void collect_pci_roms(boot_parameter_page* page) {
  UINTN size = 0;
  if (efi_locate_handle_by_protocol(&pci_io_guid, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return;
  handle_list handles;
  if (efi_is_error(handles.locate(&pci_io_guid, size))) {
    if (!handles.allocated()) stub_log(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  setup_data_tail chain(page);
  for (uint64_t i = 0; i < handles.count(); i++) {
    void* pci = pci_io_of(handles[i]);
    if (!pci) continue;
    if (pci_rom_record* rom = rom_record_of(pci)) chain.append(reinterpret_cast<setup_data_record*>(rom));
  }
}

}  // namespace vorix
