// The EFI stub's measured boot: tagged events into PCR 9 through the TCG2
// protocol or the CC measurement protocol (records byte for byte), the
// memory-overwrite request, and the copy of the firmware's event log into
// a configuration table, against the fake firmware and its recording
// measuring protocols.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi/protocols/cc-measurement.h"
#include "efi/protocols/tcg2.h"
#include "fake-firmware.h"
#include "fake-measurement.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/tpm-measure.h"

namespace {

using bytes = std::vector<uint8_t>;
using fake::facility;

void put32(bytes* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}
void put16(bytes* b, uint16_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
void put64(bytes* b, uint64_t v) {
  put32(b, uint32_t(v));
  put32(b, uint32_t(v >> 32));
}
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A tagged record as the firmware must receive it.
bytes tagged_record(uint32_t index_slot, uint32_t tag, const std::string& description) {
  const uint32_t n = uint32_t(description.size() + 1);
  bytes b;
  put32(&b, 0x1a + n);
  put32(&b, 14);
  put16(&b, 1);
  put32(&b, index_slot);
  put32(&b, 6);
  put32(&b, tag);
  put32(&b, n);
  b.insert(b.end(), description.begin(), description.end());
  b.push_back(0);
  return b;
}

constexpr EFI_GUID MOR_GUID = efi_guid("e20939be-32d4-41be-a150-897f85d49829");
constexpr EFI_GUID LOG_TABLE_GUID = efi_guid("b7799cb0-eca2-4943-9667-1fae07b747fa");

class VorixMeasure : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
  }
  void TearDown() override { vorix::firmware_system_table = nullptr; }

  fake::Firmware fw;
  fake::Measurement m;
};

// ---- tagged events -----------------------------------------------------------

