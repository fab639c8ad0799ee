// Host build only: the page-table area that a test set up (see
// host_image_page_tables).
#include "vorix/decompressor/ident-map.h"

namespace vorix {

image_page_table_area host_image_page_tables;

image_page_table_area running_image_page_tables() { return host_image_page_tables; }

}  // namespace vorix
