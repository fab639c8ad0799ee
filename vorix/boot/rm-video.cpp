// Video mode selection: the mode the header asks for, or the user's choice
// from a menu, recorded in the page's screen information. Three kinds of
// display support list modes: the VGA/EGA/CGA text modes, the VESA BIOS
// extension's text and linear-frame-buffer modes, and (after "scan") BIOS
// mode numbers that turn out to be text modes.
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint16_t bios_data_segment = 0x0040;
constexpr uint16_t mode_normal = 0xffff, mode_extended = 0xfffe, mode_ask = 0xfffd, mode_current = 0x0f04;
constexpr uint16_t mode_vga_first = 0x0f00;
constexpr uint16_t mode_recompute_end = 0x8000;
// With s = 28, c = 12, a = 10 and n = 23, the sum is 28*4096 + 12*256 + 10*16 + 23 = 0x1ccb7. It
// exceeds 16 bits, so it can't collide with a mode id.
constexpr uint32_t scan_word = 0x1ccb7;  // "scan" read as base-36 digits in base 16
// A space (0x20) with attribute 0x07, light grey on black.
constexpr uint16_t blank_cell = 0x0720;

enum adapter_kind : uint8_t { kind_cga = 0, kind_ega = 1, kind_vga = 2 };

struct video_adapter {
  const char* name;
  int (*apply)(const video_mode_entry* entry);
  int (*detect)();
  const video_mode_entry* entries;
  uint32_t count;
  uint32_t scan_only;
  // Ids from extra_first up to extra_first + extra_count are handed to apply even when no list
  // holds them: 0x200-0x3ff go to VESA and 0x100-0x17f to the BIOS. A count of 0 accepts none.
  uint16_t extra_first;
  uint16_t extra_count;
};

int vga_apply(const video_mode_entry* e);
int vga_detect();
int vesa_apply(const video_mode_entry* e);
int vesa_detect();
int bios_apply(const video_mode_entry* e);
int bios_detect();

// The order matters: it numbers the menu positions, and vga_detect must set adapter_kind before
// bios_detect reads it.
video_adapter adapters[] = {
    {"VGA", vga_apply, vga_detect, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_apply, vesa_detect, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", bios_apply, bios_detect, nullptr, 0, 1, 0x100, 0x80},
};
constexpr int adapter_count = sizeof(adapters) / sizeof(adapters[0]);

constexpr video_mode_entry cga_modes[] = {{0x0f00, 80, 25, 0}};
constexpr video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
constexpr video_mode_entry vga_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0},
                                          {0x0f03, 80, 28, 0}, {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0},
                                          {0x0f07, 80, 60, 0}};

rm_video_state_t& state() { return rmz().video; }
vorix::screen_info_block& screen() { return rm_page().screen_info; }

// FS is put back before returning, because callers may have their own segment loaded there.
uint8_t far_read8(uint16_t segment, uint32_t off) {
  const uint16_t saved = rm_get_fs();
  rm_set_fs(segment);
  const uint8_t v = rm_fs_read8(off);
  rm_set_fs(saved);
  return v;
}
uint16_t far_read16(uint16_t segment, uint32_t off) {
  const uint16_t saved = rm_get_fs();
  rm_set_fs(segment);
  const uint16_t v = rm_fs_read16(off);
  rm_set_fs(saved);
  return v;
}
// The BIOS data area holds the number of the last row, so 24 there means 25 rows.
uint8_t bios_rows() { return uint8_t(far_read8(bios_data_segment, 0x84) + 1); }

void video_call(rm_register_block* in, rm_register_block* out) { rm_bios_interrupt(0x10, in, out); }
uint32_t video_ax(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0) {
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = ax;
  in.ebx = bx;
  in.ecx = cx;
  video_call(&in, &out);
  return out.eax;
}

// Bit 0 of the miscellaneous output register tells whether the CRTC answers at the colour or the
// monochrome address.
uint16_t crtc_port() { return (rm_inb(0x3cc) & 1) ? 0x3d4 : 0x3b4; }
uint8_t crtc_read(uint16_t port, uint8_t index) {
  rm_outb(index, port);
  return rm_inb(port + 1);
}
// One word write sets both ports: the low byte goes to the index port and the high byte to the
// data port after it.
void crtc_write(uint16_t port, uint8_t index, uint8_t value) { rm_outw(uint16_t(value << 8 | index), port); }

