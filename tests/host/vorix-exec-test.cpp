// The kernel start from memory: the ".compat" walk, the choice of road, the
// firmware loader road with its load options, initrd provider, security
// override and clean-up, and the initrd provider's own operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/efivars.h"
#include "boot/log.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "boot/vorix.h"
#include "fake-firmware.h"
#include "pe-image-builder.h"

namespace {

using corvane::find_compat_entry;

// The two device paths, byte for byte as the kernel image's EFI stub and
// the firmware see them.
const std::vector<UINT8> kKernelSourcePathBytes = {0x04, 0x03, 0x14, 0x00, 0xf8, 0xd1, 0xc5, 0x55,
                                                   0xcd, 0x04, 0xb5, 0x46, 0x8a, 0x20, 0xe5, 0x6c,
                                                   0xbb, 0x30, 0x52, 0xd0, 0x7f, 0xff, 0x04, 0x00};
// Spelled out here and not taken from corvane's own constant, so that DevicePathBytes compares two
// independent sources. Tests copy it before a lookup, because LocateDevicePath wants a pointer to
// a modifiable path.
const std::vector<UINT8> kInitrdPathBytes = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};

// Kept as named objects because the boot services take a GUID by address.
const EFI_GUID kLoadFile2Guid = efi_guid_v<EFI_LOAD_FILE2_PROTOCOL>;
const EFI_GUID kDevicePathGuid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;

// ---- ".compat" records ------------------------------------------------------------

std::vector<UINT8> compat_record(UINT8 type, UINT8 size, UINT16 machine, UINT32 entry, size_t total = 0) {
  // A non-zero total makes the real byte count differ from the size the record claims: (2, 17, 0,
  // 0, 8) yields 8 bytes that claim to be 17. At least two bytes must result, since type and size
  // are written unconditionally, so a claimed size of 0 needs a total.
  std::vector<UINT8> r(total ? total : size, 0xee);
  r[0] = type;
  r[1] = size;
  // A field is written only if it fits completely. A 3-byte record holds type, size and one filler
  // byte, and a 4-byte record has a machine but no entry.
  if (r.size() >= 4) memcpy(&r[2], &machine, 2);
  if (r.size() >= 8) memcpy(&r[4], &entry, 4);
  return r;
}

// Joins records without padding between them, so a record after one of odd size starts at an odd
// offset.
std::vector<UINT8> concat(std::initializer_list<std::vector<UINT8>> parts) {
  std::vector<UINT8> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CompatWalk, RecordTable) {
  const std::vector<UINT8> x86_64 = compat_record(1, 8, 0x8664, 0x1234);
  // An expected entry of 0 stands for "nothing found". For the record of type 7 and size 3, the
  // walk steps 3 bytes, reads the x86-64 record at offset 3 and returns 0x1234. In the row with
  // too few bytes, the first record takes 8 of 15, and the 7 left are not enough for another.
  const struct {
    const char* name;
    std::vector<UINT8> bytes;
    UINT32 entry;
  } cases[] = {
      {"no bytes", {}, 0},
      {"one x86-64 record", x86_64, 0x1234},
      {"over-long record: bytes 8 and up are not read", compat_record(1, 12, 0x8664, 0x1234), 0x1234},
      {"32-bit x86 record only", compat_record(1, 8, 0x014c, 0x1234), 0},
      {"32-bit record is skipped by its size", concat({compat_record(1, 8, 0x014c, 0x99), x86_64}), 0x1234},
      {"x86-64 record with entry 0", compat_record(1, 8, 0x8664, 0), 0},
      {"first x86-64 record wins", concat({x86_64, compat_record(1, 8, 0x8664, 0x5678)}), 0x1234},
      {"type 0 ends the list", concat({compat_record(0, 8, 0x8664, 0x99), x86_64}), 0},
      {"size 0 ends the list", concat({compat_record(2, 0, 0, 0, 8), x86_64}), 0},
      {"other type is skipped", concat({compat_record(2, 8, 0x8664, 0x99), x86_64}), 0x1234},
      {"other type of odd size is skipped", concat({compat_record(7, 3, 0, 0), x86_64}), 0x1234},
      {"short type-1 record is skipped", concat({compat_record(1, 4, 0x8664, 0, 4), x86_64}), 0x1234},
      {"record larger than the bytes left ends the walk", concat({compat_record(2, 17, 0, 0, 8), x86_64}), 0},
      {"x86-64 record claiming more than is left", compat_record(1, 9, 0x8664, 0x1234, 8), 0},
      {"fewer than 8 bytes left",
       concat({compat_record(2, 8, 0, 0), std::vector<UINT8>(x86_64.begin(), x86_64.end() - 1)}), 0},
      {"record filling exactly the rest", concat({compat_record(2, 8, 0, 0), compat_record(1, 16, 0x8664, 0x42)}),
       0x42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_compat_entry(c.bytes.data(), c.bytes.size()), c.entry);
  }
}

TEST(CompatWalk, ReadsOnlyTheGivenBytes) {
  // A record whose entry lies past the given size must not be taken, even
  // though the bytes are there in memory.
  const std::vector<UINT8> bytes = concat({compat_record(2, 8, 0, 0), compat_record(1, 8, 0x8664, 0x1234)});
  // There are 16 bytes in memory but 15 are announced. The second record starts at offset 8 and
  // claims 8 bytes where 7 remain, so it is not taken.
  EXPECT_EQ(find_compat_entry(bytes.data(), bytes.size() - 1), 0u);
  // Here the given size ends exactly behind the first record, and the walk must stop without
  // looking at the second.
  EXPECT_EQ(find_compat_entry(bytes.data(), 8), 0u);
  EXPECT_EQ(find_compat_entry(nullptr, 0), 0u);
}

// ---- kernel images ------------------------------------------------------------------

// Where the ".compat" section header claims the section lies.
enum class compat_placement { where_its_records_are, end_past_the_buffer, start_past_the_buffer };

