// The printf engine: its directive dialect, "%m", newline conversion, the
// inline buffer and its growth, both output modes and the halts on
// malformed formats.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/printf.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

using corvane::format_alloc16;

std::string ascii(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char hex[16];
      // A 16-bit unit needs at most four hex digits, so the escape is 6 characters plus the
      // terminator and fits in hex.
      snprintf(hex, sizeof(hex), "\\u%04x", unsigned(c));
      out += hex;
    }
  }
  return out;
}

// The text of a pool string, which is freed.
std::u16string take(CHAR16* s) {
  // ADD_FAILURE records the failure without leaving the function, which has a value to return. The
  // placeholder lets the caller's comparison go on instead of reading through a null pointer.
  if (!s) {
    ADD_FAILURE() << "null result";
    return u"<null>";
  }
  // The copy has to be made before the free, and it ends at the first null unit.
  std::u16string text(s);
  corvane::free(s);
  return text;
}

// printf_internal with a status of the caller's choice.
CHAR16* format_status(EFI_STATUS status, const char* format, ...) {
  // The caller owns the returned pool string and normally passes it straight to take().
  va_list ap;
  va_start(ap, format);
  CHAR16* s = corvane::printf_internal(status, format, ap, /*allocate=*/true);
  va_end(ap);
  return s;
}

// Same as format_status but in console mode: the text goes to the firmware console and the tests
// expect a null result, so there is nothing to free.
CHAR16* print_console(EFI_STATUS status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16* s = corvane::printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);
  return s;
}

// One row of the directive table. The call is stored as a closure, so nothing is formatted or
// allocated while the table is built; that matters because the table is set up before the fake
// firmware exists.
struct format_case {
  const char* call;  // the arguments as written, for the failure message
  std::function<CHAR16*()> run;
  std::u16string expected;
};

