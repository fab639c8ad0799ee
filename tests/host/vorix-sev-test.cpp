// SEV, SEV-ES and SEV-SNP guest set-up and the GHCB protocol on a
// simulated hypervisor: negotiation, the CC blob and its CPUID table,
// VMPL0 or an SVSM, the GHCB page and its calls, CPUID through the
// hypervisor and the SNP CPUID table, and every termination reason.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "confidential-guest-fixture.h"
#include "vorix/decompressor/cc-platform.h"
#include "vorix/decompressor/snp-pages.h"
#include "vorix/decompressor/vc-handler.h"
#include "vorix/decompressor/boot-exceptions.h"

namespace {

using cgtest::AlignedPages;
using Termination = std::optional<std::pair<uint32_t, uint32_t>>;
// The expected termination as a reason set and a reason within it, in the form in which the
// simulated hypervisor records one.
constexpr Termination T(uint32_t set, uint32_t reason) { return std::make_pair(set, reason); }

// A CC blob with its CPUID page and secrets page, as firmware leaves them.
struct CcBlob {
  // blob, CPUID page, secrets page; below 4 GiB unless asked otherwise
  AlignedPages pages;
  vorix::cc_blob_header* header() { return reinterpret_cast<vorix::cc_blob_header*>(pages.page(0)); }
  vorix::snp_cpuid_table* cpuid() { return reinterpret_cast<vorix::snp_cpuid_table*>(pages.page(1)); }
  uint8_t* secrets() { return pages.page(2); }

  // The header names the other two pages by address and gives a length of 0x1000 for both. Three
  // CPUID entries are always there, so tests count from 3, and leaf 0x8000001f is entries[2]. The
  // entry for leaf 0x8000001f puts the encryption bit at position 51.
  explicit CcBlob(bool low = true) : pages(3, low) {
    *header() = {vorix::cc_blob_magic, 2, 0, pages.address(2), 0x1000, 0, pages.address(1), 0x1000, 0};
    add(0, 0, {0xd, 0, 0, 0});
    add(0x80000000, 0, {0x80000021, 0, 0, 0});
    add(0x8000001f, 0, {0x1b, 51, 0, 0});
  }
  // Appends behind the entries already there and raises the count, which the guest code later
  // reads. No bound is checked, so a test that wants a wrong count writes the field itself.
  void add(uint32_t function, uint32_t index, fake::cpuid_regs r, uint64_t xcr0 = 0, uint64_t xss = 0) {
    auto& e = cpuid()->entries[cpuid()->count++];
    e = {function, index, xcr0, xss, r.eax, r.ebx, r.ecx, r.edx, 0};
  }
  // The secrets page of a guest under an SVSM.
  void svsm(uint8_t vmpl, uint64_t caa, uint64_t size = 0x100000) {
    std::memcpy(secrets() + vorix::secrets_svsm_size, &size, 8);
    std::memcpy(secrets() + vorix::secrets_svsm_calling_area, &caa, 8);
    secrets()[vorix::secrets_svsm_guest_vmpl] = vmpl;
  }
  uint64_t address() { return pages.address(0); }
};

// A boot parameter page with a cc_blob setup-data record.
struct PageWithBlob {
  std::unique_ptr<vorix::boot_parameter_page> page = std::make_unique<vorix::boot_parameter_page>();
  std::vector<uint8_t> record = std::vector<uint8_t>(sizeof(vorix::setup_data_record) + 4);
  // The record carries a 32-bit address, so the blob has to lie below 4 GiB, as CcBlob places it
  // by default. The page refers to the record's memory by address, so this object must live as
  // long as the page is in use.
  explicit PageWithBlob(uint64_t blob) {
    auto* r = reinterpret_cast<vorix::setup_data_record*>(record.data());
    r->next = 0;
    r->type = vorix::setup_data_cc_blob;
    r->length = 4;
    const uint32_t low = uint32_t(blob);
    std::memcpy(r->data, &low, 4);
    page->hdr.setup_data_head = uint64_t(uintptr_t(record.data()));
  }
};

// An EFI system table (64-bit) whose configuration tables name the blob.
struct EfiWithBlob {
  struct [[gnu::packed]] config_entry {
    uint8_t guid[16];
    uint64_t table;
  };
  std::vector<uint8_t> system_table = std::vector<uint8_t>(120);
  std::vector<config_entry> entries;
  std::unique_ptr<vorix::boot_parameter_page> page = std::make_unique<vorix::boot_parameter_page>();

