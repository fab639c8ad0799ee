// Add-on loading over the fake firmware: which files of an add-on
// directory are loaded and in what order, what their sections supply, the
// ".uname" check, every refusal and failure with its message, the bounds of
// an add-on's own image, and the shim lock override under Secure Boot.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/addon.h"
#include "boot/device-path-util.h"
#include "boot/devicetree.h"
#include "boot/efivars.h"
#include "boot/hwids.h"
#include "boot/log.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "dtc-blob.h"
#include "efi/protocols/shim-lock.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "pe-image-builder.h"

namespace {

// Each unit is cut to its low byte, so the result is faithful only for ASCII text, such as the
// names and command lines compared here.
std::string narrow(const std::u16string& s) { return {s.begin(), s.end()}; }

// The volume's device: one PCI node (0/1f) and the end.
const std::vector<UINT8> kVolumePath = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1f, 0x7f, 0xff, 0x04, 0x00};
constexpr const char16_t* kGlobal = u"\\loader\\addons";

// Sections go in as name and bytes in the order given. The strings carry their own length, so a
// section may hold NUL bytes, as the ".uname" and devicetree cases need.
std::vector<UINT8> addon_image(const std::vector<std::pair<std::string, std::string>>& sections) {
  fake::PeImageBuilder b;
  for (const auto& [name, bytes] : sections) b.add_section(name, bytes);
  return b.build();
}

EFI_STATUS SHIM_LOCK_API shim_verify(const void*, UINT32);

