// Stand-ins for the modules that the legacy road calls before they exist
// (see legacy-pending.h).
#include "vorix/decompressor/legacy-pending.h"

#include "vorix/decompressor/console.h"
#include "vorix/decompressor/early-data.h"

namespace vorix {

// PENDING(placement)
void choose_load_addresses(uint64_t, uint64_t, uint64_t*, uint64_t, uint64_t*) {}

// PENDING(rsdp)
uint64_t find_acpi_rsdp() { return 0; }

// PENDING(acceptance)
bool find_unaccepted_memory_table() { return false; }
void accept_marked_memory(uint64_t, uint64_t) {}

// PENDING(tdx)
void detect_tdx_guest() {}

// PENDING(sev). Initialised data, like the SEV state it stands for: it is
// set before the relocated image clears its zero-initialised data.
VORIX_EARLY_DATA uint64_t saved_sev_status = 0;
VORIX_EARLY_DATA uint64_t memory_encryption_mask = 0;
void prepare_sev_identity_maps(uint64_t*) {}
void snp_check_features() {}
void snp_make_page_shared(uint64_t) {}
void snp_make_page_private(uint64_t) {}
bool is_ghcb_page(uint64_t) { return false; }
void shutdown_boot_ghcb() {}
void handle_vc_without_ghcb(boot_exception_frame*, uint64_t) {
  halt_with_error("#VC exception outside an SEV-ES guest");
}
void handle_vc_with_ghcb(boot_exception_frame*, uint64_t) { halt_with_error("#VC exception outside an SEV-ES guest"); }

}  // namespace vorix
