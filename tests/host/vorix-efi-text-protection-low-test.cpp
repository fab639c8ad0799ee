// The EFI stub's text protection on 32-bit firmware (mixed mode): the
// memory attribute protocol and the DXE services table in their 32-bit
// layouts, over the fake firmware's 32-bit face. 64-bit addresses, lengths
// and attributes take two argument slots each, low half first, and the
// 32-bit memory-space descriptor is read the same way as the 64-bit one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake-firmware-32.h"
#include "fake-firmware.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-stub-main.h"
#include "vorix/efi-stub/text-protection.h"

namespace {

using fake::Firmware;
using fake::Firmware32;
using words = Firmware32::words;

// The 32-bit memory-space descriptor: four UINT64, the type, two 4-byte
// handles, padded to 8 bytes.
struct gcd_descriptor_32 {
  uint64_t base, length, capabilities, attributes;
  uint32_t type, image_handle, device_handle, pad;
};
static_assert(sizeof(gcd_descriptor_32) == 48);

class VorixTextProtection32 : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::stub_log_level = 7;
    vorix::dxe_services_table = 0;
    vorix::memory_attribute_protocol = nullptr;
  }
  void TearDown() override {
    vorix::dxe_services_table = 0;
    vorix::memory_attribute_protocol = nullptr;
  }

  // A 32-bit protocol of three functions: Get (unused), Set, Clear.
  void install_attribute_protocol(Firmware32& fw32, uint32_t set_status, uint32_t clear_status) {
    auto* slots = static_cast<uint32_t*>(fw32.low_memory(12));
    slots[0] = fw32.add_function([](const words&) { return 0x80000003u; });
    slots[1] = fw32.add_function([this, set_status](const words& w) {
      calls.push_back({"set", w});
      return set_status;
    });
    slots[2] = fw32.add_function([this, clear_status](const words& w) {
      calls.push_back({"clear", w});
      return clear_status;
    });
    vorix::memory_attribute_protocol = slots;
  }

  // A 32-bit DXE services table whose memory space is one descriptor.
  void install_dxe(Firmware32& fw32, gcd_descriptor_32 only) {
    auto* table = static_cast<uint8_t*>(fw32.low_memory(24 + 18 * 4));
    const uint64_t signature = 0x565245535f455844;  // "DXE_SERV"
    std::memcpy(table, &signature, 8);
    const uint32_t get = fw32.add_function([this, only](const words& w) {
      calls.push_back({"get", w});
      const uint64_t address = uint64_t(w[1]) << 32 | w[0];
      if (address < only.base || address - only.base >= only.length) return 0x8000000eu;  // EFI_NOT_FOUND
      std::memcpy(Firmware32::at(w[2]), &only, sizeof(only));
      return 0u;
    });
    const uint32_t set = fw32.add_function([this](const words& w) {
      calls.push_back({"set-space", w});
      return 0u;
    });
    std::memcpy(table + 40, &get, 4);
    std::memcpy(table + 44, &set, 4);
    vorix::dxe_services_table = uint64_t(uintptr_t(table));
  }

  struct call {
    std::string what;
    words w;
  };
  std::vector<call> calls;
  Firmware fw;
};

#define REQUIRE_32BIT(fw32) \
  if (!(fw32).usable()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host"

TEST_F(VorixTextProtection32, AttributeProtocolGetsEachValueInTwoSlots) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  install_attribute_protocol(fw32, 0, 0);
  EFI_STATUS status = EFI_LOAD_ERROR;
  fw32.run_on_low_stack([&] { status = vorix::protect_kernel_text(0x1000000, 0x1a00000); });
  EXPECT_EQ(status, EFI_SUCCESS);
  const uint32_t self = Firmware32::address_of(vorix::memory_attribute_protocol);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "set");
  EXPECT_EQ(calls[0].w, (words{self, 0x1000000, 0, 0x1a00000, 0, 0x20000, 0, 0}));
  EXPECT_EQ(calls[1].what, "clear");
  EXPECT_EQ(calls[1].w, (words{self, 0x1000000, 0, 0x1a00000, 0, 0x4000, 0, 0}));
  EXPECT_TRUE(fw32.wide_arguments().empty());

  // A 32-bit error status comes back widened.
  calls.clear();
  install_attribute_protocol(fw32, 0, 0x80000003u);
  fw32.run_on_low_stack([&] { status = vorix::protect_kernel_text(0x1000000, 0x1000); });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_text_utf8(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_F(VorixTextProtection32, DxeDescriptorReadFromThe32BitLayout) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  // No-execute system memory in [20 MiB, 32 MiB), nothing after it: the
  // range's part in it.
  install_dxe(fw32, {0x1400000, 0xc00000, 0x2e00f, 0x4008, 2, 0x11111111, 0x22222222, 0});
  EFI_STATUS status = EFI_LOAD_ERROR;
  fw32.run_on_low_stack([&] { status = vorix::protect_kernel_text(0x1600000, 0x1a00000); });
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, "get");
  EXPECT_EQ(calls[0].w[0], 0x1600000u);
  EXPECT_EQ(calls[0].w[1], 0u);
  EXPECT_EQ(calls[1].what, "set-space");
  EXPECT_EQ(calls[1].w, (words{0x1600000, 0, 0xa00000, 0, 0x8, 0, 0, 0}));
  EXPECT_EQ(calls[2].what, "get") << "the walk goes on at the descriptor's end";
  EXPECT_EQ(calls[2].w[0], 0x2000000u);
  EXPECT_TRUE(fw32.wide_arguments().empty());
  EXPECT_EQ(fw.console_text_utf8(), "");
}

}  // namespace
