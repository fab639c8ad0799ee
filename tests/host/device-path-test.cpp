// Device paths: the end test and node walk, replacing a node, the path of a
// file on a device, the text of a path (firmware's and own), and the GPT
// partition GUID of a device.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/device-path-util.h"
#include "boot/log.h"
#include "boot/util.h"
#include "efi/protocols/device-path-to-text.h"
#include "fake-firmware.h"

namespace {

using bytes = std::vector<UINT8>;

// ---- building paths byte by byte ---------------------------------------------

// A node whose length field says length, whatever data follows it.
bytes raw_node(UINT8 type, UINT8 subtype, UINT16 length, const bytes& data = {}) {
  // The length goes in low byte first, so 0x0102 is stored as 02 01. It is not checked against
  // data, which lets tests build nodes whose length lies.
  bytes b{type, subtype, UINT8(length & 0xff), UINT8(length >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bytes node(UINT8 type, UINT8 subtype, const bytes& data = {}) {
  // The length counts the four header bytes as well, so a node without data has length 4, the
  // smallest valid one.
  return raw_node(type, subtype, UINT16(4 + data.size()), data);
}

// Subtype 0xff ends the whole path, while 0x01 in instance_end() ends one instance and lets the
// path go on. The two differ in that byte alone.
bytes end_node() { return {0x7f, 0xff, 0x04, 0x00}; }
bytes instance_end() { return {0x7f, 0x01, 0x04, 0x00}; }
// Six bytes in total, a size that several offsets in the tests rely on.
bytes pci_node(UINT8 function, UINT8 device) { return node(1, 1, {function, device}); }

// Writes each unit low byte first, independently of the host. With terminate false the result is a
// name whose end is given by the node's length alone.
bytes utf16_bytes(const std::u16string& s, bool terminate = true) {
  bytes b;
  for (char16_t c : s) {
    b.push_back(UINT8(c & 0xff));
    b.push_back(UINT8(c >> 8));
  }
  if (terminate) b.insert(b.end(), {0, 0});
  return b;
}

bytes file_node(const std::u16string& name) { return node(4, 4, utf16_bytes(name)); }

constexpr EFI_GUID ESP_GUID = efi_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
// The GUID above as the code under test is expected to print it, in upper case. The tests use it
// as a partition's signature.
constexpr const char16_t* ESP_GUID_TEXT = u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

bytes hd_node(UINT8 signature_type, const EFI_GUID& signature, UINT16 length = 42) {
  // Full length is 42, the header's 4 bytes and these 38. Indices are written as the offset within
  // the node less 4, so the signature type at 0x29 lands in the last byte, data[37].
  bytes data(38, 0);  // the fields after the header, offsets less 4
  data[0x04 - 4] = 1;     // partition number
  // The start field begins at 0x08, so a value of 8 in its second byte is 0x0800, block 2048. The
  // size below works the same way: 8 in the third byte of the field at 0x10 is 0x080000.
  data[0x09 - 4] = 0x08;  // start: block 2048
  data[0x12 - 4] = 0x08;  // size: 0x80000 blocks
  std::memcpy(&data[0x18 - 4], &signature, 16);
  data[0x28 - 4] = signature_type == 2 ? 2 : 1;  // MBR type
  data[0x29 - 4] = signature_type;
  // Done last, so that the writes above stay within the 38 bytes whatever length is asked for. A
  // length of 41 cuts off just the signature type; 46 appends four zero bytes.
  data.resize(length - 4);
  return raw_node(4, 1, length, data);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Path bytes at an odd address, so that no field of any node is aligned.
class placed {
 public:
  // The vector's memory is aligned for ordinary types, so one byte past its start is an odd
  // address. The extra byte in the size makes room for that shift. base_ points into storage_, so
  // objects are built in place, as with optional::emplace, and not copied.
  explicit placed(const bytes& b) : storage_(b.size() + 1), base_(storage_.data() + 1) {
    std::memcpy(base_, b.data(), b.size());
  }
  EFI_DEVICE_PATH_PROTOCOL* path() { return at(0); }
  // The offset is not checked against the size. Tests use this to point at a node, or deliberately
  // at a place where no node starts.
  EFI_DEVICE_PATH_PROTOCOL* at(size_t offset) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(base_ + offset); }

 private:
  // Has to stay declared before base_, because members are initialised in declaration order and
  // base_ is computed from this vector's data.
  bytes storage_;
  UINT8* base_;
};

// The count comes from the expected bytes and not from the lengths in the returned path, so a
// wrong length field shows up as a difference instead of steering the read.
bytes bytes_of(const void* p, size_t n) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return bytes(b, b + n);
}

// ---- the fixture ------------------------------------------------------------------

// Every pool allocation's size, so that a built path can be checked to fill
// exactly the memory it was given.
std::vector<UINTN> pool_sizes;
// The fake's own allocator, saved by SetUp so that the recorder can pass requests on. Both are
// globals because the firmware table takes a plain function pointer.
EFI_STATUS(EFIAPI* fake_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**) = nullptr;
// Records the size before forwarding, so the order of pool_sizes is the order of the requests,
// including one that the fake might refuse.
EFI_STATUS EFIAPI recording_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  pool_sizes.push_back(size);
  return fake_allocate_pool(type, size, buffer);
}

// What the firmware's to-text protocol was asked and answers.
struct to_text_state {
  const EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  int calls = 0;
  // 0xaa is neither TRUE nor FALSE, so finding 0 after a call proves that the argument was passed
  // and recorded.
  BOOLEAN display_only = 0xaa;
  BOOLEAN allow_shortcuts = 0xaa;
  const char16_t* answer = nullptr;  // null: the conversion fails
} to_text;

// Stands in for the firmware's conversion. It notes its arguments even when it is set to fail, so
// tests can count the calls in both cases.
CHAR16* EFIAPI convert_path_to_text(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN display_only,
                                    BOOLEAN allow_shortcuts) {
  to_text.calls++;
  to_text.path = path;
  to_text.display_only = display_only;
  to_text.allow_shortcuts = allow_shortcuts;
  if (!to_text.answer) return nullptr;
  const size_t size = (std::char_traits<char16_t>::length(to_text.answer) + 1) * sizeof(CHAR16);
  void* p = nullptr;
  // The answer is copied into pool memory because the caller of device_path_to_str() owns the
  // string and frees it. Returning the literal itself would hand out memory that did not come from
  // the pool.
  if (fake::Firmware::current().boot_services()->AllocatePool(EfiBootServicesData, size, &p) != EFI_SUCCESS)
    return nullptr;
  std::memcpy(p, to_text.answer, size);
  return static_cast<CHAR16*>(p);
}

// Installed next to the path conversion so that calling the wrong member of the protocol fails the
// test instead of going through a null pointer.
CHAR16* EFIAPI convert_node_to_text(const EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, BOOLEAN) {
  ADD_FAILURE() << "the node conversion is not the path conversion";
  return nullptr;
}

// Each test runs on a fresh fake firmware with the recording allocator in place. No to-text
// protocol is present until a test calls install_to_text(), so by default paths are rendered by
// the code's own routine.
class DevicePath : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::asserting = false;
    pool_sizes.clear();
    // The original has to be saved before it is replaced; the other way round the recorder would
    // forward to itself without end.
    fake_allocate_pool = fw.boot_services()->AllocatePool;
    fw.boot_services()->AllocatePool = recording_allocate_pool;
    // Clears the recorded call and the answer, which are global and would otherwise carry over
    // from the previous test.
    to_text = {};
  }
  void TearDown() override { corvane::asserting = false; }

