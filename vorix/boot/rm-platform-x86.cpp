// The setup code's machine layer in the image: plain IN/OUT, and the
// zero-initialised data and heap where the setup link puts them.
#include "vorix/boot/rm-setup.h"

extern "C" char __rm_zero_end[];

rm_zero_data_t rm_zero_data;
uint32_t rm_heap_next = uint32_t(uintptr_t(__rm_zero_end));
uint32_t rm_heap_limit = uint32_t(uintptr_t(__rm_zero_end));

uint32_t rm_heap_start() { return uint32_t(uintptr_t(__rm_zero_end)); }

namespace {

uint8_t plain_read_byte(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void plain_write_byte(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void plain_write_word(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

}  // namespace

const rm_port_routines rm_plain_port_routines = {plain_read_byte, plain_write_byte, plain_write_word};
rm_port_routines rm_port_ops;
