// The EFI stub's PCI work, SMBIOS access and Apple quirks against the fake
// firmware: which drivers are disconnected and which bridges lose bus
// mastering, the option ROM records and their chain, the device-properties
// record, and the set-OS announcement for the listed models.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/protocols/apple.h"
#include "fake-devices.h"
#include "fake-firmware.h"
#include "vorix/boot/boot-params.h"
#include "vorix/efi-stub/apple.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/pci.h"
#include "vorix/efi-stub/smbios.h"

namespace {

using fake::Firmware;
using fake::PciFunction;
using vorix::setup_data_record;

constexpr UINT16 network_class = 0x0200;

class VorixEfiPci : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    vorix::stub_log_level = 7;
    page = std::make_unique<vorix::boot_parameter_page>();
  }
  void TearDown() override { vorix::firmware_system_table = nullptr; }

  // The chain's records in order; they are released (the kernel's).
  std::vector<setup_data_record*> chain() {
    std::vector<setup_data_record*> records;
    for (uint64_t at = page->hdr.setup_data_head; at;) {
      auto* r = reinterpret_cast<setup_data_record*>(uintptr_t(at));
      records.push_back(r);
      at = r->next;
    }
    return records;
  }
  void release(const std::vector<setup_data_record*>& records) {
    for (auto* r : records)
      if (fw.pool_allocation(r)) fw.release_pool(r);
  }

  std::string console() const { return fw.console_text_utf8(); }

  Firmware fw;
  std::unique_ptr<vorix::boot_parameter_page> page;
};

// ---- bus masters ---------------------------------------------------------------------

TEST_F(VorixEfiPci, QuiesceDisconnectsDevicesBehindBridgesAndStopsBridgeBusMasters) {
  PciFunction network(0x8086, 0x100e, network_class, 2, 0);
  PciFunction display(0x1234, 0x1111, vorix::pci_class_vga, 1, 0);
  PciFunction root_device(0x8086, 0x2922, network_class, 0, 3);
  PciFunction bridge_on(0x1b36, 0x000c, vorix::pci_class_pci_bridge, 0, 4);
  PciFunction bridge_off(0x1b36, 0x000c, vorix::pci_class_pci_bridge, 0, 5);
  PciFunction unlocatable(0x8086, 0x100e, network_class, 3, 0);
  bridge_on.write16(vorix::pci_command_offset, 0x0107);
  bridge_off.write16(vorix::pci_command_offset, 0x0103);
  unlocatable.location_status = EFI_DEVICE_ERROR;
  EFI_HANDLE network_handle = network.install(fw);
  display.install(fw);
  root_device.install(fw);
  bridge_on.install(fw);
  bridge_off.install(fw);
  unlocatable.install(fw);

  vorix::quiesce_pci_bus_masters();
  EXPECT_EQ(fw.disconnect_calls(), (std::vector<EFI_HANDLE>{network_handle})) << "bus 0 and displays keep drivers";
  EXPECT_EQ(bridge_on.read16(vorix::pci_command_offset), 0x0103);
  EXPECT_TRUE(bridge_off.writes.empty()) << "a bridge already stopped is not written";
  EXPECT_TRUE(network.writes.empty());
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  // A write that fails is reported and the pass goes on.
  bridge_on.write16(vorix::pci_command_offset, 0x0004);
  bridge_off.write16(vorix::pci_command_offset, 0x0004);
  bridge_on.failing_writes.insert(vorix::pci_command_offset);
  vorix::quiesce_pci_bus_masters();
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_EQ(bridge_off.read16(vorix::pci_command_offset), 0);
}

TEST_F(VorixEfiPci, QuiesceWithoutPciOrMemory) {
  vorix::quiesce_pci_bus_masters();  // no PCI I/O handle at all
  EXPECT_EQ(console(), "");
  PciFunction bridge(0x1b36, 0x000c, vorix::pci_class_pci_bridge, 0, 4);
  bridge.write16(vorix::pci_command_offset, 0x0004);
  bridge.install(fw);
  fw.fail_allocate_pool(0);
  vorix::quiesce_pci_bus_masters();
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
  EXPECT_EQ(bridge.read16(vorix::pci_command_offset), 0x0004);
}

// ---- option ROMs ------------------------------------------------------------------------

