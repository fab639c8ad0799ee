/*
 * Plays UEFI firmware in memory for host tests. The constructor fills the boot, runtime and
 * console tables with static functions, sets the stub's global pointers to them, and registers
 * itself as the one live instance, through which those functions find their state. They keep
 * ledgers of pool blocks, pages, handles, images, variables and events, and record misuse such as
 * a double free instead of crashing. Tests script failures and inspect the records, and the
 * destructor reports what the ledgers still hold as test failures. Setting a memory map adds the
 * exit from boot services and a call trace that checks which calls are made around it.
 */
#include "fake-firmware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "boot/log.h"
#include "boot/secure-boot.h"
#include "boot/util.h"

namespace fake {

namespace {

// Firmware calls carry no context pointer, so the static services reach their object through this.
Firmware* live = nullptr;

// Page allocations come from one arena that stands in for physical memory.
// It sits below 4 GiB when the host lets us, so that allocations bounded by
// a maximum address behave as on a real machine.
constexpr EFI_PHYSICAL_ADDRESS kPreferredMemoryBase = 0x40000000;
// 256 MiB, or 65536 pages of 4 KiB, tracked one by one in page_state_.
constexpr UINT64 kMemorySize = 256ull << 20;
constexpr UINT8 kFreshMemoryPattern = 0xaf;
constexpr size_t kPoolGuardSize = 16;
constexpr UINT8 kPoolGuardPattern = 0xd7;

// Mapped once per process and shared by successive fakes; which pages are in use belongs to each
// Firmware. Addresses in it are real host addresses, so a fake physical address can be
// dereferenced as it is.
UINT8* arena() {
  static UINT8* base = [] {
    // Executable too: code under test may call into what it copied there
    // (a kernel image placed for the handover road).
    constexpr int prot = PROT_READ | PROT_WRITE | PROT_EXEC;
    // MAP_FIXED_NOREPLACE makes the call fail when something already lies there, where plain
    // MAP_FIXED would replace it. MAP_NORESERVE and the lazy backing of anonymous memory mean that
    // untouched pages cost little.
    void* p = mmap(reinterpret_cast<void*>(kPreferredMemoryBase), kMemorySize, prot,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // If the wished address is taken, any address will do. The arena may then lie above 4 GiB, and
    // tests that need low memory have to cope.
    if (p == MAP_FAILED) p = mmap(nullptr, kMemorySize, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      perror("fake firmware: mmap");
      abort();
    }
    return static_cast<UINT8*>(p);
  }();
  return base;
}

std::string guid_text(const EFI_GUID& g) {
  char buf[40];
  snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Stands in slots of many different signatures. It reads no arguments, and in the EFIAPI
// convention the caller cleans up the stack, so it can be called with whatever the slot's type
// passes.
EFI_STATUS EFIAPI unsupported() { return EFI_UNSUPPORTED; }

// A device path as the fake sees it: the offsets at which its nodes start
// (the first is 0), where its end-of-entire-path node starts, and whether
// there is one. A node shorter than its header ends the walk.
struct path_walk {
  std::vector<size_t> node_offsets;
  size_t end_offset = 0;
  bool terminated = false;
};

// Collects the start of each node up to the end node. On a path without a usable end node,
// terminated stays false and end_offset is where the walk stopped; the node count is bounded so
// that such a path cannot keep it going for long.
path_walk walk_device_path(const EFI_DEVICE_PATH_PROTOCOL* path) {
  constexpr size_t kMaxNodes = 4096;
  path_walk w;
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  size_t offset = 0;
  for (size_t n = 0; n < kMaxNodes; n++) {
    const UINT8* node = bytes + offset;
    w.node_offsets.push_back(offset);
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      w.end_offset = offset;
      w.terminated = true;
      return w;
    }
    // The length is stored little-endian in bytes 2 and 3 and includes the 4-byte header: bytes 04
    // 01 mean 0x104 = 260.
    const size_t length = node[2] | size_t(node[3]) << 8;
    // A length of 0 would leave the walk on the same node, and 1 to 3 would put the next node
    // inside this header.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    offset += length;
  }
  w.end_offset = offset;
  return w;
}

}  // namespace

// The handle given out is the address of this record. It is held by unique_ptr, so the address
// stays the same when the list of handles grows. The interface pointers are not owned.
struct Firmware::handle_record {
  std::vector<std::pair<EFI_GUID, void*>> protocols;
};

// Backs an image made by LoadImage. The loaded image's FilePath points into file_path, so both
// have to live and go together.
struct Firmware::image_record {
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::vector<UINT8> file_path;
  bool startable = true;  // false once verification said EFI_SECURITY_VIOLATION
};

// Byte order has no meaning for GUIDs; it only has to be a consistent order for map keys.
bool Firmware::guid_less::operator()(const EFI_GUID& a, const EFI_GUID& b) const {
  return memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
}

// Name first, then GUID, so equal names under different vendors are separate variables.
// GetNextVariableName walks in this order.
bool Firmware::variable_key::operator<(const variable_key& o) const {
  if (name != o.name) return name < o.name;
  return memcmp(&guid, &o.guid, sizeof(EFI_GUID)) < 0;
}

// The firmware-convention entries. Each finds the live fake and works on it.
struct services {
  static Firmware& fw() { return Firmware::current(); }

  // ---- memory ----
  static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    Firmware& f = fw();
    if (!buffer) return EFI_INVALID_PARAMETER;
    // The counter holds the calls still to let through: 0 fails this call, a negative value means
    // no failure is planned. It is set to -1 before failing, so a planned failure happens once.
    // With 2, two allocations succeed and the third fails.
    if (f.fail_pool_after_ == 0) {
      f.fail_pool_after_ = -1;
      return f.fail_pool_status_;
    }
    if (f.fail_pool_after_ > 0) f.fail_pool_after_--;
    if (size > Firmware::kPoolLimit) return EFI_OUT_OF_RESOURCES;
    // Pool memory is 8-byte aligned and starts out as garbage, as on firmware.
    // Guard bytes after it show writes beyond the end when it is freed.
    void* p = aligned_alloc(8, ((size + 7) & ~size_t{7}) + kPoolGuardSize);
    if (!p) return EFI_OUT_OF_RESOURCES;
    memset(p, kFreshMemoryPattern, size);
    // The guard starts directly after the requested size, not after the rounded one, so an overrun
    // of one byte shows. For 13 bytes the block has 16 + 16 = 32, and the guard covers bytes 13 to
    // 28.
    memset(static_cast<UINT8*>(p) + size, kPoolGuardPattern, kPoolGuardSize);
    f.pool_[p] = {size, type};
    *buffer = p;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI free_pool(void* buffer) {
    Firmware& f = fw();
    auto it = f.pool_.find(buffer);
    // An unknown pointer is noted and refused rather than passed to the host's free, which could
    // bring the whole test process down.
    if (it == f.pool_.end()) {
      char text[80];
      snprintf(text, sizeof(text), "FreePool(%p): not a live pool allocation (double or foreign free)", buffer);
      f.record_error(text);
      return EFI_INVALID_PARAMETER;
    }
    // Must come before free, while the guard bytes can still be read.
    f.check_pool_guard(buffer, it->second.size);
    free(buffer);
    f.pool_.erase(it);
    return EFI_SUCCESS;
  }

