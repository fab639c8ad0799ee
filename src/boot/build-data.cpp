// Build data carried in sections of their own; no code reads them.
//   .cvmagic: "#### LoaderInfo: corvane-stub <version> ####", without NUL.
//   .sbat:    SBAT lines (component, generation, vendor, package, version,
//             URL), each ended by a line feed, the whole ended by a NUL.
#include <stddef.h>

#include "boot/build-config.h"

namespace {

template <size_t N>
struct text_without_nul {
  char bytes[N - 1];
  constexpr text_without_nul(const char (&s)[N]) : bytes{} {
    for (size_t i = 0; i + 1 < N; i++) bytes[i] = s[i];
  }
};

constexpr char loader_info[] = "#### LoaderInfo: corvane-stub " CORVANE_VERSION " ####";

}  // namespace

__attribute__((section(".cvmagic"), used)) extern const text_without_nul<sizeof(loader_info)> corvane_magic =
    loader_info;

__attribute__((section(".sbat"), used)) extern const char corvane_sbat[] = CORVANE_SBAT_TEXT;
