#include "vorix/decompressor/boot-page-sanitise.h"

#include "vorix/decompressor/string.h"

namespace vorix {

namespace {
// The scratch copy, in the zero-initialised data; it is cleared before each use.
alignas(16) uint8_t sanitise_scratch_page[sizeof(boot_parameter_page)];
}  // namespace

void sanitise_boot_parameter_page(boot_parameter_page* page) {
  if (!page->sanitise_marker) return;
  memset(sanitise_scratch_page, 0, sizeof(sanitise_scratch_page));
  const auto* bytes = reinterpret_cast<const uint8_t*>(page);
  for (const kept_page_range& r : sanitise_kept_ranges)
    memcpy(sanitise_scratch_page + r.offset, bytes + r.offset, r.length);
  memcpy(page, sanitise_scratch_page, sizeof(sanitise_scratch_page));
}

}  // namespace vorix
