// EFI_BOOT_SERVICES: every entry in the firmware's order, so offsets match.
#pragma once

#include "efi/device-path.h"
#include "efi/guid.h"
#include "efi/memory.h"
#include "efi/status.h"
#include "efi/table-header.h"

// Both enumerators and arguments are four bytes wide, because the underlying type is fixed to
// UINT32.
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

// Selects which arguments LocateHandle and LocateHandleBuffer use: AllHandles ignores protocol and
// search_key, ByRegisterNotify takes the registration value from RegisterProtocolNotify as
// search_key, and ByProtocol reads protocol alone.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

// SetTimer counts trigger_time in units of 100 ns, so 10 ms is 100000. TimerCancel ignores the
// time.
enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

// OpenProtocol attributes.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
// An open with this attribute needs no matching CloseProtocol.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
// Tests for presence only: no interface is returned, so OpenProtocol's interface argument may be
// null.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
// Each attribute is a separate bit. This one may be combined with EFI_OPEN_PROTOCOL_EXCLUSIVE,
// giving 0x30.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// Larger numbers are more urgent. Code running at one level holds back notifications of that level
// and below until RestoreTPL lowers it.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// One agent's use of a protocol. The array comes from OpenProtocolInformation in pool memory,
// which the caller releases with FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

using EFI_EVENT_NOTIFY = void(EFIAPI*)(EFI_EVENT event, void* context);

// The 24-byte header is followed by 44 slots of eight bytes, 376 in all. The firmware fills the
// table, so moving, adding or dropping a member would make the later calls jump through the wrong
// pointer.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL new_tpl);
  void(EFIAPI* RestoreTPL)(EFI_TPL old_tpl);

  // The memory argument is read as well as written: depending on the allocation type it carries an
  // address limit or the exact address wanted. Sizes are in 4096-byte pages.
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // With too small a buffer this returns EFI_BUFFER_TOO_SMALL and puts the needed bytes in
  // map_size. Allocating that buffer can itself add descriptors, so leave spare room. Walk the
  // result in steps of descriptor_size, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR).
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                   UINTN* descriptor_size, UINT32* descriptor_version);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* buffer);

  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void* context,
                                  EFI_EVENT* event);
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN number_of_events, EFI_EVENT* events, UINTN* index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT event);

  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                               EFI_INTERFACE_TYPE interface_type, void* interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                 void* old_interface, void* new_interface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  // Holds its place at offset 160; without it RegisterProtocolNotify and everything after would
  // shift by eight bytes.
  void* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
  // buffer_size counts bytes, not handles: room for 16 handles is 128.
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                   void* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
  // On success device_path is advanced to the part of the path that did not match, so pass a copy
  // of the pointer if the start is still needed.
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                       EFI_HANDLE* device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, void* table);

  // A null source_buffer makes the firmware read the image from device_path; otherwise source_size
  // bytes are taken from memory.
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                EFI_DEVICE_PATH_PROTOCOL* device_path, void* source_buffer, UINTN source_size,
                                EFI_HANDLE* image_handle);
  // Exit data, when the image supplies it, is a pool buffer that the caller frees.
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                           CHAR16* exit_data);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE image_handle);
  // map_key must come from the latest GetMemoryMap. If the map has changed since, the call fails
  // with EFI_INVALID_PARAMETER and the map must be fetched again before retrying. After success no
  // boot service may be called.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);

  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* count);
  EFI_STATUS(EFIAPI* Stall)(UINTN microseconds);
  // The timeout is in seconds, unlike Stall's microseconds, and zero turns the watchdog off.
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN timeout, UINT64 watchdog_code, UINTN data_size,
                                       CHAR16* watchdog_data);

  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE controller_handle, EFI_HANDLE* driver_image_handle,
                                        EFI_DEVICE_PATH_PROTOCOL* remaining_device_path, BOOLEAN recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                           EFI_HANDLE child_handle);

  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                                   EFI_HANDLE agent_handle, EFI_HANDLE controller_handle, UINT32 attributes);
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent_handle,
                                    EFI_HANDLE controller_handle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entry_buffer,
                                              UINTN* entry_count);

  // The caller frees the returned array but not the GUIDs its elements point to.
  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocol_buffer,
                                         UINTN* protocol_buffer_count);
  // Unlike LocateHandle, this allocates the buffer itself and reports a count of handles; the
  // caller frees it with FreePool.
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                         void* search_key, UINTN* no_handles, EFI_HANDLE** buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  // Variadic in the firmware: (handle*, guid*, interface*, ..., NULL).
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* handle, ...);
  // The list must end in a pointer-sized null: a plain int 0 need not fill the whole eight-byte
  // argument slot.
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);

  EFI_STATUS(EFIAPI* CalculateCrc32)(const void* data, UINTN data_size, UINT32* crc32);
  void(EFIAPI* CopyMem)(void* destination, const void* source, UINTN length);
  void(EFIAPI* SetMem)(void* buffer, UINTN size, UINT8 value);
  // With a null event_group this acts as CreateEvent; otherwise the event is signalled together
  // with its group.
  EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                    const void* context, const EFI_GUID* event_group, EFI_EVENT* event);
};

// Two TPL pointers follow the header: 24 + 2 * 8 = 40. The checks are spread over the table, so a
// misplaced member breaks the build near its position.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// Event types.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
// An event takes at most one of the two notify bits: this one runs the callback when the event is
// waited on or checked, EVT_NOTIFY_SIGNAL when it is signalled.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
