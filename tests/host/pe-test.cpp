// PE header checks, the section table of an image, section lookup by name
// and the cut of the table into the base set and profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/hwids.h"
#include "boot/log.h"
#include "boot/pe.h"
#include "dtc-blob.h"
#include "fake-firmware.h"
#include "pe-image-builder.h"

namespace {

using corvane::pe_section_header;
using corvane::pe_section_vector;
using fake::PeImageBuilder;

// A section table entry as a test writes it; name is copied over at most 8 bytes.
pe_section_header entry(const char* name, UINT32 virtual_size, UINT32 virtual_address, UINT32 raw_size = 0,
                        UINT32 raw_offset = 0) {
  // The zeroed struct pads a name shorter than 8 bytes with NULs. A name of 8 bytes or more fills
  // the field and leaves no terminator: both ".cmdline" and ".cmdlinesuffix" give the same eight
  // bytes.
  pe_section_header h = {};
  std::memcpy(h.Name, name, std::min<size_t>(std::strlen(name), sizeof(h.Name)));
  h.VirtualSize = virtual_size;
  h.VirtualAddress = virtual_address;
  h.SizeOfRawData = raw_size;
  h.PointerToRawData = raw_offset;
  return h;
}

// A vector entry that no lookup writes, to see which entries were left alone.
constexpr pe_section_vector untouched = {0xdead, 0xbeef, 0xdead, 0xbeef};

// Use this as a plain expression, as in EXPECT_TRUE(a == b). EXPECT_EQ does its comparison inside
// gtest's own namespace, where an operator declared in this unnamed namespace is not found.
bool operator==(const pe_section_vector& a, const pe_section_vector& b) {
  return a.loaded_size == b.loaded_size && a.loaded_offset == b.loaded_offset && a.raw_size == b.raw_size &&
         a.raw_offset == b.raw_offset;
}

class Pe : public ::testing::Test {
 protected:
  void SetUp() override { corvane::log_count = 0; }
  void TearDown() override {
    corvane::log_count = 0;
  }

  // Runs f, which must halt on the assertion whose expression reads text.
  template <typename F>
  void expect_assertion(F f, const std::string& text) {
    corvane::asserting = false;  // each halt stands for a boot of its own
    fw.clear_console();
    // The fake firmware turns a halt into a thrown fake::halted, which unwinds out of f. A call
    // that returns normally, even with an error value, therefore fails the check.
    EXPECT_THROW(f(), fake::halted);
    const std::string console = fw.console_text_utf8();
    // The quotes around text make the match exact, so "sections" is not satisfied by an assertion
    // on "section_names". The pattern stops at the colon behind the file name, which leaves the
    // line number in pe.cpp free to change.
    EXPECT_NE(console.find("Assertion '" + text + "' failed at src/boot/pe.cpp:"), std::string::npos) << console;
  }

  fake::Firmware fw;
};

// ---- verify_pe ----------------------------------------------------------------

// The 0x1a bytes that verify_pe reads, with the given fields.
std::array<UINT8, 0x1a> pe_header(UINT16 machine, UINT16 n_sections, UINT16 magic, const char sig[4] = "PE\0") {
  // The signature takes bytes 0 to 3, the machine is at 4, the section count at 6 and the optional
  // header's magic at 0x18, so its second byte, 0x19, is the last of the 0x1a. Fields in between
  // stay zero, including the optional header size at 0x14, which verify_pe must therefore accept.
  std::array<UINT8, 0x1a> h = {};
  // Exactly 4 bytes are copied whatever the literal's length. "PE\0" has its implicit NUL as the
  // fourth byte, and "PE\0\1" is one byte longer than needed, with its own NUL left out.
  std::memcpy(h.data(), sig, 4);
  std::memcpy(&h[4], &machine, 2);
  std::memcpy(&h[6], &n_sections, 2);
  std::memcpy(&h[0x18], &magic, 2);
  return h;
}

TEST_F(Pe, VerifyPeChecksSignatureMachineSectionsAndMagic) {
  // allow_compatibility widens the accepted machines by the value 0 only: i386 and arm64 stay
  // refused with the flag set, and a section count of 0 is refused either way. For the machine
  // 0x8664 both optional magics, 0x20b and 0x10b, pass.
  const struct {
    const char* name;
    std::array<UINT8, 0x1a> header;
    bool allow_compatibility;
    bool accepted;
  } cases[] = {
      {"x86-64 PE32+", pe_header(0x8664, 3, 0x20b), false, true},
      {"x86-64 PE32", pe_header(0x8664, 3, 0x10b), false, true},
      {"x86-64 with compatibility allowed", pe_header(0x8664, 1, 0x20b), true, true},
      {"machine 0 without compatibility", pe_header(0, 1, 0x20b), false, false},
      {"machine 0 with compatibility", pe_header(0, 1, 0x20b), true, true},
      {"i386 without compatibility", pe_header(0x014c, 1, 0x10b), false, false},
      {"i386 with compatibility", pe_header(0x014c, 1, 0x10b), true, false},
      {"arm64", pe_header(0xaa64, 1, 0x20b), true, false},
      {"no sections", pe_header(0x8664, 0, 0x20b), false, false},
      {"no sections, compatibility", pe_header(0, 0, 0x20b), true, false},
      {"ROM optional header", pe_header(0x8664, 1, 0x107), false, false},
      {"optional magic 0", pe_header(0x8664, 1, 0), false, false},
      {"optional magic byte-swapped", pe_header(0x8664, 1, 0x0b02), false, false},
      {"signature PX", pe_header(0x8664, 1, 0x20b, "PX\0"), false, false},
      {"signature with a third byte", pe_header(0x8664, 1, 0x20b, "PE\1"), false, false},
      {"signature with a fourth byte", pe_header(0x8664, 1, 0x20b, "PE\0\1"), false, false},
  };
  // e_lfanew is left at 0 here although the PE header is a separate array. verify_pe takes the PE
  // header by pointer, so following the offset is the business of its caller.
  const UINT8 dos[0x40] = {'M', 'Z'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane::verify_pe(dos, c.header.data(), c.allow_compatibility), c.accepted);
  }
}

