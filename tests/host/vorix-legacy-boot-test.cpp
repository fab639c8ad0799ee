// The legacy road's driver over the test kernel proper's payload: what it
// leaves in the boot parameter page (memory-encryption request, sanitising,
// RSDP, the KASLR flag), the placement checks, the exception handling taken
// down after unpacking and the report of ignored NMIs.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fake/fake-cpu.h"
#include "../fake/fake-paging.h"
#include "../fake/fake-ports.h"
#include "efi/system-table.h"
#include "vorix/decompressor/accept-memory.h"
#include "vorix/decompressor/acpi.h"
#include "vorix/decompressor/boot-exceptions.h"
#include "vorix/decompressor/boot-heap.h"
#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/decompress.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/legacy-boot.h"
#include "vorix/decompressor/tdx.h"

namespace {

constexpr uint16_t kCom1 = 0x3f8;
constexpr size_t kTwoMiB = 0x200000;
constexpr size_t kOutputSize = 8 * kTwoMiB;

std::vector<uint8_t> read_payload() {
  std::ifstream in(VORIX_TEST_KERNEL_PAYLOAD, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << VORIX_TEST_KERNEL_PAYLOAD;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class VorixLegacyBoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { payload_ = new std::vector<uint8_t>(read_payload()); }
  static void TearDownTestSuite() {
    delete payload_;
    payload_ = nullptr;
  }
  void SetUp() override {
    uint32_t unpacked;
    std::memcpy(&unpacked, &(*payload_)[payload_->size() - 4], 4);
    vorix::host_kernel_payload = {payload_->data(), uint32_t(payload_->size()), unpacked};
    vorix::host_kernel_runtime_size_value = 0x400000;
    output = static_cast<uint8_t*>(std::aligned_alloc(kTwoMiB, kOutputSize));
    vorix::boot_heap_start = vorix::boot_heap_end = vorix::boot_heap_next = nullptr;
    vorix::boot_heap_allocations = 0;
    vorix::ignored_nmi_count = 0;
    set_cmdline("earlyprintk=serial");
    // The first MiB that the RSDP search reads: nothing there.
    vorix::bios_low_memory = bios_.data();
    vorix::host_image_page_tables = {nullptr, 32, reinterpret_cast<uint8_t*>(uintptr_t(0x5000000)),
                                     reinterpret_cast<uint8_t*>(uintptr_t(0x5000000 + 0x100000))};
  }
  void TearDown() override {
    std::free(output);
    vorix::host_image_page_tables = {};
    vorix::bios_low_memory = nullptr;
    vorix::host_kernel_payload = {};
    vorix::current_boot_parameter_page = nullptr;
    vorix::console_serial_port = 0;
    vorix::console_rows = vorix::console_columns = 0;
    vorix::ignored_nmi_count = 0;
  }
  void set_cmdline(const char* s) {
    cmdline = s ? s : "";
    const uintptr_t a = s ? uintptr_t(cmdline.c_str()) : 0;
    page.hdr.cmdline_address_low = uint32_t(a);
    page.cmdline_address_high = uint32_t(a >> 32);
  }
  uint64_t run() { return vorix::legacy_boot_main(&page, output); }
  std::string serial() const { return ports.bytes_written(kCom1); }

  static inline std::vector<uint8_t>* payload_;
  fake::PagingCpu cpu;
  fake::Cpu processor;  // CPUID all zero: no TDX, no SEV
  fake::Ports ports;
  fake::HaltTrap halt;
  vorix::boot_parameter_page page{};
  std::string cmdline;
  uint8_t* output = nullptr;
  std::vector<uint8_t> bios_ = std::vector<uint8_t>(0x100000);
};

TEST_F(VorixLegacyBoot, UnpacksAtTheOutputAndTakesTheExceptionHandlingDown) {
  set_cmdline("earlyprintk=serial nokaslr");
  page.hdr.load_flags = VORIX_LOAD_FLAG_KASLR_APPLIED | 0x01;
  page.rsdp_address = 0x1234;
  const uint64_t entry = run();
  EXPECT_EQ(entry, uint64_t(uintptr_t(output))) << "the test kernel proper's entry is its first byte";
  EXPECT_EQ(page.hdr.load_flags, 0x01) << "no randomisation happened";
  EXPECT_EQ(page.rsdp_address, 0x1234u) << "the loader's RSDP is kept";
  EXPECT_EQ(vorix::current_boot_parameter_page, &page);
  EXPECT_EQ(vorix::boot_heap_allocations, 0);
  ASSERT_FALSE(cpu.idt_loads.empty());
  EXPECT_EQ(cpu.idt_loads.back(), std::make_pair(uint16_t(0), uint64_t(0)));
  EXPECT_EQ(vorix::console_serial_port, kCom1) << "earlyprintk=serial";
  EXPECT_EQ(serial().find("Spurious"), std::string::npos);
}

TEST_F(VorixLegacyBoot, TheLaterMemoryEncryptionWordWins) {
  struct Case {
    const char* cmdline;
    uint16_t before, after;
  } cases[] = {
      {"mem_encrypt=off x mem_encrypt=on", 0, 0x80},
      {"mem_encrypt=on", 0, 0x80},
      {"mem_encrypt=on mem_encrypt=off", 0, 0},
      {"mem_encrypt=off", 0x80, 0x80},  // never cleared here
      {"quiet", 0x80, 0x80},
      {nullptr, 0x80, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(no command line)");
    set_cmdline(c.cmdline);
    page.hdr.extended_load_flags = c.before;
    run();
    EXPECT_EQ(page.hdr.extended_load_flags, c.after);
  }
}

TEST_F(VorixLegacyBoot, AMarkedPageIsSanitised) {
  // Sanitising drops the command line's high half (a loader that copies
  // the first sector knows nothing of it): the line must lie below 4 GiB.
  void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  std::strcpy(static_cast<char*>(low), "earlyprintk=serial");
  page.hdr.cmdline_address_low = uint32_t(uintptr_t(low));
  page.cmdline_address_high = 0;
  page.sanitise_marker = 0xff;
  reinterpret_cast<uint8_t*>(&page)[0x1f0] = 0x77;
  run();
  EXPECT_EQ(page.sanitise_marker, 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&page)[0x1f0], 0);
  EXPECT_EQ(page.cmdline_address_high, 0u);
  EXPECT_EQ(page.hdr.cmdline_address_low, uint32_t(uintptr_t(low)));
  EXPECT_EQ(vorix::console_serial_port, kCom1) << "the command line was read after sanitising";
  munmap(low, 4096);
}

TEST_F(VorixLegacyBoot, IgnoredNmisAreReportedOnce) {
  vorix::ignored_nmi_count = 2;
  run();
  // After the UART's set-up (its divisor goes through the data port too).
  const std::string line = "Spurious early NMIs ignored: 2\r\n";
  const std::string out = serial();
  ASSERT_GE(out.size(), line.size());
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
  EXPECT_EQ(out.find("Spurious"), out.size() - line.size()) << "one line";
}

TEST_F(VorixLegacyBoot, AnUnalignedOutputHalts) {
  vorix::legacy_boot_main(&page, output);  // a first run leaves the console set up
  EXPECT_THROW(vorix::legacy_boot_main(&page, output + 0x1000), fake::processor_halted);
  EXPECT_NE(serial().find("Destination physical address inappropriately aligned"), std::string::npos);
}

TEST_F(VorixLegacyBoot, AnImageReachingPast64TiBHalts) {
  vorix::host_image_page_tables.image_end = reinterpret_cast<uint8_t*>(uintptr_t((uint64_t(1) << 46) + 0x1000));
  EXPECT_THROW(run(), fake::processor_halted);
  EXPECT_NE(serial().find("Destination address too large"), std::string::npos);
}

}  // namespace

// A UEFI loader left an unaccepted-memory table: the kernel's whole
// destination is accepted before anything is unpacked there, and only it.
TEST_F(VorixLegacyBoot, TheDestinationIsAcceptedFirst) {
  static std::vector<std::pair<uint64_t, uint64_t>> accepted;
  accepted.clear();
  vorix::host_accept_memory_range = [](uint64_t start, uint64_t end) {
    accepted.push_back({start, end});
  };
  // Table from the output on, 2 MiB units, all of its 64 units unaccepted.
  std::vector<uint8_t> table_bytes(sizeof(vorix::unaccepted_memory_table) + 8, 0xff);
  auto* table = reinterpret_cast<vorix::unaccepted_memory_table*>(table_bytes.data());
  *table = {1, kTwoMiB, uint64_t(uintptr_t(output)), 8};
  EFI_CONFIGURATION_TABLE config{vorix::unaccepted_memory_table_guid, table};
  EFI_SYSTEM_TABLE system_table{};
  system_table.NumberOfTableEntries = 1;
  system_table.ConfigurationTable = &config;
  std::memcpy(page.efi_info.loader_signature, "EL64", 4);
  page.efi_info.system_table_low = uint32_t(uintptr_t(&system_table));
  page.efi_info.system_table_high = uint32_t(uintptr_t(&system_table) >> 32);
  set_cmdline("earlyprintk=serial nokaslr");

  run();
  vorix::host_accept_memory_range = nullptr;
  vorix::active_unaccepted_table = nullptr;
  // The needed size: the unpacked kernel or its runtime size (4 MiB),
  // whichever is larger, in whole 2 MiB units.
  const uint64_t unpacked = vorix::host_kernel_payload.output_size;
  const uint64_t units = ((unpacked > 0x400000 ? unpacked : 0x400000) + kTwoMiB - 1) / kTwoMiB;
  ASSERT_LT(units, 8u);
  const uint64_t start = uint64_t(uintptr_t(output));
  EXPECT_EQ(accepted, (std::vector<std::pair<uint64_t, uint64_t>>{{start, start + units * kTwoMiB}}));
  EXPECT_EQ(table->unit_bits[0], uint8_t(0xff << units));
}
