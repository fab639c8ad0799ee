// The firmware call layer's 32-bit route, against a 32-bit firmware whose
// calls are recorded word by word (vorix-efi-firmware-32.h): statuses come
// back widened, pointer-sized outputs have their upper halves cleared,
// 64-bit values take two slots, and firmware structures are read in their
// 32-bit layout. (The 64-bit route is the plain call, which every other
// test of the stub goes through.)
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi/protocols/pci-io.h"
#include "fake-firmware.h"
#include "vorix-efi-firmware-32.h"
#include "vorix/efi-stub/efi-call-protocols.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-tables-32.h"

namespace {

using fake::Firmware;
using vorix_test::Firmware32;

// Checked at compile time: success is 0 in both widths, and narrowing moves the error bit from bit
// 63 to bit 31, so 0x8000000000000003 becomes 0x80000003.
static_assert(vorix::widen_status_32(0) == EFI_SUCCESS);
static_assert(vorix::narrow_status_32(EFI_UNSUPPORTED) == 0x80000003u);

// Each test builds a Firmware32 on top of this fixture's fake, scripts its answer and compares the
// recorded words. The page allocated here holds the arguments, the outputs and the hand-made
// protocol tables, each test choosing offsets that do not overlap.
class VorixEfiCall32 : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    // One page below 4 GiB for what the stub hands to 32-bit firmware.
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &low_page), EFI_SUCCESS);
    // Slots and structure fields that a test does not fill then read as zero, whatever the page
    // held before.
    memset(low(0), 0, EFI_PAGE_SIZE);
  }
  void TearDown() override {
    fw.boot_services()->FreePages(low_page, 1);
    vorix::firmware_system_table = nullptr;
  }

  // Memory at offset in the page, and its 32-bit address.
  template <typename T = uint8_t>
  T* low(size_t offset) {
    return reinterpret_cast<T*>(uintptr_t(low_page + offset));
  }
  // The cast drops the upper half of the address. That loses nothing when the page lies below 4
  // GiB, which is why tests go through REQUIRE_32BIT before they rely on it.
  uint32_t low_address(size_t offset) const { return uint32_t(low_page + offset); }
  void put_32(size_t offset, uint32_t value) { memcpy(low(offset), &value, 4); }

  // Valid once a Firmware32 exists, since SetUp stores the fake's own table in the global. Tests
  // use it to plant 32-bit pointers such as ConOut or RuntimeServices.
  static vorix::efi_system_table_32& table() {
    return *static_cast<vorix::efi_system_table_32*>(vorix::firmware_system_table);
  }

  Firmware fw;
  EFI_PHYSICAL_ADDRESS low_page = 0;
};

// GTEST_SKIP returns from the enclosing function, so this is a macro and not a helper: in a helper
// the test body would carry on after the skip.
#define REQUIRE_32BIT(fw32) \
  if (!(fw32).usable()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host"

// FreePool serves as the probe here because it has a single argument and no output, which leaves
// the returned status as the one thing that can differ between the cases.
TEST_F(VorixEfiCall32, StatusesComeBackWidened) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  const struct {
    uint32_t firmware;
    EFI_STATUS caller;
  } cases[] = {
      {0, EFI_SUCCESS},
      {0x80000002u, EFI_INVALID_PARAMETER},  // error bit 31 becomes bit 63
      {0x8000000eu, EFI_NOT_FOUND},
      {0x00000001u, EFI_STATUS(1)},  // a warning has no error bit to move
  };
  for (const auto& c : cases) {
    // The lambda refers to the loop's current case, so it has to be replaced in each round before
    // the wrapper is called.
    fw32.answer = [&](const Firmware32::call&) { return c.firmware; };
    EXPECT_EQ(vorix::efi_free_pool(low(0)), c.caller) << std::hex << c.firmware;
  }
  // The same conversion called directly: bit 31 moves to bit 63 and the code 2 stays in the low
  // bits.
  EXPECT_EQ(vorix::widen_status_32(0x80000002u), EFI_STATUS(0x8000000000000002ull));
}

