// The legacy road's driver (see legacy-boot.h).
#include "vorix/decompressor/legacy-boot.h"

#include "vorix/decompressor/accept-memory.h"
#include "vorix/decompressor/acpi.h"
#include "vorix/decompressor/boot-exceptions.h"
#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/boot-page-sanitise.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/decompress.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/kaslr-placement.h"
#include "vorix/decompressor/tdx.h"

namespace vorix {

namespace {

inline constexpr uint8_t text_mode_monochrome = 7;

void set_up_text_screen(const screen_info_block& screen) {
  const bool mono = screen.text_mode == text_mode_monochrome;
  console_text_memory = reinterpret_cast<uint8_t*>(uintptr_t(mono ? 0xb0000 : 0xb8000));
  console_crtc_port = mono ? 0x3b4 : 0x3d4;
  console_rows = screen.text_rows;
  console_columns = screen.text_columns;
  if (!console_rows || !console_columns) console_rows = console_columns = 0;
}

uint64_t round_up_2m(uint64_t v) { return (v + legacy_placement_alignment - 1) & ~(legacy_placement_alignment - 1); }

}  // namespace

uint64_t legacy_boot_main(boot_parameter_page* page, uint8_t* output) {
  page->hdr.load_flags &= uint8_t(~VORIX_LOAD_FLAG_KASLR_APPLIED);
  current_boot_parameter_page = page;
  uint64_t virt_addr = legacy_default_virtual_address;

  // The later of the two words wins; the bit is only ever set here.
  if (find_cmdline_flag("mem_encrypt=on") > find_cmdline_flag("mem_encrypt=off"))
    page->hdr.extended_load_flags |= VORIX_XLF_MEM_ENCRYPT;

  sanitise_boot_parameter_page(page);
  set_up_text_screen(page->screen_info);

  port_io_ops.read_byte = port_read_byte;
  port_io_ops.write_byte = port_write_byte;
  port_io_ops.write_word = port_write_word;
  detect_tdx_guest();
  early_console_setup();

  page->rsdp_address = find_acpi_rsdp();

  boot_heap_start = boot_heap_area;
  boot_heap_end = boot_heap_area + boot_heap_area_size;
  boot_heap_next = nullptr;

  const kernel_payload payload = embedded_kernel_payload();
  const uint32_t runtime = embedded_kernel_runtime_size();
  const uint64_t needed = round_up_2m(payload.output_size > runtime ? payload.output_size : runtime);

  uint64_t physical = uint64_t(uintptr_t(output));
  choose_load_addresses(uint64_t(uintptr_t(payload.frame)), payload.compressed_size, &physical, needed, &virt_addr);
  output = reinterpret_cast<uint8_t*>(uintptr_t(physical));

  if (physical & (legacy_placement_alignment - 1))
    halt_with_error("Destination physical address inappropriately aligned");
  if (virt_addr & (legacy_placement_alignment - 1)) halt_with_error("Destination virtual address inappropriately aligned");
  // The boot heap lies inside the running image: the image's end bounds it.
  if (uint64_t(uintptr_t(running_image_page_tables().image_end)) > legacy_heap_address_limit)
    halt_with_error("Destination address too large");
  if (virt_addr + needed > kernel_mapping_area_end)
    halt_with_error("Destination virtual address is beyond the kernel mapping area");

  if (find_unaccepted_memory_table()) accept_marked_memory(physical, needed);

  const uint64_t offset = decompress_and_load_kernel(output, needed, virt_addr, halt_with_error);

  teardown_exception_handling();
  if (ignored_nmi_count) {
    console_write_string("Spurious early NMIs ignored: ");
    console_write_number(ignored_nmi_count, 10, 1);
    console_write_string("\n");
  }
  return physical + offset;
}

}  // namespace vorix
