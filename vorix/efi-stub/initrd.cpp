// The initial RAM disk: the load-file provider first, then "initrd=" files.
#include "vorix/efi-stub/initrd.h"

#include "efi/protocols/device-path-from-text.h"
#include "efi/protocols/load-file.h"
#include "efi/protocols/simple-file-system.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/load-options.h"
#include "vorix/efi-stub/memory-map.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/tpm-measure.h"

namespace vorix {

const initrd_media_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, initrd_media_guid},
    {{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(END_DEVICE_PATH), 0}}},
};

void* device_path_from_text_protocol;

namespace {

constexpr EFI_GUID load_file2_guid = efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>;
constexpr EFI_GUID file_system_guid = efi_guid_v<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>;
constexpr EFI_GUID from_text_guid = efi_guid_v<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>;

constexpr uint64_t read_chunk = 0x100000;
// The file name buffer: 255 units and the terminating one.
constexpr int file_name_units = 256;
// GetInfo's buffer for the EFI_FILE_INFO record and its name.
constexpr UINTN file_info_buffer_size = 0x250;
// At most this many bytes of a file-path node's text are taken.
constexpr uint64_t file_path_text_max = 512;

// ---- the load-file road ----

// Takes the initial RAM disk from the initrd media path's provider into
// pages below hard_limit. EFI_NOT_FOUND only when no handle serves that
// path (or it has no load-file protocol): then the caller looks for files.
// *allocated is the size the pages were allocated for.
EFI_STATUS load_from_provider(uint64_t hard_limit, uint64_t* address, uint64_t* size, uint64_t* allocated) {
  const EFI_DEVICE_PATH_PROTOCOL* path = &initrd_media_device_path.vendor.Header;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = efi_locate_device_path(&load_file2_guid, &path, &handle);
  if (efi_is_error(status)) return status;
  void* provider = nullptr;
  status = efi_handle_protocol(handle, &load_file2_guid, &provider);
  if (efi_is_error(status)) return status;

  UINTN wanted = 0;
  if (efi_load_file2(provider, path, &wanted, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  uint64_t pages_at = 0;
  status = alloc_pages_under(wanted, &pages_at, hard_limit);
  // No memory is not "no provider": the provider's bytes must not be
  // replaced by unmeasured files.
  if (status == EFI_NOT_FOUND) return EFI_OUT_OF_RESOURCES;
  if (efi_is_error(status)) return status;

  UINTN delivered = wanted;
  status = efi_load_file2(provider, path, &delivered, reinterpret_cast<void*>(uintptr_t(pages_at)));
  // A provider that claims more than the buffer it was given held is
  // broken: nothing beyond the allocation is handed on.
  if (efi_is_error(status) || delivered > wanted) {
    release_pages(wanted, pages_at);
    return EFI_LOAD_ERROR;
  }
  stub_log(LOG_INFO "Loaded initrd from VORIX_EFI_INITRD_MEDIA_GUID device path\n");
  if (delivered && tpm_log_tagged_buffer(pages_at, delivered, tagged_event_initrd) == EFI_SUCCESS)
    stub_log(LOG_INFO "Measured initrd data into PCR 9\n");
  *address = pages_at;
  *size = delivered;
  *allocated = wanted;
  return EFI_SUCCESS;
}

// ---- the file road ----

// The load options as UTF-16 units, read bytewise (they need not be
// aligned).
struct option_text {
  const uint8_t* bytes;
  uint64_t units;

  char16_t at(uint64_t i) const {
    char16_t unit;
    __builtin_memcpy(&unit, bytes + 2 * i, 2);
    return unit;
  }
};

// The pages that hold the files loaded so far.
struct file_buffer {
  uint64_t address = 0;
  uint64_t allocated = 0;  // the size the pages were allocated for
  uint64_t total = 0;      // bytes loaded

  void release() {
    if (address) release_pages(allocated, address);
    address = allocated = total = 0;
  }
};

// Room for new_total bytes, the bytes so far moved along when the pages
// do not suffice.
EFI_STATUS make_room(file_buffer& buffer, uint64_t new_total, uint64_t soft_limit, uint64_t hard_limit) {
  if (efi_size_to_pages(new_total) <= efi_size_to_pages(buffer.allocated)) return EFI_SUCCESS;
  uint64_t address = 0;
  EFI_STATUS status;
  if (soft_limit < hard_limit) {
    status = alloc_pages_under(new_total, &address, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_under(new_total, &address, hard_limit);
  } else {
    status = alloc_pages_under(new_total, &address, hard_limit);
  }
  if (efi_is_error(status)) return status;
  if (buffer.address) {
    memcpy(reinterpret_cast<void*>(uintptr_t(address)), reinterpret_cast<const void*>(uintptr_t(buffer.address)),
           buffer.total);
    release_pages(buffer.allocated, buffer.address);
  }
  buffer.address = address;
  buffer.allocated = new_total;
  return EFI_SUCCESS;
}

// Opens the volume that holds the file named by name (a device path in
// text form, or a plain path). On success name holds the path on that
// volume.
EFI_STATUS open_volume_for(void* loaded_image, char16_t (&name)[file_name_units], void** volume) {
  EFI_STATUS status = EFI_SUCCESS;
  if (!device_path_from_text_protocol &&
      efi_is_error(efi_locate_protocol(&from_text_guid, nullptr, &device_path_from_text_protocol))) {
    device_path_from_text_protocol = nullptr;
    status = EFI_UNSUPPORTED;
  }
  if (status == EFI_SUCCESS) {
    EFI_DEVICE_PATH_PROTOCOL* path = efi_text_to_device_path(device_path_from_text_protocol, name);
    const EFI_DEVICE_PATH_PROTOCOL* remaining = path;
    EFI_HANDLE handle = nullptr;
    void* file_system = nullptr;
    if (!path || efi_is_error(efi_locate_device_path(&file_system_guid, &remaining, &handle)) ||
        efi_is_error(efi_handle_protocol(handle, &file_system_guid, &file_system))) {
      status = EFI_NOT_FOUND;
    } else if (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_FILEPATH_DP) {
      stub_log(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", remaining->Type,
               remaining->SubType);
      status = EFI_LOAD_ERROR;
    } else {
      // The node's text over the name, always ending in a 0 unit, even
      // when the node's own text has none within the room.
      const uint64_t length = remaining->Length[0] | uint64_t(remaining->Length[1]) << 8;
      uint64_t text_bytes = length > sizeof(EFI_DEVICE_PATH_PROTOCOL) ? length - sizeof(EFI_DEVICE_PATH_PROTOCOL) : 0;
      if (text_bytes > file_path_text_max) text_bytes = file_path_text_max;
      const uint64_t units = text_bytes / 2 < file_name_units - 1 ? text_bytes / 2 : file_name_units - 1;
      memcpy(name, reinterpret_cast<const uint8_t*>(remaining) + sizeof(EFI_DEVICE_PATH_PROTOCOL), units * 2);
      name[units] = 0;
      status = efi_open_volume(file_system, volume);
      if (efi_is_error(status)) stub_log(LOG_ERROR "ERROR: Failed to open volume\n");
    }
    if (path) efi_free_pool(path);
  }
  if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;

  // A plain path: the volume the image was loaded from.
  void* file_system = nullptr;
  status = efi_handle_protocol(efi_loaded_image_device_handle(loaded_image), &file_system_guid, &file_system);
  if (efi_is_error(status)) {
    stub_log(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = efi_open_volume(file_system, volume);
  if (efi_is_error(status)) stub_log(LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Appends the whole file to the buffer.
EFI_STATUS load_one_file(void* loaded_image, char16_t (&name)[file_name_units], file_buffer& buffer,
                         uint64_t soft_limit, uint64_t hard_limit) {
  void* volume = nullptr;
  EFI_STATUS status = open_volume_for(loaded_image, name, &volume);
  if (efi_is_error(status)) return status;

  for (char16_t* unit = name; *unit; unit++)
    if (*unit == u'/') *unit = u'\\';
  void* file = nullptr;
  status = efi_file_open(volume, &file, name, EFI_FILE_MODE_READ);
  if (efi_is_error(status)) {
    stub_log(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
    efi_file_close(volume);
    return status;
  }

  alignas(8) uint8_t info[file_info_buffer_size];
  UINTN info_size = sizeof(info);
  status = efi_file_get_info(file, &EFI_FILE_INFO_ID, &info_size, info);
  uint64_t file_size = 0;
  if (!efi_is_error(status)) memcpy(&file_size, info + offsetof(EFI_FILE_INFO, FileSize), sizeof(file_size));
  if (efi_is_error(status)) {
    stub_log(LOG_ERROR "ERROR: Failed to get file info\n");
  } else {
    const uint64_t new_total = buffer.total + file_size;
    // A size that wraps the total cannot be allocated.
    status = new_total < buffer.total ? EFI_OUT_OF_RESOURCES
                                      : make_room(buffer, new_total, soft_limit, hard_limit);
    if (efi_is_error(status)) {
      stub_log(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    } else {
      const uint64_t chunk = efi_nochunk_option ? ~uint64_t(0) : read_chunk;
      auto* at = reinterpret_cast<uint8_t*>(uintptr_t(buffer.address + buffer.total));
      for (uint64_t left = file_size; left;) {
        const UINTN asked = left < chunk ? left : chunk;
        UINTN got = asked;
        status = efi_file_read(file, &got, at);
        // A read that brings nothing (or claims more than it was asked
        // for) before the file's end would never finish.
        if (!efi_is_error(status) && (got == 0 || got > asked)) status = EFI_LOAD_ERROR;
        if (efi_is_error(status)) {
          stub_log(LOG_ERROR "ERROR: Failed to read file\n");
          break;
        }
        at += got;
        left -= got;
      }
      if (!efi_is_error(status)) buffer.total = new_total;
    }
  }
  efi_file_close(file);
  efi_file_close(volume);
  return status;
}

// Installs the table for the initial RAM disk in [address, address + size);
// on failure releases its pages (allocated for allocated bytes).
EFI_STATUS install_initrd_table(uint64_t address, uint64_t size, uint64_t allocated, initrd_table** out) {
  void* memory = nullptr;
  EFI_STATUS status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table), &memory);
  if (efi_is_error(status)) {
    release_pages(allocated, address);
    return status;
  }
  auto* table = static_cast<initrd_table*>(memory);
  table->base = address;
  table->size = size;
  status = efi_install_configuration_table(&initrd_media_guid, table);
  if (efi_is_error(status)) {
    efi_free_pool(table);
    release_pages(allocated, address);
    return status;
  }
  if (out) *out = table;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_files_from_option(void* loaded_image, const char16_t* name, int name_bytes, uint64_t soft_limit,
                                  uint64_t hard_limit, uint64_t* address, uint64_t* size) {
  if (!address || !size) return EFI_INVALID_PARAMETER;
  const void* options = nullptr;
  uint32_t options_size = 0;
  efi_loaded_image_load_options(loaded_image, &options, &options_size);
  strip_load_option_header(&options, &options_size);
  const option_text text{static_cast<const uint8_t*>(options), options ? options_size / 2u : 0u};
  const uint64_t name_units = uint64_t(name_bytes) / 2;

  file_buffer buffer;
  uint64_t start = 0;
  for (;;) {
    // The next occurrence of the name with at least one unit after it.
    uint64_t found = start;
    while (found + name_units < text.units && memcmp(text.bytes + 2 * found, name, size_t(name_bytes)) != 0) found++;
    if (found + name_units >= text.units) break;

    uint64_t i = found + name_units;
    while (i < text.units && (text.at(i) == u'/' || text.at(i) == u'\\')) i++;
    char16_t file_name[file_name_units];
    int n = 0;
    for (; i < text.units && n < file_name_units - 1; i++, n++) {
      const char16_t unit = text.at(i);
      if (unit == 0 || unit == u'\n' || unit == u' ') break;
      file_name[n] = unit;
    }
    file_name[n] = 0;
    // The unit that ended the name is consumed with it.
    if (i < text.units && n < file_name_units - 1) i++;
    start = i;

    // An option without a name ("initrd=" alone) names no file: opening
    // the empty name would open the volume's root directory.
    if (n == 0) continue;
    const EFI_STATUS status = load_one_file(loaded_image, file_name, buffer, soft_limit, hard_limit);
    if (efi_is_error(status)) {
      buffer.release();
      return status;
    }
  }
  *address = buffer.address;
  *size = buffer.total;
  return buffer.total ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS fetch_initrd(void* loaded_image, uint64_t soft_limit, uint64_t hard_limit, initrd_table** table) {
  if (noinitrd_option) return EFI_SUCCESS;
  uint64_t address = 0, size = 0, allocated = 0;
  EFI_STATUS status = load_from_provider(hard_limit, &address, &size, &allocated);
  if (status == EFI_NOT_FOUND) {
    if (!loaded_image) return EFI_SUCCESS;
    static constexpr char16_t option_name[] = u"initrd=";
    status = load_files_from_option(loaded_image, option_name, sizeof(option_name) - 2, soft_limit, hard_limit,
                                    &address, &size);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (!efi_is_error(status)) stub_log(LOG_INFO "Loaded initrd from command line option\n");
    // The file pages were last allocated for a total in the same pages.
    allocated = size;
  }
  if (!efi_is_error(status)) status = install_initrd_table(address, size, allocated, table);
  if (efi_is_error(status)) stub_log(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", (unsigned long)status);
  return status;
}

}  // namespace vorix
