// The handles that carry a protocol, as LocateHandle lists them into a
// pool buffer of the size a first LocateHandle asked for. The buffer is
// freed when the list goes out of scope.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"

namespace vorix {

class handle_list {
 public:
  handle_list() = default;
  handle_list(const handle_list&) = delete;
  handle_list& operator=(const handle_list&) = delete;
  ~handle_list() {
    if (buffer_) efi_free_pool(buffer_);
  }

  // Allocates size bytes (EfiLoaderData) and lists the handles into them.
  // allocated() tells which of the two steps failed.
  EFI_STATUS locate(const EFI_GUID* guid, UINTN size) {
    EFI_STATUS status = efi_allocate_pool(EfiLoaderData, size, &buffer_);
    if (efi_is_error(status)) {
      buffer_ = nullptr;
      return status;
    }
    status = efi_locate_handle_by_protocol(guid, &size, buffer_);
    if (!efi_is_error(status)) count_ = efi_handle_count(size);
    return status;
  }

  bool allocated() const { return buffer_ != nullptr; }
  uint64_t count() const { return count_; }
  EFI_HANDLE operator[](uint64_t i) const { return efi_handle_at(buffer_, i); }

 private:
  void* buffer_ = nullptr;
  uint64_t count_ = 0;
};

}  // namespace vorix
