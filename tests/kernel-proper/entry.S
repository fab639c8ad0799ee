/*
 * Entry of the test kernel proper, and the references it checks.
 *
 * The loader jumps to kp_entry at its physical address with the boot
 * parameter page in RSI, with the low memory identity-mapped. Everything
 * the code executes here and in main.cpp is position independent; the
 * absolute references below are only read and compared, never followed:
 * they name link-time virtual addresses that the loader relocated.
 */
#include "kp-layout.h"

/*
 * kp_absolute_anchor (anchor.S) reaches the object file as a named symbol;
 * the local copy below is folded by the assembler into relocations without
 * a symbol. Both forms occur in kernels, and both must be recognised as
 * absolute.
 */
        .set    kp_local_anchor, KP_ABSOLUTE_ANCHOR

        .section .text.entry, "ax"
        .code64
        .globl  kp_entry
kp_entry:
        cli
        cld
        leaq    kp_stack_top(%rip), %rsp
        movq    %rsi, %rdi              /* boot parameter page */
        leaq    _text(%rip), %rsi       /* where the first byte runs, physically */
        call    kp_main
1:      hlt
        jmp     1b

/*
 * Functions whose instructions carry relocated fields. The self-check
 * calls them and compares their results as well.
 */
        .text
        .globl  kp_text_ref32
kp_text_ref32:                          /* 32-bit sign-extended immediate */
        movq    $kp_target_rodata + 0x10, %rax
        ret
kp_text_ref32_end:

        .globl  kp_text_ref64
kp_text_ref64:                          /* 64-bit immediate */
        movabsq $kp_target_data, %rax
        ret

        .globl  kp_text_inverse
kp_text_inverse:                        /* PC-relative to the absolute anchor */
        leaq    kp_absolute_anchor(%rip), %rax
kp_text_inverse_end:
        ret

        .globl  kp_target_text
kp_target_text:
        ret

/*
 * Fields in the read-only data segment.
 */
        .section .rodata, "a"
        .balign 16
        .globl  kp_target_rodata
kp_target_rodata:
        .ascii  "kernel proper read-only target\0"
        .balign 8
rodata_ref64:      .quad   kp_target_data
rodata_ref64_bss:  .quad   kp_target_bss + 0x20
rodata_inverse:    .long   kp_absolute_anchor - kp_target_rodata
rodata_ref32:
        .reloc  ., R_X86_64_32S, kp_target_text
        .long   0

/*
 * Fields in the data segment.
 */
        .data
        .balign 16
        .globl  kp_target_data
kp_target_data:
        .quad   0x1122334455667788
data_ref64_text:   .quad   kp_target_text
data_ref64_rodata: .quad   kp_target_rodata + 5
data_ref64_self:   .quad   data_ref64_self
data_ref64_end:    .quad   _end
data_inverse:      .long   kp_absolute_anchor - kp_target_data
data_inverse_far:  .long   kp_local_anchor - data_ref64_end - 0x100
data_ref32_data:
        .reloc  ., R_X86_64_32S, kp_target_data + 8
        .long   0
data_ref32_bss:
        .reloc  ., R_X86_64_32S, kp_target_bss
        .long   0
        .balign 8
        /* Absolute references: the loader must leave them alone. */
        .globl  kp_link_text_field, kp_anchor_field, kp_text_field
kp_anchor_field:    .quad   kp_absolute_anchor
kp_link_text_field: .quad   kp_link_text
        /* The first byte's relocated virtual address. */
kp_text_field:      .quad   _text

        /* The stack lives in the data, so that the zero-initialised data
         * can be inspected before it is cleared. */
        .balign 16
kp_stack:
        .skip   KP_STACK_SIZE
kp_stack_top:

/*
 * The self-check table: which field holds which reference. Each entry has
 * the field and the target as offsets from the entry word itself (so the
 * table needs no relocation of its own), the kind and the addend.
 */
        .macro  kp_ref kind, field, target, addend=0
        .long   \field - .
        .long   \target - . + 4
        .long   \kind
        .long   \addend
        .endm

        .section .rodata
        .balign 16
        .globl  kp_ref_table, kp_ref_table_end
kp_ref_table:
        kp_ref  KP_REF_64, rodata_ref64, kp_target_data
        kp_ref  KP_REF_64, rodata_ref64_bss, kp_target_bss, 0x20
        kp_ref  KP_REF_64, data_ref64_text, kp_target_text
        kp_ref  KP_REF_64, data_ref64_rodata, kp_target_rodata, 5
        kp_ref  KP_REF_64, data_ref64_self, data_ref64_self
        kp_ref  KP_REF_64, data_ref64_end, _end
        kp_ref  KP_REF_64, kp_text_ref64 + 2, kp_target_data
        kp_ref  KP_REF_64, kp_text_field, _text
        kp_ref  KP_REF_32, rodata_ref32, kp_target_text
        kp_ref  KP_REF_32, data_ref32_data, kp_target_data, 8
        kp_ref  KP_REF_32, data_ref32_bss, kp_target_bss
        kp_ref  KP_REF_32, kp_text_ref32 + 3, kp_target_rodata, 0x10
        kp_ref  KP_REF_INVERSE, rodata_inverse, kp_target_rodata
        kp_ref  KP_REF_INVERSE, data_inverse, kp_target_data
        kp_ref  KP_REF_INVERSE, data_inverse_far, data_ref64_end, 0x100
        kp_ref  KP_REF_INVERSE, kp_text_inverse + 3, kp_text_inverse_end
        kp_ref  KP_REF_ABSOLUTE, kp_anchor_field, kp_target_text
kp_ref_table_end:

/*
 * A target in the zero-initialised data.
 */
        .bss
        .balign 64
        .globl  kp_target_bss
kp_target_bss:
        .skip   64
