// The legacy road's calls into modules that do not exist yet. Each stand-in
// (legacy-pending.cpp, and the 32-bit ones in vorix/boot/entry-pending.S)
// does the least that keeps the road's order: placement keeps the entry
// code's output and virtual 16 MiB, no RSDP is found, nothing is accepted,
// no TDX guest and no SEV guest is detected. Remove each one from here when
// its module lands.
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

// PENDING(tdx): not a TDX guest; port_io_ops stay as they are.
void detect_tdx_guest();

// PENDING(sev): not an SEV guest. memory_encryption_mask stays 0, the page
// tables need no preparation, no page changes state, there is no GHCB.
extern uint64_t saved_sev_status;
// Its stand-in is the EFI stub's (vorix/efi-stub/pending.cpp), which
// serves both roads.
void setup_sev_guest(boot_parameter_page* page);
void prepare_sev_identity_maps(uint64_t* top);
void snp_check_features();
void snp_make_page_shared(uint64_t address);
void snp_make_page_private(uint64_t address);
bool is_ghcb_page(uint64_t address);
void shutdown_boot_ghcb();

struct boot_exception_frame;
// PENDING(sev): the #VC handlers; without an SEV-ES guest no #VC arrives,
// so reaching one stops the boot.
void handle_vc_without_ghcb(boot_exception_frame* frame, uint64_t error_code);
void handle_vc_with_ghcb(boot_exception_frame* frame, uint64_t error_code);

}  // namespace vorix
