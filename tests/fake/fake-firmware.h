// A fake UEFI firmware for host tests: real EFI tables whose firmware-
// convention entries bounce into one live C++ object. Code under test
// cannot tell it from firmware. An entry a test did not set up returns
// EFI_UNSUPPORTED.
//
// One instance at a time: constructing it installs its tables as
// corvane::ST/BS/RT; destroying it clears them and checks the ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/dxe-services.h"
#include "efi/efi.h"
#include "efi/protocols/memory-attribute.h"
#include "efi/protocols/security.h"

namespace fake {

// Thrown by Stall when the code under test enters its endless halt loop
// (one stall of 60 s or more), so halting paths can be tested.
struct halted {
  std::u16string console;  // the console text at the moment of the halt
};

// Everything that went wrong at the firmware boundary, as text.
struct ledger_error {
  std::string what;
};

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  static Firmware& current();

  EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
  EFI_BOOT_SERVICES* boot_services() { return &boot_services_; }
  EFI_RUNTIME_SERVICES* runtime_services() { return &runtime_services_; }

  // Installs the tables as the stub's globals (corvane::ST/BS/RT), as the
  // entry would. Done by the constructor; tests of the entry undo it first.
  void install_globals();
  void clear_globals();

  // ---- console ----------------------------------------------------------
  struct console_segment {
    std::u16string text;
    UINTN attribute;
  };
  // Every OutputString call, with the attribute in force at the time.
  const std::vector<console_segment>& console_segments() const { return console_segments_; }
  std::u16string console_text() const;
  std::string console_text_utf8() const;  // ASCII-only view for assertions
  void clear_console();
  size_t output_string_calls() const { return console_segments_.size(); }
  EFI_SIMPLE_TEXT_OUTPUT_MODE& console_mode() { return console_mode_; }
  std::vector<UINTN> attribute_history() const { return attribute_history_; }

  // ---- Stall and time -----------------------------------------------------
  std::vector<UINTN> stalls() const { return stalls_; }
  UINT64 stalled_microseconds() const;
  // Called on every Stall before the halt check; may throw.
  std::function<void(UINTN)> on_stall;

  // ---- pool and page ledger ------------------------------------------------
  size_t live_pool_allocations() const { return pool_.size(); }
  size_t live_pages() const;
  // Misuse seen so far: double or foreign frees, misaligned page frees,
  // pool allocations written beyond their end (seen when freed).
  const std::vector<ledger_error>& ledger_errors() const { return ledger_errors_; }
  // A test that provokes misuse on purpose takes the errors, so that the
  // destructor does not report them.
  std::vector<ledger_error> take_ledger_errors();
  // AllocatePool of more than this many bytes fails with
  // EFI_OUT_OF_RESOURCES, as on a machine without that much free memory.
  static constexpr size_t kPoolLimit = size_t(1) << 30;

