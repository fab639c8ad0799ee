// The EFI stub's initrd loading against the fake firmware: the load-file
// provider on the initrd media path (measured), the "initrd=" files of the
// load options (not measured), the installed table, and every way either
// road can fail, with what it leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake-devices.h"
#include "fake-firmware.h"
#include "fake-measurement.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/initrd.h"
#include "vorix/efi-stub/load-options.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/tpm-measure.h"

namespace {

using fake::Firmware;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t all_ones = ~uint64_t(0);
const char* const provider_message = "EFI stub: Loaded initrd from VORIX_EFI_INITRD_MEDIA_GUID device path\r\n";
const char* const files_message = "EFI stub: Loaded initrd from command line option\r\n";

std::vector<UINT8> pattern(size_t n, UINT8 seed) {
  std::vector<UINT8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = UINT8(seed + i * 7 + (i >> 9));
  return v;
}

EFI_STATUS EFIAPI refuse_table(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

class VorixEfiInitrd : public ::testing::Test {
 protected:
  void SetUp() override {
    new_boot();
    vorix::firmware_is_64bit = 1;
    vorix::stub_log_level = 7;
    vorix::noinitrd_option = vorix::efi_nochunk_option = false;
    vorix::device_path_from_text_protocol = nullptr;
    vorix::load_option_bug_reported = vorix::load_option_workaround_reported = false;
  }

  // A fresh firmware with the boot volume on the image's device (and the
  // load options, when set, in its loaded image).
  void new_boot() {
    firmware.reset();
    firmware = std::make_unique<Firmware>();
    vorix::firmware_system_table = firmware->system_table();
    vorix::device_path_from_text_protocol = nullptr;
    boot_volume_handle = boot_volume.install(fw());
    fw().loaded_image().DeviceHandle = boot_volume_handle;
  }
  void TearDown() override {
    vorix::noinitrd_option = vorix::efi_nochunk_option = false;
    vorix::device_path_from_text_protocol = nullptr;
    vorix::firmware_system_table = nullptr;
  }

  void set_options(const std::u16string& text) {
    options = text;
    fw().loaded_image().LoadOptions = options.data();
    fw().loaded_image().LoadOptionsSize = uint32_t((options.size() + 1) * 2);
  }

  EFI_STATUS fetch(vorix::initrd_table** table, void* image = nullptr, uint64_t soft = 0x7fffffff) {
    return vorix::fetch_initrd(image ? image : &fw().loaded_image(), soft, all_ones, table);
  }

  // The table the firmware holds, its bytes, and then both released (they
  // are the kernel proper's).
  std::vector<UINT8> take_installed(vorix::initrd_table* table) {
    EXPECT_EQ(fw().configuration_table(vorix::initrd_media_guid), table);
    auto pool = fw().pool_allocation(table);
    EXPECT_TRUE(pool && pool->size == 16 && pool->type == EfiLoaderData);
    const auto* bytes = reinterpret_cast<const UINT8*>(uintptr_t(table->base));
    std::vector<UINT8> data(bytes, bytes + table->size);
    if (table->size) EXPECT_EQ(fw().boot_services()->FreePages(table->base, efi_size_to_pages(table->size)), EFI_SUCCESS);
    fw().boot_services()->InstallConfigurationTable(&vorix::initrd_media_guid, nullptr);
    fw().release_pool(table);
    return data;
  }

  std::string console() const { return fw().console_text_utf8(); }
  static std::string failure_line(EFI_STATUS status) {
    char text[80];
    snprintf(text, sizeof(text), "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n", (unsigned long long)status);
    return text;
  }

  Firmware& fw() { return *firmware; }
  const Firmware& fw() const { return *firmware; }

  fake::Volume boot_volume;
  std::unique_ptr<Firmware> firmware;
  EFI_HANDLE boot_volume_handle = nullptr;
  std::u16string options;
};

// ---- the load-file road --------------------------------------------------------

TEST_F(VorixEfiInitrd, ProviderIsReadMeasuredAndInstalled) {
  const std::vector<UINT8> data = pattern(3 * EFI_PAGE_SIZE + 5, 1);
  fake::InitrdProvider provider(data);
  provider.install(fw());
  // A provider takes precedence over "initrd=" files.
  boot_volume.files[u"other.img"] = pattern(10, 2);
  set_options(u"initrd=other.img");
  fake::Measurement tpm;
  tpm.install_tcg2();

  vorix::initrd_table* table = nullptr;
  ASSERT_EQ(fetch(&table), EFI_SUCCESS) << console();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, data.size());
  ASSERT_EQ(tpm.extends().size(), 1u);
  EXPECT_EQ(tpm.extends()[0].data, table->base);
  EXPECT_EQ(tpm.extends()[0].data_size, data.size());
  EXPECT_EQ(tpm.extends()[0].register_index(), 9u);
  EXPECT_EQ(tpm.extends()[0].tag_id(), vorix::tagged_event_rows[vorix::tagged_event_initrd].tag_id);
  EXPECT_EQ(console(), std::string(provider_message) + "EFI stub: Measured initrd data into PCR 9\r\n");
  EXPECT_TRUE(boot_volume.opened.empty());
  EXPECT_EQ(take_installed(table), data);
}

TEST_F(VorixEfiInitrd, ProviderEdgeCases) {
  // Nothing to measure with: loaded all the same, without the second line.
  {
    fake::InitrdProvider provider(pattern(100, 3));
    EFI_HANDLE handle = provider.install(fw());
    vorix::initrd_table* table = nullptr;
    ASSERT_EQ(fetch(&table), EFI_SUCCESS);
    EXPECT_EQ(console(), provider_message);
    EXPECT_EQ(take_installed(table), pattern(100, 3));
    fw().uninstall_protocol(handle, efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>);
    fw().uninstall_protocol(handle, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>);
  }
  // 0 bytes delivered: a table of size 0, nothing measured.
  {
    fw().clear_console();
    fake::Measurement tpm;
    tpm.install_tcg2();
    fake::InitrdProvider provider(pattern(EFI_PAGE_SIZE, 4));
    provider.delivered = 0;
    EFI_HANDLE handle = provider.install(fw());
    vorix::initrd_table* table = nullptr;
    ASSERT_EQ(fetch(&table), EFI_SUCCESS);
    EXPECT_EQ(console(), provider_message);
    EXPECT_TRUE(tpm.extends().empty());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 0u);
    fw().boot_services()->FreePages(table->base, 1);
    take_installed(table);
    fw().uninstall_protocol(handle, efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>);
    fw().uninstall_protocol(handle, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>);
  }
  // "noinitrd": the provider is not asked at all.
  {
    fw().clear_console();
    fake::InitrdProvider provider(pattern(10, 5));
    provider.install(fw());
    vorix::noinitrd_option = true;
    vorix::initrd_table* table = nullptr;
    EXPECT_EQ(fetch(&table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(provider.calls, 0u);
    EXPECT_EQ(console(), "");
  }
}

// Every step of the load-file road failing, and what is left: no table, no
// pages, no fallback to files (the provider's bytes would be measured,
// files are not).
TEST_F(VorixEfiInitrd, ProviderFailuresStopTheBootAndLeaveNothing) {
  const struct {
    const char* what;
    std::function<void(Firmware&, fake::InitrdProvider&)> script;
    EFI_STATUS status;
  } cases[] = {
      {"the size request succeeds", [](Firmware&, fake::InitrdProvider& p) { p.size_answer = EFI_SUCCESS; },
       EFI_LOAD_ERROR},
      {"the size request fails", [](Firmware&, fake::InitrdProvider& p) { p.size_answer = EFI_DEVICE_ERROR; },
       EFI_LOAD_ERROR},
      {"no pages", [](Firmware& f, fake::InitrdProvider&) { f.fail_allocate_pages(0, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES},
      // An allocator's "not found" is no missing provider either.
      {"no pages (not found)", [](Firmware& f, fake::InitrdProvider&) { f.fail_allocate_pages(0, EFI_NOT_FOUND); },
       EFI_OUT_OF_RESOURCES},
      // The failing read reports another size: the pages go by the size
      // they were allocated for.
      {"the read fails",
       [](Firmware&, fake::InitrdProvider& p) {
         p.load_answer = EFI_DEVICE_ERROR;
         p.delivered = 1;
       },
       EFI_LOAD_ERROR},
      {"more bytes claimed than the buffer held", [](Firmware&, fake::InitrdProvider& p) { p.delivered = 5 * EFI_PAGE_SIZE; },
       EFI_LOAD_ERROR},
      {"no pool for the table", [](Firmware& f, fake::InitrdProvider&) { f.fail_allocate_pool(0); },
       EFI_OUT_OF_RESOURCES},
      {"the table is refused",
       [](Firmware& f, fake::InitrdProvider&) { f.boot_services()->InstallConfigurationTable = refuse_table; },
       EFI_OUT_OF_RESOURCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_boot();
    Firmware& f = fw();
    fake::Volume& volume = boot_volume;
    volume.opened.clear();
    volume.files[u"other.img"] = pattern(10, 2);
    set_options(u"initrd=other.img");
    fake::InitrdProvider provider(pattern(3 * EFI_PAGE_SIZE + 1, 6));
    provider.install(f);
    c.script(f, provider);

    vorix::initrd_table* table = nullptr;
    EXPECT_EQ(vorix::fetch_initrd(&f.loaded_image(), 0x7fffffff, all_ones, &table), c.status);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(f.configuration_table(vorix::initrd_media_guid), nullptr);
    EXPECT_EQ(f.live_pages(), 0u);
    EXPECT_EQ(f.live_pool_allocations(), 0u);
    EXPECT_TRUE(volume.opened.empty()) << "no fallback to files";
    const std::string text = f.console_text_utf8();
    EXPECT_EQ(text.substr(text.size() - failure_line(c.status).size()), failure_line(c.status)) << text;
  }
}

// ---- the file road -----------------------------------------------------------------

TEST_F(VorixEfiInitrd, FilesFromTheImagesVolumeAreConcatenatedUnmeasured) {
  boot_volume.files[u"a.img"] = pattern(5000, 7);
  boot_volume.files[u"dir\\b.img"] = pattern(3, 8);
  // A firmware that parses the names as device paths: plain paths match no
  // volume, so the image's own volume serves them. Files are not measured.
  fake::Measurement tpm;
  tpm.install_tcg2();
  fake::TextToPath text_to_path;
  text_to_path.install(fw());
  set_options(u"vorix initrd=\\a.img quiet initrd=/dir/b.img");

  vorix::initrd_table* table = nullptr;
  ASSERT_EQ(fetch(&table), EFI_SUCCESS) << console();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(console(), files_message);
  EXPECT_TRUE(tpm.extends().empty());
  EXPECT_EQ(boot_volume.opened, (std::vector<std::u16string>{u"a.img", u"dir\\b.img"}));
  EXPECT_EQ(boot_volume.open_handles, 0u) << "every file and volume closed";
  std::vector<UINT8> want = pattern(5000, 7);
  const std::vector<UINT8> b = pattern(3, 8);
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(take_installed(table), want);
}

TEST_F(VorixEfiInitrd, FilesOnAVolumeThatTheNameSelects) {
  // "VOL(1)" names a second volume by its device path; the rest of the
  // name is the path on it. Without device-path-from-text support a name
  // is a plain path.
  fake::Volume second;
  const std::vector<UINT8> path = fake::vendor_hardware_path(0x30);
  EFI_HANDLE handle = fw().install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, const_cast<UINT8*>(path.data()));
  second.install(fw(), handle);
  second.files[u"\\c.img"] = pattern(700, 9);
  fake::TextToPath text_to_path;
  text_to_path.prefixes[u"VOL(1)"] = path;
  text_to_path.install(fw());
  set_options(u"initrd=VOL(1)\\c.img");

  vorix::initrd_table* table = nullptr;
  ASSERT_EQ(fetch(&table), EFI_SUCCESS) << console();
  EXPECT_EQ(second.opened, (std::vector<std::u16string>{u"\\c.img"}));
  EXPECT_TRUE(boot_volume.opened.empty());
  EXPECT_EQ(take_installed(table), pattern(700, 9));

  // A node that is no file path: a warning and the boot stops.
  fw().clear_console();
  text_to_path.node_type = MESSAGING_DEVICE_PATH;
  EXPECT_EQ(fetch(&table), EFI_LOAD_ERROR);
  EXPECT_EQ(console(), "EFI stub: WARNING: Unexpected device path node type: (3, 4)\r\n" +
                           failure_line(EFI_LOAD_ERROR));
}

TEST_F(VorixEfiInitrd, FileNamesAreCutAndAlwaysTerminated) {
  // A name of 300 units: its first 255 are the file, the rest of the word
  // is searched on.
  const std::u16string long_name(300, u'A');
  boot_volume.files[long_name.substr(0, 255)] = pattern(11, 1);
  boot_volume.files[u"b"] = pattern(13, 2);
  set_options(u"initrd=" + long_name + u"initrd=b");
  vorix::initrd_table* table = nullptr;
  ASSERT_EQ(fetch(&table), EFI_SUCCESS) << console();
  EXPECT_EQ(boot_volume.opened, (std::vector<std::u16string>{long_name.substr(0, 255), u"b"}));
  EXPECT_EQ(take_installed(table).size(), 24u);

  // A file-path node whose text fills 600 bytes without a terminating
  // unit: the name is cut to 255 units and terminated.
  fake::Volume second;
  const std::vector<UINT8> path = fake::vendor_hardware_path(0x40);
  EFI_HANDLE handle = fw().install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, const_cast<UINT8*>(path.data()));
  second.install(fw(), handle);
  const std::u16string node_text(300, u'N');
  second.files[node_text.substr(0, 255)] = pattern(17, 3);
  fake::TextToPath text_to_path;
  text_to_path.prefixes[u"V("] = path;
  const auto* units = reinterpret_cast<const UINT8*>(node_text.data());
  text_to_path.node_payload = std::vector<UINT8>(units, units + node_text.size() * 2);
  text_to_path.install(fw());
  set_options(u"initrd=V(x");
  ASSERT_EQ(fetch(&table), EFI_SUCCESS) << console();
  EXPECT_EQ(second.opened, (std::vector<std::u16string>{node_text.substr(0, 255)}));
  EXPECT_EQ(take_installed(table), pattern(17, 3));
}

TEST_F(VorixEfiInitrd, NoFileMeansNoInitrd) {
  const struct {
    const char16_t* options;
  } cases[] = {
      {u"console=ttyS0"},
      {u"quiet initrd="},  // nothing follows the name: no file
      {u"initrd= quiet"},  // an empty name names no file
      {u"initrd=empty.img"},  // only empty files
  };
  boot_volume.files[u"empty.img"] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options, c.options + std::char_traits<char16_t>::length(c.options)));
    set_options(c.options);
    vorix::initrd_table* table = nullptr;
    EXPECT_EQ(fetch(&table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(fw().configuration_table(vorix::initrd_media_guid), nullptr);
    EXPECT_EQ(console(), "");
  }
  // The handover roads have no loaded image.
  vorix::initrd_table* table = nullptr;
  EXPECT_EQ(vorix::fetch_initrd(nullptr, 0x7fffffff, all_ones, &table), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  // No file system on the image's device: reported, and no initrd.
  fw().uninstall_protocol(boot_volume_handle, efi_guid_v<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>);
  boot_volume.files[u"a.img"] = pattern(10, 1);
  set_options(u"initrd=a.img");
  EXPECT_EQ(fetch(&table), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
}

TEST_F(VorixEfiInitrd, FileFailuresReleaseEverythingLoaded) {
  const struct {
    const char* what;
    std::function<void(Firmware&, fake::Volume&)> script;
    const char* message;
    EFI_STATUS status;
  } cases[] = {
      {"a missing file", [](Firmware&, fake::Volume& v) { v.files.erase(u"b.img"); },
       "EFI stub: ERROR: Failed to open file: b.img\r\n", EFI_NOT_FOUND},
      {"file info", [](Firmware&, fake::Volume& v) { v.failing_info.insert(u"b.img"); },
       "EFI stub: ERROR: Failed to get file info\r\n", EFI_DEVICE_ERROR},
      {"a read", [](Firmware&, fake::Volume& v) { v.failing_reads.insert(u"b.img"); },
       "EFI stub: ERROR: Failed to read file\r\n", EFI_DEVICE_ERROR},
      // The second file needs more pages than the first had.
      {"the allocation", [](Firmware& f, fake::Volume&) { f.fail_allocate_pages(1, EFI_NOT_FOUND); },
       "EFI stub: ERROR: Failed to allocate memory for files\r\n", EFI_NOT_FOUND},
      {"the volume", [](Firmware&, fake::Volume& v) { v.open_volume_status = EFI_MEDIA_CHANGED; },
       "EFI stub: ERROR: Failed to open volume\r\n", EFI_MEDIA_CHANGED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_boot();
    Firmware& f = fw();
    fake::Volume volume;
    volume.files[u"a.img"] = pattern(100, 1);
    volume.files[u"b.img"] = pattern(2 * EFI_PAGE_SIZE, 2);
    f.loaded_image().DeviceHandle = volume.install(f);
    set_options(u"initrd=a.img initrd=b.img");
    c.script(f, volume);
    vorix::initrd_table* table = nullptr;
    EXPECT_EQ(vorix::fetch_initrd(&f.loaded_image(), 0x7fffffff, all_ones, &table), c.status);
    EXPECT_EQ(f.console_text_utf8(), c.message + failure_line(c.status));
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(f.live_pages(), 0u);
    EXPECT_EQ(f.live_pool_allocations(), 0u);
    EXPECT_EQ(volume.open_handles, 0u);
    EXPECT_TRUE(f.ledger_errors().empty());
  }
}

TEST_F(VorixEfiInitrd, ReadsGoInChunksAndStopWhenAReadBringsNothing) {
  boot_volume.files[u"big.img"] = pattern(3 * MiB, 1);
  set_options(u"initrd=big.img");
  for (bool nochunk : {false, true}) {
    SCOPED_TRACE(nochunk ? "nochunk" : "chunks");
    vorix::efi_nochunk_option = nochunk;
    boot_volume.read_sizes.clear();
    vorix::initrd_table* table = nullptr;
    ASSERT_EQ(fetch(&table), EFI_SUCCESS);
    const std::vector<UINTN> want = nochunk ? std::vector<UINTN>{3 * MiB} : std::vector<UINTN>{MiB, MiB, MiB};
    EXPECT_EQ(boot_volume.read_sizes, want);
    EXPECT_EQ(take_installed(table), pattern(3 * MiB, 1));
  }
  // A volume that delivers 1 KiB per read is followed to the end; one that
  // delivers nothing ends the load.
  fw().clear_console();
  boot_volume.read_limit = 1024;
  boot_volume.files[u"big.img"] = pattern(4096, 2);
  vorix::initrd_table* table = nullptr;
  ASSERT_EQ(fetch(&table), EFI_SUCCESS);
  EXPECT_EQ(take_installed(table), pattern(4096, 2));
  fw().clear_console();
  boot_volume.files[u"gap.img"] = pattern(10, 3);
  boot_volume.empty_reads.insert(u"gap.img");
  set_options(u"initrd=gap.img");
  EXPECT_EQ(fetch(&table), EFI_LOAD_ERROR);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to read file\r\n" + failure_line(EFI_LOAD_ERROR));
  EXPECT_EQ(fw().live_pages(), 0u);
}

TEST_F(VorixEfiInitrd, FilesGoBelowTheSoftLimitOrAnywhereWhenThatFails) {
  boot_volume.files[u"a.img"] = pattern(100, 1);
  set_options(u"initrd=a.img");
  fw().fail_allocate_pages(0, EFI_OUT_OF_RESOURCES);
  vorix::initrd_table* table = nullptr;
  ASSERT_EQ(fetch(&table), EFI_SUCCESS) << console();
  const auto& calls = fw().allocate_pages_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].type, AllocateMaxAddress);
  EXPECT_EQ(calls[0].address, 0x7fffffffu);
  EXPECT_EQ(calls[1].address, all_ones);
  take_installed(table);
}

}  // namespace
