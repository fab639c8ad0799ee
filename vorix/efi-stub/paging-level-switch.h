// The UEFI road's switch between 4- and 5-level paging. The kernel proper
// runs with 5-level paging where the processor has it, unless the command
// line says "no5lvl"; the firmware may have left the other mode. Toggling
// CR4.LA57 needs paging off, so the switch runs a copy of the shared
// paging_level_trampoline (decompressor/paging-switch.h) in two pages
// below 4 GiB, allocated while boot services are still there.
#pragma once

#include <stdint.h>

#include "efi/status.h"

namespace vorix {

// Base of the two pages: page 0 holds the trampoline copy, page 1 becomes
// the new top-level table. 0 while no trampoline was prepared.
extern uint64_t paging_trampoline_address;

// The descriptor table in force while the trampoline runs: null, 32-bit
// code at selector 8, 64-bit code at selector 0x10 (loaded with limit 0x17).
extern const uint64_t efi_trampoline_gdt[3];

// On 64-bit firmware and a processor with LA57: allocates the two pages
// below 4 GiB, copies and fixes up the trampoline in page 0 and makes it
// executable. Otherwise success without a trampoline. The allocation's
// failure comes back.
[[nodiscard]] EFI_STATUS efi_setup_5level_paging();

// After the exit from boot services and the SEV set-up: switches to
// 5-level paging or back to 4-level, as "no5lvl" asks, when the mode does
// not match yet and a trampoline was prepared. The processor comes back on
// the new top-level table with efi_trampoline_gdt loaded.
void apply_paging_level_switch();

}  // namespace vorix
