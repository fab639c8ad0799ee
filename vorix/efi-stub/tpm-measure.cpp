// Measured boot in the EFI stub (see tpm-measure.h).
#include "vorix/efi-stub/tpm-measure.h"

#include <stddef.h>

#include "efi/protocols/cc-measurement.h"
#include "efi/protocols/tcg2.h"
#include "efi/tcg-events.h"
#include "vorix/decompressor/string.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/memory-map.h"

namespace vorix {

namespace {

constexpr size_t constexpr_length(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}
static_assert(tagged_event_rows[0].description_length == constexpr_length(tagged_event_rows[0].description) + 1);
static_assert(tagged_event_rows[1].description_length == constexpr_length(tagged_event_rows[1].description) + 1);

constexpr EFI_GUID TCG2_GUID = efi_guid_v<EFI_TCG2_PROTOCOL>;
constexpr EFI_GUID CC_GUID = efi_guid_v<EFI_CC_MEASUREMENT_PROTOCOL>;
constexpr EFI_GUID MEMORY_OVERWRITE_GUID = efi_guid("e20939be-32d4-41be-a150-897f85d49829");
constexpr EFI_GUID TPM_EVENT_LOG_TABLE_GUID = efi_guid("b7799cb0-eca2-4943-9667-1fae07b747fa");
constexpr UINT32 MOR_ATTRIBUTES = 7;  // non-volatile, boot-service and runtime access

void* locate(const EFI_GUID& guid) {
  void* protocol = nullptr;
  if (efi_locate_protocol(&guid, nullptr, &protocol) != EFI_SUCCESS) return nullptr;
  return protocol;
}

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
uint16_t read_u16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// The header event of a crypto-agile log (TCG 1.2 layout): PCR index,
// type, SHA-1 digest, event size, then the ID structure with its list of
// {algorithm id, digest size}.
constexpr size_t HEADER_EVENT_DIGEST = 0x08;
constexpr size_t HEADER_EVENT_DATA = 0x20;
constexpr size_t ID_ALGORITHM_COUNT = 0x38;
constexpr size_t ID_ALGORITHMS = 0x3c;
constexpr size_t TCG_1_2_EVENT_SIZE = 0x1c;
constexpr size_t TCG_1_2_EVENT_DATA = 0x20;
constexpr size_t AGILE_DIGEST_COUNT = 0x08;
constexpr size_t AGILE_DIGESTS = 0x0c;
constexpr char ID_SIGNATURE[16] = "Spec ID Event03";

// The size of the final events that a final-events table held: the sum
// over its counted events (an event of size 0 adds nothing and the next
// pass looks at the same place).
uint32_t final_events_bytes(uint64_t table, const void* log_start) {
  if (table == 0) return 0;
  const auto* base = reinterpret_cast<const uint8_t*>(uintptr_t(table));
  uint64_t count = 0;
  memcpy(&count, base + 8, sizeof(count));
  uint32_t total = 0;
  for (int32_t left = int32_t(uint32_t(count)); left > 0; left--)
    total += uint32_t(crypto_agile_event_size(base + 0x10 + total, log_start));
  return total;
}

}  // namespace

EFI_STATUS tpm_log_tagged_buffer(uint64_t address, uint64_t size, uint32_t index) {
  // Only the stub's own callers use this, with one of the two rows.
  if (index >= sizeof(tagged_event_rows) / sizeof(tagged_event_rows[0])) return EFI_INVALID_PARAMETER;
  const tagged_event_row& row = tagged_event_rows[index];
  const uint32_t n = row.description_length;

  EFI_STATUS err = EFI_SUCCESS;
  void* tcg2 = locate(TCG2_GUID);
  void* cc = nullptr;
  uint32_t register_index = row.pcr;
  if (!tcg2) {
    cc = locate(CC_GUID);
    if (!cc) return EFI_UNSUPPORTED;
    err = efi_cc_map_pcr_to_mr_index(cc, row.pcr, &register_index);
  }

  void* record = nullptr;
  if (err == EFI_SUCCESS) err = efi_allocate_pool(EfiLoaderData, tcg::TAGGED_EVENT_HEAD_SIZE + n, &record);
  if (err == EFI_SUCCESS) {
    tcg::tagged_event_record head;
    tcg::event_header_fill(&head.Header, uint32_t(tcg::TAGGED_EVENT_HEAD_SIZE + n), register_index,
                           tcg::EV_EVENT_TAG);
    head.TaggedEventId = row.tag_id;
    head.TaggedEventDataSize = n;
    auto* bytes = static_cast<uint8_t*>(record);
    memcpy(bytes, &head, sizeof(head));
    memcpy(bytes + sizeof(head), row.description, n);

    err = tcg2 ? efi_tcg2_hash_log_extend_event(tcg2, 0, address, size, record)
               : efi_cc_hash_log_extend_event(cc, 0, address, size, record);
    efi_free_pool(record);
  }

  if (err != EFI_SUCCESS)
    stub_log(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", int(index), uint64_t(err));
  return err;
}

void arm_memory_overwrite_request() {
  UINTN size = 0;
  const EFI_STATUS err = efi_get_variable(u"MemoryOverwriteRequestControl", &MEMORY_OVERWRITE_GUID, nullptr, &size,
                                          nullptr);
  if (err == EFI_NOT_FOUND) return;
  const uint8_t request = 1;
  (void)efi_set_variable(u"MemoryOverwriteRequestControl", &MEMORY_OVERWRITE_GUID, MOR_ATTRIBUTES, sizeof(request),
                         &request);
}

int32_t crypto_agile_event_size(const void* event, const void* log_start) {
  const auto* log = static_cast<const uint8_t*>(log_start);
  const auto* e = static_cast<const uint8_t*>(event);

  // The log's header event: PCR 0, EV_NO_ACTION, a zero digest and the ID
  // structure's signature.
  static constexpr uint8_t zero_digest[20] = {};
  if (read_u32(log) != 0 || read_u32(log + 4) != tcg::EV_NO_ACTION ||
      memcmp(log + HEADER_EVENT_DIGEST, zero_digest, sizeof(zero_digest)) != 0 ||
      memcmp(log + HEADER_EVENT_DATA, ID_SIGNATURE, sizeof(ID_SIGNATURE)) != 0)
    return 0;

  const uint32_t n_algorithms = read_u32(log + ID_ALGORITHM_COUNT);
  const uint32_t n_digests = read_u32(e + AGILE_DIGEST_COUNT);
  if (n_algorithms == 0 || n_algorithms != n_digests) return 0;

  size_t offset = AGILE_DIGESTS;
  for (uint32_t d = 0; d < n_digests; d++) {
    const uint16_t id = read_u16(e + offset);
    offset += 2;
    uint16_t digest_size = 0;
    bool listed = false;
    for (uint32_t a = 0; a < n_algorithms && !listed; a++) {
      if (read_u16(log + ID_ALGORITHMS + 4 * a) != id) continue;
      digest_size = read_u16(log + ID_ALGORITHMS + 4 * a + 2);
      listed = true;
    }
    if (!listed) return 0;
    offset += digest_size;
  }

  const uint32_t event_size = read_u32(e + offset);
  if (read_u32(e + 4) == 0 && event_size == 0) return 0;
  return int32_t(offset + 4 + event_size);
}

void preserve_tpm_event_log() {
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;
  uint8_t format = tpm_event_log_format_tcg_2;
  uint64_t final_table = 0;

  if (void* tcg2 = locate(TCG2_GUID)) {
    const EFI_STATUS err =
        efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    if (err == EFI_SUCCESS && location != 0) {
      final_table = lookup_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      format = tpm_event_log_format_tcg_1_2;
      location = last = 0;
      if (efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated) !=
          EFI_SUCCESS)
        return;
    }
  } else if (void* cc = locate(CC_GUID)) {
    if (efi_cc_get_event_log(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated) != EFI_SUCCESS) return;
    final_table = lookup_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
  } else {
    return;
  }
  // No log, or a last entry before the log's start (a firmware fault).
  if (location == 0 || (last != 0 && last < location)) return;

  const auto* log = reinterpret_cast<const uint8_t*>(uintptr_t(location));
  uint64_t log_size = 0;
  if (last != 0) {
    const auto* last_event = reinterpret_cast<const uint8_t*>(uintptr_t(last));
    const uint64_t last_size = format == tpm_event_log_format_tcg_2
                                   ? uint64_t(uint32_t(crypto_agile_event_size(last_event, log)))
                                   : TCG_1_2_EVENT_DATA + read_u32(last_event + TCG_1_2_EVENT_SIZE);
    log_size = (last - location) + last_size;
  }

  void* buffer = nullptr;
  if (efi_allocate_pool(EfiACPIReclaimMemory, 12 + log_size, &buffer) != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const uint32_t final_bytes = final_events_bytes(final_table, log);

  memset(buffer, 0, 12 + log_size);
  tpm_event_log_table header = {uint32_t(log_size), final_bytes, format};
  memcpy(buffer, &header, sizeof(header));
  memcpy(static_cast<uint8_t*>(buffer) + sizeof(header), log, log_size);

  if (efi_install_configuration_table(&TPM_EVENT_LOG_TABLE_GUID, buffer) != EFI_SUCCESS) efi_free_pool(buffer);
}

}  // namespace vorix
