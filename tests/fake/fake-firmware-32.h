// The fake firmware's 32-bit face, for the EFI stub's mixed-mode road: a
// 32-bit system table, boot services, runtime services and console in the
// fake's physical memory (below 4 GiB), whose function addresses reach this
// object through the host stand-in of call_32bit_firmware. While one lives,
// the stub takes the 32-bit route (firmware_is_64bit 0,
// firmware_system_table = the 32-bit table).
//
// Two ways to use it:
//   - as a recorder: with `answer` set, every call is recorded with its
//     eight 32-bit argument words and answered by the test;
//   - as 32-bit firmware (answer unset): the services behave as on 32-bit
//     firmware, on top of the 64-bit fake (its memory map, page ledger,
//     variables and console): pointer and UINTN outputs are stored as 4
//     bytes, EFI_PHYSICAL_ADDRESS outputs as 8, handle arrays hold 4-byte
//     handles, every allocation lies below 4 GiB (AllocateAddress above it
//     is refused), and protocols are the 32-bit interfaces a test installs
//     here. An argument slot whose 64-bit value reaches 4 GiB (an address
//     the firmware cannot reach, or a 64-bit value passed in one slot) is a
//     test failure.
//
// A boot service is known by its "function address": a marker plus its
// slot offset in the 32-bit table; runtime services and the console have
// their own ranges, and add_function hands out addresses for protocol
// functions of a test. Code under test whose locals must reach the
// firmware runs on a stack below 4 GiB (run_on_low_stack); otherwise the
// addresses of its locals arrive as their low halves only, and stack_word
// completes them with the test's own high half.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "vorix/efi-stub/efi-tables-32.h"

namespace fake {

class Firmware32 {
 public:
  static constexpr uint32_t function_marker = 0xfee00000;
  // Function address ranges (offsets from the marker).
  static constexpr uint32_t runtime_range = 0x800;
  static constexpr uint32_t console_range = 0x900;
  static constexpr uint32_t test_function_range = 0x10000;

  struct call {
    size_t slot;  // offset from the marker: the slot in the 32-bit boot services table, or a range's
    std::array<uint32_t, 8> words;
  };
  using words = std::array<uint32_t, 8>;

  explicit Firmware32(Firmware& fw);
  ~Firmware32();
  Firmware32(const Firmware32&) = delete;
  Firmware32& operator=(const Firmware32&) = delete;

  // False when the fake's memory does not lie below 4 GiB on this host.
  bool usable() const { return table_ != nullptr; }

  vorix::efi_system_table_32& table() { return *table_; }
  uint32_t table_address() const { return uint32_t(uintptr_t(table_)); }

  void add_config_table(const EFI_GUID& guid, uint32_t vendor_table);
  // The configuration table's entries (as the stub installed them, too).
  std::vector<vorix::efi_configuration_table_32> config_tables() const;

  static size_t slot_of(size_t offset_64) { return vorix::boot_service_slot_32(offset_64); }

  // The stub's local whose address came as this low half.
  template <typename T>
  static T* stack_word(uint32_t low) {
    const uint64_t high = uint64_t(uintptr_t(__builtin_frame_address(0))) & ~uint64_t(0xffffffff);
    return reinterpret_cast<T*>(uintptr_t(high | low));
  }

  const std::vector<call>& calls() const { return calls_; }
  // Answers every call; unset, the face behaves as 32-bit firmware.
  std::function<uint32_t(const call&)> answer;

  // ---- as 32-bit firmware ------------------------------------------------------
  // Memory below 4 GiB that the face owns for the test (zeroed), and its
  // 32-bit address.
  void* low_memory(size_t bytes);
  static uint32_t address_of(const volatile void* p) { return uint32_t(uintptr_t(p)); }
  template <typename T = uint8_t>
  static T* at(uint32_t address) {
    return reinterpret_cast<T*>(uintptr_t(address));
  }

  // A function of a test's 32-bit protocol: its address, to be stored in
  // the protocol's 4-byte slot; the handler gets the eight words.
  uint32_t add_function(std::function<uint32_t(const words&)> handler);

  // 32-bit protocols: installs interface (a 32-bit address) under guid on
  // handle (a new handle when 0); returns the handle.
  uint32_t install_protocol(uint32_t handle, const EFI_GUID& guid, uint32_t interface);

  // The image under test: a handle with a 32-bit loaded-image protocol.
  uint32_t image_handle() const { return image_handle_; }
  vorix::efi_loaded_image_32& loaded_image() { return *loaded_image_; }
  // Copies options below 4 GiB and points the loaded image at them (with
  // the terminating NUL counted).
  void set_load_options(const std::u16string& options);

  // Every AllocatePages call as the stub made it (type, memory type, pages,
  // the address word pair as it came in).
  const std::vector<Firmware::page_call>& allocate_pages_calls() const { return page_calls_; }
  // Argument slots that held a value at or above 4 GiB, as text.
  const std::vector<std::string>& wide_arguments() const { return wide_arguments_; }
  // The status the stub passed to Exit, when it did.
  std::optional<uint32_t> exit_status() const { return exit_status_; }

  // Runs body on a stack below 4 GiB, so that the addresses of the locals
  // of the code under test reach the firmware whole. An exception that
  // body throws is caught there and rethrown here.
  void run_on_low_stack(const std::function<void()>& body);

 private:
  static uint32_t dispatch(uint32_t function, const uint32_t words[8]);
  static void check_arguments(uint32_t function, const uint64_t values[8]);
  uint32_t behave(const call& c);
  uint32_t boot_service(size_t slot, const words& w);
  uint32_t runtime_service(size_t slot, const words& w);
  uint32_t pool(uint32_t bytes);
  bool free_pool(uint32_t address);
  uint32_t find_protocol(uint32_t handle, const EFI_GUID& guid) const;
  std::vector<uint32_t> handles_with(const EFI_GUID* guid) const;

  static inline Firmware32* live_ = nullptr;
  Firmware& fw_;
  EFI_PHYSICAL_ADDRESS pages_ = 0;
  vorix::efi_system_table_32* table_ = nullptr;
  vorix::efi_configuration_table_32* config_ = nullptr;
  static constexpr size_t config_capacity = 32;
  std::vector<call> calls_;
  std::vector<std::string> wide_arguments_;
  std::vector<Firmware::page_call> page_calls_;
  std::vector<std::function<uint32_t(const words&)>> functions_;
  struct protocol_entry {
    uint32_t handle;
    EFI_GUID guid;
    uint32_t interface;
  };
  std::vector<protocol_entry> protocols_;
  std::map<uint32_t, uint32_t> pools_;  // address -> bytes
  struct region {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
  };
  std::vector<region> regions_;  // the face's own low memory
  uint8_t* bump_ = nullptr;
  uint8_t* bump_end_ = nullptr;
  uint32_t image_handle_ = 0;
  vorix::efi_loaded_image_32* loaded_image_ = nullptr;
  std::optional<uint32_t> exit_status_;
};

}  // namespace fake