// The three wrappers share one pattern: fill the output with ones, let the firmware store four
// bytes, then read all eight.
TEST_F(VorixEfiCall32, PointerOutputsLoseTheirUpperHalfBeforeTheCall) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  // 32-bit firmware stores 4 bytes: the interface, the pool buffer. All
  // three services below have their output third.
  fw32.answer = [](const Firmware32::call& c) {
    // The answer does not look at the slot, because HandleProtocol, AllocatePool and
    // LocateProtocol each pass the output's address in words[2].
    const uint32_t value = 0x00345000;
    memcpy(reinterpret_cast<void*>(uintptr_t(c.words[2])), &value, 4);
    return 0u;
  };
  // With all bits set beforehand, an upper half that was not cleared would show as
  // 0xffffffff00345000.
  auto* interface = low<void*>(0x10);
  *interface = reinterpret_cast<void*>(~uintptr_t(0));
  EXPECT_EQ(vorix::efi_handle_protocol(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x4321)), low<EFI_GUID>(0x40),
                                       interface),
            EFI_SUCCESS);
  EXPECT_EQ(uintptr_t(*interface), 0x345000u) << "the upper half is 0, not what the variable held";

  auto* buffer = low<void*>(0x18);
  *buffer = reinterpret_cast<void*>(~uintptr_t(0));
  EXPECT_EQ(vorix::efi_allocate_pool(EfiLoaderData, 0x123, buffer), EFI_SUCCESS);
  EXPECT_EQ(uintptr_t(*buffer), 0x345000u);

  auto* located = low<void*>(0x20);
  *located = reinterpret_cast<void*>(~uintptr_t(0));
  EXPECT_EQ(vorix::efi_locate_protocol(low<EFI_GUID>(0x40), nullptr, located), EFI_SUCCESS);
  EXPECT_EQ(uintptr_t(*located), 0x345000u);

  // The calls are recorded in the order they were made, so the indices below follow the order of
  // the wrappers above. The assertion also stops the test before it could index past the end.
  ASSERT_EQ(fw32.calls().size(), 3u);
  const auto& handle = fw32.calls()[0];
  EXPECT_EQ(handle.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, HandleProtocol)));
  EXPECT_EQ(handle.words[0], 0x4321u);
  EXPECT_EQ(handle.words[1], low_address(0x40));
  EXPECT_EQ(handle.words[2], low_address(0x10));
  const auto& pool = fw32.calls()[1];
  EXPECT_EQ(pool.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, AllocatePool)));
  EXPECT_EQ(pool.words[0], uint32_t(EfiLoaderData));
  EXPECT_EQ(pool.words[1], 0x123u);
  EXPECT_EQ(pool.words[2], low_address(0x18));
  const auto& locate = fw32.calls()[2];
  EXPECT_EQ(locate.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, LocateProtocol)));
  EXPECT_EQ(locate.words[0], low_address(0x40));
  EXPECT_EQ(locate.words[1], 0u);
  EXPECT_EQ(locate.words[2], low_address(0x20));
}

