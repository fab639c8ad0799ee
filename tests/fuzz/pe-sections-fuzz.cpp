// PE images from outside: the boot image's own file as the firmware loaded
// it, a kernel image in a section, add-ons. The DOS and PE header checks,
// the section table, section location in the base set and in profiles
// (".dtbauto" and the hardware-ID choice included), and the ".compat" walk.
// Every section located must lie inside the image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/pe.h"
#include "boot/vorix.h"
#include "fuzz-harness.h"

namespace {

void check_inside(const corvane::pe_section_vector* sections, size_t image_size) {
  for (size_t i = 0; i < corvane::_SECTION_MAX; i++) {
    const auto& s = sections[i];
    if (!corvane::pe_section_present(s)) continue;
    if (s.loaded_offset > image_size || s.loaded_size > image_size - s.loaded_offset)
      fuzz::fail("a located section lies outside the image");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that any read past the image is a read past a heap block.
  std::vector<uint8_t> image(data, data + size);
  const uintptr_t base = uintptr_t(image.data());
  fuzz::run_with_fresh_firmware([&](fake::Firmware&) {
    size_t n = 0;
    if (const auto* table = corvane::pe_section_table_from_base(image.data(), size, &n)) {
      for (UINT32 profile : {corvane::PROFILE_BASE, 0u, 1u, 2u, 7u}) {
        corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
        (void)corvane::pe_locate_profile_sections(table, n, profile, base, size, sections);
        check_inside(sections, size);
      }
    }

    // The kernel start's ".compat" lookup.
    n = 0;
    if (const auto* table = corvane::pe_section_table_from_base(image.data(), size, &n, true)) {
      static const char* const names[] = {".compat", nullptr};
      corvane::pe_section_vector compat = {};
      corvane::pe_locate_sections(table, n, names, base, size, &compat);
      if (corvane::pe_section_present(compat) && compat.loaded_offset <= size &&
          compat.loaded_size <= size - compat.loaded_offset)
        (void)corvane::find_compat_entry(image.data() + compat.loaded_offset, compat.loaded_size);
    }
    // The record walk on its own, over the whole input.
    (void)corvane::find_compat_entry(image.data(), size);
  });
  return 0;
}
