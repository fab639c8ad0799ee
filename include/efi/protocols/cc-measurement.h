// The confidential-computing measurement protocol: extends the guest's
// measurement registers and logs events laid out like TCG2 events.
#pragma once

#include <stddef.h>

#include "efi/guid.h"
#include "efi/status.h"

struct EFI_CC_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

struct EFI_CC_TYPE {
  UINT8 Type;
  UINT8 SubType;
};

// The boot-service capability record in its natural layout: 20 bytes, the
// caller sets Size before the query.
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_CC_VERSION StructureVersion;
  EFI_CC_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  EFI_CC_TYPE CcType;
};

static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);

using EFI_CC_EVENT_LOG_FORMAT = UINT32;
inline constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;
// SupportedEventLogs bit of the TCG2 (crypto-agile) log format.
inline constexpr UINT32 EFI_CC_EVENT_LOG_BIT_TCG_2 = 0x2;

using EFI_CC_MR_INDEX = UINT32;

// The event passed to HashLogExtendEvent: a record of include/efi/tcg-events.h
// with the register index in the PCR slot.
struct EFI_CC_EVENT;

struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL* self, EFI_CC_BOOT_SERVICE_CAPABILITY* capability);
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* self, EFI_CC_EVENT_LOG_FORMAT format,
                                  EFI_PHYSICAL_ADDRESS* log_location, EFI_PHYSICAL_ADDRESS* log_last_entry,
                                  BOOLEAN* log_truncated);
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                         UINT64 data_size, EFI_CC_EVENT* event);
  EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* self, UINT32 pcr_index,
                                      EFI_CC_MR_INDEX* mr_index);
};

static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 32);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetCapability) == 0);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == 8);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);

EFI_DECLARE_GUID(EFI_CC_MEASUREMENT_PROTOCOL, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b");

// The configuration table of events logged after GetEventLog was called.
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = efi_guid("dd4a4648-2de7-4665-964d-21d9ef5fb446");
