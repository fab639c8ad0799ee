// Rendering long device paths and joining many shell arguments: both append
// into one growing buffer, so their time grows linearly with the text (a
// 64 KiB path renders in milliseconds). The argument sets the size; the
// reported complexity should come out as O(N).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "boot/device-path-util.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "efi/protocols/shell-parameters.h"
#include "fake-firmware.h"

namespace {

// A path of bytes of PCI-like nodes (8 bytes each, 4 of data), then its end.
std::vector<UINT8> long_path(size_t bytes) {
  std::vector<UINT8> path;
  for (size_t i = 0; i + 8 <= bytes; i += 8) path.insert(path.end(), {1, 1, 8, 0, UINT8(i), 2, 3, 4});
  path.insert(path.end(), {0x7f, 0xff, 4, 0});
  return path;
}

void BM_RenderLongDevicePath(benchmark::State& state) {
  fake::Firmware fw;  // no device-path-to-text protocol: the own rendering
  const std::vector<UINT8> path = long_path(size_t(state.range(0)));
  for (auto _ : state) {
    CHAR16* text = nullptr;
    if (corvane::device_path_to_str(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), &text) !=
        EFI_SUCCESS)
      state.SkipWithError("rendering failed");
    benchmark::DoNotOptimize(text);
    corvane::free(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RenderLongDevicePath)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

void BM_JoinManyShellArguments(benchmark::State& state) {
  fake::Firmware fw;
  std::vector<std::u16string> strings(size_t(state.range(0)) + 1, u"argument");
  std::vector<CHAR16*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  EFI_SHELL_PARAMETERS_PROTOCOL shell{};
  shell.Argv = argv.data();
  shell.Argc = argv.size();
  fw.install(fw.image_handle(), &shell);
  for (auto _ : state) {
    CHAR16* cmdline = nullptr;
    UINT32 profile = 0;
    corvane::process_arguments(fw.image_handle(), &fw.loaded_image(), &cmdline, &profile);
    benchmark::DoNotOptimize(cmdline);
    corvane::free(cmdline);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JoinManyShellArguments)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity(benchmark::oN);

}  // namespace