TEST_F(VorixMeasure, TaggedBufferScenarios) {
  const std::string options_text = "LOADED_IMAGE::LoadOptions";
  const std::string initrd_text = "Vorix initrd";
  const struct {
    const char* what;
    bool tcg2;
    bool cc;
    bool map_fails;
    bool pool_fails;
    EFI_STATUS extend;
    uint32_t index;
    std::optional<facility> via;
    uint32_t slot;  // the record's PCR or MR index
    EFI_STATUS status;
    std::string message;
  } rows[] = {
      {"TCG2: the load options", true, false, false, false, EFI_SUCCESS, 1, facility::tpm, 9, EFI_SUCCESS, ""},
      {"TCG2: the initrd", true, false, false, false, EFI_SUCCESS, 0, facility::tpm, 9, EFI_SUCCESS, ""},
      {"TCG2 and CC: TCG2 alone", true, true, false, false, EFI_SUCCESS, 1, facility::tpm, 9, EFI_SUCCESS, ""},
      {"CC only: the mapped register", false, true, false, false, EFI_SUCCESS, 1, facility::cc, 3, EFI_SUCCESS,
       ""},
      {"neither", false, false, false, false, EFI_SUCCESS, 1, std::nullopt, 0, EFI_UNSUPPORTED, ""},
      {"CC mapping fails", false, true, true, false, EFI_SUCCESS, 1, std::nullopt, 0, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
      {"no pool for the record", true, false, false, true, EFI_SUCCESS, 0, std::nullopt, 0, EFI_OUT_OF_RESOURCES,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n"},
      {"TCG2 extend fails", true, false, false, false, EFI_DEVICE_ERROR, 1, facility::tpm, 9, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
      {"CC extend fails", false, true, false, false, EFI_VOLUME_CORRUPTED, 1, facility::cc, 3, EFI_VOLUME_CORRUPTED,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x800000000000000a\r\n"},
  };
  const char data[] = "the buffer";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    m.uninstall_tcg2();
    m.uninstall_cc();
    m.clear_extends();
    fw.clear_console();
    if (r.tcg2) m.install_tcg2();
    if (r.cc) m.install_cc();
    m.map_pcr_to_mr = r.map_fails ? [](UINT32, UINT32*) { return EFI_DEVICE_ERROR; }
                                  : fake::Measurement::tdx_map_pcr_to_mr;
    m.script_extend(facility::tpm, {r.extend});
    m.script_extend(facility::cc, {r.extend});
    if (r.pool_fails) fw.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(vorix::tpm_log_tagged_buffer(uint64_t(uintptr_t(data)), sizeof(data), r.index), r.status);
    EXPECT_EQ(fw.console_text_utf8(), r.message);
    EXPECT_EQ(fw.live_pool_allocations(), 0u) << "the record is freed";
    if (!r.via) {
      EXPECT_TRUE(m.extends().empty());
      continue;
    }
    ASSERT_EQ(m.extends().size(), 1u);
    const auto& e = m.extends()[0];
    EXPECT_EQ(e.via, *r.via);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.data, uint64_t(uintptr_t(data)));
    EXPECT_EQ(e.data_size, sizeof(data));
    const bytes want = r.index == 1 ? tagged_record(r.slot, 0x8f3b22ed, options_text)
                                    : tagged_record(r.slot, 0x8f3b22ec, initrd_text);
    EXPECT_EQ(e.event, want);
  }
  // The record of the load options: 0x1a + 26 bytes.
  EXPECT_EQ(tagged_record(9, 0x8f3b22ed, options_text).size(), 0x1au + 26);
}

TEST_F(VorixMeasure, UnknownRowMeasuresNothing) {
  m.install_tcg2();
  EXPECT_EQ(vorix::tpm_log_tagged_buffer(0x1000, 16, 2), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(m.extends().empty());
}

// ---- memory-overwrite request ------------------------------------------------------

TEST_F(VorixMeasure, MemoryOverwriteRequestOnlyWhereTheVariableExists) {
  vorix::arm_memory_overwrite_request();
  EXPECT_EQ(fw.get_variable(u"MemoryOverwriteRequestControl", MOR_GUID), nullptr) << "nothing is created";
  EXPECT_EQ(fw.variable_count(), 0u);

  fw.set_variable(u"MemoryOverwriteRequestControl", MOR_GUID, 3, {0});
  vorix::arm_memory_overwrite_request();
  const auto* v = fw.get_variable(u"MemoryOverwriteRequestControl", MOR_GUID);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 7u);
  EXPECT_EQ(v->data, bytes{1});
}

// ---- the event log ---------------------------------------------------------------------

// Crypto-agile logs with SHA-1 and SHA-256 digests.
constexpr uint16_t SHA1 = 0x0004, SHA256 = 0x000b;

bytes header_event(uint32_t n_algorithms = 2, bool signed_header = true) {
  bytes id;
  const char signature[16] = "Spec ID Event03";
  id.insert(id.end(), signature, signature + 16);
  if (!signed_header) id[0] = 'X';
  put32(&id, 0);  // platform class
  id.insert(id.end(), {0, 2, 0, 2});  // versions, uintn size
  put32(&id, n_algorithms);
  const uint16_t algorithms[][2] = {{SHA1, 20}, {SHA256, 32}};
  for (uint32_t i = 0; i < n_algorithms && i < 2; i++) {
    put16(&id, algorithms[i][0]);
    put16(&id, algorithms[i][1]);
  }
  id.push_back(0);  // no vendor information
  bytes e;
  put32(&e, 0);
  put32(&e, 3);  // EV_NO_ACTION
  e.insert(e.end(), 20, 0);
  put32(&e, uint32_t(id.size()));
  return e + id;
}

bytes agile_event(uint32_t pcr, uint32_t type, size_t data_size, std::vector<uint16_t> algorithms = {SHA1, SHA256}) {
  bytes e;
  put32(&e, pcr);
  put32(&e, type);
  put32(&e, uint32_t(algorithms.size()));
  for (uint16_t a : algorithms) {
    put16(&e, a);
    e.insert(e.end(), a == SHA1 ? 20 : 32, uint8_t(a));
  }
  put32(&e, uint32_t(data_size));
  e.insert(e.end(), data_size, 0x5a);
  return e;
}

bytes tcg_1_2_event(uint32_t pcr, size_t data_size) {
  bytes e;
  put32(&e, pcr);
  put32(&e, 0x0d);
  e.insert(e.end(), 20, 0x11);
  put32(&e, uint32_t(data_size));
  e.insert(e.end(), data_size, 0x33);
  return e;
}

bytes final_events(const std::vector<bytes>& events, uint64_t count) {
  bytes t;
  put64(&t, 1);
  put64(&t, count);
  for (const auto& e : events) t = t + e;
  return t;
}

uint64_t address(const bytes& b, size_t offset = 0) { return uint64_t(uintptr_t(b.data() + offset)); }

TEST_F(VorixMeasure, CryptoAgileEventSizes) {
  const bytes log = header_event() + agile_event(4, 0xd, 7);
  const size_t event_at = header_event().size();
  const struct {
    const char* what;
    bytes log;
    bytes event;
    int32_t size;
  } cases[] = {
      {"two digests and 7 bytes", log, agile_event(4, 0xd, 7), 12 + 22 + 34 + 4 + 7},
      {"no data", log, agile_event(4, 0xd, 0), 12 + 22 + 34 + 4},
      {"type and size 0: unsized", log, agile_event(0, 0, 0), 0},
      {"an algorithm the log does not list", log, agile_event(4, 0xd, 7, {SHA1, 0x000c}), 0},
      {"fewer digests than listed algorithms", log, agile_event(4, 0xd, 7, {SHA256}), 0},
      {"a log without its header event", header_event(2, false) + agile_event(4, 0xd, 7), agile_event(4, 0xd, 7), 0},
      {"a header event listing no algorithm", header_event(0), agile_event(4, 0xd, 7, {}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vorix::crypto_agile_event_size(c.event.data(), c.log.data()), c.size);
  }
  EXPECT_EQ(vorix::crypto_agile_event_size(log.data() + event_at, log.data()), 12 + 22 + 34 + 4 + 7);
}

class VorixEventLog : public VorixMeasure {
 protected:
  // The installed table's header and log bytes; the table is released.
  struct table {
    uint32_t log_size;
    uint32_t final_events_bytes;
    uint8_t log_format;
    bytes log;
    size_t allocated;
    EFI_MEMORY_TYPE type;
  };
  std::optional<table> take_table() {
    void* t = fw.configuration_table(LOG_TABLE_GUID);
    if (!t) return std::nullopt;
    const auto info = fw.pool_allocation(t);
    EXPECT_TRUE(info.has_value());
    table r{};
    const auto* p = static_cast<const uint8_t*>(t);
    memcpy(&r.log_size, p, 4);
    memcpy(&r.final_events_bytes, p + 4, 4);
    r.log_format = p[8];
    r.log.assign(p + 9, p + 9 + r.log_size);
    r.allocated = info ? info->size : 0;
    r.type = info ? info->type : EfiMaxMemoryType;
    // The three bytes after the log are zero.
    for (size_t i = 9 + r.log_size; i < r.allocated; i++) EXPECT_EQ(p[i], 0u) << i;
    fw.boot_services()->InstallConfigurationTable(&LOG_TABLE_GUID, nullptr);
    fw.release_pool(t);
    return r;
  }
  void install_table(const EFI_GUID& guid, const bytes& t) {
    ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&guid, const_cast<uint8_t*>(t.data())), EFI_SUCCESS);
  }
};

TEST_F(VorixEventLog, CryptoAgileLogWithFinalEvents) {
  const bytes e1 = agile_event(4, 0xd, 5), e2 = agile_event(9, 6, 33);
  const bytes log = header_event() + e1 + e2;
  const bytes final_table = final_events({agile_event(9, 6, 3), agile_event(12, 0xd, 10)}, 2);
  m.install_tcg2();
  m.set_event_log(facility::tpm, 2, {EFI_SUCCESS, address(log), address(log, log.size() - e2.size()), 0});
  install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table);

  vorix::preserve_tpm_event_log();
  const auto t = take_table();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->log_format, 2u);
  EXPECT_EQ(t->log_size, log.size());
  EXPECT_EQ(t->log, log);
  EXPECT_EQ(t->final_events_bytes, agile_event(9, 6, 3).size() + agile_event(12, 0xd, 10).size());
  EXPECT_EQ(t->allocated, 12 + log.size());
  EXPECT_EQ(t->type, EfiACPIReclaimMemory);
  EXPECT_EQ(m.event_log_calls(facility::tpm), std::vector<UINT32>{2});
  EXPECT_EQ(fw.console_text_utf8(), "");
}

