// The 16-bit setup code's video mode selection against the fake BIOS
// machine with a VGA BIOS and a VESA BIOS extension of the test's making.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake-bios.h"
#include "fake-ports.h"
#include "vorix/boot/rm-setup.h"

namespace {

// One mode that the test's VESA BIOS offers. Function 0x4f01 copies these fields into the caller's
// mode information block, and `number` is also what goes into the mode list.
struct vbe_mode {
  uint16_t number;
  uint16_t attributes;
  uint16_t width, height;
  uint8_t bits, model, planes;
};

// The handler answers from `kind`, `vbe_version` and `vbe_modes`, so a test sets these before it
// calls the setup code. What the code then asks for collects in `modes_set` and `vbe_set`.
class VorixSetupVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    rm_heap_limit = 0xfe00;
    // These are bytes of the BIOS data area: 80 columns at 0x44a, the number of rows less one at
    // 0x484 (24 for 25 rows) and the font height at 0x485.
    bios.memory[0x44a] = 80;
    bios.memory[0x484] = 24;
    bios.memory[0x485] = 16;
    bios.handler = [this](uint8_t vector, rm_register_block& r) { return video_bios(vector, r); };
  }

  // Answers go into the caller's registers in place. A result of true means that the call was
  // answered here; false leaves it to the fake machine.
  bool video_bios(uint8_t vector, rm_register_block& r) {
    if (vector != 0x10) return false;
    const uint16_t ax = uint16_t(r.eax);
    const uint8_t ah = uint8_t(ax >> 8);
    // Setting a mode also puts the row count back to 25, so a font loaded earlier no longer counts
    // and has to be loaded again after the mode is set.
    if (ah == 0x00) {
      bios.video_mode = uint8_t(ax);
      modes_set.push_back(uint8_t(ax));
      bios.memory[0x484] = 24;
      return true;
    }
    // A CGA leaves BL at 0x10 as it came in, which tells the caller that the function is not
    // there. For an EGA or VGA the changed BL is the sign of its presence.
    if (ax == 0x1200 && uint8_t(r.ebx) == 0x10) {
      if (kind != "CGA") r.ebx = 0x0003;
      return true;
    }
    // AL = 0x1a in the answer marks a VGA. For the other kinds AX stays 0x1a00, so AL reads 0.
    if (ax == 0x1a00) {
      if (kind == "VGA") r.eax = 0x1a;
      return true;
    }
    // There is no return here: the row count changes, no later test matches this AX, and the
    // function ends with false.
    if (ax == 0x1112) bios.memory[0x484] = 49;  // 8x8 font: 50 rows
    // With `vbe_version` 0 the call falls through to false and AX never becomes 0x004f, so the
    // machine has no VESA extension.
    if (ax == 0x4f00 && vbe_version) {
      uint8_t* info = bios.at(uint16_t(r.es), r.edi);
      std::memcpy(info, "VESA", 4);
      info[4] = uint8_t(vbe_version), info[5] = uint8_t(vbe_version >> 8);
      // The mode list at 0x7000:0000.
      info[0xe] = 0, info[0xf] = 0, info[0x10] = 0x00, info[0x11] = 0x70;
      info[0x12] = 0x40;  // 4 MiB
      // The far pointer 0x7000:0000 stored above is linear address 0x70000. The list needs its
      // closing 0xffff, as no count is handed over.
      uint16_t* list = reinterpret_cast<uint16_t*>(bios.memory.data() + 0x70000);
      for (size_t i = 0; i < vbe_modes.size(); i++) list[i] = vbe_modes[i].number;
      list[vbe_modes.size()] = 0xffff;
      r.eax = 0x004f;
      return true;
    }
    if (ax == 0x4f01) {
      for (const auto& m : vbe_modes)
        if (m.number == uint16_t(r.ecx)) {
          uint8_t* info = bios.at(uint16_t(r.es), r.edi);
          std::memcpy(info, &m.attributes, 2);
          // Bytes per line, without padding: 1024 * 32 / 8 = 4096. The field has 16 bits, so a
          // test's mode must stay below 65536 bytes per line.
          const uint16_t pitch = uint16_t(m.width * m.bits / 8);
          std::memcpy(info + 0x10, &pitch, 2);
          std::memcpy(info + 0x12, &m.width, 2);
          std::memcpy(info + 0x14, &m.height, 2);
          info[0x18] = m.planes, info[0x19] = m.bits, info[0x1b] = m.model, info[0x1d] = 3;
          // Pairs of size and position for red, green, blue and the reserved bits: 8 bits at 16,
          // at 8, at 0 and at 24.
          const uint8_t colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
          std::memcpy(info + 0x1f, colours, 8);
          const uint32_t fb = 0xfd000000;
          std::memcpy(info + 0x28, &fb, 4);
          r.eax = 0x004f;
          return true;
        }
      // AL = 0x4f says that the function exists, AH = 1 that it failed, here because no mode has
      // the number asked for.
      r.eax = 0x014f;
      return true;
    }
    // The EDID call reports success but writes no block, so tests can count the calls but not look
    // for EDID data.
    if (ax == 0x4f15) {
      r.eax = 0x004f;
      return true;
    }
    if (ax == 0x4f02) {
      // BX is kept whole, with the flag bits above the mode number, so a request for the linear
      // frame buffer (0x4000) shows in the record: 0x4118 for mode 0x118.
      vbe_set.push_back(uint16_t(r.ebx));
      r.eax = 0x004f;
      return true;
    }
    return false;
  }

  // Splits the screen output at each CR LF. Text after the last line end is left out, so a prompt
  // becomes a line once the answer's Enter has been echoed.
  std::vector<std::string> listing_lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = bios.teletype.find("\r\n", start)) != std::string::npos; start = nl + 2)
      lines.push_back(bios.teletype.substr(start, nl - start));
    return lines;
  }

  fake::Ports ports;
  fake::Bios bios;
  std::string kind = "VGA";
  uint16_t vbe_version = 0;
  std::vector<vbe_mode> vbe_modes;
  std::vector<uint8_t> modes_set;
  std::vector<uint16_t> vbe_set;
  // Keeps the scan test's handler from typing its second answer more than once.
  bool answered = false;
};

TEST_F(VorixSetupVideo, TheNormalModeOnAVga) {
  rm_page().hdr.video_mode_request = 0xffff;
  rm_video_main();
  EXPECT_EQ(modes_set, std::vector<uint8_t>{3});
  EXPECT_EQ(rm_page().hdr.video_mode_request, 0xffff) << "the number as asked for";
  EXPECT_EQ(rm_page().screen_info.text_columns, 80);
  EXPECT_EQ(rm_page().screen_info.text_rows, 25);
  EXPECT_EQ(rm_page().screen_info.display_type, 1);
  EXPECT_EQ(rm_page().screen_info.font_height, 16);
  EXPECT_EQ(bios.teletype, "");
  for (uint8_t b : rm_page().edid_block) ASSERT_EQ(b, 0x13) << "no VBE 2.0: the EDID filler";
}

TEST_F(VorixSetupVideo, Mode8f05Sets80x30AndRecomputesTheVerticalEnd) {
  ports.set_steady_read(0x3cc, 0x01);  // colour: CRT controller at 0x3d4
  rm_page().hdr.video_mode_request = 0x8f05;
  rm_video_main();
  EXPECT_EQ(rm_page().screen_info.text_rows, 30);
  // 30 rows of a 16-line font: 479 lines, 0x1df.
  const auto w = ports.writes();
  // A word written to the index port carries the register number in its low byte and the value in
  // its high byte: 0xdf12 puts 0xdf, the low byte of 0x1df, into register 0x12.
  EXPECT_NE(std::find(w.begin(), w.end(), fake::port_out_word(0x3d4, 0xdf12)), w.end());
  EXPECT_NE(std::find(w.begin(), w.end(), fake::port_out_word(0x3d4, 0xea10)), w.end()) << "480 scan lines";
}

TEST_F(VorixSetupVideo, ASizeSelectsTheListedMode) {
  // The high byte is the rows and the low byte the columns: 0x32 = 50 and 0x50 = 80.
  rm_page().hdr.video_mode_request = 0x3250;  // 50 rows of 80 columns
  rm_video_main();
  EXPECT_EQ(rm_page().hdr.video_mode_request, 0x3250);
  EXPECT_EQ(rm_page().screen_info.text_rows, 50);
  EXPECT_GE(bios.count_calls(0x10, 0x1112), 1u) << "the 8x8 font";
}

// An EGA lists no 80x50: the request is undefined and the menu comes up;
// nobody types, and after 30 changes of the clock the current mode stays.
TEST_F(VorixSetupVideo, AnUndefinedModeBringsUpTheMenu) {
  kind = "EGA";
  // Forty different readings give 39 changes, more than the 30 that end the wait.
  for (uint8_t s = 0; s < 40; s++) bios.rtc_seconds.push_back(s);
  rm_page().hdr.video_mode_request = 0x3250;
  rm_video_main();
  EXPECT_EQ(bios.teletype.rfind("Undefined video mode number: 3250\r\n"
                                "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n",
                                0),
            0u)
      << bios.teletype;
  EXPECT_EQ(rm_page().hdr.video_mode_request, 0x0f04);
  EXPECT_TRUE(modes_set.empty()) << "0x0f04 keeps the mode";
}

TEST_F(VorixSetupVideo, TheMenuListsAndTakesAPosition) {
  // Keys are tied to the text they follow: 'x' and Enter after the first prompt, then '3' and
  // Enter at the question below the list.
  bios.type_after = {{"or wait 30 sec\r\n", {'x', '\r'}}, {"additional modes: ", {'3', '\r'}}};
  rm_page().hdr.video_mode_request = 0xfffd;
  rm_video_main();
  const auto lines = listing_lines();
  ASSERT_GE(lines.size(), 10u) << bios.teletype;
  EXPECT_EQ(lines[0], "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec");
  EXPECT_EQ(lines[1], "\aMode: Resolution:  Type: ") << "a wrong key rings the bell";
  EXPECT_EQ(lines[2], "0 F00   80x25      VGA   ");
  EXPECT_EQ(lines[5], "3 F03   80x28      VGA   ");
  EXPECT_EQ(lines[8], "6 F07   80x60      VGA   ");
  EXPECT_EQ(lines[9], "Enter a video mode or \"scan\" to scan for additional modes: 3");
  EXPECT_EQ(rm_page().hdr.video_mode_request, 3) << "the number as typed";
  EXPECT_EQ(rm_page().screen_info.text_rows, 28) << "the fourth listed mode";
}

// "scan" probes BIOS mode numbers 0x14-0x7f (each set, tested for a text
// mode through the VGA registers, and the first mode set again), then
// lists again and takes the next answer.
TEST_F(VorixSetupVideo, ScanProbesBiosModesAndListsAgain) {
  bios.type_after = {{"or wait 30 sec\r\n", {'\r'}}, {"additional modes: ", {'s', 'c', 'a', 'n', '\r'}}};
  // At the prompt after the second listing, position 1.
  rm_page().hdr.video_mode_request = 0xfffd;
  bios.handler = [this](uint8_t vector, rm_register_block& r) {
    // This waits for a blocking key read with no keys left, "scan" already echoed and the output
    // ending in a prompt's ": ", which is the case at the second question. The call still goes on
    // to video_bios, which leaves vector 0x16 to the fake machine.
    if (vector == 0x16 && uint8_t(r.eax >> 8) == 0x00 && bios.keys.empty() &&
        std::count(bios.teletype.begin(), bios.teletype.end(), ':') >= 4 &&
        bios.teletype.size() > 2 && bios.teletype.compare(bios.teletype.size() - 2, 2, ": ") == 0 &&
        bios.teletype.find("scan\r\n") != std::string::npos && !answered) {
      answered = true;
      bios.keys = {'1', '\r'};
    }
    return video_bios(vector, r);
  };
  rm_video_main();
  EXPECT_EQ(std::count(modes_set.begin(), modes_set.end(), 0x14), 1) << "mode 0x14 was tried";
  EXPECT_EQ(std::count(modes_set.begin(), modes_set.end(), 0x7f), 1) << "and mode 0x7f";
  size_t listings = 0;
  for (size_t at = 0; (at = bios.teletype.find("Mode: Resolution:", at)) != std::string::npos; at++) listings++;
  EXPECT_EQ(listings, 2u);
  EXPECT_EQ(rm_page().hdr.video_mode_request, 1);
  EXPECT_EQ(rm_page().screen_info.text_rows, 50) << "position 1: 80x50";
}

TEST_F(VorixSetupVideo, TypingNothingOrASpaceKeepsTheMode) {
  // The backspace comes while nothing has been typed; it must not disturb the empty answer that
  // follows.
  bios.type_after = {{"or wait 30 sec\r\n", {'\r'}}, {"additional modes: ", {'\b', '\r'}}};
  rm_page().hdr.video_mode_request = 0xfffd;
  rm_video_main();
  EXPECT_EQ(rm_page().hdr.video_mode_request, 0x0f04);

  bios.teletype.clear();
  rm_video_state_t& v = rmz().video;
  // The video state outlives a call, so it is cleared to make the second run start afresh. The
  // output was cleared too, or the first run's list would be found by the search for "Mode:"
  // below.
  v = {};
  bios.type_after = {{"or wait 30 sec\r\n", {' '}}};
  rm_page().hdr.video_mode_request = 0xfffd;
  rm_video_main();
  EXPECT_EQ(rm_page().hdr.video_mode_request, 0x0f04);
  EXPECT_EQ(bios.teletype.find("Mode:"), std::string::npos);
}

TEST_F(VorixSetupVideo, TwentyFiveModesListInThreeColumns) {
  vbe_version = 0x0200;
  // With the seven VGA modes these make 25. The heights differ so that each entry can be told from
  // the others.
  for (uint16_t i = 0; i < 18; i++) vbe_modes.push_back({uint16_t(0x100 + i), 0x9b, 640, uint16_t(480 + i), 16, 6, 1});
  bios.type_after = {{"or wait 30 sec\r\n", {'\r'}}, {"additional modes: ", {'\r'}}};
  rm_page().hdr.video_mode_request = 0xfffd;
  rm_video_main();
  const auto lines = listing_lines();
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[1], "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: ");
  EXPECT_EQ(lines[2].substr(0, 25), "0 F00   80x25      VGA   ");
  // The list runs along the rows, with 25 characters to a column. Position 8 is row 2, third
  // column, so it starts at character 50 of lines[4]. Position 24 opens row 8, on lines[10], and
  // its key is the fifteenth letter, 'o'.
  EXPECT_EQ(lines[4].substr(50), "8 301  640x481x16  VESA  ");
  EXPECT_EQ(lines[10], "o 311  640x497x16  VESA  ") << "keys 0-9, then a-o";
}

TEST_F(VorixSetupVideo, AVbe11ControllerListsNoModes) {
  vbe_version = 0x0101;
  vbe_modes.push_back({0x101, 0x9b, 640, 480, 8, 4, 1});
  rm_video_probe_adapters(0);
  // A VESA mode is listed under its number plus 0x200, so mode 0x101 would be 0x301.
  EXPECT_EQ(rm_video_mode_listed(0x301), 0);
  EXPECT_EQ(rm_video_mode_listed(0x0f00), 1);
}

// A VESA linear-frame-buffer mode fills the screen information.
TEST_F(VorixSetupVideo, AVesaModeFillsTheScreenInformation) {
  vbe_version = 0x0300;
  // 0x9b has the colour, graphics and linear frame buffer bits (3, 4 and 7). The second mode's
  // 0x01 has none of them.
  vbe_modes.push_back({0x118, 0x9b, 1024, 768, 32, 6, 1});
  vbe_modes.push_back({0x119, 0x01, 1024, 768, 32, 6, 1});  // not supported: left out
  rm_page().hdr.video_mode_request = 0x318;
  rm_video_main();
  EXPECT_EQ(vbe_set, std::vector<uint16_t>{0x4118}) << "with the linear frame buffer";
  EXPECT_EQ(rm_video_mode_listed(0x319), 0);
  const auto& si = rm_page().screen_info;
  EXPECT_EQ(si.display_type, 0x23);
  EXPECT_EQ(si.fb_width, 1024);
  EXPECT_EQ(si.fb_height, 768);
  EXPECT_EQ(si.fb_depth, 32);
  EXPECT_EQ(si.fb_line_length, 4096);
  EXPECT_EQ(si.fb_base_low, 0xfd000000u);
  // The unit is 64 KiB, as the BIOS reported it: 0x40 of them make 4 MiB.
  EXPECT_EQ(si.fb_size, 0x40u);
  EXPECT_EQ(si.fb_pages, 3);
  EXPECT_EQ(si.vesa_mode_attributes, 0x9b);
  EXPECT_EQ(si.red_bits, 8);
  EXPECT_EQ(si.red_shift, 16);
  EXPECT_EQ(si.reserved_shift, 24);
  EXPECT_EQ(rm_page().hdr.video_mode_request, 0x318);
  EXPECT_EQ(bios.count_calls(0x10, 0x4f15), 2u) << "VBE 2.0 or later: the EDID is asked for";
}

TEST_F(VorixSetupVideo, TheSavedScreenComesBackInTheNewMode) {
  uint8_t* text = bios.memory.data() + 0xb8000;
  // The letter depends on the cell, so text that comes back shifted shows up. The last cell, 24 *
  // 80 + 79 = 1999, holds 'A' + 23.
  for (int i = 0; i < 80 * 25; i++) text[2 * i] = 'A' + i % 26, text[2 * i + 1] = 0x1f;
  bios.cursor = 0x1805;  // row 24, column 5
  rm_page().hdr.video_mode_request = 0x0f01;  // 80x50
  rm_video_main();
  EXPECT_EQ(text[2 * (24 * 80 + 79)], 'A' + (24 * 80 + 79) % 26);
  // The new mode has 25 more rows than were saved. They must hold spaces in attribute 0x07, not
  // the saved 0x1f or old memory.
  for (int i = 25 * 80; i < 50 * 80; i++) {
    ASSERT_EQ(text[2 * i], ' ') << "cell " << i;
    ASSERT_EQ(text[2 * i + 1], 0x07);
  }
  EXPECT_EQ(bios.count_calls_ah(0x10, 0x02), 1u) << "the cursor is put back";
}

}  // namespace
