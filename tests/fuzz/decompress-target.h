// What the two decompress-and-load targets share: one call of the core into
// a fresh buffer of a fixed size, with the boot heap set up as on the EFI
// road. A halt is a clean refusal; the heap must be empty after a return.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz-harness.h"
#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/decompress.h"

namespace fuzz {

// Small enough for many inputs a second, large enough for segments and
// relocations at 2 MiB displacements to land inside it.
inline constexpr uint64_t decompress_buffer_size = 4 << 20;

inline void ignore_decompress_error(const char*) {}

inline void load_into_fresh_buffer(const std::vector<uint8_t>& payload, uint32_t output_size, uint64_t virt_addr) {
  vorix::boot_heap_start = vorix::boot_heap_end = vorix::boot_heap_next = nullptr;
  vorix::boot_heap_allocations = 0;
  // A heap block of exactly the buffer's size: ASan sees any byte past it.
  auto* output = static_cast<uint8_t*>(std::aligned_alloc(2 << 20, decompress_buffer_size));
  run_with_fresh_firmware([&](fake::Firmware&) {
    const vorix::kernel_payload p{payload.data(), uint32_t(payload.size()), output_size};
    const uint64_t entry = vorix::load_kernel_payload(p, output, decompress_buffer_size, virt_addr,
                                                      ignore_decompress_error);
    (void)entry;
    if (vorix::boot_heap_allocations != 0) fail("the boot heap is not empty after a load");
  });
  std::free(output);
}

}  // namespace fuzz
