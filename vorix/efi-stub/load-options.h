// The kernel command line from the loaded image's load options. Whoever
// starts the image sets them as UTF-16 text; the PE entry turns them into
// the 8-bit UTF-8 command line that the boot parameter page points to. Some
// firmware hands over a whole EFI_LOAD_OPTION record (a boot-option
// variable's contents) instead of only its optional data: that is
// recognised and repaired.
#pragma once

#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// The longest command line in bytes, without its NUL (the image header's
// cmdline_limit).
inline constexpr int cmdline_limit_bytes = VORIX_IMAGE_CMDLINE_LIMIT;

// Attribute bits an EFI_LOAD_OPTION may carry to be taken for one: active,
// hidden and the category bits 8 to 12.
inline constexpr uint32_t load_option_accepted_attributes = 0x00001f09;

// Set once the matching firmware-bug warning has been printed this boot.
extern bool load_option_bug_reported;
extern bool load_option_workaround_reported;

// The command line from the load options of loaded_image (a loaded-image
// protocol in the firmware's layout), in a new EfiLoaderData pool buffer
// that is handed to the kernel proper and never freed; *size = its bytes
// with the NUL. The raw options are measured first (when there are any),
// then an EFI_LOAD_OPTION header is stripped. The text ends at a NUL unit, a
// line feed or the end of the options; it is cut before its last white
// space outside double quotes when longer than cmdline_limit_bytes (with an
// error message). A surrogate that is not part of a pair becomes U+FFFD.
// Null when the allocation failed (*size untouched, nothing printed).
char* build_cmdline_from_load_options(const void* loaded_image, int* size);

// When the size bytes at *options are a whole EFI_LOAD_OPTION record,
// replaces *options and *size by its OptionalData (*options null when that
// is empty) and warns, once per boot each, about the firmware bug.
// Otherwise changes nothing and prints nothing.
void strip_load_option_header(const void** options, uint32_t* size);

}  // namespace vorix
