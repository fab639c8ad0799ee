// The initial RAM disk pieces: the embedded-file archives and the in-place
// sections in their slots, the ordered list with the add-ons' microcode and
// initrds and their measurement, and the combination into one buffer.
//
// Measurements go through the real module to the fake firmware's TCG2
// protocol, which records every event and answers per add-on name. The
// side-file archives (slots 2 to 5) need the file module; tests
// that need generated slots fill them with pool buffers of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/addon.h"
#include "boot/initrd.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/measured-flag.h"
#include "boot/pe.h"
#include "boot/util.h"
#include "fake-firmware.h"
#include "fake-measurement.h"

namespace {

using namespace std::string_literals;
using corvane::iovec;
using corvane::MEASURED_UNKNOWN;

// Characters outside ASCII become '?'. That loss does not matter, as the result only labels trace
// output.
std::string utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
  return out;
}

// ---- what was measured ----------------------------------------------------------

struct measurement {
  // Only the address and size are kept, not the bytes, so a test can check that the add-on's own
  // memory was measured rather than a copy.
  UINT64 address;
  UINT64 size;
  UINT32 tag;
  std::u16string description;
};

// ---- the system cpio tool ----------------------------------------------------------

std::string run_command(const std::string& command, int* status) {
  // Error output is merged into the result, so a failing command's message reaches the test's
  // failure text. A mere warning would also end up in the listing.
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (!f) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  *status = pclose(f);
  // The status handed back is the raw one from pclose, where 0 means that the command exited
  // normally with 0.
  return out;
}

// What the system's cpio makes of an archive: "mode name" per entry, and
// the content of one member.
struct cpio_reading {
  std::vector<std::string> entries;
  std::string member;
};
cpio_reading read_with_cpio(const void* data, size_t size, const std::string& member) {
  // mkstemp writes the final name over the X characters, so this must be a writable array. It
  // holds the real path afterwards.
  char tmpl[] = "/tmp/corvane-initrd-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Only the unique name is needed; the stream below opens the file again by that name.
  close(fd);
  {
    // The block around the stream closes and flushes it before cpio reads the file. Without it the
    // tool could see a truncated archive.
    std::ofstream out(tmpl, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
  }
  cpio_reading r;
  int status = 0;
  const std::string listing = run_command("cpio -itv --quiet < "s + tmpl, &status);
  // An EXPECT, because an ASSERT cannot be used in a function that returns a value. It also lets
  // the function run on to the unlink below.
  EXPECT_EQ(status, 0) << listing;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> t;
    for (std::string w; words >> w;) t.push_back(w);
    // The first word of a listing line is the mode and the last one the name. A name with a space
    // in it would be cut, and the archives here have none.
    if (!t.empty()) r.entries.push_back(t.front() + " " + t.back());
  }
  // The member is written to the output instead of to a file, so nothing is unpacked into the
  // working directory.
  r.member = run_command("cpio -i --to-stdout --quiet '" + member + "' < "s + tmpl, &status);
  EXPECT_EQ(status, 0) << r.member;
  unlink(tmpl);
  return r;
}

// ---- the fixture ---------------------------------------------------------------------

