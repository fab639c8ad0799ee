// SHA-256 and SHA-1: the published test vectors, every way of splitting the
// same bytes into feeding calls (checked against OpenSSL's libcrypto), bit
// lengths beyond 32 bits, and the clearing of the SHA-1 context.
#include <gtest/gtest.h>
// The midstate test sets the length counters of the low-level contexts.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "boot/sha1.h"
#include "fake-firmware.h"
#include "fundamental/sha256.h"

namespace {

using corvane::sha1_ctx;
using corvane::sha256_ctx;

struct piece {
  const UINT8* data;
  size_t len;
};

std::string hex(const UINT8* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string sha256_of(const std::vector<piece>& pieces) {
  sha256_ctx ctx;
  corvane::sha256_init(&ctx);
  for (const piece& p : pieces) corvane::sha256_process_bytes(p.data, p.len, &ctx);
  UINT8 out[32];
  EXPECT_EQ(corvane::sha256_final_digest(&ctx, out), out);
  return hex(out, sizeof(out));
}

std::string sha1_of(const std::vector<piece>& pieces) {
  sha1_ctx ctx;
  corvane::sha1_init(&ctx);
  for (const piece& p : pieces) corvane::sha1_update_stream(p.data, p.len, &ctx);
  UINT8 out[20];
  corvane::sha1_final(&ctx, out);
  return hex(out, sizeof(out));
}

std::vector<piece> whole(const std::string& s) { return {{reinterpret_cast<const UINT8*>(s.data()), s.size()}}; }

std::vector<piece> byte_by_byte(const std::string& s) {
  std::vector<piece> v;
  for (size_t i = 0; i < s.size(); i++) v.push_back({reinterpret_cast<const UINT8*>(s.data()) + i, 1});
  return v;
}

std::string reference(const EVP_MD* md, const std::vector<piece>& pieces) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(c, md, nullptr), 1);
  for (const piece& p : pieces) EXPECT_EQ(EVP_DigestUpdate(c, p.data, p.len), 1);
  UINT8 out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(c, out, &len), 1);
  EVP_MD_CTX_free(c);
  return hex(out, len);
}

class Sha : public ::testing::Test {
 protected:
  fake::Firmware fw;
};

// The FIPS 180-4 examples, and 55, 56 and 64 bytes, where the padding just
// fits the last block, just does not, or needs a block of its own. "abc" is
// where a final length that leaves out the buffered bytes shows.
TEST_F(Sha, KnownDigestsFedAtOnceAndByteByByte) {
  struct vector_case {
    const char* name;
    std::string message;
    const char* sha256;
    const char* sha1;
  };
  const vector_case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"55 x a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
       "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {"56 x a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
       "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {"64 x a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
       "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const vector_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_of(whole(c.message)), c.sha256);
    EXPECT_EQ(sha256_of(byte_by_byte(c.message)), c.sha256);
    EXPECT_EQ(sha1_of(whole(c.message)), c.sha1);
    EXPECT_EQ(sha1_of(byte_by_byte(c.message)), c.sha1);
  }
}

