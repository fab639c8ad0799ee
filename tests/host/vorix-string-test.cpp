// The kernel image's boot library: memory copy, move, fill and compare,
// the string routines and the two unsigned number parsers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake-ports.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/string.h"

namespace {

// SetUp hands this port to the library and console() reads the same one back, so the tests look
// where the library was told to write.
constexpr uint16_t kSerial = 0x3f8;
// Compared in full, line ends included, so a second warning in the same log would fail the test
// just as a missing one would.
constexpr char kOverlapWarning[] = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

// Sizes around the eight-byte steps of the copy loops, and around the
// 256 bytes from which copies and fills use the string instructions on a
// processor with fast string operations.
std::vector<size_t> sizes(size_t from) {
  std::vector<size_t> v;
  for (size_t n = from; n <= 41; n++) v.push_back(n);
  for (size_t n : {255, 256, 257, 263, 1029}) v.push_back(n);
  return v;
}

// Stepping by 7, which shares no factor with 256, repeats a value only after 256 bytes. The
// buffers here are far shorter, so their bytes are all different and a copy that is off by one
// cannot pass unnoticed.
std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(i * 7 + 1);
  return v;
}

// A serial console on a fake port, so that memcpy's warning can be read,
// and a processor with fast string operations (the string instructions
// from 256 bytes on) or without (the loops at every size).
class VorixMemory : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    vorix::console_serial_port = kSerial;
    vorix::host_fast_string_operations = GetParam();
  }
  void TearDown() override {
    vorix::console_serial_port = 0;
    vorix::host_fast_string_operations = true;
  }
  std::string console() const { return ports.bytes_written(kSerial); }
  fake::Ports ports;
};
INSTANTIATE_TEST_SUITE_P(Processors, VorixMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FastStrings" : "NoFastStrings";
                         });

TEST_P(VorixMemory, CopyAndMoveWithoutOverlapAtEverySizeAndAlignment) {
  for (auto copy : {vorix::memcpy, vorix::memmove}) {
    for (size_t n : sizes(0)) {
      for (size_t src_offset = 0; src_offset < 8; src_offset++) {
        for (size_t dst_offset = 0; dst_offset < 8; dst_offset++) {
          SCOPED_TRACE(::testing::Message() << "n " << n << " src+" << src_offset << " dst+" << dst_offset);
          const auto src = pattern(n + 16);
          std::vector<unsigned char> dst(n + 16, 0xee);
          ASSERT_EQ(copy(dst.data() + dst_offset, src.data() + src_offset, n), dst.data() + dst_offset);
          for (size_t i = 0; i < dst.size(); i++) {
            const bool inside = i >= dst_offset && i < dst_offset + n;
            ASSERT_EQ(dst[i], inside ? src[i - dst_offset + src_offset] : 0xee) << "byte " << i;
          }
        }
      }
    }
  }
  EXPECT_EQ(console(), "");
}

// Overlapping ranges inside one buffer, against the host's memmove.
TEST_P(VorixMemory, OverlappingMovesAreCorrectInBothDirections) {
  for (size_t n : sizes(1)) {
    for (int shift : {-9, -8, -7, -3, -1, 1, 3, 7, 8, 9}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " dst = src " << (shift > 0 ? "+" : "") << shift);
      auto buffer = pattern(n + 32);
      auto expected = buffer;
      unsigned char* src = buffer.data() + 12;
      std::memmove(expected.data() + 12 + shift, expected.data() + 12, n);
      EXPECT_EQ(vorix::memmove(src + shift, src, n), src + shift);
      EXPECT_EQ(buffer, expected);
    }
  }
  EXPECT_EQ(console(), "");
}