TEST_F(VorixEfiPci, OptionRomRecordsFollowTheExistingChainInHandleOrder) {
  // An existing record from a loader.
  auto existing = std::make_unique<setup_data_record>();
  existing->type = vorix::setup_data_e820_extension;
  page->hdr.setup_data_head = uint64_t(uintptr_t(existing.get()));

  PciFunction first(0x1af4, 0x1000, network_class, 0, 2);
  PciFunction none(0x8086, 0x2922, network_class, 0, 3);
  PciFunction empty(0x8086, 0x2923, network_class, 0, 4);
  PciFunction too_big(0x8086, 0x2924, network_class, 0, 5);
  PciFunction second(0x1234, 0x1111, vorix::pci_class_vga, 1, 6);
  first.segment = 0;
  second.function = 1;
  first.set_rom(std::vector<UINT8>(0x800, 0x55));
  empty.set_rom(std::vector<UINT8>(16, 1), 0);
  too_big.set_rom(std::vector<UINT8>(16, 1), 0x1000001);
  second.set_rom(std::vector<UINT8>(0x1000, 0xaa));
  for (PciFunction* p : {&first, &none, &empty, &too_big, &second}) p->install(fw);

  vorix::collect_pci_roms(page.get());
  const auto records = chain();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], existing.get());
  const struct {
    PciFunction* device;
    uint64_t size;
    UINT8 fill;
  } want[] = {{&first, 0x800, 0x55}, {&second, 0x1000, 0xaa}};
  for (int i = 0; i < 2; i++) {
    const auto* rom = reinterpret_cast<const vorix::pci_rom_record*>(records[1 + i]);
    EXPECT_EQ(rom->type, vorix::setup_data_pci_rom);
    EXPECT_EQ(rom->length, want[i].size + 0x30);
    EXPECT_EQ(rom->vendor, want[i].device->read16(0));
    EXPECT_EQ(rom->devid, want[i].device->read16(2));
    EXPECT_EQ(rom->rom_length, want[i].size);
    EXPECT_EQ(rom->bus_number, want[i].device->bus);
    EXPECT_EQ(rom->device_number, want[i].device->device);
    EXPECT_EQ(rom->function_number, want[i].device->function);
    EXPECT_EQ(memcmp(rom->rom_image, want[i].device->rom.data(), want[i].size), 0);
    EXPECT_EQ(rom->padding[0] | rom->padding[1] | rom->padding[2] | rom->padding[3], 0);
    auto pool = fw.pool_allocation(rom);
    EXPECT_TRUE(pool && pool->size == want[i].size + 0x40 && pool->type == EfiLoaderData);
  }
  EXPECT_EQ(records[2]->next, 0u);
  release(records);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

TEST_F(VorixEfiPci, OptionRomsOfTheLargestSizeAndFailures) {
  PciFunction largest(0x1af4, 0x1000, network_class, 0, 2);
  largest.set_rom(std::vector<UINT8>(0x1000000, 0x77));
  largest.install(fw);
  PciFunction vendorless(0x1af4, 0x1001, network_class, 0, 3);
  vendorless.set_rom(std::vector<UINT8>(16, 1));
  vendorless.failing_reads.insert(0);
  vendorless.install(fw);
  PciFunction deviceless(0x1af4, 0x1002, network_class, 0, 4);
  deviceless.set_rom(std::vector<UINT8>(16, 1));
  deviceless.failing_reads.insert(2);
  deviceless.install(fw);
  PciFunction nowhere(0x1af4, 0x1003, network_class, 0, 5);
  nowhere.set_rom(std::vector<UINT8>(16, 1));
  nowhere.location_status = EFI_DEVICE_ERROR;
  nowhere.install(fw);

  vorix::collect_pci_roms(page.get());
  const auto records = chain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->length, 0x1000030u);
  EXPECT_EQ(page->hdr.setup_data_head, uint64_t(uintptr_t(records[0]))) << "the head of an empty chain";
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to read rom->vendor\r\n"
                       "EFI stub: ERROR: Failed to read rom->devid\r\n");
  release(records);
  EXPECT_EQ(fw.live_pool_allocations(), 0u) << "records not appended are freed";

  // No pool for a record.
  fw.clear_console();
  page->hdr.setup_data_head = 0;
  fw.fail_allocate_pool(1);
  vorix::collect_pci_roms(page.get());
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"
                       "EFI stub: ERROR: Failed to read rom->vendor\r\n"
                       "EFI stub: ERROR: Failed to read rom->devid\r\n");
  release(chain());
}

// ---- SMBIOS ---------------------------------------------------------------------------------

TEST_F(VorixEfiPci, SmbiosRecordsAndStrings) {
  EXPECT_EQ(vorix::smbios_find_record(1), nullptr) << "no protocol";
  fake::Smbios smbios({{0, {1, 2}, {"vendor"}},
                       {1, {1, 2, 0, 0}, {"Apple Inc.", "MacBookPro16,1"}},
                       {1, {9, 9, 9, 9}, {"second"}}});
  smbios.install(fw);
  const uint8_t* system = vorix::smbios_find_record(1);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system, smbios.records[1].data()) << "the first of its type";
  EXPECT_EQ(vorix::smbios_find_record(17), nullptr);

  const struct {
    uint8_t number;
    const char* text;  // null: none
  } cases[] = {{0, nullptr}, {1, "Apple Inc."}, {2, "MacBookPro16,1"}, {3, nullptr}, {200, nullptr}};
  for (const auto& c : cases) {
    const uint8_t field = c.number;
    const char* got = vorix::smbios_record_string(system, &field);
    if (c.text)
      EXPECT_STREQ(got, c.text) << int(c.number);
    else
      EXPECT_EQ(got, nullptr) << int(c.number);
  }
  const uint8_t one = 1;
  EXPECT_EQ(vorix::smbios_record_string(nullptr, &one), nullptr);
}

