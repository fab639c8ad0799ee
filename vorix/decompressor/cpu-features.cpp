// The CPU feature probe and the instructions behind it.
#include "vorix/decompressor/cpu-features.h"

#include "vorix/decompressor/early-data.h"

namespace vorix {

uint32_t capability_words[capability_word_count];
bool cpu_features_probed;
// Read by the paging-level switch before the zero-initialised data is cleared.
VORIX_EARLY_DATA const cpu_routines* cpu_ops_override = nullptr;

namespace {

inline constexpr uint64_t cr0_emulation = 1u << 2;      // EM
inline constexpr uint64_t cr0_task_switched = 1u << 3;  // TS
inline constexpr uint64_t flags_id = 1u << 21;          // EFLAGS.ID: CPUID present when it can be flipped

// The probe's word assignments.
inline constexpr size_t word_leaf1_edx = 0;
inline constexpr size_t word_ext1_edx = 1;
inline constexpr size_t word_leaf1_ecx = 4;
inline constexpr size_t word_ext1_ecx = 6;
inline constexpr size_t word_leaf7_ecx = 16;

// Each routine goes to the override when one is installed. No table of
// the hardware routines exists: it would need absolute relocations, which
// the image does not have.
uint64_t read_cr0() { return cpu_ops_override ? cpu_ops_override->read_cr0() : cpu_instruction_read_cr0(); }

void write_cr0(uint64_t value) {
  if (cpu_ops_override)
    cpu_ops_override->write_cr0(value);
  else
    cpu_instruction_write_cr0(value);
}

void fpu_init_and_store(uint16_t* status, uint16_t* control) {
  if (cpu_ops_override)
    cpu_ops_override->fpu_init_and_store(status, control);
  else
    cpu_instruction_fpu_init_and_store(status, control);
}

uint64_t read_flags() { return cpu_ops_override ? cpu_ops_override->read_flags() : cpu_instruction_read_flags(); }

void write_flags(uint64_t value) {
  if (cpu_ops_override)
    cpu_ops_override->write_flags(value);
  else
    cpu_instruction_write_flags(value);
}

// Does no range check, unlike cpu_has_feature: bit must be below 22 * 32 = 704.
void set_capability(uint32_t bit) { capability_words[bit / 32] |= 1u << (bit % 32); }

bool fpu_present() {
  const uint64_t cr0 = read_cr0();
  // With EM or TS set, FNINIT would raise a device-not-available exception. The two bits stay
  // cleared afterwards.
  if (cr0 & (cr0_emulation | cr0_task_switched)) write_cr0(cr0 & ~(cr0_emulation | cr0_task_switched));

  // Without an FPU the stores do not happen and the presets stay.
  uint16_t status = 0xffff, control = 0xffff;
  fpu_init_and_store(&status, &control);
  // FNINIT leaves status 0 and control 0x37f, and 0x37f & 0x103f = 0x3f passes. The untouched
  // preset 0xffff already fails the status test.
  return status == 0 && (control & 0x103f) == 0x3f;
}

bool cpuid_present() {
  const uint64_t before = read_flags();
  write_flags(before ^ flags_id);
  const uint64_t after = read_flags();
  // Puts the caller's flags back before the verdict, whichever way the test went.
  write_flags(before);
  return ((before ^ after) & flags_id) != 0;
}

}  // namespace

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  if (cpu_ops_override)
    cpu_ops_override->cpuid(leaf, subleaf, eax, ebx, ecx, edx);
  else
    cpu_instruction_cpuid(leaf, subleaf, eax, ebx, ecx, edx);
}

bool cpu_rdrand64(uint64_t* value) {
  return cpu_ops_override ? cpu_ops_override->rdrand64(value) : cpu_instruction_rdrand64(value);
}

uint64_t cpu_rdtsc() { return cpu_ops_override ? cpu_ops_override->rdtsc() : cpu_instruction_rdtsc(); }

void probe_cpu_features() {
  if (cpu_features_probed) return;
  // Set before the work, so the early return for a processor without CPUID also counts as probed.
  cpu_features_probed = true;

  if (fpu_present()) set_capability(cpu_feature_fpu);
  if (!cpuid_present()) return;

  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
  const uint32_t max_leaf = eax;
  // If leaf 1 is not usable, word 0 keeps the result of the FPU test.
  if (max_leaf >= 1 && max_leaf <= 0xffff) {
    cpuid_query(1, 0, &eax, &ebx, &ecx, &edx);
    capability_words[word_leaf1_edx] = edx;  // replaces the FPU test's bit
    capability_words[word_leaf1_ecx] = ecx;
  }
  if (max_leaf >= 7) {
    cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
    capability_words[word_leaf7_ecx] = ecx;
  }

  cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  const uint32_t max_extended = eax;
  // A processor without extended leaves may answer with unrelated data, so the maximum must itself
  // look like an extended leaf number.
  if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
    cpuid_query(0x80000001, 0, &eax, &ebx, &ecx, &edx);
    capability_words[word_ext1_ecx] = ecx;
    capability_words[word_ext1_edx] = edx;
  }
  if (max_extended >= 0x8000001f) {
    cpuid_query(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
    if (ebx & (1u << 31)) set_capability(cpu_feature_coherent_page_validation);
  }
}

bool cpu_has_feature(uint32_t bit) {
  probe_cpu_features();
  // Guards the array read below. For example, bit 158 reads word 158 / 32 = 4 at position 158 % 32
  // = 30, while 704 gives word 22 and is refused.
  if (bit / 32 >= capability_word_count) return false;
  return (capability_words[bit / 32] >> (bit % 32)) & 1;
}

}  // namespace vorix
