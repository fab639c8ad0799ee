// The cpio archive writer: exact header bytes, padding, the trailer, the
// limits that must fail without touching the archive, and whole archives
// read back by the system's own cpio tool (listing and extraction).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot/cpio.h"
#include "boot/log.h"
#include "boot/util.h"
#include "fake-firmware.h"

namespace {

using namespace std::string_literals;

// One field of a header as the writer spells it.
std::string word(UINT32 v) {
  // Eight hex digits plus the NUL that snprintf adds. A 32-bit value never needs more than eight
  // digits, so nothing is cut off.
  char buf[9];
  snprintf(buf, sizeof(buf), "%08x", v);
  return buf;
}

// A whole header, field by field, independently of the writer.
std::string header(UINT32 ino, UINT32 mode, UINT32 filesize, UINT32 namesize) {
  // The magic is 6 characters and each of the 13 words is 8, so a header is 6 + 13 * 8 = 110
  // bytes, the number used throughout these tests. The fifth word, the link count, is fixed at 1.
  // The caller passes namesize with the name's NUL already counted.
  return "070701" + word(ino) + word(mode) + word(0) + word(0) + word(1) + word(0) + word(filesize) + word(0) +
         word(0) + word(0) + word(0) + word(namesize) + word(0);
}

// Spelled out by hand because header() cannot produce it: the name size is an upper case 0000000B,
// while word() prints lower case. That size is 11, the ten characters of the name plus its NUL.
// 110 + 11 = 121 is filled to 124, so the last four zero bytes are one NUL and three of fill.
const std::string trailer_bytes =
    "070701"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000001"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "00000000"
    "0000000B"
    "00000000"
    "TRAILER!!!"s +
    std::string(4, '\0');

// An entry read back from an archive by the test's own reader.
struct entry {
  // Header words 0, 1, 4, 6 and 11, in that order. parse() fills the struct by position, so
  // reordering the members would silently mix up the values. namesize includes the NUL, while name
  // does not.
  UINT32 ino, mode, nlink, filesize, namesize;
  std::string name;
  std::string data;
  size_t offset;  // of the header from the archive's start
};

// Reads every entry (the trailer included); fails the test on a malformed
// archive: bad magic, a non-zero field that must be zero, a name without
// its NUL, non-zero fill, or data past the end.
std::vector<entry> parse(const std::string& a) {
  std::vector<entry> out;
  size_t off = 0;
  while (off < a.size()) {
    EXPECT_EQ(off % 4, 0u);
    // This check comes before any field is read, so the substr calls below stay within the
    // archive. Leaving the loop keeps the entries read so far, and the failure is already
    // recorded.
    if (a.size() - off < 110) {
      ADD_FAILURE() << "truncated header at " << off;
      break;
    }
    EXPECT_EQ(a.substr(off, 6), "070701") << "at " << off;
    UINT32 f[13];
    // Word i starts at 6 + 8 * i, so the last one (i = 12) ends at byte 110. stoul accepts either
    // letter case, which the trailer's upper case B needs. It also means that digit case is not
    // checked here, only by the tests that compare exact bytes.
    for (int i = 0; i < 13; i++) f[i] = UINT32(std::stoul(a.substr(off + 6 + 8 * i, 8), nullptr, 16));
    for (int i : {2, 3, 5, 7, 8, 9, 10, 12}) EXPECT_EQ(f[i], 0u) << "field " << i << " at " << off;
    entry e{f[0], f[1], f[4], f[6], f[11], {}, {}, off};
    size_t p = off + 110;
    // A name size of 0 has to be refused first, since namesize - 1 below would wrap around to a
    // huge length.
    if (e.namesize == 0 || p + e.namesize > a.size()) {
      ADD_FAILURE() << "bad name size at " << off;
      break;
    }
    e.name = a.substr(p, e.namesize - 1);
    EXPECT_EQ(a[p + e.namesize - 1], '\0');
    p += e.namesize;
    // p counts from the start of the archive, not of the entry. The two agree only while every
    // entry starts on a multiple of 4, which the check at the top of the loop confirms.
    for (; p % 4; p++) EXPECT_EQ(a[p], '\0') << "fill at " << p;
    if (p + e.filesize > a.size()) {
      ADD_FAILURE() << "data past the end at " << off;
      break;
    }
    e.data = a.substr(p, e.filesize);
    p += e.filesize;
    // The bound on the archive's size lets a last entry end without fill. The loop then stops at
    // the end instead of reading past it.
    for (; p % 4 && p < a.size(); p++) EXPECT_EQ(a[p], '\0') << "fill at " << p;
    out.push_back(e);
    // p is at least 110 bytes past off, so every round moves forward and the loop ends. The
    // trailer gets no special treatment: an archive without one parses just as well, and several
    // tests rely on that.
    off = p;
  }
  return out;
}

// A scratch directory removed with everything in it.
struct temp_dir {
  std::filesystem::path path;
  temp_dir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-cpio-XXXXXX";
    const char* p = mkdtemp(tmpl);
    // When a constructor throws, the destructor does not run, so no removal is attempted on an
    // empty path.
    if (!p) throw std::runtime_error("mkdtemp failed");
    path = p;
  }
  ~temp_dir() {
    // Extracted directories may be read-only; open them up before removal.
    std::error_code ec;
    // The iterator enters a directory only when it is incremented, so the chmod in the body takes
    // effect before the descent. Deleting an entry needs write permission on its directory, which
    // modes such as 0555 and 0500 do not give. Errors go to ec because a destructor must not
    // throw.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory()) chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(path, ec);
  }
};

