#include "boot/gpt.h"

#include "boot/device-path-util.h"
#include "boot/util.h"

namespace corvane {

namespace {

// Pages for one read, aligned as the medium asks; freed when it goes out
// of scope.
class read_buffer {
 public:
  read_buffer(UINT64 bytes, UINT32 io_align) : pages_(xmalloc_aligned_pages(efi_size_to_pages(bytes), io_align)) {}
  ~read_buffer() { (void)BS->FreePages(pages_.addr, pages_.n_pages); }
  read_buffer(const read_buffer&) = delete;
  read_buffer& operator=(const read_buffer&) = delete;
  void* data() const { return PHYSICAL_ADDRESS_TO_POINTER(pages_.addr); }

 private:
  page_allocation pages_;
};

// A path copy in pool memory, freed when it goes out of scope.
class path_copy {
 public:
  explicit path_copy(EFI_DEVICE_PATH_PROTOCOL* path) : path_(path) {}
  ~path_copy() { free(path_); }
  path_copy(const path_copy&) = delete;
  path_copy& operator=(const path_copy&) = delete;
  EFI_DEVICE_PATH_PROTOCOL* get() const { return path_; }

 private:
  EFI_DEVICE_PATH_PROTOCOL* path_;
};

bool crc32_matches(const void* data, UINT64 size, UINT32 expected) {
  UINT32 crc = 0;
  if (BS->CalculateCrc32(data, size, &crc) != EFI_SUCCESS) return false;
  return crc == expected;
}

bool is_hard_drive_node(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP;
}

// The last hard-drive node of path, or null (also for a malformed path).
const EFI_DEVICE_PATH_PROTOCOL* last_hard_drive_node(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const EFI_DEVICE_PATH_PROTOCOL* found = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !device_path_is_end(node);) {
    if (is_hard_drive_node(node)) found = node;
    node = device_path_next_node(node);
    if (!node) return nullptr;
  }
  return found;
}

// The handle whose own device path is exactly path and that carries block
// I/O, or null. LocateDevicePath also answers with a handle whose path is
// only a leading part of path (the disk for a partition's path, say), so
// its answer counts only when nothing of path is left over.
EFI_HANDLE locate_block_io_exactly(EFI_DEVICE_PATH_PROTOCOL* path) {
  EFI_GUID guid = efi_guid_v<EFI_BLOCK_IO_PROTOCOL>;
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  if (BS->LocateDevicePath(&guid, &remaining, &handle) != EFI_SUCCESS || !handle || !remaining) return nullptr;
  if (!device_path_is_end(remaining)) return nullptr;
  return handle;
}

}  // namespace

bool verify_gpt(EFI_PARTITION_TABLE_HEADER* header, EFI_LBA lba) {
  STUB_ASSERT(header);
  static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) <= GPT_BLOCK_SIZE);

  if (header->Signature != EFI_PTAB_HEADER_ID) return false;
  if (header->HeaderSize < EFI_PTAB_HEADER_MIN_SIZE || header->HeaderSize > GPT_HEADER_SIZE_MAX) return false;
  if (header->Revision != EFI_PTAB_REVISION) return false;

  const UINT32 stored_crc = header->HeaderCRC32;
  header->HeaderCRC32 = 0;
  const bool crc_ok = crc32_matches(header, header->HeaderSize, stored_crc);
  header->HeaderCRC32 = stored_crc;
  if (!crc_ok) return false;

  if (header->MyLBA != lba) return false;
  if (header->SizeOfPartitionEntry == 0 || header->SizeOfPartitionEntry % GPT_ENTRY_SIZE_UNIT != 0) return false;
  if (header->NumberOfPartitionEntries == 0 || header->NumberOfPartitionEntries > GPT_ENTRY_COUNT_MAX) return false;
  return true;
}

bool gpt_entry_array_size(const EFI_PARTITION_TABLE_HEADER* header, UINT64* ret_bytes, UINT64* ret_read_bytes) {
  STUB_ASSERT(header && ret_bytes && ret_read_bytes);
  UINT64 bytes, read_bytes;
  if (__builtin_mul_overflow(UINT64(header->NumberOfPartitionEntries), UINT64(header->SizeOfPartitionEntry), &bytes))
    return false;
  if (bytes > GPT_ENTRY_ARRAY_MAX) return false;
  if (__builtin_add_overflow(bytes, UINT64(GPT_BLOCK_SIZE - 1), &read_bytes)) return false;
  read_bytes -= read_bytes % GPT_BLOCK_SIZE;
  *ret_bytes = bytes;
  *ret_read_bytes = read_bytes;
  return true;
}

