// Starting the kernel image from memory, and the load-file provider through
// which it fetches its initial RAM disk.
#pragma once

#include "boot/initrd.h"
#include "efi/protocols/load-file.h"

namespace corvane {

// A descriptor that names a buffer: an address and a length, both non-zero.
constexpr bool iovec_is_set(const iovec* iov) { return iov && iov->iov_base && iov->iov_len > 0; }
// A descriptor that is either empty or names a buffer: a null address only
// with length 0.
constexpr bool iovec_is_valid(const iovec* iov) { return iov && (iov->iov_base || iov->iov_len == 0); }

// Loads the kernel image from memory and starts it. Returns only when it was
// not started or has returned, with the status of that failure. initrd may
// be empty; both buffers must stay valid until the call returns.
EFI_STATUS vorix_exec(EFI_HANDLE parent, const CHAR16* cmdline, const iovec* kernel, const iovec* initrd);

// ---- device paths ------------------------------------------------------------

// One vendor media node followed by the end-of-entire-path node.
struct vendor_media_device_path {
  VENDOR_DEVICE_PATH vendor;  // type 4, subtype 3, length 20
  END_DEVICE_PATH end;
};

static_assert(sizeof(vendor_media_device_path) == 24);
static_assert(offsetof(vendor_media_device_path, end) == 20);

// The path under which the kernel buffer is handed to LoadImage.
inline constexpr EFI_GUID KERNEL_SOURCE_MEDIA_GUID = efi_guid("55c5d1f8-04cd-46b5-8a20-e56cbb3052d0");
// The path under which the initial RAM disk is served; the kernel image's
// EFI stub looks for the same bytes.
inline constexpr EFI_GUID VORIX_EFI_INITRD_MEDIA_GUID = efi_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");

constexpr vendor_media_device_path vendor_media_path(const EFI_GUID& guid) {
  return {
      {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, guid},
      {{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(END_DEVICE_PATH), 0}}},
  };
}

// Built anew for each load: its address, not its contents, identifies the
// kernel buffer to the security override.
constexpr vendor_media_device_path kernel_source_device_path() { return vendor_media_path(KERNEL_SOURCE_MEDIA_GUID); }

// The constant installed with the initrd provider; its address is what is
// installed and uninstalled.
extern const vendor_media_device_path initrd_media_device_path;

// ---- the kernel image ---------------------------------------------------------

// What the security override compares against while the kernel is loaded.
struct kernel_validation_context {
  const void* address;
  size_t length;
  const EFI_DEVICE_PATH_PROTOCOL* path;  // compared by identity
};

// The validator for the kernel image (context: a kernel_validation_context).
// Admits exactly the context's path pointer, asked about with no buffer or
// with the context's own buffer and length.
bool validate_payload(const void* context, const EFI_DEVICE_PATH_PROTOCOL* path, const void* file_buffer,
                      size_t file_size);

// Walks ".compat" records packed back to back in size bytes and returns
// the entry of the first x86-64 entry-point record, or 0 when there is none.
UINT32 find_compat_entry(const void* records, size_t size);

// ---- the initrd provider --------------------------------------------------------

// Installed as the interface of the load-file protocol: the protocol comes
// first so that the callback reaches the buffer through its self argument.
struct initrd_loader_record {
  EFI_LOAD_FILE2_PROTOCOL load_file;
  const void* address;  // not owned; the caller of vorix_exec keeps it
  UINT64 length;
};

static_assert(sizeof(initrd_loader_record) == 24);
static_assert(offsetof(initrd_loader_record, load_file) == 0);

// Installs initrd_media_device_path and a load-file protocol serving the
// buffer on a new handle (*ret_handle must be null). EFI_ALREADY_STARTED
// when something already serves that path; else the firmware's status.
EFI_STATUS register_initrd_handle(const void* address, size_t length, EFI_HANDLE* ret_handle);
// Takes the provider down again; nothing for a null handle. Silent; leaves
// the handle null.
void unregister_initrd_handle(EFI_HANDLE* handle);

EFI_STATUS EFIAPI initrd_loader_callback(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                         BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);

}  // namespace corvane
