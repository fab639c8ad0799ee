// The splash picture: BMP header checks, decoding of every bit depth into a
// Blt buffer and drawing it centred. The BMP comes from the image, so each
// field is checked before it is used, all size arithmetic runs in 64 bits,
// and nothing is allocated before the picture is known to fit the screen.
#include "boot/splash.h"

#include "boot/console.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

namespace {

// File and info header fields, as offsets from the start of the file.
constexpr size_t BMP_FILE_SIZE = 2;
constexpr size_t BMP_PIXEL_OFFSET = 10;
constexpr size_t BMP_INFO_SIZE = 14;
constexpr size_t BMP_WIDTH = 18;
constexpr size_t BMP_HEIGHT = 22;
constexpr size_t BMP_BITS = 28;
constexpr size_t BMP_COMPRESSION = 30;
constexpr size_t BMP_COLOURS_USED = 46;
constexpr size_t BMP_RED_MASK = 54;
constexpr size_t BMP_GREEN_MASK = 58;
constexpr size_t BMP_BLUE_MASK = 62;
constexpr size_t BMP_ALPHA_MASK = 66;

constexpr size_t BMP_FILE_HEADER_SIZE = 14;
constexpr size_t BMP_MIN_SIZE = 54;
constexpr UINT32 BMP_MIN_INFO_SIZE = 40;
constexpr UINT32 BMP_INFO_SIZE_WITH_MASKS = 52;
constexpr UINT32 BMP_INFO_SIZE_WITH_ALPHA = 56;
constexpr UINT32 BMP_COMPRESSION_NONE = 0;
constexpr UINT32 BMP_COMPRESSION_BITFIELDS = 3;

constexpr UINT64 MAX_IMAGE_BYTES = 64 * 1024 * 1024;

template <typename T>
T read_le(const UINT8* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

// One colour channel of a 16- or 32-bit pixel.
struct channel {
  UINT32 mask;
  UINT32 shift;
  UINT32 scale;

  UINT8 value(UINT32 pixel) const { return UINT8(((pixel & mask) >> shift) * scale); }
};

// A mask without a set bit has no scale: such a picture is refused.
bool channel_from_mask(UINT32 mask, channel* ret) {
  if (mask == 0) return false;
  const UINT64 levels = (UINT64(1) << __builtin_popcount(mask)) - 1;
  *ret = {mask, UINT32(__builtin_ctz(mask)), UINT32(255 / levels)};
  return true;
}

struct bmp_picture {
  UINT32 width, height;
  UINT16 bits;
  const UINT8* pixels;  // the bottom row
  UINT64 row_bytes;
  const UINT8* palette;  // entries of {blue, green, red, reserved}
  UINT64 palette_entries;
  channel red, green, blue, alpha;
  bool has_alpha;
};

bool bmp_parse(const UINT8* file, size_t size, bmp_picture* ret) {
  if (size < BMP_MIN_SIZE || file[0] != 'B' || file[1] != 'M') return false;
  const UINT32 file_size = read_le<UINT32>(file + BMP_FILE_SIZE);
  const UINT32 pixel_offset = read_le<UINT32>(file + BMP_PIXEL_OFFSET);
  const UINT32 info_size = read_le<UINT32>(file + BMP_INFO_SIZE);
  if (file_size != size || pixel_offset > file_size || info_size < BMP_MIN_INFO_SIZE) return false;

  bmp_picture p = {};
  p.width = read_le<UINT32>(file + BMP_WIDTH);
  p.height = read_le<UINT32>(file + BMP_HEIGHT);
  p.bits = read_le<UINT16>(file + BMP_BITS);
  const UINT32 compression = read_le<UINT32>(file + BMP_COMPRESSION);
  switch (p.bits) {
    case 1:
    case 4:
    case 8:
    case 24:
      if (compression != BMP_COMPRESSION_NONE) return false;
      break;
    case 16:
    case 32:
      if (compression != BMP_COMPRESSION_NONE && compression != BMP_COMPRESSION_BITFIELDS) return false;
      break;
    default:
      return false;
  }
  if (p.width == 0 || p.height == 0) return false;

  // Rows of whole 32-bit words; an image that does not fit in 64 bits, in
  // the bytes after the pixel offset or in 64 MiB is refused.
  const UINT64 row_bits = UINT64(p.width) * p.bits;
  p.row_bytes = (row_bits + 31) / 32 * 4;
  UINT64 image_bytes;
  if (__builtin_mul_overflow(p.row_bytes, UINT64(p.height), &image_bytes)) return false;
  const UINT64 available = UINT64(file_size) - pixel_offset;
  if (image_bytes > (available < MAX_IMAGE_BYTES ? available : MAX_IMAGE_BYTES)) return false;

  // Between the headers and the pixels there is the palette, exactly.
  const UINT64 headers_end = BMP_FILE_HEADER_SIZE + UINT64(info_size);
  if (pixel_offset < headers_end) return false;
  const UINT64 gap = pixel_offset - headers_end;
  if (gap > 0) {
    UINT64 colours = read_le<UINT32>(file + BMP_COLOURS_USED);
    if (colours == 0 && p.bits <= 8) colours = UINT64(1) << p.bits;
    if (gap != 4 * colours) return false;
    p.palette = file + headers_end;
    p.palette_entries = colours;
  }

  if (p.bits == 16 || p.bits == 32) {
    // The masks lie inside the info header, which lies inside the file.
    if (info_size >= BMP_INFO_SIZE_WITH_MASKS) {
      if (!channel_from_mask(read_le<UINT32>(file + BMP_RED_MASK), &p.red) ||
          !channel_from_mask(read_le<UINT32>(file + BMP_GREEN_MASK), &p.green) ||
          !channel_from_mask(read_le<UINT32>(file + BMP_BLUE_MASK), &p.blue))
        return false;
    } else if (p.bits == 16) {
      p.red = {0x7c00, 10, 8}, p.green = {0x3e0, 5, 8}, p.blue = {0x1f, 0, 8};
    } else {
      p.red = {0xff0000, 16, 1}, p.green = {0xff00, 8, 1}, p.blue = {0xff, 0, 1};
    }
    if (info_size >= BMP_INFO_SIZE_WITH_ALPHA) p.has_alpha = channel_from_mask(read_le<UINT32>(file + BMP_ALPHA_MASK), &p.alpha);
  }

  p.pixels = file + pixel_offset;
  *ret = p;
  return true;
}

// Sets a pixel from palette entry index; an index beyond the palette
// present leaves the background that was read from the screen.
void set_from_palette(const bmp_picture& p, UINT64 index, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* out) {
  if (index >= p.palette_entries) return;
  const UINT8* e = p.palette + 4 * index;
  out->Blue = e[0];
  out->Green = e[1];
  out->Red = e[2];
}

UINT8 blend(UINT8 old, UINT8 colour, UINT32 a) { return UINT8((UINT32(old) * (255 - a) + UINT32(colour) * a) / 256); }

void bmp_decode(const bmp_picture& p, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer) {
  for (UINT64 r = 0; r < p.height; r++) {
    const UINT8* row = p.pixels + r * p.row_bytes;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* out = buffer + (p.height - 1 - r) * UINT64(p.width);
    for (UINT64 x = 0; x < p.width; x++, out++) {
      switch (p.bits) {
        case 1:
          set_from_palette(p, (row[x / 8] >> (7 - x % 8)) & 1, out);
          break;
        case 4:
          set_from_palette(p, (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xf, out);
          break;
        case 8:
          set_from_palette(p, row[x], out);
          break;
        case 24:
          out->Blue = row[3 * x];
          out->Green = row[3 * x + 1];
          out->Red = row[3 * x + 2];
          break;
        default: {
          const UINT32 pixel = p.bits == 16 ? read_le<UINT16>(row + 2 * x) : read_le<UINT32>(row + 4 * x);
          const UINT32 a = p.has_alpha ? p.alpha.value(pixel) : 255;
          out->Blue = blend(out->Blue, p.blue.value(pixel), a);
          out->Green = blend(out->Green, p.green.value(pixel), a);
          out->Red = blend(out->Red, p.red.value(pixel), a);
          break;
        }
      }
    }
  }
}

}  // namespace

EFI_STATUS graphics_splash(const void* content, size_t size, EFI_GRAPHICS_OUTPUT_BLT_PIXEL background) {
  STUB_ASSERT(content);

  EFI_GUID gop_guid = efi_guid_v<EFI_GRAPHICS_OUTPUT_PROTOCOL>;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  EFI_STATUS err = BS->LocateProtocol(&gop_guid, nullptr, reinterpret_cast<void**>(&gop));
  if (err != EFI_SUCCESS) return err;
  if (!gop || !gop->Mode || !gop->Mode->Info) return EFI_UNSUPPORTED;

  bmp_picture p;
  if (!bmp_parse(static_cast<const UINT8*>(content), size, &p)) return EFI_UNSUPPORTED;

  // A picture larger than the screen is not drawn: its buffer is then
  // bounded by the screen, and the firmware is never asked for a rectangle
  // past the screen's edge.
  const UINT32 screen_width = gop->Mode->Info->HorizontalResolution;
  const UINT32 screen_height = gop->Mode->Info->VerticalResolution;
  if (p.width > screen_width || p.height > screen_height) return EFI_UNSUPPORTED;
  const UINTN x = (screen_width - p.width) / 2, y = (screen_height - p.height) / 2;

  err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, screen_width, screen_height, 0);
  if (err != EFI_SUCCESS) return err;

  // Not xmalloc: a picture the firmware has no memory for must not halt the boot.
  const UINT64 buffer_size = UINT64(p.width) * p.height * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  void* memory = nullptr;
  err = BS->AllocatePool(EfiLoaderData, UINTN(buffer_size), &memory);
  if (err != EFI_SUCCESS) return err;
  if (!memory) return EFI_OUT_OF_RESOURCES;
  auto* buffer = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(memory);

  // The buffer starts out as the background that is on the screen there.
  err = gop->Blt(gop, buffer, EfiBltVideoToBltBuffer, x, y, 0, 0, p.width, p.height, 0);
  if (err == EFI_SUCCESS) {
    bmp_decode(p, buffer);
    err = console_set_graphics_mode(true);
    if (err == EFI_SUCCESS) (void)gop->Blt(gop, buffer, EfiBltBufferToVideo, 0, 0, x, y, p.width, p.height, 0);
  }
  (void)BS->FreePool(memory);
  return err;
}

void display_splash(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const void* content, size_t content_size) {
  STUB_ASSERT(loaded_image);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = {0, 0, 0, 0};
  if (str16_compare_nocase(ST->FirmwareVendor, u"Apple") == 0) background = {0xc0, 0xc0, 0xc0, 0};
  (void)graphics_splash(content, content_size, background);
}

}  // namespace corvane
