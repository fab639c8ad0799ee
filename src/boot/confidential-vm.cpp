#include "boot/confidential-vm.h"

#include "boot/cpu.h"

namespace corvane {

namespace {

constexpr UINT32 CPUID_HYPERVISOR_PRESENT = 1u << 31;  // leaf 1, ECX

constexpr UINT32 CPUID_AMD_SEV_SUPPORTED = 1u << 1;  // leaf 0x8000001f, EAX
constexpr UINT32 MSR_AMD_SEV_STATUS = 0xc0010131;
constexpr UINT64 SEV_STATUS_ACTIVE = 0x7;  // SEV, SEV-ES, SEV-SNP

constexpr UINT32 CPUID_INTEL_TDX = 0x21;

constexpr UINT32 CPUID_HYPERV_VENDOR = 0x40000000;
constexpr UINT32 CPUID_HYPERV_FEATURES = 0x40000003;
constexpr UINT32 CPUID_HYPERV_ISOLATION = 0x4000000c;
constexpr UINT32 CPUID_HYPERV_LAST = 0x4000ffff;
// Leaf 0x40000003 EBX: bit 22 is the isolation privilege, bit 12 the
// privilege of the root partition; only a guest has the one without the other.
constexpr UINT32 HYPERV_ISOLATION_MASK = 0x401000;
constexpr UINT32 HYPERV_ISOLATED_GUEST = 0x400000;
constexpr UINT32 HYPERV_ISOLATION_TYPE_MASK = 0xf;

// The 12-byte text that three registers spell, in the order given, against
// a 12-character constant.
bool registers_spell(UINT32 first, UINT32 second, UINT32 third, const char (&text)[13]) {
  const UINT32 regs[3] = {first, second, third};
  for (int i = 0; i < 12; i++)
    if (char(regs[i / 4] >> (8 * (i % 4))) != text[i]) return false;
  return true;
}

bool amd_sev_active() {
  if (cpuid(0x80000000, 0).eax <= 0x8000001e) return false;
  if (!(cpuid(0x8000001f, 0).eax & CPUID_AMD_SEV_SUPPORTED)) return hyperv_isolation_type_is(HYPERV_ISOLATION_TYPE_SNP);
  // The register exists only when CPUID reports SEV support.
  return (rdmsr(MSR_AMD_SEV_STATUS) & SEV_STATUS_ACTIVE) != 0;
}

bool intel_tdx_guest(UINT32 max_basic_leaf) {
  if (max_basic_leaf < CPUID_INTEL_TDX) return false;
  const cpuid_result tdx = cpuid(CPUID_INTEL_TDX, 0);
  if (registers_spell(tdx.ebx, tdx.edx, tdx.ecx, "IntelTDX    ")) return true;
  return hyperv_isolation_type_is(HYPERV_ISOLATION_TYPE_TDX);
}

}  // namespace

bool hyperv_isolation_type_is(UINT32 type) {
  const cpuid_result vendor = cpuid(CPUID_HYPERV_VENDOR, 0);
  // Every leaf read below must lie within the hypervisor's range: a leaf
  // beyond it returns whatever the processor makes of it, not Hyper-V data.
  if (vendor.eax < CPUID_HYPERV_ISOLATION || vendor.eax > CPUID_HYPERV_LAST) return false;
  if (!registers_spell(vendor.ebx, vendor.ecx, vendor.edx, "Microsoft Hv")) return false;
  if ((cpuid(CPUID_HYPERV_FEATURES, 0).ebx & HYPERV_ISOLATION_MASK) != HYPERV_ISOLATED_GUEST) return false;
  return (cpuid(CPUID_HYPERV_ISOLATION, 0).ebx & HYPERV_ISOLATION_TYPE_MASK) == type;
}

bool running_in_confidential_vm() {
  const cpuid_result basic = cpuid(0, 0);
  if (basic.eax == 0) return false;
  // Without a hypervisor there is no host to distrust.
  if (!(cpuid(1, 0).ecx & CPUID_HYPERVISOR_PRESENT)) return false;

  if (registers_spell(basic.ebx, basic.edx, basic.ecx, "AuthenticAMD")) return amd_sev_active();
  if (registers_spell(basic.ebx, basic.edx, basic.ecx, "GenuineIntel")) return intel_tdx_guest(basic.eax);
  return false;
}

}  // namespace corvane
