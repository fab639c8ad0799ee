// Side-file archives from drop-in directories over the fake volume: which
// names are taken and in what order, what a missing or failing volume,
// directory or file does, the measurement, and the four archives of the
// main flow with their measured flags.
#include "boot/side-files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/initrd.h"
#include "boot/log.h"
#include "boot/measured-flag.h"
#include "boot/util.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "fake-measurement.h"

namespace {

using corvane::iovec;
using corvane::MEASURED_UNKNOWN;

// One entry of an archive: name, inode, mode and content.
struct entry {
  std::string name;
  // Header fields 0 and 1 of the entry. The mode carries the file type bits together with the
  // permissions, so a test compares both at once.
  UINT32 ino, mode;
  std::string data;
  // Member-wise equality lets EXPECT_EQ compare whole vectors of entries, content included,
  // although the printed form below shows just the content's size.
  bool operator==(const entry&) const = default;
};
// Lets gtest print entries when a comparison fails. The mode is shown in octal, as in "{.extra ino
// 1 mode 40555 0 bytes}", and std::dec puts the stream back so that the size comes out in decimal.
std::ostream& operator<<(std::ostream& o, const entry& e) {
  return o << "{" << e.name << " ino " << e.ino << " mode " << std::oct << e.mode << std::dec << " " << e.data.size()
           << " bytes}";
}

// The entries before the trailer; fails the test on a malformed archive.
std::vector<entry> read_archive(const iovec& a) {
  const std::string s(static_cast<const char*>(a.iov_base), a.iov_len);
  std::vector<entry> out;
  size_t off = 0;
  // After the 6-byte magic the header holds 13 fields of 8 hexadecimal digits, 6 + 13 * 8 = 110
  // bytes in all. The lambda captures off by reference, so it reads the header of the entry the
  // loop has reached.
  auto field = [&](size_t i) { return UINT32(std::stoul(s.substr(off + 6 + 8 * i, 8), nullptr, 16)); };
  while (off + 110 <= s.size()) {
    EXPECT_EQ(s.substr(off, 6), "070701");
    // The name size counts the terminating NUL, which is why the name is cut one byte shorter
    // below.
    const UINT32 filesize = field(6), namesize = field(11);
    const std::string name = s.substr(off + 110, namesize - 1);
    // Content starts at the next multiple of four after header and name. For ".extra" at offset 0
    // the name size is 7, so 110 + 7 = 117 is rounded up to 120.
    size_t p = (off + 110 + namesize + 3) & ~size_t(3);
    if (name == "TRAILER!!!") {
      // The trailer has to end exactly at the end of the buffer, so stray bytes after it fail as
      // much as a truncated one does.
      EXPECT_EQ(p + (filesize + 3) / 4 * 4, s.size()) << "the trailer ends the archive";
      return out;
    }
    out.push_back({name, field(0), field(1), s.substr(p, filesize)});
    // Content is padded to four bytes too. One byte at p = 132 puts the next header at 136, which
    // keeps off a multiple of four.
    off = (p + filesize + 3) & ~size_t(3);
  }
  // Reached when fewer than 110 bytes remain and no trailer was seen; an empty buffer ends up here
  // at once.
  ADD_FAILURE() << "archive without trailer";
  return out;
}

// File content for the fake volume, without a terminating NUL.
std::vector<UINT8> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Unix file type bits in octal, to be combined with the permissions the archive should carry.
constexpr UINT32 DIR = 0040000, REG = 0100000;

// Fixture with a loaded image that appears to have been started from the fake volume. A test fills
// the volume, packs, and then looks at archive, measured and the console text. The members are
// public because the setup functions in the case tables reach them through a SideFiles reference,
// which protected access would not allow from a test class derived from this one.
class SideFiles : public ::testing::Test {
 public:
  void SetUp() override {
    // The message counter is a global outside the fixture, so a count left by an earlier test
    // would otherwise show up in this one.
    corvane::log_count = 0;
    device = volume.install(fw);
    fw.loaded_image().DeviceHandle = device;
    // in_dropin() spells out the directory belonging to this very path; change the two together.
    set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI");
  }
  void TearDown() override {
    // Frees whatever the last call left here. A test that stores a made-up pointer or frees the
    // archive itself must reset the slot before it ends.
    corvane::free(archive.iov_base);
    corvane::log_count = 0;
  }

