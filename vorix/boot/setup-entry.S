/*
 * The 16-bit setup code's entry and the pieces the processor demands in
 * assembly: the BIOS interrupt call with every register, the halt, the far
 * call of a loader's hook, and the switch to protected mode into the
 * image's 32-bit entry.
 *
 * The C++ side is built with -mregparm=3: the first three arguments come
 * in EAX, EDX and ECX.
 *
 * A loader jumps to (S + 0x20):0000, the header's jump, which lands here
 * with CS = S + 0x20 and DS = S. C++ code is compiled for real mode with
 * 32-bit registers and 32-bit near calls.
 */
#include "vorix/boot/boot-params.h"

#define SETUP_SIGNATURE 0x5a5aaa55
#define PM_CODE_SELECTOR 0x10
#define PM_DATA_SELECTOR 0x18
#define PM_TSS_SELECTOR 0x20

	.code16
	.section .setup.entry, "ax"
	.globl rm_setup_entry
	.type rm_setup_entry, @function
rm_setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* The stack: the loader's when SS = DS, else behind the heap. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	je	2f
	movw	$__rm_zero_end, %dx
	testb	$VORIX_LOAD_FLAG_HEAP_USABLE, VORIX_HDR_LOAD_FLAGS
	jz	1f
	movw	VORIX_HDR_HEAP_END_OFFSET, %dx
1:	addw	$0x400, %dx
	jnc	1f
	xorw	%dx, %dx		/* past 64 KiB */
1:	andw	$~3, %dx
	jnz	1f
	movw	$0xfffc, %dx
1:	movw	%ax, %ss
	movzwl	%dx, %esp
	jmp	3f
2:	movzwl	%sp, %esp
3:	sti

	/* CS = S from here on. */
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$SETUP_SIGNATURE, rm_setup_signature
	jne	no_setup_signature

	movw	$__rm_zero_start, %di
	movw	$__rm_zero_end, %cx
	subw	%di, %cx
	xorb	%al, %al
	rep	stosb

	calll	rm_setup_main
	jmp	rm_halt

	/* The loader loaded too few sectors: say so through the BIOS alone. */
no_setup_signature:
	movw	$no_signature_message, %si
1:	lodsb
	testb	%al, %al
	jz	rm_halt
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	1b
	.size rm_setup_entry, . - rm_setup_entry

	/* With the code, not the data: the data lies in the sectors that a
	   loader that loaded too few did not load. */
no_signature_message:
	.ascii	"\007No setup signature found...\r\n\0"

	.text
/* void rm_bios_interrupt(uint8_t vector, const rm_register_block *in,
   rm_register_block *out) */
	.globl rm_bios_interrupt
	.type rm_bios_interrupt, @function
rm_bios_interrupt:
	movb	%al, 1f + 1		/* the vector into the INT instruction */
	jmp	0f			/* so that the patched byte is fetched */
0:	pushal				/* out stays in the saved ECX */
	pushfl
	pushw	%fs
	pushw	%gs
	movl	%edx, %esi
	subw	$44, %sp
	movw	%sp, %di
	movw	$11, %cx
	rep	movsl			/* the block onto the stack */
	popal				/* EDI ESI EBP (ESP) EBX EDX ECX EAX */
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
1:	int	$0x00
	jmp	2f
2:	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	cld
	movzwl	%sp, %esp
	movl	76(%esp), %edi		/* out: the saved ECX behind the 44 bytes just pushed */
	testl	%edi, %edi
	jz	3f
	movw	%sp, %si
	movw	$11, %cx
	rep	movsl
3:	addw	$44, %sp
	popw	%gs
	popw	%fs
	popfl
	popal
	retl
	.size rm_bios_interrupt, . - rm_bios_interrupt

	.globl rm_halt
	.type rm_halt, @function
rm_halt:
1:	hlt
	jmp	1b
	.size rm_halt, . - rm_halt

/* void rm_call_far(uint32_t seg_off): the loader's 16:16 routine. */
	.globl rm_call_far
	.type rm_call_far, @function
rm_call_far:
	movl	%eax, far_target
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	lcallw	*far_target
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	cld
	retl
	.size rm_call_far, . - rm_call_far

/* void rm_load_descriptor_tables(uint32_t segment_base) */
	.globl rm_load_descriptor_tables
	.type rm_load_descriptor_tables, @function
rm_load_descriptor_tables:
	addl	$rm_pm_gdt, %eax
	movl	%eax, rm_pm_gdt_pointer + 2
	lidtl	rm_null_idt
	lgdtl	rm_pm_gdt_pointer
	retl
	.size rm_load_descriptor_tables, . - rm_load_descriptor_tables

/* void rm_switch_to_pm(uint32_t entry, uint32_t page_linear) */
	.globl rm_switch_to_pm
	.type rm_switch_to_pm, @function
rm_switch_to_pm:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f		/* the jump's offset becomes linear */
	jmp	1f			/* so that the patched bytes are fetched */
1:	movw	$PM_DATA_SELECTOR, %cx
	movw	$PM_TSS_SELECTOR, %di
	movl	%cr0, %edx
	orb	$1, %dl			/* PE */
	movl	%edx, %cr0
	.byte	0x66, 0xea		/* ljmpl $PM_CODE_SELECTOR, $pm32_handoff */
2:	.long	pm32_handoff
	.word	PM_CODE_SELECTOR
	.size rm_switch_to_pm, . - rm_switch_to_pm

	/* 32-bit code: flat segments, the stack made linear, then the entry
	   with ESI = page and EAX = the entry's own address. */
	.code32
	.type pm32_handoff, @function
pm32_handoff:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.size pm32_handoff, . - pm32_handoff
	.code16

	.section .rodata
	.balign 8
rm_pm_gdt:
	.quad	0			/* 0x00 */
	.quad	0			/* 0x08 */
	.quad	0x00cf9b000000ffff	/* 0x10: 32-bit code, base 0, 4 GiB */
	.quad	0x00cf93000000ffff	/* 0x18: data, base 0, 4 GiB */
	.quad	0x0000890010000067	/* 0x20: TSS, base 0x1000, limit 0x67 */
rm_pm_gdt_end:

	.data
	.balign 4
far_target:
	.long	0
rm_null_idt:
	.word	0
	.long	0
	.balign 4
	.word	0
rm_pm_gdt_pointer:
	.word	rm_pm_gdt_end - rm_pm_gdt - 1
	.long	0

	/* Last in the loaded bytes: the loader loaded them all. */
	.section .setup.signature, "a"
	.globl rm_setup_signature
rm_setup_signature:
	.long	SETUP_SIGNATURE