  // A new handle whose device path is the given bytes.
  EFI_HANDLE device_with_path(placed& p) {
    // The null handle asks for a new one. The interface is a pointer into p, so p has to stay
    // alive for as long as the handle is used.
    return fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, p.path());
  }

  void install_to_text() {
    to_text_protocol_.ConvertDeviceNodeToText = convert_node_to_text;
    to_text_protocol_.ConvertDevicePathToText = convert_path_to_text;
    fw.install(nullptr, &to_text_protocol_);
  }

  // Runs call, which must halt on the assertion whose text is expression.
  template <typename F>
  void expect_assertion(F call, const std::string& expression) {
    SCOPED_TRACE(expression);
    // Drops earlier output, so the match below can come from this call's halt only.
    fw.clear_console();
    corvane::asserting = false;
    EXPECT_THROW(call(), fake::halted);
    const std::string text = fw.console_text_utf8();
    // The file name is cut after the dot, so assertions in either the header or the source file
    // match, at whatever line they stand.
    EXPECT_NE(text.find("Assertion '" + expression + "' failed at src/boot/device-path-util."), std::string::npos)
        << text;
  }

  // The last pool allocation, which holds a returned path.
  UINTN last_pool_size() const { return pool_sizes.empty() ? 0 : pool_sizes.back(); }

  fake::Firmware fw;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text_protocol_{};
};

// Makes a missing string comparable and printable in one expression. It copies the text and leaves
// freeing s to the caller.
std::u16string text_of(const CHAR16* s) { return s ? std::u16string(s) : u"<null>"; }

// ---- the end test and the walk -------------------------------------------------------

