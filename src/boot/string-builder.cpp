#include "boot/string-builder.h"

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

str16_builder::~str16_builder() { free(text_); }

void str16_builder::reserve(size_t units) {
  size_t needed = length_;
  const bool sized = inc_safe(&needed, units) && inc_safe(&needed, 1);
  STUB_ASSERT(sized);
  if (text_ && needed <= capacity_) return;
  size_t capacity = capacity_ ? capacity_ : 64;
  while (capacity < needed) {
    const bool doubled = mul_assign_safe(&capacity, 2);
    STUB_ASSERT(doubled);
  }
  CHAR16* grown = xnew_array<CHAR16>(capacity);
  if (text_) memcpy(grown, text_, length_ * sizeof(CHAR16));
  grown[length_] = u'\0';
  free(text_);
  text_ = grown;
  capacity_ = capacity;
}

void str16_builder::append(const CHAR16* s, size_t n) {
  reserve(n);
  memcpy(text_ + length_, s, n * sizeof(CHAR16));
  length_ += n;
  text_[length_] = u'\0';
}

void str16_builder::append(const CHAR16* s) { append(s, strlen16(s)); }

void str16_builder::append_ascii(const char* s) {
  const size_t n = strlen8(s);
  reserve(n);
  for (size_t i = 0; i < n; i++) text_[length_ + i] = CHAR16(UINT8(s[i]));
  length_ += n;
  text_[length_] = u'\0';
}

CHAR16* str16_builder::release() {
  CHAR16* text = text_;
  text_ = nullptr;
  length_ = capacity_ = 0;
  return text;
}

}  // namespace corvane
