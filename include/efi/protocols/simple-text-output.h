/*
 * Writes text to a console and controls its mode, colours and cursor, with the current state
 * readable through the Mode pointer.
 */
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

struct EFI_SIMPLE_TEXT_OUTPUT_MODE {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

// Five INT32 fields and one byte make 21, padded to 24.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_MODE) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_MODE, CursorColumn) == 12);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // The string must be NUL-terminated, and a new line needs both CR and LF.
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number, UINTN* columns,
                                UINTN* rows);
  EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number);
  EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column, UINTN row);
  EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
  // Owned by the firmware and read-only to callers; change it through the functions above.
  EFI_SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

EFI_DECLARE_GUID(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, "387477c2-69c7-11d2-8e39-00a0c969723b");

// Text attributes: foreground in the low nibble, background in bits 4-6.
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
inline constexpr UINTN EFI_LIGHTRED = 0x0c;
inline constexpr UINTN EFI_YELLOW = 0x0e;
inline constexpr UINTN EFI_WHITE = 0x0f;

// Yellow on light gray is 0x0e | (0x07 << 4) = 0x7e. A background must be 0 to 7: EFI_WHITE there
// would give 0xf0 and set bit 7, outside the background field.
constexpr UINTN efi_text_attr(UINTN foreground, UINTN background) { return foreground | (background << 4); }
