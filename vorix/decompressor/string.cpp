// Memory, string and number routines of the boot library.
#include "vorix/decompressor/string.h"

#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"

// The byte loops below must stay loops: in the image the compiler would
// otherwise recognise them and emit calls to memcpy or memset, which are
// these very routines.
#define VORIX_NO_BUILTIN __attribute__((no_builtin))

namespace vorix {

namespace {

// An 8-byte word at any alignment; may alias anything.
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

// Whether dst starts inside [src, src + n), where a forward copy would
// overwrite source bytes before reading them.
inline bool destination_inside_source(const void* dst, const void* src, size_t n) {
  const uintptr_t d = uintptr_t(dst);
  const uintptr_t s = uintptr_t(src);
  return s < d && d - s < n;
}

// From this size on, on processors with fast string operations (ERMS), the
// forward copy and the fill use the string instructions (rep movsb, rep
// stosb): they move whole cache lines and beat any loop of general-register
// moves. Below it their start-up cost outweighs that and the eight-byte loop
// is quicker; so it is on processors without fast string operations (and in
// emulators, which run a string instruction one element at a time). The
// direction flag is clear, as every entry into the image establishes and
// the calling convention keeps.
constexpr size_t string_instruction_threshold = 256;

VORIX_NO_BUILTIN __attribute__((always_inline)) inline void copy_forward_loop(unsigned char* d, const unsigned char* s,
                                                                              size_t n) {
  for (; n >= 8; n -= 8, d += 8, s += 8) *reinterpret_cast<unaligned_u64*>(d) = *reinterpret_cast<const unaligned_u64*>(s);
  for (; n > 0; n--) *d++ = *s++;
}

VORIX_NO_BUILTIN __attribute__((always_inline)) inline void fill_loop(unsigned char* d, unsigned char byte, size_t n) {
  const uint64_t word = byte * 0x0101010101010101ull;
  for (; n >= 8; n -= 8, d += 8) *reinterpret_cast<unaligned_u64*>(d) = word;
  for (; n > 0; n--) *d++ = byte;
}

#if defined(__x86_64__) || defined(__i386__)

// A forward copy moves byte after byte in ascending order, so it is also
// right for a destination below an overlapping source, as the loop is.
VORIX_NO_BUILTIN __attribute__((always_inline)) inline void copy_forward(unsigned char* d, const unsigned char* s,
                                                                         size_t n) {
  if (n < string_instruction_threshold || !cpu_has_fast_string_operations()) {
    copy_forward_loop(d, s, n);
    return;
  }
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

VORIX_NO_BUILTIN __attribute__((always_inline)) inline void fill(unsigned char* d, unsigned char byte, size_t n) {
  if (n < string_instruction_threshold || !cpu_has_fast_string_operations()) {
    fill_loop(d, byte, n);
    return;
  }
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(byte) : "memory");
}

#else

VORIX_NO_BUILTIN __attribute__((always_inline)) inline void copy_forward(unsigned char* d, const unsigned char* s,
                                                                         size_t n) {
  copy_forward_loop(d, s, n);
}

VORIX_NO_BUILTIN __attribute__((always_inline)) inline void fill(unsigned char* d, unsigned char byte, size_t n) {
  fill_loop(d, byte, n);
}

#endif

// The value of a digit 0-9, a-f, A-F; 16 for any other byte, which no base
// up to 16 accepts.
inline unsigned digit_value(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return u - '0';
  const unsigned char lower = u | 0x20;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return 16;
}

// Base 0 becomes 16 (a "0x"/"0X" prefix followed by a hexadecimal digit,
// skipped), 8 (a leading '0', itself parsed as a digit) or 10. Base 16
// skips a "0x"/"0X" prefix whatever follows it. Other bases stay.
unsigned select_base(const char** text, unsigned base) {
  const char* s = *text;
  const bool hex_prefix = s[0] == '0' && (s[1] | 0x20) == 'x';
  if (base == 0) {
    if (hex_prefix && digit_value(s[2]) < 16) {
      *text = s + 2;
      return 16;
    }
    return s[0] == '0' ? 8 : 10;
  }
  if (base == 16 && hex_prefix) *text = s + 2;
  return base;
}

}  // namespace

VORIX_NO_BUILTIN void* memcpy(void* dst, const void* src, size_t n) {
  if (destination_inside_source(dst, src, n)) {
    console_warn("Avoiding potentially unsafe overlapping memcpy()!");
    return memmove(dst, src, n);
  }
  copy_forward(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
  return dst;
}

VORIX_NO_BUILTIN void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (destination_inside_source(dst, src, n)) {
    while (n > 0) {
      n--;
      d[n] = s[n];
    }
  } else {
    copy_forward(d, s, n);
  }
  return dst;
}

VORIX_NO_BUILTIN void* memset(void* dst, int c, size_t n) {
  fill(static_cast<unsigned char*>(dst), static_cast<unsigned char>(c), n);
  return dst;
}

VORIX_NO_BUILTIN int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return 1;
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

size_t strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int strcmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  return int(*x) - int(*y);
}

int strncmp(const char* a, const char* b, size_t n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; i++) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (!x[i]) break;
  }
  return 0;
}

char* strstr(const char* haystack, const char* needle) {
  const size_t needle_length = strlen(needle);
  if (needle_length == 0) return const_cast<char*>(haystack);
  for (size_t left = strlen(haystack); left >= needle_length; left--, haystack++)
    if (memcmp(haystack, needle, needle_length) == 0) return const_cast<char*>(haystack);
  return nullptr;
}

char* strchr(const char* s, int c) {
  const char wanted = static_cast<char>(c);
  for (;; s++) {
    if (*s == wanted) return const_cast<char*>(s);
    if (!*s) return nullptr;
  }
}

uint64_t parse_unsigned(const char* s, char** end, unsigned base) {
  base = select_base(&s, base);
  uint64_t value = 0;
  for (unsigned digit; (digit = digit_value(*s)) < base; s++) value = value * base + digit;
  if (end) *end = const_cast<char*>(s);
  return value;
}

int parse_unsigned_checked(const char* s, unsigned base, uint64_t* result) {
  if (*s == '+') s++;
  base = select_base(&s, base);
  const char* p = s;
  uint64_t value = 0;
  bool overflow = false;
  for (unsigned digit; (digit = digit_value(*p)) < base; p++) {
    // Below 2^60 a step with a base up to 16 cannot overflow, so the
    // division is needed only near the top (or for a larger base).
    if (((value >> 60) != 0 || base > 16) && value > (UINT64_MAX - digit) / base) overflow = true;
    value = value * base + digit;
  }
  if (overflow) return parse_error_range;
  if (p == s) return parse_error_invalid;
  if (p[0] == '\n' && p[1] == '\0') p++;
  if (*p != '\0') return parse_error_invalid;
  *result = value;
  return 0;
}

int parse_unsigned_long_checked(const char* s, unsigned base, uint64_t* result) {
  return parse_unsigned_checked(s, base, result);
}

}  // namespace vorix
