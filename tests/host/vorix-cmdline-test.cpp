// The kernel image's command-line access: the in-place scanners of the
// legacy road, the quoting word splitter, the option helpers and the
// character classes they rest on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "cmdline-scan-cases.h"

namespace {

// Checks how command-line text is searched and cut up. The scanners take the text's address as an
// integer, which address_of produces, and report a length, a position or -1 without changing the
// text. The splitter instead works on a writable string and ends words in place. The find
// functions use the same scanners on the address held in the current boot parameter page, which
// the fixture installs and removes. Most behaviour is laid out as tables of inputs and expected
// results.
uint64_t address_of(const char* s) { return reinterpret_cast<uintptr_t>(s); }

TEST(VorixCharClasses, EveryByteHasItsIso8859Class) {
  // The classes by range, in order, covering all 256 bytes.
  struct Range {
    int first;
    int last;
    // A set of bits, not a number: the blank 0x20 carries 0xa0, which is the space bit 0x20 and
    // the hard space bit 0x80 asserted at the end.
    uint8_t classes;
  };
  const Range ranges[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
      {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
      {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
      {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
      {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
  };
  // Holds the first byte not yet covered. Each range must start exactly there, so together with
  // the final check for 256 no byte is skipped or listed twice.
  int next = 0;
  for (const auto& r : ranges) {
    ASSERT_EQ(r.first, next) << "the ranges leave a gap";
    for (int c = r.first; c <= r.last; c++) EXPECT_EQ(vorix::char_class_table[c], r.classes) << "byte 0x" << std::hex << c;
    next = r.last + 1;
  }
  EXPECT_EQ(next, 256);
  static_assert(vorix::char_class_space == 0x20 && vorix::char_class_hard_space == 0x80);
}

TEST(VorixCmdlineScan, ValueOfTheLastMatchingWord) {
  for (const auto& c : cmdline_cases::value_cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.cmdline << "\" option " << c.option << " size " << c.size);
    char buffer[40];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(vorix::cmdline_scan_value(address_of(c.cmdline), c.option, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.buffer);
    for (size_t i = size_t(c.size); i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], '#') << "written past the buffer at " << i;
  }
}

TEST(VorixCmdlineScan, ValueWithoutCommandLineOrBuffer) {
  char buffer[4] = "###";
  EXPECT_EQ(vorix::cmdline_scan_value(0, "a", buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "###") << "no command line leaves the buffer alone";
  // The length is reported even when there is no room to store anything.
  EXPECT_EQ(vorix::cmdline_scan_value(address_of("a=123"), "a", buffer, 0), 3);
  EXPECT_STREQ(buffer, "###") << "size 0 stores nothing";
}

TEST(VorixCmdlineScan, PositionOfTheFirstWholeWordFlag) {
  for (const auto& c : cmdline_cases::flag_cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.cmdline << "\" flag " << c.option);
    EXPECT_EQ(vorix::cmdline_scan_flag(address_of(c.cmdline), c.option), c.result);
  }
  EXPECT_EQ(vorix::cmdline_scan_flag(0, "nokaslr"), -1);
}

// The scanners stop at the end of the 64 KiB window that begins at the
// command line's address rounded down to 16 bytes, even without a NUL.
TEST(VorixCmdlineScan, NeverReadsPastTheWindow) {
  constexpr size_t kWindow = 0x10000;
  // The extra bytes belong to the block, so a scanner that runs too far reads valid memory and
  // gives a wrong result that the checks can see.
  constexpr size_t kAlloc = kWindow + 0x100;
  // The 16-byte alignment makes base + 8 round down to base, on which the window arithmetic below
  // rests.
  std::unique_ptr<char, decltype(&std::free)> memory(static_cast<char*>(std::aligned_alloc(16, kAlloc)), &std::free);
  char* base = memory.get();
  // Blanks everywhere mean that no NUL stops the scan before the text placed at the window's end.
  std::memset(base, ' ', kAlloc);
  // Straddling the window's end: "a=1" inside, the rest outside.
  std::memcpy(base + kWindow - 3, "a=12 flag", 10);

  // From base + 8 the window ends at base + 0x10000.
  char buffer[8];
  // The window cuts the word after "a=1", so the value is "1" and the flag behind it is out of
  // reach.
  EXPECT_EQ(vorix::cmdline_scan_value(address_of(base + 8), "a", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "1");
  EXPECT_EQ(vorix::cmdline_scan_flag(address_of(base + 8), "flag"), 0);

  // From base + 16 it ends 16 bytes later, past the NUL.
  EXPECT_EQ(vorix::cmdline_scan_value(address_of(base + 16), "a", buffer, sizeof(buffer)), 2);
  EXPECT_STREQ(buffer, "12");
  // The flag lies at base + kWindow + 2 and the scan starts at base + 16, so its position counted
  // from 1 is 65523.
  EXPECT_EQ(vorix::cmdline_scan_flag(address_of(base + 16), "flag"), int(kWindow + 2 - 16 + 1));
}

class VorixBootCmdline : public ::testing::Test {
 protected:
  void SetUp() override { vorix::current_boot_parameter_page = &page; }
  // The page is a member of the fixture, so the global pointer must not outlive the test.
  void TearDown() override { vorix::current_boot_parameter_page = nullptr; }
  // Stores only the address, split into 32-bit halves, so the string must live as long as it is
  // searched.
  void set_cmdline(const char* s) {
    page.hdr.cmdline_address_low = uint32_t(address_of(s));
    page.cmdline_address_high = uint32_t(address_of(s) >> 32);
  }
  vorix::boot_parameter_page page{};
};

TEST_F(VorixBootCmdline, AddressFromTheTwoHalves) {
  EXPECT_EQ(vorix::command_line_address(), 0u);
  page.hdr.cmdline_address_low = 0x89abcdef;
  page.cmdline_address_high = 0x1;
  EXPECT_EQ(vorix::command_line_address(), 0x189abcdefu);
}

TEST_F(VorixBootCmdline, FindsOptionsOnTheCurrentPage) {
  char buffer[16] = "#";
  // The zeroed page gives address 0, which counts as no command line.
  EXPECT_EQ(vorix::find_cmdline_value("console", buffer, sizeof(buffer)), -1);
  EXPECT_EQ(vorix::find_cmdline_flag("quiet"), -1);

  static const char cmdline[] = "console=ttyS1 quiet";
  set_cmdline(cmdline);
  EXPECT_EQ(vorix::find_cmdline_value("console", buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "ttyS1");
  // "console=ttyS1" and the blank take 14 characters, so the flag stands at position 15.
  EXPECT_EQ(vorix::find_cmdline_flag("quiet"), 15);
  EXPECT_EQ(vorix::find_cmdline_flag("console"), 0);
}

TEST(VorixSplitParam, CutsWordsInPlace) {
  struct Case {
    const char* args;
    const char* param;
    const char* value;  // null: none
    const char* rest;
  };
  // Quotes that open a word or a value are removed, and a missing closing quote is accepted. A
  // quote further inside stays in the text, but blanks after it do not split the word until it is
  // closed.
  const Case cases[] = {
      {"opt=\"a b\" rest", "opt", "a b", "rest"},
      {"", "", nullptr, ""},
      {"a b", "a", nullptr, "b"},
      {"a=1   b=2", "a", "1", "b=2"},
      {"a=1", "a", "1", ""},
      {"a==b", "a", "=b", ""},
      {"=x y", "=x", nullptr, "y"},  // a '=' at the first character does not count
      {"\"a b\" rest", "a b", nullptr, "rest"},
      {"\"a b\"", "a b", nullptr, ""},
      {"a=\"b", "a", "b", ""},  // no closing quote
      {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
      {"a\tb", "a", nullptr, "b"},
      {"a\xa0" "b", "a", nullptr, "b"},  // the hard space is white space too
      {"a \t\n ", "a", nullptr, ""},
      {"\xc3\xa9=\xc3\xa8 x", "\xc3\xa9", "\xc3\xa8", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '[' << c.args << ']');
    // The splitter writes terminators into the text, so it gets a copy and not the literal.
    std::string storage(c.args);
    char* args = storage.data();
    char* param = nullptr;
    // Starts as a non-null pointer, so that a word without a value passes only if the splitter
    // really stores null.
    char* value = reinterpret_cast<char*>(1);
    char* rest = vorix::split_next_param(args, &param, &value);
    EXPECT_STREQ(param, c.param);
    if (c.value)
      EXPECT_STREQ(value, c.value);
    else
      EXPECT_EQ(value, nullptr);
    EXPECT_STREQ(rest, c.rest);
    EXPECT_GE(rest, args);
    EXPECT_LE(rest, args + storage.size()) << "rest stays inside the text";
  }
}

TEST(VorixSplitParam, WalksAWholeCommandLine) {
  std::string storage = "initrd=\\a.img  quiet \"dyndbg=file x +p\" efi=debug";
  char* args = storage.data();
  std::string seen;
  // The splitter returns the start of the next word with white space already skipped, so the
  // double blank yields no empty word and the loop ends on the terminator.
  while (*args) {
    char *param, *value;
    args = vorix::split_next_param(args, &param, &value);
    seen += std::string("[") + param + (value ? std::string("|") + value : "") + "]";
  }
  EXPECT_EQ(seen, "[initrd|\\a.img][quiet][dyndbg|file x +p][efi|debug]");
  EXPECT_EQ(args, storage.data() + storage.size());
}

TEST(VorixOptionHelpers, SkipWhitespace) {
  // The hex escape ends before x, which is no hexadecimal digit, so four white-space bytes precede
  // it.
  char spaces[] = " \t\n\xa0x";
  EXPECT_EQ(vorix::skip_whitespace(spaces), spaces + 4);
  char empty[] = "";
  EXPECT_EQ(vorix::skip_whitespace(empty), empty);
  // Unlike the scanners above, this helper goes by the space class, which 0x1f lacks.
  char control[] = "\x1f ";
  EXPECT_EQ(vorix::skip_whitespace(control), control) << "a control byte is no white space";
}

TEST(VorixOptionHelpers, SizesWithBinarySuffixes) {
  struct Case {
    const char* text;
    uint64_t value;
    size_t end;
  };
  // The prefix picks the base: 0x10k is 16 * 1024 and 010M is octal 8 shifted by 20. For 17E the
  // shift by 60 drops the 16 beyond 64 bits and leaves 1 << 60.
  const Case cases[] = {
      {"4k", 4096, 2},
      {"4K", 4096, 2},
      {"1x", 1, 1},
      {"3kb", 3072, 2},  // one suffix only
      {"2M", 2u << 20, 2},
      {"2m", 2u << 20, 2},
      {"1G", uint64_t(1) << 30, 2},
      {"1t", uint64_t(1) << 40, 2},
      {"1P", uint64_t(1) << 50, 2},
      {"1e", uint64_t(1) << 60, 2},
      {"17E", uint64_t(1) << 60, 3},  // no overflow check
      {"0x10k", 0x4000, 5},
      {"010M", 8u << 20, 4},
      {"16", 16, 2},
      {"k", 0, 0},  // no digits: the suffix is not taken either
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(vorix::parse_size(c.text, &end), c.value);
    EXPECT_EQ(end, c.text + c.end);
    // The end pointer is optional.
    EXPECT_EQ(vorix::parse_size(c.text, nullptr), c.value);
  }
}

TEST(VorixOptionHelpers, CommaListLookup) {
  struct Case {
    const char* list;
    const char* item;
    bool expected;
  };
  // An item matches only as a whole entry between commas. Empty entries are passed over, and an
  // empty item is not found.
  const Case cases[] = {
      {"nochunk,novamap", "novamap", true},
      {"nochunk,novamap", "nochunk", true},
      {"nochunk,novamap", "nova", false},
      {"novamapx", "novamap", false},
      {"", "novamap", false},
      {"a,,b", "b", true},
      {"novamap,", "novamap", true},
      {",debug", "debug", true},
      {"nosoftreserve,debug", "nosoftreserve", true},
      {"x", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorix::option_list_contains(c.list, c.item), c.expected) << '"' << c.list << "\" / " << c.item;
}

TEST(VorixOptionHelpers, SoftReserveHonouredUnlessTheOptionSaysNo) {
  EXPECT_TRUE(vorix::soft_reserve_honoured());
  vorix::no_soft_reserve_option = 1;
  EXPECT_FALSE(vorix::soft_reserve_honoured());
  // The option is a global, so it is put back for whatever test runs next.
  vorix::no_soft_reserve_option = 0;
  EXPECT_TRUE(vorix::soft_reserve_honoured());
}

}  // namespace