TEST_F(DevicePath, IsEndOnlyForTheEndOfTheEntirePath) {
  // The end needs both bytes: 0x04/0xff has the right subtype with the wrong type, and 0x7f/0x00
  // the reverse.
  const struct {
    UINT8 type, subtype;
    bool end;
  } cases[] = {
      {0x7f, 0xff, true},  {0x7f, 0x01, false},  // end of an instance: the path goes on
      {0x7f, 0x00, false}, {0x04, 0xff, false}, {0xff, 0xff, false}, {0x00, 0x00, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.subtype));
    // The length plays no part.
    for (UINT16 length : {4, 0, 0x1234}) {
      // Four bytes are placed even when the length claims 0x1234, so the answer has to come from
      // the type and subtype alone.
      placed p(raw_node(c.type, c.subtype, length));
      EXPECT_EQ(corvane::device_path_is_end(p.path()), c.end);
    }
  }
  expect_assertion([] { (void)corvane::device_path_is_end(nullptr); }, "node");
}

TEST_F(DevicePath, NextNodeStopsBelowTheHeaderSize) {
  const struct {
    UINT8 length_lo, length_hi;
    long advance;  // -1: no next node
  } cases[] = {
      {0, 0, -1}, {1, 0, -1}, {3, 0, -1}, {4, 0, 4}, {42, 0, 42},
      {0x02, 0x01, 0x102},  // little-endian
      {0x00, 0x01, 0x100},  // a high byte alone is a valid length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advance);
    // Just the header exists in memory. The next node is computed as an address and not read, so
    // an advance of 0x102 is harmless here.
    placed p({1, 1, c.length_lo, c.length_hi});
    // A length below 4 has to give null: with length 0 the next node would be the node itself, and
    // a walk would not end.
    const EFI_DEVICE_PATH_PROTOCOL* next = corvane::device_path_next_node(p.path());
    if (c.advance < 0)
      EXPECT_EQ(next, nullptr);
    else
      EXPECT_EQ(reinterpret_cast<const UINT8*>(next) - reinterpret_cast<const UINT8*>(p.path()), c.advance);
  }
}

// ---- device_path_replace_node -----------------------------------------------------------

