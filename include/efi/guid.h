// EFI_GUID: the firmware's 128-bit identifier, stored as u32, u16, u16 and
// eight bytes (the first three fields little-endian, as in memory).
#pragma once

#include "efi/types.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

static_assert(sizeof(EFI_GUID) == 16);

constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; i++)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator!=(const EFI_GUID& a, const EFI_GUID& b) { return !(a == b); }

// Builds a GUID from its canonical text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
// at compile time, so every GUID in the tree is written the way it is published.
namespace efi_guid_detail {
// Not constexpr: reaching it during constant evaluation is a compile error.
inline UINT8 malformed_guid_text() { return 0; }

constexpr UINT8 hex_nibble(char c) {
  return c >= '0' && c <= '9'   ? UINT8(c - '0')
         : c >= 'a' && c <= 'f' ? UINT8(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? UINT8(c - 'A' + 10)
                                : malformed_guid_text();
}
constexpr UINT64 hex_field(const char* s, int n) {
  UINT64 v = 0;
  for (int i = 0; i < n; i++) v = v * 16 + hex_nibble(s[i]);
  return v;
}
}  // namespace efi_guid_detail

consteval EFI_GUID efi_guid(const char (&s)[37]) {
  using namespace efi_guid_detail;
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') malformed_guid_text();
  EFI_GUID g{};
  g.Data1 = UINT32(hex_field(s, 8));
  g.Data2 = UINT16(hex_field(s + 9, 4));
  g.Data3 = UINT16(hex_field(s + 14, 4));
  g.Data4[0] = UINT8(hex_field(s + 19, 2));
  g.Data4[1] = UINT8(hex_field(s + 21, 2));
  for (int i = 0; i < 6; i++) g.Data4[2 + i] = UINT8(hex_field(s + 24 + 2 * i, 2));
  return g;
}

// Every protocol and table type names its GUID through this trait; asking
// for the GUID of a type that has none fails to compile.
template <typename T>
struct efi_guid_of;

template <typename T>
inline constexpr EFI_GUID efi_guid_v = efi_guid_of<T>::value;

#define EFI_DECLARE_GUID(Type, text)                 \
  template <>                                        \
  struct efi_guid_of<Type> {                         \
    static constexpr EFI_GUID value = efi_guid(text); \
  }
