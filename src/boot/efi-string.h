// UTF-16 and 8-bit string routines shared by the stub. Every comparison
// sorts a null string before any other and treats two nulls as equal; every
// returned string is a new pool allocation that the caller frees.
#pragma once

#include "efi/efi.h"

namespace corvane {

// Units before the terminating 0; 0 for null.
size_t strlen8(const char* s);
size_t strlen16(const CHAR16* s);

int str16_compare(const CHAR16* a, const CHAR16* b);
// Bytes compare as signed 8-bit values.
int str8_compare_n(const char* a, const char* b, size_t n);
// Folds 'A'-'Z' to lower case.
int str16_compare_nocase(const CHAR16* a, const CHAR16* b);

[[nodiscard]] char* dup_str8_n(const char* s, size_t n);
[[nodiscard]] CHAR16* dup_str16_n(const CHAR16* s, size_t n);
// At most n bytes of UTF-8; undecodable input is left out. Null for a null
// s or n = 0.
[[nodiscard]] CHAR16* utf8_to_utf16_dup(const char* s, size_t n);

// Frees each string of a null-terminated array, then the array.
void str_array_free(CHAR16** v);

}  // namespace corvane
