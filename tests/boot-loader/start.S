/*
 * The test boot loader's Multiboot header and entry, and the two ways it
 * leaves for vorix: the 32-bit boot-protocol entry (protected mode, flat
 * segments, paging off) or the 64-bit one (long mode with the loader's own
 * 4-level identity tables).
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
   data (flat 4 GiB), and a 64-bit code segment at 0x20. */
	.section .rodata
	.balign 16
loader_gdt:
	.quad	0
	.quad	0
	.quad	0x00cf9a000000ffff
	.quad	0x00cf92000000ffff
	.quad	0x00af9a000000ffff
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