// CASE(expected, format, args...) formats with format_alloc16.
#define CASE(expected, ...) \
  format_case { #__VA_ARGS__, [] { return format_alloc16(__VA_ARGS__); }, expected }

// Typed null pointers for the variadic calls, so that each directive gets an argument of the
// pointer type it reads. Being at namespace scope, they can be used in CASE's lambda, which
// captures nothing.
const char* const no_str = nullptr;
const CHAR16* const no_wstr = nullptr;
void* const no_ptr = nullptr;

// Several rows pin down results that differ from standard printf. "%08.3d" of 7 gives 00000007,
// since zero padding applies even with a precision; "%-05d" of 42 gives 00042; "%5.0d" of 0 gives
// an empty string with no padding; "%#d" of 10 gives 0X10; and "%hhd" of 300 prints 300 because
// the value is not narrowed.
TEST(Printf, FormatsEveryDirective) {
  // The expected strings are UTF-16 and spell out each newline of the format as \r\n. To add a
  // row, give the expected text first and then the call; the stringified call becomes the trace
  // shown on failure.
  const format_case cases[] = {
      // Literal text and newlines.
      CASE(u"", ""),
      CASE(u"plain text", "plain text"),
      CASE(u"a\r\nb", "a\nb"),
      CASE(u"\r\n", "\n"),
      CASE(u"\r\n\r\n", "\n\n"),
      CASE(u"x\r\n7\r\n", "x\n%d\n", 7),
      CASE(u"a\nb", "%s", "a\nb"),  // a newline inside an argument is copied unchanged
      CASE(u"100%", "100%%"),
      CASE(u"  %", "%3%"),
      CASE(u"%  ", "%-3%"),
      CASE(u"%", "%.0%"),

      // Strings: width, alignment, precision, null.
      CASE(u"ab", "%s", "ab"),
      CASE(u"   ab", "%5s", "ab"),
      CASE(u"ab   |", "%-5s|", "ab"),
      CASE(u"   ab", "%05s", "ab"),
      CASE(u"ab", "%1s", "ab"),
      CASE(u"abc", "%.3s", "abcdef"),
      CASE(u"abc", "%.10s", "abc"),
      CASE(u"abcdef", "%.s", "abcdef"),
      CASE(u"", "%.0s", "abcdef"),
      CASE(u"  abc", "%5.3s", "abcdef"),
      CASE(u"(null)", "%s", no_str),
      CASE(u"(nu", "%.3s", no_str),
      CASE(u"  (null)", "%8s", no_str),
      CASE(u"(null)", "%lls", no_str),
      CASE(u"wide \u00e9\u4e2d", "%ls", u"wide \u00e9\u4e2d"),
      CASE(u"wi", "%.2ls", u"wide"),
      CASE(u"  wide", "%6ls", u"wide"),
      CASE(u"(null)", "%ls", no_wstr),
      CASE(u"(n", "%.2ls", no_wstr),
      CASE(u"narrow", "%lls", "narrow"),  // 'll' keeps the argument 8-bit
      CASE(u"wide", "%zs", u"wide"),

      // 8-bit text is widened by sign extension, literal text and arguments alike.
      CASE(u"\uffe9t\uff80", "\xe9t%s", "\x80"),
      CASE(u"\u007f\uffff", "%s", "\x7f\xff"),

      // Characters.
      CASE(u"A", "%c", 'A'),
      CASE(u"\u00e9", "%c", 0xe9),
      CASE(u"\uf600", "%c", 0x1f600),  // the low 16 bits
      CASE(u"  A", "%3c", 'A'),
      CASE(u"A  |", "%-3c|", 'A'),
      CASE(u"A", "%.0c", 'A'),

      // Integers.
      CASE(u"0", "%d", 0),
      CASE(u"42", "%i", 42),
      CASE(u"-1", "%d", -1),
      CASE(u"4294967295", "%u", -1),
      CASE(u"ffffffff", "%x", -1),
      CASE(u"-2147483648", "%d", INT_MIN),
      CASE(u"", "%5.0d", 0),
      CASE(u"", "%.0d", 0),
      CASE(u"", "%.0x", 0),
      CASE(u"5", "%.0d", 5),
      CASE(u"007", "%.3d", 7),
      CASE(u"-007", "%.3d", -7),
      CASE(u"00003", "%.05d", 3),  // after '.', '0' starts the precision
      CASE(u"         1", "%10d", 1),
      CASE(u"   42", "%5d", 42),
      CASE(u"42   |", "%-5d|", 42),
      CASE(u"00042", "%05d", 42),
      CASE(u"-0042", "%05d", -42),
      CASE(u"00042", "%-05d", 42),  // zero padding wins over left alignment
      CASE(u"00042", "%0-5d", 42),
      CASE(u"00000007", "%08.3d", 7),
      CASE(u"  -42", "%5d", -42),
      CASE(u"+5", "%+d", 5),
      CASE(u"-5", "%+d", -5),
      CASE(u"+5", "%+u", 5),
      CASE(u" 5", "% d", 5),
      CASE(u"-5", "% d", -5),
      CASE(u" ff", "% x", 255),
      CASE(u"+5", "% +d", 5),  // the later of ' ' and '+' wins
      CASE(u" 5", "%+ d", 5),
      CASE(u"+0042", "%+05d", 42),
      CASE(u"   +42", "%+6d", 42),
      CASE(u"ff", "%x", 255),
      CASE(u"FF", "%X", 255),
      CASE(u"0xff", "%#x", 255),
      CASE(u"0XFF", "%#X", 255),
      CASE(u"0X10", "%#d", 10),
      CASE(u"0x0", "%#x", 0),
      CASE(u"0x0000ff", "%#08x", 255),
      CASE(u"  0xff", "%#6x", 255),
      CASE(u"0xff  |", "%-#6x|", 255),
      CASE(u"300", "%hhd", 300),
      CASE(u"70000", "%hd", 70000),
      CASE(u"-9223372036854775808", "%ld", (long long)INT64_MIN),
      CASE(u"-9223372036854775808", "%lld", (long long)INT64_MIN),
      CASE(u"-9223372036854775808", "%zi", (long long)INT64_MIN),
      CASE(u"9223372036854775807", "%li", (long long)INT64_MAX),
      CASE(u"9223372036854775808", "%lu", (unsigned long long)INT64_MIN),
      CASE(u"18446744073709551615", "%lu", (unsigned long long)UINT64_MAX),
      CASE(u"FFFFFFFFFFFFFFFF", "%llX", (unsigned long long)UINT64_MAX),
      CASE(u"123456789abcdef0", "%jx", 0x123456789abcdef0ull),
      CASE(u"-1", "%td", -1ll),
      CASE(u"4294967295", "%zu", 0xffffffffull),
      CASE(u"-1", "%lzd", -1ll),  // 'z' after 'l' still reads 64 bits

      // Widths and precisions from the arguments.
      CASE(u"7   |", "%*d|", -4, 7),
      CASE(u"   7", "%*d", 4, 7),
      CASE(u"7   |", "%-*d|", 4, 7),
      CASE(u"7", "%.*d", -1, 7),
      CASE(u"007", "%.*d", 3, 7),
      CASE(u"", "%.*d", 0, 0),
      CASE(u"ab", "%.*s", 2, "abc"),
      CASE(u"abc", "%.*s", -1, "abc"),
      CASE(u"abc", "%.*s", INT_MIN, "abc"),
      CASE(u"   ab|9", "%*.*s|%d", 5, 2, "abc", 9),

      // Pointers.
      CASE(u"(null)", "%p", no_ptr),
      CASE(u"    (null)", "%10p", no_ptr),
      CASE(u"(null)", "%.2p", no_ptr),
      CASE(u"0x1000", "%p", (void*)0x1000),
      CASE(u"0x1000", "%.8p", (void*)0x1000),
      CASE(u"    0x1000", "%10p", (void*)0x1000),
      CASE(u"0x00001000", "%010p", (void*)0x1000),
      CASE(u"0xffffffffffffffff", "%p", (void*)UINTPTR_MAX),

      // "%m" of format_alloc16 is always the success text.
      CASE(u"Success", "%m"),
      CASE(u"   Success", "%10m"),
      CASE(u"Success", "%.3m"),

      // Arguments are consumed in order across conversions of all types.
      CASE(u"src/x.c:42@main: -1 b ff (null) \u00e9 0x10",
           "%s:%i@%s: %d %c %x %s %ls %p", "src/x.c", 42, "main", -1, 'b', 255u, no_str, u"\u00e9", (void*)0x10),
  };

  // One firmware serves all rows. Since the count of live allocations is checked after each row, a
  // leak is reported at the row that first caused it.
  fake::Firmware fw;
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.call);
    // take() has already freed the string here, so whatever the count below still finds is a
    // buffer the engine failed to release.
    const std::u16string actual = take(c.run());
    EXPECT_EQ(actual, c.expected) << "got \"" << ascii(actual) << "\", want \"" << ascii(c.expected) << "\"";
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// The same low number can mean different things with and without the error bit, so the lookup must
// keep the two ranges apart: 8 alone has no text and prints 0x8, while EFI_WRITE_PROTECTED, which
// is 8 with the top bit set, has one. Error 36 is past the named codes and prints as
// 0x8000000000000024, that is 0x24 plus the top bit.
TEST(Printf, StatusTexts) {
  const struct {
    EFI_STATUS status;
    const char16_t* text;
  } cases[] = {
      {EFI_SUCCESS, u"Success"},
      {EFI_WARN_UNKNOWN_GLYPH, u"Unknown glyph"},
      {EFI_WARN_DELETE_FAILURE, u"Delete failure"},
      {EFI_WARN_WRITE_FAILURE, u"Write failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, u"Buffer too small"},
      {EFI_WARN_STALE_DATA, u"Stale data"},
      {EFI_WARN_FILE_SYSTEM, u"File system"},
      {EFI_WARN_RESET_REQUIRED, u"Reset required"},
      {EFI_STATUS(EFI_ERROR_BIT), u"Error"},
      {EFI_LOAD_ERROR, u"Load error"},
      {EFI_INVALID_PARAMETER, u"Invalid parameter"},
      {EFI_UNSUPPORTED, u"Unsupported"},
      {EFI_BAD_BUFFER_SIZE, u"Bad buffer size"},
      {EFI_BUFFER_TOO_SMALL, u"Buffer too small"},
      {EFI_NOT_READY, u"Not ready"},
      {EFI_DEVICE_ERROR, u"Device error"},
      {EFI_WRITE_PROTECTED, u"Write protected"},
      {EFI_OUT_OF_RESOURCES, u"Out of resources"},
      {EFI_VOLUME_CORRUPTED, u"Volume corrupt"},
      {EFI_VOLUME_FULL, u"Volume full"},
      {EFI_NO_MEDIA, u"No media"},
      {EFI_MEDIA_CHANGED, u"Media changed"},
      {EFI_NOT_FOUND, u"Not found"},
      {EFI_ACCESS_DENIED, u"Access denied"},
      {EFI_NO_RESPONSE, u"No response"},
      {EFI_NO_MAPPING, u"No mapping"},
      {EFI_TIMEOUT, u"Time out"},
      {EFI_NOT_STARTED, u"Not started"},
      {EFI_ALREADY_STARTED, u"Already started"},
      {EFI_ABORTED, u"Aborted"},
      {EFI_ICMP_ERROR, u"ICMP error"},
      {EFI_TFTP_ERROR, u"TFTP error"},
      {EFI_PROTOCOL_ERROR, u"Protocol error"},
      {EFI_INCOMPATIBLE_VERSION, u"Incompatible version"},
      {EFI_SECURITY_VIOLATION, u"Security violation"},
      {EFI_CRC_ERROR, u"CRC error"},
      {EFI_END_OF_MEDIA, u"End of media"},
      {EFI_STATUS(efi_error_code(29)), u"Reserved (29)"},
      {EFI_STATUS(efi_error_code(30)), u"Reserved (30)"},
      {EFI_END_OF_FILE, u"End of file"},
      {EFI_INVALID_LANGUAGE, u"Invalid language"},
      {EFI_COMPROMISED_DATA, u"Compromised data"},
      {EFI_IP_ADDRESS_CONFLICT, u"IP address conflict"},
      {EFI_HTTP_ERROR, u"HTTP error"},
      // Statuses without a text print the whole value in hexadecimal.
      {EFI_STATUS(8), u"0x8"},
      {EFI_STATUS(0x7fffffffffffffff), u"0x7fffffffffffffff"},
      {EFI_STATUS(efi_error_code(36)), u"0x8000000000000024"},
      {EFI_STATUS(UINT64_MAX), u"0xffffffffffffffff"},
  };

  fake::Firmware fw;
  for (const auto& c : cases) {
    // The status is traced in hex because two rows can share a text, as both "Buffer too small"
    // statuses do.
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << UINT64(c.status));
    EXPECT_EQ(take(format_status(c.status, "%m")), c.text);
  }
}

// "Not found" has 9 units, so a width of 12 adds 3 spaces, on the left or, with '-', on the right.
// A precision of 3 would cut it to "Not" if it were honoured. The hexadecimal fallback follows the
// same rules: 0x8 is padded to 6 units, but "%.5m" does not extend it to 0x00008.
TEST(Printf, StatusTextTakesWidthButNoPrecision) {
  fake::Firmware fw;
  EXPECT_EQ(take(format_status(EFI_NOT_FOUND, "[%12m]")), u"[   Not found]");
  EXPECT_EQ(take(format_status(EFI_NOT_FOUND, "[%-12m]")), u"[Not found   ]");
  EXPECT_EQ(take(format_status(EFI_NOT_FOUND, "[%.3m]")), u"[Not found]");
  EXPECT_EQ(take(format_status(EFI_STATUS(8), "[%6m]")), u"[   0x8]");
  EXPECT_EQ(take(format_status(EFI_STATUS(8), "[%.5m]")), u"[0x8]");
  // "%m" takes its text from the status and consumes no argument, so the 3 is still there for
  // "%d".
  EXPECT_EQ(take(format_status(EFI_NOT_FOUND, "%s: %m (%d)", "open", 3)), u"open: Not found (3)");
}

// The engine consumes its own copy of the argument list, so a caller can
// hand the same list on again.
CHAR16* format_twice(std::u16string* first, const char* format, ...) {
  va_list ap;
  // The list is started once and handed to both calls. Where va_list is an array type, as on
  // x86-64, the callee works on the caller's own list, so an engine that read from it directly
  // would leave the second call starting past the last argument.
  va_start(ap, format);
  *first = take(corvane::printf_internal(EFI_SUCCESS, format, ap, true));
  CHAR16* second = corvane::printf_internal(EFI_SUCCESS, format, ap, true);
  va_end(ap);
  return second;
}

// The format reads a string, an int, and a width and value through "%*d", so an advanced list
// would show in any of them. Width 3 and value 2 give "  2", which makes the whole text "x 1   2".
TEST(Printf, LeavesTheCallersArgumentListUnconsumed) {
  fake::Firmware fw;
  std::u16string first;
  const std::u16string second = take(format_twice(&first, "%s %d %*d", "x", 1, 3, 2));
  EXPECT_EQ(first, u"x 1   2");
  EXPECT_EQ(second, first);
}

// AllocatePool and FreePool wrapped, to see the sizes the engine asks for.
struct pool_spy {
  struct allocation {
    void* p;
    UINTN size;
  };
  // The service table holds plain function pointers that cannot carry an object, so the wrappers
  // keep their records in static members. All spies share them, and the constructor clears them
  // for each new case.
  static inline std::vector<allocation> allocations;
  static inline std::vector<void*> frees;
  static inline decltype(EFI_BOOT_SERVICES::AllocatePool) real_allocate;
  static inline decltype(EFI_BOOT_SERVICES::FreePool) real_free;

  static EFI_STATUS EFIAPI allocate(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    const EFI_STATUS status = real_allocate(type, size, buffer);
    // Only successful allocations are recorded, in order, so the last entry is the newest buffer.
    // The vector grows on the host's heap and does not call back into the wrapped pool.
    if (status == EFI_SUCCESS) allocations.push_back({*buffer, size});
    return status;
  }
  static EFI_STATUS EFIAPI release(void* buffer) {
    frees.push_back(buffer);
    return real_free(buffer);
  }

  // The original pointers must be saved before the wrappers are installed, or the wrappers would
  // call themselves. For the same reason a firmware may get only one spy: a second would save the
  // first one's wrappers as the real functions. Nothing is restored on destruction.
  explicit pool_spy(fake::Firmware& fw) {
    allocations.clear();
    frees.clear();
    real_allocate = fw.boot_services()->AllocatePool;
    real_free = fw.boot_services()->FreePool;
    fw.boot_services()->AllocatePool = allocate;
    fw.boot_services()->FreePool = release;
  }
};

// Traces the growth rule through byte sizes. In the last row 100 units stay inline; 100 + 200 =
// 300 needs a buffer of 600 units; 300 + 400 = 700 no longer fits and gives 1400; 700 + 1000 =
// 1700 gives 3400, and the final unit fits there. Each size is doubled again because a unit is two
// bytes.
TEST(Printf, OutputGrowsOutOfTheInlineBuffer) {
  const struct {
    const char* name;
    std::vector<size_t> pieces;  // one "%s" argument of 'a'..'z' per piece
    std::vector<UINTN> allocation_sizes;  // in bytes, in order
  } cases[] = {
      // Up to 127 units stay inline; the result is an exact-size copy.
      {"1 unit", {1}, {2 * 2}},
      {"127 units", {127}, {128 * 2}},
      {"127 units in pieces", {100, 27}, {128 * 2}},
      // 128 units would leave no room for the terminator: a heap buffer of
      // twice the need, which is itself the result.
      {"128 units", {128}, {256 * 2}},
      {"128 units in pieces", {127, 1}, {256 * 2}},
      {"129 units", {129}, {258 * 2}},
      // Several growths; each new buffer is twice the need of its piece.
      {"several growths", {100, 200, 400, 1000, 1}, {600 * 2, 1400 * 2, 3400 * 2}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new firmware for each case, so allocation counts start from zero and the spy wraps
    // unwrapped services.
    fake::Firmware fw;
    pool_spy spy(fw);

    std::string format;
    std::vector<std::string> args;
    std::u16string expected;
    for (size_t len : c.pieces) {
      std::string piece;
      // The alphabet runs on across pieces, so a piece that is lost, repeated or copied to the
      // wrong offset changes the text. After a piece of 100 units the next one starts at 'w',
      // since 100 % 26 is 22.
      for (size_t i = 0; i < len; i++) piece += char('a' + (expected.size() + i) % 26);
      format += "%s";
      args.push_back(piece);
      expected += std::u16string(piece.begin(), piece.end());
    }
    // The call below passes exactly five arguments. Checking first keeps resize() from dropping a
    // piece; the empty strings it adds are not read, as the format has one "%s" per real piece.
    ASSERT_LE(args.size(), 5u);
    args.resize(5);
    CHAR16* s = format_alloc16(format.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(),
                               args[3].c_str(), args[4].c_str());
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(std::u16string(s), expected);
    EXPECT_EQ(fw.live_pool_allocations(), 1u);
    std::vector<UINTN> sizes;
    for (const auto& a : spy.allocations) sizes.push_back(a.size);
    EXPECT_EQ(sizes, c.allocation_sizes);
    // Guards back() and the size() - 1 below, which would wrap around on an empty list.
    ASSERT_FALSE(spy.allocations.empty());
    EXPECT_EQ(s, spy.allocations.back().p) << "the last buffer is returned as it is";
    // Every outgrown heap buffer is released, and nothing else.
    EXPECT_EQ(spy.frees.size(), spy.allocations.size() - 1);
    // The frees must come in the order of the allocations, each buffer going once its successor
    // has taken over. The second bound keeps the loop inside frees if the count check above has
    // failed, since EXPECT_EQ carries on.
    for (size_t i = 0; i + 1 < spy.allocations.size() && i < spy.frees.size(); i++)
      EXPECT_EQ(spy.frees[i], spy.allocations[i].p);

    // Comes after the checks because the text and the pointer comparison need the buffer, and the
    // free list should hold only what the engine released itself.
    corvane::free(s);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// With 120 units in place, the 18 spaces that pad -5 to 20 cross the 127-unit limit, so the buffer
// has to grow in the middle of padding. The zero-padded number is 17 zeros and "abc". "%300c" does
// the same from an empty buffer, where the padding alone is too long to stay inline.
TEST(Printf, GrowthKeepsPaddedAndNumericOutput) {
  fake::Firmware fw;
  const std::string head(120, 'h');
  EXPECT_EQ(take(format_alloc16("%s%20d|%-20s|%020x", head.c_str(), -5, "left", 0xabcu)),
            std::u16string(head.begin(), head.end()) + std::u16string(18, u' ') + u"-5|left" +
                std::u16string(16, u' ') + u"|" + std::u16string(17, u'0') + u"abc");
  EXPECT_EQ(take(format_alloc16("%300c", 'z')), std::u16string(299, u' ') + u"z");
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST(Printf, ConsoleModeWritesOnceAndKeepsNothing) {
  // Declared before the table because one row's lambda captures it by reference.
  const std::string long_arg(1000, 'q');
  const struct {
    const char* name;
    std::function<CHAR16*()> run;
    std::u16string expected;
  } cases[] = {
      {"newline", [] { return print_console(EFI_SUCCESS, "a\nb"); }, u"a\r\nb"},
      {"only a newline", [] { return print_console(EFI_SUCCESS, "\n"); }, u"\r\n"},
      {"directives", [] { return print_console(EFI_NOT_FOUND, "%s: %m (%5d)", "open", 42); },
       u"open: Not found (   42)"},
      {"empty", [] { return print_console(EFI_SUCCESS, ""); }, u""},
      {"grown past the inline buffer", [&] { return print_console(EFI_SUCCESS, "<%s>\n", long_arg.c_str()); },
       u"<" + std::u16string(1000, u'q') + u">\r\n"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    EXPECT_EQ(c.run(), nullptr);
    // Exactly one output call is expected in every row, including the empty format and the text
    // that outgrew the inline buffer. The assertion also protects the access to the first segment
    // below.
    ASSERT_EQ(fw.output_string_calls(), 1u);
    EXPECT_EQ(fw.console_segments()[0].text, c.expected);
    // The heap buffer of the long row must be gone too, since the caller gets no pointer with
    // which to free it.
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// The engine must read only the units a precision allows: the string ends
// right before a page that faults on any access.
TEST(Printf, PrecisionBoundsTheRead) {
  // Two pages are mapped and the second is made inaccessible. Reading one unit too many then
  // crashes the test rather than failing a comparison, so it cannot go unnoticed.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  char* guard = static_cast<char*>(map) + page;

  char* narrow = guard - 3;
  memcpy(narrow, "abc", 3);  // no terminator within reach
  // Three 16-bit units take the last 6 bytes before the guard page and so overlap the 3 bytes of
  // narrow. The narrow checks must therefore all run before wide is filled in.
  CHAR16* wide = reinterpret_cast<CHAR16*>(guard) - 3;
  {
    fake::Firmware fw;
    EXPECT_EQ(take(format_alloc16("%.3s", narrow)), u"abc");
    EXPECT_EQ(take(format_alloc16("%.2s", narrow)), u"ab");
    EXPECT_EQ(take(format_alloc16("[%5.3s]", narrow)), u"[  abc]");
    // The precision taken from an argument must bound the read just as a literal one does, here
    // and in the wide case with a width below.
    EXPECT_EQ(take(format_alloc16("%.*s", 3, narrow)), u"abc");
    wide[0] = u'x';
    wide[1] = u'y';
    wide[2] = u'z';
    EXPECT_EQ(take(format_alloc16("%.3ls", wide)), u"xyz");
    EXPECT_EQ(take(format_alloc16("%-4.*ls|", 3, wide)), u"xyz |");
  }
  munmap(map, 2 * page);
}

// Halting paths run in a child process: the halt marks an assertion as in
// progress for the rest of the process. The child checks the console text
// and reports through its exit code.
[[noreturn]] void expect_halt(const std::function<void()>& run, const std::string& expected) {
  // Lives outside the try block so that the console text can still be read after the halt has
  // unwound run().
  fake::Firmware fw;
  try {
    run();
  } catch (const fake::halted&) {
    const std::string text = fw.console_text_utf8();
    if (text.find(expected) != std::string::npos) _exit(0);
    fprintf(stderr, "console: %s\n", text.c_str());
    _exit(1);
  }
  fprintf(stderr, "did not halt; console: %s\n", fw.console_text_utf8().c_str());
  _exit(2);
}

TEST(PrintfDeathTest, MalformedFormatsHalt) {
  // The first rows end before a conversion character or use one the engine does not know, which
  // includes the standard "%n" and "%f". In the last row 18446744073709551616 is 2^64, which would
  // wrap to 0 in a 64-bit size, so the overflow must be caught while the digits are being read.
  const char* const formats[] = {
      "%", "abc%", "%q", "%5", "%-", "%.", "%l", "%ll", "%hh", "%5.3", "%n", "%f", "%L", "%lq", "%-#0+ 5.2",
      "ok %d %y",
      // Widths and precisions past 2147483647 or past the size type.
      "%2147483648d", "%.2147483648s", "%99999999999999999999999d", "%.18446744073709551616s",
  };
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    // The extra arguments suit any directive that might be parsed before the halt. The expected
    // text stops at the colon before the line number, so edits to the engine do not break it. The
    // empty pattern accepts any stderr output, as the child has already checked the console.
    EXPECT_EXIT(expect_halt([&] { (void)format_alloc16(format, 1, "s", 2); },
                            "corvane-boot: Assertion 'Code should not be reached' failed at src/boot/printf.cpp:"),
                testing::ExitedWithCode(0), "");
  }
  // A '*' width whose magnitude is past 2147483647.
  EXPECT_EXIT(expect_halt([] { (void)format_alloc16("%*d", INT_MIN, 1); },
                          "Assertion 'Code should not be reached' failed at src/boot/printf.cpp:"),
              testing::ExitedWithCode(0), "");
}

// Checked in both output modes; the assertion must fire before the format is read.
TEST(PrintfDeathTest, NullFormatHalts) {
  EXPECT_EXIT(expect_halt([] { (void)format_alloc16(nullptr); },
                          "corvane-boot: Assertion 'format' failed at src/boot/printf.cpp:"),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(expect_halt([] { (void)print_console(EFI_SUCCESS, nullptr); }, "Assertion 'format' failed"),
              testing::ExitedWithCode(0), "");
}

TEST(PrintfDeathTest, LargestWidthsAreAccepted) {
  // 2147483647 is a valid width; the halt that follows comes from the
  // allocator of a buffer that large, not from the format.
  EXPECT_EXIT(
      expect_halt(
          [] {
            // The firmware is a local of expect_halt, so the lambda reaches it through current().
            // Forcing the failure avoids a real request of several gigabytes, and the assertion
            // text proves that the width got past the parser: a rejected width would halt with
            // "Code should not be reached" instead.
            fake::Firmware::current().fail_allocate_pool();
            (void)format_alloc16("%2147483647d", 1);
          },
          "Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed"),
      testing::ExitedWithCode(0), "");
}

}  // namespace
