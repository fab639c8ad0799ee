/*
 * Entry stubs of the boot exception handlers (boot-exceptions.h). Each one
 * saves the general registers in the order of boot_exception_frame (rdi
 * pushed first, r15 last, so r15 lies lowest), calls its handler with the
 * frame's address and the error code word, restores the registers, drops
 * the error code and returns from the interrupt. The handler may change the
 * saved registers and rip; they are what the interrupted code gets back.
 */

.macro boot_exception_stub name, handler, push_error_code
	.section .text.\name, "ax"
	.code64
	.globl \name
	.hidden \name
	.type \name, @function
\name:
	.if \push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi		/* the frame */
	movq	15*8(%rsp), %rsi	/* its error code */
	movq	%rsp, %rbx		/* kept across the call */
	andq	$-16, %rsp		/* the ABI's call alignment */
	cld
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp		/* the error code */
	iretq
	.size \name, . - \name
.endm

boot_exception_stub boot_page_fault_stub, _ZN5vorix22handle_boot_page_faultEPNS_20boot_exception_frameEm, 0
boot_exception_stub nmi_entry_stub, _ZN5vorix17count_ignored_nmiEPNS_20boot_exception_frameEm, 1
boot_exception_stub boot_vc_stub_without_ghcb, _ZN5vorix22handle_vc_without_ghcbEPNS_20boot_exception_frameEm, 0
boot_exception_stub boot_vc_stub_with_ghcb, _ZN5vorix19handle_vc_with_ghcbEPNS_20boot_exception_frameEm, 0
