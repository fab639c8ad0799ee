// Identity-mapped page tables (see ident-map.h).
#include "vorix/decompressor/ident-map.h"

#include "vorix/decompressor/boot-page.h"
#include "vorix/decompressor/cmdline.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/setup-data-chain.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/snp-pages.h"
#include "vorix/decompressor/string.h"

namespace vorix {

identity_map_info boot_identity_map;
page_table_pool boot_page_table_pool;
uint64_t* top_level_table;

namespace {

inline constexpr uint64_t p4d_span = uint64_t(1) << 39;
// At the 2 MiB level an entry counts as taken when any of these is set.
inline constexpr uint64_t pmd_taken = pte_present | pte_large | pte_global;
inline constexpr uint64_t cache_line = 64;

uint64_t* table_at(uint64_t entry) {
  return reinterpret_cast<uint64_t*>(uintptr_t(entry & physical_address_mask & page_mask_4k));
}

uint64_t address_of(const void* p) { return uint64_t(uintptr_t(p)); }

uint64_t step_end(uint64_t address, uint64_t span, uint64_t end) {
  const uint64_t next = (address & ~(span - 1)) + span;
  return next < end ? next : end;
}

// The first address that the tables cannot reach: 2^48 with 4-level
// paging, 2^57 with 5-level.
uint64_t mapping_reach() { return uint64_t(1) << (top_level_shift + 9); }

bool beyond_reach(uint64_t last) {
  return last >= mapping_reach() || (last & ~physical_address_mask & page_mask_4k) != 0;
}

void fill_pmd(const identity_map_info* info, uint64_t* pmd, uint64_t address, uint64_t end) {
  for (uint64_t a = address & ~(page_size_2m - 1); a < end; a += page_size_2m) {
    uint64_t* entry = &pmd[(a >> 21) & 511];
    if (!(*entry & pmd_taken)) *entry = (a - info->offset) | info->leaf_flags;
  }
}

int fill_pud(identity_map_info* info, uint64_t* pud, uint64_t address, uint64_t end) {
  for (uint64_t next; address < end; address = next) {
    next = step_end(address, page_size_1g, end);
    uint64_t* entry = &pud[(address >> 30) & 511];
    if ((*entry & pte_present) && (*entry & pte_large)) continue;
    if (info->allow_1g_leaves && !(*entry & pte_present) && !(address & (page_size_1g - 1)) &&
        next - address == page_size_1g) {
      *entry = (address - info->offset) | info->leaf_flags;
      continue;
    }
    if (*entry & pte_present) {
      fill_pmd(info, table_at(*entry), address, next);
      continue;
    }
    auto* pmd = static_cast<uint64_t*>(info->alloc_table_page(info->context));
    if (!pmd) return -12;
    fill_pmd(info, pmd, address, next);
    *entry = address_of(pmd) | info->table_flags;
  }
  return 0;
}

// p4d_base is the p4d table (5-level paging) or, folded, the top-level
// entry itself (p4d_entries 1).
int fill_p4d(identity_map_info* info, uint64_t* p4d_base, uint64_t address, uint64_t end) {
  for (uint64_t next; address < end; address = next) {
    next = step_end(address, p4d_span, end);
    uint64_t* entry = &p4d_base[(address >> 39) & (p4d_entries - 1)];
    if (*entry & pte_present) {
      if (const int r = fill_pud(info, table_at(*entry), address, next)) return r;
      continue;
    }
    auto* pud = static_cast<uint64_t*>(info->alloc_table_page(info->context));
    if (!pud) return -12;
    if (const int r = fill_pud(info, pud, address, next)) return r;
    *entry = address_of(pud) | info->table_flags | pte_software_58;
  }
  return 0;
}

[[noreturn]] void mapping_failed(int result, uint64_t start, uint64_t end) {
  if (result == -34)
    fatal_formatted("Error: [0x%llx, 0x%llx) lies beyond what the page tables can identity-map\n",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  halt_with_error("Error: kernel_ident_mapping_init() failed\n");
}

void map_range_or_halt(uint64_t start, uint64_t end) {
  start &= ~(page_size_2m - 1);
  end = (end + page_size_2m - 1) & ~(page_size_2m - 1);
  if (start >= end) return;
  if (const int r = kernel_ident_mapping_init(&boot_identity_map, top_level_table, start, end))
    mapping_failed(r, start, end);
}

}  // namespace

void* take_page_table_page(void* context) {
  auto* pool = static_cast<page_table_pool*>(context);
  if (pool->handed_out >= pool->size) return nullptr;
  void* page = reinterpret_cast<void*>(uintptr_t(pool->base + pool->handed_out));
  pool->handed_out += page_size_4k;
  return page;
}

int kernel_ident_mapping_init(identity_map_info* info, uint64_t* top, uint64_t start, uint64_t end) {
  if (!info->table_flags) info->table_flags = memory_encryption_mask | identity_table_flags;
  // Physical [start, end) appears at [start + offset, end + offset).
  if (start >= end) return 0;
  const uint64_t first = start + info->offset, last = end - 1 + info->offset;
  if (last < first || beyond_reach(last) || beyond_reach(end - 1)) return -34;
  const uint64_t stop = last + 1;

  const uint64_t top_span = uint64_t(1) << top_level_shift;
  for (uint64_t address = first, next; address < stop; address = next) {
    next = step_end(address, top_span, stop);
    if (!five_level_paging) {
      if (const int r = fill_p4d(info, &top[(address >> 39) & 511], address, next)) return r;
      continue;
    }
    uint64_t* entry = &top[(address >> 48) & 511];
    if (*entry & pte_present) {
      if (const int r = fill_p4d(info, table_at(*entry), address, next)) return r;
      continue;
    }
    auto* p4d = static_cast<uint64_t*>(info->alloc_table_page(info->context));
    if (!p4d) return -12;
    if (const int r = fill_p4d(info, p4d, address, next)) return r;
    *entry = address_of(p4d) | info->table_flags | pte_software_58;
  }
  return 0;
}

void add_identity_range(uint64_t start, uint64_t end) { map_range_or_halt(start, end); }

void init_identity_maps(boot_parameter_page* page) {
  boot_identity_map = {take_page_table_page, &boot_page_table_pool, memory_encryption_mask | identity_leaf_flags,
                       0, false, memory_encryption_mask | identity_table_flags};
  physical_address_mask &= ~memory_encryption_mask;

  top_level_table = table_at(read_cr3());
  const uint64_t* four_level = top_level_table;
  if (five_level_paging) four_level = (top_level_table[0] & pte_present) ? table_at(top_level_table[0]) : nullptr;

  // The entry code's tables stay in use (and stay out of the pool) when
  // they are the ones in force; otherwise the whole area is the pool and a
  // fresh top level, the pool's first page, replaces the loader's.
  const image_page_table_area area = running_image_page_tables();
  const bool entry_tables = four_level == reinterpret_cast<const uint64_t*>(area.start);
  const size_t kept = entry_tables ? entry_code_table_pages : 0;
  boot_page_table_pool = {address_of(area.start) + kept * page_size_4k, (area.pool_pages - kept) * page_size_4k, 0};
  memset(reinterpret_cast<void*>(uintptr_t(boot_page_table_pool.base)), 0, boot_page_table_pool.size);
  if (!entry_tables) top_level_table = static_cast<uint64_t*>(take_page_table_page(&boot_page_table_pool));

  map_range_or_halt(address_of(area.image_start), address_of(area.image_end));
  current_boot_parameter_page = page;
  map_range_or_halt(address_of(page), address_of(page) + sizeof(boot_parameter_page));
  const uint64_t cmdline = command_line_address();
  map_range_or_halt(cmdline, cmdline + 2048);
  // The loader's chain may loop: the walk is bounded.
  setup_data_walk chain(page);
  for (const setup_data_record* data; (data = chain.next());) {
    const uint64_t record = address_of(data);
    map_range_or_halt(record, record + sizeof(setup_data_record) + data->length);
  }

  prepare_sev_identity_maps(top_level_table);
  write_cr3(address_of(top_level_table));
  report_rejected_snp_features();
}

int change_page_flags(uint64_t address, uint64_t set, uint64_t clear) {
  // A read first: an address not mapped yet is mapped by the page-fault
  // handler.
  (void)*reinterpret_cast<volatile const uint64_t*>(uintptr_t(address));
  if (beyond_reach(address)) return -34;

  uint64_t* p4d_base = &top_level_table[(address >> 39) & 511];
  if (five_level_paging) {
    const uint64_t top = top_level_table[(address >> 48) & 511];
    if (!(top & pte_present)) return -22;
    p4d_base = table_at(top);
  }
  const uint64_t p4d = p4d_base[(address >> 39) & (p4d_entries - 1)];
  if (!(p4d & pte_present)) return -22;
  const uint64_t pud = table_at(p4d)[(address >> 30) & 511];
  if (!(pud & pte_present) || (pud & pte_large)) return -22;
  uint64_t* pmd = &table_at(pud)[(address >> 21) & 511];
  if (!(*pmd & pte_present)) return -22;

  if (*pmd & pte_large) {
    auto* pte_table = static_cast<uint64_t*>(boot_identity_map.alloc_table_page(boot_identity_map.context));
    if (!pte_table) return -12;
    const uint64_t base = address & ~(page_size_2m - 1);
    for (unsigned i = 0; i < table_entries; i++)
      pte_table[i] = (base + i * page_size_4k) | (boot_identity_map.leaf_flags & ~pte_large);
    *pmd = address_of(pte_table) | boot_identity_map.table_flags;
    write_cr3(read_cr3());
  }
  uint64_t* pte = &table_at(*pmd)[(address >> 12) & 511];

  const uint64_t page = address & page_mask_4k;
  if ((set | clear) & memory_encryption_mask) {
    memory_fence();
    for (uint64_t line = page; line < page + page_size_4k; line += cache_line)
      flush_cache_line(reinterpret_cast<const void*>(uintptr_t(line)));
    if (clear) snp_make_page_shared(page);
  }
  *pte = (*pte | set) & ~clear;
  if (set & memory_encryption_mask) snp_make_page_private(page);
  write_cr3(read_cr3());
  return 0;
}

int mark_page_decrypted(uint64_t address) { return change_page_flags(address, 0, memory_encryption_mask); }
int mark_page_encrypted(uint64_t address) { return change_page_flags(address, memory_encryption_mask, 0); }
int mark_page_not_present(uint64_t address) { return change_page_flags(address, 0, pte_present); }

}  // namespace vorix