// Output (stdout and stderr) and exit status of a shell command.
std::string run_command(const std::string& command, int* status) {
  // The stream is opened for reading only, so a command that needs input has to redirect it
  // itself, as the cpio calls below do with "<".
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (!f) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  *status = pclose(f);
  return out;
}

// An AllocatePool that records the sizes asked for and refuses.
std::vector<size_t> pool_sizes_asked;
// A plain function, because it is stored in the firmware's table as a function pointer and so
// cannot capture anything. That is why the sizes go to a global, which a test has to clear before
// use.
EFI_STATUS EFIAPI refuse_pool(EFI_MEMORY_TYPE, UINTN size, void**) {
  pool_sizes_asked.push_back(size);
  return EFI_OUT_OF_RESOURCES;
}

class Cpio : public ::testing::Test {
 protected:
  // log_count and asserting are globals that outlive a test, so both hooks reset them. Otherwise a
  // count or a halt from one test would carry over into the next.
  void SetUp() override { corvane::log_count = 0; }
  void TearDown() override {
    corvane::asserting = false;
    corvane::log_count = 0;
  }

  // The archive under construction; freed before the fake checks for leaks.
  struct archive {
    // These three values are the whole state of an archive under construction. Every append gets
    // their addresses and, on success, leaves a new buffer, a larger size and the next free inode
    // number behind.
    void* buffer = nullptr;
    size_t size = 0;
    UINT32 inode = 1;
    ~archive() { corvane::free(buffer); }
    // Returns a copy, so a value saved before an append can still be compared after that append
    // has freed the old buffer.
    std::string bytes() const { return buffer ? std::string(static_cast<const char*>(buffer), size) : ""; }

    EFI_STATUS dir(const char* path, UINT32 mode) {
      return corvane::pack_cpio_dir(path, mode, &inode, &buffer, &size);
    }
    EFI_STATUS prefix(const char* path, UINT32 mode) {
      return corvane::pack_cpio_prefix(path, mode, &inode, &buffer, &size);
    }
    EFI_STATUS file(const CHAR16* name, const std::string& contents, const char* prefix, UINT32 mode) {
      // The length is passed separately, so contents may hold NUL bytes, and an empty string
      // arrives as a length of 0.
      return corvane::pack_cpio_one(name, contents.data(), contents.size(), prefix, mode, &inode, &buffer, &size);
    }
    void trailer() { corvane::pack_cpio_trailer(&buffer, &size); }
  };

  // Runs f, which must halt on the assertion whose expression reads text.
  template <typename F>
  void expect_assertion(F f, const std::string& text) {
    SCOPED_TRACE(text);
    corvane::asserting = false;  // each halt stands for a boot of its own
    // Without this, the message of an earlier halt in the same test could satisfy the search
    // below.
    fw.clear_console();
    EXPECT_THROW(f(), fake::halted);
    const std::string console = fw.console_text_utf8();
    // The quotes around the text are part of the search, so "p" does not match the message for 'p
    // >= start'. The search stops at the colon after the file name, which leaves the line number
    // open.
    EXPECT_NE(console.find("Assertion '" + text + "' failed at src/boot/cpio.cpp:"), std::string::npos) << console;
  }

  std::string log() const { return fw.console_text_utf8(); }

  fake::Firmware fw;
};

// ---- the low-level writers ------------------------------------------------------

