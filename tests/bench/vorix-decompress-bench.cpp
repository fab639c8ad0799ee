// The decompress-and-load core on the benchmark's kernel proper (a 16 MiB
// ELF file, tests/kernel-proper/), against the packaged zstd library
// decompressing the same frame into the same buffer. The core's extra work
// over zstd is the segment moves and the relocation; its zstd is the same
// library here, so the ratio shows what loading adds.
#include <benchmark/benchmark.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "vorix/decompressor/decompress.h"

namespace {

constexpr uint64_t link_base = 0x1000000;
constexpr uint64_t two_mib = 0x200000;

struct bench_payload {
  std::vector<uint8_t> bytes;
  uint32_t output_size = 0;
  uint8_t* buffer = nullptr;
  size_t buffer_size = 0;

  bench_payload() {
    std::ifstream in(VORIX_BENCH_KERNEL_PAYLOAD, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " VORIX_BENCH_KERNEL_PAYLOAD);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    std::memcpy(&output_size, &bytes[bytes.size() - 4], 4);
    // Room for the unpacked data and for the kernel's zero-initialised data
    // behind its segments, rounded up to 2 MiB as the callers do.
    buffer_size = (uint64_t(output_size) + 16 * two_mib) & ~(two_mib - 1);
    buffer = static_cast<uint8_t*>(std::aligned_alloc(two_mib, buffer_size));
    std::memset(buffer, 0, buffer_size);
  }
  ~bench_payload() { std::free(buffer); }

  vorix::kernel_payload descriptor() const { return {bytes.data(), uint32_t(bytes.size()), output_size}; }

  static const bench_payload& get() {
    static const bench_payload payload;
    return payload;
  }
};

void fail_on_error(const char* message) { throw std::runtime_error(message); }

uint64_t load_with_core(const bench_payload& p) {
  return vorix::load_kernel_payload(p.descriptor(), p.buffer, p.buffer_size, link_base + 8 * two_mib, fail_on_error);
}

struct zstd_context {
  std::vector<uint8_t> workspace = std::vector<uint8_t>(ZSTD_estimateDCtxSize() + 8);
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(reinterpret_cast<void*>((uintptr_t(workspace.data()) + 7) & ~uintptr_t(7)),
                                        ZSTD_estimateDCtxSize());
};

size_t decompress_with_zstd(const bench_payload& p, ZSTD_DCtx* dctx) {
  const size_t frame = ZSTD_findFrameCompressedSize(p.bytes.data(), p.bytes.size());
  const size_t n = ZSTD_decompressDCtx(dctx, p.buffer, p.output_size, p.bytes.data(), frame);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  return n;
}

void BM_VorixDecompressAndLoad(benchmark::State& state) {
  const auto& p = bench_payload::get();
  for (auto _ : state) benchmark::DoNotOptimize(load_with_core(p));
  state.SetBytesProcessed(int64_t(state.iterations()) * p.output_size);
}
BENCHMARK(BM_VorixDecompressAndLoad)->Unit(benchmark::kMillisecond);

void BM_ZstdDecompressSameFrame(benchmark::State& state) {
  const auto& p = bench_payload::get();
  zstd_context z;
  for (auto _ : state) benchmark::DoNotOptimize(decompress_with_zstd(p, z.dctx));
  state.SetBytesProcessed(int64_t(state.iterations()) * p.output_size);
}
BENCHMARK(BM_ZstdDecompressSameFrame)->Unit(benchmark::kMillisecond);

// Both in turn in every iteration; the iteration time is the core's, and
// the counter core_over_zstd is the ratio of the two totals.
void BM_VorixCoreOverZstd(benchmark::State& state) {
  const auto& p = bench_payload::get();
  zstd_context z;
  double core = 0, zstd = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decompress_with_zstd(p, z.dctx));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(load_with_core(p));
    const auto t2 = std::chrono::steady_clock::now();
    zstd += std::chrono::duration<double>(t1 - t0).count();
    const double c = std::chrono::duration<double>(t2 - t1).count();
    core += c;
    state.SetIterationTime(c);
  }
  state.counters["core_over_zstd"] = zstd > 0 ? core / zstd : 0;
}
BENCHMARK(BM_VorixCoreOverZstd)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
