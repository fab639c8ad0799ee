// Operations of the main flow whose modules are not written yet. Each one
// does the least that keeps the flow's order and failure policy intact
// (nothing measured, nothing found, nothing installed); later work replaces
// every entry here with its real module and deletes it from this file.
#include "boot/addon.h"
#include "boot/file-util.h"
#include "boot/initrd.h"
#include "boot/pe.h"
#include "boot/random-seed.h"
#include "boot/stub.h"

namespace corvane {

// PENDING(random seed).
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL*) {}

// PENDING(add-ons, files).
EFI_STATUS load_addons(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, const char*, addon_lists*) {
  return EFI_SUCCESS;
}
CHAR16* image_extra_directory_path(const EFI_DEVICE_PATH_PROTOCOL*) { return nullptr; }

// PENDING(files): volumes and file reads; host tests answer through the
// test_* hooks of file-util.h.
#ifndef CORVANE_IMAGE
EFI_STATUS (*test_open_volume)(EFI_HANDLE, EFI_FILE_PROTOCOL**) = nullptr;
EFI_STATUS (*test_file_read)(EFI_FILE_PROTOCOL*, const CHAR16*, UINT64, size_t, char**, size_t*) = nullptr;
#endif
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_root) {
#ifndef CORVANE_IMAGE
  if (test_open_volume) return test_open_volume(device, ret_root);
#endif
  (void)device;
  (void)ret_root;
  return EFI_UNSUPPORTED;
}
EFI_STATUS file_read(EFI_FILE_PROTOCOL* dir, const CHAR16* name, UINT64 offset, size_t size, char** ret_content,
                     size_t* ret_size) {
#ifndef CORVANE_IMAGE
  if (test_file_read) return test_file_read(dir, name, offset, size, ret_content, ret_size);
#endif
  (void)dir;
  (void)name;
  (void)offset;
  (void)size;
  (void)ret_content;
  (void)ret_size;
  return EFI_UNSUPPORTED;
}

// PENDING(initrd assembly): the side-file archives need the file module.
void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL*, iovec*, int*, int*, int*) {}

}  // namespace corvane
