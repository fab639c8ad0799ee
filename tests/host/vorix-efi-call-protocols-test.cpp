// The periphery's wrappers of the firmware call layer on their 32-bit
// route (vorix-efi-firmware-32.h): runtime services, handle buffers of
// 4-byte handles, event arrays, 64-bit values in two slots, and the 32-bit
// layouts of the protocols the periphery calls or reads.
#include <gtest/gtest.h>

#include <cstring>

#include "efi/protocols/pci-io.h"
#include "fake-firmware.h"
#include "vorix-efi-firmware-32.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"

namespace {

using fake::Firmware;
using vorix_test::Firmware32;

// Function addresses of the runtime services table and of protocols, told
// apart from the boot services by their offset from the marker.
constexpr uint32_t runtime_marker = Firmware32::function_marker + 0x800;
// A recorded slot is the called function's distance from function_marker. Open, stored below as
// protocol_marker + 8, therefore shows up as slot 0xc08, and the PCI configuration read at 24 as
// slot 0xc18.
constexpr uint32_t protocol_marker = Firmware32::function_marker + 0xc00;

// The stub's globals point at the fake firmware for the length of one test. Two pages hold what
// the 32-bit side has to reach: the first takes arguments and protocol structures, the second the
// runtime services table.
class VorixEfiCallProtocols32 : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &low_page), EFI_SUCCESS);
    memset(low(0), 0, 2 * EFI_PAGE_SIZE);
  }
  void TearDown() override {
    fw.boot_services()->FreePages(low_page, 2);
    vorix::firmware_system_table = nullptr;
  }

  // Tests pass low(offset) to a wrapper and expect low_address(offset) in the recorded word; both
  // name the same byte of the allocated pages.
  template <typename T = uint8_t>
  T* low(size_t offset) {
    return reinterpret_cast<T*>(uintptr_t(low_page + offset));
  }
  uint32_t low_address(size_t offset) const { return uint32_t(low_page + offset); }
  void put32(size_t offset, uint32_t value) { memcpy(low(offset), &value, 4); }

  // A runtime services table in the second page, every slot marked.
  void install_runtime_services() {
    // The table header takes 24 bytes and 4-byte function pointers follow it. GetVariable is the
    // seventh of them, at 24 + 6 * 4 = 48, so a call through it is recorded as slot 0x800 + 48 =
    // 0x830.
    for (size_t slot = sizeof(EFI_TABLE_HEADER); slot + 4 <= 0x100; slot += 4)
      put32(EFI_PAGE_SIZE + slot, runtime_marker + uint32_t(slot));
    table().RuntimeServices = low_address(EFI_PAGE_SIZE);
  }
  // SetUp leaves the global at the fake's own table, so the cast to the 32-bit layout is meant for
  // use after a test has built its Firmware32.
  static vorix::efi_system_table_32& table() {
    return *static_cast<vorix::efi_system_table_32*>(vorix::firmware_system_table);
  }

  Firmware fw;
  EFI_PHYSICAL_ADDRESS low_page = 0;
};

