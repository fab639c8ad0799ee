/*
 * The boot-protocol entries (startup_32, startup_64 VORIX_ENTRY64_DISTANCE
 * after it) and the code that runs in the relocated copy of the image. They
 * take the processor from the state a boot-protocol loader leaves it in to
 * the legacy driver, and from there into the kernel proper.
 *
 * Everything is position independent. Offsets from startup_32 (L, the
 * running image's start) that 32-bit code cannot take PC-relative come from
 * the linker script as absolute symbols (vorix_off_*, vorix_relocated_image_size,
 * vorix_copy_size).
 *
 * The boot parameter page travels in ESI/RSI into the entries, in R15
 * through the 64-bit code and in RSI into the kernel proper. Interrupts are
 * masked from the first instruction on; only NMIs and the boot exceptions
 * arrive.
 */
#include "vorix/boot/boot-params.h"

#define KERNEL_MIN_LOAD_ADDRESS 0x1000000
#define SELECTOR_CODE32 0x08
#define SELECTOR_CODE64 0x10
#define SELECTOR_DATA 0x18
#define SELECTOR_TSS 0x20
#define MSR_EFER 0xc0000080
#define EFER_LME 8
#define CR0_LONG_MODE_ON 0x80050033 /* PE, MP, ET, NE, WP, AM, PG */
#define CR4_PAE 0x20
#define CR4_KEPT 0x1060             /* PAE, MCE, LA57 */
#define ENTRY_TABLES_SIZE 0x6000
#define TABLE_FLAGS 0x7             /* present, writable, user */
#define LEAF_FLAGS_2M 0x183         /* present, writable, 2 MiB, global */

	.section .head.text, "ax"
	.code32
	.globl startup_32
	.hidden startup_32
	.type startup_32, @function
	.globl boot_entry_32
	.hidden boot_entry_32
boot_entry_32:
startup_32:
	cld
	cli
	/* A CALL's return address lands in the page's entry_scratch word. */
	leal	(VORIX_BP_ENTRY_SCRATCH + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - startup_32), %ebp		/* EBP = L */

	/* The table's first descriptor (null) serves as its own pointer. */
	leal	vorix_off_boot_gdt(%ebp), %eax
	movw	$0x2f, (%eax)
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	vorix_off_boot_stack_top(%ebp), %esp
	pushl	$SELECTOR_CODE32
	leal	(2f - startup_32)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	load_vc_idt_32

	call	check_required_cpu_features
	testl	%eax, %eax
	jnz	.Lno_long_mode

	/* EBX = E, the relocation base: the tables go into the page-table
	   area of the copy that the 64-bit entry will make. */
	leal	vorix_off_firmware_is_64bit(%ebp), %eax
	cmpb	$0, (%eax)
	jne	3f
	/* The EFI stub on 32-bit firmware: nothing is copied, so the tables
	   go into this image's own area, whatever its address. */
	leal	0xfff(%ebp), %ebx
	andl	$~0xfff, %ebx
	jmp	4f
3:	movl	VORIX_HDR_LOAD_ALIGNMENT(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$KERNEL_MIN_LOAD_ADDRESS, %ebx
	jae	5f
	movl	$KERNEL_MIN_LOAD_ADDRESS, %ebx
5:	addl	VORIX_HDR_DECOMPRESSION_FOOTPRINT(%esi), %ebx
	subl	$vorix_relocated_image_size, %ebx
4:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* EDX = the high half of every entry: the SEV C-bit, if any. */
	call	read_sev_cbit_position
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	6f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	leal	vorix_off_saved_sev_status(%ebp), %eax
	movl	$1, (%eax)
6:
	/* [0, 4 GiB) in 2 MiB pages: a top level, one table of 1 GiB entries,
	   four tables of 2 MiB entries. */
	leal	vorix_off_page_table_area(%ebx), %edi
	xorl	%eax, %eax
	movl	$(ENTRY_TABLES_SIZE / 4), %ecx
	rep stosl

	leal	vorix_off_page_table_area(%ebx), %edi
	leal	(0x1000 + TABLE_FLAGS)(%edi), %eax
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)

	leal	0x1000(%edi), %edi
	leal	(0x1000 + TABLE_FLAGS)(%edi), %eax
	movl	$4, %ecx