// The defaults describe an x86-64 image that takes the firmware loader road. Tests change single
// fields to steer vorix_exec elsewhere.
struct kernel_spec {
  UINT16 machine = 0x8664;
  // This decides the road as well: in the RoadChoice table version 3 goes to the firmware loader,
  // and version 0 does not, whatever entry the image offers.
  UINT16 major_image_version = 3;
  bool with_compat = false;
  // Used only together with with_compat; without it the image gets no ".compat" section and these
  // bytes are ignored.
  std::vector<UINT8> compat_records;
  compat_placement placement = compat_placement::where_its_records_are;
};

using fake::PeImageBuilder;
using fake::put_u16;
using fake::put_u32;

// Builds a well-formed image first and then falsifies the section header if the placement asks for
// it. The records stay in the buffer either way, so a reader that ignored the bounds would find
// them and the test would notice.
std::vector<UINT8> make_kernel(const kernel_spec& spec = {}) {
  PeImageBuilder builder;
  builder.set_machine(spec.machine)
      .set_major_image_version(spec.major_image_version)
      .add_section(".text", std::vector<UINT8>(0x100, 0xc3));
  if (spec.with_compat) builder.add_section(".compat", spec.compat_records);
  std::vector<UINT8> image = builder.build();
  if (spec.with_compat) {
    // The ".text" section is added first, so ".compat" has index 1 here. A section inserted before
    // it would make the patches below hit the wrong header.
    const size_t header = PeImageBuilder::section_header_offset(1);
    const UINT32 address = builder.section_address(1);
    const UINT32 length = UINT32(image.size());
    // Offset 8 of a PE section header is the virtual size. With the section at 0x2000 in a buffer
    // of 0x3000 bytes, say, it becomes 0x1001, and the section ends one byte past the buffer.
    if (spec.placement == compat_placement::end_past_the_buffer) put_u32(image, header + 8, length - address + 1);
    // Offset 12 is the virtual address. It is moved 8 bytes behind the end of the buffer while the
    // size stays as built, so the start alone is already out of range.
    if (spec.placement == compat_placement::start_past_the_buffer) put_u32(image, header + 12, length + 8);
  }
  return image;
}

kernel_spec compat_kernel(std::vector<UINT8> records,
                          compat_placement placement = compat_placement::where_its_records_are) {
  kernel_spec spec;
  // With machine 0 the image does not name x86-64 itself, so the choice of road depends on an
  // x86-64 entry in ".compat".
  spec.machine = 0;
  spec.with_compat = true;
  spec.compat_records = std::move(records);
  spec.placement = placement;
  return spec;
}

// ---- the fixture -------------------------------------------------------------------

// The compatibility entry a test points the loaded kernel image at.
EFI_HANDLE compat_entry_image = nullptr;
// Globals, because the entry point has the fixed EFI signature and no way to reach the fixture.
// SetUp clears them for each test.
EFI_SYSTEM_TABLE* compat_entry_system_table = nullptr;
size_t compat_entry_calls = 0;

// Stands in for the kernel's entry. It returns EFI_ABORTED, which differs from the EFI_UNSUPPORTED
// of the fake's StartImage, so the status alone tells which of the two ran last.
EFI_STATUS EFIAPI compat_entry_point(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  compat_entry_calls++;
  compat_entry_image = image;
  compat_entry_system_table = system_table;
  return EFI_ABORTED;
}

class VorixExec : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message count is global, and vorix_exec pauses before the start when it is not zero. A
    // count left by another test would add a stall here.
    corvane::log_count = 0;
    compat_entry_image = nullptr;
    compat_entry_system_table = nullptr;
    compat_entry_calls = 0;
    kernel_bytes = make_kernel();
  }
  void TearDown() override { corvane::log_count = 0; }

  // The buffer description is made anew for each call, because tests replace or resize
  // kernel_bytes and an earlier pointer could dangle. The initrd is passed as the test left it,
  // empty by default.
  EFI_STATUS exec(const CHAR16* cmdline = nullptr) {
    kernel = {kernel_bytes.data(), kernel_bytes.size()};
    return corvane::vorix_exec(fw.image_handle(), cmdline, &kernel, &initrd);
  }

  std::string log() const { return fw.console_text_utf8(); }
  // A search for a part of the text, so that tests can check the file name and the function name
  // separately and leave out the source line number between them.
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Writes the one-byte global variable, 1 or 0. Tests that do not call this run without setting
  // it.
  void secure_boot(bool on) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {UINT8(on ? 1 : 0)});
  }

  fake::Firmware fw;
  std::vector<UINT8> kernel_bytes;
  corvane::iovec kernel = {};
  corvane::iovec initrd = {};
};

// What the kernel image's EFI stub does with the initrd provider: find it by
// its own copy of the path, ask for the size, then for the bytes.
EFI_STATUS consume_initrd(std::vector<UINT8>* out) {
  // The path is copied because LocateDevicePath moves the caller's pointer on to the part of the
  // path behind the match. The LoadFile calls below therefore pass that remainder and not the full
  // path.
  std::vector<UINT8> path_bytes = kInitrdPathBytes;
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path_bytes.data());
  EFI_HANDLE handle = nullptr;
  EFI_STATUS err = corvane::BS->LocateDevicePath(&kLoadFile2Guid, &path, &handle);
  if (err != EFI_SUCCESS) return err;
  EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
  err = corvane::BS->HandleProtocol(handle, &kLoadFile2Guid, reinterpret_cast<void**>(&load_file));
  if (err != EFI_SUCCESS) return err;
  UINTN size = 0;
  // The size probe: no buffer and size 0. A working provider answers EFI_BUFFER_TOO_SMALL and
  // stores the needed length in size.
  err = load_file->LoadFile(load_file, path, false, &size, nullptr);
  // Success without a buffer would mean that the provider broke the protocol, so it is turned into
  // an error. Returning it as it is would look like a completed load with no bytes.
  if (err != EFI_BUFFER_TOO_SMALL) return err == EFI_SUCCESS ? EFI_PROTOCOL_ERROR : err;
  out->assign(size, 0);
  // The second call passes exactly the size the probe returned, which the provider must accept.
  return load_file->LoadFile(load_file, path, false, &size, out->data());
}

