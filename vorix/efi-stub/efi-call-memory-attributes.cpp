// The firmware call layer, continued (see efi-call-memory-attributes.h).
#include "vorix/efi-stub/efi-call-memory-attributes.h"

#include "efi/protocols/memory-attribute.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/efi-call-internal.h"

namespace vorix {

using namespace efi_call_detail;

namespace {

// The DXE services table holds only function pointers after its header.
constexpr size_t dxe_slot_32(size_t offset_64) { return table_slot_32(offset_64, sizeof(EFI_TABLE_HEADER)); }
constexpr size_t dxe_get_memory_space_descriptor_32 =
    dxe_slot_32(offsetof(EFI_DXE_SERVICES_TABLE, GetMemorySpaceDescriptor));
constexpr size_t dxe_set_memory_space_attributes_32 =
    dxe_slot_32(offsetof(EFI_DXE_SERVICES_TABLE, SetMemorySpaceAttributes));
static_assert(dxe_get_memory_space_descriptor_32 == 40 && dxe_set_memory_space_attributes_32 == 44);

EFI_DXE_SERVICES_TABLE* dxe64(uint64_t table) { return reinterpret_cast<EFI_DXE_SERVICES_TABLE*>(uintptr_t(table)); }

EFI_STATUS change_attributes_32(void* protocol, size_t offset_64, uint64_t base, uint64_t length,
                                uint64_t attributes) {
  return call_32(protocol_function_32(protocol, offset_64), arg(protocol), low_half(base), high_half(base),
                 low_half(length), high_half(length), low_half(attributes), high_half(attributes));
}

}  // namespace

EFI_STATUS efi_memory_attributes_set(void* protocol, uint64_t base, uint64_t length, uint64_t attributes) {
  if (firmware_is_64bit) {
    auto* p = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(protocol);
    return p->SetMemoryAttributes(p, base, length, attributes);
  }
  return change_attributes_32(protocol, offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes), base, length,
                              attributes);
}

EFI_STATUS efi_memory_attributes_clear(void* protocol, uint64_t base, uint64_t length, uint64_t attributes) {
  if (firmware_is_64bit) {
    auto* p = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(protocol);
    return p->ClearMemoryAttributes(p, base, length, attributes);
  }
  return change_attributes_32(protocol, offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes), base, length,
                              attributes);
}

EFI_STATUS efi_dxe_get_memory_space_descriptor(uint64_t dxe_services, uint64_t address,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  memset(descriptor, 0, sizeof(*descriptor));
  EFI_STATUS status;
  if (firmware_is_64bit) {
    status = dxe64(dxe_services)->GetMemorySpaceDescriptor(address, descriptor);
  } else {
    status = call_32(field_32(dxe_services, dxe_get_memory_space_descriptor_32), low_half(address),
                     high_half(address), arg(descriptor));
  }
  descriptor->ImageHandle = descriptor->DeviceHandle = nullptr;
  return status;
}

EFI_STATUS efi_dxe_set_memory_space_attributes(uint64_t dxe_services, uint64_t base, uint64_t length,
                                               uint64_t attributes) {
  if (firmware_is_64bit) return dxe64(dxe_services)->SetMemorySpaceAttributes(base, length, attributes);
  return call_32(field_32(dxe_services, dxe_set_memory_space_attributes_32), low_half(base), high_half(base),
                 low_half(length), high_half(length), low_half(attributes), high_half(attributes));
}

}  // namespace vorix
