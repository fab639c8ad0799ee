// The stub's string routines: the null ordering shared by every comparison,
// signed bytes, ASCII case folding, suffix matching, bounded duplication,
// the UTF-8 decoder's handling of broken input, and that every string handed
// out is a pool allocation of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "boot/efi-string.h"
#include "boot/util.h"
#include "fake-firmware.h"
#include "fundamental/string-util.h"

namespace {

using corvane::str16_compare;
using corvane::str16_compare_nocase;
using corvane::str8_compare_n;

std::string show(const char16_t* s) {
  if (!s) return "(null)";
  std::string out;
  for (; *s; s++) {
    if (*s >= 0x20 && *s < 0x7f) {
      out += char(*s);
    } else {
      // A unit has 16 bits, so the escape takes at most six characters and a terminator, seven
      // bytes of the twelve.
      char buf[12];
      snprintf(buf, sizeof(buf), "\\u%04x", unsigned(*s));
      out += buf;
    }
  }
  return out;
}

class Strings : public ::testing::Test {
 protected:
  // Every string returned is a new pool allocation: exactly one more block
  // in the ledger, and freeing it through the pool leaves none behind.
  void expect_one_pool_block_and_free(void* p) {
    // The count is absolute, so each result must be freed before the next is made. A block left by
    // an earlier row would show up here as 2.
    EXPECT_EQ(fw.live_pool_allocations(), 1u);
    corvane::free(p);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }

  // googletest builds a new fixture for each test, so the tests do not share this object.
  fake::Firmware fw;
};

TEST_F(Strings, Str16Compare) {
  struct compare_case {
    const char16_t* a;
    const char16_t* b;
    int expected;
  };
  // As a signed 16-bit value 0xffff would be -1 and sort below 'a' (0x61). The expected 1 holds
  // only if units compare unsigned.
  const char16_t high[] = {0xffff, 0};
  const compare_case cases[] = {
      {nullptr, u"", -1},
      {u"", nullptr, 1},
      {nullptr, nullptr, 0},
      {u"", u"", 0},
      {u"a", u"ab", -1},
      {u"ab", u"a", 1},
      {u"abc", u"abc", 0},
      {u"a", u"z", -1},   // -1, not the difference of the units
      {u"B", u"a", -1},   // case matters
      {high, u"a", 1},    // units compare unsigned
      {u"x", u"", 1},
  };
  for (const compare_case& c : cases) {
    SCOPED_TRACE(show(c.a) + " vs " + show(c.b));
    EXPECT_EQ(str16_compare(c.a, c.b), c.expected);
    // Swapping the operands must flip the sign, so each row also covers its mirror image. The
    // results are compared exactly: a returned difference such as 'a' - 'z' = -25 fails.
    EXPECT_EQ(str16_compare(c.b, c.a), -c.expected);
  }
}

TEST_F(Strings, Str8CompareN) {
  struct compare_case {
    const char* a;
    const char* b;
    size_t n;
    int expected;
  };
  // n is an upper limit: with SIZE_MAX the terminator ends the comparison. As signed bytes "\x80"
  // is -128, below 'a' (97), and "\xff" is -1, above -128 but below 1. The row with n = 37 is a
  // prefix test: the key including its '=' has 37 bytes, so the 'x' behind it is never compared.
  const compare_case cases[] = {
      {nullptr, "", 5, -1},
      {"", nullptr, 0, 1},  // the null rule comes before n = 0
      {nullptr, nullptr, 3, 0},
      {"abc", "xyz", 0, 0},
      {"\x80", "a", 1, -1},  // bytes 0x80-0xFF are negative
      {"\xff", "\x80", 1, 1},
      {"\x01", "\xff", 1, 1},
      {"a", "z", 1, -1},
      {"abc", "abd", 2, 0},
      {"abc", "abd", 3, -1},
      {"abc", "abc", SIZE_MAX, 0},
      {"ab", "abc", SIZE_MAX, -1},
      {"abc", "ab", SIZE_MAX, 1},
      {"io.corvane.stub.kernel-cmdline-extra=x", "io.corvane.stub.kernel-cmdline-extra=", 37, 0},
      {"compatible", "compatible", SIZE_MAX, 0},
  };
  for (const compare_case& c : cases) {
    // A std::string must not be built from a null pointer, so null operands are replaced before
    // the text is joined.
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)") + " n " + std::to_string(c.n));
    EXPECT_EQ(str8_compare_n(c.a, c.b, c.n), c.expected);
    EXPECT_EQ(str8_compare_n(c.b, c.a, c.n), -c.expected);
  }
}

