// The security override for image loads: installation and removal, what
// the hooks decide themselves and what they hand to the firmware, the
// kernel's validator, and the add-on validator with the shim lock protocol.
#include "boot/secure-boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/file-util.h"
#include "boot/log.h"
#include "boot/util.h"
#include "boot/vorix.h"
#include "efi/protocols/shim-lock.h"
#include "efi/protocols/simple-file-system.h"
#include "fake-devices.h"
#include "fake-firmware.h"

namespace {

using corvane::hook_security_protocols;
using corvane::unhook_security_protocols;

// Serves as a validator that is not null; the installation tests check the protocol entries and
// the assertions, not its verdict.
bool accept_all(const void*, const EFI_DEVICE_PATH_PROTOCOL*, const void*, size_t) { return true; }

// The sentinels are recognised by address alone: finding one still in a protocol's entry shows
// that nothing has written there.
EFI_STATUS EFIAPI sentinel_security(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_ABORTED;
}
EFI_STATUS EFIAPI sentinel_security2(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN,
                                     BOOLEAN) {
  return EFI_ABORTED;
}

// ---- installation and removal --------------------------------------------------------

TEST(SecurityOverrideInstallation, HooksWhateverProtocolsExistAndRestoresOnlyThose) {
  const struct {
    bool security;
    bool security2;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("security ") + (c.security ? "present" : "absent") + ", security2 " +
                 (c.security2 ? "present" : "absent"));
    fake::Firmware fw;
    fw.install_image_verifier(c.security, c.security2, EFI_SUCCESS);
    // An interface that is not installed is not the firmware's: whatever
    // it holds must survive both steps.
    if (!c.security) fw.security_protocol().FileAuthenticationState = sentinel_security;
    if (!c.security2) fw.security2_protocol().FileAuthentication = sentinel_security2;
    // Taken after the sentinels are placed, so each value is either the firmware's own function or
    // a sentinel, and the same comparisons serve present and absent protocols.
    const auto before = fw.security_protocol().FileAuthenticationState;
    const auto before2 = fw.security2_protocol().FileAuthentication;

    hook_security_protocols(accept_all, nullptr);
    // A present protocol must now point to the hook, while an absent one must still hold its
    // sentinel.
    EXPECT_EQ(fw.security_protocol().FileAuthenticationState, c.security ? corvane::security_hook : before);
    EXPECT_EQ(fw.security2_protocol().FileAuthentication, c.security2 ? corvane::security2_hook : before2);

    unhook_security_protocols();
    EXPECT_EQ(fw.security_protocol().FileAuthenticationState, before);
    EXPECT_EQ(fw.security2_protocol().FileAuthentication, before2);
  }
}

TEST(SecurityOverrideInstallation, RemovalWithoutInstallationRewritesOnlySavedEntries) {
  fake::Firmware fw;
  // Only the Security protocol is installed. The handle is kept because the protocol is removed
  // from it further down.
  const EFI_HANDLE verifier = fw.install_image_verifier(true, false, EFI_SUCCESS);
  const auto firmware_security = fw.security_protocol().FileAuthenticationState;

  // An installation that found only the Security protocol, then its removal.
  hook_security_protocols(accept_all, nullptr);
  unhook_security_protocols();

  // Removal again, with nothing installed: the saved Security entry is
  // written back, the Security2 entry (never saved) is left as it is.
  fw.security_protocol().FileAuthenticationState = sentinel_security;
  // Both entries are overwritten before the second removal, so whatever it writes becomes visible:
  // the Security entry changes back, the Security2 entry keeps its sentinel.
  fw.security2_protocol().FileAuthentication = sentinel_security2;
  unhook_security_protocols();
  EXPECT_EQ(fw.security_protocol().FileAuthenticationState, firmware_security);
  EXPECT_EQ(fw.security2_protocol().FileAuthentication, sentinel_security2);

  // A later installation that finds no protocol forgets what the earlier
  // one saved: its removal writes nothing.
  fw.uninstall_protocol(verifier, efi_guid_v<EFI_SECURITY_ARCH_PROTOCOL>);
  // The interface structure can still be reached through fw, but a protocol lookup no longer finds
  // it. Had the earlier saved entry survived this call, the next removal would put the firmware's
  // function over the sentinel.
  hook_security_protocols(accept_all, nullptr);
  fw.security_protocol().FileAuthenticationState = sentinel_security;
  unhook_security_protocols();
  EXPECT_EQ(fw.security_protocol().FileAuthenticationState, sentinel_security);
}