// Asks the firmware and not corvane's own records, so it can also be called from inside a firmware
// hook, as the unload check does. Any lookup error counts as "not installed".
bool initrd_provider_installed() {
  std::vector<UINT8> path_bytes = kInitrdPathBytes;
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path_bytes.data());
  EFI_HANDLE handle = nullptr;
  return corvane::BS->LocateDevicePath(&kLoadFile2Guid, &path, &handle) == EFI_SUCCESS;
}

// ---- contract ------------------------------------------------------------------------

TEST_F(VorixExec, BrokenContractsHalt) {
  // Gives one case a valid address with length 0, to show that a kernel needs both an address and
  // a length.
  UINT8 byte = 0;
  // These cases call vorix_exec directly, since exec() would fill in a proper parent and kernel.
  // An initrd may be entirely empty, but a length without an address is a broken contract.
  const struct {
    const char* name;
    bool null_parent;
    corvane::iovec kernel;
    corvane::iovec initrd;
    const char* assertion;
  } cases[] = {
      {"null parent", true, {kernel_bytes.data(), kernel_bytes.size()}, {}, "Assertion 'parent' failed"},
      {"kernel without address", false, {nullptr, 16}, {}, "Assertion 'iovec_is_set(kernel)' failed"},
      {"kernel without length", false, {&byte, 0}, {}, "Assertion 'iovec_is_set(kernel)' failed"},
      {"initrd with length but no address",
       false,
       {kernel_bytes.data(), kernel_bytes.size()},
       {nullptr, 5},
       "Assertion 'iovec_is_valid(initrd)' failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware::current().clear_console();
    // This flag is global too. Each case starts from false, whatever the halt before it left
    // there.
    corvane::asserting = false;
    // The fake firmware turns a halt into an exception, which lets the loop go on to the next
    // case.
    EXPECT_THROW(corvane::vorix_exec(c.null_parent ? nullptr : fw.image_handle(), nullptr, &c.kernel, &c.initrd),
                 fake::halted);
    EXPECT_TRUE(logged(c.assertion)) << log();
    EXPECT_TRUE(logged(" at src/boot/vorix.cpp:")) << log();
    EXPECT_TRUE(logged("@vorix_exec, halting.")) << log();
  }
  // All the assertions must fire before the firmware is asked to load anything.
  EXPECT_TRUE(fw.load_image_calls().empty());
}

// ---- choice of road ------------------------------------------------------------------

TEST_F(VorixExec, BadKernelHeadersAreRefused) {
  // Each case damages one thing in an otherwise good image, so a refusal can be traced to that
  // check alone.
  const struct {
    const char* name;
    std::vector<UINT8> bytes;
  } cases[] = {
      {"shorter than a DOS header",
       [] {
         auto b = make_kernel();
         // The PE offset is a 4-byte field at 0x3c and ends at 0x40. With 0x3f bytes its last byte
         // is missing, so it must not be read.
         b.resize(0x3f);
         return b;
       }()},
      {"no MZ",
       [] {
         auto b = make_kernel();
         b[1] = 'X';
         return b;
       }()},
      {"PE offset inside the DOS header",
       [] {
         auto b = make_kernel();
         // One below 0x40, the size of the DOS header: the largest offset that still points inside
         // it.
         put_u32(b, 0x3c, 0x3f);
         return b;
       }()},
      {"PE offset past the buffer",
       [] {
         auto b = make_kernel();
         // Near the top of the 32-bit range, where adding a header size wraps: 0xfffffff0 + 0x18
         // is 8 in 32 bits. A bounds check done in that width would accept this offset.
         put_u32(b, 0x3c, 0xfffffff0);
         return b;
       }()},
      {"PE header cut off by the buffer end",
       [] {
         auto b = make_kernel();
         // Keeps three of the four bytes of the image size field. Signature and machine are
         // intact, so only a check of the whole header length catches it.
         b.resize(PeImageBuilder::SIZE_OF_IMAGE_OFFSET + 3);
         return b;
       }()},
      {"no PE signature",
       [] {
         auto b = make_kernel();
         b[PeImageBuilder::PE_OFFSET + 1] = 'X';
         return b;
       }()},
      {"32-bit machine",
       [] {
         auto b = make_kernel();
         // A 32-bit machine in the header is an error with a message. It differs from machine 0
         // without a usable entry, which only leads to the other road.
         put_u16(b, PeImageBuilder::MACHINE_OFFSET, 0x014c);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    kernel_bytes = c.bytes;
    EXPECT_EQ(exec(), EFI_LOAD_ERROR);
    EXPECT_TRUE(logged("src/boot/vorix.cpp:")) << log();
    EXPECT_TRUE(logged("@vorix_exec: Bad kernel image: Load error")) << log();
  }
  // The refusal comes before the loader road, so the firmware has not seen any of these buffers.
  EXPECT_TRUE(fw.load_image_calls().empty());
}

TEST_F(VorixExec, RoadChoice) {
  // The handover road does not use the firmware loader; these PE images
  // carry no boot-protocol header, so it refuses them (vorix-x86-test.cpp
  // has the road itself).
  const struct {
    const char* name;
    kernel_spec spec;
    bool loader;
  } cases[] = {
      {"x86-64, image version 3", {}, true},
      {"x86-64, image version 0",
       [] {
         kernel_spec s;
         s.major_image_version = 0;
         return s;
       }(),
       false},
      {"compatibility machine with an x86-64 entry", compat_kernel(compat_record(1, 8, 0x8664, 0x100)), true},
      {"compatibility machine, image version 0",
       [] {
         auto s = compat_kernel(compat_record(1, 8, 0x8664, 0x100));
         s.major_image_version = 0;
         return s;
       }(),
       false},
      {"compatibility machine, 32-bit entry only", compat_kernel(compat_record(1, 8, 0x014c, 0x100)), false},
      {"compatibility machine, x86-64 entry 0", compat_kernel(compat_record(1, 8, 0x8664, 0)), false},
      {"compatibility machine, no .compat section",
       [] {
         kernel_spec s;
         s.machine = 0;
         return s;
       }(),
       false},
      {"compatibility machine, .compat ending past the buffer",
       compat_kernel(compat_record(1, 8, 0x8664, 0x100), compat_placement::end_past_the_buffer), false},
      {"compatibility machine, .compat starting past the buffer",
       compat_kernel(compat_record(1, 8, 0x8664, 0x100), compat_placement::start_past_the_buffer), false},
  };
  fw.on_start_image = [](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) { return EFI_LOAD_ERROR; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    const size_t loads_before = fw.load_image_calls().size();
    kernel_bytes = make_kernel(c.spec);
    const EFI_STATUS r = exec();
    EXPECT_EQ(fw.load_image_calls().size(), loads_before + (c.loader ? 1 : 0));
    if (c.loader) {
      EXPECT_EQ(r, EFI_LOAD_ERROR);
      EXPECT_TRUE(logged("Error starting kernel image: Load error")) << log();
    } else {
      EXPECT_EQ(r, EFI_UNSUPPORTED);
      EXPECT_TRUE(logged("@vorix_exec_efi_handover: Unsupported kernel image.")) << log();
    }
  }
  EXPECT_EQ(fw.loaded_images(), 0u);
}

TEST_F(VorixExec, SectionTableOutsideTheBufferMeansNoCompatEntry) {
  kernel_bytes = make_kernel(compat_kernel(compat_record(1, 8, 0x8664, 0x100)));
  // 65535 section headers cannot lie in a few pages.
  put_u16(kernel_bytes, PeImageBuilder::NUMBER_OF_SECTIONS_OFFSET, 0xffff);
  EXPECT_EQ(exec(), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.load_image_calls().empty());
  EXPECT_TRUE(logged("@vorix_exec_efi_handover: Unsupported kernel image.")) << log();
}

// ---- the loader road ------------------------------------------------------------------

TEST_F(VorixExec, LoadImageGetsTheBufferUnderTheKernelSourcePath) {
  EFI_STATUS seen_status = EFI_SUCCESS;
  fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) { return seen_status = EFI_LOAD_ERROR; };
  EXPECT_EQ(exec(), EFI_LOAD_ERROR);

  ASSERT_EQ(fw.load_image_calls().size(), 1u);
  const auto& call = fw.load_image_calls()[0];
  EXPECT_EQ(call.boot_policy, 0);
  EXPECT_EQ(call.parent, fw.image_handle());
  EXPECT_EQ(call.device_path_bytes, kKernelSourcePathBytes);
  // Pointer equality: the firmware gets the caller's memory itself, not a copy of it.
  EXPECT_EQ(call.buffer, kernel_bytes.data());
  EXPECT_EQ(call.size, kernel_bytes.size());

  ASSERT_EQ(fw.start_image_calls().size(), 1u);
  // Start is called without asking for exit data, so there is none to free afterwards.
  EXPECT_EQ(fw.start_image_calls()[0].exit_data_size, nullptr);
  EXPECT_EQ(fw.start_image_calls()[0].exit_data, nullptr);
}

TEST_F(VorixExec, LoadOptionsAreTheCallersText) {
  const CHAR16* cmdline = u"root=/dev/vda quiet";
  const void* options = nullptr;
  UINT32 options_size = 0;
  // The options are noted while the image is being started, because exec() unloads the image
  // before it returns and its protocol cannot be inspected then.
  fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL& li) {
    options = li.LoadOptions;
    options_size = li.LoadOptionsSize;
    return EFI_LOAD_ERROR;
  };
  exec(cmdline);
  // The pointer itself must arrive, so the caller's text is used in place and has to stay valid as
  // long as the kernel may read it.
  EXPECT_EQ(options, cmdline);
  // The size is in bytes and includes the NUL: 19 characters and the NUL are 20 units of 2 bytes,
  // which makes 40.
  EXPECT_EQ(options_size, (std::u16string(cmdline).size() + 1) * 2);

  // An empty text is still a command line: its NUL alone.
  exec(u"");
  EXPECT_EQ(options_size, 2u);
}

TEST_F(VorixExec, WithoutCommandLineTheFirmwaresLoadOptionsStay) {
  static CHAR16 firmware_options[] = u"set by firmware";
  fw.on_load_image = [](const fake::Firmware::load_image_call&, EFI_LOADED_IMAGE_PROTOCOL& li) {
    li.LoadOptions = firmware_options;
    // Deliberately not the length of the text, which is 32 bytes with its NUL. A size worked out
    // again from the string would differ from 7 and fail the check.
    li.LoadOptionsSize = 7;
    return EFI_SUCCESS;
  };
  const void* options = nullptr;
  UINT32 options_size = 0;
  fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL& li) {
    options = li.LoadOptions;
    options_size = li.LoadOptionsSize;
    return EFI_LOAD_ERROR;
  };
  exec(nullptr);
  EXPECT_EQ(options, firmware_options);
  EXPECT_EQ(options_size, 7u);
}

