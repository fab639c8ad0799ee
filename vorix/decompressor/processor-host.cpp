// Host build only: stand-ins for the privileged instructions of
// processor-x86.cpp. Host tests replace port_io_ops and halt_ops with the
// fakes of tests/fake/fake-ports.h, which also stand behind the port
// instructions themselves (host_port_instructions: code such as the legacy
// driver puts the instructions into port_io_ops); reaching one of these
// without a fake stops the test at once.
#include "vorix/decompressor/console.h"

namespace vorix {

port_io_routines host_port_instructions;

uint8_t port_read_byte(uint16_t port) {
  if (!host_port_instructions.read_byte) __builtin_trap();
  return host_port_instructions.read_byte(port);
}
void port_write_byte(uint8_t value, uint16_t port) {
  if (!host_port_instructions.write_byte) __builtin_trap();
  host_port_instructions.write_byte(value, port);
}
void port_write_word(uint16_t value, uint16_t port) {
  if (!host_port_instructions.write_word) __builtin_trap();
  host_port_instructions.write_word(value, port);
}
void processor_halt() { __builtin_trap(); }

}  // namespace vorix
