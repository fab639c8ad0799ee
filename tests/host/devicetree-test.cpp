// Devicetrees: the root "compatible" lookup over blobs made by dtc and over
// damaged ones (placed against an inaccessible page, so that a read past a
// blob crashes), and the install / restore sequence over the fake firmware
// with its fixup protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/log.h"
#include "boot/util.h"
#include "dtc-blob.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "guarded-memory.h"

namespace {

using bytes = std::vector<UINT8>;
using corvane::devicetree_get_compatible;
using corvane::devicetree_match_by_compatible;
using corvane::dt_install_record;

bytes dtc(const std::string& source) { return fake::dtc_blob(source); }

const char* const kBoard = R"(/dts-v1/;
/ {
  model = "Acme Board";
  #address-cells = <1>;
  compatible = "acme,board", "acme,soc";
  cpus { cpu@0 { compatible = "acme,core"; }; };
};
)";

UINT32 get_be32(const bytes& b, size_t at) {
  return UINT32(b[at]) << 24 | UINT32(b[at + 1]) << 16 | UINT32(b[at + 2]) << 8 | b[at + 3];
}
void put_be32(bytes& b, size_t at, UINT32 v) {
  for (int i = 0; i < 4; i++) b[at + i] = UINT8(v >> (24 - 8 * i));
}

// A blob assembled by hand: header, structure cells, strings. Offsets and
// sizes follow from the parts unless a case changes them afterwards.
bytes fdt(const std::vector<UINT32>& cells, const std::string& strings) {
  const size_t off_struct = 40, size_struct = cells.size() * 4;
  const size_t off_strings = off_struct + size_struct;
  // Padded to whole cells, so that a guarded copy starts 4-byte aligned.
  bytes b((off_strings + strings.size() + 3) / 4 * 4, 0);
  put_be32(b, 0x00, 0xd00dfeed);
  put_be32(b, 0x04, UINT32(b.size()));
  put_be32(b, 0x08, UINT32(off_struct));
  put_be32(b, 0x0c, UINT32(off_strings));
  put_be32(b, 0x20, UINT32(strings.size()));
  put_be32(b, 0x24, UINT32(size_struct));
  for (size_t i = 0; i < cells.size(); i++) put_be32(b, off_struct + 4 * i, cells[i]);
  std::memcpy(b.data() + off_strings, strings.data(), strings.size());
  return b;
}

// A string as big-endian cells, NUL-padded to a whole cell.
std::vector<UINT32> cells_of(const std::string& text) {
  std::vector<UINT32> v;
  for (size_t i = 0; i <= text.size(); i += 4) {
    UINT32 c = 0;
    for (size_t k = 0; k < 4; k++) c = c << 8 | (i + k < text.size() ? UINT8(text[i + k]) : 0);
    v.push_back(c);
  }
  return v;
}

constexpr UINT32 BEGIN = 1, END_NODE = 2, PROP = 3, NOP = 4, END = 9;

// Root node with one "compatible" property of the given value bytes.
std::vector<UINT32> root_with_compatible(const std::string& value, UINT32 name_offset = 0) {
  std::vector<UINT32> c = {BEGIN, 0, PROP, UINT32(value.size()), name_offset};
  for (size_t i = 0; i < value.size(); i += 4) {
    UINT32 cell = 0;
    for (size_t k = 0; k < 4; k++) cell = cell << 8 | (i + k < value.size() ? UINT8(value[i + k]) : 0);
    c.push_back(cell);
  }
  c.insert(c.end(), {END_NODE, END});
  return c;
}

const std::string kCompatibleName("compatible\0", 11);

// Padding to whole cells, so that the guarded copy starts 4-byte aligned.
bytes padded(bytes b) {
  b.resize((b.size() + 3) / 4 * 4, 0);
  return b;
}