  // Another table's entry comes first, so the blob is found only by walking the list and comparing
  // GUIDs. The entry count is at offset 104 of the system table and the address of the list at
  // 112. The list's address is stored here, so `entries` must not grow afterwards.
  explicit EfiWithBlob(uint64_t blob) {
    config_entry other = {{1, 2, 3}, 0x1234};
    config_entry cc = {{0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42},
                       blob};
    entries = {other, cc};
    const uint64_t count = entries.size(), tables = uint64_t(uintptr_t(entries.data()));
    std::memcpy(system_table.data() + 104, &count, 8);
    std::memcpy(system_table.data() + 112, &tables, 8);
    const uint64_t st = uint64_t(uintptr_t(system_table.data()));
    // "EL64" marks a 64-bit system table. Its address is split over two 32-bit fields, so unlike
    // the setup-data record this way can carry a blob above 4 GiB.
    std::memcpy(page->efi_info.loader_signature, "EL64", 4);
    page->efi_info.system_table_low = uint32_t(st);
    page->efi_info.system_table_high = uint32_t(st >> 32);
  }
};

struct VorixSev : cgtest::ConfidentialGuest {
  // An SEV-SNP machine: CPUID, status MSR and a VMPL0 guest.
  void snp_machine(uint64_t status = 0x7) {
    cpu_with_sev();
    cpu.msrs[vorix::msr_sev_status] = status;
  }
};

// ---- set-up ----

TEST_F(VorixSev, WithoutSevInCpuidNothingIsSetUp) {
  auto page = std::make_unique<vorix::boot_parameter_page>();
  page->cc_blob_location = 0x1234;
  // The highest extended leaf is one below 0x8000001f, the leaf that reports SEV. The location put
  // into the page above must be cleared even though set-up ends early.
  cpu.set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
  vorix::setup_sev_guest(page.get());
  EXPECT_EQ(page->cc_blob_location, 0u);
  EXPECT_EQ(vorix::memory_encryption_mask, 0u);
  EXPECT_TRUE(cpu.msr_writes.empty());
  EXPECT_EQ(vorix::read_sev_status(), 0u) << "no MSR read without SEV in CPUID";
}

TEST_F(VorixSev, SevWithoutBlobSetsTheMaskOnly) {
  cpu_with_sev(47);
  cpu.msrs[vorix::msr_sev_status] = 1;
  // With no page there is nowhere to look for a blob, so the CPUID copy stays empty.
  vorix::setup_sev_guest(nullptr);
  EXPECT_EQ(vorix::memory_encryption_mask, uint64_t(1) << 47);
  EXPECT_EQ(vorix::saved_sev_status, 1u);
  EXPECT_EQ(vorix::snp_cpuid_copy.count, 0u);
  EXPECT_TRUE(hv.msr_requests.empty()) << "no GHCB negotiation without SEV-ES";
  EXPECT_EQ(vorix::read_sev_cbit_position(), 47u);
}

TEST_F(VorixSev, SevStatusWithoutSevBitLeavesTheMask) {
  cpu_with_sev();
  // CPUID says that the processor can do SEV, the status MSR that it is not active. The MSR
  // decides: no mask is set and the bit position reads as 0.
  cpu.msrs[vorix::msr_sev_status] = 0;
  vorix::setup_sev_guest(nullptr);
  EXPECT_EQ(vorix::memory_encryption_mask, 0u);
  EXPECT_EQ(vorix::read_sev_cbit_position(), 0u);
}

TEST_F(VorixSev, ProtocolVersionNegotiation) {
  struct {
    uint16_t min, max;
    Termination termination;
    // The guest speaks versions 1 and 2 and takes the highest one in the hypervisor's range: 2..5
    // gives 2 and 1..1 gives 1. The ranges 3..4 and 0..0 have nothing in common with it, which
    // ends in (0, 1).
    uint16_t version;
  } cases[] = {{1, 2, std::nullopt, 2}, {1, 1, std::nullopt, 1}, {2, 5, std::nullopt, 2},
               {3, 4, T(0, 1), 0},      {0, 0, T(0, 1), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    // The guest's state is global, so a version agreed on in one row would still be there in the
    // next.
    cgtest::reset_confidential_state();
    hv.termination.reset();
    cpu_with_sev();
    cpu.msrs[vorix::msr_sev_status] = 3;
    hv.min_version = c.min;
    hv.max_version = c.max;
    EXPECT_EQ(terminated_by([] { vorix::setup_sev_guest(nullptr); }), c.termination);
    if (!c.termination) EXPECT_EQ(vorix::ghcb_protocol_version, c.version);
  }
}

TEST_F(VorixSev, SnpAtVmpl0WithBlobFromSetupData) {
  CcBlob blob;
  blob.add(0x40000000, 0, {0x40000010, 0, 0, 0});
  PageWithBlob p(blob.address());
  snp_machine();
  vorix::setup_sev_guest(p.page.get());
  EXPECT_FALSE(hv.termination);
  EXPECT_EQ(vorix::memory_encryption_mask, uint64_t(1) << 51);
  EXPECT_EQ(vorix::ghcb_protocol_version, 2);
  // The blob's three standing entries and the one added above. The three limits that follow come
  // from EAX of leaves 0, 0x40000000 and 0x80000000.
  EXPECT_EQ(vorix::snp_cpuid_copy.count, 4u);
  EXPECT_EQ(vorix::cpuid_std_limit, 0xdu);
  EXPECT_EQ(vorix::cpuid_hyp_limit, 0x40000010u);
  EXPECT_EQ(vorix::cpuid_ext_limit, 0x80000021u);
  EXPECT_EQ(vorix::svsm_vmpl, 0) << "VMPL0: no SVSM fields read";
  ASSERT_EQ(cpu.rmpadjust_calls.size(), 2u) << "blob and SNP checks both probe the VMPL";
  EXPECT_EQ(cpu.rmpadjust_calls[0].address, uint64_t(uintptr_t(&vorix::ghcb_page)));
  EXPECT_EQ(cpu.rmpadjust_calls[0].attributes, 1u);
  EXPECT_EQ(p.page->cc_blob_location, uint32_t(blob.address()));
  EXPECT_EQ(vorix::cc_blob_address, blob.address());
}

// The blob found through the EFI configuration table lies wherever the
// host's allocator put it, above 4 GiB here: it is used whole, and not
// named in the page's 32-bit field rather than named wrongly.
TEST_F(VorixSev, BlobAbove4GiBIsNotTruncated) {
  CcBlob blob(false);
  // The premise of the test: with a blob below 4 GiB the checks would say nothing about
  // truncation.
  ASSERT_GT(blob.address() >> 32, 0u) << "the host allocates above 4 GiB";
  EfiWithBlob efi(blob.address());
  snp_machine();
  vorix::setup_sev_guest(efi.page.get());
  EXPECT_FALSE(hv.termination);
  EXPECT_EQ(vorix::cc_blob_address, blob.address());
  EXPECT_EQ(efi.page->cc_blob_location, 0u);
  EXPECT_EQ(vorix::snp_cpuid_copy.count, 3u);
}

TEST_F(VorixSev, SnpUnderAnSvsm) {
  AlignedPages caa(1);
  CcBlob blob;
  blob.svsm(1, caa.address());
  PageWithBlob p(blob.address());
  snp_machine();
  // A failing RMPADJUST is how the guest learns that it is not at VMPL0. It then reads the SVSM's
  // fields from the secrets page.
  cpu.rmpadjust_result = 1;  // not VMPL0
  vorix::setup_sev_guest(p.page.get());
  EXPECT_FALSE(hv.termination);
  EXPECT_EQ(vorix::svsm_vmpl, 1);
  EXPECT_EQ(vorix::svsm_caa_pointer, caa.address());
  EXPECT_EQ(vorix::svsm_caa_physical, caa.address());
  EXPECT_EQ(vorix::snp_cpuid_copy.entries[2].function, 0x8000001fu);
  // Bit 28 is set in the guest's own copy, on top of firmware's 0x1b.
  EXPECT_EQ(vorix::snp_cpuid_copy.entries[2].eax, 0x1bu | 1u << 28) << "the table reports the SVSM";
  EXPECT_EQ(blob.cpuid()->entries[2].eax, 0x1bu) << "firmware's page unchanged";

  // Without several VMPLs in the hypervisor's features: (1, 3).
  cgtest::reset_confidential_state();
  // Value 1 keeps the SNP bit and drops 0x20, the bit for several VMPLs. The global state was
  // reset, so set-up runs from the beginning with the same blob.
  hv.features = 1;
  EXPECT_EQ(terminated_by([&] { vorix::setup_sev_guest(p.page.get()); }), T(1, 3));
}

TEST_F(VorixSev, RejectedFeatureBits) {
  // Of 0xf only bit 3 is turned down. The bits of 0x387 (0 to 2 and 7 to 9) are all accepted.
  // 0xfff8 lacks bit 2, the SNP bit, so its other bits do not matter, while an SNP guest with bit
  // 40 has that bit rejected.
  EXPECT_EQ(vorix::snp_rejected_feature_bits(0xf), 0x8u);
  EXPECT_EQ(vorix::snp_rejected_feature_bits(0x387), 0u);
  EXPECT_EQ(vorix::snp_rejected_feature_bits(0xfff8), 0u) << "not SNP: nothing rejected";
  EXPECT_EQ(vorix::snp_rejected_feature_bits(0x4 | uint64_t(1) << 40), uint64_t(1) << 40);
}

// The rejected features go to the hypervisor through the GHCB page as a
// termination request with reason (0, 2).
TEST_F(VorixSev, RejectedFeaturesAreReportedThroughTheGhcb) {
  // The state that set-up would leave is written by hand, so that the report can be tested alone.
  // It needs the status, a protocol version and a current GHCB page.
  vorix::saved_sev_status = 0xf;
  vorix::ghcb_protocol_version = 2;
  vorix::current_ghcb = &vorix::ghcb_page;
  EXPECT_TRUE(halts([] { vorix::report_rejected_snp_features(); }));
  ASSERT_EQ(hv.calls.size(), 1u);
  EXPECT_EQ(hv.calls[0].exit_code, vorix::exit_termination_request);
  // The reason set is in the low four bits and the reason above them: 0 | 2 << 4 = 0x20. The
  // second value carries the rejected bits themselves.
  EXPECT_EQ(hv.calls[0].info1, 0x20u);
  EXPECT_EQ(hv.calls[0].info2, 0x8u);
  EXPECT_EQ(hv.termination, T(0, 2));

  cgtest::reset_confidential_state();
  vorix::saved_sev_status = 0x7;
  vorix::report_rejected_snp_features();  // nothing rejected: returns
}

TEST_F(VorixSev, DetectSnpGuest) {
  // A negative answer is not kept: the same call gives true once the machine below is in place. A
  // positive one is, as the last check shows with the status MSR back at 0.
  EXPECT_FALSE(vorix::detect_snp_guest());
  snp_machine();
  // Bit 28 of EAX reports an SVSM. The calling area's address then comes from its MSR, and no
  // secrets page is involved.
  cpu.set_cpuid(0x8000001f, {0x1b | 1u << 28, 51, 0, 0});
  cpu.msrs[vorix::msr_svsm_calling_area] = 0x7f000;
  EXPECT_TRUE(vorix::detect_snp_guest());
  EXPECT_EQ(vorix::svsm_vmpl, 0xff);
  EXPECT_EQ(vorix::svsm_caa_pointer, 0x7f000u);
  cpu.msrs[vorix::msr_sev_status] = 0;
  EXPECT_TRUE(vorix::detect_snp_guest()) << "cached";
}

TEST_F(VorixSev, CbitCheckReadsTheProbeWordBackThroughTheNewTables) {
  vorix::memory_encryption_mask = uint64_t(1) << 51;
  vorix::saved_sev_status = 1;
  paging.cr3 = 0x5000;
  paging.cr4 = 0xa0;  // PAE, PGE
  // The first RDRAND fails and the second delivers the value, so a check that used the first
  // result would probe with a wrong word.
  cpu.rdrand_results = {std::nullopt, 0x1234567890abcdefull};
  vorix::verify_sev_cbit(0x9000);
  EXPECT_EQ(vorix::cbit_probe_word, 0x1234567890abcdefull);
  // The new tables are loaded for the check and the old ones come back afterwards. Clearing PGE
  // (0x80) turns CR4 from 0xa0 into 0x20 and drops global translations too, so the read back
  // really goes through the tables just loaded.
  EXPECT_EQ(paging.cr3_writes, (std::vector<uint64_t>{0x9000, 0x5000}));
  EXPECT_EQ(cpu.cr4_writes, (std::vector<uint64_t>{0x20, 0xa0})) << "PGE off around the check";
  EXPECT_EQ(cpu.rdrand_calls, 2) << "RDRAND retried until it succeeds";
}

// Under SNP the CC blob and its CPUID page are mapped before the new
// tables are loaded; without SNP nothing is.
TEST_F(VorixSev, IdentityMapsTakeTheBlobAndItsCpuidPage) {
  CcBlob blob;
  map_ghcb_page();
  vorix::cc_blob_address = blob.address();
  vorix::saved_sev_status = 0x3;
  vorix::prepare_sev_identity_maps(vorix::top_level_table);
  // With no flags to set or clear the call changes nothing and serves as a probe: -22 for an
  // address that is not mapped, 0 for one that is. The case without SNP has to come first, because
  // the mapping made later stays.
  EXPECT_EQ(vorix::change_page_flags(blob.address(), 0, 0), -22) << "not SNP: not mapped";
  vorix::saved_sev_status = 0x7;
  vorix::prepare_sev_identity_maps(vorix::top_level_table);
  EXPECT_EQ(vorix::change_page_flags(blob.address(), 0, 0), 0);
  EXPECT_EQ(vorix::change_page_flags(blob.address() + 0x1000, 0, 0), 0) << "the CPUID page";
}

// ---- the GHCB page and its calls ----

TEST_F(VorixSev, GhcbSetUpRegistersThePageUnderSnp) {
  vorix::memory_encryption_mask = uint64_t(1) << 51;
  vorix::saved_sev_status = 0x7;
  // Set-up changes the flags of the GHCB page's own mapping, so the page has to be mapped
  // beforehand.
  map_ghcb_page();
  ASSERT_TRUE(vorix::setup_boot_ghcb());
  EXPECT_EQ(vorix::current_ghcb, &vorix::ghcb_page);
  ASSERT_EQ(hv.registrations.size(), 1u);
  // The page is registered by its frame number, the address without its low 12 bits.
  EXPECT_EQ(hv.registrations[0], uint64_t(uintptr_t(&vorix::ghcb_page)) >> 12);
  // 0xff8 is the last quadword inside the page and 0x1000 the first byte after it, so the two
  // checks fix the upper end.
  EXPECT_TRUE(vorix::is_ghcb_page(uint64_t(uintptr_t(&vorix::ghcb_page)) + 0xff8));
  EXPECT_FALSE(vorix::is_ghcb_page(uint64_t(uintptr_t(&vorix::ghcb_page)) + 0x1000));
  ASSERT_EQ(hv.page_state_changes.size(), 1u) << "made shared before use";
  EXPECT_EQ(hv.page_state_changes[0].second, 2);

  // Tear-down needs RDRAND; then the page is private and unmapped again.
  cpu.set_cpuid(0, {1, 0, 0, 0});
  cpu.set_cpuid(1, {0, 0, 1u << 30, 0});
  vorix::shutdown_boot_ghcb();
  EXPECT_EQ(vorix::current_ghcb, nullptr);
  EXPECT_EQ(hv.page_state_changes.size(), 2u);
  // In these records 1 stands for private and 2 for shared.
  EXPECT_EQ(hv.page_state_changes[1].second, 1);
}

TEST_F(VorixSev, GhcbShutdownWithoutRdrandHalts) {
  vorix::current_ghcb = &vorix::ghcb_page;
  // Leaf 1 exists but is given no RDRAND bit, so the tear-down prints its message and halts.
  cpu.set_cpuid(0, {1, 0, 0, 0});
  EXPECT_TRUE(halts([] { vorix::shutdown_boot_ghcb(); }));
  EXPECT_NE(console_text().find("RDRAND instruction not supported - no trusted source of randomness available"),
            std::string::npos);
  vorix::current_ghcb = nullptr;
  // RDRAND is still missing here, so this also shows that the test for a GHCB comes before the one
  // for RDRAND.
  vorix::shutdown_boot_ghcb();  // nothing set up: nothing to do
}

TEST_F(VorixSev, HypervisorCallResults) {
  vorix::ghcb_protocol_version = 2;
  struct {
    uint64_t info1, info2;
    vorix::ghcb_call_result result;
    uint64_t vector, error_code;
  } cases[] = {
      {0, 0, vorix::ghcb_call_done, 0, 0},
      {1, 0x80000b0d, vorix::ghcb_call_forward_exception, 13, 0},
      {1, 0x0000002a80000b0dull, vorix::ghcb_call_forward_exception, 13, 0x2a},
      {1, 0x80000306, vorix::ghcb_call_forward_exception, 6, 0},
      {1, 0x0000000d, vorix::ghcb_call_hypervisor_error, 0, 0},
      // Bit 31 clear but a value above 0x7fffffff: not a valid event.
      {1, 0x0000000100000b0dull, vorix::ghcb_call_hypervisor_error, 0, 0},
      {1, 0x80000b0e, vorix::ghcb_call_hypervisor_error, 0, 0},
      {1, 0x80000a0d, vorix::ghcb_call_hypervisor_error, 0, 0},
      {2, 0, vorix::ghcb_call_hypervisor_error, 0, 0},
      {0x100000000ull, 0, vorix::ghcb_call_done, 0, 0},  // only the low half counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.info1 << " " << c.info2);
    hv.answer_info1 = c.info1;
    hv.answer_info2 = c.info2;
    // The page is made ready again for each row, because the answer of the row before is still in
    // it.
    vorix::ghcb_prepare(&vorix::ghcb_page);
    vorix::vc_context ctx = {};
    EXPECT_EQ(vorix::ghcb_hypervisor_call(&vorix::ghcb_page, &ctx, 0x6e, 1, 2), c.result);
    EXPECT_EQ(ctx.forward_vector, c.vector);
    EXPECT_EQ(ctx.forward_error_code, c.error_code);
    // These are the values as sent. The answers come back in the same two fields of the page, so
    // the simulated hypervisor records a call before it replies.
    EXPECT_EQ(hv.calls.back().info1, 1u);
    EXPECT_EQ(hv.calls.back().info2, 2u);
  }
  // After the calls the GHCB MSR holds the page's address, not a request of the MSR protocol.
  EXPECT_EQ(cpu.ghcb_msr(), uint64_t(uintptr_t(&vorix::ghcb_page)));
  uint16_t version;
  std::memcpy(&version, vorix::ghcb_page.bytes + vorix::ghcb_offset::protocol_version, 2);
  EXPECT_EQ(version, 2);
}

TEST_F(VorixSev, CpuidThroughTheMsrProtocol) {
  hv.cpuid[{7, 0}] = {1, 2, 3, 4};
  vorix::cpuid_leaf_query q = {7, 0, 0, 0, 0, 0};
  ASSERT_EQ(vorix::cpuid_via_msr_protocol(&q), 0);
  // One request for each register: the function is in the high half, the register number in bits
  // 30-31 and the request code 0x004 at the bottom. 0x740000004 therefore asks for EBX of leaf 7.
  EXPECT_EQ(hv.msr_requests, (std::vector<uint64_t>{0x700000004, 0x740000004, 0x780000004, 0x7c0000004}));
  EXPECT_EQ(q.eax, 1u);
  EXPECT_EQ(q.edx, 4u);

  q = {7, 1, 0, 0, 0, 0};
  // A request has no room for an index. Leaf 7 depends on one, so index 1 is refused with -22
  // instead of getting the answer for index 0.
  EXPECT_EQ(vorix::cpuid_via_msr_protocol(&q), -22);
  q = {1, 5, 0, 0, 0, 0};
  EXPECT_EQ(vorix::cpuid_via_msr_protocol(&q), 0) << "leaf 1 takes no index: it is ignored";
  // An answer with another response code gives -5, and the caller decides what follows. In the
  // termination rows cpuid_from_hypervisor turns such a failure into (1, 5).
  hv.wrong_response = 0x007;
  EXPECT_EQ(vorix::cpuid_via_msr_protocol(&q), -5);
}

TEST_F(VorixSev, CpuidFromTheHypervisorThroughThePage) {
  // Index 1 can be asked for here, since the page has a field for it, unlike the MSR protocol.
  hv.cpuid[{0xb, 1}] = {5, 6, 7, 8};
  paging.cr4 = 1u << 18;  // OSXSAVE
  cpu.xcr0 = 7;
  vorix::cpuid_leaf_query q = {0xb, 1, 0, 0, 0, 0};
  vorix::vc_context ctx = {};
  vorix::cpuid_from_hypervisor(&vorix::ghcb_page, &ctx, &q);
  EXPECT_EQ(q.eax, 5u);
  EXPECT_EQ(q.edx, 8u);
  // The guest's XCR0 goes along with the request. It can be read because OSXSAVE is set in CR4
  // above.
  EXPECT_EQ(vorix::ghcb_get(&vorix::ghcb_page, vorix::ghcb_offset::xcr0), 7u);

  // The answer now comes without RBX. A register that the hypervisor did not supply must not be
  // taken from the page, so the guest terminates.
  hv.withhold = {vorix::ghcb_offset::rbx};
  EXPECT_EQ(terminated_by([&] { vorix::cpuid_from_hypervisor(&vorix::ghcb_page, &ctx, &q); }), T(1, 5));
}

// ---- the SNP CPUID table ----

struct VorixSnpCpuid : VorixSev {
  // Fills the guest's copy directly, without a blob. The limits are taken from leaves 0 and
  // 0x80000000 as set-up would do, since a lookup needs them to tell an absent leaf from one out
  // of range.
  void table(std::initializer_list<vorix::snp_cpuid_entry> entries) {
    for (const auto& e : entries) vorix::snp_cpuid_copy.entries[vorix::snp_cpuid_copy.count++] = e;
    for (uint32_t i = 0; i < vorix::snp_cpuid_copy.count; i++) {
      const auto& e = vorix::snp_cpuid_copy.entries[i];
      if (e.function == 0) vorix::cpuid_std_limit = e.eax;
      if (e.function == 0x80000000) vorix::cpuid_ext_limit = e.eax;
    }
  }
  vorix::cpuid_leaf_query lookup(uint32_t function, uint32_t index, int expect = 0) {
    // No GHCB page is passed, so questions to the hypervisor take the MSR protocol and show up in
    // `hv.msr_requests`.
    vorix::cpuid_leaf_query q = {function, index, 0, 0, 0, 0};
    vorix::vc_context ctx = {};
    EXPECT_EQ(vorix::snp_cpuid_lookup(nullptr, &ctx, &q), expect) << std::hex << function;
    return q;
  }
};

TEST_F(VorixSnpCpuid, Lookups) {
  // This has to come before the table is filled: an empty copy gives -95, which a caller can tell
  // from a leaf that reads as zeros.
  EXPECT_EQ(lookup(0, 0, -95).eax, 0u) << "no table";
  // The entry for leaf 4 with index 1 stands before the one with index 0, so a match on the
  // function alone would return 0x41 for both.
  table({{0, 0, 0, 0, 0x10, 1, 2, 3, 0},
         {4, 1, 0, 0, 0x41, 0, 0, 0, 0},
         {4, 0, 0, 0, 0x40, 0, 0, 0, 0},
         {0x80000000, 0, 0, 0, 0x80000008, 0, 0, 0, 0},
         {0x80000002, 5, 0, 0, 0x61, 0, 0, 0, 0}});
  EXPECT_EQ(lookup(0, 0).eax, 0x10u);
  EXPECT_EQ(lookup(4, 0).eax, 0x40u) << "indexed leaf: the index must match";
  EXPECT_EQ(lookup(4, 1).eax, 0x41u);
  EXPECT_EQ(lookup(0x80000002, 9).eax, 0x61u) << "a leaf without index ignores it";
  // Between the highest standard leaf and 0x40000000: zeros, no question asked.
  EXPECT_EQ(lookup(0x20, 0).eax, 0u);
  // One above the extended limit 0x80000008, so it reads as zeros like the gap above the standard
  // leaves.
  EXPECT_EQ(lookup(0x80000009, 0).eax, 0u);
  EXPECT_TRUE(hv.msr_requests.empty());
}

TEST_F(VorixSnpCpuid, Adjustments) {
  table({{0, 0, 0, 0, 0xd, 0, 0, 0, 0},
         {1, 0, 0, 0, 0x00a00f11, 0x00000800, 0, 0, 0},
         {7, 0, 0, 0, 0, 0, 0xffffffff, 0, 0},
         {0xb, 0, 0, 0, 1, 2, 0x100, 0, 0},
         {0x80000000, 0, 0, 0, 0x8000001f, 0, 0, 0, 0},
         {0x8000001e, 0, 0, 0, 0, 0xff00, 0xff00, 0, 0}});
  // The hypervisor supplies only what differs between processors or changes at run time; the other
  // bits must stay as the table has them.
  hv.cpuid[{1, 0}] = {0, 0x07000000, 0, 1u << 9};
  hv.cpuid[{0xb, 0}] = {0, 0, 0, 0x33};
  hv.cpuid[{0x8000001e, 0}] = {0x44, 0x55, 0x66, 0};
  paging.cr4 = 1u << 18;  // OSXSAVE, no PKE
  auto q = lookup(1, 0);
  // The top byte 0x07 comes from the hypervisor and the 0x800 below it from the table.
  EXPECT_EQ(q.ebx, 0x07000800u) << "APIC id from the hypervisor";
  EXPECT_EQ(q.edx, 1u << 9);
  EXPECT_EQ(q.ecx, 1u << 27) << "OSXSAVE from CR4";
  // The table has all bits of ECX set. PKE is clear in CR4, so bit 4 is taken out: 0xffffffff
  // becomes 0xffffffef.
  EXPECT_EQ(lookup(7, 0).ecx, 0xffffffefu) << "OSPKE from CR4";
  EXPECT_EQ(lookup(0xb, 0).edx, 0x33u);
  q = lookup(0x8000001e, 0);
  EXPECT_EQ(q.eax, 0x44u);
  // Only the low byte is replaced: 0xff00 from the table and 0x55 from the hypervisor give 0xff55.
  // ECX is put together in the same way.
  EXPECT_EQ(q.ebx, 0xff55u);
  EXPECT_EQ(q.ecx, 0xff66u);
}

TEST_F(VorixSnpCpuid, XsaveAreaSize) {
  table({{0, 0, 0, 0, 0xd, 0, 0, 0, 0},
         {0xd, 0, 1, 0, 0x7, 0x340, 0x340, 0, 0},
         {0xd, 0, 7, 0, 0x99, 0x999, 0x999, 0, 0},  // made for other inputs: passed over
         {0xd, 1, 1, 0, 0xf, 0, 0, 0, 0},
         {0xd, 2, 0, 0, 0x100, 0x240, 0, 0, 0},
         {0x80000000, 0, 0, 0, 0x80000008, 0, 0, 0, 0}});
  paging.cr4 = 1u << 18;
  cpu.xcr0 = 0x7;  // x87, SSE, AVX
  // EAX 0x7 shows that the entry made for XCR0 = 1 was used; the one that was passed over has
  // 0x99.
  auto q = lookup(0xd, 0);
  EXPECT_EQ(q.eax, 0x7u);
  EXPECT_EQ(q.ebx, 0x340u) << "standard layout: AVX ends at 0x240 + 0x100";
  cpu.msrs[vorix::msr_xss] = 0;
  EXPECT_EQ(lookup(0xd, 1).ebx, 0x340u) << "compacted: 0x240 plus AVX's 0x100";
  // 0x27 adds bit 5 to the three features above. Without an entry for leaf 0xd, index 5, no size
  // can be worked out, so the lookup fails with -22 and does not report an area that is too small.
  cpu.xcr0 = 0x27;  // a feature the table has no entry for
  lookup(0xd, 0, -22);
}

// ---- every termination reason ----

TEST_F(VorixSev, TerminationReasons) {
  // The request code 0x100, the reason set in bits 12-15 and the reason from bit 16 up: 0x100 +
  // 0x1000 + 0x40000 = 0x41100.
  EXPECT_EQ(vorix::ghcb_msr_terminate_value(1, 4), 0x41100u);
  std::unique_ptr<CcBlob> blob;
  std::unique_ptr<PageWithBlob> page;
  AlignedPages caa(1);
  // Builds a good blob, lets the row spoil one thing in it and runs set-up. The blob and its page
  // are held outside the lambda, because the global state can still point to them when the run
  // ends in a halt. With `vmpl0` false the guest goes on to the secrets page, so the rows about
  // that page need it.
  auto with_blob = [&](const std::function<void(CcBlob&)>& change, bool vmpl0) {
    blob = std::make_unique<CcBlob>();
    change(*blob);
    page = std::make_unique<PageWithBlob>(blob->address());
    snp_machine();
    cpu.rmpadjust_result = vmpl0 ? 0 : 1;
    vorix::setup_sev_guest(page->page.get());
  };
  vorix::boot_exception_frame frame = {};
  const uint8_t cpuid_insn[16] = {0x0f, 0xa2};

  struct row {
    const char* name;
    std::function<void()> run;
    uint32_t set, reason;
  };
  const row rows[] = {
      {"unhandled #VC", [&] {
         vorix::current_ghcb = &vorix::ghcb_page;
         frame.rip = uint64_t(uintptr_t(cpuid_insn));
         vorix::handle_vc_with_ghcb(&frame, 0x41);
       }, 0, 0},
      {"negotiation", [&] {
         cpu_with_sev();
         cpu.msrs[vorix::msr_sev_status] = 3;
         hv.min_version = 3;
         hv.max_version = 4;
         vorix::setup_sev_guest(nullptr);
       }, 0, 1},
      {"bad blob magic, SNP not even active", [&] {
         with_blob([](CcBlob& b) { b.header()->magic = 0x1234; }, true);
       }, 0, 2},
      {"SNP without protocol version 2", [&] {
         cpu_with_sev();
         cpu.msrs[vorix::msr_sev_status] = 7;
         hv.max_version = 1;
         vorix::setup_sev_guest(nullptr);
       }, 0, 2},
      {"SNP missing in the hypervisor features", [&] {
         cpu_with_sev();
         cpu.msrs[vorix::msr_sev_status] = 7;
         // 0x20 is the bit for several VMPLs without the SNP bit, the opposite of the value 1
         // further down.
         hv.features = 0x20;
         vorix::setup_sev_guest(nullptr);
       }, 0, 2},
      {"GHCB registration refused", [&] {
         vorix::saved_sev_status = 7;
         map_ghcb_page();
         // The hypervisor answers with a frame other than the one the guest asked to register.
         hv.registration_frame = 0x1234;
         vorix::setup_boot_ghcb();
       }, 1, 0},
      {"page-state change refused", [&] {
         vorix::saved_sev_status = 7;
         hv.page_state_error = 1;
         vorix::snp_make_page_private(0x100000);
       }, 1, 1},
      {"PVALIDATE left the entry unchanged", [&] {
         vorix::saved_sev_status = 7;
         // PVALIDATE returns 0, which is success, but says that the entry did not change. The
         // guest must treat this as a failure too.
         cpu.pvalidate_answer = [](const fake::Cpu::pvalidate_call&, bool* unchanged) {
           *unchanged = true;
           return 0u;
         };
         vorix::snp_make_page_private(0x100000);
       }, 1, 2},
      {"not VMPL0, no several VMPLs", [&] {
         hv.features = 1;
         with_blob([&](CcBlob& b) { b.svsm(1, caa.address()); }, false);
       }, 1, 3},
      {"CPUID page with no entries", [&] { with_blob([](CcBlob& b) { b.cpuid()->count = 0; }, true); }, 1, 4},
      {"CPUID page with 65 entries", [&] { with_blob([](CcBlob& b) { b.cpuid()->count = 65; }, true); }, 1, 4},
      {"CPUID page too short", [&] { with_blob([](CcBlob& b) { b.header()->cpuid_length = 0xfff; }, true); }, 1, 4},
      {"CPUID through the hypervisor failed", [&] {
         // With no GHCB page the query uses the MSR protocol, where the wrong response code makes
         // it fail.
         hv.wrong_response = 0x003;
         vorix::cpuid_leaf_query q = {1, 0, 0, 0, 0, 0};
         vorix::cpuid_from_hypervisor(nullptr, nullptr, &q);
       }, 1, 5},
      {"secrets page of the wrong size", [&] {
         with_blob([&](CcBlob& b) { b.header()->secrets_length = 0x2000; }, false);
       }, 1, 6},
      {"no SVSM in the secrets page", [&] {
         with_blob([&](CcBlob& b) { b.svsm(1, caa.address(), 0); }, false);
       }, 1, 7},
      {"SVSM reports guest VMPL 0", [&] {
         with_blob([&](CcBlob& b) { b.svsm(0, caa.address()); }, false);
       }, 1, 8},
      {"SVSM calling area not aligned", [&] {
         // Eight bytes off a page boundary; the other fields are good, so it is the alignment that
         // stops the guest.
         with_blob([&](CcBlob& b) { b.svsm(1, caa.address() + 8); }, false);
       }, 1, 9},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one hypervisor and one processor. All that a row may have changed is put back
    // first, so the rows do not depend on their order.
    cgtest::reset_confidential_state();
    hv.termination.reset();
    hv.min_version = 1;
    hv.max_version = 2;
    // 0x21 offers both SNP (0x1) and several VMPLs (0x20).
    hv.features = 0x21;
    hv.wrong_response.reset();
    hv.registration_frame.reset();
    hv.page_state_error = 0;
    cpu.pvalidate_answer = nullptr;
    EXPECT_TRUE(halts(r.run)) << "the guest stops";
    EXPECT_EQ(hv.termination, T(r.set, r.reason));
    // The request is the last MSR value and is not repeated.
    if (hv.termination) EXPECT_EQ(cpu.ghcb_msr(), vorix::ghcb_msr_terminate_value(r.set, r.reason));
  }
}

TEST_F(VorixSev, BlobAndCpuInconsistenciesHalt) {
  CcBlob blob;
  PageWithBlob p(blob.address());
  cpu_with_sev();
  // Status 3 lacks the SNP bit 0x4. This contradiction halts with a console message and sends no
  // termination request.
  cpu.msrs[vorix::msr_sev_status] = 3;  // SEV-ES, but the blob says SNP
  EXPECT_TRUE(halts([&] { vorix::setup_sev_guest(p.page.get()); }));
  EXPECT_FALSE(hv.termination);
  EXPECT_NE(console_text().find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."), std::string::npos);
}

}  // namespace
