/*
 * Linker script of the vorix image. The build runs it through the C
 * preprocessor, so that it takes its constants from image-layout.h and boot-params.h. Avoid
 * apostrophes in comments here: the preprocessor reads them as quotes.
 *
 * The image is linked with base 0 and flattened with llvm-objcopy -O binary,
 * so every address below is also a file offset. In file order:
 *
 *   .setup      DOS and PE headers, 0xff bytes, the setup header, then the
 *               16-bit setup code and data; the PE headers take the first
 *               page, the PE section ".setup" is the rest
 *   .compat     the PE section ".compat": its entry list and the version text,
 *               then the 16-bit setup code's data
 *   .head.text  the 32-bit part starts here: startup_32, and startup_64
 *               VORIX_ENTRY64_DISTANCE after it
 *   .payload    the compressed payload
 *   .text       code
 *   .rodata     read-only data
 *   .data       initialised data (the PE section ".data" starts here)
 *   .bss        zero-initialised data, cleared from __bss_start up to
 *               __bss_end
 *   .pgtable    the page-table area, BEHIND the zero-initialised data and
 *               outside its clear range
 *
 * The PE sections ".text" (from .head.text up to .data) and ".data" (from
 * .data up to _end) are cut from these by tools/vorix-build.py.
 */
#include "vorix/boot/boot-params.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(startup_32)

/* Nothing in the image refers to the entries: the build writes their
   addresses into the headers. Naming them here keeps them, and whatever
   they use, through section garbage collection. */
EXTERN(setup_entry_16 startup_32 startup_64 pe_image_entry compat_entry_32
       handover_entry_32 handover_entry_64)

SECTIONS
{
	. = 0;

	.setup : {
		KEEP(*(.head))
		KEEP(*(.setup.entry))
		*(.setup.text .setup.text.*)
		*(.setup.rodata .setup.rodata.*)
		*(.setup.data .setup.data.*)
		. = MAX(., VORIX_SETUP_RESERVED_END);
		. = ALIGN(VORIX_PE_SECTION_ALIGNMENT);
	} =0

	.compat : {
		__compat_start = .;
		KEEP(*(.compat))
		KEEP(*(.setup.version))
		__compat_content_end = .;
		. = __compat_start + (VORIX_SETUP_DATA_START - VORIX_SETUP_RESERVED_END);
		KEEP(*(.setup.data16))
		. = ALIGN(VORIX_PE_SECTION_ALIGNMENT);
	}

	.head.text : {
		__text_start = .;
		KEEP(*(.head.text))
	}

	.payload : {
		KEEP(*(.payload))
	}

	.text : {
		*(.text .text.*)
	}

	.rodata : {
		KEEP(*(.rodata.payload_sizes))
		KEEP(*(.rodata.kernel_info))
		*(.rodata .rodata.*)
	}

	. = ALIGN(VORIX_PE_SECTION_ALIGNMENT);
	.data : {
		__data_start = .;
		*(.data .data.*)
		__data_end = .;
	}

	/* File-aligned, so that the zero-initialised data starts behind the
	   file bytes of .data, where the firmware loader zero-fills. */
	.bss (NOLOAD) : ALIGN(VORIX_PE_FILE_ALIGNMENT) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_end = .;
	}

	.pgtable (NOLOAD) : ALIGN(0x1000) {
		__pgtable_start = .;
		page_table_area = .;
		. += VORIX_PAGE_TABLE_POOL_PAGES * 0x1000;
		paging_spare_top_table = .;
		. = __pgtable_start + VORIX_PAGE_TABLE_AREA_SIZE;
		__pgtable_end = .;
	}

	. = ALIGN(VORIX_PE_SECTION_ALIGNMENT);
	_end = .;

	/* Not loaded: kept in the ELF file for debugging. */
	.comment 0 : { *(.comment) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_addr 0 : { *(.debug_addr) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_info 0 : { *(.debug_info) }
	.debug_line 0 : { *(.debug_line) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_names 0 : { *(.debug_names) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_str 0 : { *(.debug_str) }
	.debug_str_offsets 0 : { *(.debug_str_offsets) }
	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr)
		*(.note .note.*)
	}
}

/* Offsets from the 32-bit entry for the entry code, which cannot reach
   these PC-relative in 32-bit mode (entry.S). */
vorix_off_boot_gdt = ABSOLUTE(boot_gdt - startup_32);
vorix_off_boot_gdt_pointer = ABSOLUTE(boot_gdt_pointer - startup_32);
vorix_off_boot_stack_top = ABSOLUTE(boot_stack_top - startup_32);
vorix_off_page_table_area = ABSOLUTE(page_table_area - startup_32);
vorix_off_spare_top_table = ABSOLUTE(paging_spare_top_table - startup_32);
vorix_off_firmware_is_64bit = ABSOLUTE(firmware_is_64bit - startup_32);
vorix_off_saved_sev_status = ABSOLUTE(_ZN5vorix16saved_sev_statusE - startup_32);
vorix_off_mixed_mode_resume_64 = ABSOLUTE(mixed_mode_resume_64 - startup_32);
vorix_off_run_relocated_image = ABSOLUTE(run_relocated_image - startup_32);
/* The image's span from the 32-bit entry, and the part that the 64-bit
   entry copies (code and initialised data). */
vorix_relocated_image_size = ABSOLUTE(_end - startup_32);
vorix_copy_size = ABSOLUTE(__bss_start - startup_32);

ASSERT(setup_entry_16 == VORIX_HDR_END,
       "setup_entry_16 must follow the setup header at once: the header jump lands there")
ASSERT(paging_spare_top_table + 0x1000 == __pgtable_end,
       "the spare top-level page must be the last page of the page-table area")
ASSERT(__compat_start == VORIX_SETUP_RESERVED_END,
       "the 16-bit setup code must end before the .compat section: its data lies in that page")
ASSERT(__compat_content_end <= VORIX_SETUP_DATA_START,
       "the .compat entries and the version text must end before the setup data")
ASSERT(setup_data_16 == VORIX_SETUP_DATA_START, "the setup data must lie where the setup code was linked for it")
ASSERT(startup_32 == __text_start, "startup_32 must be the first byte of .head.text")
ASSERT(run_relocated_image > kernel_payload_end,
       "the relocated image code must lie behind the payload: the kernel proper is unpacked over what lies before")
ASSERT(vorix_copy_size % 8 == 0, "the 64-bit entry copies the image in quadwords")
ASSERT(__bss_end <= __pgtable_start,
       "the page-table area must lie behind the zero-initialised data, outside its clear range")
