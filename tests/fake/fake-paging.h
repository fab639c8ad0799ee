// Host fake for the control registers and cache maintenance behind
// vorix::paging_ops_override: CR2, CR3 and CR4 as plain values, with every
// CR3 load and every flushed cache line recorded. Construction installs it
// and puts the paging globals in their load state (4-level paging, no
// encryption bit); destruction restores the previous override and the
// load state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vorix/decompressor/paging.h"

namespace fake {

class PagingCpu {
 public:
  PagingCpu();
  ~PagingCpu();
  PagingCpu(const PagingCpu&) = delete;
  PagingCpu& operator=(const PagingCpu&) = delete;

  uint64_t cr2 = 0;
  uint64_t cr3 = 0;
  uint64_t cr4 = 0x20;  // PAE
  std::vector<uint64_t> cr3_writes;
  std::vector<uint64_t> flushed_lines;
  int fences = 0;
  // Every LIDT as {limit, base}.
  std::vector<std::pair<uint16_t, uint64_t>> idt_loads;

  // The paging globals for 4- or 5-level paging, as the level switch sets them.
  static void set_levels(bool five_level);

 private:
  const vorix::paging_cpu_routines* saved_;
};

}  // namespace fake
