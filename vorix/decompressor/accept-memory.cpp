// Acceptance of marked memory on the boot-protocol road (accept-memory.h).
#include "vorix/decompressor/accept-memory.h"

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/efi-info.h"
#include "vorix/decompressor/string.h"
#include "vorix/decompressor/tdx.h"

namespace vorix {

unaccepted_memory_table* active_unaccepted_table;

namespace {

constexpr uint64_t all_ones = ~uint64_t(0);

// The 64 bits from bit 64 x index on, little-endian; bytes at or past
// byte_count read as 0.
uint64_t load_word(const uint8_t* bitmap, uint64_t byte_count, uint64_t index) {
  const uint64_t offset = index * 8;
  uint64_t word = 0;
  if (offset + 8 <= byte_count) {
    __builtin_memcpy(&word, bitmap + offset, 8);  // the host and the image are little-endian
    return word;
  }
  for (uint64_t i = 0; offset + i < byte_count; i++) word |= uint64_t(bitmap[offset + i]) << (8 * i);
  return word;
}

// The first bit at or after first whose value is set (invert false) or
// clear (invert true).
uint64_t next_bit(const uint8_t* bitmap, uint64_t size, uint64_t first, bool invert) {
  if (first >= size) return size;
  const uint64_t byte_count = (size + 7) / 8;
  const uint64_t flip = invert ? all_ones : 0;
  uint64_t index = first / 64;
  uint64_t word = (load_word(bitmap, byte_count, index) ^ flip) & (all_ones << (first % 64));
  while (word == 0) {
    index++;
    if (index * 64 >= size) return size;
    word = load_word(bitmap, byte_count, index) ^ flip;
  }
  const uint64_t bit = index * 64 + uint64_t(__builtin_ctzll(word));
  return bit < size ? bit : size;
}

bool is_power_of_two(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

}  // namespace

uint64_t bitmap_next_set(const uint8_t* bitmap, uint64_t size, uint64_t first) {
  return next_bit(bitmap, size, first, false);
}

uint64_t bitmap_next_clear(const uint8_t* bitmap, uint64_t size, uint64_t first) {
  return next_bit(bitmap, size, first, true);
}

void bitmap_clear_span(uint8_t* bitmap, uint64_t first, uint64_t count) {
  uint64_t bit = first;
  const uint64_t end = first + count;
  for (; bit < end && bit % 8; bit++) bitmap[bit / 8] &= uint8_t(~(1u << (bit % 8)));
  if (end - bit >= 8) {
    memset(bitmap + bit / 8, 0, (end - bit) / 8);
    bit += (end - bit) / 8 * 8;
  }
  for (; bit < end; bit++) bitmap[bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

bool find_unaccepted_memory_table() {
  const boot_parameter_page* page = current_boot_parameter_page;
  if (efi_kind_from_boot_params(page) == efi_kind_none) return false;
  uint64_t array = 0;
  uint32_t count = 0;
  if (efi_config_table_location(page, &array, &count) != 0) {
    console_warn("EFI config table not found.");
    return false;
  }
  const uint64_t found = efi_find_config_table(page, array, count, unaccepted_memory_table_guid);
  if (!found) return false;
  auto* table = reinterpret_cast<unaccepted_memory_table*>(uintptr_t(found));
  if (table->table_version != unaccepted_table_version) halt_with_error("Unknown version of unaccepted memory table\n");
  // Units are found by division and rounding.
  if (!is_power_of_two(table->unit_bytes)) halt_with_error("Invalid unit size in unaccepted memory table\n");
  active_unaccepted_table = table;
  return true;
}

void accept_marked_memory(uint64_t start, uint64_t size) {
  unaccepted_memory_table* table = active_unaccepted_table;
  if (!table) return;
  const uint64_t base = table->base_address;
  const uint64_t unit = table->unit_bytes;
  if (!unit) return;  // refused by find_unaccepted_memory_table; nothing to divide by
  const uint64_t end = start > all_ones - size ? all_ones : start + size;
  if (end < base) return;
  if (start < base) start = base;

  // Widen to whole units, cut to what the bitmap covers (its bit count
  // times the unit, saturated).
  const uint64_t bits = table->bitmap_bytes > all_ones / 8 ? all_ones : table->bitmap_bytes * 8;
  const uint64_t coverage = bits > all_ones / unit ? all_ones : bits * unit;
  const uint64_t span = end - base < coverage ? end - base : coverage;
  const uint64_t limit = span / unit + (span % unit ? 1 : 0);
  uint64_t first = (start - base) / unit;

  uint8_t* bitmap = table->unit_bits;
  for (;;) {
    const uint64_t s = bitmap_next_set(bitmap, limit, first);
    if (s >= limit) break;
    const uint64_t e = bitmap_next_clear(bitmap, limit, s + 1);
    accept_memory_range(base + s * unit, base + e * unit);
    bitmap_clear_span(bitmap, s, e - s);
    first = e + 1;
  }
}

}  // namespace vorix
