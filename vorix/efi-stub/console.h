// The EFI stub's console output: every text the stub shows goes to the
// firmware's console output protocol (the system table's ConOut) through
// here, and only while boot services run. Nothing here allocates: the
// formatted text and its UTF-16 pieces live in fixed stack buffers, so the
// logger works when pool allocation does not.
//
// A message with a level starts with the byte 0x01 and a level digit; the
// level prefixes below spell that. Messages name their level in their text
// too: LOG_ERROR "ERROR: ...", LOG_WARNING "WARNING: ...", LOG_INFO "...",
// LOG_DEBUG "DEBUG: ...". LOG_CONTINUE marks a continuation of the previous
// message: no level, no prefix. Text without 0x01 has no level and is
// always shown.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

#define LOG_ERROR "\001" "3"
#define LOG_WARNING "\001" "4"
#define LOG_INFO "\001" "6"
#define LOG_DEBUG "\001" "7"
#define LOG_CONTINUE "\001" "c"

namespace vorix {

// A message is shown when its level is below this: 7 in the image (levels
// 0 to 6, not debug); the option parser sets 4 for "quiet" (errors only)
// and 10 for "efi=debug" (everything).
extern int32_t stub_log_level;

// Formats the message with stub_vsnprintf into 256 bytes and writes it,
// after "EFI stub: " when it has a level. Returns 0 when the level filtered
// it out; -1 when its text was longer than 255 bytes (the first 255 are
// shown, then "[Message truncated]\n"); otherwise the text's length.
int stub_log(const char* format, ...);

// Writes UTF-8 text, each line feed as carriage return and line feed, in
// pieces of at most 127 UTF-16 units. Bytes that are no valid UTF-8
// sequence appear as the characters U+0080 to U+00FF. OutputString's status
// is ignored: text a console refuses is lost.
void con_out_write_utf8(const char* text);

// OutputString of NUL-terminated UTF-16 text; its status.
EFI_STATUS con_out_write_wide(const char16_t* text);

// The error callback handed to decompress_and_load_kernel: a warning
// "WARNING: Decompression failed: <message>\n".
void report_decompress_failure(const char* message);

}  // namespace vorix
