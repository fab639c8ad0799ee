/*
 * Builds newc cpio archives in memory, entry by entry. pack_cpio_dir and pack_cpio_one first
 * compute the padded size of the whole entry with overflow checks, then grow the buffer, write
 * behind the old end, and assert that the writing stopped exactly at the computed size.
 * pack_cpio_literal shows the order an archive needs: parent directories, the file, then the
 * trailer, with one inode counter passed through the entries.
 */
#include "boot/cpio.h"

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

namespace {

// Magic and thirteen 8-digit fields.
constexpr size_t CPIO_HEADER_SIZE = 6 + 13 * 8;
static_assert(CPIO_HEADER_SIZE == 110);

// File-type bits of a Unix mode, octal 040000 and 0100000. The packers OR them onto access_mode,
// so callers pass permission bits alone: 0555 becomes 040555 for a directory.
constexpr UINT32 CPIO_MODE_DIRECTORY = 0x4000;
constexpr UINT32 CPIO_MODE_REGULAR = 0x8000;

// Rounds *x up to a multiple of 4; false (and *x unchanged) when that
// does not fit.
constexpr bool align4_safe(size_t* x) {
  // Adding 3 must not wrap. SIZE_MAX - 3 is itself a multiple of 4 and the largest value accepted;
  // 117 becomes 120.
  if (*x > SIZE_MAX - 3) return false;
  *x = (*x + 3) & ~size_t{3};
  return true;
}

// Replaces the archive by a copy grown to new_size bytes; returns the
// position of the first new byte.
char* grow_archive(void** cpio_buffer, size_t old_size, size_t new_size) {
  void* grown = xmalloc(new_size);
  memcpy(grown, *cpio_buffer, old_size);
  // Pointers into the old buffer die here, so callers write through the returned position and read
  // *cpio_buffer again for the archive's start.
  free(*cpio_buffer);
  *cpio_buffer = grown;
  return static_cast<char*>(grown) + old_size;
}

char* write_cpio_header(char* p, UINT32 ino, UINT32 mode, UINT32 filesize, UINT32 namesize) {
  memcpy(p, "070701", 6);
  p += 6;
  p = write_cpio_word(p, ino);
  p = write_cpio_word(p, mode);
  p = write_cpio_word(p, 0);  // uid
  p = write_cpio_word(p, 0);  // gid
  p = write_cpio_word(p, 1);  // nlink
  p = write_cpio_word(p, 0);  // mtime
  p = write_cpio_word(p, filesize);
  p = write_cpio_word(p, 0);  // devmajor
  p = write_cpio_word(p, 0);  // devminor
  p = write_cpio_word(p, 0);  // rdevmajor
  p = write_cpio_word(p, 0);  // rdevminor
  p = write_cpio_word(p, namesize);
  p = write_cpio_word(p, 0);  // check
  return p;
}

// The file name one byte per unit, then its NUL. Names reach the archive
// only in ASCII; callers filter everything else out before.
char* mangle_filename(char* p, const CHAR16* f) {
  for (; *f != 0; f++) {
    // The cast below keeps the low byte only: 0x0141 would turn into 'A' and name a different
    // file.
    STUB_ASSERT(*f <= 0x7fu);
    *p++ = char(*f);
  }
  *p++ = 0;
  return p;
}

}  // namespace

char* write_cpio_word(char* p, UINT32 value) {
  static constexpr char hex[] = "0123456789abcdef";
  STUB_ASSERT(p);
  // Highest digit first and no NUL: 0x1a4 gives "000001a4".
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = hex[(value >> shift) & 0xf];
  return p;
}

char* pad4(char* p, const char* start) {
  STUB_ASSERT(p);
  STUB_ASSERT(start);
  STUB_ASSERT(p >= start);
  // Alignment counts from the archive's start, not from the memory address: 117 bytes in, the
  // remainder is 1 and three zero bytes lead to 120.
  const size_t misalignment = size_t(p - start) & 3;
  if (misalignment == 0) return p;
  memset(p, 0, 4 - misalignment);
  return p + (4 - misalignment);
}

