// The EFI stub's exit from boot services against the fake firmware: the
// exit with its single retry, the EFI information block, the e820 table
// with its extension record, the unaccepted-memory table and its bitmap,
// and the exit to the firmware.
#include <gtest/gtest.h>

#include <bitset>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fake-firmware.h"
#include "fake-ports.h"
#include "vorix-efi-firmware-32.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/exit-boot.h"
#include "vorix/decompressor/tdx.h"
#include "fake-cpu.h"
#include "vorix/efi-stub/memory-map.h"
#include "vorix/efi-stub/stub-options.h"
#include "vorix/efi-stub/unaccepted-memory.h"

namespace {

using fake::Firmware;
using vorix::boot_parameter_page;
using vorix::memory_map_record;
using vorix::unaccepted_memory_table;

// These are 64-bit so that products such as 64 * GiB in the cases below do not overflow an int.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

// Sizes are given in bytes and stored in pages. The division drops a remainder, so callers pass
// multiples of 4 KiB; 640 * KiB becomes 160 pages.
EFI_MEMORY_DESCRIPTOR descriptor(UINT32 type, uint64_t start, uint64_t bytes, uint64_t attributes = 0) {
  return {type, 0, start, 0, bytes / EFI_PAGE_SIZE, attributes};
}

// The default stride of 48 is wider than the 40-byte descriptor, as firmware is allowed to make
// it. Code that steps by the structure's size instead of the reported one goes wrong from the
// second descriptor on.
Firmware::memory_map map_of(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors, UINTN key = 0x1000, UINTN stride = 48) {
  Firmware::memory_map m;
  m.descriptors = std::move(descriptors);
  m.descriptor_size = stride;
  m.map_key = key;
  return m;
}

// n descriptors that each need an e820 entry of their own: usable and
// reserved memory by turns, back to back.
std::vector<EFI_MEMORY_DESCRIPTOR> distinct_descriptors(size_t n, uint64_t start = 0) {
  // Even indices are usable and odd ones reserved. Neighbours touch but differ in type, so n
  // descriptors give n entries, which lets tests aim at exact table sizes.
  std::vector<EFI_MEMORY_DESCRIPTOR> d;
  for (size_t i = 0; i < n; i++)
    d.push_back(descriptor(i % 2 ? EfiReservedMemoryType : EfiConventionalMemory, start + i * MiB, MiB));
  return d;
}

// A plain copy of one table entry with a defaulted comparison, so whole tables can be compared as
// vectors and a mismatch is printed through the operator below.
struct e820 {
  uint64_t address;
  uint64_t size;
  uint32_t type;
  bool operator==(const e820&) const = default;
};
// GoogleTest uses this to print entries when a comparison fails. The stream is set back to decimal
// because the caller goes on using it.
std::ostream& operator<<(std::ostream& os, const e820& e) {
  return os << "{0x" << std::hex << e.address << ", 0x" << e.size << ", 0x" << e.type << std::dec << "}";
}

// The kernel's view: the page's entries, then those of an e820 extension
// in the setup-data chain.
std::vector<e820> e820_table(const boot_parameter_page& page) {
  // Entries are gathered in the order of the table, first the page and then the chain. The walk
  // ends at a next of 0 and has no other limit, so it is not meant for the looping chains built
  // further down.
  std::vector<e820> all;
  for (unsigned i = 0; i < page.e820_count; i++)
    all.push_back({page.e820_ranges[i].address, page.e820_ranges[i].size, page.e820_ranges[i].type});
  for (uint64_t p = page.hdr.setup_data_head; p;) {
    const auto* record = reinterpret_cast<const vorix::setup_data_record*>(uintptr_t(p));
    if (record->type == vorix::setup_data_e820_extension) {
      const auto* ranges = reinterpret_cast<const vorix::e820_range*>(record->data);
      // The length counts the data bytes behind the record's header. A length of 40 gives two
      // entries of 20 bytes each.
      for (size_t i = 0; i < record->length / sizeof(vorix::e820_range); i++)
        all.push_back({ranges[i].address, ranges[i].size, ranges[i].type});
    }
    p = record->next;
  }
  return all;
}

// The acceptance hook is a plain function pointer without a context argument, so what it sees has
// to go into a global. SetUp clears the list, and tests that loop over cases clear it again for
// each one.
std::vector<std::pair<uint64_t, uint64_t>> accepted;
void record_acceptance(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }


// The code under test keeps its state in globals: the system table, the options, the active
// unaccepted table and the acceptance hook. The fixture sets them before each test and resets them
// after it, so the order of the tests does not matter.
class VorixEfiExit : public ::testing::Test {
 protected:
  void SetUp() override {
    vorix::firmware_system_table = fw.system_table();
    vorix::firmware_is_64bit = 1;
    vorix::no_soft_reserve_option = 0;
    vorix::disable_early_pci_dma = false;
    vorix::active_unaccepted_table = nullptr;
    // With the hook in place, accepted ranges are recorded instead of being passed to the
    // processor's real acceptance.
    vorix::host_accept_memory_range = record_acceptance;
    accepted.clear();
    // make_unique value-initialises the page, so the tests start from an empty e820 table and a
    // setup-data chain with no records.
    page = std::make_unique<boot_parameter_page>();
  }
  void TearDown() override {
    vorix::firmware_system_table = nullptr;
    vorix::no_soft_reserve_option = 0;
    vorix::disable_early_pci_dma = false;
    vorix::active_unaccepted_table = nullptr;
    vorix::host_accept_memory_range = nullptr;
  }

  // What the stub leaves to the kernel proper is released here, as the
  // kernel would own it.
  void release_handed_over() {
    // Call this last in a test. It frees the installed record and any extension, which the page
    // and the configuration table still point to.
    for (auto& [p, info] : fw.live_pool()) fw.release_pool(p);
  }

  // The final map as the efi_info_block names it, for build_e820_table.
  void point_info_at(const std::vector<EFI_MEMORY_DESCRIPTOR>& descriptors, uint32_t stride = 48) {
    // The bytes between descriptors are filled with 0x5a, so reading at the wrong stride gives
    // nonsense rather than harmless zeros. The stride must be at least the size of a descriptor,
    // because whole descriptors are copied.
    map_bytes.assign(descriptors.size() * stride, 0x5a);
    for (size_t i = 0; i < descriptors.size(); i++)
      memcpy(&map_bytes[i * stride], &descriptors[i], sizeof(descriptors[i]));
    // The address is taken after the buffer has its final size. The page keeps just the number, so
    // the buffer is a member that outlives the call and stays put until the next one.
    const uint64_t address = uint64_t(uintptr_t(map_bytes.data()));
    page->efi_info.memory_map_low = uint32_t(address);
    page->efi_info.memory_map_high = uint32_t(address >> 32);
    page->efi_info.memory_map_size = uint32_t(map_bytes.size());
    page->efi_info.descriptor_size = stride;
  }

  std::string console() const { return fw.console_text_utf8(); }

