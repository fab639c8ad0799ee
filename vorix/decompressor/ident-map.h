// Identity-mapped page tables of the boot-protocol road. After the image
// has moved to its final place, init_identity_maps takes over from the
// entry code's tables (the first 4 GiB in 2 MiB pages) or from the
// loader's, and maps what the decompressor touches; later code maps more
// on demand (the page-fault handler) or changes the flags of one 4 KiB page
// (the SEV code). Every mapping is virtual = physical with 2 MiB leaves;
// existing entries are never overwritten.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

// Entry bits.
inline constexpr uint64_t pte_present = 1u << 0;
inline constexpr uint64_t pte_writable = 1u << 1;
inline constexpr uint64_t pte_user = 1u << 2;
inline constexpr uint64_t pte_accessed = 1u << 5;
inline constexpr uint64_t pte_dirty = 1u << 6;
inline constexpr uint64_t pte_large = 1u << 7;  // 2 MiB or 1 GiB leaf
inline constexpr uint64_t pte_global = 1u << 8;
// Software bit on the entries this code makes at the top and p4d levels.
inline constexpr uint64_t pte_software_58 = uint64_t(1) << 58;

inline constexpr uint64_t identity_leaf_flags = 0x1e3;   // present, writable, accessed, dirty, large, global
inline constexpr uint64_t identity_table_flags = 0x63;   // present, writable, accessed, dirty

struct identity_map_info {
  // A zeroed 4 KiB page, or null.
  void* (*alloc_table_page)(void* context);
  void* context;
  uint64_t leaf_flags;
  // Added to the physical address to form the mapped address (0 here).
  uint64_t offset;
  bool allow_1g_leaves;
  // 0: set to memory_encryption_mask | identity_table_flags on first use.
  uint64_t table_flags;
};

struct page_table_pool {
  uint64_t base;
  uint64_t size;
  uint64_t handed_out;
};

// The next page of the pool (base + handed out, then advanced by 4 KiB)
// while there is one, else null. Pages are not cleared here: the whole
// pool is zeroed when it is set up.
void* take_page_table_page(void* pool);

// Maps [start + offset, end + offset) onto [start, end) below top.
// 0, -12 (no table page), or -34 when the range reaches beyond what the
// tables can address (2^48 bytes with 4-level paging, 2^57 with 5-level)
// or beyond physical_address_mask: such an address would otherwise wrap
// into the index of another one and be mapped over it.
int kernel_ident_mapping_init(identity_map_info* info, uint64_t* top, uint64_t start, uint64_t end);

// The static instance that the road's mappings use, its pool and the top
// level in use.
extern identity_map_info boot_identity_map;
extern page_table_pool boot_page_table_pool;
extern uint64_t* top_level_table;

// [start, end) widened to 2 MiB boundaries and mapped through
// boot_identity_map below top_level_table; nothing for an empty range.
// Fatal on failure.
void add_identity_range(uint64_t start, uint64_t end);

// The image's page-table area (pool pages, after the entry code's six)
// and its bounds; the image provides them from the linker script, host
// tests point them at a buffer of their own.
struct image_page_table_area {
  uint8_t* start;       // the area; the entry code's tables are its first 6 pages
  size_t pool_pages;    // pages of the area (32)
  uint8_t* image_start; // the running image (its 32-bit entry)
  uint8_t* image_end;   // after the spare top-level page
};
inline constexpr size_t entry_code_table_pages = 6;
image_page_table_area running_image_page_tables();

// Run once by the relocated entry code after the stage-2 exception
// handlers are in place.
void init_identity_maps(boot_parameter_page* page);

// Changes the flags of the 4 KiB page that holds address (splitting its
// 2 MiB leaf once): 0, -12 (no pool page for the split), -34 (beyond the
// reach of the tables) or -22 (the address is not mapped after all).
int change_page_flags(uint64_t address, uint64_t set, uint64_t clear);
int mark_page_decrypted(uint64_t address);
int mark_page_encrypted(uint64_t address);
int mark_page_not_present(uint64_t address);

}  // namespace vorix

#ifdef VORIX_HOST
namespace vorix {
// What running_image_page_tables returns in the host build.
extern image_page_table_area host_image_page_tables;
}  // namespace vorix
#endif
