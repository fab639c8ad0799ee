// The EFI stub's PE entry and main flow against the fake firmware, run to
// the end: the real test kernel proper's payload is unpacked into memory
// the flow allocated from a synthetic memory map, boot services are left,
// and the jump into the kernel proper is caught by the host stand-in (as
// is every exit to the firmware).
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "efi/protocols/apple.h"
#include "fake-cpu.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "fake-paging.h"
#include "fake-ports.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/decompress.h"
#include "vorix/decompressor/paging-switch.h"
#include "vorix/decompressor/sev.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-stub-main.h"
#include "vorix/efi-stub/initrd.h"
#include "vorix/efi-stub/random-seed.h"
#include "vorix/efi-stub/load-options.h"
#include "vorix/efi-stub/paging-level-switch.h"
#include "vorix/efi-stub/platform.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/unaccepted-memory.h"
#include "vorix-efi-stub-run.h"

namespace {

using fake::Firmware;
using vorix::boot_parameter_page;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t kernel_allocation = 8 * MiB;  // the test kernel proper, in whole 2 MiB units

using vorix_stub_run::catch_exit;
using vorix_stub_run::outcome;

// The memory acceptance protocol: one function, called with the protocol.
struct acceptance_protocol {
  EFI_STATUS(EFIAPI* allow)(acceptance_protocol* self);
  EFI_STATUS answer;
  acceptance_protocol* called_with;
};
EFI_STATUS EFIAPI record_acceptance(acceptance_protocol* self) {
  self->called_with = self;
  return self->answer;
}

class VorixEfiMain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vorix_stub_run::install_test_kernel(payload));

    // A processor with a time-stamp counter and RDRAND.
    cpu.set_cpuid(0, {1, 0, 0, 0});
    cpu.set_cpuid(1, {0, 0, 1u << 30, 1u << 4});
    cpu.tsc = 0x1000;
    cpu.tsc_step = 0x777;
    new_boot();
    ASSERT_EQ(base() % (2 * MiB), 0u) << "the fake's memory is not 2 MiB aligned on this host";
  }

  // A fresh firmware (boot services back) and stub state, and a zeroed
  // page for the handover road. What the last boot handed to its kernel
  // proper is not a leak.
  void new_boot() {
    if (firmware) firmware->allow_leaks();
    firmware.reset();
    firmware = std::make_unique<Firmware>();
    reset_stub_state();
    page = std::make_unique<boot_parameter_page>();
    // Conventional memory in the fake's physical memory, below the pages
    // the fake hands out top-down for AllocateMaxAddress; a reserved range
    // before it.
    Firmware::memory_map map;
    map.descriptor_size = 48;
    map.descriptors = {
        {EfiReservedMemoryType, 0, 0x100000, 0, 0x100, 0},
        {EfiConventionalMemory, 0, base(), 0, 96 * MiB / EFI_PAGE_SIZE, 0},
    };
    fw().set_memory_map(map);
    fw().boot_services()->Exit = catch_exit;
    cpu.rdrand_results.clear();
    for (int i = 0; i < 16; i++) cpu.rdrand_results.push_back(0x0123456789abcdefull * (i + 3));
  }

  void TearDown() override {
    vorix::host_kernel_payload = {};
    vorix::host_enter_kernel_proper = nullptr;
    reset_stub_state();
  }

  static void reset_stub_state() { vorix_stub_run::reset_stub_state(); }

  static uint64_t base() { return Firmware::memory_base(); }

  template <typename F>
  outcome run(F&& f) {
    return vorix_stub_run::run_to_the_end(f);
  }

  // Through the firmware's loader, with these load options.
  outcome run_pe_entry(const std::u16string& options) {
    load_options = options;
    fw().loaded_image().LoadOptions = load_options.data();
    fw().loaded_image().LoadOptionsSize = uint32_t((load_options.size() + 1) * 2);
    return run([&] { vorix::pe_image_entry(fw().image_handle(), fw().system_table()); });
  }

  // Through the 64-bit handover road, with a page of the test's (and the
  // command line in it, unless null).
  outcome run_handover(const char* command_line) {
    if (command_line) {
      cmdline = command_line;
      const uint64_t address = uint64_t(uintptr_t(cmdline.c_str()));
      page->hdr.cmdline_address_low = uint32_t(address);
      page->cmdline_address_high = uint32_t(address >> 32);
    }
    return run([&] { vorix::efi_stub_entry(fw().image_handle(), fw().system_table(), page.get()); });
  }

  // The kernel's placement: the one AllocateAddress call of the flow.
  std::optional<uint64_t> kernel_address() const {
    for (const auto& c : fw().allocate_pages_calls())
      if (c.type == AllocateAddress) return c.address;
    return std::nullopt;
  }

  std::string console() const { return fw().console_text_utf8(); }

  Firmware& fw() { return *firmware; }
  const Firmware& fw() const { return *firmware; }

  fake::Cpu cpu;
  std::unique_ptr<Firmware> firmware;
  std::vector<uint8_t> payload;
  std::u16string load_options;
  std::string cmdline;
  std::unique_ptr<boot_parameter_page> page = std::make_unique<boot_parameter_page>();
};

