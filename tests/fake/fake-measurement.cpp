/*
 * Serves two measurement protocols from one recorder. The static entry points find the owning
 * object from the protocol pointer they are given and forward to methods shared by both protocols,
 * which take the facility as an argument and keep separate state for each. Those methods record
 * the call first and then choose the answer; for capability and extend calls, a queued scripted
 * answer goes before the standing one. Installing publishes a protocol in the firmware that was
 * current at construction, and the destructor withdraws both, so that firmware must outlive the
 * object.
 */
#include "fake-measurement.h"

#include <algorithm>
#include <cstring>

#include "efi/tcg-events.h"

namespace fake {

namespace {

// Gives 0 when the record is too short to hold the field. The copy through memcpy also allows
// unaligned offsets.
UINT32 read_u32(const std::vector<UINT8>& bytes, size_t offset) {
  if (bytes.size() < offset + 4) return 0;
  UINT32 v;
  memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// Bounds how much extend() copies when a record's Size field is huge.
constexpr size_t kMaxEventBytes = 1 << 20;

}  // namespace

UINT32 extend_call::event_size() const { return read_u32(event, offsetof(tcg::event_header, Size)); }
UINT32 extend_call::register_index() const { return read_u32(event, offsetof(tcg::event_header, PcrIndex)); }
UINT32 extend_call::event_type() const { return read_u32(event, offsetof(tcg::event_header, EventType)); }

UINT32 extend_call::tag_id() const {
  return event_type() == tcg::EV_EVENT_TAG ? read_u32(event, offsetof(tcg::tagged_event_record, TaggedEventId)) : 0;
}

std::vector<UINT8> extend_call::description_bytes() const {
  size_t start = 0;
  if (event_type() == tcg::EV_IPL)
    start = tcg::IPL_EVENT_HEAD_SIZE;
  else if (event_type() == tcg::EV_EVENT_TAG)
    start = tcg::TAGGED_EVENT_HEAD_SIZE;
  // A start of 0 means a type without a description. A record that ends exactly at its header
  // passes this check and gives an empty result too.
  if (start == 0 || event.size() < start) return {};
  return {event.begin() + long(start), event.end()};
}

std::u16string extend_call::description16() const {
  const std::vector<UINT8> bytes = description_bytes();
  std::u16string text;
  // Units are little-endian, and an odd last byte is dropped: 41 00 42 gives just "A".
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = char16_t(bytes[i] | bytes[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// The protocol tables take plain function pointers with the EFI calling convention, so these
// static functions stand between them and the member functions.
struct measurement_services {
  template <typename Box>
  static Measurement* owner(void* self) {
    // Works because protocol is the first member of both boxes, so its address is also the box's
    // address. Putting a member before it would break every entry point.
    return reinterpret_cast<Box*>(self)->owner;
  }
  using T = Measurement::tcg2_box;
  using C = Measurement::cc_box;

  static EFI_STATUS EFIAPI tcg2_capability(EFI_TCG2_PROTOCOL* self, EFI_TCG2_BOOT_SERVICE_CAPABILITY* cap) {
    return owner<T>(self)->capability(facility::tpm, reinterpret_cast<UINT8*>(cap));
  }
  static EFI_STATUS EFIAPI tcg2_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                          EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                          BOOLEAN* truncated) {
    return owner<T>(self)->event_log(facility::tpm, format, location, last, truncated);
  }
  static EFI_STATUS EFIAPI tcg2_extend(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                       EFI_TCG2_EVENT* event) {
    return owner<T>(self)->extend(facility::tpm, flags, data, size, event);
  }
  static EFI_STATUS EFIAPI cc_capability(EFI_CC_MEASUREMENT_PROTOCOL* self, EFI_CC_BOOT_SERVICE_CAPABILITY* cap) {
    return owner<C>(self)->capability(facility::cc, reinterpret_cast<UINT8*>(cap));
  }
  static EFI_STATUS EFIAPI cc_event_log(EFI_CC_MEASUREMENT_PROTOCOL* self, EFI_CC_EVENT_LOG_FORMAT format,
                                        EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                        BOOLEAN* truncated) {
    return owner<C>(self)->event_log(facility::cc, format, location, last, truncated);
  }
  static EFI_STATUS EFIAPI cc_extend(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 size, EFI_CC_EVENT* event) {
    return owner<C>(self)->extend(facility::cc, flags, data, size, event);
  }
  static EFI_STATUS EFIAPI cc_map(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT32 pcr, EFI_CC_MR_INDEX* mr) {
    Measurement* m = owner<C>(self);
    // Recorded before the pointer check, so a call with a null mr counts as well.
    m->map_calls_.push_back(pcr);
    if (!mr) return EFI_INVALID_PARAMETER;
    // A test that empties map_pcr_to_mr gets EFI_UNSUPPORTED.
    return m->map_pcr_to_mr ? m->map_pcr_to_mr(pcr, mr) : EFI_UNSUPPORTED;
  }
};

// The boxes store this, and the firmware later holds pointers into them, so the object must not
// move while a protocol is installed.
Measurement::Measurement() : map_pcr_to_mr(tdx_map_pcr_to_mr), firmware_(Firmware::current()) {
  tcg2_.owner = this;
  tcg2_.protocol.GetCapability = measurement_services::tcg2_capability;
  tcg2_.protocol.GetEventLog = measurement_services::tcg2_event_log;
  tcg2_.protocol.HashLogExtendEvent = measurement_services::tcg2_extend;
  cc_.owner = this;
  cc_.protocol.GetCapability = measurement_services::cc_capability;
  cc_.protocol.GetEventLog = measurement_services::cc_event_log;
  cc_.protocol.HashLogExtendEvent = measurement_services::cc_extend;
  cc_.protocol.MapPcrToMrIndex = measurement_services::cc_map;
}

Measurement::~Measurement() {
  uninstall_tcg2();
  uninstall_cc();
}

std::vector<UINT8> Measurement::tpm2_capability() {
  std::vector<UINT8> c(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY), 0);
  c[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, Size)] = UINT8(c.size());
  c[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion)] = 1;
  c[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) + 1] = 1;
  c[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag)] = 1;
  return c;
}

