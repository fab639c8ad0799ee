// The stub's lowest layer: firmware table pointers, byte-memory primitives,
// allocation that never returns null, and small overflow-checked arithmetic.
#pragma once

#include "efi/efi.h"

namespace corvane {

// Set once by the entry; everything reaches the firmware through these.
extern EFI_SYSTEM_TABLE* ST;
extern EFI_BOOT_SERVICES* BS;
extern EFI_RUNTIME_SERVICES* RT;

// Byte-memory primitives. They hand the work to the firmware's CopyMem and
// SetMem once boot services are known and fall back to byte loops before.
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int byte, size_t n);
// A null pointer on either side compares the pointers, so null sorts first.
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* p, int byte, size_t n);

// Pool allocation; failure halts with an assertion, so the result is never null.
[[nodiscard]] void* xmalloc(size_t size);
// Returns a pool buffer to the firmware; null does nothing.
void free(void* p);

// Typed array allocation with the size multiplication checked.
template <typename T>
[[nodiscard]] T* xnew_array(size_t n);

struct page_allocation {
  EFI_PHYSICAL_ADDRESS addr;
  UINT64 n_pages;
};

[[nodiscard]] page_allocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINT64 n_pages,
                                            EFI_PHYSICAL_ADDRESS addr);
// Page-granular EfiLoaderData memory whose address is a multiple of alignment.
[[nodiscard]] page_allocation xmalloc_aligned_pages(UINT64 n_pages, UINT64 alignment);

// Checked arithmetic for sizes: false on overflow, *a unchanged then.
constexpr bool mul_assign_safe(size_t* a, size_t b) {
  size_t r;
  if (__builtin_mul_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}
constexpr bool inc_safe(size_t* a, size_t b) {
  size_t r;
  if (__builtin_add_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}
constexpr bool is_power_of_2(UINT64 x) { return x != 0 && (x & (x - 1)) == 0; }

template <typename T, typename... Ts>
constexpr bool in_set(T x, Ts... values) {
  return ((x == values) || ...);
}

}  // namespace corvane

// Spelled as macros so that assertion texts name them as written at the call.
#define MUL_ASSIGN_SAFE(a, b) ::corvane::mul_assign_safe((a), (b))
#define INC_SAFE(a, b) ::corvane::inc_safe((a), (b))
#define ISPOWEROF2(x) ::corvane::is_power_of_2(x)
#define IN_SET(x, ...) ::corvane::in_set((x), __VA_ARGS__)
// A physical address of identity-mapped boot-time memory as a pointer.
#define PHYSICAL_ADDRESS_TO_POINTER(addr) (reinterpret_cast<void*>(static_cast<uintptr_t>(addr)))

#include "boot/log.h"

namespace corvane {
template <typename T>
T* xnew_array(size_t n) {
  size_t size = sizeof(T);
  STUB_ASSERT(MUL_ASSIGN_SAFE(&size, n));
  return static_cast<T*>(xmalloc(size));
}
}  // namespace corvane
