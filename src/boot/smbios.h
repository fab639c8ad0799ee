// SMBIOS structures as the firmware's table holds them, and the lookup of an
// OEM string (type 11) by name. The table comes from whoever built the
// machine, a VM host included, so every walk here stays inside the bytes the
// table says it has.
#pragma once

#include "efi/efi.h"

namespace corvane {

// The header every structure starts with. Structures lie byte-packed in the
// table, so this one has no alignment of its own.
struct __attribute__((packed)) smbios_header {
  UINT8 type;
  UINT8 length;  // the formatted area, header included; strings follow it
  UINT16 handle;
};

static_assert(sizeof(smbios_header) == 4);

inline constexpr UINT8 SMBIOS_TYPE_OEM_STRINGS = 11;

// Type 11: the header, then the number of strings; the strings follow the
// formatted area (header.length bytes from the start).
struct __attribute__((packed)) smbios_table_type11 {
  smbios_header header;
  UINT8 count;
};

static_assert(sizeof(smbios_table_type11) == 5);

// The first structure of the given type, found through the firmware's
// configuration table (the SMBIOS 3.x entry point before the 2.x one).
// When that structure's formatted length is below min_length there is no
// result: a later structure of the type is not looked at. On success
// *ret_left (when given) is the number of bytes from the structure's start
// to the end of the table; otherwise it is 0 and the result null. Null too
// when there is no usable SMBIOS table or the table is malformed before the
// structure is reached.
const smbios_header* smbios_find_structure(UINT8 type, size_t min_length, size_t* ret_left);

// String number `number` (1 for the first) of the structure's string set,
// NUL-terminated inside the table, or null when there is no such string or
// it is not ended within the table. left is the number of table bytes from
// the header on, as smbios_find_structure gives it; it must cover the
// formatted area.
const char* smbios_get_string(const smbios_header* header, UINT8 number, size_t left);

// The value of the first OEM string "name=value": a pointer to the value
// inside the table (NUL-terminated there), or null when there is none. Not
// looked for in a confidential VM, whose host is not trusted.
const char* smbios_find_oem_string(const char* name);

}  // namespace corvane
