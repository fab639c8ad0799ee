// Sanitising a loader's boot parameter page: a loader that copied the
// image's first sector into the page leaves sanitise_marker non-zero (the
// image has 0xff bytes there), and stale bytes elsewhere; only the fields
// that a loader fills on purpose are kept.
#pragma once

#include <stddef.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

struct kept_page_range {
  size_t offset;
  size_t length;
};
inline constexpr kept_page_range sanitise_kept_ranges[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10}, {0x080, 0x10}, {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},  {0x1e4, 0x4},  {0x1e8, 0x1},  {0x1e9, 0x1},  {0x1ea, 0x1},
    {0x290, 0x40}, {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};
static_assert(sizeof(sanitise_kept_ranges) / sizeof(sanitise_kept_ranges[0]) == 20);

// When the page's sanitise_marker is not 0: every byte outside the kept
// ranges, the marker included, becomes 0. A page with marker 0 stays as it is.
void sanitise_boot_parameter_page(boot_parameter_page* page);

}  // namespace vorix
