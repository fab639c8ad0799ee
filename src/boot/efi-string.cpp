#include "boot/efi-string.h"

#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

namespace {

template <typename T>
int cmp(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// When either string is null the pointers decide, so null sorts first.
int cmp_pointers(const void* a, const void* b) { return cmp(uintptr_t(a), uintptr_t(b)); }

template <typename T>
size_t strnlen(const T* s, size_t n) {
  size_t len = 0;
  while (len < n && s[len] != 0) len++;
  return len;
}

template <typename T>
T* dup_n(const T* s, size_t n) {
  if (!s) return nullptr;
  const size_t len = strnlen(s, n);
  T* copy = xnew_array<T>(len + 1);
  memcpy(copy, s, len * sizeof(T));
  copy[len] = 0;
  return copy;
}

constexpr CHAR16 fold_ascii_upper(CHAR16 c) { return c >= u'A' && c <= u'Z' ? CHAR16(c + 0x20) : c; }

}  // namespace

size_t strlen8(const char* s) { return s ? strnlen(s, SIZE_MAX) : 0; }
size_t strlen16(const CHAR16* s) { return s ? strnlen(s, SIZE_MAX) : 0; }

int str16_compare(const CHAR16* a, const CHAR16* b) {
  if (!a || !b) return cmp_pointers(a, b);
  for (;; a++, b++)
    if (*a == 0 || *a != *b) return cmp(*a, *b);
}

int str8_compare_n(const char* a, const char* b, size_t n) {
  if (!a || !b) return cmp_pointers(a, b);
  for (size_t i = 0; i < n; i++)
    if (a[i] == 0 || a[i] != b[i]) return cmp(int8_t(a[i]), int8_t(b[i]));
  return 0;
}

int str16_compare_nocase(const CHAR16* a, const CHAR16* b) {
  if (!a || !b) return cmp_pointers(a, b);
  for (;; a++, b++) {
    const CHAR16 x = fold_ascii_upper(*a), y = fold_ascii_upper(*b);
    if (x == 0 || x != y) return cmp(x, y);
  }
}

char* dup_str8_n(const char* s, size_t n) { return dup_n(s, n); }
CHAR16* dup_str16_n(const CHAR16* s, size_t n) { return dup_n(s, n); }

CHAR16* utf8_to_utf16_dup(const char* s, size_t len) {
  if (!s || len == 0) return nullptr;

  // One unit at most per byte read, and the terminating 0. The unit count
  // saturates instead of wrapping, so that a length at the top of the size
  // range fails the size check rather than giving a tiny buffer.
  const size_t n = len < SIZE_MAX ? len + 1 : SIZE_MAX;
  size_t size = sizeof(CHAR16);
  STUB_ASSERT(MUL_ASSIGN_SAFE(&size, n));
  auto* out = static_cast<CHAR16*>(xmalloc(size));

  const auto* p = reinterpret_cast<const UINT8*>(s);
  size_t i = 0, o = 0;
  while (i < len) {
    const UINT8 lead = p[i];
    if (lead == 0) break;
    if (lead < 0x80) {
      out[o++] = lead;
      i++;
      continue;
    }

    size_t seq_len;
    UINT32 value;
    if ((lead & 0xe0) == 0xc0) {
      seq_len = 2;
      value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      seq_len = 3;
      value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      seq_len = 4;
      value = lead & 0x07;
    } else if ((lead & 0xfc) == 0xf8) {
      seq_len = 5;
      value = lead & 0x03;
    } else if ((lead & 0xfe) == 0xfc) {
      seq_len = 6;
      value = lead & 0x01;
    } else {
      // A continuation byte where a lead byte belongs, or 0xFE/0xFF.
      i++;
      continue;
    }

    // A sequence cut off by the end of the input ends the conversion.
    if (len - i < seq_len) break;

    bool valid = true;
    for (size_t k = 1; k < seq_len; k++) {
      const UINT8 c = p[i + k];
      if ((c & 0xc0) != 0x80) {
        valid = false;
        break;
      }
      value = value << 6 | (c & 0x3f);
    }
    // The whole sequence is passed over even when it is invalid, bytes
    // behind the bad one included.
    i += seq_len;

    // Only values that fit one unit and are not surrogates are kept;
    // over-long forms are not rejected.
    if (valid && (value <= 0xd7ff || (value >= 0xe000 && value <= 0xffff))) out[o++] = CHAR16(value);
  }
  out[o] = 0;
  return out;
}

void str_array_free(CHAR16** v) {
  if (!v) return;
  for (CHAR16** p = v; *p; p++) free(*p);
  free(v);
}

}  // namespace corvane
