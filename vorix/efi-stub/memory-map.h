// The EFI stub's memory services: configuration-table lookup, the memory
// map snapshot, page allocation below a limit and its release, and the
// randomized placement of the kernel at one of all suitably aligned slots
// of conventional memory. Every firmware call goes through the call layer
// (efi-call.h), so all of this works on 64-bit and 32-bit firmware alike.
// Nothing here prints: callers report failures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

namespace vorix {

// A memory map with the values that came with it, in one pool allocation.
// The layout is fixed: the final map's record is handed to the kernel
// proper as the configuration table memory_map_table_guid.
struct memory_map_record {
  uint64_t map_size;         // bytes of descriptors (before the firmware call: the room available)
  uint64_t descriptor_size;  // descriptor stride reported by the firmware
  uint32_t descriptor_version;
  uint32_t padding;
  uint64_t map_key;       // for ExitBootServices
  uint64_t buffer_size;   // bytes reserved for descriptors
  uint8_t descriptors[];  // stepped by descriptor_size, never by the structure's size
};
static_assert(offsetof(memory_map_record, map_size) == 0x00);
static_assert(offsetof(memory_map_record, descriptor_size) == 0x08);
static_assert(offsetof(memory_map_record, descriptor_version) == 0x10);
static_assert(offsetof(memory_map_record, map_key) == 0x18);
static_assert(offsetof(memory_map_record, buffer_size) == 0x20);
static_assert(offsetof(memory_map_record, descriptors) == 0x28);
static_assert(sizeof(memory_map_record) == 0x28);

inline constexpr EFI_GUID memory_map_table_guid = efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
// Room for this many descriptors beyond the probed map size, for the
// allocations the firmware makes between the probe and the read.
inline constexpr uint64_t memory_map_spare_descriptors = 32;

// Descriptor attribute: memory that can be removed at run time.
inline constexpr uint64_t memory_hot_pluggable = 0x100000;

// A descriptor size that a map can be walked with: at least the
// structure's size (0 or a smaller one is a firmware fault that is refused).
inline bool descriptor_size_usable(uint64_t descriptor_size) {
  return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

// Whether a map the firmware has just read into record can be walked: a
// usable descriptor size, and a map size within the buffer it was given
// (firmware that reports more than it had room for would have the walk
// read past the record).
inline bool memory_map_fits_record(const memory_map_record& record) {
  return descriptor_size_usable(record.descriptor_size) && record.map_size <= record.buffer_size;
}

// Descriptor i of a map whose descriptors are stride bytes apart, copied
// out (the stride need not keep the descriptors aligned).
inline EFI_MEMORY_DESCRIPTOR read_descriptor(const uint8_t* descriptors, uint64_t stride, uint64_t i) {
  EFI_MEMORY_DESCRIPTOR d;
  __builtin_memcpy(&d, descriptors + i * stride, sizeof(d));
  return d;
}

// The vendor table of the first configuration-table entry with this GUID
// (its 16 bytes as two little-endian halves), or 0.
uint64_t lookup_config_table(uint64_t guid_low, uint64_t guid_high);
inline uint64_t lookup_config_table(const EFI_GUID& guid) {
  uint64_t halves[2];
  __builtin_memcpy(halves, &guid, sizeof(halves));
  return lookup_config_table(halves[0], halves[1]);
}

// Reads the firmware's memory map into a new record (owned by the caller,
// released with efi_free_pool). With install, the record is EfiACPIReclaim-
// Memory and installed as the memory_map_table_guid configuration table
// before the map is read; otherwise it is EfiLoaderData. A probe that asks
// for no buffer, and a map whose descriptor size is unusable or whose size
// exceeds the buffer, give EFI_LOAD_ERROR; pool, table and map failures give the firmware's status,
// with the record freed and its table entry withdrawn.
EFI_STATUS snapshot_memory_map(memory_map_record** out, bool install);

// Allocates whole EfiLoaderData pages for size bytes, all of them at or
// below highest (at most 4 GiB - 1 on 32-bit firmware). EFI_NOT_FOUND when
// not one page lies at or below highest; otherwise the firmware's status.
EFI_STATUS alloc_pages_under(uint64_t size, uint64_t* address, uint64_t highest);

// Frees the pages that alloc_pages_under (or alloc_at_random_slot) gave for
// size bytes at base; size 0 frees nothing.
void release_pages(uint64_t size, uint64_t base);

// Allocates size bytes (rounded up to pages) of the given memory type at a
// slot chosen by random among all alignment-aligned slots of conventional
// memory within [lowest, highest] (lowest 0 means the alignment): when some
// slots lie in more-reliable memory only those count. Slot
// (total x random) >> 32 in map order is taken, so random 0 takes the first
// one. Hot-pluggable memory, and soft-reserved memory while the kernel
// honours soft reservation, hold no slot. EFI_INVALID_PARAMETER for size 0
// or an alignment that is not a power of two, EFI_NOT_FOUND without a slot;
// else the snapshot's or AllocatePages' status (one attempt only).
EFI_STATUS alloc_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                                uint32_t memory_type, uint64_t lowest, uint64_t highest);

}  // namespace vorix