TEST_F(Cpio, WriteWordIsEightLowerCaseDigits) {
  const struct {
    UINT32 value;
    const char* text;
  } cases[] = {
      {0, "00000000"}, {1, "00000001"}, {0x416d, "0000416d"}, {0x89abcdef, "89abcdef"}, {0xffffffff, "ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Eight bytes for the digits and two that must stay '#'. The writer adds no NUL, so a guard
    // byte shows any write past the end.
    char buf[10];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(corvane::write_cpio_word(buf, c.value), buf + 8);
    EXPECT_EQ(std::string(buf, 8), c.text);
    EXPECT_EQ(buf[8], '#');  // nothing written behind the digits
  }
  expect_assertion([] { (void)corvane::write_cpio_word(nullptr, 1); }, "p");
}

TEST_F(Cpio, Pad4FillsToTheNextMultipleOfFourFromStart) {
  // Two full rounds of four offsets: 0 stays at 0, 1 to 4 end at 4, and 5 to 7 end at 8. The
  // offsets that are already multiples of 4 show that no needless fill is added.
  for (size_t offset = 0; offset < 8; offset++) {
    SCOPED_TRACE(offset);
    char buf[16];
    memset(buf, '#', sizeof(buf));
    const size_t expected = (offset + 3) & ~size_t{3};
    EXPECT_EQ(corvane::pad4(buf + offset, buf), buf + expected);
    // Checks three ranges: the bytes before p are untouched, the bytes from p to the boundary are
    // zero, and the byte at the boundary is still '#'.
    EXPECT_EQ(std::string(buf, offset), std::string(offset, '#'));
    EXPECT_EQ(std::string(buf + offset, expected - offset), std::string(expected - offset, '\0'));
    EXPECT_EQ(buf[expected], '#');
  }
  // Measured from start, not from an aligned address.
  char buf[16];
  memset(buf, '#', sizeof(buf));
  // The distance is 5 - 1 = 4, already a multiple of four, so nothing is written. Counting from
  // buf instead would have moved on to buf + 8.
  EXPECT_EQ(corvane::pad4(buf + 5, buf + 1), buf + 5);

  expect_assertion([&] { (void)corvane::pad4(nullptr, buf); }, "p");
  expect_assertion([&] { (void)corvane::pad4(buf, nullptr); }, "start");
  expect_assertion([&] { (void)corvane::pad4(buf, buf + 1); }, "p >= start");
}

TEST_F(Cpio, TrailerIsTheFixedRecord) {
  EXPECT_EQ(std::string(corvane::cpio_trailer, corvane::CPIO_TRAILER_SIZE), trailer_bytes);
  EXPECT_EQ(trailer_bytes.size(), 124u);

  // Appended behind what is there, by a new buffer; the old one is freed.
  archive a;
  ASSERT_EQ(a.dir("a", 0755), EFI_SUCCESS);
  const std::string before = a.bytes();
  const void* old = a.buffer;
  a.trailer();
  // Only the address is compared. The old buffer has been freed by now and must not be read.
  EXPECT_NE(a.buffer, old);
  EXPECT_EQ(a.bytes(), before + trailer_bytes);
  EXPECT_EQ(fw.live_pool_allocations(), 1u);
  EXPECT_EQ(a.inode, 2u);  // the trailer takes no inode number

  // On its own it is a valid (empty) archive.
  archive empty;
  // Starts from a null buffer and a size of 0, so appending must also work when there is nothing
  // to copy.
  empty.trailer();
  EXPECT_EQ(empty.bytes(), trailer_bytes);
}

// ---- entries -----------------------------------------------------------------------

TEST_F(Cpio, ExactBytesOfADirectoryAndAFile) {
  archive a;
  // 0755 is 0x1ed, and with the directory type 0x4000 the header's mode becomes 0x41ed. For the
  // file below, 0644 is 0x1a4, and with 0x8000 it gives 0x81a4.
  ASSERT_EQ(a.dir("a", 0755), EFI_SUCCESS);
  // 110 + "a\0" = 112: no fill.
  const std::string dir_entry = header(1, 0x41ed, 0, 2) + "a"s + '\0';
  EXPECT_EQ(a.bytes(), dir_entry);

  ASSERT_EQ(a.file(u"b", "xyz", "a", 0644), EFI_SUCCESS);
  // 110 + "a/b\0" = 114, filled to 116; 3 content bytes filled to 4.
  const std::string file_entry = header(2, 0x81a4, 3, 4) + "a/b"s + std::string(3, '\0') + "xyz"s + '\0';
  EXPECT_EQ(a.bytes(), dir_entry + file_entry);
  // The counter holds the next number to hand out, so after entries 1 and 2 it stands at 3.
  EXPECT_EQ(a.inode, 3u);
  EXPECT_EQ(fw.live_pool_allocations(), 1u);  // every old buffer was freed
}

TEST_F(Cpio, FileEntrySizesAndFill) {
  const struct {
    const char* what;
    const char* prefix;
    const CHAR16* name;
    std::string contents;
    size_t name_fill;     // zero bytes after the name's NUL
    size_t content_fill;  // zero bytes after the content
  } cases[] = {
      // 110 + prefix + "/" + name + NUL, filled to a multiple of 4.
      {"empty file", "a", u"b", "", 2, 0},                              // 114
      {"header and name already aligned", "ab", u"cd", "0123", 0, 0},  // 116
      {"aligned, other split", "abc", u"d", "", 0, 0},                  // 116
      {"name fill 3", "abc", u"de", "x", 3, 3},                         // 117
      {"name fill 1", "", u"abc", "xy", 1, 2},                          // 115
      {"content fill 1", "dir", u"f", "abc", 0, 1},                     // 116
      {"empty prefix", "", u"f", "q", 3, 3},                            // 113
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive a;
    ASSERT_EQ(a.file(c.name, c.contents, c.prefix, 0400), EFI_SUCCESS);

    // The slash is written even when the prefix is empty, so the last case is stored as "/f": 110
    // + 2 + 1 = 113, filled to 116.
    std::string name = std::string(c.prefix) + "/";
    for (const CHAR16* f = c.name; *f; f++) name += char(*f);
    // The 1 added to name_fill is the name's own NUL. For "abc" and "de" the name takes 6 + 1
    // bytes, so 117 is filled to 120 with 3 zeros, and the single content byte takes 3 more.
    // 0x8100 is the file type 0x8000 with mode 0400.
    const std::string expected = header(1, 0x8100, UINT32(c.contents.size()), UINT32(name.size() + 1)) + name +
                                 std::string(1 + c.name_fill, '\0') + c.contents +
                                 std::string(c.content_fill, '\0');
    EXPECT_EQ(a.bytes(), expected);
    EXPECT_EQ(a.size % 4, 0u);

    // The same entry behind an existing one: fill counts from the archive's start.
    archive b;
    ASSERT_EQ(b.dir("xy", 0700), EFI_SUCCESS);  // 110 + 3 -> 116
    const size_t first = b.size;
    ASSERT_EQ(b.file(c.name, c.contents, c.prefix, 0400), EFI_SUCCESS);
    // Apart from the inode number, now 2, the bytes equal those of the entry on its own. This
    // holds because the entry before it ends on a multiple of 4.
    EXPECT_EQ(b.bytes().substr(first), header(2, 0x8100, UINT32(c.contents.size()), UINT32(name.size() + 1)) +
                                           name + std::string(1 + c.name_fill, '\0') + c.contents +
                                           std::string(c.content_fill, '\0'));
  }
}

TEST_F(Cpio, DirectoryEntrySizes) {
  for (const char* path : {"", "a", "ab", "abc", "abcd", "abcde", ".extra/credentials"}) {
    SCOPED_TRACE(path);
    archive a;
    ASSERT_EQ(a.dir(path, 0500), EFI_SUCCESS);
    const size_t l = strlen(path);
    // The 1 is the NUL and the 3 rounds up. The 18 characters of ".extra/credentials" give 110 +
    // 18 + 1 = 129, rounded to 132. The empty path is accepted too: 111 is rounded to 112, with a
    // name size of 1.
    const size_t size = (110 + l + 1 + 3) & ~size_t{3};
    EXPECT_EQ(a.bytes(), header(1, 0x4140, 0, UINT32(l + 1)) + path + std::string(size - 110 - l, '\0'));
  }
}

TEST_F(Cpio, ModeBitsAreOredIn) {
  archive a;
  ASSERT_EQ(a.dir("d", 0555), EFI_SUCCESS);
  ASSERT_EQ(a.file(u"f", "", "d", 0444), EFI_SUCCESS);
  // All twelve permission bits at once, 0xfff, which lie below the type bit 0x4000. The set-id and
  // sticky bits must come through unmasked.
  ASSERT_EQ(a.dir("e", 07777), EFI_SUCCESS);
  const std::vector<entry> e = parse(a.bytes());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].mode, 0x416du);
  EXPECT_EQ(e[1].mode, 0x8124u);
  EXPECT_EQ(e[2].mode, 0x4000u | 07777u);
}

