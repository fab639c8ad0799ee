// The #VC handlers (vc-handler.h).
#include "vorix/decompressor/vc-handler.h"

#include "vorix/decompressor/boot-exceptions.h"
#include "vorix/decompressor/ghcb.h"
#include "vorix/decompressor/insn-decoder.h"
#include "vorix/decompressor/sev.h"
#include "vorix/decompressor/string.h"

namespace vorix {

namespace {

[[noreturn]] void unhandled() { terminate(term_vc_unhandled); }

const uint8_t* code_at(uint64_t rip) { return reinterpret_cast<const uint8_t*>(uintptr_t(rip)); }

// The CPUID sanity checks both handlers apply: the hypervisor must not
// hide SEV from the guest.
void check_cpuid_answer(const cpuid_leaf_query& q) {
  if (q.function == 0x80000000 && q.eax <= 0x8000001e) unhandled();
  if (q.function == 0x8000001f && !(q.eax & (1u << 1))) unhandled();
}

bool opcode_is(const decoded_instruction& insn, uint8_t a, uint8_t b) {
  return insn.opcode.count == 2 && insn.opcode.bytes[0] == a && insn.opcode.bytes[1] == b;
}

// ---- I/O exit information ----
inline constexpr uint64_t io_in = 1u << 0;
inline constexpr uint64_t io_string = 1u << 2;
inline constexpr uint64_t io_rep = 1u << 3;
inline constexpr uint64_t io_size_shift = 4;     // bits 4, 5, 6: 1, 2, 4 bytes
inline constexpr uint64_t io_address_shift = 7;  // bits 7, 8, 9: 16, 32, 64 bits
inline constexpr uint64_t io_segment_ds = 3u << 10;

uint32_t element_size(uint64_t info) { return (info >> io_size_shift) & 7; }

// A register as the address size sees it, and its update within that
// size: 32-bit results are zero-extended, 16-bit ones keep the upper bits.
uint64_t address_mask(uint8_t address_size) {
  return address_size == 8 ? ~uint64_t(0) : address_size == 4 ? 0xffffffffu : 0xffffu;
}

uint64_t update_register(uint64_t old, uint64_t value, uint8_t address_size) {
  const uint64_t mask = address_mask(address_size);
  return address_size == 2 ? (old & ~mask) | (value & mask) : value & mask;
}

void emulate_single_io(ghcb* page, vc_context* ctx, uint64_t info) {
  boot_exception_frame* regs = ctx->regs;
  const uint32_t size = element_size(info);
  const uint64_t mask = size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffff;
  ghcb_set(page, ghcb_offset::rax, (info & io_in) ? 0 : regs->rax & mask);
  if (ghcb_hypervisor_call(page, ctx, exit_ioio, info, 0) != ghcb_call_done) unhandled();
  if (info & io_in) {
    if (!ghcb_is_valid(page, ghcb_offset::rax)) unhandled();
    // As the processor does: IN AL and IN AX keep RAX's other bits, IN
    // EAX clears the upper half.
    const uint64_t value = ghcb_get(page, ghcb_offset::rax) & mask;
    regs->rax = size == 4 ? value : (regs->rax & ~mask) | value;
  }
}

// One trap's share of INS/OUTS through the shared buffer. Returns whether
// the instruction is complete.
bool emulate_string_io(ghcb* page, vc_context* ctx, uint64_t info) {
  boot_exception_frame* regs = ctx->regs;
  const uint32_t size = element_size(info);
  const uint8_t address_size = ctx->insn.address_size;
  const uint64_t amask = address_mask(address_size);
  const bool rep = info & io_rep;
  const bool down = regs->rflags & (1u << 10);
  const uint64_t capacity = ghcb_offset::shared_buffer_size / size;

  // The counter is CX, ECX or RCX by the address size; a repeat with a
  // counter of 0 moves nothing and is done.
  const uint64_t counter = regs->rcx & amask;
  if (rep && counter == 0) return true;
  const uint64_t count = rep ? (counter < capacity ? counter : capacity) : 1;

  uint8_t* buffer = page->bytes + ghcb_offset::shared_buffer;
  auto element_address = [&](uint64_t base, uint64_t i) {
    const uint64_t offset = i * size;
    return ((down ? base - offset : base + offset) & amask);
  };
  const bool in = info & io_in;
  if (!in) {
    for (uint64_t i = 0; i < count; i++)
      memcpy(buffer + i * size, reinterpret_cast<const void*>(uintptr_t(element_address(regs->rsi, i))), size);
  }
  ghcb_set(page, ghcb_offset::scratch, uint64_t(uintptr_t(buffer)));
  if (ghcb_hypervisor_call(page, ctx, exit_ioio, info, count) != ghcb_call_done) unhandled();

  const uint64_t moved = count * size;
  if (in) {
    for (uint64_t i = 0; i < count; i++)
      memcpy(reinterpret_cast<void*>(uintptr_t(element_address(regs->rdi, i))), buffer + i * size, size);
    regs->rdi = update_register(regs->rdi, down ? regs->rdi - moved : regs->rdi + moved, address_size);
  } else {
    regs->rsi = update_register(regs->rsi, down ? regs->rsi - moved : regs->rsi + moved, address_size);
  }
  if (!rep) return true;
  regs->rcx = update_register(regs->rcx, counter - count, address_size);
  return counter - count == 0;
}

}  // namespace

bool ioio_exit_info(const decoded_instruction* insn, uint64_t rdx, uint64_t* info) {
  if (insn->opcode.count != 1) return false;
  const uint8_t op = insn->opcode.bytes[0];
  uint64_t v = 0;
  bool byte_sized = !(op & 1);
  switch (op) {
    case 0x6c: case 0x6d: v = io_in | io_string | (rdx & 0xffff) << 16; break;
    case 0x6e: case 0x6f: v = io_string | io_segment_ds | (rdx & 0xffff) << 16; break;
    case 0xe4: case 0xe5: v = io_in | uint64_t(insn->first_immediate.value & 0xff) << 16; break;
    case 0xe6: case 0xe7: v = uint64_t(insn->first_immediate.value & 0xff) << 16; break;
    case 0xec: case 0xed: v = io_in | (rdx & 0xffff) << 16; break;
    case 0xee: case 0xef: v = (rdx & 0xffff) << 16; break;
    default: return false;
  }
  const uint32_t size = byte_sized ? 1 : insn->operand_size == 2 ? 2 : 4;
  v |= uint64_t(size) << io_size_shift;
  v |= uint64_t(insn->address_size == 2 ? 1 : insn->address_size == 4 ? 2 : 4) << io_address_shift;
  for (uint8_t b : insn->prefixes.bytes)
    if (b == 0xf2 || b == 0xf3) v |= io_rep;
  *info = v;
  return true;
}

void handle_vc_without_ghcb(boot_exception_frame* frame, uint64_t exit_code) {
  const uint8_t* code = code_at(frame->rip);
  if (code[0] != 0x0f || code[1] != 0xa2 || exit_code != exit_cpuid) unhandled();

  cpuid_leaf_query q = {uint32_t(frame->rax), uint32_t(frame->rcx), 0, 0, 0, 0};
  vc_context ctx = {};
  ctx.regs = frame;
  int r = snp_cpuid_lookup(nullptr, &ctx, &q);
  if (r == -95) r = cpuid_via_msr_protocol(&q);
  if (r) unhandled();
  frame->rax = q.eax;
  frame->rbx = q.ebx;
  frame->rcx = q.ecx;
  frame->rdx = q.edx;
  check_cpuid_answer(q);
  frame->rip += 2;
}

void handle_vc_with_ghcb(boot_exception_frame* frame, uint64_t exit_code) {
  if (!current_ghcb && !setup_boot_ghcb()) unhandled();
  ghcb* page = current_ghcb;
  ghcb_prepare(page);
  vc_context ctx = {};
  ctx.regs = frame;

  if (exit_code >= 0x40 && exit_code <= 0x5f) unhandled();

  uint8_t buffer[max_instruction_length];
  memcpy(buffer, code_at(frame->rip), sizeof(buffer));
  if (decode_instruction(&ctx.insn, buffer, sizeof(buffer), 1)) unhandled();

  bool complete = true;
  switch (exit_code) {
    case exit_cpuid: {
      if (!opcode_is(ctx.insn, 0x0f, 0xa2)) unhandled();
      cpuid_leaf_query q = {uint32_t(frame->rax), uint32_t(frame->rcx), 0, 0, 0, 0};
      const int r = snp_cpuid_lookup(page, &ctx, &q);
      if (r == 0) {
        frame->rax = q.eax;
        frame->rbx = q.ebx;
        frame->rcx = q.ecx;
        frame->rdx = q.edx;
      } else if (r == -95) {
        ghcb_prepare(page);
        ghcb_set(page, ghcb_offset::rax, frame->rax);
        ghcb_set(page, ghcb_offset::rcx, frame->rcx);
        ghcb_set(page, ghcb_offset::xcr0, current_xcr0());
        if (ghcb_hypervisor_call(page, &ctx, exit_cpuid, 0, 0) != ghcb_call_done) unhandled();
        if (!ghcb_is_valid(page, ghcb_offset::rax) || !ghcb_is_valid(page, ghcb_offset::rbx) ||
            !ghcb_is_valid(page, ghcb_offset::rcx) || !ghcb_is_valid(page, ghcb_offset::rdx))
          unhandled();
        frame->rax = ghcb_get(page, ghcb_offset::rax);
        frame->rbx = ghcb_get(page, ghcb_offset::rbx);
        frame->rcx = ghcb_get(page, ghcb_offset::rcx);
        frame->rdx = ghcb_get(page, ghcb_offset::rdx);
      } else {
        unhandled();
      }
      break;
    }
    case exit_rdtsc:
    case exit_rdtscp: {
      const bool rdtscp = exit_code == exit_rdtscp;
      const bool right = rdtscp ? opcode_is(ctx.insn, 0x0f, 0x01) && ctx.insn.modrm.count &&
                                      ctx.insn.modrm.bytes[0] == 0xf9
                                : opcode_is(ctx.insn, 0x0f, 0x31);
      if (!right) unhandled();
      if (ghcb_hypervisor_call(page, &ctx, exit_code, 0, 0) != ghcb_call_done) unhandled();
      if (!ghcb_is_valid(page, ghcb_offset::rax) || !ghcb_is_valid(page, ghcb_offset::rdx) ||
          (rdtscp && !ghcb_is_valid(page, ghcb_offset::rcx)))
        unhandled();
      frame->rax = ghcb_get(page, ghcb_offset::rax);
      frame->rdx = ghcb_get(page, ghcb_offset::rdx);
      if (rdtscp) frame->rcx = ghcb_get(page, ghcb_offset::rcx);
      break;
    }
    case exit_ioio: {
      uint64_t info;
      if (!ioio_exit_info(&ctx.insn, frame->rdx, &info)) unhandled();
      if (info & io_string)
        complete = emulate_string_io(page, &ctx, info);
      else
        emulate_single_io(page, &ctx, info);
      break;
    }
    default:
      unhandled();
  }
  if (complete) frame->rip += ctx.insn.length;
}

}  // namespace vorix
