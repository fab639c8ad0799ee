// Throughput of the stub's own SHA-256 and SHA-1 over buffers of 1 MiB and
// 64 MiB, fed in one call each.
#include <benchmark/benchmark.h>

#include <vector>

#include "boot/sha1.h"
#include "fundamental/sha256.h"

namespace {

// Returns one buffer shared by the benchmarks, which only grows and so may be longer than size;
// callers must pass their own size on. Growing can move the data, so pointers from earlier calls
// become stale. The fixed seed gives the same bytes on each fill.
const std::vector<UINT8>& input(size_t size) {
  static std::vector<UINT8> buffer;
  if (buffer.size() < size) {
    buffer.resize(size);
    UINT32 x = 0x9e3779b9;
    for (UINT8& b : buffer) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = UINT8(x);
    }
  }
  return buffer;
}

void BM_Sha256(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const UINT8* data = input(size).data();
  for (auto _ : state) {
    corvane::sha256_ctx ctx;
    corvane::sha256_init(&ctx);
    corvane::sha256_process_bytes(data, size, &ctx);
    UINT8 digest[32];
    // Using the returned pointer and clobbering memory keeps the compiler from dropping the hash
    // as unused work.
    benchmark::DoNotOptimize(corvane::sha256_final_digest(&ctx, digest));
    benchmark::ClobberMemory();
  }
  // Counts input bytes over all iterations, so the report shows throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Sha1(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const UINT8* data = input(size).data();
  for (auto _ : state) {
    corvane::sha1_ctx ctx;
    corvane::sha1_init(&ctx);
    corvane::sha1_update_stream(data, size, &ctx);
    UINT8 digest[20];
    corvane::sha1_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The arguments are buffer sizes in bytes: 1 << 20 is 1 MiB.
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
