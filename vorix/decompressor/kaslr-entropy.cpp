// The KASLR random source.
#include "vorix/decompressor/kaslr-entropy.h"

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/build-banner.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/string.h"

namespace vorix {

namespace {

typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

inline uint64_t rotate_right(uint64_t value, unsigned bits) { return value >> bits | value << (64 - bits); }

// Folds whole little-endian 64-bit words into the hash; a partial last word
// is left out.
uint64_t hash_words(uint64_t hash, const void* area, size_t size) {
  const auto* words = static_cast<const unaligned_u64*>(area);
  for (size_t i = 0; i < size / 8; i++) hash = rotate_right(hash, 7) ^ words[i];
  return hash;
}

// Counter 0's count through a read-back command, retried while the timer
// reports that the count has not been loaded yet.
uint64_t i8254_count() {
  uint8_t status, low, high;
  int attempts = 0;
  do {
    port_io_ops.write_byte(i8254_read_back_counter0, i8254_command_port);
    status = port_io_ops.read_byte(i8254_counter0_port);
    low = port_io_ops.read_byte(i8254_counter0_port);
    high = port_io_ops.read_byte(i8254_counter0_port);
  } while ((status & i8254_status_null_count) && ++attempts < i8254_read_back_attempts);
  return uint64_t(high) << 8 | low;
}

}  // namespace

uint64_t kaslr_random_u64(const char*) {
  uint64_t hash = 0;
  hash = hash_words(hash, build_banner, strlen(build_banner) + 1);
  if (current_boot_parameter_page) hash = hash_words(hash, current_boot_parameter_page, sizeof(boot_parameter_page));

  bool have_random = false;
  if (cpu_has_feature(cpu_feature_rdrand)) {
    for (int i = 0; i < kaslr_rdrand_attempts; i++) {
      uint64_t value;
      if (cpu_rdrand64(&value)) {
        hash ^= value;
        have_random = true;
        break;
      }
    }
  }

  const bool have_tsc = cpu_has_feature(cpu_feature_tsc);
  if (have_tsc) hash ^= cpu_rdtsc();

  if (!have_random && !have_tsc && port_io_ops.read_byte && port_io_ops.write_byte) hash ^= i8254_count();

  const unsigned __int128 product = (unsigned __int128)hash * kaslr_mix_multiplier;
  return uint64_t(product) + uint64_t(product >> 64);
}

}  // namespace vorix
