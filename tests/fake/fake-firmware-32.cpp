/*
 * Builds a 32-bit copy of the firmware tables in the fake's low pages and serves calls made
 * through them. A table slot holds a number instead of code. The stub's 32-bit call hands that
 * number to dispatch, which records the call and passes it to the test's answer or to behave,
 * where the number's range picks boot, runtime, console or test functions. Those widen the 4-byte
 * arguments, run the 64-bit fake's service or the face's own protocol and pool lists, and narrow
 * the results. The constructor switches the stub's globals to 32-bit and the destructor switches
 * them back, so the Firmware passed in must outlive this object.
 */
#include "fake-firmware-32.h"

#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/platform.h"

namespace fake {

namespace {

constexpr uint64_t four_gib = 1ull << 32;
// The face's own low memory: its tables, then pool memory.
constexpr UINTN table_pages = 2;
constexpr UINTN pool_pages = 1024;  // 4 MiB
constexpr size_t low_stack_bytes = 1 << 20;

uint32_t narrow(EFI_STATUS status) { return vorix::narrow_status_32(status); }

// Boot service slots in the 32-bit table, from the 64-bit offsets.
#define SLOT(name) vorix::boot_service_slot_32(offsetof(EFI_BOOT_SERVICES, name))
// Both tables start with the same 24-byte header, and after it a slot shrinks from 8 bytes to 4.
// AllocatePages, at offset 40 in the 64-bit table, is therefore slot 32 here.
#define RUNTIME_SLOT(name) vorix::boot_service_slot_32(offsetof(EFI_RUNTIME_SERVICES, name))

}  // namespace

Firmware32::Firmware32(Firmware& fw) : fw_(fw) {
  EFI_PHYSICAL_ADDRESS memory = 0;
  // The system table and the configuration table, then the boot services,
  // runtime services and console tables.
  if (fw.boot_services()->AllocatePages(AllocateAnyPages, EfiBootServicesData, table_pages, &memory) != EFI_SUCCESS ||
      memory + table_pages * EFI_PAGE_SIZE > four_gib) {
    // memory is still 0 when the allocation itself failed, so pages are given back only when they
    // were granted but lie too high. The early return leaves table_ null, which is what usable()
    // and the destructor test.
    if (memory) fw.boot_services()->FreePages(memory, table_pages);
    return;
  }
  pages_ = memory;
  auto* bytes = reinterpret_cast<uint8_t*>(uintptr_t(memory));
  // Fresh pages of the fake are filled with a garbage pattern. Without the clearing, the entry
  // count and the pointers not set below would hold that pattern.
  memset(bytes, 0, table_pages * EFI_PAGE_SIZE);
  table_ = reinterpret_cast<vorix::efi_system_table_32*>(bytes);
  config_ = reinterpret_cast<vorix::efi_configuration_table_32*>(bytes + 0x100);
  // The first page holds the system table at 0, the configuration entries from 0x100, the runtime
  // services at 0xa00 and the console at 0xc00; the boot services take the second page. The
  // assertion keeps a full configuration table from running into the runtime services.
  static_assert(0x100 + config_capacity * sizeof(vorix::efi_configuration_table_32) <= 0xa00);
  auto* boot_services = bytes + EFI_PAGE_SIZE;
  auto* runtime_services = bytes + 0xa00;
  auto* console = bytes + 0xc00;
  table_->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(*table_), 0, 0};
  table_->BootServices = uint32_t(uintptr_t(boot_services));
  table_->RuntimeServices = uint32_t(uintptr_t(runtime_services));
  table_->ConOut = uint32_t(uintptr_t(console));
  table_->ConfigurationTable = uint32_t(uintptr_t(config_));
  // The slot offset is part of the stored number, so dispatch can tell services apart by
  // subtracting the marker: slot 32 holds 0xfee00020.
  for (size_t slot = sizeof(EFI_TABLE_HEADER); slot + 4 <= EFI_PAGE_SIZE; slot += 4) {
    const uint32_t function = function_marker + uint32_t(slot);
    memcpy(boot_services + slot, &function, 4);
  }
  for (size_t slot = sizeof(EFI_TABLE_HEADER); slot + 4 <= 0x200; slot += 4) {
    const uint32_t function = function_marker + runtime_range + uint32_t(slot);
    memcpy(runtime_services + slot, &function, 4);
  }
  for (size_t slot = 0; slot + 4 <= 0x28; slot += 4) {
    const uint32_t function = function_marker + console_range + uint32_t(slot);
    memcpy(console + slot, &function, 4);
  }

