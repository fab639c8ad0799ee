// Image only: where the running image's page-table area lies, from the
// linker script.
#include "vorix/boot/image-layout.h"
#include "vorix/decompressor/ident-map.h"

extern "C" {
__attribute__((visibility("hidden"))) extern uint8_t startup_32[];
__attribute__((visibility("hidden"))) extern uint8_t page_table_area[];
__attribute__((visibility("hidden"))) extern uint8_t _end[];
}

namespace vorix {

static_assert(VORIX_ENTRY_TABLE_PAGES == entry_code_table_pages);

image_page_table_area running_image_page_tables() {
  return {page_table_area, VORIX_PAGE_TABLE_POOL_PAGES, startup_32, _end};
}

}  // namespace vorix
