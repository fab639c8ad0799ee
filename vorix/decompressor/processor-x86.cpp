// Image only: the processor instructions behind the early console's port
// access and the final halt.
#include "vorix/decompressor/console.h"

namespace vorix {

uint8_t port_read_byte(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_write_byte(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_write_word(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void processor_halt() { asm volatile("hlt"); }

}  // namespace vorix
