// The 16-bit setup code's command-line readers: the decompressor's cases
// (one shared table) through FS over the fake BIOS machine's low memory,
// the 64 KiB segment bound, and the 1 MiB rule of the page's options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmdline-scan-cases.h"
#include "fake-bios.h"
#include "vorix/boot/rm-setup.h"

namespace {

// An address that is not a multiple of 16, so that the readers start at
// a non-zero offset in FS.
constexpr uint32_t kCmdline = 0x2345b;

TEST(VorixSetupCmdline, ValueCasesAgreeWithTheDecompressor) {
  fake::Bios bios;
  for (const auto& c : cmdline_cases::value_cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.cmdline << "\" option " << c.option << " size " << c.size);
    bios.put_string(kCmdline, c.cmdline);
    char buffer[40];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(rm_cmdline_value(kCmdline, c.option, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.buffer);
    for (size_t i = size_t(c.size); i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], '#') << "written past the buffer at " << i;
  }
}

TEST(VorixSetupCmdline, FlagCasesAgreeWithTheDecompressor) {
  fake::Bios bios;
  for (const auto& c : cmdline_cases::flag_cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.cmdline << "\" flag " << c.option);
    bios.put_string(kCmdline, c.cmdline);
    EXPECT_EQ(rm_cmdline_flag(kCmdline, c.option), c.result);
  }
}

TEST(VorixSetupCmdline, NoCommandLine) {
  fake::Bios bios;
  char buffer[4] = "###";
  EXPECT_EQ(rm_cmdline_value(0, "a", buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "###");
  EXPECT_EQ(rm_cmdline_flag(0, "a"), -1);
}

// Without a NUL the readers stop at the end of the 64 KiB segment that FS
// names, and leave FS as it was.
TEST(VorixSetupCmdline, NeverReadsPastTheSegment) {
  fake::Bios bios;
  const uint32_t cmdline = 0x30008;  // FS = 0x3000, offsets 8 .. 0xffff
  std::memset(bios.memory.data() + 0x30000, ' ', 0x10100);
  std::memcpy(bios.memory.data() + 0x40000 - 3, "a=12 flag", 9);
  rm_set_fs(0x1234);
  char buffer[8];
  EXPECT_EQ(rm_cmdline_value(cmdline, "a", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "1");
  EXPECT_LT(bios.highest_access, 0x40000u);
  EXPECT_EQ(rm_cmdline_flag(cmdline, "flag"), 0);
  EXPECT_LT(bios.highest_access, 0x40000u);
  EXPECT_EQ(rm_get_fs(), 0x1234);
}

// Options of the page's command line: one at or above 1 MiB is never read;
// a flag then counts as present and a value as absent.
TEST(VorixSetupCmdline, PageOptionsAndTheOneMegabyteRule) {
  fake::Bios bios;
  bios.put_string(0x30000, "quiet edd=off");
  rm_page().hdr.cmdline_address_low = 0x30000;
  char buffer[8];
  EXPECT_TRUE(rm_option_flag("quiet"));
  EXPECT_FALSE(rm_option_flag("debug"));
  EXPECT_EQ(rm_option_value("edd", buffer, sizeof(buffer)), 3);
  EXPECT_STREQ(buffer, "off");

  rm_page().hdr.cmdline_address_low = 0x100000;
  bios.highest_access = 0;
  EXPECT_TRUE(rm_option_flag("quiet"));
  EXPECT_TRUE(rm_option_flag("debug"));
  EXPECT_EQ(rm_option_value("edd", buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(bios.highest_access, 0u) << "nothing was read";
}

}  // namespace