TEST_F(VorixExec, ReturningStartIsAFailureAndIsCleanedUpInOrder) {
  std::vector<UINT8> initrd_bytes(3000);
  // Varying bytes instead of a constant fill, so that a shifted or partly copied initrd does not
  // compare equal. The value wraps at 256: index 37 gives 259 - 256 = 3.
  for (size_t i = 0; i < initrd_bytes.size(); i++) initrd_bytes[i] = UINT8(i * 7);
  initrd = {initrd_bytes.data(), initrd_bytes.size()};
  const size_t pool_before = fw.live_pool_allocations();

  // A kernel that returns has failed even if it says EFI_SUCCESS, and the status is passed on
  // unchanged. EFI_UNSUPPORTED is here because it is the one that leads to the compatibility
  // entry, which this image lacks.
  for (EFI_STATUS start_status : {EFI_SUCCESS, EFI_LOAD_ERROR, EFI_UNSUPPORTED}) {
    SCOPED_TRACE(start_status);
    fw.clear_console();
    std::vector<UINT8> consumed;
    // A value that none of the expected paths produce, so a start hook that never ran cannot pass
    // as a successful read.
    EFI_STATUS consumer_status = EFI_NOT_STARTED;
    fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) {
      // The initrd is read from inside the start, the moment at which a real kernel needs the
      // provider to be registered.
      consumer_status = consume_initrd(&consumed);
      return start_status;
    };
    // Starts as true, so the check below fails if the unload hook is never called.
    bool provider_at_unload = true;
    size_t unloads = 0;
    fw.on_unload_image = [&](EFI_HANDLE) {
      unloads++;
      provider_at_unload = initrd_provider_installed();
    };

    EXPECT_EQ(exec(), start_status);
    EXPECT_EQ(consumer_status, EFI_SUCCESS);
    EXPECT_EQ(consumed, initrd_bytes);
    const std::string text = fw.console_text_utf8();
    EXPECT_TRUE(logged("@vorix_exec: Error starting kernel image: ")) << text;
    // The status's own text, "Success" included.
    const char* expected = start_status == EFI_SUCCESS      ? "Error starting kernel image: Success"
                           : start_status == EFI_LOAD_ERROR ? "Error starting kernel image: Load error"
                                                            : "Error starting kernel image: Unsupported";
    EXPECT_TRUE(logged(expected)) << text;
    // The provider was gone before the image was unloaded, and its record freed.
    EXPECT_EQ(unloads, 1u);
    EXPECT_FALSE(provider_at_unload);
    EXPECT_FALSE(initrd_provider_installed());
    EXPECT_EQ(fw.loaded_images(), 0u);
    // Compared with the count from before the loop, so a provider record that was not freed would
    // show in the first pass.
    EXPECT_EQ(fw.live_pool_allocations(), pool_before);
    // The hook holds references to variables of this loop pass, so it is removed before they go
    // out of scope.
    fw.on_unload_image = nullptr;
  }
  // An x86-64 kernel image has no compatibility entry to try.
  EXPECT_EQ(compat_entry_calls, 0u);
}