  // A state of 0 is a free page. The caller has to make sure that the range lies inside the arena.
  static bool pages_free(const Firmware& f, UINT64 first, UINT64 n) {
    for (UINT64 i = first; i < first + n; i++)
      if (f.page_state_[i]) return false;
    return true;
  }

  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS* memory) {
    Firmware& f = fw();
    if (!memory) return EFI_INVALID_PARAMETER;
    // Noted before the checks below, so planned failures and refused requests are in the list as
    // well.
    f.allocate_pages_calls_.push_back({type, memory_type, pages, *memory});
    if (f.fail_pages_after_ == 0) {
      f.fail_pages_after_ = -1;
      return f.fail_pages_status_;
    }
    if (f.fail_pages_after_ > 0) f.fail_pages_after_--;
    // Comes after the countdown, so a request for 0 pages also uses up one of the calls to let
    // through.
    if (pages == 0) return EFI_INVALID_PARAMETER;

    const EFI_PHYSICAL_ADDRESS base = Firmware::memory_base();
    const UINT64 total = kMemorySize / EFI_PAGE_SIZE;
    if (pages > total) return EFI_OUT_OF_RESOURCES;

    UINT64 first = 0;
    bool found = false;
    if (type == AllocateAddress) {
      // A fixed address must be page-aligned; rounding it would give the caller other memory than
      // it asked for.
      if (*memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
      if (*memory < base || *memory - base + pages * EFI_PAGE_SIZE > kMemorySize) return EFI_NOT_FOUND;
      first = (*memory - base) / EFI_PAGE_SIZE;
      // AllocateAddress takes exactly the wanted range or nothing: one used page in it refuses the
      // request.
      if (!pages_free(f, first, pages)) return EFI_NOT_FOUND;
      found = true;
    } else if (type == AllocateAnyPages || type == AllocateMaxAddress) {
      // Top-down, like most firmware.
      UINT64 limit_page = total;
      if (type == AllocateMaxAddress) {
        if (*memory < base) return EFI_NOT_FOUND;
        const UINT64 max_end = (*memory - base) / EFI_PAGE_SIZE + 1;  // pages wholly at or below *memory
        // A bound above the arena changes nothing. With the arena at 0x40000000, a maximum of
        // 0xffffffff gives 786432 pages, and the 65536 of the arena stay the limit.
        if (max_end < limit_page) limit_page = max_end;
      }
      // Moves a window of the wanted size down from the limit one page at a time. In an empty
      // arena a request for 2 pages gets pages 65534 and 65535. end never drops below pages, so
      // the subtraction cannot wrap; a limit smaller than the request skips the loop.
      for (UINT64 end = limit_page; end >= pages && !found; end--) {
        if (pages_free(f, end - pages, pages)) {
          first = end - pages;
          found = true;
        }
      }
      if (!found) return EFI_OUT_OF_RESOURCES;
    } else {
      return EFI_INVALID_PARAMETER;
    }

    // The type is stored plus one because EfiReservedMemoryType is 0 and would otherwise read as a
    // free page.
    for (UINT64 i = first; i < first + pages; i++) f.page_state_[i] = UINT8(memory_type + 1);
    *memory = base + first * EFI_PAGE_SIZE;
    // Filled with garbage so that code which counts on zeroed pages fails in the test.
    memset(reinterpret_cast<void*>(*memory), kFreshMemoryPattern, pages * EFI_PAGE_SIZE);
    return EFI_SUCCESS;
  }

  // Works page by page, not by allocation: part of an earlier allocation may be freed, or
  // neighbouring ones together, as long as all the pages are in use. Refused calls are in the call
  // list too.
  static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    Firmware& f = fw();
    f.free_pages_calls_.push_back({memory, pages});
    char text[120];
    if (memory & (EFI_PAGE_SIZE - 1)) {
      snprintf(text, sizeof(text), "FreePages(0x%llx, %llu): misaligned address", (unsigned long long)memory,
               (unsigned long long)pages);
      f.record_error(text);
      return EFI_INVALID_PARAMETER;
    }
    const EFI_PHYSICAL_ADDRESS base = Firmware::memory_base();
    if (memory < base || memory - base + pages * EFI_PAGE_SIZE > kMemorySize || !f.pages_allocated(memory, pages)) {
      snprintf(text, sizeof(text), "FreePages(0x%llx, %llu): pages not allocated (double or foreign free)",
               (unsigned long long)memory, (unsigned long long)pages);
      f.record_error(text);
      return EFI_NOT_FOUND;
    }
    const UINT64 first = (memory - base) / EFI_PAGE_SIZE;
    for (UINT64 i = first; i < first + pages; i++) f.page_state_[i] = 0;
    return EFI_SUCCESS;
  }

  // memmove because CopyMem has to cope with overlapping buffers.
  static void EFIAPI copy_mem(void* dst, const void* src, UINTN n) { memmove(dst, src, n); }
  static void EFIAPI set_mem(void* dst, UINTN n, UINT8 value) { memset(dst, value, n); }

  // ---- time ----
  static EFI_STATUS EFIAPI stall(UINTN microseconds) {
    Firmware& f = fw();
    f.stalls_.push_back(microseconds);
    // Runs before the halt check, so a test's hook also sees the stall that ends the run.
    if (f.on_stall) f.on_stall(microseconds);
    // The stub halts by stalling 60 s at a time forever: leave the loop.
    if (microseconds >= 60'000'000) throw halted{f.console_text()};
    return EFI_SUCCESS;
  }

  // The counter is static and goes on across fakes, so tests can rely on rising values but not on
  // a certain first one.
  static EFI_STATUS EFIAPI get_next_monotonic_count(UINT64* count) {
    static UINT64 counter = 0;
    if (!count) return EFI_INVALID_PARAMETER;
    *count = ++counter;
    return EFI_SUCCESS;
  }

  // Reports the application level whatever was raised before; the fake keeps no task priority.
  static EFI_TPL EFIAPI raise_tpl(EFI_TPL) { return TPL_APPLICATION; }
  static void EFIAPI restore_tpl(EFI_TPL) {}

