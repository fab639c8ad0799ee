// The two processor queries the stub makes: CPUID and reading a
// model-specific register. The image executes the instructions; the host
// build answers through a processor that a test installs, so that every
// processor the stub must tell apart can be described as a table.
#pragma once

#include "efi/efi.h"

namespace corvane {

struct cpuid_result {
  UINT32 eax;
  UINT32 ebx;
  UINT32 ecx;
  UINT32 edx;
};

#ifndef CORVANE_IMAGE
// Host tests only: the processor the queries below answer for. Without one
// the host behaves as a processor that reports nothing (every CPUID leaf
// zero), so code that asks without a test's processor sees no features.
struct cpu_provider {
  cpuid_result (*cpuid)(UINT32 leaf, UINT32 subleaf);
  UINT64 (*rdmsr)(UINT32 msr);
};
inline const cpu_provider* test_cpu = nullptr;
#endif

// CPUID with EAX = leaf and ECX = subleaf.
inline cpuid_result cpuid(UINT32 leaf, UINT32 subleaf) {
#ifdef CORVANE_IMAGE
  cpuid_result r;
  __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
#else
  return test_cpu ? test_cpu->cpuid(leaf, subleaf) : cpuid_result{};
#endif
}

// RDMSR of register msr, as EDX:EAX. Faults on a register the processor
// does not have: ask only after CPUID has reported it.
inline UINT64 rdmsr(UINT32 msr) {
#ifdef CORVANE_IMAGE
  UINT32 lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return UINT64(hi) << 32 | lo;
#else
  return test_cpu ? test_cpu->rdmsr(msr) : 0;
#endif
}

}  // namespace corvane
