#include "boot/file-util.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/printf.h"
#include "boot/util.h"

namespace corvane {

namespace {

// A buffer for a record of size bytes, with room for one unit more, so
// that a name the firmware did not end inside the record can be ended
// right after it.
EFI_FILE_INFO* new_info_buffer(size_t size) {
  size_t room = size;
  const bool fits = inc_safe(&room, sizeof(CHAR16));
  STUB_ASSERT(fits);
  return static_cast<EFI_FILE_INFO*>(xmalloc(room));
}

// Checks the record the firmware filled (size bytes, in a buffer of
// new_info_buffer(offered)): false when it is shorter than its fixed part.
// Otherwise its name ends inside the record, or is ended right after it:
// the name's units are outside input and are never read past the record.
bool info_record_usable(EFI_FILE_INFO* info, size_t size, size_t offered) {
  if (size > offered) size = offered;
  if (size < offsetof(EFI_FILE_INFO, FileName)) return false;
  const size_t units = (size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
  for (size_t i = 0; i < units; i++)
    if (info->FileName[i] == 0) return true;
  info->FileName[units] = 0;
  return true;
}

// Asks for at most 1 MiB per Read until size bytes are in buf or the file
// ends early; *ret_read is what arrived.
EFI_STATUS chunked_read(EFI_FILE_PROTOCOL* file, char* buf, size_t size, size_t* ret_read) {
  size_t done = 0;
  while (done < size) {
    const size_t remaining = size - done;
    UINTN chunk = remaining < FILE_READ_CHUNK_SIZE ? remaining : FILE_READ_CHUNK_SIZE;
    const UINTN asked = chunk;
    const EFI_STATUS err = file->Read(file, &chunk, buf + done);
    if (err != EFI_SUCCESS) return err;
    STUB_ASSERT(chunk <= asked);
    // Nothing more: the file was shorter than its information said.
    if (chunk == 0) break;
    done += chunk;
  }
  *ret_read = done;
  return EFI_SUCCESS;
}

// The whole content of an open file, size checked before the buffer is
// taken from the firmware.
EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL* file, char** ret, size_t* ret_size) {
  EFI_FILE_INFO* info = nullptr;
  EFI_STATUS err = get_file_info(file, &info);
  if (err != EFI_SUCCESS) return err;
  const UINT64 file_size = info->FileSize;
  free(info);

  if (file_size > FILE_READ_MAX_SIZE) return EFI_BAD_BUFFER_SIZE;
  // Room for two zero bytes, three when the size is odd, so that the text
  // is terminated for 8-bit and UTF-16 readers alike.
  const size_t size = size_t(file_size);
  const size_t extra = (size & 1) ? 3 : 2;

  // A file on the volume must not halt the boot by its size alone: a
  // buffer the firmware cannot give is a failure the caller reports.
  void* p = nullptr;
  err = BS->AllocatePool(EfiLoaderData, size + extra, &p);
  if (err != EFI_SUCCESS || !p) return EFI_OUT_OF_RESOURCES;
  char* buf = static_cast<char*>(p);

  size_t n_read = 0;
  err = chunked_read(file, buf, size, &n_read);
  if (err != EFI_SUCCESS) {
    free(buf);
    return err;
  }
  memset(buf + n_read, 0, extra);

  *ret = buf;
  if (ret_size) *ret_size = n_read;
  return EFI_SUCCESS;
}

constexpr bool is_digit(CHAR16 c) { return c >= u'0' && c <= u'9'; }

// Skips one or more decimal digits that fit 64 bits; null when there are
// none or the number overflows.
const CHAR16* skip_number(const CHAR16* p) {
  if (!is_digit(*p)) return nullptr;
  UINT64 value = 0;
  for (; is_digit(*p); p++)
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, UINT64(*p - u'0'), &value))
      return nullptr;
  return p;
}

