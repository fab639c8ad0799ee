// The EFI stub's console output.
#include "vorix/efi-stub/console.h"

#include <stdarg.h>
#include <stddef.h>

#include "vorix/decompressor/printf.h"
#include "vorix/efi-stub/efi-call.h"

namespace vorix {

int32_t stub_log_level = 7;

namespace {

// The formatted text: 255 bytes and a NUL.
constexpr size_t log_buffer_size = 256;

// A piece of UTF-16 text for OutputString. It is written once more than
// flush_threshold units wait; one character adds at most two units (a
// surrogate pair, or a carriage return and a line feed), so a piece holds at
// most flush_threshold + 2 units and its terminator.
constexpr size_t piece_units = 132;
constexpr size_t flush_threshold = 125;
static_assert(flush_threshold + 2 + 1 <= piece_units);

inline bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// The number of leading 1-bits of a byte.
inline unsigned leading_ones(unsigned byte) {
  unsigned n = 0;
  while (n < 8 && (byte & (0x80u >> n))) n++;
  return n;
}

// The character at s when s starts a valid UTF-8 sequence of two to four
// bytes (its continuation bytes well-formed, no overlong form, no
// surrogate, at most U+10FFFF): its value, with *length its byte count.
// Otherwise -1. Stops at the first byte that is no continuation byte, so a
// sequence cut by the NUL is never read past it.
int32_t decode_sequence(const unsigned char* s, unsigned* length) {
  const unsigned n = leading_ones(s[0]);
  if (n < 2 || n > 4) return -1;
  uint32_t value = s[0] & (0xffu >> n);
  for (unsigned i = 1; i < n; i++) {
    if ((s[i] & 0xc0) != 0x80) return -1;
    value = value << 6 | (s[i] & 0x3f);
  }
  if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return -1;
  const unsigned needed = unsigned(value > 0x7f) + unsigned(value > 0x7ff) + unsigned(value > 0xffff);
  if (n - 1 != needed) return -1;
  *length = n;
  return int32_t(value);
}

}  // namespace

EFI_STATUS con_out_write_wide(const char16_t* text) { return efi_con_out_output_string(text); }

void con_out_write_utf8(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  char16_t piece[piece_units];
  size_t units = 0;
  while (*s) {
    const unsigned c = *s;
    if (c == '\n') piece[units++] = u'\r';
    unsigned length = 1;
    const int32_t value = decode_sequence(s, &length);
    if (value < 0) {
      // An ASCII byte, a stray continuation byte, a lead byte 0xf8 or above
      // or a broken sequence: the byte alone, as the character of its value.
      piece[units++] = char16_t(c);
    } else if (value <= 0xffff) {
      piece[units++] = char16_t(value);
    } else {
      piece[units++] = char16_t(0xd800 + ((uint32_t(value) - 0x10000) >> 10));
      piece[units++] = char16_t(0xdc00 + (uint32_t(value) & 0x3ff));
    }
    s += length;
    if (*s == 0 || units > flush_threshold) {
      piece[units] = 0;
      (void)con_out_write_wide(piece);
      units = 0;
    }
  }
}

int stub_log(const char* format, ...) {
  const int level = format[0] == '\001' && is_level_digit(format[1]) ? format[1] - '0' : -1;
  if (level >= stub_log_level) return 0;
  if (level >= 0) con_out_write_utf8("EFI stub: ");

  const char* text = format;
  if (text[0] == '\001' && (is_level_digit(text[1]) || text[1] == 'c')) text += 2;

  char buffer[log_buffer_size];
  va_list arguments;
  va_start(arguments, format);
  const int length = stub_vsnprintf(buffer, sizeof(buffer), text, arguments);
  va_end(arguments);

  con_out_write_utf8(buffer);
  if (length >= int(log_buffer_size)) {
    con_out_write_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

void report_decompress_failure(const char* message) {
  stub_log(LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

}  // namespace vorix
