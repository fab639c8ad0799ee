// Devicetree blobs from add-ons and ".dtb" sections: the root "compatible"
// lookup and match, and the install of a copy as the devicetree table
// (taken back afterwards, as when the kernel image's start returns). The
// input is the blob; its first byte chooses whether the blob's totalsize
// field is set to the input's size, so that most inputs reach the
// structure walk.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/devicetree.h"
#include "fuzz-harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  const bool fix_size = in.take<uint8_t>() & 1;
  std::vector<uint8_t> blob = in.rest();
  if (fix_size && blob.size() >= 8) {
    const uint32_t n = uint32_t(blob.size());
    const uint8_t be[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    std::memcpy(&blob[4], be, 4);
  }
  fuzz::run_with_fresh_firmware([&](fake::Firmware&) {
    (void)corvane::devicetree_match_by_compatible(blob.data(), blob.size(), "corvane,test-board");
    // Within its own size, the blob's compatible is what the lookup gives.
    if (corvane::devicetree_match_by_compatible(blob.data(), blob.size(), "") == EFI_INVALID_PARAMETER) return;
    (void)corvane::devicetree_get_compatible(blob.data());
    corvane::dt_install_record state{};
    if (corvane::devicetree_install_from_memory(&state, blob.data(), blob.size()) == EFI_SUCCESS)
      corvane::devicetree_restore(&state);
  });
  return 0;
}
