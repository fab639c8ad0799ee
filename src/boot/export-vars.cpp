#include "boot/export-vars.h"

#include "boot/device-path-util.h"
#include "boot/efivars.h"
#include "boot/measure.h"
#include "boot/printf.h"
#include "boot/util.h"

namespace corvane {

namespace {

// Any failing read counts as not set, not only a missing variable: the
// stub's own value is then the better one.
bool loader_variable_set(const CHAR16* name) {
  return efivar_get_raw(&LOADER_GUID, name, nullptr, nullptr) == EFI_SUCCESS;
}

void export_formatted(const CHAR16* name, CHAR16* text) {
  (void)efivar_set_str16(&LOADER_GUID, name, text);
  free(text);
}

// Only a kind of which everything was measured names its PCR; a kind with
// nothing measured (MEASURED_UNKNOWN) or with a failed measurement (0) is
// left out, so that nobody predicts that PCR from an incomplete log.
void export_pcr_if_measured(int measured, const CHAR16* name, UINT32 pcr) {
  if (measured == 1) efivar_set_uint64_str16(&LOADER_GUID, name, pcr);
}

}  // namespace

void export_device_part_uuid(const CHAR16* name, EFI_HANDLE device) {
  CHAR16* uuid = device_part_uuid_str(device);
  if (uuid) (void)efivar_set_str16(&LOADER_GUID, name, uuid);
  free(uuid);
}

void export_image_identifier(const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path) {
  CHAR16* text = nullptr;
  // A null text on success (a path of its end node alone) would delete the
  // variable: nothing is written then either.
  if (device_path_to_str(path, &text) == EFI_SUCCESS && text) (void)efivar_set_str16(&LOADER_GUID, name, text);
  free(text);
}

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL* loaded_image) {
  STUB_ASSERT(loaded_image);

  if (loaded_image->DeviceHandle && !loader_variable_set(u"LoaderDevicePartUUID"))
    export_device_part_uuid(u"LoaderDevicePartUUID", loaded_image->DeviceHandle);

  if (loaded_image->FilePath && !loader_variable_set(u"LoaderImageIdentifier"))
    export_image_identifier(u"LoaderImageIdentifier", loaded_image->FilePath);

  // Revisions carry the major version in their high and the minor one in
  // their low 16 bits.
  if (!loader_variable_set(u"LoaderFirmwareInfo"))
    export_formatted(u"LoaderFirmwareInfo", format_alloc16("%ls %u.%02u", ST->FirmwareVendor,
                                                           ST->FirmwareRevision >> 16,
                                                           ST->FirmwareRevision & 0xffff));

  if (!loader_variable_set(u"LoaderFirmwareType"))
    export_formatted(u"LoaderFirmwareType",
                     format_alloc16("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xffff));
}

void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured,
                          int confext_measured) {
  export_pcr_if_measured(sections_measured, u"StubPcrKernelImage", TPM2_PCR_KERNEL_BOOT);
  export_pcr_if_measured(parameters_measured, u"StubPcrKernelParameters", TPM2_PCR_KERNEL_CONFIG);
  export_pcr_if_measured(sysext_measured, u"StubPcrInitRDSysExts", TPM2_PCR_SYSEXTS);
  // Configuration extensions are measured into the parameters' PCR.
  export_pcr_if_measured(confext_measured, u"StubPcrInitRDConfExts", TPM2_PCR_KERNEL_CONFIG);
}

}  // namespace corvane
