// The bounded formatter.
#include "vorix/decompressor/printf.h"

#include <stdint.h>

#include "vorix/decompressor/string.h"

namespace vorix {

namespace {

// Conversion flags.
constexpr unsigned flag_zero = 0x01;       // '0': pad numbers with zeros to the width
constexpr unsigned flag_signed = 0x02;     // a signed conversion
constexpr unsigned flag_plus = 0x04;       // '+'
constexpr unsigned flag_space = 0x08;      // ' '
constexpr unsigned flag_left = 0x10;       // '-': padding after the text
constexpr unsigned flag_lower = 0x20;      // lower-case hexadecimal (ORed into the digits)
constexpr unsigned flag_alternate = 0x40;  // '#'
constexpr unsigned flag_wide = 0x80;       // UTF-16 text

constexpr int int_max = __INT_MAX__;

// The output position counts on past the buffer, so that the result tells
// the length of the whole text; bytes are stored only inside it.
struct output {
  char* buf;
  size_t size;
  size_t pos;

  void put(char c) {
    if (pos < size) buf[pos] = c;
    pos++;
  }
};

inline bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }
inline bool is_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdfff; }

// The UTF-8 length of s, limited to limit bytes (no limit when negative)
// without cutting a character: a high-low surrogate pair is 4 bytes, any
// other unit 1, 2 or 3 (a broken surrogate is written as U+FFFD).
size_t utf16_utf8_length(const char16_t* s, long long limit) {
  size_t length = 0;
  while (*s) {
    const uint32_t unit = *s++;
    size_t n = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (limit >= 0 && length + n > size_t(limit)) break;
    if (is_high_surrogate(unit)) {
      // Ending exactly at the limit leaves no room for the pair's fourth
      // byte; the next unit is not even looked at.
      if (limit >= 0 && length + n == size_t(limit)) break;
      if (is_low_surrogate(*s)) {
        s++;
        n = 4;
      }
    }
    length += n;
  }
  return length;
}

// Writes the characters of s that make up length UTF-8 bytes. A character
// of more than one byte is stored only when it fits whole with room for the
// terminating NUL after it; otherwise a NUL goes where it would start, so
// that the buffer never ends inside a UTF-8 sequence.
void put_utf16(output& out, const char16_t* s, size_t length) {
  while (length > 0) {
    uint32_t c = *s++;
    if (is_surrogate(c)) {
      if (is_high_surrogate(c) && is_low_surrogate(*s))
        c = 0x10000 + ((c - 0xd800) << 10) + (uint32_t(*s++) - 0xdc00);
      else
        c = 0xfffd;
    }
    if (c < 0x80) {
      out.put(char(c));
      length--;
      continue;
    }
    char bytes[4];
    size_t n;
    if (c < 0x800) {
      bytes[0] = char(0xc0 | c >> 6);
      n = 2;
    } else if (c < 0x10000) {
      bytes[0] = char(0xe0 | c >> 12);
      n = 3;
    } else {
      bytes[0] = char(0xf0 | c >> 18);
      n = 4;
    }
    for (size_t i = 1; i < n; i++) bytes[i] = char(0x80 | ((c >> (6 * (n - 1 - i))) & 0x3f));
    if (n > length) break;  // cannot happen with a length from utf16_utf8_length
    if (out.pos + n < out.size) {
      for (size_t i = 0; i < n; i++) out.buf[out.pos + i] = bytes[i];
    } else if (out.pos < out.size) {
      out.buf[out.pos] = '\0';
    }
    out.pos += n;
    length -= n;
  }
}

// The decimal digits of n, ending just before end, without leading zeros
// (none at all for 0); returns the first digit. n is split into 16-bit
// parts and converted four digits at a time with 32-bit arithmetic, so no
// 64-bit division is needed.
char* format_decimal(char* end, uint64_t n) {
  const unsigned d0 = unsigned(n & 0xffff);
  const unsigned d1 = unsigned(n >> 16 & 0xffff);
  const unsigned d2 = unsigned(n >> 32 & 0xffff);
  const unsigned d3 = unsigned(n >> 48);
  char* p = end;
  unsigned q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
  q = emit_decimal_chunk(p, q);
  p -= 4;
  q += 7671 * d3 + 9496 * d2 + 6 * d1;
  q = emit_decimal_chunk(p, q);
  p -= 4;
  q += 4749 * d3 + 42 * d2;
  q = emit_decimal_chunk(p, q);
  p -= 4;
  q += 281 * d3;
  q = emit_decimal_chunk(p, q);
  p -= 4;
  emit_four_decimals(p, q);
  p -= 4;
  while (p < end && *p == '0') p++;
  return p;
}

}  // namespace

void emit_four_decimals(char* end, unsigned r) {
  for (int i = 0; i < 3; i++) {
    const unsigned q = (r * 0xccd) >> 15;  // r / 10 for r < 16389
    *--end = char('0' + r - 10 * q);
    r = q;
  }
  *--end = char('0' + r);
}

unsigned emit_decimal_chunk(char* end, unsigned x) {
  const unsigned q = unsigned((uint64_t(x) * 0x346dc5d7) >> 43);  // x / 10000
  emit_four_decimals(end, x - 10000 * q);
  return q;
}

int read_format_int(const char** format, va_list* arguments) {
  const char* f = *format;
  if (*f == '*') {
    *format = f + 1;
    return va_arg(*arguments, int);
  }
  int value = 0;
  for (; *f >= '0' && *f <= '9'; f++) {
    const int digit = *f - '0';
    value = value > (int_max - digit) / 10 ? int_max : value * 10 + digit;
  }
  *format = f;
  return value;
}

