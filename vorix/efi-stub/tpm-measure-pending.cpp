// PENDING(measurement): until the measurement module exists, buffers are
// not measured, as on firmware that has neither a TPM nor a
// confidential-computing measurement protocol.
#include "vorix/efi-stub/tpm-measure.h"

namespace vorix {

#ifdef VORIX_HOST
EFI_STATUS (*test_tpm_log_tagged_buffer)(uint64_t, uint64_t, uint32_t) = nullptr;
#endif

EFI_STATUS tpm_log_tagged_buffer(uint64_t address, uint64_t size, uint32_t index) {
#ifdef VORIX_HOST
  if (test_tpm_log_tagged_buffer) return test_tpm_log_tagged_buffer(address, size, index);
#endif
  (void)address;
  (void)size;
  (void)index;
  return EFI_UNSUPPORTED;
}

}  // namespace vorix
