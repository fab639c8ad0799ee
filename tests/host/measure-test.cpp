// Measurement into the TPM and the CC registers: which facility is asked
// in which order, the event records handed to the firmware byte for byte,
// the register each goes to, the returned status and the measured flag,
// over the fake firmware's recording TCG2 and CC measurement protocols.
//
// Expected records are spelled out field by field here, not built from the
// module's own layout structures.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/log.h"
#include "boot/measure.h"
#include "fake-firmware.h"
#include "fake-measurement.h"

namespace {

using fake::facility;
using bytes = std::vector<UINT8>;

void put32(bytes* b, UINT32 v) {
  for (int i = 0; i < 4; i++) b->push_back(UINT8(v >> (8 * i)));
}
void put16(bytes* b, UINT16 v) {
  b->push_back(UINT8(v));
  b->push_back(UINT8(v >> 8));
}
bytes utf16_with_nul(const std::u16string& s) {
  bytes b;
  for (char16_t c : s) put16(&b, c);
  put16(&b, 0);
  return b;
}
bytes header(UINT32 size, UINT32 index, UINT32 type) {
  bytes b;
  put32(&b, size);
  put32(&b, 14);  // header size
  put16(&b, 1);   // header version
  put32(&b, index);
  put32(&b, type);
  return b;
}
bytes ipl_record(UINT32 index, const std::u16string& description) {
  const bytes text = utf16_with_nul(description);
  bytes b = header(UINT32(0x12 + text.size()), index, 0x0d);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
bytes tagged_record(UINT32 tag, const std::u16string& description) {
  const bytes text = utf16_with_nul(description);
  bytes b = header(UINT32(0x1a + text.size()), 12, 6);
  put32(&b, tag);
  put32(&b, UINT32(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

std::string hex(const bytes& b) {
  std::string s;
  char buf[4];
  for (UINT8 x : b) {
    snprintf(buf, sizeof(buf), "%02x ", x);
    s += buf;
  }
  return s;
}

// The firmware of one scenario.
struct firmware_setup {
  bool tcg2 = false;
  bytes tcg2_capability = fake::Measurement::tpm2_capability();
  EFI_STATUS tcg2_capability_status = EFI_SUCCESS;
  bool cc = false;
  bytes cc_capability = fake::Measurement::cc_capability();
  bool cc_map_fails = false;
  EFI_STATUS cc_extend = EFI_SUCCESS;
  EFI_STATUS tpm_extend = EFI_SUCCESS;
};

// What one measurement must do: the facilities extended in order, the
// status, and the flag (nullopt: left as the caller had it).
struct outcome {
  std::vector<facility> extends;
  EFI_STATUS status;
  std::optional<bool> measured;
};

constexpr UINT32 PCR = 11;
constexpr UINT32 MAPPED_MR = 3;  // the fake's TDX mapping of PCR 11 (and 12)
constexpr UINT32 TAG = 0x13aed6db;

class Measure : public ::testing::Test {
 protected:
  void TearDown() override { corvane::asserting = false; }

  void apply(const firmware_setup& s) {
    m.emplace();
    if (s.tcg2) m->install_tcg2(s.tcg2_capability, s.tcg2_capability_status);
    if (s.cc) m->install_cc(s.cc_capability);
    if (s.cc_map_fails) m->map_pcr_to_mr = [](UINT32, UINT32*) { return EFI_DEVICE_ERROR; };
    m->script_extend(facility::cc, {s.cc_extend});
    m->script_extend(facility::tpm, {s.tpm_extend});
  }

  // Checks the recorded extends against the expected facilities, each with
  // the expected record (for the CC facility, with the mapped register).
  void check_extends(const outcome& want, const std::function<bytes(facility)>& record, const void* data,
                     UINT64 size) {
    const auto& got = m->extends();
    ASSERT_EQ(got.size(), want.extends.size());
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].via, want.extends[i]);
      EXPECT_EQ(got[i].flags, 0u);
      EXPECT_EQ(got[i].data, UINT64(uintptr_t(data)));
      EXPECT_EQ(got[i].data_size, size);
      EXPECT_EQ(hex(got[i].event), hex(record(got[i].via)));
    }
  }

  fake::Firmware fw;
  std::optional<fake::Measurement> m;
};

TEST_F(Measure, Scenarios) {
  const auto tpm = facility::tpm;
  const auto cc = facility::cc;
  const struct {
    const char* what;
    firmware_setup fw;
    outcome ipl;
    outcome tagged;
  } rows[] = {
      {"no protocol", {}, {{}, EFI_SUCCESS, false}, {{}, EFI_SUCCESS, false}},
      {"TCG2 present without a TPM",
       {.tcg2 = true, .tcg2_capability = fake::Measurement::tpm_absent_capability()},
       {{}, EFI_SUCCESS, false},
       {{}, EFI_SUCCESS, false}},
      {"TCG2 whose capability query fails",
       {.tcg2 = true, .tcg2_capability_status = EFI_DEVICE_ERROR},
       {{}, EFI_SUCCESS, false},
       {{}, EFI_SUCCESS, false}},
      {"TPM 2.0", {.tcg2 = true}, {{tpm}, EFI_SUCCESS, true}, {{tpm}, EFI_SUCCESS, true}},
      {"capability version 1.0 with its present byte",
       {.tcg2 = true, .tcg2_capability = fake::Measurement::tcg_1_0_capability()},
       {{tpm}, EFI_SUCCESS, true},
       {{tpm}, EFI_SUCCESS, true}},
      {"CC protocol without the TCG2 log bit, and a TPM",
       {.tcg2 = true, .cc = true, .cc_capability = fake::Measurement::cc_capability(0x1)},
       {{tpm}, EFI_SUCCESS, true},
       {{tpm}, EFI_SUCCESS, true}},
      {"CC protocol without the TCG2 log bit alone",
       {.cc = true, .cc_capability = fake::Measurement::cc_capability(0x1)},
       {{}, EFI_SUCCESS, false},
       {{}, EFI_SUCCESS, false}},
      {"CC only", {.cc = true}, {{cc}, EFI_SUCCESS, true}, {{}, EFI_SUCCESS, false}},
      {"CC and TPM", {.tcg2 = true, .cc = true}, {{cc, tpm}, EFI_SUCCESS, true}, {{tpm}, EFI_SUCCESS, true}},
      // A CC failure still measures into the TPM and is reported.
      {"CC register mapping failure, then TPM",
       {.tcg2 = true, .cc = true, .cc_map_fails = true},
       {{tpm}, EFI_NOT_FOUND, std::nullopt},
       {{tpm}, EFI_SUCCESS, true}},
      {"CC register mapping failure, no TPM",
       {.cc = true, .cc_map_fails = true},
       {{}, EFI_NOT_FOUND, std::nullopt},
       {{}, EFI_SUCCESS, false}},
      {"CC extend failure, then TPM",
       {.tcg2 = true, .cc = true, .cc_extend = EFI_DEVICE_ERROR},
       {{cc, tpm}, EFI_DEVICE_ERROR, std::nullopt},
       {{tpm}, EFI_SUCCESS, true}},
      {"CC extend failure, then a failing TPM: the first failure is reported",
       {.tcg2 = true, .cc = true, .cc_extend = EFI_DEVICE_ERROR, .tpm_extend = EFI_OUT_OF_RESOURCES},
       {{cc, tpm}, EFI_DEVICE_ERROR, std::nullopt},
       {{tpm}, EFI_OUT_OF_RESOURCES, std::nullopt}},
      {"TPM extend failure",
       {.tcg2 = true, .tpm_extend = EFI_DEVICE_ERROR},
       {{tpm}, EFI_DEVICE_ERROR, std::nullopt},
       {{tpm}, EFI_DEVICE_ERROR, std::nullopt}},
      {"CC measured, then TPM extend failure",
       {.tcg2 = true, .cc = true, .tpm_extend = EFI_DEVICE_ERROR},
       {{cc, tpm}, EFI_DEVICE_ERROR, std::nullopt},
       {{tpm}, EFI_DEVICE_ERROR, std::nullopt}},
  };

  const char data[] = "measured data";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::u16string description : {u"kernel", u""}) {
      for (const bool start : {false, true}) {
        SCOPED_TRACE(testing::Message() << "description length " << description.size() << ", flag " << start);

        apply(row.fw);
        bool flag = start;
        EXPECT_EQ(corvane::tpm_log_ipl_event(PCR, UINT64(uintptr_t(data)), sizeof(data), description.c_str(), &flag),
                  row.ipl.status);
        EXPECT_EQ(flag, row.ipl.measured.value_or(start));
        check_extends(
            row.ipl,
            [&](facility f) { return ipl_record(f == facility::cc ? MAPPED_MR : PCR, description); },
            data, sizeof(data));
        if (row.fw.tcg2) EXPECT_EQ(m->capability_sizes(tpm).at(0), 36u);
        if (row.fw.cc) EXPECT_EQ(m->capability_sizes(cc).at(0), 20u);
        if (row.fw.cc && !row.fw.cc_map_fails && row.fw.cc_capability == fake::Measurement::cc_capability())
          EXPECT_EQ(m->map_calls(), std::vector<UINT32>{PCR});

        apply(row.fw);
        flag = start;
        EXPECT_EQ(corvane::tpm_log_tagged_event(UINT64(uintptr_t(data)), sizeof(data), TAG, description.c_str(),
                                                &flag),
                  row.tagged.status);
        EXPECT_EQ(flag, row.tagged.measured.value_or(start));
        check_extends(
            row.tagged, [&](facility) { return tagged_record(TAG, description); }, data, sizeof(data));
        EXPECT_TRUE(m->map_calls().empty()) << "tagged events never use the CC protocol";
      }
    }
  }
}

