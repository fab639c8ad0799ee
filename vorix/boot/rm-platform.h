// The 16-bit setup code's thin layer over the machine: BIOS interrupts,
// the segment registers it reads other segments through, port I/O, CPUID,
// model-specific and control registers, and the halt.
//
// In the image (compiled for real mode) these are the instructions
// themselves (inline here, or in setup-entry.S); the host build of the same
// sources gets stand-ins (rm-platform-host.cpp) that a test's fake BIOS
// and the shared port and processor fakes answer.
//
// Near pointers: the setup code's data segment S is the image's own
// segment, so in the image a pointer IS its offset in S. On the host the
// data that the BIOS reads or writes through ES:DI-style registers lives in
// one 64 KiB host block that stands for S; rm_near / rm_near_ptr convert.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Registers loaded before and stored after a BIOS interrupt.
struct rm_register_block {
  uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
  uint16_t gs, fs, es, ds;
  uint32_t eflags;
};
static_assert(sizeof(rm_register_block) == 44);
static_assert(offsetof(rm_register_block, eax) == 28);
static_assert(offsetof(rm_register_block, gs) == 32);
static_assert(offsetof(rm_register_block, eflags) == 40);

inline constexpr uint32_t rm_flag_carry = 0x0001;
inline constexpr uint32_t rm_flag_zero = 0x0040;
inline constexpr uint32_t rm_flag_ac = 1u << 18;
inline constexpr uint32_t rm_flag_id = 1u << 21;

// Low halves of the 32-bit registers, as BIOS functions name them.
inline uint16_t rm_lo16(uint32_t r) { return uint16_t(r); }
inline uint8_t rm_lo8(uint32_t r) { return uint8_t(r); }
inline uint8_t rm_hi8(uint32_t r) { return uint8_t(r >> 8); }

// Port access of the setup code: every IN and OUT goes through this table.
struct rm_port_routines {
  uint8_t (*read_byte)(uint16_t port);
  void (*write_byte)(uint8_t value, uint16_t port);
  void (*write_word)(uint16_t value, uint16_t port);
};
extern rm_port_routines rm_port_ops;
// The plain IN/OUT routines (host: forwarded to the shared port fake).
extern const rm_port_routines rm_plain_port_routines;

inline uint8_t rm_inb(uint16_t port) { return rm_port_ops.read_byte(port); }
inline void rm_outb(uint8_t value, uint16_t port) { rm_port_ops.write_byte(value, port); }
inline void rm_outw(uint16_t value, uint16_t port) { rm_port_ops.write_word(value, port); }

// Executes INT vector with every register and the flags loaded from in;
// when out is not null, stores them all after the interrupt. DS and ES are
// S again afterwards and the direction flag is clear.
extern "C" void rm_bios_interrupt(uint8_t vector, const rm_register_block* in, rm_register_block* out);

extern "C" [[noreturn]] void rm_halt();

#if defined(VORIX_SETUP16)

inline uint16_t rm_get_fs() {
  uint16_t seg;
  asm volatile("movw %%fs, %0" : "=rm"(seg));
  return seg;
}
inline void rm_set_fs(uint16_t seg) { asm volatile("movw %0, %%fs" : : "rm"(seg)); }
inline uint16_t rm_get_gs() {
  uint16_t seg;
  asm volatile("movw %%gs, %0" : "=rm"(seg));
  return seg;
}
inline uint16_t rm_get_ds() {
  uint16_t seg;
  asm volatile("movw %%ds, %0" : "=rm"(seg));
  return seg;
}
inline uint8_t rm_fs_read8(uint32_t off) {
  uint8_t v;
  asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(off) : "memory");
  return v;
}
inline uint16_t rm_fs_read16(uint32_t off) {
  uint16_t v;
  asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(off) : "memory");
  return v;
}
inline uint32_t rm_fs_read32(uint32_t off) {
  uint32_t v;
  asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(off) : "memory");
  return v;
}
inline void rm_fs_write16(uint32_t off, uint16_t v) {
  asm volatile("movw %0, %%fs:(%1)" : : "r"(v), "r"(off) : "memory");
}
inline void rm_fs_write32(uint32_t off, uint32_t v) {
  asm volatile("movl %0, %%fs:(%1)" : : "r"(v), "r"(off) : "memory");
}
inline uint32_t rm_near(const void* p) { return uint32_t(uintptr_t(p)); }
inline void* rm_near_ptr(uint32_t offset) { return reinterpret_cast<void*>(uintptr_t(offset)); }
inline uint32_t rm_stack_pointer() {
  uint32_t sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
}

inline void rm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                     uint32_t* edx) {
  asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "a"(leaf), "c"(subleaf));
}
inline uint64_t rm_read_msr(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return uint64_t(hi) << 32 | lo;
}
inline void rm_write_msr(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)));
}
inline uint32_t rm_read_cr0() {
  uint32_t v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}
inline void rm_write_cr0(uint32_t v) { asm volatile("movl %0, %%cr0" : : "r"(v)); }
// FNINIT, then FNSTSW and FNSTCW into the two words (left alone without
// an FPU).
inline void rm_fpu_init_and_store(uint16_t* status, uint16_t* control) {
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}
inline uint32_t rm_read_flags() {
  uint32_t f;
  asm volatile("pushfl; popl %0" : "=r"(f));
  return f;
}
inline void rm_write_flags(uint32_t f) { asm volatile("pushl %0; popfl" : : "r"(f) : "cc"); }
inline void rm_mask_interrupts() { asm volatile("cli"); }

#else  // host

uint16_t rm_get_fs();
void rm_set_fs(uint16_t seg);
uint16_t rm_get_gs();
uint16_t rm_get_ds();
uint8_t rm_fs_read8(uint32_t off);
uint16_t rm_fs_read16(uint32_t off);
uint32_t rm_fs_read32(uint32_t off);
void rm_fs_write16(uint32_t off, uint16_t v);
void rm_fs_write32(uint32_t off, uint32_t v);
uint32_t rm_near(const void* p);
void* rm_near_ptr(uint32_t offset);
uint32_t rm_stack_pointer();
void rm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
uint64_t rm_read_msr(uint32_t msr);
void rm_write_msr(uint32_t msr, uint64_t value);
uint32_t rm_read_cr0();
void rm_write_cr0(uint32_t v);
void rm_fpu_init_and_store(uint16_t* status, uint16_t* control);
uint32_t rm_read_flags();
void rm_write_flags(uint32_t f);
void rm_mask_interrupts();

#endif

// 1 when that EFLAGS bit can be toggled.
inline int rm_eflags_bit_writable(uint32_t mask) {
  const uint32_t before = rm_read_flags();
  rm_write_flags(before ^ mask);
  const uint32_t after = rm_read_flags();
  rm_write_flags(before);
  return ((before ^ after) & mask) != 0;
}
