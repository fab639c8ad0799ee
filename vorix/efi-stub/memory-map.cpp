// Memory map snapshot, page allocation and randomized placement.
#include "vorix/efi-stub/memory-map.h"

#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/efi-call.h"

namespace vorix {

namespace {

constexpr uint64_t page_size = EFI_PAGE_SIZE;
constexpr uint64_t all_ones = ~uint64_t(0);

uint64_t pages_for(uint64_t size) { return size / page_size + (size % page_size != 0); }

// The last byte of a descriptor's range; all ones when the range would
// reach past the top of the address space.
uint64_t descriptor_last_byte(const EFI_MEMORY_DESCRIPTOR& d) {
  if (d.NumberOfPages > (all_ones - d.PhysicalStart) / page_size) return all_ones;
  return d.PhysicalStart + d.NumberOfPages * page_size - 1;
}

bool descriptor_attribute(const EFI_MEMORY_DESCRIPTOR& d, uint64_t attribute) { return (d.Attribute & attribute) != 0; }

// What the slot count of one descriptor needs besides the descriptor.
struct slot_request {
  uint64_t alignment;  // a power of two, at least a page
  unsigned alignment_log2;
  uint64_t lowest;
  uint64_t highest;
  uint64_t rounded_size;  // at least a page
};

// The first slot of an eligible descriptor: its start or lowest, whichever
// is higher, rounded up to the alignment. False when that passes the top
// of the address space.
bool first_slot(const EFI_MEMORY_DESCRIPTOR& d, const slot_request& r, uint64_t* slot) {
  const uint64_t from = d.PhysicalStart > r.lowest ? d.PhysicalStart : r.lowest;
  if (from > all_ones - (r.alignment - 1)) return false;
  *slot = (from + r.alignment - 1) & ~(r.alignment - 1);
  return true;
}

// How many aligned positions of the descriptor can hold the kernel.
uint64_t count_slots(const EFI_MEMORY_DESCRIPTOR& d, const slot_request& r) {
  if (d.Type != EfiConventionalMemory || d.NumberOfPages == 0) return 0;
  if (descriptor_attribute(d, memory_hot_pluggable)) return 0;
  if (soft_reserve_honoured() && descriptor_attribute(d, EFI_MEMORY_SP)) return 0;

  uint64_t region_end = descriptor_last_byte(d);
  if (region_end > r.highest) region_end = r.highest;
  if (region_end < r.rounded_size) return 0;

  uint64_t first;
  if (!first_slot(d, r, &first)) return 0;
  const uint64_t last = (region_end - r.rounded_size + 1) & ~(r.alignment - 1);
  if (first > last) return 0;
  return ((last - first) >> r.alignment_log2) + 1;
}

}  // namespace

uint64_t lookup_config_table(uint64_t guid_low, uint64_t guid_high) {
  uint8_t wanted[sizeof(EFI_GUID)];
  memcpy(wanted, &guid_low, 8);
  memcpy(wanted + 8, &guid_high, 8);
  const uint64_t count = efi_config_table_count();
  for (uint64_t i = 0; i < count; i++) {
    const EFI_GUID* guid = nullptr;
    uint64_t vendor_table = 0;
    efi_config_table_entry(i, &guid, &vendor_table);
    if (memcmp(guid, wanted, sizeof(wanted)) == 0) return vendor_table;
  }
  return 0;
}

EFI_STATUS snapshot_memory_map(memory_map_record** out, bool install) {
  const EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

  // The probe. 32-bit firmware writes only the low halves of its UINTN
  // outputs, so they start out as 0.
  UINTN probed_size = 0;
  UINTN probed_key = 0;
  UINTN probed_descriptor_size = 0;
  UINT32 probed_version = 0;
  EFI_STATUS status = efi_get_memory_map(&probed_size, nullptr, &probed_key, &probed_descriptor_size, &probed_version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  if (!descriptor_size_usable(probed_descriptor_size)) return EFI_LOAD_ERROR;

  // Room for the probed map and some further descriptors, after the header.
  uint64_t buffer_size = 0;
  uint64_t allocation_size = 0;
  if (__builtin_mul_overflow(uint64_t(probed_descriptor_size), memory_map_spare_descriptors, &buffer_size) ||
      __builtin_add_overflow(buffer_size, uint64_t(probed_size), &buffer_size) ||
      __builtin_add_overflow(buffer_size, uint64_t(sizeof(memory_map_record)), &allocation_size))
    return EFI_LOAD_ERROR;

  void* allocation = nullptr;
  status = efi_allocate_pool(pool_type, allocation_size, &allocation);
  if (efi_is_error(status)) return status;
  auto* record = static_cast<memory_map_record*>(allocation);
  record->map_size = buffer_size;
  record->descriptor_size = 0;
  record->descriptor_version = 0;
  record->padding = 0;
  record->map_key = 0;
  record->buffer_size = buffer_size;

  if (install) {
    status = efi_install_configuration_table(&memory_map_table_guid, record);
    if (efi_is_error(status)) {
      efi_free_pool(record);
      return status;
    }
  }

  status = efi_get_memory_map(&record->map_size, record->descriptors, &record->map_key, &record->descriptor_size,
                              &record->descriptor_version);
  if (status == EFI_SUCCESS && !memory_map_fits_record(*record)) status = EFI_LOAD_ERROR;
  // A warning is no map either; callers tell success from failure by the
  // error bit.
  if (status != EFI_SUCCESS && !efi_is_error(status)) status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    if (install) efi_install_configuration_table(&memory_map_table_guid, nullptr);
    efi_free_pool(record);
    return status;
  }
  *out = record;
  return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_under(uint64_t size, uint64_t* address, uint64_t highest) {
  uint64_t limit = highest;
  if (!firmware_is_64bit && limit > 0xffffffff) limit = 0xffffffff;
  // The last byte of the last whole page at or below the limit. With a
  // limit below the first page's last byte not one page fits (and the
  // rounding would otherwise wrap to the whole address space).
  const uint64_t end = (limit + 1) & ~(page_size - 1);
  if (end == 0 && limit != all_ones) return EFI_NOT_FOUND;
  limit = end - 1;

  EFI_PHYSICAL_ADDRESS memory = limit;
  const EFI_STATUS status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &memory);
  if (status == EFI_SUCCESS) *address = memory;
  return status;
}

void release_pages(uint64_t size, uint64_t base) {
  if (size == 0) return;
  efi_free_pages(base, pages_for(size));
}

EFI_STATUS alloc_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t random,
                                uint32_t memory_type, uint64_t lowest, uint64_t highest) {
  if (alignment < page_size) alignment = page_size;
  if (alignment & (alignment - 1)) return EFI_INVALID_PARAMETER;
  if (size == 0 || size > all_ones - (page_size - 1)) return EFI_INVALID_PARAMETER;

  slot_request request;
  request.alignment = alignment;
  request.alignment_log2 = unsigned(__builtin_ctzll(alignment));
  request.lowest = lowest ? lowest : alignment;
  // 32-bit firmware hands out nothing it cannot reach, whatever bound the
  // caller asked for: a slot above 4 GiB would only be refused.
  request.highest = !firmware_is_64bit && highest > 0xffffffff ? 0xffffffff : highest;
  request.rounded_size = (size + page_size - 1) & ~(page_size - 1);

  memory_map_record* map = nullptr;
  EFI_STATUS status = snapshot_memory_map(&map, false);
  if (efi_is_error(status)) return status;

  // First walk: every descriptor's slot count, kept in the private copy's
  // VirtualStart.
  const uint64_t stride = map->descriptor_size;
  const uint64_t count = map->map_size / stride;
  uint64_t total = 0;
  uint64_t reliable = 0;
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR d = read_descriptor(map->descriptors, stride, i);
    const uint64_t slots = count_slots(d, request);
    d.VirtualStart = slots;
    __builtin_memcpy(map->descriptors + i * stride, &d, sizeof(d));
    total += slots;
    if (descriptor_attribute(d, EFI_MEMORY_MORE_RELIABLE)) reliable += slots;
  }
  const bool reliable_only = reliable != 0;
  if (reliable_only) total = reliable;

  // Second walk: the target-th slot among those that take part.
  uint64_t target = (total * random) >> 32;
  status = EFI_NOT_FOUND;
  for (uint64_t i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR d = read_descriptor(map->descriptors, stride, i);
    if (reliable_only && !descriptor_attribute(d, EFI_MEMORY_MORE_RELIABLE)) continue;
    const uint64_t slots = d.VirtualStart;
    if (target >= slots) {
      target -= slots;
      continue;
    }
    uint64_t first = 0;
    first_slot(d, request, &first);  // holds: the descriptor has slots
    EFI_PHYSICAL_ADDRESS memory = first + target * alignment;
    status =
        efi_allocate_pages(AllocateAddress, EFI_MEMORY_TYPE(memory_type), request.rounded_size / page_size, &memory);
    if (status == EFI_SUCCESS) *address = memory;
    break;
  }
  efi_free_pool(map);
  return status;
}

}  // namespace vorix