  // Builds the image's device path by hand: one file path node followed by the end node. Calling
  // it again replaces the former path, which also undoes a test's change to the node bytes.
  void set_image_path(const std::u16string& name) {
    // The node length covers the 4-byte header and the UTF-16 name with its NUL. The 21 units of
    // the default path give 4 + 22 * 2 = 48. It is stored low byte first.
    const UINT16 length = UINT16(4 + (name.size() + 1) * 2);
    image_path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(length), UINT8(length >> 8)};
    const auto* units = reinterpret_cast<const UINT8*>(name.c_str());
    image_path.insert(image_path.end(), units, units + (name.size() + 1) * 2);
    image_path.insert(image_path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    // Set after the last insertion, since growing the vector may move its storage and leave an
    // earlier pointer dangling.
    fw.loaded_image().FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image_path.data());
  }

  // The image's drop-in directory, as the volume names it.
  static std::u16string in_dropin(const std::u16string& name) { return u"EFI\\BOOT\\BOOTX64.EFI.extra.d\\" + name; }

  // Packs credentials with the directory mode 0500, the file mode 0400 and PCR 12. A null dir
  // selects the image's drop-in directory. The results land in the fixture's archive and measured.
  EFI_STATUS pack_credentials(const CHAR16* dir = nullptr) {
    return corvane::pack_cpio(&fw.loaded_image(), dir, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12,
                              u"Credentials initrd", &archive, &measured);
  }

  std::string log() const { return fw.console_text_utf8(); }

  fake::Firmware fw;
  fake::Measurement measurement;
  fake::Volume volume;
  EFI_HANDLE device = nullptr;
  // Backing storage for the loaded image's FilePath, which points straight into it.
  std::vector<UINT8> image_path;
  iovec archive = {};
  // Starts out true so that a call which has to report false must really write it.
  bool measured = true;
};