TEST_P(VorixMemory, CopyIntoItsOwnSourceWarnsAndStillCopiesCorrectly) {
  unsigned char bytes[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(vorix::memcpy(bytes + 1, bytes, 2), bytes + 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "aabd");
  EXPECT_EQ(console(), kOverlapWarning);

  // Longer ones cross the eight-byte steps and the string instructions'
  // threshold.
  for (size_t n : {40, 300}) {
    SCOPED_TRACE(::testing::Message() << "n " << n);
    ports.clear_log();
    auto buffer = pattern(n + 24);
    auto expected = buffer;
    std::memmove(expected.data() + 3, expected.data(), n);
    vorix::memcpy(buffer.data() + 3, buffer.data(), n);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(console(), kOverlapWarning);
  }
}

TEST_P(VorixMemory, CopiesThatAForwardLoopHandlesDoNotWarn) {
  // Destination below the source, the same range, and ranges that only
  // touch: a forward copy is correct for all of them.
  auto buffer = pattern(64);
  auto expected = buffer;
  std::memmove(expected.data() + 10, expected.data() + 11, 30);
  vorix::memcpy(buffer.data() + 10, buffer.data() + 11, 30);
  EXPECT_EQ(buffer, expected);

  vorix::memcpy(buffer.data(), buffer.data(), 16);
  EXPECT_EQ(buffer, expected);

  std::memcpy(expected.data() + 32, expected.data(), 32);
  vorix::memcpy(buffer.data() + 32, buffer.data(), 32);
  EXPECT_EQ(buffer, expected);

  // The same through the string instruction.
  auto long_buffer = pattern(600);
  auto long_expected = long_buffer;
  std::memmove(long_expected.data() + 10, long_expected.data() + 11, 500);
  vorix::memcpy(long_buffer.data() + 10, long_buffer.data() + 11, 500);
  EXPECT_EQ(long_buffer, long_expected);

  EXPECT_EQ(console(), "");
}

TEST_P(VorixMemory, FillsWithTheLowByteAtEverySizeAndAlignment) {
  for (size_t n : sizes(0)) {
    for (size_t offset = 0; offset < 8; offset++) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " +" << offset);
      std::vector<unsigned char> dst(n + 16, 0xee);
      ASSERT_EQ(vorix::memset(dst.data() + offset, 0x1a5, n), dst.data() + offset);
      for (size_t i = 0; i < dst.size(); i++)
        ASSERT_EQ(dst[i], i >= offset && i < offset + n ? 0xa5 : 0xee) << "byte " << i;
    }
  }
}

// Any difference gives 1, whichever side is larger, so callers can test the result for zero but
// cannot sort by it.
TEST(VorixMemoryCompare, TellsOnlyEqualOrDifferent) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int expected;
  };
  const Case cases[] = {
      {"abcdefgh", "abcdefgh", 8, 0},
      {"abcdefgh", "abcdefgX", 8, 1},  // the last byte
      {"abcdefgX", "abcdefgh", 8, 1},  // no ordering: never -1
      {"\x80", "\x7f", 1, 1},
      {"\x7f", "\x80", 1, 1},
      {"abcX", "abcY", 3, 0},  // a difference past n does not count
      {"a", "b", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b << " / " << c.n);
    EXPECT_EQ(vorix::memcmp(c.a, c.b, c.n), c.expected);
  }
}

TEST(VorixStrings, LengthAndBoundedLength) {
  EXPECT_EQ(vorix::strlen(""), 0u);
  EXPECT_EQ(vorix::strlen("abc"), 3u);
  // Two bytes that form one UTF-8 character count as two.
  EXPECT_EQ(vorix::strlen("\xc3\xa9"), 2u);
  struct Case {
    const char* s;
    size_t max;
    size_t expected;
  };
  // The SIZE_MAX case requires the scan to stop at the NUL; an end pointer computed as s + max
  // would wrap around.
  const Case cases[] = {{"", 5, 0}, {"abc", 0, 0}, {"abc", 2, 2}, {"abc", 3, 3}, {"abc", 100, 3}, {"abc", SIZE_MAX, 3}};
  for (const auto& c : cases) EXPECT_EQ(vorix::strnlen(c.s, c.max), c.expected) << c.s << " max " << c.max;
}

