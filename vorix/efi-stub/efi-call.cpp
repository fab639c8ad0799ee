// The firmware call layer: each wrapper picks the 64-bit call or the 32-bit
// route once, at its start.
#include "vorix/efi-stub/efi-call.h"

#include "efi/protocols/cc-measurement.h"
#include "efi/protocols/tcg2.h"
#include "vorix/efi-stub/efi-call-internal.h"

namespace vorix {

// Routes the stub's firmware calls by firmware_is_64bit. On 64-bit firmware a wrapper calls
// through the typed table or protocol; otherwise it reads a 4-byte function address, turns each
// argument into a 64-bit slot value and goes through call_32, which widens the status. The table
// accessors choose a structure layout by the same flag, while the two header reads need no choice.
// firmware_system_table must be set and its signature checked before the accessors and table-based
// services are used.
uint8_t firmware_is_64bit = 1;
void* firmware_system_table;
void* stub_loaded_image;

using namespace efi_call_detail;

namespace {

// The memory acceptance protocol: one function taking the protocol itself.
struct memory_acceptance_protocol {
  EFI_STATUS(EFIAPI* AllowUnacceptedMemory)(memory_acceptance_protocol* self);
};
static_assert(sizeof(memory_acceptance_protocol) == 8);

}  // namespace

// ---- the system table and the loaded image ---------------------------------

uint64_t efi_table_signature(const void* table) {
  // The 0 for null matches no real signature, so efi_stub_entry rejects a null system table with
  // the same comparison as a wrong one.
  return table ? static_cast<const EFI_TABLE_HEADER*>(table)->Signature : 0;
}

uint32_t efi_system_table_revision() { return static_cast<const EFI_TABLE_HEADER*>(firmware_system_table)->Revision; }

const char16_t* efi_firmware_vendor() {
  if (firmware_is_64bit) return st64()->FirmwareVendor;
  // A zero address widens to a null pointer, so callers test for a missing vendor string in one
  // way.
  return reinterpret_cast<const char16_t*>(uintptr_t(st32()->FirmwareVendor));
}

uint64_t efi_config_table_count() {
  if (firmware_is_64bit) return st64()->NumberOfTableEntries;
  return st32()->NumberOfTableEntries;
}

// index is not checked here and must be below efi_config_table_count(). The returned guid points
// into the firmware's table; it is not a copy.
void efi_config_table_entry(uint64_t index, const EFI_GUID** guid, uint64_t* vendor_table) {
  if (firmware_is_64bit) {
    const EFI_CONFIGURATION_TABLE& entry = st64()->ConfigurationTable[index];
    *guid = &entry.VendorGuid;
    *vendor_table = uint64_t(uintptr_t(entry.VendorTable));
    return;
  }
  // Entries are 20 bytes apart here, against 24 in the 64-bit layout: entry 2 starts at byte 40,
  // not 48.
  const auto* entries = reinterpret_cast<const efi_configuration_table_32*>(uintptr_t(st32()->ConfigurationTable));
  *guid = &entries[index].VendorGuid;
  *vendor_table = entries[index].VendorTable;
}

// loaded_image is read without a null check, so a caller holding a null stub_loaded_image must not
// come here.
void efi_loaded_image_load_options(const void* loaded_image, const void** options, uint32_t* size) {
  if (firmware_is_64bit) {
    const auto* image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(loaded_image);
    *options = image->LoadOptions;
    *size = image->LoadOptionsSize;
    return;
  }
  const auto* image = static_cast<const efi_loaded_image_32*>(loaded_image);
  *options = reinterpret_cast<const void*>(uintptr_t(image->LoadOptions));
  *size = image->LoadOptionsSize;
}

// ---- boot services -----------------------------------------------------------

EFI_STATUS efi_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory) {
  if (firmware_is_64bit) return bs64()->AllocatePages(type, memory_type, pages, memory);
  // The address is an EFI_PHYSICAL_ADDRESS: 8 bytes on both.
  const EFI_STATUS status = call_32(BOOT_SERVICE_32(AllocatePages), type, memory_type, pages, arg(memory));
  // Pages that reach 4 GiB are of no use here (neither the 32-bit firmware
  // nor the stub's own page tables reach them): they go back.
  if (status == EFI_SUCCESS && !below_4gib(*memory, pages * EFI_PAGE_SIZE)) {
    (void)efi_free_pages(*memory, pages);
    return EFI_OUT_OF_RESOURCES;
  }
  return status;
}