TEST(Devicetree, CompatibleOfDtcBlobs) {
  const bytes board = padded(dtc(kBoard));
  const fake::guarded_bytes g(board);
  const char* value = devicetree_get_compatible(g.data());
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "acme,board");
  EXPECT_STREQ(value + strlen("acme,board") + 1, "acme,soc");
  // Only the first string of the list counts.
  EXPECT_EQ(devicetree_match_by_compatible(g.data(), board.size(), "acme,board"), EFI_SUCCESS);
  EXPECT_EQ(devicetree_match_by_compatible(g.data(), board.size(), "acme,soc"), EFI_NOT_FOUND);
  EXPECT_EQ(devicetree_match_by_compatible(g.data(), board.size(), "acme,boar"), EFI_NOT_FOUND);
  EXPECT_EQ(devicetree_match_by_compatible(g.data(), board.size(), "acme,board2"), EFI_NOT_FOUND);

  // A "compatible" of a child node is not the root's.
  const bytes child = padded(dtc("/dts-v1/;\n/ { model = \"m\"; a { compatible = \"acme,child\"; }; };\n"));
  const fake::guarded_bytes gc(child);
  EXPECT_EQ(devicetree_get_compatible(gc.data()), nullptr);
  EXPECT_EQ(devicetree_match_by_compatible(gc.data(), child.size(), "acme,child"), EFI_INVALID_PARAMETER);

  // No "compatible" at all, only a property whose name contains the word.
  const bytes none = padded(dtc("/dts-v1/;\n/ { compatible-not = \"acme,x\"; };\n"));
  const fake::guarded_bytes gn(none);
  EXPECT_EQ(devicetree_get_compatible(gn.data()), nullptr);
}

TEST(Devicetree, MatchRefusesUnusableBlobsAndPlaces) {
  const bytes board = padded(dtc(kBoard));
  // Not 4-byte aligned, even with valid content.
  std::vector<UINT8> shifted(board.size() + 4);
  std::memcpy(shifted.data() + 1, board.data(), board.size());
  EXPECT_EQ(devicetree_match_by_compatible(shifted.data() + 1, board.size(), "acme,board"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(devicetree_get_compatible(shifted.data() + 1), nullptr);
  EXPECT_EQ(devicetree_get_compatible(nullptr), nullptr);

  // A buffer shorter than the header or than the blob's totalsize.
  const fake::guarded_bytes g(board);
  EXPECT_EQ(devicetree_match_by_compatible(g.data(), 39, "acme,board"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(devicetree_match_by_compatible(g.data(), get_be32(board, 4) - 1, "acme,board"), EFI_INVALID_PARAMETER);
}

TEST(Devicetree, DamagedBlobs) {
  const std::vector<UINT32> good = root_with_compatible(std::string("acme,board\0", 11));
  struct damaged {
    const char* name;
    bytes blob;
  };
  auto with = [&](auto change) {
    bytes b = fdt(good, kCompatibleName);
    change(b);
    return b;
  };
  const damaged cases[] = {
      {"bad magic", with([](bytes& b) { put_be32(b, 0, 0xd00dfeee); })},
      {"totalsize past the buffer", with([](bytes& b) { put_be32(b, 4, UINT32(b.size() + 4)); })},
      {"strings block past totalsize", with([](bytes& b) { put_be32(b, 0x20, UINT32(b.size()) - get_be32(b, 0x0c) + 1); })},
      {"strings offset + size wraps 32 bits", with([](bytes& b) { put_be32(b, 0x20, 0xfffffff0); })},
      {"structure offset not a cell multiple", with([](bytes& b) { put_be32(b, 0x08, 42); })},
      {"structure size not a cell multiple", with([](bytes& b) { put_be32(b, 0x24, get_be32(b, 0x24) - 2); })},
      {"structure size 0", with([](bytes& b) { put_be32(b, 0x24, 0); })},
      {"structure block runs into the strings", with([](bytes& b) { put_be32(b, 0x24, get_be32(b, 0x24) + 4); })},
      {"structure offset + size wraps 32 bits",
       with([](bytes& b) {
         put_be32(b, 0x08, 0xfffffff0);
         put_be32(b, 0x24, 0x20);
       })},
      {"value length past the structure block",
       fdt({BEGIN, 0, PROP, 0x100, 0, cells_of("acme")[0], END}, kCompatibleName)},
      {"value length near 4 GiB", fdt({BEGIN, 0, PROP, 0xfffffffd, 0, 0, END}, kCompatibleName)},
      {"value without its final NUL", fdt(root_with_compatible("acme,board!!"), kCompatibleName)},
      {"value of length 0", fdt({BEGIN, 0, PROP, 0, 0, END_NODE, END}, kCompatibleName)},
      {"property header cut by the block end", fdt({BEGIN, 0, PROP, 4, 0}, kCompatibleName)},
      {"name offset past the strings block", fdt(root_with_compatible(std::string("x\0", 2), 0x1000),
                                                 kCompatibleName)},
      {"name unterminated at the strings block end", fdt(root_with_compatible(std::string("x\0", 2)), "compatible")},
      {"other property stepping past the block", fdt({BEGIN, 0, PROP, 0x40, 11, END}, kCompatibleName + "model")},
      {"root node name not empty", fdt({BEGIN, cells_of("a")[0], END_NODE, END}, kCompatibleName)},
      {"root node name cell missing", fdt({NOP, NOP, BEGIN}, kCompatibleName)},
      {"only NOP cells", fdt({NOP, NOP, NOP, NOP}, kCompatibleName)},
      {"unknown token", fdt({BEGIN, 0, 7, END}, kCompatibleName)},
      {"END before any property", fdt({BEGIN, 0, END}, kCompatibleName)},
      {"root compatible after the first child node",
       fdt({BEGIN, 0, BEGIN, cells_of("a")[0], END_NODE, PROP, 11, 0, cells_of("acme")[0], cells_of(",boa")[0],
            cells_of("rd")[0], END_NODE, END},
           kCompatibleName)},
  };
  // The undamaged blob is found, so each case fails by its one change.
  {
    const bytes b = fdt(good, kCompatibleName);
    const fake::guarded_bytes g(b);
    EXPECT_EQ(devicetree_match_by_compatible(g.data(), b.size(), "acme,board"), EFI_SUCCESS);
  }
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.blob.size() % 4, 0u);
    const fake::guarded_bytes g(c.blob);
    EXPECT_EQ(devicetree_match_by_compatible(g.data(), c.blob.size(), "acme,board"), EFI_INVALID_PARAMETER);
  }
}

TEST(Devicetree, CompatibleAfterNopsAndOtherProperties) {
  const std::string strings = kCompatibleName + std::string("model\0", 6);
  std::vector<UINT32> cells = {NOP, BEGIN, 0, NOP, PROP, 5, 11};
  const auto model = cells_of("Acme");
  cells.insert(cells.end(), model.begin(), model.end());
  const auto tail = root_with_compatible(std::string("acme,x\0", 7));
  cells.insert(cells.end(), tail.begin() + 2, tail.end());
  const bytes b = fdt(cells, strings);
  const fake::guarded_bytes g(b);
  EXPECT_EQ(devicetree_match_by_compatible(g.data(), b.size(), "acme,x"), EFI_SUCCESS);
}

// ---- install and restore ----

class DevicetreeInstall : public ::testing::Test {
 protected:
  void SetUp() override { corvane::log_count = 0; }

  fake::Firmware fw;
  dt_install_record state = {};
  const bytes blob = dtc(kBoard);

  void* table() const { return fw.configuration_table(corvane::EFI_DTB_TABLE_GUID); }
  void install_firmware_table(void* t) {
    EFI_GUID guid = corvane::EFI_DTB_TABLE_GUID;
    ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&guid, t), EFI_SUCCESS);
  }
  EFI_STATUS install(const bytes& b) { return corvane::devicetree_install_from_memory(&state, b.data(), b.size()); }
  const UINT8* copy() const { return static_cast<const UINT8*>(PHYSICAL_ADDRESS_TO_POINTER(state.copy_address)); }
};