// ---- VGA ----

void font_8x8() {
  video_ax(0x1112, 0);
  video_ax(0x1200, 0x20);
  video_ax(0x1201, 0x34);
  video_ax(0x0100, 0, 0x0607);
}
void font_8x14() {
  video_ax(0x1111, 0);
  video_ax(0x1201, 0x34);
  video_ax(0x0100, 0, 0x0b0c);
}
// Programs the vertical timing for 480 lines directly. Register 0x11 has to come first: its bit 7
// write-protects registers 0-7, and 0x06 and 0x07 are among them.
void scan_lines_480() {
  const uint16_t port = crtc_port();
  crtc_write(port, 0x11, 0x0c);  // registers 0-7 unlocked
  crtc_write(port, 0x06, 0x0b);
  crtc_write(port, 0x07, 0x3e);
  crtc_write(port, 0x10, 0xea);
  crtc_write(port, 0x12, 0xdf);
  crtc_write(port, 0x15, 0xe7);
  crtc_write(port, 0x16, 0x04);
  // Keeps the I/O address and clock bits and sets both sync polarity bits, which tell the monitor
  // to expect 480 lines.
  rm_outb(uint8_t((rm_inb(0x3cc) & 0x0d) | 0xe2), 0x3c2);
}
// Sets the last displayed line. Its bits 8 and 9 live in bits 1 and 6 of the overflow register.
// For 476 lines the end is 475 = 0x1db, so 0x07 gets 0x3e and 0x12 gets 0xdb.
void display_end(unsigned lines) {
  const uint16_t port = crtc_port();
  const unsigned end = lines - 1;
  crtc_write(port, 0x07, uint8_t(0x3c | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
  crtc_write(port, 0x12, uint8_t(end));
}

int vga_detect() {
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x1200;
  in.ebx = 0x10;
  video_call(&in, &out);
  screen().ega_info = rm_lo16(out.ebx);
  video_adapter& a = adapters[0];
  // BL comes back unchanged when the BIOS doesn't know this EGA call, which means an older
  // adapter. Of the others, only a VGA echoes 0x1a in AL below.
  if (rm_lo8(out.ebx) == 0x10) {
    state().adapter_kind = kind_cga;
    a.name = "CGA/MDA/HGC";
    a.entries = cga_modes;
    a.count = 1;
  } else if (rm_lo8(video_ax(0x1a00)) == 0x1a) {
    state().adapter_kind = kind_vga;
    screen().display_type = 1;
    a.name = "VGA";
    a.entries = vga_modes;
    a.count = 7;
  } else {
    state().adapter_kind = kind_ega;
    a.name = "EGA";
    a.entries = ega_modes;
    a.count = 2;
  }
  return int(a.count);
}

// Starts from a plain 80x25 mode, staying in monochrome mode 7 if that is current, then changes
// font or timing to get the rows. The mode set clears the screen, hence restore. The forced size
// is kept because register changes made here are not seen by the BIOS.
int vga_apply(const video_mode_entry* e) {
  const uint8_t current = rm_lo8(video_ax(0x0f00)) & 0x7f;
  video_ax(current == 7 ? 0x0007 : 0x0003);
  state().restore = 1;
  state().forced_columns = e->columns;
  state().forced_rows = e->rows;
  switch (e->id) {
    case 0x0f01:
      font_8x8();
      break;
    case 0x0f02:
      video_ax(0x1201, 0x30);  // 350 scan lines
      // The scan line choice takes effect only at the next mode set, so mode 3 is set again; 350 /
      // 8 gives the 43 rows.
      video_ax(0x0003);
      font_8x8();
      break;
    case 0x0f03:
      font_8x14();
      break;
    case 0x0f05:
      scan_lines_480();
      display_end(480);
      break;
    case 0x0f06:
      scan_lines_480();
      // 34 rows of 14 lines need 476, so the display ends four lines before the full 480.
      font_8x14();
      display_end(476);
      break;
    case 0x0f07:
      scan_lines_480();
      font_8x8();
      display_end(480);
      break;
  }
  return 0;
}

// ---- VESA ----

constexpr uint16_t vbe_ok = 0x004f;

uint16_t u16_at(const uint8_t* p, int off) { return uint16_t(p[off] | p[off + 1] << 8); }
uint32_t u32_at(const uint8_t* p, int off) { return u16_at(p, off) | uint32_t(u16_at(p, off + 2)) << 16; }

// Fills the one shared buffer, so results of an earlier call are lost. It is cleared first so that
// fields the BIOS leaves alone read as 0.
bool vbe_mode_info(uint16_t mode) {
  uint8_t* info = rmz().vbe_mode_info;
  rm_mem_set(info, 0, sizeof(rmz().vbe_mode_info));
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x4f01;
  in.ecx = mode;
  in.edi = rm_near(info);
  video_call(&in, &out);
  return rm_lo16(out.eax) == vbe_ok;
}
// Bit 0 is "supported", bit 2 "BIOS output" and bit 4 "graphics": the first two must be set and
// the last clear.
bool vbe_text(uint16_t attributes) { return (attributes & 0x15) == 0x05; }
// Needs supported, colour, graphics and linear frame buffer (bits 0, 3, 4 and 7).
bool vbe_linear_graphics(uint16_t attributes) { return (attributes & 0x99) == 0x99; }

int vesa_detect() {
  video_adapter& a = adapters[1];
  rm_heap_next = (rm_heap_next + 1) & ~1u;
  // The list grows in place at the heap's top, one entry per accepted mode. Nothing else may take
  // heap memory until the loop ends, or the entries would not be contiguous.
  video_mode_entry* list = static_cast<video_mode_entry*>(rm_near_ptr(rm_heap_next));
  a.entries = list;
  a.count = 0;
  uint8_t* ctrl = rmz().vbe_controller_info;
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x4f00;
  in.edi = rm_near(ctrl);
  video_call(&in, &out);
  if (rm_lo16(out.eax) != vbe_ok || rm_str_compare_n(reinterpret_cast<const char*>(ctrl), "VESA", 4) != 0 ||
      u16_at(ctrl, 4) < 0x0102)
    return 0;
  const uint16_t list_offset = u16_at(ctrl, 0xe), list_segment = u16_at(ctrl, 0x10);
  for (uint32_t i = 0;; i++) {
    // The mode list is a far pointer that can lead outside S, so each number is read through FS;
    // 0xffff ends it.
    const uint16_t mode = far_read16(list_segment, uint32_t(list_offset) + 2 * i);
    if (mode == 0xffff) break;
    if (!rm_heap_free(sizeof(video_mode_entry))) break;
    if (mode > 0x1ff || !vbe_mode_info(mode)) continue;
    const uint8_t* info = rmz().vbe_mode_info;
    const uint16_t attributes = u16_at(info, 0);
    video_mode_entry e = {uint16_t(0x200 + mode), u16_at(info, 0x12), u16_at(info, 0x14), 0};
    if (vbe_text(attributes)) {
      // a text mode with BIOS output
    } else if (vbe_linear_graphics(attributes) && (info[0x1b] == 4 || info[0x1b] == 6) && info[0x18] == 1) {
      e.depth = info[0x19];
    } else {
      continue;
    }
    list[a.count++] = e;
    rm_heap_next += sizeof(video_mode_entry);
  }
  return int(a.count);
}

int vesa_apply(const video_mode_entry* e) {
  uint16_t mode = uint16_t(e->id - 0x200);
  // Asked again because the buffer holds whichever mode was queried last during detection.
  if (!vbe_mode_info(mode)) return -1;
  const uint8_t* info = rmz().vbe_mode_info;
  const uint16_t attributes = u16_at(info, 0);
  bool graphics;
  if (vbe_text(attributes)) {
    graphics = false;
  } else if (vbe_linear_graphics(attributes)) {
    graphics = true;
    // For id 0x312 the VBE mode is 0x112 and BX becomes 0x4112.
    mode |= 0x4000;  // the linear frame buffer
  } else {
    return -1;
  }
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x4f02;
  in.ebx = mode;
  video_call(&in, &out);
  if (rm_lo16(out.eax) != vbe_ok) return -1;
  state().graphics = graphics;
  // For an unlisted id the entry's size is 0, which leaves the forced size unset, and
  // rm_record_text_screen then uses the BIOS data.
  if (!graphics) {
    state().forced_columns = e->columns;
    state().forced_rows = e->rows;
    state().restore = 1;
    return 0;
  }
  vorix::screen_info_block& si = screen();
  si.display_type = 0x23;
  si.vesa_mode_attributes = attributes;
  si.fb_line_length = u16_at(info, 0x10);
  si.fb_width = u16_at(info, 0x12);
  si.fb_height = u16_at(info, 0x14);
  si.fb_depth = info[0x19];
  si.fb_pages = info[0x1d];
  si.fb_base_low = u32_at(info, 0x28);
  // Copies four pairs of size and position in one go, so the eight colour fields in the page must
  // be adjacent and in the VBE order.
  rm_mem_copy(&si.red_bits, info + 0x1f, 8);
  si.fb_size = u16_at(rmz().vbe_controller_info, 0x12);
  // Palette modes have no colour fields in the pixel, so all four sizes give the DAC width
  // instead. It is 6 bits unless the controller can switch and confirms another width in BH.
  if (si.fb_depth <= 8) {
    uint8_t dac = 6;
    if (rmz().vbe_controller_info[0xa] & 1) {
      rm_bios_regs_reset(&in);
      in.eax = 0x4f08;
      in.ebx = 0x0800;
      video_call(&in, &out);
      if (rm_lo16(out.eax) == vbe_ok) dac = rm_hi8(out.ebx);
    }
    si.red_bits = si.green_bits = si.blue_bits = si.reserved_bits = dac;
    si.red_shift = si.green_shift = si.blue_shift = si.reserved_shift = 0;
  }
  // The protected-mode interface is optional: if the call fails, the mode still counts as set and
  // these two fields are left alone.
  rm_bios_regs_reset(&in);
  in.eax = 0x4f0a;
  video_call(&in, &out);
  if (rm_lo16(out.eax) == vbe_ok) {
    si.vesa_pm_segment = out.es;
    si.vesa_pm_offset = rm_lo16(out.edi);
  }
  return 0;
}

void vesa_fetch_edid() {
  uint8_t* edid = rm_page().edid_block;
  // The 0x13 filling stays in place when the controller is older than VBE 2.0 or the query fails.
  // If no VESA BIOS filled the controller block, its version reads 0 and this returns early too.
  rm_mem_set(edid, 0x13, sizeof(rm_page().edid_block));
  if (u16_at(rmz().vbe_controller_info, 4) < 0x0200) return;
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x4f15;
  in.es = 0;
  video_call(&in, &out);
  if (rm_lo16(out.eax) != vbe_ok) return;
  rm_bios_regs_reset(&in);
  in.eax = 0x4f15;
  in.ebx = 1;
  in.edi = rm_near(edid);
  video_call(&in, nullptr);
}

// ---- BIOS mode numbers ----

int set_bios_mode(uint8_t m) {
  video_ax(m);
  const uint8_t now = rm_lo8(video_ax(0x0f00)) & 0x7f;
  state().restore = 1;
  if (now == m) return 0;
  if (now != screen().text_mode) video_ax(screen().text_mode);
  return -1;
}

// Asks the hardware, not the BIOS: both the attribute and the graphics controller must be out of
// graphics mode, and the cursor's low address byte must be 0, as after a fresh mode set.
bool in_text_mode() {
  (void)rm_inb(0x3da);  // the attribute controller's flip-flop to index
  // Writing an index with bit 5 clear blanks the display, so 0x20 has to follow. The reads of
  // 0x3da make sure each write is taken as an index.
  rm_outb(0x10, 0x3c0);
  const uint8_t attribute_mode = rm_inb(0x3c1);
  (void)rm_inb(0x3da);
  rm_outb(0x20, 0x3c0);  // the display on again
  rm_outb(0x06, 0x3ce);
  const uint8_t graphics_misc = rm_inb(0x3cf);
  return !(attribute_mode & 1) && !(graphics_misc & 1) && crtc_read(crtc_port(), 0x0f) == 0;
}

int bios_detect() {
  video_adapter& a = adapters[2];
  a.count = 0;
  if (state().adapter_kind == kind_cga) return 0;
  const uint8_t saved_mode = screen().text_mode;
  rm_heap_next = (rm_heap_next + 1) & ~1u;
  video_mode_entry* list = static_cast<video_mode_entry*>(rm_near_ptr(rm_heap_next));
  a.entries = list;
  // Tries each number by really setting it, so the screen changes during the scan. Modes 0 to 0x13
  // are the standard ones and are left out.
  for (uint16_t n = 0x14; n <= 0x7f; n++) {
    if (!rm_heap_free(sizeof(video_mode_entry))) break;
    if (rm_video_mode_listed(uint16_t(0x100 + n))) continue;
    if (set_bios_mode(uint8_t(n)) != 0 || !in_text_mode()) continue;
    list[a.count++] = {uint16_t(0x100 + n), far_read16(bios_data_segment, 0x4a), bios_rows(), 0};
    rm_heap_next += sizeof(video_mode_entry);
  }
  // Returns to the mode recorded before the scan; its contents come back later, since
  // set_bios_mode has set restore.
  video_ax(saved_mode);
  return int(a.count);
}

// The low byte of the id is the BIOS mode: 0x150 sets mode 0x50.
int bios_apply(const video_mode_entry* e) { return set_bios_mode(uint8_t(e->id)); }

// ---- the menu ----

void recompute_vertical_end() {
  const unsigned font = far_read8(bios_data_segment, 0x85);
  const unsigned rows = state().forced_rows ? state().forced_rows : bios_rows();
  const unsigned lines = rows * font - 1;
  const uint16_t port = crtc_port();
  crtc_write(port, 0x11, crtc_read(port, 0x11) & 0x7f);
  crtc_write(port, 0x12, uint8_t(lines));
  const uint8_t overflow = crtc_read(port, 0x07);
  crtc_write(port, 0x07, uint8_t((overflow & 0xbd) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40)));
}

uint32_t total_entries() {
  uint32_t n = 0;
  for (const auto& a : adapters) n += a.count;
  return n;
}

void show_listing() {
  const uint32_t columns = total_entries() >= 20 ? 3 : 1;
  for (uint32_t c = 0; c < columns; c++) rm_put_string("Mode: Resolution:  Type: ");
  rm_put_char('\n');
  char key = '0';
  uint32_t in_line = 0;
  for (const auto& a : adapters) {
    for (uint32_t i = 0; i < a.count; i++) {
      const video_mode_entry& e = a.entries[i];
      if (!e.columns || !e.rows) continue;
      char resolution[16];
      if (e.depth) {
        rm_format_string(resolution, "%dx%d", e.rows, e.depth);
      } else {
        rm_format_string(resolution, "%d", e.rows);
      }
      const unsigned shown = e.id ? e.id : unsigned(e.rows << 8) + e.columns;
      rm_print_formatted("%c %03X %4dx%-7s %-6s", key, shown, e.columns, resolution, a.name);
      // Keys run 0-9, then a-z, then blank. They equal the positions rm_video_apply_mode counts,
      // since menu() gives letters the values 10 to 35.
      key = key == '9' ? 'a' : key == 'z' || key == ' ' ? ' ' : char(key + 1);
      if (++in_line == columns) {
        rm_put_char('\n');
        in_line = 0;
      }
    }
  }
  if (in_line) rm_put_char('\n');
}

// Returns the chosen id, or mode_current on a timeout, a space or an empty entry. Only the first
// prompt times out; after ENTER it waits for as long as the user takes.
uint16_t menu() {
  rm_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  rm_key_drain();
  for (;;) {
    const int key = rm_key_read_timeout();
    if (key == 0 || key == ' ') return mode_current;
    if (key == '\r') break;
    rm_put_char('\a');
  }
  for (;;) {
    show_listing();
    rm_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
    char typed[4];
    int n = 0;
    for (;;) {
      const int key = rm_key_read();
      if (key == '\r') break;
      if (key == '\b') {
        if (n > 0) {
          n--;
          rm_put_string("\b \b");
        }
      } else if (((key >= '0' && key <= '9') || ((key | 0x20) >= 'a' && (key | 0x20) <= 'z')) && n < 4) {
        typed[n++] = char(key);
        rm_put_char(key);
      }
    }
    rm_put_char('\n');
    if (n == 0) return mode_current;
    uint32_t value = 0;
    for (int i = 0; i < n; i++) {
      const int c = typed[i];
      // Letters past f count as digits too, so a single "g" is 16 and selects position 16, while
      // "f01" gives 0xf01.
      value = value * 16 + uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (value != scan_word) return uint16_t(value);
    rm_video_probe_adapters(1);
  }
}

}  // namespace

void rm_video_probe_adapters(int scan_only) {
  uint8_t& done = scan_only ? state().probed_scan : state().probed_normal;
  // Each of the two passes runs once, so repeating "scan" only shows the list again and takes no
  // more heap.
  if (done) return;
  done = 1;
  for (auto& a : adapters)
    if (a.scan_only == uint32_t(scan_only)) a.count = a.detect ? uint32_t(a.detect()) : 0;
}

int rm_video_mode_listed(uint16_t id) {
  for (const auto& a : adapters)
    for (uint32_t i = 0; i < a.count; i++)
      if (a.entries[i].id == id) return 1;
  return 0;
}

// Accepts a menu position, an id or a size as rows * 256 + columns: 80x25 is 0x1950. Returns 0
// when the mode is set and nonzero when it is unknown or refused.
int rm_video_apply_mode(uint16_t id) {
  if (id == mode_current) return 0;
  // These two are replaced before the mask, because their top bit would otherwise request the
  // recomputed display end.
  if (id == mode_normal) id = mode_vga_first;
  if (id == mode_extended) id = mode_vga_first + 1;
  const uint16_t m = id & 0x7fff;
  uint32_t position = 0;
  const video_adapter* chosen = nullptr;
  const video_mode_entry* entry = nullptr;
  for (int k = 0; k < adapter_count && !entry; k++) {
    const video_adapter& a = adapters[k];
    for (uint32_t i = 0; i < a.count; i++) {
      const video_mode_entry& e = a.entries[i];
      const bool counts = e.columns || e.rows;
      if ((counts && m == position) || m == e.id || m == (uint32_t(e.rows) << 8) + e.columns) {
        chosen = &a;
        entry = &e;
        break;
      }
      if (counts) position++;
    }
  }
  video_mode_entry temporary = {m, 0, 0, 0};
  if (!entry) {
    for (const auto& a : adapters)
      if (m >= a.extra_first && m < a.extra_first + a.extra_count) {
        chosen = &a;
        entry = &temporary;
        break;
      }
    if (!entry) return -1;
  }
  const int result = chosen->apply(entry);
  if (result != 0) return result;
  // The caller's top bit is tested here, after the mode is set, because the font height and rows
  // it needs belong to the new mode.
  if (id & mode_recompute_end) recompute_vertical_end();
  return 0;
}

void rm_record_cursor() {
  vorix::screen_info_block& si = screen();
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0300;
  video_call(&in, &out);
  si.cursor_x = rm_lo8(out.edx);
  si.cursor_y = rm_hi8(out.edx);
  const uint8_t ch = rm_hi8(out.ecx), cl = rm_lo8(out.ecx);
  // The cursor is hidden when bit 5 of CH is set or its end line lies above its start: CX = 0x0607
  // is visible, 0x2000 is not.
  const bool hidden = (ch & 0x20) || (cl & 0x1f) < (ch & 0x1f);
  si.cursor_flags = uint8_t((si.cursor_flags & ~1) | (hidden ? 1 : 0));
}

// Must run again after a mode change, as it also picks the segment the cells are copied to. Forced
// sizes win over the BIOS data area, which doesn't know of directly programmed timings.
void rm_record_text_screen() {
  vorix::screen_info_block& si = screen();
  rm_video_state_t& v = state();
  rm_record_cursor();
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0f00;
  video_call(&in, &out);
  si.text_mode = rm_lo8(out.eax) & 0x7f;
  si.video_page = rm_hi8(out.ebx);
  v.text_segment = si.text_mode == 7 ? 0xb000 : 0xb800;
  si.font_height = far_read16(bios_data_segment, 0x85);
  uint16_t columns = far_read16(bios_data_segment, 0x4a);
  uint16_t rows = v.adapter_kind == kind_cga ? 25 : bios_rows();
  if (v.forced_columns) columns = v.forced_columns;
  if (v.forced_rows) rows = v.forced_rows;
  si.text_columns = uint8_t(columns);
  si.text_rows = uint8_t(rows);
}

void rm_video_main() {
  rm_video_state_t& v = state();
  vorix::screen_info_block& si = screen();
  uint16_t id = rm_page().hdr.video_mode_request;
  rm_heap_next = rm_heap_start();
  if (!v.graphics) rm_record_text_screen();

  // Save the screen, when the heap has room for it and some to spare.
  v.saved_columns = si.text_columns;
  v.saved_rows = si.text_rows;
  v.saved_x = si.cursor_x;
  v.saved_y = si.cursor_y;
  const uint32_t saved_bytes = uint32_t(v.saved_columns) * v.saved_rows * 2;
  // An 80x25 screen takes 4000 bytes, so 4512 must be free; the spare 512 leave room for mode
  // lists. Otherwise saved_data stays 0 and nothing is restored.
  if (rm_heap_free(saved_bytes + 512)) {
    v.saved_data = rm_heap_take(saved_bytes);
    const uint16_t fs = rm_get_fs();
    rm_set_fs(v.text_segment);
    rm_copy_from_far(rm_near_ptr(v.saved_data), 0, saved_bytes);
    rm_set_fs(fs);
  }

  rm_video_probe_adapters(0);
  // A mode that can't be set leads to the menu, which is repeated until one works; mode_current
  // always succeeds.
  for (;;) {
    if (id == mode_ask) id = menu();
    if (rm_video_apply_mode(id) == 0) break;
    rm_print_formatted("Undefined video mode number: %x\n", id);
    id = mode_ask;
  }
  // Records the choice actually applied, which can differ from the one requested.
  rm_page().hdr.video_mode_request = id;
  vesa_fetch_edid();
  if (!v.graphics) rm_record_text_screen();

  if (v.restore && !v.graphics && v.saved_data) {
    const uint32_t columns = si.text_columns, rows = si.text_rows;
    const uint16_t* saved = static_cast<const uint16_t*>(rm_near_ptr(v.saved_data));
    const uint16_t fs = rm_get_fs();
    rm_set_fs(v.text_segment);
    for (uint32_t y = 0; y < rows; y++) {
      for (uint32_t x = 0; x < columns; x++) {
        // Rows and columns beyond the saved size become blanks: going from 80x25 to 80x50, rows 25
        // to 49 are blank. The saved cells are indexed by the old width and the screen by the new
        // one.
        const bool kept = y < v.saved_rows && x < v.saved_columns;
        rm_fs_write16((y * columns + x) * 2, kept ? saved[y * v.saved_columns + x] : blank_cell);
      }
    }
    rm_set_fs(fs);
    // The cursor is kept inside the new screen if that is smaller, then recorded again because the
    // page still holds its position from before the move.
    const uint32_t x = v.saved_x < columns ? v.saved_x : columns - 1;
    const uint32_t y = v.saved_y < rows ? v.saved_y : rows - 1;
    rm_register_block in;
    rm_bios_regs_reset(&in);
    in.eax = 0x0200;
    in.edx = y << 8 | x;
    video_call(&in, nullptr);
    rm_record_cursor();
  }
}
