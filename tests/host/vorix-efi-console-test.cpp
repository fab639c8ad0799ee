// The EFI stub's console output: level filtering and the "EFI stub: "
// prefix, the 255-byte cut, the UTF-8 to UTF-16 writer and its pieces, and
// the decompression error callback, against the fake firmware's console.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/stub-options.h"

namespace {

// Read before any test runs: the value the image starts with.
const int32_t log_level_at_load = vorix::stub_log_level;

// The log level, the options and the system table are globals of the stub, so the fixture sets
// what the tests read and puts the options back afterwards. The console belongs to fw, which is
// new for each test; tests that loop over cases clear it themselves between rounds.
class EfiConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::stub_log_level = 7;
  }
  void TearDown() override {
    vorix::stub_log_level = 7;
    vorix::efi_nochunk_option = false;
    vorix::no_soft_reserve_option = 0;
    vorix::firmware_system_table = nullptr;
  }

  // Lengths are in UTF-16 units, one entry for each piece the console received, in order.
  std::vector<size_t> piece_sizes() const {
    std::vector<size_t> sizes;
    for (const auto& segment : fw.console_segments()) sizes.push_back(segment.text.size());
    return sizes;
  }

  fake::Firmware fw;
};

// SetUp has already stored 7 by now, so checking the variable itself would prove nothing; the copy
// was taken during static initialization.
TEST_F(EfiConsoleTest, LogLevelStartsAtSeven) { EXPECT_EQ(log_level_at_load, 7); }

// A message is shown when its level is below the log level: at 7 a debug message (level 7) is
// dropped, at 8 it appears. The result counts the formatted bytes without the level mark, the
// prefix or the added carriage return, so "info 5\n" gives 7, and a dropped message gives 0.
TEST_F(EfiConsoleTest, LevelDecidesWhatIsShownAndWithWhichPrefix) {
  struct Case {
    int32_t log_level;
    const char* format;  // formatted with the one argument 5
    std::u16string shown;
    int result;
  };
  const Case cases[] = {
      // The default: everything but debug.
      {7, LOG_DEBUG "DEBUG: d%d\n", u"", 0},
      {7, LOG_INFO "info %d\n", u"EFI stub: info 5\r\n", 7},
      {7, LOG_WARNING "WARNING: w%d\n", u"EFI stub: WARNING: w5\r\n", 12},
      {7, "\001" "0" "zero %d\n", u"EFI stub: zero 5\r\n", 7},
      // "quiet": errors only.
      {4, LOG_WARNING "WARNING: w%d\n", u"", 0},
      {4, LOG_ERROR "ERROR: e%d\n", u"EFI stub: ERROR: e5\r\n", 10},
      // "efi=debug": everything.
      {10, LOG_DEBUG "DEBUG: d%d\n", u"EFI stub: DEBUG: d5\r\n", 10},
      {8, LOG_DEBUG "DEBUG: d%d\n", u"EFI stub: DEBUG: d5\r\n", 10},
      {0, "\001" "0" "zero %d\n", u"", 0},
      // No level: always shown, never prefixed.
      {0, "Available graphics modes are 0-%u\n", u"Available graphics modes are 0-5\r\n", 33},
      {4, "Available graphics modes are 0-%u\n", u"Available graphics modes are 0-5\r\n", 33},
      {0, LOG_CONTINUE "more %d\n", u"more 5\r\n", 7},
      // 0x01 before anything but a level digit or 'c' is plain text.
      {0, "\001" "8x%d", u"\u0001" "8x5", 4},
      {0, "\001" "Cx%d", u"\u0001" "Cx5", 4},
      {0, "\001", u"\u0001", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.log_level << ", format \"" << c.format << "\"");
    fw.clear_console();
    vorix::stub_log_level = c.log_level;
    // Every format gets the argument 5; the one that is a lone 0x01 has no conversion and leaves
    // it unused.
    EXPECT_EQ(vorix::stub_log(c.format, 5), c.result);
    EXPECT_EQ(fw.console_text(), c.shown);
  }
}