// Each test gets its own firmware with one volume, and load() gathers what the add-ons supply into
// the addons member. Tests that walk a table of cases call reset() before each row, so that rows
// do not see each other's files, records or messages.
class Addons : public ::testing::Test {
 public:
  void SetUp() override {
    // The log counter and the security override are globals of the code under test and outlive the
    // fixture, so they start from a known state here.
    corvane::log_count = 0;
    corvane::reset_security_override();
    // The device path and the volume share one handle, and the loaded image's DeviceHandle names
    // it. That handle is how the loader gets from the stub's image to the add-on files.
    device = fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, const_cast<UINT8*>(kVolumePath.data()));
    volume.install(fw, device);
    fw.loaded_image().DeviceHandle = device;
    // The firmware reads the file the path names (an image of the fake's
    // own making lies in memory as in the file).
    fw.on_load_image = [this](const fake::Firmware::load_image_call& call, EFI_LOADED_IMAGE_PROTOCOL& li) {
      const std::u16string path = file_of(call.device_path_bytes);
      // The path is noted before the lookup, so a request for a file that does not exist is
      // recorded as well.
      loaded.push_back(path);
      auto it = volume.files.find(path);
      if (it == volume.files.end()) return EFI_NOT_FOUND;
      // The image base points straight at the file's bytes in the volume's map, so the file must
      // stay unchanged while its image is loaded.
      li.ImageBase = it->second.data();
      // An entry in image_sizes makes the image claim another length than its file has, which puts
      // sections out of its bounds without building a broken file.
      li.ImageSize = image_sizes.count(path) ? image_sizes[path] : it->second.size();
      return EFI_SUCCESS;
    };
  }
  // The records and the command line belong to the test once load() returns, so they are released
  // here. reset() runs this too, between the rows of a table.
  void TearDown() override {
    corvane::named_addon_free_many(addons.devicetrees, addons.n_devicetrees);
    corvane::named_addon_free_many(addons.initrds, addons.n_initrds);
    corvane::named_addon_free_many(addons.ucode, addons.n_ucode);
    corvane::free(addons.cmdline);
    corvane::log_count = 0;
    corvane::asserting = false;
    corvane::reset_security_override();
  }

  // The text of the file-path node behind the volume's path.
  static std::u16string file_of(const std::vector<UINT8>& path) {
    // The volume's path is 10 bytes with its 4-byte end node, so the node appended for the file
    // starts at offset 6, where that end node was.
    size_t offset = kVolumePath.size() - 4;
    // Without a whole 4-byte node header, or with another node type, the answer is "?". No file
    // has that name, so the load hook returns EFI_NOT_FOUND.
    if (path.size() < offset + 4 || path[offset] != MEDIA_DEVICE_PATH) return u"?";
    // The length is stored low byte first and counts the 4-byte header. A node of length 58 holds
    // (58 - 4) / 2 = 27 units: the 26 of "\loader\addons\a.addon.efi" and a NUL.
    const size_t length = path[offset + 2] | path[offset + 3] << 8;
    std::u16string text((length - 4) / 2, u'\0');
    memcpy(text.data(), &path[offset + 4], length - 4);
    // If there is no NUL, find() gives npos and the whole text is kept.
    return text.substr(0, text.find(u'\0'));
  }

  // The key must be spelled exactly as the path the loader builds, since the load hook looks files
  // up by that text. A second file of the same name replaces the first.
  void put(const std::u16string& dir, const std::u16string& name, std::vector<UINT8> image) {
    volume.files[dir + u"\\" + name] = std::move(image);
  }
  // An add-on whose ".cmdline" is its own name.
  void put_named(const std::u16string& dir, const std::u16string& name) {
    // With its name as its text, the joined command line shows which add-ons were taken and in
    // what order.
    put(dir, name, addon_image({{".cmdline", narrow(name)}}));
  }

  // Results are added to what the addons member already holds, so two calls without a reset() in
  // between model two directories read one after the other.
  EFI_STATUS load(const char16_t* dir = kGlobal, const char* uname = nullptr) {
    return corvane::load_addons(fw.image_handle(), &fw.loaded_image(), reinterpret_cast<const CHAR16*>(dir), uname,
                                &addons);
  }
  // "(null)" keeps a missing command line apart from an empty one; the tests expect both.
  std::string cmdline() const {
    return addons.cmdline ? narrow(reinterpret_cast<const char16_t*>(addons.cmdline)) : "(null)";
  }
  std::string log() const { return fw.console_text_utf8(); }
  // Clears what the usual row changes. The device handle, image_sizes, the volume's scripted
  // failures and the verifier's verdict stay, so a test that alters them between rows must put
  // them back itself.
  void reset() {
    TearDown();
    // The pointers were just freed. Left in place, they would be appended to by the next load and
    // freed again by the final TearDown.
    addons = {};
    loaded.clear();
    volume.files.clear();
    volume.directories.clear();
    fw.clear_console();
  }

  fake::Firmware fw;
  fake::Volume volume;
  EFI_HANDLE device = nullptr;
  corvane::addon_lists addons;
  std::vector<std::u16string> loaded;  // paths the firmware was asked to load
  std::map<std::u16string, size_t> image_sizes;  // ImageSize instead of the file's size
};

TEST_F(Addons, NamesLoadedAndTheirOrder) {
  // The suffix has 10 units, so these names are 245 + 10 = 255 and 246 + 10 = 256 units long, one
  // on each side of the limit.
  const std::u16string long255 = std::u16string(245, u'l') + u".addon.efi";
  const std::u16string long256 = std::u16string(246, u'l') + u".addon.efi";
  const struct {
    const char* name;
    std::vector<std::u16string> files;  // "x/" is a directory
    // Order is by unit value: 'B' (0x42) comes before 'a' (0x61). The suffix includes its leading
    // dot, so a file named just "addon.efi" does not match.
    std::string cmdline;                // the names in load order
  } cases[] = {
      {"unit order: upper case first", {u"b.addon.efi", u"a.addon.efi", u"B.addon.efi"},
       "B.addon.efi a.addon.efi b.addon.efi"},
      {"suffix without regard to case", {u"x.ADDON.EFI", u"y.Addon.Efi", u"z.efi", u"addon.efi", u"w.addon.efi.bak"},
       "x.ADDON.EFI y.Addon.Efi"},
      {"dot files and directories are left out", {u".hidden.addon.efi", u"d.addon.efi/", u"v.addon.efi"},
       "v.addon.efi"},
      {"units beyond ASCII and names of 256 units are left out silently",
       {u"\u00e9.addon.efi", long256, long255}, narrow(long255)},
      {"nothing to load", {u"readme.txt"}, "(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const std::u16string& f : c.files) {
      if (f.back() == u'/')
        volume.directories.insert(std::u16string(kGlobal) + u"\\" + f.substr(0, f.size() - 1));
      else
        put_named(kGlobal, f);
    }
    // A directory in which no file qualifies is still a success.
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(cmdline(), c.cmdline);
    // Files passed over for their name leave no message, unlike add-ons that are opened and then
    // refused.
    EXPECT_EQ(corvane::log_count, 0u) << log();
    EXPECT_EQ(fw.loaded_images(), 0u) << "every add-on is unloaded";
    EXPECT_EQ(volume.open_handles, 0u);
  }
}

