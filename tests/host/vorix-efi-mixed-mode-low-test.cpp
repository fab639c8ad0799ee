// vorix's EFI stub on 32-bit firmware (mixed mode), against the fake
// firmware's 32-bit face behaving as 32-bit firmware: the whole road from
// the PE entry and from the handover entry to the kernel proper, with a
// memory map that reaches far above 4 GiB, and the per-call rules one by
// one. The face fails a test on every argument slot that reaches 4 GiB, so
// the code under test runs on a stack below 4 GiB, in a test binary linked
// low (the stub's globals below 4 GiB too).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake-cpu.h"
#include "fake-firmware-32.h"
#include "fake-firmware.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/decompress.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-stub-main.h"
#include "vorix/efi-stub/memory-map.h"
#include "vorix/efi-stub/platform.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/unaccepted-memory.h"
#include "vorix-efi-stub-run.h"

namespace {

using fake::Firmware;
using fake::Firmware32;
using vorix::boot_parameter_page;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;
constexpr uint64_t four_gib = 4 * GiB;

using vorix_stub_run::catch_exit;
using vorix_stub_run::outcome;

class VorixMixedMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vorix_stub_run::install_test_kernel(payload));
    cpu.set_cpuid(0, {1, 0, 0, 0});
    cpu.set_cpuid(1, {0, 0, 1u << 30, 1u << 4});
    for (int i = 0; i < 64; i++) cpu.rdrand_results.push_back(0x0123456789abcdefull * (i + 3));
    reset_stub_state();

    // The fake's physical memory below 4 GiB, and 60 GiB of conventional
    // memory from 4 GiB up that 32-bit firmware lists but cannot hand out.
    Firmware::memory_map map;
    map.descriptor_size = 48;
    map.descriptors = {
        {EfiReservedMemoryType, 0, 0x100000, 0, 0x100, 0},
        {EfiConventionalMemory, 0, base(), 0, 96 * MiB / EFI_PAGE_SIZE, 0},
        {EfiConventionalMemory, 0, four_gib, 0, 60 * GiB / EFI_PAGE_SIZE, 0},
    };
    fw.set_memory_map(map);
    fw.boot_services()->Exit = catch_exit;
  }

  void TearDown() override {
    vorix::host_kernel_payload = {};
    vorix::host_enter_kernel_proper = nullptr;
    reset_stub_state();
  }

  static void reset_stub_state() { vorix_stub_run::reset_stub_state(); }

  static uint64_t base() { return Firmware::memory_base(); }

  // Runs f on the face's low stack until it enters the kernel proper or
  // exits to the firmware.
  outcome run(Firmware32& fw32, const std::function<void()>& f) {
    outcome o;
    fw32.run_on_low_stack([&] { o = vorix_stub_run::run_to_the_end(f); });
    return o;
  }

  // Everything the kernel proper receives lies below 4 GiB, and so does
  // every page the stub asked for.
  void expect_all_below_4gib(const Firmware32& fw32, const boot_parameter_page& p) {
    EXPECT_LT(uint64_t(uintptr_t(&p)) + sizeof(p), four_gib);
    EXPECT_EQ(p.cmdline_address_high, 0u);
    EXPECT_EQ(p.efi_info.system_table_high, 0u);
    EXPECT_EQ(p.efi_info.memory_map_high, 0u);
    for (const auto& c : fw32.allocate_pages_calls()) {
      SCOPED_TRACE(c.type);
      if (c.type == AllocateAddress) EXPECT_LE(c.address + c.pages * EFI_PAGE_SIZE, four_gib);
      if (c.type == AllocateMaxAddress) EXPECT_LT(c.address, four_gib);
    }
    EXPECT_TRUE(fw32.wide_arguments().empty());
  }

  std::optional<uint64_t> kernel_address(const Firmware32& fw32) const {
    for (const auto& c : fw32.allocate_pages_calls())
      if (c.type == AllocateAddress) return c.address;
    return std::nullopt;
  }

  fake::Cpu cpu;
  Firmware fw;
  std::vector<uint8_t> payload;
};