// Drops a counter suffix "+N" or "+N-M" of the file name (the text after
// the last backslash), when the first '+' there starts one that ends the
// name or is followed by '.'. A '+' in a directory above never counts, so
// such a directory keeps its name.
void strip_counter_suffix(CHAR16* path) {
  CHAR16* name = path;
  for (CHAR16* p = path; *p != 0; p++)
    if (*p == u'\\') name = p + 1;

  CHAR16* plus = name;
  while (*plus != 0 && *plus != u'+') plus++;
  if (*plus != u'+') return;

  const CHAR16* end = skip_number(plus + 1);
  if (!end) return;
  if (*end == u'-') {
    end = skip_number(end + 1);
    if (!end) return;
  }
  if (*end != 0 && *end != u'.') return;

  // The rest (from the '.' or the end) moves up over the counter.
  CHAR16* dst = plus;
  for (const CHAR16* src = end;; src++) {
    *dst++ = *src;
    if (*src == 0) break;
  }
}

// In place: every '/' becomes '\' and runs of backslashes shrink to one.
void convert_efi_path(CHAR16* path) {
  CHAR16* dst = path;
  for (const CHAR16* src = path; *src != 0; src++) {
    const CHAR16 c = *src == u'/' ? u'\\' : *src;
    if (c == u'\\' && dst > path && dst[-1] == u'\\') continue;
    *dst++ = c;
  }
  *dst = 0;
}

}  // namespace

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_file) {
  STUB_ASSERT(device);
  STUB_ASSERT(ret_file);

  EFI_GUID guid = efi_guid_v<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
  EFI_STATUS err = BS->HandleProtocol(device, &guid, reinterpret_cast<void**>(&volume));
  if (err != EFI_SUCCESS) return err;
  if (!volume) return EFI_UNSUPPORTED;

  EFI_FILE_PROTOCOL* root = nullptr;
  err = volume->OpenVolume(volume, &root);
  if (err != EFI_SUCCESS) return err;

  *ret_file = root;
  return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL* root, const CHAR16* path, EFI_FILE_PROTOCOL** ret_file) {
  STUB_ASSERT(root);
  STUB_ASSERT(path);
  STUB_ASSERT(ret_file);

  EFI_FILE_PROTOCOL* dir = nullptr;
  EFI_STATUS err = root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) {
    // A handle the firmware left behind on failure is closed.
    if (dir) (void)dir->Close(dir);
    return err;
  }

  EFI_FILE_INFO* info = nullptr;
  err = get_file_info(dir, &info);
  if (err != EFI_SUCCESS) {
    (void)dir->Close(dir);
    return err;
  }
  const bool is_directory = info->Attribute & EFI_FILE_DIRECTORY;
  free(info);
  if (!is_directory) {
    (void)dir->Close(dir);
    return EFI_LOAD_ERROR;
  }

  *ret_file = dir;
  return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL* handle, EFI_FILE_INFO** buffer, size_t* buffer_size) {
  STUB_ASSERT(handle);
  STUB_ASSERT(buffer);
  STUB_ASSERT(buffer_size);

  if (!*buffer) {
    *buffer = new_info_buffer(FILE_INFO_INITIAL_SIZE);
    *buffer_size = FILE_INFO_INITIAL_SIZE;
  }

  UINTN size = *buffer_size;
  EFI_STATUS err = handle->Read(handle, &size, *buffer);
  if (err == EFI_BUFFER_TOO_SMALL) {
    // The buffer only ever grows, to exactly what the firmware asked for.
    free(*buffer);
    *buffer = new_info_buffer(size);
    *buffer_size = size;
    err = handle->Read(handle, &size, *buffer);
  }
  if (err != EFI_SUCCESS) return err;

  if (size == 0) {
    // The end of the directory.
    free(*buffer);
    *buffer = nullptr;
    *buffer_size = 0;
    return EFI_SUCCESS;
  }
  return info_record_usable(*buffer, size, *buffer_size) ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL* handle, EFI_FILE_INFO** ret) {
  STUB_ASSERT(handle);
  STUB_ASSERT(ret);

  EFI_GUID guid = EFI_FILE_INFO_ID;
  UINTN size = FILE_INFO_INITIAL_SIZE;
  size_t offered = size;
  EFI_FILE_INFO* info = new_info_buffer(size);
  EFI_STATUS err = handle->GetInfo(handle, &guid, &size, info);
  if (err == EFI_BUFFER_TOO_SMALL) {
    free(info);
    offered = size;
    info = new_info_buffer(size);
    err = handle->GetInfo(handle, &guid, &size, info);
  }
  if (err == EFI_SUCCESS && !info_record_usable(info, size, offered)) err = EFI_VOLUME_CORRUPTED;
  if (err != EFI_SUCCESS) {
    free(info);
    return err;
  }

  *ret = info;
  return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL* dir, const CHAR16* name, char** ret, size_t* ret_size) {
  STUB_ASSERT(dir);
  STUB_ASSERT(name);
  STUB_ASSERT(ret);

  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS err = dir->Open(dir, &file, name, EFI_FILE_MODE_READ, 0);
  if (err != EFI_SUCCESS) {
    if (file) (void)file->Close(file);
    return err;
  }

  err = file_handle_read(file, ret, ret_size);
  (void)file->Close(file);
  return err;
}

void sort_pointer_array(void** array, size_t n_members, int (*compare)(const void* a, const void* b)) {
  STUB_ASSERT(array || n_members == 0);
  STUB_ASSERT(compare);

  for (size_t i = 1; i < n_members; i++) {
    void* element = array[i];
    size_t k = i;
    // Only strictly greater neighbours move, so equal elements keep their order.
    for (; k > 0 && compare(array[k - 1], element) > 0; k--) array[k] = array[k - 1];
    array[k] = element;
  }
}

name_list::~name_list() {
  for (size_t i = 0; i < n; i++) free(items[i]);
  free(items);
}

EFI_STATUS name_list_append(name_list* list, const CHAR16* name) {
  STUB_ASSERT(list);
  STUB_ASSERT(name);
  if (list->n + 2 > list->allocated) {
    size_t allocated = list->n;
    size_t bytes = sizeof(CHAR16*);
    if (!INC_SAFE(&allocated, 16) || !MUL_ASSIGN_SAFE(&bytes, allocated)) return EFI_OUT_OF_RESOURCES;
    auto** items = static_cast<CHAR16**>(xmalloc(bytes));
    memcpy(items, list->items, list->n * sizeof(CHAR16*));
    free(list->items);
    list->items = items;
    list->allocated = allocated;
  }
  list->items[list->n++] = dup_str16_n(name, SIZE_MAX);
  list->items[list->n] = nullptr;
  return EFI_SUCCESS;
}

namespace {

int compare_names(const void* a, const void* b) {
  return str16_compare(static_cast<const CHAR16*>(a), static_cast<const CHAR16*>(b));
}

}  // namespace

void name_list_sort(name_list* list) {
  STUB_ASSERT(list);
  sort_pointer_array(reinterpret_cast<void**>(list->items), list->n, compare_names);
}

CHAR16* image_extra_directory_path(const EFI_DEVICE_PATH_PROTOCOL* file_path) {
  if (!file_path) return nullptr;

  // Only a path of file-path nodes names a file on the image's own volume.
  const EFI_DEVICE_PATH_PROTOCOL* node = file_path;
  for (;;) {
    if (node->Type == END_DEVICE_PATH_TYPE) {
      if (node->SubType != END_ENTIRE_DEVICE_PATH_SUBTYPE) return nullptr;
      break;
    }
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) return nullptr;
    node = device_path_next_node(node);
    if (!node) return nullptr;
  }

  CHAR16* text = nullptr;
  if (device_path_to_str(file_path, &text) != EFI_SUCCESS || !text) {
    free(text);
    return nullptr;
  }

  convert_efi_path(text);
  strip_counter_suffix(text);
  CHAR16* dir = format_alloc16("%ls.extra.d", text);
  free(text);
  return dir;
}

}  // namespace corvane
