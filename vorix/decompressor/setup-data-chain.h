// Walking the boot parameter page's chain of setup-data records. The chain
// is the loader's data: a record's next field can point back into the
// chain, so every walk stops after a fixed number of records.
#pragma once

#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// More records than any loader hands over (one per PCI option ROM, a few
// of other kinds); a chain that goes on past this is taken to be a cycle.
inline constexpr uint32_t setup_data_walk_limit = 1024;

// The records of the chain from the page's setup_data_head, in chain
// order, at most setup_data_walk_limit of them.
class setup_data_walk {
 public:
  explicit setup_data_walk(const boot_parameter_page* page)
      : next_(page ? page->hdr.setup_data_head : 0) {}
  // The next record, or null at the chain's end or at the bound.
  const setup_data_record* next() {
    if (!next_ || seen_ == setup_data_walk_limit) return nullptr;
    const auto* record = reinterpret_cast<const setup_data_record*>(uintptr_t(next_));
    next_ = record->next;
    seen_++;
    return record;
  }

 private:
  uint64_t next_;
  uint32_t seen_ = 0;
};

}  // namespace vorix