// The options act in the order they are written and the last one wins: "quiet efi=debug" shows
// level 7, while "efi=debug quiet" stops at 3.
TEST_F(EfiConsoleTest, LogLevelFollowsTheCommandLine) {
  struct Case {
    const char* command_line;
    int highest_level_shown;
  };
  const Case cases[] = {
      {"", 6},
      {"quiet", 3},
      {"efi=debug", 7},
      {"quiet efi=debug", 7},
      {"efi=debug quiet", 3},
      {"efi=nochunk", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    // An empty command line and "efi=nochunk" leave the level alone, so without this reset they
    // would run with the level of the case before.
    vorix::stub_log_level = 7;
    ASSERT_EQ(vorix::parse_stub_options(c.command_line), EFI_SUCCESS);
    std::u16string expected;
    fw.clear_console();
    for (int level = 0; level <= 7; level++) {
      // Put together by hand because the digit after 0x01 varies with the loop. The closing zero
      // is needed: an array filled this way gets no terminator of its own.
      const char format[] = {'\001', char('0' + level), 'L', '%', 'd', '\n', '\0'};
      vorix::stub_log(format, level);
      // The expected text covers all eight levels, so a single comparison catches both a missing
      // message and one that should have been held back.
      if (level <= c.highest_level_shown) expected += u"EFI stub: L" + std::u16string(1, char16_t('0' + level)) + u"\r\n";
    }
    EXPECT_EQ(fw.console_text(), expected);
  }
}

// The limit counts formatted bytes, without the prefix or level mark: 255 fit, 256 do not. A cut
// message is still printed, followed by the notice, but the result becomes -1. With 254 letters
// and a two-byte character, the 255th byte is the lone 0xc3; with 253 letters the character fits,
// and the result is 255 bytes although just 254 units are shown.
TEST_F(EfiConsoleTest, MessagesLongerThan255BytesAreCut) {
  struct Case {
    const char* prefix;
    std::string text;
    std::u16string shown;  // after "EFI stub: " when there is a level
    int result;
  };
  auto a = [](size_t n) { return std::string(n, 'a'); };
  auto wide_a = [](size_t n) { return std::u16string(n, u'a'); };
  const Case cases[] = {
      {LOG_INFO, a(254), wide_a(254), 254},
      {LOG_INFO, a(255), wide_a(255), 255},
      {LOG_INFO, a(256), wide_a(255) + u"[Message truncated]\r\n", -1},
      {LOG_INFO, a(300), wide_a(255) + u"[Message truncated]\r\n", -1},
      {LOG_INFO, a(1000), wide_a(255) + u"[Message truncated]\r\n", -1},
      {"", a(300), wide_a(255) + u"[Message truncated]\r\n", -1},
      // The cut may split a character: its lead byte shows as U+00C3.
      {"", a(254) + "\xc3\xa9", wide_a(254) + u"\u00c3[Message truncated]\r\n", -1},
      {"", a(253) + "\xc3\xa9", wide_a(253) + u"\u00e9", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (*c.prefix ? "with" : "without") << " a level, " << c.text.size() << " bytes");
    fw.clear_console();
    // The text goes in through %s, so what is measured is the formatted output and not the short
    // format string.
    const std::string format = std::string(c.prefix) + "%s";
    EXPECT_EQ(vorix::stub_log(format.c_str(), c.text.c_str()), c.result);
    EXPECT_EQ(fw.console_text(), (*c.prefix ? u"EFI stub: " : u"") + c.shown);
  }
}

// A byte that does not begin a valid sequence is written as the unit of the same value, and
// decoding resumes at the next byte: "\xe2\x82" ends too early, so it gives U+00E2 and then
// U+0082. A line feed gains a carriage return even when one is already there.
TEST_F(EfiConsoleTest, Utf8BecomesUtf16AndInvalidBytesStandForThemselves) {
  struct Case {
    const char* text;
    std::u16string units;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"a\nb\n", u"a\r\nb\r\n"},
      {"\r\n", u"\r\r\n"},
      {"\x01\x7f", u"\x01\x7f"},
      // Valid sequences, at the edges of each length.
      {"\xc3\xa9", u"\u00e9"},
      {"\xc2\x80", u"\u0080"},
      {"\xdf\xbf", u"\u07ff"},
      {"\xe0\xa0\x80", u"\u0800"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xef\xbf\xbf", {0xffff}},
      {"\xf0\x90\x80\x80", {0xd800, 0xdc00}},
      {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
      {"\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
      // A lone lead byte, cut sequences, a sequence broken by a non-continuation byte.
      {"\xe9 ", u"\u00e9 "},
      {"\xe2\x82", u"\u00e2\u0082"},
      {"\xf0\x9f\x98", u"\u00f0\u009f\u0098"},
      {"\xe2" "AB", u"\u00e2" "AB"},
      // Overlong forms.
      {"\xc0\xaf", u"\u00c0\u00af"},
      {"\xc1\xbf", u"\u00c1\u00bf"},
      {"\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},
      {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},
      // Surrogates and values above U+10FFFF are not characters.
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
      {"\xed\xbf\xbf", u"\u00ed\u00bf\u00bf"},
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
      // Stray continuation bytes and lead bytes of five or more bytes.
      {"\x80\xbf", u"\u0080\u00bf"},
      {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
      {"\xfe\xff", u"\u00fe\u00ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    fw.clear_console();
    vorix::con_out_write_utf8(c.text);
    EXPECT_EQ(fw.console_text(), c.units);
  }
}

// A piece is sent once it holds 126 units or more, checked between characters. A line feed or a
// surrogate pair adds two units at once, so 125 letters followed by either make 127. The 100 pairs
// divide into 63 (126 units) and 37 (74 units).
TEST_F(EfiConsoleTest, TextReachesTheConsoleInPiecesOfAtMost127Units) {
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> pieces;
  };
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  const Case cases[] = {
      {"empty text: no call", "", {}},
      {"400 ASCII characters", std::string(400, 'a'), {126, 126, 126, 22}},
      {"exactly one piece", std::string(126, 'a'), {126}},
      {"a line feed at the limit stays with its carriage return", std::string(125, 'a') + "\nb", {127, 1}},
      {"a surrogate pair at the limit stays whole", std::string(125, 'a') + emoji, {127}},
      {"100 pairs", repeat(emoji, 100), {126, 74}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    vorix::con_out_write_utf8(c.text.c_str());
    EXPECT_EQ(piece_sizes(), c.pieces);
    for (const auto& segment : fw.console_segments())
      EXPECT_FALSE(segment.text.back() >= 0xd800 && segment.text.back() <= 0xdbff) << "a pair split between pieces";
  }
  // The pieces together are the whole text.
  fw.clear_console();
  vorix::con_out_write_utf8(repeat("x\n", 150).c_str());
  std::u16string expected;
  for (int i = 0; i < 150; i++) expected += u"x\r\n";
  EXPECT_EQ(fw.console_text(), expected);
  // 150 lines of 3 units are 450 units: three full pieces of 126 and one of 72.
  EXPECT_EQ(fw.output_string_calls(), 4u);
}

// A console that takes every piece but reports a device error.
std::vector<std::u16string> refused_pieces;
// A firmware function pointer cannot carry captured state, so the pieces go into a variable at
// namespace scope, which outlives the test and has to be emptied before use.
EFI_STATUS EFIAPI refusing_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  refused_pieces.emplace_back(text);
  return EFI_DEVICE_ERROR;
}

TEST_F(EfiConsoleTest, OutputStringStatusIsPassedUpByTheWideWriterAndIgnoredAboveIt) {
  refused_pieces.clear();
  // Nothing has to put the old function back, as the table belongs to this test's own fw.
  fw.system_table()->ConOut->OutputString = refusing_output_string;
  EXPECT_EQ(vorix::con_out_write_wide(u"wide"), EFI_DEVICE_ERROR);
  vorix::con_out_write_utf8(std::string(300, 'b').c_str());
  // The count is that of the formatted text, 7 for "ERROR: ", 13 for "still counted" and 1 for the
  // line feed, whatever the console answered.
  EXPECT_EQ(vorix::stub_log(LOG_ERROR "ERROR: %s\n", "still counted"), 21);
  // One piece from the wide writer, three from 300 letters (126, 126, 48), and two from the log
  // call, which sends its prefix separately. Hence the prefix at index 4 and the message at index
  // 5.
  ASSERT_EQ(refused_pieces.size(), 1u + 3u + 2u);  // every piece was still offered
  EXPECT_EQ(refused_pieces[0], u"wide");
  EXPECT_EQ(refused_pieces[4], u"EFI stub: ");
  EXPECT_EQ(refused_pieces[5], u"ERROR: still counted\r\n");
}

// The callback receives the bare reason and adds the wording and the line end itself. It goes
// through the level filter like other messages, so at level 4 a failed decompression prints
// nothing.
TEST_F(EfiConsoleTest, DecompressionFailureIsAWarning) {
  struct Case {
    int32_t log_level;
    std::u16string shown;
  };
  const Case cases[] = {
      {7, u"EFI stub: WARNING: Decompression failed: frame checksum mismatch\r\n"},
      {4, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_level);
    fw.clear_console();
    vorix::stub_log_level = c.log_level;
    vorix::report_decompress_failure("frame checksum mismatch");
    EXPECT_EQ(fw.console_text(), c.shown);
  }
}

}  // namespace