TEST_F(DevicePath, ReplaceNode) {
  const bytes pci = pci_node(0, 0x1f);
  const bytes hd = hd_node(2, ESP_GUID);
  const bytes file = file_node(u"\\EFI\\BOOT\\BOOTX64.EFI");
  // The lengths are 6 + 42 + 48 + 4 = 100 bytes, so the end node that two rows point at is at
  // offset 96. The file node is 48 because its name has 21 units and a terminator: 4 + 22 * 2.
  const bytes path = cat({pci, hd, file, end_node()});
  const bytes vendor = node(4, 3, bytes(16, 0x5a));
  const bytes bare = node(0x03, 0x05);  // no data: 4 bytes
  const bytes odd = node(0x03, 0x0b, bytes(33, 0x11));  // an odd length shifts what follows

  // The result keeps what lies before node_offset, then takes the new node if there is one, then
  // an end node; the old tail is dropped. Replacing the middle node gives 6 + 20 + 4 = 30 bytes.
  // With the end node as the target nothing is lost, and the new node is in effect appended.
  const struct {
    const char* name;
    size_t node_offset;
    const bytes* new_node;
    bytes expected;
  } cases[] = {
      {"first node, none in its place", 0, nullptr, end_node()},
      {"first node replaced", 0, &vendor, cat({vendor, end_node()})},
      {"middle node dropped with all after it", pci.size(), nullptr, cat({pci, end_node()})},
      {"middle node replaced", pci.size(), &vendor, cat({pci, vendor, end_node()})},
      {"last node replaced by a header-only node", pci.size() + hd.size(), &bare, cat({pci, hd, bare, end_node()})},
      {"odd-length node put in", pci.size(), &odd, cat({pci, odd, end_node()})},
      {"end node: the whole path kept", path.size() - 4, nullptr, path},
      {"end node: a node appended", path.size() - 4, &vendor, cat({pci, hd, file, vendor, end_node()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placed p(path);
    // Declared outside the if so that the new node's bytes live until the call has copied them. It
    // stays empty when the row has no new node.
    std::optional<placed> fresh;
    const EFI_DEVICE_PATH_PROTOCOL* new_node = nullptr;
    if (c.new_node) new_node = fresh.emplace(*c.new_node).path();

    EFI_DEVICE_PATH_PROTOCOL* result = corvane::device_path_replace_node(p.path(), p.at(c.node_offset), new_node);
    ASSERT_NE(result, nullptr);
    // An exact size catches an allocation that is too small as well as one with room left over.
    EXPECT_EQ(last_pool_size(), c.expected.size());
    EXPECT_EQ(bytes_of(result, c.expected.size()), c.expected);
    corvane::free(result);
  }
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(DevicePath, ReplaceNodeOnAPathThroughInstances) {
  // Instance ends are nodes like any other; only the entire end stops the walk.
  const bytes first = pci_node(0, 1);
  const bytes path = cat({first, instance_end(), pci_node(0, 2), end_node()});
  placed p(path);
  // Six bytes of PCI node and four of instance end put the second instance's node at offset 10.
  const size_t second = first.size() + 4;
  EFI_DEVICE_PATH_PROTOCOL* result = corvane::device_path_replace_node(p.path(), p.at(second), nullptr);
  // The instance end stays even though nothing follows it but the end node, because the function
  // copies the part before the target as it is.
  const bytes expected = cat({first, instance_end(), end_node()});
  EXPECT_EQ(bytes_of(result, expected.size()), expected);
  corvane::free(result);
}

TEST_F(DevicePath, ReplaceNodeHaltsOnBrokenContracts) {
  const bytes pci = pci_node(0, 0x1f);
  const bytes good = node(4, 3, bytes(16, 1));
  // One assertion covers several ways of passing a wrong node: it holds only if walking from path
  // by the length fields lands exactly on node. Being at a higher address is not enough.
  const std::string not_in_path = "device_path_reaches_node(path, node, &prefix)";
  // For the node inside a node, the walk goes from offset 0 to 6, where the end node is, and skips
  // offset 2. For the node after the end node, it stops at 6 and does not get to 10, although a
  // well-formed node starts there.
  const struct {
    const char* name;
    bytes path;
    long node_offset;  // from the path's start; may lie before it
    bytes new_node;    // empty: none
    bool null_node;
    std::string assertion;
  } cases[] = {
      {"null node", cat({pci, end_node()}), 0, {}, true, "node"},
      // The node given lies inside a node: its length runs past it.
      {"node inside a node", cat({pci, end_node()}), 2, {}, false, not_in_path},
      // The last node of the buffer, no end node after it: its length must
      // not be followed.
      {"node inside the buffer's last node", raw_node(1, 1, 8, {0, 0, 0, 0}), 2, {}, false, not_in_path},
      {"node before the path", cat({pci, end_node()}), -4, {}, false, not_in_path},
      {"node after the end node", cat({pci, end_node(), pci, end_node()}), long(pci.size()) + 4, {}, false,
       not_in_path},
      // A short node before the one given ends the walk instead of looping.
      {"length 0 on the way", cat({raw_node(1, 1, 0), pci, end_node()}), 4, {}, false, not_in_path},
      {"length 1 on the way", cat({raw_node(1, 1, 1, {0, 0, 0}), pci, end_node()}), 4, {}, false, not_in_path},
      {"length 3 on the way", cat({raw_node(1, 1, 3, {0, 0, 0}), pci, end_node()}), 4, {}, false, not_in_path},
      {"new node of length 0", cat({pci, end_node()}), 0, raw_node(1, 1, 0), false,
       "!new_node || new_length >= DEVICE_PATH_NODE_MIN_LENGTH"},
      {"new node of length 3", cat({pci, end_node()}), 0, raw_node(1, 1, 3), false,
       "!new_node || new_length >= DEVICE_PATH_NODE_MIN_LENGTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Room before the path so that a node before it is addressable.
    bytes storage(8, 0);
    // The path starts eight bytes into the buffer, so an offset of -4 points at byte 4, still
    // inside the same storage.
    storage.insert(storage.end(), c.path.begin(), c.path.end());
    placed p(storage);
    const EFI_DEVICE_PATH_PROTOCOL* path = p.at(8);
    const EFI_DEVICE_PATH_PROTOCOL* n = c.null_node ? nullptr : p.at(size_t(8 + c.node_offset));
    std::optional<placed> fresh;
    // An empty vector means that no new node is passed. A row that tests a bad new node needs at
    // least its header bytes so that the length can be read.
    const EFI_DEVICE_PATH_PROTOCOL* new_node = c.new_node.empty() ? nullptr : fresh.emplace(c.new_node).path();
    expect_assertion([&] { (void)corvane::device_path_replace_node(path, n, new_node); }, c.assertion);
  }
  // The null path comes with a valid node, so the check on path has to be the one that fires.
  placed p(end_node());
  expect_assertion([&] { (void)corvane::device_path_replace_node(nullptr, p.path(), nullptr); }, "path");
  // Each halt must come before memory is taken, since a halted call cannot release it.
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// ---- make_file_device_path -----------------------------------------------------------------

TEST_F(DevicePath, MakeFileDevicePath) {
  const bytes pci = pci_node(0, 0x1f);
  const bytes hd = hd_node(2, ESP_GUID);
  const bytes mac = node(3, 11, bytes(33, 0xee));  // 37 bytes: the file node lands at an odd offset
  const std::u16string addon = u"\\loader\\addons\\extra.addon.efi";
  // The result is the device's path up to its first end node, a file node with the name, and a new
  // end node. Instance ends are copied along, so the file is attached to the last instance. An
  // empty name still yields a node of 6 bytes, the header and the terminator.
  const struct {
    const char* name;
    bytes device_path;
    std::u16string file;
    bytes expected;
  } cases[] = {
      {"one instance", cat({pci, hd, end_node()}), addon, cat({pci, hd, file_node(addon), end_node()})},
      {"two instances copied with the instance end", cat({pci, instance_end(), hd, end_node()}), addon,
       cat({pci, instance_end(), hd, file_node(addon), end_node()})},
      {"device path of the end node alone", end_node(), addon, cat({file_node(addon), end_node()})},
      {"empty name: the terminator alone", cat({pci, end_node()}), u"", cat({pci, node(4, 4, {0, 0}), end_node()})},
      {"after an odd-length node", cat({mac, end_node()}), u"a", cat({mac, file_node(u"a"), end_node()})},
      // Bytes after the first end node belong to no path.
      {"stops at the first end node", cat({pci, end_node(), hd, end_node()}), addon,
       cat({pci, file_node(addon), end_node()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placed p(c.device_path);
    // Each row gets a handle of its own, because the function finds the device path through the
    // handle and does not receive it directly.
    EFI_HANDLE device = device_with_path(p);
    EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
    ASSERT_EQ(corvane::make_file_device_path(device, c.file.c_str(), &result), EFI_SUCCESS);
    ASSERT_NE(result, nullptr);
    // The whole path is expected in a single allocation of exactly its length. For the empty name
    // that is 6 + 6 + 4 = 16 bytes.
    EXPECT_EQ(last_pool_size(), c.expected.size());
    EXPECT_EQ(bytes_of(result, c.expected.size()), c.expected);
    corvane::free(result);
  }
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(DevicePath, MakeFileDevicePathLongestName) {
  // The node's u16 length holds 4 + (units + 1) * 2: 32764 units fill it.
  placed p(cat({pci_node(0, 1), end_node()}));
  EFI_HANDLE device = device_with_path(p);
  // 4 + 32765 * 2 = 65534 is the largest even length a u16 can hold. One unit more gives 65536,
  // which would wrap to 0 if it were stored unchecked.
  for (size_t units : {32764u, 32765u}) {
    SCOPED_TRACE(units);
    const std::u16string name(units, u'x');
    EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
    const EFI_STATUS err = corvane::make_file_device_path(device, name.c_str(), &result);
    if (units == 32764) {
      ASSERT_EQ(err, EFI_SUCCESS);
      // Skips the six bytes of the PCI node to reach the file node.
      const EFI_DEVICE_PATH_PROTOCOL* file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
          reinterpret_cast<const UINT8*>(result) + 6);
      EXPECT_EQ(corvane::device_path_node_length(file), 0xfffe);
      // Follows the length just checked to the end node, which shows that the maximum length also
      // works for a walk.
      EXPECT_TRUE(corvane::device_path_is_end(corvane::device_path_next_node(file)));
      corvane::free(result);
    } else {
      EXPECT_EQ(err, EFI_INVALID_PARAMETER);
      // The failing call leaves the null from the initialisation in place, and there is nothing to
      // free.
      EXPECT_EQ(result, nullptr);
    }
  }
}

// Returns a status different from the one the fake gives for a missing protocol, to show that the
// caller passes on what it receives and does not substitute a fixed code.
EFI_STATUS EFIAPI handle_protocol_denied(EFI_HANDLE, const EFI_GUID*, void**) { return EFI_ACCESS_DENIED; }
// Reports success without an interface, which breaks the firmware's contract. The tests expect a
// halt for this and not an error return.
EFI_STATUS EFIAPI handle_protocol_null(EFI_HANDLE, const EFI_GUID*, void** interface) {
  *interface = nullptr;
  return EFI_SUCCESS;
}

TEST_F(DevicePath, MakeFileDevicePathFailures) {
  // A recognisable value that is not dereferenced. It shows that the output is left alone on
  // failure, which a null start value could not tell from being set to null.
  EFI_DEVICE_PATH_PROTOCOL* const untouched = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(uintptr_t(0x5a5a));
  EFI_DEVICE_PATH_PROTOCOL* result = untouched;

  // No path on the device: the firmware's status, whatever it is.
  EXPECT_EQ(corvane::make_file_device_path(fw.new_handle(), u"\\x", &result), EFI_UNSUPPORTED);
  auto* const handle_protocol = fw.boot_services()->HandleProtocol;
  fw.boot_services()->HandleProtocol = handle_protocol_denied;
  EXPECT_EQ(corvane::make_file_device_path(fw.new_handle(), u"\\x", &result), EFI_ACCESS_DENIED);
  // Has to be restored before the loop, where the function must find the paths that
  // device_with_path() installs.
  fw.boot_services()->HandleProtocol = handle_protocol;
  EXPECT_EQ(result, untouched);

  // A malformed device path: no end node within reach of valid lengths.
  for (const bytes& path : {cat({raw_node(1, 1, 0), end_node()}), cat({raw_node(1, 1, 1), end_node()}),
                            cat({pci_node(0, 1), raw_node(1, 1, 3, {0}), end_node()})}) {
    SCOPED_TRACE(testing::PrintToString(path));
    placed p(path);
    EXPECT_EQ(corvane::make_file_device_path(device_with_path(p), u"\\x", &result), EFI_INVALID_PARAMETER);
    EXPECT_EQ(result, untouched);
  }
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  placed p(end_node());
  EFI_HANDLE device = device_with_path(p);
  expect_assertion([&] { (void)corvane::make_file_device_path(device, nullptr, &result); }, "file");
  expect_assertion([&] { (void)corvane::make_file_device_path(device, u"\\x", nullptr); }, "ret_path");
  // Set after the two checks on null arguments, and put back afterwards so that the fake is whole
  // again when it is torn down.
  fw.boot_services()->HandleProtocol = handle_protocol_null;
  expect_assertion([&] { (void)corvane::make_file_device_path(device, u"\\x", &result); }, "device_path");
  fw.boot_services()->HandleProtocol = handle_protocol;
}

// ---- device_path_to_str ----------------------------------------------------------------------

TEST_F(DevicePath, OwnRendering) {
  // With no to-text protocol installed, this is the code's own format: Path(type,subtype,data in
  // hex), with file nodes as their bare name. A file name gets a backslash before it and other
  // nodes a slash, if there was a node before. That is why the first row has two backslashes, one
  // as separator and one from the name itself.
  const struct {
    const char* name;
    bytes path;
    std::u16string expected;
  } cases[] = {
      {"PCI node, then a file", cat({pci_node(0x00, 0x1f), file_node(u"\\EFI\\x.efi"), end_node()}),
       u"Path(1,1,001f)\\\\EFI\\x.efi"},
      {"a lone file node: its name alone", cat({file_node(u"\\EFI\\x.efi"), end_node()}), u"\\EFI\\x.efi"},
      {"file after file: a backslash between", cat({file_node(u"EFI"), file_node(u"x.efi"), end_node()}),
       u"EFI\\x.efi"},
      {"node without data", cat({node(3, 5), end_node()}), u"Path(3,5)"},
      {"node after other text: a slash", cat({node(2, 1, {0xd0, 0x41}), node(3, 5), end_node()}),
       u"Path(2,1,d041)/Path(3,5)"},
      {"hex is lower case, high nibble first", cat({node(1, 4, {0xab, 0xcd, 0xef, 0x09, 0x10}), end_node()}),
       u"Path(1,4,abcdef0910)"},
      {"type and subtype in decimal", cat({node(0x81, 0xff, {0}), node(0x7f, 0x02), end_node()}),
       u"Path(129,255,00)/Path(127,2)"},
      {"instance end first: a comma", cat({instance_end(), pci_node(0, 1), end_node()}), u",/Path(1,1,0001)"},
      {"instance end after text: backslash and comma",
       cat({pci_node(0, 1), instance_end(), pci_node(0, 2), end_node()}), u"Path(1,1,0001)\\,/Path(1,1,0002)"},
      {"hard drive node rendered as data", cat({hd_node(1, ESP_GUID, 8), end_node()}), u"Path(4,1,01000000)"},
      // The name is read within the node: no terminator inside it, or an
      // odd byte after the last unit.
      {"file name not terminated in its node", cat({node(4, 4, utf16_bytes(u"ab", false)), end_node()}), u"ab"},
      {"file node of odd length", cat({node(4, 4, cat({utf16_bytes(u"ab", false), {'c'}})), end_node()}), u"ab"},
      {"file node without a name", cat({node(4, 4), pci_node(0, 1), end_node()}), u"/Path(1,1,0001)"},
      {"text stops at the first end node", cat({node(3, 5), end_node(), node(3, 6), end_node()}), u"Path(3,5)"},
  };
  // A file node without a name adds no text but still counts as a node before the next one, hence
  // the leading slash in that row. The hard-drive row is cut to 8 bytes, so its data is just the
  // partition number 1, printed low byte first as 01000000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placed p(c.path);
    CHAR16* text = nullptr;
    ASSERT_EQ(corvane::device_path_to_str(p.path(), &text), EFI_SUCCESS);
    EXPECT_EQ(text_of(text), c.expected);
    // Every intermediate string is released: only the result is left.
    EXPECT_EQ(fw.live_pool_allocations(), 1u);
    corvane::free(text);
  }
}

TEST_F(DevicePath, OwnRenderingOfTheEndNodeAloneIsNull) {
  placed p(end_node());
  // Starts from a mark that is not null, so the test can see that success really sets the output
  // to null and does not just leave it. Callers have to expect a null text together with
  // EFI_SUCCESS.
  CHAR16* text = reinterpret_cast<CHAR16*>(uintptr_t(0x5a5a));
  EXPECT_EQ(corvane::device_path_to_str(p.path(), &text), EFI_SUCCESS);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(DevicePath, OwnRenderingOfAMalformedPath) {
  // A node shorter than its header ends the walk with an error, wherever it
  // is, and the text rendered so far is released.
  for (const bytes& path : {cat({raw_node(1, 1, 0), end_node()}), cat({raw_node(1, 1, 1), end_node()}),
                            cat({raw_node(1, 1, 3), end_node()}),
                            cat({pci_node(0, 1), file_node(u"x"), raw_node(1, 1, 0), end_node()})}) {
    // Prints the path's bytes with a failure, since these rows have no names.
    SCOPED_TRACE(testing::PrintToString(path));
    placed p(path);
    CHAR16* text = reinterpret_cast<CHAR16*>(uintptr_t(0x5a5a));
    EXPECT_EQ(corvane::device_path_to_str(p.path(), &text), EFI_INVALID_PARAMETER);
    // Unlike the end node alone, which sets the output to null, an error leaves it as it was.
    EXPECT_EQ(text, reinterpret_cast<CHAR16*>(uintptr_t(0x5a5a)));
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

TEST_F(DevicePath, FirmwareRendering) {
  install_to_text();
  // Deliberately unlike the own rendering, which would begin with Path(1,1,001f), so the source of
  // the returned string is unmistakable.
  to_text.answer = u"PciRoot(0x0)/Pci(0x1F,0x0)/\\EFI\\x.efi";
  placed p(cat({pci_node(0, 0x1f), file_node(u"\\EFI\\x.efi"), end_node()}));
  CHAR16* text = nullptr;
  ASSERT_EQ(corvane::device_path_to_str(p.path(), &text), EFI_SUCCESS);
  EXPECT_EQ(text_of(text), to_text.answer);  // the firmware's string itself, not the own rendering
  EXPECT_EQ(to_text.calls, 1);
  // The conversion receives the caller's own pointer, at its odd address, and not an aligned copy.
  EXPECT_EQ(to_text.path, p.path());
  // Both flags were 0xaa before the call, so 0 here is a FALSE that was really passed.
  EXPECT_EQ(to_text.display_only, 0);
  EXPECT_EQ(to_text.allow_shortcuts, 0);
  // The string came from the pool inside the fake conversion, and ownership has passed through
  // device_path_to_str() to the test.
  corvane::free(text);
}

TEST_F(DevicePath, FirmwareRenderingThatGivesNothing) {
  install_to_text();
  // Makes convert_path_to_text() return null. The protocol gives no status of its own, so the
  // function has to choose one.
  to_text.answer = nullptr;
  placed p(cat({pci_node(0, 0x1f), end_node()}));
  CHAR16* text = reinterpret_cast<CHAR16*>(uintptr_t(0x5a5a));
  // No fallback to the own rendering: the firmware's conversion failed.
  EXPECT_EQ(corvane::device_path_to_str(p.path(), &text), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(text, reinterpret_cast<CHAR16*>(uintptr_t(0x5a5a)));
  // Exactly one call: the protocol was used, and it was not tried again after failing.
  EXPECT_EQ(to_text.calls, 1);
}

TEST_F(DevicePath, ToStrHaltsOnNullArguments) {
  // A valid path is needed for the second call, so that the missing output is its only fault.
  placed p(end_node());
  CHAR16* text = nullptr;
  expect_assertion([&] { (void)corvane::device_path_to_str(nullptr, &text); }, "path");
  expect_assertion([&] { (void)corvane::device_path_to_str(p.path(), nullptr); }, "ret_text");
}

// ---- device_part_uuid_str -------------------------------------------------------------------------

TEST_F(DevicePath, PartitionUuid) {
  constexpr EFI_GUID OTHER = efi_guid("0fc63daf-8483-4772-8e79-3d69d8477de4");
  const bytes pci = pci_node(0, 0x1f);
  // A partition counts only if its node is of type 4, subtype 1, long enough to hold all its
  // fields, and marked with signature type 2. The vendor row fills its data with the value 2, so
  // the byte at the signature type's offset would match and the subtype alone tells it apart.
  const struct {
    const char* name;
    bytes path;
    const char16_t* expected;  // null: none
  } cases[] = {
      {"GPT partition", cat({pci, hd_node(2, ESP_GUID), file_node(u"\\x"), end_node()}), ESP_GUID_TEXT},
      {"MBR partition", cat({pci, hd_node(1, ESP_GUID), end_node()}), nullptr},
      {"no signature", cat({pci, hd_node(0, ESP_GUID), end_node()}), nullptr},
      {"MBR before GPT: the GPT one", cat({hd_node(1, OTHER), hd_node(2, ESP_GUID), end_node()}), ESP_GUID_TEXT},
      {"two GPT: the first", cat({hd_node(2, ESP_GUID), hd_node(2, OTHER), end_node()}), ESP_GUID_TEXT},
      {"other GUID", cat({hd_node(2, OTHER), end_node()}), u"0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
      {"after an instance end", cat({pci, instance_end(), hd_node(2, ESP_GUID), end_node()}), ESP_GUID_TEXT},
      {"no hard-drive node", cat({pci, file_node(u"\\x"), end_node()}), nullptr},
      {"vendor node is not a hard drive", cat({node(4, 3, bytes(38, 2)), end_node()}), nullptr},
      {"past the end node", cat({pci, end_node(), hd_node(2, ESP_GUID), end_node()}), nullptr},
      {"longer hard-drive node still read", cat({hd_node(2, ESP_GUID, 46), end_node()}), ESP_GUID_TEXT},
      // A node one byte short of its fields: what follows it (a node of type
      // 2, where its signature type would lie) must not be read as its own.
      {"truncated hard-drive node", cat({hd_node(2, ESP_GUID, 41), node(2, 1), end_node()}), nullptr},
      {"truncated, then a whole one", cat({hd_node(2, OTHER, 41), node(2, 1), hd_node(2, ESP_GUID), end_node()}),
       ESP_GUID_TEXT},
      {"hard-drive node of the header alone", cat({raw_node(4, 1, 4), end_node()}), nullptr},
      // A short node ends the walk (a zero length would loop forever).
      {"length 0 before the partition", cat({raw_node(1, 1, 0), hd_node(2, ESP_GUID), end_node()}), nullptr},
      {"length 1 before the partition", cat({raw_node(1, 1, 1), hd_node(2, ESP_GUID), end_node()}), nullptr},
      {"length 3 before the partition", cat({raw_node(1, 1, 3), hd_node(2, ESP_GUID), end_node()}), nullptr},
      {"hard-drive node of length 0", cat({raw_node(4, 1, 0), end_node()}), nullptr},
  };
  // In the truncated rows the node is 41 bytes long, so offset 0x29 is the first byte of the next
  // node, whose type is 2. Reading it without checking the length would report a GPT partition.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placed p(c.path);
    CHAR16* text = corvane::device_part_uuid_str(device_with_path(p));
    // A missing result is compared as "<null>", so one expectation covers both kinds of row and
    // prints the text that was found instead.
    EXPECT_EQ(text_of(text), c.expected ? std::u16string(c.expected) : u"<null>");
    corvane::free(text);
  }
  // Checked after the whole loop, so a string or helper buffer left behind by one of the rows
  // shows up here.
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(DevicePath, PartitionUuidWithoutAPath) {
  // A null handle and a handle without a device path both count as having no partition GUID and do
  // not halt. The null interface below is different, because there the firmware claimed success.
  EXPECT_EQ(corvane::device_part_uuid_str(nullptr), nullptr);
  EXPECT_EQ(corvane::device_part_uuid_str(fw.new_handle()), nullptr);
  auto* const handle_protocol = fw.boot_services()->HandleProtocol;
  fw.boot_services()->HandleProtocol = handle_protocol_null;
  // The handle is made outside the lambda, so that the call under test is the only one that can
  // halt.
  EFI_HANDLE device = fw.new_handle();
  expect_assertion([&] { (void)corvane::device_part_uuid_str(device); }, "device_path");
  fw.boot_services()->HandleProtocol = handle_protocol;
}

}  // namespace
