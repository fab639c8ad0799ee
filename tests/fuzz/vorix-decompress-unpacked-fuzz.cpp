// The decompress-and-load core past zstd: the input is the unpacked data
// (the kernel proper's ELF file and its relocation lists), which the target
// packs into a valid frame with content checksum and trailer, so that every
// input reaches the ELF loader and the relocation walk. The kernel proper
// runs 2 MiB above its link address.
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decompress-target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::decompress_buffer_size) return 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  std::vector<uint8_t> payload(ZSTD_compressBound(size) + 4);
  const size_t n = ZSTD_compress2(cctx, payload.data(), payload.size(), data, size);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) fuzz::fail("zstd could not pack the input");
  const uint32_t output_size = uint32_t(size);
  std::memcpy(&payload[n], &output_size, 4);
  payload.resize(n + 4);
  fuzz::load_into_fresh_buffer(payload, output_size, vorix::kernel_link_base + (2 << 20));
  return 0;
}