// GetMemoryMap has four outputs besides the buffer. The size is input as well, the key and the
// descriptor size are output alone, and the version is a UINT32 in both widths and has no upper
// half to clear.
TEST_F(VorixEfiCall32, MemoryMapSizesKeepTheirLowHalfAndLoseTheUpperOne) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  // The variables sit 8 bytes apart, so a 4-byte store by the firmware touches the low half of one
  // and leaves its neighbour alone.
  auto* map_size = low<UINTN>(0x00);
  auto* map_key = low<UINTN>(0x08);
  auto* descriptor_size = low<UINTN>(0x10);
  auto* version = low<UINT32>(0x18);
  *map_size = 0xdead000000000400ull;  // room: 0x400 bytes
  *map_key = ~UINTN(0);
  *descriptor_size = ~UINTN(0);
  uint32_t size_seen = 0;
  fw32.answer = [&](const Firmware32::call& c) {
    // The size has to be read before the next store replaces it, because the same four bytes carry
    // the room in and the used size out.
    memcpy(&size_seen, reinterpret_cast<void*>(uintptr_t(c.words[0])), 4);
    const uint32_t size = 0x300, key = 0x77, stride = 0x30, v = 1;
    memcpy(reinterpret_cast<void*>(uintptr_t(c.words[0])), &size, 4);
    memcpy(reinterpret_cast<void*>(uintptr_t(c.words[2])), &key, 4);
    memcpy(reinterpret_cast<void*>(uintptr_t(c.words[3])), &stride, 4);
    memcpy(reinterpret_cast<void*>(uintptr_t(c.words[4])), &v, 4);
    return 0u;
  };
  EXPECT_EQ(vorix::efi_get_memory_map(map_size, low(0x100), map_key, descriptor_size, version), EFI_SUCCESS);
  // Clearing the whole variable instead of its upper half would pass 0 here, and the firmware
  // would see no room at all.
  EXPECT_EQ(size_seen, 0x400u) << "the room available reaches the firmware";
  EXPECT_EQ(*map_size, 0x300u);
  EXPECT_EQ(*map_key, 0x77u);
  EXPECT_EQ(*descriptor_size, 0x30u);
  EXPECT_EQ(*version, 1u);
  ASSERT_EQ(fw32.calls().size(), 1u);
  EXPECT_EQ(fw32.calls()[0].slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, GetMemoryMap)));
  EXPECT_EQ(fw32.calls()[0].words[1], low_address(0x100));
}

// FreePages takes its address by value and so needs two words, AllocatePages takes a pointer and
// needs one, and the map key of ExitBootServices is pointer-sized and also needs one.
TEST_F(VorixEfiCall32, SixtyFourBitValuesTakeTwoSlotsLowHalfFirst) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.answer = [](const Firmware32::call&) { return 0u; };
  auto* address = low<EFI_PHYSICAL_ADDRESS>(0x30);
  *address = 0x7fffffff;  // the recorder leaves it as it is: pages that end below 4 GiB
  // 0x123456789000 splits into 0x56789000 and then 0x1234, which moves the page count from the
  // second argument to the third word.
  EXPECT_EQ(vorix::efi_free_pages(0x123456789000ull, 3), EFI_SUCCESS);
  EXPECT_EQ(vorix::efi_allocate_pages(AllocateMaxAddress, EfiLoaderCode, 5, address), EFI_SUCCESS);
  EXPECT_EQ(vorix::efi_exit_boot_services(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x99)), 0xabc), EFI_SUCCESS);

  ASSERT_EQ(fw32.calls().size(), 3u);
  const auto& free = fw32.calls()[0];
  EXPECT_EQ(free.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, FreePages)));
  EXPECT_EQ(free.words[0], 0x56789000u);
  EXPECT_EQ(free.words[1], 0x1234u);
  EXPECT_EQ(free.words[2], 3u);
  // The address of an allocation is an EFI_PHYSICAL_ADDRESS, 8 bytes on
  // both: passed by its address, its value untouched.
  const auto& allocate = fw32.calls()[1];
  EXPECT_EQ(allocate.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, AllocatePages)));
  EXPECT_EQ(allocate.words[0], uint32_t(AllocateMaxAddress));
  EXPECT_EQ(allocate.words[1], uint32_t(EfiLoaderCode));
  EXPECT_EQ(allocate.words[2], 5u);
  EXPECT_EQ(allocate.words[3], low_address(0x30));
  EXPECT_EQ(*address, 0x7fffffffu);
  const auto& exit = fw32.calls()[2];
  EXPECT_EQ(exit.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, ExitBootServices)));
  EXPECT_EQ(exit.words[0], 0x99u);
  EXPECT_EQ(exit.words[1], 0xabcu);
}

