// What the exit from boot services needs from modules that are not written
// yet (exit-pending.cpp, each marked PENDING). Their modules replace these
// definitions with their own.
#pragma once

#include <stdint.h>

namespace vorix {

// Memory acceptance of confidential guests: makes [start, end) usable.
// Runs after boot services have ended, on memory and processor only.
void accept_memory_range(uint64_t start, uint64_t end);

#ifdef VORIX_HOST
// The host stand-in calls this when set (tests record the calls).
extern void (*host_accept_memory_range)(uint64_t start, uint64_t end);
#endif

}  // namespace vorix