#define REQUIRE_32BIT(fw32) \
  if (!(fw32).usable()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host"

// ---- the whole road ------------------------------------------------------------------

TEST_F(VorixMixedMode, PeEntryRoadReachesTheKernelProperWithEverythingBelow4GiB) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw.allow_leaks();  // the page, the command line, the kernel and the map are the kernel's
  // Random placement: the 60 GiB above 4 GiB would win nearly every draw
  // if the stub let them.
  fw32.set_load_options(u"console=ttyS0 mixed=1");
  const outcome o = run(fw32, [&] {
    vorix::pe_image_entry(reinterpret_cast<EFI_HANDLE>(uintptr_t(fw32.image_handle())), &fw32.table());
  });
  ASSERT_TRUE(o.entered) << fw.console_text_utf8();
  boot_parameter_page& p = *o.entered->page;
  EXPECT_EQ(p.hdr.loader_id, 0x21);
  EXPECT_EQ(std::string(p.efi_info.loader_signature, 4), "EL32");
  EXPECT_EQ(p.efi_info.system_table_low, fw32.table_address());
  const uint64_t cmdline = uint64_t(p.cmdline_address_high) << 32 | p.hdr.cmdline_address_low;
  EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(cmdline)), "console=ttyS0 mixed=1");
  EXPECT_EQ(vorix::stub_loaded_image, &fw32.loaded_image());
  const std::optional<uint64_t> kernel = kernel_address(fw32);
  ASSERT_TRUE(kernel);
  EXPECT_GE(*kernel, base());
  EXPECT_EQ(p.hdr.load_flags & VORIX_LOAD_FLAG_KASLR_APPLIED, VORIX_LOAD_FLAG_KASLR_APPLIED) << "a random slot";
  expect_all_below_4gib(fw32, p);
  // The e820 table still describes the memory above 4 GiB: only what the
  // stub asks for is bounded.
  bool high_memory_listed = false;
  for (int i = 0; i < p.e820_count; i++) high_memory_listed |= p.e820_ranges[i].address == four_gib;
  EXPECT_TRUE(high_memory_listed);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.console_text_utf8(), "");
  // The final memory map went into the 32-bit configuration table, as a
  // 4-byte vendor table address.
  bool map_table = false;
  for (const auto& entry : fw32.config_tables())
    map_table |= entry.VendorGuid == vorix::memory_map_table_guid && entry.VendorTable != 0;
  EXPECT_TRUE(map_table);
}

TEST_F(VorixMixedMode, HandoverRoadKeepsTheLoadersPageAndHasNoLoadedImage) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw.allow_leaks();
  // The 32-bit loader's page and command line, below 4 GiB.
  auto* page = static_cast<boot_parameter_page*>(fw32.low_memory(sizeof(boot_parameter_page)));
  auto* cmdline = static_cast<char*>(fw32.low_memory(64));
  strcpy(cmdline, "nokaslr handed=over");
  page->hdr.cmdline_address_low = Firmware32::address_of(cmdline);
  page->hdr.loader_id = 0xb0;
  const outcome o = run(fw32, [&] {
    vorix::efi_stub_entry(reinterpret_cast<EFI_HANDLE>(uintptr_t(fw32.image_handle())), &fw32.table(), page);
  });
  ASSERT_TRUE(o.entered) << fw.console_text_utf8();
  EXPECT_EQ(o.entered->page, page);
  EXPECT_EQ(page->hdr.loader_id, 0xb0) << "the loader's page is left as it was given";
  EXPECT_EQ(vorix::stub_loaded_image, nullptr);
  EXPECT_EQ(std::string(page->efi_info.loader_signature, 4), "EL32");
  EXPECT_EQ(kernel_address(fw32), base()) << "nokaslr: the lowest slot";
  expect_all_below_4gib(fw32, *page);
}

