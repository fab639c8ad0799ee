// Writer of the cpio archives ("070701", new ASCII format) that carry side
// files and embedded files to the kernel as extra initial RAM disks.
//
// An archive is a pool buffer and its length, owned by the caller and both
// starting at null and 0, plus an inode counter that starts at 1 for every
// archive. Every append allocates a buffer of the new length, copies the old
// contents over and frees the old buffer, so the pointer changes each time.
// Every entry starts at an offset that is a multiple of 4. A failed append
// returns a status and leaves buffer, length and counter as they were;
// nothing here logs.
#pragma once

#include "efi/efi.h"

namespace corvane {

// The record that ends every archive: inode 0, nlink 1, the name
// "TRAILER!!!" with its NUL and zero fill. Its name size is written
// "0000000B", with the upper-case digit that readers accept as well.
inline constexpr char cpio_trailer[] =
    "070701"
    "00000000"  // ino
    "00000000"  // mode
    "00000000"  // uid
    "00000000"  // gid
    "00000001"  // nlink
    "00000000"  // mtime
    "00000000"  // filesize
    "00000000"  // devmajor
    "00000000"  // devminor
    "00000000"  // rdevmajor
    "00000000"  // rdevminor
    "0000000B"  // namesize
    "00000000"  // check
    "TRAILER!!!\0\0\0";  // the name, its NUL (the literal's own) and zero fill
inline constexpr size_t CPIO_TRAILER_SIZE = sizeof(cpio_trailer);
static_assert(CPIO_TRAILER_SIZE == 124);

// The inode number that is never handed out; an append that finds the
// counter there fails with EFI_OUT_OF_RESOURCES.
inline constexpr UINT32 CPIO_INODE_EXHAUSTED = 0xffffffff;

// Writes value as 8 lower-case hexadecimal digits at p; returns p + 8.
char* write_cpio_word(char* p, UINT32 value);
// Writes zero bytes at p until p - start is a multiple of 4; returns the
// new position.
char* pad4(char* p, const char* start);

// Appends a directory entry for path (mode: access_mode | 0x4000).
EFI_STATUS pack_cpio_dir(const char* path, UINT32 access_mode, UINT32* inode_counter, void** cpio_buffer,
                         size_t* cpio_buffer_size);

// Appends a regular-file entry named target_dir_prefix + "/" + fname (mode:
// access_mode | 0x8000) holding contents_size bytes of contents. fname may
// only hold units up to 0x7f (callers filter; a larger one halts).
// EFI_LOAD_ERROR when contents_size does not fit 32 bits, EFI_OUT_OF_RESOURCES
// when the counter is exhausted or a size overflows.
EFI_STATUS pack_cpio_one(const CHAR16* fname, const void* contents, UINT64 contents_size,
                         const char* target_dir_prefix, UINT32 access_mode, UINT32* inode_counter,
                         void** cpio_buffer, size_t* cpio_buffer_size);

// Appends a directory entry for every leading part of path that ends at a
// '/' after a non-empty component (mode 0555), then one for path itself
// with dir_mode. ".extra/credentials" gives ".extra" and ".extra/credentials".
EFI_STATUS pack_cpio_prefix(const char* path, UINT32 dir_mode, UINT32* inode_counter, void** cpio_buffer,
                            size_t* cpio_buffer_size);

// Completes an archive: appends the trailer behind the last entry.
void pack_cpio_trailer(void** cpio_buffer, size_t* cpio_buffer_size);

// A whole archive for one file held in memory: the directories of
// target_dir_prefix (the last with dir_mode), the file
// target_dir_prefix + "/" + target_filename with access_mode, the trailer.
// On success *ret_buffer (a pool buffer the caller frees) and
// *ret_buffer_size are set; on failure the error is logged, nothing is kept
// and both are left alone.
EFI_STATUS pack_cpio_literal(const void* data, size_t data_size, const char* target_dir_prefix,
                             const CHAR16* target_filename, UINT32 dir_mode, UINT32 access_mode, void** ret_buffer,
                             size_t* ret_buffer_size);

}  // namespace corvane
