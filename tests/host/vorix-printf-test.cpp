// The kernel image's bounded formatter: against the host's snprintf where
// the two dialects agree (at every buffer size), on its own where they
// differ, its decimal conversion over the whole 64-bit range, and UTF-16
// text that is cut at every buffer size without leaving a partial UTF-8
// sequence behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vorix/decompressor/printf.h"

namespace {

int host_format(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buf[512];
  const int n = vorix::stub_snprintf(buf, sizeof(buf), fmt, args...);
  EXPECT_LT(n, int(sizeof(buf)));
  return std::string(buf, size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf) - 1);
}

// The same text and result as the host, and the same bytes in the buffer
// at every size from 0 to one past the whole text.
template <typename... Args>
void like_host(const char* fmt, Args... args) {
  SCOPED_TRACE(fmt);
  char want[512];
  char got[512];
  const int n = host_format(want, sizeof(want), fmt, args...);
  ASSERT_GE(n, 0);
  ASSERT_LT(n, 500);
  EXPECT_EQ(vorix::stub_snprintf(got, sizeof(got), fmt, args...), n);
  EXPECT_STREQ(got, want);
  const size_t span = size_t(n) + 8;
  for (size_t size = 0; size <= size_t(n) + 1; size++) {
    std::memset(want, 0x5a, span);
    std::memset(got, 0x5a, span);
    host_format(want, size, fmt, args...);
    ASSERT_EQ(vorix::stub_snprintf(got, size, fmt, args...), n) << "size " << size;
    ASSERT_EQ(std::memcmp(want, got, span), 0) << "size " << size << ": \"" << std::string(got, size) << '"';
  }
}

TEST(VorixFormatter, AgreesWithTheHostWhereCDoes) {
  like_host("plain text, no conversions");
  like_host("100%% sure %%");
  like_host("%d|%i|%u|%d|%d", 42, -42, 42u, INT_MIN, INT_MAX);
  like_host("%5d|%-5d|", 42, 42);
  like_host("%05d|%05d|%-05d|", -42, 42, 42);  // '-' cancels '0'
  like_host("%+d|% d|%+ d|% +d|%+d", 0, 7, 7, 7, -7);
  like_host("%+05d|%+.0d|% 05d|%+u", 42, 0, 7, 5u);
  like_host("%.0d|%d|%5.0d|%-3.0d|%.0u|", 0, 0, 0, 0, 0u);
  like_host("%.3d|%.3d|%08.3d|%-8.3d|", 7, -7, 7, 7);  // a precision cancels '0'
  like_host("%#x|%#X|%#o|%#o|%#.3o|%#.0o|%o", 255, 255, 8, 0, 8, 0, 8);
  like_host("%#08x|%-#10x|%#5x|%#.4x", 255, 255, 1, 0xab);
  like_host("%x|%X|%lx|%llX", 0xdeadbeefu, 0xabcdefu, 0x123456789abcdef0ul, 0xfedcba9876543210ull);
  like_host("%hhu|%hhd|%hu|%hd|%hhx|%hx", 0x1ff, 0x180, 0x1ffff, 0x18000, 0x1234, 0x123456);
  like_host("%ld|%lld|%lu|%llu|%li", LONG_MIN, LLONG_MAX, ULONG_MAX, 0ull, -1l);
  like_host("%o|%lo|%llo", 0u, ULONG_MAX, 01234567ull);
  like_host("%*d|%-*d|%*d|%0*d", 5, 1, 5, 1, -5, 1, 4, 3);
  like_host("%.*d|%.*d|%*.*d|", 3, 1, -3, 1, 6, 3, 12);
  like_host("%c|%3c|%-3c|", 'A', 'b', 'c');
  like_host("%s|%.2s|%5s|%-5s|%.0s|%.9s", "abc", "abc", "abc", "abc", "abc", "abc");
  like_host("%*.*s|%-*s|", 6, 2, "abcdef", 4, "ab");
  like_host("%s", "");
  like_host("[%s]", "h\xc3\xa9llo \xe2\x82\xac");  // 8-bit text is bytes, cut like C cuts it
  like_host("%d%s%c%x%%%o", 1, "two", '3', 4, 5);
}

TEST(VorixFormatter, DecimalsOverTheWhole64BitRange) {
  std::vector<uint64_t> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000, UINT32_MAX,
                                  uint64_t(UINT32_MAX) + 1, UINT64_MAX, UINT64_MAX - 1, uint64_t(INT64_MAX),
                                  uint64_t(INT64_MAX) + 1};
  for (uint64_t p = 1, q = 0; q < 20; q++, p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  for (int bit = 0; bit < 64; bit++) {
    values.push_back(uint64_t(1) << bit);
    values.push_back((uint64_t(1) << bit) - 1);
  }
  // Every combination of empty and full 16-bit parts, the worst cases of
  // the chunked method.
  for (int mask = 0; mask < 16; mask++) {
    uint64_t v = 0;
    for (int part = 0; part < 4; part++)
      if (mask & (1 << part)) v |= uint64_t(0xffff) << (16 * part);
    values.push_back(v);
  }
  std::mt19937_64 random(20240521);
  for (int i = 0; i < 100000; i++) values.push_back(random() >> (random() % 64));

  for (uint64_t v : values) {
    ASSERT_EQ(format("%llu", (unsigned long long)v), std::to_string(v));
    const auto s = int64_t(v);
    ASSERT_EQ(format("%lld", (long long)s), std::to_string(s));
  }
}

