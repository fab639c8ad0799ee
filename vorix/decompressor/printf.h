// The bounded formatter of the kernel image's boot code: the EFI stub's
// logging and command-line conversion and the decompressor's formatted
// fatal error use it. 8-bit text into a caller's fixed buffer; UTF-16
// arguments ("%ls", "%lc") are written as UTF-8 and never cut inside a
// character. No allocation, no recursion, no division wider than 32 bits.
//
// The dialect: flags 0 + space - #; width and precision as digits or '*';
// length modifiers hh h l ll; conversions c s d i u o x X p and "%%".
// Where it differs from C: "%p" is 16 lower-case hexadecimal digits without
// "0x" (unless '#'); "%#x" of 0 is "0x0"; a null "%s" prints "(null)" when
// the precision allows 6 bytes, else nothing; "%ls"/"%lc" take char16_t
// text; any other conversion (z, j, t, n, f, e, ...) ends the output there.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace vorix {

// Writes at most size bytes into buf, the last of them a NUL (when size >
// 0; size 0 writes nothing), and returns the length of the complete output
// without its NUL, whatever size is: a result >= size means it was cut.
int stub_vsnprintf(char* buf, size_t size, const char* format, va_list arguments);
int stub_snprintf(char* buf, size_t size, const char* format, ...);

// The formatter's decimal helpers, for 32-bit arithmetic only.
// Writes r (< 10000) as four digits ending just before end.
void emit_four_decimals(char* end, unsigned r);
// Writes x mod 10000 as four digits ending just before end and returns
// x / 10000; exact for every x below 1,128,869,999.
unsigned emit_decimal_chunk(char* end, unsigned x);
// A width or precision at *format: decimal digits (stopping at INT_MAX),
// or '*' for the next int argument; 0 without consuming anything else.
int read_format_int(const char** format, va_list* arguments);

}  // namespace vorix
