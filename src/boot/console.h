#pragma once

#include "efi/efi.h"

namespace corvane {

// Switches the console between text and graphics mode where the firmware can.
EFI_STATUS console_set_graphics_mode(bool graphics);

}  // namespace corvane
