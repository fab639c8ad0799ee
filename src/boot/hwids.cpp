// Hardware IDs from SMBIOS, the search of a ".hwids" section, and the rule
// that picks one of an image's ".dtbauto" blobs. The ".hwids" data comes
// from the image and the SMBIOS strings from the firmware: every record and
// string is read only within the bytes its source has.
#include "boot/hwids.h"

#include "boot/devicetree.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/sha1.h"
#include "boot/smbios.h"
#include "boot/util.h"

namespace corvane {

namespace {

// 70ffd812-4c7f-4c7d-0000-000000000000 in its big-endian byte order.
constexpr UINT8 HWID_NAMESPACE[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr UINT8 SMBIOS_TYPE_SYSTEM = 1;
constexpr UINT8 SMBIOS_TYPE_BASEBOARD = 2;
constexpr size_t SMBIOS_SYSTEM_MIN_LENGTH = 27;
constexpr size_t SMBIOS_BASEBOARD_MIN_LENGTH = 8;

// Where each field's string number lies in its structure.
struct field_source {
  UINT8 type;
  size_t offset;
};
constexpr field_source field_sources[_HWID_FIELD_MAX] = {
    {SMBIOS_TYPE_SYSTEM, 4},     // manufacturer
    {SMBIOS_TYPE_SYSTEM, 0x1a},  // family
    {SMBIOS_TYPE_SYSTEM, 5},     // product name
    {SMBIOS_TYPE_SYSTEM, 0x19},  // SKU number
    {SMBIOS_TYPE_BASEBOARD, 4},  // baseboard manufacturer
    {SMBIOS_TYPE_BASEBOARD, 5},  // baseboard product
};

// Read once per boot; the strings belong to the firmware's table.
struct hwid_field_cache {
  const char* fields[_HWID_FIELD_MAX];
  bool read;
};
hwid_field_cache field_cache = {};

struct structure_wanted {
  UINT8 type;
  size_t min_length;
};
constexpr structure_wanted structures_wanted[] = {
    {SMBIOS_TYPE_SYSTEM, SMBIOS_SYSTEM_MIN_LENGTH},
    {SMBIOS_TYPE_BASEBOARD, SMBIOS_BASEBOARD_MIN_LENGTH},
};

// A missing or short structure leaves all of its fields absent.
void read_fields(hwid_field_cache* cache) {
  for (const structure_wanted& w : structures_wanted) {
    const UINT8 type = w.type;
    const size_t min_length = w.min_length;
    size_t left = 0;
    const smbios_header* h = smbios_find_structure(type, min_length, &left);
    if (!h) continue;
    const auto* formatted = reinterpret_cast<const UINT8*>(h);
    for (size_t f = 0; f < _HWID_FIELD_MAX; f++)
      if (field_sources[f].type == type)
        cache->fields[f] = smbios_get_string(h, formatted[field_sources[f].offset], left);
  }
  cache->read = true;
}

constexpr UINT8 ampersand_utf16le[2] = {'&', 0};

hwid_record read_record(const UINT8* p) {
  hwid_record r;
  memcpy(&r, p, sizeof(r));
  return r;
}

// Whether the record's compatible string lies, NUL included, in the data.
bool compat_string_inside(const hwid_record& r, size_t size) {
  if (r.compat_string_offset == 0) return true;  // none: selects nothing
  return r.compat_string_offset < size;
}

}  // namespace

#ifndef CORVANE_IMAGE
void hwid_field_cache_forget() { field_cache = {}; }
#endif

CHAR16* smbios_field_to_str16(const char* s) {
  if (!s) {
    CHAR16* empty = xnew_array<CHAR16>(1);
    empty[0] = 0;
    return empty;
  }
  while (*s == ' ') s++;
  while (*s == '0') s++;
  size_t n = strlen8(s);
  while (n > 0 && s[n - 1] == ' ') n--;
  return utf8_to_utf16_dup(s, n);
}

EFI_GUID hwid_compute(const CHAR16* const fields[_HWID_FIELD_MAX], UINT8 field_mask) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update_stream(HWID_NAMESPACE, sizeof(HWID_NAMESPACE), &ctx);
  for (size_t bit = 0; bit < _HWID_FIELD_MAX; bit++) {
    if (!(field_mask & (1u << bit))) continue;
    if (bit > 0) sha1_update_stream(ampersand_utf16le, sizeof(ampersand_utf16le), &ctx);
    // UTF-16LE code units: the host and the image are both little-endian.
    if (fields[bit]) sha1_update_stream(fields[bit], strlen16(fields[bit]) * sizeof(CHAR16), &ctx);
  }
  UINT8 d[20];
  sha1_final(&ctx, d);  // also clears the context