TEST(SecurityOverrideInstallation, HooksAssertTheirInstallation) {
  fake::Firmware fw;
  // The row order matters: the first two rows need a firmware without the protocols, and once
  // installed for the third row they stay. The hooks are called directly, since without a protocol
  // no table entry leads to them.
  const struct {
    const char* name;
    bool protocols;
    corvane::security_validator_t validator;
    bool second;
    const char* assertion;
  } cases[] = {
      {"Security hook, no protocol found", false, accept_all, false, "Assertion 'security_override.security' failed"},
      {"Security2 hook, no protocol found", false, accept_all, true, "Assertion 'security_override.security2' failed"},
      {"Security hook, no validator", true, nullptr, false, "Assertion 'security_override.validator' failed"},
      {"Security2 hook, no validator", true, nullptr, true, "Assertion 'security_override.validator' failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null entry means the protocols are not installed yet. The third row installs them; the
    // fourth finds the entry filled and does not install them twice.
    if (c.protocols && !fw.security_protocol().FileAuthenticationState)
      fw.install_image_verifier(true, true, EFI_SUCCESS);
    fw.clear_console();
    // The halt leaves the assertion code by an exception, so its flag stays set. Without this
    // reset the next row would be reported as a nested failure and the expected text would be
    // missing.
    corvane::asserting = false;
    hook_security_protocols(c.validator, nullptr);
    if (c.second)
      EXPECT_THROW(corvane::security2_hook(&fw.security2_protocol(), nullptr, nullptr, 0, 0), fake::halted);
    else
      EXPECT_THROW(corvane::security_hook(&fw.security_protocol(), 0, nullptr), fake::halted);
    // Also needed after the throw, so that each row starts with the firmware's own entries in
    // place.
    unhook_security_protocols();
    const std::string text = fw.console_text_utf8();
    EXPECT_NE(text.find(c.assertion), std::string::npos) << text;
    EXPECT_NE(text.find("src/boot/secure-boot.cpp:"), std::string::npos) << text;
  }
  // This test has no fixture that clears the global count.
  corvane::log_count = 0;
}

// ---- what the hooks decide ---------------------------------------------------------------

class SecurityHooks : public ::testing::Test {
 protected:
  // The firmware refuses by default, so a success in these tests can only come from the validator.
  // The verifier has to be installed before the hooks, because hooking saves the functions it
  // finds at that moment.
  void SetUp() override {
    fw.install_image_verifier(true, true, EFI_SECURITY_VIOLATION);
    // The context holds pointers into the fixture's kernel and path members, so neither may be
    // reallocated or moved while the hooks are installed.
    context = {kernel.data(), kernel.size(), &path.vendor.Header};
    hook_security_protocols(corvane::validate_payload, &context);
  }
  // TearDown runs before the members are destroyed, so the entries are restored while the firmware
  // and the context still exist.
  void TearDown() override { unhook_security_protocols(); }

  fake::Firmware fw;
  std::vector<UINT8> kernel = std::vector<UINT8>(256, 0x4d);
  // The same length and bytes as the kernel, so only the address tells the two apart.
  std::vector<UINT8> other_buffer = std::vector<UINT8>(256, 0x4d);
  corvane::vendor_media_device_path path = corvane::kernel_source_device_path();
  // Byte for byte the same path, somewhere else.
  corvane::vendor_media_device_path same_path_elsewhere = corvane::kernel_source_device_path();
  corvane::kernel_validation_context context = {};
};

// The kernel is recognised by identity, not by content: the path pointer must be the one in the
// context, and a buffer, if given, must match in both address and size. Everything else goes to
// the firmware's function, whose answer is returned.
TEST_F(SecurityHooks, Security2AcceptsExactlyTheKernelElseAsksTheFirmware) {
  const EFI_DEVICE_PATH_PROTOCOL* kernel_path = &path.vendor.Header;
  const EFI_DEVICE_PATH_PROTOCOL* elsewhere = &same_path_elsewhere.vendor.Header;
  // The near misses change one property at a time. For example, the row inside the kernel buffer
  // starts one byte in with 255 bytes, so it ends where the kernel ends, and still has to be
  // declined.
  const struct {
    const char* name;
    const EFI_DEVICE_PATH_PROTOCOL* path;
    void* buffer;
    UINTN size;
    bool accepted;
  } cases[] = {
      {"the kernel buffer under its path", kernel_path, kernel.data(), kernel.size(), true},
      {"the kernel path without a buffer", kernel_path, nullptr, 0, true},
      {"another buffer of the same length and bytes", kernel_path, other_buffer.data(), kernel.size(), false},
      {"the kernel buffer one byte short", kernel_path, kernel.data(), kernel.size() - 1, false},
      {"the kernel buffer one byte long", kernel_path, kernel.data(), kernel.size() + 1, false},
      {"inside the kernel buffer", kernel_path, kernel.data() + 1, kernel.size() - 1, false},
      {"an equal path stored elsewhere", elsewhere, kernel.data(), kernel.size(), false},
      {"an equal path stored elsewhere, no buffer", elsewhere, nullptr, 0, false},
      {"no path", nullptr, kernel.data(), kernel.size(), false},
  };
  // The firmware may call with any interface pointer; its own function gets
  // the one it was saved from.
  EFI_SECURITY2_ARCH_PROTOCOL incoming = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy must not influence the decision, and a declined call has to pass it on unchanged,
    // so each row runs with both values.
    for (BOOLEAN boot_policy : {BOOLEAN(0), BOOLEAN(1)}) {
      const size_t calls_before = fw.verifier_calls().size();
      // The call goes through the protocol entry, as the firmware's own would, with an interface
      // pointer that differs from the installed one on purpose.
      const EFI_STATUS r = fw.security2_protocol().FileAuthentication(&incoming, c.path, c.buffer, c.size, boot_policy);
      if (c.accepted) {
        EXPECT_EQ(r, EFI_SUCCESS);
        // An accepted image must not reach the firmware's function at all.
        EXPECT_EQ(fw.verifier_calls().size(), calls_before);
        continue;
      }
      EXPECT_EQ(r, EFI_SECURITY_VIOLATION);
      // ASSERT, because back() would otherwise show a call from an earlier case, or read an empty
      // list.
      ASSERT_EQ(fw.verifier_calls().size(), calls_before + 1);
      const auto& call = fw.verifier_calls().back();
      EXPECT_TRUE(call.security2);
      EXPECT_EQ(call.self, &fw.security2_protocol());
      EXPECT_EQ(call.path, c.path);
      EXPECT_EQ(call.buffer, c.buffer);
      EXPECT_EQ(call.size, c.size);
      EXPECT_EQ(call.boot_policy, boot_policy);
    }
  }
}

