#include "boot/util.h"

#include "boot/log.h"

namespace corvane {

EFI_SYSTEM_TABLE* ST = nullptr;
EFI_BOOT_SERVICES* BS = nullptr;
EFI_RUNTIME_SERVICES* RT = nullptr;

// The byte loops must stay loops: the compiler would otherwise turn them into
// calls of memcpy and memset, which in the image are these very functions.
__attribute__((no_builtin)) void* memcpy(void* dst, const void* src, size_t n) {
  if (!dst || !src || n == 0) return dst;
  if (BS) {
    BS->CopyMem(dst, src, n);
    return dst;
  }
  auto* d = static_cast<UINT8*>(dst);
  const auto* s = static_cast<const UINT8*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

__attribute__((no_builtin)) void* memset(void* dst, int byte, size_t n) {
  if (!dst || n == 0) return dst;
  if (BS) {
    BS->SetMem(dst, n, UINT8(byte));
    return dst;
  }
  auto* d = static_cast<UINT8*>(dst);
  while (n--) *d++ = UINT8(byte);
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  if (!a || !b) return a < b ? -1 : a > b ? 1 : 0;
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

void* memchr(const void* p, int byte, size_t n) {
  if (!p) return nullptr;
  const auto* s = static_cast<const UINT8*>(p);
  for (size_t i = 0; i < n; i++)
    if (s[i] == UINT8(byte)) return const_cast<UINT8*>(s + i);
  return nullptr;
}

void* xmalloc(size_t size) {
  void* p = nullptr;
  STUB_ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
  return p;
}

void free(void* p) {
  if (p) (void)BS->FreePool(p);
}

page_allocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINT64 n_pages,
                              EFI_PHYSICAL_ADDRESS addr) {
  STUB_ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
  return {addr, n_pages};
}

page_allocation xmalloc_aligned_pages(UINT64 n_pages, UINT64 alignment) {
  const EFI_ALLOCATE_TYPE type = AllocateMaxAddress;
  const EFI_MEMORY_TYPE memory_type = EfiLoaderData;

  if (alignment > 1) STUB_ASSERT(ISPOWEROF2(alignment));

  if (alignment <= EFI_PAGE_SIZE) {
    EFI_PHYSICAL_ADDRESS aligned = UINT64_MAX;
    STUB_ASSERT(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
    return {aligned, n_pages};
  }

  // Over-allocate by the alignment, then give back the unaligned head and
  // whatever is left behind the aligned run.
  const UINT64 extra = efi_size_to_pages(alignment);
  const UINT64 total_pages = n_pages + extra;
  EFI_PHYSICAL_ADDRESS addr = UINT64_MAX;
  STUB_ASSERT(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

  UINT64 aligned;
  if (__builtin_add_overflow(addr, alignment - 1, &aligned))
    aligned = UINT64_MAX;
  else
    aligned &= ~(alignment - 1);

  UINT64 unaligned_pages = efi_size_to_pages(aligned - addr);
  const UINT64 tail_pages = extra - unaligned_pages;
  if (unaligned_pages > 0) STUB_ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

  // The tail is given back under the same names, so both failures read alike.
  addr = aligned + n_pages * EFI_PAGE_SIZE;
  unaligned_pages = tail_pages;
  if (unaligned_pages > 0) STUB_ASSERT(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

  return {aligned, n_pages};
}

}  // namespace corvane