// The wrapper of AllocatePages checks the end of the allocation and not just its start, and gives
// pages back that it cannot use. The event log wrapper checks both addresses and returns neither
// when one of them is out of reach.
TEST_F(VorixEfiCall32, AddressesThatReach4GiBComeBackAsFailures) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  // A faulty 32-bit firmware answers with 8-byte addresses that it cannot
  // reach itself and that the stub's identity map in mixed mode does not
  // cover.
  const size_t allocate = fw32.slot_of(offsetof(EFI_BOOT_SERVICES, AllocatePages));
  const size_t free = fw32.slot_of(offsetof(EFI_BOOT_SERVICES, FreePages));
  // GetEventLog is the second function of the protocol, at offset 4 with 4-byte pointers. The
  // number 0xe04 is a label chosen here to tell its calls apart from the boot services.
  constexpr uint32_t tcg2_get_event_log = Firmware32::function_marker + 0xe04;
  memcpy(low(0x200 + 4), &tcg2_get_event_log, 4);
  uint64_t answer_address = 0, answer_last = 0;
  // The answers are captured by reference, so the test changes what the firmware returns by
  // assigning answer_address and answer_last between calls. FreePages matches neither branch and
  // simply succeeds.
  fw32.answer = [&](const Firmware32::call& c) {
    if (c.slot == allocate) memcpy(reinterpret_cast<void*>(uintptr_t(c.words[3])), &answer_address, 8);
    if (c.slot == 0xe04) {
      memcpy(reinterpret_cast<void*>(uintptr_t(c.words[2])), &answer_address, 8);
      memcpy(reinterpret_cast<void*>(uintptr_t(c.words[3])), &answer_last, 8);
    }
    return 0u;
  };
  const struct {
    uint64_t address;
    uint64_t pages;
    bool kept;
  } allocations[] = {
      {0xfff00000, 0x100, true},    // ends at 4 GiB exactly
      {0xfff00000, 0x101, false},   // one page beyond
      {0x100000000, 1, false},      // at 4 GiB
      {0x7f0000000000, 1, false},   // far above
  };
  // The limit is on the end: 0xfff00000 + 0x100 * 0x1000 is 0x100000000, which is kept, while
  // 0x101 pages end at 0x100001000 and are refused, although their first page is below 4 GiB.
  for (const auto& a : allocations) {
    SCOPED_TRACE(a.address);
    const size_t before = fw32.calls().size();
    answer_address = a.address;
    auto* memory = low<EFI_PHYSICAL_ADDRESS>(0x30);
    EXPECT_EQ(vorix::efi_allocate_pages(AllocateAnyPages, EfiLoaderData, a.pages, memory),
              a.kept ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
    // A kept allocation makes one call. A refused one makes a second, FreePages, and without it
    // the firmware would hold the pages for good.
    ASSERT_EQ(fw32.calls().size(), before + (a.kept ? 1 : 2));
    if (a.kept) continue;
    const auto& given_back = fw32.calls().back();
    EXPECT_EQ(given_back.slot, free) << "the pages go back to the firmware";
    // The address goes back in full. For 0x7f0000000000 the low word is 0 and the high word is
    // 0x7f00, so the firmware is told about the very pages it handed out.
    EXPECT_EQ(given_back.words[0], uint32_t(a.address));
    EXPECT_EQ(given_back.words[1], uint32_t(a.address >> 32));
    EXPECT_EQ(given_back.words[2], uint32_t(a.pages));
  }

  auto* location = low<EFI_PHYSICAL_ADDRESS>(0x400);
  auto* last = low<EFI_PHYSICAL_ADDRESS>(0x408);
  answer_address = 0x7ffe0000;
  answer_last = 0x7ffe0100;
  EXPECT_EQ(vorix::efi_tcg2_get_event_log(low(0x200), 2, location, last, low<BOOLEAN>(0x410)), EFI_SUCCESS);
  EXPECT_EQ(*location, 0x7ffe0000u);
  // Just the last entry's address is moved beyond 4 GiB; the log's start stays at 0x7ffe0000. Both
  // outputs must still come back as 0, so that a caller cannot use half an answer.
  answer_last = 0x100000100;
  EXPECT_EQ(vorix::efi_tcg2_get_event_log(low(0x200), 2, location, last, low<BOOLEAN>(0x410)), EFI_DEVICE_ERROR);
  EXPECT_EQ(*location, 0u);
  EXPECT_EQ(*last, 0u);
}

