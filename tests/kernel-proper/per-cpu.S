/*
 * The per-CPU segment of the per-CPU variant of the test kernel proper,
 * the references to and from it, and the table that says what each of
 * them must hold once vorix has loaded the kernel at some displacement.
 *
 * The segment is linked at virtual 0 (kernel.ld.S with KP_PER_CPU): its
 * symbols are offsets into a processor's copy of it, and references to
 * them must not move with the kernel. Its fields that point at moving
 * symbols must.
 */
#include "kp-layout.h"

        .section .kp_per_cpu, "aw"
        .balign 64
kp_per_cpu_base:                        /* offset 0 (kernel.ld.S asserts it) */
        .quad   0
        .globl  kp_per_cpu_var
kp_per_cpu_var:
        .quad   KP_PER_CPU_VALUE
        .globl  kp_per_cpu_pointer
kp_per_cpu_pointer:                     /* to moving data: 64-bit list */
        .quad   kp_target_data
per_cpu_pointer_text:                   /* to moving code: 64-bit list */
        .quad   kp_target_text + 8
per_cpu_pointer_32:                     /* 32-bit, to moving read-only data: 32-bit list */
        .reloc  ., R_X86_64_32S, kp_target_rodata + 4
        .long   0
per_cpu_pcrel_out:                      /* PC-relative out to moving data: 32-bit list */
        .long   kp_target_data - .
per_cpu_local:                          /* a per-CPU offset from inside: unchanged */
        .quad   kp_per_cpu_var + 0x10

/*
 * References from code that moves.
 */
        .text
        .globl  kp_text_per_cpu_offset
kp_text_per_cpu_offset:                 /* absolute per-CPU offset (R_X86_64_32S): unchanged */
        movq    $kp_per_cpu_var, %rax
        ret

        .globl  kp_text_per_cpu_pcrel
kp_text_per_cpu_pcrel:                  /* PC-relative to a per-CPU variable: inverse list */
        leaq    kp_per_cpu_var(%rip), %rax
kp_text_per_cpu_pcrel_end:
        ret

        /* The per-CPU variable and pointer through %gs, once GS points at
         * the segment's loaded copy: absolute offsets at work. */
        .globl  kp_text_per_cpu_read_var
kp_text_per_cpu_read_var:
        movq    %gs:kp_per_cpu_var, %rax
        ret
        .globl  kp_text_per_cpu_read_pointer
kp_text_per_cpu_read_pointer:
        movq    %gs:kp_per_cpu_pointer, %rax
        ret

/*
 * References from data that moves.
 */
        .data
        .balign 8
data_per_cpu_offset:    .quad   kp_per_cpu_var          /* unchanged */
data_per_cpu_offset_32:                                 /* unchanged */
        .reloc  ., R_X86_64_32S, kp_per_cpu_var + 8
        .long   0
data_per_cpu_inverse:   .long   kp_per_cpu_var - .      /* inverse list */

/*
 * The per-CPU self-check table (kinds in kp-layout.h).
 */
        .macro  kp_moving_field kind, field, target, addend=0
        .long   \field - .
        .long   \target - kp_per_cpu_base
        .long   \kind
        .long   \addend
        .endm
        .macro  kp_per_cpu_field kind, field, target, addend=0
        .long   \field - kp_per_cpu_base
        .long   \target - . + 4
        .long   \kind
        .long   \addend
        .endm

        .macro  kp_per_cpu_local kind, field, target, addend=0
        .long   \field - kp_per_cpu_base
        .long   \target - kp_per_cpu_base
        .long   \kind
        .long   \addend
        .endm

        .section .rodata
        .balign 16
        .globl  kp_per_cpu_table, kp_per_cpu_table_end
kp_per_cpu_table:
        kp_moving_field KP_PER_CPU_OFFSET_64, data_per_cpu_offset, kp_per_cpu_var
        kp_moving_field KP_PER_CPU_OFFSET_32, data_per_cpu_offset_32, kp_per_cpu_var, 8
        kp_moving_field KP_PER_CPU_OFFSET_32, kp_text_per_cpu_offset + 3, kp_per_cpu_var
        kp_moving_field KP_PER_CPU_INVERSE, data_per_cpu_inverse, kp_per_cpu_var
        kp_moving_field KP_PER_CPU_INVERSE, kp_text_per_cpu_pcrel + 3, kp_per_cpu_var, -4
        kp_per_cpu_field KP_PER_CPU_POINTER_64, kp_per_cpu_pointer, kp_target_data
        kp_per_cpu_field KP_PER_CPU_POINTER_64, per_cpu_pointer_text, kp_target_text, 8
        kp_per_cpu_field KP_PER_CPU_POINTER_32, per_cpu_pointer_32, kp_target_rodata, 4
        kp_per_cpu_field KP_PER_CPU_PCREL_OUT, per_cpu_pcrel_out, kp_target_data
        kp_per_cpu_local KP_PER_CPU_LOCAL_64, per_cpu_local, kp_per_cpu_var, 0x10
kp_per_cpu_table_end:

        /* The per-CPU variable's offset, for the code checks. */
        .balign 4
        .globl  kp_per_cpu_var_offset
kp_per_cpu_var_offset:
        .long   kp_per_cpu_var - kp_per_cpu_base
