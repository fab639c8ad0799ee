// PE section kinds of the boot image and the section vector that records
// where each of them lies.
#pragma once

#include "efi/efi.h"

namespace corvane {

enum section_kind : size_t {
  SECTION_VORIX,
  SECTION_OSREL,
  SECTION_CMDLINE,
  SECTION_INITRD,
  SECTION_UCODE,
  SECTION_SPLASH,
  SECTION_DTB,
  SECTION_UNAME,
  SECTION_SBAT,
  SECTION_PCRSIG,
  SECTION_PCRPKEY,
  SECTION_PROFILE,
  SECTION_DTBAUTO,
  SECTION_HWIDS,
  _SECTION_MAX,
};

// Names in vector order, ended by a null entry; the order is also the order
// in which the sections are measured.
inline constexpr const char* image_section_kinds[_SECTION_MAX + 1] = {
    ".vorix", ".osrel", ".cmdline", ".initrd",  ".ucode",   ".splash",  ".dtb",
    ".uname", ".sbat",  ".pcrsig",  ".pcrpkey", ".profile", ".dtbauto", ".hwids",
    nullptr,
};

struct pe_section_vector {
  UINT64 loaded_size;  // VirtualSize; 0 means the section is absent
  UINT64 loaded_offset;  // VirtualAddress
  UINT64 raw_size;
  UINT64 raw_offset;
};

constexpr bool pe_section_present(const pe_section_vector& s) { return s.loaded_size != 0; }

// Section header as it lies in the file (40 bytes).
struct pe_section_header {
  char Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};

static_assert(sizeof(pe_section_header) == 40);
static_assert(offsetof(pe_section_header, VirtualSize) == 8);
static_assert(offsetof(pe_section_header, PointerToRawData) == 0x14);

inline constexpr UINT32 PROFILE_BASE = 0xffffffff;

bool verify_pe(const void* dos, const void* pe, bool allow_compatibility);

EFI_STATUS pe_locate_profile_sections(const pe_section_header* section_table, size_t n_section_table,
                                      UINT32 profile, uintptr_t validate_base, pe_section_vector* sections);

}  // namespace corvane
