// The boot stub's arguments: shell parameters (the first byte chooses) or
// load options, the "@N" profile of either, command-line normalisation and
// the command line settled against an absent built-in one.
//
// Shell arguments are the rest of the input cut at NUL units; load options
// are the rest as given, of any length (odd included).
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/efi-string.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "efi/protocols/shell-parameters.h"
#include "fuzz-harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  const bool from_shell = in.take<uint8_t>() & 1;
  const std::vector<uint8_t> rest = in.rest();

  // Shell arguments: each its own exactly sized, terminated copy.
  std::vector<std::vector<CHAR16>> args(1, std::vector<CHAR16>{u's', u't', u'u', u'b', 0});
  if (from_shell) {
    std::vector<CHAR16> arg;
    for (size_t i = 0; i + 1 < rest.size(); i += 2) {
      const CHAR16 unit = CHAR16(rest[i] | rest[i + 1] << 8);
      if (unit == 0) {
        arg.push_back(0);
        args.push_back(arg);
        arg.clear();
      } else {
        arg.push_back(unit);
      }
    }
    arg.push_back(0);
    args.push_back(arg);
  }
  std::vector<CHAR16*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::vector<uint8_t> options(rest);

  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    EFI_SHELL_PARAMETERS_PROTOCOL shell{};
    if (from_shell) {
      shell.Argv = argv.data();
      shell.Argc = argv.size();
      fw.install(fw.image_handle(), &shell);
    } else {
      fw.loaded_image().LoadOptions = options.empty() ? nullptr : options.data();
      fw.loaded_image().LoadOptionsSize = UINT32(options.size());
    }
    CHAR16* cmdline = nullptr;
    UINT32 profile = 0;
    corvane::process_arguments(fw.image_handle(), &fw.loaded_image(), &cmdline, &profile);
    if (cmdline) {
      // Normalising again changes nothing.
      const size_t n = corvane::strlen16(cmdline);
      if (!from_shell) {
        std::vector<CHAR16> before(cmdline, cmdline + n + 1);
        corvane::cmdline_normalize(cmdline);
        if (std::memcmp(before.data(), cmdline, (n + 1) * sizeof(CHAR16)) != 0)
          fuzz::fail("normalising a normalised command line changed it");
      }
    }
    corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
    int measured = 0;
    corvane::settle_command_line(&fw.loaded_image(), sections, &cmdline, &measured);
    corvane::free(cmdline);
  });
  return 0;
}
