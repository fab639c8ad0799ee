// Hardware IDs: the normalised SMBIOS fields, the IDs checked against an
// independent computation (OpenSSL's SHA-1 over the namespace and the
// UTF-16LE text, RFC 4122 version and variant bits, EFI GUID byte order),
// the ".hwids" search over the fake firmware's SMBIOS table, and the
// ".dtbauto" choice of the section lookup by hardware IDs or by the
// firmware's own devicetree.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/hwids.h"
#include "boot/log.h"
#include "boot/pe.h"
#include "boot/util.h"
#include "dtc-blob.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "pe-image-builder.h"

namespace {

using bytes = std::vector<UINT8>;
using corvane::hwid_record;
using corvane::pe_section_header;
using corvane::pe_section_vector;

// ---- the reference computation ----

EFI_GUID reference_chid(const std::u16string& name) {
  static const UINT8 ns[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d};
  bytes input(ns, ns + 16);
  for (char16_t c : name) input.insert(input.end(), {UINT8(c), UINT8(c >> 8)});
  UINT8 d[20];
  SHA1(input.data(), input.size(), d);
  d[6] = (d[6] & 0x0f) | 0x50;
  d[8] = (d[8] & 0x3f) | 0x80;
  // The first three UUID fields little-endian, the rest as they are.
  const UINT8 g[16] = {d[3], d[2], d[1], d[0], d[5], d[4], d[7], d[6],
                       d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]};
  EFI_GUID guid;
  std::memcpy(&guid, g, 16);
  return guid;
}

std::string hex(const EFI_GUID& g) {
  std::string s;
  const auto* p = reinterpret_cast<const UINT8*>(&g);
  for (int i = 0; i < 16; i++) s += "0123456789abcdef"[p[i] >> 4], s += "0123456789abcdef"[p[i] & 15];
  return s;
}

// ---- SMBIOS machines ----

struct machine {
  std::string manufacturer, family, product, sku, board_vendor, board_product;
  bool system = true, baseboard = true;
};

// Type 1 (27 bytes) and type 2 (8 bytes); an empty text is an absent
// string (string number 0).
std::vector<fake::SmbiosStructure> smbios_of(const machine& m) {
  std::vector<fake::SmbiosStructure> v;
  auto add_string = [](fake::SmbiosStructure& s, const std::string& text) -> UINT8 {
    if (text.empty()) return 0;
    s.strings.push_back(text);
    return UINT8(s.strings.size());
  };
  if (m.system) {
    fake::SmbiosStructure t1{1, bytes(23, 0), {}};
    t1.formatted[4 - 4] = add_string(t1, m.manufacturer);
    t1.formatted[5 - 4] = add_string(t1, m.product);
    t1.formatted[0x19 - 4] = add_string(t1, m.sku);
    t1.formatted[0x1a - 4] = add_string(t1, m.family);
    v.push_back(t1);
  }
  if (m.baseboard) {
    fake::SmbiosStructure t2{2, bytes(4, 0), {}};
    t2.formatted[0] = add_string(t2, m.board_vendor);
    t2.formatted[1] = add_string(t2, m.board_product);
    v.push_back(t2);
  }
  return v;
}

// The IDs that machine m has, by kind number, from the reference.
EFI_GUID machine_chid(const machine& m, int kind) {
  const std::u16string f[6] = {
      std::u16string(m.manufacturer.begin(), m.manufacturer.end()),
      std::u16string(m.family.begin(), m.family.end()),
      std::u16string(m.product.begin(), m.product.end()),
      std::u16string(m.sku.begin(), m.sku.end()),
      std::u16string(m.board_vendor.begin(), m.board_vendor.end()),
      std::u16string(m.board_product.begin(), m.board_product.end()),
  };
  for (const auto& k : corvane::hwid_kinds)
    if (k.number == kind) {
      std::u16string name;
      for (int bit = 0; bit < 6; bit++) {
        if (!(k.field_mask & (1 << bit))) continue;
        if (bit > 0) name += u'&';
        name += f[bit];
      }
      return reference_chid(name);
    }
  throw std::runtime_error("no such kind");
}

