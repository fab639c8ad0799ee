// The pieces every wrapper of the firmware call layer is made of: the
// 64-bit tables, and the 32-bit route (argument words, output halves, the
// 32-bit structures' fields, the thunk call). Only the call layer's own
// sources include this.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-tables-32.h"

namespace vorix::efi_call_detail {

// ---- 64-bit firmware ----

inline EFI_SYSTEM_TABLE* st64() { return static_cast<EFI_SYSTEM_TABLE*>(firmware_system_table); }
inline EFI_BOOT_SERVICES* bs64() { return st64()->BootServices; }
inline EFI_RUNTIME_SERVICES* rt64() { return st64()->RuntimeServices; }

// ---- 32-bit firmware ----

// Every address handed to 32-bit firmware lies below 4 GiB, so its low
// half is the whole address.
inline uint64_t arg(const volatile void* pointer) { return uint64_t(uintptr_t(pointer)); }
inline uint64_t low_half(uint64_t value) { return uint32_t(value); }
inline uint64_t high_half(uint64_t value) { return value >> 32; }

// Whether [address, address + size) lies below 4 GiB, all that 32-bit
// firmware and the stub's identity map in mixed mode reach.
inline bool below_4gib(uint64_t address, uint64_t size) {
  constexpr uint64_t four_gib = uint64_t(1) << 32;
  return address < four_gib && size <= four_gib - address;
}

// A 4-byte field of a 32-bit firmware structure.
inline uint32_t field_32(uint64_t structure, size_t offset) {
  return *reinterpret_cast<const uint32_t*>(uintptr_t(structure + offset));
}
// A 4-byte pointer field, as a pointer.
template <typename T = void>
T* pointer_32(uint64_t structure, size_t offset) {
  return reinterpret_cast<T*>(uintptr_t(field_32(structure, offset)));
}

inline const efi_system_table_32* st32() { return static_cast<const efi_system_table_32*>(firmware_system_table); }

// The 32-bit function address of a boot or runtime service, given its
// 64-bit offset.
inline uint32_t boot_service_32(size_t offset_64) {
  return field_32(st32()->BootServices, boot_service_slot_32(offset_64));
}
inline uint32_t runtime_service_32(size_t offset_64) {
  return field_32(st32()->RuntimeServices, boot_service_slot_32(offset_64));
}

// The 32-bit function address of a protocol that holds only function
// pointers, given the protocol and the function's 64-bit offset.
inline uint32_t protocol_function_32(const void* protocol, size_t offset_64) {
  return field_32(arg(protocol), table_slot_32(offset_64, 0));
}

// Slots the callee does not read carry zeros.
inline EFI_STATUS call_32(uint32_t function, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                          uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0) {
  return widen_status_32(call_32bit_firmware(function, a0, a1, a2, a3, a4, a5, a6, a7));
}

// A UINTN or pointer output of 32-bit firmware: its upper half cleared, the
// low half kept (for in/out values).
template <typename T>
uint64_t output_32(T* out) {
  static_assert(sizeof(T) == 8);
  auto* word = reinterpret_cast<uint64_t*>(out);
  *word = uint32_t(*word);
  return arg(out);
}

}  // namespace vorix::efi_call_detail

#define BOOT_SERVICE_32(name) boot_service_32(offsetof(EFI_BOOT_SERVICES, name))
#define RUNTIME_SERVICE_32(name) runtime_service_32(offsetof(EFI_RUNTIME_SERVICES, name))
#define PROTOCOL_32(protocol, type, name) protocol_function_32((protocol), offsetof(type, name))
