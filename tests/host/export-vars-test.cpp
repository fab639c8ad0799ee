// The variables exported to the operating system: the "Loader" ones that
// fill the gaps a boot loader left, the stub's own, and the PCR variables
// from the main flow's measured flags. Checked in the fake firmware's
// variable store: name, vendor, attributes and exact bytes.
#include "boot/export-vars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/build-config.h"
#include "boot/log.h"
#include "boot/measured-flag.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

using bytes = std::vector<UINT8>;

// Written out here rather than taken from the code under test.
const EFI_GUID kLoader = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");
// There is no non-volatile bit, so such a variable is gone after a reset. The checks compare
// attributes for equality, so an extra bit fails them as well as a missing one.
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A string variable's bytes: UTF-16LE units, then the NUL unit.
bytes utf16(const std::u16string& s) {
  // Splitting each unit by shifts puts the low byte first whatever the host's byte order. u"1"
  // gives 31 00 and then the terminator 00 00.
  bytes b;
  for (char16_t c : s) {
    b.push_back(UINT8(c & 0xff));
    b.push_back(UINT8(c >> 8));
  }
  // The terminator is part of the stored size, so a value written without its NUL fails the
  // comparison. Even an empty string is two bytes long.
  b.insert(b.end(), {0, 0});
  return b;
}

