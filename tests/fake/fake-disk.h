// Disks of the fake firmware: a block I/O device over bytes in memory, on a
// handle with a device path, and a writer of GUID partition tables for the
// bytes, so tests can lay out, break and reseal a table field by field.
#pragma once

#include <map>
#include <vector>

#include "efi/efi.h"
#include "efi/gpt.h"
#include "efi/protocols/block-io.h"
#include "fake-firmware.h"

namespace fake {

// ReadBlocks serves bytes as the firmware does: the media id must be the
// medium's (else EFI_MEDIA_CHANGED), the size a multiple of the block size
// (else EFI_BAD_BUFFER_SIZE), the buffer aligned to IoAlign and the range
// inside the disk (else EFI_INVALID_PARAMETER). A read that starts at a
// block listed in failing_reads fails with its status instead. Every read
// is recorded. Writes are refused (the stub never writes blocks).
struct Disk {
  EFI_BLOCK_IO_PROTOCOL protocol{};
  EFI_BLOCK_IO_MEDIA media{};
  std::vector<UINT8> bytes;
  std::map<EFI_LBA, EFI_STATUS> failing_reads;
  struct read_call {
    EFI_LBA lba;
    UINTN size;
  };
  std::vector<read_call> reads;

  explicit Disk(UINT64 n_blocks, UINT32 block_size = 512);
  Disk(const Disk&) = delete;
  // Block I/O and a copy of path (whole, end node included) on handle (a
  // new one when null); returns the handle.
  EFI_HANDLE install(Firmware& fw, const std::vector<UINT8>& path, EFI_HANDLE handle = nullptr);

 private:
  std::vector<UINT8> path_;
};

// ---- GUID partition tables ----

struct GptPartition {
  EFI_GUID type;
  EFI_GUID unique;
  UINT64 first_lba;
  UINT64 last_lba;  // inclusive
};

struct GptLayout {
  std::vector<GptPartition> partitions;  // entries 0, 1, ... of the array
  UINT32 n_entries = 128;
  UINT32 entry_size = 128;
};

// Writes the primary header at LBA 1 with its array at LBA 2, and the
// backup header at the disk's last block with its array right below it,
// checksums included.
void write_gpt(std::vector<UINT8>& disk, const GptLayout& layout, UINT32 block_size = 512);

// The header at lba, for changing fields in place.
EFI_PARTITION_TABLE_HEADER* gpt_header(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size = 512);
// The entry array of the header at lba.
UINT8* gpt_entries(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size = 512);
// Recomputes the header's HeaderCRC32 over its HeaderSize bytes.
void gpt_reseal_header(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size = 512);
// Recomputes the checksum of the header's entry array, then the header's.
void gpt_reseal_entries(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size = 512);

// The device path bytes of a hard-drive node for a GPT partition.
std::vector<UINT8> hard_drive_node(UINT32 number, UINT64 first_lba, UINT64 n_blocks, const EFI_GUID& unique);

}  // namespace fake
