#include "boot/efivars.h"

#include "boot/efi-string.h"
#include "boot/printf.h"
#include "boot/util.h"

namespace corvane {

EFI_STATUS efivar_get_raw(const EFI_GUID* vendor, const CHAR16* name, void** ret_data, size_t* ret_size) {
  STUB_ASSERT(vendor);
  STUB_ASSERT(name);

  // The size probe. A firmware that answers it with success has no data to
  // give (or ignored the size): treat that as no variable rather than report
  // a read that never filled anything.
  UINTN size = 0;
  EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
  if (err == EFI_SUCCESS) return EFI_NOT_FOUND;
  if (err != EFI_BUFFER_TOO_SMALL) return err;
  if (size == 0) return EFI_NOT_FOUND;

  void* data = xmalloc(size);
  UINTN read_size = size;
  err = RT->GetVariable(name, vendor, nullptr, &read_size, data);
  // The variable may have changed between the two calls; only what this
  // buffer received counts, and never more than it holds.
  if (err == EFI_SUCCESS && (read_size == 0 || read_size > size)) err = EFI_NOT_FOUND;
  if (err != EFI_SUCCESS) {
    free(data);
    return err;
  }

  if (ret_data)
    *ret_data = data;
  else
    free(data);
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

EFI_STATUS efivar_set_str16(const EFI_GUID* vendor, const CHAR16* name, const CHAR16* value) {
  STUB_ASSERT(vendor);
  STUB_ASSERT(name);

  // A size of 0 is how the firmware is asked to delete a variable.
  const size_t size = value ? (strlen16(value) + 1) * sizeof(CHAR16) : 0;
  return RT->SetVariable(name, vendor, EFIVAR_VOLATILE_ATTRIBUTES, size, value);
}

void efivar_set_uint64_str16(const EFI_GUID* vendor, const CHAR16* name, UINT64 value) {
  STUB_ASSERT(vendor);
  STUB_ASSERT(name);

  CHAR16* text = format_alloc16("%lu", static_cast<unsigned long long>(value));
  (void)efivar_set_str16(vendor, name, text);
  free(text);
}

}  // namespace corvane
