// A window of host memory at a fixed low address that stands for physical
// memory: records that the code under test finds by their physical address
// (boot parameter page, command line, setup-data chain, memory maps) and
// that placement must also keep clear of lie at the same numbers in both
// views. Mapped once, on first use, at kBase; a test that cannot have it
// there fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fake {

class LowMemory {
 public:
  static constexpr uint64_t kBase = 0x10000000;  // 256 MiB
  static constexpr uint64_t kSize = 16ull << 20;

  // The byte at physical address (kBase <= address < kBase + kSize).
  static uint8_t* at(uint64_t address);
  template <typename T>
  static T* as(uint64_t address) {
    return reinterpret_cast<T*>(at(address));
  }
  // Zeroes the whole window.
  static void clear();
};

}  // namespace fake
