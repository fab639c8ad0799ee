// Image only: the C memory functions under their C names. The compiler
// emits calls to them for structure copies and clears, and the zstd
// library calls them by name; the host build gets them from its C library.
#include "vorix/decompressor/string.h"

extern "C" {

__attribute__((no_builtin)) void* memcpy(void* dst, const void* src, size_t n) { return vorix::memcpy(dst, src, n); }
__attribute__((no_builtin)) void* memmove(void* dst, const void* src, size_t n) { return vorix::memmove(dst, src, n); }
__attribute__((no_builtin)) void* memset(void* dst, int c, size_t n) { return vorix::memset(dst, c, n); }
__attribute__((no_builtin)) int memcmp(const void* a, const void* b, size_t n) { return vorix::memcmp(a, b, n); }

}  // extern "C"
