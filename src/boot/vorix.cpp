// The kernel start from memory: the choice between the firmware loader and
// the boot-protocol handover, the loader road itself, and the initrd
// provider that the kernel image reads its initial RAM disk from.
#include "boot/vorix.h"

#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "boot/log.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "boot/vorix-x86.h"

namespace corvane {

const vendor_media_device_path initrd_media_device_path = vendor_media_path(VORIX_EFI_INITRD_MEDIA_GUID);

namespace {

using namespace pe_layout;

// Every header byte read here or by verify_pe lies below this offset.
constexpr size_t PE_HEADER_READ_END = PE_SIZE_OF_IMAGE + sizeof(UINT32);

// ".compat" records: {u8 type, u8 size, u16 machine, u32 entry}.
constexpr size_t COMPAT_RECORD_MIN_SIZE = 8;
constexpr UINT8 COMPAT_TYPE_ENTRY_POINT = 1;

template <typename T>
T read_unaligned(const UINT8* p) {
  return pe_read_le<T>(p);
}

struct kernel_road {
  bool handover;
  UINT32 compat_entry;  // 0: start through the PE entry only
  UINT32 size_of_image;
};

// The x86-64 entry named in the kernel's ".compat" section, or 0. The
// section is read only where it lies inside the kernel buffer.
UINT32 kernel_compat_entry(const UINT8* kernel, size_t kernel_length) {
  size_t n_sections = 0;
  const pe_section_header* table =
      pe_section_table_from_base(kernel, kernel_length, &n_sections, /*allow_compatibility=*/true);
  if (!table) return 0;

  static const char* const compat_section_names[] = {".compat", nullptr};
  pe_section_vector compat = {};
  pe_locate_sections(table, n_sections, compat_section_names, uintptr_t(kernel), kernel_length, &compat);
  if (!pe_section_present(compat)) return 0;
  // The section's file offset is taken to be its virtual address.
  if (compat.loaded_offset > kernel_length || compat.loaded_size > kernel_length - compat.loaded_offset) return 0;

  return find_compat_entry(kernel + compat.loaded_offset, compat.loaded_size);
}

EFI_STATUS choose_kernel_road(const UINT8* kernel, size_t kernel_length, kernel_road* ret) {
  if (kernel_length < DOS_HEADER_SIZE || kernel[0] != 'M' || kernel[1] != 'Z') return EFI_LOAD_ERROR;
  const UINT32 e_lfanew = read_unaligned<UINT32>(kernel + DOS_E_LFANEW);
  if (e_lfanew < DOS_HEADER_SIZE || UINT64(e_lfanew) + PE_HEADER_READ_END > kernel_length) return EFI_LOAD_ERROR;
  const UINT8* pe = kernel + e_lfanew;
  if (!verify_pe(kernel, pe, /*allow_compatibility=*/true)) return EFI_LOAD_ERROR;

  *ret = {};
  ret->size_of_image = read_unaligned<UINT32>(pe + PE_SIZE_OF_IMAGE);
  if (read_unaligned<UINT16>(pe + PE_MAJOR_IMAGE_VERSION) == 0) {
    ret->handover = true;
    return EFI_SUCCESS;
  }
  if (read_unaligned<UINT16>(pe + PE_MACHINE) == MACHINE_X86_64) return EFI_SUCCESS;

  ret->compat_entry = kernel_compat_entry(kernel, kernel_length);
  ret->handover = ret->compat_entry == 0;
  return EFI_SUCCESS;
}

// LoadImage of the kernel buffer under its own device path, with the
// firmware's verification overridden for exactly that buffer when Secure
// Boot is on. On failure nothing is left loaded.
EFI_STATUS load_image(EFI_HANDLE parent, const void* source, size_t len, EFI_HANDLE* ret_image) {
  STUB_ASSERT(parent);
  STUB_ASSERT(source);
  STUB_ASSERT(ret_image);

  // Lives in this frame until LoadImage has returned: its address is what
  // the override recognises.
  vendor_media_device_path source_path = kernel_source_device_path();
  const kernel_validation_context context = {source, len, &source_path.vendor.Header};

  if (secure_boot_is_on()) hook_security_protocols(validate_payload, &context);

  EFI_HANDLE image = nullptr;
  const EFI_STATUS err =
      BS->LoadImage(/*boot_policy=*/false, parent, &source_path.vendor.Header, const_cast<void*>(source), len, &image);
  // Also without an installation: this only writes back what one saved.
  unhook_security_protocols();

  if (err != EFI_SUCCESS) {
    log_error_status(err, "Error loading kernel image: %m");
    // A refused image may still have come back as a handle.
    if (image) (void)BS->UnloadImage(image);
    return err;
  }

  *ret_image = image;
  return EFI_SUCCESS;
}

}  // namespace

UINT32 find_compat_entry(const void* records, size_t size) {
  STUB_ASSERT(records || size == 0);
  const auto* p = static_cast<const UINT8*>(records);
  while (size >= COMPAT_RECORD_MIN_SIZE) {
    const UINT8 type = p[0];
    const UINT8 record_size = p[1];
    if (type == 0 || record_size == 0 || record_size > size) break;
    if (type == COMPAT_TYPE_ENTRY_POINT && record_size >= COMPAT_RECORD_MIN_SIZE &&
        read_unaligned<UINT16>(p + 2) == MACHINE_X86_64)
      return read_unaligned<UINT32>(p + 4);
    p += record_size;
    size -= record_size;
  }
  return 0;
}

bool validate_payload(const void* context, const EFI_DEVICE_PATH_PROTOCOL* path, const void* file_buffer,
                      size_t file_size) {
  STUB_ASSERT(context);
  const auto* kernel = static_cast<const kernel_validation_context*>(context);

  // Identity, not contents: an equal path elsewhere is some other image.
  if (path != kernel->path) return false;
  // The Security protocol asks by path alone.
  if (!file_buffer) return true;
  return file_buffer == kernel->address && file_size == kernel->length;
}

EFI_STATUS vorix_exec(EFI_HANDLE parent, const CHAR16* cmdline, const iovec* kernel, const iovec* initrd) {
  STUB_ASSERT(parent);
  STUB_ASSERT(iovec_is_set(kernel));
  STUB_ASSERT(iovec_is_valid(initrd));

  kernel_road road;
  if (choose_kernel_road(static_cast<const UINT8*>(kernel->iov_base), kernel->iov_len, &road) != EFI_SUCCESS)
    return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");

  if (road.handover) return vorix_exec_efi_handover(parent, cmdline, kernel, initrd, road.size_of_image);

  EFI_HANDLE kernel_image = nullptr;
  EFI_STATUS err = load_image(parent, kernel->iov_base, kernel->iov_len, &kernel_image);
  if (err != EFI_SUCCESS) return err;

  EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
  const EFI_GUID loaded_image_guid = efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>;
  err = BS->HandleProtocol(kernel_image, &loaded_image_guid, reinterpret_cast<void**>(&loaded_image));
  if (err == EFI_SUCCESS && !loaded_image) err = EFI_UNSUPPORTED;
  if (err != EFI_SUCCESS) {
    log_error_status(err, "Error getting kernel loaded image protocol: %m");
    (void)BS->UnloadImage(kernel_image);
    return err;
  }

  if (cmdline) {
    // The caller's text itself, with its NUL, in bytes.
    size_t options_size = strlen16(cmdline) + 1;
    STUB_ASSERT(MUL_ASSIGN_SAFE(&options_size, sizeof(CHAR16)));
    STUB_ASSERT(options_size <= UINT32_MAX);
    loaded_image->LoadOptions = const_cast<CHAR16*>(cmdline);
    loaded_image->LoadOptionsSize = UINT32(options_size);
  }

  EFI_HANDLE initrd_handle = nullptr;
  if (iovec_is_set(initrd)) {
    err = register_initrd_handle(initrd->iov_base, initrd->iov_len, &initrd_handle);
    if (err != EFI_SUCCESS) {
      log_error_status(err, "Error registering initrd: %m");
      (void)BS->UnloadImage(kernel_image);
      return err;
    }
  }

  log_reading_pause();

  err = BS->StartImage(kernel_image, nullptr, nullptr);

  // A kernel image built for another machine may still carry an x86-64
  // entry of its own; it is entered only when it lies inside the image.
  if (err == EFI_UNSUPPORTED && road.compat_entry != 0 && road.compat_entry < loaded_image->ImageSize) {
    const auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(uintptr_t(loaded_image->ImageBase) + road.compat_entry);
    err = entry(kernel_image, ST);
  }

  // A kernel image that returns at all has failed to boot, whatever it says.
  log_error_status(err, "Error starting kernel image: %m");

  unregister_initrd_handle(&initrd_handle);
  (void)BS->UnloadImage(kernel_image);
  return err;
}

// ---- the initrd provider --------------------------------------------------------

EFI_STATUS EFIAPI initrd_loader_callback(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                         BOOLEAN boot_policy, UINTN* buffer_size, void* buffer) {
  if (!buffer_size || !file_path) return EFI_INVALID_PARAMETER;
  if (!self) return EFI_INVALID_PARAMETER;
  if (boot_policy) return EFI_UNSUPPORTED;

  const auto* record = reinterpret_cast<const initrd_loader_record*>(self);
  if (record->length == 0 || !record->address) return EFI_NOT_FOUND;

  if (!buffer || *buffer_size < record->length) {
    *buffer_size = record->length;
    return EFI_BUFFER_TOO_SMALL;
  }

  memcpy(buffer, record->address, record->length);
  *buffer_size = record->length;
  return EFI_SUCCESS;
}

EFI_STATUS register_initrd_handle(const void* address, size_t length, EFI_HANDLE* ret_handle) {
  STUB_ASSERT(ret_handle);
  STUB_ASSERT(!*ret_handle);

  const EFI_GUID load_file2_guid = efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>;
  const EFI_GUID device_path_guid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;

  // Whatever already answers under this path (success or any failure other
  // than "nothing there") would compete with this provider.
  auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path.vendor.Header);
  EFI_HANDLE existing = nullptr;
  if (BS->LocateDevicePath(&load_file2_guid, &path, &existing) != EFI_NOT_FOUND) return EFI_ALREADY_STARTED;

  auto* record = xnew_array<initrd_loader_record>(1);
  *record = {{initrd_loader_callback}, address, length};

  EFI_HANDLE handle = nullptr;
  const EFI_STATUS err = BS->InstallMultipleProtocolInterfaces(
      &handle, &device_path_guid, const_cast<vendor_media_device_path*>(&initrd_media_device_path), &load_file2_guid,
      record, static_cast<void*>(nullptr));
  if (err != EFI_SUCCESS) {
    free(record);
    return err;
  }

  *ret_handle = handle;
  return EFI_SUCCESS;
}

void unregister_initrd_handle(EFI_HANDLE* handle) {
  STUB_ASSERT(handle);
  if (!*handle) return;

  const EFI_GUID load_file2_guid = efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>;
  const EFI_GUID device_path_guid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;

  void* record = nullptr;
  if (BS->HandleProtocol(*handle, &load_file2_guid, &record) == EFI_SUCCESS) {
    const EFI_STATUS err = BS->UninstallMultipleProtocolInterfaces(
        *handle, &device_path_guid, const_cast<vendor_media_device_path*>(&initrd_media_device_path), &load_file2_guid,
        record, static_cast<void*>(nullptr));
    if (err == EFI_SUCCESS) free(record);
  }

  *handle = nullptr;
}

}  // namespace corvane