// A ".hwids" section: records (tag, ID, compatible), a zero record unless
// told otherwise, then the strings.
struct record_spec {
  EFI_GUID chid;
  std::string compatible;  // empty: offset 0
  UINT32 tag = corvane::HWID_RECORD_DEVICETREE;
};
bytes hwids_section(const std::vector<record_spec>& records, bool end_record = true) {
  const size_t n = records.size() + (end_record ? 1 : 0);
  bytes b(n * 28, 0);
  for (size_t i = 0; i < records.size(); i++) {
    hwid_record r = {records[i].tag, records[i].chid, 0, 0};
    if (!records[i].compatible.empty()) {
      r.compat_string_offset = UINT32(b.size());
      b.insert(b.end(), records[i].compatible.begin(), records[i].compatible.end());
      b.push_back(0);
    }
    std::memcpy(b.data() + i * 28, &r, 28);
  }
  return b;
}

class Hwids : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::log_count = 0;
    corvane::hwid_field_cache_forget();
  }
  void TearDown() override { corvane::hwid_field_cache_forget(); }

  void set_machine(const machine& m) {
    smbios = std::make_unique<fake::Smbios>(smbios_of(m));
    smbios->install_table(fw);
    corvane::hwid_field_cache_forget();
  }
  std::string log() const { return fw.console_text_utf8(); }

  fake::Firmware fw;
  std::unique_ptr<fake::Smbios> smbios;
};

const machine kMachine = {"Acme", "Boards", "Board X", "SKU-1", "Acme Inc", "Mainboard 7"};

TEST_F(Hwids, FieldsAreNormalised) {
  const struct {
    const char* in;
    const char16_t* out;  // null: no string
  } cases[] = {
      {"Acme", u"Acme"},   {"  00Acme  ", u"Acme"}, {"000", nullptr},   {"   ", nullptr},
      {"", nullptr},       {"0 Acme", u" Acme"},     {" 0 0x", u" 0x"}, {"Ac me ", u"Ac me"},
      {"10", u"10"},       {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    CHAR16* s = corvane::smbios_field_to_str16(c.in);
    if (!c.out) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(s)), c.out);
    }
    corvane::free(s);
  }
  CHAR16* empty = corvane::smbios_field_to_str16(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  corvane::free(empty);
}

TEST_F(Hwids, IdsEqualTheReference) {
  // Manufacturer and product only: kind 9 hashes "Acme&Board", kind 3 keeps
  // an "&" for each absent field.
  CHAR16 acme[] = u"Acme", board[] = u"Board";
  const CHAR16* fields[6] = {acme, nullptr, board, nullptr, nullptr, nullptr};
  EXPECT_EQ(hex(corvane::hwid_compute(fields, 0x05)), hex(reference_chid(u"Acme&Board")));
  EXPECT_EQ(hex(corvane::hwid_compute(fields, 0x3f)), hex(reference_chid(u"Acme&&Board&&&")));

  // Version 5 and the standard variant, in GUID layout.
  const EFI_GUID g = corvane::hwid_compute(fields, 0x05);
  const auto* p = reinterpret_cast<const UINT8*>(&g);
  EXPECT_EQ(p[7] & 0xf0, 0x50);
  EXPECT_EQ(p[8] & 0xc0, 0x80);
}

TEST_F(Hwids, MatchSearchesKindsThenRecords) {
  set_machine(kMachine);
  const EFI_GUID k3 = machine_chid(kMachine, 3), k5 = machine_chid(kMachine, 5), k11 = machine_chid(kMachine, 11);
  const EFI_GUID other = reference_chid(u"someone else");
  const hwid_record* r = nullptr;

  // Kind 3 is tried before kind 5, whatever the record order.
  bytes h = hwids_section({{other, "acme,other"}, {k5, "acme,five"}, {k3, "acme,three"}});
  ASSERT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const UINT8*>(r), h.data() + 2 * 28);

  // The last kind still matches; nothing matching gives EFI_NOT_FOUND.
  h = hwids_section({{other, "acme,other"}, {k11, "acme,eleven"}});
  ASSERT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const UINT8*>(r), h.data() + 28);
  h = hwids_section({{other, "acme,other"}});
  EXPECT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_NOT_FOUND);
  h = hwids_section({});
  EXPECT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_NOT_FOUND);

  // The last 28 bytes are never a record: 56 bytes of two records offer
  // only the first; with a zero record after them both are searched.
  bytes two = hwids_section({{other, ""}, {k3, ""}}, /*end_record=*/false);
  ASSERT_EQ(two.size(), 56u);
  EXPECT_EQ(corvane::chid_match(two.data(), two.size(), &r), EFI_NOT_FOUND);
  two = hwids_section({{other, ""}, {k3, ""}});
  ASSERT_EQ(two.size(), 84u);
  EXPECT_EQ(corvane::chid_match(two.data(), two.size(), &r), EFI_SUCCESS);

  // A record of another tag makes the whole table unsupported.
  h = hwids_section({{k3, "acme,three"}, {other, "", 0x2000001c}});
  EXPECT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_UNSUPPORTED);
}

