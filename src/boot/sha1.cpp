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

// The round functions; f1 and f3 in the forms with fewer operations than
// the textbook (b & c) | (~b & d) and (b & c) | (b & d) | (c & d).
constexpr UINT32 f_choose(UINT32 b, UINT32 c, UINT32 d) { return d ^ (b & (c ^ d)); }
constexpr UINT32 f_parity(UINT32 b, UINT32 c, UINT32 d) { return b ^ c ^ d; }
constexpr UINT32 f_majority(UINT32 b, UINT32 c, UINT32 d) { return (b & c) | (d & (b | c)); }

// One step. The variables do not move: the caller names them in rotated
// order from step to step, so that a step only changes e and b. The sum
// takes the previous step's a last, since that comes last.
#define SHA1_STEP(a, b, c, d, e, f, k, w)      \
  do {                                         \
    e += (k) + (w) + f(b, c, d) + rotl(a, 5);  \
    b = rotl(b, 30);                           \
  } while (0)

// Five steps with the names back in their first order afterwards.
#define SHA1_FIVE_STEPS(t, f, k, w)         \
  do {                                      \
    SHA1_STEP(a, b, c, d, e, f, k, w(t + 0)); \
    SHA1_STEP(e, a, b, c, d, f, k, w(t + 1)); \
    SHA1_STEP(d, e, a, b, c, f, k, w(t + 2)); \
    SHA1_STEP(c, d, e, a, b, f, k, w(t + 3)); \
    SHA1_STEP(b, c, d, e, a, f, k, w(t + 4)); \
  } while (0)

// The message schedule is kept as the last 16 words: W[t mod 16].
#define SHA1_INPUT_WORD(t) W[t]
#define SHA1_SCHEDULE_WORD(t) \
  (W[(t) & 15] = rotl(W[((t) - 3) & 15] ^ W[((t) - 8) & 15] ^ W[((t) - 14) & 15] ^ W[(t) & 15], 1))

void sha1_compress_blocks(UINT32 state[5], const UINT8 block[64]) {
  UINT32 W[16];
  for (size_t t = 0; t < 16; t++)
    W[t] = UINT32(block[4 * t]) << 24 | UINT32(block[4 * t + 1]) << 16 | UINT32(block[4 * t + 2]) << 8 |
           UINT32(block[4 * t + 3]);

  UINT32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  SHA1_FIVE_STEPS(0, f_choose, 0x5a827999, SHA1_INPUT_WORD);
  SHA1_FIVE_STEPS(5, f_choose, 0x5a827999, SHA1_INPUT_WORD);
  SHA1_FIVE_STEPS(10, f_choose, 0x5a827999, SHA1_INPUT_WORD);
  SHA1_STEP(a, b, c, d, e, f_choose, 0x5a827999, SHA1_INPUT_WORD(15));
  SHA1_STEP(e, a, b, c, d, f_choose, 0x5a827999, SHA1_SCHEDULE_WORD(16));
  SHA1_STEP(d, e, a, b, c, f_choose, 0x5a827999, SHA1_SCHEDULE_WORD(17));
  SHA1_STEP(c, d, e, a, b, f_choose, 0x5a827999, SHA1_SCHEDULE_WORD(18));
  SHA1_STEP(b, c, d, e, a, f_choose, 0x5a827999, SHA1_SCHEDULE_WORD(19));
  // Written out, so that every schedule index is a constant.
  SHA1_FIVE_STEPS(20, f_parity, 0x6ed9eba1, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(25, f_parity, 0x6ed9eba1, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(30, f_parity, 0x6ed9eba1, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(35, f_parity, 0x6ed9eba1, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(40, f_majority, 0x8f1bbcdc, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(45, f_majority, 0x8f1bbcdc, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(50, f_majority, 0x8f1bbcdc, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(55, f_majority, 0x8f1bbcdc, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(60, f_parity, 0xca62c1d6, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(65, f_parity, 0xca62c1d6, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(70, f_parity, 0xca62c1d6, SHA1_SCHEDULE_WORD);
  SHA1_FIVE_STEPS(75, f_parity, 0xca62c1d6, SHA1_SCHEDULE_WORD);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#undef SHA1_SCHEDULE_WORD
#undef SHA1_INPUT_WORD
#undef SHA1_FIVE_STEPS
#undef SHA1_STEP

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