  // Makes the n-th next AllocatePool / AllocatePages (0 = the very next) fail.
  void fail_allocate_pool(size_t after = 0, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  void fail_allocate_pages(size_t after = 0, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // Every AllocatePages call as made (type, memory type, pages, address in).
  struct page_call {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
  };
  const std::vector<page_call>& allocate_pages_calls() const { return allocate_pages_calls_; }
  struct free_call {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
  };
  const std::vector<free_call>& free_pages_calls() const { return free_pages_calls_; }
  // Whether each page of [address, address + pages * 4 KiB) is allocated.
  bool pages_allocated(EFI_PHYSICAL_ADDRESS address, UINTN pages) const;
  // The fake's physical memory: page allocations come from here.
  static EFI_PHYSICAL_ADDRESS memory_base();
  static UINT64 memory_size();
  // Leaks are a test failure when the fake is destroyed unless allowed.
  void allow_leaks() { allow_leaks_ = true; }
  // What destroying the fake now would report, one text per problem: pool
  // blocks and pages still allocated, images still loaded and events still
  // open (only with include_leaks, and unless leaks are allowed), pool
  // blocks written beyond their end, and the misuse seen so far. Harnesses
  // without GoogleTest (the fuzz targets) check it themselves.
  std::vector<std::string> ledger_report(bool include_leaks = true) const;

  // ---- protocols -------------------------------------------------------------
  // Installs interface under guid on handle (a new handle when null); returns the handle.
  EFI_HANDLE install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid);
  void* find_protocol(EFI_HANDLE handle, const EFI_GUID& guid) const;
  template <typename T>
  EFI_HANDLE install(EFI_HANDLE handle, T* interface) {
    return install_protocol(handle, efi_guid_v<T>, interface);
  }
  EFI_HANDLE new_handle();

  // A loaded image protocol for the image under test, installed on image_handle().
  EFI_HANDLE image_handle() const { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL& loaded_image() { return loaded_image_; }

  // An RNG protocol whose GetRNG returns these bytes (repeated) with status.
  void install_rng(std::vector<UINT8> bytes, EFI_STATUS status = EFI_SUCCESS);
  size_t rng_calls() const { return rng_calls_; }

  // ---- device paths ------------------------------------------------------------
  // LocateDevicePath is live: among the handles that carry the protocol and
  // a device path, the one whose path (without its end node) is the longest
  // byte prefix of the given path, ending at one of its node boundaries,
  // wins; *device_path is moved to the remaining nodes (the end node for an
  // exact match). EFI_NOT_FOUND when no handle matches. The given path is
  // walked up to its end-of-entire-path node; a node shorter than 4 bytes
  // ends the walk.

  // ---- images --------------------------------------------------------------------
  // LoadImage, StartImage and UnloadImage are live. What an image "is" and
  // what it does when started is up to the test, through the hooks below.
  //
  // LoadImage checks its arguments (a parent that carries a loaded image
  // protocol, an out handle, a buffer or a path), records the call, then
  // asks the firmware's image verification: the Security2 arch protocol
  // (self, path, buffer, size, boot policy) and, when that admits the image,
  // the Security arch protocol (self, authentication status 0, path) --
  // whichever of them the protocol database holds at that moment, through
  // the function pointer the interface holds then, so whatever the code
  // under test put there is what runs. A refusal ends the load with the
  // verifier's status: EFI_SECURITY_VIOLATION still creates the image (its
  // handle comes back, StartImage refuses it), any other error creates
  // nothing. An admitted image gets a new handle with a loaded image
  // protocol (Revision, ParentHandle, SystemTable, FilePath = a copy of the
  // path, ImageBase = the buffer itself, ImageSize = its size, no load
  // options) that on_load_image may change; its error status creates
  // nothing. Without on_load_image a buffer is accepted and a load by path
  // alone gives EFI_NOT_FOUND.
  struct load_image_call {
    BOOLEAN boot_policy;
    EFI_HANDLE parent;
    const EFI_DEVICE_PATH_PROTOCOL* device_path;
    // The path's bytes as they were during the call, up to and including
    // its end node (the caller may keep the path on its stack).
    std::vector<UINT8> device_path_bytes;
    const void* buffer;
    UINTN size;
  };
  const std::vector<load_image_call>& load_image_calls() const { return load_image_calls_; }
  std::function<EFI_STATUS(const load_image_call&, EFI_LOADED_IMAGE_PROTOCOL&)> on_load_image;

  // StartImage of a loaded image runs on_start_image (the started image:
  // it may call any service or protocol) and returns its status. Without
  // it, or for an image loaded with EFI_SECURITY_VIOLATION, the firmware
  // cannot start the image: EFI_UNSUPPORTED / EFI_SECURITY_VIOLATION.
  // An unknown handle gives EFI_INVALID_PARAMETER.
  struct start_image_call {
    EFI_HANDLE image;
    UINTN* exit_data_size;
    CHAR16** exit_data;
  };
  const std::vector<start_image_call>& start_image_calls() const { return start_image_calls_; }
  std::function<EFI_STATUS(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL&)> on_start_image;

  // UnloadImage calls on_unload_image (while the image still exists) and
  // then removes the image's handle with all its protocols. Unloading
  // something that is not a loaded image is a ledger error.
  const std::vector<EFI_HANDLE>& unload_image_calls() const { return unload_image_calls_; }
  std::function<void(EFI_HANDLE)> on_unload_image;
  // Images loaded and not unloaded; the destructor reports them as leaks.
  size_t loaded_images() const { return images_.size(); }
  // The loaded image protocol of a loaded image, or null.
  EFI_LOADED_IMAGE_PROTOCOL* image_loaded_image(EFI_HANDLE image);

  // The firmware's own image verification: installs the Security and/or the
  // Security2 arch protocol, whose functions record every question and
  // answer it with the verdict (EFI_SUCCESS admits). Both go on one new
  // handle, which is returned (null when neither is asked for). Tests of
  // the override see the hooks in these interfaces while installed.
  struct verifier_call {
    bool security2;  // which protocol was asked
    const void* self;
    UINT32 authentication_status;  // Security only
    const EFI_DEVICE_PATH_PROTOCOL* path;
    const void* buffer;  // Security2 only
    UINTN size;
    BOOLEAN boot_policy;
  };
  EFI_HANDLE install_image_verifier(bool security, bool security2, EFI_STATUS verdict);
  void set_verifier_verdict(EFI_STATUS verdict) { verifier_verdict_ = verdict; }
  const std::vector<verifier_call>& verifier_calls() const { return verifier_calls_; }
  EFI_SECURITY_ARCH_PROTOCOL& security_protocol() { return security_; }
  EFI_SECURITY2_ARCH_PROTOCOL& security2_protocol() { return security2_; }

  // ---- configuration tables ----------------------------------------------------
  void* configuration_table(const EFI_GUID& guid) const;

  // ---- variables ---------------------------------------------------------------
  struct variable {
    UINT32 attributes;
    std::vector<UINT8> data;
  };
  void set_variable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, std::vector<UINT8> data);
  const variable* get_variable(const std::u16string& name, const EFI_GUID& guid) const;
  size_t variable_count() const { return variables_.size(); }

  // A test replaces a service by assigning to boot_services()->X or
  // runtime_services()->X an EFIAPI function of its own; the fake's state
  // stays reachable through Firmware::current().

 private:
  struct pool_block {
    size_t size;
    EFI_MEMORY_TYPE type;
  };
  struct handle_record;
  struct image_record;
  struct guid_less {
    bool operator()(const EFI_GUID& a, const EFI_GUID& b) const;
  };
  struct variable_key {
    std::u16string name;
    EFI_GUID guid;
    bool operator<(const variable_key& o) const;
  };

  friend struct services;

  void record_error(std::string what);
  void check_pool_guard(const void* p, size_t size);
  static bool pool_guard_intact(const void* p, size_t size);
  void sync_config_tables();

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
  EFI_SIMPLE_TEXT_OUTPUT_MODE console_mode_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
  EFI_RNG_PROTOCOL rng_{};
  std::vector<UINT8> rng_bytes_;
  EFI_STATUS rng_status_ = EFI_SUCCESS;
  size_t rng_calls_ = 0;
  std::u16string firmware_vendor_ = u"Fake Firmware";

  std::vector<console_segment> console_segments_;
  std::vector<UINTN> attribute_history_;
  std::vector<UINTN> stalls_;

  std::map<void*, pool_block> pool_;
  // Per page of the fake's physical memory: 0 when free, else memory type + 1.
  std::vector<UINT8> page_state_;
  std::vector<page_call> allocate_pages_calls_;
  std::vector<free_call> free_pages_calls_;
  std::vector<ledger_error> ledger_errors_;
  long fail_pool_after_ = -1;
  EFI_STATUS fail_pool_status_ = EFI_SUCCESS;
  long fail_pages_after_ = -1;
  EFI_STATUS fail_pages_status_ = EFI_SUCCESS;
  bool allow_leaks_ = false;

  std::vector<std::unique_ptr<handle_record>> handles_;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};