TEST_F(Pe, VerifyPeNeedsTheDosHeader) {
  // The PE header is a good one, which leaves the null DOS pointer as the only reason to halt. A
  // null pointer is a programming error and asserts, whereas bad header contents give false.
  const auto h = pe_header(0x8664, 1, 0x20b);
  expect_assertion([&] { corvane::verify_pe(nullptr, h.data(), false); }, "dos");
}

// ---- pe_section_table_from_base ---------------------------------------------

std::vector<UINT8> three_section_image() {
  // The order fixes the indices that the tests rely on: ".vorix" is entry 0, ".osrel" entry 1 and
  // ".cmdline" entry 2.
  return PeImageBuilder()
      .add_section(".vorix", std::vector<UINT8>(0x100, 0xcc))
      .add_section(".osrel", "ID=test\n")
      .add_section(".cmdline", "quiet")
      .build();
}

TEST_F(Pe, SectionTableOfAGoodImage) {
  const std::vector<UINT8> image = three_section_image();
  size_t n = 0;
  const pe_section_header* table = corvane::pe_section_table_from_base(image.data(), image.size(), &n);
  // This has to be an ASSERT, because table[1] is read below and a null table would crash the
  // whole test program.
  ASSERT_EQ(reinterpret_cast<const UINT8*>(table), image.data() + PeImageBuilder::SECTION_TABLE_OFFSET);
  EXPECT_EQ(n, 3u);
  // A name field need not end in a NUL, so the string is built from an explicit length of 6, that
  // of ".osrel".
  EXPECT_EQ(std::string(table[1].Name, 6), ".osrel");
}

// The three-section image with its PE header moved to pe_offset and
// shortened to a PE32+ optional header without data directories (0x70
// bytes), the section table right behind it.
constexpr size_t SHORT_PE_SIZE = 0x18 + 0x70;
// The vector keeps the size of the original image but is zero outside the copied parts. With
// pe_offset 0x40 the header fills 0x40 to 0xc7, since SHORT_PE_SIZE is 0x88, and the three entries
// of 40 bytes follow from 0xc8 to 0x13f.
std::vector<UINT8> image_with_pe_at(UINT32 pe_offset) {
  const std::vector<UINT8> image = three_section_image();
  std::vector<UINT8> moved(image.size(), 0);
  moved[0] = 'M';
  moved[1] = 'Z';
  std::memcpy(&moved[pe_offset], &image[PeImageBuilder::PE_OFFSET], SHORT_PE_SIZE);
  // This is the optional header size in the file header. The copied header still declares the
  // builder's size, so without this write the table would be looked for in the wrong place.
  fake::put_u16(moved, pe_offset + 0x14, 0x70);
  std::memcpy(&moved[pe_offset + SHORT_PE_SIZE], &image[PeImageBuilder::SECTION_TABLE_OFFSET], 3 * 40);
  // A PE header below 0x40 overlaps e_lfanew; the field wins.
  fake::put_u32(moved, 0x3c, pe_offset);
  return moved;
}

TEST_F(Pe, SectionTableFollowsTheDeclaredOptionalHeaderSize) {
  // Right behind the DOS header (e_lfanew 0x40) is the lowest place for it.
  const std::vector<UINT8> moved = image_with_pe_at(0x40);
  size_t n = 0;
  const pe_section_header* table = corvane::pe_section_table_from_base(moved.data(), moved.size(), &n);
  // The expected place is 0x40 + 0x18 + 0x70 = 0xc8, which can only be reached through the
  // declared size of 0x70. Code that assumed the size of a full optional header would miss it.
  EXPECT_EQ(reinterpret_cast<const UINT8*>(table), moved.data() + 0x40 + SHORT_PE_SIZE);
  EXPECT_EQ(n, 3u);
}

TEST_F(Pe, PeHeaderInsideTheDosHeaderIsRefused) {
  // Every header check would pass here; only its offset is wrong.
  const std::vector<UINT8> moved = image_with_pe_at(0x20);
  // This guards the test's premise. At 0x20 the e_lfanew field falls on byte 0x1c of the PE
  // header, behind the magic at 0x18, so overwriting it spoils no field that is checked. If this
  // call failed, the refusal below would prove nothing about the offset.
  ASSERT_TRUE(corvane::verify_pe(moved.data(), moved.data() + 0x20, false));
  size_t n = 0;
  EXPECT_EQ(corvane::pe_section_table_from_base(moved.data(), moved.size(), &n), nullptr);
}

