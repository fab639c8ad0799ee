// Measured boot in the EFI stub: buffers into PCR 9 as tagged events, the
// memory-overwrite request, and the copy of the firmware's event log for
// the kernel proper. Every firmware call goes through the call layer.
#pragma once

#include <stdint.h>

#include "efi/status.h"

namespace vorix {

// The rows of the tagged events: 0 the initial RAM disk, 1 the load
// options ("LOADED_IMAGE::LoadOptions").
inline constexpr uint32_t tagged_event_initrd = 0;
inline constexpr uint32_t tagged_event_load_options = 1;

struct tagged_event_row {
  uint32_t pcr;
  uint32_t tag_id;
  uint32_t description_length;  // bytes of description, its NUL included
  char description[52];
};
inline constexpr tagged_event_row tagged_event_rows[2] = {
    {9, 0x8f3b22ec, 13, "Vorix initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

// Measures size bytes at address with the given row, through the TCG2
// protocol or, without one, the CC measurement protocol. EFI_SUCCESS after
// an extend; EFI_UNSUPPORTED (silently) when neither protocol is there;
// otherwise the failing status, reported as a warning.
EFI_STATUS tpm_log_tagged_buffer(uint64_t address, uint64_t size, uint32_t index);

// Sets the memory-overwrite request where the firmware has its control
// variable.
void arm_memory_overwrite_request();

// Installs a copy of the firmware's TPM (or CC) event log as a
// configuration table for the kernel proper.
void preserve_tpm_event_log();

// The size of a crypto-agile event of the log that starts at log_start,
// from the algorithms its first event lists; 0 when it cannot be sized.
int32_t crypto_agile_event_size(const void* event, const void* log_start);

// The configuration table the kernel proper reads: log_size, then the
// total size of the final events that existed at the copy, the log format
// and the log's bytes.
struct [[gnu::packed]] tpm_event_log_table {
  uint32_t log_size;
  uint32_t final_events_bytes;
  uint8_t log_format;
  // uint8_t log_bytes[]; follows
};
static_assert(sizeof(tpm_event_log_table) == 9);
inline constexpr uint8_t tpm_event_log_format_tcg_1_2 = 1;
inline constexpr uint8_t tpm_event_log_format_tcg_2 = 2;

}  // namespace vorix