  std::vector<load_image_call> load_image_calls_;
  std::vector<start_image_call> start_image_calls_;
  std::vector<EFI_HANDLE> unload_image_calls_;
  std::map<EFI_HANDLE, std::unique_ptr<image_record>> images_;
  EFI_SECURITY_ARCH_PROTOCOL security_{};
  EFI_SECURITY2_ARCH_PROTOCOL security2_{};
  EFI_STATUS verifier_verdict_ = EFI_SUCCESS;
  std::vector<verifier_call> verifier_calls_;

  std::vector<EFI_CONFIGURATION_TABLE> config_tables_;
  std::map<variable_key, variable> variables_;

  // ==== BEGIN memory map, exit from boot services, call trace =============
  // (for the EFI stub's memory-map and exit tests; implementation in the
  // block of the same name in fake-firmware.cpp)
  //
  // GetMemoryMap and ExitBootServices stay EFI_UNSUPPORTED until a test sets
  // a memory map with set_memory_map. From then on:
  //  - GetMemoryMap serves that map as firmware does. The map's size is
  //    descriptors x descriptor_size unless `map_size` says otherwise. When
  //    the caller's size is below it (a null buffer included) the needed
  //    size, the descriptor size and the version are stored and the answer
  //    is EFI_BUFFER_TOO_SMALL; a null buffer with a non-zero size or a null
  //    output is EFI_INVALID_PARAMETER. Otherwise the descriptors are copied
  //    descriptor_size bytes apart (at most the structure's bytes each) over
  //    a filling of 0x5a bytes, so that a reader that steps by the
  //    structure's size instead of the reported one reads garbage, and the
  //    size, key, descriptor size and version are stored.
  //  - ExitBootServices consumes the next scripted failure, if any; else it
  //    refuses a key that is not the served map's with EFI_INVALID_PARAMETER,
  //    else it succeeds and boot services are over.
  //  - Every call through the boot services, the runtime services and the
  //    console output protocol is recorded by its name in calls() (the two
  //    variadic services excepted), whatever route the caller takes to the
  //    tables. After a failed ExitBootServices only GetMemoryMap and
  //    ExitBootServices may be called until an attempt succeeds, and after a
  //    successful one no boot service and no console output: any other call
  //    is a ledger error. A service that a test replaces after set_memory_map
  //    is traced only after another trace_calls().
 public:
  struct memory_map {
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    UINTN descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    UINT32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    UINTN map_key = 0x1000;
    // Bytes the firmware reports (and copies) instead of descriptors x
    // descriptor_size; for firmware whose reported sizes do not agree.
    std::optional<UINTN> map_size;
    // Faulty firmware: the size it stores after a successful read, instead
    // of the bytes it copied (for one that reports more than the buffer it
    // was given held).
    std::optional<UINTN> reported_size;
  };
  void set_memory_map(memory_map map);
  const memory_map& served_memory_map() const { return served_map_; }
  // The n-th next GetMemoryMap (0 = the very next) fails with status and
  // stores nothing.
  void fail_get_memory_map(size_t after, EFI_STATUS status);
  // The map changes as firmware's does while it runs: from the n-th next
  // GetMemoryMap on (0 = the very next), map is served instead.
  void change_memory_map_after(size_t after, memory_map map);
  size_t get_memory_map_calls() const { return get_memory_map_calls_; }

