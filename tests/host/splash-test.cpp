// The splash picture over the fake graphics output (a screen of pixels that
// Blt fills, reads and writes) and console control: each bit depth decoded
// and placed centred, the background, refused headers, pictures that do
// not fit, failures on the way, and the console mode switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/console.h"
#include "boot/log.h"
#include "boot/splash.h"
#include "boot/util.h"
#include "fake-devices.h"
#include "fake-firmware.h"

// Compared by colour; found by argument lookup, so outside the unnamed namespace.
inline bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& b) {
  return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red;
}
inline std::ostream& operator<<(std::ostream& o, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& p) {
  return o << "{" << int(p.Blue) << "," << int(p.Green) << "," << int(p.Red) << "}";
}

namespace {

using bytes = std::vector<UINT8>;
using pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

void put32(bytes& b, size_t at, UINT32 v) { std::memcpy(&b[at], &v, 4); }
void put16(bytes& b, size_t at, UINT16 v) { std::memcpy(&b[at], &v, 2); }

// A BMP file: headers, palette, then the rows given (bottom row first),
// each padded to whole 32-bit words.
struct bmp_spec {
  bmp_spec(UINT32 w, UINT32 h, UINT16 b, std::vector<bytes> r, std::vector<pixel> p = {})
      : width(w), height(h), bits(b), rows(std::move(r)), palette(std::move(p)) {}
  UINT32 width, height;
  UINT16 bits;
  std::vector<bytes> rows;
  std::vector<pixel> palette;
  UINT32 info_size = 40;
  UINT32 compression = 0;
  UINT32 colours_used = 0;
  std::vector<UINT32> masks;  // red, green, blue[, alpha] at 54...
};

bytes bmp(const bmp_spec& s) {
  const size_t headers = 14 + s.info_size;
  const size_t offset = headers + 4 * s.palette.size();
  const size_t row_bytes = (size_t(s.width) * s.bits + 31) / 32 * 4;
  bytes b(offset, 0);
  b[0] = 'B', b[1] = 'M';
  put32(b, 10, UINT32(offset));
  put32(b, 14, s.info_size);
  put32(b, 18, s.width);
  put32(b, 22, s.height);
  put16(b, 26, 1);
  put16(b, 28, s.bits);
  put32(b, 30, s.compression);
  put32(b, 46, s.colours_used);
  for (size_t i = 0; i < s.masks.size(); i++) put32(b, 54 + 4 * i, s.masks[i]);
  for (size_t i = 0; i < s.palette.size(); i++) std::memcpy(&b[headers + 4 * i], &s.palette[i], 4);
  for (bytes row : s.rows) {
    row.resize(row_bytes, 0);
    b.insert(b.end(), row.begin(), row.end());
  }
  put32(b, 2, UINT32(b.size()));
  return b;
}


constexpr pixel kBlack = {0, 0, 0, 0};
constexpr pixel kGrey = {0xc0, 0xc0, 0xc0, 0};
constexpr pixel kRed = {0, 0, 0xff, 0}, kGreen = {0, 0xff, 0, 0}, kBlue = {0xff, 0, 0, 0};

class Splash : public ::testing::Test {
 protected:
  Splash() { gop_handle = gop.install(fw); }
  void SetUp() override { corvane::log_count = 0; }

  EFI_STATUS draw(const bytes& file, pixel background = kBlack) {
    return corvane::graphics_splash(file.data(), file.size(), background);
  }
  // The picture's pixel (px, py) (py = 0 the top row) as it is on screen,
  // for a picture of w x h.
  pixel at(UINT32 w, UINT32 h, UINT32 px, UINT32 py) {
    return gop.pixel((kWidth - w) / 2 + px, (kHeight - h) / 2 + py);
  }
  bool drawn() const {
    for (const auto& c : gop.blt_calls)
      if (c.operation == EfiBltBufferToVideo) return true;
    return false;
  }

