// The switch between 4- and 5-level paging on the boot-protocol road. The
// kernel proper wants 5-level paging when the processor has it and the
// command line does not say "no5lvl"; the loader may have left the other
// mode. Toggling CR4.LA57 needs paging off, so the switch runs a copy of
// paging_level_trampoline in two borrowed pages of low memory that are
// saved first and put back afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// The blob (paging-trampoline.S): paging_level_trampoline_size bytes of
// code, then the u16 trampoline_jump_fixup_offset.
inline constexpr size_t paging_level_trampoline_size = 0x66;
inline constexpr size_t legacy_trampoline_copy_size = 0xa0;
extern "C" const uint8_t paging_level_trampoline[];
extern "C" const uint16_t trampoline_jump_fixup_offset;

// The two low-memory pages chosen by the last switch (0 until then).
extern uint64_t legacy_trampoline_area;

// Sanitises the page when it asks for it, publishes current_boot_parameter_page
// and the paging-level globals, and switches levels when needed; the new
// top-level table ends up in top_table_page.
void switch_paging_levels(boot_parameter_page* page, void* top_table_page);

// Where the switch may borrow two pages: below the end of conventional
// memory (BIOS data area, EBDA, e820). bda_base_kib and ebda_segment are
// the BIOS data area's words at 0x413 and 0x40e.
uint64_t choose_trampoline_area(const boot_parameter_page* page, uint16_t bda_base_kib, uint16_t ebda_segment);

// Runs the copied trampoline at code with RDI = top (paging-x86.cpp).
// Host tests replace it through paging_trampoline_call_override.
void call_paging_trampoline(uint64_t code, uint64_t top);
extern void (*paging_trampoline_call_override)(uint64_t code, uint64_t top);

// Physical low memory as the switch reaches it: 0 in the image (identity
// map); host tests point it at a buffer that stands for the first MiB.
extern uint8_t* low_memory_window;

}  // namespace vorix
