// The ".splash" bitmap: BMP header checks, decoding of every bit depth and
// drawing onto a graphics output of 800 by 600. The input is the file.
#include <cstdint>
#include <vector>

#include "boot/splash.h"
#include "fake-devices.h"
#include "fuzz-harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    fake::Gop gop{{fake::gop_mode(800, 600)}, 0, 0x80000000};
    gop.install(fw);
    (void)corvane::graphics_splash(file.data(), file.size(), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0, 0, 0, 0});
  });
  return 0;
}
