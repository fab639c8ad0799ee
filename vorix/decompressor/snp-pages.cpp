// SNP page state changes and validation (snp-pages.h).
#include "vorix/decompressor/snp-pages.h"

#include "vorix/decompressor/cc-platform.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/ghcb.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/string.h"

namespace vorix {

namespace {

enum page_operation : uint64_t { page_private = 1, page_shared = 2 };

// One 4 KiB page through the MSR protocol; the GHCB MSR's value is put
// back afterwards, so a GHCB address registered earlier stays in force.
void change_page_state(uint64_t address, page_operation op) {
  const uint64_t kept = cc_read_msr(msr_ghcb);
  const uint64_t answer = ghcb_msr_exchange(ghcb_msr_psc_request | (address & 0xffffffffff000) | uint64_t(op) << 52);
  if ((answer & ghcb_msr_info_mask) != ghcb_msr_psc_response || (answer >> 32) != 0)
    terminate(term_page_state_change);
  cc_write_msr(msr_ghcb, kept);
}

volatile uint8_t* caa_byte(uint64_t offset) {
  return reinterpret_cast<volatile uint8_t*>(uintptr_t(svsm_caa_pointer + offset));
}

// The core PVALIDATE request for one 4 KiB page in the calling area.
void write_svsm_pvalidate_request(uint64_t physical_address, bool validate) {
  uint8_t request[16] = {};
  const uint16_t entries = 1;
  memcpy(request, &entries, 2);
  const uint64_t entry = (physical_address & ~uint64_t(0xfff)) | (validate ? 1u << 2 : 0);
  memcpy(request + 8, &entry, 8);
  memcpy(reinterpret_cast<void*>(uintptr_t(svsm_caa_pointer + svsm_caa_request)), request, sizeof(request));
}

void validate_through_svsm(uint64_t physical_address, bool validate) {
  const uint64_t flags = cc_save_flags_and_mask_interrupts();
  write_svsm_pvalidate_request(physical_address, validate);
  for (;;) {
    svsm_call_registers regs = {svsm_core_pvalidate, svsm_caa_pointer + svsm_caa_request, 0, 0, 0};
    ghcb* page = current_ghcb;
    uint64_t msr_answer = 0;
    if (page) {
      ghcb_prepare(page);
      const uint32_t usage = 0;
      memcpy(page->bytes + ghcb_offset::usage, &usage, 4);
      memcpy(page->bytes + ghcb_offset::protocol_version, &ghcb_protocol_version, 2);
      ghcb_set(page, ghcb_offset::exit_code, exit_snp_run_vmpl);
      ghcb_set(page, ghcb_offset::exit_info_1, 0);
      ghcb_set(page, ghcb_offset::exit_info_2, 0);
      cc_write_msr(msr_ghcb, uint64_t(uintptr_t(page)));
      *caa_byte(svsm_caa_call_pending) = 1;
      cc_vmgexit_svsm(&regs);
    } else {
      const uint64_t kept = cc_read_msr(msr_ghcb);
      cc_write_msr(msr_ghcb, ghcb_msr_run_vmpl_request);
      *caa_byte(svsm_caa_call_pending) = 1;
      cc_vmgexit_svsm(&regs);
      msr_answer = cc_read_msr(msr_ghcb);
      cc_write_msr(msr_ghcb, kept);
    }

    const uint8_t still_pending = __atomic_exchange_n(caa_byte(svsm_caa_call_pending), uint8_t(0), __ATOMIC_SEQ_CST);
    if (still_pending) terminate(term_pvalidate);

    if (page) {
      const uint32_t result = uint32_t(ghcb_get(page, ghcb_offset::exit_info_1));
      if (result == 1) {
        const uint64_t event = ghcb_get(page, ghcb_offset::exit_info_2);
        const uint64_t vector = event & 0xff;
        if ((event & (uint64_t(1) << 31)) && (vector == 13 || vector == 6) && ((event >> 8) & 7) == 3)
          fatal_formatted("SNP: Hypervisor requested exception\n");
        terminate(term_pvalidate);
      }
      if (result != 0) terminate(term_pvalidate);
    } else if ((msr_answer & ghcb_msr_info_mask) != ghcb_msr_run_vmpl_response || (msr_answer >> 32) != 0) {
      terminate(term_pvalidate);
    }

    if (regs.rax == svsm_result_incomplete || regs.rax == svsm_result_busy) continue;
    if (regs.rax != 0) terminate(term_pvalidate);
    break;
  }
  cc_restore_interrupts(flags);
}

}  // namespace

bool snp_is_active() { return saved_sev_status & sev_status_snp; }

void validate_page(uint64_t virtual_address, uint64_t physical_address, bool validate) {
  if (svsm_vmpl == 0) {
    bool unchanged = false;
    if (cc_pvalidate(virtual_address, 0, validate, &unchanged) != 0 || unchanged) terminate(term_pvalidate);
  } else {
    validate_through_svsm(physical_address, validate);
  }
  // Without coherent page validation the page's cache lines are touched
  // once, as the processor requires before the page is used.
  if (validate && !cpu_has_feature(cpu_feature_coherent_page_validation)) {
    (void)*reinterpret_cast<volatile const uint8_t*>(uintptr_t(virtual_address));
    (void)*reinterpret_cast<volatile const uint8_t*>(uintptr_t(virtual_address + 0xfff));
  }
}

void snp_make_page_private(uint64_t address) {
  if (!snp_is_active()) return;
  change_page_state(address, page_private);
  validate_page(address, address, true);
}

void snp_make_page_shared(uint64_t address) {
  if (!snp_is_active()) return;
  validate_page(address, address, false);
  change_page_state(address, page_shared);
}

void snp_accept_range(uint64_t start, uint64_t end) {
  for (uint64_t address = start; address < end;) {
    change_page_state(address, page_private);
    validate_page(address, address, true);
    if (end - address <= 0x1000) break;  // no wrap past the top of memory
    address += 0x1000;
  }
}

}  // namespace vorix
