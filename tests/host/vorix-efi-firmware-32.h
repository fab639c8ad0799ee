// A 32-bit firmware for the EFI stub's host tests: a 32-bit system table
// and boot services table in the fake firmware's physical memory (below
// 4 GiB), and the stand-in that call_32bit_firmware forwards to, which
// records every call with its eight 32-bit argument words and answers with
// a status the test chooses. While one lives, the stub takes the 32-bit
// route (firmware_is_64bit 0, firmware_system_table = the 32-bit table).
//
// A boot service is known by its "function address": a marker plus its
// slot offset in the 32-bit table. Arguments that are addresses of the
// stub's own locals arrive as their low halves only; the stub runs on the
// test's stack, so the test's own high half completes them (stack_word).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-tables-32.h"
#include "vorix/efi-stub/platform.h"

namespace vorix_test {

class Firmware32 {
 public:
  static constexpr uint32_t function_marker = 0xfee00000;

  struct call {
    size_t slot;  // offset in the 32-bit boot services table
    std::array<uint32_t, 8> words;
  };

  explicit Firmware32(fake::Firmware& fw) : fw_(fw) {
    EFI_PHYSICAL_ADDRESS memory = 0;
    // Two pages: the system table and the configuration table, then the
    // boot services table.
    if (fw.boot_services()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &memory) != EFI_SUCCESS ||
        memory + 2 * EFI_PAGE_SIZE > 0x100000000ull) {
      if (memory) fw.boot_services()->FreePages(memory, 2);
      return;
    }
    pages_ = memory;
    auto* bytes = reinterpret_cast<uint8_t*>(uintptr_t(memory));
    memset(bytes, 0, 2 * EFI_PAGE_SIZE);
    table_ = reinterpret_cast<vorix::efi_system_table_32*>(bytes);
    config_ = reinterpret_cast<vorix::efi_configuration_table_32*>(bytes + 0x100);
    auto* boot_services = bytes + EFI_PAGE_SIZE;
    table_->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(*table_), 0, 0};
    table_->BootServices = uint32_t(uintptr_t(boot_services));
    table_->ConfigurationTable = uint32_t(uintptr_t(config_));
    for (size_t slot = sizeof(EFI_TABLE_HEADER); slot + 4 <= EFI_PAGE_SIZE; slot += 4) {
      const uint32_t function = function_marker + uint32_t(slot);
      memcpy(boot_services + slot, &function, 4);
    }
    live_ = this;
    vorix::host_firmware_32 = &dispatch;
    vorix::firmware_is_64bit = 0;
    vorix::firmware_system_table = table_;
  }

  ~Firmware32() {
    if (!table_) return;
    vorix::firmware_is_64bit = 1;
    vorix::firmware_system_table = fw_.system_table();
    vorix::host_firmware_32 = nullptr;
    live_ = nullptr;
    fw_.boot_services()->FreePages(pages_, 2);
  }

  Firmware32(const Firmware32&) = delete;
  Firmware32& operator=(const Firmware32&) = delete;

  // False when the fake's memory does not lie below 4 GiB on this host.
  bool usable() const { return table_ != nullptr; }

  void add_config_table(const EFI_GUID& guid, uint32_t vendor_table) {
    config_[table_->NumberOfTableEntries] = {guid, vendor_table};
    table_->NumberOfTableEntries++;
  }

  static size_t slot_of(size_t offset_64) { return vorix::boot_service_slot_32(offset_64); }

  // The stub's local whose address came as this low half.
  template <typename T>
  static T* stack_word(uint32_t low) {
    const uint64_t high = uint64_t(uintptr_t(__builtin_frame_address(0))) & ~uint64_t(0xffffffff);
    return reinterpret_cast<T*>(uintptr_t(high | low));
  }

  const std::vector<call>& calls() const { return calls_; }
  // Answers every call; without it, the 32-bit EFI_UNSUPPORTED.
  std::function<uint32_t(const call&)> answer;

 private:
  static uint32_t dispatch(uint32_t function, const uint32_t words[8]) {
    Firmware32& self = *live_;
    EXPECT_GE(function, function_marker) << "not a function of the 32-bit table";
    call c{function - function_marker, {}};
    std::copy(words, words + 8, c.words.begin());
    self.calls_.push_back(c);
    return self.answer ? self.answer(c) : 0x80000003u;
  }

  static inline Firmware32* live_ = nullptr;
  fake::Firmware& fw_;
  EFI_PHYSICAL_ADDRESS pages_ = 0;
  vorix::efi_system_table_32* table_ = nullptr;
  vorix::efi_configuration_table_32* config_ = nullptr;
  std::vector<call> calls_;
};

}  // namespace vorix_test