bool gpt_find_partition(const EFI_PARTITION_TABLE_HEADER* header, const UINT8* entries, const EFI_GUID& type,
                        HARDDRIVE_DEVICE_PATH* ret_node) {
  STUB_ASSERT(header && entries && ret_node);
  for (UINT32 i = 0; i < header->NumberOfPartitionEntries; i++) {
    // Entries are at least 128 bytes apart, but only 8-byte aligned when
    // the array starts so: copy each one out.
    EFI_PARTITION_ENTRY entry;
    memcpy(&entry, entries + UINT64(i) * header->SizeOfPartitionEntry, sizeof(entry));
    if (entry.PartitionTypeGUID != type) continue;
    if (entry.EndingLBA < entry.StartingLBA) continue;

    HARDDRIVE_DEVICE_PATH node{};
    node.Header.Type = MEDIA_DEVICE_PATH;
    node.Header.SubType = MEDIA_HARDDRIVE_DP;
    node.Header.Length[0] = UINT8(sizeof(HARDDRIVE_DEVICE_PATH));
    node.Header.Length[1] = 0;
    node.PartitionNumber = i + 1;
    node.PartitionStart = entry.StartingLBA;
    node.PartitionSize = entry.EndingLBA - entry.StartingLBA + 1;
    memcpy(node.Signature, &entry.UniquePartitionGUID, sizeof(node.Signature));
    node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    node.SignatureType = SIGNATURE_TYPE_GUID;
    *ret_node = node;
    return true;
  }
  return false;
}

gpt_attempt try_gpt(const EFI_GUID& type, EFI_BLOCK_IO_PROTOCOL* block_io, EFI_LBA lba, EFI_LBA* ret_alternate_lba,
                    HARDDRIVE_DEVICE_PATH* ret_node) {
  STUB_ASSERT(block_io && block_io->Media && ret_node);
  const UINT32 media_id = block_io->Media->MediaId;
  const UINT32 io_align = block_io->Media->IoAlign;

  read_buffer header_block(GPT_BLOCK_SIZE, io_align);
  EFI_STATUS err = block_io->ReadBlocks(block_io, media_id, lba, GPT_BLOCK_SIZE, header_block.data());
  if (err == EFI_NOT_FOUND) return gpt_attempt::end_search;
  if (err != EFI_SUCCESS) return gpt_attempt::try_next;

  auto* header = static_cast<EFI_PARTITION_TABLE_HEADER*>(header_block.data());
  if (ret_alternate_lba) *ret_alternate_lba = header->AlternateLBA;
  if (!verify_gpt(header, lba)) return gpt_attempt::end_search;

  UINT64 array_bytes, read_bytes;
  if (!gpt_entry_array_size(header, &array_bytes, &read_bytes)) return gpt_attempt::end_search;

  read_buffer entries(read_bytes, io_align);
  err = block_io->ReadBlocks(block_io, media_id, header->PartitionEntryLBA, read_bytes, entries.data());
  if (err == EFI_NOT_FOUND) return gpt_attempt::end_search;
  if (err != EFI_SUCCESS) return gpt_attempt::try_next;

  if (!crc32_matches(entries.data(), array_bytes, header->PartitionEntryArrayCRC32)) return gpt_attempt::try_next;

  if (!gpt_find_partition(header, static_cast<const UINT8*>(entries.data()), type, ret_node))
    return gpt_attempt::end_search;
  return gpt_attempt::found;
}

EFI_HANDLE partition_open(const EFI_GUID& type, EFI_HANDLE device) {
  STUB_ASSERT(device);

  EFI_GUID path_guid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;
  EFI_DEVICE_PATH_PROTOCOL* dp = nullptr;
  if (BS->HandleProtocol(device, &path_guid, reinterpret_cast<void**>(&dp)) != EFI_SUCCESS) return nullptr;
  STUB_ASSERT(dp);

  const EFI_DEVICE_PATH_PROTOCOL* hard_drive = last_hard_drive_node(dp);
  if (!hard_drive) return nullptr;

  path_copy disk_path(device_path_replace_node(dp, hard_drive, nullptr));
  EFI_HANDLE disk = locate_block_io_exactly(disk_path.get());
  if (!disk) return nullptr;

  (void)BS->ConnectController(disk, nullptr, nullptr, /*recursive=*/1);

  EFI_GUID block_io_guid = efi_guid_v<EFI_BLOCK_IO_PROTOCOL>;
  EFI_BLOCK_IO_PROTOCOL* block_io = nullptr;
  if (BS->HandleProtocol(disk, &block_io_guid, reinterpret_cast<void**>(&block_io)) != EFI_SUCCESS) return nullptr;
  STUB_ASSERT(block_io);
  STUB_ASSERT(block_io->Media);
  const EFI_BLOCK_IO_MEDIA* media = block_io->Media;
  if (media->LogicalPartition || !media->MediaPresent || media->LastBlock <= 1) return nullptr;
  // The read buffers are aligned as the medium asks; an alignment that is
  // no power of two is firmware nonsense, not a reason to halt.
  if (media->IoAlign > 1 && !ISPOWEROF2(media->IoAlign)) return nullptr;

  HARDDRIVE_DEVICE_PATH node;
  EFI_LBA alternate = 0;
  gpt_attempt attempt = try_gpt(type, block_io, 1, &alternate, &node);
  if (attempt == gpt_attempt::try_next && alternate != 0) attempt = try_gpt(type, block_io, alternate, nullptr, &node);
  if (attempt == gpt_attempt::try_next && media->LastBlock != alternate)
    attempt = try_gpt(type, block_io, media->LastBlock, nullptr, &node);
  if (attempt != gpt_attempt::found) return nullptr;

  path_copy partition_path(
      device_path_replace_node(dp, hard_drive, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(&node)));
  return locate_block_io_exactly(partition_path.get());
}

}  // namespace corvane