  // ---- protocols ----
  static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
    if (!handle || !guid || !interface) return EFI_INVALID_PARAMETER;
    void* p = fw().find_protocol(handle, *guid);
    if (!p) return EFI_UNSUPPORTED;
    *interface = p;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface, EFI_HANDLE,
                                         EFI_HANDLE, UINT32 attributes) {
    if (!handle || !guid) return EFI_INVALID_PARAMETER;
    void* p = fw().find_protocol(handle, *guid);
    if (!p) return EFI_UNSUPPORTED;
    // A pure test for the protocol needs no place for the interface, so a null interface is
    // accepted in that case only.
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      if (!interface) return EFI_INVALID_PARAMETER;
      *interface = p;
    }
    return EFI_SUCCESS;
  }

  // Opens are not counted, so closing only checks that the handle has the protocol.
  static EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE, EFI_HANDLE) {
    if (!handle || !guid) return EFI_INVALID_PARAMETER;
    return fw().find_protocol(handle, *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // Handles are searched in the order of their creation, so the oldest one that carries the
  // protocol wins. The result is set to null when there is none.
  static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* guid, void*, void** interface) {
    if (!guid || !interface) return EFI_INVALID_PARAMETER;
    for (auto& h : fw().handles_)
      for (auto& [g, p] : h->protocols)
        if (g == *guid) {
          *interface = p;
          return EFI_SUCCESS;
        }
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }

  static void* first_protocol(const EFI_GUID& guid) {
    for (auto& h : fw().handles_)
      for (auto& [g, p] : h->protocols)
        if (g == guid) return p;
    return nullptr;
  }

  // Finds the handle whose path is the longest leading part of the wanted path and which also
  // carries the protocol asked for. On success the caller's pointer moves past the matched part.
  // If the wanted nodes start at 0, 12 and 18, with the end node at 18, a handle whose path ends
  // at 12 matches and the pointer advances by 12.
  static EFI_STATUS EFIAPI locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                              EFI_HANDLE* device) {
    Firmware& f = fw();
    if (!guid || !device_path || !*device_path || !device) return EFI_INVALID_PARAMETER;
    const path_walk wanted = walk_device_path(*device_path);
    const EFI_GUID device_path_guid = efi_guid_v<EFI_DEVICE_PATH_PROTOCOL>;

    EFI_HANDLE best = nullptr;
    size_t best_size = 0;
    for (auto& h : f.handles_) {
      const auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(f.find_protocol(h.get(), device_path_guid));
      if (!path || !f.find_protocol(h.get(), *guid)) continue;
      const path_walk have = walk_device_path(path);
      // Only the bytes before the end node are compared, so a candidate without one is skipped, as
      // is one longer than the wanted path.
      if (!have.terminated || have.end_offset > wanted.end_offset) continue;
      bool at_boundary = false;
      // The wanted path's end node is among the offsets too, so a handle with exactly this path
      // also matches and leaves just the end node as the rest.
      for (size_t o : wanted.node_offsets) at_boundary = at_boundary || o == have.end_offset;
      if (!at_boundary || memcmp(path, *device_path, have.end_offset) != 0) continue;
      // Strictly longer, so the older handle wins between equal paths. The test of best lets a
      // path of length 0 be chosen when nothing else matches.
      if (!best || have.end_offset > best_size) {
        best = h.get();
        best_size = have.end_offset;
      }
    }
    if (!best) return EFI_NOT_FOUND;
    *device = best;
    *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(*device_path) + best_size);
    return EFI_SUCCESS;
  }

  // ---- images ----
  static EFI_STATUS EFIAPI load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* device_path,
                                      void* source_buffer, UINTN source_size, EFI_HANDLE* image_handle) {
    Firmware& f = fw();
    // The parent must itself be a loaded image; the fake's own image handle is one.
    if (!parent || !f.find_protocol(parent, efi_guid_v<EFI_LOADED_IMAGE_PROTOCOL>) || !image_handle)
      return EFI_INVALID_PARAMETER;
    if (!source_buffer && !device_path) return EFI_NOT_FOUND;

    Firmware::load_image_call call{boot_policy, parent, device_path, {}, source_buffer, source_size};
    if (device_path) {
      const path_walk w = walk_device_path(device_path);
      // The copy includes the 4-byte end node only if the walk found it, so no bytes are read past
      // a broken path.
      const size_t n = w.end_offset + (w.terminated ? sizeof(EFI_DEVICE_PATH_PROTOCOL) : 0);
      const auto* bytes = reinterpret_cast<const UINT8*>(device_path);
      call.device_path_bytes.assign(bytes, bytes + n);
    }
    // Noted before verification, so images that are refused can be seen by the test as well.
    f.load_image_calls_.push_back(call);
    // The fake reads no files. An image given only by its path needs the test's hook to fill it
    // in.
    if (!source_buffer && !f.on_load_image) return EFI_NOT_FOUND;

    // The firmware's verification, through whatever the interfaces hold now.
    EFI_STATUS verdict = EFI_SUCCESS;
    // Looked up anew at each load, so that a function the code under test put in place of the
    // original gets called here.
    if (auto* security2 =
            static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(first_protocol(efi_guid_v<EFI_SECURITY2_ARCH_PROTOCOL>)))
      verdict = security2->FileAuthentication(security2, device_path, source_buffer, source_size, boot_policy);
    // The older protocol is asked only if the newer one agreed or is not installed; its answer
    // then decides.
    if (verdict == EFI_SUCCESS)
      if (auto* security =
              static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(first_protocol(efi_guid_v<EFI_SECURITY_ARCH_PROTOCOL>)))
        verdict = security->FileAuthenticationState(security, 0, device_path);
    // A security violation still creates the image, but one that StartImage refuses. Other errors
    // end the load with no handle.
    if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION) return verdict;

    auto image = std::make_unique<Firmware::image_record>();
    // An own copy, so the caller may free its device path once LoadImage has returned.
    image->file_path = call.device_path_bytes;
    image->startable = verdict == EFI_SUCCESS;
    EFI_LOADED_IMAGE_PROTOCOL& li = image->loaded_image;
    li.Revision = 0x1000;
    li.ParentHandle = parent;
    li.SystemTable = &f.system_table_;
    li.FilePath =
        image->file_path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image->file_path.data());
    li.ImageBase = source_buffer;
    li.ImageSize = source_size;
    li.ImageCodeType = EfiLoaderCode;
    li.ImageDataType = EfiLoaderData;
    if (image->startable && f.on_load_image) {
      // Called through a copy because the hook may assign a new on_load_image while it runs, which
      // would destroy the function being executed.
      const auto hook = f.on_load_image;
      const EFI_STATUS err = hook(call, li);
      // Nothing is registered yet, so dropping the local record undoes the load.
      if (err != EFI_SUCCESS) return err;
    }

    EFI_HANDLE handle = f.install(nullptr, &image->loaded_image);
    // Moving the unique_ptr leaves the record where it is, so the interface pointer installed just
    // above stays valid.
    f.images_[handle] = std::move(image);
    *image_handle = handle;
    // With EFI_SECURITY_VIOLATION the caller has got a handle all the same and must unload it, or
    // the image is reported as still loaded.
    return verdict;
  }

  // Runs no code of the image; the hook stands for it and its result becomes the call's status.
  // The image stays loaded afterwards, until UnloadImage.
  static EFI_STATUS EFIAPI start_image(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data) {
    Firmware& f = fw();
    f.start_image_calls_.push_back({image_handle, exit_data_size, exit_data});
    auto it = f.images_.find(image_handle);
    if (it == f.images_.end()) return EFI_INVALID_PARAMETER;
    if (!it->second->startable) return EFI_SECURITY_VIOLATION;
    if (!f.on_start_image) return EFI_UNSUPPORTED;
    const auto hook = f.on_start_image;
    return hook(image_handle, it->second->loaded_image);
  }

  static EFI_STATUS EFIAPI unload_image(EFI_HANDLE image_handle) {
    Firmware& f = fw();
    f.unload_image_calls_.push_back(image_handle);
    auto it = f.images_.find(image_handle);
    if (it == f.images_.end()) {
      char text[80];
      snprintf(text, sizeof(text), "UnloadImage(%p): not a loaded image (double or foreign unload)", image_handle);
      f.record_error(text);
      return EFI_INVALID_PARAMETER;
    }
    if (f.on_unload_image) {
      // Runs before anything is removed, so the hook can still look up the image and its
      // protocols.
      const auto hook = f.on_unload_image;
      hook(image_handle);
    }
    for (auto h = f.handles_.begin(); h != f.handles_.end(); ++h)
      if (h->get() == image_handle) {
        // Erasing ends the loop at once because the iterator is no longer valid. The handle goes
        // with whatever protocols it carried.
        f.handles_.erase(h);
        break;
      }
    f.images_.erase(image_handle);
    return EFI_SUCCESS;
  }

  // ---- the firmware's own image verification ----
  static EFI_STATUS EFIAPI verify_by_path(const EFI_SECURITY_ARCH_PROTOCOL* self, UINT32 authentication_status,
                                          const EFI_DEVICE_PATH_PROTOCOL* file) {
    Firmware& f = fw();
    // The self pointer is kept so that a test can check which interface an override passed on.
    f.verifier_calls_.push_back({false, self, authentication_status, file, nullptr, 0, 0});
    return f.verifier_verdict_;
  }

  static EFI_STATUS EFIAPI verify_buffer(const EFI_SECURITY2_ARCH_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL* path,
                                         void* file_buffer, UINTN file_size, BOOLEAN boot_policy) {
    Firmware& f = fw();
    f.verifier_calls_.push_back({true, self, 0, path, file_buffer, file_size, boot_policy});
    return f.verifier_verdict_;
  }

  // A handle carries a GUID once; a second install is refused and changes nothing. A null *handle
  // gets a new handle, which is stored for the caller.
  static EFI_STATUS install_one(EFI_HANDLE* handle, const EFI_GUID* guid, void* interface) {
    Firmware& f = fw();
    if (!handle || !guid) return EFI_INVALID_PARAMETER;
    if (*handle && f.find_protocol(*handle, *guid)) return EFI_INVALID_PARAMETER;
    *handle = f.install_protocol(*handle, *guid, interface);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE* handle, const EFI_GUID* guid,
                                                      EFI_INTERFACE_TYPE type, void* interface) {
    if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return install_one(handle, guid, interface);
  }

  static EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID* guid, void* interface) {
    Firmware& f = fw();
    if (!handle || !guid) return EFI_INVALID_PARAMETER;
    // The interface has to be the one that is installed, so a caller cannot remove another's
    // protocol by its GUID alone.
    if (f.find_protocol(handle, *guid) != interface) return EFI_NOT_FOUND;
    f.uninstall_protocol(handle, *guid);
    return EFI_SUCCESS;
  }

  // The variadic pair takes (guid, interface) pairs ended by a null guid,
  // in the firmware's own variadic convention.
  using protocol_pairs = std::vector<std::pair<const EFI_GUID*, void*>>;
  // The host's own va_list expects another argument layout, hence the ms builtins. Takes the list
  // by reference so the reads advance the caller's. The closing null guid has no interface after
  // it, so the loop stops before reading one.
  static protocol_pairs read_protocol_pairs(__builtin_ms_va_list& ap) {
    protocol_pairs pairs;
    for (;;) {
      const EFI_GUID* guid = __builtin_va_arg(ap, const EFI_GUID*);
      if (!guid) break;
      pairs.emplace_back(guid, __builtin_va_arg(ap, void*));
    }
    return pairs;
  }

  static EFI_STATUS EFIAPI install_multiple(EFI_HANDLE* handle, ...) {
    if (!handle) return EFI_INVALID_PARAMETER;
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, handle);
    const protocol_pairs pairs = read_protocol_pairs(ap);
    __builtin_ms_va_end(ap);
    Firmware& f = fw();
    // All pairs are checked before the first is installed, so a conflict on an existing handle
    // leaves it as it was.
    for (auto& [guid, interface] : pairs)
      if (*handle && f.find_protocol(*handle, *guid)) return EFI_ALREADY_STARTED;
    for (auto& [guid, interface] : pairs) *handle = f.install_protocol(*handle, *guid, interface);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI uninstall_multiple(EFI_HANDLE handle, ...) {
    if (!handle) return EFI_INVALID_PARAMETER;
    __builtin_ms_va_list ap;
    __builtin_ms_va_start(ap, handle);
    const protocol_pairs pairs = read_protocol_pairs(ap);
    __builtin_ms_va_end(ap);
    Firmware& f = fw();
    // Again a full check first: if one interface does not match, none is removed.
    for (auto& [guid, interface] : pairs)
      if (f.find_protocol(handle, *guid) != interface) return EFI_INVALID_PARAMETER;
    for (auto& [guid, interface] : pairs) f.uninstall_protocol(handle, *guid);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, void*,
                                                UINTN* n_handles, EFI_HANDLE** buffer) {
    Firmware& f = fw();
    if (!n_handles || !buffer) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    for (auto& h : f.handles_) {
      bool match = search == AllHandles;
      if (search == ByProtocol && guid)
        for (auto& [g, p] : h->protocols) match = match || g == *guid;
      if (match) found.push_back(h.get());
    }
    if (search != AllHandles && search != ByProtocol) return EFI_INVALID_PARAMETER;
    if (found.empty()) return EFI_NOT_FOUND;
    void* out = nullptr;
    // The list is ordinary pool memory, so planned pool failures apply to it and a caller that
    // does not free it shows up as a leak. The direct call does not go through the table, so the
    // trace has no AllocatePool entry for it.
    EFI_STATUS err = allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &out);
    if (err != EFI_SUCCESS) return err;
    memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
    *buffer = static_cast<EFI_HANDLE*>(out);
    *n_handles = found.size();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* guid, void* table) {
    Firmware& f = fw();
    if (!guid) return EFI_INVALID_PARAMETER;
    // A known GUID is replaced, or removed when table is null; an unknown one is added. Each
    // change ends in sync_config_tables, because the vector may have moved and its length may have
    // changed.
    for (size_t i = 0; i < f.config_tables_.size(); i++) {
      if (f.config_tables_[i].VendorGuid != *guid) continue;
      if (table)
        f.config_tables_[i].VendorTable = table;
      else
        f.config_tables_.erase(f.config_tables_.begin() + long(i));
      f.sync_config_tables();
      return EFI_SUCCESS;
    }
    if (!table) return EFI_NOT_FOUND;
    f.config_tables_.push_back({*guid, table});
    f.sync_config_tables();
    return EFI_SUCCESS;
  }

  // ---- console ----
  static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* s) {
    Firmware& f = fw();
    if (self != &f.con_out_ || !s) return EFI_INVALID_PARAMETER;
    std::u16string text(s);
    // Stored with the colour in force at this moment, so a test can check how a piece of text was
    // shown.
    f.console_segments_.push_back({text, UINTN(f.console_mode_.Attribute)});
    // Moves the cursor without wrapping or scrolling: after "ab\r\n" the column is 0 and the row
    // one higher, while 100 characters in one line give column 100.
    for (char16_t c : text) {
      if (c == u'\r')
        f.console_mode_.CursorColumn = 0;
      else if (c == u'\n')
        f.console_mode_.CursorRow++;
      else
        f.console_mode_.CursorColumn++;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute) {
    Firmware& f = fw();
    if (self != &f.con_out_) return EFI_INVALID_PARAMETER;
    f.console_mode_.Attribute = INT32(attribute);
    f.attribute_history_.push_back(attribute);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
    fw().console_mode_.CursorColumn = 0;
    fw().console_mode_.CursorRow = 0;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN column, UINTN row) {
    fw().console_mode_.CursorColumn = INT32(column);
    fw().console_mode_.CursorRow = INT32(row);
    return EFI_SUCCESS;
  }

  // Offers the single text mode 0 with 80 columns and 25 rows.
  static EFI_STATUS EFIAPI query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows) {
    if (mode != 0) return EFI_UNSUPPORTED;
    if (columns) *columns = 80;
    if (rows) *rows = 25;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY*) { return EFI_NOT_READY; }

  // ---- RNG ----
  static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL*, const EFI_RNG_ALGORITHM*, UINTN length, UINT8* value) {
    Firmware& f = fw();
    f.rng_calls_++;
    if (!value) return EFI_INVALID_PARAMETER;
    if (f.rng_status_ != EFI_SUCCESS) return f.rng_status_;
    // Repeats the test's bytes as needed: 1, 2, 3 for a length of 5 gives 1, 2, 3, 1, 2. With no
    // bytes set, the output is zeros.
    for (UINTN i = 0; i < length; i++) value[i] = f.rng_bytes_.empty() ? 0 : f.rng_bytes_[i % f.rng_bytes_.size()];
    return EFI_SUCCESS;
  }

  // ---- variables ----
  static EFI_STATUS EFIAPI get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                        UINTN* data_size, void* data) {
    Firmware& f = fw();
    if (!name || !guid || !data_size) return EFI_INVALID_PARAMETER;
    auto it = f.variables_.find({name, *guid});
    if (it == f.variables_.end()) return EFI_NOT_FOUND;
    const auto& v = it->second;
    // A buffer that is too small gets the needed size and no data, and attributes is left alone.
    // Callers may ask with size 0 first, then again with a buffer of that size.
    if (*data_size < v.data.size()) {
      *data_size = v.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // A null buffer is tolerated only for an empty value, where nothing is copied.
    if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
    if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
    *data_size = v.data.size();
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI set_variable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                        UINTN data_size, const void* data) {
    Firmware& f = fw();
    if (!name || !guid || name[0] == 0) return EFI_INVALID_PARAMETER;
    Firmware::variable_key key{name, *guid};
    // Size 0 or no attributes deletes the variable, and deleting one that does not exist is
    // EFI_NOT_FOUND. Other calls replace the whole value.
    if (data_size == 0 || attributes == 0) {
      return f.variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    if (!data) return EFI_INVALID_PARAMETER;
    const auto* bytes = static_cast<const UINT8*>(data);
    f.variables_[key] = {attributes, std::vector<UINT8>(bytes, bytes + data_size)};
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI get_next_variable_name(UINTN* name_size, CHAR16* name, EFI_GUID* guid) {
    Firmware& f = fw();
    if (!name_size || !name || !guid) return EFI_INVALID_PARAMETER;
    auto it = f.variables_.begin();
    // An empty name starts the walk; otherwise the given pair is looked up and the one after it
    // returned. A variable deleted between two calls cannot be found again, and the walk ends with
    // EFI_INVALID_PARAMETER.
    if (name[0] != 0) {
      it = f.variables_.find({name, *guid});
      if (it == f.variables_.end()) return EFI_INVALID_PARAMETER;
      ++it;
    }
    if (it == f.variables_.end()) return EFI_NOT_FOUND;
    // In bytes, with the terminator: a two-letter name needs 6.
    const size_t needed = (it->first.name.size() + 1) * sizeof(CHAR16);
    if (*name_size < needed) {
      *name_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(name, it->first.name.c_str(), needed);
    *guid = it->first.guid;
    *name_size = needed;
    return EFI_SUCCESS;
  }

  // A fixed date, so that output and decisions that depend on the time are the same in each run.
  static EFI_STATUS EFIAPI get_time(EFI_TIME* time, EFI_TIME_CAPABILITIES* caps) {
    if (!time) return EFI_INVALID_PARAMETER;
    *time = {};
    time->Year = 2026;
    time->Month = 1;
    time->Day = 1;
    if (caps) *caps = {1, 0, 0};
    return EFI_SUCCESS;
  }
};

// Treats all that follows the table header as pointer-sized slots. It overwrites the lot, so it
// has to run before the real services are entered; a service the fake lacks then answers
// EFI_UNSUPPORTED instead of jumping through null.
template <typename Table>
static void fill_unsupported(Table* table) {
  auto** slots = reinterpret_cast<void**>(reinterpret_cast<UINT8*>(table) + sizeof(EFI_TABLE_HEADER));
  const size_t n = (sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
  for (size_t i = 0; i < n; i++) slots[i] = reinterpret_cast<void*>(&unsupported);
}

Firmware::Firmware() {
  // A second instance would take over the global pointers and the arena while the first still uses
  // them.
  if (live) {
    fprintf(stderr, "fake firmware: only one instance may be live\n");
    abort();
  }
  live = this;
  // All pages start out free, whatever an earlier fake left behind in the shared arena.
  page_state_.assign(kMemorySize / EFI_PAGE_SIZE, 0);
  (void)arena();

  auto& bs = boot_services_;
  fill_unsupported(&bs);
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(bs), 0, 0};
  bs.RaiseTPL = services::raise_tpl;
  bs.RestoreTPL = services::restore_tpl;
  bs.AllocatePages = services::allocate_pages;
  bs.FreePages = services::free_pages;
  bs.AllocatePool = services::allocate_pool;
  bs.FreePool = services::free_pool;
  bs.InstallProtocolInterface = services::install_protocol_interface;
  bs.UninstallProtocolInterface = services::uninstall_protocol_interface;
  bs.HandleProtocol = services::handle_protocol;
  bs.InstallConfigurationTable = services::install_configuration_table;
  bs.GetNextMonotonicCount = services::get_next_monotonic_count;
  bs.Stall = services::stall;
  bs.OpenProtocol = services::open_protocol;
  bs.CloseProtocol = services::close_protocol;
  bs.LocateHandleBuffer = services::locate_handle_buffer;
  bs.LocateProtocol = services::locate_protocol;
  bs.LocateDevicePath = services::locate_device_path;
  bs.LoadImage = services::load_image;
  bs.StartImage = services::start_image;
  bs.UnloadImage = services::unload_image;
  bs.InstallMultipleProtocolInterfaces = services::install_multiple;
  bs.UninstallMultipleProtocolInterfaces = services::uninstall_multiple;
  bs.CopyMem = services::copy_mem;
  bs.SetMem = services::set_mem;

  auto& rt = runtime_services_;
  fill_unsupported(&rt);
  rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(rt), 0, 0};
  rt.GetTime = services::get_time;
  rt.GetVariable = services::get_variable;
  rt.GetNextVariableName = services::get_next_variable_name;
  rt.SetVariable = services::set_variable;

  // This protocol has no table header, and its last member Mode points to data, so only the slots
  // before it are filled.
  auto** out_slots = reinterpret_cast<void**>(&con_out_);
  for (size_t i = 0; i < offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) / sizeof(void*); i++)
    out_slots[i] = reinterpret_cast<void*>(&unsupported);
  con_out_.OutputString = services::output_string;
  con_out_.SetAttribute = services::set_attribute;
  con_out_.ClearScreen = services::clear_screen;
  con_out_.SetCursorPosition = services::set_cursor_position;
  con_out_.QueryMode = services::query_mode;
  console_mode_ = {1, 0, INT32(EFI_LIGHTGRAY), 0, 0, 1};
  con_out_.Mode = &console_mode_;

  con_in_.Reset = reinterpret_cast<decltype(con_in_.Reset)>(&unsupported);
  con_in_.ReadKeyStroke = services::read_key_stroke;

  auto& st = system_table_;
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(st), 0, 0};
  st.FirmwareVendor = firmware_vendor_.data();
  st.FirmwareRevision = 0x10000;
  st.ConsoleInHandle = new_handle();
  st.ConIn = &con_in_;
  st.ConsoleOutHandle = new_handle();
  st.ConOut = &con_out_;
  st.StandardErrorHandle = st.ConsoleOutHandle;
  // Standard error shares the console, so text written there lands in the same record.
  st.StdErr = &con_out_;
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  sync_config_tables();

  loaded_image_.Revision = 0x1000;
  loaded_image_.SystemTable = &st;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
  image_handle_ = install(nullptr, &loaded_image_);

  // A new fake is a new boot: no security override was ever installed.
  corvane::reset_security_override();
  // Runs after the tables were filled, since it replaces some of the entries, among them the key
  // reader set above.
  install_handle_services();
  install_checksum_services();
  install_globals();
}