TEST_F(Hwids, MatchedRecordsStringMustLieInTheSection) {
  set_machine(kMachine);
  const EFI_GUID k3 = machine_chid(kMachine, 3);
  const hwid_record* r = nullptr;

  bytes h = hwids_section({{k3, "acme,three"}});
  // Offset past the section.
  bytes b = h;
  {
    UINT32 off = UINT32(b.size());
    std::memcpy(b.data() + 24, &off, 4);
    EXPECT_EQ(corvane::chid_match(b.data(), b.size(), &r), EFI_INVALID_PARAMETER);
    off = 0xfffffff0;
    std::memcpy(b.data() + 24, &off, 4);
    EXPECT_EQ(corvane::chid_match(b.data(), b.size(), &r), EFI_INVALID_PARAMETER);
  }
  // A string without its NUL at the section's end.
  b = h;
  b.pop_back();
  EXPECT_EQ(corvane::chid_match(b.data(), b.size(), &r), EFI_INVALID_PARAMETER);
}

TEST_F(Hwids, MissingSmbiosStructuresHashAsAbsentFields) {
  machine m = kMachine;
  m.baseboard = false;
  set_machine(m);
  machine expect = kMachine;
  expect.board_vendor = expect.board_product = "";
  const hwid_record* r = nullptr;
  bytes h = hwids_section({{machine_chid(expect, 3), "acme,x"}});
  EXPECT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_SUCCESS);
}

// ---- the ".dtbauto" choice in the section lookup ----

struct dtbauto_image {
  bytes image;
  fake::PeImageBuilder layout;
  const pe_section_header* table = nullptr;
  size_t n = 0;

  explicit dtbauto_image(fake::PeImageBuilder b) : image(b.build()), layout(std::move(b)) {
    table = corvane::pe_section_table_from_base(image.data(), image.size(), &n);
  }
  // The ".dtbauto" entry of a base-set lookup: its address, or 0.
  UINT64 chosen() const {
    pe_section_vector v[corvane::_SECTION_MAX] = {};
    EXPECT_EQ(corvane::pe_locate_profile_sections(table, n, corvane::PROFILE_BASE, uintptr_t(image.data()),
                                                  image.size(), v),
              EFI_SUCCESS);
    return v[corvane::SECTION_DTBAUTO].loaded_size ? v[corvane::SECTION_DTBAUTO].loaded_offset : 0;
  }
};

TEST_F(Hwids, DtbautoTakesTheBlobOfTheMatchedRecord) {
  set_machine(kMachine);
  const dtbauto_image img(fake::PeImageBuilder()
                              .add_section(".dtbauto", fake::dtc_blob_compatible("acme,one"))
                              .add_section(".dtbauto", fake::dtc_blob_compatible("acme,two\", \"acme,one"))
                              .add_section(".dtbauto", fake::dtc_blob_compatible("acme,two"))
                              .add_section(".hwids", hwids_section({{machine_chid(kMachine, 8), "acme,two"}})));
  ASSERT_NE(img.table, nullptr);
  EXPECT_EQ(img.chosen(), img.layout.section_address(1));
  EXPECT_EQ(fw.output_string_calls(), 0u) << log();
}

