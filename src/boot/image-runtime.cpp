// What the compiler and linker expect of a runtime library, for the image
// only: the C memory functions the compiler may call, the stack-protector
// hooks and the image's own load address. Host tests get these from the
// host's C library and from the fake firmware.
#include "boot/log.h"
#include "boot/util.h"

// The linker places this symbol at the image's first byte.
extern "C" const char __ImageBase;

namespace corvane {
uintptr_t image_load_address() { return uintptr_t(&__ImageBase); }
}  // namespace corvane

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return corvane::memcpy(dst, src, n); }
void* memset(void* dst, int byte, size_t n) { return corvane::memset(dst, byte, n); }
int memcmp(const void* a, const void* b, size_t n) { return corvane::memcmp(a, b, n); }
void* memchr(const void* p, int byte, size_t n) { return corvane::memchr(p, byte, n); }

// memmove is only ever emitted by the compiler; copy in the safe direction.
__attribute__((no_builtin)) void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d < s)
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  else
    for (size_t i = n; i > 0; i--) d[i - 1] = s[i - 1];
  return dst;
}

[[noreturn]] void __stack_chk_fail() { corvane::panic_halt(u"corvane-boot: Stack check failed, halting."); }
[[noreturn]] void __stack_chk_fail_local() { __stack_chk_fail(); }
[[noreturn]] void abort() { corvane::panic_halt(u"corvane-boot: Unknown error, halting."); }

}  // extern "C"
