// The 16-bit setup code's formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vorix/boot/rm-setup.h"

namespace {

// The buffer starts full of '#', so a formatter that leaves out its NUL gives a wrong length
// instead of passing on leftover zeros. A result has to fit in 256 bytes with its NUL, since the
// formatter is given no size.
template <typename... Args>
std::string format(const char* f, Args... args) {
  char buffer[256];
  std::memset(buffer, '#', sizeof(buffer));
  const int n = rm_format_string(buffer, f, args...);
  // This check does not stop the helper, so the caller still gets the string and can compare it.
  EXPECT_EQ(n, int(std::strlen(buffer))) << "the result counts the bytes before the NUL";
  return buffer;
}

TEST(VorixSetupFormat, Conversions) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // The strings are built here, before the loop compares them. Two worked rows: "%hu" keeps the
  // low 16 bits of 0x12345, 0x2345 = 9029, and in "%#06x" the width of 6 includes the "0x".
  const Case cases[] = {
      {format("%-6s|", "EGA"), "EGA   |"},
      {format("%03X", 0xf01), "F01"},
      {format("%4dx%-7s", 80, "25"), "  80x25     "},
      {format("%5.3d", 7), "  007"},
      {format("%#o", 8), "010"},
      {format("%#x", 0), "0x0"},
      {format("%#X", 255), "0XFF"},
      {format("%#6x", 255), "  0xff"},
      {format("%#06x", 255), "0x00ff"},
      {format("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {format("%4p", reinterpret_cast<void*>(0x1234)), "1234"},
      {format("%q", 0), "%q"},
      {format("%qz"), "%qz"},
      {format("100%"), "100%"},
      {format("%%d"), "%d"},
      {format("%d", -42), "-42"},
      {format("%+d %+d", 5, -5), "+5 -5"},
      {format("% d|% d", 5, -5), " 5|-5"},
      {format("%05d", -42), "-0042"},
      {format("%-5d|", -42), "-42  |"},
      {format("%-05d|", 42), "42   |"},  // left-justify cancels zero padding
      {format("%u", 0xffffffffu), "4294967295"},
      {format("%i", int(0x80000000u)), "-2147483648"},
      {format("%hd", 0xffff), "-1"},
      {format("%hu", 0x12345), "9029"},
      {format("%ld %lx", 7, 0xabc), "7 abc"},
      {format("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
      {format("%*d|", -4, 1), "1   |"},  // a negative width left-justifies
      {format("%.*d", -3, 5), "5"},     // a negative precision counts as 0
      {format("%.0d", 0), "0"},
      {format("%.2s|", "abc"), "ab|"},
      {format("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
      {format("%c%c", 'x', 'y'), "xy"},
      {format("%o", 0), "0"},
      {format("i%d86", 6), "i686"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(VorixSetupFormat, PercentNStoresTheBytesSoFar) {
  int n = -1;
  // The %n uses up its pointer argument, so 12 still goes to %d, and n is 3 although five bytes
  // are written in the end.
  EXPECT_EQ(format("abc%n%d", &n, 12), "abc12");
  EXPECT_EQ(n, 3);
}

}  // namespace
