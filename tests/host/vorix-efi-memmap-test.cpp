// The EFI stub's memory services against the fake firmware: configuration
// table lookup, the memory map snapshot, page allocation below a limit and
// the randomized slot allocator, over synthetic memory maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "vorix-efi-firmware-32.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/memory-map.h"

namespace {

using fake::Firmware;
using vorix::memory_map_record;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
// As an upper bound this means no limit at all. Limits here are inclusive last bytes, so 2^64 - 1
// covers the whole address space.
constexpr uint64_t all_ones = ~uint64_t(0);

// Takes a length in bytes and stores pages, rounding down: 640 KiB becomes 160 pages, while a tail
// shorter than 4 KiB would be lost. The two zeros are the padding after the 32-bit type and the
// virtual address.
EFI_MEMORY_DESCRIPTOR descriptor(UINT32 type, uint64_t start, uint64_t bytes, uint64_t attributes = 0) {
  return {type, 0, start, 0, bytes / EFI_PAGE_SIZE, attributes};
}

EFI_MEMORY_DESCRIPTOR conventional(uint64_t start, uint64_t bytes, uint64_t attributes = 0) {
  return descriptor(EfiConventionalMemory, start, bytes, attributes);
}

// The stride is how far apart the fake lays out the descriptors, independent of the structure's
// own 40 bytes. The default of 48 leaves 8 bytes between entries, so code that steps by sizeof
// goes wrong even in tests that don't vary the stride.
Firmware::memory_map map_of(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors, UINTN stride = 48, UINTN key = 0x1000) {
  Firmware::memory_map m;
  m.descriptors = std::move(descriptors);
  m.descriptor_size = stride;
  m.map_key = key;
  return m;
}

// Put in place of the boot services' own entry to make the installation fail. It records nothing,
// so the table list stays as it was.
EFI_STATUS EFIAPI refuse_configuration_table(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

// Googletest builds a new fixture for each test, so call counts, injected failures and replaced
// services in the fake firmware do not carry over. The stub's own state is global, though, and has
// to be pointed at this fake before a test and reset after it.
class VorixEfiMemmap : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    vorix::no_soft_reserve_option = 0;
  }
  void TearDown() override {
    // Runs before the fw member is destroyed, so the global never outlives the system table it
    // points to.
    vorix::firmware_system_table = nullptr;
    vorix::no_soft_reserve_option = 0;
  }

  // An address in the fake's physical memory, where AllocateAddress can
  // succeed. The slot arithmetic below assumes it is 2 MiB aligned.
  uint64_t arena(uint64_t offset) const {
    // A googletest ASSERT can only be used in a function returning void, so a misaligned base is
    // reported as a failure here and the test still runs on.
    EXPECT_EQ(Firmware::memory_base() % (2 * MiB), 0u) << "the fake's memory is not 2 MiB aligned on this host";
    return Firmware::memory_base() + offset;
  }

  // Counts the attempts at a chosen slot, refused ones included, since the start of the test. The
  // other AllocatePages types are left out.
  size_t allocate_address_calls() const {
    size_t n = 0;
    for (auto& c : fw.allocate_pages_calls()) n += c.type == AllocateAddress;
    return n;
  }

  // The placement as the main flow asks for it, with the given bounds.
  EFI_STATUS place(uint64_t size, uint32_t random, uint64_t lowest, uint64_t* address, uint64_t highest = all_ones,
                   uint64_t alignment = 2 * MiB) {
    // Fixes the memory type to EfiLoaderCode and moves the bounds behind the values that vary. The
    // random number is 32 bits wide and is scaled to the number of slots, so 0 gives the first
    // slot and 0xffffffff the last.
    return vorix::alloc_at_random_slot(size, alignment, address, random, EfiLoaderCode, lowest, highest);
  }

  Firmware fw;
};

// ---- configuration tables ----------------------------------------------------

TEST_F(VorixEfiMemmap, LookupConfigTableFindsTheEntryOfTheGuidOrZero) {
  constexpr EFI_GUID a = efi_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9");
  constexpr EFI_GUID b = efi_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");
  constexpr EFI_GUID missing = efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
  EXPECT_EQ(vorix::lookup_config_table(a), 0u) << "no tables at all";

  int table_a = 0, table_b = 0;
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&a, &table_a), EFI_SUCCESS);
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&b, &table_b), EFI_SUCCESS);
  EXPECT_EQ(vorix::lookup_config_table(a), uint64_t(uintptr_t(&table_a)));
  EXPECT_EQ(vorix::lookup_config_table(b), uint64_t(uintptr_t(&table_b)));
  EXPECT_EQ(vorix::lookup_config_table(missing), 0u);

  // The two-halves form is the same GUID's 16 bytes.
  uint64_t halves[2];
  // Copying the bytes keeps the GUID's memory order: halves[0] holds its first 8 bytes and
  // halves[1] the last 8, with no pointer cast between unrelated types.
  memcpy(halves, &b, 16);
  EXPECT_EQ(vorix::lookup_config_table(halves[0], halves[1]), uint64_t(uintptr_t(&table_b)));
}

