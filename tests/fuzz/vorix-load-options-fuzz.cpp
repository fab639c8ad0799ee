// The kernel image's load options: UTF-16 text (or a whole EFI_LOAD_OPTION
// record that some firmware hands over) turned into the UTF-8 command line,
// measured into a TCG2 protocol first. The options are the input as given,
// in an exactly sized copy.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake-measurement.h"
#include "fuzz-harness.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/load-options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> options(data, data + size);
  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    fake::Measurement measurement;
    measurement.install_tcg2();
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    vorix::load_option_bug_reported = false;
    vorix::load_option_workaround_reported = false;

    fw.loaded_image().LoadOptions = options.empty() ? nullptr : options.data();
    fw.loaded_image().LoadOptionsSize = UINT32(options.size());
    int length = -1;
    char* command_line = vorix::build_cmdline_from_load_options(&fw.loaded_image(), &length);
    if (command_line) {
      // The text ends where its size says, within the command-line limit.
      if (length < 1 || length > vorix::cmdline_limit_bytes + 1 || command_line[length - 1] != 0 ||
          std::strlen(command_line) != size_t(length - 1))
        fuzz::fail("the command line's size does not match its text");
      // Handed to the kernel proper; released here as its receiver would.
      fw.boot_services()->FreePool(command_line);
    }

    const void* stripped = options.data();
    uint32_t stripped_size = uint32_t(options.size());
    vorix::strip_load_option_header(&stripped, &stripped_size);
    if (stripped && (static_cast<const uint8_t*>(stripped) < options.data() ||
                     static_cast<const uint8_t*>(stripped) + stripped_size > options.data() + options.size()))
      fuzz::fail("the optional data lies outside the load options");
    vorix::firmware_system_table = nullptr;
  });
  return 0;
}