TEST_F(DevicetreeInstall, InstallsACopyAndRestoreRemovesIt) {
  ASSERT_EQ(install(blob), EFI_SUCCESS);
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table(), copy());
  EXPECT_NE(table(), static_cast<const void*>(blob.data()));
  EXPECT_EQ(std::memcmp(copy(), blob.data(), blob.size()), 0);
  EXPECT_EQ(state.previous_table, nullptr);
  ASSERT_EQ(fw.allocate_pages_calls().size(), 1u);
  EXPECT_EQ(fw.allocate_pages_calls()[0].memory_type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.allocate_pages_calls()[0].type, AllocateAnyPages);

  corvane::devicetree_restore(&state);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(state.copy_pages, 0u);
  EXPECT_EQ(fw.live_pages(), 0u);
  corvane::devicetree_restore(&state);  // nothing installed: nothing happens
}

TEST_F(DevicetreeInstall, PageCounts) {
  for (const auto& [size, pages] : std::vector<std::pair<size_t, UINT64>>{{5000, 2}, {8192, 2}, {8193, 3}, {1, 1}}) {
    SCOPED_TRACE(size);
    bytes b = blob;
    b.resize(size);
    ASSERT_EQ(install(b), EFI_SUCCESS);
    EXPECT_EQ(state.copy_pages, pages);
    corvane::devicetree_restore(&state);
  }
  EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(DevicetreeInstall, TwoInstallsRestoreTheFirmwaresTable) {
  static UINT8 firmware_blob[64];
  install_firmware_table(firmware_blob);

  ASSERT_EQ(install(blob), EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS first = state.copy_address;
  const UINT64 first_pages = state.copy_pages;
  bytes second = blob;
  second.resize(3 * 4096, 0x77);
  ASSERT_EQ(install(second), EFI_SUCCESS);

  // The second copy is installed, the first one given back at once, and the
  // table to put back is still the firmware's.
  EXPECT_EQ(table(), copy());
  EXPECT_EQ(state.copy_pages, 3u);
  EXPECT_FALSE(fw.pages_allocated(first, first_pages));
  EXPECT_EQ(state.previous_table, firmware_blob);

  corvane::devicetree_restore(&state);
  EXPECT_EQ(table(), firmware_blob);
  EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(DevicetreeInstall, FailedAllocationLeavesNothingToFree) {
  static UINT8 firmware_blob[64];
  install_firmware_table(firmware_blob);

  // First install fails: nothing recorded, nothing for a restore to free.
  fw.fail_allocate_pages(0);
  EXPECT_EQ(install(blob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state.copy_pages, 0u);
  EXPECT_EQ(state.copy_address, 0u);
  EXPECT_EQ(table(), firmware_blob);
  corvane::devicetree_restore(&state);
  EXPECT_TRUE(fw.free_pages_calls().empty());

  // A failing later install keeps the earlier one installed and recorded.
  ASSERT_EQ(install(blob), EFI_SUCCESS);
  const dt_install_record before = state;
  fw.fail_allocate_pages(0);
  EXPECT_EQ(install(blob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state.copy_address, before.copy_address);
  EXPECT_EQ(state.copy_pages, before.copy_pages);
  EXPECT_EQ(table(), copy());
  corvane::devicetree_restore(&state);
  EXPECT_EQ(table(), firmware_blob);
  EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(DevicetreeInstall, FixupProtocol) {
  fake::DtFixup fixup;
  fixup.install(fw);
  fixup.mark = 0xa5;

  // Success at once: called on the copy with the whole page range.
  ASSERT_EQ(install(blob), EFI_SUCCESS);
  ASSERT_EQ(fixup.calls.size(), 1u);
  EXPECT_EQ(fixup.calls[0].blob, copy());
  EXPECT_EQ(fixup.calls[0].size, state.copy_pages * 4096);
  EXPECT_EQ(fixup.calls[0].flags, 3u);
  EXPECT_EQ(copy()[state.copy_pages * 4096 - 1], 0xa5);
  corvane::devicetree_restore(&state);

  // Too small once: one regrowth to what the firmware asked for, the blob
  // carried over, the old pages freed.
  fixup.calls.clear();
  fixup.answers = {{EFI_BUFFER_TOO_SMALL, 5 * 4096 - 100}};
  ASSERT_EQ(install(blob), EFI_SUCCESS);
  ASSERT_EQ(fixup.calls.size(), 2u);
  EXPECT_EQ(state.copy_pages, 5u);
  EXPECT_EQ(fixup.calls[1].size, 5u * 4096);
  EXPECT_EQ(fixup.calls[1].blob, copy());
  EXPECT_EQ(std::memcmp(copy(), blob.data(), blob.size()), 0);
  EXPECT_EQ(table(), copy());
  corvane::devicetree_restore(&state);
  EXPECT_EQ(fw.live_pages(), 0u);

  // Too small twice: no third attempt, nothing installed, nothing kept.
  fixup.calls.clear();
  fixup.answers = {{EFI_BUFFER_TOO_SMALL, 3 * 4096}, {EFI_BUFFER_TOO_SMALL, 4 * 4096}};
  EXPECT_EQ(install(blob), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fixup.calls.size(), 2u);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(state.copy_pages, 0u);
  EXPECT_EQ(fw.live_pages(), 0u);

  // Another error is returned as it is.
  fixup.calls.clear();
  fixup.answers = {{EFI_DEVICE_ERROR, 0}};
  EXPECT_EQ(install(blob), EFI_DEVICE_ERROR);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.live_pages(), 0u);

  // The regrowth's allocation fails.
  fixup.calls.clear();
  fixup.answers = {{EFI_BUFFER_TOO_SMALL, 9 * 4096}};
  fw.fail_allocate_pages(1);
  EXPECT_EQ(install(blob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(table(), nullptr);
  EXPECT_EQ(fw.live_pages(), 0u);
}

}  // namespace