  loaded_image_ = static_cast<vorix::efi_loaded_image_32*>(low_memory(sizeof(vorix::efi_loaded_image_32)));
  loaded_image_->Revision = 0x1000;
  loaded_image_->SystemTable = table_address();
  image_handle_ = install_protocol(0, efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>, address_of(loaded_image_));

  // The hooks are plain function pointers without a context argument, so live_ tells them which
  // object to use. The switch comes last, after the tables are filled, and a constructor that
  // returned early leaves the stub on its 64-bit route.
  live_ = this;
  vorix::host_firmware_32 = &dispatch;
  vorix::host_firmware_32_arguments = &check_arguments;
  vorix::firmware_is_64bit = 0;
  vorix::firmware_system_table = table_;
}

Firmware32::~Firmware32() {
  // A face that never got its tables did not switch anything, so there is nothing to restore.
  if (!table_) return;
  vorix::firmware_is_64bit = 1;
  vorix::firmware_system_table = fw_.system_table();
  vorix::host_firmware_32 = nullptr;
  vorix::host_firmware_32_arguments = nullptr;
  live_ = nullptr;
  // After a successful exit from boot services the memory is the kernel's.
  if (fw_.boot_services_exited()) return;
  // Pool buffers, stacks and handles are carved out of these regions and go with them. Giving the
  // pages back here keeps the 64-bit fake from reporting them as leaked.
  for (const region& r : regions_) fw_.boot_services()->FreePages(r.address, r.pages);
  fw_.boot_services()->FreePages(pages_, table_pages);
}

// Appends without looking for the same GUID, unlike the InstallConfigurationTable service below,
// which replaces an existing entry.
void Firmware32::add_config_table(const EFI_GUID& guid, uint32_t vendor_table) {
  if (table_->NumberOfTableEntries >= config_capacity) {
    ADD_FAILURE() << "the 32-bit configuration table is full";
    return;
  }
  config_[table_->NumberOfTableEntries] = {guid, vendor_table};
  table_->NumberOfTableEntries++;
}

std::vector<vorix::efi_configuration_table_32> Firmware32::config_tables() const {
  return {config_, config_ + table_->NumberOfTableEntries};
}

