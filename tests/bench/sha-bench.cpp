// Throughput of the stub's own SHA-256 and SHA-1 over buffers of 1 MiB and
// 64 MiB, fed in one call each, and against coreutils' sha256sum and
// sha1sum on the same 64 MiB in the same run.
//
// The *VsCoreutils benchmarks write the data to a file once (in /dev/shm
// when it exists, so that it stays in memory), then in every iteration run
// the tool on that file and hash the same bytes with the stub's code. The
// iteration time is the stub's; the counter stub_over_tool is the ratio of
// the two totals (below 1: the stub is faster). The tool's time includes
// its start and its reads from the page cache, a few per cent of 64 MiB.
// Run with repetitions and read the medians:
//   corvane-bench --benchmark_filter=VsCoreutils --benchmark_repetitions=9
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/sha1.h"
#include "fundamental/sha256.h"

extern char** environ;

namespace {

constexpr size_t tool_comparison_size = size_t(64) << 20;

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

void stub_sha256(const UINT8* data, size_t size) {
  corvane::sha256_ctx ctx;
  corvane::sha256_init(&ctx);
  corvane::sha256_process_bytes(data, size, &ctx);
  UINT8 digest[32];
  benchmark::DoNotOptimize(corvane::sha256_final_digest(&ctx, digest));
  benchmark::ClobberMemory();
}

void stub_sha1(const UINT8* data, size_t size) {
  corvane::sha1_ctx ctx;
  corvane::sha1_init(&ctx);
  corvane::sha1_update_stream(data, size, &ctx);
  UINT8 digest[20];
  corvane::sha1_final(&ctx, digest);
  benchmark::DoNotOptimize(digest);
  benchmark::ClobberMemory();
}

void BM_Sha256(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const UINT8* data = input(size).data();
  for (auto _ : state) stub_sha256(data, size);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Sha1(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const UINT8* data = input(size).data();
  for (auto _ : state) stub_sha1(data, size);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The arguments are buffer sizes in bytes: 1 << 20 is 1 MiB.
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The comparison data as a file, removed at exit; empty when it cannot be
// written.
struct data_file {
  std::string path;
  data_file() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string name = std::string(dir) + "/corvane-sha-bench-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) return;
    const auto& bytes = input(tool_comparison_size);
    size_t done = 0;
    while (done < tool_comparison_size) {
      const ssize_t n = write(fd, bytes.data() + done, tool_comparison_size - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fd);
    if (done == tool_comparison_size)
      path = name;
    else
      unlink(name.c_str());
  }
  ~data_file() {
    if (!path.empty()) unlink(path.c_str());
  }
  static const data_file& get() {
    static const data_file file;
    return file;
  }
};

// Runs "<tool> <file>" with its output discarded; true when it exits with 0.
bool run_tool(const char* tool, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(tool), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid;
  const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_against_tool(benchmark::State& state, const char* tool, void (*stub)(const UINT8*, size_t)) {
  const data_file& file = data_file::get();
  if (file.path.empty()) {
    state.SkipWithError("cannot write the comparison data file");
    return;
  }
  const UINT8* data = input(tool_comparison_size).data();
  double stub_total = 0, tool_total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ran = run_tool(tool, file.path);
    const auto t1 = std::chrono::steady_clock::now();
    stub(data, tool_comparison_size);
    const auto t2 = std::chrono::steady_clock::now();
    if (!ran) {
      state.SkipWithError("the coreutils tool did not run");
      return;
    }
    tool_total += std::chrono::duration<double>(t1 - t0).count();
    const double s = std::chrono::duration<double>(t2 - t1).count();
    stub_total += s;
    state.SetIterationTime(s);
  }
  state.counters["stub_over_tool"] = tool_total > 0 ? stub_total / tool_total : 0;
  state.counters["tool_ms"] = tool_total * 1e3 / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tool_comparison_size));
}

void BM_Sha256VsCoreutils(benchmark::State& state) { run_against_tool(state, "sha256sum", stub_sha256); }
void BM_Sha1VsCoreutils(benchmark::State& state) { run_against_tool(state, "sha1sum", stub_sha1); }
BENCHMARK(BM_Sha256VsCoreutils)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1VsCoreutils)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
