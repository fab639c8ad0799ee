/*
 * The first bytes of the image: the DOS and PE32+ headers that make it a
 * UEFI application, the 0xff bytes before the boot-protocol setup header,
 * the setup header itself, the ".compat" entry list, the version text and
 * the kernel information record.
 *
 * Fields whose values depend on the layout are laid out here as zeros under
 * a label __fill_<name> whose symbol size is the field's width;
 * tools/vorix-build.py writes them into the flat image after the link. Each
 * field sits at its .org from the shared headers, so a field that does not
 * fit stops the assembly.
 */
#include "vorix/boot/boot-params.h"
#include "vorix/boot/version-text.h"

#define PE_MACHINE_X86_64 0x8664
#define PE_MACHINE_I386 0x014c
/* executable image, line numbers stripped, debug information stripped */
#define PE_IMAGE_CHARACTERISTICS 0x0206
#define PE_OPTIONAL_MAGIC_PE32_PLUS 0x020b
#define PE_SUBSYSTEM_EFI_APPLICATION 10
#define PE_DLL_NX_COMPATIBLE 0x0100
#define PE_DIRECTORY_COUNT 6
#define PE_MAJOR_IMAGE_VERSION 3
/* initialised data, discardable, readable */
#define PE_SECTION_SETUP 0x42000040
/* code, executable, readable */
#define PE_SECTION_CODE 0x60000020
/* initialised data, readable, writable */
#define PE_SECTION_DATA 0xc0000040

#define COMPAT_ENTRY_TYPE_ENTRY_POINT 1
#define COMPAT_ENTRY_SIZE 8

.macro filled name, width
__fill_\name:
	.fill 1, \width, 0
	.type __fill_\name, @object
	.size __fill_\name, \width
.endm

.macro pe_section name, id, characteristics
1:	.ascii "\name"
	.org 1b + 8
	filled pe_\id\()_virtual_size, 4
	filled pe_\id\()_virtual_address, 4
	filled pe_\id\()_raw_size, 4
	filled pe_\id\()_raw_offset, 4
	.long 0				/* PointerToRelocations */
	.long 0				/* PointerToLinenumbers */
	.word 0				/* NumberOfRelocations */
	.word 0				/* NumberOfLinenumbers */
	.long \characteristics
.endm

	.section .head, "a"
	.globl image_start
image_start:
	.ascii "MZ"
	.org VORIX_IMAGE_MAGIC_OFFSET
	.long VORIX_IMAGE_MAGIC
	.org VORIX_PE_OFFSET_FIELD
	.long VORIX_PE_HEADER_OFFSET

	.org VORIX_PE_HEADER_OFFSET
	.ascii "PE\0\0"
	.word PE_MACHINE_X86_64
	.word (section_table_end - section_table) / 40
	.long 0				/* TimeDateStamp */
	.long 0				/* PointerToSymbolTable */
	.long 1				/* NumberOfSymbols */
	.word optional_header_end - optional_header
	.word PE_IMAGE_CHARACTERISTICS

optional_header:
	.word PE_OPTIONAL_MAGIC_PE32_PLUS
	.byte 2, 0x14			/* linker version */
	filled pe_size_of_code, 4
	filled pe_size_of_initialized_data, 4
	.long 0				/* SizeOfUninitializedData */
	filled pe_entry_point, 4
	filled pe_base_of_code, 4
	.quad 0				/* ImageBase */
	.long VORIX_PE_SECTION_ALIGNMENT
	.long VORIX_PE_FILE_ALIGNMENT
	.word 0, 0			/* operating-system version */
	.word PE_MAJOR_IMAGE_VERSION, 0
	.word 0, 0			/* subsystem version */
	.long 0				/* Win32VersionValue */
	filled pe_size_of_image, 4
	.long VORIX_PE_HEADERS_SIZE
	.long 0				/* CheckSum */
	.word PE_SUBSYSTEM_EFI_APPLICATION
	.word PE_DLL_NX_COMPATIBLE
	.quad 0, 0, 0, 0		/* stack and heap reserve and commit */
	.long 0				/* LoaderFlags */
	.long PE_DIRECTORY_COUNT
	.fill PE_DIRECTORY_COUNT * 8, 1, 0	/* no relocations, no imports */
optional_header_end:

section_table:
	pe_section ".setup", setup, PE_SECTION_SETUP
	pe_section ".compat", compat, PE_SECTION_SETUP
	pe_section ".text", text, PE_SECTION_CODE
	pe_section ".data", data, PE_SECTION_DATA