TEST_F(VorixExec, EmptyInitrdRegistersNothing) {
  const size_t pool_before = fw.live_pool_allocations();
  // Starts as success, so the EFI_NOT_FOUND expected later proves that the hook ran and the lookup
  // really failed.
  EFI_STATUS consumer_status = EFI_SUCCESS;
  size_t pool_while_running = 0;
  fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) {
    std::vector<UINT8> consumed;
    consumer_status = consume_initrd(&consumed);
    pool_while_running = fw.live_pool_allocations();
    return EFI_LOAD_ERROR;
  };
  UINT8 byte = 0;
  // Both forms of "no initrd" are allowed: nothing at all, and an address with length 0.
  for (corvane::iovec empty : {corvane::iovec{}, corvane::iovec{&byte, 0}}) {
    initrd = empty;
    EXPECT_EQ(exec(), EFI_LOAD_ERROR);
    EXPECT_EQ(consumer_status, EFI_NOT_FOUND);
    // Measured while the kernel runs, because a record that was allocated and freed again would
    // not show after the return.
    EXPECT_EQ(pool_while_running, pool_before);
  }
}

TEST_F(VorixExec, CompatEntryRunsWhenTheFirmwareCannotStartTheImage) {
  constexpr UINT32 kEntry = 0x180;
  kernel_bytes = make_kernel(compat_kernel(compat_record(1, 8, 0x8664, kEntry)));
  // The loaded image's base is placed so that base + entry is the test's
  // entry function; the fake firmware's StartImage without a start hook
  // answers EFI_UNSUPPORTED.
  for (UINT64 image_size : {UINT64(kEntry) + 1, UINT64(kEntry)}) {
    SCOPED_TRACE(image_size);
    fw.clear_console();
    compat_entry_calls = 0;
    EFI_HANDLE loaded = nullptr;
    fw.on_load_image = [&](const fake::Firmware::load_image_call&, EFI_LOADED_IMAGE_PROTOCOL& li) {
      // Working backwards from the function: a base of its address minus 0x180 plus the entry
      // 0x180 gives the function's address again. The base itself is never read as an image.
      li.ImageBase = reinterpret_cast<void*>(uintptr_t(&compat_entry_point) - kEntry);
      li.ImageSize = image_size;
      return EFI_SUCCESS;
    };
    // The test does not see the loaded handle directly, so it takes it from the unload call and
    // compares it with the one the entry received.
    fw.on_unload_image = [&](EFI_HANDLE image) { loaded = image; };

    const EFI_STATUS r = exec();
    if (image_size > kEntry) {
      // The entry's own status replaces the EFI_UNSUPPORTED that led to it, both as the result and
      // in the message.
      EXPECT_EQ(r, EFI_ABORTED);
      EXPECT_EQ(compat_entry_calls, 1u);
      EXPECT_EQ(compat_entry_image, loaded);
      EXPECT_EQ(compat_entry_system_table, fw.system_table());
      EXPECT_TRUE(logged("Error starting kernel image: Aborted")) << log();
    } else {
      // An entry outside the loaded image is never jumped to.
      EXPECT_EQ(r, EFI_UNSUPPORTED);
      EXPECT_EQ(compat_entry_calls, 0u);
      EXPECT_TRUE(logged("Error starting kernel image: Unsupported")) << log();
    }
  }
}

TEST_F(VorixExec, CompatEntryIsNotUsedForOtherStartFailures) {
  constexpr UINT32 kEntry = 0x180;
  kernel_bytes = make_kernel(compat_kernel(compat_record(1, 8, 0x8664, kEntry)));
  fw.on_load_image = [&](const fake::Firmware::load_image_call&, EFI_LOADED_IMAGE_PROTOCOL& li) {
    li.ImageBase = reinterpret_cast<void*>(uintptr_t(&compat_entry_point) - kEntry);
    // Far larger than the entry at 0x180, so the range check would let the jump through. Only the
    // status of StartImage can be the reason that it does not happen.
    li.ImageSize = 0x10000;
    return EFI_SUCCESS;
  };
  fw.on_start_image = [](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) { return EFI_LOAD_ERROR; };
  EXPECT_EQ(exec(), EFI_LOAD_ERROR);
  EXPECT_EQ(compat_entry_calls, 0u);
}

