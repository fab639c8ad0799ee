// The boot-protocol road's placement over what a loader and the firmware
// hand it: the e820 table, the command line ("memmap", "mem", "hugepages"
// and the rest), a setup-data chain whose links may loop, and an SRAT
// reached through a valid RSDP and XSDT. Whatever it chooses must be a
// 2 MiB-aligned place of usable RAM (inside a non-hot-pluggable SRAT range
// where there are any) that holds the whole kernel below the limit.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fake-cpu.h"
#include "fuzz-harness.h"
#include "vorix/decompressor/acpi.h"
#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/kaslr-placement.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t default_output = 32 * MiB;
constexpr uint64_t kernel_size = 64 * MiB;
constexpr size_t max_records = 8;

uint8_t byte_sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = uint8_t(s + p[i]);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reader in(data, size);
  auto page = std::make_unique<vorix::boot_parameter_page>();

  const unsigned e820_count = in.take<uint8_t>() % 16;
  page->e820_count = uint8_t(e820_count);
  for (unsigned i = 0; i < e820_count; i++) {
    vorix::e820_range r{in.take<uint64_t>() & ~uint64_t(0xfff), in.take<uint64_t>() % (1ull << 40),
                        uint32_t(1 + in.take<uint8_t>() % 2)};
    std::memcpy(&page->e820_ranges[i], &r, sizeof(r));
  }

  // The command line, always terminated.
  std::vector<char> cmdline;
  for (uint8_t c : in.bytes(in.take<uint8_t>())) cmdline.push_back(char(c));
  cmdline.push_back(0);
  page->hdr.cmdline_address_low = uint32_t(uintptr_t(cmdline.data()));
  page->cmdline_address_high = uint32_t(uintptr_t(cmdline.data()) >> 32);

  // Setup-data records, each linked to any of them (itself included) or to
  // none, with lengths that may claim an indirect payload.
  struct record {  // a setup_data_record with room for its data
    uint64_t next;
    uint32_t type, length;
    uint8_t data[24];
  };
  static_assert(sizeof(record) == sizeof(vorix::setup_data_record) + 24);
  std::vector<record> records(in.take<uint8_t>() % (max_records + 1));
  for (record& r : records) {
    const uint8_t link = in.take<uint8_t>();
    r.next = link < records.size() ? uint64_t(uintptr_t(&records[link])) : 0;
    r.type = in.take<uint8_t>() & 1 ? vorix::setup_data_indirect : in.take<uint8_t>();
    r.length = in.take<uint8_t>() % (sizeof(r.data) + 1);
    for (uint8_t& b : r.data) b = in.take<uint8_t>();
  }
  if (!records.empty()) page->hdr.setup_data_head = uint64_t(uintptr_t(&records[0]));

  // The SRAT: its bytes from the input after the header, its length its
  // buffer's; reached through a revision 2 RSDP and an XSDT.
  std::vector<uint8_t> srat = in.bytes(in.take<uint16_t>() % 4096);
  std::vector<uint8_t> xsdt(44, 0), rsdp(36, 0);
  const bool with_srat = srat.size() >= 8;
  if (with_srat) {
    std::memcpy(srat.data(), "SRAT", 4);
    const uint32_t length = uint32_t(srat.size());
    std::memcpy(srat.data() + 4, &length, 4);
    std::memcpy(xsdt.data(), "XSDT", 4);
    xsdt[4] = 44;
    const uint64_t srat_address = uint64_t(uintptr_t(srat.data()));
    std::memcpy(xsdt.data() + 36, &srat_address, 8);
    xsdt[9] = uint8_t(-byte_sum(xsdt.data(), 44));
    std::memcpy(rsdp.data(), "RSD PTR ", 8);
    rsdp[15] = 2;
    const uint64_t xsdt_address = uint64_t(uintptr_t(xsdt.data()));
    std::memcpy(rsdp.data() + 24, &xsdt_address, 8);
    rsdp[8] = uint8_t(-byte_sum(rsdp.data(), 20));
    rsdp[32] = uint8_t(-byte_sum(rsdp.data(), 36));
    page->rsdp_address = uint64_t(uintptr_t(rsdp.data()));
  }
  page->hdr.decompression_footprint = 64 * MiB;

  fuzz::run_with_fresh_firmware([&](fake::Firmware&) {
    fake::Cpu cpu;
    cpu.set_cpuid(0, {1, 0, 0, 0});
    cpu.set_cpuid(1, {0, 0, 1u << 30, 0});
    cpu.rdrand_results = {in.take<uint64_t>(), in.take<uint64_t>()};
    vorix::current_boot_parameter_page = page.get();
    vorix::boot_heap_start = vorix::boot_heap_area;
    vorix::boot_heap_end = vorix::boot_heap_area + vorix::boot_heap_area_size;
    vorix::boot_heap_next = nullptr;
    vorix::boot_heap_allocations = 0;

    uint64_t output = default_output;
    uint64_t virt = vorix::kernel_link_base;
    vorix::choose_load_addresses(20 * MiB, 0, &output, kernel_size, &virt);

    if (vorix::boot_heap_allocations != 0) fuzz::fail("the command-line copy was not released");
    if (virt % vorix::placement_alignment || virt < vorix::kernel_link_base ||
        virt + kernel_size > vorix::kernel_virtual_area)
      fuzz::fail("a virtual offset outside the kernel's area");
    if (output != default_output) {
      if (output % vorix::placement_alignment) fuzz::fail("an unaligned physical address");
      if (output + kernel_size > vorix::placement.placement_limit) fuzz::fail("a place above the limit");
      bool in_ram = false;
      for (unsigned i = 0; i < e820_count; i++) {
        vorix::e820_range r;
        std::memcpy(&r, &page->e820_ranges[i], sizeof(r));
        if (r.type == vorix::e820_usable && r.address <= output && output + kernel_size - r.address <= r.size)
          in_ram = true;
      }
      if (!in_ram) fuzz::fail("a place outside every usable range");
      bool immovable = vorix::placement.immovable_region_count == 0;
      for (uint32_t i = 0; i < vorix::placement.immovable_region_count; i++) {
        const vorix::memory_region& m = vorix::immovable_regions[i];
        if (m.start <= output && output + kernel_size - m.start <= m.size) immovable = true;
      }
      if (!immovable) fuzz::fail("a place outside every immovable range");
    }
    uint64_t stored = 0;
    for (uint32_t i = 0; i < vorix::placement.slot_region_count; i++) stored += vorix::placement.slot_regions[i].slot_count;
    if (stored != vorix::placement.total_slots) fuzz::fail("slots counted for areas that were not stored");
    vorix::current_boot_parameter_page = nullptr;
  });
  return 0;
}