TEST_F(Hwids, DtbautoWithoutAMatchTakesNothing) {
  set_machine(kMachine);
  const bytes one = fake::dtc_blob_compatible("acme,one");
  const EFI_GUID k3 = machine_chid(kMachine, 3);
  const struct {
    const char* name;
    bytes hwids;  // empty: no ".hwids" section
    const char* message;  // null: nothing logged
  } cases[] = {
      {"no .hwids section", {}, nullptr},
      {"no record matches", hwids_section({{reference_chid(u"x"), "acme,one"}}),
       "@hwids_lookup: HWID matching failed, no DT blob will be selected.\r\n"},
      {"unsupported record", hwids_section({{k3, "acme,one", 7}}),
       "@hwids_lookup: HWID matching failed, no DT blob will be selected: Unsupported\r\n"},
      {"record without a compatible string", hwids_section({{k3, ""}}), nullptr},
      {"record naming another blob", hwids_section({{k3, "acme,nine"}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    fake::PeImageBuilder b;
    b.add_section(".dtbauto", one);
    if (!c.hwids.empty()) b.add_section(".hwids", c.hwids);
    const dtbauto_image img(std::move(b));
    EXPECT_EQ(img.chosen(), 0u);
    if (c.message)
      EXPECT_NE(log().find(c.message), std::string::npos) << log();
    else
      EXPECT_EQ(fw.output_string_calls(), 0u) << log();
  }
}

TEST_F(Hwids, DtbautoReportsBadBlobsAndTriesTheNext) {
  set_machine(kMachine);
  bytes truncated = fake::dtc_blob_compatible("acme,two");
  truncated.resize(32);
  const dtbauto_image img(fake::PeImageBuilder()
                              .add_section(".osrel", "ID=x\n")
                              .add_section(".dtbauto", truncated)
                              .add_section(".dtbauto", fake::dtc_blob_compatible("acme,one"))
                              .add_section(".dtbauto", fake::dtc_blob_compatible("acme,two"))
                              .add_section(".hwids", hwids_section({{machine_chid(kMachine, 3), "acme,two"}})));
  EXPECT_EQ(img.chosen(), img.layout.section_address(3));
  // Index 1 of the slice searched; the one that merely differs is silent.
  EXPECT_NE(log().find("src/boot/hwids.cpp:"), std::string::npos) << log();
  EXPECT_NE(log().find("@pe_use_this_dtb: Found bad DT blob in PE section 1\r\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("section 2"), std::string::npos) << log();
}

TEST_F(Hwids, FirmwareDevicetreeDecides) {
  set_machine(kMachine);
  const bytes firmware = fake::dtc_blob_compatible("acme,two\", \"acme,generic");
  EFI_GUID guid = corvane::EFI_DTB_TABLE_GUID;
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&guid, const_cast<UINT8*>(firmware.data())), EFI_SUCCESS);

  // The blob whose first string is the firmware's first one, though the
  // hardware IDs point at another.
  const bytes hwids = hwids_section({{machine_chid(kMachine, 3), "acme,one"}});
  const dtbauto_image img(fake::PeImageBuilder()
                              .add_section(".dtbauto", fake::dtc_blob_compatible("acme,one"))
                              .add_section(".dtbauto", fake::dtc_blob_compatible("acme,two"))
                              .add_section(".hwids", hwids));
  EXPECT_EQ(img.chosen(), img.layout.section_address(1));

  // Neither matches: none, and no falling back to the hardware IDs.
  const dtbauto_image none(fake::PeImageBuilder()
                               .add_section(".dtbauto", fake::dtc_blob_compatible("acme,one"))
                               .add_section(".dtbauto", fake::dtc_blob_compatible("acme,generic"))
                               .add_section(".hwids", hwids));
  EXPECT_EQ(none.chosen(), 0u);
  EXPECT_EQ(fw.output_string_calls(), 0u) << log();
}

TEST_F(Hwids, FieldsAreReadOncePerBoot) {
  set_machine(kMachine);
  const hwid_record* r = nullptr;
  bytes h = hwids_section({{machine_chid(kMachine, 3), "acme,x"}});
  ASSERT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_SUCCESS);
  // Another table later in the boot is not read again.
  machine m = kMachine;
  m.manufacturer = "Other";
  fake::Smbios later(smbios_of(m));
  later.install_table(fw);
  EXPECT_EQ(corvane::chid_match(h.data(), h.size(), &r), EFI_SUCCESS);
}

}  // namespace