TEST_F(VorixEventLog, Cases) {
  const bytes e1 = agile_event(4, 0xd, 5), e2 = agile_event(9, 6, 33);
  const bytes log = header_event() + e1 + e2;
  const uint64_t last = address(log, log.size() - e2.size());
  const bytes bad_log = header_event(2, false) + e1 + e2;
  const bytes old1 = tcg_1_2_event(0, 4), old2 = tcg_1_2_event(4, 9);
  const bytes old_log = old1 + old2;
  const bytes tcg2_final = final_events({agile_event(9, 6, 3)}, 1);
  const bytes cc_final = final_events({agile_event(9, 6, 3), agile_event(9, 6, 4)}, 2);
  const bytes no_final = final_events({agile_event(9, 6, 3)}, 0);

  struct answer {
    UINT32 format;
    fake::event_log_answer log;
  };
  const struct {
    const char* what;
    bool tcg2;
    bool cc;
    std::vector<answer> answers;
    std::optional<bytes> final_tcg2;
    std::optional<bytes> final_cc;
    // Expected table: nullopt for none.
    std::optional<uint8_t> format;
    size_t log_size;
    const bytes* log;
    uint32_t final_bytes;
  } cases[] = {
      {"TCG 1.2 log when the crypto-agile one fails",
       true, false,
       {{2, {EFI_UNSUPPORTED}}, {1, {EFI_SUCCESS, address(old_log), address(old_log, old1.size()), 0}}},
       tcg2_final, std::nullopt, 1, old_log.size(), &old_log, 0},
      {"TCG 1.2 log when the crypto-agile one has no location",
       true, false,
       {{2, {EFI_SUCCESS, 0, 0, 0}}, {1, {EFI_SUCCESS, address(old_log), address(old_log, old1.size()), 0}}},
       std::nullopt, std::nullopt, 1, old_log.size(), &old_log, 0},
      {"last entry 0: an empty table", true, false, {{2, {EFI_SUCCESS, address(log), 0, 0}}}, std::nullopt,
       std::nullopt, 2, 0, &log, 0},
      {"no header event: the last entry counts nothing, nor do final events",
       true, false, {{2, {EFI_SUCCESS, address(bad_log), address(bad_log, bad_log.size() - e2.size()), 0}}},
       tcg2_final, std::nullopt, 2, bad_log.size() - e2.size(), &bad_log, 0},
      {"a final-events table of no events", true, false, {{2, {EFI_SUCCESS, address(log), last, 0}}}, no_final,
       std::nullopt, 2, log.size(), &log, 0},
      {"CC only, with the CC final events",
       false, true, {{2, {EFI_SUCCESS, address(log), last, 0}}}, tcg2_final, cc_final, 2, log.size(), &log,
       uint32_t(agile_event(9, 6, 3).size() + agile_event(9, 6, 4).size())},
      {"no protocol", false, false, {}, std::nullopt, std::nullopt, std::nullopt, 0, nullptr, 0},
      {"TCG2 without any log", true, false, {{2, {EFI_UNSUPPORTED}}, {1, {EFI_UNSUPPORTED}}}, std::nullopt,
       std::nullopt, std::nullopt, 0, nullptr, 0},
      {"TCG 1.2 log without a location", true, false, {{2, {EFI_UNSUPPORTED}}, {1, {EFI_SUCCESS, 0, 0, 0}}},
       std::nullopt, std::nullopt, std::nullopt, 0, nullptr, 0},
      {"CC log failing", false, true, {{2, {EFI_DEVICE_ERROR}}}, std::nullopt, std::nullopt, std::nullopt, 0,
       nullptr, 0},
      {"a last entry before the log", true, false, {{2, {EFI_SUCCESS, address(log, 8), address(log), 0}}},
       std::nullopt, std::nullopt, std::nullopt, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m.uninstall_tcg2();
    m.uninstall_cc();
    for (const facility f : {facility::tpm, facility::cc})
      for (UINT32 format : {1u, 2u}) m.set_event_log(f, format, {EFI_INVALID_PARAMETER});
    if (c.tcg2) m.install_tcg2();
    if (c.cc) m.install_cc();
    for (const auto& a : c.answers) m.set_event_log(c.tcg2 ? facility::tpm : facility::cc, a.format, a.log);
    fw.boot_services()->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                                  c.final_tcg2 ? const_cast<uint8_t*>(c.final_tcg2->data()) : nullptr);
    fw.boot_services()->InstallConfigurationTable(&EFI_CC_FINAL_EVENTS_TABLE_GUID,
                                                  c.final_cc ? const_cast<uint8_t*>(c.final_cc->data()) : nullptr);

    vorix::preserve_tpm_event_log();
    const auto t = take_table();
    EXPECT_EQ(fw.console_text_utf8(), "");
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
    if (!c.format) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->log_format, *c.format);
    EXPECT_EQ(t->log_size, c.log_size);
    EXPECT_EQ(t->log, bytes(c.log->begin(), c.log->begin() + long(c.log_size)));
    EXPECT_EQ(t->final_events_bytes, c.final_bytes);
    EXPECT_EQ(t->allocated, 12 + c.log_size);
  }
}

TEST_F(VorixEventLog, NoMemoryForTheTable) {
  const bytes log = header_event() + agile_event(4, 0xd, 5);
  m.install_tcg2();
  m.set_event_log(facility::tpm, 2, {EFI_SUCCESS, address(log), address(log, header_event().size()), 0});
  fw.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  vorix::preserve_tpm_event_log();
  EXPECT_EQ(fw.configuration_table(LOG_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.console_text_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

EFI_STATUS EFIAPI refuse_table(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

TEST_F(VorixEventLog, RefusedTableIsFreed) {
  const bytes log = header_event() + agile_event(4, 0xd, 5);
  m.install_tcg2();
  m.set_event_log(facility::tpm, 2, {EFI_SUCCESS, address(log), address(log, header_event().size()), 0});
  fw.boot_services()->InstallConfigurationTable = refuse_table;
  vorix::preserve_tpm_event_log();
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_EQ(fw.console_text_utf8(), "");
}

}  // namespace
