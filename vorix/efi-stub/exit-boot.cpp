// Exit from boot services, the EFI information block and the e820 table.
#include "vorix/efi-stub/exit-boot.h"

#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/pci.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/unaccepted-memory.h"

namespace vorix {

namespace {

// alt_memory_kib as the EFI road sets it; the kernel proper sizes memory
// from the e820 table.
constexpr uint32_t efi_alt_memory_kib = 0x8000;

uint64_t e820_extension_bytes(uint64_t entries) { return entries * sizeof(e820_range) + sizeof(setup_data_record); }

// The e820 type of a descriptor of a known type (0 to 15). Unaccepted
// memory is handed over first, as it becomes usable memory.
uint32_t e820_type_of(const EFI_MEMORY_DESCRIPTOR& d) {
  switch (d.Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      if (soft_reserve_honoured() && (d.Attribute & EFI_MEMORY_SP)) return e820_soft_reserved;
      return e820_usable;
    case EfiUnusableMemory:
      return e820_unusable;
    case EfiACPIReclaimMemory:
      return e820_acpi_reclaimable;
    case EfiACPIMemoryNVS:
      return e820_acpi_nvs;
    case EfiPersistentMemory:
      return e820_persistent_memory;
    case EfiUnacceptedMemoryType:
      note_unaccepted_range(d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE);
      return e820_usable;
    default:  // reserved, runtime services, memory-mapped I/O, PAL code
      return e820_reserved;
  }
}

// Finds the last record of the page's setup-data chain (null for an empty
// chain). The loader built the chain: a loop, or more records than any
// loader hands over, ends the walk with false instead of running forever.
bool find_setup_data_tail(const boot_parameter_page* page, setup_data_record** tail) {
  setup_data_record* record = reinterpret_cast<setup_data_record*>(uintptr_t(page->hdr.setup_data_head));
  for (uint32_t walked = 0; record; walked++) {
    if (walked == setup_data_chain_limit) return false;
    if (!record->next) break;
    record = reinterpret_cast<setup_data_record*>(uintptr_t(record->next));
  }
  *tail = record;
  return true;
}

// Puts the record at the end of the page's setup-data chain; false when the
// chain has no end to put it at.
bool append_setup_data(boot_parameter_page* page, setup_data_record* record) {
  setup_data_record* tail = nullptr;
  if (!find_setup_data_tail(page, &tail)) return false;
  const uint64_t address = uint64_t(uintptr_t(record));
  if (tail)
    tail->next = address;
  else
    page->hdr.setup_data_head = address;
  return true;
}

// After the first ExitBootServices attempt the firmware takes no call but
// GetMemoryMap and ExitBootServices, whatever its answer was: neither its
// console nor Exit may be used. A failure from there on halts, with its
// message on the early serial console when one is configured.
[[noreturn]] void halt_after_exit_attempt(const char* what, EFI_STATUS status) {
  fatal_formatted("EFI stub: %s (status 0x%llx) after ExitBootServices() was called; halting", what,
                  (unsigned long long)status);
}

}  // namespace

EFI_STATUS exit_boot(boot_parameter_page* page, EFI_HANDLE image) {
  // A snapshot now sizes the e820 extension and finds the unaccepted memory.
  memory_map_record* sizing = nullptr;
  EFI_STATUS status = snapshot_memory_map(&sizing, false);
  if (efi_is_error(status)) return status;
  const uint32_t descriptors = uint32_t(sizing->map_size / sizing->descriptor_size);

  // Room for every descriptor beyond those that the page holds, less the
  // spare descriptors that the final map's record has room for anyway.
  setup_data_record* extension = nullptr;
  uint32_t extension_size = 0;
  if (descriptors > e820_page_entries - e820_extension_spare) {
    const uint64_t bytes = e820_extension_bytes(descriptors - (e820_page_entries - e820_extension_spare));
    void* allocation = nullptr;
    status = bytes > 0xffffffff ? EFI_OUT_OF_RESOURCES : efi_allocate_pool(EfiLoaderData, bytes, &allocation);
    if (efi_is_error(status)) {
      efi_free_pool(sizing);
      return status;
    }
    extension = static_cast<setup_data_record*>(allocation);
    extension_size = uint32_t(bytes);
  }

  // The extension goes at the end of the loader's setup-data chain once
  // boot services are gone; a chain without an end is reported now, while
  // there is a console to report it on.
  setup_data_record* tail = nullptr;
  if (extension && !find_setup_data_tail(page, &tail)) {
    stub_log(LOG_ERROR "ERROR: The setup_data chain loops or holds more than %u records\n",
             unsigned(setup_data_chain_limit));
    efi_free_pool(extension);
    efi_free_pool(sizing);
    return EFI_COMPROMISED_DATA;
  }

  status = create_unaccepted_table(descriptors, sizing);
  efi_free_pool(sizing);
  if (efi_is_error(status)) {
    if (extension) efi_free_pool(extension);
    return status;
  }

  efi_info_context context{page, &page->efi_info};
  status = leave_boot_services(image, &context, record_memmap_in_efi_info);
  if (efi_is_error(status)) return status;

  // Boot services are gone: memory only from here on. A final map that
  // does not fit the e820 table can be neither handed on nor reported
  // (there is no console and no firmware to return to any more).
  page->alt_memory_kib = efi_alt_memory_kib;
  status = build_e820_table(page, extension, extension_size);
  if (efi_is_error(status)) halt_with_error("EFI stub: the final memory map does not fit the e820 table");
  return status;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image, void* context, final_map_callback callback) {
  if (disable_early_pci_dma) quiesce_pci_bus_masters();

  memory_map_record* record = nullptr;
  EFI_STATUS status = snapshot_memory_map(&record, true);
  if (efi_is_error(status)) return status;

  status = callback(record, context);
  if (efi_is_error(status)) {
    efi_install_configuration_table(&memory_map_table_guid, nullptr);
    efi_free_pool(record);
    return status;
  }

  status = efi_exit_boot_services(image, record->map_key);
  if (!efi_is_error(status)) return status;
  if (status != EFI_INVALID_PARAMETER) halt_after_exit_attempt("ExitBootServices() failed", status);

  // The map changed after it was read: it is read again into the same
  // record, nothing is printed or freed, and the second attempt is the last.
  record->map_size = record->buffer_size;
  record->map_key = 0;
  record->descriptor_size = 0;
  status = efi_get_memory_map(&record->map_size, record->descriptors, &record->map_key, &record->descriptor_size,
                              &record->descriptor_version);
  if (status != EFI_SUCCESS) halt_after_exit_attempt("GetMemoryMap() failed on a stale map", status);
  if (!memory_map_fits_record(*record)) halt_after_exit_attempt("GetMemoryMap() gave an unusable map", EFI_LOAD_ERROR);

  status = callback(record, context);
  if (efi_is_error(status)) halt_after_exit_attempt("the final memory map was refused", status);
  status = efi_exit_boot_services(image, record->map_key);
  if (efi_is_error(status)) halt_after_exit_attempt("ExitBootServices() failed again", status);
  return status;
}

EFI_STATUS record_memmap_in_efi_info(memory_map_record* record, void* context) {
  efi_info_block* info = static_cast<efi_info_context*>(context)->info;
  memcpy(info->loader_signature, firmware_is_64bit ? efi_loader_signature_64 : efi_loader_signature_32,
         sizeof(info->loader_signature));
  const uint64_t system_table = uint64_t(uintptr_t(firmware_system_table));
  info->system_table_low = uint32_t(system_table);
  info->system_table_high = uint32_t(system_table >> 32);
  info->descriptor_size = uint32_t(record->descriptor_size);
  info->descriptor_version = record->descriptor_version;
  const uint64_t map = uint64_t(uintptr_t(record->descriptors));
  info->memory_map_low = uint32_t(map);
  info->memory_map_high = uint32_t(map >> 32);
  info->memory_map_size = uint32_t(record->map_size);
  return EFI_SUCCESS;
}

EFI_STATUS build_e820_table(boot_parameter_page* page, setup_data_record* extension, uint32_t extension_size) {
  const efi_info_block& info = page->efi_info;
  const uint64_t stride = info.descriptor_size;
  if (!descriptor_size_usable(stride)) return EFI_LOAD_ERROR;
  const auto* map =
      reinterpret_cast<const uint8_t*>(uintptr_t(uint64_t(info.memory_map_high) << 32 | info.memory_map_low));
  const uint32_t descriptors = uint32_t(info.memory_map_size / stride);

  e820_range* extension_ranges = extension ? reinterpret_cast<e820_range*>(extension->data) : nullptr;
  uint32_t count = 0;
  e820_range* last = nullptr;
  for (uint32_t i = 0; i < descriptors; i++) {
    const EFI_MEMORY_DESCRIPTOR d = read_descriptor(map, stride, i);
    // Types this stub does not know add nothing and end no run.
    if (d.Type > EfiUnacceptedMemoryType) continue;
    const uint32_t type = e820_type_of(d);
    const uint64_t size = d.NumberOfPages * EFI_PAGE_SIZE;

    if (last && last->type == type && last->address + last->size == d.PhysicalStart) {
      last->size += size;
      continue;
    }
    // Every descriptor from here on may need an entry of its own.
    if (count == e820_page_entries && (!extension || extension_size < e820_extension_bytes(uint64_t(descriptors) - i)))
      return EFI_BUFFER_TOO_SMALL;
    last = count < e820_page_entries ? &page->e820_ranges[count] : &extension_ranges[count - e820_page_entries];
    last->address = d.PhysicalStart;
    last->size = size;
    last->type = type;
    count++;
  }

  if (count > e820_page_entries) {
    extension->next = 0;
    extension->type = setup_data_e820_extension;
    extension->length = (count - e820_page_entries) * uint32_t(sizeof(e820_range));
    if (!append_setup_data(page, extension)) return EFI_COMPROMISED_DATA;
    page->e820_count = uint8_t(e820_page_entries);
  } else {
    page->e820_count = uint8_t(count);
  }
  return EFI_SUCCESS;
}

void exit_to_firmware(EFI_HANDLE image, EFI_STATUS status) {
  // The call layer narrows the status for 32-bit firmware.
  efi_exit(image, status);
  for (;;) {
    if (halt_ops.halt)
      halt_ops.halt();
    else
      processor_halt();
  }
}

}  // namespace vorix
