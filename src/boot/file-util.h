#pragma once

#include "efi/efi.h"
#include "efi/protocols/simple-file-system.h"

namespace corvane {

// The image's drop-in directory ("<image path>.extra.d"), or null.
[[nodiscard]] CHAR16* image_extra_directory_path(const EFI_DEVICE_PATH_PROTOCOL* file_path);

// The root directory of the file system on device; the caller closes it.
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_root);
// Reads the file name below dir from offset on, size bytes (0: up to its
// end), into a pool buffer that the caller frees.
EFI_STATUS file_read(EFI_FILE_PROTOCOL* dir, const CHAR16* name, UINT64 offset, size_t size, char** ret_content,
                     size_t* ret_size);

#ifndef CORVANE_IMAGE
// Host tests only: while the file module is not built, the placeholders of
// open_volume and file_read answer through these when a test sets them.
extern EFI_STATUS (*test_open_volume)(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_root);
extern EFI_STATUS (*test_file_read)(EFI_FILE_PROTOCOL* dir, const CHAR16* name, UINT64 offset, size_t size,
                                    char** ret_content, size_t* ret_size);
#endif

}  // namespace corvane
