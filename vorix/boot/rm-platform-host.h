// Host stand-ins of the setup code's machine layer: a test's machine (the
// fake BIOS in tests/fake/fake-bios.h) answers BIOS interrupts and holds
// the low memory behind the segment registers; ports, CPUID, MSRs, control
// registers and the halt go to the shared fakes of the decompressor's host
// build (vorix::port_io_ops, cpu_ops_override, cc_ops_override, halt_ops).
#pragma once

#include <stdint.h>

#include "vorix/boot/rm-platform.h"

class rm_host_machine {
 public:
  virtual ~rm_host_machine() = default;
  virtual void bios_interrupt(uint8_t vector, rm_register_block& regs) = 0;
  // The host byte behind a linear address outside the setup segment (the
  // machine applies the A20 wrap); null: no memory there.
  virtual uint8_t* linear(uint32_t address) = 0;
  virtual void switch_to_pm(uint32_t entry, uint32_t page_linear) = 0;
  virtual void call_far(uint32_t seg_off) = 0;
};

// The machine in force (null: none; a BIOS call is then a test failure).
extern rm_host_machine* rm_host;
// The setup segment S on the host: its number and the 64 KiB block that
// stands for it.
inline constexpr uint16_t rm_host_segment_number = 0x1000;
uint8_t* rm_host_segment();
// The loader's stack pointer that the setup code sees.
extern uint32_t rm_host_stack_pointer;
// Zeroes the segment, resets the heap and the segment registers.
void rm_host_reset();
