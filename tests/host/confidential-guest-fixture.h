// Shared set-up of the confidential-guest tests: the fake CPU with its
// simulated hypervisor, the paging fake, a halt that throws, the SEV, GHCB,
// decoder and TDX state back at load values, and page tables that map the
// boot GHCB page (so that it can be made shared and back).
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../fake/fake-cpu.h"
#include "../fake/fake-hypervisor.h"
#include "../fake/fake-paging.h"
#include "../fake/fake-ports.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/ghcb.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/tdx.h"

namespace cgtest {

// Page-aligned, zeroed host memory; below 2 GiB when asked (for records
// whose address fields have 32 bits).
class AlignedPages {
 public:
  explicit AlignedPages(size_t count, bool low = false) : size_(count * 4096), low_(low) {
    if (low) {
      void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
      base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    } else {
      base_ = static_cast<uint8_t*>(std::aligned_alloc(4096, size_));
    }
    if (!base_) std::abort();
    std::memset(base_, 0, size_);
  }
  ~AlignedPages() {
    if (low_)
      munmap(base_, size_);
    else
      std::free(base_);
  }
  AlignedPages(const AlignedPages&) = delete;
  AlignedPages& operator=(const AlignedPages&) = delete;
  uint8_t* page(size_t i) const { return base_ + i * 4096; }
  uint64_t address(size_t i = 0) const { return uint64_t(uintptr_t(page(i))); }

 private:
  size_t size_;
  bool low_;
  uint8_t* base_;
};

inline void reset_confidential_state() {
  vorix::saved_sev_status = 0;
  vorix::memory_encryption_mask = 0;
  vorix::cbit_probe_word = 0;
  vorix::ghcb_protocol_version = 0;
  std::memset(&vorix::snp_cpuid_copy, 0, sizeof(vorix::snp_cpuid_copy));
  vorix::cpuid_std_limit = vorix::cpuid_hyp_limit = vorix::cpuid_ext_limit = 0;
  vorix::svsm_caa_pointer = vorix::svsm_caa_physical = 0;
  vorix::svsm_vmpl = 0;
  vorix::cc_blob_address = 0;
  vorix::snp_guest_cached = 0;
  vorix::current_ghcb = nullptr;
  std::memset(&vorix::ghcb_page, 0, sizeof(vorix::ghcb_page));
  vorix::reset_tdx_state();
}

struct ConfidentialGuest : ::testing::Test {
  ConfidentialGuest() {
    // Coherent page validation: validation need not touch the page, so
    // tests may validate addresses the host does not map.
    cpu.set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    cpu.set_cpuid(0x8000001f, {0, 1u << 31, 0, 0});
    reset_confidential_state();
    vorix::decoder_tables_init();
    vorix::console_serial_port = serial_port;
  }
  ~ConfidentialGuest() override {
    vorix::console_serial_port = 0;
    reset_confidential_state();
    vorix::top_level_table = nullptr;
    vorix::physical_address_mask = 0x000fffffffffffff;
  }

  // What the fatal paths printed on the early serial console.
  std::string console_text() const { return ports.bytes_written(serial_port); }

  // CPUID as an SEV machine reports it (C-bit 51).
  void cpu_with_sev(uint32_t cbit = 51) {
    cpu.set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
    cpu.set_cpuid(0x8000001f, {0x1b, cbit | 1u << 31, 0, 0});
  }

  // Runs f and reports the termination request it ended in, if any.
  std::optional<std::pair<uint32_t, uint32_t>> terminated_by(const std::function<void()>& f) {
    try {
      f();
    } catch (const fake::processor_halted&) {
    }
    return hv.termination;
  }

  // Whether f halted (through a termination, a fatal message or a plain halt).
  bool halts(const std::function<void()>& f) {
    try {
      f();
    } catch (const fake::processor_halted&) {
      return true;
    }
    return false;
  }

  // Identity page tables that map the GHCB page's 2 MiB, for the page
  // flag changes of the GHCB set-up and tear-down.
  void map_ghcb_page() {
    vorix::physical_address_mask = 0x000fffffffffffff & ~vorix::memory_encryption_mask;
    vorix::boot_page_table_pool = {pool.address(0), 16 * 4096, 0};
    vorix::boot_identity_map = {vorix::take_page_table_page, &vorix::boot_page_table_pool,
                                vorix::identity_leaf_flags | vorix::memory_encryption_mask, 0, false,
                                vorix::identity_table_flags | vorix::memory_encryption_mask};
    vorix::top_level_table = static_cast<uint64_t*>(vorix::take_page_table_page(&vorix::boot_page_table_pool));
    const uint64_t ghcb = uint64_t(uintptr_t(&vorix::ghcb_page)) & ~uint64_t(0x1fffff);
    ASSERT_EQ(vorix::kernel_ident_mapping_init(&vorix::boot_identity_map, vorix::top_level_table, ghcb,
                                               ghcb + 0x200000),
              0);
  }

  static constexpr uint16_t serial_port = 0x3f8;
  fake::Cpu cpu;
  fake::Hypervisor hv{cpu};
  fake::PagingCpu paging;
  fake::HaltTrap halt;
  fake::Ports ports;
  AlignedPages pool{16};
};

}  // namespace cgtest
