// The GHCB protocol (ghcb.h).
#include "vorix/decompressor/ghcb.h"

#include "vorix/decompressor/cc-platform.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/string.h"

namespace vorix {

alignas(4096) ghcb ghcb_page;
ghcb* current_ghcb;

namespace {

inline constexpr uint64_t cr4_osxsave = 1u << 18;
inline constexpr uint64_t cr4_pke = 1u << 22;

uint64_t address_of(const void* p) { return uint64_t(uintptr_t(p)); }

uint64_t load_u64(const ghcb* page, size_t offset) {
  uint64_t value;
  memcpy(&value, page->bytes + offset, 8);
  return value;
}

void store_u64(ghcb* page, size_t offset, uint64_t value) { memcpy(page->bytes + offset, &value, 8); }

}  // namespace

void ghcb_set(ghcb* page, size_t offset, uint64_t value) {
  store_u64(page, offset, value);
  const size_t bit = offset / 8;
  page->bytes[ghcb_offset::valid_bitmap + bit / 8] |= uint8_t(1u << (bit % 8));
}

uint64_t ghcb_get(const ghcb* page, size_t offset) { return load_u64(page, offset); }

bool ghcb_is_valid(const ghcb* page, size_t offset) {
  const size_t bit = offset / 8;
  return page->bytes[ghcb_offset::valid_bitmap + bit / 8] & (1u << (bit % 8));
}

void ghcb_clear_valid_bitmap(ghcb* page) { memset(page->bytes + ghcb_offset::valid_bitmap, 0, 16); }

void ghcb_prepare(ghcb* page) {
  store_u64(page, ghcb_offset::exit_code, 0);
  ghcb_clear_valid_bitmap(page);
}

void halt_forever() {
  for (;;) {
    if (halt_ops.halt)
      halt_ops.halt();
    else
      processor_halt();
  }
}

void ghcb_msr_terminate(uint32_t set, uint32_t reason) {
  cc_write_msr(msr_ghcb, ghcb_msr_terminate_value(set, reason));
  cc_vmgexit();
  halt_forever();
}

uint64_t ghcb_msr_exchange(uint64_t request) {
  cc_write_msr(msr_ghcb, request);
  cc_vmgexit();
  return cc_read_msr(msr_ghcb);
}

bool setup_boot_ghcb() {
  if (mark_page_decrypted(address_of(&ghcb_page))) return false;
  // Cleared word by word, not with memset: a fill that large first asks
  // CPUID whether the string instructions are fast, and this runs inside
  // the #VC handler whose GHCB that CPUID would need, so it would trap
  // into this very set-up again.
  volatile uint64_t* words = reinterpret_cast<volatile uint64_t*>(ghcb_page.bytes);
  for (size_t i = 0; i < sizeof(ghcb_page) / sizeof(uint64_t); i++) words[i] = 0;
  decoder_tables_init();
  current_ghcb = &ghcb_page;

  if (saved_sev_status & sev_status_snp) {
    const uint64_t frame = address_of(&ghcb_page) >> 12;
    const uint64_t answer = ghcb_msr_exchange(ghcb_msr_register_request | frame << 12);
    if ((answer & ghcb_msr_info_mask) != ghcb_msr_register_response || (answer >> 12) != frame)
      terminate(term_ghcb_registration);
  }
  return true;
}

void shutdown_boot_ghcb() {
  if (!current_ghcb) return;
  // The kernel proper's randomness must not come from a source the
  // hypervisor controls; without RDRAND there is none it could trust.
  if (!cpu_has_feature(cpu_feature_rdrand))
    halt_with_error("RDRAND instruction not supported - no trusted source of randomness available\n");
  current_ghcb = nullptr;
  if (mark_page_encrypted(address_of(&ghcb_page))) halt_with_error("Can't map GHCB page encrypted");
  if (mark_page_not_present(address_of(&ghcb_page))) halt_with_error("Can't unmap GHCB page");
}

bool is_ghcb_page(uint64_t address) { return (address & page_mask_4k) == address_of(&ghcb_page); }

ghcb_call_result ghcb_hypervisor_call(ghcb* page, vc_context* ctx, uint64_t exit_code, uint64_t info1,
                                      uint64_t info2) {
  const uint32_t usage = 0;
  memcpy(page->bytes + ghcb_offset::usage, &usage, 4);
  memcpy(page->bytes + ghcb_offset::protocol_version, &ghcb_protocol_version, 2);
  ghcb_set(page, ghcb_offset::exit_code, exit_code);
  ghcb_set(page, ghcb_offset::exit_info_1, info1);
  ghcb_set(page, ghcb_offset::exit_info_2, info2);

  cc_write_msr(msr_ghcb, address_of(page));
  cc_vmgexit();

  const uint32_t result = uint32_t(ghcb_get(page, ghcb_offset::exit_info_1));
  if (result == 0) return ghcb_call_done;
  if (result == 1) {
    // An event to inject: valid (bit 31), type exception (3 in bits 10:8),
    // vector #GP or #UD, error code in bits 63:32 when bit 11 says so.
    // Bit 31 is tested on its own: the error code above it must not make
    // an invalid event look valid.
    const uint64_t event = ghcb_get(page, ghcb_offset::exit_info_2);
    const uint64_t vector = event & 0xff;
    const bool valid = event & (uint64_t(1) << 31);
    if (valid && (vector == 13 || vector == 6) && ((event >> 8) & 7) == 3) {
      if (ctx) {
        ctx->forward_vector = vector;
        if (event & (1u << 11)) ctx->forward_error_code = event >> 32;
      }
      return ghcb_call_forward_exception;
    }
  }
  return ghcb_call_hypervisor_error;
}

bool cpuid_leaf_takes_index(uint32_t function) {
  switch (function) {
    case 4: case 7: case 0xb: case 0xd: case 0xf: case 0x10: case 0x12: case 0x14: case 0x17: case 0x18:
    case 0x1d: case 0x1e: case 0x1f: case 0x24: case 0x8000001d:
      return true;
    default:
      return false;
  }
}

int cpuid_via_msr_protocol(cpuid_leaf_query* q) {
  if (cpuid_leaf_takes_index(q->function) && q->index) return -22;
  uint32_t* out[4] = {&q->eax, &q->ebx, &q->ecx, &q->edx};
  for (uint64_t reg = 0; reg < 4; reg++) {
    const uint64_t answer = ghcb_msr_exchange(ghcb_msr_cpuid_request | reg << 30 | uint64_t(q->function) << 32);
    if ((answer & ghcb_msr_info_mask) != ghcb_msr_cpuid_response) return -5;
    *out[reg] = uint32_t(answer >> 32);
  }
  return 0;
}

uint64_t current_xcr0() { return (read_cr4() & cr4_osxsave) ? cc_xgetbv(0) : 1; }

void cpuid_from_hypervisor(ghcb* page, vc_context* ctx, cpuid_leaf_query* q) {
  if (!page) {
    if (cpuid_via_msr_protocol(q)) terminate(term_cpuid_hypervisor);
    return;
  }
  ghcb_prepare(page);
  ghcb_set(page, ghcb_offset::rax, q->function);
  ghcb_set(page, ghcb_offset::rcx, q->index);
  ghcb_set(page, ghcb_offset::xcr0, current_xcr0());
  if (ghcb_hypervisor_call(page, ctx, exit_cpuid, 0, 0) != ghcb_call_done || !ghcb_is_valid(page, ghcb_offset::rax) ||
      !ghcb_is_valid(page, ghcb_offset::rbx) || !ghcb_is_valid(page, ghcb_offset::rcx) ||
      !ghcb_is_valid(page, ghcb_offset::rdx))
    terminate(term_cpuid_hypervisor);
  q->eax = uint32_t(ghcb_get(page, ghcb_offset::rax));
  q->ebx = uint32_t(ghcb_get(page, ghcb_offset::rbx));
  q->ecx = uint32_t(ghcb_get(page, ghcb_offset::rcx));
  q->edx = uint32_t(ghcb_get(page, ghcb_offset::rdx));
}

namespace {

// The XSAVE area size for the features in xfeatures, from the table's
// function 0xd entries: compacted (the sum) or standard (the furthest
// end). 0 when a feature has no entry.
uint32_t xsave_area_size(uint64_t xfeatures, bool compacted) {
  uint32_t size = 0x240;
  uint64_t counted = 0;
  const uint32_t count = snp_cpuid_copy.count;
  for (uint32_t i = 0; i < count && i < snp_cpuid_max_entries; i++) {
    const snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
    if (e.function != 0xd || e.index < 2 || e.index > 63) continue;
    const uint64_t bit = uint64_t(1) << e.index;
    if (!(xfeatures & bit) || (counted & bit)) continue;
    counted |= bit;
    if (compacted)
      size += e.eax;
    else if (e.eax + e.ebx > size)
      size = e.eax + e.ebx;
  }
  if ((xfeatures & ~uint64_t(3)) != counted) return 0;
  return size;
}

const snp_cpuid_entry* find_cpuid_entry(uint32_t function, uint32_t index) {
  const uint32_t count = snp_cpuid_copy.count;
  for (uint32_t i = 0; i < count && i < snp_cpuid_max_entries; i++) {
    const snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
    if (e.function != function) continue;
    if (cpuid_leaf_takes_index(function) && e.index != index) continue;
    // The XSAVE leaves are only valid for the inputs they were made for.
    if (function == 0xd && (e.index == 0 || e.index == 1) &&
        !((e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0))
      continue;
    return &e;
  }
  return nullptr;
}

}  // namespace

int snp_cpuid_lookup(ghcb* page, vc_context* ctx, cpuid_leaf_query* q) {
  if (snp_cpuid_copy.count == 0) return -95;
  if (const snp_cpuid_entry* e = find_cpuid_entry(q->function, q->index)) {
    q->eax = e->eax;
    q->ebx = e->ebx;
    q->ecx = e->ecx;
    q->edx = e->edx;
  } else {
    q->eax = q->ebx = q->ecx = q->edx = 0;
    const uint32_t f = q->function;
    const bool in_range = f <= cpuid_std_limit || (f >= 0x40000000 && f <= cpuid_hyp_limit) ||
                          (f >= 0x80000000 && f <= cpuid_ext_limit);
    if (!in_range) return 0;
  }

  switch (q->function) {
    case 1: {
      cpuid_leaf_query h = {1, 0, 0, 0, 0, 0};
      cpuid_from_hypervisor(page, ctx, &h);
      q->ebx = (q->ebx & 0x00ffffff) | (h.ebx & 0xff000000);
      q->edx = (q->edx & ~(1u << 9)) | (h.edx & (1u << 9));
      if (read_cr4() & cr4_osxsave) q->ecx |= 1u << 27;
      break;
    }
    case 7:
      q->ecx = (q->ecx & ~(1u << 4)) | ((read_cr4() & cr4_pke) ? 1u << 4 : 0);
      break;
    case 0xb: {
      cpuid_leaf_query h = {0xb, 0, 0, 0, 0, 0};
      cpuid_from_hypervisor(page, ctx, &h);
      q->edx = h.edx;
      break;
    }
    case 0xd: {
      if (q->index > 1) break;
      uint64_t xfeatures = current_xcr0();
      bool compacted = false;
      if (q->index == 1) {
        if (q->eax & (1u << 3))
          xfeatures |= cc_read_msr(msr_xss);
        else if (!(q->eax & (1u << 1)))
          return -22;
        compacted = true;
      }
      const uint32_t size = xsave_area_size(xfeatures, compacted);
      if (!size) return -22;
      q->ebx = size;
      break;
    }
    case 0x8000001e: {
      cpuid_leaf_query h = {0x8000001e, 0, 0, 0, 0, 0};
      cpuid_from_hypervisor(page, ctx, &h);
      q->eax = h.eax;
      q->ebx = (q->ebx & ~0xffu) | (h.ebx & 0xff);
      q->ecx = (q->ecx & ~0xffu) | (h.ecx & 0xff);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace vorix
