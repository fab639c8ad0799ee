// SEV guest set-up (sev.h).
#include "vorix/decompressor/sev.h"

#include "vorix/decompressor/cc-platform.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/early-data.h"
#include "vorix/decompressor/efi-info.h"
#include "vorix/decompressor/ghcb.h"
#include "vorix/decompressor/ident-map.h"
#include "vorix/decompressor/paging.h"
#include "vorix/decompressor/setup-data-chain.h"
#include "vorix/decompressor/string.h"

namespace vorix {

// Initialised data: set before the relocated image clears its
// zero-initialised data, and kept through that.
#define SEV_STATE VORIX_EARLY_DATA
SEV_STATE uint64_t saved_sev_status = 0;
SEV_STATE uint64_t memory_encryption_mask = 0;
SEV_STATE uint64_t cbit_probe_word = 0;
SEV_STATE uint16_t ghcb_protocol_version = 0;
SEV_STATE snp_cpuid_table snp_cpuid_copy = {};
SEV_STATE uint32_t cpuid_std_limit = 0;
SEV_STATE uint32_t cpuid_hyp_limit = 0;
SEV_STATE uint32_t cpuid_ext_limit = 0;
SEV_STATE uint64_t svsm_caa_pointer = 0;
SEV_STATE uint64_t svsm_caa_physical = 0;
SEV_STATE uint8_t svsm_vmpl = 0;
SEV_STATE uint64_t cc_blob_address = 0;
#undef SEV_STATE
uint8_t snp_guest_cached;

namespace {

// The CC blob's configuration-table GUID.
constexpr EFI_GUID cc_blob_guid = efi_guid("067b1f5f-cf26-44c5-8554-93d777912d42");

template <typename T>
T read_at(uint64_t address) {
  T value;
  memcpy(&value, reinterpret_cast<const void*>(uintptr_t(address)), sizeof(T));
  return value;
}

bool cpuid_reports_sev() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  if (eax <= 0x8000001e) return false;
  cpuid_query(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
  return eax & (1u << 1);
}

// The CC blob's configuration table, from the EFI facts the boot
// parameter page carries; 0 when the page names no EFI firmware or the
// table is absent.
uint64_t cc_blob_from_efi_tables(const boot_parameter_page* page) {
  uint64_t array;
  uint32_t count;
  if (efi_config_table_location(page, &array, &count) != 0) return 0;
  return efi_find_config_table(page, array, count, cc_blob_guid);
}

// The first `cc_blob` setup-data record's address; 0 when there is none
// (a record with address 0 also means none).
uint64_t cc_blob_from_setup_data(const boot_parameter_page* page) {
  setup_data_walk chain(page);
  for (const setup_data_record* r; (r = chain.next());)
    if (r->type == setup_data_cc_blob) return read_at<uint32_t>(uint64_t(uintptr_t(r)) + sizeof(setup_data_record));
  return 0;
}

// RMPADJUST for VMPL 1 on the GHCB page succeeds only at VMPL0.
bool running_at_vmpl0() {
  constexpr uint64_t target_vmpl1_no_permissions = 1;
  return cc_rmpadjust(uint64_t(uintptr_t(&ghcb_page)), 0, target_vmpl1_no_permissions) == 0;
}

// Copies the CPUID page, records its limits and settles VMPL0 or SVSM;
// terminates on anything malformed.
void take_cc_blob(const cc_blob_header* blob) {
  if (blob->magic != cc_blob_magic) terminate(term_snp_unsupported);
  if (!blob->cpuid_address || blob->cpuid_length < 0x1000) terminate(term_cpuid_page);
  const auto* table = reinterpret_cast<const snp_cpuid_table*>(uintptr_t(blob->cpuid_address));
  if (table->count == 0 || table->count > snp_cpuid_max_entries) terminate(term_cpuid_page);

  memcpy(&snp_cpuid_copy, table, sizeof(snp_cpuid_copy));
  for (uint32_t i = 0; i < snp_cpuid_copy.count; i++) {
    const snp_cpuid_entry& e = snp_cpuid_copy.entries[i];
    if (e.function == 0) cpuid_std_limit = e.eax;
    if (e.function == 0x40000000) cpuid_hyp_limit = e.eax;
    if (e.function == 0x80000000) cpuid_ext_limit = e.eax;
  }

  if (running_at_vmpl0()) return;
  if (!blob->secrets_address || blob->secrets_length != 0x1000) terminate(term_secrets_page);
  const uint64_t secrets = blob->secrets_address;
  if (read_at<uint64_t>(secrets + secrets_svsm_size) == 0) terminate(term_no_svsm);
  const uint8_t vmpl = read_at<uint8_t>(secrets + secrets_svsm_guest_vmpl);
  if (vmpl == 0) terminate(term_svsm_vmpl0);
  svsm_vmpl = vmpl;
  const uint64_t caa = read_at<uint64_t>(secrets + secrets_svsm_calling_area);
  if (caa & (page_size_4k - 1)) terminate(term_svsm_caa_alignment);
  svsm_caa_pointer = svsm_caa_physical = caa;
  // The table then reports the SVSM to the guest.
  for (uint32_t i = 0; i < snp_cpuid_copy.count; i++)
    if (snp_cpuid_copy.entries[i].function == 0x8000001f) snp_cpuid_copy.entries[i].eax |= 1u << 28;
}

}  // namespace

uint64_t read_sev_status() { return cpuid_reports_sev() ? cc_read_msr(msr_sev_status) : 0; }

uint64_t snp_rejected_feature_bits(uint64_t status) {
  return (status & sev_status_snp) ? status & snp_unsupported_features : 0;
}

uint32_t read_sev_cbit_position() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  if (eax < 0x8000001f) return 0;
  cpuid_query(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
  if (!(eax & (1u << 1))) return 0;
  if (!(cc_read_msr(msr_sev_status) & sev_status_sev)) return 0;
  return ebx & 0x3f;
}

void setup_sev_guest(boot_parameter_page* page) {
  if (page) page->cc_blob_location = 0;
  if (!cpuid_reports_sev()) return;

  bool blob_indicates_snp = false;
  uint64_t blob = 0;
  if (page) {
    blob = cc_blob_from_efi_tables(page);
    if (!blob) blob = cc_blob_from_setup_data(page);
  }
  if (blob) {
    take_cc_blob(reinterpret_cast<const cc_blob_header*>(uintptr_t(blob)));
    cc_blob_address = blob;
    // The page's field has 32 bits: a blob above 4 GiB is not named there
    // rather than named wrongly.
    page->cc_blob_location = blob >> 32 ? 0 : uint32_t(blob);
    if (!cpuid_reports_sev()) halt_with_error("SEV-SNP support indicated by CC blob, but not CPUID.");
    blob_indicates_snp = true;
  }

  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
  const uint32_t cbit = ebx & 0x3f;
  saved_sev_status = cc_read_msr(msr_sev_status);
  if (!(saved_sev_status & sev_status_sev)) return;

  if (saved_sev_status & sev_status_es) {
    const uint64_t answer = ghcb_msr_exchange(ghcb_msr_sev_info_request);
    if ((answer & ghcb_msr_info_mask) != ghcb_msr_sev_info_response) terminate(term_protocol_negotiation);
    const uint64_t max_version = answer >> 48, min_version = (answer >> 32) & 0xffff;
    if (max_version < 1 || min_version > 2) terminate(term_protocol_negotiation);
    ghcb_protocol_version = uint16_t(max_version < 2 ? max_version : 2);
    // The string routines ask CPUID once whether their fast form may be
    // used. Asked now, the first #VC handler answers it; asked later, from
    // inside some large memset, it would trap into the GHCB handler in the
    // middle of whatever that memset was part of.
    (void)cpu_has_fast_string_operations();
  }

  if (saved_sev_status & sev_status_snp) {
    if (ghcb_protocol_version < 2) terminate(term_snp_unsupported);
    const uint64_t answer = ghcb_msr_exchange(ghcb_msr_features_request);
    const uint64_t features = answer >> 12;
    if ((answer & ghcb_msr_info_mask) != ghcb_msr_features_response || !(features & hypervisor_feature_snp))
      terminate(term_snp_unsupported);
    if (!running_at_vmpl0() && (svsm_vmpl == 0 || !(features & hypervisor_feature_multi_vmpl)))
      terminate(term_not_vmpl0);
  } else if (blob_indicates_snp) {
    halt_with_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  }

  memory_encryption_mask = uint64_t(1) << cbit;
}

void report_rejected_snp_features() {
  const uint64_t rejected = snp_rejected_feature_bits(saved_sev_status);
  if (!rejected) return;
  if (ghcb_protocol_version < 2) terminate(term_snp_unsupported);
  if (!current_ghcb && !setup_boot_ghcb()) terminate(term_snp_unsupported);

  ghcb* page = current_ghcb;
  ghcb_clear_valid_bitmap(page);
  // Reason (set 0, reason 2) packed as set | reason << 4, and the bits.
  ghcb_set(page, ghcb_offset::exit_code, exit_termination_request);
  ghcb_set(page, ghcb_offset::exit_info_1, uint64_t(term_snp_unsupported.set) | term_snp_unsupported.reason << 4);
  ghcb_set(page, ghcb_offset::exit_info_2, rejected);
  cc_write_msr(msr_ghcb, uint64_t(uintptr_t(page)));
  cc_vmgexit();
  halt_forever();
}

bool detect_snp_guest() {
  if (snp_guest_cached) return true;
  if (!(read_sev_status() & sev_status_snp)) return false;
  snp_guest_cached = 1;
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
  if (svsm_vmpl == 0 && (eax & (1u << 28))) {
    svsm_caa_pointer = svsm_caa_physical = cc_read_msr(msr_svsm_calling_area);
    svsm_vmpl = 0xff;
  }
  return true;
}

void verify_sev_cbit(uint64_t top) {
  if (!memory_encryption_mask || !saved_sev_status) return;
  constexpr uint64_t cr4_pge = 1u << 7;
  // Global pages off, so that the new tables' view is what is read.
  const uint64_t cr4 = read_cr4();
  cc_write_cr4(cr4 & ~cr4_pge);
  uint64_t value;
  while (!cpu_rdrand64(&value)) {
  }
  *static_cast<volatile uint64_t*>(&cbit_probe_word) = value;

  const uint64_t old_top = read_cr3();
  write_cr3(top);
  const uint64_t seen = *static_cast<volatile uint64_t*>(&cbit_probe_word);
  write_cr3(old_top);
  cc_write_cr4(cr4);
  // Tables whose C-bit does not read memory back as it is are a
  // hypervisor's trap: stop without a word.
  if (seen != value) halt_forever();
}

void prepare_sev_identity_maps(uint64_t* top) {
  if ((saved_sev_status & sev_status_snp) && cc_blob_address) {
    const auto* blob = reinterpret_cast<const cc_blob_header*>(uintptr_t(cc_blob_address));
    add_identity_range(cc_blob_address, cc_blob_address + sizeof(cc_blob_header));
    add_identity_range(blob->cpuid_address, blob->cpuid_address + blob->cpuid_length);
  }
  verify_sev_cbit(uint64_t(uintptr_t(top)));
}

}  // namespace vorix