7:	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	loop	7b

	leal	(vorix_off_page_table_area + 0x2000)(%ebx), %edi
	movl	$LEAF_FLAGS_2M, %eax
	movl	$2048, %ecx
8:	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	loop	8b

	leal	vorix_off_page_table_area(%ebx), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SELECTOR_TSS, %eax
	ltr	%ax

	call	verify_sev_cbit_32

	/* The 64-bit entry, or the EFI stub's 64-bit continuation when it
	   came here from 32-bit firmware. */
	leal	(startup_64 - startup_32)(%ebp), %eax
	leal	vorix_off_firmware_is_64bit(%ebp), %ecx
	cmpb	$1, (%ecx)
	je	9f
	leal	vorix_off_mixed_mode_resume_64(%ebp), %eax
9:	pushl	$SELECTOR_CODE64
	pushl	%eax
	movl	$CR0_LONG_MODE_ON, %eax
	movl	%eax, %cr0
	lret

	/* No console exists yet: a processor that cannot run the kernel
	   stops here without a word. */
.Lno_long_mode:
	hlt
	jmp	.Lno_long_mode
	.size startup_32, . - startup_32

	.org VORIX_ENTRY64_DISTANCE
	.code64
	.globl startup_64
	.hidden startup_64
	.type startup_64, @function
	.globl boot_entry_64
	.hidden boot_entry_64
boot_entry_64:
startup_64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* R12 = L, RBP = output, RBX = R (where the copy goes). */
	leaq	startup_32(%rip), %r12
	movl	VORIX_HDR_LOAD_ALIGNMENT(%rsi), %eax
	decl	%eax
	leaq	(%r12, %rax), %rbp
	notq	%rax
	andq	%rax, %rbp
	cmpq	$KERNEL_MIN_LOAD_ADDRESS, %rbp
	jae	1f
	movl	$KERNEL_MIN_LOAD_ADDRESS, %ebp