// ---- the PE entry --------------------------------------------------------------

TEST_F(VorixEfiMain, PeEntryBuildsThePageAndTheFlowEntersTheKernelProper) {
  fw().allow_leaks();  // the page, the command line, the kernel and the map are the kernel's
  const outcome o = run_pe_entry(u"nokaslr console=ttyS0");
  ASSERT_TRUE(o.entered) << console();
  boot_parameter_page& p = *o.entered->page;
  EXPECT_EQ(p.hdr.loader_id, 0x21);
  EXPECT_EQ(p.hdr.root_readonly_flag, 1);
  EXPECT_EQ(p.hdr.video_mode_request, 0xffff);
  EXPECT_EQ(p.hdr.initrd_address_limit, 0x7fffffffu);
  const uint64_t cmdline_address = uint64_t(p.cmdline_address_high) << 32 | p.hdr.cmdline_address_low;
  EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(cmdline_address)), "nokaslr console=ttyS0");
  EXPECT_EQ(vorix::stub_loaded_image, &fw().loaded_image());
  EXPECT_EQ(vorix::current_boot_parameter_page, &p);

  // "nokaslr": the lowest slot, no displacement, kaslr_applied untouched.
  EXPECT_EQ(kernel_address(), base());
  EXPECT_EQ(o.entered->entry, base() + 0) << "the test kernel proper's entry is its first byte";
  EXPECT_EQ(p.hdr.load_flags & VORIX_LOAD_FLAG_KASLR_APPLIED, 0);
  EXPECT_EQ(cpu.rdrand_calls, 0) << "no randomness is drawn";

  // The exit left its traces: EL64, the e820 table of the served map.
  EXPECT_EQ(std::string(p.efi_info.loader_signature, 4), "EL64");
  EXPECT_TRUE(fw().boot_services_exited());
  EXPECT_EQ(p.e820_count, 2);
  EXPECT_EQ(console(), "");
}