class Initrd : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::log_count = 0;
    measurement_fw.install_tcg2();
    // Extends fail by the add-on's name (failing), succeed otherwise.
    measurement_fw.on_extend = [this](const fake::extend_call& e) {
      const auto it = failing.find(e.description16());
      return it == failing.end() ? EFI_SUCCESS : it->second;
    };
    image.assign(0x4000, 0);
    fw.loaded_image().ImageBase = image.data();
    fw.loaded_image().ImageSize = image.size();
  }
  void TearDown() override {
    corvane::asserting = false;
    corvane::log_count = 0;
    if (pages.n_pages > 0) EXPECT_EQ(fw.boot_services()->FreePages(pages.addr, pages.n_pages), EFI_SUCCESS);
    corvane::free(list.items);
    corvane::initrds_free(slots);
  }

  // Places bytes in the image as section k.
  void add_section(corvane::section_kind k, size_t offset, const std::string& bytes) {
    ASSERT_LE(offset + bytes.size(), image.size());
    memcpy(&image[offset], bytes.data(), bytes.size());
    // Both pairs of size and offset get the same values. A test that needs a different loaded size
    // changes that field afterwards.
    sections[k] = {bytes.size(), offset, bytes.size(), offset};
  }
  UINT8* at(size_t offset) { return &image[offset]; }

  // A generated slot of the test's own, freed by initrds_free.
  void fill_slot(size_t slot, const std::string& bytes) {
    // The bytes must come from the pool, because that is where initrds_free returns them. A
    // pointer to a test string would not do.
    void* p = corvane::xmalloc(bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    slots[slot] = {p, bytes.size()};
  }

  // Before a second call in the same test, the old array must be freed and the list reset. The
  // loops below do both.
  void build() { corvane::build_initrd_list(slots, &addons, &list, &parameters_measured); }

  std::vector<iovec> entries() const { return std::vector<iovec>(list.items, list.items + list.n); }

  std::string log() const { return fw.console_text_utf8(); }

  template <typename F>
  void expect_assertion(F f, const std::string& text, const std::string& function) {
    SCOPED_TRACE(text);
    // The earlier halt left this flag set, so it is cleared before every call.
    corvane::asserting = false;  // each halt stands for a boot of its own
    fw.clear_console();
    EXPECT_THROW(f(), fake::halted);
    const std::string console = fw.console_text_utf8();
    EXPECT_NE(console.find("Assertion '" + text + "' failed at src/boot/"), std::string::npos) << console;
    // The function name is checked as well because different functions assert the same expression:
    // loaded_image appears in two of them.
    EXPECT_NE(console.find("@" + function + ", halting."), std::string::npos) << console;
  }

  fake::Firmware fw;
  fake::Measurement measurement_fw;
  std::map<std::u16string, EFI_STATUS> failing;

  // Every tagged event so far: PCR 12, EV_EVENT_TAG, and the description
  // the add-on's name with its NUL.
  std::vector<measurement> measurements() const {
    std::vector<measurement> out;
    for (const auto& e : measurement_fw.extends()) {
      EXPECT_EQ(e.register_index(), 12u);
      EXPECT_EQ(e.event_type(), 6u);
      const std::u16string name = e.description16();
      EXPECT_EQ(e.description_bytes().size(), (name.size() + 1) * sizeof(char16_t));
      out.push_back({e.data, e.data_size, e.tag_id(), name});
    }
    return out;
  }
  std::vector<UINT8> image;
  corvane::pe_section_vector sections[corvane::_SECTION_MAX] = {};
  iovec slots[corvane::INITRD_SLOT_COUNT] = {};
  corvane::addon_lists addons;
  corvane::initrd_list list;
  int parameters_measured = MEASURED_UNKNOWN;
  iovec combined = {};
  corvane::page_allocation pages = {};
};

// Compares addresses, not contents. Equal entries therefore prove that a piece was passed on where
// it lies and not copied.
bool same(const iovec& a, const iovec& b) { return a.iov_base == b.iov_base && a.iov_len == b.iov_len; }

// Add-on records over test-owned names and bytes.
struct addon_fixture {
  // The records hold raw pointers into these two vectors. The vectors must not change after
  // construction, and a copied fixture would still point into the original.
  std::vector<std::u16string> names;
  std::vector<std::string> data;
  std::vector<corvane::addon_record> records;
  // null_data: the record's data pointer is null (its size stays).
  addon_fixture(std::vector<std::u16string> n, std::vector<std::string> d, std::vector<bool> null_data = {})
      : names(std::move(n)), data(std::move(d)) {
    for (size_t i = 0; i < names.size(); i++) {
      // A null_data list shorter than the names leaves the remaining records with their data.
      const bool null = i < null_data.size() && null_data[i];
      records.push_back({names[i].data(), null ? nullptr : data[i].data(), data[i].size()});
    }
  }
  // This is the entry expected in the list for record i. It gives the real address even where the
  // record itself was built with a null one.
  iovec piece(size_t i) { return {data[i].data(), data[i].size()}; }
};

