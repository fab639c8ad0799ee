/*
 * Serves a byte vector as a read-only block device through the firmware's block I/O protocol, and
 * lays out GUID partition tables in such vectors. Protocol calls arrive with only the interface
 * pointer, from which the owning Disk is recovered; reads then copy out of its bytes. The
 * partition functions work on a plain vector, so a test can write a table, alter fields in place
 * and recompute the checksums. Resealing must come after the edits, because each checksum covers
 * the bytes as they stand at that moment.
 */
#include "fake-disk.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fake {

namespace {

// The cast holds only while protocol is the first member of Disk, which the assertion enforces at
// compile time.
Disk& disk_of(EFI_BLOCK_IO_PROTOCOL* self) {
  static_assert(offsetof(Disk, protocol) == 0);
  return *reinterpret_cast<Disk*>(self);
}

EFI_STATUS EFIAPI read_blocks(EFI_BLOCK_IO_PROTOCOL* self, UINT32 media_id, EFI_LBA lba, UINTN size, void* buffer) {
  Disk& d = disk_of(self);
  // Recorded before the checks, so refused reads show up in the log too.
  d.reads.push_back({lba, size});
  if (media_id != d.media.MediaId) return EFI_MEDIA_CHANGED;
  if (!d.media.MediaPresent) return EFI_NO_MEDIA;
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (size % d.media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  if (d.media.IoAlign > 1 && uintptr_t(buffer) % d.media.IoAlign != 0) return EFI_INVALID_PARAMETER;
  const UINT64 n_blocks = d.bytes.size() / d.media.BlockSize;
  // Testing lba first keeps the subtraction from wrapping. With 100 blocks, a read of 3 blocks at
  // 98 is refused, since 3 > 100 - 98.
  if (lba >= n_blocks || size / d.media.BlockSize > n_blocks - lba) return EFI_INVALID_PARAMETER;
  // Looked up by the request's first block only: a longer read that starts earlier and runs over a
  // failing block still succeeds.
  if (auto it = d.failing_reads.find(lba); it != d.failing_reads.end()) return it->second;
  memcpy(buffer, d.bytes.data() + lba * d.media.BlockSize, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI write_blocks(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, const void*) {
  ADD_FAILURE() << "fake disk: a block was written";
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI flush_blocks(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

// Rounds up to whole blocks: 5 entries of 128 bytes are 640 bytes, so 2 blocks of 512.
UINT64 entry_array_blocks(const GptLayout& layout, UINT32 block_size) {
  const UINT64 bytes = UINT64(layout.n_entries) * layout.entry_size;
  return (bytes + block_size - 1) / block_size;
}

void write_header(std::vector<UINT8>& disk, UINT32 block_size, EFI_LBA my_lba, EFI_LBA alternate_lba,
                  EFI_LBA entries_lba, const GptLayout& layout, UINT32 entries_crc, UINT64 first_usable,
                  UINT64 last_usable) {
  EFI_PARTITION_TABLE_HEADER h{};
  h.Signature = EFI_PTAB_HEADER_ID;
  h.Revision = EFI_PTAB_REVISION;
  h.HeaderSize = EFI_PTAB_HEADER_MIN_SIZE;
  h.MyLBA = my_lba;
  h.AlternateLBA = alternate_lba;
  h.FirstUsableLBA = first_usable;
  h.LastUsableLBA = last_usable;
  h.DiskGUID = efi_guid("0c0ffee0-1234-4321-8765-a0b1c2d3e4f5");
  h.PartitionEntryLBA = entries_lba;
  h.NumberOfPartitionEntries = layout.n_entries;
  h.SizeOfPartitionEntry = layout.entry_size;
  h.PartitionEntryArrayCRC32 = entries_crc;
  // The whole block is cleared first, so nothing old remains behind the header. Sealing comes last
  // because the checksum covers the fields just copied.
  memset(disk.data() + my_lba * block_size, 0, block_size);
  memcpy(disk.data() + my_lba * block_size, &h, EFI_PTAB_HEADER_MIN_SIZE);
  gpt_reseal_header(disk, my_lba, block_size);
}

}  // namespace

Disk::Disk(UINT64 n_blocks, UINT32 block_size) : bytes(n_blocks * block_size) {
  media.MediaId = 7;
  media.MediaPresent = 1;
  media.BlockSize = block_size;
  media.IoAlign = 8;
  media.LastBlock = n_blocks - 1;
  protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  protocol.Media = &media;
  protocol.Reset = reset;
  protocol.ReadBlocks = read_blocks;
  protocol.WriteBlocks = write_blocks;
  protocol.FlushBlocks = flush_blocks;
}

// The firmware is given a pointer into path_, so the member keeps the bytes alive beyond the
// caller's vector. The second call reuses the handle from the first, putting both protocols on one
// handle.
EFI_HANDLE Disk::install(Firmware& fw, const std::vector<UINT8>& path, EFI_HANDLE handle) {
  path_ = path;
  handle = fw.install(handle, &protocol);
  return fw.install_protocol(handle, efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>, path_.data());
}

// Block 0 is left untouched. With 100 blocks of 512 bytes and 128 entries of 128 bytes, the array
// takes 32 blocks: primary entries at 2 to 33, usable blocks 34 to 66, backup entries 67 to 98,
// backup header at 99. The partitions must fit in n_entries.
void write_gpt(std::vector<UINT8>& disk, const GptLayout& layout, UINT32 block_size) {
  const UINT64 last = disk.size() / block_size - 1;
  const UINT64 array_blocks = entry_array_blocks(layout, block_size);
  std::vector<UINT8> entries(array_blocks * block_size, 0);
  for (size_t i = 0; i < layout.partitions.size(); i++) {
    const GptPartition& p = layout.partitions[i];
    EFI_PARTITION_ENTRY e{};
    e.PartitionTypeGUID = p.type;
    e.UniquePartitionGUID = p.unique;
    e.StartingLBA = p.first_lba;
    e.EndingLBA = p.last_lba;
    memcpy(entries.data() + i * layout.entry_size, &e, sizeof(e));
  }
  // Covers exactly the declared entries, unused zero ones included, but not the padding that fills
  // the last block.
  const UINT32 crc = Firmware::crc32(entries.data(), UINT64(layout.n_entries) * layout.entry_size);
  const EFI_LBA backup_entries = last - array_blocks;
  memcpy(disk.data() + 2 * block_size, entries.data(), entries.size());
  memcpy(disk.data() + backup_entries * block_size, entries.data(), entries.size());
  const UINT64 first_usable = 2 + array_blocks, last_usable = backup_entries - 1;
  write_header(disk, block_size, 1, last, 2, layout, crc, first_usable, last_usable);
  write_header(disk, block_size, last, 1, backup_entries, layout, crc, first_usable, last_usable);
}

EFI_PARTITION_TABLE_HEADER* gpt_header(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size) {
  return reinterpret_cast<EFI_PARTITION_TABLE_HEADER*>(disk.data() + lba * block_size);
}

UINT8* gpt_entries(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size) {
  return disk.data() + gpt_header(disk, lba, block_size)->PartitionEntryLBA * block_size;
}

// The checksum is computed with its own field zero. HeaderSize is capped at one block, so a test
// may set an oversized value and still reseal.
void gpt_reseal_header(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size) {
  EFI_PARTITION_TABLE_HEADER* h = gpt_header(disk, lba, block_size);
  h->HeaderCRC32 = 0;
  h->HeaderCRC32 = Firmware::crc32(h, std::min<UINT32>(h->HeaderSize, block_size));
}

// The array checksum goes in first because it lies within the bytes that the header checksum
// covers.
void gpt_reseal_entries(std::vector<UINT8>& disk, EFI_LBA lba, UINT32 block_size) {
  EFI_PARTITION_TABLE_HEADER* h = gpt_header(disk, lba, block_size);
  h->PartitionEntryArrayCRC32 = Firmware::crc32(gpt_entries(disk, lba, block_size),
                                                UINT64(h->NumberOfPartitionEntries) * h->SizeOfPartitionEntry);
  gpt_reseal_header(disk, lba, block_size);
}

std::vector<UINT8> hard_drive_node(UINT32 number, UINT64 first_lba, UINT64 n_blocks, const EFI_GUID& unique) {
  HARDDRIVE_DEVICE_PATH node{};
  // The length is stored low byte first; the node is shorter than 256 bytes, so the high byte is
  // 0. No end node follows, so the result is not a complete path by itself.
  node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(node), 0}};
  node.PartitionNumber = number;
  node.PartitionStart = first_lba;
  node.PartitionSize = n_blocks;
  memcpy(node.Signature, &unique, 16);
  node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  node.SignatureType = SIGNATURE_TYPE_GUID;
  const auto* p = reinterpret_cast<const UINT8*>(&node);
  return std::vector<UINT8>(p, p + sizeof(node));
}

}  // namespace fake