// ---- Apple ------------------------------------------------------------------------------------

struct properties_protocol {
  APPLE_PROPERTIES_PROTOCOL protocol{};
  std::vector<UINT8> data;
  EFI_STATUS answer = EFI_SUCCESS;
  int calls = 0;
  static EFI_STATUS EFIAPI get_all(APPLE_PROPERTIES_PROTOCOL* self, void* buffer, UINT32* size) {
    auto& p = *reinterpret_cast<properties_protocol*>(self);
    p.calls++;
    if (!buffer || *size < p.data.size()) {
      *size = UINT32(p.data.size());
      return EFI_BUFFER_TOO_SMALL;
    }
    if (p.answer != EFI_SUCCESS) return p.answer;
    memcpy(buffer, p.data.data(), p.data.size());
    *size = UINT32(p.data.size());
    return EFI_SUCCESS;
  }
  properties_protocol() {
    protocol.Version = APPLE_PROPERTIES_PROTOCOL_VERSION;
    protocol.GetAll = get_all;
  }
};

TEST_F(VorixEfiPci, ApplePropertiesBecomeOneRecordOnlyWhenDelivered) {
  vorix::collect_apple_properties(page.get());  // no protocol
  EXPECT_EQ(page->hdr.setup_data_head, 0u);

  properties_protocol properties;
  properties.data = {1, 2, 3, 4, 5};
  fw.install(nullptr, &properties.protocol);
  vorix::collect_apple_properties(page.get());
  auto records = chain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->type, vorix::setup_data_apple_properties);
  EXPECT_EQ(records[0]->length, 5u);
  EXPECT_EQ(std::vector<UINT8>(records[0]->data, records[0]->data + 5), properties.data);
  release(records);
  page->hdr.setup_data_head = 0;

  // A failing read leaves no record (and nothing allocated).
  properties.answer = EFI_DEVICE_ERROR;
  vorix::collect_apple_properties(page.get());
  EXPECT_EQ(page->hdr.setup_data_head, 0u);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);

  // Nothing to read, or a version this stub does not know.
  properties.answer = EFI_SUCCESS;
  properties.data.clear();
  vorix::collect_apple_properties(page.get());
  EXPECT_EQ(page->hdr.setup_data_head, 0u);
  properties.data = {1};
  properties.protocol.Version = 0x20000;
  vorix::collect_apple_properties(page.get());
  EXPECT_EQ(page->hdr.setup_data_head, 0u);
  EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported properties proto version\r\n");
}

struct set_os_protocol {
  APPLE_SET_OS_PROTOCOL protocol{};
  static inline std::vector<std::string> calls;
  static EFI_STATUS EFIAPI version(const CHAR8* text) {
    calls.push_back(std::string("version ") + text);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI vendor(const CHAR8* text) {
    calls.push_back(std::string("vendor ") + text);
    return EFI_DEVICE_ERROR;
  }
  set_os_protocol() {
    protocol.SetOsVersion = version;
    protocol.SetOsVendor = vendor;
  }
};

TEST_F(VorixEfiPci, SetOsIsAnnouncedToListedModelsByVersion) {
  const struct {
    const char* product;
    UINT64 version;
    std::vector<std::string> calls;
    const char* console;
  } cases[] = {
      {"MacBookPro16,1", 2, {"vendor Apple Inc.", "version Mac OS X 10.9"},
       "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"},
      {"MacBookPro11,3", 1, {"version Mac OS X 10.9"}, ""},
      {"MacBookPro11,3", 0, {}, ""},
      {"MacBookPro12,1", 2, {}, ""},
      {"MacBookPro16,1 ", 2, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " v" + std::to_string(c.version));
    fw.clear_console();
    fake::Smbios smbios({{1, {1, 2, 0, 0}, {"Apple Inc.", c.product}}});
    EFI_HANDLE smbios_handle = smbios.install(fw);
    set_os_protocol set_os;
    set_os.protocol.Version = c.version;
    set_os_protocol::calls.clear();
    EFI_HANDLE handle = fw.install(nullptr, &set_os.protocol);
    vorix::apple_set_os_for_models();
    EXPECT_EQ(set_os_protocol::calls, c.calls);
    EXPECT_EQ(console(), c.console);
    fw.uninstall_protocol(handle, efi_guid_v<APPLE_SET_OS_PROTOCOL>);
    fw.uninstall_protocol(smbios_handle, efi_guid_v<EFI_SMBIOS_PROTOCOL>);
  }
}

}  // namespace
