// Hardware IDs and the automatic devicetree choice among an image's
// ".dtbauto" sections. A hardware ID is a SHA-1 name-based UUID of some of
// the machine's SMBIOS identification strings; the image's ".hwids" section
// lists IDs, each with the root "compatible" of the devicetree for that
// machine. The section lookup consults these operations whenever ".dtbauto"
// is among the names it looks for.
#pragma once

#include "boot/pe.h"

namespace corvane {

// One record of a ".hwids" section, as it lies there (little-endian).
struct hwid_record {
  UINT32 record_tag;
  EFI_GUID chid;  // in EFI GUID memory layout
  UINT32 reserved;
  UINT32 compat_string_offset;  // from the section's start; 0 = none
};

static_assert(sizeof(hwid_record) == 28);
static_assert(offsetof(hwid_record, chid) == 4);
static_assert(offsetof(hwid_record, compat_string_offset) == 24);

inline constexpr UINT32 HWID_RECORD_DEVICETREE = 0x1000001c;

// The SMBIOS fields hashed, by their bit in a kind's field mask.
enum hwid_field : size_t {
  HWID_MANUFACTURER,
  HWID_FAMILY,
  HWID_PRODUCT_NAME,
  HWID_SKU_NUMBER,
  HWID_BASEBOARD_MANUFACTURER,
  HWID_BASEBOARD_PRODUCT,
  _HWID_FIELD_MAX,
};

// The kinds tried, in order, with the fields each one hashes.
struct hwid_kind {
  UINT8 number;
  UINT8 field_mask;
};
inline constexpr hwid_kind hwid_kinds[] = {
    {3, 0x3f}, {6, 0x39}, {8, 0x35}, {10, 0x33}, {4, 0x0f}, {5, 0x07}, {7, 0x09}, {9, 0x05}, {11, 0x03},
};
inline constexpr size_t HWID_KIND_COUNT = sizeof(hwid_kinds) / sizeof(hwid_kinds[0]);

// The normalised text of an SMBIOS string: leading spaces, then leading
// '0's, and trailing spaces dropped. Null for a string with nothing left; a
// new empty string for a null one. Caller frees.
CHAR16* smbios_field_to_str16(const char* s);

// The hardware ID of a field mask over the normalised fields (each may be
// null: hashed as nothing).
EFI_GUID hwid_compute(const CHAR16* const fields[_HWID_FIELD_MAX], UINT8 field_mask);

// Computes this machine's hardware IDs and searches the records of the
// ".hwids" data (size bytes): kinds in order, records in order, first equal
// pair wins. EFI_NOT_FOUND without records or without a match,
// EFI_UNSUPPORTED for a record of another tag, EFI_INVALID_PARAMETER when
// the matching record's compatible string does not lie inside the data.
EFI_STATUS chid_match(const void* hwids, size_t size, const hwid_record** ret_record);

// The hardware-ID inputs of the ".dtbauto" choice.
struct hwid_match {
  const void* hwid_table;  // the image's ".hwids" section in memory, or null
  const hwid_record* device;  // its record that matches this machine, or null
};

// Run once per lookup that wants ".dtbauto", before it: unless the firmware
// has a devicetree of its own, finds the ".hwids" section of the table (the
// image lies at validate_base, validate_size bytes) and its record for this
// machine, logging why there is none. Either result may be null.
hwid_match hwids_lookup(const pe_section_header* section_table, size_t n_section_table, uintptr_t validate_base,
                        size_t validate_size);

// Whether the ".dtbauto" blob at dtb (dtb_size bytes, within the image;
// section_index its entry in the table slice searched) is the devicetree for
// this machine: the one whose first root "compatible" is the firmware
// devicetree's, or without one the matched record's. A refused blob is
// passed over; an unusable one is reported.
bool pe_use_this_dtb(const void* dtb, size_t dtb_size, const void* hwid_table, const hwid_record* device,
                     size_t section_index);

}  // namespace corvane

#ifndef CORVANE_IMAGE
namespace corvane {
// Host tests only: forgets the SMBIOS fields read so far, so that the next
// lookup reads the (new) fake firmware's table.
void hwid_field_cache_forget();
}  // namespace corvane
#endif
