// The load options as the kernel command line: UTF-16 to UTF-8 with
// surrogates and quotes, the length cut, whole EFI_LOAD_OPTION records, the
// measurement of the raw options (through the fake firmware's TCG2
// protocol) and the pool buffer, against the fake firmware. Every buffer ends right before an inaccessible page, so reading
// one byte past the load options crashes the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-measurement.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/load-options.h"
#include "vorix/efi-stub/tpm-measure.h"

namespace {

using bytes = std::vector<uint8_t>;

// The bytes at the very end of a readable mapping.
class GuardedBuffer {
 public:
  // The mapping is the content rounded up to whole pages plus one guard page. With 4096-byte
  // pages, 12 bytes of content give a span of 8192 and data at offset 4084, so byte 12 is the
  // first inaccessible one. Empty content gives the guard page alone, and data() then points
  // straight at it.
  explicit GuardedBuffer(const bytes& content) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    span_ = (content.size() + page - 1) / page * page + page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + span_ - page, page, PROT_NONE), 0);
    // The content is pushed against the guard page rather than aligned, so content of an odd size
    // starts at an odd address. The odd-address case below depends on this.
    data_ = base_ + span_ - page - content.size();
    if (!content.empty()) memcpy(data_, content.data(), content.size());
  }
  ~GuardedBuffer() { munmap(base_, span_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }

 private:
  uint8_t* base_;
  size_t span_;
  uint8_t* data_;
};

// Writes each unit low byte first, the order UEFI uses in memory, whatever the byte order of the
// host. Surrogates pass through unpaired and unchecked, so malformed text can be built too.
bytes utf16(const std::u16string& text, bool with_nul) {
  bytes out;
  for (char16_t u : text) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

// The left side is taken by value and extended, so chains such as header + path + data leave the
// named constants unchanged.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Only the low 16 bits are kept; a 32-bit field is written as two calls, low half first.
void put_u16(bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// Device-path nodes.
bytes node(uint8_t type, uint8_t subtype, size_t data_bytes) {
  bytes out{type, subtype};
  // A node's length field counts its own 4-byte header, so file_node(20) declares 24 and a node
  // without data declares 4.
  put_u16(out, uint32_t(4 + data_bytes));
  for (size_t i = 0; i < data_bytes; i++) out.push_back(uint8_t('A' + i));
  return out;
}
// The two end nodes differ only in subtype: 0xff ends the entire path, 0x01 ends one instance with
// another to follow.
const bytes end_of_path{0x7f, 0xff, 0x04, 0x00};
const bytes end_of_instance{0x7f, 0x01, 0x04, 0x00};
bytes file_node(size_t data_bytes) { return node(0x04, 0x04, data_bytes); }

// An EFI_LOAD_OPTION: Attributes, FilePathListLength (the path's size unless
// given), the Description with its NUL, the path, then the OptionalData.
bytes load_option(uint32_t attributes, const bytes& path, const bytes& optional_data, long declared_path_length = -1,
                  const std::u16string& description = u"corvane") {
  bytes out;
  put_u16(out, attributes & 0xffff);
  put_u16(out, attributes >> 16);
  // A negative declared length means the true one. Passing a length lets a case lie about the path
  // while the bytes themselves stay intact.
  put_u16(out, uint32_t(declared_path_length < 0 ? path.size() : size_t(declared_path_length)));
  // With the default description (7 letters and a NUL, 16 bytes) the path starts at offset 4 + 2 +
  // 16 = 22. Behind a lone 4-byte end node the OptionalData therefore starts at offset 26.
  return out + utf16(description, true) + path + optional_data;
}

struct pool_request {
  EFI_MEMORY_TYPE type;
  UINTN size;
};
// At namespace scope because the hook below is a plain function pointer in the boot services table
// and gets no fixture to write to.
std::vector<pool_request> pool_requests;
EFI_STATUS(EFIAPI* fake_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**);
// Records the request before passing it on, so a request that the fake firmware refuses is listed
// as well.
EFI_STATUS EFIAPI recording_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  pool_requests.push_back({type, size});
  return fake_allocate_pool(type, size, buffer);
}

std::string warnings_text() {
  return "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
         "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
}

// The length in the message leaves out the terminating NUL, unlike the size that
// build_cmdline_from_load_options reports.
std::string too_long_text(int length) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(length) + " bytes\r\n";
}

