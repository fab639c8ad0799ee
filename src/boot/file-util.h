// Files and directories on a volume, over the firmware's simple file system
// and file protocols: the root of a device, sub-directories, listing one
// entry at a time, file information, whole-file reads, lists of names and the
// image's own drop-in directory.
//
// Every operation returns an EFI status and logs nothing; callers report.
// Buffers handed out are pool memory the caller frees, file handles are
// closed by the caller. Null handles or outputs are caller errors
// (assertions naming the parameter).
#pragma once

#include "efi/efi.h"
#include "efi/protocols/simple-file-system.h"

namespace corvane {

// First buffer for file information and directory entries: the record's
// fixed part and a name of 255 characters with its NUL. More is taken only
// when the firmware asks for it.
inline constexpr size_t FILE_INFO_INITIAL_SIZE = 0x250;
static_assert(FILE_INFO_INITIAL_SIZE == sizeof(EFI_FILE_INFO) + 256 * sizeof(CHAR16));

// Largest file that file_read takes, and the most it asks for per Read.
inline constexpr UINT64 FILE_READ_MAX_SIZE = UINT64(1) << 34;
inline constexpr size_t FILE_READ_CHUNK_SIZE = 0x100000;

// The root directory of the file system on device. *ret_file is written
// only on success; the firmware's failures come back unchanged
// (EFI_UNSUPPORTED: the device has no file system).
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_file);

// Opens path below root for reading; the handle is handed out only when it
// is a directory (EFI_LOAD_ERROR otherwise, the handle closed).
EFI_STATUS open_directory(EFI_FILE_PROTOCOL* root, const CHAR16* path, EFI_FILE_PROTOCOL** ret_file);

// The next entry of directory handle into *buffer. Start with a null
// *buffer: one of FILE_INFO_INITIAL_SIZE bytes is allocated, and replaced
// by a larger one when an entry needs it. At the end of the directory the
// buffer is freed and *buffer comes back null (with *buffer_size 0). After
// a failure the buffer stays with the caller, who frees it. An entry
// shorter than the record's fixed part is EFI_VOLUME_CORRUPTED; an entry's
// name that the firmware did not end inside the entry is ended after it.
EFI_STATUS readdir(EFI_FILE_PROTOCOL* handle, EFI_FILE_INFO** buffer, size_t* buffer_size);

// The whole information record of an open file, in a new buffer; checked
// and its name ended as readdir does with an entry.
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL* handle, EFI_FILE_INFO** ret);

// The whole content of the file name below dir, followed by two zero bytes
// (three for an odd size), so it reads as NUL-terminated 8-bit text and,
// from an even offset, UTF-16 text. The size comes from the file's
// information and is checked before anything is allocated: above
// FILE_READ_MAX_SIZE gives EFI_BAD_BUFFER_SIZE, a buffer the firmware
// cannot give EFI_OUT_OF_RESOURCES (the boot goes on). A file that ends
// before its information says gives what it held. *ret_size (when not
// null) is the number of bytes read.
EFI_STATUS file_read(EFI_FILE_PROTOCOL* dir, const CHAR16* name, char** ret, size_t* ret_size);

// Stable insertion sort of n_members pointers by compare.
void sort_pointer_array(void** array, size_t n_members, int (*compare)(const void* a, const void* b));

// Names taken from a directory: a null-terminated array of copies that
// grows 16 entries at a time whenever an entry and the terminator no
// longer fit. The list owns the copies.
struct name_list {
  CHAR16** items = nullptr;
  size_t n = 0;
  size_t allocated = 0;

  name_list() = default;
  name_list(const name_list&) = delete;
  name_list& operator=(const name_list&) = delete;
  ~name_list();
};

// Appends a copy of name; EFI_OUT_OF_RESOURCES when the array's size
// cannot be expressed.
EFI_STATUS name_list_append(name_list* list, const CHAR16* name);

// Sorts the names by UTF-16 code units (upper-case before lower-case
// letters), equal names keeping their order.
void name_list_sort(name_list* list);

// The image's drop-in directory: the text of the image's file path (made of
// file-path nodes only), slashes turned into single backslashes, a counter
// suffix "+N" or "+N-M" of the file name dropped, with ".extra.d" appended.
// Null when there is none.
[[nodiscard]] CHAR16* image_extra_directory_path(const EFI_DEVICE_PATH_PROTOCOL* file_path);

}  // namespace corvane
