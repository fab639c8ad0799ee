// The main flow's own steps: its error table, what it releases, and the entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/efivars.h"
#include "boot/hwids.h"
#include "boot/initrd.h"
#include "boot/log.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "boot/vorix.h"
#include "dtc-blob.h"
#include "efi/protocols/load-file.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "fake-measurement.h"
#include "pe-image-builder.h"

// Exercises the main boot flow against a fake firmware and checks the returned status, the logged
// text and the pool memory still in use. The image tests point the firmware's loaded-image record
// at a buffer built in memory, call corvane::run with the image handle and then search the console
// log. The other tests call the entry or a release helper directly. The fixture supplies a fresh
// firmware for each test and resets the global log counter. Image buffers are only pointed at, so
// they must outlive the call.
extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace {

using fake::facility;

// The smallest image the flow reads: a DOS header whose e_lfanew points at a
// PE header with one section.
std::vector<UINT8> make_image(bool mz = true, UINT32 e_lfanew = 0x80) {
  std::vector<UINT8> image(0x400, 0);
  if (mz) {
    image[0] = 'M';
    image[1] = 'Z';
  }
  // The offset is stored even when it is unusable, so that the flow under test meets the bad value
  // itself.
  memcpy(&image[0x3c], &e_lfanew, 4);
  // The PE header is written only where it fits, since signature, file header and magic take 0x18
  // + 2 bytes. 0x80 ends at 0x9a and is written; 0x3f fails the lower bound and 0x3f0 would end at
  // 0x40a, past the 0x400 bytes.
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

// log_count belongs to corvane, not to the fixture, so a count left by one test would spoil the
// exact counts checked in the next.
class MainFlow : public ::testing::Test {
 protected:
  void SetUp() override { corvane::log_count = 0; }
  void TearDown() override { corvane::log_count = 0; }

  std::string log() const { return fw.console_text_utf8(); }

  fake::Firmware fw;
};

TEST_F(MainFlow, MissingLoadedImageEndsTheBoot) {
  // Without the protocol on the handle the lookup itself fails, and run must pass that status on
  // unchanged.
  fake::Firmware::current().uninstall_protocol(fw.image_handle(), efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>);
  EXPECT_EQ(corvane::run(fw.image_handle()), EFI_UNSUPPORTED);
  EXPECT_NE(log().find("@run: Error getting a LoadedImageProtocol handle: Unsupported"), std::string::npos)
      << log();
  EXPECT_EQ(corvane::log_count, 1u);
}

TEST_F(MainFlow, ImageWithoutPeHeaderEndsTheBoot) {
  // Each row defeats the header lookup at another point. In the last, 0x400 - 0x10 leaves 16 bytes
  // before the image end, fewer than the 24 that signature and file header need.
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
    // Without this, a message left by an earlier case would satisfy the search below.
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
  // A null base is an assertion and not an error status; the fake firmware turns the halt into an
  // exception so that the test regains control.
  EXPECT_THROW(corvane::run(fw.image_handle()), fake::halted);
  EXPECT_NE(log().find("Assertion 'base' failed at src/boot/stub.cpp:"), std::string::npos) << log();
}

TEST_F(MainFlow, EntryKeepsTablesRunsAndPausesBeforeReturning) {
  // An image without MZ makes run fail early with a single logged message, which is what the pause
  // below is measured on.
  std::vector<UINT8> image = make_image(false);
  fw.loaded_image().ImageBase = image.data();
  // Cleared first, so that the three table pointers checked below can only have been set by the
  // entry.
  fw.clear_globals();

  EXPECT_EQ(stub_entry(fw.image_handle(), fw.system_table()), EFI_LOAD_ERROR);
  EXPECT_EQ(corvane::ST, fw.system_table());
  EXPECT_EQ(corvane::BS, fw.boot_services());
  EXPECT_EQ(corvane::RT, fw.runtime_services());
  // One message logged: a 2.5 s reading pause before returning.
  ASSERT_FALSE(fw.stalls().empty());
  // Stall counts in microseconds, and the last stall is the one looked at because the pause comes
  // right before the return.
  EXPECT_EQ(fw.stalls().back(), 2'500'000u);
  // The failed run logged a message, yet the count is back at 0: the entry resets it once the
  // pause has been made.
  EXPECT_EQ(corvane::log_count, 0u);
}

TEST_F(MainFlow, AddonListRelease) {
  // A null list is valid as long as its count is 0.
  corvane::named_addon_free_many(nullptr, 0);

  auto* list = corvane::xnew_array<corvane::addon_record>(2);
  // Each record owns two allocations, so with the array itself five blocks must be released for
  // the live count to reach 0.
  for (size_t i = 0; i < 2; i++) list[i] = {corvane::xnew_array<CHAR16>(4), corvane::xmalloc(10), 10};
  corvane::named_addon_free_many(list, 2);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  EXPECT_THROW(corvane::named_addon_free_many(nullptr, 1), fake::halted);
  EXPECT_NE(log().find("Assertion 'a || n == 0' failed"), std::string::npos) << log();
}

TEST_F(MainFlow, InitrdSlotReleaseLeavesTheImageSlots) {
  // These stand for initrds that lie inside the image. They are not pool memory, so the release
  // must neither free nor clear the two slots that point at them.
  UINT8 in_image[2][4] = {};
  corvane::iovec slots[corvane::INITRD_SLOT_COUNT] = {};
  slots[0] = {in_image[0], 4};
  slots[1] = {in_image[1], 4};
  // Slots from 2 on own their memory. Filling 2 and 9 with empty ones between them shows that a
  // null slot does not end the walk.
  slots[2] = {corvane::xmalloc(8), 8};
  slots[9] = {corvane::xmalloc(8), 8};
  corvane::initrds_free(slots);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_EQ(slots[0].iov_base, in_image[0]);
  EXPECT_EQ(slots[1].iov_len, 4u);
  // Every owned slot is reset, used or not, so no pointer to freed memory stays behind.
  for (size_t i = 2; i < corvane::INITRD_SLOT_COUNT; i++) {
    EXPECT_EQ(slots[i].iov_base, nullptr);
    EXPECT_EQ(slots[i].iov_len, 0u);
  }

  EXPECT_THROW(corvane::initrds_free(nullptr), fake::halted);
  EXPECT_NE(log().find("Assertion 'initrds' failed"), std::string::npos);
}

// ---- section location in the main flow ----------------------------------------

// A kernel image as the ".vorix" section carries it.
std::vector<UINT8> kernel_image() {
  // The result is a complete PE image that becomes the contents of a section in the outer one.
  return fake::PeImageBuilder().set_major_image_version(3).add_section(".text", std::vector<UINT8>(0x40, 0xc3)).build();
}

// Installs image as the stub's own loaded image; image_size 0 means all of it.
void load_stub_image(fake::Firmware& fw, const std::vector<UINT8>& image, size_t image_size = 0) {
  // The record keeps a pointer into the vector's buffer, so the vector must neither die nor grow
  // before run returns.
  fw.loaded_image().ImageBase = const_cast<UINT8*>(image.data());
  fw.loaded_image().ImageSize = image_size ? image_size : image.size();
}

TEST_F(MainFlow, ImageWithoutAUsableVorixSectionEndsTheBoot) {
  // Sections before the first .profile form the base set, and each .profile opens the next
  // profile, counted from 0. No profile is selected here, so a .vorix in profile 1 is not
  // considered.
  const struct {
    const char* name;
    fake::PeImageBuilder image;
    size_t cut;  // bytes of the image end that the firmware did not load
  } cases[] = {
      {"no .vorix", fake::PeImageBuilder().add_section(".osrel", "ID=test\n").add_section(".cmdline", "quiet"), 0},
      {".vorix only in profile 1",
       fake::PeImageBuilder()
           .add_section(".osrel", "ID=test\n")
           .add_section(".profile", "ID=a\n")
           .add_section(".cmdline", "a")
           .add_section(".profile", "ID=b\n")
           .add_section(".vorix", kernel_image()),
       0},
      {".vorix reaching past the loaded image",
       fake::PeImageBuilder().add_section(".osrel", "ID=test\n").add_section(".vorix", std::vector<UINT8>(0x1800, 1)),
       0x1000},
      {"empty .vorix", fake::PeImageBuilder().add_section(".vorix", std::vector<UINT8>{}, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    // SetUp runs once for the whole test, so the count has to be reset for each case.
    corvane::log_count = 0;
    const std::vector<UINT8> image = c.image.build();
    load_stub_image(fw, image, image.size() - c.cut);
    EXPECT_EQ(corvane::run(fw.image_handle()), EFI_NOT_FOUND);
    EXPECT_NE(log().find("@find_sections: Image lacks .vorix section."), std::string::npos) << log();
    // Profile 0 missing from an image is no failure of its own.
    EXPECT_EQ(log().find("per-profile"), std::string::npos) << log();
    EXPECT_EQ(corvane::log_count, 1u);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

TEST_F(MainFlow, ImageWithVorixReachesTheKernelStart) {
  const std::vector<UINT8> kernel = kernel_image();
  // The index counts every section added, .profile included: with .osrel, .profile and .vorix in
  // that order, the kernel is entry 2.
  const struct {
    const char* name;
    fake::PeImageBuilder image;
    size_t vorix_index;  // the ".vorix" entry that must be started
  } cases[] = {
      {"no profiles", fake::PeImageBuilder().add_section(".osrel", "ID=test\n").add_section(".vorix", kernel), 1},
      {".vorix only in profile 0",
       fake::PeImageBuilder()
           .add_section(".osrel", "ID=test\n")
           .add_section(".profile", "ID=a\n")
           .add_section(".vorix", kernel)
           .add_section(".profile", "ID=b\n"),
       2},
      {".vorix in the base set, profile 0 without one",
       fake::PeImageBuilder()
           .add_section(".vorix", kernel)
           .add_section(".profile", "ID=a\n")
           .add_section(".cmdline", "a"),
       0},
      {"profile 0 overrides the base set's .vorix",
       fake::PeImageBuilder()
           .add_section(".vorix", kernel)
           .add_section(".profile", "ID=a\n")
           .add_section(".vorix", kernel)
           .add_section(".profile", "ID=b\n")
           .add_section(".vorix", kernel),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    const std::vector<UINT8> image = c.image.build();
    load_stub_image(fw, image);
    // The firmware's call list grows over all cases, so each case compares with the length before
    // its own run.
    const size_t loads_before = fw.load_image_calls().size();
    // The firmware here cannot start the kernel.
    EXPECT_EQ(corvane::run(fw.image_handle()), EFI_UNSUPPORTED);
    EXPECT_EQ(log().find("@find_sections:"), std::string::npos) << log();
    // The kernel is loaded from where its section lies, not from a copy.
    ASSERT_EQ(fw.load_image_calls().size(), loads_before + 1);
    // The buffer must be the image base plus the section's address, which shows both which .vorix
    // won and that it was not copied.
    EXPECT_EQ(fw.load_image_calls().back().buffer, image.data() + c.image.section_address(c.vorix_index));
    EXPECT_EQ(fw.load_image_calls().back().size, kernel.size());
    EXPECT_EQ(fw.loaded_images(), 0u);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

TEST_F(MainFlow, ASelectedProfileTheImageLacksEndsTheBoot) {
  const std::vector<UINT8> image = fake::PeImageBuilder()
                                       .add_section(".vorix", kernel_image())
                                       .add_section(".profile", "ID=a\n")
                                       .add_section(".profile", "ID=b\n")
                                       .build();
  load_stub_image(fw, image);
  // Profiles count from 0, so @2 asks for a third one while the image has two. A profile asked for
  // by number must exist, unlike the default profile 0.
  std::u16string options = u"@2 quiet";
  fw.loaded_image().LoadOptions = options.data();
  // The size is in bytes and includes the terminator: 8 characters give (8 + 1) * 2 = 18.
  fw.loaded_image().LoadOptionsSize = UINT32((options.size() + 1) * sizeof(CHAR16));

  EXPECT_EQ(corvane::run(fw.image_handle()), EFI_NOT_FOUND);
  EXPECT_NE(log().find("@find_sections: Unable to locate embedded per-profile PE sections: Not found"),
            std::string::npos)
      << log();
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(MainFlow, ImageWhoseSectionTableLiesPastTheLoadedImageEndsTheBoot) {
  // With one section the table ends where a second header would start, so a size one byte short of
  // that leaves the only header incomplete. The image is otherwise usable, so the size alone
  // causes the failure.
  const std::vector<UINT8> image = fake::PeImageBuilder().add_section(".vorix", kernel_image()).build();
  // The firmware says it loaded less than the headers span.
  load_stub_image(fw, image, fake::PeImageBuilder::section_header_offset(1) - 1);
  EXPECT_EQ(corvane::run(fw.image_handle()), EFI_LOAD_ERROR);
  EXPECT_NE(log().find("@find_sections: Unable to locate PE section table: Load error"), std::string::npos) << log();
}

// With a TPM: the profile number, then every section of the chosen
// profile's vector in vector order (".pcrsig" left out), each as its name
// and then its bytes as loaded, then the command line; and the variables
// name the PCRs (PCR 12 only once every parameter piece, credentials
// included, was measured). Without a TPM nothing is measured and no PCR
// variable is written.
TEST_F(MainFlow, MeasuresProfileSectionsAndCommandLine) {
  const std::vector<UINT8> kernel = kernel_image();
  const fake::PeImageBuilder builder = fake::PeImageBuilder()
                                           .add_section(".pcrsig", "{}")
                                           .add_section(".osrel", "ID=test\n")
                                           .add_section(".vorix", kernel)
                                           .add_section(".uname", "6.1.0", 0x10)
                                           .add_section(".profile", "ID=a\n")
                                           .add_section(".profile", "ID=b\n")
                                           .add_section(".osrel", "ID=b\n");
  const std::vector<UINT8> image = builder.build();
  std::u16string options = u"@1 root=/dev/vda";

  // Without a TPM first: the variable store is shared by both runs.
  for (const bool tpm : {false, true}) {
    SCOPED_TRACE(tpm ? "TPM" : "no TPM");
    fake::Measurement measurement;
    if (tpm) measurement.install_tcg2();
    load_stub_image(fw, image);
    fw.loaded_image().LoadOptions = options.data();
    fw.loaded_image().LoadOptionsSize = UINT32((options.size() + 1) * sizeof(CHAR16));

    EXPECT_EQ(corvane::run(fw.image_handle()), EFI_UNSUPPORTED);  // the fake cannot start the kernel

    const auto* kernel_var = fw.get_variable(u"StubPcrKernelImage", corvane::LOADER_GUID);
    const auto* parameters_var = fw.get_variable(u"StubPcrKernelParameters", corvane::LOADER_GUID);
    if (!tpm) {
      EXPECT_TRUE(measurement.extends().empty());
      EXPECT_EQ(kernel_var, nullptr);
      EXPECT_EQ(parameters_var, nullptr);
      continue;
    }
    const auto text = [](const fake::Firmware::variable* v) {
      return v ? std::u16string(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2 - 1) : u"-";
    };
    EXPECT_EQ(text(kernel_var), u"11");
    // No credential archive was measured (the image has no volume), so the
    // parameters do not count as measured as a whole.
    EXPECT_EQ(text(parameters_var), u"-");

    struct event {
      UINT32 pcr;
      UINT32 type;
      std::u16string description;
      UINT64 size;
      const UINT8* data;  // null: not checked
    };
    const UINT8* base = image.data();
    const std::vector<event> want = {
        {12, 6, u"1", 4, nullptr},
        {11, 0x0d, u".vorix", 7, nullptr},
        {11, 0x0d, u".vorix", kernel.size(), base + builder.section_address(2)},
        {11, 0x0d, u".osrel", 7, nullptr},
        {11, 0x0d, u".osrel", 5, base + builder.section_address(6)},
        {11, 0x0d, u".uname", 7, nullptr},
        {11, 0x0d, u".uname", 0x10, base + builder.section_address(3)},
        {11, 0x0d, u".profile", 9, nullptr},
        {11, 0x0d, u".profile", 5, base + builder.section_address(5)},
        {12, 0x0d, u"root=/dev/vda", 28, nullptr},
    };
    const auto& got = measurement.extends();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].via, facility::tpm);
      EXPECT_EQ(got[i].register_index(), want[i].pcr);
      EXPECT_EQ(got[i].event_type(), want[i].type);
      EXPECT_EQ(got[i].description16(), want[i].description);
      EXPECT_EQ(got[i].data_size, want[i].size);
      if (want[i].data) EXPECT_EQ(got[i].data, UINT64(uintptr_t(want[i].data)));
    }
    EXPECT_EQ(got[0].tag_id(), 0x13aed6dbu);
  }
}

// A single generated archive is the whole initrd: it is served where it
// lies, stays valid while the kernel image runs and is freed only when its
// start returns.
TEST_F(MainFlow, ASingleGeneratedArchiveIsServedInPlaceUntilTheKernelReturns) {
  const std::vector<UINT8> image = fake::PeImageBuilder().add_section(".vorix", kernel_image()).build();
  load_stub_image(fw, image);
  fake::Volume volume;
  volume.files[u"EFI\\BOOT\\BOOTX64.EFI.extra.d\\a.cred"] = {'c', 'r', 'e', 'd'};
  fw.loaded_image().DeviceHandle = volume.install(fw);
  const std::u16string name = u"\\EFI\\BOOT\\BOOTX64.EFI";
  std::vector<UINT8> path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(4 + (name.size() + 1) * 2), 0};
  path.insert(path.end(), reinterpret_cast<const UINT8*>(name.c_str()),
              reinterpret_cast<const UINT8*>(name.c_str() + name.size() + 1));
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  fw.loaded_image().FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());

  std::string served;
  bool live_while_running = false;
  fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) {
    // What the kernel image does: find the initrd's load-file protocol by
    // its device path and read it.
    auto* remaining =
        const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&corvane::initrd_media_device_path.vendor.Header);
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid = efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>;
    EXPECT_EQ(corvane::BS->LocateDevicePath(&guid, &remaining, &handle), EFI_SUCCESS);
    EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
    EXPECT_EQ(corvane::BS->HandleProtocol(handle, &guid, reinterpret_cast<void**>(&load_file)), EFI_SUCCESS);
    UINTN size = 0;
    EXPECT_EQ(load_file->LoadFile(load_file, remaining, false, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    served.resize(size);
    EXPECT_EQ(load_file->LoadFile(load_file, remaining, false, &size, served.data()), EFI_SUCCESS);
    const auto* record = reinterpret_cast<const corvane::initrd_loader_record*>(load_file);
    live_while_running = fw.pool_allocation(record->address).has_value();
    return EFI_LOAD_ERROR;
  };

  EXPECT_EQ(corvane::run(fw.image_handle()), EFI_LOAD_ERROR);
  EXPECT_TRUE(live_while_running) << "the archive is the initrd in place";
  EXPECT_EQ(served.substr(0, 6), "070701");
  EXPECT_NE(served.find(".extra/credentials/a.cred"), std::string::npos);
  EXPECT_EQ(served.substr(served.size() - 124, 16), "0707010000000000");
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_EQ(volume.open_handles, 0u);
}

// Devicetree and splash around the kernel start: while the kernel image
// runs, the ".dtbauto" blob the hardware IDs chose is the devicetree table
// and the splash is on the screen in graphics mode; when the start returns
// the table and the console mode are put back.
TEST_F(MainFlow, DevicetreeAndSplashAroundTheKernelStart) {
  corvane::hwid_field_cache_forget();
  std::vector<UINT8> system(23, 0);
  system[0] = 1;  // manufacturer: string 1
  fake::Smbios smbios({{1, system, {"Acme"}}});
  smbios.install_table(fw);

  // The record for this machine's kind-11 ID (manufacturer, family).
  CHAR16 acme[] = u"Acme";
  const CHAR16* fields[corvane::_HWID_FIELD_MAX] = {acme};
  corvane::hwid_record record = {corvane::HWID_RECORD_DEVICETREE, corvane::hwid_compute(fields, 0x03), 0, 56};
  std::vector<UINT8> hwids(56, 0);
  std::memcpy(hwids.data(), &record, sizeof(record));
  for (char c : std::string("acme,two")) hwids.push_back(UINT8(c));
  hwids.push_back(0);

  std::vector<UINT8> splash(54 + 4, 0);  // one 24-bit pixel
  splash[0] = 'B', splash[1] = 'M', splash[2] = 58, splash[10] = 54, splash[14] = 40, splash[18] = 1, splash[22] = 1;
  splash[28] = 24, splash[54] = 0x10, splash[55] = 0x20, splash[56] = 0x30;

  const std::vector<UINT8> two = fake::dtc_blob_compatible("acme,two");
  const fake::PeImageBuilder layout = fake::PeImageBuilder()
                                          .add_section(".vorix", kernel_image())
                                          .add_section(".splash", splash)
                                          .add_section(".dtb", fake::dtc_blob_compatible("acme,fallback"))
                                          .add_section(".dtbauto", fake::dtc_blob_compatible("acme,one"))
                                          .add_section(".dtbauto", two)
                                          .add_section(".hwids", hwids);
  const std::vector<UINT8> image = layout.build();
  load_stub_image(fw, image);
  fake::Gop gop({fake::gop_mode(8, 6)}, 0, 0x80000000);
  gop.install(fw);
  fake::ConsoleControl control;
  control.install(fw);

  std::string compatible_while_running;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode_while_running = EfiConsoleControlScreenText;
  fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) {
    const void* table = fw.configuration_table(corvane::EFI_DTB_TABLE_GUID);
    const char* c = table ? corvane::devicetree_get_compatible(table) : nullptr;
    compatible_while_running = c ? c : "<none>";
    mode_while_running = control.mode;
    return EFI_LOAD_ERROR;
  };

  EXPECT_EQ(corvane::run(fw.image_handle()), EFI_LOAD_ERROR);
  EXPECT_EQ(compatible_while_running, "acme,two");
  EXPECT_EQ(mode_while_running, EfiConsoleControlScreenGraphics);
  EXPECT_EQ(gop.pixel(3, 2).Red, 0x30);  // the one pixel, centred at (3, 2)
  EXPECT_EQ(fw.configuration_table(corvane::EFI_DTB_TABLE_GUID), nullptr);
  EXPECT_EQ(control.mode, EfiConsoleControlScreenText);
  EXPECT_EQ(fw.live_pages(), 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  corvane::hwid_field_cache_forget();
}

}  // namespace
