// The EFI stub's screen information against the fake firmware: which GOP
// is used, the mode that "video=efifb:" asks for, the pixel layouts, the
// mode listing with its wait, and the UGA fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/protocols/pci-io.h"
#include "efi/protocols/uga-draw.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "vorix/boot/boot-params.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/graphics.h"
#include "vorix/efi-stub/stub-options.h"

namespace {

using fake::Firmware;
using fake::gop_mode;
using vorix::screen_info_block;

constexpr EFI_PIXEL_BITMASK rgb565 = {0xf800, 0x07e0, 0x001f, 0};

struct uga_device {
  EFI_UGA_DRAW_PROTOCOL protocol{};
  UINT32 width, height;
  EFI_STATUS status = EFI_SUCCESS;
  static EFI_STATUS EFIAPI get_mode(EFI_UGA_DRAW_PROTOCOL* self, UINT32* w, UINT32* h, UINT32* depth, UINT32* refresh) {
    auto& u = *reinterpret_cast<uga_device*>(self);
    if (u.status != EFI_SUCCESS) return u.status;
    *w = u.width;
    *h = u.height;
    *depth = 24;
    *refresh = 60;
    return EFI_SUCCESS;
  }
  uga_device(UINT32 w, UINT32 h) : width(w), height(h) { protocol.GetMode = get_mode; }
};

class VorixEfiGraphics : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    vorix::stub_log_level = 7;
    vorix::efifb_request = {};
    page = std::make_unique<vorix::boot_parameter_page>();
    memset(page.get(), 0x5c, sizeof(*page));
  }
  void TearDown() override {
    vorix::efifb_request = {};
    vorix::firmware_system_table = nullptr;
  }

  const screen_info_block& describe() {
    vorix::describe_framebuffer(page.get());
    return page->screen_info;
  }
  std::string console() const { return fw.console_text_utf8(); }

  Firmware fw;
  std::unique_ptr<vorix::boot_parameter_page> page;
};

// ---- which protocol instance -----------------------------------------------------

TEST_F(VorixEfiGraphics, TheConsoleGopWinsElseTheFirstUsableOne) {
  fake::Gop blt_only({gop_mode(640, 480, PixelBltOnly)}, 0, 0x1000);
  fake::Gop first({gop_mode(800, 600)}, 0, 0x80000000);
  fake::Gop console_gop({gop_mode(1024, 768)}, 0, 0x90000000);
  blt_only.install(fw, true);  // drives the console, but cannot be described
  first.install(fw);
  EFI_HANDLE console_handle = console_gop.install(fw, false);
  EXPECT_EQ(describe().fb_base_low, 0x80000000u);

  static int marker;
  fw.install_protocol(console_handle, EFI_CONSOLE_OUT_DEVICE_GUID, &marker);
  const screen_info_block& b = describe();
  EXPECT_EQ(b.fb_base_low, 0x90000000u);
  EXPECT_EQ(b.fb_width, 1024);
  EXPECT_EQ(console(), "");
}

