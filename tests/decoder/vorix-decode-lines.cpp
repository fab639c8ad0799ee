// Host line program over the kernel image's instruction decoder: each
// input line is "<bits> <hex bytes>" (bits 32 or 64); each output line is
// the decoded length, or "error <number>". The bytes are copied into a
// heap buffer of exactly their length, so that a read past the end is a
// read outside the allocation (which an address-sanitizer build of this
// program reports).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorix/decompressor/insn-decoder.h"

int main() {
  vorix::decoder_tables_init();
  char line[512];
  while (std::fgets(line, sizeof line, stdin)) {
    int bits = 0;
    char hex[400] = {};
    if (std::sscanf(line, "%d %399s", &bits, hex) < 1) continue;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
      unsigned value;
      std::sscanf(hex + i, "%2x", &value);
      bytes.push_back(uint8_t(value));
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
    vorix::decoded_instruction d;
    const int r = vorix::decode_instruction(&d, buffer.get(), int(bytes.size()), bits == 64 ? 1 : 0);
    if (r)
      std::printf("error %d\n", r);
    else
      std::printf("%d\n", d.length);
  }
  return 0;
}
