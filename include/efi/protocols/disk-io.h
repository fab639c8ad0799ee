// Byte-addressed access to a block device, served on the same handle as
// its block I/O protocol.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* ReadDisk)
  (EFI_DISK_IO_PROTOCOL* self, UINT32 media_id, UINT64 offset, UINTN buffer_size, void* buffer);
  EFI_STATUS(EFIAPI* WriteDisk)
  (EFI_DISK_IO_PROTOCOL* self, UINT32 media_id, UINT64 offset, UINTN buffer_size, const void* buffer);
};

static_assert(offsetof(EFI_DISK_IO_PROTOCOL, ReadDisk) == 8);
static_assert(offsetof(EFI_DISK_IO_PROTOCOL, WriteDisk) == 16);
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);

EFI_DECLARE_GUID(EFI_DISK_IO_PROTOCOL, "ce345171-ba0b-11d2-8e4f-00a0c969723b");

inline constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;
