// The early console of the legacy boot road and the fatal-error path: an
// 8250-compatible serial port and the VGA text screen a BIOS loader left
// behind, both written at once.
//
// Every global here is 0 at load. On the UEFI road nothing sets them, so
// the same calls print nothing and a fatal error halts silently. The
// legacy driver fills port_io_ops and the screen globals and then calls
// early_console_setup, which picks the serial port from the command line.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// All port I/O of the decompressor goes through this table, so that a
// confidential guest can replace the IN/OUT instructions with hypervisor
// calls and host tests with a recorder (tests/fake/fake-ports.h).
struct port_io_routines {
  uint8_t (*read_byte)(uint16_t port);
  void (*write_byte)(uint8_t value, uint16_t port);
  void (*write_word)(uint16_t value, uint16_t port);
};
extern port_io_routines port_io_ops;

// The IN/OUT instructions, for the legacy driver to put into port_io_ops.
// The host build has stand-ins that trap: host tests install fakes.
uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);
#ifdef VORIX_HOST
// What the host's stand-ins for the port instructions call (null: trap).
extern port_io_routines host_port_instructions;
#endif

// How the processor stops for good. null (the load state) means the HLT
// instruction; host tests set a routine that throws, so that a halting
// path returns to the test.
struct halt_routines {
  void (*halt)();
};
extern halt_routines halt_ops;

// One HLT; the host build's stand-in traps.
void processor_halt();

// I/O base of the serial console; 0 = no serial output. Only the low 16
// bits are used as a port.
extern uint32_t console_serial_port;
// Size of the text screen; either 0 = no screen output.
extern uint32_t console_columns;
extern uint32_t console_rows;
// The text screen (0xb8000 colour, 0xb0000 monochrome): a character byte
// and an attribute byte per cell, row by row.
extern uint8_t* console_text_memory;
// The CRT controller's index port (0x3d4 colour, 0x3b4 monochrome); its
// data port is the next one.
extern uint16_t console_crtc_port;

inline constexpr size_t fatal_message_size = 1024;
extern char fatal_message_buffer[fatal_message_size];

// Waits for the transmitter holding register to empty (at most 65535 polls
// of the line status register) and writes the byte, ready or not.
void serial_write_char(int c);

// Moves the text screen up one row; the last row's characters become
// spaces, its attributes stay.
void vga_scroll_line();

// Writes s to the serial port ('\n' as "\r\n") and to the text screen from
// the cursor kept in the current boot parameter page (wrapping at the last
// column, scrolling at the last row), then stores the cursor back there
// and moves the hardware cursor to it.
void console_write_string(const char* s);

// value in base 10 or 16 with lower-case digits, zero-padded to at least
// min_digits digits.
void console_write_number(uint64_t value, unsigned base, int min_digits);
// value as 16 hexadecimal digits.
void console_write_hex(uint64_t value);

// message between blank lines: "\n\n", message, "\n\n".
void console_warn(const char* message);

// console_warn(message), then " -- System halted", then halts for good.
[[noreturn]] void halt_with_error(const char* message);

// Formats into fatal_message_buffer (cut to its size, a final newline
// dropped) and halts with it.
[[noreturn]] void fatal_formatted(const char* format, ...);

// Programs the UART at port for 8 data bits, no parity, 1 stop bit and
// baud (divisor 115200 / baud; 0 or less means 9600), and makes it the
// serial console.
void serial_port_init(int port, int baud);

// Chooses the serial console from the command line's "earlyprintk" option,
// else from its "console" option (uart8250,io,<port>[,<baud>] or
// uart,io,<port>[,<baud>]).
void early_console_setup();

}  // namespace vorix
