// The screen information from the firmware's graphics protocols.
#include "vorix/efi-stub/graphics.h"

#include "efi/protocols/graphics-output.h"
#include "efi/protocols/pci-io.h"
#include "efi/protocols/uga-draw.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/handle-list.h"
#include "vorix/efi-stub/stub-options.h"

namespace vorix {

namespace {

constexpr EFI_GUID gop_guid = efi_guid_v<EFI_GRAPHICS_OUTPUT_PROTOCOL>;
constexpr EFI_GUID uga_guid = efi_guid_v<EFI_UGA_DRAW_PROTOCOL>;
constexpr EFI_GUID pci_io_guid = efi_guid_v<EFI_PCI_IO_PROTOCOL>;

constexpr uint64_t list_wait_microseconds = 10'000'000;

// The highest pixel format this stub can describe.
constexpr uint32_t last_usable_format = PixelBitMask;

uint8_t mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  const EFI_PIXEL_BITMASK& m = info.PixelInformation;
  return gop_mode_depth(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask);
}

// QueryMode, the firmware's buffer given back at once.
EFI_STATUS query_mode(void* gop, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* out) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  const EFI_STATUS status = efi_gop_query_mode(gop, mode, &size, &info);
  if (efi_is_error(status)) return status;
  memset(out, 0, sizeof(*out));
  memcpy(out, info, size < sizeof(*out) ? size : sizeof(*out));
  efi_free_pool(info);
  return EFI_SUCCESS;
}

// ---- the mode choice ----

uint32_t mode_from_number(void* gop, const gop_mode_state& state) {
  const uint32_t wanted = efifb_request.mode_or_width;
  if (wanted == state.mode) return state.mode;
  if (wanted >= state.max_mode) {
    stub_log(LOG_ERROR "ERROR: Requested mode is invalid\n");
    return state.mode;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  if (efi_is_error(query_mode(gop, wanted, &info))) {
    stub_log(LOG_ERROR "ERROR: Couldn't get mode information\n");
    return state.mode;
  }
  if (info.PixelFormat > last_usable_format) {
    stub_log(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return state.mode;
  }
  return wanted;
}

bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  const efifb_request_record& r = efifb_request;
  return info.HorizontalResolution == r.mode_or_width && info.VerticalResolution == r.height &&
         (r.pixel_format == efifb_format_any || int32_t(info.PixelFormat) == r.pixel_format) &&
         (r.depth == 0 || mode_depth(info) == r.depth);
}

// Calls visit (number, info) for every mode but the current one whose
// QueryMode succeeds and whose pixel format is usable, in order, until it
// returns true.
template <typename F>
void for_other_usable_modes(void* gop, const gop_mode_state& state, F&& visit) {
  for (uint32_t m = 0; m < state.max_mode; m++) {
    if (m == state.mode) continue;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (efi_is_error(query_mode(gop, m, &info)) || info.PixelFormat > last_usable_format) continue;
    if (visit(m, info)) return;
  }
}

uint32_t mode_from_resolution(void* gop, const gop_mode_state& state) {
  if (matches_resolution(*state.info)) return state.mode;
  uint32_t chosen = state.mode;
  bool found = false;
  for_other_usable_modes(gop, state, [&](uint32_t m, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
    if (!matches_resolution(info)) return false;
    chosen = m;
    found = true;
    return true;
  });
  if (!found) stub_log(LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return chosen;
}

uint32_t mode_with_largest_area(void* gop, const gop_mode_state& state) {
  uint32_t best = state.mode;
  uint32_t best_area = state.info->HorizontalResolution * state.info->VerticalResolution;
  uint8_t best_depth = mode_depth(*state.info);
  for_other_usable_modes(gop, state, [&](uint32_t m, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
    const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    const uint8_t depth = mode_depth(info);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = m;
      best_area = area;
      best_depth = depth;
    }
    return false;
  });
  return best;
}

void list_modes(void* gop, const gop_mode_state& state) {
  stub_log("Available graphics modes are 0-%u\n", state.max_mode - 1);
  con_out_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t m = 0; m < state.max_mode; m++) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (efi_is_error(query_mode(gop, m, &info))) continue;
    const uint32_t f = info.PixelFormat;
    const char* format = f == PixelRedGreenBlueReserved8BitPerColor   ? "rgb"
                         : f == PixelBlueGreenRedReserved8BitPerColor ? "bgr"
                         : f == PixelBitMask                          ? ""
                         : f == PixelBltOnly                          ? "blt"
                                                                      : "xxx";
    const uint8_t depth = f == PixelBitMask ? mode_depth(info) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == state.mode ? '*' : ' ',
             info.PixelFormat > last_usable_format ? '-' : ' ', info.HorizontalResolution, info.VerticalResolution,
             format, depth);
  }
  con_out_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = await_key_or_timeout(list_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_stall(list_wait_microseconds);
  }
}

