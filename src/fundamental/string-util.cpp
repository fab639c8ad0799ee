/*
 * Matches a UTF-16 suffix by comparing the equally long tail of the string.
 */
#include "fundamental/string-util.h"

#include "fundamental/macro.h"

namespace corvane {

const CHAR16* endswith_no_case_internal(const CHAR16* s, const CHAR16* suffix) {
  assert_fundamental(suffix);

  const size_t len = strlen16(s);
  const size_t suffix_len = strlen16(suffix);
  if (suffix_len == 0) return s + len;
  // Otherwise the subtraction below would wrap.
  if (len < suffix_len) return nullptr;

  const CHAR16* tail = s + len - suffix_len;
  return str16_compare_nocase(tail, suffix) == 0 ? tail : nullptr;
}

}  // namespace corvane