EFI_STATUS efi_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (firmware_is_64bit) return bs64()->FreePages(memory, pages);
  // The address fills two slots even when its high half is 0; without the second, the firmware
  // would take pages as the upper half.
  return call_32(BOOT_SERVICE_32(FreePages), low_half(memory), high_half(memory), pages);
}

// map_size carries the buffer's capacity in and the map's size out, so output_32 must keep its low
// half.
EFI_STATUS efi_get_memory_map(UINTN* map_size, void* map, UINTN* map_key, UINTN* descriptor_size,
                              UINT32* descriptor_version) {
  if (firmware_is_64bit)
    return bs64()->GetMemoryMap(map_size, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), map_key, descriptor_size,
                                descriptor_version);
  // The descriptors themselves have the same layout on both.
  return call_32(BOOT_SERVICE_32(GetMemoryMap), output_32(map_size), arg(map), output_32(map_key),
                 output_32(descriptor_size), arg(descriptor_version));
}

EFI_STATUS efi_allocate_pool(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer) {
  if (firmware_is_64bit) return bs64()->AllocatePool(pool_type, size, buffer);
  // output_32 changes *buffer before the call, so after a failure its old value may be gone; only
  // the status tells whether it is usable.
  return call_32(BOOT_SERVICE_32(AllocatePool), pool_type, size, output_32(buffer));
}

EFI_STATUS efi_free_pool(void* buffer) {
  if (firmware_is_64bit) return bs64()->FreePool(buffer);
  return call_32(BOOT_SERVICE_32(FreePool), arg(buffer));
}

EFI_STATUS efi_handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  if (firmware_is_64bit) return bs64()->HandleProtocol(handle, protocol, interface);
  return call_32(BOOT_SERVICE_32(HandleProtocol), arg(handle), arg(protocol), output_32(interface));
}

EFI_STATUS efi_locate_protocol(const EFI_GUID* protocol, void* registration, void** interface) {
  if (firmware_is_64bit) return bs64()->LocateProtocol(protocol, registration, interface);
  return call_32(BOOT_SERVICE_32(LocateProtocol), arg(protocol), arg(registration), output_32(interface));
}

EFI_STATUS efi_install_configuration_table(const EFI_GUID* guid, void* table) {
  // The firmware keeps the table's address rather than its contents, so the memory must stay
  // allocated after this returns.
  if (firmware_is_64bit) return bs64()->InstallConfigurationTable(guid, table);
  return call_32(BOOT_SERVICE_32(InstallConfigurationTable), arg(guid), arg(table));
}

EFI_STATUS efi_exit(EFI_HANDLE image, EFI_STATUS status) {
  if (firmware_is_64bit) return bs64()->Exit(image, status, 0, nullptr);
  // Plain truncation would turn EFI_LOAD_ERROR, 0x8000000000000001, into 1, which is no error;
  // narrowing gives 0x80000001.
  return call_32(BOOT_SERVICE_32(Exit), arg(image), narrow_status_32(status), 0, 0);
}

// map_key must come from the latest memory map: any change to the map since then makes the
// firmware refuse the call.
EFI_STATUS efi_exit_boot_services(EFI_HANDLE image, UINTN map_key) {
  if (firmware_is_64bit) return bs64()->ExitBootServices(image, map_key);
  return call_32(BOOT_SERVICE_32(ExitBootServices), arg(image), map_key);
}

// ---- runtime services --------------------------------------------------------

EFI_STATUS efi_get_variable(const char16_t* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* data_size,
                            void* data) {
  if (firmware_is_64bit) return rt64()->GetVariable(name, vendor, attributes, data_size, data);
  return call_32(RUNTIME_SERVICE_32(GetVariable), arg(name), arg(vendor), arg(attributes), output_32(data_size),
                 arg(data));
}

EFI_STATUS efi_set_variable(const char16_t* name, const EFI_GUID* vendor, UINT32 attributes, UINTN data_size,
                            const void* data) {
  if (firmware_is_64bit) return rt64()->SetVariable(name, vendor, attributes, data_size, data);
  return call_32(RUNTIME_SERVICE_32(SetVariable), arg(name), arg(vendor), attributes, data_size, arg(data));
}

