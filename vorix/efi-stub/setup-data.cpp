// The setup-data chain's end.
#include "vorix/efi-stub/setup-data.h"

#include <stdint.h>

namespace vorix {

setup_data_tail::setup_data_tail(boot_parameter_page* page) : page_(page) {
  for (uint64_t at = page->hdr.setup_data_head; at;) {
    last_ = reinterpret_cast<setup_data_record*>(uintptr_t(at));
    at = last_->next;
  }
}

void setup_data_tail::append(setup_data_record* record) {
  record->next = 0;
  const uint64_t address = uint64_t(uintptr_t(record));
  if (last_)
    last_->next = address;
  else
    page_->hdr.setup_data_head = address;
  last_ = record;
}

}  // namespace vorix