Firmware::~Firmware() {
  // The report has to come before the blocks are freed, because it reads their guard bytes.
  // Freeing them afterwards keeps the host's own leak checks quiet.
  for (const std::string& problem : ledger_report()) ADD_FAILURE() << "fake firmware: " << problem;
  for (auto& [p, block] : pool_) free(p);
  clear_globals();
  live = nullptr;
}

// Lists leaks unless they are allowed or not asked for, then overruns of live blocks, then the
// recorded errors. Freed blocks were checked when they were freed. Nothing is cleared, so it can
// be called repeatedly.
std::vector<std::string> Firmware::ledger_report(bool include_leaks) const {
  std::vector<std::string> problems;
  char text[160];
  if (include_leaks && !allow_leaks_) {
    for (auto& [p, block] : pool_) {
      snprintf(text, sizeof(text), "leaked pool allocation of %zu bytes at %p", block.size, p);
      problems.emplace_back(text);
    }
    if (size_t n = live_pages()) problems.push_back(std::to_string(n) + " pages still allocated");
    for (auto& [handle, image] : images_) {
      snprintf(text, sizeof(text), "image %p still loaded", static_cast<void*>(handle));
      problems.emplace_back(text);
    }
    if (!events_.empty()) problems.push_back(std::to_string(events_.size()) + " events not closed");
  }
  for (auto& [p, block] : pool_)
    if (!pool_guard_intact(p, block.size)) {
      snprintf(text, sizeof(text), "pool allocation of %zu bytes at %p: written beyond its end", block.size, p);
      problems.emplace_back(text);
    }
  for (auto& e : ledger_errors_) problems.push_back(e.what);
  return problems;
}

