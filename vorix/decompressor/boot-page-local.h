// TEMPORARY: the few boot parameter page fields the boot library reads, and
// the global that names the current page, declared here only until the boot
// protocol records header in vorix/boot/ exists. Then this file and
// boot-page-local.cpp go and their users include that header instead.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

struct [[gnu::packed]] boot_parameter_page {
  uint8_t cursor_x;  // screen information: text cursor column
  uint8_t cursor_y;  // text cursor row
  uint8_t unused_0x002[0x0c8 - 0x002];
  uint32_t cmdline_address_high;
  uint8_t unused_0x0cc[0x228 - 0x0cc];
  uint32_t cmdline_address_low;  // in the setup header copy
  uint8_t unused_0x22c[0x1000 - 0x22c];
};
static_assert(sizeof(boot_parameter_page) == 0x1000);
static_assert(offsetof(boot_parameter_page, cursor_x) == 0x000);
static_assert(offsetof(boot_parameter_page, cursor_y) == 0x001);
static_assert(offsetof(boot_parameter_page, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_parameter_page, cmdline_address_low) == 0x228);

extern boot_parameter_page* current_boot_parameter_page;

}  // namespace vorix