// ---- limits -----------------------------------------------------------------------------

TEST_F(Cpio, ContentLengthMustFitThirtyTwoBits) {
  archive a;
  ASSERT_EQ(a.dir("d", 0555), EFI_SUCCESS);
  const std::string before = a.bytes();
  const void* old = a.buffer;
  // Only one byte really exists behind the huge lengths claimed below, so the length has to be
  // refused before the content is read.
  const char byte = 'x';

  EXPECT_EQ(corvane::pack_cpio_one(u"f", &byte, UINT64{1} << 32, "d", 0444, &a.inode, &a.buffer, &a.size),
            EFI_LOAD_ERROR);
  EXPECT_EQ(a.buffer, old);
  EXPECT_EQ(a.bytes(), before);
  // The directory took number 1. The refused file must not use up number 2.
  EXPECT_EQ(a.inode, 2u);
  EXPECT_EQ(fw.live_pool_allocations(), 1u);
  EXPECT_EQ(log(), "");  // the builders report, not the writer

  // 2^32 - 1 passes every check and asks for the whole entry: header and
  // name filled to 116, the content filled to 2^32. The pool refuses here,
  // which halts, so the content is never read.
  pool_sizes_asked.clear();
  // Swapped in only now, because the directory entry above needed a working pool.
  fw.boot_services()->AllocatePool = refuse_pool;
  EXPECT_THROW((void)corvane::pack_cpio_one(u"f", &byte, 0xffffffff, "d", 0444, &a.inode, &a.buffer, &a.size),
               fake::halted);
  // (The halt's own message may ask for more afterwards.)
  ASSERT_FALSE(pool_sizes_asked.empty());
  // The first request is 112 bytes for the existing "d" entry, 116 for the header and the name
  // "d/f", and 2^32 for the filled content: 4294967524 bytes. A sum done in 32 bits would wrap
  // around to 228.
  EXPECT_EQ(pool_sizes_asked[0], before.size() + 116 + (UINT64{1} << 32));
  EXPECT_EQ(a.buffer, old);
}

