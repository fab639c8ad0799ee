#include "boot/side-files.h"

#include "boot/cpio.h"
#include "boot/efi-string.h"
#include "boot/file-util.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/util.h"
#include "fundamental/string-util.h"

namespace corvane {

namespace {

bool has_suffix(const CHAR16* name, const CHAR16* suffix) {
  return endswith_no_case_internal(name, suffix) != nullptr;
}

// Whether the entry is a side file of this archive; names that could not
// stand as one file of the target directory are refused aloud.
bool side_file_accepted(const EFI_FILE_INFO* entry, const CHAR16* match_suffix, const CHAR16* exclude_suffix) {
  const CHAR16* name = entry->FileName;
  if (name[0] == u'.') return false;
  if (entry->Attribute & EFI_FILE_DIRECTORY) return false;
  if (match_suffix && !has_suffix(name, match_suffix)) return false;
  if (exclude_suffix && has_suffix(name, exclude_suffix)) return false;

  size_t units = 0;
  for (const CHAR16* p = name; *p != 0; p++, units++)
    if (*p > 0x7f) return false;
  if (units > SIDE_FILE_NAME_MAX) return false;

  if (!side_file_name_is_plain(name)) {
    log_error("Refusing side file '%ls': not a plain file name.", name);
    return false;
  }
  return true;
}

// Closes a file handle when it goes out of scope.
struct file_closer {
  EFI_FILE_PROTOCOL* file = nullptr;
  ~file_closer() {
    if (file) (void)file->Close(file);
  }
};

}  // namespace

bool side_file_name_is_plain(const CHAR16* name) {
  if (!name || name[0] == 0) return false;
  for (const CHAR16* p = name; *p != 0; p++) {
    if (*p == u'/' || *p == u'\\' || *p < 0x20 || *p == 0x7f) return false;
    if (p[0] == u'.' && p[1] == u'.') return false;
  }
  return true;
}

EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* dropin_dir, const CHAR16* match_suffix,
                     const CHAR16* exclude_suffix, const char* target_dir_prefix, UINT32 dir_mode,
                     UINT32 access_mode, UINT32 tpm_pcr, const CHAR16* tpm_description, iovec* ret_buffer,
                     bool* ret_measured) {
  STUB_ASSERT(loaded_image);
  STUB_ASSERT(target_dir_prefix);
  STUB_ASSERT(ret_buffer);
  STUB_ASSERT(ret_measured);

  const auto nothing = [&] {
    *ret_buffer = {};
    *ret_measured = false;
    return EFI_SUCCESS;
  };

  if (!loaded_image->DeviceHandle) return nothing();

  file_closer root;
  EFI_STATUS err = open_volume(loaded_image->DeviceHandle, &root.file);
  if (err == EFI_UNSUPPORTED) return nothing();  // the device has no file system
  if (err != EFI_SUCCESS) return log_error_status(err, "Unable to open root directory: %m");

  CHAR16* own_dir = nullptr;
  if (!dropin_dir) {
    own_dir = image_extra_directory_path(loaded_image->FilePath);
    if (!own_dir) return nothing();
    dropin_dir = own_dir;
  }

  file_closer dir;
  err = open_directory(root.file, dropin_dir, &dir.file);
  free(own_dir);
  if (err == EFI_NOT_FOUND) return nothing();
  if (err != EFI_SUCCESS) return log_error_status(err, "Failed to open extra directory of loaded image: %m");

  name_list names;
  EFI_FILE_INFO* entry = nullptr;
  size_t entry_size = 0;
  for (;;) {
    err = readdir(dir.file, &entry, &entry_size);
    if (err != EFI_SUCCESS) {
      free(entry);
      return log_error_status(err, "Failed to read extra directory of loaded image: %m");
    }
    if (!entry) break;  // the end of the directory
    if (!side_file_accepted(entry, match_suffix, exclude_suffix)) continue;
    err = name_list_append(&names, entry->FileName);
    if (err != EFI_SUCCESS) {
      free(entry);
      return log_error_status(err, "Out of memory.");
    }
  }

  if (names.n == 0) return nothing();

  // By UTF-16 code units: upper-case names before lower-case ones.
  name_list_sort(&names);

  void* buffer = nullptr;
  size_t buffer_size = 0;
  UINT32 inode = 1;
  err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, &buffer, &buffer_size);
  if (err != EFI_SUCCESS) {
    free(buffer);
    return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
  }

  // One side file in memory at a time, next to the growing archive.
  for (size_t i = 0; i < names.n; i++) {
    char* content = nullptr;
    size_t content_size = 0;
    err = file_read(dir.file, names.items[i], &content, &content_size);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Failed to read %ls, ignoring: %m", names.items[i]);
      continue;
    }

    err = pack_cpio_one(names.items[i], content, content_size, target_dir_prefix, access_mode, &inode, &buffer,
                        &buffer_size);
    free(content);
    if (err != EFI_SUCCESS) {
      free(buffer);
      return log_error_status(err, "Failed to pack cpio file %ls: %m", names.items[i]);
    }
  }

  pack_cpio_trailer(&buffer, &buffer_size);

  bool measured = false;
  err = tpm_log_ipl_event(tpm_pcr, UINT64(uintptr_t(buffer)), buffer_size, tpm_description, &measured);
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m", tpm_pcr,
                     tpm_description);
    measured = false;
  }

  *ret_buffer = {buffer, buffer_size};
  *ret_measured = measured;
  return EFI_SUCCESS;
}

}  // namespace corvane
