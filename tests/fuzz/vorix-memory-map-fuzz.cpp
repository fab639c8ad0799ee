// The firmware's memory map as the kernel image reads it at its end: the
// unaccepted-memory table made from it and its conversion into the e820
// table of the boot parameter page (with the extension for entries beyond
// the page's, appended to a handover loader's setup-data chain). The first
// bytes give the descriptor stride, the size of the extension and the
// chain: up to 7 records, each linked to the one a byte names (or to none),
// so that chains end, loop or run long; the rest are the descriptors, a
// whole number of strides.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz-harness.h"
#include "vorix/boot/boot-params.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/exit-boot.h"
#include "vorix/efi-stub/memory-map.h"
#include "vorix/efi-stub/unaccepted-memory.h"

namespace vorix {
extern void (*host_accept_memory_range)(uint64_t, uint64_t);
}

namespace {
void accept_nothing(uint64_t, uint64_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  // Strides from below a descriptor's size to well above it.
  const uint64_t stride = 32 + in.take<uint8_t>() % 64;
  const uint32_t extension_size = in.take<uint16_t>() % 4096;
  const uint8_t chain = in.take<uint8_t>();
  const size_t n_records = chain & 7;
  uint8_t links[7];
  for (uint8_t& link : links) link = in.take<uint8_t>();
  const std::vector<uint8_t> descriptors = in.rest();
  const size_t count = descriptors.size() / stride;

  // The record as the stub keeps it: header, then the descriptors, exactly
  // as many bytes as it says.
  std::vector<uint8_t> record_bytes(sizeof(vorix::memory_map_record) + count * stride);
  auto* record = reinterpret_cast<vorix::memory_map_record*>(record_bytes.data());
  record->map_size = count * stride;
  record->descriptor_size = stride;
  record->buffer_size = count * stride;
  if (count) std::memcpy(record->descriptors, descriptors.data(), count * stride);
  std::vector<uint8_t> extension_bytes(extension_size);

  fuzz::run_with_fresh_firmware([&](fake::Firmware& fw) {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    vorix::active_unaccepted_table = nullptr;
    vorix::host_accept_memory_range = accept_nothing;
    auto page = std::make_unique<vorix::boot_parameter_page>();
    std::vector<vorix::setup_data_record> records(n_records);
    for (size_t i = 0; i < n_records; i++) {
      records[i].type = links[i] >> 4;
      const size_t target = links[i] & 7;
      records[i].next = target < n_records ? uint64_t(uintptr_t(&records[target])) : 0;
    }
    if (n_records) page->hdr.setup_data_head = uint64_t(uintptr_t(&records[((chain >> 4) & 7) % n_records]));
    (void)vorix::create_unaccepted_table(uint32_t(count), record);

    const uint64_t map = uint64_t(uintptr_t(record->descriptors));
    page->efi_info.memory_map_low = uint32_t(map);
    page->efi_info.memory_map_high = uint32_t(map >> 32);
    page->efi_info.memory_map_size = uint32_t(count * stride);
    page->efi_info.descriptor_size = uint32_t(stride);
    auto* extension =
        extension_size ? reinterpret_cast<vorix::setup_data_record*>(extension_bytes.data()) : nullptr;
    if (vorix::build_e820_table(page.get(), extension, extension_size) == EFI_SUCCESS) {
      if (page->e820_count > vorix::e820_page_entries) fuzz::fail("more e820 entries counted than the page holds");
      if (extension && extension_size >= sizeof(vorix::setup_data_record) &&
          extension->length > extension_size - sizeof(vorix::setup_data_record))
        fuzz::fail("the e820 extension says it is longer than its buffer");
    }

    // The table belongs to the kernel proper; released as it would be.
    for (auto& [p, info] : fw.live_pool()) fw.release_pool(p);
    vorix::active_unaccepted_table = nullptr;
    vorix::host_accept_memory_range = nullptr;
    vorix::firmware_system_table = nullptr;
  });
  return 0;
}