TEST(VorixFormatter, DecimalHelpers) {
  for (unsigned r = 0; r < 10000; r++) {
    char digits[5] = {};
    vorix::emit_four_decimals(digits + 4, r);
    char want[5];
    std::snprintf(want, sizeof(want), "%04u", r);
    ASSERT_STREQ(digits, want);
  }
  // The chunk's division by multiplication holds up to its stated limit.
  auto check_chunk = [](unsigned x) {
    char digits[5] = {};
    ASSERT_EQ(vorix::emit_decimal_chunk(digits + 4, x), x / 10000) << x;
    char want[5];
    std::snprintf(want, sizeof(want), "%04u", x % 10000);
    ASSERT_STREQ(digits, want) << x;
  };
  for (unsigned x = 0; x < 1128869999u - 200000; x += 997) check_chunk(x);
  for (unsigned x = 1128869999u - 200000; x < 1128869999u; x++) check_chunk(x);
}

// The reader's result and the argument that comes after it.
std::pair<int, int> read_int(const char** f, ...) {
  va_list args;
  va_start(args, f);
  const int n = vorix::read_format_int(f, &args);
  const int next = va_arg(args, int);
  va_end(args);
  return {n, next};
}

TEST(VorixFormatter, WidthAndPrecisionReader) {
  struct Case {
    const char* text;
    int value;
    int next_argument;
    const char* rest;
  };
  const Case cases[] = {
      {"123x", 123, 7, "x"},
      {"*x", 7, 8, "x"},  // '*' takes the next argument
      {"x", 0, 7, "x"},
      {"99999999999999999999d", INT_MAX, 7, "d"},  // too many digits stop at INT_MAX
  };
  for (const auto& c : cases) {
    const char* f = c.text;
    EXPECT_EQ(read_int(&f, 7, 8), std::make_pair(c.value, c.next_argument)) << c.text;
    EXPECT_STREQ(f, c.rest);
  }
}

