/*
 * Constants that the test kernel proper's entry code and its C++ share.
 * Included by entry.S and main.cpp.
 */
#pragma once

/* The value of kp_absolute_anchor, an absolute symbol: references to it
 * never move, and PC-relative references to it form the inverse list. It
 * must lie within 2 GiB of the kernel's link address for those PC-relative
 * fields to be linkable; 0x2000 (a per-CPU-area-like low address) does. */
#define KP_ABSOLUTE_ANCHOR 0x2000

/* Kinds of the self-check table's entries. */
#define KP_REF_64 1        /* 64-bit field: link-time address of the target + addend */
#define KP_REF_32 2        /* 32-bit field, sign-extended: the same, low 32 bits */
#define KP_REF_INVERSE 3   /* 32-bit field: anchor - address of the target */
#define KP_REF_ABSOLUTE 4  /* 64-bit field holding the anchor itself: never relocated */

/* Kinds of the per-CPU self-check table's entries (per-cpu.S). A field
 * word names a field in code or data that moves relative to the entry
 * word, or, for a field inside the per-CPU segment, by its offset there;
 * a target word names a moving target relative to the entry word + 4, or
 * a per-CPU target by its offset. */
#define KP_PER_CPU_OFFSET_64 1  /* moving 64-bit field: the target's per-CPU offset + addend */
#define KP_PER_CPU_OFFSET_32 2  /* moving 32-bit field, sign-extended: the same */
#define KP_PER_CPU_INVERSE 3    /* moving 32-bit field: per-CPU offset + addend - field's address */
#define KP_PER_CPU_POINTER_64 4 /* per-CPU 64-bit field: moving target's address + addend */
#define KP_PER_CPU_POINTER_32 5 /* per-CPU 32-bit field, sign-extended: the same */
#define KP_PER_CPU_PCREL_OUT 6  /* per-CPU 32-bit field: moving target + addend - field's offset */
#define KP_PER_CPU_LOCAL_64 7   /* per-CPU 64-bit field: a per-CPU offset + addend, never relocated */

/* The value of the per-CPU variable kp_per_cpu_var, which the kernel reads
 * back through %gs once GS points at the segment's loaded copy. */
#define KP_PER_CPU_VALUE 0x7570632d72657020 /* " per-cpu" */
#define KP_MSR_GS_BASE 0xc0000101

/* Bytes of one self-check table entry: four 32-bit words. */
#define KP_REF_ENTRY_SIZE 16

/* Exit codes written to the isa-debug-exit port 0xf4; QEMU then exits
 * with status (code << 1) | 1. */
#define KP_EXIT_PORT 0xf4
#define KP_EXIT_PASS 0x10
#define KP_EXIT_FAIL 0x11

#define KP_STACK_SIZE 0x4000
