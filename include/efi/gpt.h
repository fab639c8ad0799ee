// The GUID partition table as it lies on the disk: a header in one logical
// block (at LBA 1, its backup at the disk's last block) and an array of
// partition entries. All fields little-endian.
#pragma once

#include "efi/guid.h"

inline constexpr UINT64 EFI_PTAB_HEADER_ID = 0x5452415020494645;  // "EFI PART"
inline constexpr UINT32 EFI_PTAB_REVISION = 0x00010000;

struct EFI_PARTITION_TABLE_HEADER {
  UINT64 Signature;  // EFI_PTAB_HEADER_ID
  UINT32 Revision;
  UINT32 HeaderSize;   // bytes of the header that HeaderCRC32 covers
  UINT32 HeaderCRC32;  // computed with this field set to 0
  UINT32 Reserved;
  UINT64 MyLBA;         // where this header lies
  UINT64 AlternateLBA;  // where the other copy lies
  UINT64 FirstUsableLBA;
  UINT64 LastUsableLBA;
  EFI_GUID DiskGUID;
  UINT64 PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};

static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, HeaderCRC32) == 16);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, AlternateLBA) == 32);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, FirstUsableLBA) == 40);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, LastUsableLBA) == 48);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, SizeOfPartitionEntry) == 84);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 96);  // 92 on disk, padded to 8

// The smallest header the format defines (the fields above, without padding).
inline constexpr UINT32 EFI_PTAB_HEADER_MIN_SIZE = 92;

// One entry; SizeOfPartitionEntry may be larger, the rest is reserved.
struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;  // all zero: an unused entry
  EFI_GUID UniquePartitionGUID;
  UINT64 StartingLBA;
  UINT64 EndingLBA;  // inclusive
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};

static_assert(offsetof(EFI_PARTITION_ENTRY, UniquePartitionGUID) == 16);
static_assert(offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(offsetof(EFI_PARTITION_ENTRY, EndingLBA) == 40);
static_assert(offsetof(EFI_PARTITION_ENTRY, Attributes) == 48);
static_assert(offsetof(EFI_PARTITION_ENTRY, PartitionName) == 56);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

inline constexpr EFI_GUID EFI_SYSTEM_PARTITION_GUID = efi_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
