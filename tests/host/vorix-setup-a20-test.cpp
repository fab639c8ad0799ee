// The 16-bit setup code's A20 enabling against the fake BIOS machine's
// gate and the shared port fake: each method in turn, the first that
// works ends the search.
#include <gtest/gtest.h>

#include <cstring>

#include "fake-bios.h"
#include "fake-ports.h"
#include "vorix/boot/rm-setup.h"

namespace {

class VorixSetupA20 : public ::testing::Test {
 protected:
  VorixSetupA20() { bios.watch_ports(ports); }
  size_t count_writes(uint16_t port) const {
    size_t n = 0;
    for (const auto& a : ports.writes()) n += a.port == port;
    return n;
  }
  fake::Ports ports;
  fake::Bios bios;
};

TEST_F(VorixSetupA20, TheWrapTestSeesTheGateAndPutsMemoryBack) {
  std::memcpy(bios.memory.data() + 0x200, "\x11\x22\x33\x44", 4);
  EXPECT_EQ(rm_a20_active(32), 0);
  bios.a20 = true;
  EXPECT_NE(rm_a20_active(32), 0);
  EXPECT_EQ(std::memcmp(bios.memory.data() + 0x200, "\x11\x22\x33\x44", 4), 0);
}

TEST_F(VorixSetupA20, AlreadyOnTouchesNeitherBiosNorController) {
  bios.a20 = true;
  EXPECT_EQ(rm_a20_switch_on(), 0);
  EXPECT_TRUE(bios.calls.empty());
  EXPECT_EQ(ports.read_count(0x64), 0u);
  EXPECT_EQ(count_writes(0x92), 0u);
}

TEST_F(VorixSetupA20, TheBiosTurnsItOn) {
  bios.a20_by_bios = true;
  EXPECT_EQ(rm_a20_switch_on(), 0);
  EXPECT_EQ(bios.count_calls(0x15, 0x2401), 1u);
  EXPECT_EQ(ports.read_count(0x64), 0u);
}

TEST_F(VorixSetupA20, TheKeyboardControllerTurnsItOn) {
  bios.a20_by_kbc = true;
  ports.script_reads(0x64, {0x01, 0x03, 0x02});  // output waiting twice, then busy
  ports.set_steady_read(0x64, 0x00);
  EXPECT_EQ(rm_a20_switch_on(), 0);
  EXPECT_EQ(ports.read_count(0x60), 2u) << "waiting output is read and dropped";
  std::vector<fake::port_access> commands;
  for (const auto& a : ports.writes())
    if (a.port == 0x64 || a.port == 0x60) commands.push_back(a);
  const std::vector<fake::port_access> expected = {fake::port_out(0x64, 0xd1), fake::port_out(0x60, 0xdf),
                                                   fake::port_out(0x64, 0xff)};
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(count_writes(0x92), 0u);
}

// No controller (its status reads all ones): the flush gives up after 32
// such reads, the controller is skipped and port 0x92 does it.
TEST_F(VorixSetupA20, WithoutAControllerPort92TurnsItOn) {
  bios.a20_by_port92 = true;
  ports.set_steady_read(0x92, 0x01);  // the reset bit must not be written back
  EXPECT_EQ(rm_a20_switch_on(), 0);
  EXPECT_EQ(ports.read_count(0x64), 32u);
  EXPECT_EQ(count_writes(0x60), 0u);
  std::vector<fake::port_access> port92;
  for (const auto& a : ports.writes())
    if (a.port == 0x92) port92.push_back(a);
  EXPECT_EQ(port92, std::vector<fake::port_access>{fake::port_out(0x92, 0x02)});
}

TEST_F(VorixSetupA20, FlushResults) {
  ports.set_steady_read(0x64, 0x00);
  EXPECT_EQ(rm_kbc_flush(), 0);
  ports.set_steady_read(0x64, 0x02);  // input never taken
  EXPECT_EQ(rm_kbc_flush(), -1);
  EXPECT_EQ(ports.read_count(0x64), 1u + 100000u);
}

}  // namespace
