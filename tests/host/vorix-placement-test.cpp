// Randomized placement on the boot-protocol road, against synthetic e820
// and EFI memory maps, options, setup-data chains and SRAT regions. The
// oracle below lists every valid 2 MiB slot by brute force from what each
// case puts into the machine; the placement must only ever choose one of
// them, and over many random values it must be able to choose each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "efi/memory.h"
#include "fake-cpu.h"
#include "fake-low-memory.h"
#include "fake-paging.h"
#include "fake-ports.h"
#include "vorix/decompressor/acpi.h"
#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/kaslr-placement.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// Alignment and step of candidate load addresses. A region of R MiB that starts aligned holds (R -
// 64) / 2 + 1 slots for the 64 MiB kernel used here.
constexpr uint64_t slot = 2 * MiB;
constexpr uint16_t com1 = 0x3f8;

// Where the records live in the low window (which itself lies in the
// synthetic RAM of most cases: placement has to keep clear of them).
constexpr uint64_t page_address = fake::LowMemory::kBase;
// One page is left for the string before the setup data starts.
constexpr uint64_t cmdline_address = page_address + 0x1000;
constexpr uint64_t setup_data_address = page_address + 0x2000;
// The map is not in the oracle's avoid list. It shares the boot parameter page's 2 MiB unit, so an
// aligned slot that covers it covers that page too and is ruled out already.
constexpr uint64_t memory_map_address = page_address + 0x10000;

// The running image: payload at 20 MiB, default output 32 MiB, footprint
// so that the image and its unpacking area end at 96 MiB.
constexpr uint64_t payload_address = 20 * MiB;
// Also the lowest address that randomization may choose, as the expectation's minimum says.
constexpr uint64_t default_output = 32 * MiB;
constexpr uint32_t footprint = 64 * MiB;
constexpr uint64_t kernel_size = 64 * MiB;

struct range {
  uint64_t start, size;
};
struct efi_descriptor {
  uint32_t type;
  uint64_t start, pages;
  uint64_t attributes;
};
// Describes a record to be written, not its layout in memory; load() turns it into the header and,
// for the indirect type, the payload.
struct setup_record {
  uint64_t offset;  // from setup_data_address
  uint32_t type;
  // Counts the bytes after the 16-byte header. An indirect record uses 24: two 32-bit words and
  // two 64-bit ones.
  uint32_t length;
  // indirect payload, for type setup_data_indirect
  uint32_t payload_type = 0;
  // Within this struct the name hides the constant for the running image's payload.
  uint64_t payload_address = 0, payload_length = 0;
};

// One machine as the loader leaves it.
struct machine {
  // The cases use designated initialisers, which must name the fields in declaration order, so a
  // new field's position matters.
  std::vector<vorix::e820_range> e820;
  std::vector<efi_descriptor> efi;  // non-empty: an EFI loader ("EL64")
  const char* cmdline = "";         // null: no command line
  range initrd{0, 0};
  std::vector<setup_record> setup;  // chained in order
  std::vector<range> immovable;     // SRAT ranges that are not hot-pluggable
  std::vector<range> hot_pluggable;
  bool five_level = false;
};

// What the oracle keeps clear of and is bounded by, written from the case
// (not from the placement's state).
struct expectation {
  std::vector<range> avoid;
  // 64 TiB, the bound with 4-level paging; records_of() raises it for 5-level machines.
  uint64_t limit = 1ull << 46;
  uint64_t minimum = default_output;
};

// Every valid slot start: 2 MiB-aligned, at or above the minimum, wholly
// inside one usable region (and inside one immovable range where the SRAT
// names any), below the limit, overlapping nothing to avoid. An empty item
// to avoid is a point that no slot may have strictly inside.
std::set<uint64_t> oracle(const std::vector<range>& usable, const std::vector<range>& immovable,
                          const expectation& e) {
  // Usable memory cut down to the immovable ranges. Two ranges that touch stay separate pieces,
  // because a slot may not straddle their border.
  std::vector<range> pieces;
  for (const range& r : usable) {
    if (immovable.empty()) {
      pieces.push_back(r);
      continue;
    }
    for (const range& m : immovable) {
      const uint64_t lo = std::max(r.start, m.start), hi = std::min(r.start + r.size, m.start + m.size);
      if (lo < hi) pieces.push_back({lo, hi - lo});
    }
  }
  std::set<uint64_t> slots;
  for (const range& p : pieces) {
    // The limit acts on the slot's end, not on its start: a slot that ends exactly at the limit
    // still counts.
    const uint64_t hi = std::min(p.start + p.size, e.limit);
    // Rounds the start up to 2 MiB and steps while the whole kernel fits. A piece of 80 MiB from 2
    // GiB on gives starts at offsets 0, 2, ... 16 MiB, which makes 9.
    for (uint64_t s = (std::max(p.start, e.minimum) + slot - 1) & ~(slot - 1); s + kernel_size <= hi; s += slot) {
      bool clear = true;
      // Half-open overlap test. For an empty item it holds only if the point lies strictly between
      // the slot's ends, so the absent initrd, {0, 0}, rules nothing out.
      for (const range& a : e.avoid)
        if (a.start < s + kernel_size && a.start + a.size > s) clear = false;
      if (clear) slots.insert(s);
    }
  }
  return slots;
}

