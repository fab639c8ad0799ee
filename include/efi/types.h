// Basic UEFI types, written for x86-64 firmware (UINTN is 64 bits).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every firmware entry point and callback uses the Microsoft x64 calling
// convention. Spelling it out also makes host tests fail when a pointer with
// the wrong convention is called.
#define EFIAPI __attribute__((ms_abi))

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;

using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;
using EFI_TPL = UINTN;

static_assert(sizeof(UINTN) == 8, "x86-64 firmware only");
static_assert(sizeof(CHAR16) == 2);

inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;

constexpr UINTN efi_size_to_pages(UINTN bytes) {
  return (bytes >> EFI_PAGE_SHIFT) + ((bytes & (EFI_PAGE_SIZE - 1)) ? 1 : 0);
}
