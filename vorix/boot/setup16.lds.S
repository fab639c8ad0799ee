/*
 * Linker script of the 16-bit setup code, linked on its own (ELF32, real
 * mode) and flattened into the bytes that follow the setup header in the
 * image (setup-blob.S). Addresses are offsets in the setup segment S, which
 * are the image's file offsets. Avoid apostrophes in comments here: the
 * preprocessor reads them as quotes.
 *
 * The code follows the setup header and must end before the ".compat"
 * section; the read-only and initialised data lie in that section's page
 * from VORIX_SETUP_DATA_START on (setup-blob.S places both parts).
 * The zero-initialised data follows the loaded bytes and may reach past
 * them (over the bytes of the image that follow in the file, which the setup
 * code does not use), up to VORIX_SETUP_ZERO_DATA_LIMIT; the heap follows
 * it up to the loader-given heap end.
 */
#include "vorix/boot/boot-params.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_setup_entry)

rm_loaded_header = VORIX_HDR_START;

SECTIONS
{
	. = VORIX_HDR_END;
	.text : {
		KEEP(*(.setup.entry))
		*(.text .text.*)
	}
	__rm_text_end = .;
	. = VORIX_SETUP_DATA_START;
	.rodata : {
		*(.rodata .rodata.*)
	}
	.data : {
		*(.data .data.*)
		. = ALIGN(4);
		KEEP(*(.setup.signature))
	}
	__rm_loaded_end = .;
	.bss (NOLOAD) : ALIGN(16) {
		__rm_zero_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
		__rm_zero_end = .;
	}
	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr)
		*(.note .note.*)
		*(.comment)
	}
}

ASSERT(rm_setup_entry == VORIX_HDR_END, "the setup entry must follow the setup header at once")
ASSERT(__rm_text_end <= VORIX_SETUP_RESERVED_END, "the setup code must fit below the .compat section")
ASSERT(__rm_loaded_end <= VORIX_SETUP_RESERVED_END + VORIX_PE_SECTION_ALIGNMENT, "the setup data must fit the .compat page")
ASSERT(__rm_zero_end <= VORIX_SETUP_ZERO_DATA_LIMIT, "the setup zero-initialised data leaves no heap")
