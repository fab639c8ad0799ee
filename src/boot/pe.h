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

// Offsets of the DOS and PE header fields the stub reads (from the DOS header
// or from the PE header), shared by the section lookup and the kernel start.
namespace pe_layout {
inline constexpr size_t DOS_E_LFANEW = 0x3c;
inline constexpr size_t DOS_HEADER_SIZE = 0x40;
inline constexpr size_t PE_MACHINE = 4;
inline constexpr size_t PE_NUMBER_OF_SECTIONS = 6;
inline constexpr size_t PE_SIZE_OF_OPTIONAL_HEADER = 0x14;
inline constexpr size_t PE_OPTIONAL_HEADER = 0x18;
inline constexpr size_t PE_MAJOR_IMAGE_VERSION = 0x44;
inline constexpr size_t PE_SIZE_OF_IMAGE = 0x50;

inline constexpr UINT16 MACHINE_X86_64 = 0x8664;
inline constexpr UINT16 MACHINE_COMPATIBILITY = 0;
}  // namespace pe_layout

// Header fields are read byte-wise: an image may place its headers at any
// offset, so no alignment is assumed.
template <typename T>
T pe_read_le(const UINT8* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

// One record of an image's ".hwids" section; its layout belongs to the
// hardware-ID module (boot/hwids.h).
struct hwid_record;

// The PE header checks: "PE\0\0", Machine x86-64 (or 0 when
// allow_compatibility is set), at least one section, and a PE32 or PE32+
// optional header. Reads the first 0x1a bytes at pe (up to and including
// the optional header's Magic); the caller makes sure that they lie within
// its buffer. dos must not be null.
bool verify_pe(const void* dos, const void* pe, bool allow_compatibility);

// The section table of the image at base (image_size bytes readable there:
// the loaded image's ImageSize or the buffer length), after the DOS and PE
// checks (with the compatibility machine only when allowed). Null when a check fails or a header or the
// table does not lie wholly within image_size; *ret_n_section_table is set
// only on success (and then is at least 1).
const pe_section_header* pe_section_table_from_base(const void* base, size_t image_size,
                                                    size_t* ret_n_section_table, bool allow_compatibility = false);

// Fills the entries of sections (one per name of section_names, which ends
// at a null entry) for the names found in the table; entries of names not
// found keep what they held. validate_base is the image base in memory, or 0
// for no memory checks; with it, an entry is passed over unless
// VirtualAddress + VirtualSize lies within validate_size (SizeOfImage or the
// buffer length) and validate_base + VirtualAddress + VirtualSize fits in
// 64 bits. When ".dtbauto" is among the names, validate_base must not be 0
// and the hardware-ID choice decides which of those sections is taken.
void pe_locate_sections(const pe_section_header* section_table, size_t n_section_table,
                        const char* const* section_names, uintptr_t validate_base, size_t validate_size,
                        pe_section_vector* sections);

// The lookup itself, with the hardware-ID table and matched record of the
// ".dtbauto" choice (both may be null). With validate_base 0 ".dtbauto" is
// never located.
void pe_locate_sections_internal(const pe_section_header* section_table, size_t n_section_table,
                                 const char* const* section_names, uintptr_t validate_base, size_t validate_size,
                                 const void* hwid_table, const hwid_record* hwid_device,
                                 pe_section_vector* sections);

// Locates the names of image_section_kinds in the base set (profile =
// PROFILE_BASE: the entries before the first ".profile") or in the slice of
// profile number profile (from its ".profile" entry up to the next one).
// EFI_NOT_FOUND for a missing table or profile. validate_base and
// validate_size as for pe_locate_sections.
EFI_STATUS pe_locate_profile_sections(const pe_section_header* section_table, size_t n_section_table,
                                      UINT32 profile, uintptr_t validate_base, size_t validate_size,
                                      pe_section_vector* sections);

}  // namespace corvane