std::vector<UINT8> Measurement::tpm_absent_capability() {
  std::vector<UINT8> c = tpm2_capability();
  c[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag)] = 0;
  return c;
}

std::vector<UINT8> Measurement::tcg_1_0_capability() {
  // Starting from the absent form keeps TPMPresentFlag clear, so a reader that looks only at the
  // newer flag finds no TPM here.
  std::vector<UINT8> c = tpm_absent_capability();
  c[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion)] = 1;
  c[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) + 1] = 0;
  c[EFI_TCG2_CAPABILITY_1_0_PRESENT_OFFSET] = 1;
  return c;
}

std::vector<UINT8> Measurement::cc_capability(UINT32 event_logs) {
  std::vector<UINT8> c(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY), 0);
  c[offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, Size)] = UINT8(c.size());
  c[offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, StructureVersion)] = 1;
  memcpy(c.data() + offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs), &event_logs, 4);
  return c;
}

void Measurement::install_tcg2(std::vector<UINT8> capability, EFI_STATUS status) {
  // Removing the old handle first keeps at most one installed by this object. Recorded sizes,
  // scripted answers and event logs survive a reinstall.
  uninstall_tcg2();
  tpm_side_.capability = std::move(capability);
  tpm_side_.capability_status = status;
  tpm_side_.handle = firmware_.install(nullptr, &tcg2_.protocol);
}

void Measurement::install_cc(std::vector<UINT8> capability, EFI_STATUS status) {
  uninstall_cc();
  cc_side_.capability = std::move(capability);
  cc_side_.capability_status = status;
  cc_side_.handle = firmware_.install(nullptr, &cc_.protocol);
}

void Measurement::uninstall_tcg2() {
  // The null handle makes a repeated call harmless, which the destructor and install_tcg2() rely
  // on.
  if (!tpm_side_.handle) return;
  firmware_.uninstall_protocol(tpm_side_.handle, efi_guid_v<EFI_TCG2_PROTOCOL>);
  tpm_side_.handle = nullptr;
}

