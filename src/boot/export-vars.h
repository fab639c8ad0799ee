// The volatile variables through which the stub tells the operating system
// where it was loaded from, what it runs on, what it is and which PCRs it
// extended. All of them live under LOADER_GUID (boot/efivars.h); write
// failures never end the boot.
#pragma once

#include "efi/efi.h"

namespace corvane {

// "LoaderDevicePartUUID", "LoaderImageIdentifier", "LoaderFirmwareInfo" and
// "LoaderFirmwareType", each only when it cannot be read (a boot loader that
// started the stub may have set it already).
void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
// "StubInfo", "StubFeatures", "StubProfile", "StubDevicePartUUID" and
// "StubImageIdentifier", always written (in boot/stub.cpp).
void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 profile);
// "StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts" and
// "StubPcrInitRDConfExts" from the main flow's measured flags.
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured,
                          int confext_measured);

// Shared by the "Loader" and "Stub" variants: the partition GUID text of
// device's GPT partition, and the text of an image's file path. Nothing is
// written when there is no text (no GPT partition, a failed conversion, or
// a path that is its end node alone).
void export_device_part_uuid(const CHAR16* name, EFI_HANDLE device);
void export_image_identifier(const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path);

}  // namespace corvane
