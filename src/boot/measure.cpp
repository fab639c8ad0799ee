// Measurement through the TCG2 protocol and the CC measurement protocol.
// Nothing is cached: every measurement looks the protocols up and asks for
// their capabilities again.
#include "boot/measure.h"

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"
#include "efi/protocols/cc-measurement.h"
#include "efi/tcg-events.h"

namespace corvane {

namespace {

template <typename T>
T* locate() {
  EFI_GUID guid = efi_guid_v<T>;
  T* protocol = nullptr;
  if (BS->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&protocol)) != EFI_SUCCESS) return nullptr;
  return protocol;
}

// The CC protocol when it is installed, answers its capability query and
// logs in the TCG2 format; null otherwise.
EFI_CC_MEASUREMENT_PROTOCOL* cc_protocol_get() {
  EFI_CC_MEASUREMENT_PROTOCOL* cc = locate<EFI_CC_MEASUREMENT_PROTOCOL>();
  if (!cc) return nullptr;

  EFI_CC_BOOT_SERVICE_CAPABILITY capability;
  memset(&capability, 0, sizeof(capability));
  capability.Size = sizeof(capability);
  if (cc->GetCapability(cc, &capability) != EFI_SUCCESS) return nullptr;
  if (!(capability.SupportedEventLogs & EFI_CC_EVENT_LOG_BIT_TCG_2)) return nullptr;
  return cc;
}

// An event record in pool memory: the fixed head, then the description's
// units and its NUL unit. Freed by the caller.
struct event_record {
  UINT8* bytes;
  UINT32 size;
};

event_record ipl_event_record_new(UINT32 size, UINT32 register_index, const CHAR16* description) {
  auto* bytes = static_cast<UINT8*>(xmalloc(size));
  tcg::ipl_event_record head;
  tcg::event_header_fill(&head.Header, size, register_index, tcg::EV_IPL);
  memcpy(bytes, &head, sizeof(head));
  memcpy(bytes + sizeof(head), description, size - sizeof(head));
  return {bytes, size};
}

// The CC stage: EFI_SUCCESS with *ret_ran telling whether the facility was
// there, or the failing status.
EFI_STATUS cc_measure_to_mr_and_ipl_event_log(UINT32 pcrindex, UINT64 address, UINT64 size,
                                              const CHAR16* description, UINT32 record_size, bool* ret_ran) {
  *ret_ran = false;
  EFI_CC_MEASUREMENT_PROTOCOL* cc = cc_protocol_get();
  if (!cc) return EFI_SUCCESS;

  EFI_CC_MR_INDEX mr_index = 0;
  if (cc->MapPcrToMrIndex(cc, pcrindex, &mr_index) != EFI_SUCCESS) return EFI_NOT_FOUND;

  const event_record record = ipl_event_record_new(record_size, mr_index, description);
  const EFI_STATUS err = cc->HashLogExtendEvent(cc, 0, address, size, reinterpret_cast<EFI_CC_EVENT*>(record.bytes));
  free(record.bytes);
  if (err != EFI_SUCCESS) return err;
  *ret_ran = true;
  return EFI_SUCCESS;
}

EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(UINT32 pcrindex, UINT64 address, UINT64 size,
                                                 const CHAR16* description, UINT32 record_size, bool* ret_ran) {
  *ret_ran = false;
  EFI_TCG2_PROTOCOL* tpm = tcg2_protocol_get();
  if (!tpm) return EFI_SUCCESS;

  const event_record record = ipl_event_record_new(record_size, pcrindex, description);
  const EFI_STATUS err =
      tpm->HashLogExtendEvent(tpm, 0, address, size, reinterpret_cast<EFI_TCG2_EVENT*>(record.bytes));
  free(record.bytes);
  if (err != EFI_SUCCESS) return err;
  *ret_ran = true;
  return EFI_SUCCESS;
}

}  // namespace

bool utf16_event_record_size(size_t head_size, size_t units, UINT32* ret_size) {
  size_t bytes = units;
  if (!INC_SAFE(&bytes, 1) || !MUL_ASSIGN_SAFE(&bytes, sizeof(CHAR16))) return false;
  return tcg::event_record_size(head_size, bytes, ret_size);
}

