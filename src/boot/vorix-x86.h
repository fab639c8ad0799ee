// The boot-protocol handover road: kernel images that declare PE major
// image version 0, or that are built for another machine and name no
// usable x86-64 entry, are started by handing them over directly instead
// of through the firmware's loader.
#pragma once

#include "boot/initrd.h"

namespace corvane {

// Same arguments as vorix_exec, and the kernel's SizeOfImage. Returns only
// when the kernel image was not started or has returned.
EFI_STATUS vorix_exec_efi_handover(EFI_HANDLE parent, const CHAR16* cmdline, const iovec* kernel, const iovec* initrd,
                                   size_t kernel_size_in_memory);

}  // namespace corvane
