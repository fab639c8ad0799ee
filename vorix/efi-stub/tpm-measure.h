// Measurement of buffers into PCR 9 as tagged events. The measurement
// module is not written yet: tpm-measure-pending.cpp holds a placeholder
// that measures nothing.
#pragma once

#include <stdint.h>

#include "efi/status.h"

namespace vorix {

// The rows of the tagged events: 0 the initial RAM disk, 1 the load
// options ("LOADED_IMAGE::LoadOptions").
inline constexpr uint32_t tagged_event_initrd = 0;
inline constexpr uint32_t tagged_event_load_options = 1;

// Measures size bytes at address with the given row. EFI_SUCCESS after an
// extend; EFI_UNSUPPORTED when there is nothing to measure with.
EFI_STATUS tpm_log_tagged_buffer(uint64_t address, uint64_t size, uint32_t index);

#ifdef VORIX_HOST
// Host tests only: while the module is not built, the placeholder answers
// through this function when a test sets it.
extern EFI_STATUS (*test_tpm_log_tagged_buffer)(uint64_t address, uint64_t size, uint32_t index);
#endif

}  // namespace vorix