int stub_vsnprintf(char* buf, size_t size, const char* format, va_list arguments) {
  va_list args;
  va_copy(args, arguments);
  output out{buf, size, 0};
  char scratch[22];  // 64 bits in octal
  char16_t wide_char[2];

  for (; *format; format++) {
    if (*format != '%') {
      out.put(*format);
      continue;
    }
    format++;
    if (*format == '%') {
      out.put('%');
      continue;
    }

    unsigned flags = 0;
    for (;; format++) {
      switch (*format) {
        case '0': flags |= flag_zero; continue;
        case '+': flags |= flag_plus; continue;
        case ' ': flags |= flag_space; continue;
        case '-': flags |= flag_left; continue;
        case '#': flags |= flag_alternate; continue;
      }
      break;
    }

    long long width = read_format_int(&format, &args);
    if (width < 0) {
      flags |= flag_left;
      width = -width;
    }
    long long precision = -1;
    if (*format == '.') {
      format++;
      precision = read_format_int(&format, &args);
      if (precision >= 0)
        flags &= ~flag_zero;
      else
        precision = -1;
    }
    if (flags & flag_left) flags &= ~flag_zero;

    // -2 "hh", -1 "h", 0 none, 1 "l", 2 "ll".
    int length = 0;
    if (*format == 'h' || *format == 'l') {
      const char modifier = *format++;
      length = modifier == 'h' ? -1 : 1;
      if (*format == modifier) {
        format++;
        length *= 2;
      }
    }

    const char conversion = *format;
    const char* text = nullptr;
    const char16_t* wide_text = nullptr;
    char byte = 0;
    long long text_length = 0;
    char sign = 0;
    unsigned base = 0;
    switch (conversion) {
      case 'c':
        flags &= flag_left;
        if (length > 0) {
          wide_char[0] = char16_t(va_arg(args, int));
          wide_char[1] = 0;
          wide_text = wide_char;
        } else {
          byte = char(va_arg(args, int));
          text = &byte;
          text_length = 1;
        }
        break;
      case 's':
        flags &= flag_left;
        if (length > 0) {
          wide_text = va_arg(args, const char16_t*);
          if (!wide_text) wide_text = precision < 0 || precision >= 6 ? u"(null)" : u"";
        } else {
          text = va_arg(args, const char*);
          if (!text) text = precision < 0 || precision >= 6 ? "(null)" : "";
          text_length = (long long)strnlen(text, precision < 0 ? SIZE_MAX : size_t(precision));
        }
        break;
      case 'd':
      case 'i':
        flags |= flag_signed;
        base = 10;
        break;
      case 'u': base = 10; break;
      case 'o': base = 8; break;
      case 'x':
        flags |= flag_lower;
        base = 16;
        break;
      case 'X': base = 16; break;
      case 'p':
        flags |= flag_lower;
        base = 16;
        if (precision < 0) precision = 16;
        break;
      default:
        // Unknown (or missing) conversion: the output ends here.
        goto done;
    }
    if (wide_text) {
      flags |= flag_wide;
      text_length = (long long)utf16_utf8_length(wide_text, precision);
    }

    if (base == 0) {
      precision = text_length;
    } else {
      uint64_t value;
      if (conversion == 'p') {
        value = uintptr_t(va_arg(args, void*));
      } else if (flags & flag_signed) {
        int64_t v;
        switch (length) {
          case -2: v = (signed char)va_arg(args, int); break;
          case -1: v = short(va_arg(args, int)); break;
          case 0: v = va_arg(args, int); break;
          case 1: v = va_arg(args, long); break;
          default: v = va_arg(args, long long); break;
        }
        if (v < 0) {
          value = 0 - uint64_t(v);
          sign = '-';
        } else {
          value = uint64_t(v);
          sign = flags & flag_plus ? '+' : flags & flag_space ? ' ' : 0;
        }
      } else {
        switch (length) {
          case -2: value = (unsigned char)va_arg(args, unsigned); break;
          case -1: value = (unsigned short)va_arg(args, unsigned); break;
          case 0: value = va_arg(args, unsigned); break;
          case 1: value = va_arg(args, unsigned long); break;
          default: value = va_arg(args, unsigned long long); break;
        }
      }
      if (sign) width--;

      char* const end = scratch + sizeof(scratch);
      char* p = end;
      if (base == 10) {
        p = format_decimal(end, value);
      } else if (base == 8) {
        for (; value; value >>= 3) *--p = char('0' + (value & 7));
      } else {
        for (; value; value >>= 4) *--p = char("0123456789ABCDEF"[value & 15] | (flags & flag_lower));
      }
      text = p;
      text_length = end - p;

      if (precision < 0) precision = 1;
      if (precision < text_length) precision = text_length;
      if (flags & flag_alternate) {
        if (base == 8 && precision == text_length) precision++;  // a leading 0
        if (base == 16 && precision > 0)
          width -= 2;  // "0x"
        else
          flags &= ~flag_alternate;
      }
      if ((flags & flag_zero) && width > precision) precision = width;
    }

    width -= precision;
    if (!(flags & flag_left))
      for (; width > 0; width--) out.put(' ');
    if (sign) out.put(sign);
    if (flags & flag_alternate) {
      out.put('0');
      out.put(conversion == 'X' ? 'X' : 'x');
    }
    for (; precision > text_length; precision--) out.put('0');
    if (flags & flag_wide) {
      put_utf16(out, wide_text, size_t(text_length));
    } else {
      for (long long i = 0; i < text_length; i++) out.put(text[i]);
    }
    for (; width > 0; width--) out.put(' ');
  }

done:
  va_end(args);
  if (size > 0) buf[out.pos < size - 1 ? out.pos : size - 1] = '\0';
  return out.pos > size_t(int_max) ? int_max : int(out.pos);
}

int stub_snprintf(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = stub_vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}

}  // namespace vorix