TEST(VorixStrings, CompareGivesTheUnsignedByteDifference) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // For "\x80" against "a" the result is 128 - 97 = 31; with signed bytes it would be negative. A
  // string that ends first contributes its NUL, so "ab" against "abc" gives 0 - 'c'.
  const Case cases[] = {
      {"a", "", 0x61}, {"", "a", -0x61},        {"abc", "abc", 0}, {"", "", 0},
      {"abd", "abc", 1}, {"\x80", "a", 0x80 - 0x61},  // bytes above 0x7f count as large
      {"ab", "abc", -'c'},
  };
  for (const auto& c : cases) EXPECT_EQ(vorix::strcmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(VorixStrings, BoundedCompareGivesTheSignOnly) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int expected;
  };
  // Unlike strcmp above, the size of the difference is dropped: "ab" against "abc" gives -1 here
  // and -'c' there.
  const Case cases[] = {
      {"abc", "abd", 2, 0},   {"ab", "abc", 3, -1},   {"abd", "abc", 3, 1},   {"abc", "abd", 3, -1},
      {"abc", "abc", 10, 0},  // stops at the common NUL
      {"x", "y", 0, 0},       {"\x80", "\x7f", 1, 1}, {"a", "\xe9", 1, -1},   {"abcz", "abca", 4, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(vorix::strncmp(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b << " / " << c.n;
  // Bytes after a common NUL do not count.
  const char a[] = "abc\0x";
  const char b[] = "abc\0y";
  // sizeof counts both NULs, so n is 6 and reaches the differing byte at index 4. The comparison
  // has to end at the NUL at index 3.
  EXPECT_EQ(vorix::strncmp(a, b, sizeof(a)), 0);
}

TEST(VorixStrings, SearchForASubstring) {
  struct Case {
    const char* haystack;
    const char* needle;
    int expected;  // offset into haystack, -1 for null
  };
  // In "aaab" the search for "aab" fails at offset 0 after two matching characters and must resume
  // at offset 1, not after the matched part.
  const Case cases[] = {
      {"abc", "", 0},     {"", "", 0},           {"", "a", -1},        {"ab", "abc", -1}, {"abc", "abc", 0},
      {"xabc", "bc", 2},  {"aaab", "aab", 1},    {"abab", "bab", 1},   {"abc", "d", -1},  {"abc", "cd", -1},
      {"a b", " ", 1},    {"needle needle", "needle", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.haystack << "\" / \"" << c.needle << '"');
    const char* found = vorix::strstr(c.haystack, c.needle);
    if (c.expected < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, c.haystack + c.expected);
  }
}

TEST(VorixStrings, FindACharacter) {
  const char s[] = "abca\xe9";
  EXPECT_EQ(vorix::strchr(s, 'a'), s);
  EXPECT_EQ(vorix::strchr(s, 'c'), s + 2);
  EXPECT_EQ(vorix::strchr(s, 0), s + 5);  // the terminating NUL
  EXPECT_EQ(vorix::strchr(s, 'z'), nullptr);
  EXPECT_EQ(vorix::strchr(s, 0x100 | 'b'), s + 1);  // the low byte counts
  // Where plain char is signed, the stored byte reads as a negative number, so the argument has to
  // be narrowed to the same type before the comparison.
  EXPECT_EQ(vorix::strchr(s, 0xe9), s + 4);
  const char empty[] = "";
  EXPECT_EQ(vorix::strchr(empty, 0), empty);
  EXPECT_EQ(vorix::strchr(empty, 'a'), nullptr);
}

TEST(VorixNumbers, LenientParseTable) {
  struct Case {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t end;  // offset of *end
  };
  // With base 0 the prefix counts only if a hex digit follows, while base 16 skips it regardless;
  // the two "0xg" rows show the difference. When a value overflows, the digits are still consumed,
  // so end lies behind the last one.
  const Case cases[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"0x", 0, 0, 1},    // octal "0", stopping at the x
      {"0xg", 0, 0, 1},
      {"08", 0, 0, 1},    // 8 is no octal digit
      {"0", 0, 0, 1},
      {"90", 0, 90, 2},
      {"0xg", 16, 0, 2},  // base 16 skips the prefix whatever follows
      {"0x1F", 16, 31, 4},
      {"1fz", 16, 31, 2},
      {"ff", 10, 0, 0},
      {"0x10", 10, 0, 1},  // no prefix in base 10
      {"777", 8, 511, 3},
      {"1012", 2, 5, 3},
      {"12abc", 10, 12, 2},
      {"", 0, 0, 0},
      {"+5", 0, 0, 0},  // no sign
      {" 5", 10, 0, 0},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},  // wraps without a check
      {"0x123456789abcdef01", 0, 0x23456789abcdef01, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" base " << c.base);
    char* end = nullptr;
    EXPECT_EQ(vorix::parse_unsigned(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.end);
    // The end pointer is optional; passing null must not change the value.
    EXPECT_EQ(vorix::parse_unsigned(c.text, nullptr, c.base), c.value);
  }
}

TEST(VorixNumbers, CheckedParseTable) {
  constexpr int ok = 0;
  constexpr int invalid = vorix::parse_error_invalid;
  constexpr int range = vorix::parse_error_range;
  // These are the negated Linux numbers for EINVAL and ERANGE, pinned here because callers see the
  // plain integers.
  static_assert(invalid == -22 && range == -34);
  struct Case {
    const char* text;
    unsigned base;
    int rc;
    uint64_t value;
  };
  // One newline may end the text, but it does not replace the digits. In octal, 2 followed by 21
  // zeros is 2 * 2^63 = 2^64, the first value out of range.
  const Case cases[] = {
      {"18446744073709551615", 10, ok, UINT64_MAX},
      {"18446744073709551616", 10, range, 0},
      {"99999999999999999999999", 10, range, 0},
      {"99999999999999999999x", 10, range, 0},  // overflow is reported before the junk
      {"", 10, invalid, 0},
      {"12", 10, ok, 12},
      {"12\n", 10, ok, 12},
      {"12\nx", 10, invalid, 0},
      {"12\n\n", 10, invalid, 0},
      {"12 ", 10, invalid, 0},
      {"\n", 10, invalid, 0},
      {"+7", 10, ok, 7},
      {"+", 10, invalid, 0},
      {"++7", 10, invalid, 0},
      {"-7", 10, invalid, 0},
      {"0", 0, ok, 0},
      {"010", 0, ok, 8},
      {"0x10", 0, ok, 16},
      {"+0x10", 0, ok, 16},
      {"0x", 0, invalid, 0},  // octal 0 followed by an x
      {"0x", 16, invalid, 0},  // the prefix alone is no number
      {"ffffffffffffffff", 16, ok, UINT64_MAX},
      {"0xffffffffffffffff", 0, ok, UINT64_MAX},
      {"0x10000000000000000", 0, range, 0},
      {"1777777777777777777777", 8, ok, UINT64_MAX},
      {"2000000000000000000000", 8, range, 0},
      {"1152921504606846976", 10, ok, uint64_t(1) << 60},  // the first value with a top bit set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" base " << c.base);
    for (auto parse : {vorix::parse_unsigned_checked, vorix::parse_unsigned_long_checked}) {
      // No row expects 0x5555, so finding it afterwards proves that a failed parse left the result
      // untouched.
      uint64_t result = 0x5555;
      EXPECT_EQ(parse(c.text, c.base, &result), c.rc);
      EXPECT_EQ(result, c.rc == ok ? c.value : 0x5555) << "the result is written only on success";
    }
  }
}

}  // namespace