// Stops the process with a message, because a service without its fake has no state to work on and
// no way to report to the test.
Firmware& Firmware::current() {
  if (!live) {
    fprintf(stderr, "fake firmware: a firmware service was called with no fake live\n");
    abort();
  }
  return *live;
}

void Firmware::install_globals() {
  // A new fake is a new boot: the stub's run-time state starts afresh.
  corvane::log_count = 0;
  corvane::asserting = false;
  corvane::ST = &system_table_;
  corvane::BS = &boot_services_;
  corvane::RT = &runtime_services_;
}

void Firmware::clear_globals() {
  corvane::ST = nullptr;
  corvane::BS = nullptr;
  corvane::RT = nullptr;
}

// The system table points straight into the vector's storage. It must be called after each change,
// or the table would keep a pointer to memory the vector has left.
void Firmware::sync_config_tables() {
  system_table_.NumberOfTableEntries = config_tables_.size();
  system_table_.ConfigurationTable = config_tables_.empty() ? nullptr : config_tables_.data();
}

std::u16string Firmware::console_text() const {
  std::u16string all;
  for (auto& s : console_segments_) all += s.text;
  return all;
}

// Meant for comparing ASCII output: other code units become a question mark each, so a surrogate
// pair gives two.
std::string Firmware::console_text_utf8() const {
  std::string out;
  for (char16_t c : console_text()) out += c < 0x80 ? char(c) : '?';
  return out;
}

void Firmware::clear_console() { console_segments_.clear(); }

UINT64 Firmware::stalled_microseconds() const {
  UINT64 sum = 0;
  for (UINTN s : stalls_) sum += s;
  return sum;
}

size_t Firmware::live_pages() const {
  size_t n = 0;
  for (UINT8 s : page_state_) n += s != 0;
  return n;
}

// Empties the list as it hands it over, so errors a test expected are not reported again by the
// destructor.
std::vector<ledger_error> Firmware::take_ledger_errors() {
  std::vector<ledger_error> errors;
  errors.swap(ledger_errors_);
  return errors;
}

// after is the number of allocations that still succeed: 0 fails the next one. A new call replaces
// the plan before it.
void Firmware::fail_allocate_pool(size_t after, EFI_STATUS status) {
  fail_pool_after_ = long(after);
  fail_pool_status_ = status;
}

void Firmware::fail_allocate_pages(size_t after, EFI_STATUS status) {
  fail_pages_after_ = long(after);
  fail_pages_status_ = status;
}

// Compares in pages rather than bytes, so a large page count is not multiplied first. With pages 0
// the answer is true if the address lies in the arena.
bool Firmware::pages_allocated(EFI_PHYSICAL_ADDRESS address, UINTN pages) const {
  const EFI_PHYSICAL_ADDRESS base = memory_base();
  if (address < base || (address - base) / EFI_PAGE_SIZE + pages > page_state_.size()) return false;
  const UINT64 first = (address - base) / EFI_PAGE_SIZE;
  for (UINT64 i = first; i < first + pages; i++)
    if (!page_state_[i]) return false;
  return true;
}

EFI_PHYSICAL_ADDRESS Firmware::memory_base() { return EFI_PHYSICAL_ADDRESS(uintptr_t(arena())); }
UINT64 Firmware::memory_size() { return kMemorySize; }

EFI_HANDLE Firmware::new_handle() {
  handles_.push_back(std::make_unique<handle_record>());
  return handles_.back().get();
}

// Does not look for a duplicate GUID; the services that promise this check before they call. A
// handle the fake did not create fails the test and is returned unchanged.
EFI_HANDLE Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  if (!handle) handle = new_handle();
  for (auto& h : handles_)
    if (h.get() == handle) {
      h->protocols.emplace_back(guid, interface);
      return handle;
    }
  ADD_FAILURE() << "fake firmware: install on unknown handle " << handle << " for " << guid_text(guid);
  return handle;
}

// Removes the protocol but keeps the handle, even when it was the last one. An unknown handle or
// GUID is ignored.
void Firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid) {
  for (auto& h : handles_) {
    if (h.get() != handle) continue;
    auto& v = h->protocols;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->first == guid) {
        v.erase(it);
        return;
      }
  }
}

// Null means that the handle is unknown, lacks the protocol or has it with a null interface;
// callers cannot tell these apart.
void* Firmware::find_protocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
  for (auto& h : handles_) {
    if (h.get() != handle) continue;
    for (auto& [g, p] : h->protocols)
      if (g == guid) return p;
  }
  return nullptr;
}

