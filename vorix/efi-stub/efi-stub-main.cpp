// The EFI stub's main flow, efi_stub_entry, in its fixed order of steps.
#include "vorix/efi-stub/efi-stub-main.h"

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/decompress.h"
#include "vorix/decompressor/kaslr-entropy.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/apple.h"
#include "vorix/efi-stub/exit-boot.h"
#include "vorix/efi-stub/graphics.h"
#include "vorix/efi-stub/initrd.h"
#include "vorix/efi-stub/memory-map.h"
#include "vorix/efi-stub/pci.h"
#include "vorix/efi-stub/paging-level-switch.h"
#include "vorix/efi-stub/platform.h"
#include "vorix/efi-stub/random-seed.h"
#include "vorix/efi-stub/secure-boot.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/text-protection.h"
#include "vorix/efi-stub/tpm-measure.h"

namespace vorix {

uint64_t dxe_services_table;
void* memory_attribute_protocol;
const char* memory_map_option_word;
uint64_t stub_entry_time_stamp;

namespace {

constexpr EFI_GUID dxe_services_table_guid = efi_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9");
constexpr EFI_GUID memory_attribute_protocol_guid = efi_guid("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");
constexpr EFI_GUID memory_acceptance_protocol_guid = efi_guid("c5a010fe-38a7-4531-8a4a-0500d2fd1649");

constexpr uint64_t dxe_services_signature = 0x565245535f455844;  // "DXE_SERV"
constexpr uint32_t uefi_revision_2_0 = 0x00020000;

// Whether the firmware vendor string is exactly text (compared with its
// terminating NUL). memcmp stops at the first difference, so a shorter
// vendor string is not read beyond its own NUL.
template <size_t n>
bool firmware_vendor_is(const char16_t (&text)[n]) {
  const char16_t* vendor = efi_firmware_vendor();
  return vendor && memcmp(vendor, text, sizeof(text)) == 0;
}

// The failure exit of every step that has a status: the step's message,
// the common line, then back to the firmware.
[[noreturn]] void fail(EFI_HANDLE image, EFI_STATUS status, const char* message) {
  if (message) stub_log(message);
  stub_log(LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
  exit_to_firmware(image, status);
}

// Whether the first occurrence of word in the command line starts a word.
bool first_occurrence_starts_word(const char* command_line, const char* word) {
  const char* found = strstr(command_line, word);
  return found && (found == command_line || is_space_class(found[-1]));
}

// Tested in this order. (No table of the words: the image holds no
// pointers that would need relocating.)
const char* find_memory_map_option(const char* command_line) {
  if (!command_line) return nullptr;
  if (first_occurrence_starts_word(command_line, "mem=")) return "mem=";
  if (first_occurrence_starts_word(command_line, "memmap=")) return "memmap=";
  if (first_occurrence_starts_word(command_line, "hugepages=")) return "hugepages=";
  return nullptr;
}

}  // namespace

uint64_t virtual_offset_from_seed(uint64_t seed, uint64_t runtime_size) {
  // A kernel proper that fills the whole area has no room to move.
  const uint64_t room = runtime_size < virtual_placement_room ? virtual_placement_room - runtime_size : 0;
  const uint64_t offset = kernel_link_base + ((room * (seed >> 32)) >> 32);
  return offset & ~(placement_alignment - 1);
}

void efi_stub_entry(EFI_HANDLE image, void* system_table, boot_parameter_page* page) {
  // 1-2: the page first, for the decompressor's routines; then the table.
  current_boot_parameter_page = page;
  firmware_system_table = system_table;
  if (!stub_entry_time_stamp) stub_entry_time_stamp = read_time_stamp_counter();
  if (efi_table_signature(system_table) != EFI_SYSTEM_TABLE_SIGNATURE) exit_to_firmware(image, EFI_INVALID_PARAMETER);

  // 3: a confidential guest with features this kernel cannot serve.
  const uint64_t rejected = snp_rejected_feature_bits(read_sev_status());
  if (rejected) {
    stub_log(LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", (unsigned long long)rejected);
    exit_to_firmware(image, EFI_UNSUPPORTED);
  }

  // 4-5: what the paging switch and the text protection work with.
  dxe_services_table = lookup_config_table(dxe_services_table_guid);
  if (dxe_services_table &&
      efi_table_signature(reinterpret_cast<const void*>(uintptr_t(dxe_services_table))) != dxe_services_signature) {
    stub_log(LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
    dxe_services_table = 0;
  }
  {
    void* protocol = nullptr;
    if (efi_locate_protocol(&memory_attribute_protocol_guid, nullptr, &protocol) == EFI_SUCCESS)
      memory_attribute_protocol = protocol;
  }

  // 6
  EFI_STATUS status = efi_setup_5level_paging();
  if (efi_is_error(status)) fail(image, status, LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");

  // 7-9: the command line, its memory-map options and the stub's options.
  const uint64_t cmdline_address = uint64_t(page->cmdline_address_high) << 32 | page->hdr.cmdline_address_low;
  const char* command_line = reinterpret_cast<const char*>(uintptr_t(cmdline_address));
  memory_map_option_word = find_memory_map_option(command_line);
  status = parse_stub_options(command_line);
  if (efi_is_error(status)) fail(image, status, LOG_ERROR "ERROR: Failed to parse options\n");

  // 10
  if (mem_encrypt_setting > 0) page->hdr.extended_load_flags |= VORIX_XLF_MEM_ENCRYPT;

  // 11: placement. The seed's high half chooses the virtual offset, its
  // low half the physical slot.
  const uint64_t runtime_size = kernel_runtime_bytes();
  uint64_t virtual_offset = kernel_link_base;
  uint64_t placement_seed = 0;
  if (!nokaslr_option) {
    (void)rng_read_bytes(sizeof(placement_seed), &placement_seed);
    placement_seed ^= kaslr_random_u64("EFI");
    virtual_offset = virtual_offset_from_seed(placement_seed, runtime_size);
    static constexpr char16_t ami[] = u"American Megatrends";
    static_assert(sizeof(ami) == 40);
    if (efi_system_table_revision() <= uefi_revision_2_0 && firmware_vendor_is(ami)) {
      stub_log(LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      placement_seed &= ~uint64_t(0xffffffff);
    } else if (memory_map_option_word) {
      stub_log(LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
               memory_map_option_word);
      placement_seed &= ~uint64_t(0xffffffff);
    }
    page->hdr.load_flags |= VORIX_LOAD_FLAG_KASLR_APPLIED;
  }

  // 12-13: the kernel's memory, and the kernel proper unpacked, loaded and
  // relocated into it.
  uint64_t size = embedded_kernel_payload().output_size;
  if (runtime_size > size) size = runtime_size;
  size = (size + placement_alignment - 1) & ~(placement_alignment - 1);
  uint64_t address = 0;
  status = alloc_at_random_slot(size, placement_alignment, &address, uint32_t(placement_seed), EfiLoaderCode,
                                kernel_link_base, firmware_is_64bit ? ~uint64_t(0) : 0xffffffff);
  if (efi_is_error(status)) fail(image, status, LOG_ERROR "ERROR: Failed to decompress kernel\n");

  const uint64_t unpack_start = read_time_stamp_counter();
  auto* kernel = reinterpret_cast<uint8_t*>(uintptr_t(address));
  const uint64_t entry = decompress_and_load_kernel(kernel, size, virtual_offset, report_decompress_failure);
  if (entry == decompress_failed) {
    release_pages(size, address);
    fail(image, EFI_LOAD_ERROR, LOG_ERROR "ERROR: Failed to decompress kernel\n");
  }
  // A timing aid for measuring the boot: the time-stamp counter at the
  // stub's entry and around the unpacking.
  stub_log(LOG_DEBUG "DEBUG: TSC entry=0x%llx decompress_start=0x%llx decompress_end=0x%llx\n",
           (unsigned long long)stub_entry_time_stamp, (unsigned long long)unpack_start,
           (unsigned long long)read_time_stamp_counter());

  // 14
  status = protect_kernel_text(address, kernel_text_span);
  if (efi_is_error(status)) fail(image, status, LOG_ERROR "ERROR: Failed to decompress kernel\n");

  // 15-16: the initial RAM disk; without one, a handover loader's fields
  // stay.
  initrd_table* initrd = nullptr;
  status = fetch_initrd(stub_loaded_image, page->hdr.initrd_address_limit, ~uint64_t(0), &initrd);
  if (efi_is_error(status)) fail(image, status, nullptr);
  if (initrd && initrd->size) {
    page->hdr.initrd_address_low = uint32_t(initrd->base);
    page->initrd_address_high = uint32_t(initrd->base >> 32);
    page->hdr.initrd_size_low = uint32_t(initrd->size);
    page->initrd_size_high = uint32_t(initrd->size >> 32);
  }

  // 17-23: what the firmware knows.
  if (page->secure_boot_mode == secure_boot_unset) page->secure_boot_mode = determine_secure_boot_mode();
  arm_memory_overwrite_request();
  install_random_seed();
  preserve_tpm_event_log();
  describe_framebuffer(page);
  collect_pci_roms(page);
  if (firmware_vendor_is(u"Apple")) {
    collect_apple_properties(page);
    if (firmware_is_64bit) apple_set_os_for_models();
  }

  // 24: firmware that holds back unaccepted memory until it is told that
  // the kernel accepts memory itself.
  {
    void* acceptance = nullptr;
    if (efi_locate_protocol(&memory_acceptance_protocol_guid, nullptr, &acceptance) == EFI_SUCCESS && acceptance &&
        efi_is_error(efi_allow_unaccepted_memory(acceptance)))
      stub_log(LOG_ERROR "ERROR: Memory acceptance protocol failed\n");
  }

  // 25: no firmware service after this.
  status = exit_boot(page, image);
  if (efi_is_error(status)) fail(image, status, LOG_ERROR "ERROR: exit_boot() failed!\n");

  // 26-28
  setup_sev_guest(page);
  apply_paging_level_switch();
  enter_kernel_proper(address + entry, page);
}

}  // namespace vorix