// For e820 machines only; the comparison test builds its own list when the case has an EFI map.
std::vector<range> usable_e820(const machine& m) {
  std::vector<range> out;
  for (const auto& r : m.e820)
    if (r.type == vorix::e820_usable) out.push_back({r.address, r.size});
  return out;
}

class VorixPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::LowMemory::clear();
    page_ = fake::LowMemory::as<vorix::boot_parameter_page>(page_address);
    // The highest leaf is 1. With RDRAND and no TSC, the draws follow from the values that
    // choose() queues and the tests are repeatable.
    cpu_.set_cpuid(0, {1, 0, 0, 0});
    cpu_.set_cpuid(1, {0, 0, 1u << 30, 0});  // RDRAND, no TSC
    vorix::console_serial_port = com1;
    // The heap pointers are globals shared with other tests, so the allocator state is started
    // afresh here. load() does not touch it, which lets a test shrink the heap after loading.
    vorix::boot_heap_start = vorix::boot_heap_area;
    vorix::boot_heap_end = vorix::boot_heap_area + vorix::boot_heap_area_size;
    vorix::boot_heap_next = nullptr;
    vorix::boot_heap_allocations = 0;
  }
  void TearDown() override {
    vorix::console_serial_port = 0;
    vorix::current_boot_parameter_page = nullptr;
    vorix::bios_low_memory = nullptr;
  }

  // Lays the machine out in the low window and makes its page current.
  void load(const machine& m) {
    // Wipes the previous machine. The code below relies on the zeros: an absent command line, the
    // end of the setup-data chain, a missing RSDP and a clear KASLR flag are all just fields left
    // alone.
    fake::LowMemory::clear();
    vorix::boot_parameter_page& p = *page_;
    p.hdr.decompression_footprint = footprint;
    p.e820_count = uint8_t(m.e820.size());
    // The count above is stored as given, while the copy stops at the page's capacity.
    for (size_t i = 0; i < m.e820.size() && i < VORIX_BP_E820_MAX; i++) p.e820_ranges[i] = m.e820[i];
    if (m.cmdline) {
      std::strcpy(reinterpret_cast<char*>(fake::LowMemory::at(cmdline_address)), m.cmdline);
      p.hdr.cmdline_address_low = uint32_t(cmdline_address);
    }
    p.hdr.initrd_address_low = uint32_t(m.initrd.start);
    p.initrd_address_high = uint32_t(m.initrd.start >> 32);
    p.hdr.initrd_size_low = uint32_t(m.initrd.size);
    p.initrd_size_high = uint32_t(m.initrd.size >> 32);
    if (!m.efi.empty()) {
      std::memcpy(p.efi_info.loader_signature, "EL64", 4);
      // EFI_MEMORY_DESCRIPTOR has 40 bytes, so a reader that steps by its own structure size
      // instead of this value would lose its place at the second entry.
      p.efi_info.descriptor_size = 48;  // larger than the layout, as firmware makes it
      p.efi_info.memory_map_low = uint32_t(memory_map_address);
      p.efi_info.memory_map_size = uint32_t(48 * m.efi.size());
      for (size_t i = 0; i < m.efi.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = m.efi[i].type;
        d.PhysicalStart = m.efi[i].start;
        d.NumberOfPages = m.efi[i].pages;
        d.Attribute = m.efi[i].attributes;
        std::memcpy(fake::LowMemory::at(memory_map_address + 48 * i), &d, sizeof(d));
      }
    }
    // Points at the field that will hold the next record's address: first the head in the page,
    // then the next field of the record just written. The last record's field stays zero and ends
    // the chain.
    uint64_t* link = &p.hdr.setup_data_head;
    for (const setup_record& s : m.setup) {
      const uint64_t address = setup_data_address + s.offset;
      auto* r = fake::LowMemory::as<vorix::setup_data_record>(address);
      r->type = s.type;
      r->length = s.length;
      if (s.type == vorix::setup_data_indirect) {
        // The payload puts the length before the address, the reverse of setup_record's order.
        vorix::setup_data_indirect_payload payload{s.payload_type, 0, s.payload_length, s.payload_address};
        std::memcpy(r->data, &payload, sizeof(payload));
      }
      *link = address;
      link = &r->next;
    }
    // Has to follow the clearing, since it stores the RSDP's address in the page.
    build_srat(m);
    fake::PagingCpu::set_levels(m.five_level);
    vorix::current_boot_parameter_page = page_;
  }

  // An RSDP (revision 2) with an XSDT naming one SRAT, in host memory.
  void build_srat(const machine& m) {
    // Without SRAT ranges the page keeps a zero RSDP address, and the oracle then takes all usable
    // memory as immovable.
    if (m.immovable.empty() && m.hot_pluggable.empty()) return;
    // A 48-byte header followed by 40 bytes for each memory affinity entry.
    srat_.assign(48 + 40 * (m.immovable.size() + m.hot_pluggable.size()), 0);
    std::memcpy(srat_.data(), "SRAT", 4);
    auto put32 = [](std::vector<uint8_t>& t, size_t at, uint32_t v) { std::memcpy(&t[at], &v, 4); };
    auto put64 = [](std::vector<uint8_t>& t, size_t at, uint64_t v) { std::memcpy(&t[at], &v, 8); };
    put32(srat_, 4, uint32_t(srat_.size()));
    size_t at = 48;
    // Writes a memory affinity structure: type 1, length 40, base at offset 8, size at 16 and
    // flags at 28. It advances the shared offset, so calls append.
    auto add = [&](const range& r, uint32_t flags) {
      srat_[at] = 1;
      srat_[at + 1] = 40;
      put64(srat_, at + 8, r.start);
      put64(srat_, at + 16, r.size);
      put32(srat_, at + 28, flags);
      at += 40;
    };
    for (const range& r : m.hot_pluggable) add(r, 0x1 | 0x2);  // enabled, hot-pluggable
    for (const range& r : m.immovable) add(r, 0x1);
    // A 36-byte table header and one 8-byte pointer.
    xsdt_.assign(44, 0);
    std::memcpy(xsdt_.data(), "XSDT", 4);
    put32(xsdt_, 4, 44);
    put64(xsdt_, 36, uint64_t(uintptr_t(srat_.data())));
    fix_checksum(xsdt_, 9, xsdt_.size());
    rsdp_.assign(36, 0);
    std::memcpy(rsdp_.data(), "RSD PTR ", 8);
    rsdp_[15] = 2;
    put32(rsdp_, 20, 36);
    put64(rsdp_, 24, uint64_t(uintptr_t(xsdt_.data())));
    // Order matters: the checksum at byte 32 covers all 36 bytes, including the one at byte 8 that
    // covers the first 20. Later changes to a field would need both calls again.
    fix_checksum(rsdp_, 8, 20);
    fix_checksum(rsdp_, 32, 36);
    // Points into a member vector, as do the XSDT and SRAT pointers; the vectors must not be
    // resized between load() and the placement.
    page_->rsdp_address = uint64_t(uintptr_t(rsdp_.data()));
  }
  static void fix_checksum(std::vector<uint8_t>& t, size_t at, size_t length) {
    // The old checksum byte must not enter the sum. With the other bytes adding up to 0x30 the
    // stored value is 0xd0, and the total wraps to zero.
    t[at] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) sum = uint8_t(sum + t[i]);
    t[at] = uint8_t(-sum);
  }

  struct result {
    uint64_t physical, virt;
  };
  // Runs one placement with known random values, the physical draw taking the first and the
  // virtual draw the second. Both addresses are passed by pointer and come back unchanged if
  // nothing is randomized.
  result choose(uint64_t physical_random, uint64_t virtual_random, uint64_t output = default_output) {
    cpu_.rdrand_results.push_back(physical_random);
    cpu_.rdrand_results.push_back(virtual_random);
    uint64_t virt = vorix::kernel_link_base;
    vorix::choose_load_addresses(payload_address, 0x1000, &output, kernel_size, &virt);
    // A run that skips a draw leaves its value queued; dropping it keeps the next call's values in
    // step.
    cpu_.rdrand_results.clear();
    return {output, virt};
  }

  // The avoid list that a case's records make, for the oracle.
  expectation records_of(const machine& m) const {
    expectation e;
    // From the payload at 20 MiB to the end of the unpacking area at 96 MiB, so 76 MiB.
    e.avoid.push_back({payload_address, default_output + footprint - payload_address});
    e.avoid.push_back(m.initrd);
    // One more byte for the terminator.
    if (m.cmdline) e.avoid.push_back({cmdline_address, std::strlen(m.cmdline) + 1});
    e.avoid.push_back({page_address, 0x1000});
    for (const setup_record& s : m.setup) {
      e.avoid.push_back({setup_data_address + s.offset, 16 + uint64_t(s.length)});
      // An indirect record whose payload is itself typed indirect is not followed, so only its own
      // header and data count.
      if (s.type == vorix::setup_data_indirect && s.payload_type != vorix::setup_data_indirect)
        e.avoid.push_back({s.payload_address, s.payload_length});
    }
    if (m.five_level) e.limit = 1ull << 52;
    return e;
  }

  // Every chosen slot is one the oracle lists, every listed one is chosen
  // for some random value, and the slot count agrees.
  void expect_choices_match(const std::set<uint64_t>& valid) {
    ASSERT_FALSE(valid.empty());
    std::mt19937_64 random(0x5eed);
    std::set<uint64_t> chosen;
    // With n equally likely slots, 20n draws miss a given one with a chance of about e^-20, and
    // the fixed seed makes the outcome the same on each run.
    const size_t draws = 20 * valid.size() + 200;
    for (size_t i = 0; i < draws; i++) {
      const result r = choose(random(), random());
      ASSERT_TRUE(valid.count(r.physical)) << std::hex << "chose 0x" << r.physical;
      chosen.insert(r.physical);
      ASSERT_EQ(r.virt % slot, 0u);
      ASSERT_GE(r.virt, vorix::kernel_link_base);
      // The image's end, not just its start, must stay inside the kernel's virtual area.
      ASSERT_LE(r.virt + kernel_size, vorix::kernel_virtual_area);
    }
    // Checks both directions at once; the assertion in the loop merely names the first wrong
    // address sooner.
    EXPECT_EQ(chosen, valid);
    EXPECT_EQ(vorix::placement.total_slots, valid.size());
  }

  std::string serial() const { return ports_.bytes_written(com1); }

  fake::Cpu cpu_;
  fake::PagingCpu paging_;
  fake::Ports ports_;
  vorix::boot_parameter_page* page_ = nullptr;
  std::vector<uint8_t> rsdp_, xsdt_, srat_;
};

