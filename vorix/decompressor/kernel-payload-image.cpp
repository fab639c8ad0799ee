// Image only: the kernel proper's payload that the image build placed in
// the read-only data, with its two sizes as 32-bit words next to it.
#include "vorix/decompressor/decompress.h"

// Defined by the image build. Hidden, so that they are reached
// PC-relative, like everything else in the image.
extern "C" {
__attribute__((visibility("hidden"))) extern const uint8_t kernel_payload_frame[];
__attribute__((visibility("hidden"))) extern const uint32_t payload_compressed_size;
__attribute__((visibility("hidden"))) extern const uint32_t payload_output_size;
__attribute__((visibility("hidden"))) extern const uint32_t kernel_runtime_size;
}

namespace vorix {

kernel_payload embedded_kernel_payload() {
  return {kernel_payload_frame, payload_compressed_size, payload_output_size};
}

uint32_t embedded_kernel_runtime_size() { return kernel_runtime_size; }

}  // namespace vorix
