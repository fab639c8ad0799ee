// The boot parameter page that the boot code works on. Its address travels
// in ESI/RSI; the entry code (legacy road) or the EFI stub's main flow
// stores it here before anything reads the command line, the text cursor
// or the page's other fields through it.
#pragma once

#include "vorix/boot/boot-params.h"

namespace vorix {

extern boot_parameter_page* current_boot_parameter_page;

}  // namespace vorix