// status is what later requests return; the bytes count only if it is success. The object is a
// member, so the interface pointer stays valid as long as the fake.
void Firmware::install_rng(std::vector<UINT8> bytes, EFI_STATUS status) {
  rng_.GetInfo = reinterpret_cast<decltype(rng_.GetInfo)>(&unsupported);
  rng_.GetRNG = services::get_rng;
  rng_bytes_ = std::move(bytes);
  rng_status_ = status;
  install(nullptr, &rng_);
}

// Knows only images made by LoadImage; the fake's own image handle gives null.
EFI_LOADED_IMAGE_PROTOCOL* Firmware::image_loaded_image(EFI_HANDLE image) {
  auto it = images_.find(image);
  return it == images_.end() ? nullptr : &it->second->loaded_image;
}

// Both protocols share one handle: the first install creates it and the second adds to it. With
// neither wanted, the result is null. The verdict is common to both.
EFI_HANDLE Firmware::install_image_verifier(bool security, bool security2, EFI_STATUS verdict) {
  verifier_verdict_ = verdict;
  EFI_HANDLE handle = nullptr;
  if (security) {
    security_.FileAuthenticationState = services::verify_by_path;
    handle = install(handle, &security_);
  }
  if (security2) {
    security2_.FileAuthentication = services::verify_buffer;
    handle = install(handle, &security2_);
  }
  return handle;
}

void* Firmware::configuration_table(const EFI_GUID& guid) const {
  for (auto& t : config_tables_)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

// Sets a variable directly for the test. Unlike the service, it stores empty data or zero
// attributes instead of deleting, and it leaves no entry in the trace.
void Firmware::set_variable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                            std::vector<UINT8> data) {
  variables_[{name, guid}] = {attributes, std::move(data)};
}

// The pointer leads into the map and is valid only until that variable is deleted; a later write
// changes what it shows.
const Firmware::variable* Firmware::get_variable(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = variables_.find({name, guid});
  return it == variables_.end() ? nullptr : &it->second;
}

void Firmware::record_error(std::string what) { ledger_errors_.push_back({std::move(what)}); }

// True if all guard bytes still hold the pattern. A write of that very value, or one past the 16
// bytes, goes unnoticed.
bool Firmware::pool_guard_intact(const void* p, size_t size) {
  const auto* guard = static_cast<const UINT8*>(p) + size;
  for (size_t i = 0; i < kPoolGuardSize; i++)
    if (guard[i] != kPoolGuardPattern) return false;
  return true;
}

void Firmware::check_pool_guard(const void* p, size_t size) {
  if (pool_guard_intact(p, size)) return;
  char text[100];
  snprintf(text, sizeof(text), "pool allocation of %zu bytes at %p: written beyond its end", size, p);
  record_error(text);
}

// ==== BEGIN memory map, exit from boot services, call trace ===============
// (documented in the block of the same name in fake-firmware.h)

namespace {

// One recording wrapper per table slot: it notes the call under the slot's
// name and forwards to whatever the slot held when the trace was installed.
template <auto Slot, typename Fn>
struct traced_entry;

// The slot is a template argument, so each slot has its own copy of these static members and a
// wrapper of the exact type of the entry. They outlive a Firmware, and a later fake that traces
// the slot sets them again.
template <auto Slot, typename R, typename... A>
struct traced_entry<Slot, R(EFIAPI*)(A...)> {
  static inline R(EFIAPI* original)(A...) = nullptr;
  static inline const char* name = nullptr;
  static inline bool boot_service = true;
  static R EFIAPI call(A... args) {
    // Noted before forwarding, so a call that throws, such as the halting Stall, is in the trace
    // too.
    Firmware::current().note_call(name, boot_service);
    return original(args...);
  }
};

template <auto Slot, typename Table>
void trace_slot(Table& table, const char* name, bool boot_service) {
  using entry = traced_entry<Slot, std::remove_cvref_t<decltype(std::declval<Table&>().*Slot)>>;
  // Without this check a second round would save the wrapper as its own original, and the next
  // call would recurse without end.
  if (table.*Slot == &entry::call) return;  // traced already
  entry::original = table.*Slot;
  entry::name = name;
  entry::boot_service = boot_service;
  table.*Slot = &entry::call;
}

// Marks the bytes of a served map that no descriptor covers.
constexpr UINT8 kDescriptorFilling = 0x5a;

}  // namespace

struct Firmware::memory_map_services {
  static EFI_STATUS EFIAPI get_memory_map(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                          UINTN* descriptor_size, UINT32* descriptor_version) {
    Firmware& f = Firmware::current();
    for (auto it = f.map_changes_.begin(); it != f.map_changes_.end();) {
      // Compares with the number of calls before this one. After change_memory_map_after(1, map)
      // on a new fake, the first call still serves the old map and the second the new. If several
      // changes are due together, the last in the list stays.
      if (it->at_call > f.get_memory_map_calls_) {
        ++it;
        continue;
      }
      f.served_map_ = std::move(it->map);
      it = f.map_changes_.erase(it);
    }
    // Planned failures and refused calls count as well, so the numbers used for changes refer to
    // attempts.
    f.get_memory_map_calls_++;
    if (f.fail_memory_map_after_ == 0) {
      f.fail_memory_map_after_ = -1;
      return f.fail_memory_map_status_;
    }
    if (f.fail_memory_map_after_ > 0) f.fail_memory_map_after_--;
    if (!map_size || !map_key || !descriptor_size || !descriptor_version) return EFI_INVALID_PARAMETER;

    const memory_map& m = f.served_map_;
    const UINTN stride = m.descriptor_size;
    // Three descriptors with a stride of 48 need 144 bytes, unless the test sets a size of its
    // own.
    const UINTN needed = m.map_size ? *m.map_size : m.descriptors.size() * stride;
    if (*map_size < needed) {
      *map_size = needed;
      *descriptor_size = stride;
      *descriptor_version = m.descriptor_version;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!map) return EFI_INVALID_PARAMETER;

    auto* out = reinterpret_cast<UINT8*>(map);
    // A stride larger than the structure leaves gaps. Filling them makes code that steps by the
    // structure's size instead of the reported stride read nonsense. With a stride of 48 and a
    // 40-byte descriptor, bytes 40 to 47 keep the filling.
    memset(out, kDescriptorFilling, needed);
    for (size_t i = 0; stride != 0 && i < m.descriptors.size() && i * stride < needed; i++) {
      // Cut to the stride and to what is left of the map, so odd sizes chosen by a test cannot
      // write beyond the needed bytes. With 60 bytes in all and a stride of 48, the second
      // descriptor gets 12.
      const size_t n = std::min<size_t>({stride, sizeof(EFI_MEMORY_DESCRIPTOR), needed - i * stride});
      memcpy(out + i * stride, &m.descriptors[i], n);
    }
    *map_size = m.reported_size ? *m.reported_size : needed;
    *map_key = m.map_key;
    *descriptor_size = stride;
    *descriptor_version = m.descriptor_version;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN map_key) {
    Firmware& f = Firmware::current();
    EFI_STATUS status = EFI_SUCCESS;
    // A scripted result comes first, whatever key was passed, and is used once. It may bring a new
    // map, as when the map changes during the exit, so the caller has to fetch the key again.
    if (!f.exit_failures_.empty()) {
      scripted_exit_failure failure = std::move(f.exit_failures_.front());
      f.exit_failures_.erase(f.exit_failures_.begin());
      status = failure.status;
      if (failure.changed) f.served_map_ = std::move(*failure.changed);
    } else if (map_key != f.served_map_.map_key) {
      status = EFI_INVALID_PARAMETER;
    }
    f.exit_calls_.push_back({image, map_key, status});
    if (status == EFI_SUCCESS) {
      // From now on note_call records an error for calls of boot services. A failed attempt sets
      // the other flag, which allows only another map request or exit until one succeeds.
      f.boot_services_exited_ = true;
      f.exit_failed_pending_ = false;
    } else {
      f.exit_failed_pending_ = true;
    }
    return status;
  }
};

// Until this is called, GetMemoryMap and ExitBootServices answer EFI_UNSUPPORTED. The trace is put
// on afterwards, because assigning the slots directly removes a wrapper that was there.
void Firmware::set_memory_map(memory_map map) {
  served_map_ = std::move(map);
  memory_map_set_ = true;
  boot_services_.GetMemoryMap = memory_map_services::get_memory_map;
  boot_services_.ExitBootServices = memory_map_services::exit_boot_services;
  trace_calls();
}

void Firmware::fail_get_memory_map(size_t after, EFI_STATUS status) {
  fail_memory_map_after_ = long(after);
  fail_memory_map_status_ = status;
}