// This entry point receives no buffer, so the path pointer alone decides. An equal path at another
// address is declined here too.
TEST_F(SecurityHooks, SecurityAcceptsTheKernelPathElseAsksTheFirmware) {
  const struct {
    const char* name;
    const EFI_DEVICE_PATH_PROTOCOL* path;
    bool accepted;
  } cases[] = {
      {"the kernel path", &path.vendor.Header, true},
      {"an equal path stored elsewhere", &same_path_elsewhere.vendor.Header, false},
      {"no path", nullptr, false},
  };
  EFI_SECURITY_ARCH_PROTOCOL incoming = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = fw.verifier_calls().size();
    // The status argument is nonzero so that the check below can tell a value that was passed on
    // from one that was dropped.
    const EFI_STATUS r = fw.security_protocol().FileAuthenticationState(&incoming, 0x11, c.path);
    if (c.accepted) {
      EXPECT_EQ(r, EFI_SUCCESS);
      EXPECT_EQ(fw.verifier_calls().size(), calls_before);
      continue;
    }
    EXPECT_EQ(r, EFI_SECURITY_VIOLATION);
    ASSERT_EQ(fw.verifier_calls().size(), calls_before + 1);
    const auto& call = fw.verifier_calls().back();
    EXPECT_FALSE(call.security2);
    EXPECT_EQ(call.self, &fw.security_protocol());
    EXPECT_EQ(call.authentication_status, 0x11u);
    EXPECT_EQ(call.path, c.path);
  }
}