TEST(VorixFormatter, DialectDiffersFromC) {
  struct Case {
    std::string got;
    std::string want;
  };
  const char16_t* no_text16 = nullptr;
  const char* no_text = nullptr;
  const Case cases[] = {
      // Pointers: 16 lower-case digits, a prefix only with '#'.
      {format("%p", reinterpret_cast<void*>(0x1000)), "0000000000001000"},
      {format("%p", reinterpret_cast<void*>(0xABCDEF0123456789)), "abcdef0123456789"},
      {format("%#p", reinterpret_cast<void*>(0x1000)), "0x0000000000001000"},
      {format("%p", nullptr), "0000000000000000"},
      {format("%20p|", reinterpret_cast<void*>(1)), "    0000000000000001|"},
      {format("%.4p", reinterpret_cast<void*>(0x12345)), "12345"},
      // '#' with zero keeps its prefix; '#' is ignored for decimals.
      {format("%#x", 0), "0x0"},
      {format("%#X", 0), "0X0"},
      {format("%#.0x", 0), ""},
      {format("%#d|%#u", 5, 6u), "5|6"},
      // Null strings.
      {format("%s", no_text), "(null)"},
      {format("%.3s", no_text), ""},
      {format("%.5s", no_text), ""},
      {format("%.6s", no_text), "(null)"},
      {format("%8s|", no_text), "  (null)|"},
      {format("%ls", no_text16), "(null)"},
      {format("%.2ls", no_text16), ""},
      // '0' pads only numbers.
      {format("%05s|%05c", "abc", 'x'), "  abc|    x"},
      // Any other conversion ends the text there.
      {format("ab%kcd", 1), "ab"},
      {format("x%zu", size_t(1)), "x"},
      {format("x%jd|%td", 1, 2), "x"},
      {format("x%n"), "x"},
      {format("x%f", 1.5), "x"},
      {format("x%5%y"), "x"},
      {format("ab%"), "ab"},
      {format("ab%-"), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(VorixFormatter, ResultIsTheWholeLengthWhateverTheSize) {
  char buf[8];
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(vorix::stub_snprintf(buf, 4, "%s", "abcdef"), 6);
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0#", 5));

  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(vorix::stub_snprintf(buf, 0, "%d-%s", 12345, "abc"), 9);
  EXPECT_EQ(std::string(buf, 8), "########") << "size 0 writes nothing";
  EXPECT_EQ(vorix::stub_snprintf(nullptr, 0, "%5d", 1), 5);

  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(vorix::stub_snprintf(buf, sizeof(buf), "ab%kcd"), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(vorix::stub_snprintf(buf, 1, "ab%kcd"), 2);
  EXPECT_STREQ(buf, "");
}

// ---- UTF-16 text ------------------------------------------------------------

// U+00E9 (2 bytes), U+20AC (3 bytes), U+1F600 (a surrogate pair, 4 bytes).
constexpr char kE[] = "\xc3\xa9";
constexpr char kEuro[] = "\xe2\x82\xac";
constexpr char kGrin[] = "\xf0\x9f\x98\x80";
constexpr char kReplacement[] = "\xef\xbf\xbd";

TEST(VorixFormatterUtf16, WritesUtf8) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {format("%ls", u"\u00e9"), kE},
      {format("%ls", u"a\u00e9\u20ac\U0001F600b"), std::string("a") + kE + kEuro + kGrin + "b"},
      {format("%ls", u"\u07ff\u0800\uffff"), "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {format("%ls", u"\U0010FFFF"), "\xf4\x8f\xbf\xbf"},
      // Broken surrogates become U+FFFD.
      {format("%ls", u"\xdc00"), kReplacement},
      {format("%ls", u"\xd83d" "a"), std::string(kReplacement) + "a"},
      {format("%ls", u"a\xd83d"), std::string("a") + kReplacement},
      {format("%ls", u"\xd83d\xd83d\xde00"), std::string(kReplacement) + kGrin},
      {format("%ls", u"\xde00\xd83d"), std::string(kReplacement) + kReplacement},
      {format("%lc|%lc|%lc", u'\u00e9', u'A', 0xd800), std::string(kE) + "|A|" + kReplacement},
      // Width and precision count UTF-8 bytes; the precision never cuts a character.
      {format("%6ls|", u"\u00e9"), std::string("    ") + kE + "|"},
      {format("%-4ls|", u"\u00e9"), std::string(kE) + "  |"},
      {format("%.1ls|", u"\u00e9\u20ac\U0001F600"), "|"},
      {format("%.2ls|", u"\u00e9\u20ac\U0001F600"), std::string(kE) + "|"},
      {format("%.4ls|", u"\u00e9\u20ac\U0001F600"), std::string(kE) + "|"},
      {format("%.5ls|", u"\u00e9\u20ac\U0001F600"), std::string(kE) + kEuro + "|"},
      // A high surrogate whose three-byte count would end at the limit is
      // not counted, so a pair needs one byte more than its own four.
      {format("%.8ls|", u"\u00e9\u20ac\U0001F600"), std::string(kE) + kEuro + "|"},
      {format("%.9ls|", u"\u00e9\u20ac\U0001F600"), std::string(kE) + kEuro + kGrin + "|"},
      {format("%.3ls|", u"\xd800"), "|"},
      {format("%.4ls|", u"\U0001F600"), std::string(kGrin) + "|"},
      {format("%.2ls|", u"ab\u00e9"), "ab|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The longest start of text made of whole UTF-8 characters that has at
// most max bytes.
std::string whole_characters(const std::string& text, size_t max) {
  size_t n = std::min(max, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) n--;
  return text.substr(0, n);
}

template <typename Arg>
void check_cut_at_every_size(const char* fmt, Arg arg, const std::string& full) {
  SCOPED_TRACE(fmt);
  ASSERT_EQ(format(fmt, arg), full);
  for (size_t size = 0; size <= full.size() + 2; size++) {
    SCOPED_TRACE(::testing::Message() << "size " << size);
    std::string buf(full.size() + 16, '\x5a');
    ASSERT_EQ(vorix::stub_snprintf(buf.data(), size, fmt, arg), int(full.size()));
    for (size_t i = size; i < buf.size(); i++) ASSERT_EQ(buf[i], '\x5a') << "written past the buffer at " << i;
    if (size == 0) continue;
    const size_t nul = buf.find('\0');
    ASSERT_LT(nul, size) << "not terminated inside the buffer";
    EXPECT_EQ(buf.substr(0, nul), whole_characters(full, size - 1));
  }
}

TEST(VorixFormatterUtf16, CutAtEveryBufferSizeLeavesNoPartialCharacter) {
  check_cut_at_every_size("%ls", u"\u00e9", kE);
  check_cut_at_every_size("%ls", u"a\u00e9\u20ac\U0001F600b",
                          std::string("a") + kE + kEuro + kGrin + "b");
  check_cut_at_every_size("x%lsy", u"\U0001F600\U0001F600\u20ac", std::string("x") + kGrin + kGrin + kEuro + "y");
  check_cut_at_every_size("[%9ls]", u"\u00e9\u20ac", std::string("[    ") + kE + kEuro + "]");
  check_cut_at_every_size("[%-9ls]", u"\u20ac\u00e9", std::string("[") + kEuro + kE + "    ]");
  check_cut_at_every_size("%ls", u"\xdc00z\xd83d", std::string(kReplacement) + "z" + kReplacement);
  check_cut_at_every_size("ab%lc", u'\u20ac', std::string("ab") + kEuro);
}

}  // namespace