// Hands out memory by moving a pointer forward, in steps of 16 bytes: a request for 17 takes 32.
// When the rest of the current region is too small, a new region of at least 4 MiB is started and
// that rest is left unused. Single blocks are not returned; the regions live until the destructor.
void* Firmware32::low_memory(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  if (!bump_ || size_t(bump_end_ - bump_) < bytes) {
    const UINTN pages = std::max<UINTN>(pool_pages, (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
    EFI_PHYSICAL_ADDRESS memory = 0;
    if (fw_.boot_services()->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &memory) != EFI_SUCCESS ||
        memory + pages * EFI_PAGE_SIZE > four_gib) {
      ADD_FAILURE() << "the 32-bit face found no low memory for " << bytes << " bytes";
      return nullptr;
    }
    regions_.push_back({memory, pages});
    bump_ = reinterpret_cast<uint8_t*>(uintptr_t(memory));
    bump_end_ = bump_ + pages * EFI_PAGE_SIZE;
  }
  void* p = bump_;
  bump_ += bytes;
  memset(p, 0, bytes);
  return p;
}

// The first handler gets 0xfee10000, the second 0xfee10004; behave turns the distance back into
// the index. Handlers are not removed, so an address handed out stays valid.
uint32_t Firmware32::add_function(std::function<uint32_t(const words&)> handler) {
  functions_.push_back(std::move(handler));
  return function_marker + test_function_range + uint32_t(4 * (functions_.size() - 1));
}

// An interface of 0 would look like a missing protocol, because find_protocol returns 0 for not
// found. The same GUID may be added to a handle twice; lookups then return the earlier one.
uint32_t Firmware32::install_protocol(uint32_t handle, const EFI_GUID& guid, uint32_t interface) {
  if (!handle) handle = address_of(low_memory(16));  // a handle is an address of the firmware's
  protocols_.push_back({handle, guid, interface});
  return handle;
}

// The size counts bytes with the terminator: two characters give (2 + 1) * 2 = 6.
void Firmware32::set_load_options(const std::u16string& options) {
  const size_t bytes = (options.size() + 1) * 2;
  auto* copy = static_cast<char16_t*>(low_memory(bytes));
  memcpy(copy, options.c_str(), bytes);
  loaded_image_->LoadOptions = address_of(copy);
  loaded_image_->LoadOptionsSize = uint32_t(bytes);
}

uint32_t Firmware32::find_protocol(uint32_t handle, const EFI_GUID& guid) const {
  for (const protocol_entry& p : protocols_)
    if (p.handle == handle && p.guid == guid) return p.interface;
  return 0;
}

// A handle with several protocols has several entries in protocols_, so it is added only if not
// yet in the list. The order is that of first installation; a null guid selects all handles.
std::vector<uint32_t> Firmware32::handles_with(const EFI_GUID* guid) const {
  std::vector<uint32_t> found;
  for (const protocol_entry& p : protocols_)
    if ((!guid || p.guid == *guid) && std::find(found.begin(), found.end(), p.handle) == found.end())
      found.push_back(p.handle);
  return found;
}

// A request for 0 bytes still takes a real block, so it has an address of its own that FreePool
// can recognise.
uint32_t Firmware32::pool(uint32_t bytes) {
  void* p = low_memory(bytes ? bytes : 1);
  if (!p) return 0;
  memset(p, 0xaf, bytes);  // pool memory starts out as garbage, as on firmware
  pools_[address_of(p)] = bytes;
  return address_of(p);
}

// Only forgets the address; the bytes are not handed out again. A second free of the same address
// finds nothing and returns false, which the FreePool service turns into a test failure.
bool Firmware32::free_pool(uint32_t address) { return pools_.erase(address) == 1; }

// ---- the stand-in's two hooks ----------------------------------------------------

void Firmware32::check_arguments(uint32_t function, const uint64_t values[8]) {
  Firmware32& self = *live_;
  for (int i = 0; i < 8; i++) {
    if (values[i] < four_gib) continue;
    char text[120];
    snprintf(text, sizeof(text), "function 0x%x: argument slot %d holds 0x%llx", function, i,
             (unsigned long long)values[i]);
    self.wide_arguments_.push_back(text);
    if (!self.answer) ADD_FAILURE() << text << ", at or above 4 GiB: 32-bit firmware gets only its low half";
  }
}

uint32_t Firmware32::dispatch(uint32_t function, const uint32_t words_in[8]) {
  Firmware32& self = *live_;
  EXPECT_GE(function, function_marker) << "not a function of the 32-bit tables";
  call c{function - function_marker, {}};
  std::copy(words_in, words_in + 8, c.words.begin());
  // Recorded before it is answered, so the call is in calls() even if the handler throws.
  self.calls_.push_back(c);
  if (self.answer) return self.answer(c);
  return self.behave(c);
}

// The ranges are tested from the highest down because each test checks only a lower bound. Slot
// 0x10004 is handler 1; tested in the other order it would be taken for a runtime service.
uint32_t Firmware32::behave(const call& c) {
  if (c.slot >= test_function_range) {
    const size_t index = (c.slot - test_function_range) / 4;
    if (index < functions_.size()) return functions_[index](c.words);
    return narrow(EFI_UNSUPPORTED);
  }
  if (c.slot >= console_range) {
    if (c.slot - console_range == vorix::con_out_output_string_slot_32) {
      // Printing through the 64-bit console puts the text into the same console record as 64-bit
      // output. Word 0 is the protocol itself, word 1 the string.
      auto* out = fw_.system_table()->ConOut;
      return narrow(out->OutputString(out, at<CHAR16>(c.words[1])));
    }
    return narrow(EFI_UNSUPPORTED);
  }
  if (c.slot >= runtime_range) return runtime_service(c.slot - runtime_range, c.words);
  return boot_service(c.slot, c.words);
}

uint32_t Firmware32::boot_service(size_t slot, const words& w) {
  EFI_BOOT_SERVICES& bs = *fw_.boot_services();
  if (slot == SLOT(AllocatePages)) {
    auto* memory = at<EFI_PHYSICAL_ADDRESS>(w[3]);
    if (!memory) return narrow(EFI_INVALID_PARAMETER);
    // Noted before the type and address are adjusted below, so tests see what the stub asked for.
    page_calls_.push_back({EFI_ALLOCATE_TYPE(w[0]), EFI_MEMORY_TYPE(w[1]), w[2], *memory});
    EFI_ALLOCATE_TYPE type = EFI_ALLOCATE_TYPE(w[0]);
    EFI_PHYSICAL_ADDRESS address = *memory;
    // 32-bit firmware allocates only what it can reach.
    if (type == AllocateAnyPages) {
      type = AllocateMaxAddress;
      address = four_gib - 1;
    } else if (type == AllocateMaxAddress) {
      address = std::min<EFI_PHYSICAL_ADDRESS>(address, four_gib - 1);
    } else if (type == AllocateAddress && (address >= four_gib || w[2] > (four_gib - address) / EFI_PAGE_SIZE)) {
      // Dividing avoids an overflow in the page count. At address 0xfffff000 one page is left
      // below 4 GiB, so a request for two is refused.
      return narrow(EFI_NOT_FOUND);
    }
    const EFI_STATUS status = bs.AllocatePages(type, EFI_MEMORY_TYPE(w[1]), w[2], &address);
    if (status == EFI_SUCCESS) *memory = address;
    return narrow(status);
  }
  // The 64-bit address takes two argument words, low half first, which moves the page count to
  // word 2.
  if (slot == SLOT(FreePages)) return narrow(bs.FreePages(uint64_t(w[1]) << 32 | w[0], w[2]));
  if (slot == SLOT(GetMemoryMap)) {
    auto* size = at<uint32_t>(w[0]);
    auto* key = at<uint32_t>(w[2]);
    auto* descriptor_size = at<uint32_t>(w[3]);
    // The stub's variables are 4 bytes wide, and the 64-bit service would write 8 and overrun
    // them. It works on wide copies instead; null pointers stay null so that its own parameter
    // checks decide.
    UINTN size_64 = size ? *size : 0, key_64 = key ? *key : 0, descriptor_64 = descriptor_size ? *descriptor_size : 0;
    const EFI_STATUS status = bs.GetMemoryMap(size ? &size_64 : nullptr, at<EFI_MEMORY_DESCRIPTOR>(w[1]),
                                              key ? &key_64 : nullptr, descriptor_size ? &descriptor_64 : nullptr,
                                              at<UINT32>(w[4]));
    // What the 64-bit fake stored, in 4 bytes each.
    if (size) *size = uint32_t(size_64);
    // Stored on failure too, because EFI_BUFFER_TOO_SMALL has to bring the needed size back.
    if (key) *key = uint32_t(key_64);
    if (descriptor_size) *descriptor_size = uint32_t(descriptor_64);
    return narrow(status);
  }
  if (slot == SLOT(AllocatePool)) {
    auto* buffer = at<uint32_t>(w[2]);
    if (!buffer) return narrow(EFI_INVALID_PARAMETER);
    // The 64-bit fake's allocation failures, as the test arranged them.
    void* probe = nullptr;
    const EFI_STATUS status = bs.AllocatePool(EFI_MEMORY_TYPE(w[0]), w[1], &probe);
    if (status != EFI_SUCCESS) return narrow(status);
    // The probe exists only to step the scripted failure count; freeing it at once keeps it out of
    // the leak report. The buffer the stub gets comes from the face's own pool.
    bs.FreePool(probe);
    const uint32_t address = pool(w[1]);
    if (!address) return narrow(EFI_OUT_OF_RESOURCES);
    *buffer = address;
    return 0;
  }
  if (slot == SLOT(FreePool)) {
    if (free_pool(w[0])) return 0;
    ADD_FAILURE() << "FreePool(0x" << std::hex << w[0] << "): not a pool buffer of the 32-bit firmware";
    return narrow(EFI_INVALID_PARAMETER);
  }
  if (slot == SLOT(HandleProtocol)) {
    auto* interface = at<uint32_t>(w[2]);
    if (!w[0] || !w[1] || !interface) return narrow(EFI_INVALID_PARAMETER);
    const uint32_t found = find_protocol(w[0], *at<EFI_GUID>(w[1]));
    if (!found) return narrow(EFI_UNSUPPORTED);
    *interface = found;
    return 0;
  }
  if (slot == SLOT(LocateProtocol)) {
    auto* interface = at<uint32_t>(w[2]);
    if (!w[0] || !interface) return narrow(EFI_INVALID_PARAMETER);
    for (const protocol_entry& p : protocols_)
      if (p.guid == *at<EFI_GUID>(w[0])) {
        *interface = p.interface;
        return 0;
      }
    *interface = 0;
    return narrow(EFI_NOT_FOUND);
  }
  if (slot == SLOT(LocateHandle) || slot == SLOT(LocateHandleBuffer)) {
    const EFI_LOCATE_SEARCH_TYPE search = EFI_LOCATE_SEARCH_TYPE(w[0]);
    if (search != AllHandles && search != ByProtocol) return narrow(EFI_INVALID_PARAMETER);
    if (search == ByProtocol && !w[1]) return narrow(EFI_INVALID_PARAMETER);
    const std::vector<uint32_t> found = handles_with(search == ByProtocol ? at<EFI_GUID>(w[1]) : nullptr);
    const uint32_t bytes = uint32_t(found.size() * 4);
    if (slot == SLOT(LocateHandle)) {
      auto* size = at<uint32_t>(w[3]);
      if (!size) return narrow(EFI_INVALID_PARAMETER);
      if (found.empty()) return narrow(EFI_NOT_FOUND);
      if (*size < bytes) {
        *size = bytes;
        return narrow(EFI_BUFFER_TOO_SMALL);
      }
      // Checked after the size, so the usual first query with size 0 and a null buffer gets
      // EFI_BUFFER_TOO_SMALL and the needed size.
      if (!w[4]) return narrow(EFI_INVALID_PARAMETER);
      memcpy(at(w[4]), found.data(), bytes);
      *size = bytes;
      return 0;
    }
    auto* count = at<uint32_t>(w[3]);
    auto* buffer = at<uint32_t>(w[4]);
    if (!count || !buffer) return narrow(EFI_INVALID_PARAMETER);
    if (found.empty()) return narrow(EFI_NOT_FOUND);
    // The list is a pool buffer of this face, so the stub must release it with FreePool. Three
    // handles take 12 bytes.
    const uint32_t address = pool(bytes);
    memcpy(at(address), found.data(), bytes);
    *count = uint32_t(found.size());
    *buffer = address;
    return 0;
  }
  // The face's handles carry no device paths: no handle serves one.
  if (slot == SLOT(LocateDevicePath)) return narrow(w[0] && w[1] && w[2] ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER);
  if (slot == SLOT(InstallConfigurationTable)) {
    if (!w[0]) return narrow(EFI_INVALID_PARAMETER);
    const EFI_GUID guid = *at<EFI_GUID>(w[0]);
    uint32_t& count = table_->NumberOfTableEntries;
    for (uint32_t i = 0; i < count; i++) {
      if (!(config_[i].VendorGuid == guid)) continue;
      if (w[1]) {
        config_[i].VendorTable = w[1];
      } else {
        // Closes the gap by moving the later entries down one place: removing the first of three
        // leaves two, in their old order.
        std::copy(config_ + i + 1, config_ + count, config_ + i);
        count--;
      }
      return 0;
    }
    if (!w[1]) return narrow(EFI_NOT_FOUND);
    if (count >= config_capacity) return narrow(EFI_OUT_OF_RESOURCES);
    config_[count++] = {guid, w[1]};
    return 0;
  }
  if (slot == SLOT(ExitBootServices))
    return narrow(bs.ExitBootServices(reinterpret_cast<EFI_HANDLE>(uintptr_t(w[0])), w[1]));
  if (slot == SLOT(Exit)) {
    // Keeps the status as the stub passed it, before widening, and before a call that may not come
    // back.
    exit_status_ = w[1];
    return narrow(bs.Exit(reinterpret_cast<EFI_HANDLE>(uintptr_t(w[0])), vorix::widen_status_32(w[1]), 0, nullptr));
  }
  // A stall of 60 seconds or more makes the 64-bit fake throw, and that exception passes through
  // here to the test.
  if (slot == SLOT(Stall)) return narrow(bs.Stall(w[0]));
  return narrow(EFI_UNSUPPORTED);
}

uint32_t Firmware32::runtime_service(size_t slot, const words& w) {
  EFI_RUNTIME_SERVICES& rt = *fw_.runtime_services();
  if (slot == RUNTIME_SLOT(GetVariable)) {
    auto* size = at<uint32_t>(w[3]);
    UINTN size_64 = size ? *size : 0;
    const EFI_STATUS status = rt.GetVariable(at<CHAR16>(w[0]), at<EFI_GUID>(w[1]), at<UINT32>(w[2]),
                                             size ? &size_64 : nullptr, at(w[4]));
    if (size) *size = uint32_t(size_64);
    return narrow(status);
  }
  if (slot == RUNTIME_SLOT(SetVariable))
    return narrow(rt.SetVariable(at<CHAR16>(w[0]), at<EFI_GUID>(w[1]), w[2], w[3], at(w[4])));
  return narrow(EFI_UNSUPPORTED);
}

// ---- a stack below 4 GiB ---------------------------------------------------------

namespace {
// What both sides of the stack switch share. The exception is carried in here because unwinding
// cannot cross from one context's stack to the other's.
struct low_stack_run {
  const std::function<void()>* body;
  std::exception_ptr thrown;
  ucontext_t caller;
  ucontext_t callee;
};
// Tells run_body which run is its own, since makecontext passes only int arguments portably.
low_stack_run* current_run = nullptr;

void run_body() {
  low_stack_run& run = *current_run;
  try {
    (*run.body)();
  } catch (...) {
    run.thrown = std::current_exception();
  }
}
}  // namespace

// Takes a fresh 1 MiB of the face's memory for each call and keeps it until the destructor. ASSERT
// macros return from the function, so it has to stay void.
void Firmware32::run_on_low_stack(const std::function<void()>& body) {
  void* stack = low_memory(low_stack_bytes);
  ASSERT_NE(stack, nullptr);
  low_stack_run run{&body, nullptr, {}, {}};
  ASSERT_EQ(getcontext(&run.callee), 0);
  run.callee.uc_stack.ss_sp = stack;
  run.callee.uc_stack.ss_size = low_stack_bytes;
  // When run_body returns, execution continues in the saved caller context, right after
  // swapcontext.
  run.callee.uc_link = &run.caller;
  makecontext(&run.callee, run_body, 0);
  // Saved and put back so that body may itself call run_on_low_stack.
  low_stack_run* outer = current_run;
  current_run = &run;
  swapcontext(&run.caller, &run.callee);
  current_run = outer;
  if (run.thrown) std::rethrow_exception(run.thrown);
}

}  // namespace fake
