// The unaccepted-memory table: found or created before the exit from boot
// services, filled while the e820 table is built.
#include "vorix/efi-stub/unaccepted-memory.h"

#include "vorix/decompressor/string.h"
#include "vorix/decompressor/tdx.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"

namespace vorix {

namespace {

constexpr uint64_t all_ones = ~uint64_t(0);
constexpr uint64_t bitmap_byte_coverage = uint64_t(unaccepted_unit_bytes) * 8;  // 16 MiB

// bitmap_set_span numbers bits with 32 bits: a (firmware) table with more
// bytes than this is used for its first ones only; the memory beyond counts
// as outside its coverage.
constexpr uint64_t max_bitmap_bytes = (uint64_t(1) << 29) - 1;

bool is_power_of_two(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// The end of the memory the table covers (saturated at the top).
uint64_t coverage_end(const unaccepted_memory_table& table) {
  const uint64_t bits = 8 * (table.bitmap_bytes < max_bitmap_bytes ? table.bitmap_bytes : max_bitmap_bytes);
  const uint64_t bytes = bits * table.unit_bytes;  // below 2^32 x 2^31
  return table.base_address > all_ones - bytes ? all_ones : table.base_address + bytes;
}

// The firmware's own table: used unchanged when this stub can read it.
EFI_STATUS adopt_firmware_table(unaccepted_memory_table* table) {
  if (table->table_version != unaccepted_table_version) {
    stub_log(LOG_ERROR "ERROR: Unknown version of unaccepted memory table\n");
    return EFI_UNSUPPORTED;
  }
  // Units are found by division and rounding: a unit of 0 bytes or one
  // that is not a power of two cannot be worked with.
  if (!is_power_of_two(table->unit_bytes)) {
    stub_log(LOG_ERROR "ERROR: Invalid unit size in unaccepted memory table: 0x%x\n", table->unit_bytes);
    return EFI_UNSUPPORTED;
  }
  active_unaccepted_table = table;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS create_unaccepted_table(uint32_t descriptor_count, const memory_map_record* record) {
  active_unaccepted_table = nullptr;
  if (const uint64_t installed = lookup_config_table(unaccepted_memory_table_guid))
    return adopt_firmware_table(reinterpret_cast<unaccepted_memory_table*>(uintptr_t(installed)));

  // The span of the unaccepted memory: lowest start, highest end.
  uint64_t lowest = all_ones;
  uint64_t highest = 0;
  for (uint32_t i = 0; i < descriptor_count; i++) {
    const EFI_MEMORY_DESCRIPTOR d = read_descriptor(record->descriptors, record->descriptor_size, i);
    if (d.Type != EfiUnacceptedMemoryType) continue;
    const uint64_t end = d.NumberOfPages > (all_ones - d.PhysicalStart) / EFI_PAGE_SIZE
                             ? all_ones
                             : d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    if (d.PhysicalStart < lowest) lowest = d.PhysicalStart;
    if (end > highest) highest = end;
  }
  if (highest == 0) return EFI_SUCCESS;

  // One byte covers 8 units of 2 MiB: enough bytes to reach the last
  // byte of the unit that holds the highest end.
  const uint64_t base = lowest & ~uint64_t(unaccepted_unit_bytes - 1);
  const uint64_t last_offset = ((highest - 1) | (unaccepted_unit_bytes - 1)) - base;
  const uint64_t bitmap_bytes = last_offset / bitmap_byte_coverage + 1;

  void* allocation = nullptr;
  EFI_STATUS status =
      efi_allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_bytes, &allocation);
  if (efi_is_error(status)) {
    stub_log(LOG_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto* table = static_cast<unaccepted_memory_table*>(allocation);
  table->table_version = unaccepted_table_version;
  table->unit_bytes = unaccepted_unit_bytes;
  table->base_address = base;
  table->bitmap_bytes = bitmap_bytes;
  memset(table->unit_bits, 0, bitmap_bytes);

  status = efi_install_configuration_table(&unaccepted_memory_table_guid, table);
  if (efi_is_error(status)) {
    efi_free_pool(table);
    stub_log(LOG_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  active_unaccepted_table = table;
  return EFI_SUCCESS;
}

void note_unaccepted_range(uint64_t start, uint64_t end) {
  if (start >= end) return;
  unaccepted_memory_table* table = active_unaccepted_table;
  if (!table) {
    accept_memory_range(start, end);
    return;
  }
  const uint64_t unit = table->unit_bytes;
  const uint64_t base = table->base_address;

  // Too short to hold a whole unit and be worth the bitmap.
  if (end - start < 2 * unit) {
    accept_memory_range(start, end);
    return;
  }
  // The partial units at both ends.
  if (start & (unit - 1)) {
    const uint64_t rounded = (start + unit - 1) & ~(unit - 1);
    accept_memory_range(start, rounded);
    start = rounded;
  }
  if (end & (unit - 1)) {
    const uint64_t rounded = end & ~(unit - 1);
    accept_memory_range(rounded, end);
    end = rounded;
  }
  // What lies below or beyond the bitmap's coverage.
  if (start < base) {
    accept_memory_range(start, end < base ? end : base);
    start = base;
    if (end <= base) return;
  }
  const uint64_t covered_end = coverage_end(*table);
  if (end > covered_end) {
    accept_memory_range(start > covered_end ? start : covered_end, end);
    end = covered_end;
  }
  if (start >= end) return;
  bitmap_set_span(table->unit_bits, uint32_t((start - base) / unit), uint32_t((end - start) / unit));
}

void bitmap_set_span(uint8_t* bitmap, uint32_t first, uint32_t count) {
  uint64_t bit = first;
  const uint64_t stop = uint64_t(first) + count;
  // Up to a byte boundary, whole bytes, then the rest.
  for (; bit < stop && (bit & 7); bit++) bitmap[bit / 8] |= uint8_t(1u << (bit & 7));
  if (stop - bit >= 8) {
    memset(bitmap + bit / 8, 0xff, (stop - bit) / 8);
    bit += (stop - bit) & ~uint64_t(7);
  }
  for (; bit < stop; bit++) bitmap[bit / 8] |= uint8_t(1u << (bit & 7));
}

}  // namespace vorix
