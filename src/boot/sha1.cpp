#include "boot/sha1.h"

#include "boot/util.h"

namespace corvane {

namespace {

constexpr size_t BLOCK_SIZE = 64;
constexpr size_t LENGTH_OFFSET = BLOCK_SIZE - 8;

constexpr UINT32 rotl(UINT32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void store_be32(UINT8* p, UINT32 v) {
  p[0] = UINT8(v >> 24);
  p[1] = UINT8(v >> 16);
  p[2] = UINT8(v >> 8);
  p[3] = UINT8(v);
}

// Bytes waiting in the buffer: the bit count modulo one block.
size_t buffered(const sha1_ctx* ctx) { return (ctx->count[0] >> 3) % BLOCK_SIZE; }

}  // namespace

void sha1_init(sha1_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void sha1_compress_blocks(UINT32 state[5], const UINT8 block[64]) {
  UINT32 W[80];
  for (size_t t = 0; t < 16; t++)
    W[t] = UINT32(block[4 * t]) << 24 | UINT32(block[4 * t + 1]) << 16 | UINT32(block[4 * t + 2]) << 8 |
           UINT32(block[4 * t + 3]);
  for (size_t t = 16; t < 80; t++) W[t] = rotl(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

  UINT32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // One loop per round function, so that the steps carry no branch.
  const auto step = [&](size_t t, UINT32 f, UINT32 k) {
    const UINT32 T = rotl(a, 5) + f + e + k + W[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = T;
  };
  for (size_t t = 0; t < 20; t++) step(t, (b & c) | (~b & d), 0x5a827999);
  for (size_t t = 20; t < 40; t++) step(t, b ^ c ^ d, 0x6ed9eba1);
  for (size_t t = 40; t < 60; t++) step(t, (b & c) | (b & d) | (c & d), 0x8f1bbcdc);
  for (size_t t = 60; t < 80; t++) step(t, b ^ c ^ d, 0xca62c1d6);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void sha1_update_stream(const void* data, size_t len, sha1_ctx* ctx) {
  size_t used = buffered(ctx);

  // count += len * 8 as one 64-bit number kept in two words.
  const UINT32 low_bits = UINT32(len << 3);
  ctx->count[0] += low_bits;
  if (ctx->count[0] < low_bits) ctx->count[1]++;
  ctx->count[1] += UINT32(UINT64(len) >> 29);

  const auto* p = static_cast<const UINT8*>(data);
  if (used > 0) {
    const size_t room = BLOCK_SIZE - used;
    const size_t take = len < room ? len : room;
    memcpy(ctx->buffer + used, p, take);
    p += take;
    len -= take;
    if (used + take < BLOCK_SIZE) return;
    sha1_compress_blocks(ctx->state, ctx->buffer);
  }
  // The buffer is empty now: whole blocks go straight from the input.
  for (; len >= BLOCK_SIZE; p += BLOCK_SIZE, len -= BLOCK_SIZE) sha1_compress_blocks(ctx->state, p);
  memcpy(ctx->buffer, p, len);
}

void sha1_final(sha1_ctx* ctx, UINT8 result[20]) {
  size_t used = buffered(ctx);

  // 0x80, zero bytes up to 448 bits modulo 512, then the bit count big-endian
  // (high word first); a second block when the count no longer fits.
  ctx->buffer[used++] = 0x80;
  if (used > LENGTH_OFFSET) {
    memset(ctx->buffer + used, 0, BLOCK_SIZE - used);
    sha1_compress_blocks(ctx->state, ctx->buffer);
    used = 0;
  }
  memset(ctx->buffer + used, 0, LENGTH_OFFSET - used);
  store_be32(ctx->buffer + LENGTH_OFFSET, ctx->count[1]);
  store_be32(ctx->buffer + LENGTH_OFFSET + 4, ctx->count[0]);
  sha1_compress_blocks(ctx->state, ctx->buffer);

  for (size_t i = 0; i < 5; i++) store_be32(result + 4 * i, ctx->state[i]);

  memset(ctx, 0, sizeof(*ctx));
  // Keep the clearing even where the caller's context dies right after.
  __asm__ __volatile__("" : : "r"(ctx) : "memory");
}

}  // namespace corvane
