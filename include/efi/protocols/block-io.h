// Block devices: a disk or a partition read and written in whole logical
// blocks.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

// A logical block address.
using EFI_LBA = UINT64;

// What the device holds right now. Members after LastBlock exist from
// revision 2 (LowestAlignedLba, LogicalBlocksPerPhysicalBlock) and 3
// (OptimalTransferLengthGranularity) on.
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;  // changes whenever the medium does; every call names it
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;  // true for a partition of a disk, false for the disk itself
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;  // bytes per logical block
  UINT32 IoAlign;    // buffer alignment the device needs (0 or 1: none)
  UINT64 LastBlock;  // the highest addressable logical block
  UINT64 LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};

static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaId) == 0);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaPresent) == 5);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO_PROTOCOL* self, BOOLEAN extended_verification);
  // buffer_size must be a multiple of Media->BlockSize, buffer aligned to
  // Media->IoAlign.
  EFI_STATUS(EFIAPI* ReadBlocks)
  (EFI_BLOCK_IO_PROTOCOL* self, UINT32 media_id, EFI_LBA lba, UINTN buffer_size, void* buffer);
  EFI_STATUS(EFIAPI* WriteBlocks)
  (EFI_BLOCK_IO_PROTOCOL* self, UINT32 media_id, EFI_LBA lba, UINTN buffer_size, const void* buffer);
  EFI_STATUS(EFIAPI* FlushBlocks)(EFI_BLOCK_IO_PROTOCOL* self);
};

static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Reset) == 16);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, WriteBlocks) == 32);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);

EFI_DECLARE_GUID(EFI_BLOCK_IO_PROTOCOL, "964e5b21-6459-11d2-8e39-00a0c969723b");

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001f;