uint32_t choose_mode(void* gop, const gop_mode_state& state) {
  const uint32_t kind = efifb_request.request_kind;
  if (kind == efifb_request_mode) return mode_from_number(gop, state);
  if (kind == efifb_request_resolution) return mode_from_resolution(gop, state);
  if (kind == efifb_request_auto) return mode_with_largest_area(gop, state);
  if (kind == efifb_request_list) list_modes(gop, state);
  return state.mode;
}

// ---- the block ----

void set_colours(screen_info_block* block, uint8_t red_shift, uint8_t blue_shift) {
  block->red_bits = block->green_bits = block->blue_bits = block->reserved_bits = 8;
  block->red_shift = red_shift;
  block->green_shift = 8;
  block->blue_shift = blue_shift;
  block->reserved_shift = 24;
}

void fill_from_mode(screen_info_block* block, const gop_mode_state& state) {
  if (!state.info) return;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *state.info;
  block->display_type = display_type_efi_fb;
  block->fb_width = uint16_t(info.HorizontalResolution);
  block->fb_height = uint16_t(info.VerticalResolution);
  block->fb_base_low = uint32_t(state.frame_buffer_base);
  block->fb_base_high = uint32_t(state.frame_buffer_base >> 32);
  if (block->fb_base_high) block->fb_capabilities |= fb_capability_base_high;
  block->fb_pages = 1;
  if (info.PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK& m = info.PixelInformation;
    mask_pos_and_size(m.RedMask, &block->red_shift, &block->red_bits);
    mask_pos_and_size(m.GreenMask, &block->green_shift, &block->green_bits);
    mask_pos_and_size(m.BlueMask, &block->blue_shift, &block->blue_bits);
    mask_pos_and_size(m.ReservedMask, &block->reserved_shift, &block->reserved_bits);
    block->fb_depth = uint16_t(block->red_bits + block->green_bits + block->blue_bits + block->reserved_bits);
    block->fb_line_length = uint16_t((uint64_t(block->fb_depth) * info.PixelsPerScanLine) / 8);
  } else {
    if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
      set_colours(block, 0, 16);
    else
      set_colours(block, 16, 0);
    block->fb_depth = 32;
    block->fb_line_length = uint16_t(info.PixelsPerScanLine * 4);
  }
  block->fb_size = uint32_t(block->fb_line_length) * block->fb_height;
  block->fb_capabilities |= fb_capability_gop;
}

