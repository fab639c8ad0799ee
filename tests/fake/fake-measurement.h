// The fake firmware's measuring side: a TCG2 protocol (TPM 2.0) and a CC
// measurement protocol, each installed on request into the live
// fake::Firmware. Every call is recorded in one ordered list across both
// protocols, with the event record's bytes as they were during the call,
// so tests can check the order of facilities and every record byte for
// byte. Used by the boot stub's and the kernel image's tests alike.
//
// One instance at a time, created after the Firmware and destroyed before
// it (a test fixture member declared after the Firmware does this).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi/protocols/cc-measurement.h"
#include "efi/protocols/tcg2.h"
#include "fake-firmware.h"

namespace fake {

enum class facility { tpm, cc };

// One HashLogExtendEvent.
struct extend_call {
  facility via;
  UINT64 flags;
  EFI_PHYSICAL_ADDRESS data;
  UINT64 data_size;
  // The record's bytes: as many as its Size field says (at least the
  // 4-byte Size field itself, at most 1 MiB).
  std::vector<UINT8> event;

  UINT32 event_size() const;      // the Size field
  UINT32 register_index() const;  // PCRIndex or MrIndex, 0 when too short
  UINT32 event_type() const;      // 0 when too short
  UINT32 tag_id() const;          // of an EV_EVENT_TAG record, else 0
  // The event's description bytes: after the header of an EV_IPL record,
  // the tagged data of an EV_EVENT_TAG record (empty for other types).
  std::vector<UINT8> description_bytes() const;
  // Those bytes as UTF-16 units, up to the first NUL unit.
  std::u16string description16() const;
};

// A GetEventLog answer.
struct event_log_answer {
  EFI_STATUS status = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
};

class Measurement {
 public:
  Measurement();
  ~Measurement();
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;

  // ---- capability answers ------------------------------------------------
  // A TPM 2.0 (structure version 1.1, TPMPresentFlag set).
  static std::vector<UINT8> tpm2_capability();
  // A TCG2 protocol whose capability says there is no TPM.
  static std::vector<UINT8> tpm_absent_capability();
  // The older 1.0 structure with its present byte (10) set, byte 16 clear.
  static std::vector<UINT8> tcg_1_0_capability();
  // A CC capability whose SupportedEventLogs is event_logs (bit 1: TCG2).
  static std::vector<UINT8> cc_capability(UINT32 event_logs = EFI_CC_EVENT_LOG_BIT_TCG_2);

  // Installs the protocol on a handle of its own. GetCapability copies the
  // answer's bytes (at most as many as the caller's Size byte allows) over
  // the caller's buffer and returns status; the Size byte the caller set
  // is recorded.
  void install_tcg2(std::vector<UINT8> capability = tpm2_capability(), EFI_STATUS status = EFI_SUCCESS);
  void install_cc(std::vector<UINT8> capability = cc_capability(), EFI_STATUS status = EFI_SUCCESS);
  void uninstall_tcg2();
  void uninstall_cc();
  EFI_TCG2_PROTOCOL* tcg2() { return &tcg2_.protocol; }
  EFI_CC_MEASUREMENT_PROTOCOL* cc() { return &cc_.protocol; }

  const std::vector<UINT8>& capability_sizes(facility f) const { return side(f).capability_sizes; }
  // The next GetCapability calls of the facility answer these bytes in
  // order (with success); then the installed answer again.
  void script_capability(facility f, std::vector<std::vector<UINT8>> answers);

  // ---- extending ---------------------------------------------------------
  // Every HashLogExtendEvent of both protocols, in call order.
  const std::vector<extend_call>& extends() const { return extends_; }
  std::vector<extend_call> extends_via(facility f) const;
  void clear_extends() { extends_.clear(); }
  // The next HashLogExtendEvent calls of the facility answer these
  // statuses in order (recorded all the same); then success again.
  void script_extend(facility f, std::vector<EFI_STATUS> statuses);
  // When set, answers every extend that no scripted status answers.
  std::function<EFI_STATUS(const extend_call&)> on_extend;

  // ---- the CC register mapping -------------------------------------------
  // MapPcrToMrIndex: by default the TDX mapping (PCR 0 -> 1, 1-7 -> 2,
  // 8-15 -> 3, otherwise EFI_INVALID_PARAMETER); a test may replace it.
  std::function<EFI_STATUS(UINT32 pcr, UINT32* mr)> map_pcr_to_mr;
  const std::vector<UINT32>& map_calls() const { return map_calls_; }
  static EFI_STATUS tdx_map_pcr_to_mr(UINT32 pcr, UINT32* mr);

  // ---- event logs --------------------------------------------------------
  // GetEventLog answers per format; a format without an answer gives
  // EFI_INVALID_PARAMETER. The formats asked are recorded.
  void set_event_log(facility f, UINT32 format, event_log_answer answer) { side(f).logs[format] = answer; }
  const std::vector<UINT32>& event_log_calls(facility f) const { return side(f).log_calls; }

 private:
  struct side_state {
    EFI_HANDLE handle = nullptr;
    std::vector<UINT8> capability;
    EFI_STATUS capability_status = EFI_SUCCESS;
    std::vector<UINT8> capability_sizes;
    std::deque<std::vector<UINT8>> scripted_capabilities;
    std::deque<EFI_STATUS> scripted;
    std::map<UINT32, event_log_answer> logs;
    std::vector<UINT32> log_calls;
  };
  struct tcg2_box {
    EFI_TCG2_PROTOCOL protocol;
    Measurement* owner;
  };
  struct cc_box {
    EFI_CC_MEASUREMENT_PROTOCOL protocol;
    Measurement* owner;
  };
  friend struct measurement_services;

  side_state& side(facility f) { return f == facility::tpm ? tpm_side_ : cc_side_; }
  const side_state& side(facility f) const { return f == facility::tpm ? tpm_side_ : cc_side_; }
  EFI_STATUS capability(facility f, UINT8* buffer);
  EFI_STATUS extend(facility f, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size, const void* event);
  EFI_STATUS event_log(facility f, UINT32 format, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                       BOOLEAN* truncated);

  Firmware& firmware_;
  tcg2_box tcg2_{};
  cc_box cc_{};
  side_state tpm_side_;
  side_state cc_side_;
  std::vector<extend_call> extends_;
  std::vector<UINT32> map_calls_;
};

}  // namespace fake
