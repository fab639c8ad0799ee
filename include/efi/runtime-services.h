// EFI_RUNTIME_SERVICES in the firmware's order.
#pragma once

#include "efi/guid.h"
#include "efi/status.h"
#include "efi/table-header.h"

// Pad1 fills byte 7 so that Nanosecond starts at 8, and Pad2 rounds the size to 16.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes from UTC, or 2047 when the time is local with no zone given.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Must be set together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a runtime-visible variable has at
// least 0x2 | 0x4 = 0x6.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// These services stay available after ExitBootServices, unlike those of EFI_BOOT_SERVICES.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);

  // Callable only after ExitBootServices, and only once.
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                           UINT32 descriptor_version, void* virtual_map);
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN debug_disposition, void** address);

  // data_size is capacity on entry and the variable's size on return. EFI_BUFFER_TOO_SMALL reports
  // the size needed, so a first call with zero can measure it.
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid, UINT32* attributes,
                                  UINTN* data_size, void* data);
  // Name and GUID are both input and output: start with an empty name, then pass back the previous
  // pair unchanged to get the next. EFI_NOT_FOUND ends the walk.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* variable_name_size, CHAR16* variable_name,
                                          EFI_GUID* vendor_guid);
  // Without an append attribute, a data_size of zero deletes the variable.
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid, UINT32 attributes,
                                  UINTN data_size, const void* data);

  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* high_count);
  // Does not return, hence no status.
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE reset_type, EFI_STATUS reset_status, UINTN data_size, void* reset_data);

  EFI_STATUS(EFIAPI* UpdateCapsule)(void** capsule_header_array, UINTN capsule_count,
                                    EFI_PHYSICAL_ADDRESS scatter_gather_list);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(void** capsule_header_array, UINTN capsule_count,
                                               UINT64* maximum_capsule_size, EFI_RESET_TYPE* reset_type);
  EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 attributes, UINT64* maximum_variable_storage_size,
                                        UINT64* remaining_variable_storage_size, UINT64* maximum_variable_size);
};

static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);
// The header and 14 pointers: 24 + 14 * 8 = 136.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

// The firmware's global variable namespace ("SecureBoot", "SetupMode", ...).
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE_GUID = efi_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