  // The next ExitBootServices that finds no earlier scripted failure fails
  // with status, whatever key it is given; with a changed map, GetMemoryMap
  // serves that map (and its key) from then on. The "map changed" failure
  // of firmware is script_exit_failure(EFI_INVALID_PARAMETER, new map).
  void script_exit_failure(EFI_STATUS status, std::optional<memory_map> changed = std::nullopt);
  struct exit_boot_services_call {
    EFI_HANDLE image;
    UINTN map_key;
    EFI_STATUS status;
  };
  const std::vector<exit_boot_services_call>& exit_boot_services_calls() const { return exit_calls_; }
  bool boot_services_exited() const { return boot_services_exited_; }

  // Installs the recording wrappers (set_memory_map does it too).
  void trace_calls();
  // Names of the services called since the trace began, in order
  // ("GetMemoryMap", "OutputString", ...).
  const std::vector<std::string>& calls() const { return calls_; }

  // What the code under test hands over and never frees (configuration
  // tables, records for the kernel) can be looked at and then released by
  // the test itself, without a service call.
  struct pool_info {
    size_t size;
    EFI_MEMORY_TYPE type;
  };
  std::optional<pool_info> pool_allocation(const void* p) const;
  // Every live pool allocation, in address order.
  std::vector<std::pair<void*, pool_info>> live_pool() const;
  void release_pool(void* p);