  d[6] = (d[6] & 0x0f) | 0x50;  // version 5, name-based with SHA-1
  d[8] = (d[8] & 0x3f) | 0x80;  // the standard variant
  const UINT8 guid_bytes[16] = {d[3], d[2],  d[1],  d[0],  d[5],  d[4],  d[7],  d[6],
                                d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]};
  EFI_GUID guid;
  memcpy(&guid, guid_bytes, sizeof(guid));
  return guid;
}

EFI_STATUS chid_match(const void* hwids, size_t size, const hwid_record** ret_record) {
  STUB_ASSERT(hwids || size == 0);
  STUB_ASSERT(ret_record);

  if (!field_cache.read) read_fields(&field_cache);

  CHAR16* fields[_HWID_FIELD_MAX];
  for (size_t f = 0; f < _HWID_FIELD_MAX; f++) fields[f] = smbios_field_to_str16(field_cache.fields[f]);
  EFI_GUID ids[HWID_KIND_COUNT];
  for (size_t k = 0; k < HWID_KIND_COUNT; k++) ids[k] = hwid_compute(fields, hwid_kinds[k].field_mask);
  for (CHAR16* f : fields) free(f);

  // The last 28 bytes are never a record of their own: a table is ended by
  // a zero record or by the section's end one record early.
  const auto* base = static_cast<const UINT8*>(hwids);
  size_t n_records = 0;
  for (; sizeof(hwid_record) * (n_records + 1) < size; n_records++) {
    const UINT32 tag = read_record(base + n_records * sizeof(hwid_record)).record_tag;
    if (tag == 0) break;
    if (tag != HWID_RECORD_DEVICETREE) return EFI_UNSUPPORTED;
  }
  if (n_records == 0) return EFI_NOT_FOUND;

  for (const EFI_GUID& id : ids)
    for (size_t i = 0; i < n_records; i++) {
      const UINT8* p = base + i * sizeof(hwid_record);
      const hwid_record r = read_record(p);
      if (memcmp(&r.chid, &id, sizeof(id)) != 0) continue;
      // The record's string must be whole inside the section.
      if (!compat_string_inside(r, size) || !memchr(base + r.compat_string_offset, 0, size - r.compat_string_offset))
        return EFI_INVALID_PARAMETER;
      *ret_record = reinterpret_cast<const hwid_record*>(p);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

hwid_match hwids_lookup(const pe_section_header* section_table, size_t n_section_table, uintptr_t validate_base,
                        size_t validate_size) {
  STUB_ASSERT(validate_base != 0);

  // The firmware's own devicetree decides (pe_use_this_dtb); no IDs needed.
  if (devicetree_current_table()) return {};

  static const char* const hwids_name[] = {".hwids", nullptr};
  pe_section_vector hwids = {};
  pe_locate_sections_internal(section_table, n_section_table, hwids_name, validate_base, validate_size, nullptr,
                              nullptr, &hwids);
  if (!pe_section_present(hwids)) return {};

  const void* table = reinterpret_cast<const void*>(validate_base + hwids.loaded_offset);
  const hwid_record* device = nullptr;
  const EFI_STATUS err = chid_match(table, hwids.loaded_size, &device);
  if (err == EFI_NOT_FOUND) {
    log_notice_status(EFI_SUCCESS, "HWID matching failed, no DT blob will be selected.");
    return {};
  }
  if (err != EFI_SUCCESS) {
    log_error_status(err, "HWID matching failed, no DT blob will be selected: %m");
    return {};
  }
  return {table, device};
}

bool pe_use_this_dtb(const void* dtb, size_t dtb_size, const void* hwid_table, const hwid_record* device,
                     size_t section_index) {
  STUB_ASSERT(dtb);

  // Rule A: the firmware's devicetree names the machine.
  const void* firmware_dtb = devicetree_current_table();
  if (firmware_dtb) {
    const char* compatible = devicetree_get_compatible(firmware_dtb);
    return compatible && devicetree_match_by_compatible(dtb, dtb_size, compatible) == EFI_SUCCESS;
  }

  // Rule B: the matched ".hwids" record names it.
  if (!hwid_table || !device) return false;
  const hwid_record r = read_record(reinterpret_cast<const UINT8*>(device));
  if (r.record_tag != HWID_RECORD_DEVICETREE || r.compat_string_offset == 0) return false;

  const char* compatible = static_cast<const char*>(hwid_table) + r.compat_string_offset;
  const EFI_STATUS err = devicetree_match_by_compatible(dtb, dtb_size, compatible);
  if (err == EFI_INVALID_PARAMETER) log_error_status(err, "Found bad DT blob in PE section %zu", section_index);
  return err == EFI_SUCCESS;
}

}  // namespace corvane
