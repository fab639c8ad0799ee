#include "boot/smbios.h"

#include "boot/confidential-vm.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

const char* smbios_find_oem_string(const char* name) {
  STUB_ASSERT(name);

  // The SMBIOS table of a confidential VM comes from its untrusted host.
  if (running_in_confidential_vm()) return nullptr;

  size_t left = 0;
  const auto* type11 = reinterpret_cast<const smbios_table_type11*>(
      smbios_find_structure(SMBIOS_TYPE_OEM_STRINGS, sizeof(smbios_table_type11), &left));
  if (!type11) return nullptr;
  STUB_ASSERT(left >= type11->header.length);

  // The strings begin where the structure's formatted area ends, which is
  // its length field, not a fixed offset: a longer formatted area puts them
  // further on.
  const size_t name_len = strlen8(name);
  const char* s = reinterpret_cast<const char*>(type11) + type11->header.length;
  size_t n = left - type11->header.length;
  while (n > 0) {
    // A string whose NUL lies past the table's end is not read.
    const auto* nul = static_cast<const char*>(memchr(s, 0, n));
    if (!nul) break;
    const size_t len = size_t(nul - s);
    // An empty string ends the string set.
    if (len == 0) break;

    if (len > name_len && str8_compare_n(s, name, name_len) == 0 && s[name_len] == '=') return s + name_len + 1;

    s = nul + 1;
    n -= len + 1;
  }

  return nullptr;
}

}  // namespace corvane