TEST_F(Addons, QuietlyNothingWithoutDeviceFileSystemOrDirectory) {
  put_named(u"\\elsewhere", u"a.addon.efi");
  EXPECT_EQ(load(), EFI_SUCCESS);  // no such directory
  // This new handle has a device path but no volume, so the lookup gets as far as the device and
  // finds no file system on it.
  fw.loaded_image().DeviceHandle =
      fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, const_cast<UINT8*>(kVolumePath.data()));
  // From here on the directory asked for does exist on the volume, so the empty result can only
  // come from the missing file system or device.
  EXPECT_EQ(load(u"\\elsewhere"), EFI_SUCCESS);  // no file system
  fw.loaded_image().DeviceHandle = nullptr;
  EXPECT_EQ(load(u"\\elsewhere"), EFI_SUCCESS);  // no device
  EXPECT_EQ(cmdline(), "(null)");
  // The firmware was not even asked to load anything, which an empty command line alone would not
  // prove.
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(corvane::log_count, 0u) << log();
}

TEST_F(Addons, SectionsTakenAndCopied) {
  // A ".dtbauto" chosen for this machine (here by the firmware's own
  // devicetree, whose first "compatible" it shares) wins over ".dtb".
  const std::vector<UINT8> firmware_dtb = fake::dtc_blob_compatible("acme,a");
  EFI_GUID dtb_guid = corvane::EFI_DTB_TABLE_GUID;
  // The table points at the vector's own bytes, so firmware_dtb has to live until the last load of
  // this test.
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&dtb_guid, const_cast<UINT8*>(firmware_dtb.data())),
            EFI_SUCCESS);
  const std::vector<UINT8> auto_blob = fake::dtc_blob_compatible("acme,a");
  const std::string auto_a(auto_blob.begin(), auto_blob.end());
  // This add-on carries both kinds of devicetree but must yield one record, the ".dtbauto". The
  // next one has only a ".dtb", which is then used.
  put(kGlobal, u"a.addon.efi",
      addon_image({{".cmdline", "  one\ttwo  "}, {".dtb", "DTB-a"}, {".dtbauto", auto_a}, {".initrd", "INITRD-a"},
                   {".ucode", "UCODE-a"}}));
  put(kGlobal, u"b.addon.efi", addon_image({{".dtb", "DTB-b"}, {".ucode", "UCODE-b"}}));
  ASSERT_EQ(load(), EFI_SUCCESS);

  EXPECT_EQ(cmdline(), "one two");
  // Each record is read by its size rather than up to a NUL, because a devicetree blob contains
  // zero bytes.
  const auto records = [](const corvane::addon_record* r, size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < n; i++)
      out.emplace_back(narrow(reinterpret_cast<const char16_t*>(r[i].filename)),
                       std::string(static_cast<const char*>(r[i].data), r[i].size));
    return out;
  };
  using list = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(records(addons.devicetrees, addons.n_devicetrees), (list{{"a.addon.efi", auto_a}, {"b.addon.efi", "DTB-b"}}));
  EXPECT_EQ(records(addons.initrds, addons.n_initrds), (list{{"a.addon.efi", "INITRD-a"}}));
  EXPECT_EQ(records(addons.ucode, addons.n_ucode), (list{{"a.addon.efi", "UCODE-a"}, {"b.addon.efi", "UCODE-b"}}));
  // Copies: the images are gone once unloaded.
  EXPECT_EQ(fw.loaded_images(), 0u);
  const auto& image = volume.files[u"\\loader\\addons\\a.addon.efi"];
  // The fake's image base is the file's own storage, so a record that still pointed into the image
  // would fall inside this range.
  EXPECT_FALSE(addons.initrds[0].data >= image.data() && addons.initrds[0].data < image.data() + image.size());

  // The image's own directory adds after the global one.
  put(u"\\EFI\\img.efi.extra.d", u"c.addon.efi", addon_image({{".cmdline", "three"}, {".initrd", "INITRD-c"}}));
  // There is no reset() before this second load: the new command line and initrd must follow those
  // of the first directory.
  ASSERT_EQ(load(u"\\EFI\\img.efi.extra.d"), EFI_SUCCESS);
  EXPECT_EQ(cmdline(), "one two three");
  EXPECT_EQ(records(addons.initrds, addons.n_initrds), (list{{"a.addon.efi", "INITRD-a"}, {"c.addon.efi", "INITRD-c"}}));
  EXPECT_EQ(corvane::log_count, 0u) << log();
}