// UGA draw: the resolution only, preferring a PCI device.
void fill_screen_info_from_uga(screen_info_block* block) {
  UINTN size = 0;
  if (efi_locate_handle_by_protocol(&uga_guid, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return;
  handle_list handles;
  if (efi_is_error(handles.locate(&uga_guid, size))) return;

  uint32_t width = 0, height = 0;
  bool have_first = false;
  for (uint64_t i = 0; i < handles.count(); i++) {
    void* uga = nullptr;
    if (efi_is_error(efi_handle_protocol(handles[i], &uga_guid, &uga))) continue;
    void* pci = nullptr;
    const bool is_pci = !efi_is_error(efi_handle_protocol(handles[i], &pci_io_guid, &pci));
    uint32_t w = 0, h = 0, depth = 0, refresh = 0;
    if (efi_is_error(efi_uga_get_mode(uga, &w, &h, &depth, &refresh))) continue;
    if (have_first && !is_pci) continue;
    width = w;
    height = h;
    if (is_pci) break;
    have_first = true;
  }
  if (!width && !height) return;
  block->display_type = display_type_efi_fb;
  block->fb_width = uint16_t(width);
  block->fb_height = uint16_t(height);
  block->fb_depth = 32;
  set_colours(block, 16, 0);
}

}  // namespace

uint8_t gop_mode_depth(uint32_t pixel_format, uint32_t red, uint32_t green, uint32_t blue, uint32_t reserved) {
  if (pixel_format != PixelBitMask) return 32;
  const uint32_t all = red | green | blue | reserved;
  if (!all) return 0;
  return uint8_t((32 - __builtin_clz(all)) - __builtin_ctz(all));
}

void mask_pos_and_size(uint32_t mask, uint8_t* shift, uint8_t* bits) {
  if (!mask) {
    *shift = *bits = 0;
    return;
  }
  *shift = uint8_t(__builtin_ctz(mask));
  *bits = uint8_t((32 - __builtin_clz(mask)) - *shift);
}

EFI_STATUS await_key_or_timeout(uint64_t microseconds, EFI_INPUT_KEY* key) {
  if (!efi_con_in_present()) return EFI_UNSUPPORTED;
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = efi_create_timer_event(&timer);
  if (efi_is_error(status)) return status;
  status = efi_set_timer(timer, TimerRelative, microseconds * 10);
  if (efi_is_error(status)) return status;
  UINTN index = 0;
  status = efi_wait_for_either(efi_con_in_wait_for_key(), timer, &index);
  if (efi_is_error(status)) {
    efi_close_event(timer);
    return status;
  }
  status = index == 0 ? efi_con_in_read_key(key) : EFI_TIMEOUT;
  efi_close_event(timer);
  return status;
}

EFI_STATUS configure_gop_screen(screen_info_block* block, const EFI_GUID* guid, uint64_t size) {
  handle_list handles;
  EFI_STATUS status = handles.locate(guid, size);
  if (efi_is_error(status)) return status;

  // The first usable GOP, or the first usable one that drives the console.
  void* chosen = nullptr;
  for (uint64_t i = 0; i < handles.count(); i++) {
    void* gop = nullptr;
    if (efi_is_error(efi_handle_protocol(handles[i], guid, &gop)) || !gop) continue;
    const gop_mode_state state = efi_gop_mode(gop);
    if (!state.info || state.info->PixelFormat > last_usable_format) continue;
    void* marker = nullptr;
    const bool console = !efi_is_error(efi_handle_protocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker));
    if (!chosen || console) chosen = gop;
    if (console) break;
  }
  if (!chosen) return EFI_NOT_FOUND;

  const gop_mode_state state = efi_gop_mode(chosen);
  const uint32_t mode = choose_mode(chosen, state);
  if (mode != state.mode && efi_is_error(efi_gop_set_mode(chosen, mode)))
    stub_log(LOG_ERROR "ERROR: Failed to set requested mode\n");
  fill_from_mode(block, efi_gop_mode(chosen));
  return EFI_SUCCESS;
}

void describe_framebuffer(boot_parameter_page* page) {
  screen_info_block* block = &page->screen_info;
  memset(block, 0, sizeof(*block));
  UINTN size = 0;
  if (efi_locate_handle_by_protocol(&gop_guid, &size, nullptr) == EFI_BUFFER_TOO_SMALL &&
      configure_gop_screen(block, &gop_guid, size) == EFI_SUCCESS)
    return;
  fill_screen_info_from_uga(block);
}

}  // namespace vorix
