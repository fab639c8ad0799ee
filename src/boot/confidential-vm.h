// Detection of a confidential VM, whose host is not trusted with the boot's
// inputs. Answered from the processor alone (CPUID and, on AMD, the SEV
// status register); nothing is cached, every call asks again.
#pragma once

#include "efi/efi.h"

namespace corvane {

// Hyper-V isolation types of an isolated guest (CPUID 0x4000000c EBX bits 0-3).
inline constexpr UINT32 HYPERV_ISOLATION_TYPE_SNP = 2;
inline constexpr UINT32 HYPERV_ISOLATION_TYPE_TDX = 3;

// An AMD SEV guest (SEV, SEV-ES or SEV-SNP active), an Intel TDX guest, or
// a Hyper-V isolated guest of the SNP or TDX kind.
bool running_in_confidential_vm();

// Whether the hypervisor is Hyper-V running this guest isolated with the
// given isolation type.
bool hyperv_isolation_type_is(UINT32 type);

}  // namespace corvane
