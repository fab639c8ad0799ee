/*
 * The test boot loader's Multiboot header and entry, and the three ways it
 * leaves for vorix: the 16-bit setup code (real mode), the 32-bit
 * boot-protocol entry (protected mode, flat segments, paging off) or the
 * 64-bit one (long mode with the loader's own 4-level identity tables).
 */
#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003 /* modules page-aligned, memory information */

	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl _start
_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx			/* the Multiboot information */
	pushl	%eax			/* the Multiboot magic */
	call	loader_main
1:	hlt
	jmp	1b

/* Descriptor table with the boot protocol's selectors: 0x10 code, 0x18
   data (flat 4 GiB), a 64-bit code segment at 0x20, and 16-bit code and
   data (base 0, 64 KiB) at 0x28 and 0x30 for the way back to real mode. */
	.section .rodata
	.balign 16
loader_gdt:
	.quad	0
	.quad	0
	.quad	0x00cf9a000000ffff
	.quad	0x00cf92000000ffff
	.quad	0x00af9a000000ffff
	.quad	0x00009a000000ffff
	.quad	0x000092000000ffff
loader_gdt_end:
loader_gdt_pointer:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.text
/* enter_entry_32(entry, page): no return. */
	.globl enter_entry_32
enter_entry_32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	lgdt	loader_gdt_pointer
	movl	$0x18, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	pushl	$0x10
	pushl	%eax
	lret

/* enter_entry_16(segment): no return. A copy of the real-mode trampoline
   below runs at REAL_MODE_TRAMPOLINE (low memory, reachable with 16-bit
   offsets): 16-bit protected mode, PE off, the BIOS's interrupt table,
   DS = ES = FS = GS = segment, SS = 0x6000, then (segment + 0x20):0000. */
#define REAL_MODE_TRAMPOLINE 0x7000
#define TRAMPOLINE(label) (REAL_MODE_TRAMPOLINE + (label - real_mode_trampoline))
	.globl enter_entry_16
enter_entry_16:
	movl	4(%esp), %ebx
	movl	$real_mode_trampoline, %esi
	movl	$REAL_MODE_TRAMPOLINE, %edi
	movl	$(real_mode_trampoline_end - real_mode_trampoline), %ecx
	rep	movsb
	lgdt	loader_gdt_pointer
	ljmpl	$0x28, $REAL_MODE_TRAMPOLINE

	.code16
real_mode_trampoline:
	movw	$0x30, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	movl	%cr0, %eax
	andl	$~1, %eax
	movl	%eax, %cr0
	ljmpw	$0, $TRAMPOLINE(1f)
1:	xorw	%ax, %ax
	movw	%ax, %ds
	lidtw	TRAMPOLINE(real_mode_idt)
	movw	%bx, %ds
	movw	%bx, %es
	movw	%bx, %fs
	movw	%bx, %gs
	movw	$0x6000, %ax
	movw	%ax, %ss
	movw	$0xfff0, %sp
	addw	$0x20, %bx
	pushw	%bx
	pushw	$0
	lretw
real_mode_idt:
	.word	0x3ff
	.long	0
real_mode_trampoline_end:
	.code32

/* enter_entry_64(entry, page, top-level table, more CR4 bits): no return.
   Long mode with the loader's tables (5-level with CR4.LA57 among the
   bits), then a jump to entry with RSI = page. */
	.globl enter_entry_64
enter_entry_64:
	movl	4(%esp), %ebx
	movl	8(%esp), %esi
	movl	12(%esp), %edx
	movl	16(%esp), %edi
	lgdt	loader_gdt_pointer
	movl	%cr4, %eax
	orl	%edi, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	/* PG, PE */
	movl	%eax, %cr0
	ljmpl	$0x20, $long_mode
	.code64
long_mode:
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%ebx, %eax		/* zero-extends: the entry is below 4 GiB */
	jmp	*%rax

	.section .bss
	.balign 16
	.skip	0x4000
loader_stack_top:
