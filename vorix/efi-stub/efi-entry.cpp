// The PE entry: where the firmware's image loader starts vorix.
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-stub-main.h"
#include "vorix/efi-stub/exit-boot.h"
#include "vorix/efi-stub/load-options.h"
#include "vorix/efi-stub/memory-map.h"
#include "vorix/efi-stub/platform.h"

namespace vorix {

// The UEFI x64 convention (image handle in RCX, system table in RDX). It
// builds the boot parameter page that a handover loader would have built
// and never returns: the main flow jumps into the kernel proper or exits to
// the firmware.
extern "C" EFI_STATUS EFIAPI pe_image_entry(EFI_HANDLE image, void* system_table) {
  stub_entry_time_stamp = read_time_stamp_counter();
  firmware_system_table = system_table;
  if (efi_table_signature(system_table) != EFI_SYSTEM_TABLE_SIGNATURE) exit_to_firmware(image, EFI_INVALID_PARAMETER);

  const EFI_GUID loaded_image_guid = efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>;
  EFI_STATUS status = efi_handle_protocol(image, &loaded_image_guid, &stub_loaded_image);
  if (efi_is_error(status)) {
    stub_log(LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    exit_to_firmware(image, status);
  }

  uint64_t page_address = 0;
  status = alloc_pages_under(sizeof(boot_parameter_page), &page_address, ~uint64_t(0));
  if (efi_is_error(status)) exit_to_firmware(image, status);
  auto* page = reinterpret_cast<boot_parameter_page*>(uintptr_t(page_address));
  // The decompressor's library (the formatter of the command line among
  // it) finds the page here.
  current_boot_parameter_page = page;
  memset(page, 0, sizeof(*page));
  page->hdr.loader_id = VORIX_LOADER_ID_EFI_STUB;
  page->hdr.root_readonly_flag = 1;
  page->hdr.video_mode_request = VORIX_VIDEO_MODE_NORMAL;
  page->hdr.initrd_address_limit = VORIX_IMAGE_INITRD_ADDRESS_LIMIT;

  int cmdline_size = 0;
  const char* cmdline = build_cmdline_from_load_options(stub_loaded_image, &cmdline_size);
  if (!cmdline) {
    current_boot_parameter_page = nullptr;
    release_pages(sizeof(boot_parameter_page), page_address);
    exit_to_firmware(image, EFI_OUT_OF_RESOURCES);
  }
  const uint64_t cmdline_address = uint64_t(uintptr_t(cmdline));
  page->hdr.cmdline_address_low = uint32_t(cmdline_address);
  page->cmdline_address_high = uint32_t(cmdline_address >> 32);

  efi_stub_entry(image, system_table, page);
}

}  // namespace vorix
