// The paging globals and the dispatch to the control-register routines.
#include "vorix/decompressor/paging.h"

#include "vorix/decompressor/early-data.h"

namespace vorix {

// Set or read before the relocated image clears its zero-initialised data.
VORIX_EARLY_DATA uint32_t five_level_paging = 0;
uint32_t top_level_shift = 39;
uint32_t p4d_entries = 1;
uint64_t physical_address_mask = 0x000fffffffffffff;
VORIX_EARLY_DATA const paging_cpu_routines* paging_ops_override = nullptr;

uint64_t read_cr2() { return paging_ops_override ? paging_ops_override->read_cr2() : paging_instruction_read_cr2(); }
uint64_t read_cr3() { return paging_ops_override ? paging_ops_override->read_cr3() : paging_instruction_read_cr3(); }
uint64_t read_cr4() { return paging_ops_override ? paging_ops_override->read_cr4() : paging_instruction_read_cr4(); }

void write_cr3(uint64_t value) {
  if (paging_ops_override)
    paging_ops_override->write_cr3(value);
  else
    paging_instruction_write_cr3(value);
}

void memory_fence() {
  if (paging_ops_override)
    paging_ops_override->memory_fence();
  else
    paging_instruction_memory_fence();
}

void flush_cache_line(const void* address) {
  if (paging_ops_override)
    paging_ops_override->flush_cache_line(address);
  else
    paging_instruction_flush_cache_line(address);
}

void load_idt(uint16_t limit, uint64_t base) {
  if (paging_ops_override)
    paging_ops_override->load_idt(limit, base);
  else
    paging_instruction_load_idt(limit, base);
}

}  // namespace vorix
