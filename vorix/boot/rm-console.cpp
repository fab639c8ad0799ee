// The setup code's console: BIOS teletype output mirrored to a serial port
// that the command line names, and keyboard and clock input for the video
// menu.
#include "vorix/boot/rm-setup.h"

namespace {

constexpr uint16_t serial_ports[2] = {0x3f8, 0x2f8};  // ttyS0, ttyS1
constexpr int uart_clock = 115200;
constexpr int default_baud = 9600;
constexpr uint16_t uart_data = 0, uart_interrupt_enable = 1, uart_fifo_control = 2, uart_line_control = 3,
                   uart_modem_control = 4, uart_line_status = 5;
constexpr uint8_t uart_divisor_latch = 0x80;
constexpr uint8_t uart_transmitter_empty = 0x20;

void serial_put(int c) {
  const uint16_t base = uint16_t(rmz().serial_base);
  for (int wait = 0xffff; wait > 0 && !(rm_inb(base + uart_line_status) & uart_transmitter_empty); wait--)
    asm volatile("pause");
  rm_outb(uint8_t(c), base);
}

// The baud the UART's divisor latch is programmed for; 0 when the divisor
// reads back as 0.
int serial_read_baud(uint16_t port) {
  const uint8_t lcr = rm_inb(port + uart_line_control);
  rm_outb(lcr | uart_divisor_latch, port + uart_line_control);
  const uint16_t divisor = uint16_t(rm_inb(port + uart_data) | rm_inb(port + uart_interrupt_enable) << 8);
  rm_outb(lcr, port + uart_line_control);
  return divisor ? uart_clock / divisor : 0;
}

bool starts_with(const char* s, const char* prefix) {
  return rm_str_compare_n(s, prefix, rm_str_length(prefix)) == 0;
}

void console_from_earlyprintk() {
  char arg[32];
  if (rm_option_value("earlyprintk", arg, sizeof(arg)) <= 0) return;
  int port = 0;
  int pos = 0;
  if (starts_with(arg, "serial")) {
    port = serial_ports[0];
    pos = 6;
  }
  if (arg[pos] == ',') pos++;
  if (pos == 7 && arg[pos] == '0' && arg[pos + 1] == 'x') {
    // serial,0xPORT: a hexadecimal port; 0 or no digits keep ttyS0's.
    char* end;
    const int parsed = int(rm_parse_u64(arg + pos, &end, 16));
    if (parsed != 0 && end != arg + pos) {
      port = parsed;
      pos = int(end - arg);
    }
  } else if (rm_str_compare_n(arg + pos, "ttyS", 4) == 0) {
    port = serial_ports[arg[pos + 4] == '1' ? 1 : 0];
    pos += arg[pos + 4] ? 5 : 4;  // never past the value's NUL
  }
  if (arg[pos] == ',') pos++;
  int baud = int(rm_parse_u64(arg + pos, nullptr, 0));
  if (baud == 0) baud = default_baud;
  if (port) rm_serial_port_init(port, baud);
}

void console_from_console_option() {
  char arg[64];
  if (rm_option_value("console", arg, sizeof(arg)) <= 0) return;
  const char* p;
  if (starts_with(arg, "uart8250,io,")) {
    p = arg + 12;
  } else if (starts_with(arg, "uart,io,")) {
    p = arg + 8;
  } else {
    return;
  }
  char* end;
  const int port = int(rm_parse_u64(p, &end, 0));
  if (port == 0) return;  // before any access to a UART
  int baud = *end == ',' ? int(rm_parse_u64(end + 1, nullptr, 0)) : serial_read_baud(uint16_t(port));
  // A baud of 0 (typed, or a divisor that reads back as 0) would divide by
  // zero: take the default instead.
  if (baud <= 0) baud = default_baud;
  rm_serial_port_init(port, baud);
}

}  // namespace

void rm_put_char(int c) {
  if (c == '\n') rm_put_char('\r');
  rm_register_block r;
  rm_bios_regs_reset(&r);
  r.eax = 0x0e00 | uint8_t(c);
  r.ebx = 0x0007;
  r.ecx = 1;
  rm_bios_interrupt(0x10, &r, nullptr);
  if (rmz().serial_base) serial_put(c);
}

void rm_put_string(const char* s) {
  while (*s) rm_put_char(*s++);
}

void rm_serial_port_init(int port, int baud) {
  const uint16_t p = uint16_t(port);
  rm_outb(0x03, p + uart_line_control);  // 8 bits, no parity, 1 stop bit
  rm_outb(0, p + uart_interrupt_enable);
  rm_outb(0, p + uart_fifo_control);
  rm_outb(0x03, p + uart_modem_control);  // DTR, RTS
  const int divisor = uart_clock / baud;
  const uint8_t lcr = rm_inb(p + uart_line_control);
  rm_outb(lcr | uart_divisor_latch, p + uart_line_control);
  rm_outb(uint8_t(divisor), p + uart_data);
  rm_outb(uint8_t(divisor >> 8), p + uart_interrupt_enable);
  rm_outb(lcr & ~uart_divisor_latch, p + uart_line_control);
  rmz().serial_base = uint32_t(port);
}

void rm_console_from_cmdline() {
  if (!rm_cmdline_reachable()) return;
  console_from_earlyprintk();
  if (rmz().serial_base == 0) console_from_console_option();
}

int rm_key_pending() {
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0100;
  rm_bios_interrupt(0x16, &in, &out);
  return !(out.eflags & rm_flag_zero);
}

int rm_key_read() {
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0000;
  rm_bios_interrupt(0x16, &in, &out);
  return rm_lo8(out.eax);
}

void rm_key_drain() {
  while (rm_key_pending()) rm_key_read();
}

int rm_rtc_second() {
  rm_register_block in, out;
  rm_bios_regs_reset(&in);
  in.eax = 0x0200;
  rm_bios_interrupt(0x1a, &in, &out);
  return rm_hi8(out.edx);
}

int rm_key_read_timeout() {
  int changes = 0;
  int second = rm_rtc_second();
  while (changes < 30) {
    if (rm_key_pending()) return rm_key_read();
    const int now = rm_rtc_second();
    if (now != second) {
      second = now;
      changes++;
    }
  }
  return 0;
}

void rm_bios_regs_reset(rm_register_block* r) {
  rm_mem_set(r, 0, sizeof(*r));
  r->eflags = rm_flag_carry;
  r->ds = r->es = rm_get_ds();
  r->fs = rm_get_fs();
  r->gs = rm_get_gs();
}
