// The boot library's memory, string and number routines. The decompressor,
// the EFI stub and the zstd library run without a runtime library and use
// these instead. None allocates or keeps state, and all work before any
// console exists; only memcpy reports anything (through console_warn).
//
// In the image, image-runtime.cpp also exports memcpy, memmove, memset and
// memcmp under their C names, for the calls the compiler and zstd emit.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// Copies n bytes forwards: eight at a time and then the rest, or from 256
// bytes on, where the processor has fast string operations, with the
// string instruction (rep movsb). A
// destination that starts inside the source (src < dst < src + n) would be
// corrupted by a forward copy: that is warned about and copied with memmove
// instead.
void* memcpy(void* dst, const void* src, size_t n);

// Copies n bytes correctly for any overlap: backwards byte by byte when the
// destination starts inside the source, otherwise forwards like memcpy.
void* memmove(void* dst, const void* src, size_t n);

// Fills n bytes with the low byte of c: eight at a time and then the rest,
// or from 256 bytes on, with fast string operations, with rep stosb.
void* memset(void* dst, int c, size_t n);

// 0 when the n bytes are equal, 1 when they differ; there is no ordering.
// Callers pass n >= 1 (GUIDs, vendor strings, signatures).
int memcmp(const void* a, const void* b, size_t n);

size_t strlen(const char* s);

// The length of s, but at most max.
size_t strnlen(const char* s, size_t max);

// a[i] - b[i] at the first differing byte, both taken as unsigned; 0 when
// the strings are equal.
int strcmp(const char* a, const char* b);

// -1, 0 or 1 by the unsigned order of the first differing byte within the
// first n bytes; 0 when they agree up to n bytes or up to a common NUL.
int strncmp(const char* a, const char* b, size_t n);

// The first occurrence of needle in haystack, or null. An empty needle
// matches at haystack.
char* strstr(const char* haystack, const char* needle);

// The first byte of s equal to the low byte of c, the terminating NUL
// included (c = 0 finds it); null when absent.
char* strchr(const char* s, int c);

// Lenient unsigned parse; never fails. Base 0 picks 16 for "0x"/"0X" plus a
// hexadecimal digit (prefix skipped), 8 for a leading '0', else 10; base 16
// skips a "0x"/"0X" prefix whatever follows. Digits are 0-9, a-f, A-F below
// the base; the value wraps modulo 2^64. *end (when end is not null) is the
// first byte not used: s itself (after a skipped prefix) when no digit was.
uint64_t parse_unsigned(const char* s, char** end, unsigned base);

// Results of parse_unsigned_checked besides 0.
inline constexpr int parse_error_invalid = -22;  // no digits, or text after the number
inline constexpr int parse_error_range = -34;    // the value does not fit in 64 bits

// Strict unsigned parse of a whole text: one leading '+' allowed, base
// chosen as for parse_unsigned, and nothing but an optional final newline
// after the digits. 0 with *result set; -34 on overflow; -22 when there is
// no digit or other text follows. *result is written only on success.
int parse_unsigned_checked(const char* s, unsigned base, uint64_t* result);

// The same routine under its second name.
int parse_unsigned_long_checked(const char* s, unsigned base, uint64_t* result);

}  // namespace vorix