TEST_F(VorixExec, LoadImageFailureIsReportedAndLeavesNothingLoaded) {
  // The firmware's own verification refuses; Secure Boot is off, so nothing
  // overrides it.
  const struct {
    EFI_STATUS verdict;
    const char* text;
    // After a security violation LoadImage still hands out a handle for the image it refuses to
    // start, and that image has to be unloaded. After an access denial there is no handle, and
    // nothing to unload.
    bool handle_returned;
  } cases[] = {
      {EFI_ACCESS_DENIED, "@load_image: Error loading kernel image: Access denied", false},
      {EFI_SECURITY_VIOLATION, "@load_image: Error loading kernel image: Security violation", true},
  };
  fw.install_image_verifier(true, true, EFI_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fw.clear_console();
    // The verdict set here replaces the one given at installation, so one verifier serves both
    // cases.
    fw.set_verifier_verdict(c.verdict);
    const size_t unloads_before = fw.unload_image_calls().size();
    EXPECT_EQ(exec(), c.verdict);
    EXPECT_TRUE(logged(c.text)) << log();
    EXPECT_TRUE(logged("src/boot/vorix.cpp:")) << log();
    // The unload calls add up over the cases, hence the difference: one for the violation, none
    // for the denial.
    EXPECT_EQ(fw.unload_image_calls().size() - unloads_before, c.handle_returned ? 1u : 0u);
    EXPECT_EQ(fw.loaded_images(), 0u);
  }
  EXPECT_TRUE(fw.start_image_calls().empty());
}

EFI_STATUS EFIAPI handle_protocol_without_kernel_loaded_image(EFI_HANDLE handle, const EFI_GUID* guid,
                                                              void** interface) {
  auto& f = fake::Firmware::current();
  // Only lookups on the loaded kernel fail. The parent's own loaded image stays visible, so the
  // error cannot come from another query.
  if (*guid == efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL> && handle != f.image_handle()) return EFI_UNSUPPORTED;
  void* p = f.find_protocol(handle, *guid);
  if (!p) return EFI_UNSUPPORTED;
  *interface = p;
  return EFI_SUCCESS;
}

TEST_F(VorixExec, MissingKernelLoadedImageIsReportedAndUnloads) {
  fw.boot_services()->HandleProtocol = handle_protocol_without_kernel_loaded_image;
  EXPECT_EQ(exec(u"quiet"), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("@vorix_exec: Error getting kernel loaded image protocol: Unsupported")) << log();
  // The image was already loaded when the query failed, so this early exit has to unload it as
  // well.
  EXPECT_EQ(fw.unload_image_calls().size(), 1u);
  EXPECT_EQ(fw.loaded_images(), 0u);
  EXPECT_TRUE(fw.start_image_calls().empty());
}

// Its presence is what counts; the tests never need it to deliver data.
EFI_STATUS EFIAPI other_load_file(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN*, void*) {
  return EFI_SUCCESS;
}

TEST_F(VorixExec, InitrdAlreadyServedByAnotherProviderStopsTheStart) {
  std::vector<UINT8> other_path = kInitrdPathBytes;
  EFI_LOAD_FILE2_PROTOCOL other = {other_load_file};
  // A provider needs two interfaces on one handle: the device path by which it is found, and the
  // load-file protocol added on the next line.
  EFI_HANDLE other_handle = fw.install_protocol(nullptr, kDevicePathGuid, other_path.data());
  fw.install_protocol(other_handle, kLoadFile2Guid, &other);

  std::vector<UINT8> initrd_bytes(64, 0x5a);
  initrd = {initrd_bytes.data(), initrd_bytes.size()};
  const size_t pool_before = fw.live_pool_allocations();

  // The kernel must not start, because it would look up the path and could receive the other
  // provider's initrd.
  EXPECT_EQ(exec(u"quiet"), EFI_ALREADY_STARTED);
  EXPECT_TRUE(logged("@vorix_exec: Error registering initrd: Already started")) << log();
  EXPECT_TRUE(fw.start_image_calls().empty());
  // Registration comes after LoadImage, so the loaded kernel has to be removed again when it
  // fails.
  EXPECT_EQ(fw.unload_image_calls().size(), 1u);
  EXPECT_EQ(fw.loaded_images(), 0u);
  EXPECT_EQ(fw.live_pool_allocations(), pool_before);
  // The other provider is left alone.
  EXPECT_EQ(fw.find_protocol(other_handle, kLoadFile2Guid), &other);
}

TEST_F(VorixExec, PauseBeforeStartWhenMessagesWereLogged) {
  for (UINT32 messages : {0u, 1u, 3u, 6u}) {
    SCOPED_TRACE(messages);
    // These messages go through the normal logger, so it is the logger that raises the count the
    // pause depends on.
    for (UINT32 i = 0; i < messages; i++) log_error("message %u", i);
    const size_t stalls_before = fw.stalls().size();
    std::vector<UINTN> stalls_at_start;
    // A value no round produces, so the check for 0 fails if the start hook did not run.
    UINT32 count_at_start = 99;
    fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) {
      const std::vector<UINTN> stalls = fw.stalls();
      // Takes only the stalls added in this round and before the start. A pause after the kernel
      // returned would not be counted.
      stalls_at_start.assign(stalls.begin() + long(stalls_before), stalls.end());
      count_at_start = corvane::log_count;
      return EFI_LOAD_ERROR;
    };
    exec();
    // Stall takes microseconds, and each message adds 2.5 seconds up to four messages: 1 gives
    // 2500000, 3 gives 7500000, and 6 is capped at 4 and gives 10000000.
    const std::vector<UINTN> expected =
        messages == 0 ? std::vector<UINTN>{} : std::vector<UINTN>{std::min(messages, 4u) * 2'500'000u};
    EXPECT_EQ(stalls_at_start, expected);
    EXPECT_EQ(count_at_start, 0u);
    // The failed start is itself reported after the count was cleared, so it is reset here to keep
    // each round at exactly its own number of messages.
    corvane::log_count = 0;
  }
}

// ---- Secure Boot ---------------------------------------------------------------------

