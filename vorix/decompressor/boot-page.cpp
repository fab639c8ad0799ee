/*
 * Defines the shared page pointer, null until stored; command_line_address() returns 0 meanwhile.
 */
#include "vorix/decompressor/boot-page.h"

namespace vorix {

boot_parameter_page* current_boot_parameter_page;

}  // namespace vorix