class EfiLoadOptionsTest : public ::testing::Test {
 protected:
  // The fake firmware is new for each test, but the variables in namespace vorix outlive it. The
  // two warning flags must be cleared here, or a record seen in one test would silence the
  // warnings in the next.
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::load_option_bug_reported = false;
    vorix::load_option_workaround_reported = false;
    measurement.install_tcg2();
    pool_requests.clear();
    // The original pointer has to be saved before the table entry is replaced. The other way round
    // the hook would call itself without end.
    fake_allocate_pool = fw.boot_services()->AllocatePool;
    fw.boot_services()->AllocatePool = recording_allocate_pool;
  }
  // The fixture's firmware is destroyed after this, so the global pointer must not keep referring
  // to its table.
  void TearDown() override {
    vorix::firmware_system_table = nullptr;
  }

  // built separates a null return from an empty command line, which both leave command_line empty.
  // The odd starting size shows whether the callee wrote to it.
  struct result {
    bool built = false;
    std::string command_line;
    int size = -12345;
  };

  // The command line built from the options (the size given, or all of them).
  result build(const void* options, uint32_t size) {
    fw.loaded_image().LoadOptions = const_cast<void*>(options);
    fw.loaded_image().LoadOptionsSize = size;
    result r;
    char* command_line = vorix::build_cmdline_from_load_options(&fw.loaded_image(), &r.size);
    if (command_line) {
      r.built = true;
      // Copied as a C string, so it ends at the first NUL; the reported size is compared
      // separately and would reveal text hidden behind one.
      r.command_line = command_line;
      // The caller owns the returned buffer. Freeing it through the boot services also checks that
      // it really came from the pool.
      EXPECT_EQ(fw.boot_services()->FreePool(command_line), EFI_SUCCESS);
    }
    return r;
  }
  result build(const GuardedBuffer& buffer, size_t size) { return build(buffer.data(), uint32_t(size)); }

  // The measured ranges, each checked to be the load-options row's tagged
  // event into PCR 9.
  struct measured {
    uint64_t address;
    uint64_t size;
  };
  // The checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a function
  // that returns a value. The events are read afresh on every call, so callers see whatever has
  // been recorded since the last clear_extends().
  std::vector<measured> measurements() const {
    std::vector<measured> out;
    for (const auto& e : measurement.extends()) {
      EXPECT_EQ(e.register_index(), 9u);
      EXPECT_EQ(e.tag_id(), 0x8f3b22edu);
      out.push_back({e.data, e.data_size});
    }
    return out;
  }

  fake::Firmware fw;
  fake::Measurement measurement;
};

