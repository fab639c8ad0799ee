// The early console and the fatal-error path.
#include "vorix/decompressor/console.h"

#include <stdarg.h>

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/early-data.h"
#include "vorix/decompressor/printf.h"
#include "vorix/decompressor/string.h"

namespace vorix {

// A fatal error can come before the boot-protocol road has cleared the
// zero-initialised data (a page-table or SEV failure in the image as the
// loader left it): the console and halt state must read as "not set up"
// then, not as whatever the memory held.
VORIX_EARLY_DATA port_io_routines port_io_ops = {};
VORIX_EARLY_DATA halt_routines halt_ops = {};
VORIX_EARLY_DATA uint32_t console_serial_port = 0;
VORIX_EARLY_DATA uint32_t console_columns = 0;
VORIX_EARLY_DATA uint32_t console_rows = 0;
VORIX_EARLY_DATA uint8_t* console_text_memory = nullptr;
VORIX_EARLY_DATA uint16_t console_crtc_port = 0;
char fatal_message_buffer[fatal_message_size];

namespace {

// 8250 registers, as offsets from the port's I/O base.
constexpr uint16_t uart_data = 0;          // transmit/receive; divisor low byte with the latch set
constexpr uint16_t uart_interrupt_enable = 1;  // divisor high byte with the latch set
constexpr uint16_t uart_fifo_control = 2;
constexpr uint16_t uart_line_control = 3;
constexpr uint16_t uart_modem_control = 4;
constexpr uint16_t uart_line_status = 5;

constexpr uint8_t line_8n1 = 0x03;             // 8 data bits, no parity, 1 stop bit
constexpr uint8_t line_divisor_latch = 0x80;   // the divisor registers replace data and interrupt enable
constexpr uint8_t modem_dtr_rts = 0x03;
constexpr uint8_t status_transmit_empty = 0x20;  // transmitter holding register empty
constexpr unsigned transmit_polls = 0xffff;

constexpr unsigned uart_clock_base = 115200;  // baud at divisor 1
constexpr int default_baud = 9600;
// The legacy serial ports, by the digit of ttyS0 / ttyS1.
constexpr uint16_t legacy_serial_ports[2] = {0x3f8, 0x2f8};

constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;

inline uint8_t read_port(uint16_t port) { return port_io_ops.read_byte(port); }
inline void write_port(uint8_t value, uint16_t port) { port_io_ops.write_byte(value, port); }

inline uint16_t serial_register(int port, uint16_t offset) { return uint16_t(port + offset); }

void write_screen(const char* s) {
  boot_parameter_page* page = current_boot_parameter_page;
  const uint32_t columns = console_columns;
  const uint32_t rows = console_rows;
  screen_info_block& screen = page->screen_info;
  uint32_t x = screen.cursor_x;
  uint32_t y = screen.cursor_y;
  // The page's cursor comes from whoever set the screen up last (a loader,
  // another video mode) and may lie outside this screen: writing from there
  // would land past the end of text memory. Keep it on the screen.
  if (x >= columns) x = columns - 1;
  if (y >= rows) y = rows - 1;

  auto next_line = [&] {
    if (y + 1 < rows)
      y++;
    else
      vga_scroll_line();
  };
  for (; *s; s++) {
    if (*s == '\n') {
      x = 0;
      next_line();
      continue;
    }
    console_text_memory[2 * (size_t(y) * columns + x)] = uint8_t(*s);
    if (++x == columns) {
      x = 0;
      next_line();
    }
  }

  screen.cursor_x = uint8_t(x);
  screen.cursor_y = uint8_t(y);
  const uint32_t position = y * columns + x;
  write_port(crtc_cursor_high, console_crtc_port);
  write_port(uint8_t(position >> 8), uint16_t(console_crtc_port + 1));
  write_port(crtc_cursor_low, console_crtc_port);
  write_port(uint8_t(position), uint16_t(console_crtc_port + 1));
}

// The baud the UART is programmed for now, from its divisor latch.
int probe_baud(int port) {
  const uint8_t line = read_port(serial_register(port, uart_line_control));
  write_port(line | line_divisor_latch, serial_register(port, uart_line_control));
  const unsigned low = read_port(serial_register(port, uart_data));
  const unsigned high = read_port(serial_register(port, uart_interrupt_enable));
  write_port(line, serial_register(port, uart_line_control));
  const unsigned divisor = high << 8 | low;
  // A divisor of 0 programs no valid rate: take the default one.
  return divisor ? int(uart_clock_base / divisor) : default_baud;
}

// "console=uart8250,io,<port>[,<baud>]" or "console=uart,io,<port>[,<baud>]".
void setup_from_console_option() {
  char option[64] = {};
  if (find_cmdline_value("console", option, sizeof(option)) <= 0) return;
  const char* rest;
  if (strncmp(option, "uart8250,io,", 12) == 0)
    rest = option + 12;
  else if (strncmp(option, "uart,io,", 8) == 0)
    rest = option + 8;
  else
    return;
  char* end;
  const int port = int(parse_unsigned(rest, &end, 0));
  if (port == 0) return;  // before the UART is touched
  int baud;
  if (*end == ',')
    baud = int(parse_unsigned(end + 1, nullptr, 0));
  else
    baud = probe_baud(port);
  serial_port_init(port, baud);
}

}  // namespace

void serial_write_char(int c) {
  const uint16_t port = uint16_t(console_serial_port);
  const uint16_t status = serial_register(port, uart_line_status);
  for (unsigned polls = 1; !(read_port(status) & status_transmit_empty) && polls < transmit_polls; polls++)
    __builtin_ia32_pause();
  write_port(uint8_t(c), port);
}

void vga_scroll_line() {
  if (console_rows == 0 || console_columns == 0) return;
  const size_t row_bytes = size_t(console_columns) * 2;
  memmove(console_text_memory, console_text_memory + row_bytes, (console_rows - 1) * row_bytes);
  uint8_t* last_row = console_text_memory + (console_rows - 1) * row_bytes;
  for (size_t i = 0; i < row_bytes; i += 2) last_row[i] = ' ';
}

void console_write_string(const char* s) {
  if (console_serial_port) {
    for (const char* p = s; *p; p++) {
      if (*p == '\n') serial_write_char('\r');
      serial_write_char(*p);
    }
  }
  if (console_rows && console_columns && current_boot_parameter_page) write_screen(s);
}

void console_write_number(uint64_t value, unsigned base, int min_digits) {
  // Callers pass 10 or 16; a base without digits of its own here would
  // divide by zero or never end, so it is shown in hexadecimal instead.
  if (base < 2 || base > 36) base = 16;
  char buffer[64];
  char* p = buffer + sizeof(buffer) - 1;
  *p = '\0';
  int digits = 0;
  for (;;) {
    const uint64_t before = value;
    const unsigned digit = unsigned(value % base);
    value /= base;
    *--p = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
    digits++;
    if (p == buffer || !(before >= base || digits < min_digits)) break;
  }
  console_write_string(p);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }

void console_warn(const char* message) {
  console_write_string("\n\n");
  console_write_string(message);
  console_write_string("\n\n");
}

void halt_with_error(const char* message) {
  console_warn(message);
  console_write_string(" -- System halted");
  // Interrupts are masked on the legacy road: only an NMI wakes the
  // processor, and it halts again.
  for (;;) {
    if (halt_ops.halt)
      halt_ops.halt();
    else
      processor_halt();
  }
}

void fatal_formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = stub_vsnprintf(fatal_message_buffer, fatal_message_size, format, args);
  va_end(args);
  const size_t stored = n < int(fatal_message_size) - 1 ? size_t(n) : fatal_message_size - 1;
  if (stored > 0 && fatal_message_buffer[stored - 1] == '\n') fatal_message_buffer[stored - 1] = '\0';
  halt_with_error(fatal_message_buffer);
}

