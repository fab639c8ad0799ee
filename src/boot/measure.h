// Measurements into the TPM (through the TCG2 protocol) and into the
// confidential-computing registers (through the CC measurement protocol).
//
// The firmware hashes the caller's buffer in place, extends the register
// and logs an event whose record we build here; the record carries only a
// description, never the data.
//
// Every operation reports through a measured flag whether the data went
// into at least one facility. The caller clears its flag first; after a
// success it says whether anything measured the data (false when neither
// facility is there), after a failure it still holds the caller's false.
#pragma once

#include "efi/efi.h"
#include "efi/protocols/tcg2.h"

namespace corvane {

inline constexpr UINT32 TPM2_PCR_KERNEL_BOOT = 11;
inline constexpr UINT32 TPM2_PCR_KERNEL_CONFIG = 12;
inline constexpr UINT32 TPM2_PCR_SYSEXTS = 13;

inline constexpr UINT32 devicetree_addon_tag = 0x6c46f751;
inline constexpr UINT32 ucode_addon_tag = 0xdac08e1a;
inline constexpr UINT32 initrd_addon_tag = 0x49dffe0f;
inline constexpr UINT32 profile_tag = 0x13aed6db;

// The TCG2 protocol when it is installed, answers its capability query and
// reports a TPM; null otherwise.
EFI_TCG2_PROTOCOL* tcg2_protocol_get();

// size bytes at address into pcrindex as an EV_IPL event described by
// description (required unless pcrindex is UINT32_MAX, which measures
// nothing and succeeds). The CC registers are extended first, then the
// TPM. ret_measured may be null.
//
// A failing CC measurement does not keep the data from the TPM: the TPM is
// still measured, and the CC failure is returned (the flag untouched), so
// that nothing counts as measured that a facility missed. A failing TPM
// measurement returns its status. EFI_NOT_FOUND: the CC protocol could not
// map the PCR. EFI_INVALID_PARAMETER: the description does not fit an
// event record.
EFI_STATUS tpm_log_ipl_event(UINT32 pcrindex, UINT64 address, UINT64 size, const CHAR16* description,
                             bool* ret_measured);

// tpm_log_ipl_event into PCR 11 with an 8-bit (UTF-8) description.
EFI_STATUS tpm_log_ipl_event_narrow(UINT64 address, UINT64 size, const char* description, bool* ret_measured);

// The load options (or any text added to the command line) with their NUL
// into PCR 12, the text as the event's description. Logs its own failure.
EFI_STATUS tpm_log_load_options(const CHAR16* text, bool* ret_measured);

// size bytes at address into PCR 12 as an EV_EVENT_TAG event with tag_id
// and description, through the TPM only. Both pointers are required.
EFI_STATUS tpm_log_tagged_event(UINT64 address, UINT64 size, UINT32 tag_id, const CHAR16* description,
                                bool* ret_measured);

// The whole size of an event record of head_size bytes followed by a
// UTF-16 description of `units` code units and its NUL unit; false when it
// does not fit the record's 32-bit size field.
bool utf16_event_record_size(size_t head_size, size_t units, UINT32* ret_size);

}  // namespace corvane