// Bytes placed right in front of an inaccessible page, so that reading one
// byte past them faults instead of going unnoticed.
class guarded_buffer {
 public:
  // The bytes are pushed against the end of the readable pages, so data_ is in general not
  // page-aligned. With 4096-byte pages, 0x3f bytes get one data page and one guard page, and data_
  // is map_ + 0xfc1, its last byte at 0xfff. With no bytes data_size_ is 0 and data_ points at the
  // guard page itself, so even the first read faults.
  explicit guarded_buffer(const std::vector<UINT8>& bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    data_size_ = (bytes.size() + page - 1) / page * page;
    map_size_ = data_size_ + page;
    map_ = static_cast<UINT8*>(mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    if (mprotect(map_ + data_size_, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = map_ + data_size_ - bytes.size();
    // data() of an empty vector may be null, which memcpy does not accept even for a length of 0.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  // One call releases the data pages and the guard page, as both come from the same mapping.
  ~guarded_buffer() { munmap(map_, map_size_); }
  // The object owns its mapping. A copy would unmap the same range a second time.
  guarded_buffer(const guarded_buffer&) = delete;
  guarded_buffer& operator=(const guarded_buffer&) = delete;

  const UINT8* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  UINT8* map_ = nullptr;
  UINT8* data_ = nullptr;
  size_t map_size_ = 0, data_size_ = 0, size_ = 0;
};

// Header patches for the table below.
template <size_t Offset, UINT16 Value>
void set_u16(std::vector<UINT8>& image) {
  // Offset and value are template arguments and not parameters, so that each instance has the
  // plain signature of patch_fn and can be put in the case table as a function pointer.
  fake::put_u16(image, Offset, Value);
}
template <UINT32 Value>
void set_e_lfanew(std::vector<UINT8>& image) {
  fake::put_u32(image, 0x3c, Value);
}

// Each case damages one good image in one way, runs the lookup against a guarded copy, and expects
// a null table with the count left alone. A length check that is missing or comes too late shows
// up as a fault on the guard page.
TEST_F(Pe, MalformedHeadersGiveNoSectionTable) {
  using B = PeImageBuilder;
  const std::vector<UINT8> good = three_section_image();
  const size_t table_end = PeImageBuilder::section_header_offset(3);
  using patch_fn = void (*)(std::vector<UINT8>&);
  // A null patch means that only the length is cut. PE_OFFSET + 0x19 keeps just one of the two
  // magic bytes, while PE_OFFSET + 0x1a keeps every byte that verify_pe reads but none of the
  // section table, so the two cuts test different length checks.
  const struct {
    const char* name;
    patch_fn patch;
    size_t size;  // bytes the buffer holds; 0 for the whole image
  } cases[] = {
      {"no MZ", [](std::vector<UINT8>& i) { i[1] = 'X'; }, 0},
      {"lower-case mz", [](std::vector<UINT8>& i) { i[0] = 'm'; i[1] = 'z'; }, 0},
      {"buffer shorter than the DOS header", nullptr, 0x3f},
      {"one-byte buffer", nullptr, 1},
      {"e_lfanew 0", set_e_lfanew<0>, 0},
      {"e_lfanew inside the DOS header", set_e_lfanew<0x3f>, 0},
      {"e_lfanew at the end", [](std::vector<UINT8>& i) { fake::put_u32(i, 0x3c, UINT32(i.size())); }, 0},
      {"e_lfanew far past the end", set_e_lfanew<0x7ffffff0>, 0},
      {"e_lfanew at the top of 32 bits", set_e_lfanew<0xffffffff>, 0},
      {"PE header cut off before the optional magic", nullptr, B::PE_OFFSET + 0x19},
      {"PE header leaves no room for the table", nullptr, B::PE_OFFSET + 0x1a},
      {"section table cut off by one byte", nullptr, table_end - 1},
      {"section table cut off after one entry", nullptr, B::section_header_offset(1)},
      {"section count past the end", set_u16<B::NUMBER_OF_SECTIONS_OFFSET, 0xffff>, 0},
      // Narrow arithmetic would wrap these to offsets inside the buffer:
      // 0x6667 entries of 40 bytes are 0x1000018 bytes (0x18 in 16 bits), and
      // PE offset + 0x18 + 0xff70 is 0x10008 (8 in 16 bits).
      {"section table size wraps 16 bits", set_u16<B::NUMBER_OF_SECTIONS_OFFSET, 0x6667>, 0},
      {"optional header size wraps 16 bits", set_u16<B::SIZE_OF_OPTIONAL_HEADER_OFFSET, 0xff70>, 0},
      {"largest optional header and count",
       [](std::vector<UINT8>& i) {
         // Both fields at their maximum put the end of the table at PE offset + 0x18 + 0xffff +
         // 0xffff * 40, and that product alone is 0x27ffd8. The sum fits in 32 bits, so it must be
         // refused for lying past the buffer and not for overflowing.
         set_u16<B::SIZE_OF_OPTIONAL_HEADER_OFFSET, 0xffff>(i);
         set_u16<B::NUMBER_OF_SECTIONS_OFFSET, 0xffff>(i);
       },
       0},
      {"machine i386", set_u16<B::MACHINE_OFFSET, 0x014c>, 0},
      {"machine 0 (no compatibility here)", set_u16<B::MACHINE_OFFSET, 0>, 0},
      {"bad optional magic", set_u16<B::OPTIONAL_MAGIC_OFFSET, 0x107>, 0},
      {"zero sections", set_u16<B::NUMBER_OF_SECTIONS_OFFSET, 0>, 0},
      {"no PE signature", [](std::vector<UINT8>& i) { i[B::PE_OFFSET] = 'N'; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one patch from adding to the next.
    std::vector<UINT8> image = good;
    // Patching comes before cutting, while the header fields that the patches write still lie
    // inside the vector.
    if (c.patch) c.patch(image);
    if (c.size) image.resize(c.size);
    // Nothing past the buffer may be read.
    const guarded_buffer buffer(image);
    // An arbitrary nonzero count shows whether a refused image writes to n. A start value of 0
    // would hide a write of 0.
    size_t n = 12345;
    EXPECT_EQ(corvane::pe_section_table_from_base(buffer.data(), buffer.size(), &n), nullptr);
    EXPECT_EQ(n, 12345u);
  }

  size_t n = 0;
  // The pointer is valid here and only the size is 0. That gives a null result, unlike a null
  // base, which halts.
  EXPECT_EQ(corvane::pe_section_table_from_base(good.data(), 0, &n), nullptr);

  // The table ending exactly at the end of the buffer is whole.
  const guarded_buffer exact(std::vector<UINT8>(good.begin(), good.begin() + table_end));
  EXPECT_NE(corvane::pe_section_table_from_base(exact.data(), exact.size(), &n), nullptr);
  // n was 0 until the successful call, so this also shows that the count is written on success.
  EXPECT_EQ(n, 3u);
}

TEST_F(Pe, ImageWithoutSectionsGivesNoSectionTable) {
  // An image with no entries is refused outright. Callers do not get a table pointer together with
  // a count of 0.
  const std::vector<UINT8> image = PeImageBuilder().build();
  size_t n = 0;
  EXPECT_EQ(corvane::pe_section_table_from_base(image.data(), image.size(), &n), nullptr);
}

TEST_F(Pe, SectionTableNeedsABase) {
  size_t n = 0;
  // The size is nonzero, so the halt is due to the null pointer and not to a buffer that is too
  // short.
  expect_assertion([&] { corvane::pe_section_table_from_base(nullptr, 0x1000, &n); }, "base");
}

// ---- section lookup ----------------------------------------------------------------

// Section names compare over at most 8 bytes.
TEST_F(Pe, SectionNamesCompareOverEightBytes) {
  // Names must agree over the whole field, so neither side may be a mere prefix of the other:
  // ".dtb" and ".dtbauto" differ in both directions. Case counts too. Only text beyond byte 8 is
  // ignored, which is why ".cmdlinesuffix" finds ".cmdline".
  const struct {
    const char* field;  // the name field's bytes (only the first 8 count)
    const char* wanted;
    bool matches;
  } cases[] = {
      {".cmdline", ".cmdline", true},  // 8 bytes, no NUL in the field
      {".cmdlin", ".cmdline", false},  // '.cmdlin' followed by NUL
      {".cmdline", ".cmdlin", false},
      {".profile", ".profile", true},
      {".dtbauto", ".dtb", false},
      {".dtb", ".dtbauto", false},
      {".initrd", ".initrd", true},
      {".initrdX", ".initrd", false},
      {".VORIX", ".vorix", false},
      {".cmdline", ".cmdlinesuffix", true},  // nothing past the 8 bytes is compared
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " vs " + c.wanted);
    const pe_section_header table[] = {entry(c.field, 0x10, 0x1000)};
    const char* const names[] = {c.wanted, nullptr};
    pe_section_vector v = untouched;
    corvane::pe_locate_sections_internal(table, 1, names, 0, 0, nullptr, nullptr, &v);
    // The entry has a size of 0x10, which differs from the 0xdead in untouched, so a match is
    // certain to change v. An unchanged v therefore means that nothing matched.
    EXPECT_EQ(v == untouched, !c.matches);
  }
}

TEST_F(Pe, LookupRecordsTheFirstEntryOfEachNameInNameOrder) {
  const pe_section_header table[] = {
      entry(".osrel", 0x20, 0x3000, 0x200, 0x600),
      entry(".initrd", 0x100, 0x4000, 0x200, 0x800),
      entry(".initrd", 0x999, 0x9000, 0x999, 0x999),
      entry(".vorix", 0x1000, 0x5000, 0x1000, 0xa00),
  };
  // Position in this list, and not in the table, decides the slot: names[i] is reported in v[i].
  // The null ends the list and has no slot of its own, so four names need four vectors.
  const char* const names[] = {".vorix", ".missing", ".initrd", ".osrel", nullptr};
  pe_section_vector v[4] = {untouched, untouched, untouched, untouched};
  corvane::pe_locate_sections(table, 4, names, 0, 0, v);
  EXPECT_TRUE(v[0] == (pe_section_vector{0x1000, 0x5000, 0x1000, 0xa00}));
  EXPECT_TRUE(v[1] == untouched);
  // A name without an entry leaves its slot as it was. It is not cleared, so a caller that wants
  // to read it as absent has to zero the vector first.
  EXPECT_TRUE(v[2] == (pe_section_vector{0x100, 0x4000, 0x100, 0x800}));  // the first ".initrd" only
  // The raw size is 0x20 and not the 0x200 of the entry, because the smaller of virtual size and
  // raw size is recorded. The same holds for ".initrd" above, with 0x100 out of 0x200.
  EXPECT_TRUE(v[3] == (pe_section_vector{0x20, 0x3000, 0x20, 0x600}));
}

TEST_F(Pe, RawSizeIsTheSmallerOfVirtualAndRawSize) {
  // loaded_size follows the virtual size in every case and only raw_size is capped. For 0x2000
  // virtual and 0x1800 raw, the last 0x800 bytes exist in memory but have no data in the file.
  const struct {
    UINT32 virtual_size, raw_size, expected_raw_size;
  } cases[] = {
      {0x2000, 0x1800, 0x1800},
      {0x2000, 0x3000, 0x2000},
      {0x2000, 0x2000, 0x2000},
      {0x2000, 0, 0},  // nothing in the file: all of it zero-filled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_size);
    const std::vector<UINT8> image =
        PeImageBuilder().add_section(".initrd", std::vector<UINT8>(c.raw_size, 0x5a), c.virtual_size).build();
    size_t n = 0;
    const pe_section_header* table = corvane::pe_section_table_from_base(image.data(), image.size(), &n);
    ASSERT_NE(table, nullptr);
    pe_section_vector v[corvane::_SECTION_MAX] = {};
    ASSERT_EQ(corvane::pe_locate_profile_sections(table, n, corvane::PROFILE_BASE, uintptr_t(image.data()),
                                                  image.size(), v),
              EFI_SUCCESS);
    const pe_section_vector& initrd = v[corvane::SECTION_INITRD];
    EXPECT_EQ(initrd.loaded_size, c.virtual_size);
    // The only section begins at the first alignment step. The builder gives it the same address
    // and file offset, which lets the buffer serve as both the file and the loaded image.
    EXPECT_EQ(initrd.loaded_offset, PeImageBuilder::ALIGNMENT);
    EXPECT_EQ(initrd.raw_size, c.expected_raw_size);
    EXPECT_EQ(initrd.raw_offset, PeImageBuilder::ALIGNMENT);
  }
}

TEST_F(Pe, EntriesOutsideTheImageArePassedOver) {
  // Each case: a bad ".initrd" entry first, then a good one that must be
  // taken instead; with validate_base 0 nothing is checked and the first wins.
  const UINT32 image_size = 0x10000;
  // The bases are bare numbers with no image behind them, so this lookup must work from the table
  // alone. 0xf000 + 0x1000 is 0x10000, just inside. 0xfffff000 + 0x2000 wraps to 0x1000 in 32 bits
  // and would look valid, so the sum needs a wider type. UINTPTR_MAX - 0x2000 plus 0x2000 is
  // exactly UINTPTR_MAX and still fits, while starting 0x1000 higher wraps.
  const struct {
    const char* name;
    uintptr_t validate_base;
    UINT32 virtual_address, virtual_size;
    bool passed_over;
  } cases[] = {
      {"ends exactly at SizeOfImage", 0x100000, 0xf000, 0x1000, false},
      {"ends one byte past SizeOfImage", 0x100000, 0xf000, 0x1001, true},
      {"starts past SizeOfImage", 0x100000, 0x20000, 0x10, true},
      {"address and size wrap 32 bits", 0x100000, 0xfffff000, 0x2000, true},
      {"largest address and size", 0x100000, 0xffffffff, 0xffffffff, true},
      {"base + address + size ends at the top of 64 bits", UINTPTR_MAX - 0x2000, 0x1000, 0x1000, false},
      {"base + address + size overflows 64 bits", UINTPTR_MAX - 0x1000, 0x1000, 0x1000, true},
      {"no memory checks without a base", 0, 0xfffff000, 0x2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entries have the same name, so a rejected first entry must not use up the name. The
    // search has to go on to the second one, which is recognised by its address 0x100.
    const pe_section_header table[] = {
        entry(".initrd", c.virtual_size, c.virtual_address),
        entry(".initrd", 0x100, 0x100),
    };
    const char* const names[] = {".initrd", nullptr};
    pe_section_vector v = untouched;
    corvane::pe_locate_sections(table, 2, names, c.validate_base, image_size, &v);
    if (c.passed_over) {
      EXPECT_EQ(v.loaded_offset, 0x100u);
    } else {
      EXPECT_EQ(v.loaded_offset, c.virtual_address);
      EXPECT_EQ(v.loaded_size, c.virtual_size);
    }
  }
}

TEST_F(Pe, ASectionOutsideItsImageIsNotFound) {
  // The image's last section reaches past what the firmware says it loaded.
  const std::vector<UINT8> image = PeImageBuilder()
                                       .add_section(".osrel", "ID=test\n")
                                       .add_section(".initrd", std::vector<UINT8>(0x1800, 1))
                                       .build();
  size_t n = 0;
  // The table is read with the full size, so the headers pass. Only the section lookup below gets
  // a size that is 0x1000 too small, which cuts into ".initrd" and leaves ".osrel" inside.
  const pe_section_header* table = corvane::pe_section_table_from_base(image.data(), image.size(), &n);
  ASSERT_NE(table, nullptr);
  // The zeroed slots matter, because a section that is passed over writes nothing and then counts
  // as not present. The lookup as a whole still reports success.
  pe_section_vector v[corvane::_SECTION_MAX] = {};
  EXPECT_EQ(corvane::pe_locate_profile_sections(table, n, corvane::PROFILE_BASE, uintptr_t(image.data()),
                                                image.size() - 0x1000, v),
            EFI_SUCCESS);
  EXPECT_TRUE(corvane::pe_section_present(v[corvane::SECTION_OSREL]));
  EXPECT_FALSE(corvane::pe_section_present(v[corvane::SECTION_INITRD]));
}

TEST_F(Pe, LongNameListsAreLookedUpWhole) {
  // More wanted names than one walk keeps track of at once.
  std::vector<std::string> storage;
  for (int i = 0; i < 150; i++) storage.push_back(".s" + std::to_string(i));
  std::vector<const char*> names;
  // The pointers are taken only after storage is complete. A later push_back could move the
  // strings and leave earlier c_str() pointers dangling.
  for (const auto& s : storage) names.push_back(s.c_str());
  names.push_back(nullptr);

  // The entries stand in no name order, and the wanted indices 63, 64 and 128 lie on either side
  // of multiples of 64, where splitting the list into groups would go wrong first. The second
  // ".s64" checks that the first entry still wins beyond index 63.
  const pe_section_header table[] = {
      entry(".s149", 0x10, 0x1000), entry(".s0", 0x20, 0x2000), entry(".s63", 0x30, 0x3000),
      entry(".s64", 0x40, 0x4000), entry(".s64", 0x99, 0x9000), entry(".s128", 0x50, 0x5000),
  };
  std::vector<pe_section_vector> v(150, untouched);
  corvane::pe_locate_sections(table, 6, names.data(), 0, 0, v.data());
  for (size_t i = 0; i < 150; i++) {
    SCOPED_TRACE(i);
    switch (i) {
      case 149: EXPECT_EQ(v[i].loaded_offset, 0x1000u); break;
      case 0: EXPECT_EQ(v[i].loaded_offset, 0x2000u); break;
      case 63: EXPECT_EQ(v[i].loaded_offset, 0x3000u); break;
      case 64: EXPECT_EQ(v[i].loaded_offset, 0x4000u); break;
      case 128: EXPECT_EQ(v[i].loaded_offset, 0x5000u); break;
      // The other 145 slots must be untouched, so a result stored at an index relative to its
      // group, such as 0 for ".s64", would be caught.
      default: EXPECT_TRUE(v[i] == untouched);
    }
  }
}

TEST_F(Pe, EmptyTablesLocateNothing) {
  const char* const names[] = {".vorix", nullptr};
  pe_section_vector v = untouched;
  // A null table is allowed as long as its count is 0.
  corvane::pe_locate_sections_internal(nullptr, 0, names, 0, 0, nullptr, nullptr, &v);
  const pe_section_header table[] = {entry(".vorix", 0x10, 0x1000)};
  // The table holds a matching entry, but a count of 0 means that it must not be looked at.
  corvane::pe_locate_sections(table, 0, names, 0, 0, &v);
  EXPECT_TRUE(v == untouched);
}

TEST_F(Pe, LookupProgrammingErrorsHalt) {
  const char* const names[] = {".vorix", nullptr};
  // ".dtbauto" is second in the list, so the check has to go through all the names and not just
  // the first.
  const char* const dtbauto_names[] = {".osrel", ".dtbauto", nullptr};
  const pe_section_header table[] = {entry(".vorix", 0x10, 0x1000)};
  pe_section_vector v = {};
  expect_assertion([&] { corvane::pe_locate_sections_internal(nullptr, 1, names, 0, 0, nullptr, nullptr, &v); },
                   "section_table || n_section_table == 0");
  expect_assertion([&] { corvane::pe_locate_sections_internal(table, 1, nullptr, 0, 0, nullptr, nullptr, &v); },
                   "section_names");
  expect_assertion([&] { corvane::pe_locate_sections_internal(table, 1, names, 0, 0, nullptr, nullptr, nullptr); },
                   "sections");
  expect_assertion([&] { corvane::pe_locate_sections(table, 1, nullptr, 0, 0, &v); }, "section_names");
  expect_assertion([&] { corvane::pe_locate_sections(nullptr, 1, names, 0, 0, &v); },
                   "section_table || n_section_table == 0");
  // The table has no ".dtbauto" entry at all: asking for the name without an image in memory is
  // enough to halt. The internal lookup does not insist on this and merely passes such entries
  // over.
  expect_assertion([&] { corvane::pe_locate_sections(table, 1, dtbauto_names, 0, 0, &v); },
                   "validate_base != 0");
}

// A built image with its layout and section table, and the profile lookup on it.
struct profile_image {
  // The order of the members matters. They are initialised as declared, so bytes is built from b
  // before layout takes b over by move, and swapping the two would build from a moved-from object.
  // table points into bytes, so a copy of this struct would still refer to the original's buffer.
  std::vector<UINT8> bytes;
  PeImageBuilder layout;
  const pe_section_header* table = nullptr;
  size_t n = 0;

  explicit profile_image(PeImageBuilder b) : bytes(b.build()), layout(std::move(b)) {
    table = corvane::pe_section_table_from_base(bytes.data(), bytes.size(), &n);
  }
  // The address of the buffer is passed as the image base, so section addresses in the result are
  // offsets into bytes and can be compared with layout.section_address().
  EFI_STATUS locate(UINT32 profile, pe_section_vector* v) const {
    return corvane::pe_locate_profile_sections(table, n, profile, uintptr_t(bytes.data()), bytes.size(), v);
  }
};

// ---- ".dtbauto" ---------------------------------------------------------------------
// (the hardware-ID rule itself: hwids-test.cpp)

TEST_F(Pe, DtbautoIsNeverTakenUnjudged) {
  // Both blobs would match the firmware's devicetree.
  const std::vector<UINT8> firmware_dtb = fake::dtc_blob_compatible("acme,board");
  EFI_GUID guid = corvane::EFI_DTB_TABLE_GUID;
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&guid, const_cast<UINT8*>(firmware_dtb.data())),
            EFI_SUCCESS);
  const profile_image image(PeImageBuilder()
                                .add_section(".dtbauto", fake::dtc_blob_compatible("acme,board"))
                                .add_section(".dtbauto", fake::dtc_blob_compatible("acme,board")));
  ASSERT_NE(image.table, nullptr);
  const char* const names[] = {".dtbauto", nullptr};

  // Without the image in memory there is no blob to judge.
  pe_section_vector v = untouched;
  corvane::pe_locate_sections_internal(image.table, image.n, names, 0, 0, nullptr, nullptr, &v);
  EXPECT_TRUE(v == untouched);

  // Blobs that reach past the image are not judged either; within it the
  // first one that the rule accepts is taken.
  const size_t cut_size = image.layout.section_address(0) + 0x10;
  corvane::pe_locate_sections(image.table, image.n, names, uintptr_t(image.bytes.data()), cut_size, &v);
  EXPECT_TRUE(v == untouched);
  corvane::pe_locate_sections(image.table, image.n, names, uintptr_t(image.bytes.data()), image.bytes.size(), &v);
  EXPECT_EQ(v.loaded_offset, image.layout.section_address(0));
}

// ---- profiles ---------------------------------------------------------------------

PeImageBuilder two_profile_image() {
  // The numbers are the indices to give to section_address(). ".profile" entries mark the cuts:
  // the base set is 0 to 1, profile 0 is 2 to 3 and profile 1 is 4 to 6.
  return PeImageBuilder()
      .add_section(".vorix", "kernel")  // 0
      .add_section(".osrel", "ID=test\n")  // 1
      .add_section(".profile", "ID=first\n")  // 2
      .add_section(".cmdline", "one")  // 3
      .add_section(".profile", "ID=second\n")  // 4
      .add_section(".cmdline", "two")  // 5
      .add_section(".dtb", "dtb");  // 6
}

TEST_F(Pe, ProfilesCutTheTableIntoSlices) {
  const profile_image image(two_profile_image());
  ASSERT_NE(image.table, nullptr);
  using K = corvane::section_kind;
  // Each slice holds its own ".profile" entry and runs up to the next one or to the end of the
  // table. The ".dtb" at 6 therefore belongs to profile 1 alone and must not show up in the base
  // set.
  const struct {
    const char* name;
    UINT32 profile;
    EFI_STATUS status;
    std::vector<std::pair<K, size_t>> located;  // kind -> index of the entry taken
  } cases[] = {
      {"base set", corvane::PROFILE_BASE, EFI_SUCCESS,
       {{corvane::SECTION_VORIX, 0}, {corvane::SECTION_OSREL, 1}}},
      {"profile 0", 0, EFI_SUCCESS, {{corvane::SECTION_PROFILE, 2}, {corvane::SECTION_CMDLINE, 3}}},
      {"profile 1", 1, EFI_SUCCESS,
       {{corvane::SECTION_PROFILE, 4}, {corvane::SECTION_CMDLINE, 5}, {corvane::SECTION_DTB, 6}}},
      {"profile 2", 2, EFI_NOT_FOUND, {}},
      {"largest profile number", 0xfffffffe, EFI_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pe_section_vector v[corvane::_SECTION_MAX];
    // Starting from untouched in each case shows two things: kinds outside the slice are not
    // written, and a lookup that ends in EFI_NOT_FOUND writes nothing at all.
    for (auto& e : v) e = untouched;
    EXPECT_EQ(image.locate(c.profile, v), c.status);
    for (size_t k = 0; k < corvane::_SECTION_MAX; k++) {
      SCOPED_TRACE(corvane::image_section_kinds[k]);
      const auto it = std::find_if(c.located.begin(), c.located.end(), [&](const auto& l) { return l.first == k; });
      if (it == c.located.end()) {
        EXPECT_TRUE(v[k] == untouched);
      } else {
        EXPECT_EQ(v[k].loaded_offset, image.layout.section_address(it->second));
      }
    }
  }
}

TEST_F(Pe, AProfileOverlaysTheBaseSet) {
  const profile_image image(PeImageBuilder()
                                .add_section(".vorix", "kernel")
                                .add_section(".cmdline", "base")
                                .add_section(".initrd", "initrd")
                                .add_section(".profile", "ID=a\n")
                                .add_section(".cmdline", "profile")
                                .add_section(".initrd", "", 0));  // present in the slice, but empty
  pe_section_vector v[corvane::_SECTION_MAX] = {};
  // The order of the two calls makes the overlay: the second writes only the kinds its slice
  // contains. The ".cmdline" slot first holds entry 1 and then entry 4, while ".vorix" keeps entry
  // 0. In reverse order the base values would replace those of the profile.
  ASSERT_EQ(image.locate(corvane::PROFILE_BASE, v), EFI_SUCCESS);
  ASSERT_EQ(image.locate(0, v), EFI_SUCCESS);
  EXPECT_EQ(v[corvane::SECTION_VORIX].loaded_offset, image.layout.section_address(0));
  EXPECT_EQ(v[corvane::SECTION_CMDLINE].loaded_offset, image.layout.section_address(4));
  EXPECT_EQ(v[corvane::SECTION_PROFILE].loaded_offset, image.layout.section_address(3));
  // An entry of size 0 is recorded like any other and so counts as absent.
  EXPECT_FALSE(corvane::pe_section_present(v[corvane::SECTION_INITRD]));
}

TEST_F(Pe, FirstEntryProfileLeavesAnEmptyBaseSet) {
  const profile_image image(
      PeImageBuilder().add_section(".profile", "ID=only\n").add_section(".vorix", "kernel"));
  pe_section_vector v[corvane::_SECTION_MAX];
  for (auto& e : v) e = untouched;
  // A base set without entries is still a success, as long as the table itself has entries. It
  // differs from a missing profile, which gives EFI_NOT_FOUND.
  EXPECT_EQ(image.locate(corvane::PROFILE_BASE, v), EFI_SUCCESS);
  for (const auto& e : v) EXPECT_TRUE(e == untouched);

  EXPECT_EQ(image.locate(0, v), EFI_SUCCESS);
  EXPECT_EQ(v[corvane::SECTION_PROFILE].loaded_offset, image.layout.section_address(0));
  EXPECT_EQ(v[corvane::SECTION_VORIX].loaded_offset, image.layout.section_address(1));
}

TEST_F(Pe, ImageWithoutProfilesIsAllBaseSet) {
  const profile_image image(PeImageBuilder()
                                .add_section(".vorix", "kernel")
                                .add_section(".osrel", "ID=test\n")
                                .add_section(".dtb", "dtb"));
  pe_section_vector v[corvane::_SECTION_MAX] = {};
  // With no ".profile" entry to stop at, the base set extends to the end of the table. Profile 0
  // does not fall back to it and is reported as not found.
  EXPECT_EQ(image.locate(corvane::PROFILE_BASE, v), EFI_SUCCESS);
  EXPECT_EQ(v[corvane::SECTION_VORIX].loaded_offset, image.layout.section_address(0));
  EXPECT_EQ(v[corvane::SECTION_DTB].loaded_offset, image.layout.section_address(2));
  EXPECT_EQ(image.locate(0, v), EFI_NOT_FOUND);
}

TEST_F(Pe, ProfileLookupWithoutATable) {
  pe_section_vector v[corvane::_SECTION_MAX] = {};
  const pe_section_header table[] = {entry(".vorix", 0x10, 0x1000)};
  // With a null table and a count of 0, both the base set and a numbered profile give
  // EFI_NOT_FOUND, which lets a caller pass on the result of a failed table lookup.
  EXPECT_EQ(corvane::pe_locate_profile_sections(nullptr, 0, corvane::PROFILE_BASE, 0x1000, 0x10000, v),
            EFI_NOT_FOUND);
  EXPECT_EQ(corvane::pe_locate_profile_sections(nullptr, 0, 0, 0x1000, 0x10000, v), EFI_NOT_FOUND);
  EXPECT_EQ(corvane::pe_locate_profile_sections(table, 0, 0, 0x1000, 0x10000, v), EFI_NOT_FOUND);

  // A table pointer with a count of 0 is treated differently by request: profile 0 is merely not
  // found, as above, but asking for the base set halts.
  expect_assertion([&] { corvane::pe_locate_profile_sections(table, 0, corvane::PROFILE_BASE, 0x1000, 0x10000, v); },
                   "n_section_table > 0");
  expect_assertion([&] { corvane::pe_locate_profile_sections(nullptr, 2, 0, 0x1000, 0x10000, v); },
                   "section_table || n_section_table == 0");
  expect_assertion([&] { corvane::pe_locate_profile_sections(table, 1, 0, 0x1000, 0x10000, nullptr); },
                   "sections");
  // The profile lookup wants ".dtbauto" too, so it needs the image in memory.
  expect_assertion([&] { corvane::pe_locate_profile_sections(table, 1, corvane::PROFILE_BASE, 0, 0, v); },
                   "validate_base != 0");
}

}  // namespace
