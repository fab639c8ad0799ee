// Image only: the control-register and cache instructions behind paging.h.
#include "vorix/decompressor/paging.h"

namespace vorix {

uint64_t paging_instruction_read_cr2() {
  uint64_t value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

uint64_t paging_instruction_read_cr3() {
  uint64_t value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

void paging_instruction_write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

uint64_t paging_instruction_read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

void paging_instruction_memory_fence() { asm volatile("mfence" : : : "memory"); }

void paging_instruction_flush_cache_line(const void* address) {
  asm volatile("clflush (%0)" : : "r"(address) : "memory");
}

void paging_instruction_load_idt(uint16_t limit, uint64_t base) {
  struct [[gnu::packed]] {
    uint16_t limit;
    uint64_t base;
  } descriptor = {limit, base};
  asm volatile("lidt %0" : : "m"(descriptor) : "memory");
}

}  // namespace vorix

#include "vorix/decompressor/paging-switch.h"

namespace vorix {

// The copy saves the registers the ABI keeps and uses RAX, RCX and RDX.
// The other registers the ABI lets a callee change (RSI, R8 to R11) are
// undefined after the round trip through 32-bit code.
void call_paging_trampoline(uint64_t code, uint64_t top) {
  asm volatile("call *%0"
               : "+a"(code), "+D"(top)
               :
               : "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

}  // namespace vorix
