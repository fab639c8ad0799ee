// PE header checks, the section table of an image, and the location of its
// sections by name, with the cut of the table into the base set and the
// profiles. Images come from disk: every offset followed here is checked
// against the bytes that the caller says are there.
#include "boot/pe.h"

#include "boot/hwids.h"
#include "boot/log.h"
#include "boot/util.h"

namespace corvane {

namespace {

using namespace pe_layout;

// Everything verify_pe reads: up to and including the optional header's Magic.
constexpr size_t PE_CHECKED_SIZE = PE_OPTIONAL_HEADER + sizeof(UINT16);

constexpr UINT16 OPTIONAL_MAGIC_PE32 = 0x10b;
constexpr UINT16 OPTIONAL_MAGIC_PE32_PLUS = 0x20b;

constexpr size_t SECTION_NAME_SIZE = sizeof(pe_section_header::Name);

template <typename T>
T read_le(const UINT8* p) {
  return pe_read_le<T>(p);
}

// The fields of one section table entry that the lookup uses.
struct section_fields {
  const UINT8* name;
  UINT32 virtual_size;
  UINT32 virtual_address;
  UINT32 size_of_raw_data;
  UINT32 pointer_to_raw_data;
};

section_fields read_section(const pe_section_header* table, size_t i) {
  const UINT8* p = reinterpret_cast<const UINT8*>(table) + i * sizeof(pe_section_header);
  return {
      p,
      read_le<UINT32>(p + offsetof(pe_section_header, VirtualSize)),
      read_le<UINT32>(p + offsetof(pe_section_header, VirtualAddress)),
      read_le<UINT32>(p + offsetof(pe_section_header, SizeOfRawData)),
      read_le<UINT32>(p + offsetof(pe_section_header, PointerToRawData)),
  };
}

// Names compare over at most 8 bytes: equal when they agree up to and
// including a NUL, or over all 8 bytes (a name field need not hold a NUL).
bool section_name_equal(const UINT8* field, const char* name) {
  for (size_t i = 0; i < SECTION_NAME_SIZE; i++) {
    if (field[i] != UINT8(name[i])) return false;
    if (field[i] == 0) return true;
  }
  return true;
}

bool is_profile_entry(const pe_section_header* table, size_t i) {
  return section_name_equal(reinterpret_cast<const UINT8*>(table) + i * sizeof(pe_section_header), ".profile");
}

bool str8_equal(const char* a, const char* b) {
  for (; *a == *b; a++, b++)
    if (*a == 0) return true;
  return false;
}

bool names_contain(const char* const* names, const char* name) {
  for (; *names; names++)
    if (str8_equal(*names, name)) return true;
  return false;
}

// Whether the entry lies where the image says it is: its end in memory must
// fit in 64 bits and within the image's size.
bool section_in_image(const section_fields& s, uintptr_t validate_base, size_t validate_size) {
  const UINT64 end = UINT64(s.virtual_address) + s.virtual_size;
  UINT64 memory_end;
  if (__builtin_add_overflow(UINT64(validate_base), end, &memory_end)) return false;
  return end <= validate_size;
}

// Wanted names are handled in groups of this many, so that one walk over the
// table serves a whole group with a bit per name for "already recorded".
constexpr size_t NAMES_PER_WALK = 64;

}  // namespace

bool verify_pe(const void* dos, const void* pe, bool allow_compatibility) {
  STUB_ASSERT(dos);
  if (!pe) return false;

  const UINT8* p = static_cast<const UINT8*>(pe);
  const UINT16 machine = read_le<UINT16>(p + PE_MACHINE);
  const UINT16 magic = read_le<UINT16>(p + PE_OPTIONAL_HEADER);
  return p[0] == 'P' && p[1] == 'E' && p[2] == 0 && p[3] == 0 &&
         (machine == MACHINE_X86_64 || (allow_compatibility && machine == MACHINE_COMPATIBILITY)) &&
         read_le<UINT16>(p + PE_NUMBER_OF_SECTIONS) != 0 &&
         IN_SET(magic, OPTIONAL_MAGIC_PE32, OPTIONAL_MAGIC_PE32_PLUS);
}

const pe_section_header* pe_section_table_from_base(const void* base, size_t image_size,
                                                    size_t* ret_n_section_table, bool allow_compatibility) {
  STUB_ASSERT(base);
  STUB_ASSERT(ret_n_section_table);

  const UINT8* dos = static_cast<const UINT8*>(base);
  if (image_size < DOS_HEADER_SIZE || dos[0] != 'M' || dos[1] != 'Z') return nullptr;

  const UINT32 e_lfanew = read_le<UINT32>(dos + DOS_E_LFANEW);
  size_t pe_end = e_lfanew;
  if (e_lfanew < DOS_HEADER_SIZE || !INC_SAFE(&pe_end, PE_CHECKED_SIZE) || pe_end > image_size) return nullptr;

  const UINT8* pe = dos + e_lfanew;
  if (!verify_pe(dos, pe, allow_compatibility)) return nullptr;

  // The table follows the optional header, whatever size that declares.
  size_t table_offset = e_lfanew;
  if (!INC_SAFE(&table_offset, PE_OPTIONAL_HEADER) ||
      !INC_SAFE(&table_offset, read_le<UINT16>(pe + PE_SIZE_OF_OPTIONAL_HEADER)))
    return nullptr;

  const size_t n_section_table = read_le<UINT16>(pe + PE_NUMBER_OF_SECTIONS);
  size_t table_size = sizeof(pe_section_header);
  size_t table_end = table_offset;
  if (!MUL_ASSIGN_SAFE(&table_size, n_section_table) || !INC_SAFE(&table_end, table_size) ||
      table_end > image_size)
    return nullptr;

  *ret_n_section_table = n_section_table;
  return reinterpret_cast<const pe_section_header*>(dos + table_offset);
}

void pe_locate_sections_internal(const pe_section_header* section_table, size_t n_section_table,
                                 const char* const* section_names, uintptr_t validate_base, size_t validate_size,
                                 const void* hwid_table, const hwid_record* hwid_device,
                                 pe_section_vector* sections) {
  STUB_ASSERT(section_table || n_section_table == 0);
  STUB_ASSERT(section_names);
  STUB_ASSERT(sections);

  if (!section_table || n_section_table == 0) return;

  // One walk over the table per group of wanted names: each entry is matched
  // against the group, and for each name the first entry that passes the
  // checks is recorded; later entries of that name are not looked at.
  size_t n_names = 0;
  for (size_t first = 0; section_names[first]; first += n_names) {
    n_names = 0;
    while (n_names < NAMES_PER_WALK && section_names[first + n_names]) n_names++;

    UINT64 pending = n_names == NAMES_PER_WALK ? ~UINT64(0) : (UINT64(1) << n_names) - 1;
    for (size_t i = 0; i < n_section_table && pending != 0; i++) {
      const section_fields s = read_section(section_table, i);

      for (size_t k = 0; k < n_names; k++) {
        const UINT64 bit = UINT64(1) << k;
        const char* name = section_names[first + k];
        if (!(pending & bit) || !section_name_equal(s.name, name)) continue;

        if (validate_base != 0 && !section_in_image(s, validate_base, validate_size)) continue;

        // Several ".dtbauto" sections may be present: the hardware-ID rule
        // picks the one for this machine. Without the image in memory there
        // is no blob to judge, so none is taken.
        if (str8_equal(name, ".dtbauto") &&
            (validate_base == 0 ||
             !pe_use_this_dtb(reinterpret_cast<const void*>(validate_base + s.virtual_address), s.virtual_size,
                              hwid_table, hwid_device, i)))
          continue;

        sections[first + k] = {
            .loaded_size = s.virtual_size,
            .loaded_offset = s.virtual_address,
            .raw_size = s.virtual_size < s.size_of_raw_data ? s.virtual_size : s.size_of_raw_data,
            .raw_offset = s.pointer_to_raw_data,
        };
        pending &= ~bit;
      }
    }
  }
}

void pe_locate_sections(const pe_section_header* section_table, size_t n_section_table,
                        const char* const* section_names, uintptr_t validate_base, size_t validate_size,
                        pe_section_vector* sections) {
  STUB_ASSERT(section_names);

  hwid_match hwids = {};
  if (names_contain(section_names, ".dtbauto")) {
    STUB_ASSERT(validate_base != 0);
    if (section_table && n_section_table > 0)
      hwids = hwids_lookup(section_table, n_section_table, validate_base, validate_size);
  }

  pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, validate_size,
                              hwids.hwid_table, hwids.device, sections);
}

