// The boot-protocol handover road. Kernel images are built here with a
// setup header and, at their 64-bit handover entry, a jump into a recorder
// of this test (System V, like the real entry): the stub really calls the
// entry it computed, in the buffer or in the copy it made, and the test
// sees the three arguments and the boot parameter page as they were then.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "boot/log.h"
#include "boot/util.h"
#include "boot/vorix-x86.h"
#include "fake-firmware.h"

namespace {

using bytes = std::vector<UINT8>;

// What the recorder saw.
struct entry_record {
  int calls = 0;
  EFI_HANDLE image = nullptr;
  EFI_SYSTEM_TABLE* system_table = nullptr;
  UINT8* page = nullptr;
  bytes page_bytes;
  std::string cmdline;
  UINT64 kernel_first_qword = 0;  // read at entry32_address - (S + 1) * 512
};
entry_record seen;

UINT32 le32(const UINT8* p) {
  UINT32 v;
  std::memcpy(&v, p, 4);
  return v;
}
UINT64 halves(const UINT8* page, size_t low, size_t high) { return UINT64(le32(page + high)) << 32 | le32(page + low); }

extern "C" void record_handover(EFI_HANDLE image, EFI_SYSTEM_TABLE* st, void* page) {
  seen.calls++;
  seen.image = image;
  seen.system_table = st;
  seen.page = static_cast<UINT8*>(page);
  seen.page_bytes.assign(seen.page, seen.page + 4096);
  const UINT64 cmdline = halves(seen.page, 0x228, 0x0c8);
  seen.cmdline = cmdline ? std::string(reinterpret_cast<const char*>(uintptr_t(cmdline))) : "<none>";
  const UINT64 base = le32(seen.page + 0x214) - (UINT64(seen.page[0x1f1]) + 1) * 512;
  std::memcpy(&seen.kernel_first_qword, reinterpret_cast<const void*>(uintptr_t(base)), 8);
}

struct header_spec {
  UINT8 setup_sectors = 0x27;
  UINT16 version = 0x020f;
  UINT8 relocatable = 1;
  UINT16 xlf = 0x7f;
  UINT32 cmdline_limit = 0x7ff;
  UINT32 handover_offset = 0x1000;
  bool hdrs = true;
  UINT16 signature = 0xaa55;
  size_t size = 0x8000;
};

size_t entry64_offset(const header_spec& h) {
  return (size_t(h.setup_sectors ? h.setup_sectors : 4) + 1) * 512 + h.handover_offset + 512;
}

bytes kernel_image(const header_spec& h) {
  bytes b(h.size, 0xcc);
  b[0] = 'M', b[1] = 'Z';
  std::memcpy(&b[0x1e0], std::string(0x11, '\xff').data(), 0x11);
  b[0x1f1] = h.setup_sectors;
  std::memcpy(&b[0x1fe], &h.signature, 2);
  b[0x200] = 0xeb, b[0x201] = 0x6a;
  if (h.hdrs) std::memcpy(&b[0x202], "HdrS", 4);
  std::memcpy(&b[0x206], &h.version, 2);
  b[0x210] = 0x00;
  for (size_t i = 0x211; i < 0x234; i++) b[i] = UINT8(i);  // fields copied as they are
  std::memcpy(&b[0x214], "\x11\x22\x33\x44", 4);
  b[0x234] = h.relocatable;
  std::memcpy(&b[0x236], &h.xlf, 2);
  std::memcpy(&b[0x238], &h.cmdline_limit, 4);
  std::memcpy(&b[0x264], &h.handover_offset, 4);
  b[0x26b] = 0x5a;  // the header's last byte
  b[0x26c] = 0xa5;  // after the header: not copied
  const size_t e = entry64_offset(h);
  if (e + 12 <= b.size()) {
    // movabs rax, record_handover; jmp rax
    b[e] = 0x48, b[e + 1] = 0xb8;
    const UINT64 target = UINT64(uintptr_t(&record_handover));
    std::memcpy(&b[e + 2], &target, 8);
    b[e + 10] = 0xff, b[e + 11] = 0xe0;
  }
  return b;
}

constexpr UINT32 kSizeOfImage = 0x8000;

class VorixHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = {};
    corvane::log_count = 0;
  }
  void TearDown() override { seen = {}; }

  // The kernel in pages of the fake (below 4 GiB, executable), or in a
  // host buffer that is not.
  struct placed {
    void* address;
    size_t length;
  };
  placed in_pages(const bytes& image) {
    EFI_PHYSICAL_ADDRESS addr = 0xffffffff;
    EXPECT_EQ(fw.boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderCode, efi_size_to_pages(image.size()),
                                                &addr),
              EFI_SUCCESS);
    own_pages.push_back({addr, efi_size_to_pages(image.size())});
    std::memcpy(PHYSICAL_ADDRESS_TO_POINTER(addr), image.data(), image.size());
    return {PHYSICAL_ADDRESS_TO_POINTER(addr), image.size()};
  }
  void free_own() {
    for (auto& p : own_pages) (void)fw.boot_services()->FreePages(p.addr, p.n_pages);
    own_pages.clear();
  }

  EFI_STATUS handover(placed kernel, const CHAR16* cmdline = nullptr, corvane::iovec initrd = {},
                      size_t size_of_image = kSizeOfImage) {
    const corvane::iovec k = {kernel.address, kernel.length};
    return corvane::vorix_exec_efi_handover(fw.image_handle(), cmdline, &k, &initrd, size_of_image);
  }
  bool below_4g() const { return fake::Firmware::memory_base() + fake::Firmware::memory_size() <= 0x100000000ull; }
  std::string log() const { return fw.console_text_utf8(); }

  fake::Firmware fw;
  std::vector<corvane::page_allocation> own_pages;
};

