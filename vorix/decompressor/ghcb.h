// The Guest-Hypervisor Communication Block (GHCB) protocol of SEV-ES and
// SEV-SNP guests: the MSR protocol, the boot GHCB page with its set-up and
// tear-down, hypervisor calls through the page, the termination request,
// CPUID through the hypervisor and the lookup in the SNP CPUID table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vorix/decompressor/insn-decoder.h"

namespace vorix {

struct boot_exception_frame;

// ---- MSR protocol ----
inline constexpr uint64_t ghcb_msr_info_mask = 0xfff;
inline constexpr uint64_t ghcb_msr_sev_info_request = 0x002;
inline constexpr uint64_t ghcb_msr_sev_info_response = 0x001;
inline constexpr uint64_t ghcb_msr_cpuid_request = 0x004;
inline constexpr uint64_t ghcb_msr_cpuid_response = 0x005;
inline constexpr uint64_t ghcb_msr_register_request = 0x012;
inline constexpr uint64_t ghcb_msr_register_response = 0x013;
inline constexpr uint64_t ghcb_msr_psc_request = 0x014;
inline constexpr uint64_t ghcb_msr_psc_response = 0x015;
inline constexpr uint64_t ghcb_msr_run_vmpl_request = 0x016;
inline constexpr uint64_t ghcb_msr_run_vmpl_response = 0x017;
inline constexpr uint64_t ghcb_msr_features_request = 0x080;
inline constexpr uint64_t ghcb_msr_features_response = 0x081;
inline constexpr uint64_t ghcb_msr_terminate_request = 0x100;

inline constexpr uint64_t hypervisor_feature_snp = 1u << 0;
inline constexpr uint64_t hypervisor_feature_multi_vmpl = 1u << 5;

constexpr uint64_t ghcb_msr_terminate_value(uint32_t set, uint32_t reason) {
  return ghcb_msr_terminate_request | uint64_t(set & 0xf) << 12 | uint64_t(reason & 0xff) << 16;
}
static_assert(ghcb_msr_terminate_value(1, 4) == 0x41100);

// ---- termination reasons (set, reason) ----
struct termination_reason {
  uint8_t set, reason;
};
inline constexpr termination_reason term_vc_unhandled = {0, 0};
inline constexpr termination_reason term_protocol_negotiation = {0, 1};
inline constexpr termination_reason term_snp_unsupported = {0, 2};
inline constexpr termination_reason term_ghcb_registration = {1, 0};
inline constexpr termination_reason term_page_state_change = {1, 1};
inline constexpr termination_reason term_pvalidate = {1, 2};
inline constexpr termination_reason term_not_vmpl0 = {1, 3};
inline constexpr termination_reason term_cpuid_page = {1, 4};
inline constexpr termination_reason term_cpuid_hypervisor = {1, 5};
inline constexpr termination_reason term_secrets_page = {1, 6};
inline constexpr termination_reason term_no_svsm = {1, 7};
inline constexpr termination_reason term_svsm_vmpl0 = {1, 8};
inline constexpr termination_reason term_svsm_caa_alignment = {1, 9};

// ---- the GHCB page ----
namespace ghcb_offset {
inline constexpr size_t rax = 0x1f8;
inline constexpr size_t rcx = 0x308;
inline constexpr size_t rdx = 0x310;
inline constexpr size_t rbx = 0x318;
inline constexpr size_t exit_code = 0x390;
inline constexpr size_t exit_info_1 = 0x398;
inline constexpr size_t exit_info_2 = 0x3a0;
inline constexpr size_t scratch = 0x3a8;
inline constexpr size_t xcr0 = 0x3e8;
inline constexpr size_t valid_bitmap = 0x3f0;
inline constexpr size_t shared_buffer = 0x800;
inline constexpr size_t shared_buffer_size = 0x7f0;
inline constexpr size_t protocol_version = 0xffa;
inline constexpr size_t usage = 0xffc;
}  // namespace ghcb_offset

struct alignas(4096) ghcb {
  uint8_t bytes[4096];
};
static_assert(sizeof(ghcb) == 4096);

// A save-area field at offset o: its value, and its valid bit o / 8.
void ghcb_set(ghcb* page, size_t offset, uint64_t value);
uint64_t ghcb_get(const ghcb* page, size_t offset);
bool ghcb_is_valid(const ghcb* page, size_t offset);
void ghcb_clear_valid_bitmap(ghcb* page);
// Exit code and valid bitmap cleared, as every caller does before a call.
void ghcb_prepare(ghcb* page);

// Exit codes sent through the page.
inline constexpr uint64_t exit_cpuid = 0x72;
inline constexpr uint64_t exit_rdtsc = 0x6e;
inline constexpr uint64_t exit_rdtscp = 0x87;
inline constexpr uint64_t exit_ioio = 0x7b;
inline constexpr uint64_t exit_snp_run_vmpl = 0x80000018;
inline constexpr uint64_t exit_termination_request = 0x8000fffe;

// The boot GHCB page (zero-initialised data) and the one in use (0 until
// set up; a relocated image starts without one).
extern ghcb ghcb_page;
extern ghcb* current_ghcb;

// The state of one #VC: the interrupted code's saved registers, the
// decoded instruction, and an exception the hypervisor asks to forward.
struct vc_context {
  boot_exception_frame* regs;
  decoded_instruction insn;
  uint64_t forward_vector;
  uint64_t forward_error_code;
};

struct cpuid_leaf_query {
  uint32_t function, index;
  uint32_t eax, ebx, ecx, edx;
};

enum ghcb_call_result : int { ghcb_call_done = 0, ghcb_call_hypervisor_error = 2, ghcb_call_forward_exception = 4 };

// Asks the hypervisor to end the guest; does not return.
[[noreturn]] void ghcb_msr_terminate(uint32_t set, uint32_t reason);
[[noreturn]] inline void terminate(termination_reason r) { ghcb_msr_terminate(r.set, r.reason); }
// Halts forever (HLT, again after every wake-up).
[[noreturn]] void halt_forever();

// One MSR-protocol exchange: GHCB MSR = request, VMGEXIT, the answer.
uint64_t ghcb_msr_exchange(uint64_t request);

bool setup_boot_ghcb();
void shutdown_boot_ghcb();
bool is_ghcb_page(uint64_t address);

// ctx may be null when the caller does not need a forwarded exception's
// vector and error code.
ghcb_call_result ghcb_hypervisor_call(ghcb* page, vc_context* ctx, uint64_t exit_code, uint64_t info1,
                                      uint64_t info2);

// 0, -5 (wrong answer) or -22 (a leaf whose index the protocol cannot pass).
int cpuid_via_msr_protocol(cpuid_leaf_query* q);
// Terminates (1, 5) on failure.
void cpuid_from_hypervisor(ghcb* page, vc_context* ctx, cpuid_leaf_query* q);
// 0, -95 (no CPUID table) or -22 (the table cannot answer consistently).
int snp_cpuid_lookup(ghcb* page, vc_context* ctx, cpuid_leaf_query* q);
// Whether CPUID function takes an index (sub-leaf).
bool cpuid_leaf_takes_index(uint32_t function);
// XCR0 as the hypervisor should see it: XGETBV(0) with CR4.OSXSAVE, else 1.
uint64_t current_xcr0();

}  // namespace vorix
