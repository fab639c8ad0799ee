// The TCG2 protocol: the firmware's way to a TPM 2.0 (hash, extend a PCR,
// append to the event log).
#pragma once

#include <stddef.h>

#include "efi/guid.h"
#include "efi/status.h"

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// The boot-service capability record in its natural (unpacked) layout, as
// the firmware fills it: 36 bytes with TPMPresentFlag at byte 16. The
// caller sets Size before the query.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPcrBanks;
  UINT32 ActivePcrBanks;
};

static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPcrBanks) == 28);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);

// Firmware that implements the older 1.0 capability structure (its
// StructureVersion is 1.0) keeps its TPM-present byte here instead.
inline constexpr size_t EFI_TCG2_CAPABILITY_1_0_PRESENT_OFFSET = 10;

using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// HashLogExtendEvent flags.
inline constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x1;
inline constexpr UINT64 EFI_TCG2_PE_COFF_IMAGE = 0x10;

// The event passed to HashLogExtendEvent: a record of include/efi/tcg-events.h.
struct EFI_TCG2_EVENT;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_BOOT_SERVICE_CAPABILITY* capability);
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                  EFI_PHYSICAL_ADDRESS* log_location, EFI_PHYSICAL_ADDRESS* log_last_entry,
                                  BOOLEAN* log_truncated);
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                         UINT64 data_size, EFI_TCG2_EVENT* event);
  EFI_STATUS(EFIAPI* SubmitCommand)(EFI_TCG2_PROTOCOL* self, UINT32 input_size, UINT8* input, UINT32 output_size,
                                    UINT8* output);
  EFI_STATUS(EFIAPI* GetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, UINT32* active_pcr_banks);
  EFI_STATUS(EFIAPI* SetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, UINT32 active_pcr_banks);
  EFI_STATUS(EFIAPI* GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, UINT32* operation_present,
                                                   UINT32* response);
};

static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetCapability) == 0);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 8);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);

EFI_DECLARE_GUID(EFI_TCG2_PROTOCOL, "607f766c-7455-42be-930b-e4d76db2720f");

// The configuration table of events logged after GetEventLog was called.
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = efi_guid("1e2ed096-30e2-4254-bd89-863bbef82325");
