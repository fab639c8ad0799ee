/*
 * Replaces port I/O, console text memory and the processor halt with recording fakes. The hooks
 * are plain functions, so port accesses find their instance through current_ports and halts are
 * counted in a file-level variable. Reads take their value from a script, then a steady value,
 * then a default, and join the writes in one ordered log. The query methods scan that log without
 * changing it.
 */
#include "fake-ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace fake {

namespace {
Ports* current_ports;
int halt_count;
}  // namespace

std::ostream& operator<<(std::ostream& os, const port_access& a) {
  // Indexed by kind, so the order must follow the enum: a write_word of 0x0e0f to 0x3d4 prints as
  // outw(0x3d4, 0xe0f).
  static const char* const names[] = {"in", "out", "outw"};
  char text[48];
  std::snprintf(text, sizeof(text), "%s(0x%x, 0x%x)", names[a.kind], unsigned(a.port), unsigned(a.value));
  return os << text;
}

Ports::Ports() : saved_ops_(vorix::port_io_ops) {
  // This failure is non-fatal: construction goes on, and later accesses reach the new instance.
  if (current_ports) ADD_FAILURE() << "fake::Ports: a second instance replaces the first";
  vorix::port_io_ops = {on_read_byte, on_write_byte, on_write_word};
  vorix::host_port_instructions = vorix::port_io_ops;
  current_ports = this;
}

Ports::~Ports() {
  vorix::port_io_ops = saved_ops_;
  vorix::host_port_instructions = {};
  current_ports = nullptr;
}

void Ports::script_reads(uint16_t port, std::initializer_list<uint8_t> values) {
  auto& script = scripts_[port];
  script.insert(script.end(), values.begin(), values.end());
}

void Ports::set_steady_read(uint16_t port, uint8_t value) { steady_[port] = value; }

std::vector<port_access> Ports::writes() const {
  std::vector<port_access> out;
  for (const auto& a : accesses_)
    if (a.kind != port_access::read_byte) out.push_back(a);
  return out;
}

std::string Ports::bytes_written(uint16_t port) const {
  std::string out;
  for (const auto& a : accesses_)
    if (a.kind == port_access::write_byte && a.port == port) out += char(a.value);
  return out;
}

size_t Ports::read_count(uint16_t port) const {
  size_t n = 0;
  for (const auto& a : accesses_) n += a.kind == port_access::read_byte && a.port == port;
  return n;
}

uint8_t Ports::on_read_byte(uint16_t port) {
  Ports& self = *current_ports;
  uint8_t value = unscripted_read;
  auto script = self.scripts_.find(port);
  // A used-up script stays in the map as an empty queue, hence the second test. With script {1, 2}
  // and steady value 3, reads give 1, 2, 3, 3.
  if (script != self.scripts_.end() && !script->second.empty()) {
    value = script->second.front();
    script->second.pop_front();
  } else if (auto steady = self.steady_.find(port); steady != self.steady_.end()) {
    value = steady->second;
  }
  self.accesses_.push_back(port_in(port, value));
  return value;
}

void Ports::on_write_byte(uint8_t value, uint16_t port) {
  current_ports->accesses_.push_back(port_out(port, value));
  // The access is logged before the callback runs, so the callback finds it in accesses(). Its
  // argument refers into the log and holds only until the log grows or is cleared.
  if (current_ports->on_write) current_ports->on_write(current_ports->accesses_.back());
}

void Ports::on_write_word(uint16_t value, uint16_t port) {
  current_ports->accesses_.push_back(port_out_word(port, value));
  if (current_ports->on_write) current_ports->on_write(current_ports->accesses_.back());
}

TextScreen::TextScreen(uint32_t columns, uint32_t rows, uint16_t crtc_port)
    : columns_(columns), rows_(rows), bytes_(2 * guard_size + 2 * size_t(columns) * rows, guard_byte) {
  // The whole buffer starts as guard bytes; only the cells between the guards are zeroed. For 80 x
  // 25 that is 4000 bytes.
  std::memset(bytes_.data() + guard_size, 0, 2 * size_t(columns) * rows);
  vorix::console_text_memory = bytes_.data() + guard_size;
  vorix::console_columns = columns;
  vorix::console_rows = rows;
  vorix::console_crtc_port = crtc_port;
}

TextScreen::~TextScreen() {
  vorix::console_text_memory = nullptr;
  vorix::console_columns = 0;
  vorix::console_rows = 0;
  vorix::console_crtc_port = 0;
}

void TextScreen::fill(char c, uint8_t attribute) {
  for (uint32_t y = 0; y < rows_; y++)
    for (uint32_t x = 0; x < columns_; x++) set_cell(x, y, c, attribute);
}

void TextScreen::set_cell(uint32_t x, uint32_t y, char c, uint8_t attribute) {
  // at() checks the whole buffer, guards included, not the row: in 80 columns, x = 80, y = 0 is
  // the cell x = 0, y = 1.
  bytes_.at(cell(x, y)) = uint8_t(c);
  bytes_.at(cell(x, y) + 1) = attribute;
}

char TextScreen::character(uint32_t x, uint32_t y) const { return char(bytes_.at(cell(x, y))); }

uint8_t TextScreen::attribute(uint32_t x, uint32_t y) const { return bytes_.at(cell(x, y) + 1); }

std::string TextScreen::row(uint32_t y) const {
  std::string out;
  for (uint32_t x = 0; x < columns_; x++) out += character(x, y);
  return out;
}

bool TextScreen::guards_intact() const {
  // Each step checks one byte from either end. A stray write of the guard value itself goes
  // unnoticed.
  for (size_t i = 0; i < guard_size; i++)
    if (bytes_[i] != guard_byte || bytes_[bytes_.size() - 1 - i] != guard_byte) return false;
  return true;
}

HaltTrap::HaltTrap() : saved_(vorix::halt_ops.halt) {
  halt_count = 0;
  vorix::halt_ops.halt = [] {
    // Counted before the throw, which leaves the function. The count restarts with each new trap.
    halt_count++;
    throw processor_halted{};
  };
}

HaltTrap::~HaltTrap() { vorix::halt_ops.halt = saved_; }

int HaltTrap::halts() const { return halt_count; }

}  // namespace fake