// This has to be used in the test body itself, because GTEST_SKIP returns from the function it is
// written in.
#define REQUIRE_32BIT(fw32) \
  if (!(fw32).usable()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host"

TEST_F(VorixEfiCallProtocols32, HandleBuffersHoldFourByteHandles) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  // The size pointer is LocateHandle's fourth argument. Four bytes are stored through it, as
  // 32-bit firmware would do, so the caller's upper four bytes stay as the wrapper left them.
  fw32.answer = [](const Firmware32::call& c) {
    const uint32_t size = 12;
    memcpy(reinterpret_cast<void*>(uintptr_t(c.words[3])), &size, 4);
    return 0x80000005u;  // EFI_BUFFER_TOO_SMALL
  };
  // The upper half starts as garbage. If the wrapper did not clear it before the call, the result
  // would read 0xdead00000000000c instead of 12.
  auto* size = low<UINTN>(0x10);
  *size = 0xdead000000000000ull;
  EXPECT_EQ(vorix::efi_locate_handle_by_protocol(low<EFI_GUID>(0x40), size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(*size, 12u);
  ASSERT_EQ(fw32.calls().size(), 1u);
  const auto& c = fw32.calls()[0];
  EXPECT_EQ(c.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, LocateHandle)));
  EXPECT_EQ(c.words[0], uint32_t(ByProtocol));
  EXPECT_EQ(c.words[1], low_address(0x40));
  EXPECT_EQ(c.words[2], 0u);
  EXPECT_EQ(c.words[3], low_address(0x10));

  // A buffer of 12 bytes holds three 4-byte handles, where 8-byte handles would give one. Index 2
  // must likewise step by 4 bytes to reach 0x300.
  EXPECT_EQ(vorix::efi_handle_count(12), 3u);
  const uint32_t handles[3] = {0x100, 0x200, 0x300};
  EXPECT_EQ(uintptr_t(vorix::efi_handle_at(handles, 2)), 0x300u);
}

TEST_F(VorixEfiCallProtocols32, EventsTimersAndVariables) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  install_runtime_services();
  uint32_t events_seen[2] = {};
  // The events are copied while the call is running, since the array that the wrapper passes need
  // not outlive the wrapper.
  fw32.answer = [&](const Firmware32::call& c) {
    if (c.slot == fw32.slot_of(offsetof(EFI_BOOT_SERVICES, WaitForEvent)))
      memcpy(events_seen, Firmware32::stack_word<uint32_t>(c.words[1]), sizeof(events_seen));
    return 0u;
  };
  EXPECT_EQ(vorix::efi_set_timer(reinterpret_cast<EFI_EVENT>(uintptr_t(0x55)), TimerRelative, 0x123456789ull),
            EFI_SUCCESS);
  auto* index = low<UINTN>(0x20);
  EXPECT_EQ(vorix::efi_wait_for_either(reinterpret_cast<EFI_EVENT>(uintptr_t(0x66)),
                                       reinterpret_cast<EFI_EVENT>(uintptr_t(0x77)), index),
            EFI_SUCCESS);
  // GetVariable reads this size as the room available and writes it as the result, so the wrapper
  // has to keep the low half, 0x10, and may clear just the upper one.
  auto* data_size = low<UINTN>(0x28);
  *data_size = 0xffffffff00000010ull;
  EXPECT_EQ(vorix::efi_get_variable(low<char16_t>(0x100), low<EFI_GUID>(0x140), low<uint32_t>(0x30), data_size,
                                    low(0x200)),
            EFI_SUCCESS);
  EXPECT_EQ(vorix::efi_set_variable(low<char16_t>(0x100), low<EFI_GUID>(0x140), 0, 0, nullptr), EFI_SUCCESS);

  ASSERT_EQ(fw32.calls().size(), 4u);
  const auto& timer = fw32.calls()[0];
  EXPECT_EQ(timer.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, SetTimer)));
  EXPECT_EQ(timer.words[0], 0x55u);
  EXPECT_EQ(timer.words[1], uint32_t(TimerRelative));
  EXPECT_EQ(timer.words[2], 0x23456789u);
  EXPECT_EQ(timer.words[3], 0x1u);
  const auto& wait = fw32.calls()[1];
  EXPECT_EQ(wait.words[0], 2u);
  EXPECT_EQ(events_seen[0], 0x66u) << "an array of 4-byte events";
  EXPECT_EQ(events_seen[1], 0x77u);
  EXPECT_EQ(wait.words[2], low_address(0x20));
  const auto& get = fw32.calls()[2];
  // The boot services conversion also fits this table, because both have a 24-byte header followed
  // by pointers: offset 72 in the 64-bit table becomes 24 + (72 - 24) / 2 = 48.
  EXPECT_EQ(get.slot, 0x800 + vorix::boot_service_slot_32(offsetof(EFI_RUNTIME_SERVICES, GetVariable)));
  EXPECT_EQ(get.words[3], low_address(0x28));
  EXPECT_EQ(*data_size, 0x10u) << "the size keeps its low half only";
  const auto& set = fw32.calls()[3];
  EXPECT_EQ(set.slot, 0x800 + vorix::boot_service_slot_32(offsetof(EFI_RUNTIME_SERVICES, SetVariable)));
  EXPECT_EQ(set.words[2], 0u);
  EXPECT_EQ(set.words[3], 0u);
}