TEST_F(Sha, OneMillionTimesA) {
  const std::string a(1'000'000, 'a');
  // At once, and in runs of 997 bytes, which keep the buffer partly filled
  // and start most runs at an unaligned address.
  std::vector<piece> runs;
  for (size_t i = 0; i < a.size(); i += 997)
    runs.push_back({reinterpret_cast<const UINT8*>(a.data()) + i, std::min<size_t>(997, a.size() - i)});
  for (const auto& pieces : {whole(a), runs}) {
    EXPECT_EQ(sha256_of(pieces), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha1_of(pieces), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  }
}

// Random bytes of lengths around the block and padding boundaries, placed at
// each alignment and fed in one to four calls cut at random points.
TEST_F(Sha, RandomSplitsMatchTheReference) {
  std::mt19937 rng(0x5ea1);
  const size_t lengths[] = {0,   1,   3,   55,  56,  57,  63,  64,  65,   119,  120,
                            121, 127, 128, 129, 191, 192, 193, 1000, 4096, 5003, 8191};
  for (size_t len : lengths) {
    for (size_t offset = 0; offset < 4; offset++) {
      std::vector<UINT8> backing(len + 8);
      for (UINT8& b : backing) b = UINT8(rng());
      const UINT8* data = backing.data() + offset;
      const std::string want256 = reference(EVP_sha256(), {{data, len}});
      const std::string want1 = reference(EVP_sha1(), {{data, len}});

      for (int trial = 0; trial < 8; trial++) {
        const size_t n_pieces = 1 + rng() % 4;
        std::vector<size_t> cuts = {0, len};
        for (size_t i = 1; i < n_pieces; i++) cuts.push_back(len ? rng() % (len + 1) : 0);
        std::sort(cuts.begin(), cuts.end());
        std::vector<piece> pieces;
        std::string where;
        for (size_t i = 0; i + 1 < cuts.size(); i++) {
          pieces.push_back({data + cuts[i], cuts[i + 1] - cuts[i]});
          where += std::to_string(cuts[i + 1] - cuts[i]) + " ";
        }
        SCOPED_TRACE("length " + std::to_string(len) + ", offset " + std::to_string(offset) + ", pieces " + where);
        EXPECT_EQ(sha256_of(pieces), want256);
        EXPECT_EQ(sha1_of(pieces), want1);
      }
    }
  }
}

// More than 2^32 bits: the SHA-1 bit count must carry into its high word,
// and the SHA-256 length must not be cut to 32 bits. Hashing 512 MiB would
// take seconds, so both sides start from the same midstate instead: one real
// block, then the length counters set as if a long run of blocks had followed
// (the chaining value is the same for both whatever that run was), then a
// tail that crosses or lies beyond the boundary.
TEST_F(Sha, LengthsBeyondFourGibibitsFromAMidstate) {
  std::vector<UINT8> data(64 + 200);
  std::mt19937 rng(7);
  for (UINT8& b : data) b = UINT8(rng());
  const UINT8* tail = data.data() + 64;

  // Bytes before the tail, each a whole number of blocks.
  for (UINT64 before : {(UINT64(1) << 29) - 64, UINT64(1) << 29, (UINT64(1) << 40) + 64 * 3}) {
    for (size_t tail_len : {10u, 100u, 200u}) {
      SCOPED_TRACE("bytes before the tail " + std::to_string(before) + ", tail " + std::to_string(tail_len));
      const UINT64 bits = before * 8;

      sha256_ctx ours256;
      corvane::sha256_init(&ours256);
      corvane::sha256_process_bytes(data.data(), 64, &ours256);
      ours256.total = before;
      corvane::sha256_process_bytes(tail, tail_len, &ours256);
      UINT8 got256[32];
      corvane::sha256_final_digest(&ours256, got256);

      SHA256_CTX ref256;
      SHA256_Init(&ref256);
      SHA256_Update(&ref256, data.data(), 64);
      ref256.Nl = UINT32(bits);
      ref256.Nh = UINT32(bits >> 32);
      SHA256_Update(&ref256, tail, tail_len);
      UINT8 want256[32];
      SHA256_Final(want256, &ref256);
      EXPECT_EQ(hex(got256, 32), hex(want256, 32));

      sha1_ctx ours1;
      corvane::sha1_init(&ours1);
      corvane::sha1_update_stream(data.data(), 64, &ours1);
      ours1.count[0] = UINT32(bits);
      ours1.count[1] = UINT32(bits >> 32);
      corvane::sha1_update_stream(tail, tail_len, &ours1);
      const UINT64 bits_after = bits + tail_len * 8;
      EXPECT_EQ(ours1.count[0], UINT32(bits_after));
      EXPECT_EQ(ours1.count[1], UINT32(bits_after >> 32));
      UINT8 got1[20];
      corvane::sha1_final(&ours1, got1);

      SHA_CTX ref1;
      SHA1_Init(&ref1);
      SHA1_Update(&ref1, data.data(), 64);
      ref1.Nl = UINT32(bits);
      ref1.Nh = UINT32(bits >> 32);
      SHA1_Update(&ref1, tail, tail_len);
      UINT8 want1[20];
      SHA1_Final(want1, &ref1);
      EXPECT_EQ(hex(got1, 20), hex(want1, 20));
    }
  }
}

// Whole blocks handed to the block function directly count towards the
// length just like bytes fed through the buffer.
TEST_F(Sha, Sha256BlocksAndBytesMixed) {
  std::vector<UINT8> msg(3 * 64 + 10);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = UINT8(i * 7 + 1);
  sha256_ctx ctx;
  corvane::sha256_init(&ctx);
  corvane::sha256_process_block(msg.data(), 3 * 64, &ctx);
  corvane::sha256_process_bytes(msg.data() + 3 * 64, 10, &ctx);
  UINT8 out[32];
  EXPECT_EQ(hex(corvane::sha256_final_digest(&ctx, out), 32), reference(EVP_sha256(), {{msg.data(), msg.size()}}));
}

struct null_ctx_case {
  const char* name;
  void (*call)();
};

class Sha256NullContext : public ::testing::TestWithParam<null_ctx_case> {
 protected:
  fake::Firmware fw;
};

TEST_P(Sha256NullContext, Halts) {
  EXPECT_THROW(GetParam().call(), fake::halted);
  const std::string text = fw.console_text_utf8();
  EXPECT_NE(text.find("Assertion 'ctx' failed at src/fundamental/sha256.cpp:"), std::string::npos) << text;
}

const UINT8 zero_block[64] = {};

INSTANTIATE_TEST_SUITE_P(
    Calls, Sha256NullContext,
    ::testing::Values(null_ctx_case{"process_bytes", [] { corvane::sha256_process_bytes(zero_block, 64, nullptr); }},
                      null_ctx_case{"process_block", [] { corvane::sha256_process_block(zero_block, 64, nullptr); }}),
    [](const ::testing::TestParamInfo<null_ctx_case>& info) { return std::string(info.param.name); });

TEST_F(Sha, Sha1FinalClearsTheWholeContext) {
  // Final blocks of every shape: empty, one block, and padding in two blocks.
  for (size_t len : {0u, 3u, 60u, 64u, 100u}) {
    SCOPED_TRACE(len);
    const std::string msg(len, 'x');
    sha1_ctx ctx;
    corvane::sha1_init(&ctx);
    corvane::sha1_update_stream(msg.data(), msg.size(), &ctx);
    UINT8 out[20];
    corvane::sha1_final(&ctx, out);
    EXPECT_EQ(hex(out, 20), reference(EVP_sha1(), whole(msg)));
    const std::vector<UINT8> bytes(reinterpret_cast<const UINT8*>(&ctx),
                                   reinterpret_cast<const UINT8*>(&ctx) + sizeof(ctx));
    EXPECT_EQ(bytes, std::vector<UINT8>(92, 0));
  }
}

}  // namespace