EFI_TCG2_PROTOCOL* tcg2_protocol_get() {
  EFI_TCG2_PROTOCOL* tpm = locate<EFI_TCG2_PROTOCOL>();
  if (!tpm) return nullptr;

  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability;
  memset(&capability, 0, sizeof(capability));
  capability.Size = sizeof(capability);
  if (tpm->GetCapability(tpm, &capability) != EFI_SUCCESS) return nullptr;

  if (capability.TPMPresentFlag) return tpm;
  // Firmware with the older 1.0 structure keeps its present flag elsewhere.
  const auto* raw = reinterpret_cast<const UINT8*>(&capability);
  if (capability.StructureVersion.Major == 1 && capability.StructureVersion.Minor == 0 &&
      raw[EFI_TCG2_CAPABILITY_1_0_PRESENT_OFFSET])
    return tpm;
  return nullptr;
}

EFI_STATUS tpm_log_ipl_event(UINT32 pcrindex, UINT64 address, UINT64 size, const CHAR16* description,
                             bool* ret_measured) {
  STUB_ASSERT(description || pcrindex == UINT32_MAX);

  if (pcrindex == UINT32_MAX) {
    if (ret_measured) *ret_measured = false;
    return EFI_SUCCESS;
  }

  UINT32 record_size = 0;
  if (!utf16_event_record_size(tcg::IPL_EVENT_HEAD_SIZE, strlen16(description), &record_size))
    return EFI_INVALID_PARAMETER;

  bool cc_ran = false, tpm_ran = false;
  const EFI_STATUS cc_err =
      cc_measure_to_mr_and_ipl_event_log(pcrindex, address, size, description, record_size, &cc_ran);
  // The TPM is measured whatever happened to the CC registers: data must
  // not go unmeasured only because the other facility failed.
  const EFI_STATUS tpm_err =
      tpm2_measure_to_pcr_and_ipl_event_log(pcrindex, address, size, description, record_size, &tpm_ran);
  if (cc_err != EFI_SUCCESS) return cc_err;
  if (tpm_err != EFI_SUCCESS) return tpm_err;

  if (ret_measured) *ret_measured = cc_ran || tpm_ran;
  return EFI_SUCCESS;
}

EFI_STATUS tpm_log_ipl_event_narrow(UINT64 address, UINT64 size, const char* description, bool* ret_measured) {
  STUB_ASSERT(description);
  // An empty text converts to no string at all; it still describes as "".
  CHAR16* wide = utf8_to_utf16_dup(description, strlen8(description));
  const EFI_STATUS err = tpm_log_ipl_event(TPM2_PCR_KERNEL_BOOT, address, size, wide ? wide : u"", ret_measured);
  free(wide);
  return err;
}

EFI_STATUS tpm_log_load_options(const CHAR16* text, bool* ret_measured) {
  STUB_ASSERT(text);
  size_t size = strlen16(text);
  STUB_ASSERT(INC_SAFE(&size, 1) && MUL_ASSIGN_SAFE(&size, sizeof(CHAR16)));

  const EFI_STATUS err =
      tpm_log_ipl_event(TPM2_PCR_KERNEL_CONFIG, UINT64(uintptr_t(text)), size, text, ret_measured);
  if (err != EFI_SUCCESS)
    return log_error_status(err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                            int(TPM2_PCR_KERNEL_CONFIG));
  return EFI_SUCCESS;
}

EFI_STATUS tpm_log_tagged_event(UINT64 address, UINT64 size, UINT32 tag_id, const CHAR16* description,
                                bool* ret_measured) {
  // Tagged events always go to PCR 12 (the assertion reads as for IPL events).
  const UINT32 pcrindex = TPM2_PCR_KERNEL_CONFIG;
  STUB_ASSERT(description || pcrindex == UINT32_MAX);
  STUB_ASSERT(ret_measured);

  EFI_TCG2_PROTOCOL* tpm = tcg2_protocol_get();
  if (!tpm) {
    *ret_measured = false;
    return EFI_SUCCESS;
  }

  UINT32 record_size = 0;
  if (!utf16_event_record_size(tcg::TAGGED_EVENT_HEAD_SIZE, strlen16(description), &record_size))
    return EFI_INVALID_PARAMETER;

  auto* bytes = static_cast<UINT8*>(xmalloc(record_size));
  tcg::tagged_event_record head;
  tcg::event_header_fill(&head.Header, record_size, pcrindex, tcg::EV_EVENT_TAG);
  head.TaggedEventId = tag_id;
  head.TaggedEventDataSize = record_size - UINT32(sizeof(head));
  memcpy(bytes, &head, sizeof(head));
  memcpy(bytes + sizeof(head), description, head.TaggedEventDataSize);

  const EFI_STATUS err = tpm->HashLogExtendEvent(tpm, 0, address, size, reinterpret_cast<EFI_TCG2_EVENT*>(bytes));
  free(bytes);
  if (err != EFI_SUCCESS) return err;
  *ret_measured = true;
  return EFI_SUCCESS;
}

}  // namespace corvane
