// The CPU feature probe: records the processor's capability bits once per
// boot, so that later code asks for a capability by its bit number. It is
// careful about old processors: it looks for an FPU without trusting CPUID
// and checks that CPUID exists before using it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorix {

// Capability bit n is bit n mod 32 of capability_words[n / 32].
inline constexpr size_t capability_word_count = 22;

inline constexpr uint32_t cpu_feature_fpu = 0;       // word 0 bit 0: x87 FPU
inline constexpr uint32_t cpu_feature_tsc = 4;       // word 0 bit 4: time-stamp counter
inline constexpr uint32_t cpu_feature_rdrand = 158;  // word 4 bit 30: RDRAND
// Word 8 bit 4, from CPUID leaf 0x8000001f EBX bit 31: the processor keeps
// its caches coherent when a page changes encryption state, so no flush is
// needed after SEV-SNP page validation.
inline constexpr uint32_t cpu_feature_coherent_page_validation = 260;

// Filled by probe_cpu_features; zero until it has run.
//   word 0: CPUID 1 EDX (bit 0 also from the FPU test)   word 1: 0x80000001 EDX
//   word 4: CPUID 1 ECX      word 6: 0x80000001 ECX      word 16: 7.0 ECX
//   word 8: only bit 4, from 0x8000001f EBX bit 31
extern uint32_t capability_words[capability_word_count];
// Set at the start of the first probe.
extern bool cpu_features_probed;

// The processor facilities the probe and the entropy source use. With
// cpu_ops_override null (always in the image) the instructions run; host
// tests install a table of their own.
struct cpu_routines {
  uint64_t (*read_cr0)();
  void (*write_cr0)(uint64_t value);
  // FNINIT, then FNSTSW into *status and FNSTCW into *control. Without an
  // FPU nothing is stored.
  void (*fpu_init_and_store)(uint16_t* status, uint16_t* control);
  uint64_t (*read_flags)();
  void (*write_flags)(uint64_t value);
  void (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
  // One 64-bit RDRAND: true (carry set) with *value, or false.
  bool (*rdrand64)(uint64_t* value);
  // RDTSC as EDX:EAX.
  uint64_t (*rdtsc)();
};
extern const cpu_routines* cpu_ops_override;

// The instructions themselves (cpu-x86.cpp in the image); the host build
// has stand-ins that trap, since host tests install cpu_ops_override.
uint64_t cpu_instruction_read_cr0();
void cpu_instruction_write_cr0(uint64_t value);
void cpu_instruction_fpu_init_and_store(uint16_t* status, uint16_t* control);
uint64_t cpu_instruction_read_flags();
void cpu_instruction_write_flags(uint64_t value);
void cpu_instruction_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
bool cpu_instruction_rdrand64(uint64_t* value);
uint64_t cpu_instruction_rdtsc();

// Runs the probe on its first call only.
void probe_cpu_features();

// Whether capability bit `bit` is set; probes first when needed. Bits past
// the last word are never set.
bool cpu_has_feature(uint32_t bit);

// CPUID with EAX = leaf and ECX = subleaf.
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

// Whether the processor has fast string operations (CPUID leaf 7 EBX bit 9,
// ERMS), with which rep movsb and rep stosb beat loops of general-register
// moves; the boot library's copies and fills ask. The image asks CPUID on
// the first call and keeps the answer (in zero-initialised data, so that
// clearing it only makes the next call ask again); the host build answers
// host_fast_string_operations, which tests set to reach either form.
bool cpu_has_fast_string_operations();
extern bool host_fast_string_operations;

// RDRAND and RDTSC through the same routines, for the entropy source.
bool cpu_rdrand64(uint64_t* value);
uint64_t cpu_rdtsc();

}  // namespace vorix
