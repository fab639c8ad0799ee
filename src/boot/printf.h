// The stub's printf engine: 8-bit format strings, UTF-16 output, "%m" for the
// text of an EFI status, and each newline written as "\r\n".
#pragma once

#include <stdarg.h>

#include "efi/efi.h"

namespace corvane {

// allocate false: writes the result to the console with one OutputString
// call and returns null. allocate true: returns a new pool string.
CHAR16* printf_internal(EFI_STATUS status, const char* format, va_list ap, bool allocate);

// A new pool string; "%m" prints "Success". Never returns null.
[[nodiscard]] CHAR16* format_alloc16(const char* format, ...);

}  // namespace corvane