  static constexpr UINT32 kWidth = 16, kHeight = 12;
  fake::Firmware fw;
  fake::Gop gop{{fake::gop_mode(kWidth, kHeight)}, 0, 0x80000000};
  EFI_HANDLE gop_handle = nullptr;
};

TEST_F(Splash, TwentyFourBitsCentredBottomRowFirst) {
  const bytes file = bmp({3, 2, 24, {{0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}});
  ASSERT_EQ(draw(file), EFI_SUCCESS);
  // The screen was filled with the background first, then the picture at
  // ((16 - 3) / 2, (12 - 2) / 2) = (6, 5).
  ASSERT_EQ(gop.blt_calls.size(), 3u);
  EXPECT_EQ(gop.blt_calls[0].operation, EfiBltVideoFill);
  EXPECT_EQ(gop.blt_calls[0].width, kWidth);
  EXPECT_EQ(gop.blt_calls[0].height, kHeight);
  EXPECT_EQ(gop.blt_calls[2].destination_x, 6u);
  EXPECT_EQ(gop.blt_calls[2].destination_y, 5u);
  EXPECT_EQ(gop.pixel(0, 0), kBlack);
  EXPECT_EQ(gop.pixel(15, 11), kBlack);
  EXPECT_EQ(at(3, 2, 0, 0), (pixel{1, 2, 3, 0}));  // the last row given is the top
  EXPECT_EQ(at(3, 2, 2, 0), (pixel{7, 8, 9, 0}));
  EXPECT_EQ(at(3, 2, 0, 1), kBlue);
  EXPECT_EQ(at(3, 2, 1, 1), kGreen);
  EXPECT_EQ(at(3, 2, 2, 1), kRed);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Splash, PaletteDepths) {
  const std::vector<pixel> two = {kRed, kBlue};
  // 1 bit, 9 pixels wide: two bytes a row, padded to four, MSB first.
  ASSERT_EQ(draw(bmp({9, 1, 1, {{0b10100000, 0b10000000}}, two})), EFI_SUCCESS);
  const pixel row1[9] = {kBlue, kRed, kBlue, kRed, kRed, kRed, kRed, kRed, kBlue};
  for (UINT32 x = 0; x < 9; x++) EXPECT_EQ(at(9, 1, x, 0), row1[x]) << x;

  // 4 bits, odd width: the last byte gives one pixel from its high half.
  const std::vector<pixel> sixteen = [] {
    std::vector<pixel> p(16, kBlack);
    p[1] = kRed, p[2] = kGreen, p[15] = kBlue;
    return p;
  }();
  ASSERT_EQ(draw(bmp({3, 1, 4, {{0x12, 0xf2}}, sixteen})), EFI_SUCCESS);
  EXPECT_EQ(at(3, 1, 0, 0), kRed);
  EXPECT_EQ(at(3, 1, 1, 0), kGreen);
  EXPECT_EQ(at(3, 1, 2, 0), kBlue);

  // 8 bits with a palette of three declared colours; index 5 lies beyond it
  // and keeps the background.
  bmp_spec eight{4, 1, 8, {{0, 1, 2, 5}}, {kRed, kGreen, kBlue}};
  eight.colours_used = 3;
  ASSERT_EQ(draw(bmp(eight), kGrey), EFI_SUCCESS);
  EXPECT_EQ(at(4, 1, 0, 0), kRed);
  EXPECT_EQ(at(4, 1, 2, 0), kBlue);
  EXPECT_EQ(at(4, 1, 3, 0), kGrey);

  // 8 bits without any palette: nothing is looked up, background stays.
  ASSERT_EQ(draw(bmp({2, 1, 8, {{0, 1}}}), kGrey), EFI_SUCCESS);
  EXPECT_EQ(at(2, 1, 0, 0), kGrey);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Splash, SixteenAndThirtyTwoBitChannels) {
  // 16 bits without masks: 5-5-5, 31 becomes 248.
  ASSERT_EQ(draw(bmp({2, 1, 16, {{0x00, 0x7c, 0x1f, 0x00}}})), EFI_SUCCESS);
  EXPECT_EQ(at(2, 1, 0, 0), (pixel{0, 0, 247, 0}));  // 248 blended at alpha 255
  EXPECT_EQ(at(2, 1, 1, 0), (pixel{247, 0, 0, 0}));

  // 16 bits with 5-6-5 bit-field masks in a 52-byte header.
  bmp_spec rgb565{1, 1, 16, {{0xe0, 0x07}}};
  rgb565.info_size = 52, rgb565.compression = 3, rgb565.masks = {0xf800, 0x07e0, 0x001f};
  ASSERT_EQ(draw(bmp(rgb565)), EFI_SUCCESS);
  EXPECT_EQ(at(1, 1, 0, 0), (pixel{0, 251, 0, 0}));  // 63 x 4 = 252, blended to 251

  // 32 bits, 40-byte header: 8-8-8, no alpha; 255 is drawn as 254.
  ASSERT_EQ(draw(bmp({1, 1, 32, {{0xff, 0x80, 0x00, 0x00}}})), EFI_SUCCESS);
  EXPECT_EQ(at(1, 1, 0, 0), (pixel{254, 127, 0, 0}));

  // 32 bits with an alpha mask: alpha 0 leaves the background.
  bmp_spec alpha{2, 1, 32, {{0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff}}};
  alpha.info_size = 56, alpha.compression = 3, alpha.masks = {0xff0000, 0xff00, 0xff, 0xff000000};
  ASSERT_EQ(draw(bmp(alpha), kGrey), EFI_SUCCESS);
  EXPECT_EQ(at(2, 1, 0, 0), (pixel{191, 191, 191, 0}));  // 192 x 255 / 256
  EXPECT_EQ(at(2, 1, 1, 0), (pixel{0, 0, 254, 0}));
}

TEST_F(Splash, RefusedHeadersDrawNothing) {
  const bytes good = bmp({2, 2, 24, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}});
  auto with = [&](auto change) {
    bytes b = good;
    change(b);
    return b;
  };
  bmp_spec gap{2, 1, 8, {{0, 1}}, {kRed, kGreen}};
  gap.colours_used = 3;  // three declared, two present
  bmp_spec zero_mask{1, 1, 32, {{0, 0, 0, 0}}};
  zero_mask.info_size = 52, zero_mask.compression = 3, zero_mask.masks = {0xff0000, 0, 0xff};
  const struct {
    const char* name;
    bytes file;
  } cases[] = {
      {"shorter than 54 bytes", bytes(good.begin(), good.begin() + 53)},
      {"no signature", with([](bytes& b) { b[1] = 'N'; })},
      {"file size one byte more than the section", with([](bytes& b) { put32(b, 2, UINT32(b.size() + 1)); })},
      {"file size one byte less than the section", with([](bytes& b) { put32(b, 2, UINT32(b.size() - 1)); })},
      {"pixel offset past the file", with([](bytes& b) { put32(b, 10, UINT32(b.size() + 1)); })},
      {"pixel offset inside the headers", with([](bytes& b) { put32(b, 10, 50); })},
      {"info header below 40 bytes", with([](bytes& b) { put32(b, 14, 12); })},
      {"info header larger than the file", with([](bytes& b) { put32(b, 14, 0xffffffff); })},
      {"2 bits per pixel", with([](bytes& b) { put16(b, 28, 2); })},
      {"compressed 24 bits", with([](bytes& b) { put32(b, 30, 3); })},
      {"run-length 8 bits", bmp([] {
         bmp_spec s{2, 1, 8, {{0, 1}}, {kRed, kGreen}};
         s.compression = 1;
         return s;
       }())},
      {"pixels past the file", with([](bytes& b) { put32(b, 22, 3); })},
      {"height of a top-down picture", with([](bytes& b) { put32(b, 22, UINT32(-2)); })},
      {"row bytes times height beyond 64 bits", with([](bytes& b) {
         put32(b, 18, 0xffffffff);
         put32(b, 22, 0xffffffff);
       })},
      {"width 0", with([](bytes& b) { put32(b, 18, 0); })},
      {"gap not four times the colours", bmp(gap)},
      {"24 bits with a gap but no colours declared", with([](bytes& b) {
         bytes extra(4, 0);
         b.insert(b.begin() + 54, extra.begin(), extra.end());
         put32(b, 2, UINT32(b.size()));
         put32(b, 10, 58);
       })},
      {"a mask without a set bit", bmp(zero_mask)},
  };
  corvane::log_count = 2;
  fake::ConsoleControl control;
  control.install(fw);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gop.blt_calls.clear();
    EXPECT_NE(draw(c.file), EFI_SUCCESS);
    EXPECT_TRUE(gop.blt_calls.empty());
  }
  // The console stayed as it was; no pause, nothing logged, nothing left.
  EXPECT_TRUE(control.set_mode_calls.empty());
  EXPECT_TRUE(fw.stalls().empty());
  EXPECT_EQ(fw.output_string_calls(), 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  corvane::log_count = 0;
}

TEST_F(Splash, PicturesAndTheScreensEdges) {
  // Exactly the screen's size: at (0, 0).
  std::vector<bytes> rows(kHeight, bytes(3 * kWidth, 0x40));
  ASSERT_EQ(draw(bmp({kWidth, kHeight, 24, rows})), EFI_SUCCESS);
  EXPECT_EQ(gop.blt_calls.back().destination_x, 0u);
  EXPECT_EQ(gop.blt_calls.back().destination_y, 0u);
  EXPECT_EQ(gop.pixel(15, 11), (pixel{0x40, 0x40, 0x40, 0}));

  // Wider or taller than the screen: not drawn, nothing allocated.
  for (const auto& [w, h] : std::vector<std::pair<UINT32, UINT32>>{{kWidth + 1, 1}, {1, kHeight + 1}}) {
    gop.blt_calls.clear();
    const size_t pool_calls_before = fw.live_pool_allocations();
    EXPECT_EQ(draw(bmp({w, h, 24, std::vector<bytes>(h, bytes(3 * w, 1))})), EFI_UNSUPPORTED);
    EXPECT_TRUE(gop.blt_calls.empty());
    EXPECT_EQ(fw.live_pool_allocations(), pool_calls_before);
  }
}

TEST_F(Splash, FailuresOnTheWayEndTheSplashQuietly) {
  const bytes file = bmp({2, 2, 24, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}});