  Firmware fw;
  std::unique_ptr<boot_parameter_page> page;
  std::vector<uint8_t> map_bytes;
};

// ---- leaving boot services -------------------------------------------------------

// A callback that records what it was given.
struct callback_log {
  // The values are copied out of the record at the time of the call. A retry overwrites the same
  // record, and the pointer alone would then show the second map in both entries.
  struct seen {
    memory_map_record* record;
    uint64_t map_size;
    uint64_t map_key;
    uint64_t descriptor_size;
  };
  std::vector<seen> calls;
  int fail_on = 0;  // 1-based call that fails with EFI_ABORTED; 0: none
};

EFI_STATUS log_callback(memory_map_record* record, void* context) {
  auto* log = static_cast<callback_log*>(context);
  log->calls.push_back({record, record->map_size, record->map_key, record->descriptor_size});
  // The call is logged before the comparison, so the count is 1 on the first call and fail_on = 0
  // matches no call. A failing call is part of the log as well.
  return int(log->calls.size()) == log->fail_on ? EFI_ABORTED : EFI_SUCCESS;
}

// This is the path without trouble. The record is allocated and published first, then filled with
// the final map, shown to the callback, and the key read with that map is given to
// ExitBootServices.
TEST_F(VorixEfiExit, LeaveBootServicesExitsWithTheKeyOfTheInstalledMap) {
  fw.set_memory_map(map_of(distinct_descriptors(4), 0x77));
  callback_log log;
  ASSERT_EQ(vorix::leave_boot_services(fw.image_handle(), &log, log_callback), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  ASSERT_EQ(fw.exit_boot_services_calls().size(), 1u);
  EXPECT_EQ(fw.exit_boot_services_calls()[0].image, fw.image_handle());
  EXPECT_EQ(fw.exit_boot_services_calls()[0].map_key, 0x77u);
  ASSERT_EQ(log.calls.size(), 1u);
  memory_map_record* record = log.calls[0].record;
  EXPECT_EQ(fw.configuration_table(vorix::memory_map_table_guid), record);
  EXPECT_EQ(fw.pool_allocation(record)->type, EfiACPIReclaimMemory);
  EXPECT_EQ(log.calls[0].map_size, 4 * 48u);
  // The order matters: allocating the record and installing it can change the memory map and so
  // its key. The second GetMemoryMap has to come after both and be the last call before the exit.
  EXPECT_EQ(fw.calls(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                  "GetMemoryMap", "ExitBootServices"}));
  release_handed_over();
}

// ExitBootServices answers EFI_INVALID_PARAMETER when the key is stale. The stub then reads the
// map again, runs the callback a second time and tries once more with the new key.
TEST_F(VorixEfiExit, LeaveBootServicesRetriesOnceWithTheChangedMap) {
  fw.set_memory_map(map_of(distinct_descriptors(4), 0x77));
  // The firmware changed its map after the stub read it; its new map has
  // one more descriptor and a wider stride.
  fw.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(5), 0x78, 64));
  callback_log log;
  ASSERT_EQ(vorix::leave_boot_services(fw.image_handle(), &log, log_callback), EFI_SUCCESS);

  ASSERT_EQ(fw.exit_boot_services_calls().size(), 2u);
  EXPECT_EQ(fw.exit_boot_services_calls()[0].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.exit_boot_services_calls()[1].map_key, 0x78u);
  EXPECT_TRUE(fw.boot_services_exited());

  ASSERT_EQ(log.calls.size(), 2u);
  // The changed map takes 5 * 64 = 320 bytes, while the first took 4 * 48 = 192. Reading it into
  // the same record works because the record has room to spare; allocating is no longer possible
  // at this point.
  EXPECT_EQ(log.calls[1].record, log.calls[0].record) << "the map is read again into the same record";
  EXPECT_EQ(log.calls[1].map_key, 0x78u);
  EXPECT_EQ(log.calls[1].descriptor_size, 64u);
  EXPECT_EQ(log.calls[1].map_size, 5 * 64u);

  // Between the two attempts: the map read and nothing else, no output.
  const std::vector<std::string>& calls = fw.calls();
  // The list is cut at the first attempt, since the calls before it are covered by the previous
  // test.
  const auto first = std::find(calls.begin(), calls.end(), "ExitBootServices");
  ASSERT_NE(first, calls.end());
  EXPECT_EQ(std::vector<std::string>(first, calls.end()),
            (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
  EXPECT_EQ(fw.output_string_calls(), 0u);
  release_handed_over();
}

// Stopping the devices needs boot services and protocol calls that may themselves change the
// memory map, so it has to happen before the map is read.
TEST_F(VorixEfiExit, LeaveBootServicesStopsPciBusMastersFirstWhenAsked) {
  // The PCI work begins with its handle lookup (answered "none" here).
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "disable_early_pci_dma" : "default");
    fw.set_memory_map(map_of(distinct_descriptors(2)));
    vorix::disable_early_pci_dma = asked;
    callback_log log;
    // The failing callback ends the function before the exit, so both rounds can run against one
    // fake.
    log.fail_on = 1;  // stay in boot services for the next round
    // The fake's list of calls keeps growing over both rounds; the offset picks out the calls of
    // this one.
    const size_t calls_before = fw.calls().size();
    EXPECT_EQ(vorix::leave_boot_services(fw.image_handle(), &log, log_callback), EFI_ABORTED);
    const std::vector<std::string> calls(fw.calls().begin() + long(calls_before), fw.calls().end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "LocateHandle"), asked ? 1 : 0);
    if (asked) EXPECT_EQ(calls.front(), "LocateHandle") << "before the map is read";
  }
}

// Every way leave_boot_services can fail, and what it leaves behind.
struct leave_failure {
  // This text appears in no comparison, but it also becomes the test's name further down, so its
  // letters and digits must differ from those of the other cases.
  const char* what;
  // Runs after the test has set its default map, so a script may replace that map as well as plan
  // failures for later calls.
  std::function<void(Firmware&)> script;
  int callback_fails_on;
  EFI_STATUS status;  // the status shown: returned, or in the halt message
  // After the first attempt a failure halts with this message on the early
  // console instead of returning; null: returned before the first attempt.
  const char* halt_message;
  size_t exit_attempts;
  size_t callbacks;
  bool record_kept;  // installed and live: nothing is freed after an attempt
};

// Adds the serial port to the globals that are put back, since these tests turn the early console
// on.
class VorixEfiLeaveFailure : public VorixEfiExit, public ::testing::WithParamInterface<leave_failure> {
 protected:
  void SetUp() override {
    VorixEfiExit::SetUp();
    saved_serial_port_ = vorix::console_serial_port;
  }
  void TearDown() override {
    vorix::console_serial_port = saved_serial_port_;
    VorixEfiExit::TearDown();
  }
  uint32_t saved_serial_port_ = 0;
};

TEST_P(VorixEfiLeaveFailure, EndsAsFirmwareAndCallbackSay) {
  // Before the first attempt a failure is returned and everything is undone. After it, boot
  // services may be partly shut down, so the processor halts, and the message can go to the serial
  // port alone.
  const leave_failure& c = GetParam();
  constexpr uint16_t serial = 0x3f8;
  // The fake ports collect what is written to the serial port, and the trap turns the halt into an
  // exception. Without the trap a halting case would not come back to the test.
  fake::Ports ports;
  fake::HaltTrap trap;
  vorix::console_serial_port = serial;
  fw.set_memory_map(map_of(distinct_descriptors(4), 0x77));
  c.script(fw);
  callback_log log;
  log.fail_on = c.callback_fails_on;
  if (c.halt_message) {
    EXPECT_THROW(vorix::leave_boot_services(fw.image_handle(), &log, log_callback), fake::processor_halted);
    char status[32];
    // The status is shown in full width. EFI_DEVICE_ERROR, for example, appears as (status
    // 0x8000000000000007).
    std::snprintf(status, sizeof(status), "(status 0x%llx)", (unsigned long long)c.status);
    const std::string shown = ports.bytes_written(serial);
    EXPECT_NE(shown.find(std::string("EFI stub: ") + c.halt_message + " " + status), std::string::npos) << shown;
    EXPECT_NE(shown.find("System halted"), std::string::npos) << shown;
  } else {
    EXPECT_EQ(vorix::leave_boot_services(fw.image_handle(), &log, log_callback), c.status);
    // A returned failure leaves reporting to the caller, so nothing may be written to a port here.
    EXPECT_TRUE(ports.accesses().empty());
  }
  EXPECT_EQ(fw.exit_boot_services_calls().size(), c.exit_attempts);
  EXPECT_EQ(log.calls.size(), c.callbacks);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(fw.output_string_calls(), 0u);
  // From the first attempt on, the firmware is asked for nothing but the
  // map and the exit (the fake also records any other call as an error).
  const std::vector<std::string>& calls = fw.calls();
  // In the cases that return early there was no attempt; first is then the end of the list and the
  // loop has nothing to check.
  const auto first = std::find(calls.begin(), calls.end(), "ExitBootServices");
  for (auto it = first; it != calls.end(); ++it)
    EXPECT_TRUE(*it == "GetMemoryMap" || *it == "ExitBootServices") << *it << " after the first attempt";
  void* installed = fw.configuration_table(vorix::memory_map_table_guid);
  if (c.record_kept) {
    // The check below indexes the log, so the test stops here if the callback did not run.
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(installed, log.calls[0].record);
    EXPECT_TRUE(fw.pool_allocation(log.calls[0].record));
    release_handed_over();
  } else {
    // A failure before the first attempt has to take the record out of the configuration table and
    // free it. Otherwise the table would point at a record that was not completed.
    EXPECT_EQ(installed, nullptr);
    EXPECT_EQ(fw.live_pool_allocations(), 0u);
  }
}

