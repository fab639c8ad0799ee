// The Secure Boot state handed to the kernel proper.
#pragma once

#include <stdint.h>

namespace vorix {

// secure_boot_enabled, secure_boot_disabled or secure_boot_unknown, from
// "SecureBoot", "SetupMode" and the first-stage loader's "MokSBStateRT".
uint8_t determine_secure_boot_mode();

}  // namespace vorix
