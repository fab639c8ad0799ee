// Host stand-ins of the setup code's machine layer (see rm-platform-host.h).
#include "vorix/boot/rm-platform-host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorix/boot/rm-setup.h"
#include "vorix/decompressor/cc-platform.h"
#include "vorix/decompressor/console.h"
#include "vorix/decompressor/cpu-features.h"

// Set by the test. With no machine, BIOS calls and reads outside the setup segment abort, while
// rm_call_far does nothing and rm_switch_to_pm goes straight to the halt.
rm_host_machine* rm_host;
uint32_t rm_host_stack_pointer = 0xfff0;

namespace {

// Where the zero-initialised data lies in the host segment, as in the image.
constexpr uint32_t zero_data_offset = 0x4680;
// rmz() and rm_header() are views into this block, so a near offset reaches the same bytes as
// those references.
alignas(16) uint8_t host_segment[0x10000];
uint16_t fs_register;
uint16_t gs_register;

// First 16-byte boundary after the zero-initialised data; data ending at 0x58b4 would put the heap
// at 0x58c0.
constexpr uint32_t heap_start_offset() {
  return (zero_data_offset + sizeof(rm_zero_data_t) + 15) & ~15u;
}
static_assert(heap_start_offset() < 0x8000);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "setup host layer: %s\n", what);
  std::abort();
}

// Translates an FS offset to a host byte. The setup segment covers linear 0x10000 to 0x1ffff and
// is tested first, so the machine is asked only about other addresses. FS 0x1000 with offset 0x20
// and FS 0x0fff with offset 0x30 both give linear 0x10020, thus the same byte.
uint8_t* byte_at(uint32_t off) {
  const uint32_t linear = uint32_t(fs_register) * 16 + off;
  const uint32_t s = uint32_t(rm_host_segment_number) * 16;
  if (linear >= s && linear < s + 0x10000) return host_segment + (linear - s);
  if (!rm_host) fail("memory read without a machine");
  uint8_t* p = rm_host->linear(linear);
  if (!p) fail("access to memory the machine does not have");
  return p;
}

uint8_t host_read_byte(uint16_t port) { return vorix::port_io_ops.read_byte(port); }
void host_write_byte(uint8_t value, uint16_t port) { vorix::port_io_ops.write_byte(value, port); }
void host_write_word(uint16_t value, uint16_t port) { vorix::port_io_ops.write_word(value, port); }

// The override is looked up on each call, so a test can exchange its processor between two calls.
const vorix::cpu_routines& cpu() {
  if (!vorix::cpu_ops_override) fail("processor access without a fake processor");
  return *vorix::cpu_ops_override;
}

}  // namespace

// Both ends start equal, which makes the heap empty until rm_setup_main raises the limit.
uint32_t rm_heap_next = heap_start_offset();
uint32_t rm_heap_limit = heap_start_offset();
uint32_t rm_heap_start() { return heap_start_offset(); }

const rm_port_routines rm_plain_port_routines = {host_read_byte, host_write_byte, host_write_word};
rm_port_routines rm_port_ops = rm_plain_port_routines;

uint8_t* rm_host_segment() { return host_segment; }
rm_zero_data_t& rmz() { return *reinterpret_cast<rm_zero_data_t*>(host_segment + zero_data_offset); }
vorix::kernel_setup_header& rm_header() {
  return *reinterpret_cast<vorix::kernel_setup_header*>(host_segment + VORIX_HDR_START);
}

// Leaves rm_host and the processor overrides as they are; the test manages those. Whatever it
// places in the segment, such as the setup header, must be written after this call.
void rm_host_reset() {
  std::memset(host_segment, 0, sizeof(host_segment));
  rm_heap_next = rm_heap_limit = heap_start_offset();
  fs_register = gs_register = 0;
  rm_host_stack_pointer = 0xfff0;
  rm_port_ops = rm_plain_port_routines;
}

