/* The test boot loader: a 32-bit ELF at 1 MiB, its Multiboot header first. */
ENTRY(_start)
SECTIONS
{
	. = 0x100000;
	.text : { *(.multiboot) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.eh_frame) *(.comment) *(.note*) }
}
