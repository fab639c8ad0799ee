// What the tests that run vorix's EFI stub to its end share: the real test
// kernel proper's payload installed as the stub's host stand-in, and the
// two ways a run ends (the jump into the kernel proper, an exit to the
// firmware), both caught as C++ exceptions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/decompress.h"
#include "vorix/decompressor/paging-switch.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-stub-main.h"
#include "vorix/efi-stub/load-options.h"
#include "vorix/efi-stub/paging-level-switch.h"
#include "vorix/efi-stub/platform.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/unaccepted-memory.h"

namespace vorix_stub_run {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The payload tool's metadata next to the payload names the run-time size.
inline uint32_t runtime_size_of(const std::string& payload_path) {
  const std::string json_path = payload_path.substr(0, payload_path.rfind('.')) + ".json";
  std::ifstream in(json_path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"kernel_runtime_size\": *([0-9]+)"))) return 0;
  return uint32_t(std::stoul(m[1]));
}

// How a run of the flow ended.
struct kernel_entered {
  uint64_t entry;
  vorix::boot_parameter_page* page;
};
struct firmware_exit {
  EFI_STATUS status;
};
[[noreturn]] inline void catch_kernel_entry(uint64_t entry, vorix::boot_parameter_page* page) {
  throw kernel_entered{entry, page};
}
inline EFI_STATUS EFIAPI catch_exit(EFI_HANDLE, EFI_STATUS status, UINTN, CHAR16*) { throw firmware_exit{status}; }

struct outcome {
  std::optional<kernel_entered> entered;
  std::optional<EFI_STATUS> exit_status;
};

// Runs f (which must not return) and says how it ended.
template <typename F>
outcome run_to_the_end(F&& f) {
  outcome o;
  try {
    f();
    ADD_FAILURE() << "the flow returned";
  } catch (const kernel_entered& e) {
    o.entered = e;
  } catch (const firmware_exit& e) {
    o.exit_status = e.status;
  }
  return o;
}

// Installs the test kernel proper's payload (kept in payload) as the one
// the stub unpacks, and the catcher as its jump into the kernel proper.
// Call under ASSERT_NO_FATAL_FAILURE.
inline void install_test_kernel(std::vector<uint8_t>& payload) {
  payload = read_file(VORIX_TEST_KERNEL_PAYLOAD);
  ASSERT_GT(payload.size(), 4u);
  uint32_t output_size;
  memcpy(&output_size, payload.data() + payload.size() - 4, 4);
  vorix::host_kernel_payload = {payload.data(), uint32_t(payload.size()), output_size};
  vorix::host_kernel_runtime_size = runtime_size_of(VORIX_TEST_KERNEL_PAYLOAD);
  ASSERT_NE(vorix::host_kernel_runtime_size, 0u);
  vorix::host_enter_kernel_proper = catch_kernel_entry;
}

// The stub's globals as a fresh image has them, for the next run.
inline void reset_stub_state() {
  vorix::firmware_is_64bit = 1;
  vorix::firmware_system_table = nullptr;
  vorix::stub_loaded_image = nullptr;
  vorix::current_boot_parameter_page = nullptr;
  vorix::dxe_services_table = 0;
  vorix::memory_attribute_protocol = nullptr;
  vorix::memory_map_option_word = nullptr;
  vorix::stub_entry_time_stamp = 0;
  vorix::stub_log_level = 7;
  vorix::nokaslr_option = vorix::noinitrd_option = vorix::no5lvl_option = false;
  vorix::mem_encrypt_setting = 0;
  vorix::efi_nochunk_option = vorix::disable_early_pci_dma = false;
  vorix::no_soft_reserve_option = 0;
  vorix::efifb_request = {};
  vorix::load_option_bug_reported = vorix::load_option_workaround_reported = false;
  vorix::active_unaccepted_table = nullptr;
  vorix::paging_trampoline_address = 0;
  vorix::paging_trampoline_call_override = nullptr;
  vorix::host_load_global_descriptor_table = nullptr;
}

}  // namespace vorix_stub_run