// The path is a copy at another address, so the validator declines each time. The three verdicts,
// success among them, must come back unchanged and not be reduced to a plain yes or no.
TEST_F(SecurityHooks, FirmwareVerdictStandsForDeclinedImages) {
  // A declined image loads exactly when the firmware's function admits it.
  for (EFI_STATUS verdict : {EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION}) {
    SCOPED_TRACE(verdict);
    fw.set_verifier_verdict(verdict);
    EXPECT_EQ(fw.security2_protocol().FileAuthentication(&fw.security2_protocol(), &same_path_elsewhere.vendor.Header,
                                                         kernel.data(), kernel.size(), 0),
              verdict);
  }
}

TEST(ValidatePayload, NeedsAContext) {
  fake::Firmware fw;
  corvane::vendor_media_device_path path = corvane::kernel_source_device_path();
  // The validator is called directly, with no hook in between. A missing context is treated as a
  // programming error and halts; it is not answered with a refusal.
  EXPECT_THROW(corvane::validate_payload(nullptr, &path.vendor.Header, nullptr, 0), fake::halted);
  EXPECT_NE(fw.console_text_utf8().find("Assertion 'context' failed at src/boot/vorix.cpp:"), std::string::npos)
      << fw.console_text_utf8();
  corvane::log_count = 0;
}

// ---- add-ons and the shim lock protocol ----------------------------------------------------

std::vector<std::vector<UINT8>> shim_seen;
// The verifier's signature has no room for test state, so its answer and the images it was shown
// live in globals, which reset_doubles() clears.
EFI_STATUS shim_verdict = EFI_SUCCESS;

EFI_STATUS SHIM_LOCK_API shim_verify(const void* buffer, UINT32 size) {
  const auto* p = static_cast<const UINT8*>(buffer);
  // The bytes are copied because the validator frees the file contents before it returns, and the
  // tests look at them afterwards.
  shim_seen.emplace_back(p, p + size);
  return shim_verdict;
}

// A volume: a handle with a one-node device path (PCI 0/1f) and the fake
// firmware's file system, holding the add-on file.
struct volume_fixture {
  std::vector<UINT8> volume_path = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1f, 0x7f, 0xff, 0x04, 0x00};
  fake::Volume disk;
  EFI_HANDLE device = nullptr;

  // The volume's path followed by a file node of name, and the end node.
  static std::vector<UINT8> file_path(const std::vector<UINT8>& prefix, const std::u16string& name) {
    // The last four bytes of the prefix are its end node. They are dropped so that the file node
    // can follow directly, and a new end node closes the path.
    std::vector<UINT8> path(prefix.begin(), prefix.end() - 4);
    // A four-byte node header plus the name in two-byte units, terminator included. For
    // "\a.addon.efi" with 12 characters that is 4 + 13 * 2 = 30 bytes, stored low byte first.
    const UINT16 length = UINT16(4 + (name.size() + 1) * 2);
    path.insert(path.end(), {0x04, 0x04, UINT8(length), UINT8(length >> 8)});
    const auto* units = reinterpret_cast<const UINT8*>(name.c_str());
    // The extra unit is the terminator, which c_str() guarantees behind the name.
    path.insert(path.end(), units, units + (name.size() + 1) * 2);
    path.insert(path.end(), {0x7f, 0xff, 0x04, 0x00});
    return path;
  }
};

