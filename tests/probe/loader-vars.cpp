// An application that stands in for a boot loader before the stub: it sets
// the boot loader interface variables its load options name, volatile, as
// such a loader would, and returns.
//
//   features   "LoaderFeatures" = 0x40 as 8 bytes (the loader refreshed
//              the random seed itself)
//   token      "LoaderSystemToken" = 32 bytes 0x70..0x8f
//
// It prints "loader-vars: set" (or the failure).
#include "boot/util.h"
#include "efi/efi.h"

namespace corvane {

namespace {

constexpr EFI_GUID LOADER_VENDOR = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");
constexpr UINT32 VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool has_word(const CHAR16* text, size_t n, const CHAR16* word, size_t word_len) {
  size_t i = 0;
  while (i < n) {
    while (i < n && text[i] == u' ') i++;
    const size_t start = i;
    while (i < n && text[i] != u' ' && text[i] != 0) i++;
    if (i - start == word_len && memcmp(text + start, word, word_len * sizeof(CHAR16)) == 0) return true;
    if (i < n && text[i] == 0) break;
  }
  return false;
}

EFI_STATUS set_variables(EFI_HANDLE image) {
  EFI_GUID guid = efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_STATUS err = BS->HandleProtocol(image, &guid, reinterpret_cast<void**>(&loaded));
  if (err != EFI_SUCCESS) return err;
  const auto* options = static_cast<const CHAR16*>(loaded->LoadOptions);
  const size_t n = options ? loaded->LoadOptionsSize / sizeof(CHAR16) : 0;
  EFI_GUID vendor = LOADER_VENDOR;

  if (has_word(options, n, u"features", 8)) {
    const UINT64 features = 0x40;
    err = RT->SetVariable(u"LoaderFeatures", &vendor, VOLATILE, sizeof(features), &features);
    if (err != EFI_SUCCESS) return err;
  }
  if (has_word(options, n, u"token", 5)) {
    UINT8 token[32];
    for (UINT8 i = 0; i < sizeof(token); i++) token[i] = UINT8(0x70 + i);
    err = RT->SetVariable(u"LoaderSystemToken", &vendor, VOLATILE, sizeof(token), token);
    if (err != EFI_SUCCESS) return err;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Seeds the stack guard, so its own frame must not carry one.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI loader_vars_entry(EFI_HANDLE image,
                                                                                   EFI_SYSTEM_TABLE* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  stack_guard_init();
  const EFI_STATUS err = set_variables(image);
  ST->ConOut->OutputString(ST->ConOut, err == EFI_SUCCESS ? u"loader-vars: set\r\n" : u"loader-vars: failed\r\n");
  return err;
}

}  // namespace corvane
