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

/* Bytes of one self-check table entry: four 32-bit words. */
#define KP_REF_ENTRY_SIZE 16

/* Exit codes written to the isa-debug-exit port 0xf4; QEMU then exits
 * with status (code << 1) | 1. */
#define KP_EXIT_PORT 0xf4
#define KP_EXIT_PASS 0x10
#define KP_EXIT_FAIL 0x11

#define KP_STACK_SIZE 0x4000
