/*
 * The handover entries, for loaders that build the boot parameter page
 * themselves. The setup header's handover_entry_offset names the 32-bit
 * one; the 64-bit one lies VORIX_ENTRY64_DISTANCE after it, so both sit in
 * this one section.
 */
#include "vorix/boot/image-layout.h"

	.section .text.efi_handover_entries, "ax"

	/* PLACEHOLDER until the mixed-mode entries are built: masks
	   interrupts and halts for good. */
	.code32
	.globl handover_entry_32
	.type handover_entry_32, @function
handover_entry_32:
	cli
1:	hlt
	jmp 1b
	.size handover_entry_32, . - handover_entry_32

	/*
	 * handover_entry_64 (image handle, system table, boot parameter page)
	 * in RDI, RSI, RDX (System V). The loader did not necessarily load
	 * this image through the firmware, so its zero-initialised data is
	 * cleared here, before any C++ code runs; then the main flow takes the
	 * three arguments unchanged (a jump: it never returns).
	 */
	.org VORIX_ENTRY64_DISTANCE
	.code64
	.globl handover_entry_64
	.type handover_entry_64, @function
handover_entry_64:
	movq	%rdi, %r8
	movq	%rdx, %r9
	leaq	__bss_start(%rip), %rdi
	leaq	__bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	cld
	rep stosb
	movq	%r8, %rdi
	movq	%r9, %rdx
	jmp	efi_stub_entry
	.size handover_entry_64, . - handover_entry_64
