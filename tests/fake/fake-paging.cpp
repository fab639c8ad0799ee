/*
 * Stands in for the control registers, fences, cache-line flushes and LIDT. The table's lambdas
 * capture nothing, so they convert to plain function pointers and reach the live instance through
 * current. The constructor sets current before it publishes the table; the destructor withdraws
 * the table first.
 */
#include "fake-paging.h"

#include <cstdlib>

namespace fake {
namespace {

PagingCpu* current;

const vorix::paging_cpu_routines routines = {
    [] { return current->cr2; },
    [] { return current->cr3; },
    [](uint64_t value) {
      current->cr3 = value;
      current->cr3_writes.push_back(value);
    },
    [] { return current->cr4; },
    [] { current->fences++; },
    [](const void* address) { current->flushed_lines.push_back(uint64_t(uintptr_t(address))); },
    [](uint16_t limit, uint64_t base) { current->idt_loads.emplace_back(limit, base); },
};

void reset_globals() {
  PagingCpu::set_levels(false);
  vorix::physical_address_mask = 0x000fffffffffffff;
  vorix::memory_encryption_mask = 0;
}

}  // namespace

PagingCpu::PagingCpu() : saved_(vorix::paging_ops_override) {
  if (current) std::abort();
  current = this;
  vorix::paging_ops_override = &routines;
  reset_globals();
}

PagingCpu::~PagingCpu() {
  vorix::paging_ops_override = saved_;
  current = nullptr;
  reset_globals();
}

void PagingCpu::set_levels(bool five_level) {
  // Each level resolves 9 bits above the 12-bit page offset: 12 + 3 * 9 = 39 for four levels, 12 +
  // 4 * 9 = 48 for five.
  vorix::five_level_paging = five_level ? 1 : 0;
  vorix::top_level_shift = five_level ? 48 : 39;
  vorix::p4d_entries = five_level ? 512 : 1;
}

}  // namespace fake
