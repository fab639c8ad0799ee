// The setup code's formatter: printf syntax over 32-bit arguments. Its
// callers keep each result within the buffer they pass (256 bytes for
// printed messages); nothing here checks a bound.
#include "vorix/boot/rm-setup.h"

namespace {

constexpr unsigned flag_left = 1;
constexpr unsigned flag_plus = 2;
constexpr unsigned flag_space = 4;
constexpr unsigned flag_alternate = 8;
constexpr unsigned flag_zero = 16;
constexpr unsigned flag_signed = 32;
constexpr unsigned flag_lower = 64;

int is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the caller's pointer to the first byte that is not a digit.
int read_decimal(const char** s) {
  int n = 0;
  while (is_digit(**s)) n = n * 10 + (*(*s)++ - '0');
  return n;
}

// Output order is blanks, sign, base prefix, zero padding, precision zeros, digits, trailing
// blanks. For "%05d" with -42 the sign takes width to 4 and the two digits to 2, giving "-0042".
char* put_number(char* out, uint32_t value, unsigned base, int width, int precision, unsigned flags) {
  static const char digits_upper[] = "0123456789ABCDEF";
  // Setting bit 0x20 turns 'A' into 'a' and 'X' into 'x'; the characters '0' to '9' have it
  // already and do not change.
  const char lower = (flags & flag_lower) ? 0x20 : 0;
  // Left alignment wins over zero padding, because zeros after the digits would change the number.
  if (flags & flag_left) flags &= ~flag_zero;
  char sign = 0;
  if (flags & flag_signed) {
    if (int32_t(value) < 0) {
      sign = '-';
      // Unsigned negation also works for the lowest value: 0x80000000 stays as it is and prints as
      // 2147483648 behind the minus.
      value = 0u - value;
    } else if (flags & flag_plus) {
      sign = '+';
    } else if (flags & flag_space) {
      sign = ' ';
    }
    if (sign) width--;
  }
  if (flags & flag_alternate) width -= base == 16 ? 2 : base == 8 ? 1 : 0;

  // The longest case is octal, where 32 bits need 11 digits.
  char digits[12];
  int n = 0;
  // The loop below yields no digit for zero, so it gets one here.
  if (value == 0) digits[n++] = '0';
  while (value) {
    digits[n++] = char(digits_upper[value % base] | lower);
    value /= base;
  }
  // This also replaces the -1 that stands for no precision. From here on width counts padding
  // only.
  if (precision < n) precision = n;
  width -= precision;

  // A padding loop that has run leaves width at -1, so the later ones add nothing.
  if (!(flags & (flag_left | flag_zero)))
    while (width-- > 0) *out++ = ' ';
  if (sign) *out++ = sign;
  if (flags & flag_alternate) {
    if (base == 8) {
      *out++ = '0';
    } else if (base == 16) {
      *out++ = '0';
      *out++ = char('X' | lower);
    }
  }
  if (!(flags & flag_left)) {
    const char pad = (flags & flag_zero) ? '0' : ' ';
    while (width-- > 0) *out++ = pad;
  }
  while (n < precision--) *out++ = '0';
  while (n-- > 0) *out++ = digits[n];
  while (width-- > 0) *out++ = ' ';
  return out;
}

}  // namespace

// Each conversion leaves f on its last byte and the loop's own step moves past it. The result is
// the length without the terminating zero.
int rm_format_to_buffer(char* buf, const char* format, va_list args) {
  char* out = buf;
  for (const char* f = format; *f; f++) {
    if (*f != '%') {
      *out++ = *f;
      continue;
    }
    unsigned flags = 0;
    for (;;) {
      const char c = *++f;
      if (c == '-') flags |= flag_left;
      else if (c == '+') flags |= flag_plus;
      else if (c == ' ') flags |= flag_space;
      else if (c == '#') flags |= flag_alternate;
      else if (c == '0') flags |= flag_zero;
      else break;
    }
    // -1 means that no width was given, which '%p' tells apart from an explicit one.
    int width = -1;
    if (is_digit(*f)) {
      width = read_decimal(&f);
    } else if (*f == '*') {
      f++;
      width = va_arg(args, int);
      if (width < 0) {
        width = -width;
        flags |= flag_left;
      }
    }
    int precision = -1;
    if (*f == '.') {
      f++;
      if (is_digit(*f)) {
        precision = read_decimal(&f);
      } else if (*f == '*') {
        f++;
        precision = va_arg(args, int);
      }
      // A lone '.' thus means precision 0, so "%.s" prints no characters.
      if (precision < 0) precision = 0;
    }
    char qualifier = 0;
    // Only 'h' has an effect later; 'l' and 'L' are skipped, as the argument is read as 32 bits
    // anyway.
    if (*f == 'h' || *f == 'l' || *f == 'L') qualifier = *f++;

    unsigned base = 10;
    switch (*f) {
      case 'c':
        // The character itself takes one column, hence the decrement before the test: "%3c" writes
        // two blanks first.
        if (!(flags & flag_left))
          while (--width > 0) *out++ = ' ';
        *out++ = char(va_arg(args, int));
        while (--width > 0) *out++ = ' ';
        continue;
      case 's': {
        const char* s = va_arg(args, const char*);
        const int len = int(rm_str_length_max(s, precision < 0 ? size_t(-1) : size_t(precision)));
        // For "abc" under "%5s" the test passes at 5 and 4 and stops at 3, giving two blanks. The
        // width left over is then too small for the trailing loop to run.
        if (!(flags & flag_left))
          while (len < width--) *out++ = ' ';
        for (int i = 0; i < len; i++) *out++ = s[i];
        while (len < width--) *out++ = ' ';
        continue;
      }
      case 'p':
        // A bare "%p" prints eight digits without a prefix: 0x7c00 becomes 00007c00.
        if (width == -1) {
          width = 8;
          flags |= flag_zero;
        }
        out = put_number(out, uint32_t(uintptr_t(va_arg(args, void*))), 16, width, precision, flags);
        continue;
      case 'n':
        *va_arg(args, int*) = int(out - buf);
        continue;
      case '%':
        *out++ = '%';
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
        flags |= flag_lower;
        [[fallthrough]];
      case 'X':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= flag_signed;
        break;
      case 'u':
        break;
      default:
        // Not a conversion: the '%' and that byte as they are; a '%' at
        // the end of the format alone.
        *out++ = '%';
        if (*f) {
          *out++ = *f;
        } else {
          // Steps back so that the loop's increment lands on the terminating zero again; otherwise
          // it would read on past the end of the format.
          f--;
        }
        continue;
    }
    uint32_t value = va_arg(args, uint32_t);
    // Cuts the argument to 16 bits and widens it again by its signedness: 0xffff prints as -1
    // under "%hd" and as 65535 under "%hu".
    if (qualifier == 'h') value = (flags & flag_signed) ? uint32_t(int32_t(int16_t(value))) : uint16_t(value);
    out = put_number(out, value, base, width, precision, flags);
  }
  *out = '\0';
  return int(out - buf);
}

int rm_format_string(char* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = rm_format_to_buffer(buf, format, args);
  va_end(args);
  return n;
}

// 256 bytes, not 1024: when the loader's SS is not S the entry grants the
// stack only 0x400 bytes above the heap, which a 1024-byte buffer would
// overrun into the heap. Every message formatted here is far shorter (the
// longest, a video menu entry, is under 40 bytes).
int rm_print_formatted(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  const int n = rm_format_to_buffer(buf, format, args);
  va_end(args);
  rm_put_string(buf);
  return n;
}