// ---- embedded pieces -----------------------------------------------------------------

TEST_F(Initrd, OnlyInitrdIsHandedOverWhereItLies) {
  add_section(corvane::SECTION_INITRD, 0x1003, "hello");
  corvane::generate_embedded_initrds(&fw.loaded_image(), sections, slots);
  corvane::lookup_embedded_initrds(&fw.loaded_image(), sections, slots);
  build();

  ASSERT_EQ(list.n, 1u);
  EXPECT_TRUE(same(list.items[0], {at(0x1003), 5}));
  ASSERT_EQ(corvane::combine_initrds(list.items, list.n, &combined, &pages), EFI_SUCCESS);
  EXPECT_EQ(combined.iov_base, at(0x1003));
  EXPECT_EQ(combined.iov_len, 5u);  // not padded
  EXPECT_EQ(pages.addr, 0u);
  EXPECT_EQ(pages.n_pages, 0u);
  EXPECT_TRUE(fw.allocate_pages_calls().empty());
  EXPECT_EQ(fw.live_pool_allocations(), 1u);  // the list only
  EXPECT_TRUE(measurements().empty());
  EXPECT_EQ(parameters_measured, MEASURED_UNKNOWN);
}

TEST_F(Initrd, SectionsInPlaceGoToSlotsZeroAndOne) {
  add_section(corvane::SECTION_UCODE, 0x100, "UCODE");
  add_section(corvane::SECTION_INITRD, 0x200, "INITRD!");
  corvane::lookup_embedded_initrds(&fw.loaded_image(), sections, slots);
  EXPECT_TRUE(same(slots[0], {at(0x100), 5}));
  EXPECT_TRUE(same(slots[1], {at(0x200), 7}));
  for (size_t i = 2; i < corvane::INITRD_SLOT_COUNT; i++) EXPECT_TRUE(same(slots[i], {})) << i;
  EXPECT_EQ(fw.live_pool_allocations(), 0u);  // nothing copied
}

TEST_F(Initrd, EmbeddedFilesGiveOneArchiveEach) {
  const struct {
    corvane::section_kind section;
    size_t slot;
    const char* file;
    std::string content;
  } cases[] = {
      {corvane::SECTION_PCRSIG, 6, "tpm2-pcr-signature.json", "{\"sig\":1}"},
      {corvane::SECTION_PCRPKEY, 7, "tpm2-pcr-public-key.pem", "-----BEGIN PUBLIC KEY-----\n"},
      {corvane::SECTION_OSREL, 8, "os-release", "ID=corvane\n"},
      {corvane::SECTION_PROFILE, 9, "profile", "ID=one"},
  };
  size_t offset = 0x1000;
  for (const auto& c : cases) {
    add_section(c.section, offset, c.content);
    offset += 0x400;
  }
  // Sections that are not embedded files make no archive.
  add_section(corvane::SECTION_CMDLINE, 0x3000, "quiet");
  add_section(corvane::SECTION_UNAME, 0x3100, "6.1");

  corvane::generate_embedded_initrds(&fw.loaded_image(), sections, slots);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const iovec& s = slots[c.slot];
    ASSERT_NE(s.iov_base, nullptr);
    EXPECT_EQ(s.iov_len % 4, 0u);
    const std::string member = ".extra/"s + c.file;
    const cpio_reading r = read_with_cpio(s.iov_base, s.iov_len, member);
    EXPECT_EQ(r.entries, (std::vector<std::string>{"dr-xr-xr-x .extra", "-r--r--r-- " + member}));
    EXPECT_EQ(r.member, c.content);
  }
  for (size_t i : {0, 1, 2, 3, 4, 5}) EXPECT_TRUE(same(slots[i], {})) << i;
  EXPECT_EQ(fw.live_pool_allocations(), 4u);
  EXPECT_TRUE(measurements().empty());  // the archives are not measured
  EXPECT_EQ(log(), "");
}

