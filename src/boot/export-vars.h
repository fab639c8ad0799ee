#pragma once

#include "efi/efi.h"

namespace corvane {

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 profile);
// "StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts" and
// "StubPcrInitRDConfExts" from the main flow's measured flags.
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured,
                          int confext_measured);

}  // namespace corvane