// Counted from now, not from the start of the fake: 0 changes the map at the next request.
void Firmware::change_memory_map_after(size_t after, memory_map map) {
  map_changes_.push_back({get_memory_map_calls_ + after, std::move(map)});
}

// Failures queue up and are used in order, one for each exit attempt.
void Firmware::script_exit_failure(EFI_STATUS status, std::optional<memory_map> changed) {
  exit_failures_.push_back({status, std::move(changed)});
}

void Firmware::trace_calls() { install_call_trace(); }

// Wraps the entries as they stand now; an entry replaced later is no longer traced until this runs
// again. The two InstallMultiple services are left out because their variadic type does not match
// the wrapper's.
void Firmware::install_call_trace() {
  auto& bs = boot_services_;
  using BS = EFI_BOOT_SERVICES;
#define FAKE_TRACE_BS(member) trace_slot<&BS::member>(bs, #member, true)
  FAKE_TRACE_BS(RaiseTPL);
  FAKE_TRACE_BS(RestoreTPL);
  FAKE_TRACE_BS(AllocatePages);
  FAKE_TRACE_BS(FreePages);
  FAKE_TRACE_BS(GetMemoryMap);
  FAKE_TRACE_BS(AllocatePool);
  FAKE_TRACE_BS(FreePool);
  FAKE_TRACE_BS(CreateEvent);
  FAKE_TRACE_BS(SetTimer);
  FAKE_TRACE_BS(WaitForEvent);
  FAKE_TRACE_BS(SignalEvent);
  FAKE_TRACE_BS(CloseEvent);
  FAKE_TRACE_BS(CheckEvent);
  FAKE_TRACE_BS(InstallProtocolInterface);
  FAKE_TRACE_BS(ReinstallProtocolInterface);
  FAKE_TRACE_BS(UninstallProtocolInterface);
  FAKE_TRACE_BS(HandleProtocol);
  FAKE_TRACE_BS(RegisterProtocolNotify);
  FAKE_TRACE_BS(LocateHandle);
  FAKE_TRACE_BS(LocateDevicePath);
  FAKE_TRACE_BS(InstallConfigurationTable);
  FAKE_TRACE_BS(LoadImage);
  FAKE_TRACE_BS(StartImage);
  FAKE_TRACE_BS(Exit);
  FAKE_TRACE_BS(UnloadImage);
  FAKE_TRACE_BS(ExitBootServices);
  FAKE_TRACE_BS(GetNextMonotonicCount);
  FAKE_TRACE_BS(Stall);
  FAKE_TRACE_BS(SetWatchdogTimer);
  FAKE_TRACE_BS(ConnectController);
  FAKE_TRACE_BS(DisconnectController);
  FAKE_TRACE_BS(OpenProtocol);
  FAKE_TRACE_BS(CloseProtocol);
  FAKE_TRACE_BS(OpenProtocolInformation);
  FAKE_TRACE_BS(ProtocolsPerHandle);
  FAKE_TRACE_BS(LocateHandleBuffer);
  FAKE_TRACE_BS(LocateProtocol);
  FAKE_TRACE_BS(CalculateCrc32);
  FAKE_TRACE_BS(CopyMem);
  FAKE_TRACE_BS(SetMem);
  FAKE_TRACE_BS(CreateEventEx);
#undef FAKE_TRACE_BS

  auto& rt = runtime_services_;
  using RT = EFI_RUNTIME_SERVICES;
// Runtime services stay callable after the exit from boot services, hence false.
#define FAKE_TRACE_RT(member) trace_slot<&RT::member>(rt, #member, false)
  FAKE_TRACE_RT(GetTime);
  FAKE_TRACE_RT(SetTime);
  FAKE_TRACE_RT(GetWakeupTime);
  FAKE_TRACE_RT(SetWakeupTime);
  FAKE_TRACE_RT(SetVirtualAddressMap);
  FAKE_TRACE_RT(ConvertPointer);
  FAKE_TRACE_RT(GetVariable);
  FAKE_TRACE_RT(GetNextVariableName);
  FAKE_TRACE_RT(SetVariable);
  FAKE_TRACE_RT(GetNextHighMonotonicCount);
  FAKE_TRACE_RT(ResetSystem);
  FAKE_TRACE_RT(UpdateCapsule);
  FAKE_TRACE_RT(QueryCapsuleCapabilities);
  FAKE_TRACE_RT(QueryVariableInfo);
#undef FAKE_TRACE_RT

  // Console calls count as boot services, since the console protocols are gone after the exit.
  auto& out = con_out_;
  using OUT = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
#define FAKE_TRACE_OUT(member) trace_slot<&OUT::member>(out, #member, true)
  FAKE_TRACE_OUT(Reset);
  FAKE_TRACE_OUT(OutputString);
  FAKE_TRACE_OUT(TestString);
  FAKE_TRACE_OUT(QueryMode);
  FAKE_TRACE_OUT(SetMode);
  FAKE_TRACE_OUT(SetAttribute);
  FAKE_TRACE_OUT(ClearScreen);
  FAKE_TRACE_OUT(SetCursorPosition);
  FAKE_TRACE_OUT(EnableCursor);
#undef FAKE_TRACE_OUT
}

// Judges a call by the state before it runs. After a successful exit only boot services are
// errors; between two exit attempts runtime calls are errors as well, since that branch does not
// ask for the kind.
void Firmware::note_call(const char* name, bool boot_service) {
  calls_.emplace_back(name);
  const std::string n = name;
  if (boot_services_exited_ && boot_service)
    record_error(n + " called after ExitBootServices succeeded");
  else if (exit_failed_pending_ && n != "GetMemoryMap" && n != "ExitBootServices")
    record_error(n + " called between two ExitBootServices attempts");
}

std::optional<Firmware::pool_info> Firmware::pool_allocation(const void* p) const {
  auto it = pool_.find(const_cast<void*>(p));
  if (it == pool_.end()) return std::nullopt;
  return pool_info{it->second.size, it->second.type};
}

std::vector<std::pair<void*, Firmware::pool_info>> Firmware::live_pool() const {
  std::vector<std::pair<void*, pool_info>> all;
  for (auto& [p, block] : pool_) all.push_back({p, {block.size, block.type}});
  return all;
}

// Lets a test free a block the code under test left on purpose. It is not traced, and a wrong
// pointer fails the test directly instead of going into the ledger.
void Firmware::release_pool(void* p) {
  auto it = pool_.find(p);
  if (it == pool_.end()) {
    ADD_FAILURE() << "fake firmware: release_pool(" << p << "): not a live pool allocation";
    return;
  }
  check_pool_guard(p, it->second.size);
  free(p);
  pool_.erase(it);
}

// ==== END memory map, exit from boot services, call trace =================

// ==== BEGIN handle lookup, controllers, events, keys =====================
// (documented in the block of the same name in fake-firmware.h)

