/*
 * The 32-bit boot-protocol entry, startup_32, at the start of the image's
 * 32-bit part, and the processor check it shares with the EFI stub's
 * ".compat" entry.
 *
 * startup_32 is entered in 32-bit protected mode with flat segments, paging
 * off and ESI = a boot parameter page. It loads the image's own GDT, checks
 * the processor, builds page tables that identity-map the first 4 GiB with
 * 2 MiB pages, enables long mode and far-returns into 64-bit code:
 * startup_64 when firmware_is_64bit is set (the boot-protocol road), or
 * mixed_mode_resume_64 when the EFI stub's 32-bit entries cleared it (32-bit
 * UEFI firmware). Everything is position-independent: distances from the
 * runtime address L of startup_32.
 *
 * Where the tables go: on the boot-protocol road at the relocation base
 * E = max(align_up(L, load_alignment), 16 MiB) + decompression_footprint
 * - span, the place of the image's page-table area in the copy that the
 * 64-bit entry makes; on the EFI stub's road nothing is copied, and the
 * tables go into the image's own page-table area whatever L is (the formula
 * would put them outside the image for an image below 16 MiB).
 *
 * startup_64 is still a placeholder here (it masks interrupts and halts),
 * VORIX_ENTRY64_DISTANCE after startup_32.
 */
#include "vorix/boot/boot-params.h"
#include "vorix/boot/image-layout.h"

#define BOOT_CODE32_SELECTOR 0x08
#define BOOT_CODE64_SELECTOR 0x10
#define BOOT_DATA_SELECTOR 0x18
#define BOOT_TSS_SELECTOR 0x20

/* The word of the boot parameter page that takes the return address of the
   call that finds L. */
#define ENTRY_SCRATCH_END 0x1e8

#define MIN_RELOCATION_BASE 0x1000000
#define IDENTITY_TABLE_BYTES 0x6000
#define PAGE_FLAGS_TABLE 0x7       /* present, writable, user */
#define PAGE_FLAGS_2M 0x183        /* present, writable, 2 MiB page, global */
#define CR4_PAE 0x20
#define CR0_LONG_MODE_ON 0x80050033 /* PE, MP, ET, NE, WP, AM, PG */
#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8
#define BOOT_STACK_SIZE 0x4000

.macro halt_forever
	cli
1:	hlt
	jmp 1b
.endm

	.section .head.text, "ax"
	.code32
	.globl startup_32
	.type startup_32, @function
startup_32:
	cld
	cli
	/* EBP = L, through a call whose return address lands in the page's
	   entry scratch word. */
	leal	ENTRY_SCRATCH_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - startup_32), %ebp

	/* The GDT's null descriptor doubles as its own pointer. */
	leal	(boot_gdt - startup_32)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$BOOT_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_top - startup_32)(%ebp), %esp
	pushl	$BOOT_CODE32_SELECTOR
	leal	(2f - startup_32)(%ebp), %eax
	pushl	%eax
	lretl
2:
	call	check_required_cpu_features
	testl	%eax, %eax
	jnz	.Lno_long_mode

	/* EBX = the base that the page-table area's distance is added to. */
	movl	%ebp, %ebx
	cmpb	$0, (firmware_is_64bit - startup_32)(%ebp)
	je	3f
	movl	VORIX_HDR_LOAD_ALIGNMENT(%esi), %eax
	decl	%eax
	addl	%eax, %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$MIN_RELOCATION_BASE, %ebx
	jae	4f
	movl	$MIN_RELOCATION_BASE, %ebx
4:	addl	VORIX_HDR_DECOMPRESSION_FOOTPRINT(%esi), %ebx
	leal	(_end - startup_32)(%ebp), %eax
	subl	%ebp, %eax
	subl	%eax, %ebx
3:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* The identity map of [0, 4 GiB): one top-level entry, four 1 GiB
	   entries, 2048 entries of 2 MiB. */
	leal	(page_table_area - startup_32)(%ebx), %edx
	movl	%edx, %edi
	xorl	%eax, %eax
	movl	$(IDENTITY_TABLE_BYTES / 4), %ecx
	rep stosl
	leal	(0x1000 + PAGE_FLAGS_TABLE)(%edx), %eax
	movl	%eax, 0(%edx)
	leal	0x1000(%edx), %edi
	leal	(0x2000 + PAGE_FLAGS_TABLE)(%edx), %eax
	movl	$4, %ecx
5:	movl	%eax, (%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	5b
	leal	0x2000(%edx), %edi
	movl	$PAGE_FLAGS_2M, %eax
	movl	$2048, %ecx
6:	movl	%eax, (%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	6b
	movl	%edx, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$BOOT_TSS_SELECTOR, %eax
	ltr	%ax

	leal	(startup_64 - startup_32)(%ebp), %eax
	cmpb	$0, (firmware_is_64bit - startup_32)(%ebp)
	jne	7f
	leal	(mixed_mode_resume_64 - startup_32)(%ebp), %eax
7:	pushl	$BOOT_CODE64_SELECTOR
	pushl	%eax
	movl	$CR0_LONG_MODE_ON, %eax
	movl	%eax, %cr0
	lretl

.Lno_long_mode:
	halt_forever
	.size startup_32, . - startup_32

	.org VORIX_ENTRY64_DISTANCE
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	halt_forever
	.size startup_64, . - startup_64

	/*
	 * check_required_cpu_features() -> EAX 0 when the processor can run
	 * the kernel, 1 when not. 32-bit, cdecl (EBX, ESI, EDI and EBP kept),
	 * EFLAGS preserved. On Intel processors of family 6 model 0xd and
	 * later it turns execute-disable back on when the firmware turned it
	 * off (IA32_MISC_ENABLE bit 34).
	 */
	.text
	.code32
	.globl check_required_cpu_features
	.type check_required_cpu_features, @function
check_required_cpu_features:
	pushfl
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	$0
	popfl
	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_fails
	cmpl	$0x756e6547, %ebx	/* "Genu" */
	jne	.Lcpu_common
	cmpl	$0x49656e69, %edx	/* "ineI" */
	jne	.Lcpu_common
	cmpl	$0x6c65746e, %ecx	/* "ntel" */
	jne	.Lcpu_common
	movl	$1, %eax
	cpuid
	movl	%eax, %esi
	andl	$0x0ff00f00, %esi
	shrl	$8, %esi		/* family */
	movl	%eax, %edi
	andl	$0x000f00f0, %edi
	shrl	$4, %edi		/* model */
	cmpl	$6, %esi
	ja	.Lcpu_misc_enable
	jb	.Lcpu_common
	cmpl	$0xd, %edi
	jb	.Lcpu_common
.Lcpu_misc_enable:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx		/* bit 34: execute-disable off */
	jnc	.Lcpu_common
	wrmsr
.Lcpu_common:
	movl	$1, %eax
	cpuid
	andl	$0x07008169, %edx
	cmpl	$0x07008169, %edx
	jne	.Lcpu_fails
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_fails
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lcpu_fails
	xorl	%eax, %eax
	jmp	.Lcpu_done
.Lcpu_fails:
	movl	$1, %eax
.Lcpu_done:
	popl	%edi
	popl	%esi
	popl	%ebx
	popfl
	ret
	.size check_required_cpu_features, . - check_required_cpu_features

	/* The image's GDT (selectors above). The null descriptor's bytes 2-5
	   take the table's runtime address at the 32-bit entry, so that it
	   serves as its own pointer (limit 0x2f). The TSS descriptor is
	   written busy by LTR, hence writable data. */
	.data
	.balign 16
	.globl boot_gdt
	.type boot_gdt, @object
boot_gdt:
	.word	0x2f
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff
	.quad	0x00af9a000000ffff
	.quad	0x00cf92000000ffff
	.quad	0x0080890000000000
	.quad	0
	.size boot_gdt, . - boot_gdt

	.section .bss.boot_stack, "aw", @nobits
	.balign 16
boot_stack:
	.skip	BOOT_STACK_SIZE
boot_stack_top:
