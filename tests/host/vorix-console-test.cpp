// The kernel image's early console: the UART's programming and output, the
// text screen with its cursor, wrapping and scrolling, number output, the
// serial console's choice from the command line, and the fatal-error path
// down to the halt.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake-ports.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/console.h"

namespace {

using fake::port_in;
using fake::port_out;
using Accesses = std::vector<fake::port_access>;

// Runs the early console on fake I/O ports and a fake text screen, then compares the port
// accesses, the screen cells and the cursor. Output goes to the UART named by console_serial_port
// when that is nonzero, and to the text screen when one is set up; with neither, nothing is
// touched. The boot parameter page holds the cursor and the command line's address, from which the
// setup picks and programs a UART. Fatal errors pass through the same output and then halt, which
// the fixture's trap turns into an exception.
constexpr uint16_t kCom1 = 0x3f8;
constexpr uint16_t kCom2 = 0x2f8;
// The CRT controller's index port on colour and, below, monochrome adapters; its data port is one
// higher.
constexpr uint16_t kCrtColour = 0x3d4;
constexpr uint16_t kCrtMono = 0x3b4;

// What serial_port_init writes for a port and divisor, with the line
// control register reading back as 8N1.
Accesses uart_init_writes(uint16_t port, unsigned divisor) {
  // The order matters. Writing 0x83 to line control opens the divisor latch, so the next two
  // writes to port and port + 1 set the divisor, not data and interrupt enable. The last write
  // closes the latch again, without which output would change the rate.
  return {port_out(port + 3, 0x03), port_out(port + 1, 0x00),          port_out(port + 2, 0x00),
          port_out(port + 4, 0x03), port_out(port + 3, 0x83),          port_out(port, uint8_t(divisor)),
          port_out(port + 1, uint8_t(divisor >> 8)), port_out(port + 3, 0x03)};
}

Accesses crt_cursor_writes(uint16_t crtc, unsigned position) {
  // Registers 14 and 15 take the high and low byte of the cursor's cell number, which is row *
  // columns + column.
  return {port_out(crtc, 14), port_out(crtc + 1, uint8_t(position >> 8)), port_out(crtc, 15),
          port_out(crtc + 1, uint8_t(position))};
}

// A boot parameter page as the current one, fake ports, a halt that throws,
// and a console that is off until a test turns part of it on.
class VorixConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::current_boot_parameter_page = &page;
    // The UART setup reads line control before it opens the latch, so each port used here needs an
    // answer there.
    for (uint16_t port : {kCom1, kCom2, uint16_t(0x2e8)}) ports.set_steady_read(port + 3, 0x03);
  }
  // Both globals outlive the fixture, and the page pointer would otherwise refer to a destroyed
  // member.
  void TearDown() override {
    vorix::current_boot_parameter_page = nullptr;
    vorix::console_serial_port = 0;
  }
  // Only the address is stored, so the string must stay alive until the setup has read it.
  void set_cmdline(const char* s) {
    page.hdr.cmdline_address_low = uint32_t(reinterpret_cast<uintptr_t>(s));
    page.cmdline_address_high = uint32_t(reinterpret_cast<uintptr_t>(s) >> 32);
  }
  // Collects what went to the first port's data register. Divisor bytes go to the same port, so
  // tests that use this set console_serial_port directly and do not program the UART.
  std::string serial() const { return ports.bytes_written(kCom1); }

  vorix::boot_parameter_page page{};
  fake::Ports ports;
  fake::HaltTrap halt;
};

// ---- the UART -----------------------------------------------------------------

TEST_F(VorixConsole, UartInitProgramsLineDivisorAndModem) {
  struct Case {
    int baud;
    // The divisor is 115200 / baud in whole numbers, so 300 gives 384 and 230400 gives 0.
    unsigned divisor;
  };
  // 0 falls back to 9600; above 115200 the divisor 0 is programmed as it is.
  const Case cases[] = {{115200, 1}, {57600, 2}, {9600, 12}, {300, 384}, {0, 12}, {-5, 12}, {230400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    ports.clear_log();
    vorix::console_serial_port = 0;
    vorix::serial_port_init(kCom2, c.baud);
    Accesses want = uart_init_writes(kCom2, c.divisor);
    // The helper lists writes only. The read of line control comes after the first four of them,
    // and its value with bit 7 added is the fifth.
    want.insert(want.begin() + 4, port_in(kCom2 + 3, 0x03));
    EXPECT_EQ(ports.accesses(), want);
    EXPECT_EQ(vorix::console_serial_port, kCom2);
  }
}

TEST_F(VorixConsole, UartInitKeepsOtherLineControlBits) {
  ports.script_reads(kCom1 + 3, {0x9b});  // latch already set, parity bits on
  vorix::serial_port_init(kCom1, 9600);
  const Accesses writes = ports.writes();
  // Guards the indexing below, which would run off the list if a write were missing.
  ASSERT_EQ(writes.size(), 8u);
  EXPECT_EQ(writes[4], port_out(kCom1 + 3, 0x9b));
  // Closing the latch clears bit 7 alone: 0x9b becomes 0x1b and the parity bits survive.
  EXPECT_EQ(writes[7], port_out(kCom1 + 3, 0x1b));
}

TEST_F(VorixConsole, SerialCharacterWaitsForTheTransmitter) {
  vorix::console_serial_port = kCom1;
  // Port + 5 is the line status, where 0x20 means the transmitter can take a byte. The 0x01 in
  // between shows that another status bit does not end the wait.
  ports.script_reads(kCom1 + 5, {0x00, 0x01, 0x20});
  vorix::serial_write_char('x');
  EXPECT_EQ(ports.accesses(), (Accesses{port_in(kCom1 + 5, 0x00), port_in(kCom1 + 5, 0x01),
                                        port_in(kCom1 + 5, 0x20), port_out(kCom1, 'x')}));
}

TEST_F(VorixConsole, SerialCharacterIsWrittenAfter65535PollsAnyway) {
  vorix::console_serial_port = kCom1;
  // The transmitter never becomes ready. The wait is bounded, so a dead UART slows the output but
  // cannot hang the boot: 65535 reads and then the write make 65536 accesses.
  ports.set_steady_read(kCom1 + 5, 0x00);
  vorix::serial_write_char('y');
  EXPECT_EQ(ports.read_count(kCom1 + 5), 65535u);
  EXPECT_EQ(ports.accesses().back(), port_out(kCom1, 'y'));
  EXPECT_EQ(ports.accesses().size(), 65536u);
}

TEST_F(VorixConsole, SerialOutputPutsCarriageReturnBeforeLineFeed) {
  vorix::console_serial_port = kCom1;
  vorix::console_write_string("a\nb\n\n");
  EXPECT_EQ(serial(), "a\r\nb\r\n\r\n");
  // Only the low 16 bits of the global name the port.
  ports.clear_log();
  // The bit above the low 16 must not change the port used.
  vorix::console_serial_port = 0x10000 | kCom2;
  vorix::console_write_string("z");
  EXPECT_EQ(ports.bytes_written(kCom2), "z");
}

TEST_F(VorixConsole, NoConsoleTouchesNoPort) {
  // There is neither a UART nor a screen here, so even the cursor in the page must stay where it
  // was.
  vorix::console_write_string("lost\n");
  vorix::console_warn("lost");
  vorix::console_write_hex(1);
  EXPECT_EQ(ports.accesses(), Accesses{});
  EXPECT_EQ(page.screen_info.cursor_x, 0);
  EXPECT_EQ(page.screen_info.cursor_y, 0);
}

// ---- the text screen --------------------------------------------------------

TEST_F(VorixConsole, ScreenWritesCharactersAndMovesBothCursors) {
  fake::TextScreen screen(80, 25);
  screen.fill('.', 0x1e);
  page.screen_info.cursor_x = 10;
  page.screen_info.cursor_y = 3;
  vorix::console_write_string("hello");
  // The slice starts two cells before the text and ends two after it, so stray writes on either
  // side would show.
  EXPECT_EQ(screen.row(3).substr(8, 9), "..hello..");
  for (uint32_t x = 0; x < 80; x++) ASSERT_EQ(screen.attribute(x, 3), 0x1e) << "attributes stay";
  EXPECT_EQ(page.screen_info.cursor_x, 15);
  EXPECT_EQ(page.screen_info.cursor_y, 3);
  EXPECT_EQ(ports.writes(), crt_cursor_writes(kCrtColour, 3 * 80 + 15));

  // A position above 255 needs the high byte.
  ports.clear_log();
  vorix::console_write_string("\nab");
  EXPECT_EQ(screen.row(4).substr(0, 3), "ab.");
  // The position is 322, or 0x142, so the high byte is 1 and the low byte 0x42.
  EXPECT_EQ(ports.writes(), crt_cursor_writes(kCrtColour, 4 * 80 + 2));
  EXPECT_TRUE(screen.guards_intact());
}

TEST_F(VorixConsole, EmptyStringStillSetsTheHardwareCursor) {
  fake::TextScreen screen(80, 25, kCrtMono);
  page.screen_info.cursor_x = 7;
  page.screen_info.cursor_y = 1;
  vorix::console_write_string("");
  // Row 1 and column 7 give 80 + 7 = 87, sent to the monochrome controller that this screen was
  // created with.
  EXPECT_EQ(ports.writes(), crt_cursor_writes(kCrtMono, 87));
  EXPECT_EQ(page.screen_info.cursor_x, 7);
  EXPECT_EQ(page.screen_info.cursor_y, 1);
}

TEST_F(VorixConsole, LongLineWrapsAtTheLastColumn) {
  fake::TextScreen screen(80, 25);
  screen.fill(' ', 0x07);
  std::string text;
  // The 26 letters do not divide 80 evenly, so each row starts with a different letter and a
  // misplaced row is noticed.
  for (int i = 0; i < 85; i++) text += char('A' + i % 26);
  vorix::console_write_string(text.c_str());
  EXPECT_EQ(screen.row(0), text.substr(0, 80));
  // Five characters are left over for the second row; the sixth cell must still hold its blank.
  EXPECT_EQ(screen.row(1).substr(0, 6), text.substr(80) + " ");
  EXPECT_EQ(page.screen_info.cursor_x, 5);
  EXPECT_EQ(page.screen_info.cursor_y, 1);
}

TEST_F(VorixConsole, NewlineOnTheLastRowScrollsAndKeepsTheCursorThere) {
  fake::TextScreen screen(10, 3);
  // Each row gets its own digit and attribute, so after the scroll every cell tells which row it
  // came from.
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t x = 0; x < 10; x++) screen.set_cell(x, y, char('0' + y), uint8_t(0x10 + y));
  page.screen_info.cursor_x = 4;
  page.screen_info.cursor_y = 2;
  // "ab" lands in columns 4 and 5 of the last row. The newline moves that row up with the text in
  // it, and "cd" starts on the blanked last row.
  vorix::console_write_string("ab\ncd");
  EXPECT_EQ(screen.row(0), "1111111111");
  EXPECT_EQ(screen.row(1), "2222ab2222");
  EXPECT_EQ(screen.row(2), "cd        ");
  // Attributes move with their rows; the last row keeps the ones it had.
  EXPECT_EQ(screen.attribute(0, 0), 0x11);
  EXPECT_EQ(screen.attribute(0, 1), 0x12);
  EXPECT_EQ(screen.attribute(9, 2), 0x12);
  EXPECT_EQ(page.screen_info.cursor_x, 2);
  EXPECT_EQ(page.screen_info.cursor_y, 2);
  EXPECT_EQ(ports.writes(), crt_cursor_writes(kCrtColour, 2 * 10 + 2));
  EXPECT_TRUE(screen.guards_intact());
}

TEST_F(VorixConsole, FillingTheLastCellScrollsAtOnce) {
  fake::TextScreen screen(4, 2);
  screen.fill('.', 0x07);
  page.screen_info.cursor_x = 2;
  page.screen_info.cursor_y = 1;
  // The second character fills the last cell, and the scroll follows at once without waiting for
  // another character. That leaves an empty last row with the cursor at its start.
  vorix::console_write_string("xy");
  EXPECT_EQ(screen.row(0), "..xy");
  EXPECT_EQ(screen.row(1), "    ");
  EXPECT_EQ(page.screen_info.cursor_x, 0);
  EXPECT_EQ(page.screen_info.cursor_y, 1);
  EXPECT_TRUE(screen.guards_intact());
}

TEST_F(VorixConsole, ScreenAndSerialTogether) {
  fake::TextScreen screen(20, 5);
  vorix::console_serial_port = kCom1;
  vorix::console_write_string("one\ntwo");
  EXPECT_EQ(serial(), "one\r\ntwo");
  // The carriage return goes to the serial port only, so the cell after "one" keeps the zero it
  // started with.
  EXPECT_EQ(screen.row(0).substr(0, 4), std::string("one") + '\0');
  EXPECT_EQ(screen.row(1).substr(0, 3), "two");
}

// Mended fault: the cursor in the boot parameter page is whatever the last
// writer left (a loader, another video mode) and may lie off this screen.
// Written from there, the text would land beyond the screen's memory; the
// console puts the cursor back on the screen first.
TEST_F(VorixConsole, CursorOffTheScreenIsClampedBeforeWriting) {
  struct Case {
    uint32_t columns, rows;
    uint8_t x, y;              // the cursor in the page
    uint32_t char_x, char_y;   // where the character ends up
    uint8_t cursor_x, cursor_y;  // the cursor afterwards
  };
  // Column and row are clamped separately to columns - 1 and rows - 1, then the cursor advances as
  // usual. Cursor 200,3 on 80x25 writes at 79,3 and wraps to 0,4.
  const Case cases[] = {
      {80, 25, 200, 3, 79, 3, 0, 4},
      {80, 25, 5, 30, 5, 24, 6, 24},
      {40, 25, 40, 0, 39, 0, 0, 1},
      // The last cell of the last row: written there, then scrolled up.
      {80, 25, 255, 255, 79, 23, 0, 24},
      {80, 50, 80, 50, 79, 48, 0, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.columns << "x" << c.rows << " cursor " << int(c.x) << "," << int(c.y));
    fake::TextScreen screen(c.columns, c.rows);
    screen.fill('.', 0x07);
    page.screen_info.cursor_x = c.x;
    page.screen_info.cursor_y = c.y;
    vorix::console_write_string("Q");
    // Checked before the cells, because a write outside the screen makes the remaining results
    // meaningless.
    ASSERT_TRUE(screen.guards_intact()) << "written outside the screen";
    EXPECT_EQ(screen.character(c.char_x, c.char_y), 'Q');
    EXPECT_EQ(page.screen_info.cursor_x, c.cursor_x);
    EXPECT_EQ(page.screen_info.cursor_y, c.cursor_y);
  }
}

// ---- numbers, warnings and the halt -----------------------------------------

TEST_F(VorixConsole, NumbersInDecimalAndHexadecimal) {
  vorix::console_serial_port = kCom1;
  struct Case {
    uint64_t value;
    unsigned base;
    // A minimum that pads with zeros on the left and never shortens. Even with 0 the value 0
    // prints one digit.
    int min_digits;
    std::string want;
  };
  // In the last row 200 digits are asked for, but 64 bytes hold 63 characters and the terminator,
  // hence 62 zeros and the 1.
  const Case cases[] = {
      {0, 10, 1, "0"},
      {0, 16, 0, "0"},
      {7, 10, 3, "007"},
      {255, 16, 1, "ff"},
      {0xabcdef, 16, 8, "00abcdef"},
      {1234567890, 10, 1, "1234567890"},
      {UINT64_MAX, 10, 1, "18446744073709551615"},
      {UINT64_MAX, 16, 1, "ffffffffffffffff"},
      {1, 10, 200, std::string(62, '0') + "1"},  // the 64-byte buffer bounds the padding
  };
  for (const auto& c : cases) {
    ports.clear_log();
    vorix::console_write_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(serial(), c.want) << c.value << " base " << c.base;
  }
  ports.clear_log();
  vorix::console_write_hex(0x1234);
  // Hexadecimal output is padded to 16 digits, the full width of a 64-bit value.
  EXPECT_EQ(serial(), "0000000000001234");
}

TEST_F(VorixConsole, WarningStandsBetweenBlankLines) {
  vorix::console_serial_port = kCom1;
  vorix::console_warn("careful");
  EXPECT_EQ(serial(), "\r\n\r\ncareful\r\n\r\n");
}

TEST_F(VorixConsole, HaltWithErrorShowsTheMessageAndHalts) {
  fake::TextScreen screen(40, 10);
  vorix::console_serial_port = kCom1;
  EXPECT_THROW(vorix::halt_with_error("Kernel is not a valid ELF file"), fake::processor_halted);
  EXPECT_EQ(halt.halts(), 1);
  EXPECT_EQ(serial(), "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted");
  // The two line feeds before the message move it from row 0 to row 2, and the two after it put
  // the closing text on row 4.
  EXPECT_EQ(screen.row(2).substr(0, 30), "Kernel is not a valid ELF file");
  EXPECT_EQ(screen.row(4).substr(0, 17), " -- System halted");
}

TEST_F(VorixConsole, HaltWithoutConsoleIsSilent) {
  // The processor must halt even though no one can be told why.
  EXPECT_THROW(vorix::halt_with_error("nobody hears this"), fake::processor_halted);
  EXPECT_EQ(ports.accesses(), Accesses{});
}

TEST_F(VorixConsole, FatalFormattedCutsToItsBufferAndDropsAFinalNewline) {
  vorix::console_serial_port = kCom1;
  // Runs one fatal error, checks the fixed frame around the text and returns what stands between,
  // so that the cases below compare only the formatted message.
  auto halted_text = [&](auto... args) {
    ports.clear_log();
    EXPECT_THROW(vorix::fatal_formatted(args...), fake::processor_halted);
    const std::string out = serial();
    const std::string head = "\r\n\r\n", tail = "\r\n\r\n -- System halted";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    return out.substr(head.size(), out.size() - head.size() - tail.size());
  };
  EXPECT_EQ(halted_text("Error %d: %s\n", 7, "disk"), "Error 7: disk");
  EXPECT_EQ(halted_text("no newline"), "no newline");
  // Only one final newline is dropped; the other is printed as a carriage return and a line feed.
  EXPECT_EQ(halted_text("two\n\n"), "two\r\n");
  EXPECT_EQ(halted_text(""), "");
  EXPECT_EQ(halted_text("\n"), "");

  // With the newline this is one byte more than 1999. The cut at 1023 removes the newline too, so
  // the last stored byte is an x and nothing is dropped.
  const std::string long_text(1999, 'x');
  EXPECT_EQ(halted_text("%s\n", long_text.c_str()), std::string(1023, 'x')) << "2000 bytes: the first 1023 as they are";
  const std::string exact(1022, 'y');
  EXPECT_EQ(halted_text("%s\n", exact.c_str()), exact) << "1023 bytes: the newline is the last stored byte";
}

// ---- choosing the serial console from the command line ----------------------

TEST_F(VorixConsole, EarlyConsoleSetupFromTheCommandLine) {
  struct Case {
    const char* cmdline;
    uint16_t port;  // 0: no serial console
    unsigned divisor;
  };
  // earlyprintk is tried first, and a console=uart entry counts only if that chose no port.
  // "earlyprintk=vga console=uart8250,io,0x3f8,57600" therefore ends on the first port with
  // divisor 115200 / 57600 = 2.
  const Case cases[] = {
      {"earlyprintk=serial,ttyS1,115200", kCom2, 1},
      {"earlyprintk=ttyS0", kCom1, 12},
      {"earlyprintk=ttyS1,115200", kCom2, 1},
      {"earlyprintk=,ttyS1", kCom2, 12},
      {"earlyprintk=serial,0x2e8", 0x2e8, 12},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
      {"earlyprintk=serial,0x2e8ttyS1", 0x2e8, 12},  // no ttyS after a port number
      {"earlyprintk=serial,0x0,19200", kCom1, 12},  // port 0 means the first port, the baud is not found
      {"earlyprintk=serial", kCom1, 12},
      {"earlyprintk=serial,ttyS0,38400", kCom1, 3},
      {"earlyprintk=serialttyS1", kCom2, 12},
      {"earlyprintk=serial,57600", kCom1, 2},
      {"earlyprintk=ttyS", kCom1, 12},
      {"earlyprintk=serial,ttyS1 earlyprintk=ttyS0", kCom1, 12},  // the last one counts
      {"earlyprintk=serial,ttyS1 console=uart8250,io,0x3f8,57600", kCom2, 12},
      {"earlyprintk=vga", 0, 0},
      {"earlyprintk=vga console=uart8250,io,0x3f8,57600", kCom1, 2},
      {"earlyprintk= console=uart,io,0x2f8,115200", kCom2, 1},
      {"console=uart8250,io,0x3f8,57600", kCom1, 2},
      {"console=uart,io,0x2f8,115200", kCom2, 1},
      {"console=uart8250,io,1016,9600", kCom1, 12},
      {"console=uart8250,io,0x3f8,0", kCom1, 12},  // baud 0: the default rate
      {"console=ttyS0", 0, 0},
      {"console=uart8250,mmio,0xfe000000", 0, 0},
      {"console=uart8250,io,0,9600", 0, 0},
      {"console=uart8250,io,0", 0, 0},  // port 0 is not even asked for its rate
      {"quiet", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    ports.clear_log();
    // Clears the previous case's choice, so that a case expecting no port cannot inherit one.
    vorix::console_serial_port = 0;
    set_cmdline(c.cmdline);
    vorix::early_console_setup();
    EXPECT_EQ(vorix::console_serial_port, c.port);
    // Only writes are compared here, which leaves the reads made along the way out of the tables.
    EXPECT_EQ(ports.writes(), c.port ? uart_init_writes(c.port, c.divisor) : Accesses{});
    if (!c.port) EXPECT_EQ(ports.accesses(), Accesses{}) << "no UART is touched";
  }
}

TEST_F(VorixConsole, EarlyConsoleSetupWithoutCommandLine) {
  // The page is all zero, so the command line's address is 0 and both option lookups come back
  // empty-handed.
  vorix::early_console_setup();
  EXPECT_EQ(vorix::console_serial_port, 0u);
  EXPECT_EQ(ports.accesses(), Accesses{});
}

TEST_F(VorixConsole, ConsoleWithoutBaudKeepsTheUartsRate) {
  set_cmdline("console=uart8250,io,0x2f8");
  // One scripted answer serves the rate probe; the setup that follows reads the steady value from
  // SetUp.
  ports.script_reads(kCom2 + 3, {0x03});
  ports.script_reads(kCom2, {0x03});     // divisor low byte: 38400
  ports.script_reads(kCom2 + 1, {0x00});
  vorix::early_console_setup();
  // The probe opens the latch, reads the divisor's two bytes and restores line control. With the
  // latch closed the same ports would return received data and the interrupt mask.
  Accesses want = {port_in(kCom2 + 3, 0x03), port_out(kCom2 + 3, 0x83), port_in(kCom2, 0x03),
                   port_in(kCom2 + 1, 0x00), port_out(kCom2 + 3, 0x03)};
  // The probed divisor 3 means 115200 / 3 = 38400 baud, which the setup turns back into divisor 3,
  // so the rate stays as it was.
  Accesses init = uart_init_writes(kCom2, 3);
  init.insert(init.begin() + 4, port_in(kCom2 + 3, 0x03));
  want.insert(want.end(), init.begin(), init.end());
  EXPECT_EQ(ports.accesses(), want);
  EXPECT_EQ(vorix::console_serial_port, kCom2);
}

TEST_F(VorixConsole, ConsoleWithoutBaudAndAZeroDivisorUsesTheDefaultRate) {
  set_cmdline("console=uart,io,0x3f8");
  // A divisor of 0 gives no rate to compute, so the setup falls back to 9600 baud, divisor 12.
  ports.script_reads(kCom1, {0x00});
  ports.script_reads(kCom1 + 1, {0x00});
  vorix::early_console_setup();
  const Accesses writes = ports.writes();
  const Accesses init = uart_init_writes(kCom1, 12);
  ASSERT_GE(writes.size(), init.size());
  // The probe's own latch writes come first, so only the tail of the list is compared. The size
  // check above keeps the iterator inside the list.
  EXPECT_EQ(Accesses(writes.end() - init.size(), writes.end()), init);
}

}  // namespace