TEST_F(Strings, Str16CompareNocase) {
  struct compare_case {
    const char16_t* a;
    const char16_t* b;
    int expected;
  };
  // '_' is 0x5F, between 'Z' (0x5A) and 'a' (0x61). Folding to upper case would turn 'a' into 0x41
  // and reverse the sign of those rows. '@' and '`' differ by 0x20 just as a letter pair does, so
  // folding by that bit without a range check would wrongly call them equal.
  const compare_case cases[] = {
      {nullptr, u"", -1},
      {nullptr, nullptr, 0},
      {u"ABC", u"abc", 0},
      {u"Apple", u"APPLE", 0},
      {u"_", u"A", -1},  // folding is to lower case
      {u"_", u"a", -1},
      {u"[", u"A", -1},   // 'A' counts as 'a' (0x61), above '[' (0x5B)
      {u"@", u"`", -1},   // '@' and '[' lie just outside 'A'-'Z' and stay as they are
      {u"[", u"{", -1},
      {u"apple", u"Apples", -1},
      {u"\u00c4", u"\u00e4", -1},  // no folding beyond ASCII
      {u"Z", u"z", 0},
  };
  for (const compare_case& c : cases) {
    SCOPED_TRACE(show(c.a) + " vs " + show(c.b));
    EXPECT_EQ(str16_compare_nocase(c.a, c.b), c.expected);
    EXPECT_EQ(str16_compare_nocase(c.b, c.a), -c.expected);
  }
}

TEST_F(Strings, EndswithNoCase) {
  struct suffix_case {
    const char16_t* s;
    const char16_t* suffix;
    std::optional<size_t> at;  // where the match starts in s
  };
  // A match starts at the length of s minus that of the suffix: "BOOT.CRED" has 9 units and
  // ".cred" 5, which gives 4. An empty suffix therefore matches at the end of s, and a suffix
  // longer than s cannot match.
  const suffix_case cases[] = {
      {u"BOOT.CRED", u".cred", 4},
      {u"cred", u".cred", std::nullopt},
      {u".cred", u".CRED", 0},
      {u"boot.crex", u".cred", std::nullopt},
      {u"x.addon.efi", u".ADDON.EFI", 1},
      {u"disk.Raw", u".raw", 4},
      {u"abc", u"", 3},  // the terminating 0
      {u"", u"", 0},
      {u"", u".raw", std::nullopt},
  };
  for (const suffix_case& c : cases) {
    SCOPED_TRACE(show(c.s) + " ends with " + show(c.suffix));
    const char16_t* r = corvane::endswith_no_case_internal(c.s, c.suffix);
    // Addresses are compared, not text: the result has to point into s itself, and null means no
    // match.
    if (c.at)
      EXPECT_EQ(r, c.s + *c.at);
    else
      EXPECT_EQ(r, nullptr);
  }
}

TEST_F(Strings, EndswithNullSuffixHalts) {
  // In this harness a halt arrives as an exception, so the test regains control and can read what
  // was printed before it.
  EXPECT_THROW((void)corvane::endswith_no_case_internal(u"BOOT.CRED", nullptr), fake::halted);
  const std::string text = fw.console_text_utf8();
  EXPECT_NE(text.find("Assertion 'suffix' failed at src/fundamental/string-util.cpp:"), std::string::npos) << text;
}

TEST_F(Strings, DupStr8N) {
  struct dup_case {
    const char* s;
    size_t n;
    const char* expected;
  };
  // n only limits the copy, which also ends at the first 0: "he\0llo" with n = 6 gives "he". With
  // SIZE_MAX a buffer size taken from n + 1 would wrap to 0. A length of 0 still gives an
  // allocated empty string; only null input gives null.
  const dup_case cases[] = {
      {nullptr, 5, nullptr},
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 6, "hello"},
      {"hello", SIZE_MAX, "hello"},
      {"he\0llo", 6, "he"},
      {"", 4, ""},
  };
  for (const dup_case& c : cases) {
    SCOPED_TRACE(std::string(c.s ? c.s : "(null)") + " n " + std::to_string(c.n));
    char* r = corvane::dup_str8_n(c.s, c.n);
    if (!c.expected) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(fw.live_pool_allocations(), 0u);
      continue;
    }
    ASSERT_NE(r, nullptr);
    // Even an unshortened copy must be a separate block, since the caller frees it.
    EXPECT_NE(r, c.s);
    EXPECT_STREQ(r, c.expected);
    expect_one_pool_block_and_free(r);
  }
}