TEST_F(SideFiles, NamesTakenAndTheirOrder) {
  // With the five units of ".cred" these names are 255 and 256 units long, one on each side of the
  // limit.
  const std::u16string name255 = std::u16string(250, u'n') + u".cred";
  const std::u16string name256 = std::u16string(251, u'n') + u".cred";
  const struct {
    const char* name;
    std::vector<std::u16string> files;  // in the drop-in directory; "name/" is a directory
    const char16_t* suffix;
    const char16_t* excluded;
    std::vector<std::string> packed;  // names below the target directory, in order
    std::vector<std::string> refused;  // logged by name (among the messages)
    // Exact number of log messages. It can exceed the names in refused: the last case logs five
    // refusals, and two of them are looked up by name.
    size_t messages = 0;
  } cases[] = {
      {"dot files and directories are left out; upper case sorts first",
       {u"a.cred", u"B.cred", u".hidden.cred", u"d.cred/"}, u".cred", nullptr, {"B.cred", "a.cred"}, {}},
      {"code-unit order", {u"b.cred", u"a.cred", u"B.cred", u"A.cred", u"_.cred", u"1.cred"}, u".cred", nullptr,
       {"1.cred", "A.cred", "B.cred", "_.cred", "a.cred", "b.cred"}, {}},
      {"the suffix ignores ASCII case", {u"x.CRED", u"y.Cred", u"z.credx", u"cred"}, u".cred", nullptr,
       {"x.CRED", "y.Cred"}, {}},
      {"system extensions leave configuration extensions out", {u"a.raw", u"b.confext.raw", u"c.RAW", u"d.txt"},
       u".raw", u".confext.raw", {"a.raw", "c.RAW"}, {}},
      {"configuration extensions", {u"a.raw", u"b.confext.raw", u"c.CONFEXT.RAW"}, u".confext.raw", nullptr,
       {"b.confext.raw", "c.CONFEXT.RAW"}, {}},
      {"no suffix takes every file", {u"a", u"b.txt", u".c"}, nullptr, nullptr, {"a", "b.txt"}, {}},
      {"units above 0x7f and names of 256 units are left out silently",
       {u"\u00e9.cred", u"a\u4e2d.cred", name256, name255}, u".cred", nullptr,
       {std::string(name255.begin(), name255.end())}, {}},
      {"names that are not plain are refused aloud",
       {u"ok.cred", u"a/b.cred", u"c\u0001.cred", u"d\u007f.cred", u"e..cred", u"tab\t.cred"}, u".cred", nullptr,
       {"ok.cred"}, {"a/b.cred", "e..cred"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume.files.clear();
    volume.directories.clear();
    fw.clear_console();
    // The content repeats the file's name, so an archive that pairs a name with another file's
    // data fails the comparison.
    for (const std::u16string& f : c.files) {
      if (f.back() == u'/')
        volume.directories.insert(in_dropin(f.substr(0, f.size() - 1)));
      else
        volume.files[in_dropin(f)] = bytes("content of " + std::string(f.begin(), f.end()));
    }

    ASSERT_EQ(corvane::pack_cpio(&fw.loaded_image(), nullptr, reinterpret_cast<const CHAR16*>(c.suffix),
                                 reinterpret_cast<const CHAR16*>(c.excluded), ".extra/x", 0555, 0444, 12, u"X",
                                 &archive, &measured),
              EFI_SUCCESS);
    // Both levels of the target directory get an entry of their own, with inodes 1 and 2, so files
    // count from 3.
    std::vector<entry> want = {{".extra", 1, DIR | 0555, ""}, {".extra/x", 2, DIR | 0555, ""}};
    UINT32 ino = 3;
    for (const std::string& n : c.packed) want.push_back({".extra/x/" + n, ino++, REG | 0444, "content of " + n});
    EXPECT_EQ(read_archive(archive), want);
    for (const std::string& n : c.refused)
      EXPECT_NE(log().find("Refusing side file '" + n + "': not a plain file name."), std::string::npos) << log();
    EXPECT_EQ(corvane::log_count, c.messages) << log();
    corvane::log_count = 0;
    // The archive has to go before the pool is checked for leaks, and the slot is reset so that
    // TearDown does not free it a second time.
    corvane::free(archive.iov_base);
    archive = {};
    EXPECT_EQ(volume.open_handles, 0u);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// ".dot" passes here although packing leaves dot files out: hiding them is a separate matter from
// the name being plain.
TEST_F(SideFiles, PlainNames) {
  for (const char16_t* name : {u"a.cred", u"x", u"a.b.c", u".dot"})
    EXPECT_TRUE(corvane::side_file_name_is_plain(reinterpret_cast<const CHAR16*>(name)));
  for (const char16_t* name : {u"", u"a/b", u"a\\b", u"..", u"a..b", u"\u001f", u"a\u007f", u"\ta"})
    EXPECT_FALSE(corvane::side_file_name_is_plain(reinterpret_cast<const CHAR16*>(name)));
  EXPECT_FALSE(corvane::side_file_name_is_plain(nullptr));
}

TEST_F(SideFiles, NothingToPackIsAnEmptySuccess) {
  const struct {
    const char* name;
    std::function<void(SideFiles&)> setup;
  } cases[] = {
      {"no device", [](SideFiles& t) { t.fw.loaded_image().DeviceHandle = nullptr; }},
      {"no file system",
       [](SideFiles& t) {
         // A new handle that carries a device path but no file system.
         t.fw.loaded_image().DeviceHandle =
             t.fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, t.image_path.data());
       }},
      {"no drop-in directory", [](SideFiles&) {}},
      {"the drop-in directory is empty",
       [](SideFiles& t) { t.volume.directories.insert(u"EFI\\BOOT\\BOOTX64.EFI.extra.d"); }},
      {"no matching file", [](SideFiles& t) { t.volume.files[in_dropin(u"a.raw")] = bytes("x"); }},
      {"only a hidden file and a directory",
       [](SideFiles& t) {
         // Both names end in the wanted suffix, so it is the leading dot and the directory
         // attribute that keep them out.
         t.volume.files[in_dropin(u".a.cred")] = bytes("x");
         t.volume.directories.insert(in_dropin(u"b.cred"));
       }},
      {"the image path is no file path",
       [](SideFiles& t) {
         // A file that would match is present, so the empty result comes from the path's type
         // alone.
         t.volume.files[in_dropin(u"a.cred")] = bytes("x");
         t.image_path[0] = HARDWARE_DEVICE_PATH;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume.files.clear();
    volume.directories.clear();
    // Earlier cases may have altered the path's bytes or the device handle, so both are restored
    // before setup runs.
    set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI");
    fw.loaded_image().DeviceHandle = device;
    c.setup(*this);
    // A made-up pointer and length show that an empty success really clears the slot, rather than
    // leaving it untouched.
    archive = {reinterpret_cast<void*>(uintptr_t(0x5a5a)), 77};
    measured = true;
    EXPECT_EQ(pack_credentials(), EFI_SUCCESS);
    EXPECT_EQ(archive.iov_base, nullptr);
    EXPECT_EQ(archive.iov_len, 0u);
    EXPECT_FALSE(measured);
    EXPECT_EQ(corvane::log_count, 0u) << log();
    EXPECT_EQ(volume.open_handles, 0u);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// In contrast to the empty success above, an error status must leave both the slot and the
// measured flag exactly as the caller had them.
TEST_F(SideFiles, FailuresAreReportedAndLeaveTheSlotAlone) {
  const struct {
    const char* name;
    std::function<void(SideFiles&)> setup;
    EFI_STATUS status;
    const char* message;
  } cases[] = {
      {"the volume", [](SideFiles& t) { t.volume.open_volume_status = EFI_MEDIA_CHANGED; }, EFI_MEDIA_CHANGED,
       "@pack_cpio: Unable to open root directory: Media changed"},
      {"opening the directory",
       [](SideFiles& t) { t.volume.failing_opens[u"EFI\\BOOT\\BOOTX64.EFI.extra.d"] = EFI_VOLUME_CORRUPTED; },
       EFI_VOLUME_CORRUPTED, "@pack_cpio: Failed to open extra directory of loaded image: Volume corrupt"},
      {"the drop-in path is a file",
       [](SideFiles& t) {
         // Removes a.cred first; otherwise the same path would be a file and also the parent
         // directory of another file.
         t.volume.files.clear();
         t.volume.files[u"EFI\\BOOT\\BOOTX64.EFI.extra.d"] = bytes("x");
       },
       EFI_LOAD_ERROR, "@pack_cpio: Failed to open extra directory of loaded image: Load error"},
      {"listing the directory",
       [](SideFiles& t) { t.volume.failing_reads.insert(u"EFI\\BOOT\\BOOTX64.EFI.extra.d"); }, EFI_DEVICE_ERROR,
       "@pack_cpio: Failed to read extra directory of loaded image: Device error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume.files.clear();
    // Each case starts with a file that would be packed, so an error cannot be mistaken for having
    // nothing to do.
    volume.files[in_dropin(u"a.cred")] = bytes("x");
    volume.failing_opens.clear();
    volume.failing_reads.clear();
    volume.open_volume_status = EFI_SUCCESS;
    fw.clear_console();
    corvane::log_count = 0;
    c.setup(*this);
    archive = {reinterpret_cast<void*>(uintptr_t(0x5a5a)), 77};
    measured = true;
    EXPECT_EQ(pack_credentials(), c.status);
    EXPECT_EQ(archive.iov_base, reinterpret_cast<void*>(uintptr_t(0x5a5a)));
    EXPECT_EQ(archive.iov_len, 77u);
    EXPECT_TRUE(measured);
    EXPECT_NE(log().find(c.message), std::string::npos) << log();
    EXPECT_EQ(corvane::log_count, 1u);
    EXPECT_EQ(volume.open_handles, 0u);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
  // The slot still holds the made-up pointer, which TearDown would hand to free().
  archive = {};
}

TEST_F(SideFiles, UnreadableFilesAreSkippedAndInodesStayConsecutive) {
  volume.files[in_dropin(u"a.cred")] = bytes("A");
  volume.files[in_dropin(u"b.cred")] = bytes("B");
  volume.files[in_dropin(u"c.cred")] = bytes("C");
  volume.files[in_dropin(u"d.cred")] = bytes("D");
  volume.failing_reads.insert(in_dropin(u"b.cred"));
  // A file whose information claims more than the firmware can give (the
  // fake's pool ends at 1 GiB) is a failed read like any other, not a halt.
  volume.info_sizes[in_dropin(u"d.cred")] = UINT64(8) << 30;
  ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
  // c.cred gets inode 4, directly after a.cred: the skipped b.cred uses up no number.
  EXPECT_EQ(read_archive(archive), (std::vector<entry>{{".extra", 1, DIR | 0555, ""},
                                                       {".extra/credentials", 2, DIR | 0500, ""},
                                                       {".extra/credentials/a.cred", 3, REG | 0400, "A"},
                                                       {".extra/credentials/c.cred", 4, REG | 0400, "C"}}));
  EXPECT_NE(log().find("@pack_cpio: Failed to read b.cred, ignoring: Device error"), std::string::npos) << log();
  EXPECT_NE(log().find("@pack_cpio: Failed to read d.cred, ignoring: Out of resources"), std::string::npos) << log();
  EXPECT_EQ(corvane::log_count, 2u);
}

TEST_F(SideFiles, ArchiveIsMeasuredAsOneEvent) {
  volume.files[in_dropin(u"a.cred")] = bytes("secret");
  // The pass without a TPM has to come first, because the protocol stays installed once it has
  // been added.
  for (const bool tpm : {false, true}) {
    SCOPED_TRACE(tpm ? "TPM" : "no TPM");
    if (tpm) measurement.install_tcg2();
    corvane::free(archive.iov_base);
    ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
    EXPECT_EQ(measured, tpm);
    if (!tpm) {
      EXPECT_TRUE(measurement.extends().empty());
      continue;
    }
    // The first pass recorded nothing, so this single event belongs to the call just made.
    ASSERT_EQ(measurement.extends().size(), 1u);
    const fake::extend_call& e = measurement.extends()[0];
    EXPECT_EQ(e.register_index(), 12u);
    EXPECT_EQ(e.event_type(), 0x0du);  // EV_IPL
    EXPECT_EQ(e.description16(), u"Credentials initrd");
    // The event covers the very buffer that is handed out, over its full length, and not a copy or
    // the separate files.
    EXPECT_EQ(e.data, UINT64(uintptr_t(archive.iov_base)));
    EXPECT_EQ(e.data_size, archive.iov_len);
  }

  // A failed measurement is reported; the archive is still handed out.
  measurement.on_extend = [](const fake::extend_call&) { return EFI_DEVICE_ERROR; };
  corvane::free(archive.iov_base);
  archive = {};
  // Set back to true so that the false expected after the failed measurement must come from this
  // call.
  measured = true;
  ASSERT_EQ(pack_credentials(), EFI_SUCCESS);
  EXPECT_NE(archive.iov_base, nullptr);
  EXPECT_FALSE(measured);
  EXPECT_NE(log().find("@pack_cpio: Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: "
                       "Device error"),
            std::string::npos)
      << log();
}

// ---- the main flow's four archives --------------------------------------------------

TEST_F(SideFiles, FourArchivesGoToTheirSlotsWithTheirFlags) {
  measurement.install_tcg2();
  volume.files[in_dropin(u"a.cred")] = bytes("cred");
  volume.files[in_dropin(u"s.raw")] = bytes("sysext");
  // This name ends in ".raw" as well, so it would turn up in the system extension archive if the
  // exclusion were lost.
  volume.files[in_dropin(u"c.confext.raw")] = bytes("confext");
  volume.files[in_dropin(u"unrelated.txt")] = bytes("-");
  volume.files[u"loader\\credentials\\g.cred"] = bytes("global");
  archive = {};

  // Zeroed, so that slots the call does not fill can be recognised by their null base.
  iovec slots[corvane::INITRD_SLOT_COUNT] = {};
  int parameters = MEASURED_UNKNOWN, sysext = MEASURED_UNKNOWN, confext = MEASURED_UNKNOWN;
  corvane::generate_sidecar_initrds(&fw.loaded_image(), slots, &parameters, &sysext, &confext);
  EXPECT_EQ(parameters, 1);
  EXPECT_EQ(sysext, 1);
  EXPECT_EQ(confext, 1);
  const struct {
    size_t slot;
    std::vector<entry> entries;
  } want[] = {
      {2,
       {{".extra", 1, DIR | 0555, ""},
        {".extra/credentials", 2, DIR | 0500, ""},
        {".extra/credentials/a.cred", 3, REG | 0400, "cred"}}},
      {3,
       {{".extra", 1, DIR | 0555, ""},
        {".extra/global_credentials", 2, DIR | 0500, ""},
        {".extra/global_credentials/g.cred", 3, REG | 0400, "global"}}},
      {4,
       {{".extra", 1, DIR | 0555, ""},
        {".extra/sysext", 2, DIR | 0555, ""},
        {".extra/sysext/s.raw", 3, REG | 0444, "sysext"}}},
      {5,
       {{".extra", 1, DIR | 0555, ""},
        {".extra/confext", 2, DIR | 0555, ""},
        {".extra/confext/c.confext.raw", 3, REG | 0444, "confext"}}},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.slot);
    EXPECT_EQ(read_archive(slots[w.slot]), w.entries);
  }
  // Together with slots 2 to 5 checked above, this covers indexes 0 to 9.
  for (size_t i : {0, 1, 6, 7, 8, 9}) EXPECT_EQ(slots[i].iov_base, nullptr) << i;

  // Measured in slot order: PCR 12, 12, 13, 12.
  std::vector<std::pair<UINT32, std::u16string>> events;
  for (const auto& e : measurement.extends()) events.emplace_back(e.register_index(), e.description16());
  EXPECT_EQ(events, (std::vector<std::pair<UINT32, std::u16string>>{{12, u"Credentials initrd"},
                                                                    {12, u"Global credentials initrd"},
                                                                    {13, u"System extension initrd"},
                                                                    {12, u"Configuration extension initrd"}}));
  corvane::initrds_free(slots);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(SideFiles, FlagsWithoutSideFilesAndAfterFailures) {
  measurement.install_tcg2();
  const struct {
    const char* name;
    std::function<void(SideFiles&)> setup;
    // The parameters flag is shared by both credential archives. Starting from 1, missing drop-in
    // credentials turn it to 0, and measured global credentials do not raise it again. Starting
    // from unknown, two measured archives give 1.
    int parameters_before;
    int parameters, sysext, confext;
  } cases[] = {
      // Nothing packed counts as not measured: the flags turn false.
      {"no side files", [](SideFiles&) {}, 1, 0, 0, 0},
      {"only global credentials",
       [](SideFiles& t) { t.volume.files[u"loader\\credentials\\g.cred"] = bytes("g"); }, 1, 0, 0, 0},
      {"credentials on an unmeasured flag",
       [](SideFiles& t) {
         t.volume.files[in_dropin(u"a.cred")] = bytes("a");
         t.volume.files[u"loader\\credentials\\g.cred"] = bytes("g");
       },
       MEASURED_UNKNOWN, 1, 0, 0},
      // Failing calls leave every flag as it was.
      {"the volume fails", [](SideFiles& t) { t.volume.open_volume_status = EFI_DEVICE_ERROR; }, 1, 1,
       MEASURED_UNKNOWN, MEASURED_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume.files.clear();
    // Undoes the failure a case may have set, before the next setup runs.
    volume.open_volume_status = EFI_SUCCESS;
    c.setup(*this);
    iovec slots[corvane::INITRD_SLOT_COUNT] = {};
    int parameters = c.parameters_before, sysext = MEASURED_UNKNOWN, confext = MEASURED_UNKNOWN;
    corvane::generate_sidecar_initrds(&fw.loaded_image(), slots, &parameters, &sysext, &confext);
    EXPECT_EQ(parameters, c.parameters);
    EXPECT_EQ(sysext, c.sysext);
    EXPECT_EQ(confext, c.confext);
    corvane::initrds_free(slots);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
  archive = {};
}

}  // namespace