struct Firmware::handle_services {
  static EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, void*,
                                         UINTN* buffer_size, EFI_HANDLE* buffer) {
    Firmware& f = Firmware::current();
    if (!buffer_size || (search == ByProtocol && !guid)) return EFI_INVALID_PARAMETER;
    if (search != AllHandles && search != ByProtocol) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    for (auto& h : f.handles_) {
      bool match = search == AllHandles;
      // For AllHandles match is already true, so the possibly null guid is not dereferenced.
      for (auto& [g, p] : h->protocols) match = match || g == *guid;
      if (match) found.push_back(h.get());
    }
    if (found.empty()) return EFI_NOT_FOUND;
    const UINTN needed = found.size() * sizeof(EFI_HANDLE);
    // A null buffer is treated like one that is too small, whatever size came with it, so it can
    // be used to ask for the size.
    if (*buffer_size < needed || !buffer) {
      *buffer_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, found.data(), needed);
    *buffer_size = needed;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
    Firmware::current().disconnect_calls_.push_back(controller);
    return EFI_SUCCESS;
  }

  // Failures are kept by service name, at most one per name, and removed once used. The event
  // services ask here before they check their arguments.
  static bool scripted_failure(const char* name, EFI_STATUS* status) {
    Firmware& f = Firmware::current();
    auto it = f.event_failures_.find(name);
    if (it == f.event_failures_.end()) return false;
    *status = it->second;
    f.event_failures_.erase(it);
    return true;
  }

  // An event is the address of a small heap integer: 1 for a timer event, 0 for others. Closing it
  // removes the integer, so a closed event is not found any more.
  static std::vector<std::unique_ptr<int>>::iterator find_event(EFI_EVENT event) {
    Firmware& f = Firmware::current();
    return std::find_if(f.events_.begin(), f.events_.end(), [&](auto& e) { return e.get() == event; });
  }

  static EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, void*, EFI_EVENT* event) {
    EFI_STATUS status;
    if (scripted_failure("CreateEvent", &status)) return status;
    if (!event) return EFI_INVALID_PARAMETER;
    Firmware& f = Firmware::current();
    f.events_.push_back(std::make_unique<int>((type & EVT_TIMER) ? 1 : 0));
    *event = f.events_.back().get();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
    EFI_STATUS status;
    if (scripted_failure("SetTimer", &status)) return status;
    // Only noted; no time passes in the fake. A call with an unknown event is noted before it is
    // refused.
    Firmware::current().set_timer_calls_.push_back({event, type, trigger_time});
    return find_event(event) == Firmware::current().events_.end() ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI wait_for_event(UINTN n, EFI_EVENT* events, UINTN* index) {
    Firmware& f = Firmware::current();
    f.wait_calls_++;
    EFI_STATUS status;
    if (scripted_failure("WaitForEvent", &status)) return status;
    if (!n || !events || !index) return EFI_INVALID_PARAMETER;
    // Keys win over timers, so a test that queues a key sees it handled before any timeout. The
    // key event is recognised only in first place and is signalled as long as keys are queued.
    if (events[0] == &f.wait_for_key_event_ && !f.keys_.empty()) {
      *index = 0;
      return EFI_SUCCESS;
    }
    for (UINTN i = 0; i < n; i++) {
      auto it = find_event(events[i]);
      // A timer event counts as expired at once, whether or not SetTimer was called, so waiting
      // code runs without delay.
      if (it != f.events_.end() && **it == 1) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // Real firmware would block here for good; the fake records an error and returns so that the
    // test ends.
    f.record_error("WaitForEvent: no event could ever be signalled");
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
    Firmware& f = Firmware::current();
    auto it = find_event(event);
    if (it == f.events_.end()) {
      f.record_error("CloseEvent of an event that is not open");
      return EFI_INVALID_PARAMETER;
    }
    f.events_.erase(it);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
    Firmware& f = Firmware::current();
    if (!key) return EFI_INVALID_PARAMETER;
    if (f.keys_.empty()) return EFI_NOT_READY;
    *key = f.keys_.front();
    // Keys are taken in the order they were queued; when none is left, the key event is no longer
    // signalled either.
    f.keys_.erase(f.keys_.begin());
    return EFI_SUCCESS;
  }
};

void Firmware::install_handle_services() {
  boot_services_.LocateHandle = handle_services::locate_handle;
  boot_services_.DisconnectController = handle_services::disconnect_controller;
  boot_services_.CreateEvent = handle_services::create_event;
  boot_services_.SetTimer = handle_services::set_timer;
  boot_services_.WaitForEvent = handle_services::wait_for_event;
  boot_services_.CloseEvent = handle_services::close_event;
  con_in_.ReadKeyStroke = handle_services::read_key_stroke;
  con_in_.WaitForKey = &wait_for_key_event_;
}

// ==== END handle lookup, controllers, events, keys =======================

// ==== BEGIN checksums and controller connection ==========================

UINT32 Firmware::crc32(const void* data, size_t size) {
  const auto* p = static_cast<const UINT8*>(data);
  UINT32 crc = 0xffffffff;
  for (size_t i = 0; i < size; i++) {
    crc ^= p[i];
    // 0 minus the lowest bit is either all ones or 0, so the polynomial is mixed in only when the
    // bit shifted out was 1.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// Counted from now. With 3 calls made so far, after 1 and count 2, the next call succeeds and the
// two after it fail; later ones succeed again.
void Firmware::fail_crc32(size_t after, EFI_STATUS status, size_t count) {
  crc32_fail_from_ = crc32_calls_ + after;
  crc32_fail_count_ = count;
  crc32_fail_status_ = status;
}

struct Firmware::checksum_services {
  static EFI_STATUS EFIAPI calculate_crc32(const void* data, UINTN size, UINT32* crc) {
    Firmware& f = Firmware::current();
    // The number of this call, starting at 0. Calls with bad arguments are counted too.
    const size_t call = f.crc32_calls_++;
    if (call >= f.crc32_fail_from_ && call < f.crc32_fail_from_ + f.crc32_fail_count_) return f.crc32_fail_status_;
    if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
    *crc = crc32(data, size);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI connect_controller(EFI_HANDLE controller, EFI_HANDLE* driver,
                                              EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive) {
    Firmware& f = Firmware::current();
    // Keeps only whether a driver list and a remaining path were given, so the record holds no
    // pointers that may be stale by the time the test looks.
    f.connect_calls_.push_back({controller, driver != nullptr, remaining != nullptr, recursive});
    return f.connect_status;
  }
};

void Firmware::install_checksum_services() {
  boot_services_.CalculateCrc32 = checksum_services::calculate_crc32;
  boot_services_.ConnectController = checksum_services::connect_controller;
}

// ==== END checksums and controller connection ============================

// ==== BEGIN memory protection: DXE services, memory attribute protocol ===

struct Firmware::memory_protection_services {
  static EFI_STATUS EFIAPI get_memory_space_descriptor(EFI_PHYSICAL_ADDRESS address,
                                                       EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
    Firmware& f = Firmware::current();
    f.descriptor_lookups_.push_back(address);
    // Tests for errors only, so a warning status set by a test does not stop the lookup.
    if (efi_is_error(f.get_descriptor_status)) return f.get_descriptor_status;
    if (!descriptor) return EFI_INVALID_PARAMETER;
    for (const auto& d : f.gcd_map) {
      // Subtracting instead of adding base and length avoids an overflow for a range that reaches
      // the top of the address space.
      if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) {
        *descriptor = d;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI set_memory_space_attributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
    Firmware& f = Firmware::current();
    f.attribute_calls_.push_back({"SetMemorySpaceAttributes", base, length, attributes});
    if (efi_is_error(f.set_space_attributes_status)) return f.set_space_attributes_status;
    // An entry that overlaps the range takes the new attributes as a whole; entries are not split.
    // For one covering 0x1000 to 0x5000, setting 0x1000 bytes at 0x2000 changes all of it. A range
    // that touches no entry still succeeds.
    for (auto& d : f.gcd_map)
      if (d.BaseAddress < base + length && base < d.BaseAddress + d.Length) d.Attributes = attributes;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI set_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                                 UINT64 length, UINT64 attributes) {
    Firmware& f = Firmware::current();
    // Only noted; the map behind the DXE services is not changed by this protocol.
    f.attribute_calls_.push_back({"SetMemoryAttributes", base, length, attributes});
    return f.set_attributes_status;
  }

  static EFI_STATUS EFIAPI clear_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                                   UINT64 length, UINT64 attributes) {
    Firmware& f = Firmware::current();
    f.attribute_calls_.push_back({"ClearMemoryAttributes", base, length, attributes});
    return f.clear_attributes_status;
  }

  static EFI_STATUS EFIAPI get_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64,
                                                 UINT64*) {
    return EFI_UNSUPPORTED;
  }
};

EFI_DXE_SERVICES_TABLE* Firmware::install_dxe_services() {
  fill_unsupported(&dxe_services_);
  dxe_services_.Hdr = {EFI_DXE_SERVICES_SIGNATURE, 0x00010046, sizeof(dxe_services_), 0, 0};
  dxe_services_.GetMemorySpaceDescriptor = memory_protection_services::get_memory_space_descriptor;
  dxe_services_.SetMemorySpaceAttributes = memory_protection_services::set_memory_space_attributes;
  // Goes through the boot service, so the system table is updated and a second call replaces the
  // entry instead of adding another. With the trace on, this call is in it too.
  boot_services_.InstallConfigurationTable(&efi_guid_v<EFI_DXE_SERVICES_TABLE>, &dxe_services_);
  return &dxe_services_;
}

EFI_MEMORY_ATTRIBUTE_PROTOCOL* Firmware::install_memory_attribute_protocol() {
  memory_attribute_.GetMemoryAttributes = memory_protection_services::get_memory_attributes;
  memory_attribute_.SetMemoryAttributes = memory_protection_services::set_memory_attributes;
  memory_attribute_.ClearMemoryAttributes = memory_protection_services::clear_memory_attributes;
  // Adds a new handle at each call, so it is meant to be called once per fake.
  install(nullptr, &memory_attribute_);
  return &memory_attribute_;
}

// ==== END memory protection: DXE services, memory attribute protocol =====

}  // namespace fake

// The stack guard mixes in the image's load address; on the host that is
// whatever the test put into the loaded image protocol.
namespace corvane {
// Needs a live fake, since current() aborts without one.
uintptr_t image_load_address() { return uintptr_t(fake::Firmware::current().loaded_image().ImageBase); }
}  // namespace corvane