EFI_STATUS pe_locate_profile_sections(const pe_section_header* section_table, size_t n_section_table,
                                      UINT32 profile, uintptr_t validate_base, size_t validate_size,
                                      pe_section_vector* sections) {
  STUB_ASSERT(section_table || n_section_table == 0);
  STUB_ASSERT(sections);

  if (!section_table) return EFI_NOT_FOUND;

  // One walk finds the slice: the base set ends at the first ".profile";
  // profile N starts at the N-th one (counted from 0) and ends at the next.
  size_t start = 0, end = n_section_table;
  if (profile == PROFILE_BASE) {
    STUB_ASSERT(n_section_table > 0);
    for (size_t i = 0; i < n_section_table; i++)
      if (is_profile_entry(section_table, i)) {
        end = i;
        break;
      }
  } else {
    bool found = false;
    size_t seen = 0;
    for (size_t i = 0; i < n_section_table; i++) {
      if (!is_profile_entry(section_table, i)) continue;
      if (found) {
        end = i;
        break;
      }
      if (seen++ == profile) {
        found = true;
        start = i;
      }
    }
    if (!found) return EFI_NOT_FOUND;
  }

  pe_locate_sections(section_table + start, end - start, image_section_kinds, validate_base, validate_size,
                     sections);
  return EFI_SUCCESS;
}

}  // namespace corvane
