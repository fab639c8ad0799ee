// Device paths: the generic node header and the layouts of the nodes the
// stub builds or reads.
#pragma once

#include "efi/guid.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian u16, header included; not aligned
};

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

EFI_DECLARE_GUID(EFI_DEVICE_PATH_PROTOCOL, "09576e91-6d3f-11d2-8e39-00a0c969723b");

enum : UINT8 {
  HARDWARE_DEVICE_PATH = 0x01,
  ACPI_DEVICE_PATH = 0x02,
  MESSAGING_DEVICE_PATH = 0x03,
  MEDIA_DEVICE_PATH = 0x04,
  BBS_DEVICE_PATH = 0x05,
  END_DEVICE_PATH_TYPE = 0x7f,
};

enum : UINT8 {
  END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01,
  END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff,
};

enum : UINT8 {
  MEDIA_HARDDRIVE_DP = 0x01,
  MEDIA_VENDOR_DP = 0x03,
  MEDIA_FILEPATH_DP = 0x04,
};

// The node layouts below are packed: nodes follow one another at any byte
// offset, so no field of a node may be assumed aligned.

// The end of a path (subtype END_ENTIRE_DEVICE_PATH_SUBTYPE) or of one of
// its instances (END_INSTANCE_DEVICE_PATH_SUBTYPE): the header alone.
struct __attribute__((packed)) END_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // type 0x7f, length 4
};

static_assert(sizeof(END_DEVICE_PATH) == 4);
static_assert(alignof(END_DEVICE_PATH) == 1);

// A partition of a disk.
struct __attribute__((packed)) HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // type 4, subtype 1, length 42
  UINT32 PartitionNumber;
  UINT64 PartitionStart;  // in logical blocks
  UINT64 PartitionSize;   // in logical blocks
  UINT8 Signature[16];    // the partition GUID (as in memory) or the MBR disk signature
  UINT8 MBRType;
  UINT8 SignatureType;
};

static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber) == 0x04);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 0x08);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize) == 0x10);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 0x18);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 0x28);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 0x29);
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(alignof(HARDDRIVE_DEVICE_PATH) == 1);

enum : UINT8 {
  MBR_TYPE_PCAT = 0x01,
  MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02,
};

enum : UINT8 {
  NO_DISK_SIGNATURE = 0x00,
  SIGNATURE_TYPE_MBR = 0x01,
  SIGNATURE_TYPE_GUID = 0x02,
};

// Vendor-defined media; vendor data may follow the GUID.
struct __attribute__((packed)) VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // type 4, subtype 3, length 20 + vendor data
  EFI_GUID Guid;
};

static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(alignof(VENDOR_DEVICE_PATH) == 1);

// A file on the device named by the nodes before it: the header, then the
// NUL-terminated UTF-16 name, so the length is 4 + (units + 1) * 2. The
// name's units may lie at an odd address; copy them bytewise.
struct __attribute__((packed)) FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;  // type 4, subtype 4
  CHAR16 PathName[];
};

static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);
static_assert(sizeof(FILEPATH_DEVICE_PATH) == 4);
static_assert(alignof(FILEPATH_DEVICE_PATH) == 1);