TEST_F(VorixEfiCallProtocols32, ProtocolsInTheir32BitLayout) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.answer = [](const Firmware32::call&) { return 0u; };
  // A file: UINT64 Revision, then Open at 8, Read at 20.
  put32(0x200 + 8, protocol_marker + 8);
  put32(0x200 + 20, protocol_marker + 20);
  auto* file = low<void*>(0x50);
  EXPECT_EQ(vorix::efi_file_open(low(0x200), file, low<char16_t>(0x300), 0x8000000000000001ull), EFI_SUCCESS);
  // A PCI function: configuration reads at 24, GetLocation at 56.
  put32(0x400 + 24, protocol_marker + 24);
  // This variable is on the host's stack, whose address may not fit 32 bits, so the checks below
  // leave the buffer's word out.
  uint16_t value = 0;
  EXPECT_EQ(vorix::efi_pci_read_16(low(0x400), 0x0a, &value), EFI_SUCCESS);

  ASSERT_EQ(fw32.calls().size(), 2u);
  const auto& open = fw32.calls()[0];
  EXPECT_EQ(open.slot, 0xc08u);
  EXPECT_EQ(open.words[0], low_address(0x200));
  EXPECT_EQ(open.words[1], low_address(0x50));
  EXPECT_EQ(open.words[3], 1u) << "the mode's low half";
  EXPECT_EQ(open.words[4], 0x80000000u) << "and its high half";
  EXPECT_EQ(open.words[5], 0u);
  const auto& read = fw32.calls()[1];
  EXPECT_EQ(read.slot, 0xc18u);
  EXPECT_EQ(read.words[1], uint32_t(EfiPciIoWidthUint16));
  EXPECT_EQ(read.words[2], 0x0au);
  EXPECT_EQ(read.words[3], 1u);

  // Fields read, not called: a GOP's Mode (pointer at 12) with its 8-byte
  // frame buffer base at 16, and a PCI function's ROM (UINT64 size at 72,
  // image pointer at 80).
  fw32.answer = nullptr;
  // The count is compared again at the end, which shows that both readers took their values from
  // memory without a firmware call.
  const size_t before = fw32.calls().size();
  put32(0x500 + 12, low_address(0x540));
  put32(0x540 + 0, 4);                 // MaxMode
  put32(0x540 + 4, 2);                 // Mode
  put32(0x540 + 8, low_address(0x580));  // Info
  // The base lies above 4 GiB, so a reader that took just 4 bytes of the field would return
  // 0x23456000.
  const uint64_t base = 0x123456000ull;
  memcpy(low(0x540 + 16), &base, 8);
  const vorix::gop_mode_state mode = vorix::efi_gop_mode(low(0x500));
  EXPECT_EQ(mode.max_mode, 4u);
  EXPECT_EQ(mode.mode, 2u);
  EXPECT_EQ(static_cast<const void*>(mode.info), low(0x580));
  EXPECT_EQ(mode.frame_buffer_base, base);
  const uint64_t rom_size = 0x10000;
  memcpy(low(0x600 + 72), &rom_size, 8);
  put32(0x600 + 80, low_address(0x700));
  uint64_t size = 0;
  const void* image = nullptr;
  vorix::efi_pci_rom(low(0x600), &size, &image);
  EXPECT_EQ(size, rom_size);
  EXPECT_EQ(image, low(0x700));
  EXPECT_EQ(fw32.calls().size(), before);
}

}  // namespace
