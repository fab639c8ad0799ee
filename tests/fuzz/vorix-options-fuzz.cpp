// The kernel image's command line as both of its readers see it: the EFI
// stub's option parser (with "video=efifb:" lists) and the boot library's
// scanners and word splitter. The command line is the input, terminated.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz-harness.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/stub-options.h"

namespace {

void reset_option_state() {
  vorix::nokaslr_option = vorix::noinitrd_option = vorix::no5lvl_option = false;
  vorix::mem_encrypt_setting = 0;
  vorix::efi_nochunk_option = false;
  vorix::disable_early_pci_dma = false;
  vorix::efifb_request = {};
  vorix::no_soft_reserve_option = 0;
  vorix::stub_log_level = 7;  // the image's default
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    reset_option_state();
    (void)vorix::parse_stub_options(text.data());
    vorix::parse_efifb_options(text.data());

    const uint64_t address = uint64_t(uintptr_t(text.data()));
    char value[64];
    for (const char* option : {"console", "earlyprintk", "memmap", "acpi_rsdp", "mem_encrypt", ""}) {
      const int n = vorix::cmdline_scan_value(address, option, value, sizeof(value));
      if (n >= 0 && std::strlen(value) >= sizeof(value)) fuzz::fail("a scanned value is not terminated");
      (void)vorix::cmdline_scan_flag(address, option);
    }
    // The word splitter over a private copy, as the stub's parser does.
    std::vector<char> copy(text);
    char* rest = vorix::skip_whitespace(copy.data());
    for (size_t words = 0; *rest && words <= copy.size(); words++) {
      char* param = nullptr;
      char* option_value = nullptr;
      rest = vorix::split_next_param(rest, &param, &option_value);
      if (option_value) {
        (void)vorix::parse_size(option_value, nullptr);
        (void)vorix::option_list_contains(option_value, "nochunk");
      }
    }
    (void)vorix::option_list_contains(text.data(), "debug");
    reset_option_state();
    vorix::firmware_system_table = nullptr;
  });
  return 0;
}