  // Called by the recording wrappers.
  void note_call(const char* name, bool boot_service);

 private:
  struct memory_map_services;
  void install_call_trace();

  memory_map served_map_;
  bool memory_map_set_ = false;
  size_t get_memory_map_calls_ = 0;
  long fail_memory_map_after_ = -1;
  EFI_STATUS fail_memory_map_status_ = EFI_SUCCESS;
  struct pending_map_change {
    size_t at_call;  // get_memory_map_calls_ value from which it applies
    memory_map map;
  };
  std::vector<pending_map_change> map_changes_;
  struct scripted_exit_failure {
    EFI_STATUS status;
    std::optional<memory_map> changed;
  };
  std::vector<scripted_exit_failure> exit_failures_;
  std::vector<exit_boot_services_call> exit_calls_;
  bool exit_failed_pending_ = false;  // an attempt failed, none succeeded yet
  bool boot_services_exited_ = false;
  std::vector<std::string> calls_;
  // ==== END memory map, exit from boot services, call trace ===============

  // ==== BEGIN handle lookup, controllers, events, keys =====================
  // (for the EFI stub's periphery; implementation in the block of the same
  // name in fake-firmware.cpp)
  //
  // LocateHandle is live for ByProtocol (the handles that carry the
  // protocol, in the order they were made) and AllHandles: with a buffer
  // too small (a null one included) it stores the size needed and answers
  // EFI_BUFFER_TOO_SMALL; EFI_NOT_FOUND when no handle matches.
  // DisconnectController records its calls and succeeds.
  // CreateEvent makes an event (a token), SetTimer records its calls,
  // CloseEvent ends an event (an unknown one is a ledger error; open ones
  // are reported by the destructor). WaitForEvent answers index 0 at once
  // when ConIn's WaitForKey is the first event and a key is queued, else
  // the index of the first timer event (its time runs out).
  // ReadKeyStroke takes the next queued key, EFI_NOT_READY without one.
 public:
  const std::vector<EFI_HANDLE>& disconnect_calls() const { return disconnect_calls_; }
  struct set_timer_call {
    EFI_EVENT event;
    EFI_TIMER_DELAY type;
    UINT64 trigger_time;
  };
  const std::vector<set_timer_call>& set_timer_calls() const { return set_timer_calls_; }
  size_t open_events() const { return events_.size(); }
  size_t wait_for_event_calls() const { return wait_calls_; }
  void queue_key(EFI_INPUT_KEY key) { keys_.push_back(key); }
  // The n-th next call of the named event service (CreateEvent, SetTimer,
  // WaitForEvent) fails with status.
  void fail_event_service(const std::string& name, EFI_STATUS status) { event_failures_[name] = status; }
  // Removes the console input protocol from the system table.
  void remove_con_in() { system_table_.ConIn = nullptr; }

 private:
  struct handle_services;
  void install_handle_services();
  std::vector<EFI_HANDLE> disconnect_calls_;
  std::vector<set_timer_call> set_timer_calls_;
  std::vector<std::unique_ptr<int>> events_;  // an event is the address of its int (1 = timer)
  std::vector<EFI_INPUT_KEY> keys_;
  std::map<std::string, EFI_STATUS> event_failures_;
  size_t wait_calls_ = 0;
  int wait_for_key_event_ = 0;
  // ==== END handle lookup, controllers, events, keys =======================

