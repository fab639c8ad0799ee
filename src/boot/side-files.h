// Side files from drop-in directories next to the image (credentials,
// system and configuration extensions), packed into one measured cpio
// archive per call for the kernel as an extra initial RAM disk.
#pragma once

#include "boot/initrd.h"
#include "efi/efi.h"

namespace corvane {

// Longest side-file name taken, in UTF-16 units.
inline constexpr size_t SIDE_FILE_NAME_MAX = 255;

// Whether name can go into an archive as it is: no '/', '\', control unit
// (below 0x20, or 0x7f) or "..", and not empty.
bool side_file_name_is_plain(const CHAR16* name);

// Every file of the drop-in directory dropin_dir (null: the image's own,
// "<image path>.extra.d") whose name ends in match_suffix (null: any) and
// not in exclude_suffix (null: none), ASCII case ignored, packed under
// target_dir_prefix in the order of their names, measured into tpm_pcr as
// one event described by tpm_description.
//
// Nothing to pack (no device, no file system, no directory, no matching
// file) is success with an empty *ret_buffer and *ret_measured false. A
// file that cannot be read is reported and left out. Failures of the
// directory or of packing are reported and returned, and then neither
// *ret_buffer nor *ret_measured is written. The archive is a pool buffer
// the caller frees.
EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* dropin_dir, const CHAR16* match_suffix,
                     const CHAR16* exclude_suffix, const char* target_dir_prefix, UINT32 dir_mode,
                     UINT32 access_mode, UINT32 tpm_pcr, const CHAR16* tpm_description, iovec* ret_buffer,
                     bool* ret_measured);

}  // namespace corvane
