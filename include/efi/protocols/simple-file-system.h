// A file system volume and its files.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"

// Left incomplete because the file functions take it by pointer only.
struct EFI_FILE_IO_TOKEN;

// An open file or directory. Members after Flush exist from revision 2 on.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  // file_name is resolved relative to self. The new handle is separate and needs its own Close.
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* file_name,
                           UINT64 open_mode, UINT64 attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* self);
  // Closes the handle even if the file could not be deleted, so self must not be used or closed
  // afterwards.
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* self);
  // buffer_size goes in as capacity and comes back as bytes read; zero means end of file. On a
  // directory each call returns one entry.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, const void* buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* self, UINT64* position);
  // For a file, an all-ones position seeks to its end; a directory accepts only zero, which
  // restarts the listing.
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* self, UINT64 position);
  // Too small a buffer gives EFI_BUFFER_TOO_SMALL with the needed size in buffer_size.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN* buffer_size,
                              void* buffer);
  EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN buffer_size,
                              const void* buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* self);
  EFI_STATUS(EFIAPI* OpenEx)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* file_name,
                             UINT64 open_mode, UINT64 attributes, EFI_FILE_IO_TOKEN* token);
  EFI_STATUS(EFIAPI* ReadEx)(EFI_FILE_PROTOCOL* self, EFI_FILE_IO_TOKEN* token);
  EFI_STATUS(EFIAPI* WriteEx)(EFI_FILE_PROTOCOL* self, EFI_FILE_IO_TOKEN* token);
  EFI_STATUS(EFIAPI* FlushEx)(EFI_FILE_PROTOCOL* self, EFI_FILE_IO_TOKEN* token);
};

static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
// Revision plus 14 pointers: 8 + 14 * 8 = 120. Flush ends at 88, so check Revision before touching
// anything beyond it.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

// The volume: opening it gives its root directory.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};

static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

EFI_DECLARE_GUID(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, "964e5b22-6459-11d2-8e39-00a0c969723b");

// Open modes.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002;

// File attributes (EFI_FILE_INFO's Attribute).
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

// GetInfo with EFI_FILE_INFO_ID: the file's record, its name following.
struct EFI_FILE_INFO {
  UINT64 Size;  // of the record, name included
  UINT64 FileSize;
  UINT64 PhysicalSize;
  UINT8 CreateTime[16];
  UINT8 LastAccessTime[16];
  UINT8 ModificationTime[16];
  UINT64 Attribute;
  CHAR16 FileName[];
};

static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(sizeof(EFI_FILE_INFO) == 80);

inline constexpr EFI_GUID EFI_FILE_INFO_ID = efi_guid("09576e92-6d3f-11d2-8e39-00a0c969723b");
