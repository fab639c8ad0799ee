// SHA-256 (FIPS 180-4), streaming: initialise, feed any number of byte runs,
// finish. The context lives on the caller's stack; the caller clears it after
// use.
#pragma once

#include "efi/types.h"

namespace corvane {

struct sha256_ctx {
  UINT32 H[8];        // chaining value
  UINT64 total;       // bytes already passed through the block function
  UINT32 buflen;      // bytes waiting in buffer
  UINT8 buffer[128];  // pending input; the padding is assembled here too
};

void sha256_init(sha256_ctx* ctx);

// Feeds len bytes; any split of the same bytes gives the same digest.
void sha256_process_bytes(const void* data, size_t len, sha256_ctx* ctx);

// Runs the compression function over len / 64 whole blocks of data and adds
// len to ctx->total.
void sha256_process_block(const void* data, size_t len, sha256_ctx* ctx);

// Pads, processes the last one or two blocks and writes the digest; returns
// result.
UINT8* sha256_final_digest(sha256_ctx* ctx, UINT8 result[32]);

}  // namespace corvane