TEST_F(VorixExec, SecureBootOverridesVerificationForExactlyTheKernelBuffer) {
  // A firmware verifier that refuses everything that reaches it.
  fw.install_image_verifier(true, true, EFI_SECURITY_VIOLATION);
  // Taken before any load, as the reference for whether the firmware's functions are back in
  // place.
  const auto firmware_security = fw.security_protocol().FileAuthenticationState;
  const auto firmware_security2 = fw.security2_protocol().FileAuthentication;

  // The pass with Secure Boot on comes first, so the second also shows that no override is left
  // behind from it.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    fw.clear_console();
    secure_boot(on);
    bool hooked_during_load = false;
    fw.on_load_image = [&](const fake::Firmware::load_image_call&, EFI_LOADED_IMAGE_PROTOCOL&) {
      hooked_during_load = fw.security_protocol().FileAuthenticationState == corvane::security_hook &&
                           fw.security2_protocol().FileAuthentication == corvane::security2_hook;
      return EFI_SUCCESS;
    };
    bool restored_at_start = false;
    // The firmware's functions must be back before the kernel gets control, not just when exec()
    // returns.
    fw.on_start_image = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&) {
      restored_at_start = fw.security_protocol().FileAuthenticationState == firmware_security &&
                          fw.security2_protocol().FileAuthentication == firmware_security2;
      return EFI_LOAD_ERROR;
    };
    const size_t verifier_calls_before = fw.verifier_calls().size();

    const EFI_STATUS r = exec();
    if (on) {
      // Both questions were answered by the override; the firmware's own
      // function never saw the kernel.
      EXPECT_EQ(r, EFI_LOAD_ERROR);
      EXPECT_TRUE(hooked_during_load);
      EXPECT_TRUE(restored_at_start);
      EXPECT_EQ(fw.verifier_calls().size(), verifier_calls_before);
    } else {
      // Without the override the same refusing verifier decides, and it is asked exactly once.
      EXPECT_EQ(r, EFI_SECURITY_VIOLATION);
      EXPECT_TRUE(logged("Error loading kernel image: Security violation")) << log();
      EXPECT_EQ(fw.verifier_calls().size(), verifier_calls_before + 1);
    }
    // Holds for both passes, so the restoration also happens when LoadImage fails.
    EXPECT_EQ(fw.security_protocol().FileAuthenticationState, firmware_security);
    EXPECT_EQ(fw.security2_protocol().FileAuthentication, firmware_security2);
  }
}

EFI_STATUS EFIAPI stray_security2(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN,
                                  BOOLEAN) {
  return EFI_SUCCESS;
}

TEST_F(VorixExec, RemovalRunsWithSecureBootOff) {
  // An earlier installation saved the firmware's functions; whatever sits
  // in the interface now is replaced by them even though Secure Boot is
  // off and nothing was installed for this load.
  fw.install_image_verifier(false, true, EFI_SUCCESS);
  const auto firmware_security2 = fw.security2_protocol().FileAuthentication;
  // Stores the firmware's function as the one to put back later. It has to run before the next
  // line, or the stray function would be saved instead.
  corvane::hook_security_protocols(corvane::validate_payload, nullptr);
  fw.security2_protocol().FileAuthentication = stray_security2;

  secure_boot(false);
  bool stray_during_load = false;
  fw.on_load_image = [&](const fake::Firmware::load_image_call&, EFI_LOADED_IMAGE_PROTOCOL&) {
    // Shows that this load installed no hook of its own, which would have replaced the stray
    // function.
    stray_during_load = fw.security2_protocol().FileAuthentication == stray_security2;
    return EFI_SUCCESS;
  };
  exec();
  EXPECT_TRUE(stray_during_load);
  // The saved function is back, not the stray one that was there when exec() began, so removal
  // does not depend on an installation during the same call.
  EXPECT_EQ(fw.security2_protocol().FileAuthentication, firmware_security2);
}

// ---- the device paths ------------------------------------------------------------------

TEST_F(VorixExec, DevicePathBytes) {
  // The comparison covers the whole object by its sizeof, so padding added by the compiler would
  // fail as well as a wrong byte.
  const corvane::vendor_media_device_path path = corvane::kernel_source_device_path();
  EXPECT_EQ(
      std::vector<UINT8>(reinterpret_cast<const UINT8*>(&path), reinterpret_cast<const UINT8*>(&path) + sizeof(path)),
      kKernelSourcePathBytes);
  EXPECT_EQ(std::vector<UINT8>(reinterpret_cast<const UINT8*>(&corvane::initrd_media_device_path),
                               reinterpret_cast<const UINT8*>(&corvane::initrd_media_device_path) + 24),
            kInitrdPathBytes);
}

// ---- the initrd provider -----------------------------------------------------------------

class InitrdProvider : public ::testing::Test {
 protected:
  fake::Firmware fw;
};