TEST_F(Initrd, PcrSignatureArchiveIsHandedOver) {
  add_section(corvane::SECTION_PCRSIG, 0x1000, "{\"pcrs\":[11]}");
  add_section(corvane::SECTION_INITRD, 0x2000, "INIT");
  corvane::generate_embedded_initrds(&fw.loaded_image(), sections, slots);
  corvane::lookup_embedded_initrds(&fw.loaded_image(), sections, slots);
  build();

  ASSERT_EQ(list.n, 2u);
  EXPECT_TRUE(same(list.items[0], slots[1]));
  EXPECT_TRUE(same(list.items[1], slots[6]));
  const cpio_reading r = read_with_cpio(slots[6].iov_base, slots[6].iov_len, ".extra/tpm2-pcr-signature.json");
  EXPECT_EQ(r.entries,
            (std::vector<std::string>{"dr-xr-xr-x .extra", "-r--r--r-- .extra/tpm2-pcr-signature.json"}));
  EXPECT_EQ(r.member, "{\"pcrs\":[11]}");
  EXPECT_TRUE(measurements().empty());
}

TEST_F(Initrd, FailedEmbeddedArchiveLeavesItsSlotEmpty) {
  add_section(corvane::SECTION_OSREL, 0x1000, "ID=x\n");
  add_section(corvane::SECTION_PROFILE, 0x2000, "ID=p");
  // Too long for the archive's 32-bit size field; its bytes are never read.
  sections[corvane::SECTION_OSREL].loaded_size = UINT64{1} << 32;

  corvane::generate_embedded_initrds(&fw.loaded_image(), sections, slots);
  EXPECT_TRUE(same(slots[8], {}));
  EXPECT_NE(slots[9].iov_base, nullptr);  // the others are still built
  // The one live allocation is the profile's archive, so the failed attempt left no buffer behind.
  EXPECT_EQ(fw.live_pool_allocations(), 1u);
  EXPECT_NE(log().find("@pack_cpio_literal: Failed to pack cpio file os-release: Load error"), std::string::npos)
      << log();
  // One failed archive gives one message, and packing goes on with the next section.
  EXPECT_EQ(corvane::log_count, 1u);
}

// ---- the list -------------------------------------------------------------------------

