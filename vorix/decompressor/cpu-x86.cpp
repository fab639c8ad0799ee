// Image only: the instructions behind the CPU feature probe and the
// entropy source.
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/early-data.h"

namespace vorix {

uint64_t cpu_instruction_read_cr0() {
  uint64_t value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}

void cpu_instruction_write_cr0(uint64_t value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }

// Without an FPU, FNSTSW and FNSTCW store nothing and the caller's presets
// stay. These are the image's only x87 instructions, which the FPU test
// needs: the post-link check of the image's registers allows them in this
// function only.
void cpu_instruction_fpu_init_and_store(uint16_t* status, uint16_t* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

uint64_t cpu_instruction_read_flags() {
  uint64_t flags;
  asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
  return flags;
}

void cpu_instruction_write_flags(uint64_t flags) { asm volatile("pushq %0\n\tpopfq" : : "r"(flags) : "cc", "memory"); }

void cpu_instruction_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                           uint32_t* edx) {
  asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "a"(leaf), "c"(subleaf));
}

bool cpu_instruction_rdrand64(uint64_t* value) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}

uint64_t cpu_instruction_rdtsc() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return uint64_t(high) << 32 | low;
}

namespace {

// 0 until asked, then 1 without and 2 with fast string operations. In
// initialised data: the SEV set-up asks before the boot-protocol road
// clears its zero-initialised data, and the answer must outlive that (in an
// SEV-ES guest a later CPUID would trap into the #VC handler from inside a
// memcpy or memset).
VORIX_EARLY_DATA uint8_t fast_string_operations_answer = 0;

constexpr uint32_t cpuid_leaf_extended_features = 7;
constexpr uint32_t extended_features_ebx_erms = 1u << 9;

}  // namespace

bool cpu_has_fast_string_operations() {
  if (fast_string_operations_answer == 0) {
    uint32_t max_leaf, ebx, ecx, edx;
    cpu_instruction_cpuid(0, 0, &max_leaf, &ebx, &ecx, &edx);
    bool fast = false;
    if (max_leaf >= cpuid_leaf_extended_features) {
      uint32_t eax;
      cpu_instruction_cpuid(cpuid_leaf_extended_features, 0, &eax, &ebx, &ecx, &edx);
      fast = (ebx & extended_features_ebx_erms) != 0;
    }
    fast_string_operations_answer = fast ? 2 : 1;
  }
  return fast_string_operations_answer == 2;
}

}  // namespace vorix