TEST_F(Strings, DupStr16N) {
  struct dup_case {
    const char16_t* s;
    size_t n;
    const char16_t* expected;
  };
  const char16_t* ten = u"0123456789";
  // n counts units, not bytes: 4 gives "0123", which fills eight bytes.
  const dup_case cases[] = {
      {nullptr, 4, nullptr},
      {ten, 4, u"0123"},
      {ten, 1, u"0"},
      {ten, 10, ten},
      {ten, 11, ten},
      {ten, SIZE_MAX, ten},
      {u"ab\0cd", 5, u"ab"},
      {u"", 1, u""},
  };
  for (const dup_case& c : cases) {
    SCOPED_TRACE(show(c.s) + " n " + std::to_string(c.n));
    CHAR16* r = corvane::dup_str16_n(c.s, c.n);
    if (!c.expected) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(fw.live_pool_allocations(), 0u);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, c.s);
    // Wrapped in strings to compare the contents; on bare char16_t pointers the macro would
    // compare addresses.
    EXPECT_EQ(std::u16string(r), std::u16string(c.expected));
    expect_one_pool_block_and_free(r);
  }
}

TEST_F(Strings, Utf8ToUtf16Dup) {
  struct utf8_case {
    const char* name;
    // No terminator follows these bytes, so n alone keeps the decoder inside them.
    std::vector<UINT8> bytes;
    size_t n;
    std::optional<std::u16string> expected;  // nullopt: no string at all
  };
  // {0xe2, 0x82, 0xac} gives 0x2000 + 0x80 + 0x2c = 0x20ac. The lead byte fixes how many bytes are
  // consumed, even when the sequence is bad: in {0xc3, 0x41, 0x42} two are skipped and 'B'
  // remains. If fewer bytes are left than the lead byte asks for, decoding ends there. Surrogates
  // and values above 0xFFFF are dropped, not turned into pairs. Over-long forms decode to their
  // value: {0xf0, 0x80, 0x81, 0x81} is 0x40 + 1 = 'A'.
  const utf8_case cases[] = {
      {"ascii", {'a', 'b', 'c'}, 3, u"abc"},
      {"n bounds the input", {'a', 'b', 'c'}, 2, u"ab"},
      {"n = 0", {'a', 'b', 'c'}, 0, std::nullopt},
      {"two bytes", {0xc3, 0xa9}, 2, u"\u00e9"},
      {"three bytes", {0xe2, 0x82, 0xac}, 3, u"\u20ac"},
      {"last unit below the surrogates", {0xed, 0x9f, 0xbf}, 3, u"\ud7ff"},
      {"first unit above the surrogates", {0xee, 0x80, 0x80}, 3, u"\ue000"},
      {"largest unit", {0xef, 0xbf, 0xbf}, 3, std::u16string(1, char16_t(0xffff))},
      {"surrogate value", {0xed, 0xa0, 0x80, 'a'}, 4, u"a"},
      {"above 0xFFFF", {0xf0, 0x9f, 0x98, 0x80}, 4, u""},
      {"truncated at the end", {0x61, 0x62, 0xc3}, 3, u"ab"},
      {"truncated by n", {0x61, 0xe2, 0x82, 0xac}, 3, u"a"},
      {"truncated four bytes", {'a', 0xf0, 0x9f, 0x98}, 4, u"a"},
      {"truncated sequence drops the ASCII behind it", {'a', 0xe2, 'b'}, 3, u"a"},
      {"truncated six bytes", {0xfc, 'x', 'y', 'z', 'w'}, 5, u""},
      {"invalid sequence swallows a 0", {0xc3, 0x00, 0x7a, 0x7a}, 4, u"zz"},
      {"invalid sequence skips its whole length", {0xc3, 0x41, 0x42}, 3, u"B"},
      {"invalid three bytes", {0xe2, 0x82, 0x41, 0x42}, 4, u"B"},
      {"0 byte ends the input", {0x61, 0x00, 0x62}, 3, u"a"},
      {"stray continuation bytes", {0x80, 0xbf, 'A'}, 3, u"A"},
      {"0xFE and 0xFF", {0xfe, 0xff, 'A'}, 3, u"A"},
      {"over-long four bytes", {0xf0, 0x80, 0x81, 0x81}, 4, u"A"},
      {"over-long five bytes", {0xf8, 0x80, 0x80, 0x81, 0x81}, 5, u"A"},
      {"over-long six bytes", {0xfc, 0x80, 0x80, 0x80, 0x81, 0x81}, 6, u"A"},
      {"five-byte value above 0xFFFF", {0xf8, 0x88, 0x80, 0x80, 0x80, 'x'}, 6, u"x"},
      {"over-long 0 ends the string", {0xc0, 0x80, 'a'}, 3, u""},
  };
  for (const utf8_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table: a larger n would send the decoder past the end of the vector.
    ASSERT_LE(c.n, c.bytes.size());
    CHAR16* r = corvane::utf8_to_utf16_dup(reinterpret_cast<const char*>(c.bytes.data()), c.n);
    // Only n = 0 gives null here. Input whose characters are all dropped still gives an allocated
    // empty string.
    if (!c.expected) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(fw.live_pool_allocations(), 0u);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::u16string(r), *c.expected);
    expect_one_pool_block_and_free(r);
  }
  EXPECT_EQ(corvane::utf8_to_utf16_dup(nullptr, 3), nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// (n + 1) x 2 bytes beyond the size range is a programming error, also when
// n + 1 itself would wrap.
class Utf8SizeOverflow : public ::testing::TestWithParam<size_t> {
 protected:
  fake::Firmware fw;
};

TEST_P(Utf8SizeOverflow, Halts) {
  EXPECT_THROW((void)corvane::utf8_to_utf16_dup("a", GetParam()), fake::halted);
  const std::string text = fw.console_text_utf8();
  EXPECT_NE(text.find("Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed at src/boot/efi-string.cpp:"), std::string::npos)
      << text;
  // The size check comes before the allocation, so the halt leaves no block behind.
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// With a 64-bit size_t, SIZE_MAX / 2 + 1 is 2^63, and twice that no longer fits, which makes it
// the smallest failing length. For SIZE_MAX the addition already wraps.
INSTANTIATE_TEST_SUITE_P(Lengths, Utf8SizeOverflow, ::testing::Values(SIZE_MAX / 2, SIZE_MAX));

TEST_F(Strings, StrArrayFree) {
  corvane::str_array_free(nullptr);

  // An empty array: only the array itself is freed.
  auto** empty = corvane::xnew_array<CHAR16*>(1);
  // The array carries no count; a null entry marks its end and must be set before the array is
  // freed.
  empty[0] = nullptr;
  corvane::str_array_free(empty);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  auto** v = corvane::xnew_array<CHAR16*>(4);
  v[0] = corvane::dup_str16_n(u"one", SIZE_MAX);
  v[1] = corvane::dup_str16_n(u"two", SIZE_MAX);
  v[2] = corvane::utf8_to_utf16_dup("three", 5);
  v[3] = nullptr;
  // Three strings and the array holding them. Strings from both duplicating functions can be
  // mixed, as all are pool blocks.
  EXPECT_EQ(fw.live_pool_allocations(), 4u);
  corvane::str_array_free(v);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// Lengths count bytes or units up to the terminator, and null counts as empty. A byte with the
// high bit set must not end the count.
TEST_F(Strings, Strlen) {
  EXPECT_EQ(corvane::strlen8(nullptr), 0u);
  EXPECT_EQ(corvane::strlen8(""), 0u);
  EXPECT_EQ(corvane::strlen8("a\x80z"), 3u);
  EXPECT_EQ(corvane::strlen16(nullptr), 0u);
  EXPECT_EQ(corvane::strlen16(u""), 0u);
  EXPECT_EQ(corvane::strlen16(u"ab\u00e9"), 3u);
}

}  // namespace