// The separating blank depends on the text gathered so far, not on the new one: "a" followed by a
// blank text gives "a ", while a blank text followed by "b" gives "b". A blank ".cmdline" alone
// leaves an empty string, not a null one.
TEST_F(Addons, CommandLinesJoin) {
  const struct {
    std::vector<std::string> texts;  // ".cmdline" of each add-on in load order ("-": none)
    std::string joined;
  } cases[] = {
      {{"a", "b"}, "a b"},
      {{"a", " \t "}, "a "},
      {{" ", "b"}, "b"},
      {{"\n"}, ""},
      {{"-", " "}, ""},
      {{"a\0hidden"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    reset();
    for (size_t i = 0; i < c.texts.size(); i++) {
      // The names run a, b and so on, so the load order is the order of the texts in the row.
      const std::u16string name = std::u16string(1, char16_t(u'a' + i)) + u".addon.efi";
      // An add-on without a command line gets an ".initrd" instead, since one with none of the
      // known sections would be refused with a message.
      if (c.texts[i] == "-")
        put(kGlobal, name, addon_image({{".initrd", "x"}}));
      else
        put(kGlobal, name, addon_image({{".cmdline", c.texts[i]}}));
    }
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(cmdline(), c.joined);
  }
}

TEST_F(Addons, UnameMustNameTheStubsRelease) {
  // The section's bytes are compared over their whole size apart from trailing NULs. "6.1" padded
  // at the end would pass, but in "6.1\0.0" more text follows the NUL and the add-on is refused.
  // The strings with NULs give their length, as a plain literal would end at the first one.
  const struct {
    const char* stub;  // null: the stub has none
    std::string addon;
    bool taken;
  } cases[] = {
      {"6.1.0", "6.1.0", true},
      {"6.1.0", std::string("6.1.0\0\0\0", 8), true},
      {"6.1.0", "6.1", true},  // a leading part of the stub's name
      {"6.1.0", "6.1.0-rc1", false},
      {"6.1.0", "6.2.0", false},
      {"6.1.0", std::string("6.1\0.0", 6), false},
      {nullptr, "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addon);
    reset();
    put(kGlobal, u"u.addon.efi", addon_image({{".uname", c.addon}, {".cmdline", "taken"}}));
    // A mismatch drops the add-on, not the load: the status stays EFI_SUCCESS and one message is
    // logged.
    ASSERT_EQ(load(kGlobal, c.stub), EFI_SUCCESS);
    EXPECT_EQ(cmdline(), c.taken ? "taken" : "(null)");
    if (!c.taken)
      EXPECT_NE(log().find("@load_addons_from_dir: .uname mismatch between u.addon.efi and boot image, ignoring"),
                std::string::npos)
          << log();
    EXPECT_EQ(corvane::log_count, c.taken ? 0u : 1u);
  }
}

TEST_F(Addons, RefusedAddonsAreSkippedWithTheirMessage) {
  // Filled with one repeated byte, the file has no "MZ" at its start and cannot be taken for a PE
  // image.
  std::vector<UINT8> not_pe(0x200, 0x5a);
  std::vector<UINT8> other_machine = fake::PeImageBuilder().set_machine(0x14c).add_section(".cmdline", "x").build();
  // A section reaching past the add-on's own image is not one of its sections.
  std::vector<UINT8> cut = addon_image({{".cmdline", "x"}});
  const struct {
    const char* name;
    std::vector<UINT8> image;
    // Run after the files are in place and just before the load; null where the image alone brings
    // about the refusal.
    std::function<void(Addons&)> setup;
    const char* message;
  } cases[] = {
      {"not a PE image", not_pe, nullptr,
       "@load_addons_from_dir: Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in r.addon.efi, "
       "ignoring: Load error"},
      {"another machine", other_machine, nullptr,
       "@load_addons_from_dir: Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in r.addon.efi, "
       "ignoring: Load error"},
      {"only a .uname", addon_image({{".uname", "6.1.0"}}), nullptr,
       "@load_addons_from_dir: Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in r.addon.efi, "
       "ignoring: Not found"},
      {"its section lies past its image", cut,
       [](Addons& t) { t.image_sizes[u"\\loader\\addons\\r.addon.efi"] = fake::PeImageBuilder::ALIGNMENT; },
       "@load_addons_from_dir: Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in r.addon.efi, "
       "ignoring: Not found"},
      {"a boot image", addon_image({{".vorix", "MZ"}, {".cmdline", "x"}}), nullptr,
       "@load_addons_from_dir: r.addon.efi is a boot image, not an addon, ignoring."},
      {"the firmware refuses it", addon_image({{".cmdline", "x"}}),
       [](Addons& t) { t.fw.install_image_verifier(false, true, EFI_ACCESS_DENIED); },
       "@load_addons_from_dir: Failed to read 'r.addon.efi' from '\\loader\\addons\\r.addon.efi', ignoring: Access denied"},
      // A refused image comes back with a handle: it is unloaded.
      {"the firmware's verification fails", addon_image({{".cmdline", "x"}}),
       [](Addons& t) { t.fw.install_image_verifier(false, true, EFI_SECURITY_VIOLATION); },
       "@load_addons_from_dir: Failed to read 'r.addon.efi' from '\\loader\\addons\\r.addon.efi', ignoring: Security "
       "violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // reset() does not touch these two, so a shortened image or a refusing verifier would
    // otherwise carry over into the next row.
    image_sizes.clear();
    fw.set_verifier_verdict(EFI_SUCCESS);
    put(kGlobal, u"r.addon.efi", c.image);
    // It sorts after "r.addon.efi", so finding its text in the command line proves that the loop
    // went on past the refused one.
    put_named(kGlobal, u"s.addon.efi");  // the next one still loads
    if (c.setup) c.setup(*this);
    EXPECT_EQ(load(kGlobal, "6.1.0"), EFI_SUCCESS);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    // The firmware's verdict holds for the next add-on too.
    const bool firmware_refuses = std::string(c.name).find("firmware") != std::string::npos;
    // The word "firmware" in a row's name selects the expectation that both add-ons are refused,
    // giving two messages and no command line. Names of other rows must not contain it.
    EXPECT_EQ(corvane::log_count, firmware_refuses ? 2u : 1u) << log();
    EXPECT_EQ(cmdline(), firmware_refuses ? "(null)" : "s.addon.efi");
    EXPECT_EQ(fw.loaded_images(), 0u);
  }
}

// HandleProtocol as a firmware that gives a just-loaded image no loaded
// image protocol: asked for it on any handle but the stub's own, it fails.
EFI_HANDLE stub_image_handle = nullptr;
// Must hold the real function before the replacement below is put into the boot services, as every
// call that is not refused goes through it.
EFI_STATUS(EFIAPI* real_handle_protocol)(EFI_HANDLE, const EFI_GUID*, void**) = nullptr;
EFI_STATUS EFIAPI handle_protocol_without_addon_image(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  if (handle != stub_image_handle && memcmp(protocol, &efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>, sizeof(EFI_GUID)) == 0)
    return EFI_UNSUPPORTED;
  return real_handle_protocol(handle, protocol, interface);
}

// Unlike a refused add-on, which is skipped with EFI_SUCCESS, these failures are handed back to
// the caller as the status of the load. Each logs one message and must leave no file handle open
// and no image loaded.
TEST_F(Addons, FailuresEndTheDirectory) {
  real_handle_protocol = corvane::BS->HandleProtocol;
  stub_image_handle = fw.image_handle();
  const struct {
    const char* name;
    std::function<void(Addons&)> setup;
    EFI_STATUS status;
    const char* message;
  } cases[] = {
      {"the volume", [](Addons& t) { t.volume.open_volume_status = EFI_MEDIA_CHANGED; }, EFI_MEDIA_CHANGED,
       "@load_addons: Unable to open root directory: Media changed"},
      {"opening the directory",
       [](Addons& t) { t.volume.failing_opens[u"\\loader\\addons"] = EFI_VOLUME_CORRUPTED; }, EFI_VOLUME_CORRUPTED,
       "@load_addons_from_dir: Failed to open addons directory '\\loader\\addons': Volume corrupt"},
      {"listing the directory", [](Addons& t) { t.volume.failing_reads.insert(u"\\loader\\addons"); },
       EFI_DEVICE_ERROR, "@load_addons_from_dir: Failed to read addons directory of loaded image: Device error"},
      {"the device has no path",
       [](Addons& t) {
         // The file system works through this handle, so the directory is listed and the failure
         // comes only when the add-on's device path is to be built.
         EFI_HANDLE bare = t.volume.install(t.fw);  // a second handle, without device path
         t.fw.loaded_image().DeviceHandle = bare;
       },
       EFI_UNSUPPORTED, "@load_addons_from_dir: Error making device path for \\loader\\addons\\a.addon.efi: Unsupported"},
      // The loaded add-on is unloaded again (the fixture's firmware
      // counts the images left).
      {"the loaded add-on has no loaded image protocol",
       [](Addons&) { corvane::BS->HandleProtocol = handle_protocol_without_addon_image; }, EFI_UNSUPPORTED,
       "@load_addons_from_dir: Failed to find protocol in a.addon.efi: Unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Undoes what an earlier row's setup may have changed, since reset() leaves all of this alone.
    volume.open_volume_status = EFI_SUCCESS;
    volume.failing_opens.clear();
    volume.failing_reads.clear();
    fw.loaded_image().DeviceHandle = device;
    // The last two rows need a file to be found, because they fail at the first add-on and not at
    // the directory.
    put_named(kGlobal, u"a.addon.efi");
    c.setup(*this);
    EXPECT_EQ(load(), c.status);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    EXPECT_EQ(corvane::log_count, 1u) << log();
    EXPECT_EQ(volume.open_handles, 0u);
    EXPECT_EQ(fw.loaded_images(), 0u);
    // The boot services table is shared by the rows, so the real function goes back after each.
    // The checks above are EXPECTs, which do not leave the loop, so a failing row still gets here.
    corvane::BS->HandleProtocol = real_handle_protocol;
  }
}

// ---- Secure Boot and the shim lock protocol ------------------------------------------

EFI_STATUS shim_answer = EFI_SUCCESS;
std::vector<std::string> shim_seen;
// Stands in for shim's verifier: it keeps a copy of the bytes it was shown, which outlasts the
// caller's buffer, and answers with the verdict of the current row.
EFI_STATUS SHIM_LOCK_API shim_verify(const void* buffer, UINT32 size) {
  shim_seen.emplace_back(static_cast<const char*>(buffer), size);
  return shim_answer;
}

TEST_F(Addons, ShimLockVerdictFirstUnderSecureBoot) {
  SHIM_LOCK_PROTOCOL shim = {shim_verify};
  fw.install(nullptr, &shim);
  fw.install_image_verifier(false, true, EFI_ACCESS_DENIED);
  // Shim is asked first, and its refusal is not final: the firmware's own verdict then decides, so
  // the third row loads. With Secure Boot off shim is not consulted and the firmware's refusal
  // stands.
  const struct {
    const char* name;
    bool secure_boot;
    EFI_STATUS shim, firmware;
    bool loaded, shim_asked;
  } cases[] = {
      {"shim accepts what the firmware refuses", true, EFI_SUCCESS, EFI_ACCESS_DENIED, true, true},
      {"both refuse", true, EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED, false, true},
      {"shim refuses, the firmware admits", true, EFI_SECURITY_VIOLATION, EFI_SUCCESS, true, true},
      {"Secure Boot off: no override", false, EFI_SUCCESS, EFI_ACCESS_DENIED, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    shim_seen.clear();
    shim_answer = c.shim;
    // The verifier was installed once before the loop; only its verdict changes from row to row.
    fw.set_verifier_verdict(c.firmware);
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 0x6, {UINT8(c.secure_boot)});
    const std::vector<UINT8> image = addon_image({{".cmdline", "verified"}});
    put(kGlobal, u"v.addon.efi", image);
    // Also EFI_SUCCESS when the add-on is refused, so the command line is what tells the two
    // outcomes apart.
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(cmdline(), c.loaded ? "verified" : "(null)");
    // The verifier read the file the firmware asked about by its path.
    ASSERT_EQ(shim_seen.size(), c.shim_asked ? 1u : 0u);
    if (c.shim_asked) EXPECT_EQ(shim_seen[0], std::string(image.begin(), image.end()));
    // The override is gone after the load.
    EXPECT_NE(fw.security2_protocol().FileAuthentication, corvane::security2_hook);
    EXPECT_EQ(fw.loaded_images(), 0u);
  }
}

// The verifier reads a file the firmware names by path alone: a file whose
// information claims more than can be loaded (the fake's pool ends at
// 1 GiB) is refused without a halt and without asking the verifier.
TEST_F(Addons, HugeAddonFileIsRefusedNotAHalt) {
  SHIM_LOCK_PROTOCOL shim = {shim_verify};
  fw.install(nullptr, &shim);
  // The list is a global, and an earlier test in the same process may have filled it.
  shim_seen.clear();
  put(kGlobal, u"huge.addon.efi", addon_image({{".cmdline", "x"}}));
  // Only the size in the file's information is changed, to 8 GiB; the file's bytes stay few. The
  // cast comes before the shift because 8 << 30 is 2^33, too big for a 32-bit int.
  volume.info_sizes[u"\\loader\\addons\\huge.addon.efi"] = UINT64(8) << 30;
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  ASSERT_EQ(corvane::make_file_device_path(device, u"\\loader\\addons\\huge.addon.efi", &path), EFI_SUCCESS);
  // No file buffer is passed, so the function has to open and read the file through the device
  // path.
  EXPECT_FALSE(corvane::verify_addon_with_shim_lock(nullptr, path, nullptr, 0));
  EXPECT_TRUE(shim_seen.empty());
  // Freed before the pool is counted below, so that an allocation still live there would be one
  // the refused read left behind.
  corvane::free(path);
  EXPECT_EQ(volume.open_handles, 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

}  // namespace
