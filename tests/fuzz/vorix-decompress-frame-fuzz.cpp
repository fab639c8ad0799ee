// The decompress-and-load core on raw payloads: the input is the zstd frame
// and its 4-byte trailer with the unpacked size, as the image carries them.
// The kernel proper runs 2 MiB above its link address, so the relocation
// lists are read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "decompress-target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  uint32_t output_size = 0;
  if (size >= 4) std::memcpy(&output_size, data + size - 4, 4);
  fuzz::load_into_fresh_buffer(payload, output_size, vorix::kernel_link_base + (2 << 20));
  return 0;
}