  // ==== BEGIN checksums and controller connection ==========================
  // (for the stub's disk reads; implementation in the block of the same name
  // in fake-firmware.cpp)
  //
  // CalculateCrc32 computes the firmware's CRC-32 (that of IEEE 802.3:
  // reflected polynomial 0xedb88320, initial value and final xor all ones); a null buffer or output, or a size of 0, is
  // EFI_INVALID_PARAMETER. fail_crc32 makes the calls from the n-th next on
  // (0 = the very next) fail with status, for as many calls as count says.
  // ConnectController records its calls and answers connect_status.
 public:
  static UINT32 crc32(const void* data, size_t size);
  void fail_crc32(size_t after, EFI_STATUS status, size_t count = 1);
  size_t crc32_calls() const { return crc32_calls_; }
  struct connect_call {
    EFI_HANDLE controller;
    bool driver_given;
    bool remaining_path_given;
    BOOLEAN recursive;
  };
  const std::vector<connect_call>& connect_calls() const { return connect_calls_; }
  EFI_STATUS connect_status = EFI_SUCCESS;

 private:
  struct checksum_services;
  void install_checksum_services();
  size_t crc32_calls_ = 0;
  size_t crc32_fail_from_ = SIZE_MAX;
  size_t crc32_fail_count_ = 0;
  EFI_STATUS crc32_fail_status_ = EFI_SUCCESS;
  std::vector<connect_call> connect_calls_;
  // ==== END checksums and controller connection ============================
  // ==== BEGIN memory protection: DXE services, memory attribute protocol ===
  // (for the EFI stub's text protection; implementation in the block of the
  // same name in fake-firmware.cpp)
  //
  // install_dxe_services installs a DXE services table (signature
  // "DXE_SERV", every function EFI_UNSUPPORTED but two) as the
  // configuration table under its GUID:
  //  - GetMemorySpaceDescriptor copies the descriptor of gcd_map that
  //    covers the address (EFI_NOT_FOUND for none, EFI_INVALID_PARAMETER
  //    for a null output); the addresses asked are recorded. With
  //    get_descriptor_status set to an error it answers that instead.
  //  - SetMemorySpaceAttributes records its calls and answers
  //    set_space_attributes_status; on success the attributes of the
  //    descriptors it covers are replaced (the map is not split).
  // install_memory_attribute_protocol installs a memory attribute protocol
  // on a new handle: SetMemoryAttributes and ClearMemoryAttributes record
  // their calls and answer set_attributes_status / clear_attributes_status;
  // GetMemoryAttributes is EFI_UNSUPPORTED.
 public:
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd_map;
  EFI_STATUS get_descriptor_status = EFI_SUCCESS;
  EFI_STATUS set_space_attributes_status = EFI_SUCCESS;
  EFI_STATUS set_attributes_status = EFI_SUCCESS;
  EFI_STATUS clear_attributes_status = EFI_SUCCESS;
  struct attribute_call {
    std::string function;  // "SetMemorySpaceAttributes", "SetMemoryAttributes", "ClearMemoryAttributes"
    UINT64 base, length, attributes;
    bool operator==(const attribute_call&) const = default;
  };
  EFI_DXE_SERVICES_TABLE* install_dxe_services();
  EFI_MEMORY_ATTRIBUTE_PROTOCOL* install_memory_attribute_protocol();
  const std::vector<attribute_call>& attribute_calls() const { return attribute_calls_; }
  const std::vector<EFI_PHYSICAL_ADDRESS>& descriptor_lookups() const { return descriptor_lookups_; }

 private:
  struct memory_protection_services;
  EFI_DXE_SERVICES_TABLE dxe_services_{};
  EFI_MEMORY_ATTRIBUTE_PROTOCOL memory_attribute_{};
  std::vector<attribute_call> attribute_calls_;
  std::vector<EFI_PHYSICAL_ADDRESS> descriptor_lookups_;
  // ==== END memory protection: DXE services, memory attribute protocol =====
};

}  // namespace fake
