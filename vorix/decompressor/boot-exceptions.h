// Boot exception handling of the boot-protocol road: the decompressor's own
// interrupt descriptor table, installed in two stages, and its handlers.
// Interrupts stay masked throughout; only exceptions and NMIs arrive here.
//
//   stage 1 (64-bit entry, before the SEV set-up): #VC without a GHCB only
//   stage 2 (relocated image, before the identity maps): #PF that maps the
//            missing 2 MiB, an NMI that is only counted, #VC with the GHCB
//            on an SEV-ES guest
//   teardown (legacy driver, after decompression): GHCB shut down, empty table
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

inline constexpr unsigned boot_idt_gates = 32;
inline constexpr uint8_t vector_nmi = 2;
inline constexpr uint8_t vector_page_fault = 14;
inline constexpr uint8_t vector_vc = 29;
inline constexpr uint16_t boot_code_selector_64 = 0x10;

// One x86-64 gate.
struct [[gnu::packed]] idt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type_attributes;  // present, DPL, type
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(offsetof(idt_gate, type_attributes) == 5 && offsetof(idt_gate, offset_high) == 8);
// Present, DPL 0, 64-bit trap gate.
inline constexpr uint8_t gate_present_trap = 0x8f;

// What an entry stub leaves on the stack for its handler, lowest address
// first: the saved registers, the error code, then the processor's frame.
// The #VC handlers read and change the registers and rip through it.
struct boot_exception_frame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;
  uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_exception_frame) == 21 * 8);
static_assert(offsetof(boot_exception_frame, rdi) == 14 * 8);
static_assert(offsetof(boot_exception_frame, error_code) == 15 * 8);
static_assert(offsetof(boot_exception_frame, rip) == 16 * 8);
static_assert(offsetof(boot_exception_frame, ss) == 20 * 8);

// The table, in the image's initialised data (it moves with the image).
extern idt_gate boot_idt[boot_idt_gates];
// NMIs seen; the legacy driver reports a non-zero count.
extern uint32_t ignored_nmi_count;

void install_stage1_idt();
void install_stage2_idt();
void teardown_exception_handling();

void handle_boot_page_fault(boot_exception_frame* frame, uint64_t error_code);
void count_ignored_nmi(boot_exception_frame* frame, uint64_t error_code);
[[noreturn]] void report_fault_and_halt(const char* message, uint64_t error_code, uint64_t address, uint64_t rip);

// The entry stubs (exception-stubs.S): save the registers as the frame
// lays them out, call their handler with (frame, error code), restore and
// return from the interrupt. The NMI stub pushes an error code of 0 itself.
extern "C" {
void boot_page_fault_stub();
void nmi_entry_stub();
void boot_vc_stub_without_ghcb();
void boot_vc_stub_with_ghcb();
}

}  // namespace vorix
