#include "fundamental/sha256.h"

#include "fundamental/macro.h"

namespace corvane {

namespace {

constexpr size_t BLOCK_SIZE = 64;
// Where the 64-bit length sits in the last block of the padding.
constexpr size_t LENGTH_OFFSET = BLOCK_SIZE - 8;

constexpr UINT32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr UINT32 INITIAL_H[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr UINT32 rotr(UINT32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 03
// 04 gives 0x01020304.
UINT32 load_be32(const UINT8* p) {
  return UINT32(p[0]) << 24 | UINT32(p[1]) << 16 | UINT32(p[2]) << 8 | UINT32(p[3]);
}

void store_be32(UINT8* p, UINT32 v) {
  p[0] = UINT8(v >> 24);
  p[1] = UINT8(v >> 16);
  p[2] = UINT8(v >> 8);
  p[3] = UINT8(v);
}

constexpr UINT32 big_sigma0(UINT32 x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr UINT32 big_sigma1(UINT32 x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr UINT32 small_sigma0(UINT32 x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr UINT32 small_sigma1(UINT32 x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Ch with one operation fewer than the textbook (e & f) ^ (~e & g).
constexpr UINT32 choose(UINT32 e, UINT32 f, UINT32 g) { return g ^ (e & (f ^ g)); }

// One step of the compression function. The working variables do not move:
// the caller names them in rotated order from step to step, so that a step
// only changes d and h. h gathers T1 in place, starting with what is known
// early (K, W), so that only Ch and Sigma1 wait for e; adding T1 to h once
// rather than forming it apart keeps the compiler from building the sum
// twice, once for d and once for h. Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)); this step's a ^ b is the next step's b ^ c and
// is handed on in b_xor_c.
#define SHA256_STEP(a, b, c, d, e, f, g, h, k, w)   \
  do {                                              \
    h += (k) + (w);                                 \
    h += choose(e, f, g);                           \
    h += big_sigma1(e);                             \
    d += h;                                         \
    const UINT32 a_xor_b = a ^ b;                   \
    h += big_sigma0(a) + (b ^ (a_xor_b & b_xor_c)); \
    b_xor_c = a_xor_b;                              \
  } while (0)

// Eight steps with the names back in their first order afterwards.
#define SHA256_EIGHT_STEPS(t, w)                            \
  do {                                                      \
    SHA256_STEP(a, b, c, d, e, f, g, h, K[t + 0], w(t + 0)); \
    SHA256_STEP(h, a, b, c, d, e, f, g, K[t + 1], w(t + 1)); \
    SHA256_STEP(g, h, a, b, c, d, e, f, K[t + 2], w(t + 2)); \
    SHA256_STEP(f, g, h, a, b, c, d, e, K[t + 3], w(t + 3)); \
    SHA256_STEP(e, f, g, h, a, b, c, d, K[t + 4], w(t + 4)); \
    SHA256_STEP(d, e, f, g, h, a, b, c, K[t + 5], w(t + 5)); \
    SHA256_STEP(c, d, e, f, g, h, a, b, K[t + 6], w(t + 6)); \
    SHA256_STEP(b, c, d, e, f, g, h, a, K[t + 7], w(t + 7)); \
  } while (0)

// The message schedule is kept as the last 16 words: W[t mod 16].
#define SHA256_INPUT_WORD(t) W[t]
#define SHA256_SCHEDULE_WORD(t)                                                                       \
  (W[(t) & 15] += small_sigma1(W[((t) - 2) & 15]) + W[((t) - 7) & 15] + small_sigma0(W[((t) - 15) & 15]))

void compress(UINT32 H[8], const UINT8* block) {
  UINT32 W[16];
  for (size_t t = 0; t < 16; t++) W[t] = load_be32(block + 4 * t);

  UINT32 a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
  UINT32 b_xor_c = b ^ c;
  // Written out, so that every schedule index is a constant.
  SHA256_EIGHT_STEPS(0, SHA256_INPUT_WORD);
  SHA256_EIGHT_STEPS(8, SHA256_INPUT_WORD);
  SHA256_EIGHT_STEPS(16, SHA256_SCHEDULE_WORD);
  SHA256_EIGHT_STEPS(24, SHA256_SCHEDULE_WORD);
  SHA256_EIGHT_STEPS(32, SHA256_SCHEDULE_WORD);
  SHA256_EIGHT_STEPS(40, SHA256_SCHEDULE_WORD);
  SHA256_EIGHT_STEPS(48, SHA256_SCHEDULE_WORD);
  SHA256_EIGHT_STEPS(56, SHA256_SCHEDULE_WORD);
  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  H[5] += f;
  H[6] += g;
  H[7] += h;
}

#undef SHA256_SCHEDULE_WORD
#undef SHA256_INPUT_WORD
#undef SHA256_EIGHT_STEPS
#undef SHA256_STEP

}  // namespace

void sha256_init(sha256_ctx* ctx) {
  assert_fundamental(ctx);
  for (size_t i = 0; i < 8; i++) ctx->H[i] = INITIAL_H[i];
  ctx->total = 0;
  ctx->buflen = 0;
}

// len should be a multiple of 64: a remainder would be added to total without being hashed. It
// leaves buffer and buflen alone, so pending bytes must be dealt with by the caller.
void sha256_process_block(const void* data, size_t len, sha256_ctx* ctx) {
  assert_fundamental(ctx);
  const auto* p = static_cast<const UINT8*>(data);
  for (size_t n = len / BLOCK_SIZE; n > 0; n--, p += BLOCK_SIZE) compress(ctx->H, p);
  ctx->total += len;
}

void sha256_process_bytes(const void* data, size_t len, sha256_ctx* ctx) {
  assert_fundamental(ctx);
  // Returning early keeps a null data pointer with length 0 away from memcpy.
  if (len == 0) return;
  const auto* p = static_cast<const UINT8*>(data);

  // Complete a partly filled block first.
  if (ctx->buflen > 0) {
    const size_t room = BLOCK_SIZE - ctx->buflen;
    // With 60 bytes pending and 10 arriving, take is 4: the block is completed and compressed, and
    // 6 bytes go on below.
    const size_t take = len < room ? len : room;
    __builtin_memcpy(ctx->buffer + ctx->buflen, p, take);
    ctx->buflen += UINT32(take);
    p += take;
    len -= take;
    if (ctx->buflen < BLOCK_SIZE) return;
    sha256_process_block(ctx->buffer, BLOCK_SIZE, ctx);
    ctx->buflen = 0;
  }

  // The buffer is empty now: whole blocks go straight from the input, by way
  // of the buffer when the input is not 4-byte aligned.
  if (len >= BLOCK_SIZE) {
    if (uintptr_t(p) % 4 == 0) {
      // For len 200, whole is 192, and the last 8 bytes wait in the buffer.
      const size_t whole = len - len % BLOCK_SIZE;
      sha256_process_block(p, whole, ctx);
      p += whole;
      len -= whole;
    } else {
      for (; len >= BLOCK_SIZE; p += BLOCK_SIZE, len -= BLOCK_SIZE) {
        __builtin_memcpy(ctx->buffer, p, BLOCK_SIZE);
        sha256_process_block(ctx->buffer, BLOCK_SIZE, ctx);
      }
    }
  }

  if (len > 0) {
    __builtin_memcpy(ctx->buffer, p, len);
    ctx->buflen = UINT32(len);
  }
}

UINT8* sha256_final_digest(sha256_ctx* ctx, UINT8 result[32]) {
  assert_fundamental(ctx);
  // At most 63, because a filled block is compressed at once. The bit count must be taken before
  // the padding is processed, which adds the padding to total.
  const size_t used = ctx->buflen;
  // The message length is everything fed: the blocks already compressed and
  // the bytes still waiting in the buffer.
  const UINT64 bits = (ctx->total + used) * 8;

  // 0x80, zero bytes up to 56 modulo 64, then the length: one block when the
  // 0x80 and the length fit behind the pending bytes, two otherwise.
  const size_t padded = used < LENGTH_OFFSET ? BLOCK_SIZE : 2 * BLOCK_SIZE;
  // With used 55 the 0x80 lands at 55, no zeros follow and the length starts at 56. With used 56
  // the padding takes 128 bytes, 63 of them zeros, which is why the buffer holds two blocks.
  ctx->buffer[used] = 0x80;
  __builtin_memset(ctx->buffer + used + 1, 0, padded - 8 - (used + 1));
  store_be32(ctx->buffer + padded - 8, UINT32(bits >> 32));
  store_be32(ctx->buffer + padded - 4, UINT32(bits));
  sha256_process_block(ctx->buffer, padded, ctx);
  // H and total keep their final values, so the context needs sha256_init before another message.
  ctx->buflen = 0;

  for (size_t i = 0; i < 8; i++) store_be32(result + 4 * i, ctx->H[i]);
  return result;
}

}  // namespace corvane
