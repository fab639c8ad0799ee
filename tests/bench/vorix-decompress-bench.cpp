// The decompress-and-load core on the benchmark's kernel proper (a 16 MiB
// ELF file, tests/kernel-proper/), against the packaged zstd library
// decompressing the same frame into the same buffer, in two builds:
//
// - HostCore: the core's host build (vorix-host), which links the packaged
//   zstd itself. Its ratio shows what loading (segment moves, relocation)
//   adds to decompression.
// - ImageCore: the image's own build, the objects and the freestanding zstd
//   that go into vorix, joined and prefixed by tests/bench/CMakeLists.txt.
//   Its ratio is what the image's unpacking costs against the packaged
//   library: its zstd build, its memory functions and the loading together.
//
// The *OverPackagedZstd benchmarks run both in turn in every iteration;
// the iteration time is the core's, and the counter core_over_zstd is the
// ratio of the two totals. Run with repetitions and read the medians:
//   corvane-bench --benchmark_filter=OverPackagedZstd --benchmark_repetitions=9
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

// The image build's core under its prefixed symbol: the same function,
// types and calling convention as vorix::load_kernel_payload, by its
// mangled name (a change of its parameters fails the benchmark's link).
extern "C" uint64_t vorix_image_load_kernel_payload(const vorix::kernel_payload& payload, uint8_t* output,
                                                    uint64_t buffer_size, uint64_t virt_addr,
                                                    vorix::decompress_error_handler error)
    __asm__("vorix_image__ZN5vorix19load_kernel_payloadERKNS_14kernel_payloadEPhmmPFvPKcE");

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

// The image's frames have no unwind tables: nothing may be thrown through
// them, so its error handler only remembers the message.
const char* image_core_error = nullptr;
void remember_error(const char* message) { image_core_error = message; }

// Both cores load the kernel to run 16 MiB above its link address, so that
// the relocation lists are applied too.
constexpr uint64_t bench_virt_addr = link_base + 8 * two_mib;

uint64_t load_with_host_core(const bench_payload& p) {
  return vorix::load_kernel_payload(p.descriptor(), p.buffer, p.buffer_size, bench_virt_addr, fail_on_error);
}

uint64_t load_with_image_core(const bench_payload& p) {
  const uint64_t entry = vorix_image_load_kernel_payload(p.descriptor(), p.buffer, p.buffer_size, bench_virt_addr,
                                                       remember_error);
  if (entry == vorix::decompress_failed) throw std::runtime_error(image_core_error);
  return entry;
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

using core_loader = uint64_t (*)(const bench_payload&);

void run_core(benchmark::State& state, core_loader load) {
  const auto& p = bench_payload::get();
  for (auto _ : state) benchmark::DoNotOptimize(load(p));
  state.SetBytesProcessed(int64_t(state.iterations()) * p.output_size);
}

void run_core_over_zstd(benchmark::State& state, core_loader load) {
  const auto& p = bench_payload::get();
  zstd_context z;
  double core = 0, zstd = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decompress_with_zstd(p, z.dctx));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(load(p));
    const auto t2 = std::chrono::steady_clock::now();
    zstd += std::chrono::duration<double>(t1 - t0).count();
    const double c = std::chrono::duration<double>(t2 - t1).count();
    core += c;
    state.SetIterationTime(c);
  }
  state.counters["core_over_zstd"] = zstd > 0 ? core / zstd : 0;
  state.counters["zstd_ms"] = benchmark::Counter(zstd * 1e3 / double(state.iterations()));
}

void BM_HostCoreDecompressAndLoad(benchmark::State& state) { run_core(state, load_with_host_core); }
BENCHMARK(BM_HostCoreDecompressAndLoad)->Unit(benchmark::kMillisecond);

void BM_ImageCoreDecompressAndLoad(benchmark::State& state) { run_core(state, load_with_image_core); }
BENCHMARK(BM_ImageCoreDecompressAndLoad)->Unit(benchmark::kMillisecond);

void BM_PackagedZstdDecompressSameFrame(benchmark::State& state) {
  const auto& p = bench_payload::get();
  zstd_context z;
  for (auto _ : state) benchmark::DoNotOptimize(decompress_with_zstd(p, z.dctx));
  state.SetBytesProcessed(int64_t(state.iterations()) * p.output_size);
}
BENCHMARK(BM_PackagedZstdDecompressSameFrame)->Unit(benchmark::kMillisecond);

void BM_HostCoreOverPackagedZstd(benchmark::State& state) { run_core_over_zstd(state, load_with_host_core); }
BENCHMARK(BM_HostCoreOverPackagedZstd)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ImageCoreOverPackagedZstd(benchmark::State& state) { run_core_over_zstd(state, load_with_image_core); }
BENCHMARK(BM_ImageCoreOverPackagedZstd)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
