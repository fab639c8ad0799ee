/*
 * call_32bit_firmware: one call of a 32-bit firmware function from the
 * stub's 64-bit code, on 32-bit UEFI firmware (mixed mode).
 *
 *   uint32_t call_32bit_firmware(uint32_t function, uint64_t a0, ..., a7)
 *
 * System V convention: function in EDI, a0-a4 in RSI, RDX, RCX, R8, R9,
 * a5-a7 on the stack. The firmware function gets the low halves of a0-a7
 * as eight 32-bit stack arguments (its cdecl convention) and runs in
 * 32-bit protected mode without paging, on the firmware's own descriptor
 * tables, with the firmware's data selector in every segment register.
 *
 * Leaving long mode through legacy protected mode leaves R8-R15 and the
 * upper halves of every register undefined when long mode comes back, so
 * every register the 64-bit side relies on across a call (RBX, RBP and
 * R12-R15, with the segment registers) is kept in memory and restored
 * from there; the 32-bit side keeps what it needs in the registers that
 * the firmware's convention preserves (EBX, EBP, EDI) or in the argument
 * area above the eight argument words. The direction flag comes back
 * clear. The image touches no x87 or vector state (its build checks that),
 * so no control word or MXCSR is anything it relies on. The stack is the
 * firmware's own (below 4 GiB); the argument area is 16-byte aligned at the
 * call, and the stack pointer comes back exactly as it was.
 *
 * Interrupts stay masked in the stub's environment: the firmware's IDT is
 * loaded before the call and the stub's only after interrupts are masked
 * again.
 */

/* The stub's 64-bit code segment (its GDT is the 32-bit entry's). */
#define STUB_CODE64_SELECTOR 0x10

/* The argument area below the saved registers. */
#define AREA_ARGS 0        /* eight 32-bit argument words */
#define AREA_STUB_GDT 32   /* 10-byte descriptor (sgdt in 64-bit mode) */
#define AREA_STUB_CR3 44   /* the stub's page tables (below 4 GiB) */
#define AREA_STUB_IDT 48   /* 10-byte descriptor */
#define AREA_FUNCTION 60   /* the function's 32-bit address */
#define AREA_SIZE 64

/* Offsets in mixed_mode_saved_state (efi-entries.S). */
#define SAVED_GDT 0
#define SAVED_IDT 10
#define SAVED_CODE_SELECTOR 20
#define SAVED_DATA_SELECTOR 22

#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8
#define CR0_PG 0x80000000
#define CR4_PAE 0x20

	.text
	.code64
	.globl call_32bit_firmware
	.type call_32bit_firmware, @function
call_32bit_firmware:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%ds, %eax
	pushq	%rax
	movl	%es, %eax
	pushq	%rax
	movl	%ss, %eax
	pushq	%rax
	/* RBX: the frame of saved registers. Above it: the return address
	   at 72, then a5, a6, a7. */
	movq	%rsp, %rbx
	andq	$-16, %rsp
	subq	$AREA_SIZE, %rsp
	movl	%esi, AREA_ARGS + 0(%rsp)
	movl	%edx, AREA_ARGS + 4(%rsp)
	movl	%ecx, AREA_ARGS + 8(%rsp)
	movl	%r8d, AREA_ARGS + 12(%rsp)
	movl	%r9d, AREA_ARGS + 16(%rsp)
	movl	80(%rbx), %eax
	movl	%eax, AREA_ARGS + 20(%rsp)
	movl	88(%rbx), %eax
	movl	%eax, AREA_ARGS + 24(%rsp)
	movl	96(%rbx), %eax
	movl	%eax, AREA_ARGS + 28(%rsp)
	movl	%edi, AREA_FUNCTION(%rsp)
	sgdt	AREA_STUB_GDT(%rsp)
	sidt	AREA_STUB_IDT(%rsp)
	movq	%cr3, %rax
	movl	%eax, AREA_STUB_CR3(%rsp)

	/* EBP: where the 32-bit part returns to, in 64-bit mode. */
	leaq	.Lback_in_long_mode(%rip), %rbp

	leaq	mixed_mode_saved_state(%rip), %rax
	movzwl	SAVED_DATA_SELECTOR(%rax), %edx
	movzwl	SAVED_CODE_SELECTOR(%rax), %ecx
	lidt	SAVED_IDT(%rax)
	lgdt	SAVED_GDT(%rax)
	leaq	.Lcompat_mode(%rip), %rax
	pushq	%rcx
	pushq	%rax
	lretq

	.code32
.Lcompat_mode:
	/* Compatibility mode on the firmware's code segment. */
	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	%edx, %ss
	/* Flush the TLB, then leave long mode: paging off first, then
	   EFER.LME off. */
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	/* Legacy protected mode, as the firmware runs. EBX, EBP and EDI
	   survive the call (the firmware's convention preserves them). */
	cld
	call	*AREA_FUNCTION(%esp)
	movl	%eax, %edi
	cli

	/* Back to the stub's tables and into long mode. */
	lidt	AREA_STUB_IDT(%esp)
	lgdt	AREA_STUB_GDT(%esp)
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	AREA_STUB_CR3(%esp), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	%cr0, %eax
	orl	$CR0_PG, %eax
	movl	%eax, %cr0
	pushl	$STUB_CODE64_SELECTOR
	pushl	%ebp
	lretl

	.code64
.Lback_in_long_mode:
	/* EBX still names the saved registers; only its low half is trusted
	   (the frame lies below 4 GiB). */
	movl	%ebx, %esp
	movl	%edi, %eax
	popq	%rcx
	movl	%ecx, %ss
	popq	%rcx
	movl	%ecx, %es
	popq	%rcx
	movl	%ecx, %ds
	xorl	%ecx, %ecx
	movl	%ecx, %fs
	movl	%ecx, %gs
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	cld
	ret
	.size call_32bit_firmware, . - call_32bit_firmware