// The last three values of a row are the exit attempts, the callback calls and whether the record
// stays. If the map cannot be read again, there is one attempt and one callback; if the callback
// refuses the new map, there is one attempt but two callbacks.
const leave_failure leave_failures[] = {
    {"the first attempt fails otherwise", [](Firmware& f) { f.script_exit_failure(EFI_DEVICE_ERROR); }, 0,
     EFI_DEVICE_ERROR, "ExitBootServices() failed", 1, 1, true},
    {"the map changes twice",
     [](Firmware& f) {
       // The first failure brings a map with key 0x78 and the second one with 0x79. The stub does
       // not go round again: after two stale keys it gives up.
       f.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(5), 0x78));
       f.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(6), 0x79));
     },
     0, EFI_INVALID_PARAMETER, "ExitBootServices() failed again", 2, 2, true},
    {"the second attempt fails otherwise",
     [](Firmware& f) {
       f.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(5), 0x78));
       f.script_exit_failure(EFI_ABORTED);
     },
     0, EFI_ABORTED, "ExitBootServices() failed again", 2, 2, true},
    {"the map cannot be read again",
     [](Firmware& f) {
       f.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(5), 0x78));
       // The reads count from 0: the sizing read, the final read, then the one after the failed
       // exit. Index 2 therefore hits the read in the retry.
       f.fail_get_memory_map(2, EFI_DEVICE_ERROR);
     },
     0, EFI_DEVICE_ERROR, "GetMemoryMap() failed on a stale map", 1, 1, true},
    {"the map read again is only a warning",
     [](Firmware& f) {
       f.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(5), 0x78));
       // A warning has no error bit, so a test for errors alone would let it pass. The stub has to
       // insist on success, since the record may not hold the complete map.
       f.fail_get_memory_map(2, EFI_WARN_BUFFER_TOO_SMALL);
     },
     0, EFI_WARN_BUFFER_TOO_SMALL, "GetMemoryMap() failed on a stale map", 1, 1, true},
    {"the map read again has an unusable descriptor size",
     [](Firmware& f) { f.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(5), 0x78, 24)); }, 0,
     EFI_LOAD_ERROR, "GetMemoryMap() gave an unusable map", 1, 1, true},
    {"the map read again claims more than the record holds",
     [](Firmware& f) {
       Firmware::memory_map changed = map_of(distinct_descriptors(5), 0x78);
       // The map has five descriptors but reports 4096 * 48 = 196608 bytes, more than the record
       // has room for. Trusting that size would make the later walk run past the record's end.
       changed.reported_size = 4096 * 48;
       f.script_exit_failure(EFI_INVALID_PARAMETER, changed);
     },
     0, EFI_LOAD_ERROR, "GetMemoryMap() gave an unusable map", 1, 1, true},
    {"the callback fails", [](Firmware&) {}, 1, EFI_ABORTED, nullptr, 0, 1, false},
    {"the callback fails on the changed map",
     [](Firmware& f) { f.script_exit_failure(EFI_INVALID_PARAMETER, map_of(distinct_descriptors(5), 0x78)); }, 2,
     EFI_ABORTED, "the final memory map was refused", 1, 2, true},
    {"no pool for the record", [](Firmware& f) { f.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES); }, 0,
     EFI_OUT_OF_RESOURCES, nullptr, 0, 0, false},
    {"the final map claims more than the record holds",
     [](Firmware& f) {
       Firmware::memory_map m = map_of(distinct_descriptors(4), 0x77);
       // The same false size in the first, regular read. No exit has been tried yet, so the error
       // is returned and the record is freed.
       m.reported_size = 4096 * 48;
       f.set_memory_map(m);
     },
     0, EFI_LOAD_ERROR, nullptr, 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, VorixEfiLeaveFailure, ::testing::ValuesIn(leave_failures),
                         [](const ::testing::TestParamInfo<leave_failure>& info) {
                           // GoogleTest accepts letters, digits and underscores in test names, so
                           // spaces are dropped: "the callback fails" becomes thecallbackfails.
                           std::string name;
                           for (const char* p = info.param.what; *p; p++)
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// With the serial port at 0 there is no place left for a message. The firmware's console must not
// be used as a substitute, because an exit has already been attempted.
TEST_F(VorixEfiExit, FailureAfterTheFirstAttemptHaltsSilentlyWithoutAnEarlyConsole) {
  fake::Ports ports;
  fake::HaltTrap trap;
  // The test depends on the early console being off, so it checks that no earlier test has left it
  // on.
  ASSERT_EQ(vorix::console_serial_port, 0u);
  fw.set_memory_map(map_of(distinct_descriptors(4), 0x77));
  fw.script_exit_failure(EFI_DEVICE_ERROR);
  callback_log log;
  EXPECT_THROW(vorix::leave_boot_services(fw.image_handle(), &log, log_callback), fake::processor_halted);
  EXPECT_TRUE(ports.accesses().empty());
  EXPECT_EQ(fw.output_string_calls(), 0u);
  EXPECT_EQ(fw.calls().back(), "ExitBootServices");
  release_handed_over();
}

// ---- the EFI information block ----------------------------------------------------

TEST_F(VorixEfiExit, EfiInfoNamesTheSystemTableAndTheRecordsMap) {
  struct firmware {
    uint8_t is_64bit;
    const char* signature;
  };
  // Room for a record with two descriptors of 48 bytes. They stay zero, because the callback under
  // test copies addresses and sizes and does not look at the descriptors.
  alignas(8) uint8_t storage[sizeof(memory_map_record) + 96] = {};
  auto* record = reinterpret_cast<memory_map_record*>(storage);
  record->map_size = 96;
  record->descriptor_size = 48;
  record->descriptor_version = 1;
  for (const firmware& f : {firmware{1, "EL64"}, firmware{0, "EL32"}}) {
    SCOPED_TRACE(f.signature);
    // The signature tells the kernel which table layout the firmware has, so it must follow this
    // flag. The flag goes back to 1 right after the call, before anything else can depend on it.
    vorix::firmware_is_64bit = f.is_64bit;
    vorix::efi_info_context context{page.get(), &page->efi_info};
    EXPECT_EQ(vorix::record_memmap_in_efi_info(record, &context), EFI_SUCCESS);
    vorix::firmware_is_64bit = 1;
    const vorix::efi_info_block& info = page->efi_info;
    // The signature is four characters without a terminating zero, hence the explicit length.
    EXPECT_EQ(std::string(info.loader_signature, 4), f.signature);
    // Each address is stored as two 32-bit halves. Putting them together again shows that neither
    // half was lost or swapped.
    EXPECT_EQ(uint64_t(info.system_table_high) << 32 | info.system_table_low, uint64_t(uintptr_t(fw.system_table())));
    EXPECT_EQ(uint64_t(info.memory_map_high) << 32 | info.memory_map_low, uint64_t(uintptr_t(record->descriptors)));
    EXPECT_EQ(info.memory_map_size, 96u);
    EXPECT_EQ(info.descriptor_size, 48u);
    EXPECT_EQ(info.descriptor_version, 1u);
  }
  EXPECT_TRUE(fw.calls().empty());
}

// ---- the e820 table ---------------------------------------------------------------

struct e820_case {
  // The text is printed with a failure, the map goes in, and the table is the complete list of
  // entries expected, in order.
  const char* what;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  std::vector<e820> table;
};

TEST_F(VorixEfiExit, E820MergesTouchingRangesOfOneType) {
  // A descriptor extends the entry written last if it has the same e820 type and starts where that
  // entry ends. In the first case 640 KiB + 384 KiB + 3 MiB + 1 MiB + 1 MiB come to one entry of 6
  // MiB. In the fifth, the range at 1 MiB touches the first entry, but a reserved one was written
  // in between, so it gets an entry of its own.
  const e820_case cases[] = {
      {"usable kinds of memory become one entry",
       {descriptor(EfiConventionalMemory, 0, 640 * KiB), descriptor(EfiBootServicesData, 640 * KiB, 384 * KiB),
        descriptor(EfiLoaderCode, 1 * MiB, 3 * MiB), descriptor(EfiLoaderData, 4 * MiB, 1 * MiB),
        descriptor(EfiBootServicesCode, 5 * MiB, 1 * MiB)},
       {{0, 6 * MiB, 1}}},
      {"another type between them splits the run",
       {descriptor(EfiConventionalMemory, 0, 1 * MiB), descriptor(EfiACPIReclaimMemory, 1 * MiB, 64 * KiB),
        descriptor(EfiBootServicesData, 1 * MiB + 64 * KiB, 1 * MiB)},
       {{0, 1 * MiB, 1}, {1 * MiB, 64 * KiB, 3}, {1 * MiB + 64 * KiB, 1 * MiB, 1}}},
      {"a type above 15 adds nothing and ends no run",
       {descriptor(EfiConventionalMemory, 0, 1 * MiB), descriptor(16, 8 * MiB, 1 * MiB),
        descriptor(0x70000000, 9 * MiB, 1 * MiB), descriptor(EfiConventionalMemory, 1 * MiB, 1 * MiB)},
       {{0, 2 * MiB, 1}}},
      {"a gap keeps ranges apart",
       {descriptor(EfiConventionalMemory, 0, 1 * MiB), descriptor(EfiConventionalMemory, 2 * MiB, 1 * MiB)},
       {{0, 1 * MiB, 1}, {2 * MiB, 1 * MiB, 1}}},
      {"only the entry written last grows",
       {descriptor(EfiConventionalMemory, 0, 1 * MiB), descriptor(EfiReservedMemoryType, 2 * MiB, 1 * MiB),
        descriptor(EfiConventionalMemory, 1 * MiB, 1 * MiB)},
       {{0, 1 * MiB, 1}, {2 * MiB, 1 * MiB, 2}, {1 * MiB, 1 * MiB, 1}}},
      {"each firmware type's e820 type",
       {descriptor(EfiReservedMemoryType, 0 * MiB, MiB), descriptor(EfiLoaderCode, 2 * MiB, MiB),
        descriptor(EfiLoaderData, 4 * MiB, MiB), descriptor(EfiBootServicesCode, 6 * MiB, MiB),
        descriptor(EfiBootServicesData, 8 * MiB, MiB), descriptor(EfiRuntimeServicesCode, 10 * MiB, MiB),
        descriptor(EfiRuntimeServicesData, 12 * MiB, MiB), descriptor(EfiConventionalMemory, 14 * MiB, MiB),
        descriptor(EfiUnusableMemory, 16 * MiB, MiB), descriptor(EfiACPIReclaimMemory, 18 * MiB, MiB),
        descriptor(EfiACPIMemoryNVS, 20 * MiB, MiB), descriptor(EfiMemoryMappedIO, 22 * MiB, MiB),
        descriptor(EfiMemoryMappedIOPortSpace, 24 * MiB, MiB), descriptor(EfiPalCode, 26 * MiB, MiB),
        descriptor(EfiPersistentMemory, 28 * MiB, MiB)},
       {{0 * MiB, MiB, 2},
        {2 * MiB, MiB, 1},
        {4 * MiB, MiB, 1},
        {6 * MiB, MiB, 1},
        {8 * MiB, MiB, 1},
        {10 * MiB, MiB, 2},
        {12 * MiB, MiB, 2},
        {14 * MiB, MiB, 1},
        {16 * MiB, MiB, 5},
        {18 * MiB, MiB, 3},
        {20 * MiB, MiB, 4},
        {22 * MiB, MiB, 2},
        {24 * MiB, MiB, 2},
        {26 * MiB, MiB, 2},
        {28 * MiB, MiB, 7}}},
      {"soft-reserved memory is kept apart",
       {descriptor(EfiConventionalMemory, 0, 1 * MiB),
        descriptor(EfiConventionalMemory, 1 * MiB, 1 * MiB, EFI_MEMORY_SP),
        descriptor(EfiBootServicesData, 2 * MiB, 1 * MiB, EFI_MEMORY_SP)},
       {{0, 1 * MiB, 1}, {1 * MiB, 2 * MiB, 0xefffffff}}},
  };
  // 40 is the size of a descriptor itself, 48 leaves a gap of 8 bytes and 80 one of 40. The
  // resulting table must be the same for all three.
  for (UINTN stride : {UINTN(40), UINTN(48), UINTN(80)}) {
    for (const e820_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", descriptor size " + std::to_string(stride));
      // Each round gets a zeroed page, so that entries or a chain head from the round before
      // cannot be mistaken for this one's.
      page = std::make_unique<boot_parameter_page>();
      point_info_at(c.map, uint32_t(stride));
      ASSERT_EQ(vorix::build_e820_table(page.get(), nullptr, 0), EFI_SUCCESS);
      EXPECT_EQ(e820_table(*page), c.table);
      EXPECT_EQ(page->hdr.setup_data_head, 0u);
    }
  }
}

// With the option set, the special-purpose attribute is ignored. The second range then has the
// same type as the first, and the two merge into 2 MiB of usable memory.
TEST_F(VorixEfiExit, E820TakesSoftReservedMemoryAsUsableWithNoSoftReserve) {
  vorix::no_soft_reserve_option = 1;
  point_info_at({descriptor(EfiConventionalMemory, 0, 1 * MiB),
                 descriptor(EfiConventionalMemory, 1 * MiB, 1 * MiB, EFI_MEMORY_SP)});
  ASSERT_EQ(vorix::build_e820_table(page.get(), nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(e820_table(*page), (std::vector<e820>{{0, 2 * MiB, 1}}));
}

// The page has room for 128 entries. Further ones go into a setup-data record that the caller
// provides, and a record that is too small is refused before it is written.
TEST_F(VorixEfiExit, E820EntriesBeyond128GoIntoTheExtensionRecord) {
  struct extension_case {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    uint32_t extension_size;  // 0: no extension
    EFI_STATUS status;
    size_t entries;
  };
  // Ten descriptors that merge into one entry, then 130 distinct ones: the
  // 129th entry comes from descriptor 137 of 140, so (140 - 137) x 20 + 16
  // bytes are asked for.
  std::vector<EFI_MEMORY_DESCRIPTOR> merging(10, descriptor(EfiConventionalMemory, 0, MiB));
  // The ten are moved to 0, 1, ... 9 MiB so that they touch and merge. The distinct ones start at
  // 11 MiB; the gap at 10 MiB keeps the first of them, which is usable too, out of the merged
  // entry.
  for (size_t i = 0; i < merging.size(); i++) merging[i].PhysicalStart = i * MiB;
  for (auto& d : distinct_descriptors(130, 11 * MiB)) merging.push_back(d);

  // 16 bytes are the record's header and 20 one entry, so two entries beyond the page need 56
  // bytes and 55 are refused. The merging case ends up with 1 + 130 = 131 entries.
  const extension_case cases[] = {
      {"128 entries fit the page", distinct_descriptors(128), 0, EFI_SUCCESS, 128},
      {"130 entries, room for the two beyond", distinct_descriptors(130), 2 * 20 + 16, EFI_SUCCESS, 130},
      {"130 entries, one byte short", distinct_descriptors(130), 2 * 20 + 15, EFI_BUFFER_TOO_SMALL, 0},
      {"130 entries, no extension", distinct_descriptors(130), 0, EFI_BUFFER_TOO_SMALL, 0},
      {"room counted from the descriptor that needs it", merging, 3 * 20 + 16, EFI_SUCCESS, 131},
      {"short of that", merging, 3 * 20 + 15, EFI_BUFFER_TOO_SMALL, 0},
  };
  for (const extension_case& c : cases) {
    SCOPED_TRACE(c.what);
    page = std::make_unique<boot_parameter_page>();
    point_info_at(c.map);
    // The buffer is one byte longer than the size passed on. That byte keeps its 0xee unless
    // something is written past the end.
    std::vector<uint8_t> buffer(c.extension_size + 1, 0xee);
    auto* extension = c.extension_size ? reinterpret_cast<vorix::setup_data_record*>(buffer.data()) : nullptr;
    ASSERT_EQ(vorix::build_e820_table(page.get(), extension, c.extension_size), c.status);
    EXPECT_EQ(buffer.back(), 0xee) << "nothing written past the extension";
    // After a refusal the page's contents are not defined by this test, so the status and the
    // guard byte are all it checks.
    if (c.status != EFI_SUCCESS) continue;
    const std::vector<e820> table = e820_table(*page);
    EXPECT_EQ(table.size(), c.entries);
    EXPECT_EQ(page->e820_count, c.entries > 128 ? 128 : c.entries);
    if (c.entries <= 128) {
      EXPECT_EQ(page->hdr.setup_data_head, 0u) << "an unused extension is left alone";
      continue;
    }
    EXPECT_EQ(page->hdr.setup_data_head, uint64_t(uintptr_t(extension)));
    EXPECT_EQ(extension->next, 0u);
    EXPECT_EQ(extension->type, vorix::setup_data_e820_extension);
    // The length leaves the header out and counts what was written: 2 * 20 = 40 for 130 entries.
    EXPECT_EQ(extension->length, (c.entries - 128) * 20);
    // The entries continue where the page's end, in map order.
    const EFI_MEMORY_DESCRIPTOR& last = c.map.back();
    // The last descriptor has the odd index 129 and is reserved memory, type 2. If the extension
    // began at the wrong entry, the last one would not match.
    EXPECT_EQ(table.back(), (e820{last.PhysicalStart, last.NumberOfPages * EFI_PAGE_SIZE,
                                  last.Type == EfiConventionalMemory ? 1u : 2u}));
  }
}

// A loader may have left records of its own in the chain. The extension has to go behind them:
// putting it at the head without linking on would lose the loader's data.
TEST_F(VorixEfiExit, E820ExtensionIsLinkedAtTheEndOfTheSetupDataChain) {
  alignas(8) uint8_t first[32] = {}, second[32] = {};
  auto* a = reinterpret_cast<vorix::setup_data_record*>(first);
  auto* b = reinterpret_cast<vorix::setup_data_record*>(second);
  a->type = vorix::setup_data_pci_rom;
  a->next = uint64_t(uintptr_t(b));
  b->type = vorix::setup_data_pci_rom;
  page->hdr.setup_data_head = uint64_t(uintptr_t(a));

  point_info_at(distinct_descriptors(130));
  // 56 bytes are exactly enough for the header and the two entries beyond 128.
  std::vector<uint8_t> buffer(56);
  auto* extension = reinterpret_cast<vorix::setup_data_record*>(buffer.data());
  ASSERT_EQ(vorix::build_e820_table(page.get(), extension, 56), EFI_SUCCESS);
  EXPECT_EQ(page->hdr.setup_data_head, uint64_t(uintptr_t(a)));
  EXPECT_EQ(a->next, uint64_t(uintptr_t(b)));
  EXPECT_EQ(b->next, uint64_t(uintptr_t(extension)));
  EXPECT_EQ(extension->next, 0u);
  EXPECT_EQ(extension->length, 40u);
}

// A descriptor needs 40 bytes, so 39 is the largest size that must be refused. A size of 0 has to
// be caught before the map's size is divided by it or a loop steps by it.
TEST_F(VorixEfiExit, E820RefusesAnUnusableDescriptorSize) {
  for (uint32_t stride : {0u, 24u, 39u}) {
    SCOPED_TRACE(stride);
    // The map is laid out with a valid stride first, and then just the size in the page is
    // replaced. The helper could not build a map with strides this small.
    point_info_at(distinct_descriptors(4), 48);
    page->efi_info.descriptor_size = stride;
    EXPECT_EQ(vorix::build_e820_table(page.get(), nullptr, 0), EFI_LOAD_ERROR);
    EXPECT_EQ(page->e820_count, 0);
  }
}

// ---- the unaccepted-memory table ----------------------------------------------------

// A record holding the descriptors, for create_unaccepted_table.
struct record_buffer {
  // The record and its descriptors share one allocation, as in the firmware's pool. The fill of
  // 0x5a stays in the gaps between descriptors and in the header fields not set here, so code that
  // relied on them would misbehave visibly.
  explicit record_buffer(const std::vector<EFI_MEMORY_DESCRIPTOR>& d, uint64_t stride = 48)
      : bytes(sizeof(memory_map_record) + d.size() * stride, 0x5a) {
    auto* r = record();
    r->map_size = d.size() * stride;
    r->descriptor_size = stride;
    for (size_t i = 0; i < d.size(); i++) memcpy(r->descriptors + i * stride, &d[i], sizeof(d[i]));
  }
  memory_map_record* record() { return reinterpret_cast<memory_map_record*>(bytes.data()); }
  // The number of descriptors follows from the record's own sizes: 96 bytes at a stride of 48 are
  // two.
  uint32_t count() { return uint32_t(record()->map_size / record()->descriptor_size); }
  std::vector<uint8_t> bytes;
};

// The table starts at the lowest unaccepted address, rounded down to a 2 MiB unit, and has one bit
// per unit up to the highest end, rounded up to whole bytes.
TEST_F(VorixEfiExit, UnacceptedTableSpansTheUnacceptedMemory) {
  struct span_case {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    uint32_t count;  // descriptors scanned
    uint64_t base;
    uint64_t bitmap_bytes;
  };
  // One byte covers 8 units or 16 MiB, so 4 GiB take 256 bytes. The two distant pieces reach from
  // 1 GiB to 3 GiB + 17 MiB, which is 2065 MiB or 129.06 bytes, rounded up to 130. The piece at 4
  // GiB + 1 MiB has its base rounded down to 4 GiB.
  const span_case cases[] = {
      {"4 GiB to 8 GiB",
       {descriptor(EfiConventionalMemory, 0, 2 * GiB), descriptor(EfiUnacceptedMemoryType, 4 * GiB, 4 * GiB)},
       2,
       4 * GiB,
       256},
      {"a piece within one unit", {descriptor(EfiUnacceptedMemoryType, 4 * GiB + 1 * MiB, 2 * MiB)}, 1, 4 * GiB, 1},
      {"two pieces far apart",
       {descriptor(EfiUnacceptedMemoryType, 3 * GiB + 16 * MiB, 1 * MiB),
        descriptor(EfiConventionalMemory, 2 * GiB, MiB), descriptor(EfiUnacceptedMemoryType, 1 * GiB, 2 * MiB)},
       3,
       1 * GiB,
       130},
      {"only the descriptors counted",
       {descriptor(EfiUnacceptedMemoryType, 4 * GiB, 16 * MiB), descriptor(EfiUnacceptedMemoryType, 64 * GiB, 4 * GiB)},
       1,
       4 * GiB,
       1},
  };
  for (const span_case& c : cases) {
    SCOPED_TRACE(c.what);
    record_buffer r(c.map);
    ASSERT_EQ(vorix::create_unaccepted_table(c.count, r.record()), EFI_SUCCESS);
    unaccepted_memory_table* table = vorix::active_unaccepted_table;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fw.configuration_table(vorix::unaccepted_memory_table_guid), table);
    EXPECT_EQ(table->table_version, 1u);
    EXPECT_EQ(table->unit_bytes, 2 * MiB);
    EXPECT_EQ(table->base_address, c.base);
    EXPECT_EQ(table->bitmap_bytes, c.bitmap_bytes);
    auto pool = fw.pool_allocation(table);
    ASSERT_TRUE(pool);
    // 0x18 bytes of header come before the bitmap, and both are in a single pool allocation.
    EXPECT_EQ(pool->size, 0x18 + c.bitmap_bytes);
    EXPECT_EQ(pool->type, EfiACPIReclaimMemory);
    // The new bitmap has to be cleared by the code, since pool memory comes with arbitrary
    // contents and a stray bit would mark memory as unaccepted.
    EXPECT_EQ(std::vector<uint8_t>(table->unit_bits, table->unit_bits + c.bitmap_bytes),
              std::vector<uint8_t>(c.bitmap_bytes, 0));
    // The table is taken out again before the next round. Otherwise that round would find it
    // installed and treat it as one supplied by the firmware.
    fw.boot_services()->InstallConfigurationTable(&vorix::unaccepted_memory_table_guid, nullptr);
    fw.release_pool(table);
  }
}

// Having nothing to accept is a success and not an error, and it leaves no trace: no allocation,
// no installed table and no active one.
TEST_F(VorixEfiExit, NoUnacceptedMemoryNoTable) {
  record_buffer r({descriptor(EfiConventionalMemory, 0, 2 * GiB), descriptor(EfiReservedMemoryType, 2 * GiB, MiB)});
  EXPECT_EQ(vorix::create_unaccepted_table(r.count(), r.record()), EFI_SUCCESS);
  EXPECT_EQ(vorix::active_unaccepted_table, nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
  EXPECT_EQ(fw.configuration_table(vorix::unaccepted_memory_table_guid), nullptr);
}

// When used is false, the call must fail with EFI_UNSUPPORTED and print the message; a null
// message stands for no output at all.
struct firmware_table_case {
  const char* what;
  uint32_t version;
  uint32_t unit_bytes;
  bool used;
  const char* message;
};

// A table that the firmware has already installed is taken over as it is, with its own unit size.
// It is refused when its version is not 1 or its unit size is unusable; the refused sizes 0, 3 and
// 3 MiB are not powers of two.
TEST_F(VorixEfiExit, FirmwareUnacceptedTableIsUsedOnlyWhenReadable) {
  const firmware_table_case cases[] = {
      {"version 1, 2 MiB units", 1, 0x200000, true, nullptr},
      {"version 1, 4 KiB units", 1, 0x1000, true, nullptr},
      {"version 2", 2, 0x200000, false, "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
      {"units of 0 bytes", 1, 0, false, "EFI stub: ERROR: Invalid unit size in unaccepted memory table: 0x0\r\n"},
      {"units of 3 bytes", 1, 3, false, "EFI stub: ERROR: Invalid unit size in unaccepted memory table: 0x3\r\n"},
      {"units of 3 MiB", 1, 0x300000, false,
       "EFI stub: ERROR: Invalid unit size in unaccepted memory table: 0x300000\r\n"},
  };
  record_buffer r({descriptor(EfiUnacceptedMemoryType, 4 * GiB, 4 * GiB)});
  for (const firmware_table_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptying the console first lets each case compare the complete output instead of searching
    // in it.
    fw.clear_console();
    alignas(8) uint8_t storage[sizeof(unaccepted_memory_table) + 16] = {};
    auto* table = reinterpret_cast<unaccepted_memory_table*>(storage);
    *table = {c.version, c.unit_bytes, 4 * GiB, 16};
    ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&vorix::unaccepted_memory_table_guid, table), EFI_SUCCESS);
    EXPECT_EQ(vorix::create_unaccepted_table(r.count(), r.record()), c.used ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(vorix::active_unaccepted_table, c.used ? table : nullptr);
    EXPECT_EQ(table->unit_bytes, c.unit_bytes) << "the firmware's table is not changed";
    EXPECT_EQ(fw.live_pool_allocations(), 0u) << "no table of our own";
    EXPECT_EQ(console(), c.message ? c.message : "");
    // The storage ends with this round, so the firmware must not keep a pointer to it.
    fw.boot_services()->InstallConfigurationTable(&vorix::unaccepted_memory_table_guid, nullptr);
  }
}

// Stands in for the boot service, so that the allocation succeeds and the step after it fails.
EFI_STATUS EFIAPI refuse_configuration_table(const EFI_GUID*, void*) { return EFI_OUT_OF_RESOURCES; }

TEST_F(VorixEfiExit, UnacceptedTableAllocationAndInstallFailures) {
  record_buffer r({descriptor(EfiUnacceptedMemoryType, 4 * GiB, 4 * GiB)});
  // Makes the first pool allocation fail, which is the one for the table.
  fw.fail_allocate_pool(0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(vorix::create_unaccepted_table(r.count(), r.record()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");

  fw.clear_console();
  // The replacement stays in place until the test ends. The fake belongs to the fixture object, so
  // the next test gets a new one.
  fw.boot_services()->InstallConfigurationTable = refuse_configuration_table;
  EXPECT_EQ(vorix::create_unaccepted_table(r.count(), r.record()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
  EXPECT_EQ(fw.live_pool_allocations(), 0u) << "the table is freed";
  EXPECT_EQ(vorix::active_unaccepted_table, nullptr);
}

// Found by fuzzing the memory map: unaccepted memory spread over the whole
// address space asks for a bitmap of 2^40 bytes, which no firmware has;
// its refusal is reported like any other, and nothing is installed.
TEST_F(VorixEfiExit, UnacceptedMemoryAcrossTheAddressSpaceIsRefusedByTheFirmware) {
  // The second piece starts at 2^64 - 4 MiB and ends at 2^64 exactly, where a 64-bit sum of start
  // and size wraps to 0. The span of 2^64 bytes divided by 2^21 per unit gives 2^43 bits, or 2^40
  // bytes.
  record_buffer r({descriptor(EfiUnacceptedMemoryType, 0, 2 * MiB),
                   descriptor(EfiUnacceptedMemoryType, ~uint64_t(0) - 4 * MiB + 1, 4 * MiB)});
  EXPECT_EQ(vorix::create_unaccepted_table(r.count(), r.record()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
  EXPECT_EQ(vorix::active_unaccepted_table, nullptr);
  EXPECT_EQ(fw.live_pool_allocations(), 0u);
}

// The bits set in a bitmap, as indices.
std::vector<uint32_t> set_bits(const uint8_t* bitmap, size_t bytes) {
  std::vector<uint32_t> bits;
  // Bits are counted from the lowest bit of each byte, so index 9 is bit 1 of byte 1, the mask
  // 0x02.
  for (size_t i = 0; i < bytes * 8; i++)
    if (bitmap[i / 8] >> (i % 8) & 1) bits.push_back(uint32_t(i));
  return bits;
}

// The indices first, first + 1 and so on, for comparison with set_bits when a long run is
// expected.
std::vector<uint32_t> span(uint32_t first, uint32_t count) {
  std::vector<uint32_t> bits;
  for (uint32_t i = 0; i < count; i++) bits.push_back(first + i);
  return bits;
}

TEST_F(VorixEfiExit, UnacceptedRangesAreMarkedOrAcceptedAtOnce) {
  using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct range_case {
    const char* what;
    uint64_t start, end;
    ranges accepted;
    std::vector<uint32_t> bits;
  };
  // The table covers 256 * 8 = 2048 units of 2 MiB, which is 4 GiB to 8 GiB. 5 GiB is therefore
  // unit 1 GiB / 2 MiB = 512, and the last unit is 2047.
  constexpr uint64_t G4 = 4 * GiB, G5 = 5 * GiB, G8 = 8 * GiB;
  // Whole units inside the table get a bit, and the partial pieces at the ends are accepted at
  // once. From 5 GiB + 1 MiB to + 7 MiB that leaves units 513 and 514 to mark and 1 MiB on either
  // side to accept. A range shorter than two units is accepted whole, even if it contains a
  // complete unit. The same goes for memory outside the table, which has no bit to record it.
  const range_case cases[] = {
      {"partial units at both ends",
       G5 + 1 * MiB,
       G5 + 7 * MiB,
       {{G5 + 1 * MiB, G5 + 2 * MiB}, {G5 + 6 * MiB, G5 + 7 * MiB}},
       {513, 514}},
      {"whole units", G5, G5 + 6 * MiB, {}, {512, 513, 514}},
      {"shorter than two units", G5, G5 + 4 * MiB - 4 * KiB, {{G5, G5 + 4 * MiB - 4 * KiB}}, {}},
      {"two units exactly, misaligned",
       G5 + 1 * MiB,
       G5 + 5 * MiB,
       {{G5 + 1 * MiB, G5 + 2 * MiB}, {G5 + 4 * MiB, G5 + 5 * MiB}},
       {513}},
      {"starting below the table", G4 - 6 * MiB, G4 + 4 * MiB, {{G4 - 6 * MiB, G4}}, {0, 1}},
      {"wholly below the table", 2 * GiB, 2 * GiB + 8 * MiB, {{2 * GiB, 2 * GiB + 8 * MiB}}, {}},
      {"ending at the table's start", G4 - 8 * MiB, G4, {{G4 - 8 * MiB, G4}}, {}},
      {"reaching beyond the table", G8 - 4 * MiB, G8 + 4 * MiB, {{G8, G8 + 4 * MiB}}, {2046, 2047}},
      {"wholly beyond the table", 9 * GiB, 9 * GiB + 8 * MiB, {{9 * GiB, 9 * GiB + 8 * MiB}}, {}},
      {"the whole table", G4, G8, {}, span(0, 2048)},
      {"empty", G5, G5, {}, {}},
  };
  std::vector<uint8_t> storage(sizeof(unaccepted_memory_table) + 256);
  auto* table = reinterpret_cast<unaccepted_memory_table*>(storage.data());
  vorix::active_unaccepted_table = table;
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.what);
    *table = {1, 2 * MiB, G4, 256};
    // The bitmap lies behind the structure and is not covered by the assignment above, so it has
    // to be cleared separately.
    memset(table->unit_bits, 0, 256);
    accepted.clear();
    vorix::note_unaccepted_range(c.start, c.end);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(set_bits(table->unit_bits, 256), c.bits);
  }

  // A firmware table with units of its own size.
  *table = {1, 64 * KiB, G4, 16};
  memset(table->unit_bits, 0, 16);
  accepted.clear();
  // With units of 64 KiB the range from 32 to 300 KiB contains the whole units 1, 2 and 3, from 64
  // to 256 KiB. The 32 KiB before them and the 44 KiB after them are accepted.
  vorix::note_unaccepted_range(G4 + 32 * KiB, G4 + 300 * KiB);
  EXPECT_EQ(accepted, (ranges{{G4 + 32 * KiB, G4 + 64 * KiB}, {G4 + 256 * KiB, G4 + 300 * KiB}}));
  EXPECT_EQ(set_bits(table->unit_bits, 16), (std::vector<uint32_t>{1, 2, 3}));

  // Without a table nothing can be put off.
  vorix::active_unaccepted_table = nullptr;
  accepted.clear();
  // Memory that is neither accepted nor marked would be lost track of, so without a table the
  // whole range is accepted, whatever its size.
  vorix::note_unaccepted_range(G5, G5 + 64 * MiB);
  EXPECT_EQ(accepted, (ranges{{G5, G5 + 64 * MiB}}));
}

// The spans cover the places where a byte-wise fill can go wrong: a count of 0, one bit, a span
// across a byte boundary such as 7 + 2, whole bytes, and the end of the bitmap.
TEST_F(VorixEfiExit, BitmapSpanSetsExactlyItsBits) {
  struct span_case {
    uint32_t first, count;
  };
  const span_case cases[] = {{0, 0},  {5, 0},    {0, 1},   {7, 1},   {7, 2},   {3, 13}, {8, 8},
                             {0, 64}, {13, 300}, {1, 510}, {0, 512}, {504, 8}, {511, 1}};
  // On a background of 0x00 a bit set by mistake shows up. The pattern 0x5a also shows whether
  // bits next to the span were cleared or existing ones toggled.
  for (uint8_t background : {uint8_t(0x00), uint8_t(0x5a)}) {
    for (const span_case& c : cases) {
      SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.count));
      // 64 bytes are the 512 bits in use; the 8 bytes behind them must keep the background.
      std::vector<uint8_t> bitmap(64 + 8, background);
      vorix::bitmap_set_span(bitmap.data(), c.first, c.count);
      // The expected bits are worked out one at a time, so this side shares no byte arithmetic
      // with the code under test.
      std::bitset<512> expected;
      for (size_t i = 0; i < 512; i++) expected[i] = background >> (i % 8) & 1;
      for (uint32_t i = c.first; i < c.first + c.count; i++) expected[i] = true;
      for (size_t i = 0; i < 512; i++) ASSERT_EQ(bool(bitmap[i / 8] >> (i % 8) & 1), expected[i]) << "bit " << i;
      for (size_t i = 64; i < bitmap.size(); i++) EXPECT_EQ(bitmap[i], background) << "byte " << i;
    }
  }
}

// ---- exit_boot as the main flow runs it ------------------------------------------

TEST_F(VorixEfiExit, ExitBootFillsThePageAndLeavesBootServices) {
  // The kinds are mixed so that the result shows both merging and separation: the loader code at 1
  // GiB touches conventional memory and joins it, while the ACPI and runtime ranges after it do
  // not.
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = {descriptor(EfiBootServicesCode, 0, 640 * KiB),
                                                  descriptor(EfiReservedMemoryType, 640 * KiB, 384 * KiB),
                                                  descriptor(EfiConventionalMemory, 1 * MiB, 1023 * MiB),
                                                  descriptor(EfiLoaderCode, 1 * GiB, 64 * MiB),
                                                  descriptor(EfiACPIReclaimMemory, 1 * GiB + 64 * MiB, 1 * MiB),
                                                  descriptor(EfiRuntimeServicesData, 1 * GiB + 65 * MiB, 1 * MiB)};
  fw.set_memory_map(map_of(map, 0x4242));
  ASSERT_EQ(vorix::exit_boot(page.get(), fw.image_handle()), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.exit_boot_services_calls().back().map_key, 0x4242u);

  auto* record = static_cast<memory_map_record*>(fw.configuration_table(vorix::memory_map_table_guid));
  ASSERT_NE(record, nullptr);
  const vorix::efi_info_block& info = page->efi_info;
  EXPECT_EQ(std::string(info.loader_signature, 4), "EL64");
  // The page must name the descriptors inside the installed record. A pointer to the sizing
  // snapshot would name memory that has been freed by then.
  EXPECT_EQ(uint64_t(info.memory_map_high) << 32 | info.memory_map_low, uint64_t(uintptr_t(record->descriptors)));
  EXPECT_EQ(info.memory_map_size, map.size() * 48);
  EXPECT_EQ(info.descriptor_size, 48u);
  EXPECT_EQ(page->alt_memory_kib, 0x8000u);
  EXPECT_EQ(e820_table(*page), (std::vector<e820>{{0, 640 * KiB, 1},
                                                  {640 * KiB, 384 * KiB, 2},
                                                  {1 * MiB, 1023 * MiB + 64 * MiB, 1},
                                                  {1 * GiB + 64 * MiB, 1 * MiB, 3},
                                                  {1 * GiB + 65 * MiB, 1 * MiB, 2}}));
  // The sizing snapshot is gone; the installed record is the kernel's.
  ASSERT_EQ(fw.live_pool().size(), 1u);
  EXPECT_EQ(fw.live_pool()[0].first, record);
  release_handed_over();
}

// One boot per map size: the fake's boot services end with each exit.
class VorixEfiExitSizing : public VorixEfiExit, public ::testing::WithParamInterface<std::pair<size_t, size_t>> {};

// The extension has to be allocated before the exit, when the final map is not yet known. Its size
// therefore comes from an earlier snapshot, and it is provided well before the page's 128 entries
// are used up.
TEST_P(VorixEfiExitSizing, ExtensionIsSizedFromTheSizingSnapshot) {
  const auto [descriptors, extension_bytes] = GetParam();
  fw.set_memory_map(map_of(distinct_descriptors(descriptors)));
  ASSERT_EQ(vorix::exit_boot(page.get(), fw.image_handle()), EFI_SUCCESS);
  void* record = fw.configuration_table(vorix::memory_map_table_guid);
  std::vector<std::pair<void*, Firmware::pool_info>> extensions;
  // What is still allocated apart from the record must be the extension, if there is one.
  for (auto& entry : fw.live_pool())
    if (entry.first != record) extensions.push_back(entry);
  if (extension_bytes == 0) {
    EXPECT_TRUE(extensions.empty());
  } else {
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].second.size, extension_bytes);
    EXPECT_EQ(extensions[0].second.type, EfiLoaderData);
  }
  // However the entries are divided between page and extension, none may be missing.
  EXPECT_EQ(e820_table(*page).size(), descriptors);
  EXPECT_EQ(page->e820_count, descriptors > 128 ? 128 : descriptors);
  release_handed_over();
}

// Above 96 descriptors each one adds 20 bytes to a header of 16. 97 gives 20 + 16 = 36 and 130
// gives 34 * 20 + 16 = 696. The margin of 32 below 128 leaves room for a map that grows between
// snapshot and exit.
INSTANTIATE_TEST_SUITE_P(MapSizes, VorixEfiExitSizing,
                         ::testing::Values(std::pair<size_t, size_t>{96, 0}, std::pair<size_t, size_t>{97, 36},
                                           std::pair<size_t, size_t>{130, 34 * 20 + 16}));

// The information block is filled by the callback in each attempt, so after a retry it must show
// the second map: its size of 3 * 56 bytes and its stride of 56, not those of the first.
TEST_F(VorixEfiExit, ExitBootAfterARetryDescribesTheChangedMap) {
  fw.set_memory_map(map_of({descriptor(EfiConventionalMemory, 0, 1 * GiB)}, 0x10));
  fw.script_exit_failure(EFI_INVALID_PARAMETER, map_of({descriptor(EfiConventionalMemory, 0, 512 * MiB),
                                                        descriptor(EfiBootServicesData, 512 * MiB, 1 * MiB),
                                                        descriptor(EfiACPIMemoryNVS, 513 * MiB, 1 * MiB)},
                                                       0x11, 56));
  ASSERT_EQ(vorix::exit_boot(page.get(), fw.image_handle()), EFI_SUCCESS);
  EXPECT_EQ(fw.exit_boot_services_calls().size(), 2u);
  EXPECT_EQ(page->efi_info.memory_map_size, 3 * 56u);
  EXPECT_EQ(page->efi_info.descriptor_size, 56u);
  // 512 MiB and the 1 MiB behind it are both usable and merge to 513 MiB. The first map's single
  // entry of 1 GiB must not appear.
  EXPECT_EQ(e820_table(*page), (std::vector<e820>{{0, 513 * MiB, 1}, {513 * MiB, 1 * MiB, 4}}));
  EXPECT_EQ(fw.output_string_calls(), 0u);
  release_handed_over();
}

// Without the test hook the ranges go to the real acceptance: on a TDX
// guest, to the TDX module in the largest steps it takes.
TEST_F(VorixEfiExit, UnacceptedRangesGoToTheTdxModule) {
  // With no hook set, the range takes the route through the detection of the guest's kind, which
  // the fake processor below answers.
  vorix::host_accept_memory_range = nullptr;
  // Forgets what earlier tests found out about the processor, so the detection runs again against
  // this fake.
  vorix::reset_tdx_state();
  fake::Cpu cpu;
  cpu.set_cpuid(0x21, {0, 0x65746e49, 0x20202020, 0x5844546c});  // "IntelTDX    "
  std::vector<std::pair<uint64_t, uint64_t>> accepts;
  // The low three bits of rcx hold the page level and the rest is the address. The lambda
  // separates the two so that the steps can be compared as pairs.
  cpu.tdx_module = [&](uint64_t leaf, vorix::tdx_call_args& a) -> uint64_t {
    EXPECT_EQ(leaf, 6u);
    accepts.emplace_back(a.rcx & ~uint64_t(7), a.rcx & 7);
    return 0;
  };
  constexpr uint64_t G5 = 5 * GiB;
  // SetUp has left no active table, so the whole range is accepted now. 4 MiB + 4 KiB take two
  // steps at level 1, which is 2 MiB each, and one at level 0 for the last 4 KiB.
  vorix::note_unaccepted_range(G5, G5 + 4 * MiB + 4 * KiB);
  EXPECT_EQ(accepts, (std::vector<std::pair<uint64_t, uint64_t>>{{G5, 1}, {G5 + 2 * MiB, 1}, {G5 + 4 * MiB, 0}}));
  vorix::reset_tdx_state();
}

// Here the table's creation and the marking work together within exit_boot: the table is made
// while allocation is still possible, and the bits are set from the map.
TEST_F(VorixEfiExit, ExitBootMarksUnacceptedMemoryInANewTable) {
  fw.set_memory_map(map_of({descriptor(EfiConventionalMemory, 1 * MiB, 4 * GiB - 1 * MiB),
                            descriptor(EfiUnacceptedMemoryType, 4 * GiB, 4 * GiB)}));
  ASSERT_EQ(vorix::exit_boot(page.get(), fw.image_handle()), EFI_SUCCESS);
  unaccepted_memory_table* table = vorix::active_unaccepted_table;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(fw.configuration_table(vorix::unaccepted_memory_table_guid), table);
  EXPECT_EQ(table->base_address, 4 * GiB);
  ASSERT_EQ(table->bitmap_bytes, 256u);
  // 4 GiB are 2048 units, or 256 bytes with all bits set. The range is aligned at both ends, so no
  // remainder has to be accepted.
  EXPECT_EQ(std::vector<uint8_t>(table->unit_bits, table->unit_bits + 256), std::vector<uint8_t>(256, 0xff));
  EXPECT_TRUE(accepted.empty()) << "all of it is left to the kernel";
  // Unaccepted memory is reported as usable and merges with the conventional memory before it. The
  // bitmap is what tells the kernel to accept it before use.
  EXPECT_EQ(e820_table(*page), (std::vector<e820>{{1 * MiB, 8 * GiB - 1 * MiB, 1}}));
  release_handed_over();
}

// A table that cannot be used has to be found while returning is still possible. The 100
// descriptors make sure that an extension exists, so that its release is tested too.
TEST_F(VorixEfiExit, ExitBootRefusesAnUnreadableFirmwareTableBeforeTheExit) {
  fw.set_memory_map(map_of(distinct_descriptors(100)));  // with an extension buffer
  alignas(8) uint8_t storage[sizeof(unaccepted_memory_table) + 16] = {};
  auto* table = reinterpret_cast<unaccepted_memory_table*>(storage);
  *table = {1, 0, 4 * GiB, 16};
  fw.boot_services()->InstallConfigurationTable(&vorix::unaccepted_memory_table_guid, table);
  EXPECT_EQ(vorix::exit_boot(page.get(), fw.image_handle()), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.exit_boot_services_calls().empty());
  EXPECT_EQ(fw.live_pool_allocations(), 0u) << "snapshot and extension freed";
  EXPECT_NE(console().find("ERROR: Invalid unit size in unaccepted memory table"), std::string::npos);
}

// Each of these happens before the first exit attempt, so exit_boot returns a status and boot
// services stay usable.
TEST_F(VorixEfiExit, ExitBootPassesFailuresBeforeTheExitOn) {
  struct failure {
    const char* what;
    std::function<void(Firmware&)> script;
    EFI_STATUS status;
  };
  // Failures of GetMemoryMap come back as EFI_LOAD_ERROR and not with the firmware's own status,
  // while a failed allocation keeps its status. Pool index 1 is the second allocation, the one for
  // the extension.
  const failure failures[] = {
      {"no sizing snapshot", [](Firmware& f) { f.fail_get_memory_map(0, EFI_DEVICE_ERROR); }, EFI_LOAD_ERROR},
      {"no pool for the extension", [](Firmware& f) { f.fail_allocate_pool(1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES},
      {"no final map", [](Firmware& f) { f.fail_get_memory_map(2, EFI_DEVICE_ERROR); }, EFI_LOAD_ERROR},
  };
  for (const failure& c : failures) {
    SCOPED_TRACE(c.what);
    fw.set_memory_map(map_of(distinct_descriptors(100)));
    c.script(fw);
    EXPECT_EQ(vorix::exit_boot(page.get(), fw.image_handle()), c.status);
    EXPECT_FALSE(fw.boot_services_exited());
    EXPECT_TRUE(fw.exit_boot_services_calls().empty());
    // Only the e820 extension, made before the exit, may remain.
    for (auto& [p, info] : fw.live_pool()) EXPECT_EQ(info.size, (100 - 96) * 20 + 16u);
    release_handed_over();
  }
}

// The failure comes after an attempt, so exit_boot must not clean up: freeing the extension or
// printing an error would call into boot services that may be partly shut down.
TEST_F(VorixEfiExit, ExitBootHaltsWhenTheExitFailsAndCallsNothingMore) {
  fake::HaltTrap trap;
  fw.set_memory_map(map_of(distinct_descriptors(100)));
  fw.script_exit_failure(EFI_DEVICE_ERROR);
  EXPECT_THROW(vorix::exit_boot(page.get(), fw.image_handle()), fake::processor_halted);
  EXPECT_EQ(fw.calls().back(), "ExitBootServices");
  EXPECT_EQ(fw.output_string_calls(), 0u);
  release_handed_over();
}

// A loader's setup-data chain that never ends: a record that names itself,
// a loop over three, and a chain longer than the stub walks.
struct broken_chain {
  std::vector<vorix::setup_data_record> records;
  // Each record names its successor, and the last one names records[loop_to], or nothing if that
  // index is out of range. With n = 5 and loop_to = 2 the walk goes 0, 1, 2, 3, 4 and then back to
  // 2.
  explicit broken_chain(size_t n, size_t loop_to) : records(n) {
    for (size_t i = 0; i + 1 < n; i++) records[i].next = uint64_t(uintptr_t(&records[i + 1]));
    records[n - 1].next = loop_to < n ? uint64_t(uintptr_t(&records[loop_to])) : 0;
  }
  // The addresses point into the vector, so a chain has to stay where it was built, with no
  // records added to it.
  uint64_t head() const { return uint64_t(uintptr_t(records.data())); }
};

// The walk is bounded by a count, which handles loops of any shape without remembering the records
// visited. A chain of exactly the limit is still accepted, one record more is not.
TEST_F(VorixEfiExit, SetupDataChainsWithoutAnEndAreRefusedNotWalkedForever) {
  const struct {
    const char* what;
    size_t records;
    size_t loop_to;  // records: no loop
    bool usable;
  } cases[] = {
      {"a record naming itself", 1, 0, false},
      {"a loop over three", 5, 2, false},
      {"one record more than the limit", vorix::setup_data_chain_limit + 1, vorix::setup_data_chain_limit + 1, false},
      {"exactly the limit", vorix::setup_data_chain_limit, vorix::setup_data_chain_limit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    broken_chain chain(c.records, c.loop_to);
    // The copy keeps the next fields as they were, for the check that a refused chain has not been
    // altered.
    const std::vector<vorix::setup_data_record> before = chain.records;

    // The conversion refuses to link the extension and changes nothing.
    page = std::make_unique<boot_parameter_page>();
    page->hdr.setup_data_head = chain.head();
    // 130 entries force the use of the extension; with 128 or fewer nothing would have to be
    // linked to the chain.
    point_info_at(distinct_descriptors(130));
    std::vector<uint8_t> buffer(56);
    auto* extension = reinterpret_cast<vorix::setup_data_record*>(buffer.data());
    EXPECT_EQ(vorix::build_e820_table(page.get(), extension, 56), c.usable ? EFI_SUCCESS : EFI_COMPROMISED_DATA);
    if (c.usable) {
      EXPECT_EQ(chain.records.back().next, uint64_t(uintptr_t(extension)));
      // The second half below is about refusal, so the usable chain is done once its last record
      // names the extension.
      continue;
    }
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(chain.records[i].next, before[i].next) << i;

    // exit_boot finds it before it leaves boot services, and says so.
    page = std::make_unique<boot_parameter_page>();
    page->hdr.setup_data_head = chain.head();
    fw.set_memory_map(map_of(distinct_descriptors(100)));
    // The firmware's console keeps the output of earlier rounds. The search starts at this offset
    // so that an old message cannot satisfy it.
    const size_t shown = console().size();
    EXPECT_EQ(vorix::exit_boot(page.get(), fw.image_handle()), EFI_COMPROMISED_DATA);
    // After the exit there would be no way to report the chain or to return, so the check has to
    // come first.
    EXPECT_TRUE(fw.exit_boot_services_calls().empty());
    EXPECT_EQ(fw.live_pool_allocations(), 0u) << "snapshot and extension freed";
    EXPECT_NE(console().find("ERROR: The setup_data chain loops or holds more than 1024 records", shown),
              std::string::npos)
        << console();
  }
}

// 97 descriptors give an extension of 36 bytes, room for one entry. The 140 distinct ones need
// twelve beyond the page, or 12 * 20 + 16 = 256 bytes.
TEST_F(VorixEfiExit, ExitBootHaltsWhenTheFinalMapOutgrowsTheE820Table) {
  // The sizing snapshot sees 97 descriptors; by the final read the map has
  // grown to 140, more than the extension was sized for.
  fw.set_memory_map(map_of(distinct_descriptors(97)));
  // The first two reads of the map still see the old one; after them the new map takes its place.
  fw.change_memory_map_after(2, map_of(distinct_descriptors(140)));
  fake::HaltTrap trap;
  EXPECT_THROW(vorix::exit_boot(page.get(), fw.image_handle()), fake::processor_halted);
  // The exit itself succeeded and the table was built after it. Boot services are gone, so there
  // is no caller's error path left to return to and the processor halts.
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.output_string_calls(), 0u) << "no console after the exit";
  release_handed_over();
}

// ---- giving up ------------------------------------------------------------------

struct exit_call {
  // The four arguments of the Exit service as they arrived.
  EFI_HANDLE image;
  EFI_STATUS status;
  UINTN data_size;
  CHAR16* data;
};
std::vector<exit_call> exits;
EFI_STATUS EFIAPI record_exit(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16* data) {
  // Exit does not normally return for an application. Coming back with success makes the code that
  // follows the call run, which is what the test is after.
  exits.push_back({image, status, size, data});
  return EFI_SUCCESS;  // firmware that returns from Exit
}

TEST_F(VorixEfiExit, ExitToFirmwareHandsTheStatusOverAndHaltsShouldExitReturn) {
  // The list is a global, so it may hold entries from an earlier test.
  exits.clear();
  fw.boot_services()->Exit = record_exit;
  // The halt is the expected end. The exception it raises is also what brings control back to the
  // checks below.
  fake::HaltTrap trap;
  EXPECT_THROW(vorix::exit_to_firmware(fw.image_handle(), EFI_UNSUPPORTED), fake::processor_halted);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].image, fw.image_handle());
  EXPECT_EQ(exits[0].status, EFI_UNSUPPORTED);
  EXPECT_EQ(exits[0].data_size, 0u);
  EXPECT_EQ(exits[0].data, nullptr);
}

// The status goes to the firmware as an argument here, the opposite direction from a result, so it
// must be narrowed: cutting off the upper half alone would turn EFI_UNSUPPORTED into the plain
// number 3.
TEST_F(VorixEfiExit, ExitToFirmwareNarrowsTheStatusFor32BitFirmware) {
  vorix_test::Firmware32 fw32(fw);
  if (!fw32.usable()) GTEST_SKIP() << "the fake's memory lies above 4 GiB on this host";
  fw32.answer = [](const vorix_test::Firmware32::call&) { return 0u; };
  fake::HaltTrap trap;
  // A made-up handle that fits 32 bits, so the comparison does not depend on where the fake keeps
  // its own.
  auto* handle = reinterpret_cast<EFI_HANDLE>(uintptr_t(0x1234560));
  EXPECT_THROW(vorix::exit_to_firmware(handle, EFI_UNSUPPORTED), fake::processor_halted);
  ASSERT_EQ(fw32.calls().size(), 1u);
  const auto& call = fw32.calls()[0];
  EXPECT_EQ(call.slot, fw32.slot_of(offsetof(EFI_BOOT_SERVICES, Exit)));
  EXPECT_EQ(call.words[0], 0x1234560u);
  EXPECT_EQ(call.words[1], 0x80000003u) << "the error bit as bit 31";
  // The last two words are the size and the pointer of the exit data, both zero because none is
  // passed.
  EXPECT_EQ(call.words[2], 0u);
  EXPECT_EQ(call.words[3], 0u);
}

}  // namespace
