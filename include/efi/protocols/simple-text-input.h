/*
 * Reads keystrokes from a console: wait on WaitForKey, then fetch the key.
 */
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

static_assert(sizeof(EFI_INPUT_KEY) == 4);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
  /* Does not block: without a pending key it returns EFI_NOT_READY. */
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  EFI_EVENT WaitForKey;
};

static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);

EFI_DECLARE_GUID(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, "387477c1-69c7-11d2-8e39-00a0c969723b");
