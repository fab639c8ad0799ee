// The printf engine on a typical log line: into a new string, and onto the
// fake console as the logging routine writes it.
#include <benchmark/benchmark.h>

#include <stdarg.h>

#include "boot/printf.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

constexpr const char* LOG_LINE = "%s:%i@%s: Error loading addon devicetree, ignoring: %m";

CHAR16* print(EFI_STATUS status, bool allocate, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16* s = corvane::printf_internal(status, format, ap, allocate);
  va_end(ap);
  return s;
}

void BM_PrintfLogLineAllocated(benchmark::State& state) {
  fake::Firmware fw;
  for (auto _ : state) {
    CHAR16* s = print(EFI_NOT_FOUND, true, LOG_LINE, "src/boot/addon.cpp", 214, "load_addons");
    benchmark::DoNotOptimize(s);
    corvane::free(s);
  }
}
BENCHMARK(BM_PrintfLogLineAllocated);

void BM_PrintfLogLineConsole(benchmark::State& state) {
  fake::Firmware fw;
  size_t written = 0;
  for (auto _ : state) {
    print(EFI_NOT_FOUND, false, LOG_LINE, "src/boot/addon.cpp", 214, "load_addons");
    // The fake keeps every segment; drop them now and then so that memory
    // stays flat over a long run.
    if (++written == 4096) {
      state.PauseTiming();
      fw.clear_console();
      written = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PrintfLogLineConsole);

}  // namespace
