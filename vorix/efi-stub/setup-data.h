// Appending records to the boot parameter page's setup-data chain.
#pragma once

#include "vorix/boot/boot-params.h"

namespace vorix {

// The end of the chain that starts at the page's setup_data_head; each
// append links the record there (as the head when the chain is empty) and
// makes it the new end.
class setup_data_tail {
 public:
  explicit setup_data_tail(boot_parameter_page* page);
  void append(setup_data_record* record);

 private:
  boot_parameter_page* page_;
  setup_data_record* last_ = nullptr;
};

}  // namespace vorix