// Widens char by char without decoding, so it is right for ASCII text only.
std::u16string ascii16(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// ---- device paths, byte by byte ---------------------------------------------------

bytes node(UINT8 type, UINT8 subtype, const bytes& data = {}) {
  // The length field counts its own four header bytes too. The PCI node with two data bytes
  // therefore states 6, stored low byte first.
  const UINT16 length = UINT16(4 + data.size());
  bytes b{type, subtype, UINT8(length & 0xff), UINT8(length >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// A walk along a path stops at this node, so it has to close every path that is meant to be well
// formed.
bytes end_node() { return {0x7f, 0xff, 0x04, 0x00}; }
bytes pci_node() { return node(1, 1, {0x00, 0x1f}); }
bytes file_node(const std::u16string& name) { return node(4, 4, utf16(name)); }

// A hard-drive node; signature type 2 is a GPT partition, 1 an MBR one.
bytes hard_drive_node(UINT8 signature_type, const EFI_GUID& signature) {
  // A whole hard-drive node is 42 bytes, of which 38 follow the header. The offsets below are
  // those within the whole node, less the 4 header bytes. The partition's start and size stay
  // zero.
  bytes data(38, 0);
  data[0] = 1;  // partition number
  // The 16 signature bytes go to data[20] to data[35], directly before the format byte at 36 and
  // the signature type at 37.
  std::memcpy(&data[24 - 4], &signature, sizeof(signature));
  data[40 - 4] = signature_type == 2 ? 2 : 1;
  data[41 - 4] = signature_type;
  return node(4, 1, data);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

constexpr EFI_GUID kPartition = efi_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
// The same GUID as kPartition in upper case. The comparison is by bytes, so lower-case digits
// would fail it.
const std::u16string kPartitionText = u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const std::u16string kImagePath = u"\\EFI\\corvane\\corvane.efi";

// These are listed in the order in which export_common_variables writes them. The loops below
// remove them between rounds, because a variable that already has a value is kept and would hide
// what the new round produces.
const std::u16string kLoaderNames[] = {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo",
                                       u"LoaderFirmwareType"};

// ---- the fixture ---------------------------------------------------------------------

class ExportVars : public ::testing::Test {
 protected:
  // The flag is a global outside the fake firmware, so a new fixture does not reset it. Clearing
  // it before and after keeps a halt in one test from reaching the next.
  void SetUp() override { corvane::asserting = false; }
  void TearDown() override { corvane::asserting = false; }

  EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &fw.loaded_image(); }

  // The image's device: a new handle whose device path is path.
  void set_device(const bytes& path) {
    // Callers pass a temporary, while the protocol is installed with a pointer to the bytes. The
    // copy in the fixture keeps them alive for the whole test. A second call reuses this buffer,
    // so an earlier handle should not be used after it.
    device_path_ = path;
    loaded_image()->DeviceHandle =
        fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, device_path_.data());
  }
  void set_file_path(const bytes& path) {
    // FilePath is a bare pointer into this member, so the bytes must stay put until the code under
    // test has read them.
    file_path_ = path;
    loaded_image()->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(file_path_.data());
  }
  // A stub booted from a GPT partition, its file path a lone file node.
  void boot_from_partition() {
    set_device(cat({pci_node(), hard_drive_node(2, kPartition), end_node()}));
    set_file_path(cat({file_node(kImagePath), end_node()}));
  }

  void expect_string(const std::u16string& name, const std::u16string& value) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const auto* v = fw.get_variable(name, kLoader);
    // A failed ASSERT returns from this helper only. That is enough to avoid reading through the
    // null pointer, and the calling test goes on with its other checks.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attributes, kVolatile);
    EXPECT_EQ(v->data, utf16(value));
  }
  bool present(const std::u16string& name) const { return fw.get_variable(name, kLoader) != nullptr; }
  // Setting a variable with size 0 deletes it. The status is dropped because the name may not be
  // there. The call goes through the service table, so a recording hook installed there sees it
  // too.
  void remove(const std::u16string& name) {
    (void)fw.runtime_services()->SetVariable(reinterpret_cast<const CHAR16*>(name.c_str()), &kLoader, 0, 0,
                                             nullptr);
  }

  template <typename F>
  void expect_assertion(F call, const std::string& expression, const std::string& file) {
    // Without this, a message from an earlier halt in the same test could satisfy the search
    // below.
    fw.clear_console();
    corvane::asserting = false;
    EXPECT_THROW(call(), fake::halted);
    const std::string text = fw.console_text_utf8();
    // The search text ends at the colon before the line number, so edits that move the assertion
    // within its source file do not break the test.
    EXPECT_NE(text.find("Assertion '" + expression + "' failed at " + file + ":"), std::string::npos) << text;
  }

  fake::Firmware fw;
  bytes device_path_;
  bytes file_path_;
};

// ---- "Loader" variables ----------------------------------------------------------------

TEST_F(ExportVars, CommonVariablesOnAFreshBoot) {
  boot_from_partition();
  corvane::export_common_variables(loaded_image());

  expect_string(u"LoaderDevicePartUUID", kPartitionText);
  expect_string(u"LoaderImageIdentifier", kImagePath);
  // The fake's revisions: 1 and 0 for the firmware, 2 and 70 for the table.
  expect_string(u"LoaderFirmwareInfo", u"Fake Firmware 1.00");
  expect_string(u"LoaderFirmwareType", u"UEFI 2.70");
  // The total catches an additional variable, which the four checks by name would not notice.
  EXPECT_EQ(fw.variable_count(), 4u);
}

TEST_F(ExportVars, RevisionsAsMajorDotMinor) {
  const struct {
    // The high 16 bits are the major number and the low 16 the minor, written in decimal with at
    // least two digits. 0x00020046 splits into 2 and 70 and gives 2.70, while 0x00020005 gives
    // 2.05.
    UINT32 revision;
    const char16_t* text;
  } cases[] = {
      {0x00010000, u"1.00"},  {0x00020046, u"2.70"}, {0x00020005, u"2.05"},
      {0x0002000a, u"2.10"},  {0x0000001e, u"0.30"}, {0x00070000, u"7.00"},
      {0x00000000, u"0.00"},
      {0x00020064, u"2.100"},  // a minor of 100 or more is written whole
      {0xffffffff, u"65535.65535"},
  };
  // A writable buffer of the test's own, since the table's vendor field is not a pointer to const.
  // It has to outlive the loop that reads it through the table.
  std::u16string vendor = u"Vendor X";
  fw.system_table()->FirmwareVendor = reinterpret_cast<CHAR16*>(vendor.data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    for (const auto& name : kLoaderNames) remove(name);
    // The firmware's own revision ends up in LoaderFirmwareInfo and the table header's in
    // LoaderFirmwareType. Giving both the same value runs each case through both texts.
    fw.system_table()->FirmwareRevision = c.revision;
    fw.system_table()->Hdr.Revision = c.revision;
    corvane::export_common_variables(loaded_image());
    expect_string(u"LoaderFirmwareInfo", u"Vendor X " + std::u16string(c.text));
    expect_string(u"LoaderFirmwareType", u"UEFI " + std::u16string(c.text));
  }

  // A firmware without a vendor text still gets its variable.
  for (const auto& name : kLoaderNames) remove(name);
  fw.system_table()->FirmwareVendor = nullptr;
  fw.system_table()->FirmwareRevision = 0x10000;
  corvane::export_common_variables(loaded_image());
  // A null vendor pointer is written as the text (null), and the revision still follows it.
  expect_string(u"LoaderFirmwareInfo", u"(null) 1.00");
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(ExportVars, LoaderVariablesSetBeforeStay) {
  boot_from_partition();
  const std::map<std::u16string, std::u16string> stub_values = {
      {u"LoaderDevicePartUUID", kPartitionText},
      {u"LoaderImageIdentifier", kImagePath},
      {u"LoaderFirmwareInfo", u"Fake Firmware 1.00"},
      {u"LoaderFirmwareType", u"UEFI 2.70"},
  };
  // Whatever a boot loader wrote, in whatever form, is its business.
  const bytes loader_value = {'o', 0, 'w', 'n'};
  // The extra bit sets a loader's variable apart from what the stub writes. Together with a value
  // that is not a proper terminated string, it shows any rewrite or tidying up.
  constexpr UINT32 loader_attributes = kVolatile | EFI_VARIABLE_NON_VOLATILE;

  // One set before at a time: it stays, each other one is filled in.
  for (const auto& preset : kLoaderNames) {
    SCOPED_TRACE(std::string(preset.begin(), preset.end()));
    // This also deletes the preset of the round before, which would otherwise count as set by a
    // loader again.
    for (const auto& name : kLoaderNames) remove(name);
    fw.set_variable(preset, kLoader, loader_attributes, loader_value);

    corvane::export_common_variables(loaded_image());
    for (const auto& name : kLoaderNames) {
      if (name == preset) {
        const auto* v = fw.get_variable(name, kLoader);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->attributes, loader_attributes);
        EXPECT_EQ(v->data, loader_value);
      } else {
        expect_string(name, stub_values.at(name));
      }
    }
  }

  // The stub's own identifiers are its own, whatever the loader wrote.
  for (const auto& name : kLoaderNames) fw.set_variable(name, kLoader, loader_attributes, loader_value);
  // With all four names taken this call has nothing to fill in, so the Stub values checked below
  // can come only from the stub's own export.
  corvane::export_common_variables(loaded_image());
  corvane::export_stub_variables(loaded_image(), 0);
  EXPECT_EQ(fw.get_variable(u"LoaderImageIdentifier", kLoader)->data, loader_value);
  EXPECT_EQ(fw.get_variable(u"LoaderDevicePartUUID", kLoader)->data, loader_value);
  expect_string(u"StubImageIdentifier", kImagePath);
  expect_string(u"StubDevicePartUUID", kPartitionText);
}

// Fails with something other than "not found" and leaves size and data alone, so the caller has
// nothing but the status to go by.
EFI_STATUS EFIAPI unreadable_get_variable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*) {
  return EFI_DEVICE_ERROR;
}

TEST_F(ExportVars, AnyFailedReadCountsAsNotSet) {
  boot_from_partition();
  // These are well-formed values that would be kept if they could be read. Only the failing read
  // explains their being replaced.
  for (const auto& name : kLoaderNames) fw.set_variable(name, kLoader, kVolatile, utf16(u"old"));
  auto* const get_variable = fw.runtime_services()->GetVariable;
  fw.runtime_services()->GetVariable = unreadable_get_variable;
  corvane::export_common_variables(loaded_image());
  // The working service must be back before the second half, which depends on a size probe that
  // succeeds and reports no data.
  fw.runtime_services()->GetVariable = get_variable;
  expect_string(u"LoaderDevicePartUUID", kPartitionText);
  expect_string(u"LoaderImageIdentifier", kImagePath);
  expect_string(u"LoaderFirmwareInfo", u"Fake Firmware 1.00");
  expect_string(u"LoaderFirmwareType", u"UEFI 2.70");

  // A variable held without data (its size probe succeeds) is no value.
  for (const auto& name : kLoaderNames) fw.set_variable(name, kLoader, kVolatile, {});
  // The fake's set_variable stores an empty value, where the SetVariable service would delete the
  // name. That is how this state can be set up at all.
  corvane::export_common_variables(loaded_image());
  expect_string(u"LoaderDevicePartUUID", kPartitionText);
  expect_string(u"LoaderImageIdentifier", kImagePath);
  expect_string(u"LoaderFirmwareInfo", u"Fake Firmware 1.00");
  expect_string(u"LoaderFirmwareType", u"UEFI 2.70");
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// Every SetVariable call by name, in order; the names in failing are refused.
std::vector<std::u16string> set_calls;
// Both vectors are globals because a firmware service is a plain function pointer with no room for
// context. They outlive a test, so each user has to set or clear them first.
std::vector<std::u16string> failing;
// Holds the fake's own service. It must be saved before the recording one is installed, as
// accepted calls are passed on through it.
EFI_STATUS(EFIAPI* fake_set_variable)(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const void*) = nullptr;
EFI_STATUS EFIAPI recording_set_variable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                         const void* data) {
  // The name is recorded before the refusal is decided, so refused writes appear in the list too.
  set_calls.emplace_back(reinterpret_cast<const char16_t*>(name));
  for (const auto& f : failing)
    if (f == set_calls.back()) return EFI_OUT_OF_RESOURCES;
  return fake_set_variable(name, guid, attributes, size, data);
}

// ---- what the image's device and path give -------------------------------------------------

TEST_F(ExportVars, NoDeviceHandleAndNoFilePath) {
  // The test rests on the fake starting out with both pointers null, so that is checked first.
  ASSERT_EQ(loaded_image()->DeviceHandle, nullptr);
  ASSERT_EQ(loaded_image()->FilePath, nullptr);
  corvane::export_common_variables(loaded_image());
  corvane::export_stub_variables(loaded_image(), 0);

  for (const char16_t* name :
       {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"StubDevicePartUUID", u"StubImageIdentifier"})
    EXPECT_FALSE(present(name)) << std::string(name, name + std::char_traits<char16_t>::length(name));
  EXPECT_TRUE(present(u"LoaderFirmwareInfo"));
  EXPECT_TRUE(present(u"LoaderFirmwareType"));
  EXPECT_TRUE(present(u"StubInfo"));
  EXPECT_TRUE(present(u"StubFeatures"));
  EXPECT_TRUE(present(u"StubProfile"));
  // Two firmware variables and three stub ones remain, as none of these five needs the image's
  // device or path.
  EXPECT_EQ(fw.variable_count(), 5u);
}

TEST_F(ExportVars, DeviceWithoutGptPartition) {
  const struct {
    const char* name;
    // In the last case the first node states a length of 0, less than its own four header bytes,
    // so a walk cannot step over it. The valid GPT node behind it must not be found.
    bytes path;
  } cases[] = {
      {"MBR partition", cat({pci_node(), hard_drive_node(1, kPartition), end_node()})},
      {"no hard-drive node", cat({pci_node(), end_node()})},
      {"malformed path before the partition",
       cat({bytes{1, 1, 0, 0}, hard_drive_node(2, kPartition), end_node()})},
  };
  set_file_path(cat({file_node(kImagePath), end_node()}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Stub names need no removal here: the image identifier is written anew in each round, and
    // the partition one must not appear in any.
    for (const auto& name : kLoaderNames) remove(name);
    set_device(c.path);
    corvane::export_common_variables(loaded_image());
    corvane::export_stub_variables(loaded_image(), 0);
    EXPECT_FALSE(present(u"LoaderDevicePartUUID"));
    EXPECT_FALSE(present(u"StubDevicePartUUID"));
    // The path still names the image.
    expect_string(u"LoaderImageIdentifier", kImagePath);
    expect_string(u"StubImageIdentifier", kImagePath);
  }

  // A device handle that carries no device path at all.
  for (const auto& name : kLoaderNames) remove(name);
  // Here the lookup of the device path itself fails, whereas in the cases above a path was found
  // but held no usable partition.
  loaded_image()->DeviceHandle = fw.new_handle();
  corvane::export_common_variables(loaded_image());
  corvane::export_stub_variables(loaded_image(), 0);
  EXPECT_FALSE(present(u"LoaderDevicePartUUID"));
  EXPECT_FALSE(present(u"StubDevicePartUUID"));
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(ExportVars, FilePathWithoutText) {
  const struct {
    const char* name;
    // The malformed case is a file node that claims length 0, which is below the size of its
    // header.
    bytes path;
  } cases[] = {
      {"conversion fails on a malformed path", cat({bytes{4, 4, 0, 0}, end_node()})},
      {"the end node alone gives no text", end_node()},
  };
  // The device stays valid throughout, so the partition variables must still be written when the
  // file path yields nothing.
  set_device(cat({hard_drive_node(2, kPartition), end_node()}));
  fake_set_variable = fw.runtime_services()->SetVariable;
  fw.runtime_services()->SetVariable = recording_set_variable;
  failing.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : kLoaderNames) remove(name);
    // This has to come after the removals. They pass through the recording service as well and
    // would look like writes to LoaderImageIdentifier.
    set_calls.clear();
    set_file_path(c.path);
    corvane::export_common_variables(loaded_image());
    corvane::export_stub_variables(loaded_image(), 0);
    // Not even a write without data, which would delete the variable.
    for (const auto& name : set_calls) {
      EXPECT_NE(name, u"LoaderImageIdentifier");
      EXPECT_NE(name, u"StubImageIdentifier");
    }
    EXPECT_FALSE(present(u"LoaderImageIdentifier"));
    EXPECT_FALSE(present(u"StubImageIdentifier"));
    expect_string(u"LoaderDevicePartUUID", kPartitionText);
    expect_string(u"StubDevicePartUUID", kPartitionText);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// ---- "Stub" variables -------------------------------------------------------------------------

TEST_F(ExportVars, StubVariablesAreAlwaysWritten) {
  boot_from_partition();
  const struct {
    // The number is written in unsigned decimal, so the largest value must not come out as -1.
    UINT32 profile;
    const char16_t* text;
  } cases[] = {
      {0, u"0"},  // also when no profile was selected
      {3, u"3"},
      {0xffffffff, u"4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // What an earlier stub of the same boot left is replaced.
    for (const char16_t* name : {u"StubInfo", u"StubFeatures", u"StubProfile", u"StubDevicePartUUID",
                                 u"StubImageIdentifier"})
      fw.set_variable(name, kLoader, kVolatile | EFI_VARIABLE_NON_VOLATILE, utf16(u"stale"));

    // The stale variables differ in value and in attributes, so the checks below pass only if both
    // were replaced.
    corvane::export_stub_variables(loaded_image(), c.profile);

    expect_string(u"StubInfo", u"corvane-stub " + ascii16(CORVANE_VERSION));
    const auto* features = fw.get_variable(u"StubFeatures", kLoader);
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(features->attributes, kVolatile);
    // A 64-bit little-endian mask with bits 0 to 10 set, that is 0x7ff. Any change to the set of
    // announced features has to be made here as well.
    EXPECT_EQ(features->data, (bytes{0xff, 0x07, 0, 0, 0, 0, 0, 0}));
    expect_string(u"StubProfile", c.text);
    expect_string(u"StubDevicePartUUID", kPartitionText);
    expect_string(u"StubImageIdentifier", kImagePath);
    // The same five names were there before the call, so the count shows that they were replaced
    // and nothing was added.
    EXPECT_EQ(fw.variable_count(), 5u);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

TEST_F(ExportVars, WritesInOrderAndGoOnAfterRefusals) {
  boot_from_partition();
  fake_set_variable = fw.runtime_services()->SetVariable;
  fw.runtime_services()->SetVariable = recording_set_variable;
  set_calls.clear();
  // The refusals hit the first write of each function and one later write of each, so stopping at
  // an error anywhere would lose names from the list below.
  failing = {u"LoaderDevicePartUUID", u"LoaderFirmwareInfo", u"StubInfo", u"StubFeatures"};

  corvane::export_common_variables(loaded_image());
  corvane::export_stub_variables(loaded_image(), 2);

  // All nine attempts are expected, the four refused ones included, with the common variables
  // first because that function is called first.
  EXPECT_EQ(set_calls, (std::vector<std::u16string>{u"LoaderDevicePartUUID", u"LoaderImageIdentifier",
                                                     u"LoaderFirmwareInfo", u"LoaderFirmwareType", u"StubInfo",
                                                     u"StubFeatures", u"StubProfile", u"StubDevicePartUUID",
                                                     u"StubImageIdentifier"}));
  for (const auto& name : failing) EXPECT_FALSE(present(name));
  expect_string(u"LoaderImageIdentifier", kImagePath);
  expect_string(u"LoaderFirmwareType", u"UEFI 2.70");
  expect_string(u"StubProfile", u"2");
  expect_string(u"StubDevicePartUUID", kPartitionText);
  expect_string(u"StubImageIdentifier", kImagePath);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(ExportVars, HaltsWithoutLoadedImage) {
  expect_assertion([] { corvane::export_common_variables(nullptr); }, "loaded_image", "src/boot/export-vars.cpp");
  // This assertion is reported from another source file than the one above, so the expected path
  // differs.
  expect_assertion([] { corvane::export_stub_variables(nullptr, 0); }, "loaded_image", "src/boot/stub.cpp");
  // The check on the pointer comes before the first write, so a halt leaves nothing behind.
  EXPECT_EQ(fw.variable_count(), 0u);
}

// ---- PCR variables ------------------------------------------------------------------------------

TEST_F(ExportVars, PcrVariablesOnlyForWhatWasWhollyMeasured) {
  // The third state beside 0 and 1. Only a flag of exactly 1 gives a variable; 0 and unknown both
  // give none.
  constexpr int U = corvane::MEASURED_UNKNOWN;
  const struct {
    const char* name;
    int sections, parameters, sysext, confext;
    // Parameters and configuration extensions share register 12, so those two can be told apart by
    // the variable's name but not by its value.
    std::map<std::u16string, std::u16string> expected;
  } cases[] = {
      {"nothing measured", U, U, U, U, {}},
      {"everything measured",
       1,
       1,
       1,
       1,
       {{u"StubPcrKernelImage", u"11"},
        {u"StubPcrKernelParameters", u"12"},
        {u"StubPcrInitRDSysExts", u"13"},
        {u"StubPcrInitRDConfExts", u"12"}}},
      {"every measurement failed", 0, 0, 0, 0, {}},
      {"sections measured, a parameter measurement failed", 1, 0, U, U, {{u"StubPcrKernelImage", u"11"}}},
      {"sections measured, no parameters", 1, U, U, U, {{u"StubPcrKernelImage", u"11"}}},
      {"only parameters", U, 1, U, U, {{u"StubPcrKernelParameters", u"12"}}},
      {"only system extensions", 0, U, 1, U, {{u"StubPcrInitRDSysExts", u"13"}}},
      {"only configuration extensions", U, 0, 0, 1, {{u"StubPcrInitRDConfExts", u"12"}}},
  };
  const std::u16string names[] = {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                                  u"StubPcrInitRDConfExts"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that expects no variable must not find one left over from the row before.
    for (const auto& name : names) remove(name);
    corvane::export_pcr_variables(c.sections, c.parameters, c.sysext, c.confext);
    for (const auto& name : names) {
      const auto it = c.expected.find(name);
      if (it == c.expected.end())
        EXPECT_FALSE(present(name)) << std::string(name.begin(), name.end());
      else
        expect_string(name, it->second);
    }
    // Besides the four names checked above, this rules out a variable under some other name.
    EXPECT_EQ(fw.variable_count(), c.expected.size());
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

}  // namespace