section_table_end:

	.org VORIX_SANITISE_FILL_START
	.fill VORIX_HDR_START - VORIX_SANITISE_FILL_START, 1, 0xff

	/* The kernel setup header. */
	.org VORIX_HDR_SETUP_SECTOR_COUNT
	filled setup_sector_count, 1
	.org VORIX_HDR_ROOT_READONLY_FLAG
	.word VORIX_IMAGE_ROOT_READONLY_FLAG
	.org VORIX_HDR_PROTECTED_MODE_PARAGRAPHS
	filled protected_mode_paragraphs, 4
	.org VORIX_HDR_UNUSED_1F8
	.word 0
	.org VORIX_HDR_VIDEO_MODE_REQUEST
	.word VORIX_IMAGE_VIDEO_MODE_REQUEST
	.org VORIX_HDR_UNUSED_1FC
	.word 0
	.org VORIX_HDR_BOOT_SIGNATURE
	.word VORIX_BOOT_SIGNATURE
	.org VORIX_HDR_HEADER_JUMP
	.byte VORIX_HEADER_JUMP_OPCODE, VORIX_HDR_END - (VORIX_HDR_HEADER_JUMP + 2)
	.org VORIX_HDR_HEADER_MAGIC
	.long VORIX_HEADER_MAGIC
	.org VORIX_HDR_PROTOCOL_VERSION
	.word VORIX_BOOT_PROTOCOL_VERSION
	.org VORIX_HDR_PM_SWITCH_HOOK
	.long 0
	.org VORIX_HDR_UNUSED_20C
	.word VORIX_IMAGE_UNUSED_20C
	.org VORIX_HDR_VERSION_STRING_OFFSET
	filled version_string_offset, 2
	.org VORIX_HDR_LOADER_ID
	.byte 0
	.org VORIX_HDR_LOAD_FLAGS
	.byte VORIX_IMAGE_LOAD_FLAGS
	.org VORIX_HDR_LEGACY_MOVE_SIZE
	.word VORIX_IMAGE_LEGACY_MOVE_SIZE
	.org VORIX_HDR_ENTRY32_ADDRESS
	.long VORIX_IMAGE_ENTRY32_ADDRESS
	.org VORIX_HDR_INITRD_ADDRESS_LOW
	.long 0
	.org VORIX_HDR_INITRD_SIZE_LOW
	.long 0
	.org VORIX_HDR_UNUSED_220
	.long 0
	.org VORIX_HDR_HEAP_END_OFFSET
	filled heap_end_offset, 2
	.org VORIX_HDR_UNUSED_226
	.byte 0
	.org VORIX_HDR_UNUSED_227
	.byte 0
	.org VORIX_HDR_CMDLINE_ADDRESS_LOW
	.long 0
	.org VORIX_HDR_INITRD_ADDRESS_LIMIT
	.long VORIX_IMAGE_INITRD_ADDRESS_LIMIT
	.org VORIX_HDR_LOAD_ALIGNMENT
	.long VORIX_IMAGE_LOAD_ALIGNMENT
	.org VORIX_HDR_RELOCATABLE
	.byte VORIX_IMAGE_RELOCATABLE
	.org VORIX_HDR_MIN_ALIGNMENT_LOG2
	.byte VORIX_IMAGE_MIN_ALIGNMENT_LOG2
	.org VORIX_HDR_EXTENDED_LOAD_FLAGS
	.word VORIX_IMAGE_EXTENDED_LOAD_FLAGS
	.org VORIX_HDR_CMDLINE_LIMIT
	.long VORIX_IMAGE_CMDLINE_LIMIT
	.org VORIX_HDR_UNUSED_23C
	.long 0
	.org VORIX_HDR_UNUSED_240
	.quad 0
	.org VORIX_HDR_COMPRESSED_PAYLOAD_OFFSET
	filled compressed_payload_offset, 4
	.org VORIX_HDR_COMPRESSED_PAYLOAD_LENGTH
	filled compressed_payload_length, 4
	.org VORIX_HDR_SETUP_DATA_HEAD
	.quad 0
	.org VORIX_HDR_PREFERRED_LOAD_ADDRESS
	.quad VORIX_IMAGE_PREFERRED_LOAD_ADDRESS
	.org VORIX_HDR_DECOMPRESSION_FOOTPRINT
	filled decompression_footprint, 4
	.org VORIX_HDR_HANDOVER_ENTRY_OFFSET
	filled handover_entry_offset, 4
	.org VORIX_HDR_INFO_RECORD_OFFSET
	filled info_record_offset, 4
	.org VORIX_HDR_END
	/* The 16-bit setup entry (section .setup.entry) follows at once. */

	/* The ".compat" section: one entry record naming the 32-bit mixed-mode
	   entry, then a zero type byte that ends the list. */
	.section .compat, "a"
	.byte COMPAT_ENTRY_TYPE_ENTRY_POINT
	.byte COMPAT_ENTRY_SIZE
	.word PE_MACHINE_I386
	filled compat_entry_32, 4
	.byte 0

	/* The version text that version_string_offset points to. */
	.section .setup.version, "a"
	.globl vorix_version_text
vorix_version_text:
	.asciz VORIX_VERSION_TEXT
	.size vorix_version_text, . - vorix_version_text

	/* The kernel information record. */
	.section .rodata.kernel_info, "a"
	.balign 4
	.globl vorix_kernel_info
vorix_kernel_info:
	.long VORIX_INFO_MAGIC
	.long VORIX_INFO_RECORD_SIZE
	.long VORIX_INFO_RECORD_SIZE
	.long VORIX_SETUP_DATA_INDIRECT | VORIX_INFO_SETUP_TYPE_MAX
	.size vorix_kernel_info, . - vorix_kernel_info