// ---- the brute-force comparison ------------------------------------------------

TEST_F(VorixPlacement, EveryChosenSlotIsValidAndEveryValidSlotIsChosen) {
  using vorix::e820_range;
  struct case_t {
    const char* name;
    machine m;
    // Written out by hand rather than parsed from the command line, so that a parsing mistake
    // cannot hide in the oracle too.
    std::vector<range> extra_avoid;  // "memmap" regions
    uint64_t limit;                  // 0: the paging limit
  };
  // Some borders are deliberate. The first two SRAT ranges touch at 1 GiB + 64 MiB: the last slot
  // of the first starts at 1 GiB, and the second adds (100 - 64) / 2 + 1 = 19. In the options case
  // the '@' region reserves nothing and so has no entry among the regions to avoid. The 5-level
  // region begins 100 MiB below 64 TiB, so most of its slots need the higher limit.
  const std::vector<case_t> cases = {
      {"e820: usable below and above 4 GiB, the records and an initrd in RAM",
       {.e820 = {{0, 0x9f000, 1}, {0x100000, 512 * MiB - 0x100000, 1}, {512 * MiB, 16 * MiB, 2},
                 {528 * MiB, 240 * MiB, 1}, {4 * GiB, 200 * MiB, 1}, {5 * GiB, 100 * MiB, 3}},
        .cmdline = "root=/dev/vda console=ttyS0",
        .initrd = {600 * MiB + 0x1234, 30 * MiB}},
       {},
       0},
      {"setup data: plain and indirect records split the RAM, a self-typed indirect one does not",
       {.e820 = {{0x100000, 1 * GiB - 0x100000, 1}},
        .setup = {{0, vorix::setup_data_pci_rom, 0x200},
                  {0x400000, vorix::setup_data_indirect, 24, vorix::setup_data_e820_extension, 700 * MiB, 3 * MiB},
                  {0x800000, vorix::setup_data_indirect, 24, vorix::setup_data_indirect, 400 * MiB, 3 * MiB}}},
       {},
       0},
      {"options: memmap regions (one at 0) and mem= as a limit",
       {.e820 = {{0x100000, 3 * GiB - 0x100000, 1}, {4 * GiB, 2 * GiB, 1}},
        .cmdline = "quiet memmap=512M$0 memmap=100M#0x60000000,200M!0x90000000 mem=5G memmap=1M@0x20000000"},
       {{0, 512 * MiB}, {0x60000000, 100 * MiB}, {0x90000000, 200 * MiB}},
       5 * GiB},
      {"EFI map without more-reliable memory: conventional and unaccepted, soft-reserved left out",
       {.efi = {{EfiConventionalMemory, 0x100000, (512 * MiB - 0x100000) / 4096, 0},
                {EfiLoaderData, 512 * MiB, 64 * MiB / 4096, 0},
                {EfiConventionalMemory, 576 * MiB, 128 * MiB / 4096, EFI_MEMORY_SP},
                {EfiUnacceptedMemoryType, 4 * GiB, 300 * MiB / 4096, 0},
                {EfiBootServicesData, 5 * GiB, 64 * MiB / 4096, 0}}},
       {},
       0},
      {"EFI map with more-reliable memory: only that",
       {.efi = {{EfiConventionalMemory, 0x100000, (1 * GiB - 0x100000) / 4096, 0},
                {EfiConventionalMemory, 1 * GiB, 256 * MiB / 4096, EFI_MEMORY_MORE_RELIABLE},
                {EfiUnacceptedMemoryType, 2 * GiB, 200 * MiB / 4096, EFI_MEMORY_MORE_RELIABLE},
                {EfiConventionalMemory, 3 * GiB, 256 * MiB / 4096, EFI_MEMORY_MORE_RELIABLE | EFI_MEMORY_SP},
                {EfiRuntimeServicesData, 4 * GiB, 256 * MiB / 4096, EFI_MEMORY_MORE_RELIABLE}}},
       {},
       0},
      {"SRAT: only memory that is not hot-pluggable, each slot inside one range",
       {.e820 = {{0x100000, 2 * GiB - 0x100000, 1}, {4 * GiB, 4 * GiB, 1}},
        .immovable = {{0, 1 * GiB + 64 * MiB}, {1 * GiB + 64 * MiB, 100 * MiB}, {4 * GiB, 256 * MiB}},
        .hot_pluggable = {{5 * GiB, 3 * GiB}}},
       {},
       0},
      {"5-level paging: RAM above 64 TiB is reachable",
       {.e820 = {{0x100000, 300 * MiB, 1}, {(1ull << 46) - 100 * MiB, 400 * MiB, 1}}, .five_level = true},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.m);
    expectation e = records_of(c.m);
    e.avoid.insert(e.avoid.end(), c.extra_avoid.begin(), c.extra_avoid.end());
    if (c.limit) e.limit = c.limit;
    std::vector<range> usable = usable_e820(c.m);
    if (!c.m.efi.empty()) {
      // An EFI map takes the place of the e820 table as the source of usable memory.
      usable.clear();
      bool reliable = false;
      // Needs a pass of its own: one more-reliable descriptor late in the map disqualifies
      // ordinary ones that come before it.
      for (const auto& d : c.m.efi) reliable |= (d.attributes & EFI_MEMORY_MORE_RELIABLE) != 0;
      for (const auto& d : c.m.efi) {
        if (d.type != EfiConventionalMemory && d.type != EfiUnacceptedMemoryType) continue;
        if (d.attributes & EFI_MEMORY_SP) continue;
        if (reliable && !(d.attributes & EFI_MEMORY_MORE_RELIABLE)) continue;
        usable.push_back({d.start, d.pages * 4096});
      }
    }
    expect_choices_match(oracle(usable, c.m.immovable, e));
    EXPECT_TRUE(page_->hdr.load_flags & VORIX_LOAD_FLAG_KASLR_APPLIED);
  }
}

