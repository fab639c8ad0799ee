// A UTF-16 text that grows at its end: one pool buffer whose capacity
// doubles when it fills, so that building a text of n units piece by piece
// costs O(n), not the O(n^2) of formatting the whole text again per piece.
#pragma once

#include "efi/efi.h"

namespace corvane {

class str16_builder {
 public:
  str16_builder() = default;
  ~str16_builder();
  str16_builder(const str16_builder&) = delete;
  str16_builder& operator=(const str16_builder&) = delete;

  // Appends n units of s (which need not be terminated).
  void append(const CHAR16* s, size_t n);
  // Appends the terminated text s.
  void append(const CHAR16* s);
  // Appends the terminated 8-bit text s, one unit per byte.
  void append_ascii(const char* s);

  // Whether anything was appended (an empty piece counts).
  bool started() const { return text_ != nullptr; }
  size_t length() const { return length_; }

  // The terminated text as a pool string the caller frees, or null when
  // nothing was appended; the builder is empty again afterwards.
  [[nodiscard]] CHAR16* release();

 private:
  void reserve(size_t units);

  CHAR16* text_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;  // units, the terminator included
};

}  // namespace corvane