TEST_F(VorixEfiGraphics, WithoutAUsableGopUgaGivesTheResolution) {
  // No graphics at all: the block is zero.
  screen_info_block zero{};
  EXPECT_EQ(memcmp(&describe(), &zero, sizeof(zero)), 0);

  // Only a Blt-only GOP; two UGA devices, the second a PCI device.
  fake::Gop blt_only({gop_mode(640, 480, PixelBltOnly)}, 0, 0x1000);
  blt_only.install(fw);
  uga_device plain(800, 600), failing(1600, 1200), pci(1280, 1024);
  failing.status = EFI_DEVICE_ERROR;
  fw.install(nullptr, &plain.protocol);
  fw.install(nullptr, &failing.protocol);
  EFI_HANDLE pci_handle = fw.install(nullptr, &pci.protocol);
  static int pci_io;
  fw.install_protocol(pci_handle, efi_guid_v<EFI_PCI_IO_PROTOCOL>, &pci_io);
  const screen_info_block& b = describe();
  EXPECT_EQ(b.display_type, vorix::display_type_efi_fb);
  EXPECT_EQ(b.fb_width, 1280);
  EXPECT_EQ(b.fb_height, 1024);
  EXPECT_EQ(b.fb_depth, 32) << "the depth UGA reports is not used";
  EXPECT_EQ(b.red_shift, 16);
  EXPECT_EQ(b.blue_shift, 0);
  EXPECT_EQ(b.fb_base_low, 0u);
  EXPECT_EQ(b.fb_capabilities, 0u);

  // Without the PCI device the first one that answers.
  fw.uninstall_protocol(pci_handle, efi_guid_v<EFI_UGA_DRAW_PROTOCOL>);
  EXPECT_EQ(describe().fb_width, 800);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// ---- the block -----------------------------------------------------------------------

TEST_F(VorixEfiGraphics, PixelLayouts) {
  const struct {
    const char* what;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
    uint64_t base;
    uint8_t bits[4], shifts[4];
    uint16_t depth, line_length;
  } cases[] = {
      {"rgb", gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor, {}, 1056), 0x80000000, {8, 8, 8, 8},
       {0, 8, 16, 24}, 32, 4224},
      {"bgr above 4 GiB", gop_mode(800, 600), 0x120000000, {8, 8, 8, 8}, {16, 8, 0, 24}, 32, 3200},
      {"565", gop_mode(640, 480, PixelBitMask, rgb565, 640), 0xa0000000, {5, 6, 5, 0}, {11, 5, 0, 0}, 16, 1280},
      // The depth is the sum of the bit counts, not the span of the masks.
      {"green empty", gop_mode(640, 480, PixelBitMask, {0x00ff0000, 0, 0x000000ff, 0}, 640), 0xa0000000,
       {8, 0, 8, 0}, {16, 0, 0, 0}, 16, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Gop gop({c.mode}, 0, c.base);
    EFI_HANDLE handle = gop.install(fw);
    const screen_info_block& b = describe();
    EXPECT_EQ(b.display_type, 0x70);
    EXPECT_EQ(b.fb_width, c.mode.HorizontalResolution);
    EXPECT_EQ(b.fb_height, c.mode.VerticalResolution);
    EXPECT_EQ(b.fb_base_low, uint32_t(c.base));
    EXPECT_EQ(b.fb_base_high, uint32_t(c.base >> 32));
    EXPECT_EQ(b.fb_capabilities, (c.base >> 32) ? 3u : 1u);
    EXPECT_EQ(b.fb_pages, 1);
    const uint8_t bits[4] = {b.red_bits, b.green_bits, b.blue_bits, b.reserved_bits};
    const uint8_t shifts[4] = {b.red_shift, b.green_shift, b.blue_shift, b.reserved_shift};
    EXPECT_EQ(memcmp(bits, c.bits, 4), 0);
    EXPECT_EQ(memcmp(shifts, c.shifts, 4), 0);
    EXPECT_EQ(b.fb_depth, c.depth);
    EXPECT_EQ(b.fb_line_length, c.line_length);
    EXPECT_EQ(b.fb_size, uint32_t(c.line_length) * c.mode.VerticalResolution);
    EXPECT_EQ(b.cursor_x, 0) << "the rest of the block is zeroed";
    EXPECT_EQ(b.unused_3e[0], 0);
    fw.uninstall_protocol(handle, efi_guid_v<EFI_GRAPHICS_OUTPUT_PROTOCOL>);
  }
}

TEST_F(VorixEfiGraphics, DepthAndMaskArithmetic) {
  EXPECT_EQ(vorix::gop_mode_depth(PixelBitMask, 0xf800, 0x07e0, 0x001f, 0), 16);
  EXPECT_EQ(vorix::gop_mode_depth(PixelBitMask, 0x00ff0000, 0, 0x000000ff, 0), 24);
  EXPECT_EQ(vorix::gop_mode_depth(PixelBitMask, 0, 0, 0, 0), 0);
  EXPECT_EQ(vorix::gop_mode_depth(PixelBitMask, 0xff000000, 0, 0, 0x1), 32);
  EXPECT_EQ(vorix::gop_mode_depth(PixelRedGreenBlueReserved8BitPerColor, 1, 1, 1, 1), 32);
  EXPECT_EQ(vorix::gop_mode_depth(PixelBltOnly, 0, 0, 0, 0), 32);
  const struct {
    uint32_t mask;
    uint8_t shift, bits;
  } masks[] = {{0, 0, 0}, {0x1, 0, 1}, {0x80000000, 31, 1}, {0x07e0, 5, 6}, {0x0f0f0, 4, 12}, {~0u, 0, 32}};
  for (const auto& m : masks) {
    uint8_t shift = 99, bits = 99;
    vorix::mask_pos_and_size(m.mask, &shift, &bits);
    EXPECT_EQ(shift, m.shift) << std::hex << m.mask;
    EXPECT_EQ(bits, m.bits) << std::hex << m.mask;
  }
}

// ---- the mode choice -------------------------------------------------------------------

TEST_F(VorixEfiGraphics, ModeRequests) {
  const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes = {
      gop_mode(800, 600),                                       // 0
      gop_mode(1024, 768, PixelBitMask, rgb565),                // 1, the current one
      gop_mode(1024, 768),                                      // 2: same area, depth 32
      gop_mode(1280, 1024, PixelBltOnly),                       // 3: unusable
      gop_mode(640, 480, PixelRedGreenBlueReserved8BitPerColor), // 4
  };
  using R = vorix::efifb_request_record;
  const struct {
    const char* what;
    R request;
    std::vector<UINT32> failing_queries;
    std::vector<UINT32> set_modes;  // SetMode calls expected
    uint16_t width;
    const char* console;
  } cases[] = {
      {"none", {}, {}, {}, 1024, ""},
      {"mode 4", {vorix::efifb_request_mode, 4, 0, 0, 0}, {}, {4}, 640, ""},
      {"the current mode", {vorix::efifb_request_mode, 1, 0, 0, 0}, {}, {}, 1024, ""},
      {"mode 5 of 5", {vorix::efifb_request_mode, 5, 0, 0, 0}, {}, {}, 1024, "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"a mode that cannot be queried", {vorix::efifb_request_mode, 0, 0, 0, 0}, {0}, {}, 1024,
       "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"a Blt-only mode", {vorix::efifb_request_mode, 3, 0, 0, 0}, {}, {}, 1024, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"640x480", {vorix::efifb_request_resolution, 640, 480, vorix::efifb_format_any, 0}, {}, {4}, 640, ""},
      {"640x480-bgr", {vorix::efifb_request_resolution, 640, 480, vorix::efifb_format_bgr8, 0}, {}, {}, 1024,
       "EFI stub: ERROR: Couldn't find requested mode\r\n"},
      {"1024x768-32 is mode 2", {vorix::efifb_request_resolution, 1024, 768, vorix::efifb_format_any, 32}, {}, {2},
       1024, ""},
      {"1024x768 is the current mode", {vorix::efifb_request_resolution, 1024, 768, vorix::efifb_format_any, 0}, {},
       {}, 1024, ""},
      {"1280x1024 is Blt only", {vorix::efifb_request_resolution, 1280, 1024, vorix::efifb_format_any, 0}, {}, {},
       1024, "EFI stub: ERROR: Couldn't find requested mode\r\n"},
      {"auto: same area, greater depth", {vorix::efifb_request_auto, 0, 0, 0, 0}, {}, {2}, 1024, ""},
      {"auto: mode 2 cannot be queried", {vorix::efifb_request_auto, 0, 0, 0, 0}, {2}, {}, 1024, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fw.clear_console();
    fake::Gop gop(modes, 1, 0x80000000);
    for (UINT32 m : c.failing_queries) gop.failing_queries.insert(m);
    EFI_HANDLE handle = gop.install(fw);
    vorix::efifb_request = c.request;
    const screen_info_block& b = describe();
    EXPECT_EQ(gop.set_mode_calls, c.set_modes);
    EXPECT_EQ(b.fb_width, c.width);
    EXPECT_EQ(console(), c.console);
    EXPECT_EQ(fw.live_pool_allocations(), 0u) << "every mode information given back";
    fw.uninstall_protocol(handle, efi_guid_v<EFI_GRAPHICS_OUTPUT_PROTOCOL>);
  }
}

TEST_F(VorixEfiGraphics, AutoKeepsTheCurrentModeOnATie) {
  fake::Gop gop({gop_mode(800, 600), gop_mode(1024, 768), gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)},
                1, 0x80000000);
  gop.install(fw);
  vorix::efifb_request = {vorix::efifb_request_auto, 0, 0, 0, 0};
  describe();
  EXPECT_TRUE(gop.set_mode_calls.empty());
}

TEST_F(VorixEfiGraphics, AFailedSetModeDescribesTheModeInForce) {
  fake::Gop gop({gop_mode(800, 600), gop_mode(1024, 768)}, 1, 0x80000000);
  gop.set_mode_status = EFI_DEVICE_ERROR;
  gop.install(fw);
  vorix::efifb_request = {vorix::efifb_request_mode, 0, 0, 0, 0};
  EXPECT_EQ(describe().fb_width, 1024);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
}

// ---- the listing -----------------------------------------------------------------------

TEST_F(VorixEfiGraphics, ListingShowsEveryModeAndWaitsForAKeyOrTenSeconds) {
  fake::Gop gop({gop_mode(800, 600, PixelRedGreenBlueReserved8BitPerColor), gop_mode(1024, 768, PixelBitMask, rgb565),
                 gop_mode(1280, 1024, PixelBltOnly), gop_mode(1600, 1200, PixelFormatMax)},
                0, 0x80000000);
  gop.failing_queries.insert(3);
  gop.install(fw);
  vorix::efifb_request = {vorix::efifb_request_list, 0, 0, 0, 0};
  describe();
  EXPECT_EQ(console(),
            "Available graphics modes are 0-3\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0 * : Resolution 800x600-rgb\r\n"
            "Mode   1   : Resolution 1024x768-16\r\n"
            "Mode   2  -: Resolution 1280x1024-blt\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n");
  EXPECT_TRUE(gop.set_mode_calls.empty());
  ASSERT_EQ(fw.set_timer_calls().size(), 1u);
  EXPECT_EQ(fw.set_timer_calls()[0].type, TimerRelative);
  EXPECT_EQ(fw.set_timer_calls()[0].trigger_time, 100'000'000u) << "10 s in 100 ns units";
  EXPECT_EQ(fw.open_events(), 0u);
  EXPECT_TRUE(fw.stalls().empty());

  // A key ends the wait at once.
  EFI_INPUT_KEY key{0, u'x'};
  fw.queue_key(key);
  EFI_INPUT_KEY got{};
  EXPECT_EQ(vorix::await_key_or_timeout(10'000'000, &got), EFI_SUCCESS);
  EXPECT_EQ(got.UnicodeChar, u'x');
  EXPECT_EQ(vorix::await_key_or_timeout(10'000'000, &got), EFI_TIMEOUT);
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(VorixEfiGraphics, AWaitThatCannotBeSetUpStallsInstead) {
  fake::Gop gop({gop_mode(800, 600)}, 0, 0x80000000);
  gop.install(fw);
  vorix::efifb_request = {vorix::efifb_request_list, 0, 0, 0, 0};
  fw.fail_event_service("WaitForEvent", EFI_DEVICE_ERROR);
  describe();
  const std::string text = console();
  EXPECT_NE(text.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"), std::string::npos);
  EXPECT_EQ(fw.stalls(), std::vector<UINTN>{10'000'000});
  EXPECT_EQ(fw.open_events(), 0u) << "the timer is closed after a failed wait";

  EFI_INPUT_KEY key;
  fw.fail_event_service("CreateEvent", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vorix::await_key_or_timeout(1, &key), EFI_OUT_OF_RESOURCES);
  fw.remove_con_in();
  EXPECT_EQ(vorix::await_key_or_timeout(1, &key), EFI_UNSUPPORTED);
}

}  // namespace