EFI_STATUS pack_cpio_dir(const char* path, UINT32 access_mode, UINT32* inode_counter, void** cpio_buffer,
                         size_t* cpio_buffer_size) {
  STUB_ASSERT(path);
  STUB_ASSERT(inode_counter);
  STUB_ASSERT(cpio_buffer);
  STUB_ASSERT(cpio_buffer_size);

  if (*inode_counter == CPIO_INODE_EXHAUSTED) return EFI_OUT_OF_RESOURCES;

  // Every limit is tested before the archive is touched.
  size_t namesize = strlen8(path);
  if (!INC_SAFE(&namesize, 1) || namesize > UINT32_MAX) return EFI_OUT_OF_RESOURCES;
  size_t l = CPIO_HEADER_SIZE;
  // l is rounded on its own, while pad4 rounds the offset in the whole archive. Both agree only
  // because the archive's length so far is a multiple of 4, which every append preserves. For
  // ".extra": 110 + 7 = 117, rounded to 120.
  if (!INC_SAFE(&l, namesize) || !align4_safe(&l)) return EFI_OUT_OF_RESOURCES;
  size_t new_size = *cpio_buffer_size;
  if (!INC_SAFE(&new_size, l)) return EFI_OUT_OF_RESOURCES;

  char* a = grow_archive(cpio_buffer, *cpio_buffer_size, new_size);
  // The counter moves only now, after the checks that can return an error, so a refused entry uses
  // up no number.
  a = write_cpio_header(a, (*inode_counter)++, access_mode | CPIO_MODE_DIRECTORY, 0, UINT32(namesize));
  memcpy(a, path, namesize);  // with its NUL
  a += namesize;
  a = pad4(a, static_cast<const char*>(*cpio_buffer));

  STUB_ASSERT(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
  *cpio_buffer_size = new_size;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_one(const CHAR16* fname, const void* contents, UINT64 contents_size,
                         const char* target_dir_prefix, UINT32 access_mode, UINT32* inode_counter,
                         void** cpio_buffer, size_t* cpio_buffer_size) {
  STUB_ASSERT(fname);
  STUB_ASSERT(contents || contents_size == 0);
  STUB_ASSERT(target_dir_prefix);
  STUB_ASSERT(inode_counter);
  STUB_ASSERT(cpio_buffer);
  STUB_ASSERT(cpio_buffer_size);

  // The size field holds 32 bits.
  if (contents_size > UINT32_MAX) return EFI_LOAD_ERROR;
  if (*inode_counter == CPIO_INODE_EXHAUSTED) return EFI_OUT_OF_RESOURCES;

  // Prefix, "/", the file name and the NUL.
  const size_t prefix_len = strlen8(target_dir_prefix);
  size_t namesize = prefix_len;
  if (!INC_SAFE(&namesize, strlen16(fname)) || !INC_SAFE(&namesize, 2) || namesize > UINT32_MAX)
    return EFI_OUT_OF_RESOURCES;

  // l: the whole entry, header and name padded, then the padded content.
  size_t l = CPIO_HEADER_SIZE;
  // For ".extra" and "a.txt" the name takes 6 + 5 + 2 = 13 bytes, so header and name fill 123,
  // rounded to 124; 5 bytes of content take 8 more, and l ends at 132.
  if (!INC_SAFE(&l, namesize) || !align4_safe(&l)) return EFI_OUT_OF_RESOURCES;
  size_t content_space = size_t(contents_size);
  if (!align4_safe(&content_space) || !INC_SAFE(&l, content_space)) return EFI_OUT_OF_RESOURCES;
  size_t new_size = *cpio_buffer_size;
  if (!INC_SAFE(&new_size, l)) return EFI_OUT_OF_RESOURCES;

  char* a = grow_archive(cpio_buffer, *cpio_buffer_size, new_size);
  const char* start = static_cast<const char*>(*cpio_buffer);
  a = write_cpio_header(a, (*inode_counter)++, access_mode | CPIO_MODE_REGULAR, UINT32(contents_size),
                        UINT32(namesize));
  memcpy(a, target_dir_prefix, prefix_len);
  a += prefix_len;
  *a++ = '/';
  a = mangle_filename(a, fname);
  a = pad4(a, start);
  // Empty content may come with a null pointer, which must not reach memcpy.
  if (contents_size > 0) {
    memcpy(a, contents, size_t(contents_size));
    a += size_t(contents_size);
  }
  a = pad4(a, start);

  STUB_ASSERT(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
  *cpio_buffer_size = new_size;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_prefix(const char* path, UINT32 dir_mode, UINT32* inode_counter, void** cpio_buffer,
                            size_t* cpio_buffer_size) {
  STUB_ASSERT(path);
  STUB_ASSERT(inode_counter);
  STUB_ASSERT(cpio_buffer);
  STUB_ASSERT(cpio_buffer_size);

  // Every '/' that closes a non-empty component ends a parent directory;
  // a leading '/' or "//" adds nothing.
  for (const char* p = path; *p != 0; p++) {
    if (*p != '/' || p == path || p[-1] == '/') continue;

    // The parent's entry carries the path from its beginning, not just the component: "a/b/c"
    // gives "a", then "a/b".
    char* parent = dup_str8_n(path, size_t(p - path));
    const EFI_STATUS err = pack_cpio_dir(parent, 0555, inode_counter, cpio_buffer, cpio_buffer_size);
    free(parent);
    // Parents appended before a failure stay in the buffer, with length and counter matching them;
    // pack_cpio_literal then drops the whole buffer.
    if (err != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }

  // The full path comes after its parents because the kernel unpacks in order and does not create
  // missing directories.
  return pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size);
}

void pack_cpio_trailer(void** cpio_buffer, size_t* cpio_buffer_size) {
  STUB_ASSERT(cpio_buffer);
  STUB_ASSERT(cpio_buffer_size);

  // The archive lies in memory, so 124 more bytes always fit a size.
  size_t new_size = *cpio_buffer_size;
  // INC_SAFE does the addition inside the assertion, so this call is also what sets new_size.
  STUB_ASSERT(INC_SAFE(&new_size, CPIO_TRAILER_SIZE));

  char* a = grow_archive(cpio_buffer, *cpio_buffer_size, new_size);
  memcpy(a, cpio_trailer, CPIO_TRAILER_SIZE);
  *cpio_buffer_size = new_size;
}

EFI_STATUS pack_cpio_literal(const void* data, size_t data_size, const char* target_dir_prefix,
                             const CHAR16* target_filename, UINT32 dir_mode, UINT32 access_mode, void** ret_buffer,
                             size_t* ret_buffer_size) {
  STUB_ASSERT(data || data_size == 0);
  STUB_ASSERT(target_filename);
  STUB_ASSERT(ret_buffer);
  STUB_ASSERT(ret_buffer_size);

  // Work happens on locals so that the caller's outputs change only once the archive is complete.
  void* buffer = nullptr;
  size_t buffer_size = 0;
  UINT32 inode_counter = 1;

  EFI_STATUS err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode_counter, &buffer, &buffer_size);
  if (err != EFI_SUCCESS) {
    free(buffer);
    return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
  }

  err = pack_cpio_one(target_filename, data, data_size, target_dir_prefix, access_mode, &inode_counter, &buffer,
                      &buffer_size);
  if (err != EFI_SUCCESS) {
    free(buffer);
    return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);
  }

  pack_cpio_trailer(&buffer, &buffer_size);

  *ret_buffer = buffer;
  *ret_buffer_size = buffer_size;
  return EFI_SUCCESS;
}

}  // namespace corvane
