// A boot-service driver that occupies the initrd's vendor media device path
// before a boot image runs: it installs that device path and a load-file
// protocol on a new handle and returns, leaving both installed. A boot
// image started afterwards must find the path taken and refuse to serve
// its own initrd. Load it from the shell with "load"; as a driver it stays
// resident, so its load-file function remains callable.
//
// It prints "initrd-squatter: installed" (or the failure) and serves the
// bytes of SQUATTER_INITRD to anyone who asks.
#include "boot/util.h"
#include "efi/efi.h"
#include "resident-driver.h"
#include "efi/protocols/load-file.h"

namespace corvane {

namespace {

constexpr UINT8 INITRD_DEVICE_PATH[24] = {
    0x04, 0x03, 0x14, 0x00,                          // media, vendor, 20 bytes
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,  // 5568e427-68fc-4f3d-
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,  // ac74-ca555231cc68
    0x7f, 0xff, 0x04, 0x00,                          // end of the entire path
};

constexpr char SQUATTER_INITRD[] = "initrd-squatter\n";
constexpr UINTN SQUATTER_INITRD_SIZE = sizeof(SQUATTER_INITRD) - 1;

EFI_STATUS EFIAPI squatter_load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                     BOOLEAN boot_policy, UINTN* buffer_size, void* buffer) {
  if (!self || !file_path || !buffer_size) return EFI_INVALID_PARAMETER;
  if (boot_policy) return EFI_UNSUPPORTED;
  if (!buffer || *buffer_size < SQUATTER_INITRD_SIZE) {
    *buffer_size = SQUATTER_INITRD_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, SQUATTER_INITRD, SQUATTER_INITRD_SIZE);
  *buffer_size = SQUATTER_INITRD_SIZE;
  return EFI_SUCCESS;
}

// The installed device path and interface live in pool memory, which stays
// valid whatever the firmware does with this image once it returns.
EFI_STATUS install_squatter() {
  void* path = nullptr;
  void* interface = nullptr;
  EFI_STATUS err = BS->AllocatePool(EfiBootServicesData, sizeof(INITRD_DEVICE_PATH), &path);
  if (err != EFI_SUCCESS) return err;
  err = BS->AllocatePool(EfiBootServicesData, sizeof(EFI_LOAD_FILE2_PROTOCOL), &interface);
  if (err != EFI_SUCCESS) {
    BS->FreePool(path);
    return err;
  }
  memcpy(path, INITRD_DEVICE_PATH, sizeof(INITRD_DEVICE_PATH));
  static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface)->LoadFile = squatter_load_file;

  EFI_HANDLE handle = nullptr;
  EFI_GUID device_path_guid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;
  EFI_GUID load_file2_guid = efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>;
  err = BS->InstallMultipleProtocolInterfaces(&handle, &device_path_guid, path, &load_file2_guid, interface,
                                              nullptr);
  if (err != EFI_SUCCESS) {
    BS->FreePool(interface);
    BS->FreePool(path);
  }
  return err;
}

}  // namespace

extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI squatter_entry(EFI_HANDLE,
                                                                                 EFI_SYSTEM_TABLE* system_table) {
  return run_resident_driver(system_table, u"initrd-squatter", install_squatter);
}

}  // namespace corvane