// Function pointers are fetched from the protocol structure at 4-byte offsets. An error is
// returned on purpose, so the test also shows that statuses of protocol calls are widened like
// those of boot services.
TEST_F(VorixEfiCall32, ProtocolFunctionsComeFromTheir32BitInterfaces) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.answer = [](const Firmware32::call&) { return 0x80000007u; };  // EFI_DEVICE_ERROR
  // A console output protocol (Reset, OutputString, ...) and a memory
  // acceptance protocol (one function), 4-byte pointers each.
  constexpr uint32_t output_string = Firmware32::function_marker + 0xf00;
  constexpr uint32_t allow_unaccepted = Firmware32::function_marker + 0xf04;
  // OutputString is stored at its 32-bit offset and the slots around it stay zero, so a lookup
  // with the 64-bit offset would not find this function.
  memcpy(low(0x200 + vorix::con_out_output_string_slot_32), &output_string, 4);
  memcpy(low(0x280), &allow_unaccepted, 4);
  // The console wrapper gets no protocol argument and has to find it through the system table,
  // hence the planted pointer.
  table().ConOut = low_address(0x200);
  const char16_t text[] = u"hi";
  memcpy(low(0x300), text, sizeof(text));

  EXPECT_EQ(vorix::efi_con_out_output_string(low<char16_t>(0x300)), EFI_DEVICE_ERROR);
  EXPECT_EQ(vorix::efi_allow_unaccepted_memory(low(0x280)), EFI_DEVICE_ERROR);
  ASSERT_EQ(fw32.calls().size(), 2u);
  EXPECT_EQ(fw32.calls()[0].slot, 0xf00u);
  EXPECT_EQ(fw32.calls()[0].words[0], low_address(0x200)) << "the protocol itself";
  EXPECT_EQ(fw32.calls()[0].words[1], low_address(0x300));
  EXPECT_EQ(fw32.calls()[1].slot, 0xf04u);
  EXPECT_EQ(fw32.calls()[1].words[0], low_address(0x280));
}

