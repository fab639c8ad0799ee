// AMD SEV, SEV-ES and SEV-SNP guest set-up: which of them is active, the
// memory-encryption bit, the GHCB protocol version, VMPL0 or an SVSM, and
// the confidential-computing (CC) blob with its SNP CPUID table.
//
// The state below lives in the image's initialised data: on the
// boot-protocol road it is set before the relocated image clears its
// zero-initialised data, and must survive that.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vorix/boot/boot-params.h"

namespace vorix {

inline constexpr uint64_t sev_status_sev = 1u << 0;
inline constexpr uint64_t sev_status_es = 1u << 1;
inline constexpr uint64_t sev_status_snp = 1u << 2;
// The SEV-SNP features this kernel image supports (bits 0, 1, 2, 7, 8, 9,
// 14, 17 and 23 of the SEV status); any other set bit is rejected.
inline constexpr uint64_t snp_unsupported_features = 0xffffffffff7dbc78;

inline constexpr uint32_t cc_blob_magic = 0x45444d41;

// The CC blob that firmware leaves for an SNP guest.
struct [[gnu::packed]] cc_blob_header {
  uint32_t magic;
  uint16_t version;
  uint16_t reserved0;
  uint64_t secrets_address;
  uint32_t secrets_length;
  uint32_t reserved1;
  uint64_t cpuid_address;
  uint32_t cpuid_length;
  uint32_t reserved2;
};
static_assert(sizeof(cc_blob_header) == 0x28);
static_assert(offsetof(cc_blob_header, secrets_address) == 0x08);
static_assert(offsetof(cc_blob_header, cpuid_address) == 0x18);
static_assert(offsetof(cc_blob_header, cpuid_length) == 0x20);

// The SNP CPUID page (AMD's SEV-SNP firmware ABI).
struct snp_cpuid_entry {
  uint32_t function;
  uint32_t index;
  uint64_t xcr0_in;
  uint64_t xss_in;
  uint32_t eax, ebx, ecx, edx;
  uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);
inline constexpr uint32_t snp_cpuid_max_entries = 64;
struct snp_cpuid_table {
  uint32_t count;
  uint32_t reserved0;
  uint64_t reserved1;
  snp_cpuid_entry entries[snp_cpuid_max_entries];
};
static_assert(sizeof(snp_cpuid_table) == 0xc10);

// Fields of the SNP secrets page that the set-up reads.
inline constexpr size_t secrets_svsm_size = 0x148;
inline constexpr size_t secrets_svsm_calling_area = 0x150;
inline constexpr size_t secrets_svsm_guest_vmpl = 0x15c;

// ---- state (initialised data) ----
extern uint64_t saved_sev_status;
extern uint64_t memory_encryption_mask;  // declared with the paging globals too
extern uint64_t cbit_probe_word;
extern uint16_t ghcb_protocol_version;
extern snp_cpuid_table snp_cpuid_copy;
extern uint32_t cpuid_std_limit, cpuid_hyp_limit, cpuid_ext_limit;
extern uint64_t svsm_caa_pointer, svsm_caa_physical;
extern uint8_t svsm_vmpl;
// The CC blob's full address (0: none). The boot parameter page's
// cc_blob_location has only 32 bits; this keeps a blob above 4 GiB whole.
extern uint64_t cc_blob_address;
// Zero-initialised: 1 once detect_snp_guest has found an SNP guest.
extern uint8_t snp_guest_cached;

// The guest set-up; page may be null. Terminates or halts on an
// inconsistency.
void setup_sev_guest(boot_parameter_page* page);
// The SEV status MSR when CPUID reports SEV, else 0.
uint64_t read_sev_status();
uint64_t snp_rejected_feature_bits(uint64_t status);
// The same check on saved_sev_status; rejected bits are reported to the
// hypervisor and the guest stops.
void report_rejected_snp_features();
// The C-bit position when CPUID and the SEV status MSR report SEV, else 0.
uint32_t read_sev_cbit_position();
// Before the identity maps' new top level is loaded: maps the CC blob
// and the CPUID page, then checks that the C-bit reads memory back.
void prepare_sev_identity_maps(uint64_t* top);
// Reads a random word back through the tables at top; halts on a mismatch.
void verify_sev_cbit(uint64_t top);
bool detect_snp_guest();

}  // namespace vorix
