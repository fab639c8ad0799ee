// What the test drivers (the initrd squatter, the seed planter) share: their
// entry keeps the firmware's tables, seeds the stack guard, does the
// driver's work and reports "<name>: installed" or "<name>: failed
// (<status>)" on the console. A driver that returns success stays resident.
#pragma once

#include "efi/efi.h"

namespace corvane {

EFI_STATUS run_resident_driver(EFI_SYSTEM_TABLE* system_table, const char16_t* name, EFI_STATUS (*work)());

}  // namespace corvane