  // No graphics output at all.
  fw.uninstall_protocol(gop_handle, efi_guid_v<EFI_GRAPHICS_OUTPUT_PROTOCOL>);
  EXPECT_EQ(draw(file), EFI_NOT_FOUND);
  gop.install(fw);

  // The fill fails: nothing else is tried.
  gop.blt_status = EFI_DEVICE_ERROR;
  gop.failing_operation = EfiBltVideoFill;
  EXPECT_EQ(draw(file), EFI_DEVICE_ERROR);
  EXPECT_EQ(gop.blt_calls.size(), 1u);

  // Reading the screen back fails: the buffer is freed, nothing drawn.
  gop.blt_calls.clear();
  gop.failing_operation = EfiBltVideoToBltBuffer;
  EXPECT_EQ(draw(file), EFI_DEVICE_ERROR);
  EXPECT_FALSE(drawn());
  gop.blt_status.reset();

  // No memory for the buffer: no halt, nothing drawn.
  gop.blt_calls.clear();
  fw.fail_allocate_pool(0);
  EXPECT_EQ(draw(file), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(drawn());

  // The console refuses graphics mode: nothing drawn.
  fake::ConsoleControl control;
  control.install(fw);
  control.set_mode_status = EFI_DEVICE_ERROR;
  gop.blt_calls.clear();
  EXPECT_EQ(draw(file), EFI_DEVICE_ERROR);
  EXPECT_FALSE(drawn());
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Splash, BackgroundByFirmwareVendor) {
  const bytes file = bmp({1, 1, 24, {{1, 2, 3}}});
  const struct {
    const char16_t* vendor;
    pixel background;
  } cases[] = {
      {u"Apple", kGrey},
      {u"apple", kGrey},
      {u"APPLE", kGrey},
      {u"Apple Inc.", kBlack},
      {u"EDK II", kBlack},
  };
  for (const auto& c : cases) {
    std::u16string vendor = c.vendor;
    fw.system_table()->FirmwareVendor = reinterpret_cast<CHAR16*>(vendor.data());
    corvane::display_splash(&fw.loaded_image(), file.data(), file.size());
    EXPECT_EQ(gop.pixel(0, 0), c.background) << std::string(vendor.begin(), vendor.end());
  }
}

TEST_F(Splash, ConsoleModeSwitch) {
  // No console control: nothing to switch.
  EXPECT_EQ(corvane::console_set_graphics_mode(true), EFI_SUCCESS);

  fake::ConsoleControl control;
  control.install(fw);

  // Already in the wanted mode: no pause, no SetMode.
  corvane::log_count = 3;
  EXPECT_EQ(corvane::console_set_graphics_mode(false), EFI_SUCCESS);
  EXPECT_TRUE(control.set_mode_calls.empty());
  EXPECT_TRUE(fw.stalls().empty());

  // A switch pauses for the messages logged first.
  EXPECT_EQ(corvane::console_set_graphics_mode(true), EFI_SUCCESS);
  ASSERT_EQ(control.set_mode_calls.size(), 1u);
  EXPECT_EQ(control.set_mode_calls[0], EfiConsoleControlScreenGraphics);
  ASSERT_EQ(fw.stalls().size(), 1u);
  EXPECT_EQ(fw.stalls()[0], 7'500'000u);
  EXPECT_EQ(corvane::log_count, 0u);

  EXPECT_EQ(corvane::console_set_graphics_mode(false), EFI_SUCCESS);
  EXPECT_EQ(control.mode, EfiConsoleControlScreenText);

  // Failures are returned.
  control.set_mode_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(corvane::console_set_graphics_mode(true), EFI_DEVICE_ERROR);
  control.get_mode_status = EFI_UNSUPPORTED;
  EXPECT_EQ(corvane::console_set_graphics_mode(true), EFI_UNSUPPORTED);
}

}  // namespace