TEST_F(Measure, EmptyDescriptionSizes) {
  apply({.tcg2 = true});
  bool flag = false;
  ASSERT_EQ(corvane::tpm_log_ipl_event(PCR, 0, 0, u"", &flag), EFI_SUCCESS);
  ASSERT_EQ(corvane::tpm_log_tagged_event(0, 0, TAG, u"", &flag), EFI_SUCCESS);
  ASSERT_EQ(m->extends().size(), 2u);
  EXPECT_EQ(m->extends()[0].event_size(), 0x14u);
  EXPECT_EQ(m->extends()[1].event_size(), 0x1cu);
}

TEST_F(Measure, SwitchedOffIndexTouchesNothing) {
  apply({.tcg2 = true, .cc = true});
  bool flag = true;
  EXPECT_EQ(corvane::tpm_log_ipl_event(UINT32_MAX, 0x1000, 16, nullptr, &flag), EFI_SUCCESS);
  EXPECT_FALSE(flag);
  EXPECT_EQ(corvane::tpm_log_ipl_event(UINT32_MAX, 0x1000, 16, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(m->extends().empty());
  EXPECT_TRUE(m->capability_sizes(facility::tpm).empty());
  EXPECT_TRUE(m->capability_sizes(facility::cc).empty());
}

TEST_F(Measure, NullFlagIsAcceptedForIplEvents) {
  apply({.tcg2 = true});
  EXPECT_EQ(corvane::tpm_log_ipl_event(PCR, 0x1000, 16, u"x", nullptr), EFI_SUCCESS);
  EXPECT_EQ(m->extends().size(), 1u);
}

TEST_F(Measure, NarrowDescriptionGoesToPcr11AsUtf16) {
  apply({.tcg2 = true, .cc = true});
  const char name[] = ".osrel";
  bool flag = false;
  ASSERT_EQ(corvane::tpm_log_ipl_event_narrow(UINT64(uintptr_t(name)), sizeof(name), name, &flag), EFI_SUCCESS);
  EXPECT_TRUE(flag);
  check_extends({{facility::cc, facility::tpm}, EFI_SUCCESS, true},
                [&](facility f) { return ipl_record(f == facility::cc ? MAPPED_MR : 11, u".osrel"); }, name,
                sizeof(name));

  // UTF-8 beyond ASCII becomes the same characters in UTF-16.
  apply({.tcg2 = true});
  ASSERT_EQ(corvane::tpm_log_ipl_event_narrow(0x2000, 4, "k\xc3\xa4se", &flag), EFI_SUCCESS);
  ASSERT_EQ(m->extends().size(), 1u);
  EXPECT_EQ(hex(m->extends()[0].event), hex(ipl_record(11, u"k\u00e4se")));

  // An empty text still describes with its NUL unit.
  apply({.tcg2 = true});
  ASSERT_EQ(corvane::tpm_log_ipl_event_narrow(0x2000, 4, "", &flag), EFI_SUCCESS);
  ASSERT_EQ(m->extends().size(), 1u);
  EXPECT_EQ(hex(m->extends()[0].event), hex(ipl_record(11, u"")));
}

TEST_F(Measure, LoadOptionsAreTheirOwnDescription) {
  apply({.tcg2 = true});
  const std::u16string text = u"root=/dev/vda quiet";
  bool flag = false;
  ASSERT_EQ(corvane::tpm_log_load_options(text.c_str(), &flag), EFI_SUCCESS);
  EXPECT_TRUE(flag);
  check_extends({{facility::tpm}, EFI_SUCCESS, true}, [&](facility) { return ipl_record(12, text); }, text.c_str(),
                (text.size() + 1) * 2);
  EXPECT_EQ(fw.console_text_utf8(), "");

  // A failure is logged here and returned.
  apply({.tcg2 = true, .tpm_extend = EFI_DEVICE_ERROR});
  flag = false;
  EXPECT_EQ(corvane::tpm_log_load_options(text.c_str(), &flag), EFI_DEVICE_ERROR);
  EXPECT_FALSE(flag);
  EXPECT_NE(fw.console_text_utf8().find("@tpm_log_load_options: Unable to add load options (i.e. kernel command) "
                                        "line measurement to PCR 12: Device error"),
            std::string::npos)
      << fw.console_text_utf8();
}

TEST_F(Measure, CallerErrorsHalt) {
  apply({.tcg2 = true});
  const auto expect_halt = [&](auto call) {
    corvane::asserting = false;
    fw.clear_console();
    EXPECT_THROW(call(), fake::halted);
    EXPECT_NE(fw.console_text_utf8().find("Assertion 'description || pcrindex == UINT32_MAX' failed at "
                                          "src/boot/measure.cpp:"),
              std::string::npos)
        << fw.console_text_utf8();
  };
  bool flag = false;
  expect_halt([&] { (void)corvane::tpm_log_ipl_event(PCR, 0, 0, nullptr, &flag); });
  expect_halt([&] { (void)corvane::tpm_log_tagged_event(0, 0, TAG, nullptr, &flag); });
  EXPECT_TRUE(m->extends().empty());
}

// Record sizes are checked against their 32-bit Size field instead of
// wrapping around.
TEST_F(Measure, RecordSizeLimits) {
  const struct {
    size_t head;
    size_t units;
    std::optional<UINT32> size;
  } cases[] = {
      {0x12, 0, 0x14},
      {0x1a, 0, 0x1c},
      {0x12, 5, 0x12 + 12},
      {0x12, 0x7ffffff5, 0xfffffffe},  // the largest that fits
      {0x12, 0x7ffffff6, std::nullopt},
      {0x1a, 0x7ffffff1, 0xfffffffe},
      {0x1a, 0x7ffffff2, std::nullopt},
      {0x12, SIZE_MAX / 2, std::nullopt},  // the unit count doubled wraps
      {0x12, SIZE_MAX, std::nullopt},      // the NUL unit wraps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.head << " + " << c.units);
    UINT32 size = 0xdead;
    EXPECT_EQ(corvane::utf16_event_record_size(c.head, c.units, &size), c.size.has_value());
    if (c.size) EXPECT_EQ(size, *c.size);
  }
}

}  // namespace