// Each case checks four things at once: the text, the size with its NUL, the exact pool requests
// and the measured range.
TEST_F(EfiLoadOptionsTest, Utf16TextBecomesUtf8) {
  struct Case {
    const char* name;
    bytes options;
    std::string command_line;
  };
  // An unpaired surrogate becomes U+FFFD (ef bf bd), except a high one that is the last unit of
  // the buffer, which is dropped because no unit follows to decide by. The highest pair, dbff
  // dfff, is 0x10000 + (0x3ff << 10) + 0x3ff = 0x10ffff, hence f4 8f bf bf. Where a letter follows
  // an escape the literal is split, since "\xbda" would take the a as a hex digit.
  const Case cases[] = {
      {"20 ASCII characters and the NUL", utf16(u"root=/dev/sda1 quiet", true), "root=/dev/sda1 quiet"},
      {"no NUL: the text ends with the buffer", utf16(u"console=ttyS0", false), "console=ttyS0"},
      {"an odd last byte is ignored", utf16(u"ab", false) + bytes{'c'}, "ab"},
      {"only a NUL", utf16(u"", true), ""},
      {"the text ends at a NUL", utf16(u"a", true) + utf16(u"b", true), "a"},
      {"the text ends at a line feed", utf16(u"one\r\ntwo", true), "one\r"},
      {"quotes and white space stay", utf16(u"a=\"b c\"\td", true), "a=\"b c\"\td"},
      {"control characters stay", utf16(u"a\x01\x7f", true), "a\x01\x7f"},
      {"two and three bytes", utf16({0xe9, 0x7ff, 0x800, 0x20ac, 0xffff}, true),
       "\xc3\xa9\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
      {"a surrogate pair is four bytes", utf16({0xd83d, 0xde00}, true), "\xf0\x9f\x98\x80"},
      {"the highest pair", utf16({0xdbff, 0xdfff}, false), "\xf4\x8f\xbf\xbf"},
      {"a lone low surrogate", utf16({0xdc00}, true), "\xef\xbf\xbd"},
      {"a high surrogate as the very last unit is dropped", utf16({'x', 0xd83d}, false), "x"},
      {"a high surrogate before the NUL", utf16({'x', 0xd83d}, true), "x\xef\xbf\xbd"},
      {"a high surrogate before a line feed", utf16({0xd83d, '\n', 'b'}, true), "\xef\xbf\xbd"},
      {"a high surrogate before a letter", utf16({0xd83d, 'a'}, true), "\xef\xbf\xbd" "a"},
      {"a high surrogate before a pair", utf16({0xd83d, 0xd83d, 0xde00}, true), "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"a low surrogate before a pair", utf16({0xde00, 0xd83d, 0xde00}, true), "\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the events, pool requests and console text of the previous
    // case have to go before the counts below mean anything.
    measurement.clear_extends();
    pool_requests.clear();
    fw.clear_console();
    GuardedBuffer buffer(c.options);
    const result r = build(buffer, c.options.size());
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.command_line, c.command_line);
    EXPECT_EQ(r.size, int(c.command_line.size()) + 1);
    // The event record (the tagged head and "LOADED_IMAGE::LoadOptions"),
    // then the command line.
    ASSERT_EQ(pool_requests.size(), 2u);
    // The order matters: the event record is requested first, so the measurement comes before the
    // command line is allocated.
    EXPECT_EQ(pool_requests[0].type, EfiLoaderData);
    // The text is 25 characters and its NUL makes 26, so the request is 26 + 26 = 52 bytes.
    EXPECT_EQ(pool_requests[0].size, 0x1a + 26u);
    EXPECT_EQ(pool_requests[1].type, EfiLoaderData);
    // The buffer is sized to the converted text and not to the limit: "ab" asks for 3 bytes.
    EXPECT_EQ(pool_requests[1].size, c.command_line.size() + 1);
    // The raw options, as they came, into the load-options row.
    ASSERT_EQ(measurements().size(), 1u);
    // The address is that of the firmware's own buffer, so no copy was measured. The size is the
    // raw one: the case with an odd last byte measures all 5 bytes though only 4 become text.
    EXPECT_EQ(measurements()[0].address, uint64_t(uintptr_t(buffer.data())));
    EXPECT_EQ(measurements()[0].size, c.options.size());
    EXPECT_EQ(fw.console_text_utf8(), "");
  }
}

TEST_F(EfiLoadOptionsTest, NoLoadOptionsGiveTheEmptyCommandLine) {
  // Real text behind a size of 0 would show up in the command line if the size were not respected.
  static const char16_t text[] = u"ignored";
  struct Case {
    const char* name;
    const void* options;
    uint32_t size;
  };
  const Case cases[] = {
      {"no buffer, size 0", nullptr, 0},
      {"a buffer of size 0", text, 0},
      {"a size without a buffer", nullptr, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measurement.clear_extends();
    const result r = build(c.options, c.size);
    // Missing options are not a failure: a buffer holding just the NUL comes back, hence the size
    // of 1.
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.command_line, "");
    EXPECT_EQ(r.size, 1);
    EXPECT_TRUE(measurements().empty()) << "nothing to measure";
  }
}

// The command line holds at most 2047 bytes and its NUL. Longer text is cut at the last white
// space outside quotes, and that white space goes too; with none to cut at, nothing is left.
TEST_F(EfiLoadOptionsTest, LongTextIsCutBeforeItsLastWhiteSpaceOutsideQuotes) {
  auto repeat = [](const std::u16string& s, size_t n) {
    std::u16string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  auto a = [](size_t n) { return std::u16string(n, u'a'); };
  const std::u16string emoji = {0xd83d, 0xde00};
  struct Case {
    const char* name;
    std::u16string text;
    int length;     // of the command line, a prefix of the text
    bool message;  // whether it was too long
  };
  // For "abcd " the spaces sit at offsets 4, 9, 14 and so on; 2044 is the last one up to 2047, the
  // next being 2049. A space at offset 2047 itself still counts. With 2045 letters and a space,
  // the pair would fill bytes 2046 to 2049, so the cut falls back to 2045. The 682 three-byte
  // characters take 2046 bytes, and " b" brings the total to 2048, one too many.
  const Case cases[] = {
      {"3000 bytes of words", repeat(u"abcd ", 600), 2044, true},
      {"one 3000-byte word", a(3000), 0, true},
      {"all spaces inside quotes", u"\"" + repeat(u"ab ", 1000), 0, true},
      {"spaces inside closed quotes", a(10) + u" \"" + repeat(u"ab ", 1000) + u"\"", 10, true},
      {"a tab separates too", a(1000) + u"\t" + a(2000), 1000, true},
      {"white space as the 2048th byte", a(2047) + u" " + a(10), 2047, true},
      {"2048 bytes without white space", a(2048), 0, true},
      {"exactly 2047 bytes", a(2047), 2047, false},
      {"2047 bytes, then a line feed", a(2047) + u"\n" + a(100), 2047, false},
      {"a pair crossing the limit", a(2045) + u" " + emoji + a(10), 2045, true},
      {"three-byte characters", repeat(u"\u20ac", 682) + u" b", 2046, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    const bytes options = utf16(c.text, true);
    GuardedBuffer buffer(options);
    const result r = build(buffer, options.size());
    ASSERT_TRUE(r.built);
    // The expected text: the UTF-8 of the text's first units.
    std::string whole;
    // A second, simpler encoder for the expected text. It relies on the cases above: surrogates
    // come only in proper pairs, and no unit lies between 0x80 and 0x7ff, so there is no two-byte
    // branch.
    for (size_t i = 0; i < c.text.size(); i++) {
      const uint32_t u = c.text[i];
      if (u >= 0xd800 && u <= 0xdbff) {
        // The increment consumes the low surrogate. For d83d de00 this is 0x10000 + (0x3d << 10) +
        // 0x200 = 0x1f600, encoded as f0 9f 98 80.
        const uint32_t v = 0x10000 + ((u - 0xd800) << 10) + (c.text[++i] - 0xdc00);
        whole += {char(0xf0 | v >> 18), char(0x80 | (v >> 12 & 0x3f)), char(0x80 | (v >> 6 & 0x3f)),
                  char(0x80 | (v & 0x3f))};
      } else if (u >= 0x800) {
        whole += {char(0xe0 | u >> 12), char(0x80 | (u >> 6 & 0x3f)), char(0x80 | (u & 0x3f))};
      } else {
        whole += char(u);
      }
    }
    // The length counts UTF-8 bytes, not units. Text behind a line feed is in whole as well, but
    // the prefix ends before it.
    EXPECT_EQ(r.command_line, whole.substr(0, size_t(c.length)));
    EXPECT_EQ(r.size, c.length + 1);
    EXPECT_EQ(fw.console_text_utf8(), c.message ? too_long_text(c.length) : "");
  }
}

// Calls strip_load_option_header directly. It moves the pointer and size to the OptionalData when
// the buffer is a complete, well-formed record, and otherwise must leave both untouched and print
// nothing.
TEST_F(EfiLoadOptionsTest, WholeLoadOptionRecordsAreRecognised) {
  const bytes quiet = utf16(u"quiet", true);
  struct Case {
    const char* name;
    bytes options;
    long optional_data_at;  // -1: not a record, left as it is
  };
  // The OptionalData is the tail of the record, so its offset is the difference in size: 38 - 12 =
  // 26 for the plain record.
  auto at_end = [](const bytes& b, const bytes& data) { return long(b.size() - data.size()); };
  const bytes plain = load_option(1, end_of_path, quiet);
  const bytes with_file = load_option(1, file_node(20) + end_of_path, quiet);
  const bytes two_instances = load_option(1, file_node(6) + end_of_instance + file_node(8) + end_of_path, quiet);
  // An end-of-entire-path node in the middle does not finish the list; what counts is that the
  // declared length is used up exactly and that its last node is such an end.
  const bytes two_paths = load_option(1, file_node(6) + end_of_path + file_node(8) + end_of_path, quiet);
  const bytes top_bit_end = load_option(1, bytes{0xff, 0xff, 0x04, 0x00}, quiet);
  // The file node takes 5 bytes, so the OptionalData starts at 22 + 5 + 4 = 31.
  const bytes odd_node = load_option(1, file_node(1) + end_of_path, quiet);
  // 0x1f09 sets bits 0, 3 and 8 to 12. The rejected cases further down each add a bit outside this
  // set.
  const bytes all_bits = load_option(0x1f09, end_of_path, quiet);
  const bytes no_bits = load_option(0, end_of_path, quiet);
  const bytes empty_description = load_option(1, end_of_path, quiet, -1, u"");
  const Case cases[] = {
      {"Attributes 1, the end node alone", plain, at_end(plain, quiet)},
      {"a file node before the end", with_file, at_end(with_file, quiet)},
      {"two instances in one path", two_instances, at_end(two_instances, quiet)},
      {"two paths in the list", two_paths, at_end(two_paths, quiet)},
      {"the end node's type with its top bit set", top_bit_end, at_end(top_bit_end, quiet)},
      {"an odd-sized node: OptionalData at an odd offset", odd_node, at_end(odd_node, quiet)},
      {"every accepted attribute bit", all_bits, at_end(all_bits, quiet)},
      {"no attribute bit", no_bits, at_end(no_bits, quiet)},
      {"an empty description", empty_description, at_end(empty_description, quiet)},
      // Anything else is text.
      {"attribute bit 1 (force reconnect)", load_option(3, end_of_path, quiet), -1},
      {"attribute bit 4", load_option(0x11, end_of_path, quiet), -1},
      {"attribute bit 13", load_option(0x2001, end_of_path, quiet), -1},
      {"attribute bit 31", load_option(0x80000001, end_of_path, quiet), -1},
      {"FilePathListLength short of the path", load_option(1, file_node(4) + end_of_path, quiet, 8), -1},
      {"FilePathListLength beyond the path", load_option(1, end_of_path, quiet, 8), -1},
      {"FilePathListLength beyond the buffer", load_option(1, end_of_path, bytes{}, 6), -1},
      {"FilePathListLength 0", load_option(1, bytes{}, quiet, 0), -1},
      {"no end-of-entire-path node", load_option(1, file_node(4), quiet), -1},
      {"only an end-of-instance node", load_option(1, end_of_instance, quiet), -1},
      {"a node shorter than 4 bytes", load_option(1, bytes{0x04, 0x04, 0x03, 0x00} + end_of_path, quiet), -1},
      {"a node longer than the buffer", load_option(1, bytes{0x7f, 0xff, 0x40, 0x00}, bytes{}, 4), -1},
      {"a node cut by the buffer's end", load_option(1, bytes{0x7f, 0xff}, bytes{}, 4), -1},
      {"the Description runs to the end", bytes{1, 0, 0, 0, 4, 0, 'L', 0, 'i', 0}, -1},
      {"the Description's NUL cut in half", bytes{1, 0, 0, 0, 4, 0, 'L', 0, 0}, -1},
      {"nothing after the header fields", bytes{1, 0, 0, 0, 4, 0}, -1},
      {"five bytes", bytes{1, 0, 0, 0, 4}, -1},
      {"plain text", utf16(u"quiet splash", true), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset only the first recognised record would print its warnings, and the later
    // ones would fail the console check.
    vorix::load_option_bug_reported = false;
    vorix::load_option_workaround_reported = false;
    fw.clear_console();
    GuardedBuffer buffer(c.options);
    // Both variables are in-out arguments, so they start out describing the whole buffer.
    const void* options = buffer.data();
    uint32_t size = uint32_t(c.options.size());
    vorix::strip_load_option_header(&options, &size);
    if (c.optional_data_at < 0) {
      EXPECT_EQ(options, buffer.data());
      EXPECT_EQ(size, c.options.size());
      EXPECT_EQ(fw.console_text_utf8(), "");
    } else {
      EXPECT_EQ(options, buffer.data() + c.optional_data_at);
      EXPECT_EQ(size, c.options.size() - size_t(c.optional_data_at));
      EXPECT_EQ(fw.console_text_utf8(), warnings_text());
    }
  }
}

// Here the OptionalData would start exactly at the guard page. The pointer must become null and
// not stay at an end that cannot be read.
TEST_F(EfiLoadOptionsTest, EmptyOptionalDataBecomesNoBuffer) {
  const bytes record = load_option(1, end_of_path, bytes{});
  GuardedBuffer buffer(record);
  const void* options = buffer.data();
  uint32_t size = uint32_t(record.size());
  vorix::strip_load_option_header(&options, &size);
  EXPECT_EQ(options, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(EfiLoadOptionsTest, EachFirmwareBugWarningAppearsOncePerBoot) {
  const bytes record = load_option(1, end_of_path, utf16(u"quiet", true));
  GuardedBuffer buffer(record);
  for (int i = 0; i < 3; i++) {
    // Set anew in each round, because the previous call moved them past the header.
    const void* options = buffer.data();
    uint32_t size = uint32_t(record.size());
    vorix::strip_load_option_header(&options, &size);
    // The header is stripped every time, whether or not a warning is printed: "quiet" and its NUL
    // are 6 units, 12 bytes.
    EXPECT_EQ(size, 12u);
  }
  EXPECT_EQ(fw.console_text_utf8(), warnings_text());
  EXPECT_TRUE(vorix::load_option_bug_reported);
  EXPECT_TRUE(vorix::load_option_workaround_reported);

  // A flag already set keeps its warning away, the other one still shows.
  fw.clear_console();
  // The other flag stays true, which shows that the two warnings are tracked independently.
  vorix::load_option_workaround_reported = false;
  const void* options = buffer.data();
  uint32_t size = uint32_t(record.size());
  vorix::strip_load_option_header(&options, &size);
  EXPECT_EQ(fw.console_text_utf8(), "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
}

TEST_F(EfiLoadOptionsTest, CommandLineFromAWholeLoadOptionRecord) {
  struct Case {
    const char* name;
    bytes options;
    std::string command_line;
    bool warned;
  };
  // In the odd-address case the OptionalData is 9 characters, a NUL and one stray byte, 21 bytes
  // in all, so it begins 21 bytes before a page boundary. With Attributes 3 the record starts 03
  // 00 00 00, which as text is the unit 3 followed by a NUL.
  const Case cases[] = {
      {"OptionalData \"quiet\"", load_option(1, end_of_path, utf16(u"quiet", true)), "quiet", true},
      {"OptionalData without a NUL", load_option(1, end_of_path, utf16(u"quiet", false)), "quiet", true},
      // An odd size puts the OptionalData, which ends the buffer, at an odd address.
      {"OptionalData at an odd address",
       load_option(1, file_node(3) + end_of_path, utf16(u"nokaslr é", true) + bytes{0x55}), "nokaslr \xc3\xa9", true},
      {"empty OptionalData", load_option(1, end_of_path, bytes{}), "", true},
      // Attributes 3 is no record: its first unit (3) is the whole text.
      {"Attributes 3: text as it stands", load_option(3, end_of_path, utf16(u"quiet", true)), "\x03", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorix::load_option_bug_reported = false;
    vorix::load_option_workaround_reported = false;
    measurement.clear_extends();
    fw.clear_console();
    GuardedBuffer buffer(c.options);
    const result r = build(buffer, c.options.size());
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.command_line, c.command_line);
    EXPECT_EQ(r.size, int(c.command_line.size()) + 1);
    EXPECT_EQ(fw.console_text_utf8(), c.warned ? warnings_text() : "");
    // The measurement covers the whole record, header included.
    ASSERT_EQ(measurements().size(), 1u);
    // The address is the start of the record and not of the OptionalData, so even a record that
    // yields an empty command line is measured in full.
    EXPECT_EQ(measurements()[0].address, uint64_t(uintptr_t(buffer.data())));
    EXPECT_EQ(measurements()[0].size, c.options.size());
  }
}

// The measurement is best effort: its failure costs one warning, while the command line is built
// as usual.
TEST_F(EfiLoadOptionsTest, AFailedMeasurementChangesNothing) {
  measurement.script_extend(fake::facility::tpm, {EFI_DEVICE_ERROR});
  const bytes options = utf16(u"quiet", true);
  GuardedBuffer buffer(options);
  const result r = build(buffer, options.size());
  ASSERT_TRUE(r.built);
  EXPECT_EQ(r.command_line, "quiet");
  // The fake records the attempt although it answers with an error, so this shows that there was
  // one try and no retry.
  EXPECT_EQ(measurements().size(), 1u);
  EXPECT_EQ(fw.console_text_utf8(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
}

TEST_F(EfiLoadOptionsTest, NoPoolMemoryGivesNullAndPrintsNothing) {
  const bytes options = utf16(u"quiet", true);
  GuardedBuffer buffer(options);
  measurement.uninstall_tcg2();  // the command line's is then the only allocation
  fw.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  const result r = build(buffer, options.size());
  // A null return also means that build() had nothing to free, so the count of live allocations
  // below must be 0 by the callee's own doing.
  EXPECT_FALSE(r.built);
  EXPECT_EQ(r.size, -12345) << "the size is left alone";
  EXPECT_EQ(fw.console_text_utf8(), "");
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

}  // namespace
