#include "boot/log.h"

#include <stdarg.h>

#include "boot/printf.h"
#include "boot/util.h"

namespace corvane {

UINT32 log_count = 0;

// Any fixed value works until stack_guard_init replaces it; it only has to
// differ from zero so that an uninitialised frame does not pass.
uintptr_t stack_guard = 0x2d8f5c3ba1e40b97;

bool asserting = false;

namespace {

void start_on_own_line() {
  if (ST->ConOut->Mode->CursorColumn > 0) ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

}  // namespace

EFI_STATUS log_status_message(EFI_STATUS status, UINTN attribute, const char* format, ...) {
  start_on_own_line();

  const INT32 kept_attribute = ST->ConOut->Mode->Attribute;
  ST->ConOut->SetAttribute(ST->ConOut, attribute);

  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);

  ST->ConOut->OutputString(ST->ConOut, u"\r\n");
  ST->ConOut->SetAttribute(ST->ConOut, UINTN(kept_attribute));

  log_count++;
  return status;
}

void log_reading_pause() {
  if (log_count == 0) return;
  const UINT32 n = log_count < 4 ? log_count : 4;
  BS->Stall(UINTN(n) * 2'500'000);
  log_count = 0;
}

void efi_assert(const char* expression, const char* file, unsigned line, const char* function) {
  if (asserting) panic_halt(u"corvane-boot: Nested assertion failure, halting.");
  asserting = true;
  log_error("corvane-boot: Assertion '%s' failed at %s:%u@%s, halting.", expression, file, line, function);
  halt_forever();
}

void panic_halt(const CHAR16* message) {
  start_on_own_line();
  ST->ConOut->SetAttribute(ST->ConOut, EFI_LIGHTRED);
  ST->ConOut->OutputString(ST->ConOut, message);
  halt_forever();
}

void halt_forever() {
  for (;;) BS->Stall(60'000'000);
}

// Changes the guard that its own frame would be checked against, so it must
// not be protected itself.
__attribute__((no_stack_protector)) void stack_guard_init() {
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_GUID guid = efi_guid_v<EFI_RNG_PROTOCOL>;
  const EFI_STATUS status = BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&rng));
  if (status == EFI_SUCCESS && rng) {
    uintptr_t value = stack_guard;
    const EFI_STATUS rng_status = rng->GetRNG(rng, nullptr, sizeof(value), reinterpret_cast<UINT8*>(&value));
    if (rng_status == EFI_SUCCESS) {
      stack_guard = value;
      return;
    }
  }
  // No RNG, or one that failed: never keep the build-time value.
  stack_guard ^= image_load_address();
}

}  // namespace corvane
