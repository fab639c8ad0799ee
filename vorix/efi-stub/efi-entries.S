/*
 * The EFI stub's entries in assembly:
 *
 *   handover_entry_32 / handover_entry_64   for loaders that build the boot
 *       parameter page themselves; the setup header's handover_entry_offset
 *       names the 32-bit one, and the 64-bit one lies VORIX_ENTRY64_DISTANCE
 *       after it, so both sit in one section;
 *   compat_entry_32    the 32-bit entry that the ".compat" record names, for
 *       32-bit UEFI firmware;
 *   mixed_mode_common_32 / mixed_mode_resume_64   the way from either 32-bit
 *       entry into long mode and back into the stub's 64-bit code.
 *
 * On 32-bit firmware (mixed mode) the common path keeps the firmware's
 * descriptor tables, selectors and stack pointer for the call thunk
 * (firmware-thunk.S), clears firmware_is_64bit and hands the processor to
 * the 32-bit boot-protocol entry (startup_32) with a scratch page; that code
 * builds the identity map of the first 4 GiB, enters long mode and, seeing
 * the flag clear, comes back into mixed_mode_resume_64, which continues on
 * the firmware's stack in the PE entry or, for the handover road, in
 * efi_stub_entry.
 *
 * The 32-bit code is position-independent: it finds its runtime address
 * with a call and reaches everything else by its distance from there.
 */
#include "vorix/boot/boot-params.h"
#include "vorix/boot/image-layout.h"

/* mixed_mode_saved_state: the firmware's environment, written once by the
   common path and read by every thunk call. The two descriptors are 10-byte
   slots whose base's upper four bytes stay zero, so that the 64-bit thunk
   can load them as they are. */
#define SAVED_GDT 0
#define SAVED_IDT 10
#define SAVED_CODE_SELECTOR 20
#define SAVED_DATA_SELECTOR 22
#define SAVED_STACK_POINTER 24
#define SAVED_IMAGE_HANDLE 28
#define SAVED_SYSTEM_TABLE 32
#define SAVED_HANDED_OVER_PAGE 36
#define SAVED_STATE_SIZE 40

#define EFI_UNSUPPORTED_32 0x80000003
#define SCRATCH_PAGE_SIZE 0x1000
#define SCRATCH_LOAD_ALIGNMENT 0x1000
#define CR0_PG 0x80000000

	.data
	.balign 8
	.globl mixed_mode_saved_state
	.type mixed_mode_saved_state, @object
mixed_mode_saved_state:
	.fill SAVED_STATE_SIZE, 1, 0
	.size mixed_mode_saved_state, . - mixed_mode_saved_state

	.section .text.efi_handover_entries, "ax"

	/*
	 * handover_entry_32 (image handle, system table, boot parameter page)
	 * on the stack behind a return address that is never used: this entry
	 * does not return to its caller. The loader did not necessarily load
	 * this image through the firmware, so the zero-initialised data is
	 * cleared first.
	 */
	.code32
	.globl handover_entry_32
	.type handover_entry_32, @function
handover_entry_32:
	cli
	cld
	call	1f
