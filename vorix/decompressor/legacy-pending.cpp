// Stand-ins for the modules that the legacy road calls before they exist
// (see legacy-pending.h).
#include "vorix/decompressor/legacy-pending.h"

namespace vorix {

// PENDING(placement)
void choose_load_addresses(uint64_t, uint64_t, uint64_t*, uint64_t, uint64_t*) {}

// PENDING(rsdp)
uint64_t find_acpi_rsdp() { return 0; }

// PENDING(acceptance)
bool find_unaccepted_memory_table() { return false; }
void accept_marked_memory(uint64_t, uint64_t) {}

}  // namespace vorix
