// Devicetree installation and the root "compatible" lookup. Blobs come from
// the boot image, from add-ons on disk and from the firmware: every offset
// and length read from a blob is checked against the blob's own sizes
// before it is followed.
#include "boot/devicetree.h"

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"
#include "efi/protocols/dt-fixup.h"

namespace corvane {

namespace {

constexpr UINT32 FDT_MAGIC = 0xd00dfeed;
constexpr UINT32 FDT_BEGIN_NODE = 1;
constexpr UINT32 FDT_PROP = 3;
constexpr UINT32 FDT_NOP = 4;

// The header fields read here, as big-endian words at these offsets.
constexpr size_t FDT_MAGIC_OFFSET = 0x00;
constexpr size_t FDT_TOTALSIZE_OFFSET = 0x04;
constexpr size_t FDT_OFF_DT_STRUCT_OFFSET = 0x08;
constexpr size_t FDT_OFF_DT_STRINGS_OFFSET = 0x0c;
constexpr size_t FDT_SIZE_DT_STRINGS_OFFSET = 0x20;
constexpr size_t FDT_SIZE_DT_STRUCT_OFFSET = 0x24;
constexpr size_t FDT_HEADER_SIZE = 40;

constexpr size_t CELL = 4;
constexpr char COMPATIBLE[] = "compatible";

UINT32 be32(const UINT8* p) { return UINT32(p[0]) << 24 | UINT32(p[1]) << 16 | UINT32(p[2]) << 8 | p[3]; }

struct fdt_blocks {
  const UINT8* structure;
  size_t n_cells;
  const char* strings;
  UINT32 strings_size;
};

// The structure and strings blocks, when the header places them sanely
// inside totalsize: strings within totalsize, structure whole cells before
// the strings.
bool fdt_read_blocks(const UINT8* blob, fdt_blocks* ret) {
  if (be32(blob + FDT_MAGIC_OFFSET) != FDT_MAGIC) return false;
  const UINT32 totalsize = be32(blob + FDT_TOTALSIZE_OFFSET);
  const UINT32 off_struct = be32(blob + FDT_OFF_DT_STRUCT_OFFSET);
  const UINT32 off_strings = be32(blob + FDT_OFF_DT_STRINGS_OFFSET);
  const UINT32 size_strings = be32(blob + FDT_SIZE_DT_STRINGS_OFFSET);
  const UINT32 size_struct = be32(blob + FDT_SIZE_DT_STRUCT_OFFSET);

  uintptr_t blob_end;
  if (__builtin_add_overflow(uintptr_t(blob), uintptr_t(totalsize), &blob_end)) return false;
  UINT32 strings_end, struct_end;
  if (__builtin_add_overflow(off_strings, size_strings, &strings_end) || strings_end > totalsize) return false;
  if (off_struct % CELL != 0 || size_struct % CELL != 0 || size_struct == 0) return false;
  if (__builtin_add_overflow(off_struct, size_struct, &struct_end) || struct_end > off_strings) return false;

  *ret = {blob + off_struct, size_struct / CELL, reinterpret_cast<const char*>(blob + off_strings), size_strings};
  return true;
}

// Whether the property name at name_offset is "compatible": the whole name
// with its NUL must lie inside the strings block to be compared at all.
bool fdt_name_is_compatible(const fdt_blocks& b, UINT32 name_offset) {
  if (UINT64(name_offset) + sizeof(COMPATIBLE) - 1 >= b.strings_size) return false;
  return memcmp(b.strings + name_offset, COMPATIBLE, sizeof(COMPATIBLE)) == 0;
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS addr, UINT64 n_pages) { return BS->FreePages(addr, n_pages); }

}  // namespace

const void* devicetree_current_table() {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
    if (ST->ConfigurationTable[i].VendorGuid == EFI_DTB_TABLE_GUID) return ST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

EFI_STATUS devicetree_allocate(dt_install_record* state, size_t size) {
  STUB_ASSERT(state);
  const UINT64 n_pages = efi_size_to_pages(size);
  // Written back only on success: a failed call must not leave an address
  // that a later restore would free.
  EFI_PHYSICAL_ADDRESS addr = 0;
  const EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n_pages, &addr);
  if (err != EFI_SUCCESS) return err;
  state->copy_address = addr;
  state->copy_pages = n_pages;
  return EFI_SUCCESS;
}

EFI_STATUS devicetree_install_from_memory(dt_install_record* state, const void* dtb_buffer, size_t dtb_length) {
  STUB_ASSERT(state);
  STUB_ASSERT(dtb_buffer && dtb_length > 0);

  // The new copy is built in a record of its own, so that a failure on the
  // way leaves the installed table and *state exactly as they were.
  dt_install_record copy = {};
  EFI_STATUS err = devicetree_allocate(&copy, dtb_length);
  if (err != EFI_SUCCESS) return err;
  memcpy(PHYSICAL_ADDRESS_TO_POINTER(copy.copy_address), dtb_buffer, dtb_length);

  EFI_DT_FIXUP_PROTOCOL* fixup = nullptr;
  EFI_GUID fixup_guid = efi_guid_v<EFI_DT_FIXUP_PROTOCOL>;
  if (BS->LocateProtocol(&fixup_guid, nullptr, reinterpret_cast<void**>(&fixup)) == EFI_SUCCESS && fixup) {
    UINTN size = copy.copy_pages * EFI_PAGE_SIZE;
    err = fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(copy.copy_address), &size,
                       EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
    if (err == EFI_BUFFER_TOO_SMALL) {
      // One regrowth to the size the firmware asked for, no third attempt.
      const dt_install_record old = copy;
      err = devicetree_allocate(&copy, size);
      if (err == EFI_SUCCESS) {
        memcpy(PHYSICAL_ADDRESS_TO_POINTER(copy.copy_address), PHYSICAL_ADDRESS_TO_POINTER(old.copy_address),
               dtb_length);
        err = free_pages(old.copy_address, old.copy_pages);
        if (err == EFI_SUCCESS) {
          size = copy.copy_pages * EFI_PAGE_SIZE;
          err = fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(copy.copy_address), &size,
                             EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
        } else {
          (void)free_pages(copy.copy_address, copy.copy_pages);
          return err;
        }
      } else {
        copy = old;
      }
    }
    if (err != EFI_SUCCESS) {
      (void)free_pages(copy.copy_address, copy.copy_pages);
      return err;
    }
  }

  // Before the first install this is the firmware's table (or none); after
  // it, the stub's own earlier copy, which is not worth going back to.
  void* const current = const_cast<void*>(devicetree_current_table());
  EFI_GUID table_guid = EFI_DTB_TABLE_GUID;
  err = BS->InstallConfigurationTable(&table_guid, PHYSICAL_ADDRESS_TO_POINTER(copy.copy_address));
  if (err != EFI_SUCCESS) {
    (void)free_pages(copy.copy_address, copy.copy_pages);
    return err;
  }

  if (state->copy_pages == 0) {
    state->previous_table = current;
  } else {
    // Nothing points at the replaced copy any more.
    (void)free_pages(state->copy_address, state->copy_pages);
  }
  state->copy_address = copy.copy_address;
  state->copy_pages = copy.copy_pages;
  return EFI_SUCCESS;
}

void devicetree_restore(dt_install_record* state) {
  STUB_ASSERT(state);
  if (state->copy_pages == 0) return;
  EFI_GUID table_guid = EFI_DTB_TABLE_GUID;
  // While the firmware still points at the copy, its pages stay.
  if (BS->InstallConfigurationTable(&table_guid, state->previous_table) != EFI_SUCCESS) return;
  (void)free_pages(state->copy_address, state->copy_pages);
  *state = {};
}

const char* devicetree_get_compatible(const void* dtb) {
  if (!dtb || uintptr_t(dtb) % CELL != 0) return nullptr;
  const auto* blob = static_cast<const UINT8*>(dtb);
  fdt_blocks b;
  if (!fdt_read_blocks(blob, &b)) return nullptr;

  size_t i = 0;
  while (i < b.n_cells) {
    const UINT32 token = be32(b.structure + i * CELL);
    if (token == FDT_NOP) {
      i++;
    } else if (token == FDT_BEGIN_NODE) {
      // Only the root node, whose name is empty, is looked into.
      if (i + 1 >= b.n_cells || be32(b.structure + (i + 1) * CELL) != 0) return nullptr;
      i += 2;
    } else if (token == FDT_PROP) {
      // The header cells and at least one cell of value.
      if (b.n_cells - i < 4) return nullptr;
      const UINT32 len = be32(b.structure + (i + 1) * CELL);
      const UINT32 name_offset = be32(b.structure + (i + 2) * CELL);
      const size_t value_cell = i + 3;
      const UINT64 value_cells = (UINT64(len) + CELL - 1) / CELL;
      if (fdt_name_is_compatible(b, name_offset)) {
        if (len == 0 || value_cells > b.n_cells - value_cell) return nullptr;
        const char* value = reinterpret_cast<const char*>(b.structure + value_cell * CELL);
        if (value[len - 1] != 0) return nullptr;
        return value;
      }
      if (value_cells > b.n_cells - value_cell) return nullptr;
      i = value_cell + size_t(value_cells);
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void* dtb, size_t dtb_size, const char* compatible) {
  STUB_ASSERT(dtb);
  if (uintptr_t(dtb) % CELL != 0 || dtb_size < FDT_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  if (be32(static_cast<const UINT8*>(dtb) + FDT_TOTALSIZE_OFFSET) > dtb_size) return EFI_INVALID_PARAMETER;

  const char* value = devicetree_get_compatible(dtb);
  if (!value) return EFI_INVALID_PARAMETER;
  return str8_compare_n(value, compatible, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace corvane
