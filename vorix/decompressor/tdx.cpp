// TDX guest support and memory acceptance dispatch (tdx.h).
#include "vorix/decompressor/tdx.h"

#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/snp-pages.h"
#include "vorix/decompressor/string.h"

namespace vorix {

uint8_t accept_platform_probed;
uint8_t accept_platform_is_tdx;

#ifdef VORIX_HOST
void (*host_accept_memory_range)(uint64_t, uint64_t);
#endif

namespace {

// Set while the TDVMCALL failure halts.
bool tdvmcall_failing;

[[noreturn]] void tdx_hypercall_failed() {
  tdvmcall_failing = true;
  halt_with_error("TDVMCALL failed. TDX module bug?");
}

constexpr uint64_t page_4k = 0x1000, page_2m = 0x200000, page_1g = 0x40000000;

bool accept_one(uint64_t address, uint64_t level) {
  tdx_call_args args = {};
  args.rcx = address | level;
  return tdcall_basic(tdcall_mem_page_accept, &args) == 0;
}

}  // namespace

#ifdef VORIX_HOST
void reset_tdx_state() {
  accept_platform_probed = 0;
  accept_platform_is_tdx = 0;
  tdvmcall_failing = false;
}
#endif

uint64_t tdcall_basic(uint64_t leaf, tdx_call_args* args) { return cc_tdcall(leaf, args, tdcall_registers::basic); }

uint64_t tdcall_with_outputs(uint64_t leaf, tdx_call_args* args) {
  return cc_tdcall(leaf, args, tdcall_registers::with_outputs);
}

uint64_t tdvmcall_full(uint64_t leaf, tdx_call_args* args) { return cc_tdcall(leaf, args, tdcall_registers::full); }

uint64_t tdvmcall_checked(tdx_call_args* args) {
  if (tdvmcall_failing) return ~uint64_t(0);
  args->rcx = tdvmcall_exposed_registers;
  if (tdvmcall_full(tdcall_vp_vmcall, args)) tdx_hypercall_failed();
  return args->r10;
}

namespace {

uint64_t port_call(uint64_t size, bool out, uint16_t port, uint64_t value, tdx_call_args* args) {
  *args = {};
  args->r10 = 0;  // standard TDVMCALL
  args->r11 = tdvmcall_exit_io;
  args->r12 = size;
  args->r13 = out ? 1 : 0;
  args->r14 = port;
  args->r15 = value;
  return tdvmcall_checked(args);
}

}  // namespace

uint8_t tdx_port_read8(uint16_t port) {
  tdx_call_args args;
  if (port_call(1, false, port, 0, &args)) return 0xff;
  return uint8_t(args.r11);
}

void tdx_port_write8(uint8_t value, uint16_t port) {
  tdx_call_args args;
  port_call(1, true, port, value, &args);
}

void tdx_port_write16(uint16_t value, uint16_t port) {
  tdx_call_args args;
  port_call(2, true, port, value, &args);
}

bool is_tdx_guest() {
  uint32_t eax, regs[3];
  cpuid_query(0x21, 0, &eax, &regs[0], &regs[2], &regs[1]);  // EBX, EDX, ECX spell the name
  return memcmp(regs, "IntelTDX    ", 12) == 0;
}

void detect_tdx_guest() {
  if (!is_tdx_guest()) return;
  port_io_ops.read_byte = tdx_port_read8;
  port_io_ops.write_byte = tdx_port_write8;
  port_io_ops.write_word = tdx_port_write16;
}

bool tdx_accept_range(uint64_t start, uint64_t end) {
  while (start < end) {
    const uint64_t len = end - start;
    if (!(start & (page_1g - 1)) && len >= page_1g && accept_one(start, 2)) {
      start += page_1g;
      continue;
    }
    if (!(start & (page_2m - 1)) && len >= page_2m && accept_one(start, 1)) {
      start += page_2m;
      continue;
    }
    if (!(start & (page_4k - 1)) && len >= page_4k && accept_one(start, 0)) {
      start += page_4k;
      continue;
    }
    return false;
  }
  return true;
}

void accept_memory_range(uint64_t start, uint64_t end) {
#ifdef VORIX_HOST
  if (host_accept_memory_range) {
    host_accept_memory_range(start, end);
    return;
  }
#endif
  if (!accept_platform_probed) {
    accept_platform_is_tdx = is_tdx_guest() ? 1 : 0;
    accept_platform_probed = 1;
  }
  if (accept_platform_is_tdx) {
    if (!tdx_accept_range(start, end)) fatal_formatted("TDX: Failed to accept memory\n");
    return;
  }
  if (detect_snp_guest()) {
    snp_accept_range(start, end);
    return;
  }
  halt_with_error("Cannot accept memory: unknown platform\n");
}

}  // namespace vorix
