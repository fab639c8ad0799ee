// SEV-SNP page state changes and validation: a page becomes private or
// shared in two steps, the hypervisor's RMP update (a page-state change
// through the GHCB MSR protocol) and the guest's validation or rescission
// (PVALIDATE at VMPL0, a call to the SVSM otherwise).
#pragma once

#include <stdint.h>

namespace vorix {

// Addresses are identity-mapped: virtual = physical.
void validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate);
void snp_make_page_private(uint64_t address);
void snp_make_page_shared(uint64_t address);
// Accepts [start, end) page by page: private, then validated.
void snp_accept_range(uint64_t start, uint64_t end);
bool snp_is_active();

// SVSM calling area.
inline constexpr uint64_t svsm_caa_call_pending = 0x00;
inline constexpr uint64_t svsm_caa_request = 0x08;
inline constexpr uint64_t svsm_core_pvalidate = 1;  // protocol 0, call 1
inline constexpr uint64_t svsm_result_incomplete = 0x80000000;
inline constexpr uint64_t svsm_result_busy = 0x80000007;

}  // namespace vorix