TEST_F(Cpio, ExhaustedInodeCounterFailsEveryAppend) {
  archive a;
  // The last number that can be handed out. Using it moves the counter to 0xffffffff, which marks
  // it as exhausted and is never written to an entry.
  a.inode = 0xfffffffe;
  ASSERT_EQ(a.dir("d", 0555), EFI_SUCCESS);
  EXPECT_EQ(parse(a.bytes()).at(0).ino, 0xfffffffeu);
  EXPECT_EQ(a.inode, 0xffffffffu);

  const std::string before = a.bytes();
  const void* old = a.buffer;
  EXPECT_EQ(a.dir("e", 0555), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a.file(u"f", "x", "d", 0444), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a.prefix("p", 0555), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a.prefix("p/q", 0555), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a.buffer, old);
  EXPECT_EQ(a.bytes(), before);
  EXPECT_EQ(a.inode, 0xffffffffu);
  EXPECT_EQ(fw.live_pool_allocations(), 1u);

  // The counter runs out between the parent and the last directory: the
  // parent stays, the call fails.
  archive b;
  b.inode = 0xfffffffe;
  // "p" takes 0xfffffffe, and the counter is then exhausted when "p/q" is due. A failing prefix
  // call is therefore not undone, unlike a failing single append, which changes nothing.
  EXPECT_EQ(b.prefix("p/q", 0500), EFI_OUT_OF_RESOURCES);
  const std::vector<entry> e = parse(b.bytes());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "p");
  // One buffer each for a and b. The parent's name, needed only during the call, must have been
  // freed on the failing path as well.
  EXPECT_EQ(fw.live_pool_allocations(), 2u);
}

// ---- prefixes ---------------------------------------------------------------------------

