// Stand-ins for the modules that the legacy road calls before they exist
// (see legacy-pending.h).
#include "vorix/decompressor/legacy-pending.h"

#include "vorix/decompressor/console.h"

namespace vorix {

// PENDING(placement)
void choose_load_addresses(const uint8_t*, uint32_t, uint8_t**, uint64_t, uint64_t*) {}

// PENDING(rsdp)
uint64_t find_acpi_rsdp() { return 0; }

// PENDING(acceptance)
const void* find_unaccepted_memory_table() { return nullptr; }
void accept_marked_memory(uint64_t, uint64_t) {}

}  // namespace vorix
