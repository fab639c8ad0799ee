// Host build only: the "embedded" payload is whatever a test describes.
#include "vorix/decompressor/decompress.h"

namespace vorix {

kernel_payload host_kernel_payload;

kernel_payload embedded_kernel_payload() { return host_kernel_payload; }

uint32_t host_kernel_runtime_size_value;
uint32_t embedded_kernel_runtime_size() { return host_kernel_runtime_size_value; }

}  // namespace vorix
