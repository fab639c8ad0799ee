// The setup code's string, number and copy helpers.
#include "vorix/boot/rm-setup.h"

// Bytes compare as unsigned, so 0x80 and above sort after ASCII. The result is the difference of
// the first unequal bytes: "ab" against "ad" gives -2.
int rm_str_compare(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) {
    x++;
    y++;
  }
  return int(*x) - int(*y);
}

// Stops at n bytes or at a shared NUL, so a fixed field without a terminator can be tested, as
// vesa_detect does with its 4-byte signature. n = 0 gives 0.
int rm_str_compare_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) break;
  }
  return 0;
}

size_t rm_str_length(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

size_t rm_str_length_max(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int rm_is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

namespace {
// A non-digit yields 16, which is below no base up to 16 and so ends the loop in rm_parse_u64.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return 16;
}
bool hex_prefix(const char* s) { return s[0] == '0' && (s[1] | 0x20) == 'x'; }
}  // namespace

// Base 0 picks the base from the prefix: "0x1f" gives 31, "017" gives 15, and "0xg" gives 0 with
// end at the x. Without digits the value is 0; overflow wraps modulo 2^64.
uint64_t rm_parse_u64(const char* s, char** end, unsigned base) {
  if (base == 0) {
    if (hex_prefix(s) && rm_is_hex_digit(s[2])) {
      base = 16;
      s += 2;
    } else {
      base = s[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix(s)) {
    s += 2;
  }
  uint64_t value = 0;
  for (unsigned d; (d = digit_value(*s)) < base; s++) value = value * base + d;
  if (end) *end = const_cast<char*>(s);
  return value;
}

// Copies upwards, so a destination that overlaps the source from above would overwrite bytes not
// yet read; memmove handles that case.
void rm_mem_copy(void* dst, const void* src, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (; n >= 4; n -= 4, d += 4, s += 4) *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
  while (n--) *d++ = *s++;
}

void rm_mem_set(void* dst, int c, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  while (n--) *d++ = uint8_t(c);
}

void rm_copy_from_far(void* dst, uint32_t far_offset, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < n; i++) d[i] = rm_fs_read8(far_offset + i);
}

void rm_copy_to_far(uint32_t far_offset, const void* src, size_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  size_t i = 0;
  for (; i + 2 <= n; i += 2) rm_fs_write16(far_offset + i, uint16_t(s[i] | s[i + 1] << 8));
  // An odd last byte is written as a word whose high half is the byte already there, so the
  // neighbour keeps its value.
  if (i < n) rm_fs_write16(far_offset + i, uint16_t(s[i] | rm_fs_read8(far_offset + i + 1) << 8));
}

#if defined(VORIX_SETUP16)
// What the compiler calls for structure copies and clears.
extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  rm_mem_copy(dst, src, n);
  return dst;
}
extern "C" void* memset(void* dst, int c, size_t n) {
  rm_mem_set(dst, c, n);
  return dst;
}
extern "C" void* memmove(void* dst, const void* src, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  // The direction is chosen so that each overlapping source byte is read before it is overwritten.
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}
#endif