1:	movl	VORIX_HDR_DECOMPRESSION_FOOTPRINT(%rsi), %eax
	leaq	(%rbp, %rax), %rbx
	subq	$vorix_relocated_image_size, %rbx
	leaq	vorix_off_boot_stack_top(%rbx), %rsp

	leaq	boot_gdt_pointer(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SELECTOR_CODE64
	leaq	2f(%rip), %rax
	pushq	%rax
	lretq
2:	movq	%rsi, %r15

	call	_ZN5vorix18install_stage1_idtEv
	movq	%r15, %rdi
	call	_ZN5vorix15setup_sev_guestEPNS_19boot_parameter_pageE

	movq	%cr4, %rax
	andl	$CR4_KEPT, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	vorix_off_spare_top_table(%rbx), %rsi
	call	_ZN5vorix20switch_paging_levelsEPNS_19boot_parameter_pageEPv

	pushq	$0
	popfq

	/* The copy never lies below the source and may overlap it: from the
	   last quadword down. */
	leaq	(vorix_copy_size - 8)(%r12), %rsi
	leaq	(vorix_copy_size - 8)(%rbx), %rdi
	movl	$vorix_copy_size, %ecx
	shrl	$3, %ecx
	std
	rep movsq
	cld

	leaq	vorix_off_boot_gdt(%rbx), %rax
	movq	%rax, (vorix_off_boot_gdt_pointer + 2)(%rbx)
	lgdt	vorix_off_boot_gdt_pointer(%rbx)

	leaq	vorix_off_run_relocated_image(%rbx), %rax
	jmp	*%rax
	.size startup_64, . - startup_64

	/*
	 * In the copy: RBP = output, R15 = the page. The zero-initialised data
	 * (the stack included: nothing on it is live) is cleared; the page
	 * tables behind it are not, the entry code's are in use.
	 *
	 * This code lies behind the payload, in .text: the kernel proper is
	 * unpacked from the bottom of the area upwards and overwrites the
	 * copy's entry code and payload as it goes, never what follows the
	 * payload. The legacy driver returns here.
	 */
	.section .text.run_relocated_image, "ax"
	.code64
	.globl run_relocated_image
	.hidden run_relocated_image
	.type run_relocated_image, @function
run_relocated_image:
	leaq	__bss_start(%rip), %rdi
	leaq	__bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb

	call	_ZN5vorix18install_stage2_idtEv
	movq	%r15, %rdi
	call	_ZN5vorix18init_identity_mapsEPNS_19boot_parameter_pageE
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	_ZN5vorix16legacy_boot_mainEPNS_19boot_parameter_pageEPh
	movq	%r15, %rsi
	jmp	*%rax
	.size run_relocated_image, . - run_relocated_image

/*
 * check_required_cpu_features: EAX = 0 when the processor can run the
 * kernel (FPU, PSE, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 and long mode),
 * else 1. 32-bit code; keeps EFLAGS and every other register. On Intel
 * processors from family 6 model 13 on, a firmware's execute-disable
 * switch-off is undone first.
 */
#define VENDOR_AMD_EBX 0x68747541   /* "Auth" */
#define VENDOR_AMD_EDX 0x69746e65   /* "enti" */
#define VENDOR_AMD_ECX 0x444d4163   /* "cAMD" */
#define VENDOR_INTEL_EBX 0x756e6547 /* "Genu" */
#define VENDOR_INTEL_EDX 0x49656e69 /* "ineI" */
#define VENDOR_INTEL_ECX 0x6c65746e /* "ntel" */
#define REQUIRED_LEAF1_EDX 0x07008169
#define MSR_MISC_ENABLE 0x1a0

	.section .text.check_required_cpu_features, "ax"
	.code32
	.globl check_required_cpu_features
	.hidden check_required_cpu_features
	.type check_required_cpu_features, @function
check_required_cpu_features:
	pushfl
	pushl	$0
	popfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_fail
	cmpl	$VENDOR_AMD_EBX, %ebx
	jne	1f
	cmpl	$VENDOR_AMD_EDX, %edx
	jne	1f
	cmpl	$VENDOR_AMD_ECX, %ecx
	je	.Lcpu_common
1:	cmpl	$VENDOR_INTEL_EBX, %ebx
	jne	.Lcpu_common
	cmpl	$VENDOR_INTEL_EDX, %edx
	jne	.Lcpu_common
	cmpl	$VENDOR_INTEL_ECX, %ecx
	jne	.Lcpu_common

	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %eax
	shrl	$8, %eax			/* family */
	andl	$0x000f00f0, %ebx
	shrl	$4, %ebx			/* model */
	cmpl	$6, %eax
	ja	2f
	jb	.Lcpu_common
	cmpl	$0xd, %ebx
	jb	.Lcpu_common
2:	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34: execute-disable off */
	jnc	.Lcpu_common
	wrmsr

.Lcpu_common:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_LEAF1_EDX, %edx
	cmpl	$REQUIRED_LEAF1_EDX, %edx
	jne	.Lcpu_fail
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx			/* long mode */
	jnc	.Lcpu_fail
	xorl	%eax, %eax
	jmp	.Lcpu_done
.Lcpu_fail:
	movl	$1, %eax
.Lcpu_done:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret
	.size check_required_cpu_features, . - check_required_cpu_features

/*
 * The entry code's descriptor table, in the initialised data: it moves with
 * the image. boot_gdt_pointer's base holds the distance to the table until
 * the 64-bit entry adds the pointer's run-time address.
 */
	.section .data.boot_gdt, "aw"
	.balign 16
	.globl boot_gdt_pointer
	.hidden boot_gdt_pointer
boot_gdt_pointer:
	.word	boot_gdt_end - boot_gdt - 1
	.quad	boot_gdt - boot_gdt_pointer
	.balign 16
	.globl boot_gdt
	.hidden boot_gdt
boot_gdt:
	.quad	0				/* null; the 32-bit entry's pointer */
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data */
	.quad	0x0080890000000000		/* 0x20: TSS, a 16-byte descriptor in long mode */
	.quad	0
boot_gdt_end:

/* The boot stack, in the zero-initialised data. */
	.section .bss.boot_stack, "aw", @nobits
	.balign 16
boot_stack:
	.skip	0x4000
	.globl boot_stack_top
	.hidden boot_stack_top
boot_stack_top:
