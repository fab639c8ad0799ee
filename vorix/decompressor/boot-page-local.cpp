// TEMPORARY: see boot-page-local.h.
#include "vorix/decompressor/boot-page-local.h"

namespace vorix {
boot_parameter_page* current_boot_parameter_page;
}
