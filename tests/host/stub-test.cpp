// The main flow's own steps: its error table, what it releases, and the entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/initrd.h"
#include "boot/log.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "fake-firmware.h"

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace {

// The smallest image the flow reads: a DOS header whose e_lfanew points at a
// PE header with one section.
std::vector<UINT8> make_image(bool mz = true, UINT32 e_lfanew = 0x80) {
  std::vector<UINT8> image(0x400, 0);
  if (mz) {
    image[0] = 'M';
    image[1] = 'Z';
  }
  memcpy(&image[0x3c], &e_lfanew, 4);
  if (e_lfanew >= 0x40 && e_lfanew + 0x18 + 2 <= image.size()) {
    memcpy(&image[e_lfanew], "PE\0\0", 4);
    const UINT16 machine = 0x8664, sections = 1, optional_size = 0xf0, magic = 0x20b;
    memcpy(&image[e_lfanew + 4], &machine, 2);
    memcpy(&image[e_lfanew + 6], &sections, 2);
    memcpy(&image[e_lfanew + 0x14], &optional_size, 2);
    memcpy(&image[e_lfanew + 0x18], &magic, 2);
  }
  return image;
}

class MainFlow : public ::testing::Test {
 protected:
  void SetUp() override { corvane::log_count = 0; }
  void TearDown() override { corvane::log_count = 0; }

  std::string log() const { return fw.console_text_utf8(); }

  fake::Firmware fw;
};

TEST_F(MainFlow, MissingLoadedImageEndsTheBoot) {
  fake::Firmware::current().uninstall_protocol(fw.image_handle(), efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>);
  EXPECT_EQ(corvane::run(fw.image_handle()), EFI_UNSUPPORTED);
  EXPECT_NE(log().find("@run: Error getting a LoadedImageProtocol handle: Unsupported"), std::string::npos)
      << log();
  EXPECT_EQ(corvane::log_count, 1u);
}

TEST_F(MainFlow, ImageWithoutPeHeaderEndsTheBoot) {
  const struct {
    const char* name;
    bool mz;
    UINT32 e_lfanew;
  } cases[] = {
      {"no MZ", false, 0x80},
      {"PE offset inside the DOS header", true, 0x3f},
      {"PE offset zero", true, 0},
      {"PE offset past the image", true, 0x7ffffff0},
      {"PE header cut off by the image end", true, 0x400 - 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    std::vector<UINT8> image = make_image(c.mz, c.e_lfanew);
    fw.loaded_image().ImageBase = image.data();
    fw.loaded_image().ImageSize = image.size();
    EXPECT_EQ(corvane::run(fw.image_handle()), EFI_LOAD_ERROR);
    EXPECT_NE(log().find("@find_sections: Unable to locate PE section table: Load error"), std::string::npos)
        << log();
  }
}

TEST_F(MainFlow, ImageBaseMustBeSet) {
  fw.loaded_image().ImageBase = nullptr;
  EXPECT_THROW(corvane::run(fw.image_handle()), fake::halted);
  EXPECT_NE(log().find("Assertion 'base' failed at src/boot/stub.cpp:"), std::string::npos) << log();
}

TEST_F(MainFlow, AFailedBaseSectionLookupIsReportedWithItsStatus) {
  // Section lookup is not available yet: the flow reports the lookup's status
  // and releases everything it holds.
  std::vector<UINT8> image = make_image();
  fw.loaded_image().ImageBase = image.data();
  fw.loaded_image().ImageSize = image.size();
  const EFI_STATUS r = corvane::run(fw.image_handle());
  EXPECT_TRUE(efi_is_error(r));
  EXPECT_NE(log().find("@find_sections: Unable to locate embedded base PE sections: "), std::string::npos) << log();
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(MainFlow, EntryKeepsTablesRunsAndPausesBeforeReturning) {
  std::vector<UINT8> image = make_image(false);
  fw.loaded_image().ImageBase = image.data();
  fw.clear_globals();

  EXPECT_EQ(stub_entry(fw.image_handle(), fw.system_table()), EFI_LOAD_ERROR);
  EXPECT_EQ(corvane::ST, fw.system_table());
  EXPECT_EQ(corvane::BS, fw.boot_services());
  EXPECT_EQ(corvane::RT, fw.runtime_services());
  // One message logged: a 2.5 s reading pause before returning.
  ASSERT_FALSE(fw.stalls().empty());
  EXPECT_EQ(fw.stalls().back(), 2'500'000u);
  EXPECT_EQ(corvane::log_count, 0u);
}

TEST_F(MainFlow, AddonListRelease) {
  corvane::named_addon_free_many(nullptr, 0);

  auto* list = corvane::xnew_array<corvane::addon_record>(2);
  for (size_t i = 0; i < 2; i++) list[i] = {corvane::xnew_array<CHAR16>(4), corvane::xmalloc(10), 10};
  corvane::named_addon_free_many(list, 2);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  EXPECT_THROW(corvane::named_addon_free_many(nullptr, 1), fake::halted);
  EXPECT_NE(log().find("Assertion 'a || n == 0' failed"), std::string::npos) << log();
}

TEST_F(MainFlow, InitrdSlotReleaseLeavesTheImageSlots) {
  UINT8 in_image[2][4] = {};
  corvane::iovec slots[corvane::INITRD_SLOT_COUNT] = {};
  slots[0] = {in_image[0], 4};
  slots[1] = {in_image[1], 4};
  slots[2] = {corvane::xmalloc(8), 8};
  slots[9] = {corvane::xmalloc(8), 8};
  corvane::initrds_free(slots);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_EQ(slots[0].iov_base, in_image[0]);
  EXPECT_EQ(slots[1].iov_len, 4u);
  for (size_t i = 2; i < corvane::INITRD_SLOT_COUNT; i++) {
    EXPECT_EQ(slots[i].iov_base, nullptr);
    EXPECT_EQ(slots[i].iov_len, 0u);
  }

  EXPECT_THROW(corvane::initrds_free(nullptr), fake::halted);
  EXPECT_NE(log().find("Assertion 'initrds' failed"), std::string::npos);
}

}  // namespace
