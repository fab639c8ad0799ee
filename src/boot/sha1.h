// SHA-1 (FIPS 180-4), streaming, for the name-based UUIDs of the hardware
// IDs. sha1_final clears the context, which lives on the caller's stack.
#pragma once

#include "efi/types.h"

namespace corvane {

struct sha1_ctx {
  UINT32 state[5];    // chaining value
  UINT32 count[2];    // message length in bits, low word first
  UINT8 buffer[64];   // pending input
};
static_assert(sizeof(sha1_ctx) == 92);

void sha1_init(sha1_ctx* ctx);

// Feeds len bytes; any split of the same bytes gives the same digest.
void sha1_update_stream(const void* data, size_t len, sha1_ctx* ctx);

// The compression function: 80 steps over one 64-byte block.
void sha1_compress_blocks(UINT32 state[5], const UINT8 block[64]);

// Pads, writes the digest and sets all of *ctx to zero bytes.
void sha1_final(sha1_ctx* ctx, UINT8 result[20]);

}  // namespace corvane