// ---- options and their mended faults ------------------------------------------

TEST_F(VorixPlacement, NokaslrOrNoCommandLineChangesNothing) {
  for (const char* cmdline : {"quiet nokaslr", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(cmdline ? cmdline : "(none)");
    // The message is compared as the complete serial output, so the first round's text must be
    // gone.
    ports_.clear_log();
    load({.e820 = {{0x100000, 2 * GiB, 1}}, .cmdline = cmdline});
    const result r = choose(1, 2);
    EXPECT_EQ(r.physical, default_output);
    EXPECT_EQ(r.virt, vorix::kernel_link_base);
    EXPECT_FALSE(page_->hdr.load_flags & VORIX_LOAD_FLAG_KASLR_APPLIED);
    EXPECT_EQ(serial(), "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
  }
}

TEST_F(VorixPlacement, MemmapRegionsLimitsAndOverflow) {
  struct case_t {
    const char* cmdline;
    uint32_t regions;
    bool overflow;
    uint64_t limit;
  };
  // Four regions can be stored. A bare size is a limit, as in "1G$0x100000000,2G", which gives one
  // region and 2 GiB, and the smaller of several limits wins. "mem=0" and "--" stop the parsing,
  // so the memmap after them is not counted, while "mem=nopentium" lets it go on.
  const case_t cases[] = {
      {"memmap=1G$0x100000000,2G", 1, false, 2 * GiB},
      // A reservation at 0 is a reservation, not a limit of its size.
      {"memmap=64M$0", 1, false, 1ull << 46},
      {"memmap=64M#0 memmap=64M!0", 2, false, 1ull << 46},
      {"memmap=3G", 0, false, 3 * GiB},
      {"memmap=3G@0x100000000", 0, false, 1ull << 46},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G", 4, false, 1ull << 46},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", 4, true, 1ull << 46},
      // The fifth region in a word of its own turns randomization off too.
      {"memmap=1M$1G memmap=1M$2G memmap=1M$3G memmap=1M$4G memmap=1M$5G", 4, true, 1ull << 46},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=exactmap", 4, true, 1ull << 46},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G, memmap= memmap", 4, false, 1ull << 46},
      {"memmap=1M$1G,1M$2G,1M$3G exactmap memmap=1M$4G", 4, false, 1ull << 46},
      {"memmap=1M$1G,exactmap,1M$2G", 1, false, 1ull << 46},
      {"memmap memmap= memmap=1M$1G", 1, false, 1ull << 46},
      {"mem=4G memmap=6G", 0, false, 4 * GiB},
      {"mem=0 memmap=1M$1G", 0, false, 1ull << 46},
      {"mem=nopentium memmap=1M$1G", 1, false, 1ull << 46},
      {"-- memmap=1M$1G mem=1G", 0, false, 1ull << 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    load({.e820 = {{0x100000, 8 * GiB, 1}}, .cmdline = c.cmdline});
    const result r = choose(7, 7);
    EXPECT_EQ(vorix::placement.memmap_region_count, c.regions);
    EXPECT_EQ(vorix::placement.memmap_overflow, c.overflow);
    EXPECT_EQ(vorix::placement.placement_limit, c.limit);
    // With a region that could not be recorded, a random slot might land in reserved memory, so
    // the physical address stays put.
    if (c.overflow) EXPECT_EQ(r.physical, default_output);
    // The temporary copy of the command line must be released on the overflow path as well.
    EXPECT_EQ(vorix::boot_heap_allocations, 0);
  }
}

TEST_F(VorixPlacement, MemmapAtZeroKeepsTheKernelAboveIt) {
  load({.e820 = {{0x100000, 2 * GiB, 1}}, .cmdline = "memmap=1G$0"});
  std::mt19937_64 random(1);
  // The RAM ends 1 MiB above 2 GiB, so slots remain above the reservation and the draws do not
  // fall back to the default output.
  for (int i = 0; i < 500; i++) EXPECT_GE(choose(random(), random()).physical, 1 * GiB);
}

TEST_F(VorixPlacement, MemmapLimitTooLowForTheKernelFails) {
  // Room between the minimum (32 MiB) and 64 MiB + 30 MiB is too small.
  load({.e820 = {{0x100000, 8 * GiB, 1}}, .cmdline = "memmap=1G$0x100000000,94M"});
  // The limit leaves 94 - 32 = 62 MiB for a 64 MiB kernel.
  const result r = choose(3, 0);
  EXPECT_EQ(r.physical, default_output);
  EXPECT_NE(serial().find("Physical KASLR disabled: no suitable memory region!"), std::string::npos);
  // The virtual draw still runs.
  EXPECT_EQ(r.virt % slot, 0u);
  EXPECT_LE(r.virt + kernel_size, vorix::kernel_virtual_area);
}

TEST_F(VorixPlacement, OneGigabytePagesStayWhole) {
  struct case_t {
    const char* cmdline;
    uint64_t lowest;  // lowest slot that can be chosen
  };
  // The huge pages are set aside from the bottom of the RAM, which starts at 1 GiB: two of them
  // move the lowest slot to 3 GiB. A count applies only if the 1G size was named before it, hence
  // 1 GiB in the second row.
  const case_t cases[] = {
      {"hugepagesz=1G hugepages=2", 3 * GiB},
      {"hugepages=2 hugepagesz=1G", 1 * GiB},
      {"hugepagesz=2M hugepages=2", 1 * GiB},
      {"hugepagesz=1G hugepages=0x1", 2 * GiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    load({.e820 = {{1 * GiB, 4 * GiB, 1}}, .cmdline = c.cmdline});
    std::set<uint64_t> chosen;
    std::mt19937_64 random(2);
    // At most (4096 - 64) / 2 + 1 = 2017 slots exist, so this is about 20 draws for each, enough
    // to hit both the lowest and the highest.
    for (int i = 0; i < 40000; i++) chosen.insert(choose(random(), random()).physical);
    EXPECT_EQ(*chosen.begin(), c.lowest);
    EXPECT_EQ(*chosen.rbegin(), 5 * GiB - kernel_size);
    // For the first row (2048 - 64) / 2 + 1 = 993.
    EXPECT_EQ(vorix::placement.total_slots, (5 * GiB - kernel_size - c.lowest) / slot + 1);
  }
}

TEST_F(VorixPlacement, RepeatedHugepageSizeIsWarnedAbout) {
  load({.e820 = {{1 * GiB, 4 * GiB, 1}}, .cmdline = "hugepagesz=1G hugepagesz=1G"});
  choose(0, 0);
  EXPECT_NE(serial().find("Repeatedly set hugeTLB page size of 1G!"), std::string::npos);
}

// ---- malformed inputs ------------------------------------------------------------

TEST_F(VorixPlacement, SetupDataCycleEndsTheWalk) {
  machine m{.e820 = {{0x100000, 1 * GiB, 1}}};
  // load() ends the chain with a zero link, so the loop back to the first record has to be made
  // afterwards.
  m.setup = {{0, vorix::setup_data_pci_rom, 0x100}, {0x100000, vorix::setup_data_pci_rom, 0x100}};
  load(m);
  // The second record points back at the first.
  fake::LowMemory::as<vorix::setup_data_record>(setup_data_address + 0x100000)->next = setup_data_address;
  std::set<uint64_t> chosen;
  std::mt19937_64 random(3);
  // Each call walks the cyclic chain again; a walk that did not stop would hang the test here.
  for (int i = 0; i < 200; i++) chosen.insert(choose(random(), random()).physical);
  for (uint64_t s : chosen) {
    // 0x110 is the 16-byte header plus 0x100 of data. Both records must still be avoided although
    // the walk is cut short.
    EXPECT_FALSE(s < setup_data_address + 0x110 && s + kernel_size > setup_data_address);
    EXPECT_FALSE(s < setup_data_address + 0x100110 && s + kernel_size > setup_data_address + 0x100000);
  }
}

TEST_F(VorixPlacement, UnreadableEfiMapsGiveNoMemory) {
  // All are smaller than the 40-byte descriptor, and zero would also never advance through the
  // map.
  for (uint32_t descriptor_size : {0u, 8u, 39u}) {
    SCOPED_TRACE(descriptor_size);
    ports_.clear_log();
    load({.efi = {{EfiConventionalMemory, 0x100000, 2 * GiB / 4096, 0}}});
    // Overrides the 48 that load() has just written, so it must come after it.
    page_->efi_info.descriptor_size = descriptor_size;
    EXPECT_EQ(choose(5, 5).physical, default_output);
    EXPECT_EQ(vorix::placement.total_slots, 0u);
    EXPECT_NE(serial().find("Physical KASLR disabled"), std::string::npos);
  }
}

TEST_F(VorixPlacement, E820CountBeyondThePageTableIsCut) {
  load({.e820 = {{0x100000, 200 * MiB, 1}}});
  // Entry 130 would lie in the page's disk records.
  page_->e820_count = 200;
  vorix::e820_range beyond{4 * GiB, 4 * GiB, 1};
  std::memcpy(reinterpret_cast<uint8_t*>(page_) + VORIX_BP_E820_RANGES + 130 * sizeof(beyond), &beyond,
              sizeof(beyond));
  std::mt19937_64 random(4);
  // The region at 4 GiB would offer 2017 slots against 21 in the real one, so reading the extra
  // entry would show within a few draws.
  for (int i = 0; i < 100; i++) EXPECT_LT(choose(random(), random()).physical, 4 * GiB);
}

TEST_F(VorixPlacement, FullSlotTableCountsOnlyStoredAreas) {
  // 150 separate regions of 80 MiB: only the first 100 are stored, and only
  // their slots are counted, so every draw lands in a stored area.
  machine m;
  // Starting at 2 GiB keeps the regions clear of the running image and the low window, so none is
  // split and each yields exactly 9 slots.
  for (int i = 0; i < 150; i++)
    m.efi.push_back({EfiConventionalMemory, (2 + uint64_t(i)) * GiB, 80 * MiB / 4096, 0});
  load(m);
  std::mt19937_64 random(5);
  for (int i = 0; i < 2000; i++) {
    const uint64_t s = choose(random(), random()).physical;
    ASSERT_GE(s, 2 * GiB);
    ASSERT_LT(s, 102 * GiB);
    // Regions start on whole GiB, so the remainder is the slot's offset, at most 16 MiB.
    ASSERT_LE(s % GiB + kernel_size, 80 * MiB);
  }
  // The 100 stored regions hold 900 slots. Counting those of the other 50 would let a draw point
  // past the end of the table.
  EXPECT_EQ(vorix::placement.slot_region_count, vorix::max_slot_regions);
  EXPECT_EQ(vorix::placement.total_slots, 100u * ((80 - 64) / 2 + 1));
}

TEST_F(VorixPlacement, BootParameterPageSplitsItsRegion) {
  // RAM [128 MiB, 512 MiB) with the page at 256 MiB: areas below and above.
  load({.e820 = {{128 * MiB, 384 * MiB, 1}}});
  choose(0, 0);
  ASSERT_EQ(vorix::placement.slot_region_count, 2u);
  EXPECT_EQ(vorix::placement.slot_regions[0].address, 128 * MiB);
  // Below the page there are 256 - 128 = 128 MiB, which makes 33 slots.
  EXPECT_EQ(vorix::placement.slot_regions[0].slot_count, (128 - 64) / 2 + 1);
  // The page ends 4 KiB above 256 MiB, and the next aligned address is 258 MiB. The 254 MiB left
  // from there give 96 slots.
  EXPECT_EQ(vorix::placement.slot_regions[1].address, 258 * MiB);
  EXPECT_EQ(vorix::placement.slot_regions[1].slot_count, (254 - 64) / 2 + 1);
}

TEST_F(VorixPlacement, VirtualOffsetsCoverTheKernelArea) {
  load({.e820 = {{0x100000, 1 * GiB, 1}}});
  std::set<uint64_t> offsets;
  std::mt19937_64 random(6);
  uint64_t virt = 0;
  for (int i = 0; i < 20000; i++) {
    // Assigning replaces the whole queue, so nothing is left over from the previous round.
    cpu_.rdrand_results = {random(), random()};
    uint64_t output = default_output;
    // Called directly because the image size differs from choose()'s: 0x4400000 is 68 MiB.
    vorix::choose_load_addresses(payload_address, 0, &output, 0x4400000, &virt);
    offsets.insert(virt);
  }
  // From 16 MiB up to 1024 - 68 = 956 MiB, which is 0x3bc00000, in steps of 2 MiB: 940 / 2 + 1 =
  // 471 offsets.
  EXPECT_EQ(offsets.size(), 471u);
  EXPECT_EQ(*offsets.begin(), 16 * MiB);
  EXPECT_EQ(*offsets.rbegin(), 0x3bc00000u);
}

TEST_F(VorixPlacement, CommandLineCopyWithoutHeapRoomHalts) {
  fake::HaltTrap halt;
  load({.e820 = {{0x100000, 1 * GiB, 1}}, .cmdline = "quiet"});
  // Four bytes cannot hold "quiet" and its terminator, so copying the command line fails. SetUp
  // restores the full heap for the next test.
  vorix::boot_heap_end = vorix::boot_heap_start + 4;
  // HaltTrap turns the endless halt into an exception, which is how the test gets control back.
  EXPECT_THROW(choose(0, 0), fake::processor_halted);
  EXPECT_NE(serial().find("Failed to allocate space for tmp_cmdline"), std::string::npos);
}

}  // namespace

namespace {

// Soft-reserved memory is left out while the soft-reserve query says it is
// honoured (always on this road; the EFI stub's "efi=nosoftreserve" turns
// it off for the shared query).
TEST_F(VorixPlacement, SoftReservedMemoryFollowsTheSharedQuery) {
  for (uint8_t no_soft_reserve : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(no_soft_reserve));
    // A global outside the boot parameter page, which load() does not reset; it is put back to
    // zero after the loop so that later tests see soft-reserved memory left out.
    vorix::no_soft_reserve_option = no_soft_reserve;
    load({.efi = {{EfiConventionalMemory, 1 * GiB, 256 * MiB / 4096, EFI_MEMORY_SP}}});
    choose(0, 0);
    // The map has no other memory: either all of the 256 MiB counts, giving 97 slots, or none
    // does.
    EXPECT_EQ(vorix::placement.total_slots, no_soft_reserve ? (256 - 64) / 2 + 1 : 0u);
  }
  vorix::no_soft_reserve_option = 0;
}

}  // namespace
