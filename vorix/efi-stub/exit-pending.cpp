// Stand-ins for the modules that the exit from boot services calls before
// they exist (see exit-pending.h).
#include "vorix/efi-stub/exit-pending.h"

#include "vorix/decompressor/console.h"

namespace vorix {

#ifdef VORIX_HOST
void (*host_accept_memory_range)(uint64_t, uint64_t);
#endif

// PENDING(memory acceptance): memory that would be handed to the kernel
// proper as usable but cannot be accepted yet stops the boot here, before
// anything touches it. (Firmware without unaccepted memory never gets
// here; boot services are gone, so there is no console to report on.)
void accept_memory_range(uint64_t start, uint64_t end) {
#ifdef VORIX_HOST
  if (host_accept_memory_range) {
    host_accept_memory_range(start, end);
    return;
  }
#endif
  halt_with_error("Memory acceptance is not available");
}

}  // namespace vorix
