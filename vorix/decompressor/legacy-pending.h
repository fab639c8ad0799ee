// The legacy road's calls into modules that do not exist yet. Each stand-in
// (legacy-pending.cpp, and the 32-bit ones in vorix/boot/entry-pending.S)
// does the least that keeps the road's order: placement keeps the entry
// code's output and virtual 16 MiB, no RSDP is found, nothing is accepted.
// Remove each one from here when its module lands. (The confidential-guest
// routines are in sev.h, ghcb.h, snp-pages.h, vc-handler.h and tdx.h.)
#pragma once

#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// PENDING(placement): leaves *output and *virt_addr as they are.
void choose_load_addresses(uint64_t input, uint64_t input_size, uint64_t* output, uint64_t output_size,
                           uint64_t* virt_addr);

// PENDING(rsdp): 0, no table found.
uint64_t find_acpi_rsdp();

// PENDING(acceptance): no table, so nothing is accepted.
bool find_unaccepted_memory_table();
void accept_marked_memory(uint64_t start, uint64_t size);

}  // namespace vorix
