#include "boot/efivars.h"

#include "boot/util.h"

namespace corvane {

EFI_STATUS efivar_get_raw(const EFI_GUID* vendor, const CHAR16* name, void** ret_data, size_t* ret_size) {
  STUB_ASSERT(vendor);
  STUB_ASSERT(name);
  STUB_ASSERT(ret_data);

  // The size probe. A firmware that answers it with success has no data to
  // give: treat that as no variable rather than hand out a buffer it never
  // filled.
  UINTN size = 0;
  EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
  if (err == EFI_SUCCESS) return EFI_NOT_FOUND;
  if (err != EFI_BUFFER_TOO_SMALL) return err;
  if (size == 0) return EFI_NOT_FOUND;

  void* data = xmalloc(size);
  UINTN read_size = size;
  err = RT->GetVariable(name, vendor, nullptr, &read_size, data);
  // The variable may have changed between the two calls; only what this
  // buffer received counts.
  if (err == EFI_SUCCESS && (read_size == 0 || read_size > size)) err = EFI_NOT_FOUND;
  if (err != EFI_SUCCESS) {
    free(data);
    return err;
  }

  *ret_data = data;
  if (ret_size) *ret_size = read_size;
  return EFI_SUCCESS;
}

bool secure_boot_is_on() {
  void* data = nullptr;
  size_t size = 0;
  if (efivar_get_raw(&EFI_GLOBAL_VARIABLE_GUID, u"SecureBoot", &data, &size) != EFI_SUCCESS) return false;
  const bool on = size > 0 && *static_cast<const UINT8*>(data) != 0;
  free(data);
  return on;
}

}  // namespace corvane