// ---- protocols -----------------------------------------------------------------

EFI_STATUS efi_con_out_output_string(const char16_t* text) {
  if (firmware_is_64bit) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out = st64()->ConOut;
    return con_out->OutputString(con_out, text);
  }
  const uint32_t con_out = st32()->ConOut;
  // con_out serves twice: as the base for finding the function's slot and as the protocol's own
  // first argument.
  return call_32(field_32(con_out, con_out_output_string_slot_32), con_out, arg(text));
}

EFI_STATUS efi_allow_unaccepted_memory(void* protocol) {
  if (firmware_is_64bit) {
    auto* acceptance = static_cast<memory_acceptance_protocol*>(protocol);
    return acceptance->AllowUnacceptedMemory(acceptance);
  }
  // The function is the protocol's first field, so its 4-byte address lies at offset 0.
  return call_32(field_32(arg(protocol), 0), arg(protocol));
}

namespace {

// A 32-bit firmware's event log that it places at or above 4 GiB lies
// beyond the stub's reach: reported as a device error, its addresses
// cleared.
EFI_STATUS event_log_below_4gib(EFI_STATUS status, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry) {
  if (status != EFI_SUCCESS || (below_4gib(*location, 1) && below_4gib(*last_entry, 1))) return status;
  *location = 0;
  *last_entry = 0;
  return EFI_DEVICE_ERROR;
}

}  // namespace

// Both measuring protocols take (self, u64 flags, u64 address, u64 size,
// event) for HashLogExtendEvent and (self, format, three outputs) for
// GetEventLog; on 32-bit firmware each u64 takes two slots.
EFI_STATUS efi_tcg2_hash_log_extend_event(void* protocol, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                          void* event) {
  if (firmware_is_64bit) {
    auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(protocol);
    return tcg2->HashLogExtendEvent(tcg2, flags, data, size, static_cast<EFI_TCG2_EVENT*>(event));
  }
  return call_32(PROTOCOL_32(protocol, EFI_TCG2_PROTOCOL, HashLogExtendEvent), arg(protocol), low_half(flags),
                 high_half(flags), low_half(data), high_half(data), low_half(size), high_half(size), arg(event));
}

EFI_STATUS efi_tcg2_get_event_log(void* protocol, UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                  EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated) {
  if (firmware_is_64bit) {
    auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(protocol);
    return tcg2->GetEventLog(tcg2, format, location, last_entry, truncated);
  }
  return event_log_below_4gib(call_32(PROTOCOL_32(protocol, EFI_TCG2_PROTOCOL, GetEventLog), arg(protocol), format,
                                      arg(location), arg(last_entry), arg(truncated)),
                              location, last_entry);
}

EFI_STATUS efi_cc_map_pcr_to_mr_index(void* protocol, UINT32 pcr, UINT32* mr_index) {
  if (firmware_is_64bit) {
    auto* cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(protocol);
    return cc->MapPcrToMrIndex(cc, pcr, mr_index);
  }
  return call_32(PROTOCOL_32(protocol, EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex), arg(protocol), pcr,
                 arg(mr_index));
}

EFI_STATUS efi_cc_hash_log_extend_event(void* protocol, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                        void* event) {
  if (firmware_is_64bit) {
    auto* cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(protocol);
    return cc->HashLogExtendEvent(cc, flags, data, size, static_cast<EFI_CC_EVENT*>(event));
  }
  return call_32(PROTOCOL_32(protocol, EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent), arg(protocol),
                 low_half(flags), high_half(flags), low_half(data), high_half(data), low_half(size), high_half(size),
                 arg(event));
}

EFI_STATUS efi_cc_get_event_log(void* protocol, UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated) {
  if (firmware_is_64bit) {
    auto* cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL*>(protocol);
    return cc->GetEventLog(cc, format, location, last_entry, truncated);
  }
  return event_log_below_4gib(call_32(PROTOCOL_32(protocol, EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog), arg(protocol),
                                      format, arg(location), arg(last_entry), arg(truncated)),
                              location, last_entry);
}

}  // namespace vorix