1:	popl	%edx
	leal	(__bss_start - 1b)(%edx), %edi
	leal	(__bss_end - 1b)(%edx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	popl	%eax
	popl	%ecx
	popl	%edx
	popl	%edi
	/* The stack pointer kept is the one at the handle, as the loader
	   left it but for the return address. */
	subl	$12, %esp
	jmp	mixed_mode_common_32
	.size handover_entry_32, . - handover_entry_32

	/*
	 * handover_entry_64 (image handle, system table, boot parameter page)
	 * in RDI, RSI, RDX (System V). The zero-initialised data is cleared
	 * here, before any C++ code runs; then the main flow takes the three
	 * arguments unchanged (a jump: it never returns).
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

	.section .text.efi_entries, "ax"

	/*
	 * compat_entry_32 (image handle, system table): cdecl, as 32-bit
	 * firmware calls an image's entry. A processor that cannot run the
	 * kernel gets EFI_UNSUPPORTED back with nothing changed; otherwise
	 * this entry never returns.
	 */
	.code32
	.globl compat_entry_32
	.type compat_entry_32, @function
compat_entry_32:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	check_required_cpu_features
	testl	%eax, %eax
	jnz	1f
	movl	8(%ebp), %ecx
	movl	12(%ebp), %edx
	xorl	%edi, %edi
	jmp	mixed_mode_common_32
1:	movl	$EFI_UNSUPPORTED_32, %eax
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size compat_entry_32, . - compat_entry_32

	/*
	 * mixed_mode_common_32: ECX = image handle, EDX = system table,
	 * EDI = the handed-over boot parameter page or 0, ESP = the firmware's
	 * stack, which the stub keeps using (mixed_mode_resume_64).
	 */
	.type mixed_mode_common_32, @function
mixed_mode_common_32:
	cli
	call	1f
1:	popl	%ebx
	leal	(mixed_mode_saved_state - 1b)(%ebx), %ebp
	sgdtl	SAVED_GDT(%ebp)
	sidtl	SAVED_IDT(%ebp)
	movw	%cs, SAVED_CODE_SELECTOR(%ebp)
	movw	%ds, SAVED_DATA_SELECTOR(%ebp)
	movl	%esp, SAVED_STACK_POINTER(%ebp)
	movl	%ecx, SAVED_IMAGE_HANDLE(%ebp)
	movl	%edx, SAVED_SYSTEM_TABLE(%ebp)
	movl	%edi, SAVED_HANDED_OVER_PAGE(%ebp)
	movb	$0, (firmware_is_64bit - 1b)(%ebx)

	/* The scratch page for the 32-bit entry: only the load alignment and
	   the footprint, the image's own span from its 32-bit part to its
	   end, so that the entry's tables land in the image's page-table
	   area and nothing is moved. */
	subl	$SCRATCH_PAGE_SIZE, %esp
	movl	%esp, %esi
	movl	$SCRATCH_LOAD_ALIGNMENT, VORIX_HDR_LOAD_ALIGNMENT(%esi)
	leal	(_end - 1b)(%ebx), %eax
	leal	(startup_32 - 1b)(%ebx), %ecx
	subl	%ecx, %eax
	movl	%eax, VORIX_HDR_DECOMPRESSION_FOOTPRINT(%esi)

	/* 32-bit firmware may run with paging on; the entry expects it off
	   (the firmware's mappings are the identity). */
	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0
	jmp	startup_32
	.size mixed_mode_common_32, . - mixed_mode_common_32

	/*
	 * mixed_mode_resume_64: far-returned to by startup_32 in long mode on
	 * the stub's GDT and identity map. Goes on on the firmware's stack,
	 * 16-byte aligned, as a called function would find it: in the PE entry
	 * (UEFI x64 convention: its return slot and 32 bytes of shadow space)
	 * or, with a handed-over page, in efi_stub_entry (System V). Neither
	 * returns; their return slot holds 0.
	 */
	.code64
	.globl mixed_mode_resume_64
	.type mixed_mode_resume_64, @function
mixed_mode_resume_64:
	leaq	mixed_mode_saved_state(%rip), %rax
	movl	SAVED_STACK_POINTER(%rax), %esp
	andq	$-16, %rsp
	movl	SAVED_IMAGE_HANDLE(%rax), %ecx
	movl	SAVED_SYSTEM_TABLE(%rax), %edx
	movl	SAVED_HANDED_OVER_PAGE(%rax), %r8d
	testl	%r8d, %r8d
	jz	1f
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	movq	%r8, %rdx
	pushq	$0
	jmp	efi_stub_entry
1:	subq	$0x20, %rsp
	pushq	$0
	jmp	pe_image_entry
	.size mixed_mode_resume_64, . - mixed_mode_resume_64
