// Paging state of the boot-protocol road: the paging-level values that the
// level switch publishes and the page-table code reads, the address masks,
// and the control-register access behind a thin layer (the instructions in
// the image, a test's table on the host).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// Set once by switch_paging_levels (5-level paging wanted: 1, 48, 512).
// They live in the image's initialised data: they are set before the
// relocated image clears its zero-initialised data.
extern uint32_t five_level_paging;
extern uint32_t top_level_shift;
extern uint32_t p4d_entries;

// The bits of a page-table entry that hold an address; init_identity_maps
// removes the memory-encryption bit from it.
extern uint64_t physical_address_mask;
// The SEV memory-encryption bit (C-bit) as a mask; 0 without SEV. Set by
// the SEV set-up before the page tables are built.
extern uint64_t memory_encryption_mask;

inline constexpr uint64_t page_size_4k = 0x1000;
inline constexpr uint64_t page_size_2m = 0x200000;
inline constexpr uint64_t page_size_1g = 0x40000000;
inline constexpr uint64_t page_mask_4k = ~(page_size_4k - 1);
inline constexpr unsigned table_entries = 512;

inline constexpr uint64_t cr4_la57 = 1u << 12;

// The control registers, cache maintenance and the interrupt table
// register that the page-table code, the exception handlers and the level
// switch use. With
// paging_ops_override null (always in the image) the instructions run;
// host tests install a table of their own.
struct paging_cpu_routines {
  uint64_t (*read_cr2)();
  uint64_t (*read_cr3)();
  void (*write_cr3)(uint64_t value);
  uint64_t (*read_cr4)();
  // MFENCE, and CLFLUSH of the 64-byte line at the address.
  void (*memory_fence)();
  void (*flush_cache_line)(const void* address);
  // LIDT of {limit, base}.
  void (*load_idt)(uint16_t limit, uint64_t base);
};
extern const paging_cpu_routines* paging_ops_override;

uint64_t read_cr2();
uint64_t read_cr3();
void write_cr3(uint64_t value);
uint64_t read_cr4();
void memory_fence();
void flush_cache_line(const void* address);
void load_idt(uint16_t limit, uint64_t base);

// The instructions (paging-x86.cpp); trapping stand-ins on the host.
uint64_t paging_instruction_read_cr2();
uint64_t paging_instruction_read_cr3();
void paging_instruction_write_cr3(uint64_t value);
uint64_t paging_instruction_read_cr4();
void paging_instruction_memory_fence();
void paging_instruction_flush_cache_line(const void* address);
void paging_instruction_load_idt(uint16_t limit, uint64_t base);

}  // namespace vorix