void rm_bios_interrupt(uint8_t vector, const rm_register_block* in, rm_register_block* out) {
  if (!rm_host) fail("BIOS call without a machine");
  // The machine works on a copy, so the caller's input stays unchanged and in and out may be the
  // same block.
  rm_register_block regs = *in;
  rm_host->bios_interrupt(vector, regs);
  if (out) *out = regs;
}

// Must not return. A fake halt therefore has to leave in some other way, for instance by throwing;
// if it does return, the process aborts.
void rm_halt() {
  vorix::halt_ops.halt ? vorix::halt_ops.halt() : vorix::processor_halt();
  fail("the halt returned");
}

// The real jump never comes back. Here the machine is told of it, and the halt then ends the run.
void rm_switch_to_pm(uint32_t entry, uint32_t page_linear) {
  if (rm_host) rm_host->switch_to_pm(entry, page_linear);
  rm_halt();
}

void rm_call_far(uint32_t seg_off) {
  if (rm_host) rm_host->call_far(seg_off);
}

void rm_load_descriptor_tables(uint32_t) {}

uint16_t rm_get_fs() { return fs_register; }
void rm_set_fs(uint16_t seg) { fs_register = seg; }
uint16_t rm_get_gs() { return gs_register; }
uint16_t rm_get_ds() { return rm_host_segment_number; }
uint8_t rm_fs_read8(uint32_t off) { return *byte_at(off); }
// Each byte is translated separately, so a word may straddle the edge between the setup segment
// and the machine's memory.
uint16_t rm_fs_read16(uint32_t off) { return uint16_t(*byte_at(off) | *byte_at(off + 1) << 8); }
uint32_t rm_fs_read32(uint32_t off) { return uint32_t(rm_fs_read16(off)) | uint32_t(rm_fs_read16(off + 2)) << 16; }
void rm_fs_write16(uint32_t off, uint16_t v) {
  *byte_at(off) = uint8_t(v);
  *byte_at(off + 1) = uint8_t(v >> 8);
}
void rm_fs_write32(uint32_t off, uint32_t v) {
  rm_fs_write16(off, uint16_t(v));
  rm_fs_write16(off + 2, uint16_t(v >> 16));
}
// Buffers whose offset goes to the BIOS must lie in the host segment, that is in rmz() or the
// heap; an ordinary host local aborts here.
uint32_t rm_near(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (b < host_segment || b >= host_segment + sizeof(host_segment)) fail("a near pointer outside the segment");
  return uint32_t(b - host_segment);
}
void* rm_near_ptr(uint32_t offset) {
  if (offset >= sizeof(host_segment)) fail("a near offset outside the segment");
  return host_segment + offset;
}
uint32_t rm_stack_pointer() { return rm_host_stack_pointer; }

void rm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  cpu().cpuid(leaf, subleaf, eax, ebx, ecx, edx);
}
// MSRs come from cc_ops_override, not the table behind cpu(), so a test that reaches a vendor
// workaround needs both.
uint64_t rm_read_msr(uint32_t msr) {
  if (!vorix::cc_ops_override) fail("MSR access without a fake processor");
  return vorix::cc_ops_override->read_msr(msr);
}
void rm_write_msr(uint32_t msr, uint64_t value) {
  if (!vorix::cc_ops_override) fail("MSR access without a fake processor");
  vorix::cc_ops_override->write_msr(msr, value);
}
uint32_t rm_read_cr0() { return uint32_t(cpu().read_cr0()); }
void rm_write_cr0(uint32_t v) { cpu().write_cr0(v); }
void rm_fpu_init_and_store(uint16_t* status, uint16_t* control) { cpu().fpu_init_and_store(status, control); }
uint32_t rm_read_flags() { return uint32_t(cpu().read_flags()); }
void rm_write_flags(uint32_t f) { cpu().write_flags(f); }
void rm_mask_interrupts() {}