TEST_F(Initrd, ListOrderMicrocodeFirstAddonInitrdsLast) {
  add_section(corvane::SECTION_UCODE, 0x100, "stub-ucode");
  add_section(corvane::SECTION_INITRD, 0x200, "stub-initrd");
  corvane::lookup_embedded_initrds(&fw.loaded_image(), sections, slots);
  for (size_t i = 2; i < corvane::INITRD_SLOT_COUNT; i++) fill_slot(i, "slot" + std::to_string(i));
  // Empty slots are left out: no length, or no address.
  corvane::free(slots[3].iov_base);
  slots[3] = {corvane::xmalloc(1), 0};
  corvane::free(slots[5].iov_base);
  slots[5] = {nullptr, 4};

  addon_fixture ucode({u"A", u"B", u"C"}, {"ucode-A", "ucode-B", "ucode-C"});
  addon_fixture initrds({u"X", u"Y"}, {"initrd-X", "initrd-Y"});
  addons.ucode = ucode.records.data();
  addons.n_ucode = 3;
  addons.initrds = initrds.records.data();
  addons.n_initrds = 2;
  build();

  const std::vector<iovec> expected = {
      ucode.piece(2), ucode.piece(1), ucode.piece(0), slots[0], slots[1], slots[2], slots[4],
      slots[6],       slots[7],       slots[8],       slots[9], initrds.piece(0), initrds.piece(1),
  };
  ASSERT_EQ(list.n, expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_TRUE(same(list.items[i], expected[i])) << i;

  // Measured in the same order, each with its add-on's tag, bytes and name.
  const struct {
    const char16_t* name;
    UINT32 tag;
    iovec piece;
  } expected_measurements[] = {
      {u"C", corvane::ucode_addon_tag, ucode.piece(2)},   {u"B", corvane::ucode_addon_tag, ucode.piece(1)},
      {u"A", corvane::ucode_addon_tag, ucode.piece(0)},   {u"X", corvane::initrd_addon_tag, initrds.piece(0)},
      {u"Y", corvane::initrd_addon_tag, initrds.piece(1)},
  };
  ASSERT_EQ(measurements().size(), std::size(expected_measurements));
  for (size_t i = 0; i < measurements().size(); i++) {
    SCOPED_TRACE(utf8(measurements()[i].description));
    EXPECT_EQ(measurements()[i].description, expected_measurements[i].name);
    EXPECT_EQ(measurements()[i].tag, expected_measurements[i].tag);
    EXPECT_EQ(measurements()[i].address, UINT64(uintptr_t(expected_measurements[i].piece.iov_base)));
    EXPECT_EQ(measurements()[i].size, expected_measurements[i].piece.iov_len);
  }
  EXPECT_EQ(parameters_measured, 1);
  EXPECT_EQ(log(), "");
}

TEST_F(Initrd, FailedMeasurementEndsItsLoop) {
  add_section(corvane::SECTION_INITRD, 0x200, "stub-initrd");
  corvane::lookup_embedded_initrds(&fw.loaded_image(), sections, slots);
  addon_fixture ucode({u"A", u"B", u"C"}, {"ucode-A", "ucode-B", "ucode-C"});
  addon_fixture initrds({u"X", u"Y", u"Z"}, {"initrd-X", "initrd-Y", "initrd-Z"});
  addons.ucode = ucode.records.data();
  addons.n_ucode = 3;
  addons.initrds = initrds.records.data();
  addons.n_initrds = 3;

  const struct {
    const char* what;
    std::u16string failing;
    EFI_STATUS status;
    std::vector<iovec> list;
    std::vector<std::u16string> measured;
    std::string message;
  } cases[] = {
      {"second microcode add-on (loop from the last)",
       u"B",
       EFI_DEVICE_ERROR,
       {ucode.piece(2), slots[1], initrds.piece(0), initrds.piece(1), initrds.piece(2)},
       {u"C", u"B", u"X", u"Y", u"Z"},
       "@measure_and_append_ucode_addons: Unable to extend PCR 12 with UCODE addon 'B': Device error"},
      {"last microcode add-on, visited first",
       u"C",
       EFI_OUT_OF_RESOURCES,
       {slots[1], initrds.piece(0), initrds.piece(1), initrds.piece(2)},
       {u"C", u"X", u"Y", u"Z"},
       "@measure_and_append_ucode_addons: Unable to extend PCR 12 with UCODE addon 'C': Out of resources"},
      {"second initrd add-on",
       u"Y",
       EFI_DEVICE_ERROR,
       {ucode.piece(2), ucode.piece(1), ucode.piece(0), slots[1], initrds.piece(0)},
       {u"C", u"B", u"A", u"X", u"Y"},
       "@measure_and_append_initrd_addons: Unable to extend PCR 12 with INITRD addon 'Y': Device error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fw.clear_console();
    corvane::log_count = 0;
    measurement_fw.clear_extends();
    failing = {{c.failing, c.status}};
    corvane::free(list.items);
    list = {};
    parameters_measured = MEASURED_UNKNOWN;

    build();
    ASSERT_EQ(list.n, c.list.size());
    for (size_t i = 0; i < c.list.size(); i++) EXPECT_TRUE(same(list.items[i], c.list[i])) << i;
    std::vector<std::u16string> measured;
    for (const auto& m : measurements()) measured.push_back(m.description);
    EXPECT_EQ(measured, c.measured);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    EXPECT_EQ(corvane::log_count, 1u);
    // The failed measurement does not count; all others succeeded.
    EXPECT_EQ(parameters_measured, 1);
  }
}

TEST_F(Initrd, EmptyAddonIsMeasuredButNotHandedOver) {
  addon_fixture ucode({u"empty", u"nodata", u"full"}, {"", "abcd", "ucode"}, {false, true, false});
  addon_fixture initrds({u"empty-initrd", u"nodata-initrd"}, {"", "efgh"}, {false, true});
  addons.ucode = ucode.records.data();
  addons.n_ucode = 3;
  addons.initrds = initrds.records.data();
  addons.n_initrds = 2;
  build();

  ASSERT_EQ(list.n, 1u);
  EXPECT_TRUE(same(list.items[0], ucode.piece(2)));
  std::vector<std::u16string> measured;
  for (const auto& m : measurements()) measured.push_back(m.description);
  EXPECT_EQ(measured, (std::vector<std::u16string>{u"full", u"nodata", u"empty", u"empty-initrd", u"nodata-initrd"}));
  EXPECT_EQ(measurements()[2].size, 0u);
}

TEST_F(Initrd, MeasuredResultsCombineIntoTheParametersFlag) {
  const struct {
    const char* what;
    int start;
    std::vector<bool> results;  // per add-on: measured or not
    int expected;
  } cases[] = {
      {"no add-ons", MEASURED_UNKNOWN, {}, MEASURED_UNKNOWN},
      {"no add-ons, already false", 0, {}, 0},
      {"all measured", MEASURED_UNKNOWN, {true, true}, 1},
      {"one not measured", MEASURED_UNKNOWN, {true, false}, 0},
      {"first not measured", MEASURED_UNKNOWN, {false, true}, 0},
      {"measured, earlier false", 0, {true, true}, 0},
      {"measured, earlier true", 1, {true}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::u16string> names;
    std::vector<std::string> data;
    // An add-on that is not measured finds no TPM at its turn. Each
    // measurement asks for the capability once, in the order the add-ons
    // are visited (one microcode add-on at most here, so index order).
    std::vector<std::vector<UINT8>> capabilities;
    for (size_t i = 0; i < c.results.size(); i++) {
      names.push_back(u"addon" + std::u16string(1, char16_t(u'0' + i)));
      data.push_back("data");
      capabilities.push_back(c.results[i] ? fake::Measurement::tpm2_capability()
                                          : fake::Measurement::tpm_absent_capability());
    }
    measurement_fw.script_capability(fake::facility::tpm, capabilities);
    // Microcode and initrd add-ons count alike: half of each.
    addon_fixture all(names, data);
    const size_t half = all.records.size() / 2;
    addons.ucode = all.records.data();
    addons.n_ucode = half;
    addons.initrds = all.records.data() + half;
    addons.n_initrds = all.records.size() - half;
    corvane::free(list.items);
    list = {};
    parameters_measured = c.start;
    build();
    EXPECT_EQ(parameters_measured, c.expected);
  }
}

// ---- combination ----------------------------------------------------------------------

TEST_F(Initrd, InitrdAndAnotherPieceAreCombinedBelow4GiB) {
  const std::string initrd(5001, 'i');  // 3 bytes of fill to the next multiple of 4
  add_section(corvane::SECTION_INITRD, 0x1000, initrd);
  // The initrd ends at 0x2389, so this section does not overlap it.
  add_section(corvane::SECTION_OSREL, 0x3000, "ID=corvane\n");
  corvane::generate_embedded_initrds(&fw.loaded_image(), sections, slots);
  corvane::lookup_embedded_initrds(&fw.loaded_image(), sections, slots);
  build();
  ASSERT_EQ(list.n, 2u);

  const std::string archive(static_cast<const char*>(slots[8].iov_base), slots[8].iov_len);
  ASSERT_EQ(archive.size() % 4, 0u);
  // The zero fill follows the first piece only, since the archive's length is already a multiple
  // of 4.
  const std::string expected = initrd + std::string(3, '\0') + archive;

  ASSERT_EQ(corvane::combine_initrds(list.items, list.n, &combined, &pages), EFI_SUCCESS);
  ASSERT_EQ(combined.iov_len, expected.size());
  EXPECT_EQ(std::string(static_cast<const char*>(combined.iov_base), combined.iov_len), expected);
  EXPECT_EQ(combined.iov_base, PHYSICAL_ADDRESS_TO_POINTER(pages.addr));

  const UINT64 n_pages = (expected.size() + 4095) / 4096;
  EXPECT_EQ(pages.n_pages, n_pages);
  EXPECT_TRUE(fw.pages_allocated(pages.addr, pages.n_pages));
  // A single call means that the first request was granted and no fallback was tried.
  ASSERT_EQ(fw.allocate_pages_calls().size(), 1u);
  const auto& call = fw.allocate_pages_calls()[0];
  EXPECT_EQ(call.type, AllocateMaxAddress);
  EXPECT_EQ(call.memory_type, EfiLoaderData);
  EXPECT_EQ(call.pages, n_pages);
  // The limit is the highest address that may be used, itself included. The allocation may
  // therefore end exactly at 4 GiB, which is why the check below allows equality.
  EXPECT_EQ(call.address, 0xffffffffu);
  // The fake's memory is host memory and may lie above 4 GiB, where the limit cannot hold. The
  // address is checked only if the whole range lies below.
  if (fake::Firmware::memory_base() + fake::Firmware::memory_size() <= (UINT64{1} << 32))
    EXPECT_LE(pages.addr + n_pages * 4096, UINT64{1} << 32);
}

TEST_F(Initrd, EveryPieceIsPaddedToFourTheLastToo) {
  const struct {
    const char* what;
    // The last two cases sit on either side of a page boundary. 4092 and 4 bytes make exactly
    // 4096, one page. 4093 is padded to 4096, and the padded second piece makes 4100, two pages.
    std::vector<std::string> pieces;
  } cases[] = {
      {"all aligned", {"abcd", "efghijkl"}},
      {"every remainder", {"a", "bc", "def", "ghij", "klmno"}},
      {"exactly one page", {std::string(4092, 'x'), "yyyy"}},
      {"one byte past a page", {std::string(4093, 'x'), "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<iovec> in;
    std::string expected;
    for (const std::string& p : c.pieces) {
      in.push_back({const_cast<char*>(p.data()), p.size()});
      // The outer remainder turns a fill of 4 into 0 for pieces that are already aligned. A size
      // of 5 gets 3 bytes and a size of 8 gets none.
      expected += p + std::string((4 - p.size() % 4) % 4, '\0');
    }
    ASSERT_EQ(corvane::combine_initrds(in.data(), in.size(), &combined, &pages), EFI_SUCCESS);
    EXPECT_EQ(std::string(static_cast<const char*>(combined.iov_base), combined.iov_len), expected);
    EXPECT_EQ(pages.n_pages, (expected.size() + 4095) / 4096);
    EXPECT_EQ(fw.boot_services()->FreePages(pages.addr, pages.n_pages), EFI_SUCCESS);
    // The pages were freed just above, so the record is cleared to keep TearDown from freeing the
    // last round's pages again.
    pages = {};
  }
}

TEST_F(Initrd, NoPiecesGiveAnEmptyInitrd) {
  // Both outputs start with wrong values, so the zeros checked below must have been written by the
  // call and not merely left alone.
  combined = {reinterpret_cast<void*>(uintptr_t(1)), 1};
  pages = {1, 1};
  ASSERT_EQ(corvane::combine_initrds(nullptr, 0, &combined, &pages), EFI_SUCCESS);
  EXPECT_TRUE(same(combined, {}));
  EXPECT_EQ(pages.n_pages, 0u);
  EXPECT_EQ(pages.addr, 0u);

  // Pieces that are all empty leave nothing to allocate either.
  char byte = 0;
  // The addresses are not null, so only the lengths can mark these pieces as empty.
  const iovec empty[] = {{&byte, 0}, {&byte, 0}};
  ASSERT_EQ(corvane::combine_initrds(empty, 2, &combined, &pages), EFI_SUCCESS);
  EXPECT_TRUE(same(combined, {}));
  EXPECT_EQ(pages.n_pages, 0u);
  EXPECT_TRUE(fw.allocate_pages_calls().empty());
}

TEST_F(Initrd, CombinedLengthOverflowIsOutOfResources) {
  char byte = 0;
  const struct {
    const char* what;
    // SIZE_MAX - 3 is the largest multiple of 4, so it pads to itself and overflows only when more
    // is added. SIZE_MAX - 2 already wraps to 0 when rounded up. Two halves of SIZE_MAX / 2 + 1
    // add up to exactly one past the top.
    std::vector<size_t> lengths;
  } cases[] = {
      {"one piece too long to pad", {SIZE_MAX - 2, 4}},
      {"longest piece that pads, plus more", {SIZE_MAX - 3, 4}},
      {"longest piece last", {4, SIZE_MAX - 3}},
      {"sum passes the top", {SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1}},
      {"largest length", {1, SIZE_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<iovec> in;
    // Every piece claims far more than the one byte behind it or sits next to one that does, so
    // the lengths must be summed before any byte is copied.
    for (size_t len : c.lengths) in.push_back({&byte, len});
    EXPECT_EQ(corvane::combine_initrds(in.data(), in.size(), &combined, &pages), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pages.n_pages, 0u);
  }
  EXPECT_TRUE(fw.allocate_pages_calls().empty());
  EXPECT_EQ(log(), "");  // no message: the main flow ends the boot
}

TEST_F(Initrd, AllocationBelow4GiBFailingFallsBackToAnywhere) {
  // Five and seven bytes are padded to 8 each, 16 in total, so one page is enough.
  const std::string a = "first", b = "second!";
  const iovec in[] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  // Makes the first page request fail, which is the one limited to addresses below 4 GiB.
  fw.fail_allocate_pages(0);
  ASSERT_EQ(corvane::combine_initrds(in, 2, &combined, &pages), EFI_SUCCESS);

  ASSERT_EQ(fw.allocate_pages_calls().size(), 2u);
  EXPECT_EQ(fw.allocate_pages_calls()[0].type, AllocateMaxAddress);
  const auto& fallback = fw.allocate_pages_calls()[1];
  EXPECT_EQ(fallback.type, AllocateAnyPages);
  EXPECT_EQ(fallback.memory_type, EfiLoaderData);
  EXPECT_EQ(fallback.pages, 1u);
  EXPECT_EQ(pages.n_pages, 1u);
  EXPECT_TRUE(fw.pages_allocated(pages.addr, 1));
  // The s suffix on the expected text keeps its embedded zero bytes; as a plain C string it would
  // end after the first word.
  EXPECT_EQ(std::string(static_cast<const char*>(combined.iov_base), combined.iov_len),
            "first\0\0\0second!\0"s);
  EXPECT_EQ(log(), "");
}

// ---- caller errors ----------------------------------------------------------------------

TEST_F(Initrd, CallerErrorsHalt) {
  expect_assertion([&] { (void)corvane::combine_initrds(nullptr, 2, &combined, &pages); },
                   "initrds || n_initrds == 0", "combine_initrds");
  expect_assertion([&] { corvane::generate_embedded_initrds(nullptr, sections, slots); }, "loaded_image",
                   "generate_embedded_initrds");
  expect_assertion([&] { corvane::lookup_embedded_initrds(nullptr, sections, slots); }, "loaded_image",
                   "lookup_embedded_initrds");

  addons.n_ucode = 1;
  expect_assertion([&] { build(); }, "ucode_addons || n_ucode_addons == 0", "measure_and_append_ucode_addons");
  // The microcode count must be valid again, because that check comes first and would halt before
  // the initrd one is reached.
  addons.n_ucode = 0;
  addons.n_initrds = 1;
  expect_assertion([&] { build(); }, "initrd_addons || n_initrd_addons == 0", "measure_and_append_initrd_addons");
  addons.n_initrds = 0;
}

}  // namespace
