// Host fakes for the kernel image's early hardware access: a port I/O
// recorder with scripted reads behind vorix::port_io_ops (and behind the
// host's port instructions, vorix::host_port_instructions), a text screen
// behind the console's text-memory globals, and a halt that throws.
//
// Each installs itself on construction and puts back what was there on
// destruction; one instance of each at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vorix/decompressor/console.h"

namespace fake {

// One port access, in the order the code under test made them.
struct port_access {
  enum kind_t { read_byte, write_byte, write_word } kind;
  uint16_t port;
  uint16_t value;  // the value written, or the value the read returned
  bool operator==(const port_access&) const = default;
};
std::ostream& operator<<(std::ostream& os, const port_access& a);

inline port_access port_in(uint16_t port, uint8_t value) { return {port_access::read_byte, port, value}; }
inline port_access port_out(uint16_t port, uint8_t value) { return {port_access::write_byte, port, value}; }
inline port_access port_out_word(uint16_t port, uint16_t value) { return {port_access::write_word, port, value}; }

class Ports {
 public:
  // What a read of a port returns that nothing was scripted for: all ones,
  // as an ISA bus without a device reads (so an unscripted UART always
  // reports an empty transmitter).
  static constexpr uint8_t unscripted_read = 0xff;

  Ports();
  ~Ports();
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  // Reads of port return these values in turn, then the port's steady value.
  void script_reads(uint16_t port, std::initializer_list<uint8_t> values);
  // What reads of port return once its script is used up.
  void set_steady_read(uint16_t port, uint8_t value);

  const std::vector<port_access>& accesses() const { return accesses_; }
  std::vector<port_access> writes() const;  // the accesses without the reads
  // The bytes written to port, in order (a serial port's output).
  std::string bytes_written(uint16_t port) const;
  size_t read_count(uint16_t port) const;
  void clear_log() { accesses_.clear(); }

  // Called after every write, so that a device model (the A20 gate of the
  // fake BIOS machine, say) can follow what the code under test does.
  std::function<void(const port_access&)> on_write;

  // The current instance's port routines, for a second port table that
  // should reach the same fake (the 16-bit setup code's).
  static uint8_t read_byte(uint16_t port) { return on_read_byte(port); }
  static void write_byte(uint8_t value, uint16_t port) { on_write_byte(value, port); }
  static void write_word(uint16_t value, uint16_t port) { on_write_word(value, port); }

 private:
  static uint8_t on_read_byte(uint16_t port);
  static void on_write_byte(uint8_t value, uint16_t port);
  static void on_write_word(uint16_t value, uint16_t port);

  std::vector<port_access> accesses_;
  std::map<uint16_t, std::deque<uint8_t>> scripts_;
  std::map<uint16_t, uint8_t> steady_;
  vorix::port_io_routines saved_ops_;
};

// A text screen of columns x rows cells (character byte, attribute byte)
// installed as the console's text memory, with its CRT controller port.
// Guard bytes around it catch writes outside the screen.
class TextScreen {
 public:
  TextScreen(uint32_t columns, uint32_t rows, uint16_t crtc_port = 0x3d4);
  ~TextScreen();
  TextScreen(const TextScreen&) = delete;
  TextScreen& operator=(const TextScreen&) = delete;

  uint32_t columns() const { return columns_; }
  uint32_t rows() const { return rows_; }
  // Every cell to this character and attribute.
  void fill(char c, uint8_t attribute);
  void set_cell(uint32_t x, uint32_t y, char c, uint8_t attribute);
  char character(uint32_t x, uint32_t y) const;
  uint8_t attribute(uint32_t x, uint32_t y) const;
  std::string row(uint32_t y) const;  // the row's characters
  // Whether nothing was written before or after the screen.
  bool guards_intact() const;

 private:
  // More than a byte-sized cursor can reach past any screen of up to 255
  // columns (2 x (255 x columns + 255) bytes), so that a stray write lands
  // in the guard and not in someone else's memory.
  static constexpr size_t guard_size = 0x20000;
  static constexpr uint8_t guard_byte = 0xa5;
  size_t cell(uint32_t x, uint32_t y) const { return guard_size + 2 * (size_t(y) * columns_ + x); }

  uint32_t columns_;
  uint32_t rows_;
  std::vector<uint8_t> bytes_;
};

// Thrown by the processor halt while a HaltTrap is installed, so that a
// test can follow a fatal path to its end.
struct processor_halted {};

class HaltTrap {
 public:
  HaltTrap();
  ~HaltTrap();
  HaltTrap(const HaltTrap&) = delete;
  HaltTrap& operator=(const HaltTrap&) = delete;
  int halts() const;  // how often the halt was reached

 private:
  void (*saved_)();
};

}  // namespace fake