const std::string kAddonBytes = "MZ add-on image bytes";
const std::u16string kAddonName = u"\\EFI\\corvane\\a.addon.efi";

void reset_doubles() {
  shim_seen.clear();
  shim_verdict = EFI_SUCCESS;
}

class AddonValidator : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_doubles();
    volume.disk.files[kAddonName].assign(kAddonBytes.begin(), kAddonBytes.end());
  }

  void install_shim() { fw.install(nullptr, &shim_lock); }
  void install_volume() {
    volume.device = fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, volume.volume_path.data());
    volume.disk.install(fw, volume.device);
  }

  fake::Firmware fw;
  SHIM_LOCK_PROTOCOL shim_lock = {shim_verify};
  volume_fixture volume;
};

TEST_F(AddonValidator, BufferIsHandedToTheShimLockVerifier) {
  install_shim();
  const std::vector<UINT8> image(300, 0x21);
  // Whether the verifier was asked is listed apart from the result, since the oversized image must
  // be declined without a call. A warning status is no error by its high bit, yet it counts as a
  // refusal: only EFI_SUCCESS verifies.
  const struct {
    const char* name;
    EFI_STATUS verdict;
    size_t size;
    bool verified;
    bool asked;
  } cases[] = {
      {"shim accepts", EFI_SUCCESS, image.size(), true, true},
      {"shim refuses", EFI_SECURITY_VIOLATION, image.size(), false, true},
      {"shim answers a warning", EFI_WARN_UNKNOWN_GLYPH, image.size(), false, true},
      // Its size argument is a u32: a larger image could only be verified cut off.
      {"size beyond 32 bits", EFI_SUCCESS, size_t(1) << 32, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shim_seen.clear();
    shim_verdict = c.verdict;
    // In the last row the size claims 4 GiB for a buffer of 300 bytes, so the validator has to
    // decline before it touches the data. Cut to 32 bits, that size would be 0.
    EXPECT_EQ(corvane::verify_addon_with_shim_lock(nullptr, nullptr, image.data(), c.size), c.verified);
    // ASSERT, because the next check reads the first element.
    ASSERT_EQ(shim_seen.size(), c.asked ? 1u : 0u);
    if (c.asked) EXPECT_EQ(shim_seen[0], image);
  }
}

TEST_F(AddonValidator, WithoutShimLockNothingIsVerified) {
  const std::vector<UINT8> image(300, 0x21);
  EXPECT_FALSE(corvane::verify_addon_with_shim_lock(nullptr, nullptr, image.data(), image.size()));

  // Also not a file named by its path: the file is read, then released.
  install_volume();
  std::vector<UINT8> path = volume_fixture::file_path(volume.volume_path, u"\\EFI\\corvane\\a.addon.efi");
  EXPECT_FALSE(corvane::verify_addon_with_shim_lock(nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                                    nullptr, 0));
  EXPECT_EQ(volume.disk.opened, std::vector<std::u16string>{kAddonName});
  EXPECT_EQ(volume.disk.open_handles, 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(AddonValidator, WithoutBufferTheFileOfThePathIsRead) {
  install_shim();
  install_volume();
  const std::vector<UINT8> file = volume_fixture::file_path(volume.volume_path, u"\\EFI\\corvane\\a.addon.efi");
  // PCI 0/2: a device that is no volume.
  std::vector<UINT8> elsewhere_prefix = volume.volume_path;
  elsewhere_prefix[5] = 0x02;
  const std::vector<UINT8> elsewhere = volume_fixture::file_path(elsewhere_prefix, u"\\EFI\\corvane\\a.addon.efi");

  const struct {
    const char* name;
    const std::vector<UINT8>* path;  // null: no path
    EFI_STATUS open_status;
    bool file_present;
    EFI_STATUS verdict;
    bool verified;
    size_t opens, reads, shim_calls;
  } cases[] = {
      {"shim accepts the file", &file, EFI_SUCCESS, true, EFI_SUCCESS, true, 1, 1, 1},
      {"shim refuses the file", &file, EFI_SUCCESS, true, EFI_ACCESS_DENIED, false, 1, 1, 1},
      {"no path", nullptr, EFI_SUCCESS, true, EFI_SUCCESS, false, 0, 0, 0},
      {"path on no volume", &elsewhere, EFI_SUCCESS, true, EFI_SUCCESS, false, 0, 0, 0},
      {"volume path alone names no file", &volume.volume_path, EFI_SUCCESS, true, EFI_SUCCESS, false, 1, 0, 0},
      {"volume cannot be opened", &file, EFI_DEVICE_ERROR, true, EFI_SUCCESS, false, 1, 0, 0},
      {"file cannot be read", &file, EFI_SUCCESS, false, EFI_SUCCESS, false, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_doubles();
    fake::Volume& disk = volume.disk;
    disk.open_volume_status = c.open_status;
    disk.open_volume_calls = 0;
    disk.opened.clear();
    if (c.file_present)
      disk.files[kAddonName].assign(kAddonBytes.begin(), kAddonBytes.end());
    else
      disk.files.erase(kAddonName);
    shim_verdict = c.verdict;
    std::vector<UINT8> path_copy = c.path ? *c.path : std::vector<UINT8>{};
    auto* path = c.path ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path_copy.data()) : nullptr;

    EXPECT_EQ(corvane::verify_addon_with_shim_lock(nullptr, path, nullptr, 0), c.verified);
    EXPECT_EQ(disk.open_volume_calls, c.opens);
    // The nodes after the volume's, as text, opened from the root.
    EXPECT_EQ(disk.opened, c.reads ? std::vector<std::u16string>{kAddonName} : std::vector<std::u16string>{});
    EXPECT_EQ(disk.open_handles, 0u);
    ASSERT_EQ(shim_seen.size(), c.shim_calls);
    if (c.shim_calls) EXPECT_EQ(std::string(shim_seen[0].begin(), shim_seen[0].end()), kAddonBytes);
    // Name, contents, file and root are released on every way out.
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

TEST_F(AddonValidator, LoadImageUnderTheOverride) {
  // The firmware's own verification and the shim lock protocol each say
  // yes or no; either yes loads the add-on.
  install_shim();
  // Only Security2 is present, so there is one hook to go through and one possible firmware call
  // for each load.
  fw.install_image_verifier(false, true, EFI_SUCCESS);
  std::vector<UINT8> addon(128, 0x77);
  // The volume itself is not installed. The image bytes are passed in a buffer, so the path does
  // not have to lead to a file.
  std::vector<UINT8> path = volume_fixture::file_path(volume.volume_path, u"\\a.addon.efi");
  // In the last row both refuse, with different statuses. The load must fail with the firmware's
  // EFI_ACCESS_DENIED, not with the status the shim lock protocol returned.
  const struct {
    EFI_STATUS shim;
    EFI_STATUS firmware;
    EFI_STATUS load;
  } cases[] = {
      {EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_SUCCESS},
      {EFI_SECURITY_VIOLATION, EFI_SUCCESS, EFI_SUCCESS},
      {EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shim) + "/" + std::to_string(c.firmware));
    shim_verdict = c.shim;
    fw.set_verifier_verdict(c.firmware);
    const size_t firmware_calls = fw.verifier_calls().size();

    // The override is in place only around the load, so each row also repeats the full cycle of
    // saving and restoring the firmware's entry.
    hook_security_protocols(corvane::verify_addon_with_shim_lock, nullptr);
    EFI_HANDLE image = nullptr;
    const EFI_STATUS r =
        corvane::BS->LoadImage(false, fw.image_handle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                               addon.data(), addon.size(), &image);
    unhook_security_protocols();

    EXPECT_EQ(r, c.load);
    // The firmware is asked only when the shim lock protocol declined.
    EXPECT_EQ(fw.verifier_calls().size() - firmware_calls, c.shim == EFI_SUCCESS ? 0u : 1u);
    // A refused load leaves the handle null, so there is something to unload only after a success.
    if (image) corvane::BS->UnloadImage(image);
  }
}

}  // namespace