// These accessors read fields whose offsets and widths depend on the firmware's word size: strings
// behind 4-byte pointers, configuration table entries with 4-byte addresses, and the loaded
// image's options.
TEST_F(VorixEfiCall32, StructuresAreReadInTheir32BitLayout) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  const char16_t vendor[] = u"Firmware32";
  memcpy(low(0x400), vendor, sizeof(vendor));
  table().FirmwareVendor = low_address(0x400);
  table().Hdr.Revision = 0x0002001e;
  EXPECT_EQ(std::u16string(vorix::efi_firmware_vendor()), u"Firmware32");
  EXPECT_EQ(vorix::efi_system_table_revision(), 0x0002001eu);
  EXPECT_EQ(vorix::efi_table_signature(vorix::firmware_system_table), EFI_SYSTEM_TABLE_SIGNATURE);

  fw32.add_config_table(efi_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9"), 0x1111);
  // Bit 31 of this address is set, so a widening through a signed type would give
  // 0xfffffffffedcba98.
  fw32.add_config_table(efi_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031"), 0xfedcba98);
  ASSERT_EQ(vorix::efi_config_table_count(), 2u);
  const EFI_GUID* guid = nullptr;
  uint64_t vendor_table = 0;
  // Index 1 is asked for because it depends on the entry size: a step computed from the 64-bit
  // layout would miss the second entry.
  vorix::efi_config_table_entry(1, &guid, &vendor_table);
  EXPECT_TRUE(*guid == efi_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031"));
  EXPECT_EQ(vendor_table, 0xfedcba98u) << "widened, not sign-extended";

  auto* image = low<vorix::efi_loaded_image_32>(0x600);
  image->LoadOptionsSize = 42;
  image->LoadOptions = low_address(0x700);
  const void* options = nullptr;
  uint32_t size = 0;
  vorix::efi_loaded_image_load_options(image, &options, &size);
  EXPECT_EQ(options, low(0x700));
  EXPECT_EQ(size, 42u);
  EXPECT_TRUE(fw32.calls().empty()) << "reading structures calls nothing";
}

// Seven wrappers are called in a row and their words compared with one table, so the order of the
// calls below has to match the order of its rows.
TEST_F(VorixEfiCall32, MeasuringProtocolsAndVariablesTakeThe32BitRoute) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.answer = [](const Firmware32::call&) { return 0u; };
  // A TCG2 protocol (GetCapability, GetEventLog, HashLogExtendEvent, ...),
  // a CC protocol (the same three, then MapPcrToMrIndex) and a runtime
  // services table, 4-byte function pointers each.
  const auto put_function = [&](size_t at, uint32_t slot) {
    // The label is stored as a distance from the marker and comes back unchanged as the recorded
    // slot. TCG2 labels here begin with 0xe0, CC labels with 0xe4 and runtime services with 0xd.
    const uint32_t function = Firmware32::function_marker + slot;
    memcpy(low(at), &function, 4);
  };
  put_function(0x200 + 4, 0xe04);
  put_function(0x200 + 8, 0xe08);
  put_function(0x240 + 4, 0xe44);
  put_function(0x240 + 8, 0xe48);
  put_function(0x240 + 12, 0xe4c);
  table().RuntimeServices = low_address(0x800);
  put_function(0x800 + 48, 0xd30);  // GetVariable
  put_function(0x800 + 56, 0xd38);  // SetVariable

  // Three 64-bit arguments take six words between the protocol and the event. The flags
  // 0x100000002 become 2 and 1, and the length 0x500000006 becomes 6 and 5, so halves in the wrong
  // order would be noticed.
  EXPECT_EQ(vorix::efi_tcg2_hash_log_extend_event(low(0x200), 0x100000002ull, 0x123456789abcdef0ull, 0x500000006ull,
                                                  low(0x300)),
            EFI_SUCCESS);
  // Values that fit 32 bits still take two words each, with a zero high half. Otherwise the event
  // pointer would end up in the wrong place.
  EXPECT_EQ(vorix::efi_cc_hash_log_extend_event(low(0x240), 0, 0x1000, 0x20, low(0x300)), EFI_SUCCESS);
  EXPECT_EQ(vorix::efi_tcg2_get_event_log(low(0x200), 2, low<EFI_PHYSICAL_ADDRESS>(0x400),
                                          low<EFI_PHYSICAL_ADDRESS>(0x408), low<BOOLEAN>(0x410)),
            EFI_SUCCESS);
  EXPECT_EQ(vorix::efi_cc_get_event_log(low(0x240), 2, low<EFI_PHYSICAL_ADDRESS>(0x400),
                                        low<EFI_PHYSICAL_ADDRESS>(0x408), low<BOOLEAN>(0x410)),
            EFI_SUCCESS);
  EXPECT_EQ(vorix::efi_cc_map_pcr_to_mr_index(low(0x240), 9, low<UINT32>(0x418)), EFI_SUCCESS);
  auto* size = low<UINTN>(0x420);
  *size = 0xdead000000000000ull;
  // The attributes and data pointers are null and must arrive as zero words. The scripted firmware
  // does not write the size, so the 0 checked afterwards is the wrapper's own work.
  EXPECT_EQ(vorix::efi_get_variable(low<char16_t>(0x500), low<EFI_GUID>(0x540), nullptr, size, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(*size, 0u) << "the upper half is cleared before the call";
  EXPECT_EQ(vorix::efi_set_variable(low<char16_t>(0x500), low<EFI_GUID>(0x540), 7, 1, low(0x430)), EFI_SUCCESS);

  using words = std::array<uint32_t, 8>;
  // Every row lists all eight recorded words. The zeros behind a call's last argument are compared
  // too, which catches an argument too many.
  const struct {
    size_t slot;
    words words;
  } want[] = {
      {0xe08, {low_address(0x200), 2, 1, 0x9abcdef0, 0x12345678, 6, 5, low_address(0x300)}},
      {0xe48, {low_address(0x240), 0, 0, 0x1000, 0, 0x20, 0, low_address(0x300)}},
      {0xe04, {low_address(0x200), 2, low_address(0x400), low_address(0x408), low_address(0x410), 0, 0, 0}},
      {0xe44, {low_address(0x240), 2, low_address(0x400), low_address(0x408), low_address(0x410), 0, 0, 0}},
      {0xe4c, {low_address(0x240), 9, low_address(0x418), 0, 0, 0, 0, 0}},
      {0xd30, {low_address(0x500), low_address(0x540), 0, low_address(0x420), 0, 0, 0, 0}},
      {0xd38, {low_address(0x500), low_address(0x540), 7, 1, low_address(0x430), 0, 0, 0}},
  };
  ASSERT_EQ(fw32.calls().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fw32.calls()[i].slot, want[i].slot);
    EXPECT_EQ(fw32.calls()[i].words, want[i].words);
  }
}

// ---- the periphery's wrappers -------------------------------------------------

TEST_F(VorixEfiCall32, HandleBuffersHoldFourByteHandles) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.answer = [](const Firmware32::call& c) {
    const uint32_t size = 12;
    memcpy(reinterpret_cast<void*>(uintptr_t(c.words[3])), &size, 4);
    return 0x80000005u;  // EFI_BUFFER_TOO_SMALL
  };
  // The low half is 0 because no buffer is passed; the garbage above it must be gone when the size
  // is read back as 12.
  auto* size = low<UINTN>(0x10);
  *size = 0xdead000000000000ull;
  EXPECT_EQ(vorix::efi_locate_handle_by_protocol(low<EFI_GUID>(0x40), size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(*size, 12u);
  ASSERT_EQ(fw32.calls().size(), 1u);
  const auto& c = fw32.calls()[0];
  EXPECT_EQ(c.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, LocateHandle)));
  EXPECT_EQ(c.words[0], uint32_t(ByProtocol));
  EXPECT_EQ(c.words[1], low_address(0x40));
  EXPECT_EQ(c.words[2], 0u);
  EXPECT_EQ(c.words[3], low_address(0x10));

  EXPECT_EQ(vorix::efi_handle_count(12), 3u);
  const uint32_t handles[3] = {0x100, 0x200, 0x300};
  EXPECT_EQ(uintptr_t(vorix::efi_handle_at(handles, 2)), 0x300u);
}

// SetTimer splits its 64-bit time into two words. WaitForEvent needs an array of events, which the
// wrapper builds with 4-byte elements from its two arguments.
TEST_F(VorixEfiCall32, EventsAndTimers) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  uint32_t events_seen[2] = {};
  // The array is copied inside the call, because it need not exist any longer once the wrapper has
  // returned.
  fw32.answer = [&](const Firmware32::call& c) {
    if (c.slot == fw32.slot_of(offsetof(EFI_BOOT_SERVICES, WaitForEvent)))
      memcpy(events_seen, Firmware32::stack_word<uint32_t>(c.words[1]), sizeof(events_seen));
    return 0u;
  };
  EXPECT_EQ(vorix::efi_set_timer(reinterpret_cast<EFI_EVENT>(uintptr_t(0x55)), TimerRelative, 0x123456789ull),
            EFI_SUCCESS);
  // The test does not look at the index's value, since the scripted firmware writes none; what
  // counts is that its address arrives as the third word.
  auto* index = low<UINTN>(0x20);
  EXPECT_EQ(vorix::efi_wait_for_either(reinterpret_cast<EFI_EVENT>(uintptr_t(0x66)),
                                       reinterpret_cast<EFI_EVENT>(uintptr_t(0x77)), index),
            EFI_SUCCESS);
  ASSERT_EQ(fw32.calls().size(), 2u);
  const auto& timer = fw32.calls()[0];
  EXPECT_EQ(timer.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, SetTimer)));
  EXPECT_EQ(timer.words[0], 0x55u);
  EXPECT_EQ(timer.words[1], uint32_t(TimerRelative));
  EXPECT_EQ(timer.words[2], 0x23456789u);
  EXPECT_EQ(timer.words[3], 0x1u);
  const auto& wait = fw32.calls()[1];
  EXPECT_EQ(wait.words[0], 2u);
  EXPECT_EQ(events_seen[0], 0x66u) << "an array of 4-byte events";
  EXPECT_EQ(events_seen[1], 0x77u);
  EXPECT_EQ(wait.words[2], low_address(0x20));
}

