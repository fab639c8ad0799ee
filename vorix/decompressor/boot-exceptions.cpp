// Boot exception handling (see boot-exceptions.h).
#include "vorix/decompressor/boot-exceptions.h"

#include "vorix/decompressor/console.h"
#include "vorix/decompressor/early-data.h"
#include "vorix/decompressor/ghcb.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/string.h"

namespace vorix {

// Moves with the image; stage 1 fills it before the zero-initialised data is cleared.
VORIX_EARLY_DATA alignas(16) idt_gate boot_idt[boot_idt_gates] = {};
uint32_t ignored_nmi_count;

namespace {

inline constexpr uint16_t boot_idt_limit = sizeof(boot_idt) - 1;
static_assert(boot_idt_limit == 0x1ff);

// Page-fault error code bits that no mapping can cure: a protection
// violation on a present page, a user-mode access, a reserved bit set.
inline constexpr uint64_t pf_protection = 1u << 0;
inline constexpr uint64_t pf_user = 1u << 2;
inline constexpr uint64_t pf_reserved_bit = 1u << 3;

void set_gate(unsigned vector, void (*stub)()) {
  idt_gate gate;
  memset(&gate, 0, sizeof(gate));
  const uint64_t offset = uint64_t(uintptr_t(stub));
  gate.offset_low = uint16_t(offset);
  gate.selector = boot_code_selector_64;
  gate.type_attributes = gate_present_trap;
  gate.offset_middle = uint16_t(offset >> 16);
  gate.offset_high = uint32_t(offset >> 32);
  memcpy(&boot_idt[vector], &gate, sizeof(gate));
}

// The table's address as the image runs now: it runs at more than one place.
void load_boot_idt() { load_idt(boot_idt_limit, uint64_t(uintptr_t(boot_idt))); }

}  // namespace

void install_stage1_idt() {
  set_gate(vector_vc, boot_vc_stub_without_ghcb);
  load_boot_idt();
}

void install_stage2_idt() {
  set_gate(vector_page_fault, boot_page_fault_stub);
  set_gate(vector_nmi, nmi_entry_stub);
  if (saved_sev_status & sev_status_es)
    set_gate(vector_vc, boot_vc_stub_with_ghcb);
  else
    memset(&boot_idt[vector_vc], 0, sizeof(idt_gate));
  load_boot_idt();
}

void teardown_exception_handling() {
  shutdown_boot_ghcb();
  load_idt(0, 0);
}

void count_ignored_nmi(boot_exception_frame*, uint64_t) { ignored_nmi_count++; }

void report_fault_and_halt(const char* message, uint64_t error_code, uint64_t address, uint64_t rip) {
  console_write_string(message);
  console_write_string("\nError Code: ");
  console_write_hex(error_code);
  console_write_string("\nCR2: 0x");
  console_write_hex(address);
  console_write_string("\nRIP relative to _head: 0x");
  console_write_hex(rip - uint64_t(uintptr_t(running_image_page_tables().image_start)));
  console_write_string("\n");
  halt_with_error("Stopping.\n");
}

void handle_boot_page_fault(boot_exception_frame* frame, uint64_t error_code) {
  uint64_t address = read_cr2();
  const bool ghcb = is_ghcb_page(address);
  address &= ~(page_size_2m - 1);

  if (error_code & (pf_protection | pf_user | pf_reserved_bit))
    report_fault_and_halt("Unexpected page-fault:", error_code, address, frame->rip);
  if (ghcb) report_fault_and_halt("Page-fault on GHCB page:", error_code, address, frame->rip);

  add_identity_range(address, address + page_size_2m);
}

}  // namespace vorix