TEST_F(VorixHandover, RefusedImagesLeaveNothingBehind) {
  const struct {
    const char* name;
    header_spec spec;
    EFI_STATUS status;
    const char* message;  // null: none
  } cases[] = {
      {"shorter than a page", [] { header_spec h; h.size = 4095; h.handover_offset = 0; return h; }(),
       EFI_LOAD_ERROR, nullptr},
      {"no HdrS", [] { header_spec h; h.hdrs = false; return h; }(), EFI_UNSUPPORTED, "Unsupported kernel image."},
      {"no boot signature", [] { header_spec h; h.signature = 0x55aa; return h; }(), EFI_UNSUPPORTED,
       "Unsupported kernel image."},
      {"protocol 2.10", [] { header_spec h; h.version = 0x020a; return h; }(), EFI_UNSUPPORTED, "Kernel too old."},
      {"not relocatable", [] { header_spec h; h.relocatable = 0; return h; }(), EFI_UNSUPPORTED,
       "Kernel is not relocatable."},
      {"protocol 2.12 without the 64-bit handover flag", [] { header_spec h; h.version = 0x020c; h.xlf = 0x77; return h; }(),
       EFI_UNSUPPORTED, "Kernel does not support EFI handover protocol."},
      {"handover entry past the image", [] { header_spec h; h.handover_offset = 0x8000; return h; }(),
       EFI_LOAD_ERROR, "Kernel handover entry lies outside the kernel image."},
      {"handover entry offset near 4 GiB", [] { header_spec h; h.handover_offset = 0xfffffe00; return h; }(),
       EFI_LOAD_ERROR, "Kernel handover entry lies outside the kernel image."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    const bytes image = kernel_image(c.spec);
    EXPECT_EQ(handover({const_cast<UINT8*>(image.data()), image.size()}), c.status);
    if (c.message) {
      EXPECT_EQ(log().rfind("src/boot/vorix-x86.cpp:", 0), 0u) << log();
      EXPECT_NE(log().find(std::string("@vorix_exec_efi_handover: ") + c.message + "\r\n"), std::string::npos)
          << log();
    } else {
      EXPECT_EQ(log(), "");
    }
  }
  EXPECT_EQ(seen.calls, 0);
  EXPECT_TRUE(fw.allocate_pages_calls().empty());
}

TEST_F(VorixHandover, PageHoldsTheHeaderCopyAndTheRest) {
  if (!below_4g()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  const bytes image = kernel_image({});
  const placed k = in_pages(image);
  const size_t allocations_before = fw.allocate_pages_calls().size();
  corvane::log_count = 2;
  static CHAR16 cmdline[] = u"console=ttyS0 quiet";

  EXPECT_EQ(handover(k, cmdline), EFI_LOAD_ERROR);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.image, fw.image_handle());
  EXPECT_EQ(seen.system_table, fw.system_table());
  // The pause ran before the entry.
  ASSERT_EQ(fw.stalls().size(), 1u);
  EXPECT_EQ(fw.stalls()[0], 5'000'000u);

  // Everything outside the header copy is zero but the four address and
  // size halves; inside, the image's bytes but the loader id and the
  // addresses written.
  const bytes& p = seen.page_bytes;
  for (size_t i = 0; i < 4096; i++) {
    if ((i >= 0x1f1 && i < 0x26c) || (i >= 0xc0 && i < 0xcc)) continue;
    ASSERT_EQ(p[i], 0) << std::hex << i;
  }
  const std::set<size_t> written = {0x210, 0x214, 0x215, 0x216, 0x217, 0x218, 0x219, 0x21a, 0x21b,
                                    0x21c, 0x21d, 0x21e, 0x21f, 0x228, 0x229, 0x22a, 0x22b};
  for (size_t i = 0x1f1; i < 0x26c; i++)
    if (!written.count(i)) EXPECT_EQ(p[i], image[i]) << std::hex << i;
  EXPECT_EQ(p[0x210], 0xff);

  // The kernel ran where it lay; entries from its sector count.
  EXPECT_EQ(le32(&p[0x214]), UINT32(uintptr_t(k.address)) + 0x28 * 512);
  EXPECT_EQ(seen.kernel_first_qword, *reinterpret_cast<const UINT64*>(image.data()));
  EXPECT_EQ(seen.cmdline, "console=ttyS0 quiet");
  EXPECT_EQ(halves(p.data(), 0x218, 0xc0), 0u);
  EXPECT_EQ(halves(p.data(), 0x21c, 0xc4), 0u);

  // Page and command line allocated (no kernel copy), freed on return.
  const auto& calls = fw.allocate_pages_calls();
  ASSERT_EQ(calls.size(), allocations_before + 2);
  free_own();
  EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(VorixHandover, SetupSectorCountZeroStandsForFour) {
  if (!below_4g()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  header_spec h;
  h.setup_sectors = 0;
  const bytes image = kernel_image(h);
  const placed k = in_pages(image);
  EXPECT_EQ(handover(k), EFI_LOAD_ERROR);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.page_bytes[0x1f1], 4);
  EXPECT_EQ(le32(&seen.page_bytes[0x214]), UINT32(uintptr_t(k.address)) + 5 * 512);
  EXPECT_EQ(seen.cmdline, "<none>");
  free_own();
}

TEST_F(VorixHandover, CommandLineBytes) {
  if (!below_4g()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  header_spec h;
  h.cmdline_limit = 12;
  const bytes image = kernel_image(h);
  // Cut at the limit; units at or above 0x7f become spaces; control
  // characters stay.
  static CHAR16 cmdline[] = u"a\u00e9b\u007fc\td\u2603efghijklmnop";
  EXPECT_EQ(handover({const_cast<UINT8*>(image.data()), image.size()}, cmdline), EFI_LOAD_ERROR);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.cmdline, "a b c\td efgh");
  EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(VorixHandover, KernelCopies) {
  if (!below_4g()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  // A host buffer (above 4 GiB here, or shorter than SizeOfImage) runs from
  // a copy below 4 GiB, zero-filled up to SizeOfImage.
  header_spec h;
  h.size = 0x6000;
  h.handover_offset = 0x100;
  const bytes image = kernel_image(h);
  EXPECT_EQ(handover({const_cast<UINT8*>(image.data()), image.size()}, nullptr, {}, 0x9000), EFI_LOAD_ERROR);
  ASSERT_EQ(seen.calls, 1);
  ASSERT_EQ(fw.allocate_pages_calls().size(), 2u);
  const auto& copy = fw.allocate_pages_calls()[0];
  EXPECT_EQ(copy.memory_type, EfiLoaderCode);
  EXPECT_EQ(copy.type, AllocateMaxAddress);
  EXPECT_EQ(copy.address, 0xffffffffu);
  EXPECT_EQ(copy.pages, 9u);
  const UINT64 base = le32(&seen.page_bytes[0x214]) - 0x28 * 512;
  EXPECT_NE(base, UINT64(uintptr_t(image.data())));
  EXPECT_EQ(seen.kernel_first_qword, *reinterpret_cast<const UINT64*>(image.data()));
  EXPECT_EQ(fw.live_pages(), 0u);

  // Freed after the entry came back: the page, then the kernel copy.
  ASSERT_EQ(fw.free_pages_calls().size(), 2u);
  EXPECT_EQ(fw.free_pages_calls()[1].pages, 9u);
}

TEST_F(VorixHandover, CopyDecisionAtTheFourGigabyteLine) {
  if (!below_4g()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  // Buffers ending right at the line and one byte before it, mapped there.
  const UINT64 line = 0x100000000ull;
  for (const auto& [start, length, copied] :
       std::vector<std::tuple<UINT64, size_t, bool>>{{line - 0x2000, 0x1fff, false}, {line - 0x2000, 0x2000, true}}) {
    void* m = mmap(reinterpret_cast<void*>(line - 0x2000), 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED) GTEST_SKIP() << "cannot map memory just below 4 GiB";
    header_spec h;
    h.size = length;
    h.setup_sectors = 1;
    h.handover_offset = 0x100;
    const bytes image = kernel_image(h);
    std::memcpy(m, image.data(), image.size());
    seen = {};
    EXPECT_EQ(handover({reinterpret_cast<void*>(start), length}, nullptr, {}, 0x1000), EFI_LOAD_ERROR);
    ASSERT_EQ(seen.calls, 1);
    const UINT64 base = le32(&seen.page_bytes[0x214]) - 2 * 512;
    EXPECT_EQ(base != start, copied) << length;
    munmap(m, 0x2000);
  }
}

TEST_F(VorixHandover, InitrdPlacement) {
  if (!below_4g()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  bytes initrd(0x3000, 0x42);
  const corvane::iovec above = {initrd.data(), initrd.size()};
  if (UINT64(uintptr_t(initrd.data())) + initrd.size() <= 0xffffffff) GTEST_SKIP() << "host heap below 4 GiB";

  // Protocol 2.11: no 4 GiB flag, the initrd is copied down.
  header_spec h;
  h.version = 0x020b;
  bytes image = kernel_image(h);
  EXPECT_EQ(handover({image.data(), image.size()}, nullptr, above), EFI_LOAD_ERROR);
  ASSERT_EQ(seen.calls, 1);
  UINT64 address = halves(seen.page_bytes.data(), 0x218, 0xc0);
  EXPECT_LT(address, 0x100000000ull);
  EXPECT_EQ(halves(seen.page_bytes.data(), 0x21c, 0xc4), initrd.size());
  EXPECT_EQ(fw.live_pages(), 0u);

  // May be placed above 4 GiB: the initrd stays where it lies.
  h.version = 0x020f;
  image = kernel_image(h);
  seen = {};
  EXPECT_EQ(handover({image.data(), image.size()}, nullptr, above), EFI_LOAD_ERROR);
  address = halves(seen.page_bytes.data(), 0x218, 0xc0);
  EXPECT_EQ(address, UINT64(uintptr_t(initrd.data())));
  EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(VorixHandover, LowCommandLineThatTheFirmwareCannotPlaceHalts) {
  if (!below_4g() || fake::Firmware::memory_base() <= 0xa0000) GTEST_SKIP();
  // Protocol 2.11 keeps the command line at or below 0xa0000; the fake has
  // no memory there, and a failed allocation is fatal.
  header_spec h;
  h.version = 0x020b;
  const bytes image = kernel_image(h);
  static CHAR16 cmdline[] = u"x";
  fw.allow_leaks();
  EXPECT_THROW(handover({const_cast<UINT8*>(image.data()), image.size()}, cmdline), fake::halted);
  EXPECT_EQ(fw.allocate_pages_calls().back().address, 0xa0000u);
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