// Protocols mix 4-byte pointers with 8-byte integers, so offsets cannot be had by halving the
// 64-bit ones. The numbers here spell out the 32-bit layout by hand.
TEST_F(VorixEfiCall32, ProtocolsInTheir32BitLayout) {
  Firmware32 fw32(fw);
  REQUIRE_32BIT(fw32);
  fw32.answer = [](const Firmware32::call&) { return 0u; };
  // A file: UINT64 Revision, then Open at 8, Read at 20.
  put_32(0x200 + 8, (Firmware32::function_marker + 0xc00) + 8);
  // Read is filled in next to Open but is not called, so a recorded slot of 0xc14 would mean that
  // the wrong pointer was taken.
  put_32(0x200 + 20, (Firmware32::function_marker + 0xc00) + 20);
  auto* file = low<void*>(0x50);
  EXPECT_EQ(vorix::efi_file_open(low(0x200), file, low<char16_t>(0x300), 0x8000000000000001ull), EFI_SUCCESS);
  // A PCI function: configuration reads at 24, GetLocation at 56.
  put_32(0x400 + 24, (Firmware32::function_marker + 0xc00) + 24);
  // The variable is on the host's stack and its address may exceed 32 bits, so the word of the
  // buffer is not compared.
  uint16_t value = 0;
  EXPECT_EQ(vorix::efi_pci_read_16(low(0x400), 0x0a, &value), EFI_SUCCESS);

  ASSERT_EQ(fw32.calls().size(), 2u);
  const auto& open = fw32.calls()[0];
  EXPECT_EQ(open.slot, 0xc08u);
  EXPECT_EQ(open.words[0], low_address(0x200));
  EXPECT_EQ(open.words[1], low_address(0x50));
  EXPECT_EQ(open.words[3], 1u) << "the mode's low half";
  EXPECT_EQ(open.words[4], 0x80000000u) << "and its high half";
  EXPECT_EQ(open.words[5], 0u);
  const auto& read = fw32.calls()[1];
  EXPECT_EQ(read.slot, 0xc18u);
  EXPECT_EQ(read.words[1], uint32_t(EfiPciIoWidthUint16));
  EXPECT_EQ(read.words[2], 0x0au);
  EXPECT_EQ(read.words[3], 1u);

  // Fields read, not called: a GOP's Mode (pointer at 12) with its 8-byte
  // frame buffer base at 16, and a PCI function's ROM (UINT64 size at 72,
  // image pointer at 80).
  fw32.answer = nullptr;
  // No answer is scripted from here on, and the count must stay the same: both accessors below
  // read memory and make no call.
  const size_t before = fw32.calls().size();
  put_32(0x500 + 12, low_address(0x540));
  put_32(0x540 + 0, 4);                 // MaxMode
  put_32(0x540 + 4, 2);                 // Mode
  put_32(0x540 + 8, low_address(0x580));  // Info
  // A base above 4 GiB proves that all eight bytes of the field are read, although the pointers
  // next to it have four.
  const uint64_t base = 0x123456000ull;
  memcpy(low(0x540 + 16), &base, 8);
  const vorix::gop_mode_state mode = vorix::efi_gop_mode(low(0x500));
  EXPECT_EQ(mode.max_mode, 4u);
  EXPECT_EQ(mode.mode, 2u);
  EXPECT_EQ(static_cast<const void*>(mode.info), low(0x580));
  EXPECT_EQ(mode.frame_buffer_base, base);
  // The ROM size fills offsets 72 to 79 and the image pointer follows at 80, widened from four
  // bytes.
  const uint64_t rom_size = 0x10000;
  memcpy(low(0x600 + 72), &rom_size, 8);
  put_32(0x600 + 80, low_address(0x700));
  uint64_t size = 0;
  const void* image = nullptr;
  vorix::efi_pci_rom(low(0x600), &size, &image);
  EXPECT_EQ(size, rom_size);
  EXPECT_EQ(image, low(0x700));
  EXPECT_EQ(fw32.calls().size(), before);
}

}  // namespace
