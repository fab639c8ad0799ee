// The x86 instruction decoder of the #VC handler, which decodes the bytes
// at a faulting instruction pointer: up to 15 bytes, in 64-bit and 32-bit
// code. The first byte chooses the mode and how many bytes are offered; a
// decoded instruction must lie inside them.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz-harness.h"
#include "vorix/decompressor/insn-decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool tables = (vorix::decoder_tables_init(), true);
  (void)tables;
  fuzz::reader in(data, size);
  const uint8_t choice = in.take<uint8_t>();
  const std::vector<uint8_t> code = in.bytes(16);
  // An exact copy: a byte read past the offered ones is a read past a block.
  const int offered = int(code.size()) < (choice >> 4) ? int(code.size()) : (choice >> 4);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[offered ? offered : 1]);
  for (int i = 0; i < offered; i++) bytes[i] = code[i];
  const int mode = (choice & 1) ? 2 : 0;

  vorix::decoded_instruction d{};
  if (vorix::decode_instruction(&d, bytes.get(), offered, mode) == 0 && (d.length == 0 || d.length > offered))
    fuzz::fail("a decoded instruction is longer than the bytes offered");
  return 0;
}
