// Console logging with colours and a message count, the reading pause,
// assertions, halting and the stack guard.
#pragma once

#include "efi/efi.h"

namespace corvane {

// Messages logged since the last reading pause.
extern UINT32 log_count;

// Set while an assertion failure is being reported; never cleared within a
// boot, so a second failure halts instead of recursing.
extern bool asserting;

// The value every stack-protected frame keeps and compares on return. In the
// image this is the compiler's own guard symbol.
#ifdef CORVANE_IMAGE
extern uintptr_t stack_guard __asm__("__stack_chk_guard");
#else
extern uintptr_t stack_guard;
#endif

// Writes one message on a line of its own in the given attribute and
// returns status, so a caller can log and return in one step. The format
// carries the "%s:%i@%s: " prefix; the macros below fill it.
EFI_STATUS log_status_message(EFI_STATUS status, UINTN attribute, const char* format, ...);

// Waits min(log_count, 4) x 2.5 s when messages were logged, then resets the count.
void log_reading_pause();

[[noreturn]] void efi_assert(const char* expression, const char* file, unsigned line, const char* function);
[[noreturn]] void panic_halt(const CHAR16* message);
[[noreturn]] void halt_forever();

// Seeds the guard from the firmware RNG, or mixes in the load address.
void stack_guard_init();

// The run-time address of the stub's own image (its ImageBase). The image
// and the host tests each provide it.
uintptr_t image_load_address();

}  // namespace corvane

#define CORVANE_LOG(status, attribute, fmt, ...) \
  ::corvane::log_status_message((status), (attribute), "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__, ##__VA_ARGS__)

#define log_error_status(status, fmt, ...) CORVANE_LOG((status), EFI_LIGHTRED, fmt, ##__VA_ARGS__)
#define log_warning_status(status, fmt, ...) CORVANE_LOG((status), EFI_YELLOW, fmt, ##__VA_ARGS__)
#define log_notice_status(status, fmt, ...) CORVANE_LOG((status), EFI_LIGHTGRAY, fmt, ##__VA_ARGS__)
#define log_error(fmt, ...) log_error_status(EFI_SUCCESS, fmt, ##__VA_ARGS__)

#define STUB_ASSERT(expr) ((expr) ? (void)0 : ::corvane::efi_assert(#expr, __FILE__, __LINE__, __func__))
#define STUB_ASSERT_NOT_REACHED() ::corvane::efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)
