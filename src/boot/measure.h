// Measurements into the TPM (and the confidential-computing registers).
#pragma once

#include "efi/efi.h"

namespace corvane {

inline constexpr UINT32 TPM2_PCR_KERNEL_BOOT = 11;
inline constexpr UINT32 TPM2_PCR_KERNEL_CONFIG = 12;
inline constexpr UINT32 TPM2_PCR_SYSEXTS = 13;

inline constexpr UINT32 devicetree_addon_tag = 0x6c46f751;
inline constexpr UINT32 ucode_addon_tag = 0xdac08e1a;
inline constexpr UINT32 initrd_addon_tag = 0x49dffe0f;
inline constexpr UINT32 profile_tag = 0x13aed6db;

EFI_STATUS tpm_log_ipl_event_narrow(UINT64 address, UINT64 size, const char* description, bool* ret_measured);
EFI_STATUS tpm_log_tagged_event(UINT64 address, UINT64 size, UINT32 tag_id, const CHAR16* description,
                                bool* ret_measured);
// The load options (or any text added to the command line) with their NUL
// into PCR 12, the text as the event's description.
EFI_STATUS tpm_log_load_options(const CHAR16* text, bool* ret_measured);

#ifndef CORVANE_IMAGE
// Host tests only: while the measurement module is not built, the
// placeholders of tpm_log_load_options and tpm_log_tagged_event answer
// through these functions when a test sets them.
extern EFI_STATUS (*test_tpm_log_load_options)(const CHAR16* text, bool* ret_measured);
extern EFI_STATUS (*test_tpm_log_tagged_event)(UINT64 address, UINT64 size, UINT32 tag_id,
                                               const CHAR16* description, bool* ret_measured);
#endif

}  // namespace corvane
