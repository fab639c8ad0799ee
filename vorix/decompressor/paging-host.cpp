// Host build only: stand-ins for the instructions of paging-x86.cpp. Host
// tests install paging_ops_override; reaching one of these means a test
// did not, and stops it at once.
#include "vorix/decompressor/paging.h"

namespace vorix {

uint64_t paging_instruction_read_cr2() { __builtin_trap(); }
uint64_t paging_instruction_read_cr3() { __builtin_trap(); }
void paging_instruction_write_cr3(uint64_t) { __builtin_trap(); }
uint64_t paging_instruction_read_cr4() { __builtin_trap(); }
void paging_instruction_memory_fence() { __builtin_trap(); }
void paging_instruction_flush_cache_line(const void*) { __builtin_trap(); }

void paging_instruction_load_idt(uint16_t, uint64_t) { __builtin_trap(); }

}  // namespace vorix

#include "vorix/decompressor/paging-switch.h"

namespace vorix {

void call_paging_trampoline(uint64_t code, uint64_t top) {
  if (!paging_trampoline_call_override) __builtin_trap();
  paging_trampoline_call_override(code, top);
}

}  // namespace vorix