TEST_F(Cpio, PrefixAddsEveryLeadingDirectory) {
  // Parents get 0555 whatever mode is asked for, and only the full path gets the caller's mode.
  // Slashes are kept as written: a leading one yields no entry with an empty name, a double one
  // yields no extra entry, and a trailing one makes "a" a parent of "a/".
  const struct {
    const char* path;
    UINT32 mode;
    std::vector<std::pair<std::string, UINT32>> entries;  // name, access mode
  } cases[] = {
      {".extra/credentials", 0500, {{".extra", 0555}, {".extra/credentials", 0500}}},
      {".extra", 0555, {{".extra", 0555}}},
      {"a", 0700, {{"a", 0700}}},
      {"a/b/c", 0444, {{"a", 0555}, {"a/b", 0555}, {"a/b/c", 0444}}},
      {"/a//b", 0500, {{"/a", 0555}, {"/a//b", 0500}}},
      {"a/", 0700, {{"a", 0555}, {"a/", 0700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    archive a;
    ASSERT_EQ(a.prefix(c.path, c.mode), EFI_SUCCESS);
    const std::vector<entry> e = parse(a.bytes());
    // Must be an ASSERT, since the loop below indexes both lists with the same i.
    ASSERT_EQ(e.size(), c.entries.size());
    for (size_t i = 0; i < e.size(); i++) {
      EXPECT_EQ(e[i].name, c.entries[i].first);
      EXPECT_EQ(e[i].mode, 0x4000u | c.entries[i].second) << e[i].name;
      EXPECT_EQ(e[i].ino, i + 1);
      EXPECT_EQ(e[i].nlink, 1u);
      EXPECT_EQ(e[i].filesize, 0u);
    }
    EXPECT_EQ(a.inode, c.entries.size() + 1);
    EXPECT_EQ(fw.live_pool_allocations(), 1u);  // the parents' names were freed
  }
}

// ---- whole archives -------------------------------------------------------------------

TEST_F(Cpio, EmbeddedFileArchiveLayout) {
  void* buffer = nullptr;
  size_t size = 0;
  // Length 8 counts the text up to the newline, without the literal's NUL. The path and mode 0555
  // describe the directory, and mode 0444 belongs to the file.
  ASSERT_EQ(corvane::pack_cpio_literal("ID=test\n", 8, ".extra", u"os-release", 0555, 0444, &buffer, &size),
            EFI_SUCCESS);
  const std::string a(static_cast<const char*>(buffer), size);
  corvane::free(buffer);

  const std::vector<entry> e = parse(a);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(a.substr(0, 110), header(1, 0x416d, 0, 7));
  EXPECT_EQ(e[0].name, ".extra");
  // ".extra/os-release" is 17 characters, 18 with its NUL. 110 + 18 = 128 needs no fill, and
  // neither do the 8 content bytes.
  EXPECT_EQ(a.substr(e[1].offset, 110), header(2, 0x8124, 8, 18));
  EXPECT_EQ(e[1].name, ".extra/os-release");
  EXPECT_EQ(e[1].data, "ID=test\n");
  EXPECT_EQ(a.substr(e[2].offset), trailer_bytes);
  EXPECT_EQ(a.size() % 4, 0u);
  EXPECT_EQ(log(), "");
}

TEST_F(Cpio, EveryArchiveStartsItsInodesAtOne) {
  // A counter kept between calls would pass the first round and start the second one at 3.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    void* buffer = nullptr;
    size_t size = 0;
    ASSERT_EQ(corvane::pack_cpio_literal("k", 1, ".extra", u"profile", 0555, 0444, &buffer, &size), EFI_SUCCESS);
    const std::vector<entry> e = parse(std::string(static_cast<const char*>(buffer), size));
    corvane::free(buffer);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].ino, 1u);
    EXPECT_EQ(e[1].ino, 2u);
    EXPECT_EQ(e[2].ino, 0u);
  }
}

TEST_F(Cpio, EmbeddedFileArchiveWithEmptyData) {
  void* buffer = nullptr;
  size_t size = 0;
  // A null pointer is allowed as long as the length is 0. With a length of 1 the same call halts,
  // as CallerErrorsHalt shows.
  ASSERT_EQ(corvane::pack_cpio_literal(nullptr, 0, ".extra", u"profile", 0555, 0444, &buffer, &size), EFI_SUCCESS);
  const std::vector<entry> e = parse(std::string(static_cast<const char*>(buffer), size));
  corvane::free(buffer);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].name, ".extra/profile");
  EXPECT_EQ(e[1].filesize, 0u);
}

TEST_F(Cpio, EmbeddedFileArchiveFailureIsReportedAndDropped) {
  // Marker values that are only compared, never followed. They show that a failing call leaves
  // both outputs as they were, so a caller must not take them for a result.
  void* buffer = reinterpret_cast<void*>(uintptr_t(0x1234));
  size_t size = 77;
  const char byte = 0;
  EXPECT_EQ(corvane::pack_cpio_literal(&byte, size_t{1} << 32, ".extra", u"tpm2-pcr-signature.json", 0555, 0444,
                                       &buffer, &size),
            EFI_LOAD_ERROR);
  EXPECT_EQ(buffer, reinterpret_cast<void*>(uintptr_t(0x1234)));
  EXPECT_EQ(size, 77u);
  // Nothing is handed back on failure, so whatever the call had allocated by then must already be
  // freed.
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_NE(log().find("@pack_cpio_literal: Failed to pack cpio file tpm2-pcr-signature.json: Load error"),
            std::string::npos)
      << log();
  EXPECT_EQ(corvane::log_count, 1u);
}