TEST_F(InitrdProvider, LoaderCallbackTable) {
  const std::vector<UINT8> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const UINTN n = data.size();
  // The callback gets only a pointer to the load_file member and has to reach the address and
  // length of the record around it. The function pointer is filled in as registration would do it.
  corvane::initrd_loader_record record = {{corvane::initrd_loader_callback}, data.data(), n};
  corvane::initrd_loader_record empty = {{corvane::initrd_loader_callback}, data.data(), 0};
  corvane::initrd_loader_record no_address = {{corvane::initrd_loader_callback}, nullptr, n};
  std::vector<UINT8> path_bytes = kInitrdPathBytes;
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path_bytes.data());
  // Any path is served; its contents are not looked at.
  std::vector<UINT8> other_path_bytes = kKernelSourcePathBytes;
  auto* other_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(other_path_bytes.data());

  const struct {
    const char* name;
    corvane::initrd_loader_record* self;
    EFI_DEVICE_PATH_PROTOCOL* path;
    BOOLEAN boot_policy;
    // A separate flag, since a size_in of 0 is a valid probe and cannot also stand for a missing
    // size pointer.
    bool null_size;
    UINTN size_in;
    bool with_buffer;
    EFI_STATUS status;
    // The size after the call. A short buffer gets the needed 10, and a larger one of 16 is also
    // set to 10 on success. The refusals leave it as it was, so 16 with a boot policy stays 16.
    UINTN size_out;
    bool copied;
  } cases[] = {
      {"size probe", &record, path, 0, false, 0, false, EFI_BUFFER_TOO_SMALL, n, false},
      {"size probe with a size but no buffer", &record, path, 0, false, 100, false, EFI_BUFFER_TOO_SMALL, n, false},
      {"one byte short", &record, path, 0, false, n - 1, true, EFI_BUFFER_TOO_SMALL, n, false},
      {"exact size", &record, path, 0, false, n, true, EFI_SUCCESS, n, true},
      {"larger buffer gets exactly the data", &record, path, 0, false, n + 6, true, EFI_SUCCESS, n, true},
      {"other path", &record, other_path, 0, false, n, true, EFI_SUCCESS, n, true},
      {"boot policy TRUE", &record, path, 1, false, n + 6, true, EFI_UNSUPPORTED, n + 6, false},
      {"boot policy any non-zero byte", &record, path, 0x80, false, n, true, EFI_UNSUPPORTED, n, false},
      {"null size", &record, path, 0, true, 0, true, EFI_INVALID_PARAMETER, 0, false},
      {"null path", &record, nullptr, 0, false, n, true, EFI_INVALID_PARAMETER, n, false},
      {"null self", nullptr, path, 0, false, n, true, EFI_INVALID_PARAMETER, n, false},
      {"null self is checked before the boot policy", nullptr, path, 1, false, n, true, EFI_INVALID_PARAMETER, n,
       false},
      {"null path is checked before the boot policy", &record, nullptr, 1, false, n, true, EFI_INVALID_PARAMETER, n,
       false},
      {"boot policy is checked before an empty record", &empty, path, 1, false, n, true, EFI_UNSUPPORTED, n, false},
      {"zero length", &empty, path, 0, false, n, true, EFI_NOT_FOUND, n, false},
      {"null address", &no_address, path, 0, false, n, true, EFI_NOT_FOUND, n, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer has 18 bytes for 10 bytes of data, all preset. A write past the data, or any
    // write in a case that must not copy, changes a preset byte.
    std::vector<UINT8> buffer(n + 8, 0xcc);
    UINTN size = c.size_in;
    // The null check on self comes first because taking the member's address through a null record
    // would not give a valid null argument.
    const EFI_STATUS r =
        corvane::initrd_loader_callback(c.self ? &c.self->load_file : nullptr, c.path, c.boot_policy,
                                        c.null_size ? nullptr : &size, c.with_buffer ? buffer.data() : nullptr);
    EXPECT_EQ(r, c.status);
    if (!c.null_size) EXPECT_EQ(size, c.size_out);
    std::vector<UINT8> expected(n + 8, 0xcc);
    if (c.copied) std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(buffer, expected);
  }
}

TEST_F(InitrdProvider, RegisterAndUnregister) {
  const std::vector<UINT8> data(100, 0x33);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(corvane::register_initrd_handle(data.data(), data.size(), &handle), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // The constant itself is installed, not a copy.
  EXPECT_EQ(fw.find_protocol(handle, kDevicePathGuid), &corvane::initrd_media_device_path);
  auto* record = static_cast<corvane::initrd_loader_record*>(fw.find_protocol(handle, kLoadFile2Guid));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->load_file.LoadFile, corvane::initrd_loader_callback);
  EXPECT_EQ(record->address, data.data());
  EXPECT_EQ(record->length, data.size());
  // The single allocation is the record. The initrd bytes are not copied, as the address check
  // above shows, so they must stay valid until the provider is removed.
  EXPECT_EQ(fw.live_pool_allocations(), 1u);

  std::vector<UINT8> consumed;
  EXPECT_EQ(consume_initrd(&consumed), EFI_SUCCESS);
  EXPECT_EQ(consumed, data);

  // Takes the handle by address and sets it to null, which turns a repeated call into one with
  // nothing to do.
  corvane::unregister_initrd_handle(&handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(initrd_provider_installed());
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  // A null handle: nothing to do.
  corvane::unregister_initrd_handle(&handle);
  EXPECT_EQ(handle, nullptr);
}

// Variadic like the boot service it replaces, so that it fits the same table entry.
EFI_STATUS EFIAPI failing_install_multiple(EFI_HANDLE*, ...) { return EFI_OUT_OF_RESOURCES; }

EFI_STATUS EFIAPI failing_locate_device_path(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  return EFI_DEVICE_ERROR;
}

TEST_F(InitrdProvider, RegistrationFailures) {
  const std::vector<UINT8> data(100, 0x33);
  // Kept so that the second block can put the real lookup back.
  const auto locate_device_path = fw.boot_services()->LocateDevicePath;

  std::vector<UINT8> other_path = kInitrdPathBytes;
  EFI_LOAD_FILE2_PROTOCOL other = {other_load_file};

  // Already served: nothing allocated, nothing installed.
  {
    EFI_HANDLE other_handle = fw.install_protocol(nullptr, kDevicePathGuid, other_path.data());
    fw.install_protocol(other_handle, kLoadFile2Guid, &other);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(corvane::register_initrd_handle(data.data(), data.size(), &handle), EFI_ALREADY_STARTED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
    // Removes just the load-file protocol and leaves the device path on the handle. The third
    // block below depends on this remainder, so the order of the blocks matters.
    fw.uninstall_protocol(other_handle, kLoadFile2Guid);
  }

  // A lookup that fails for another reason than "nothing there" may still
  // hide a provider: not registered either.
  {
    fw.boot_services()->LocateDevicePath = failing_locate_device_path;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(corvane::register_initrd_handle(data.data(), data.size(), &handle), EFI_ALREADY_STARTED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
    // Needed for the block that follows, which expects a registration to succeed.
    fw.boot_services()->LocateDevicePath = locate_device_path;
  }

  // A device path alone, without a load-file protocol, is no provider.
  {
    EFI_HANDLE handle = nullptr;
    // Succeeds although the handle from the first block still carries the same path, because the
    // lookup asks for a load-file protocol on it.
    EXPECT_EQ(corvane::register_initrd_handle(data.data(), data.size(), &handle), EFI_SUCCESS);
    corvane::unregister_initrd_handle(&handle);
  }

  // The firmware refuses the installation: its status, the record freed.
  {
    // This replacement stays in the table, so a block added after this one would first have to put
    // the real function back.
    fw.boot_services()->InstallMultipleProtocolInterfaces = failing_install_multiple;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(corvane::register_initrd_handle(data.data(), data.size(), &handle), EFI_OUT_OF_RESOURCES);
    // The caller's handle stays null on failure, so passing it on to unregister_initrd_handle does
    // nothing.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

}  // namespace