void serial_port_init(int port, int baud) {
  if (baud <= 0) baud = default_baud;
  write_port(line_8n1, serial_register(port, uart_line_control));
  write_port(0, serial_register(port, uart_interrupt_enable));
  write_port(0, serial_register(port, uart_fifo_control));
  write_port(modem_dtr_rts, serial_register(port, uart_modem_control));

  const unsigned divisor = uart_clock_base / unsigned(baud);
  const uint8_t line = read_port(serial_register(port, uart_line_control));
  write_port(line | line_divisor_latch, serial_register(port, uart_line_control));
  write_port(uint8_t(divisor), serial_register(port, uart_data));
  write_port(uint8_t(divisor >> 8), serial_register(port, uart_interrupt_enable));
  write_port(line & uint8_t(~line_divisor_latch), serial_register(port, uart_line_control));

  console_serial_port = uint32_t(port);
}

void early_console_setup() {
  // Zero-filled: the scan below may look one byte past the value's NUL.
  char arg[32] = {};
  if (find_cmdline_value("earlyprintk", arg, sizeof(arg)) > 0) {
    int port = 0;
    size_t pos = 0;
    bool tty_test = true;
    if (strncmp(arg, "serial", 6) == 0) {
      port = legacy_serial_ports[0];
      pos = 6;
      if (arg[pos] == ',') {
        pos = 7;
        if (arg[7] == '0' && arg[8] == 'x') {
          char* end;
          port = int(parse_unsigned(arg + pos, &end, 16));
          if (port == 0)  // also when no digit follows the "0x"
            port = legacy_serial_ports[0];
          else
            pos = size_t(end - arg);
          tty_test = false;
        }
      }
    } else if (arg[0] == ',') {
      pos = 1;
    }
    if (tty_test && strncmp(arg + pos, "ttyS", 4) == 0) {
      port = legacy_serial_ports[arg[pos + 4] == '1' ? 1 : 0];
      pos += 5;
    }
    if (arg[pos] == ',') pos++;
    char* end;
    int baud = int(parse_unsigned(arg + pos, &end, 0));
    if (baud == 0 || end == arg + pos) baud = default_baud;
    if (port) serial_port_init(port, baud);
  }
  if (console_serial_port == 0) setup_from_console_option();
}

}  // namespace vorix
