#include "resident-driver.h"

#include <stdarg.h>

#include "boot/printf.h"
#include "boot/util.h"

namespace corvane {

namespace {

void say_status(const char16_t* name, EFI_STATUS status, const char* format, ...) {
  ST->ConOut->OutputString(ST->ConOut, name);
  ST->ConOut->OutputString(ST->ConOut, u": ");
  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);
  ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

}  // namespace

__attribute__((no_stack_protector)) EFI_STATUS run_resident_driver(EFI_SYSTEM_TABLE* system_table,
                                                                   const char16_t* name, EFI_STATUS (*work)()) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  stack_guard_init();

  const EFI_STATUS err = work();
  if (err != EFI_SUCCESS)
    say_status(name, err, "failed (%m)");
  else
    say_status(name, err, "installed");
  return err;
}

}  // namespace corvane
