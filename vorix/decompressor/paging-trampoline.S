/*
 * paging_level_trampoline: toggles between 4- and 5-level paging, which
 * can only happen with paging off, so in 32-bit code below 4 GiB. Both
 * boot roads copy this blob to identity-mapped memory below 4 GiB, add the
 * copy's base to the u32 at trampoline_jump_fixup_offset and call it in
 * 64-bit mode with RDI = the new top-level table (below 4 GiB). The
 * descriptor table in force must have a 32-bit code segment at selector 8
 * and a 64-bit one at 0x10. The 32-bit part touches no stack, so the stack
 * may lie anywhere; its high half is put back afterwards.
 *
 * The layout is fixed (the .org lines stop the build when it drifts): the
 * return part at 0x1d, the 32-bit part at 0x2f, the far jump at 0x5f with
 * its 32-bit target at 0x60 and selector at 0x64; 0x66 bytes in all.
 */
	.section .rodata.paging_level_trampoline, "a"
	.balign 16
	.globl paging_level_trampoline
	.hidden paging_level_trampoline
	.type paging_level_trampoline, @object
paging_level_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	movq	%rsp, %rbx
	shrq	$32, %rbx		/* the stack's high half */
	pushq	$8			/* 32-bit code */
	leaq	trampoline_32bit(%rip), %rax
	pushq	%rax
	lretq

	.org paging_level_trampoline + 0x1d
trampoline_return:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.org paging_level_trampoline + 0x2f
	.code32
trampoline_32bit:
	movl	%cr0, %eax
	btrl	$31, %eax		/* paging off: long mode pauses */
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx	/* EFER */
	rdmsr
	btsl	$8, %eax		/* LME */
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$12, %eax		/* LA57 */
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax		/* paging on: long mode again */
	movl	%eax, %cr0

	.org paging_level_trampoline + 0x5f
	/* ljmpl $0x10, $(copy base + 0x1d): the base is added by the caller */
	.byte	0xea
trampoline_jump_target:
	.long	trampoline_return - paging_level_trampoline
	.word	0x10
	.org paging_level_trampoline + 0x66
	.size paging_level_trampoline, . - paging_level_trampoline

	.globl trampoline_jump_fixup_offset
	.hidden trampoline_jump_fixup_offset
	.type trampoline_jump_fixup_offset, @object
trampoline_jump_fixup_offset:
	.word	trampoline_jump_target - paging_level_trampoline
	.size trampoline_jump_fixup_offset, 2
	/* The legacy road copies 0xa0 bytes from the blob's start. */
	.fill	0xa0 - (. - paging_level_trampoline), 1, 0

	/* No executable stack is asked for where this object is linked into a host program. */
	.section .note.GNU-stack, "", @progbits