void Measurement::uninstall_cc() {
  if (!cc_side_.handle) return;
  firmware_.uninstall_protocol(cc_side_.handle, efi_guid_v<EFI_CC_MEASUREMENT_PROTOCOL>);
  cc_side_.handle = nullptr;
}

std::vector<extend_call> Measurement::extends_via(facility f) const {
  std::vector<extend_call> out;
  std::copy_if(extends_.begin(), extends_.end(), std::back_inserter(out),
               [f](const extend_call& c) { return c.via == f; });
  return out;
}

void Measurement::script_extend(facility f, std::vector<EFI_STATUS> statuses) {
  // Replaces whatever is still queued from an earlier script rather than adding to it.
  side(f).scripted.assign(statuses.begin(), statuses.end());
}

void Measurement::script_capability(facility f, std::vector<std::vector<UINT8>> answers) {
  side(f).scripted_capabilities.assign(answers.begin(), answers.end());
}

EFI_STATUS Measurement::tdx_map_pcr_to_mr(UINT32 pcr, UINT32* mr) {
  if (pcr == 0)
    *mr = 1;
  else if (pcr <= 7)
    *mr = 2;
  else if (pcr <= 15)
    *mr = 3;
  else
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS Measurement::capability(facility f, UINT8* buffer) {
  side_state& s = side(f);
  if (!buffer) return EFI_INVALID_PARAMETER;
  // The first byte is the caller's Size field, which must be set before the call because it also
  // limits the copy below.
  s.capability_sizes.push_back(buffer[0]);
  std::vector<UINT8> answer = s.capability;
  // A scripted answer succeeds even if the protocol was installed with a failing status.
  if (!s.scripted_capabilities.empty()) {
    answer = std::move(s.scripted_capabilities.front());
    s.scripted_capabilities.pop_front();
  } else if (s.capability_status != EFI_SUCCESS) {
    return s.capability_status;
  }
  // With a caller Size of 8 and a 32-byte answer, 8 bytes are copied, and the caller's Size byte
  // is overwritten by the answer's own.
  memcpy(buffer, answer.data(), std::min<size_t>(buffer[0], answer.size()));
  return EFI_SUCCESS;
}

EFI_STATUS Measurement::extend(facility f, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size, const void* event) {
  extend_call call{f, flags, data, size, {}};
  if (event) {
    UINT32 event_size;
    memcpy(&event_size, event, sizeof(event_size));
    // Size is the record's first field. A Size of 0 still copies 4 bytes, and one of 5 MiB copies
    // 1 MiB.
    const size_t n = std::clamp<size_t>(event_size, sizeof(event_size), kMaxEventBytes);
    const auto* bytes = static_cast<const UINT8*>(event);
    call.event.assign(bytes, bytes + n);
  }
  // Stored before the outcome is decided, so refused calls are listed too; a null event leaves the
  // record's bytes empty.
  extends_.push_back(std::move(call));

  side_state& s = side(f);
  // Comes before the script, so a call without an event does not use up a scripted status.
  if (!event) return EFI_INVALID_PARAMETER;
  if (!s.scripted.empty()) {
    const EFI_STATUS status = s.scripted.front();
    s.scripted.pop_front();
    return status;
  }
  // The callback gets a reference into extends_, which another extend or clear_extends() can
  // invalidate while it runs.
  return on_extend ? on_extend(extends_.back()) : EFI_SUCCESS;
}

EFI_STATUS Measurement::event_log(facility f, UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                  EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated) {
  side_state& s = side(f);
  s.log_calls.push_back(format);
  const auto it = s.logs.find(format);
  if (it == s.logs.end()) return EFI_INVALID_PARAMETER;
  const event_log_answer& a = it->second;
  // Null outputs are skipped, and the others are filled in even when the answer's status is an
  // error.
  if (location) *location = a.location;
  if (last) *last = a.last_entry;
  if (truncated) *truncated = a.truncated;
  return a.status;
}

}  // namespace fake