TEST_F(VorixEfiMain, PeEntryFailuresExitToTheFirmware) {
  // A wrong system table signature: nothing printed.
  fw().system_table()->Hdr.Signature = 0;
  outcome o = run([&] { vorix::pe_image_entry(fw().image_handle(), fw().system_table()); });
  EXPECT_EQ(o.exit_status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(console(), "");
  fw().system_table()->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;

  // No loaded image on the handle.
  o = run([&] { vorix::pe_image_entry(fw().new_handle(), fw().system_table()); });
  EXPECT_EQ(o.exit_status, EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
  fw().clear_console();

  // No page for the boot parameter page: the status, silently.
  fw().fail_allocate_pages(0, EFI_OUT_OF_RESOURCES);
  o = run_pe_entry(u"quiet");
  EXPECT_EQ(o.exit_status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "");

  // No memory for the command line: the page goes back.
  fw().fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  o = run_pe_entry(u"quiet");
  EXPECT_EQ(o.exit_status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw().live_pages(), 0u);
  EXPECT_EQ(fw().live_pool_allocations(), 0u);
}

// ---- the handover road ------------------------------------------------------------

TEST_F(VorixEfiMain, HandoverKeepsTheLoadersFieldsAndParsesNoMissingCommandLine) {
  fw().allow_leaks();
  page->secure_boot_mode = vorix::secure_boot_disabled;
  page->hdr.initrd_address_low = 0x12340000;
  page->hdr.initrd_size_low = 0x5000;
  page->hdr.loader_id = 0x42;
  const outcome o = run_handover(nullptr);
  ASSERT_TRUE(o.entered) << console();
  EXPECT_EQ(o.entered->page, page.get());
  EXPECT_EQ(page->secure_boot_mode, vorix::secure_boot_disabled) << "a loader's value is kept";
  EXPECT_EQ(page->hdr.initrd_address_low, 0x12340000u) << "no initrd came back: the loader's stays";
  EXPECT_EQ(page->hdr.initrd_size_low, 0x5000u);
  EXPECT_EQ(page->hdr.loader_id, 0x42) << "the page is the loader's";
  EXPECT_EQ(vorix::memory_map_option_word, nullptr);
  EXPECT_NE(page->hdr.load_flags & VORIX_LOAD_FLAG_KASLR_APPLIED, 0);
  EXPECT_EQ(console(), "");
}

TEST_F(VorixEfiMain, HandoverWithAWrongSignatureExitsSilently) {
  fw().system_table()->Hdr.Signature = 0x1122334455667788;
  const outcome o = run_handover("quiet");
  fw().system_table()->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  EXPECT_EQ(o.exit_status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(vorix::firmware_system_table, fw().system_table()) << "stored before the check";
}

// ---- confidential guests -------------------------------------------------------------

// The SEV state the flow sets, back at load values after each test.
struct SevStateGuard {
  ~SevStateGuard() {
    vorix::saved_sev_status = 0;
    vorix::memory_encryption_mask = 0;
    vorix::ghcb_protocol_version = 0;
  }
};

TEST_F(VorixEfiMain, UnsupportedSnpFeaturesEndTheFlowFirst) {
  SevStateGuard guard;
  cpu.set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
  cpu.set_cpuid(0x8000001f, {0x1b, 51, 0, 0});
  cpu.msrs[vorix::msr_sev_status] = 0xf;  // SNP with bit 3, which this kernel does not support
  const outcome o = run_handover(nullptr);
  EXPECT_EQ(o.exit_status, EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\r\n");
  EXPECT_FALSE(kernel_address()) << "nothing allocated";
}

TEST_F(VorixEfiMain, AnSevGuestIsSetUpAfterTheExitFromBootServices) {
  SevStateGuard guard;
  fw().allow_leaks();
  cpu.set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
  cpu.set_cpuid(0x8000001f, {0x1b, 47, 0, 0});
  cpu.msrs[vorix::msr_sev_status] = 0x1;
  page->cc_blob_location = 0x1234;
  const outcome o = run_handover(nullptr);
  ASSERT_TRUE(o.entered) << console();
  EXPECT_EQ(vorix::memory_encryption_mask, uint64_t(1) << 47);
  EXPECT_EQ(page->cc_blob_location, 0u) << "no blob: the field cleared";
  EXPECT_EQ(console(), "");
}

// ---- options and placement -----------------------------------------------------------

TEST_F(VorixEfiMain, MemoryMapOptionWordsCountOnlyAtTheStartOfAWord) {
  fw().allow_leaks();
  const struct {
    const char* command_line;
    const char* word;  // null: none
  } cases[] = {
      {"mem=1G", "mem="},
      {"console=ttyS0\tmem=1G", "mem="},
      {"hugepages=16 memmap=1G mem=2G", "mem="},  // the words are tried in this order
      {"xmem=1 mem=2", nullptr},                 // only the first "mem=" is looked at
      {"xmem=1 memmap=2", "memmap="},
      {"ab_hugepages=1 hugepages=2", nullptr},
      {"nomem hugepages=2", "hugepages="},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    new_boot();
    fw().allow_leaks();
    const outcome o = run_handover(c.command_line);
    ASSERT_TRUE(o.entered) << console();
    if (c.word) {
      EXPECT_STREQ(vorix::memory_map_option_word, c.word);
      EXPECT_EQ(kernel_address(), base()) << "physical randomization is off";
      EXPECT_EQ(console(), std::string("EFI stub: ") + c.word +
                               " detected on the kernel command line - disabling physical KASLR\r\n");
    } else {
      EXPECT_EQ(vorix::memory_map_option_word, nullptr);
      EXPECT_EQ(console(), "");
    }
    EXPECT_NE(page->hdr.load_flags & VORIX_LOAD_FLAG_KASLR_APPLIED, 0) << "set in either case";
  }
}

TEST_F(VorixEfiMain, OldAmiFirmwareGetsNoPhysicalRandomization) {
  static const char16_t ami[] = u"American Megatrends";
  const struct {
    UINT32 revision;
    const char* command_line;
    const char* console;  // every case takes the lowest slot
  } cases[] = {
      {0x00020000, "efi=debug", "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
      {0x00010002, "console=ttyS0", ""},  // a debug message: hidden at the default level
      // 2.10 is newer: here only "mem=" turns physical randomization off.
      {0x0002000a, "efi=debug mem=1G",
       "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line);
    new_boot();
    fw().allow_leaks();
    fw().system_table()->FirmwareVendor = const_cast<CHAR16*>(ami);
    fw().system_table()->Hdr.Revision = c.revision;
    const outcome o = run_handover(c.command_line);
    ASSERT_TRUE(o.entered) << console();
    EXPECT_EQ(kernel_address(), base());
    // With "efi=debug" the stub's timing line follows; it is not part of this.
    const std::string text = console();
    EXPECT_EQ(text.substr(0, strlen(c.console)), c.console);
    EXPECT_EQ(text.find("AMI firmware") != std::string::npos, c.revision <= 0x00020000 && c.console[0] != 0);
  }
}

TEST_F(VorixEfiMain, VirtualOffsetsAre2MiBAlignedInsideTheKernelsArea) {
  const uint64_t runtime = 0x3830000;
  const struct {
    uint64_t seed;
    uint64_t offset;
  } cases[] = {
      {0, 0x1000000},
      {0xffffffff00000000ull, 0x3c600000},  // the highest offset for this size
      {0x8000000000000000ull, 0x1000000 + ((0x3f000000 - runtime) / 2 & ~uint64_t(0x1fffff))},
      {0x00000000ffffffffull, 0x1000000},  // the low half is the physical allocator's
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorix::virtual_offset_from_seed(c.seed, runtime), c.offset) << std::hex << c.seed;
  // A kernel proper that fills the whole area has no room to move.
  EXPECT_EQ(vorix::virtual_offset_from_seed(~uint64_t(0), 0x3f000000), 0x1000000u);
  EXPECT_EQ(vorix::virtual_offset_from_seed(~uint64_t(0), 0x50000000), 0x1000000u);
}

TEST_F(VorixEfiMain, MemoryEncryptionRequestSetsItsLoadFlagAndNothingClearsIt) {
  fw().allow_leaks();
  run_handover("mem_encrypt=on nokaslr");
  EXPECT_NE(page->hdr.extended_load_flags & VORIX_XLF_MEM_ENCRYPT, 0);

  new_boot();
  fw().allow_leaks();
  page->hdr.extended_load_flags = VORIX_XLF_MEM_ENCRYPT;
  run_handover("mem_encrypt=off nokaslr");
  EXPECT_NE(page->hdr.extended_load_flags & VORIX_XLF_MEM_ENCRYPT, 0);
}

// ---- failures and the firmware's facts ------------------------------------------------

TEST_F(VorixEfiMain, DecompressionFailureReportsInOrderAndReturnsTheKernelsMemory) {
  payload[payload.size() / 2] ^= 0x55;
  const outcome o = run_handover("nokaslr");
  EXPECT_EQ(o.exit_status, EFI_LOAD_ERROR);
  EXPECT_TRUE(std::regex_match(console(), std::regex("EFI stub: WARNING: Decompression failed: [^\r\n]+\r\n"
                                                     "EFI stub: ERROR: Failed to decompress kernel\r\n"
                                                     "EFI stub: ERROR: efi_stub_entry\\(\\) failed!\r\n")))
      << console();
  ASSERT_TRUE(kernel_address());
  EXPECT_FALSE(fw().pages_allocated(*kernel_address(), kernel_allocation / EFI_PAGE_SIZE));
  EXPECT_FALSE(fw().boot_services_exited());
}

// The core is bounded by the memory the flow allocated: a segment that
// would end one byte past it halts before anything is moved.
TEST_F(VorixEfiMain, TheCoreIsBoundedByTheKernelsAllocation) {
  std::vector<uint8_t> unpacked(vorix::host_kernel_payload.output_size);
  ASSERT_EQ(ZSTD_decompress(unpacked.data(), unpacked.size(), payload.data(), payload.size() - 4), unpacked.size());
  uint64_t phoff;
  memcpy(&phoff, &unpacked[0x20], 8);
  uint32_t type;
  memcpy(&type, &unpacked[phoff], 4);
  ASSERT_EQ(type, 1u) << "the first program header is a LOAD";
  uint64_t filesz;
  memcpy(&filesz, &unpacked[phoff + 0x20], 8);
  const uint64_t paddr = vorix::kernel_link_base + kernel_allocation - filesz + 1;
  memcpy(&unpacked[phoff + 0x18], &paddr, 8);

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  payload.assign(ZSTD_compressBound(unpacked.size()) + 4, 0);
  const size_t n = ZSTD_compress2(cctx, payload.data(), payload.size(), unpacked.data(), unpacked.size());
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(n));
  const uint32_t size = uint32_t(unpacked.size());
  memcpy(&payload[n], &size, 4);
  payload.resize(n + 4);
  vorix::host_kernel_payload = {payload.data(), uint32_t(payload.size()), size};

  fw().allow_leaks();  // the machine stops with the kernel's memory allocated
  fake::HaltTrap trap;
  EXPECT_THROW(run_handover("nokaslr"), fake::processor_halted);
  EXPECT_EQ(trap.halts(), 1);
}

TEST_F(VorixEfiMain, NoMemoryForTheKernelOrTheOptionsEndsTheFlow) {
  // The map holds no slot of 8 MiB at or above 16 MiB.
  Firmware::memory_map small = fw().served_memory_map();
  small.descriptors[1].NumberOfPages = 4 * MiB / EFI_PAGE_SIZE;
  fw().set_memory_map(small);
  outcome o = run_handover("nokaslr");
  EXPECT_EQ(o.exit_status, EFI_NOT_FOUND);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to decompress kernel\r\n"
                       "EFI stub: ERROR: efi_stub_entry() failed!\r\n");

  // The options' private copy cannot be made.
  new_boot();
  fw().fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  o = run_handover("quiet");
  EXPECT_EQ(o.exit_status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to parse options\r\n"
                       "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

TEST_F(VorixEfiMain, AFailedExitFromBootServicesHaltsInsteadOfTheFailureExit) {
  // The failure exit prints and calls Exit, which the firmware no longer
  // takes once ExitBootServices has been tried.
  fw().allow_leaks();  // the kernel's memory and the map record stay where they are
  fw().script_exit_failure(EFI_DEVICE_ERROR);
  fake::HaltTrap trap;
  EXPECT_THROW(run_handover("nokaslr"), fake::processor_halted);
  EXPECT_EQ(fw().calls().back(), "ExitBootServices");
  EXPECT_EQ(console(), "");
  EXPECT_FALSE(fw().boot_services_exited());
}

TEST_F(VorixEfiMain, FirmwareTablesAndProtocolsTheFlowLooksFor) {
  fw().allow_leaks();
  // A DXE services table with a wrong signature is dropped with a warning.
  EFI_TABLE_HEADER bad_dxe{0x1234, 0, sizeof(EFI_TABLE_HEADER), 0, 0};
  const EFI_GUID dxe_guid = efi_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9");
  ASSERT_EQ(fw().boot_services()->InstallConfigurationTable(&dxe_guid, &bad_dxe), EFI_SUCCESS);
  // A memory acceptance protocol that fails: reported, the flow goes on.
  acceptance_protocol acceptance{record_acceptance, EFI_DEVICE_ERROR, nullptr};
  fw().install_protocol(nullptr, efi_guid("c5a010fe-38a7-4531-8a4a-0500d2fd1649"), &acceptance);
  // The memory attribute protocol is remembered.
  EFI_MEMORY_ATTRIBUTE_PROTOCOL* attribute_protocol = fw().install_memory_attribute_protocol();

  outcome o = run_handover("nokaslr");
  ASSERT_TRUE(o.entered) << console();
  EXPECT_EQ(console(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"
                       "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
  EXPECT_EQ(vorix::dxe_services_table, 0u);
  EXPECT_EQ(acceptance.called_with, &acceptance);
  EXPECT_EQ(vorix::memory_attribute_protocol, attribute_protocol);

  // A good table is kept.
  new_boot();
  fw().allow_leaks();
  fw().install_protocol(nullptr, efi_guid("c5a010fe-38a7-4531-8a4a-0500d2fd1649"), &acceptance);
  const EFI_DXE_SERVICES_TABLE* good_dxe = fw().install_dxe_services();
  acceptance.answer = EFI_SUCCESS;
  o = run_handover("nokaslr");
  ASSERT_TRUE(o.entered) << console();
  EXPECT_EQ(vorix::dxe_services_table, uint64_t(uintptr_t(good_dxe)));
  EXPECT_EQ(console(), "");
}

// The kernel's text and the trampoline page are made executable before
// the exit; the paging switch runs after it, with the kernel's choice.
struct trampoline_run {
  uint64_t code, top;
  bool after_exit;
};
std::vector<trampoline_run> trampoline_runs;
void record_trampoline(uint64_t code, uint64_t top) {
  trampoline_runs.push_back({code, top, Firmware::current().boot_services_exited()});
}

TEST_F(VorixEfiMain, TextProtectionBeforeAndThePagingSwitchAfterTheExit) {
  cpu.set_cpuid(0, {7, 0, 0, 0});
  cpu.set_cpuid(7, 0, {0, 0, 1u << 16, 0});  // LA57
  fake::PagingCpu paging;
  paging.cr3 = 0x7000;
  int gdt_loads = 0;
  static int* gdt_counter;
  gdt_counter = &gdt_loads;

  for (const bool no5lvl : {false, true}) {
    new_boot();
    fw().allow_leaks();
    vorix::paging_trampoline_call_override = record_trampoline;
    vorix::host_load_global_descriptor_table = [](uint16_t, uint64_t) { ++*gdt_counter; };
    trampoline_runs.clear();
    fw().install_memory_attribute_protocol();
    const outcome o = run_handover(no5lvl ? "nokaslr no5lvl" : "nokaslr");
    ASSERT_TRUE(o.entered) << console();
    const uint64_t trampoline = vorix::paging_trampoline_address;
    ASSERT_NE(trampoline, 0u);
    const uint64_t kernel = *kernel_address();
    using call = Firmware::attribute_call;
    EXPECT_EQ(fw().attribute_calls(),
              (std::vector<call>{{"SetMemoryAttributes", trampoline, 0x1000, EFI_MEMORY_RO},
                                 {"ClearMemoryAttributes", trampoline, 0x1000, EFI_MEMORY_XP},
                                 {"SetMemoryAttributes", kernel, 0x1a00000, EFI_MEMORY_RO},
                                 {"ClearMemoryAttributes", kernel, 0x1a00000, EFI_MEMORY_XP}}));
    if (no5lvl) {
      EXPECT_TRUE(trampoline_runs.empty()) << "4-level firmware and \"no5lvl\": nothing to switch";
      continue;
    }
    ASSERT_EQ(trampoline_runs.size(), 1u);
    EXPECT_EQ(trampoline_runs[0].code, trampoline);
    EXPECT_EQ(trampoline_runs[0].top, trampoline + 0x1000);
    EXPECT_TRUE(trampoline_runs[0].after_exit);
    EXPECT_EQ(gdt_loads, 1);
    EXPECT_EQ(console(), "");
  }
}

TEST_F(VorixEfiMain, TextProtectionOrTrampolineFailuresEndTheFlow) {
  fw().install_memory_attribute_protocol();
  fw().clear_attributes_status = EFI_ACCESS_DENIED;
  outcome o = run_handover("nokaslr");
  EXPECT_EQ(o.exit_status, EFI_ACCESS_DENIED);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"
                       "EFI stub: ERROR: Failed to decompress kernel\r\n"
                       "EFI stub: ERROR: efi_stub_entry() failed!\r\n");

  // No pages below 4 GiB for the trampoline: before anything else.
  new_boot();
  cpu.set_cpuid(0, {7, 0, 0, 0});
  cpu.set_cpuid(7, 0, {0, 0, 1u << 16, 0});
  fw().fail_allocate_pages(0, EFI_OUT_OF_RESOURCES);
  o = run_handover("nokaslr");
  EXPECT_EQ(o.exit_status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n"
                       "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
  EXPECT_FALSE(kernel_address());
}

// What the firmware knows reaches the page: the initrd (its fields and its
// table), the Secure Boot mode, the screen and the random seed; Apple's
// properties only on firmware whose vendor is exactly "Apple".
struct apple_properties {
  APPLE_PROPERTIES_PROTOCOL protocol{};
  static EFI_STATUS EFIAPI get_all(APPLE_PROPERTIES_PROTOCOL*, void* buffer, UINT32* size) {
    if (!buffer || *size < 3) {
      *size = 3;
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, "abc", 3);
    return EFI_SUCCESS;
  }
  apple_properties() {
    protocol.Version = APPLE_PROPERTIES_PROTOCOL_VERSION;
    protocol.GetAll = get_all;
  }
};

TEST_F(VorixEfiMain, FirmwareFactsReachThePage) {
  static const char16_t apple[] = u"Apple";
  static const char16_t apple_inc[] = u"Apple Inc.";
  for (const char16_t* vendor : {apple, apple_inc}) {
    SCOPED_TRACE(vendor == apple ? "Apple" : "Apple Inc.");
    new_boot();
    fw().allow_leaks();
    fw().system_table()->FirmwareVendor = const_cast<CHAR16*>(vendor);
    fake::InitrdProvider provider(std::vector<UINT8>(5000, 0x3c));
    provider.install(fw());
    fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    fw().install_rng({0x99});
    fake::Gop gop({fake::gop_mode(1024, 768)}, 0, 0x80000000);
    gop.install(fw());
    apple_properties properties;
    fw().install(nullptr, &properties.protocol);

    const outcome o = run_handover("nokaslr");
    ASSERT_TRUE(o.entered) << console();
    auto* table = static_cast<vorix::initrd_table*>(fw().configuration_table(vorix::initrd_media_guid));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(page->hdr.initrd_address_low, uint32_t(table->base));
    EXPECT_EQ(page->initrd_address_high, uint32_t(table->base >> 32));
    EXPECT_EQ(page->hdr.initrd_size_low, 5000u);
    EXPECT_EQ(page->secure_boot_mode, vorix::secure_boot_enabled);
    EXPECT_EQ(page->screen_info.fb_width, 1024);
    EXPECT_EQ(page->screen_info.fb_base_low, 0x80000000u);
    auto* seed = static_cast<vorix::random_seed_table*>(fw().configuration_table(vorix::random_seed_guid));
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(seed->size, 32u);
    if (vendor == apple) {
      ASSERT_NE(page->hdr.setup_data_head, 0u);
      auto* record = reinterpret_cast<vorix::setup_data_record*>(uintptr_t(page->hdr.setup_data_head));
      EXPECT_EQ(record->type, vorix::setup_data_apple_properties);
    } else {
      EXPECT_EQ(page->hdr.setup_data_head, 0u);
    }
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from VORIX_EFI_INITRD_MEDIA_GUID device path\r\n"
                         "EFI stub: UEFI Secure Boot is enabled.\r\n");
  }
}

TEST_F(VorixEfiMain, AFailingInitrdProviderEndsTheFlow) {
  fw().allow_leaks();  // the page and the command line are not taken back on failure
  fake::InitrdProvider provider(std::vector<UINT8>(100, 1));
  provider.size_answer = EFI_SUCCESS;
  provider.install(fw());
  const outcome o = run_handover("nokaslr");
  EXPECT_EQ(o.exit_status, EFI_LOAD_ERROR);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"
                       "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
  EXPECT_FALSE(fw().boot_services_exited());
}

}  // namespace
