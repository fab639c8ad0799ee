// Files and directories over the fake firmware's file system: volumes,
// directories, listing with growing entry buffers, whole-file reads (short
// reads, read errors, files that changed size, files too large to load),
// the stable sort, and the image's drop-in directory path.
#include "boot/file-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"
#include "fake-devices.h"
#include "fake-firmware.h"

namespace {

constexpr size_t MiB = 1024 * 1024;

std::vector<UINT8> pattern(size_t n, UINT8 seed) {
  std::vector<UINT8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = UINT8(seed + i * 13 + (i >> 11));
  return v;
}

// A device path of one file-path node per text, then end_subtype's end node.
std::vector<UINT8> file_nodes(const std::vector<std::u16string>& names, UINT8 end_subtype = 0xff) {
  std::vector<UINT8> path;
  for (const std::u16string& name : names) {
    const UINT16 length = UINT16(4 + (name.size() + 1) * 2);
    path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(length), UINT8(length >> 8)});
    const auto* units = reinterpret_cast<const UINT8*>(name.c_str());
    path.insert(path.end(), units, units + (name.size() + 1) * 2);
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, end_subtype, 4, 0});
  return path;
}

std::u16string take_string(CHAR16* s) {
  if (!s) return u"(null)";
  std::u16string r(reinterpret_cast<const char16_t*>(s));
  corvane::free(s);
  return r;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override { device = volume.install(fw); }
  void TearDown() override {
    corvane::asserting = false;
    corvane::log_count = 0;
  }

  EFI_FILE_PROTOCOL* root() {
    EFI_FILE_PROTOCOL* r = nullptr;
    EXPECT_EQ(corvane::open_volume(device, &r), EFI_SUCCESS);
    return r;
  }

  // Every entry name of a directory as readdir gives them, and the buffer
  // sizes it used for them.
  EFI_STATUS list(EFI_FILE_PROTOCOL* dir, std::vector<std::u16string>* names, std::vector<size_t>* sizes = nullptr) {
    EFI_FILE_INFO* buffer = nullptr;
    size_t size = 0;
    for (;;) {
      const EFI_STATUS err = corvane::readdir(dir, &buffer, &size);
      if (err != EFI_SUCCESS) {
        corvane::free(buffer);
        return err;
      }
      if (!buffer) {
        EXPECT_EQ(size, 0u);
        return EFI_SUCCESS;
      }
      names->emplace_back(reinterpret_cast<const char16_t*>(buffer->FileName));
      if (sizes) sizes->push_back(size);
    }
  }

  template <typename F>
  void expect_assertion(F f, const std::string& text) {
    SCOPED_TRACE(text);
    corvane::asserting = false;
    fw.clear_console();
    EXPECT_THROW(f(), fake::halted);
    const std::string console = fw.console_text_utf8();
    EXPECT_NE(console.find("Assertion '" + text + "' failed at src/boot/file-util.cpp:"), std::string::npos)
        << console;
  }

  fake::Firmware fw;
  fake::Volume volume;
  EFI_HANDLE device = nullptr;
};

// ---- volumes and directories ---------------------------------------------------------