TEST_F(VorixMixedMode, PeEntryWithoutLoadedImageExitsWithThe64BitStatus) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  const uint32_t stranger = fw32.install_protocol(0, efi_guid("3c1f0a8e-58a9-4b45-9d8b-7e13f8c3a001"), 0x1000);
  const outcome o = run(fw32, [&] {
    vorix::pe_image_entry(reinterpret_cast<EFI_HANDLE>(uintptr_t(stranger)), &fw32.table());
  });
  EXPECT_EQ(o.exit_status, EFI_UNSUPPORTED) << "0x80000003 widened";
  EXPECT_EQ(fw32.exit_status(), 0x80000003u) << "and narrowed again for the 32-bit Exit";
  EXPECT_EQ(fw.console_text_utf8(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
  EXPECT_TRUE(fw32.wide_arguments().empty());
}

// ---- the per-call rules, one by one ---------------------------------------------------

TEST_F(VorixMixedMode, PointerAndSizeOutputsAreWhole64BitValuesAfter4ByteStores) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  static const EFI_GUID guid = efi_guid("3c1f0a8e-58a9-4b45-9d8b-7e13f8c3a002");  // in the image, below 4 GiB
  const uint32_t handle = fw32.install_protocol(0, guid, 0x00345000);
  fw32.run_on_low_stack([&] {
    // Each output starts out all ones: a 4-byte store alone would leave
    // 0xffffffff in its upper half.
    void* interface = reinterpret_cast<void*>(~uintptr_t(0));
    EXPECT_EQ(vorix::efi_handle_protocol(reinterpret_cast<EFI_HANDLE>(uintptr_t(handle)), &guid, &interface),
              EFI_SUCCESS);
    EXPECT_EQ(uintptr_t(interface), 0x345000u);
    interface = reinterpret_cast<void*>(~uintptr_t(0));
    EXPECT_EQ(vorix::efi_locate_protocol(&guid, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(uintptr_t(interface), 0x345000u);

    void* buffer = reinterpret_cast<void*>(~uintptr_t(0));
    ASSERT_EQ(vorix::efi_allocate_pool(EfiLoaderData, 100, &buffer), EFI_SUCCESS);
    EXPECT_LT(uintptr_t(buffer), four_gib);
    EXPECT_EQ(vorix::efi_free_pool(buffer), EFI_SUCCESS);

    UINTN size = ~UINTN(0) << 32;  // no room at all in the low half
    UINTN key = ~UINTN(0), descriptor_size = ~UINTN(0);
    UINT32 version = 0;
    EXPECT_EQ(vorix::efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u * 48) << "the needed size, its upper half cleared";
    EXPECT_EQ(descriptor_size, 48u);

    UINTN variable_size = ~UINTN(0) << 32;
    EXPECT_EQ(vorix::efi_get_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &variable_size, nullptr),
              EFI_NOT_FOUND);
  });
  EXPECT_TRUE(fw32.wide_arguments().empty());
}

TEST_F(VorixMixedMode, HandleArraysHoldFourByteHandles) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  static const EFI_GUID guid = efi_guid("3c1f0a8e-58a9-4b45-9d8b-7e13f8c3a003");  // in the image, below 4 GiB
  const uint32_t handles[3] = {fw32.install_protocol(0, guid, 0x1000), fw32.install_protocol(0, guid, 0x2000),
                               fw32.install_protocol(0, guid, 0x3000)};
  fw32.run_on_low_stack([&] {
    UINTN size = 0xdead000000000000ull;  // no room in the low half, garbage above it
    EXPECT_EQ(vorix::efi_locate_handle_by_protocol(&guid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(size, 12u) << "three 4-byte handles";
    uint8_t buffer[12];
    EXPECT_EQ(vorix::efi_locate_handle_by_protocol(&guid, &size, buffer), EFI_SUCCESS);
    ASSERT_EQ(vorix::efi_handle_count(size), 3u);
    for (uint64_t i = 0; i < 3; i++)
      EXPECT_EQ(uintptr_t(vorix::efi_handle_at(buffer, i)), handles[i]) << i;
  });
  EXPECT_TRUE(fw32.wide_arguments().empty());
}

TEST_F(VorixMixedMode, SixtyFourBitValuesReachTheFirmwareWhole) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.run_on_low_stack([&] {
    // FreePages takes an EFI_PHYSICAL_ADDRESS in two slots: the pages the
    // firmware frees are the ones allocated.
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(vorix::efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
    EXPECT_TRUE(fw.pages_allocated(address, 3));
    EXPECT_EQ(vorix::efi_free_pages(address, 3), EFI_SUCCESS);
    EXPECT_FALSE(fw.pages_allocated(address, 1));
  });
  // An address above 4 GiB would have been cut to its low half: the face
  // sees whole values, and the split halves are below 4 GiB each.
  EXPECT_TRUE(fw32.wide_arguments().empty());
  ASSERT_GE(fw32.calls().size(), 2u);
  const auto& free = fw32.calls().back();
  EXPECT_EQ(free.slot, Firmware32::slot_of(offsetof(EFI_BOOT_SERVICES, FreePages)));
  EXPECT_EQ(free.words[1], 0u) << "the high half of an address below 4 GiB";
  EXPECT_EQ(free.words[2], 3u);
}

TEST_F(VorixMixedMode, PageAllocationsStayBelow4GiBWhateverTheMapOffers) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.run_on_low_stack([&] {
    // No bound asked: the stub bounds it at 4 GiB itself.
    uint64_t address = 0;
    ASSERT_EQ(vorix::alloc_pages_under(0x3000, &address, ~uint64_t(0)), EFI_SUCCESS);
    EXPECT_LT(address + 0x3000, four_gib);
    vorix::release_pages(0x3000, address);

    // A random 2 MiB slot, even with no bound asked: the map's 60 GiB
    // above 4 GiB are out of reach, so the slot lies in the fake's memory
    // below it, draw after draw.
    for (uint32_t random : {0u, 0x12345678u, 0x80000000u, 0xfffffff0u}) {
      SCOPED_TRACE(random);
      uint64_t slot = 0;
      ASSERT_EQ(vorix::alloc_at_random_slot(8 * MiB, 2 * MiB, &slot, random, EfiLoaderCode, 16 * MiB, ~uint64_t(0)),
                EFI_SUCCESS);
      EXPECT_LT(slot + 8 * MiB, four_gib);
      vorix::release_pages(8 * MiB, slot);
    }
  });
  for (const auto& c : fw32.allocate_pages_calls()) {
    if (c.type == AllocateMaxAddress) EXPECT_LT(c.address, four_gib);
    if (c.type == AllocateAddress) EXPECT_LT(c.address, four_gib);
  }
  EXPECT_TRUE(fw32.wide_arguments().empty());
}

TEST_F(VorixMixedMode, AnAddressAt4GiBIsFlagged) {
  // The face itself: a value that reaches 4 GiB in one slot is caught (the
  // rule that the tests above rely on).
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.answer = [](const Firmware32::call&) { return 0u; };  // recording: flagged, not failed
  EXPECT_EQ(vorix::efi_free_pool(reinterpret_cast<void*>(uintptr_t(four_gib + 0x1000))), EFI_SUCCESS);
  ASSERT_EQ(fw32.wide_arguments().size(), 1u);
  EXPECT_NE(fw32.wide_arguments()[0].find("0x100001000"), std::string::npos);
}

}  // namespace
