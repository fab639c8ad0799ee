#pragma once

#include "boot/initrd.h"

namespace corvane {

// Loads the kernel image from memory and starts it. Returns only when it was
// not started or has returned, with the status of that failure.
EFI_STATUS vorix_exec(EFI_HANDLE parent, const CHAR16* cmdline, const iovec* kernel, const iovec* initrd);

}  // namespace corvane
