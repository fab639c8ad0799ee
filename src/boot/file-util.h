#pragma once

#include "efi/efi.h"

namespace corvane {

// The image's drop-in directory ("<image path>.extra.d"), or null.
[[nodiscard]] CHAR16* image_extra_directory_path(const EFI_DEVICE_PATH_PROTOCOL* file_path);

}  // namespace corvane
