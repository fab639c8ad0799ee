// An application that makes free memory no-execute, as firmware that
// enforces memory protections keeps it: every piece of conventional memory
// in [16 MiB, 192 MiB) gets EFI_MEMORY_XP through the DXE services. A
// kernel image unpacked there runs only when its loader makes the text
// executable again. Images the firmware loads later go to the top of
// memory, outside that range.
//
// Prints "nx-marker: marked <n> ranges, <bytes> bytes" (or the failure).
#include <stdarg.h>

#include "boot/printf.h"
#include "boot/util.h"
#include "efi/dxe-services.h"
#include "efi/efi.h"

namespace corvane {

namespace {

constexpr UINT64 MARK_START = 16ull << 20;
constexpr UINT64 MARK_END = 192ull << 20;

void say(EFI_STATUS status, const char* format, ...) {
  ST->ConOut->OutputString(ST->ConOut, u"nx-marker: ");
  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);
  ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

EFI_DXE_SERVICES_TABLE* find_dxe_services() {
  const EFI_GUID guid = efi_guid_v<EFI_DXE_SERVICES_TABLE>;
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == guid)
      return static_cast<EFI_DXE_SERVICES_TABLE*>(ST->ConfigurationTable[i].VendorTable);
  return nullptr;
}

// Marks [start, end) no-execute, one memory-space descriptor at a time
// (each keeps its other attributes).
EFI_STATUS mark(EFI_DXE_SERVICES_TABLE* dxe, UINT64 start, UINT64 end) {
  for (UINT64 cur = start; cur < end;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
    EFI_STATUS err = dxe->GetMemorySpaceDescriptor(cur, &d);
    if (err != EFI_SUCCESS) return err;
    const UINT64 next = d.BaseAddress + d.Length < end ? d.BaseAddress + d.Length : end;
    if (next <= cur) return EFI_DEVICE_ERROR;
    err = dxe->SetMemorySpaceAttributes(cur, next - cur, d.Attributes | EFI_MEMORY_XP);
    if (err != EFI_SUCCESS) return err;
    err = dxe->GetMemorySpaceDescriptor(cur, &d);
    if (err != EFI_SUCCESS) return err;
    if (!(d.Attributes & EFI_MEMORY_XP)) return EFI_UNSUPPORTED;
    cur = next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS mark_free_memory() {
  EFI_DXE_SERVICES_TABLE* dxe = find_dxe_services();
  if (!dxe) return EFI_NOT_FOUND;

  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EFI_STATUS err = BS->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  if (err != EFI_BUFFER_TOO_SMALL) return err;
  size += 8 * descriptor_size;  // room for the pool allocation's own entries
  void* map = nullptr;
  err = BS->AllocatePool(EfiLoaderData, size, &map);
  if (err != EFI_SUCCESS) return err;
  err = BS->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key, &descriptor_size, &version);
  if (err != EFI_SUCCESS) {
    BS->FreePool(map);
    return err;
  }

  UINTN ranges = 0;
  UINT64 bytes = 0;
  for (UINTN at = 0; at + descriptor_size <= size && err == EFI_SUCCESS; at += descriptor_size) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(static_cast<UINT8*>(map) + at);
    if (d->Type != EfiConventionalMemory) continue;
    const UINT64 start = d->PhysicalStart > MARK_START ? d->PhysicalStart : MARK_START;
    const UINT64 end_of_range = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    const UINT64 end = end_of_range < MARK_END ? end_of_range : MARK_END;
    if (start >= end) continue;
    err = mark(dxe, start, end);
    ranges++;
    bytes += end - start;
  }
  BS->FreePool(map);
  if (err == EFI_SUCCESS) say(EFI_SUCCESS, "marked %zu ranges, %llu bytes", size_t(ranges), (unsigned long long)bytes);
  return err;
}

}  // namespace

// Seeds the stack guard, so its own frame must not carry one.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI nx_marker_entry(EFI_HANDLE,
                                                                                 EFI_SYSTEM_TABLE* system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  stack_guard_init();
  const EFI_STATUS err = mark_free_memory();
  if (err != EFI_SUCCESS) say(err, "failed (%m)");
  return err;
}

}  // namespace corvane
