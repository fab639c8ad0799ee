// Video mode selection: the mode the header asks for, or the user's choice
// from a menu, recorded in the page's screen information.
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint16_t bios_data_segment = 0x0040;

uint8_t bios_data8(uint32_t off) {
  const uint16_t saved = rm_get_fs();
  rm_set_fs(bios_data_segment);
  const uint8_t v = rm_fs_read8(off);
  rm_set_fs(saved);
  return v;
}
uint16_t bios_data16(uint32_t off) {
  const uint16_t saved = rm_get_fs();
  rm_set_fs(bios_data_segment);
  const uint16_t v = rm_fs_read16(off);
  rm_set_fs(saved);
  return v;
}

}  // namespace

void rm_record_cursor() {
  vorix::screen_info_block& si = rm_page().screen_info;
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0300;
  rm_bios_interrupt(0x10, &in, &out);
  si.cursor_x = rm_lo8(out.edx);
  si.cursor_y = rm_hi8(out.edx);
  const uint8_t ch = rm_hi8(out.ecx), cl = rm_lo8(out.ecx);
  si.cursor_flags = uint8_t((si.cursor_flags & ~1) | (((ch & 0x20) || (cl & 0x1f) < (ch & 0x1f)) ? 1 : 0));
}

void rm_record_text_screen() {
  vorix::screen_info_block& si = rm_page().screen_info;
  rm_video_state_t& v = rmz().video;
  rm_record_cursor();
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0f00;
  rm_bios_interrupt(0x10, &in, &out);
  si.text_mode = rm_lo8(out.eax) & 0x7f;
  si.video_page = rm_hi8(out.ebx);
  v.text_segment = si.text_mode == 7 ? 0xb000 : 0xb800;
  si.font_height = bios_data16(0x85);
  uint16_t columns = bios_data16(0x4a);
  uint16_t rows = v.adapter_kind == 0 ? 25 : uint16_t(bios_data8(0x84) + 1);
  if (v.forced_columns) columns = v.forced_columns;
  if (v.forced_rows) rows = v.forced_rows;
  si.text_columns = uint8_t(columns);
  si.text_rows = uint8_t(rows);
}

void rm_video_main() {
  rm_heap_next = rm_heap_start();
  rm_record_text_screen();
}
