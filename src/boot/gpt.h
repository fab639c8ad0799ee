// Finding a partition of the disk an image was loaded from, through the
// disk's GUID partition table, which is read and checked here rather than
// trusted to the firmware's partition driver.
//
// Every failure means "no partition" and is silent: the caller skips the
// work it needed the partition for.
#pragma once

#include "efi/efi.h"
#include "efi/gpt.h"
#include "efi/protocols/block-io.h"

namespace corvane {

// Header limits the stub accepts.
inline constexpr UINT32 GPT_HEADER_SIZE_MAX = 512;
inline constexpr UINT32 GPT_ENTRY_COUNT_MAX = 1024;
inline constexpr UINT32 GPT_ENTRY_SIZE_UNIT = 128;
// Blocks are read as 512-byte units; a disk with another block size
// refuses such reads and so has no partition for us.
inline constexpr UINT32 GPT_BLOCK_SIZE = 512;
// The largest entry array read: 1024 entries of 1 KiB. The header limits
// alone would allow 1024 entries of almost 4 GiB each, so a header with
// valid checksums could otherwise make the stub allocate terabytes.
inline constexpr UINT64 GPT_ENTRY_ARRAY_MAX = 1024 * 1024;

// The header checks, in order: signature, HeaderSize in 92..512, revision,
// the CRC-32 over HeaderSize bytes with HeaderCRC32 taken as 0 (restored
// afterwards; a failing CalculateCrc32 counts as a mismatch), MyLBA equal
// to lba, SizeOfPartitionEntry a non-zero multiple of 128, and 1..1024
// entries. header must be a whole 512-byte block (assertion).
[[nodiscard]] bool verify_gpt(EFI_PARTITION_TABLE_HEADER* header, EFI_LBA lba);

// The entry array's size (count x size) and the bytes read for it (rounded
// up to 512), both in 64 bits; false when the array is larger than
// GPT_ENTRY_ARRAY_MAX.
[[nodiscard]] bool gpt_entry_array_size(const EFI_PARTITION_TABLE_HEADER* header, UINT64* ret_bytes,
                                        UINT64* ret_read_bytes);

// The hard-drive node of the first entry of the type whose EndingLBA is not
// below its StartingLBA; false when there is none. entries holds the whole
// array the header describes.
[[nodiscard]] bool gpt_find_partition(const EFI_PARTITION_TABLE_HEADER* header, const UINT8* entries,
                                      const EFI_GUID& type, HARDDRIVE_DEVICE_PATH* ret_node);

// What one candidate header location gave.
enum class gpt_attempt : UINT8 {
  found,       // *ret_node describes the partition
  end_search,  // a bad header, a missing block, or a valid table without the type
  try_next,    // a failed read, or an entry array whose checksum does not match
};

// Reads and checks the header at lba and its entry array. When
// ret_alternate_lba is given it receives the header's AlternateLBA as soon
// as the block was read, before the header is checked.
[[nodiscard]] gpt_attempt try_gpt(const EFI_GUID& type, EFI_BLOCK_IO_PROTOCOL* block_io, EFI_LBA lba,
                                  EFI_LBA* ret_alternate_lba, HARDDRIVE_DEVICE_PATH* ret_node);

// The handle of the first partition of the given type on the disk that
// holds device (the loaded image's device handle), or null. The handle's
// device path is exactly the partition's path. device must not be null
// (assertion).
[[nodiscard]] EFI_HANDLE partition_open(const EFI_GUID& type, EFI_HANDLE device);

}  // namespace corvane
