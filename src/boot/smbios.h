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

// The first structure of the given type whose formatted length is at least
// min_length; *ret_left is the number of bytes from its start to the end of
// the table. Null when there is no SMBIOS table or no such structure.
const smbios_header* smbios_find_structure(UINT8 type, size_t min_length, size_t* ret_left);

// The value of the first OEM string "name=value": a pointer to the value
// inside the table (NUL-terminated there), or null when there is none. Not
// looked for in a confidential VM, whose host is not trusted.
const char* smbios_find_oem_string(const char* name);

#ifndef CORVANE_IMAGE
// Host tests only: while the SMBIOS-access module is not built, its
// placeholder answers through this function when a test sets it.
extern const smbios_header* (*test_smbios_find_structure)(UINT8 type, size_t min_length, size_t* ret_left);
#endif

}  // namespace corvane
