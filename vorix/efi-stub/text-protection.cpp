// Kernel text protection (see text-protection.h).
#include "vorix/efi-stub/text-protection.h"

#include "efi/dxe-services.h"
#include "efi/memory.h"
#include "vorix/efi-stub/console.h"
#include "vorix/efi-stub/efi-call-memory-attributes.h"
#include "vorix/efi-stub/efi-call.h"
#include "vorix/efi-stub/efi-stub-main.h"

namespace vorix {

namespace {

constexpr uint64_t page_size = 0x1000;

EFI_STATUS protect_with_attribute_protocol(uint64_t start, uint64_t end) {
  EFI_STATUS status = efi_memory_attributes_set(memory_attribute_protocol, start, end - start, EFI_MEMORY_RO);
  if (efi_is_error(status)) {
    stub_log(LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
    return status;
  }
  status = efi_memory_attributes_clear(memory_attribute_protocol, start, end - start, EFI_MEMORY_XP);
  if (efi_is_error(status)) {
    stub_log(LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
    return status;
  }
  return EFI_SUCCESS;
}

// Walks the memory-space descriptors that cover [address, address + size)
// and gives each protected piece of system memory plain write-back
// attributes, clamped to the page-rounded range.
void unprotect_with_dxe_services(uint64_t address, uint64_t size, uint64_t start, uint64_t end) {
  for (uint64_t cur = address; cur < address + size;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
    if (efi_is_error(efi_dxe_get_memory_space_descriptor(dxe_services_table, cur, &descriptor))) return;
    const uint64_t next = descriptor.BaseAddress + descriptor.Length;
    // A descriptor that does not reach beyond cur would walk forever.
    if (next <= cur) return;
    if (descriptor.GcdMemoryType == EfiGcdMemoryTypeSystemMemory &&
        (descriptor.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
      const uint64_t s = descriptor.BaseAddress > start ? descriptor.BaseAddress : start;
      const uint64_t e = next < end ? next : end;
      if (s >= e) return;  // a descriptor that does not cover cur
      const EFI_STATUS status = efi_dxe_set_memory_space_attributes(dxe_services_table, s, e - s, EFI_MEMORY_WB);
      if (efi_is_error(status)) {
        stub_log(LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", (unsigned long)s,
                 (unsigned long)e, (unsigned long)status);
        return;
      }
    }
    cur = next;
  }
}

}  // namespace

EFI_STATUS protect_kernel_text(uint64_t address, uint64_t size) {
  const uint64_t start = address & ~(page_size - 1);
  const uint64_t end = (address + size + page_size - 1) & ~(page_size - 1);
  if (memory_attribute_protocol) return protect_with_attribute_protocol(start, end);
  if (dxe_services_table) unprotect_with_dxe_services(address, size, start, end);
  return EFI_SUCCESS;
}

}  // namespace vorix