// The system's cpio tool reads the archive back: the listing shows every
// entry with its type, permissions and size; extraction gives the files.
TEST_F(Cpio, SystemCpioReadsTheArchive) {
  archive a;
  ASSERT_EQ(a.prefix(".extra/credentials", 0500), EFI_SUCCESS);
  const std::string big(5000, 'z');
  // The sizes cover empty content, content that needs fill and content larger than the 4096 byte
  // read buffer. The binary one needs the s suffix, because a plain literal would end at its
  // leading NUL and lose all four bytes.
  const struct {
    const CHAR16* name;
    std::string contents;
  } files[] = {
      {u"foo.cred", "secret"},
      {u"empty.cred", ""},
      {u"three.cred", "abc"},
      {u"big.cred", big},
      {u"bin.cred", "\0\x01\xff\n"s},
  };
  for (const auto& f : files) ASSERT_EQ(a.file(f.name, f.contents, ".extra/credentials", 0400), EFI_SUCCESS);
  a.trailer();

  temp_dir tmp;
  const std::filesystem::path file = tmp.path / "archive.cpio";
  {
    // The inner scope closes the stream, which flushes it. Without that, cpio could be started on
    // a file that is still incomplete.
    std::ofstream out(file, std::ios::binary);
    out << a.bytes();
  }

  int status = 0;
  const std::string listing = run_command("cpio -itv --quiet < '" + file.string() + "'", &status);
  ASSERT_EQ(status, 0) << listing;
  std::vector<std::string> lines;
  {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
  }
  const struct {
    const char* mode;
    const char* size;
    const char* name;
  } expected[] = {
      {"dr-xr-xr-x", "0", ".extra"},
      {"dr-x------", "0", ".extra/credentials"},
      {"-r--------", "6", ".extra/credentials/foo.cred"},
      {"-r--------", "0", ".extra/credentials/empty.cred"},
      {"-r--------", "3", ".extra/credentials/three.cred"},
      {"-r--------", "5000", ".extra/credentials/big.cred"},
      {"-r--------", "4", ".extra/credentials/bin.cred"},
  };
  ASSERT_EQ(lines.size(), std::size(expected)) << listing;
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    std::istringstream in(lines[i]);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    // The verbose listing follows the layout of ls -l: mode, links, owner, group, size, date,
    // name. Only the mode, token 4 and the last token are compared, since owner and date vary with
    // the machine. Splitting at blanks works because no packed name contains one.
    ASSERT_GE(tokens.size(), 6u);
    EXPECT_EQ(tokens.front(), expected[i].mode);
    EXPECT_EQ(tokens[4], expected[i].size);
    EXPECT_EQ(tokens.back(), expected[i].name);
  }

  // A directory of its own keeps archive.cpio out of the tree that is counted at the end.
  const std::filesystem::path root = tmp.path / "root";
  std::filesystem::create_directory(root);
  const std::string extract =
      run_command("cd '" + root.string() + "' && cpio -id --quiet < '" + file.string() + "'", &status);
  ASSERT_EQ(status, 0) << extract;

  namespace fs = std::filesystem;
  const auto perms_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_TRUE(fs::is_directory(root / ".extra"));
  EXPECT_EQ(perms_of(root / ".extra"), fs::perms(0555));
  EXPECT_TRUE(fs::is_directory(root / ".extra/credentials"));
  EXPECT_EQ(perms_of(root / ".extra/credentials"), fs::perms(0500));
  size_t n_files = 0;
  for (const auto& f : files) {
    std::string name;
    for (const CHAR16* c = f.name; *c; c++) name += char(*c);
    SCOPED_TRACE(name);
    const fs::path p = root / ".extra/credentials" / name;
    ASSERT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(perms_of(p), fs::perms(0400));
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, f.contents);
    n_files++;
  }
  size_t n_found = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) n_found++;
  EXPECT_EQ(n_found, n_files);  // nothing but the packed files
}