TEST_F(VorixEfiMemmap, LookupConfigTableReads32BitEntries) {
  vorix_test::Firmware32 fw32(fw);
  if (!fw32.usable()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  constexpr EFI_GUID a = efi_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9");
  constexpr EFI_GUID b = efi_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");
  fw32.add_config_table(a, 0x1234);
  fw32.add_config_table(b, 0x89abcdef);
  // 20-byte entries with a 32-bit vendor table: the second entry is only
  // found at the right stride.
  EXPECT_EQ(vorix::lookup_config_table(a), 0x1234u);
  // This value has its top bit set, so a sign-extending conversion of the 32-bit table address
  // would give 0xffffffff89abcdef and fail here.
  EXPECT_EQ(vorix::lookup_config_table(b), 0x89abcdefu);
  EXPECT_EQ(vorix::lookup_config_table(efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4")), 0u);
  EXPECT_TRUE(fw32.calls().empty()) << "the lookup reads tables, it calls nothing";
}

// ---- the memory map snapshot ----------------------------------------------------

TEST_F(VorixEfiMemmap, SnapshotHoldsTheMapAtTheFirmwaresStride) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = {
      descriptor(EfiBootServicesCode, 0, 640 * KiB, EFI_MEMORY_WB),
      conventional(1 * MiB, 255 * MiB, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE),
      descriptor(EfiACPIReclaimMemory, 256 * MiB, 64 * KiB),
      descriptor(EfiRuntimeServicesData, 257 * MiB, 2 * MiB, EFI_MEMORY_RUNTIME),
  };
  // The structure's own size, the usual 48, and strides that a reader
  // stepping by the structure's size would misread.
  for (UINTN stride : {UINTN(40), UINTN(48), UINTN(56), UINTN(100)}) {
    SCOPED_TRACE("descriptor size " + std::to_string(stride));
    // The map key differs for each stride, so a record still holding an earlier round's values
    // would not pass.
    Firmware::memory_map m = map_of(descriptors, stride, 0x5eed0000 + stride);
    m.descriptor_version = 7;
    fw.set_memory_map(m);

    memory_map_record* record = nullptr;
    ASSERT_EQ(vorix::snapshot_memory_map(&record, false), EFI_SUCCESS);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->descriptor_size, stride);
    EXPECT_EQ(record->descriptor_version, 7u);
    EXPECT_EQ(record->map_key, 0x5eed0000 + stride);
    EXPECT_EQ(record->map_size, descriptors.size() * stride);
    // The buffer has room for 32 descriptors more than the probe reported, at the firmware's
    // stride: with 4 descriptors of 48 bytes, map_size is 192 and buffer_size is 36 x 48 = 1728.
    EXPECT_EQ(record->buffer_size, (descriptors.size() + 32) * stride);
    auto pool = fw.pool_allocation(record);
    ASSERT_TRUE(pool);
    // The pool block is the descriptor buffer plus 0x28 bytes: 40 + 1728 = 1768 at a stride of 48.
    // Its type is EfiLoaderData because the record is private; an installed one is
    // EfiACPIReclaimMemory, as the next test shows.
    EXPECT_EQ(pool->size, 0x28 + record->buffer_size);
    EXPECT_EQ(pool->type, EfiLoaderData);
    for (size_t i = 0; i < descriptors.size(); i++) {
      // The descriptor comes back by value. At a stride of 100, entry 1 starts at byte 100, where
      // its 64-bit fields are not 8-byte aligned, so a plain pointer into the buffer would not do.
      const EFI_MEMORY_DESCRIPTOR d = vorix::read_descriptor(record->descriptors, stride, i);
      EXPECT_EQ(d.Type, descriptors[i].Type) << i;
      EXPECT_EQ(d.PhysicalStart, descriptors[i].PhysicalStart) << i;
      EXPECT_EQ(d.NumberOfPages, descriptors[i].NumberOfPages) << i;
      EXPECT_EQ(d.Attribute, descriptors[i].Attribute) << i;
    }
    EXPECT_EQ(vorix::efi_free_pool(record), EFI_SUCCESS);
  }
}

TEST_F(VorixEfiMemmap, InstalledSnapshotIsAConfigTableBeforeTheMapIsRead) {
  fw.set_memory_map(map_of({conventional(0, 64 * MiB)}));
  memory_map_record* record = nullptr;
  ASSERT_EQ(vorix::snapshot_memory_map(&record, true), EFI_SUCCESS);
  EXPECT_EQ(fw.configuration_table(vorix::memory_map_table_guid), record);
  EXPECT_EQ(fw.pool_allocation(record)->type, EfiACPIReclaimMemory);
  // The first GetMemoryMap is the probe for the size, the second the real read. Allocating the
  // pool and installing the table can both change the memory map, so they must come before the
  // read; otherwise the record and its map_key could already be out of date.
  EXPECT_EQ(fw.calls(),
            (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable", "GetMemoryMap"}));
  // A null table removes the entry. This is done before the record is freed, so the configuration
  // table never points to freed memory, and after the trace was compared, because these calls
  // would be added to it.
  EXPECT_EQ(fw.boot_services()->InstallConfigurationTable(&vorix::memory_map_table_guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(vorix::efi_free_pool(record), EFI_SUCCESS);
}

TEST_F(VorixEfiMemmap, SnapshotRefusesAProbeThatAsksForNoBuffer) {
  // An empty map: the probe with no room already succeeds.
  fw.set_memory_map(map_of({}));
  // The snapshot expects the probe to end in EFI_BUFFER_TOO_SMALL. Success with an empty map
  // leaves it no size to work with and becomes EFI_LOAD_ERROR.
  memory_map_record* record = nullptr;
  EXPECT_EQ(vorix::snapshot_memory_map(&record, false), EFI_LOAD_ERROR);

  // A probe that fails outright.
  fw.set_memory_map(map_of({conventional(0, 64 * MiB)}));
  // The 0 is counted from this point, not from the start of the test: the next call fails, even
  // though the empty map above was already probed. The firmware's EFI_DEVICE_ERROR does not reach
  // the caller, who sees EFI_LOAD_ERROR.
  fw.fail_get_memory_map(0, EFI_DEVICE_ERROR);
  EXPECT_EQ(vorix::snapshot_memory_map(&record, true), EFI_LOAD_ERROR);

  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_EQ(fw.configuration_table(vorix::memory_map_table_guid), nullptr);
}

TEST_F(VorixEfiMemmap, SnapshotRefusesADescriptorSizeSmallerThanADescriptor) {
  struct bad_size {
    UINTN descriptor_size;
    UINTN map_size;  // what the firmware reports alongside
  };
  // A size of 0 would divide by zero, smaller ones would read descriptors
  // that overlap.
  for (const bad_size& c : {bad_size{0, 480}, bad_size{8, 80}, bad_size{39, 390}}) {
    SCOPED_TRACE("descriptor size " + std::to_string(c.descriptor_size));
    Firmware::memory_map m =
        map_of(std::vector<EFI_MEMORY_DESCRIPTOR>(10, conventional(0, 4 * MiB)), c.descriptor_size);
    m.map_size = c.map_size;
    fw.set_memory_map(m);
    const size_t calls_before = fw.get_memory_map_calls();
    memory_map_record* record = nullptr;
    EXPECT_EQ(vorix::snapshot_memory_map(&record, true), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.get_memory_map_calls(), calls_before + 1) << "refused at the probe";
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
    EXPECT_EQ(fw.configuration_table(vorix::memory_map_table_guid), nullptr);
  }
}

TEST_F(VorixEfiMemmap, SnapshotRefusesADescriptorSizeThatShrinksOnTheRead) {
  fw.set_memory_map(map_of({conventional(0, 64 * MiB), conventional(64 * MiB, 64 * MiB)}));
  // The probe sees two descriptors at stride 48, the read one at stride 16. The buffer of (2 + 32)
  // x 48 = 1632 bytes is large enough for that, so the refusal comes from checking the descriptor
  // size again after the read. By then the record is allocated and installed, and both steps must
  // be undone.
  fw.change_memory_map_after(1, map_of({conventional(0, 64 * MiB)}, 16));
  memory_map_record* record = nullptr;
  EXPECT_EQ(vorix::snapshot_memory_map(&record, true), EFI_LOAD_ERROR);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_EQ(fw.configuration_table(vorix::memory_map_table_guid), nullptr) << "entry withdrawn";
}

TEST_F(VorixEfiMemmap, SnapshotRefusesAMapSizeBeyondTheBufferItGaveTheFirmware) {
  // Faulty firmware that succeeds and reports more bytes than the record's
  // buffer holds: walking that size would read past the record.
  const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(5, conventional(0, 4 * MiB));
  const uint64_t buffer = (5 + 32) * 48;
  struct reported {
    UINTN size;
    EFI_STATUS status;
  };
  for (bool install : {false, true}) {
    for (const reported& r : {reported{buffer, EFI_SUCCESS}, reported{buffer + 1, EFI_LOAD_ERROR},
                              reported{UINTN(1) << 40, EFI_LOAD_ERROR}}) {
      SCOPED_TRACE((install ? "installed, " : "private, ") + std::to_string(r.size) + " bytes reported");
      Firmware::memory_map m = map_of(descriptors);
      m.reported_size = r.size;
      fw.set_memory_map(m);
      memory_map_record* record = nullptr;
      ASSERT_EQ(vorix::snapshot_memory_map(&record, install), r.status);
      if (r.status != EFI_SUCCESS) {
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(fw.live_pool_allocations(), 0u);
        EXPECT_EQ(fw.configuration_table(vorix::memory_map_table_guid), nullptr) << "entry withdrawn";
        continue;
      }
      EXPECT_EQ(record->map_size, buffer) << "a map that fills the buffer exactly is taken";
      if (install) fw.boot_services()->InstallConfigurationTable(&vorix::memory_map_table_guid, nullptr);
      vorix::efi_free_pool(record);
    }
  }

  // The randomized placement walks no such map either.
  Firmware::memory_map m = map_of({conventional(arena(16 * MiB), 64 * MiB)});
  m.reported_size = UINTN(1) << 40;
  fw.set_memory_map(m);
  uint64_t address = 0x1234;
  EXPECT_EQ(place(8 * MiB, 0, arena(0), &address), EFI_LOAD_ERROR);
  EXPECT_EQ(address, 0x1234u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(VorixEfiMemmap, SnapshotHasRoomFor32MoreDescriptorsThanProbed) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> probed(5, conventional(0, 4 * MiB));
  struct growth {
    size_t more;
    EFI_STATUS status;
  };
  for (bool install : {false, true}) {
    // The probe finds 5 descriptors, so the buffer holds 37 x 48 = 1776 bytes. 32 more fill it
    // exactly; 33 more need 38 x 48 = 1824 bytes, and the read's EFI_BUFFER_TOO_SMALL is returned
    // without another attempt.
    for (const growth& g : {growth{32, EFI_SUCCESS}, growth{33, EFI_BUFFER_TOO_SMALL}}) {
      SCOPED_TRACE((install ? "installed, " : "private, ") + std::to_string(g.more) + " more");
      fw.set_memory_map(map_of(probed));
      fw.change_memory_map_after(1, map_of(std::vector<EFI_MEMORY_DESCRIPTOR>(5 + g.more, conventional(0, 4 * MiB))));
      memory_map_record* record = nullptr;
      ASSERT_EQ(vorix::snapshot_memory_map(&record, install), g.status);
      if (g.status != EFI_SUCCESS) {
        EXPECT_EQ(fw.live_pool_allocations(), 0u);
        EXPECT_EQ(fw.configuration_table(vorix::memory_map_table_guid), nullptr);
        continue;
      }
      EXPECT_EQ(record->map_size, 37 * 48u);
      // An installed entry is withdrawn before its record is freed, and each round then starts
      // with no table and no live allocation.
      if (install) fw.boot_services()->InstallConfigurationTable(&vorix::memory_map_table_guid, nullptr);
      vorix::efi_free_pool(record);
    }
  }
}

TEST_F(VorixEfiMemmap, SnapshotPassesPoolAndTableFailuresOn) {
  fw.set_memory_map(map_of({conventional(0, 64 * MiB)}));
  memory_map_record* record = nullptr;
  fw.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vorix::snapshot_memory_map(&record, true), EFI_OUT_OF_RESOURCES);
  // Only the probe ran. With no buffer there is nothing to read the map into.
  EXPECT_EQ(fw.get_memory_map_calls(), 1u);

  fw.boot_services()->InstallConfigurationTable = refuse_configuration_table;
  fw.trace_calls();
  EXPECT_EQ(vorix::snapshot_memory_map(&record, true), EFI_OUT_OF_RESOURCES);
  // The count goes on from the failed run above: one probe from each of the two snapshots.
  EXPECT_EQ(fw.get_memory_map_calls(), 2u) << "the map is not read without the table entry";
  EXPECT_EQ(fw.live_pool_allocations(), 0u) << "the record is freed";
  EXPECT_EQ(record, nullptr);
}

// ---- pages below a limit ----------------------------------------------------------

TEST_F(VorixEfiMemmap, AllocPagesUnderAsksForWholePagesAtOrBelowTheLimit) {
  struct request {
    uint64_t size;
    uint64_t highest;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS limit;  // what AllocatePages is given
  };
  // The limit is the last byte of the last whole page: add 1, round down to 4 KiB, subtract 1.
  // 0x12345 gives 0x12000 - 1 = 0x11fff, while 0x12fff already ends a page and stays. For all ones
  // the addition wraps to 0 and the subtraction wraps back, so no limit remains no limit.
  const request requests[] = {
      {5000, 0x12345, 2, 0x11fff},  // a page that would end past 0x12345 is not wanted
      {4096, 0x12fff, 1, 0x12fff},   {1, 0x13000, 1, 0x12fff},
      {4097, all_ones, 2, all_ones}, {3 * MiB, 0xffffffff, 768, 0xffffffff},
  };
  for (const request& r : requests) {
    SCOPED_TRACE(r.size);
    uint64_t address = 0xdead;
    // The status is ignored because the fake may have no memory below such low limits; only the
    // arguments it was given are compared.
    vorix::alloc_pages_under(r.size, &address, r.highest);
    ASSERT_FALSE(fw.allocate_pages_calls().empty());
    const auto& call = fw.allocate_pages_calls().back();
    EXPECT_EQ(call.type, AllocateMaxAddress);
    EXPECT_EQ(call.memory_type, EfiLoaderData);
    EXPECT_EQ(call.pages, r.pages);
    EXPECT_EQ(call.address, r.limit);
    // If the allocation failed, address is still 0xdead and there is nothing to give back.
    if (fw.pages_allocated(address, r.pages)) vorix::release_pages(r.size, address);
  }
}

TEST_F(VorixEfiMemmap, AllocPagesUnderReturnsTheFirmwaresPages) {
  const uint64_t highest = Firmware::memory_base() + 16 * MiB - 1;
  uint64_t address = 0;
  ASSERT_EQ(vorix::alloc_pages_under(3 * EFI_PAGE_SIZE, &address, highest), EFI_SUCCESS);
  EXPECT_TRUE(fw.pages_allocated(address, 3));
  EXPECT_LE(address + 3 * EFI_PAGE_SIZE - 1, highest);
  vorix::release_pages(3 * EFI_PAGE_SIZE, address);
  EXPECT_FALSE(fw.pages_allocated(address, 1));

  fw.fail_allocate_pages(0, EFI_OUT_OF_RESOURCES);
  address = 0x1234;
  EXPECT_EQ(vorix::alloc_pages_under(EFI_PAGE_SIZE, &address, highest), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0x1234u) << "untouched on failure";
}

TEST_F(VorixEfiMemmap, AllocPagesUnderALimitBelowTheFirstPageFindsNothing) {
  // Rounding such a limit down to a page boundary would wrap around to the
  // whole address space.
  for (uint64_t highest : {uint64_t(0), uint64_t(0xffe)}) {
    // With 0xffe, adding 1 gives 0xfff, rounding down gives 0, and subtracting 1 gives all ones.
    // 0xfff would be the lowest limit with a whole page under it. The request has to be refused
    // before the firmware is called.
    uint64_t address = 0x1234;
    EXPECT_EQ(vorix::alloc_pages_under(EFI_PAGE_SIZE, &address, highest), EFI_NOT_FOUND) << highest;
    EXPECT_EQ(address, 0x1234u);
  }
  EXPECT_TRUE(fw.allocate_pages_calls().empty());
}

TEST_F(VorixEfiMemmap, AllocPagesUnderCapsTheLimitAt4GiBOn32BitFirmware) {
  vorix_test::Firmware32 fw32(fw);
  if (!fw32.usable()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  std::vector<uint64_t> limits;
  fw32.answer = [&](const vorix_test::Firmware32::call& c) -> uint32_t {
    EXPECT_EQ(c.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, AllocatePages)));
    // The address is an 8-byte value on 32-bit firmware too.
    auto* memory = vorix_test::Firmware32::stack_word<uint64_t>(c.words[3]);
    // The value is input and output at once: it holds the limit on entry and the allocated address
    // on return, so the limit must be saved before it is overwritten.
    limits.push_back(*memory);
    *memory = 0x7f000000;
    return 0;
  };
  uint64_t address = 0;
  ASSERT_EQ(vorix::alloc_pages_under(5000, &address, all_ones), EFI_SUCCESS);
  EXPECT_EQ(address, 0x7f000000u);
  ASSERT_EQ(vorix::alloc_pages_under(5000, &address, 0x12345), EFI_SUCCESS);
  // All ones is cut to 0xffffffff, the last byte a 32-bit address can reach, while a lower limit
  // is rounded to its page end as on 64-bit firmware.
  EXPECT_EQ(limits, (std::vector<uint64_t>{0xffffffff, 0x11fff}));
  ASSERT_EQ(fw32.calls().size(), 2u);
  EXPECT_EQ(fw32.calls()[0].words[0], uint32_t(AllocateMaxAddress));
  EXPECT_EQ(fw32.calls()[0].words[1], uint32_t(EfiLoaderData));
  EXPECT_EQ(fw32.calls()[0].words[2], 2u);
}

TEST_F(VorixEfiMemmap, ReleasePagesFreesWholePages) {
  struct release {
    uint64_t size;
    size_t free_calls;
    UINTN pages;
  };
  for (const release& r : {release{5000, 1, 2}, release{4096, 1, 1}, release{0, 0, 0}}) {
    SCOPED_TRACE(r.size);
    EFI_PHYSICAL_ADDRESS base = 0;
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &base), EFI_SUCCESS);
    const size_t before = fw.free_pages_calls().size();
    vorix::release_pages(r.size, base);
    ASSERT_EQ(fw.free_pages_calls().size(), before + r.free_calls);
    if (r.free_calls) {
      EXPECT_EQ(fw.free_pages_calls().back().address, base);
      EXPECT_EQ(fw.free_pages_calls().back().pages, r.pages);
    }
    // How much is left depends on the case: size 5000 freed both pages, 4096 only the first, and 0
    // none. Each page is therefore checked and freed separately.
    if (fw.pages_allocated(base, 1)) fw.boot_services()->FreePages(base, 1);
    if (fw.pages_allocated(base + EFI_PAGE_SIZE, 1)) fw.boot_services()->FreePages(base + EFI_PAGE_SIZE, 1);
  }
}

// ---- the randomized slot allocator -----------------------------------------------

// The random number that makes target t of total slots: the smallest r
// with (total x r) >> 32 = t.
uint32_t random_for(uint64_t t, uint64_t total) { return uint32_t(((t << 32) + total - 1) / total); }

TEST_F(VorixEfiMemmap, RandomSlotChoosesAmongTheAlignedPositionsOfADescriptor) {
  // Starts at 15 MiB, 64 MiB long; at least 16 MiB; a 56 MiB kernel:
  // slots at 16, 18, 20 and 22 MiB.
  const uint64_t kernel = 56 * MiB;
  for (UINTN stride : {UINTN(40), UINTN(48), UINTN(72)}) {
    SCOPED_TRACE("descriptor size " + std::to_string(stride));
    fw.set_memory_map(
        map_of({descriptor(EfiBootServicesData, arena(0), 15 * MiB), conventional(arena(15 * MiB), 64 * MiB),
                descriptor(EfiACPIMemoryNVS, arena(79 * MiB), 1 * MiB)},
               stride));
    struct pick {
      uint32_t random;
      uint64_t offset;
    };
    // The slot is (4 x random) >> 32, so each of the four gets a quarter of the 32-bit range:
    // 0x3fffffff x 4 is just under 2^32 and gives slot 0, 0x40000000 x 4 is exactly 2^32 and gives
    // slot 1. The range ends at 79 MiB, so the last start that fits 56 MiB is 22 MiB.
    for (const pick& p : {pick{0, 16 * MiB}, pick{0x3fffffff, 16 * MiB}, pick{0x40000000, 18 * MiB},
                          pick{0x80000000, 20 * MiB}, pick{0xc0000000, 22 * MiB}, pick{0xffffffff, 22 * MiB}}) {
      SCOPED_TRACE(p.random);
      uint64_t address = 0;
      ASSERT_EQ(place(kernel, p.random, arena(16 * MiB), &address), EFI_SUCCESS);
      EXPECT_EQ(address, arena(p.offset));
      const auto& call = fw.allocate_pages_calls().back();
      EXPECT_EQ(call.type, AllocateAddress);
      EXPECT_EQ(call.memory_type, EfiLoaderCode);
      EXPECT_EQ(call.pages, kernel / EFI_PAGE_SIZE);
      EXPECT_TRUE(fw.pages_allocated(address, kernel / EFI_PAGE_SIZE));
      // The picks overlap, so the pages must be free again before the next one asks for its fixed
      // address.
      vorix::release_pages(kernel, address);
    }
  }
}

TEST_F(VorixEfiMemmap, RandomSlotCountsSlotsAcrossDescriptorsInMapOrder) {
  // 3, 0, 5 and 2 slots of a 4 MiB kernel, in map order; the first
  // descriptor lies highest, so random 0 is not the lowest address.
  fw.set_memory_map(
      map_of({conventional(arena(128 * MiB), 8 * MiB), descriptor(EfiLoaderData, arena(100 * MiB), 8 * MiB),
              conventional(arena(16 * MiB), 12 * MiB), conventional(arena(64 * MiB), 6 * MiB)}));
  // Starts in MiB, 2 MiB apart. The first range runs from 128 to 136, so a 4 MiB kernel can start
  // at 128, 130 or 132. For slot 3 of 10, random_for gives 1288490189, and ten times that shifted
  // right by 32 is 3: the first slot of the range at 16 MiB.
  const uint64_t expected[10] = {128, 130, 132, 16, 18, 20, 22, 24, 64, 66};
  for (uint64_t t = 0; t < 10; t++) {
    SCOPED_TRACE("slot " + std::to_string(t));
    uint64_t address = 0;
    ASSERT_EQ(place(4 * MiB, random_for(t, 10), arena(0), &address), EFI_SUCCESS);
    EXPECT_EQ(address, arena(expected[t] * MiB));
    vorix::release_pages(4 * MiB, address);
  }
  uint64_t address = 0;
  ASSERT_EQ(place(4 * MiB, 0xffffffff, arena(0), &address), EFI_SUCCESS);
  EXPECT_EQ(address, arena(66 * MiB)) << "the largest random number takes the last slot";
  vorix::release_pages(4 * MiB, address);
}

TEST_F(VorixEfiMemmap, RandomSlotPrefersMoreReliableMemoryHoweverSmall) {
  // One slot of more-reliable memory between two large conventional ranges.
  fw.set_memory_map(map_of({conventional(arena(16 * MiB), 96 * MiB),
                            conventional(arena(112 * MiB), 4 * MiB, EFI_MEMORY_MORE_RELIABLE),
                            conventional(arena(116 * MiB), 128 * MiB)}));
  // If ordinary memory shared the draw, 0 would give 16 MiB and 0xffffffff would give 240 MiB. One
  // more-reliable slot is enough to take all other ranges out of the choice.
  for (uint32_t random : {0u, 1u, 0x7fffffffu, 0xfffffffeu, 0xffffffffu}) {
    uint64_t address = 0;
    ASSERT_EQ(place(4 * MiB, random, arena(0), &address), EFI_SUCCESS) << random;
    EXPECT_EQ(address, arena(112 * MiB)) << random;
    vorix::release_pages(4 * MiB, address);
  }
}

TEST_F(VorixEfiMemmap, RandomSlotSkipsDescriptorsThatHoldNoSlot) {
  struct case_ {
    const char* what;
    EFI_MEMORY_DESCRIPTOR d;
    uint64_t lowest;
    uint64_t highest;
  };
  const uint64_t kernel = 8 * MiB;
  // Each range misses by one condition. The misaligned one runs from 17 to 25.5 MiB, but from the
  // first aligned start, 18 MiB, the kernel would end at 26. The one ending at 6 MiB is shorter
  // than the kernel's 8, so subtracting the size from its end would wrap around. In the last case
  // the highest address is one byte short of the kernel's last byte at 16 MiB.
  const case_ cases[] = {
      {"shorter than the kernel", conventional(arena(16 * MiB), 6 * MiB), 0, all_ones},
      {"long enough only when misaligned", conventional(arena(17 * MiB), 8 * MiB + 512 * KiB), 0, all_ones},
      {"ends below the kernel's size", conventional(0, 6 * MiB), 0, all_ones},
      {"hot-pluggable", conventional(arena(16 * MiB), 64 * MiB, vorix::memory_hot_pluggable), 0, all_ones},
      {"soft-reserved", conventional(arena(16 * MiB), 64 * MiB, EFI_MEMORY_SP), 0, all_ones},
      {"not conventional", descriptor(EfiBootServicesData, arena(16 * MiB), 64 * MiB), 0, all_ones},
      {"no pages", conventional(arena(16 * MiB), 0), 0, all_ones},
      {"below the lowest address", conventional(arena(16 * MiB), 64 * MiB), arena(80 * MiB), all_ones},
      {"above the highest address", conventional(arena(16 * MiB), 64 * MiB), 0, arena(16 * MiB) + kernel - 2},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.what);
    fw.set_memory_map(map_of({c.d}));
    uint64_t address = 0x1234;
    EXPECT_EQ(place(kernel, 0x80000000, c.lowest, &address, c.highest), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
  }
  EXPECT_EQ(allocate_address_calls(), 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u) << "the private map is freed";
}

TEST_F(VorixEfiMemmap, RandomSlotTakesSoftReservedMemoryWithNoSoftReserve) {
  fw.set_memory_map(map_of({conventional(arena(16 * MiB), 64 * MiB, EFI_MEMORY_SP)}));
  vorix::no_soft_reserve_option = 1;
  uint64_t address = 0;
  ASSERT_EQ(place(8 * MiB, 0, arena(0), &address), EFI_SUCCESS);
  EXPECT_EQ(address, arena(16 * MiB));
  vorix::release_pages(8 * MiB, address);
}

TEST_F(VorixEfiMemmap, RandomSlotCutsRegionsAtTheHighestAddress) {
  fw.set_memory_map(map_of({conventional(arena(0), 128 * MiB)}));
  uint64_t address = 0;
  // The highest address is inclusive, hence the - 1. Starts from 0 to 48 MiB make 25 slots, and
  // the largest random number picks index 24, which is 48 MiB.
  ASSERT_EQ(place(16 * MiB, 0xffffffff, arena(0), &address, arena(64 * MiB) - 1), EFI_SUCCESS);
  EXPECT_EQ(address, arena(48 * MiB)) << "the last slot ends at the highest address";
  vorix::release_pages(16 * MiB, address);

  // The 32-bit firmware's bound: a range across 4 GiB yields slots below
  // 4 GiB only. (The fake has no memory there: the address asked for is
  // what counts, and the firmware's refusal comes back.)
  fw.set_memory_map(map_of({conventional(4 * GiB - 64 * MiB, 1 * GiB)}));
  address = 0;
  EXPECT_EQ(place(16 * MiB, 0xffffffff, 16 * MiB, &address, 0xffffffff), EFI_NOT_FOUND);
  EXPECT_EQ(fw.allocate_pages_calls().back().address, 4 * GiB - 16 * MiB);
  EXPECT_EQ(address, 0u);
}

TEST_F(VorixEfiMemmap, RandomSlotDefaultsLowestToTheAlignmentAndAlignmentToAPage) {
  fw.set_memory_map(map_of({conventional(0, 64 * MiB)}));
  uint64_t address = 0;
  // The range starts at address 0, yet that slot is not offered, so the kernel is never placed at
  // a null address. The results of both calls are ignored because only the requested address and
  // page count matter.
  place(4 * MiB, 0, 0, &address);
  EXPECT_EQ(fw.allocate_pages_calls().back().address, 2 * MiB) << "lowest 0 means the alignment";
  place(5000, 0, 0, &address, all_ones, 0);
  EXPECT_EQ(fw.allocate_pages_calls().back().address, EFI_PAGE_SIZE) << "alignment 0 means a page";
  EXPECT_EQ(fw.allocate_pages_calls().back().pages, 2u) << "the size rounded up to pages";
}

TEST_F(VorixEfiMemmap, RandomSlotReadsTheMapOnceAndAllocatesOnce) {
  fw.set_memory_map(map_of({conventional(arena(16 * MiB), 64 * MiB)}));
  uint64_t address = 0;
  ASSERT_EQ(place(8 * MiB, 0x12345678, arena(0), &address), EFI_SUCCESS);
  // The two GetMemoryMap calls belong to one snapshot, its probe and its read. The private map is
  // freed last, once the allocation has been tried. The trace is compared before the pages are
  // released, which would add a call to it.
  EXPECT_EQ(fw.calls(),
            (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "GetMemoryMap", "AllocatePages", "FreePool"}));
  vorix::release_pages(8 * MiB, address);
}

TEST_F(VorixEfiMemmap, RandomSlotFailures) {
  fw.set_memory_map(map_of({conventional(arena(16 * MiB), 64 * MiB)}));
  uint64_t address = 0x1234;

  // Nothing to ask the firmware for.
  EXPECT_EQ(place(0, 0, arena(0), &address), EFI_INVALID_PARAMETER);
  // 3 MiB is not a power of two. Like the size of 0 above, it is refused before the firmware is
  // called.
  EXPECT_EQ(place(8 * MiB, 0, arena(0), &address, all_ones, 3 * MiB), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.calls().empty());

  // The snapshot's failures come back unchanged.
  fw.fail_get_memory_map(0, EFI_DEVICE_ERROR);
  EXPECT_EQ(place(8 * MiB, 0, arena(0), &address), EFI_LOAD_ERROR);
  // Each injected failure applies to one call only: here the probe works again and the pool
  // allocation is what fails.
  fw.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(place(8 * MiB, 0, arena(0), &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocate_address_calls(), 0u);

  // A refused allocation at the chosen slot is not tried elsewhere.
  fw.fail_allocate_pages(0, EFI_NOT_FOUND);
  // The range has (64 - 8) / 2 + 1 = 29 slots, so others were available, but the firmware's status
  // goes straight back to the caller. The address stays as it was and the private map is still
  // freed.
  EXPECT_EQ(place(8 * MiB, 0, arena(0), &address), EFI_NOT_FOUND);
  EXPECT_EQ(allocate_address_calls(), 1u);
  EXPECT_EQ(address, 0x1234u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

}  // namespace
