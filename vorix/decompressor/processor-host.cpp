// Host build only: stand-ins for the privileged instructions of
// processor-x86.cpp. Host tests replace port_io_ops and halt_ops with the
// fakes of tests/fake/fake-ports.h; reaching one of these means a test did
// not, and stops it at once.
#include "vorix/decompressor/console.h"

namespace vorix {

uint8_t port_read_byte(uint16_t) { __builtin_trap(); }
void port_write_byte(uint8_t, uint16_t) { __builtin_trap(); }
void port_write_word(uint16_t, uint16_t) { __builtin_trap(); }
void processor_halt() { __builtin_trap(); }

}  // namespace vorix