// Every remainder of header plus name and of the content modulo 4, read
// back by the system's cpio: name lengths 1 to 4 against content lengths 0
// to 3 under a prefix of even length, so both fills take all four sizes.
TEST_F(Cpio, SystemCpioReadsEveryPaddingRemainder) {
  archive a;
  ASSERT_EQ(a.prefix("d", 0555), EFI_SUCCESS);
  std::vector<std::pair<std::string, std::string>> packed;
  // With the prefix "d/" and the NUL, names of 1 to 4 characters end at 114, 115, 116 and 117, so
  // the fill is 2, 1, 0 and 3. Contents of 0 to 3 bytes need 0, 3, 2 and 1.
  for (size_t name_length = 1; name_length <= 4; name_length++)
    for (size_t content_length = 0; content_length <= 3; content_length++) {
      // The letter encodes the content length and the repetition the name length, so all 16 names
      // differ. Name length 2 with content length 3 gives "dd" holding "222". Content that ends up
      // under the wrong name therefore shows.
      const std::string name(name_length, char('a' + content_length));
      const std::u16string name16(name.begin(), name.end());
      const std::string content(content_length, char('0' + name_length));
      ASSERT_EQ(a.file(reinterpret_cast<const CHAR16*>(name16.c_str()), content, "d", 0444), EFI_SUCCESS);
      packed.emplace_back("d/" + name, content);
    }
  a.trailer();
  ASSERT_EQ(a.size % 4, 0u);

  temp_dir tmp;
  const std::filesystem::path file = tmp.path / "archive.cpio";
  {
    std::ofstream out(file, std::ios::binary);
    out << a.bytes();
  }
  int status = 0;
  const std::string listing = run_command("cpio -it --quiet < '" + file.string() + "'", &status);
  ASSERT_EQ(status, 0) << listing;
  std::string want = "d\n";
  for (const auto& [name, content] : packed) want += name + "\n";
  // Compares the whole output, so order, missing names and any warning on stderr count too. The
  // trailer is not listed, as it only marks the end.
  EXPECT_EQ(listing, want);

  for (const auto& [name, content] : packed) {
    SCOPED_TRACE(name);
    // cpio takes the name as a shell pattern. These names hold only letters and a slash, so each
    // one matches exactly one entry.
    const std::string got =
        run_command("cpio -i --to-stdout --quiet '" + name + "' < '" + file.string() + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, content);
  }
}

// ---- caller errors ----------------------------------------------------------------------

TEST_F(Cpio, CallerErrorsHalt) {
  // All calls below share these variables. The checks at the end then prove that no halting call
  // had allocated a buffer or advanced the counter first.
  UINT32 inode = 1;
  void* buffer = nullptr;
  size_t size = 0;
  const char byte = 'x';

  expect_assertion([&] { (void)corvane::pack_cpio_dir(nullptr, 0555, &inode, &buffer, &size); }, "path");
  expect_assertion([&] { (void)corvane::pack_cpio_dir("d", 0555, nullptr, &buffer, &size); }, "inode_counter");
  expect_assertion([&] { (void)corvane::pack_cpio_dir("d", 0555, &inode, nullptr, &size); }, "cpio_buffer");
  expect_assertion([&] { (void)corvane::pack_cpio_dir("d", 0555, &inode, &buffer, nullptr); }, "cpio_buffer_size");

  expect_assertion([&] { (void)corvane::pack_cpio_one(nullptr, &byte, 1, "d", 0444, &inode, &buffer, &size); },
                   "fname");
  // Only the combination of a null pointer and a non-zero length is an error, so the length of 1
  // matters here.
  expect_assertion([&] { (void)corvane::pack_cpio_one(u"f", nullptr, 1, "d", 0444, &inode, &buffer, &size); },
                   "contents || contents_size == 0");
  expect_assertion([&] { (void)corvane::pack_cpio_one(u"f", &byte, 1, "d", 0444, nullptr, &buffer, &size); },
                   "inode_counter");
  expect_assertion([&] { (void)corvane::pack_cpio_one(u"f", &byte, 1, "d", 0444, &inode, nullptr, &size); },
                   "cpio_buffer");
  expect_assertion([&] { (void)corvane::pack_cpio_one(u"f", &byte, 1, "d", 0444, &inode, &buffer, nullptr); },
                   "cpio_buffer_size");
  expect_assertion([&] { (void)corvane::pack_cpio_prefix("d", 0555, nullptr, &buffer, &size); }, "inode_counter");

  void* out = nullptr;
  size_t out_size = 0;
  expect_assertion(
      [&] { (void)corvane::pack_cpio_literal(nullptr, 1, ".extra", u"profile", 0555, 0444, &out, &out_size); },
      "data || data_size == 0");
  expect_assertion(
      [&] { (void)corvane::pack_cpio_literal(&byte, 1, ".extra", nullptr, 0555, 0444, &out, &out_size); },
      "target_filename");

  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(inode, 1u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Cpio, NonAsciiFileNameHalts) {
  archive a;
  // The last character is 0xe9, above the limit of 0x7f. The limit is tested from both sides,
  // since 0x7f itself must pass below.
  expect_assertion([&] { (void)a.file(u"caf\u00e9", "x", "d", 0444); }, "*f <= 0x7fu");
  // 0x7f itself is still written as it is.
  corvane::asserting = false;
  archive b;
  // With an empty prefix the stored name still begins with a slash, hence "/a" and the 0x7f byte
  // in the check.
  ASSERT_EQ(b.file(u"a\u007f", "", "", 0444), EFI_SUCCESS);
  EXPECT_EQ(parse(b.bytes()).at(0).name, "/a\x7f");
}

}  // namespace