TEST_F(Files, OpenVolumeGivesTheRootOrTheFirmwaresFailure) {
  EFI_FILE_PROTOCOL* r = root();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Close(r), EFI_SUCCESS);

  // A device without a file system, and a volume that cannot be opened:
  // the statuses come back as they are and the output is left alone.
  auto* sentinel = reinterpret_cast<EFI_FILE_PROTOCOL*>(uintptr_t(0x1234));
  EFI_FILE_PROTOCOL* out = sentinel;
  EFI_HANDLE no_file_system = fw.install_protocol(nullptr, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, &volume);
  EXPECT_EQ(corvane::open_volume(no_file_system, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(out, sentinel);
  volume.open_volume_status = EFI_MEDIA_CHANGED;
  EXPECT_EQ(corvane::open_volume(device, &out), EFI_MEDIA_CHANGED);
  EXPECT_EQ(out, sentinel);
}

TEST_F(Files, OpenDirectoryHandsOutDirectoriesOnly) {
  volume.files[u"loader\\credentials\\a.cred"] = pattern(3, 1);
  volume.files[u"loader\\plain"] = pattern(3, 1);
  volume.directories.insert(u"loader\\empty");
  volume.directories.insert(u"loader\\broken");
  volume.directories.insert(u"loader\\no-info");
  volume.failing_opens[u"loader\\broken"] = EFI_VOLUME_CORRUPTED;
  volume.failing_info.insert(u"loader\\no-info");

  const struct {
    const char16_t* path;
    bool leaves_handle;
    EFI_STATUS status;
  } cases[] = {
      {u"\\loader\\credentials", false, EFI_SUCCESS},
      {u"\\loader\\empty", false, EFI_SUCCESS},
      {u"\\loader\\missing", false, EFI_NOT_FOUND},
      // A regular file is no directory: refused, its handle closed.
      {u"\\loader\\plain", false, EFI_LOAD_ERROR},
      {u"\\loader\\broken", false, EFI_VOLUME_CORRUPTED},
      // A handle the firmware leaves behind with a failure is closed.
      {u"\\loader\\broken", true, EFI_VOLUME_CORRUPTED},
      {u"\\loader\\no-info", false, EFI_DEVICE_ERROR},
  };
  EFI_FILE_PROTOCOL* r = root();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    volume.failed_open_leaves_handle = c.leaves_handle;
    EFI_FILE_PROTOCOL* dir = nullptr;
    EXPECT_EQ(corvane::open_directory(r, reinterpret_cast<const CHAR16*>(c.path), &dir), c.status);
    EXPECT_EQ(dir != nullptr, c.status == EFI_SUCCESS);
    if (dir) dir->Close(dir);
    EXPECT_EQ(volume.open_handles, 1u) << "only the root stays open";
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
  r->Close(r);
}

TEST_F(Files, ListingGivesEveryEntryAndGrowsItsBufferOnlyWhenAsked) {
  const std::u16string long_name(300, u'm');
  volume.files[u"d\\" + long_name] = pattern(1, 1);
  volume.files[u"d\\b.cred"] = pattern(1, 1);
  volume.files[u"d\\a.cred"] = pattern(1, 1);
  volume.files[u"d\\sub\\x"] = pattern(1, 1);

  EFI_FILE_PROTOCOL* r = root();
  EFI_FILE_PROTOCOL* dir = nullptr;
  ASSERT_EQ(corvane::open_directory(r, u"d", &dir), EFI_SUCCESS);
  std::vector<std::u16string> names;
  std::vector<size_t> sizes;
  volume.read_sizes.clear();
  ASSERT_EQ(list(dir, &names, &sizes), EFI_SUCCESS);

  // The fake lists in reverse name order; the sub-directory is an entry too.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"sub", long_name, u"b.cred", u"a.cred"}));
  // 0x250 bytes hold the fixed part and 255 characters; the long name asks
  // for exactly its size once, and the buffer never shrinks again.
  const size_t long_size = sizeof(EFI_FILE_INFO) + (long_name.size() + 1) * 2;
  EXPECT_EQ(sizes, (std::vector<size_t>{0x250, long_size, long_size, long_size}));
  EXPECT_EQ(volume.read_sizes, (std::vector<UINTN>{0x250, 0x250, long_size, long_size, long_size, long_size}));
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  // An empty directory ends at once; a listing failure leaves the buffer
  // with the caller.
  volume.directories.insert(u"empty");
  EFI_FILE_PROTOCOL* empty = nullptr;
  ASSERT_EQ(corvane::open_directory(r, u"empty", &empty), EFI_SUCCESS);
  names.clear();
  EXPECT_EQ(list(empty, &names), EFI_SUCCESS);
  EXPECT_TRUE(names.empty());
  volume.failing_reads.insert(u"d");
  EFI_FILE_INFO* buffer = nullptr;
  size_t size = 0;
  EXPECT_EQ(corvane::readdir(dir, &buffer, &size), EFI_DEVICE_ERROR);
  EXPECT_TRUE(buffer);
  EXPECT_EQ(size, 0x250u);
  corvane::free(buffer);

  empty->Close(empty);
  dir->Close(dir);
  r->Close(r);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// Found by fuzzing the listing: an entry is the firmware's bytes, and the
// name in it was read up to a NUL wherever one came, past the entry and its
// buffer. A name not ended inside its entry ends with the entry; an entry
// shorter than the record's fixed part is refused.
TEST_F(Files, ListingEntriesAreReadOnlyWithinWhatTheFirmwareFilled) {
  auto entry = [](const std::u16string& name, bool terminated) {
    const size_t units = name.size() + (terminated ? 1 : 0);
    std::vector<UINT8> record(sizeof(EFI_FILE_INFO) + units * 2, 0);
    auto* info = reinterpret_cast<EFI_FILE_INFO*>(record.data());
    info->Size = record.size();
    memcpy(info->FileName, name.c_str(), units * 2);
    return record;
  };
  struct case_t {
    const char* what;
    std::vector<UINT8> record;
    EFI_STATUS status;
    std::u16string name;
  };
  std::vector<UINT8> odd = entry(u"ab", false);
  odd.push_back('c');  // half a unit after the name
  const case_t cases[] = {
      {"terminated name", entry(u"a.cred", true), EFI_SUCCESS, u"a.cred"},
      {"name ending with the entry", entry(u"a.cred", false), EFI_SUCCESS, u"a.cred"},
      {"odd entry size", odd, EFI_SUCCESS, u"ab"},
      {"no name at all", entry(u"", false), EFI_SUCCESS, u""},
      {"one byte", {0x0a}, EFI_VOLUME_CORRUPTED, u""},
      {"fixed part cut short", std::vector<UINT8>(sizeof(EFI_FILE_INFO) - 1, 0x41), EFI_VOLUME_CORRUPTED, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    volume.directories.insert(u"raw");
    volume.raw_listings[u"raw"] = {c.record};
    EFI_FILE_PROTOCOL* r = root();
    EFI_FILE_PROTOCOL* dir = nullptr;
    ASSERT_EQ(corvane::open_directory(r, u"raw", &dir), EFI_SUCCESS);
    EFI_FILE_INFO* buffer = nullptr;
    size_t size = 0;
    EXPECT_EQ(corvane::readdir(dir, &buffer, &size), c.status);
    if (c.status == EFI_SUCCESS) EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer->FileName)), c.name);
    corvane::free(buffer);
    dir->Close(dir);
    r->Close(r);
  }
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Files, FileInfoOfAnyNameLength) {
  for (size_t length : {1, 255, 256, 1000}) {
    SCOPED_TRACE(length);
    const std::u16string name(length, u'n');
    volume.files.clear();
    volume.files[name] = pattern(7, 2);
    EFI_FILE_PROTOCOL* r = root();
    EFI_FILE_PROTOCOL* f = nullptr;
    ASSERT_EQ(r->Open(r, &f, reinterpret_cast<const CHAR16*>(name.c_str()), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    EFI_FILE_INFO* info = nullptr;
    ASSERT_EQ(corvane::get_file_info(f, &info), EFI_SUCCESS);
    EXPECT_EQ(info->FileSize, 7u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info->FileName)), name);
    corvane::free(info);

    volume.failing_info.insert(name);
    info = nullptr;
    EXPECT_EQ(corvane::get_file_info(f, &info), EFI_DEVICE_ERROR);
    EXPECT_FALSE(info);
    volume.failing_info.clear();
    f->Close(f);
    r->Close(r);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// ---- whole-file reads -----------------------------------------------------------------

TEST_F(Files, FileReadCases) {
  const struct {
    const char* name;
    size_t size;                     // of the file's content
    std::optional<UINT64> info_size;  // what its information says instead
    UINTN read_limit;                 // most bytes one Read brings
    std::optional<UINT64> fail_after; // reads fail once this many came
    bool empty_reads;
    EFI_STATUS status;
    size_t expected_size;
    std::vector<UINTN> reads;  // sizes asked for
  } cases[] = {
      {"empty file: no read", 0, {}, 0, {}, false, EFI_SUCCESS, 0, {}},
      {"odd size", 5, {}, 0, {}, false, EFI_SUCCESS, 5, {5}},
      {"even size", 6, {}, 0, {}, false, EFI_SUCCESS, 6, {6}},
      {"chunks of at most 1 MiB", 2 * MiB + 5, {}, 0, {}, false, EFI_SUCCESS, 2 * MiB + 5, {MiB, MiB, 5}},
      {"short reads are asked again for the rest", 10, {}, 4, {}, false, EFI_SUCCESS, 10, {10, 6, 2}},
      {"file shorter than its information", 10, 16, 0, {}, false, EFI_SUCCESS, 10, {16, 6}},
      {"file longer than its information", 10, 4, 0, {}, false, EFI_SUCCESS, 4, {4}},
      {"read bringing nothing ends the file", 10, {}, 0, {}, true, EFI_SUCCESS, 0, {10}},
      {"read error", 10, {}, 0, 0, false, EFI_DEVICE_ERROR, 0, {10}},
      {"read error in the second chunk", MiB + 1, {}, 0, MiB, false, EFI_DEVICE_ERROR, 0, {MiB, 1}},
      {"largest size accepted is checked first", 1, (UINT64(1) << 34) + 1, 0, {}, false, EFI_BAD_BUFFER_SIZE, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume.files.clear();
    volume.info_sizes.clear();
    volume.fail_read_after.clear();
    volume.empty_reads.clear();
    volume.read_sizes.clear();
    const std::vector<UINT8> content = pattern(c.size, 5);
    volume.files[u"f"] = content;
    if (c.info_size) volume.info_sizes[u"f"] = *c.info_size;
    if (c.fail_after) volume.fail_read_after[u"f"] = *c.fail_after;
    if (c.empty_reads) volume.empty_reads.insert(u"f");
    volume.read_limit = c.read_limit;

    EFI_FILE_PROTOCOL* r = root();
    char* data = nullptr;
    size_t size = 12345;
    EXPECT_EQ(corvane::file_read(r, u"f", &data, &size), c.status);
    EXPECT_EQ(volume.read_sizes, c.reads);
    EXPECT_EQ(volume.open_handles, 1u) << "the file is closed on every path";
    if (c.status == EFI_SUCCESS) {
      ASSERT_TRUE(data);
      EXPECT_EQ(size, c.expected_size);
      EXPECT_EQ(memcmp(data, content.data(), size), 0);
      // Two zero bytes behind what was read, three when the size is odd;
      // the buffer is exactly that big.
      const UINT64 asked = c.info_size ? *c.info_size : c.size;
      const size_t extra = (asked & 1) ? 3 : 2;
      const auto info = fw.pool_allocation(data);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->size, size_t(asked) + extra);
      for (size_t i = 0; i < extra; i++) EXPECT_EQ(data[size + i], 0) << i;
      corvane::free(data);
    } else {
      EXPECT_FALSE(data);
      EXPECT_EQ(size, 12345u);
    }
    r->Close(r);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
  volume.read_limit = 0;
}

TEST_F(Files, FileTooLargeToLoadIsAFailureNotAHalt) {
  // The information claims 8 GiB; the firmware (whose pool ends at 1 GiB)
  // cannot give such a buffer.
  volume.files[u"huge.raw"] = pattern(16, 1);
  volume.info_sizes[u"huge.raw"] = UINT64(8) << 30;
  EFI_FILE_PROTOCOL* r = root();
  char* data = nullptr;
  EXPECT_EQ(corvane::file_read(r, u"huge.raw", &data, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(data);
  EXPECT_TRUE(volume.read_sizes.empty());
  r->Close(r);
  EXPECT_EQ(volume.open_handles, 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(Files, FileReadOfMissingFilesAndWithoutSizeOut) {
  volume.files[u"dir\\present"] = pattern(4, 1);
  EFI_FILE_PROTOCOL* r = root();
  char* data = nullptr;
  EXPECT_EQ(corvane::file_read(r, u"dir\\absent", &data, nullptr), EFI_NOT_FOUND);
  volume.failed_open_leaves_handle = true;
  volume.failing_opens[u"dir\\present"] = EFI_ACCESS_DENIED;
  EXPECT_EQ(corvane::file_read(r, u"dir\\present", &data, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(volume.open_handles, 1u);
  volume.failing_opens.clear();

  // From a directory handle, the name is below it; no size out is fine.
  EFI_FILE_PROTOCOL* dir = nullptr;
  ASSERT_EQ(corvane::open_directory(r, u"\\dir", &dir), EFI_SUCCESS);
  ASSERT_EQ(corvane::file_read(dir, u"present", &data, nullptr), EFI_SUCCESS);
  EXPECT_EQ(memcmp(data, pattern(4, 1).data(), 4), 0);
  corvane::free(data);
  dir->Close(dir);
  r->Close(r);
}

// ---- sorting -------------------------------------------------------------------------

int compare_first_char(const void* a, const void* b) {
  return int(static_cast<const char*>(a)[0]) - int(static_cast<const char*>(b)[0]);
}

TEST_F(Files, SortIsStable) {
  const struct {
    std::vector<std::string> in, out;
  } cases[] = {
      {{}, {}},
      {{"b1"}, {"b1"}},
      {{"b1", "a1"}, {"a1", "b1"}},
      // Equal keys keep their input order.
      {{"b1", "a1", "b2", "a2", "c1", "a3"}, {"a1", "a2", "a3", "b1", "b2", "c1"}},
      {{"c1", "b1", "a1"}, {"a1", "b1", "c1"}},
  };
  for (const auto& c : cases) {
    std::vector<void*> v;
    for (const std::string& s : c.in) v.push_back(const_cast<char*>(s.c_str()));
    corvane::sort_pointer_array(v.data(), v.size(), compare_first_char);
    std::vector<std::string> got;
    for (void* p : v) got.emplace_back(static_cast<const char*>(p));
    EXPECT_EQ(got, c.out);
  }
  corvane::sort_pointer_array(nullptr, 0, compare_first_char);
}

// Past the first 16 entries (the array grows), null-terminated throughout,
// and sorted by code units with upper case first.
TEST_F(Files, NameListGrowsAndSorts) {
  corvane::name_list list;
  std::vector<std::u16string> added;
  for (int i = 0; i < 40; i++) {
    const std::u16string name = std::u16string(i % 2 ? u"b" : u"B") + char16_t(u'a' + (39 - i) % 26);
    ASSERT_EQ(corvane::name_list_append(&list, name.c_str()), EFI_SUCCESS);
    added.push_back(name);
    ASSERT_EQ(list.n, added.size());
    ASSERT_GE(list.allocated, list.n + 1);
    EXPECT_EQ(list.items[list.n], nullptr);
  }
  // Copies, not the caller's strings.
  EXPECT_NE(static_cast<const void*>(list.items[0]), static_cast<const void*>(added[0].c_str()));
  corvane::name_list_sort(&list);
  std::sort(added.begin(), added.end());
  std::vector<std::u16string> got;
  for (size_t i = 0; i < list.n; i++) got.emplace_back(reinterpret_cast<const char16_t*>(list.items[i]));
  EXPECT_EQ(got, added);
  EXPECT_EQ(got.front()[0], u'B');
  EXPECT_EQ(list.items[list.n], nullptr);

  corvane::name_list empty;
  corvane::name_list_sort(&empty);
  EXPECT_EQ(empty.n, 0u);
}

TEST_F(Files, CallerErrorsHalt) {
  EFI_FILE_PROTOCOL* r = root();
  EFI_FILE_PROTOCOL* f = nullptr;
  char* data = nullptr;
  EFI_FILE_INFO* info = nullptr;
  size_t size = 0;
  expect_assertion([&] { (void)corvane::open_volume(nullptr, &f); }, "device");
  expect_assertion([&] { (void)corvane::open_volume(device, nullptr); }, "ret_file");
  expect_assertion([&] { (void)corvane::open_directory(nullptr, u"d", &f); }, "root");
  expect_assertion([&] { (void)corvane::readdir(nullptr, &info, &size); }, "handle");
  expect_assertion([&] { (void)corvane::get_file_info(r, nullptr); }, "ret");
  expect_assertion([&] { (void)corvane::file_read(nullptr, u"f", &data, nullptr); }, "dir");
  expect_assertion([&] { (void)corvane::file_read(r, u"f", nullptr, nullptr); }, "ret");
  expect_assertion([&] { corvane::sort_pointer_array(nullptr, 2, compare_first_char); }, "array || n_members == 0");
  void* one = nullptr;
  expect_assertion([&] { corvane::sort_pointer_array(&one, 1, nullptr); }, "compare");
  r->Close(r);
}

// ---- the drop-in directory -----------------------------------------------------------

TEST_F(Files, DropInDirectoryOfTheImagePath) {
  const struct {
    std::vector<std::u16string> nodes;
    const char16_t* expected;  // null: none
    UINT8 end_subtype = 0xff;
  } cases[] = {
      {{u"\\EFI\\images\\img+3-1.efi"}, u"\\EFI\\images\\img.efi.extra.d"},
      {{u"img+3.efi"}, u"img.efi.extra.d"},
      {{u"img+3"}, u"img.extra.d"},
      {{u"img+x.efi"}, u"img+x.efi.extra.d"},
      {{u"img+3-.efi"}, u"img+3-.efi.extra.d"},
      {{u"img+.efi"}, u"img+.efi.extra.d"},
      {{u"img+3-1x.efi"}, u"img+3-1x.efi.extra.d"},
      {{u"img+3+4.efi"}, u"img+3+4.efi.extra.d"},
      // Each number must fit 64 bits.
      {{u"img+18446744073709551615.efi"}, u"img.efi.extra.d"},
      {{u"img+18446744073709551616.efi"}, u"img+18446744073709551616.efi.extra.d"},
      {{u"a//b/c.efi"}, u"a\\b\\c.efi.extra.d"},
      {{u"\\EFI\\BOOT\\BOOTX64.EFI"}, u"\\EFI\\BOOT\\BOOTX64.EFI.extra.d"},
      // The name comes from the file's own name: a '+' in a directory above
      // neither counts nor hides the file's counter.
      {{u"\\EFI\\a+1.d\\img+3.efi"}, u"\\EFI\\a+1.d\\img.efi.extra.d"},
      {{u"\\EFI\\a+1\\img.efi"}, u"\\EFI\\a+1\\img.efi.extra.d"},
      // Several file-path nodes are one path.
      {{u"\\EFI", u"corvane", u"img+2.efi"}, u"\\EFI\\corvane\\img.efi.extra.d"},
      {{u"\\EFI\\", u"\\img.efi"}, u"\\EFI\\img.efi.extra.d"},
      // An end-of-instance node is no end of the path.
      {{u"img.efi"}, nullptr, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nodes[0].begin(), c.nodes[0].end()));
    std::vector<UINT8> path = file_nodes(c.nodes, c.end_subtype);
    const std::u16string got =
        take_string(corvane::image_extra_directory_path(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data())));
    EXPECT_EQ(got, c.expected ? std::u16string(c.expected) : u"(null)");
  }

  // A null path and a path with any other node give none.
  EXPECT_EQ(corvane::image_extra_directory_path(nullptr), nullptr);
  std::vector<UINT8> with_disk = {MEDIA_DEVICE_PATH, 1, 42, 0};
  with_disk.resize(42, 0);
  const std::vector<UINT8> file = file_nodes({u"\\img.efi"});
  with_disk.insert(with_disk.end(), file.begin(), file.end());
  EXPECT_EQ(corvane::image_extra_directory_path(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(with_disk.data())),
            nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

}  // namespace
