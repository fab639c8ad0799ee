/*
 * PLACEHOLDERS for the image's entries until their real code exists: each
 * one masks interrupts and halts for good. They fix the entries' names and
 * places, which the image build writes into the headers:
 *
 *   setup_entry_16     16-bit setup entry, right after the setup header (the
 *                      header's jump lands on it)
 *   startup_32         32-bit boot-protocol entry, start of the 32-bit part
 *   startup_64         64-bit boot-protocol entry, VORIX_ENTRY64_DISTANCE
 *                      after startup_32
 *   pe_image_entry     PE entry (AddressOfEntryPoint)
 *   compat_entry_32    32-bit mixed-mode entry (the ".compat" record)
 *   handover_entry_32  32-bit handover entry (handover_entry_offset)
 *   handover_entry_64  64-bit handover entry, VORIX_ENTRY64_DISTANCE after
 *                      handover_entry_32
 *
 * Whoever writes an entry removes it from here and defines the symbol in the
 * same input section (or, for the EFI entries, any section), keeping the
 * distances; the build stops when a distance is wrong.
 */
#include "vorix/boot/image-layout.h"

.macro halt_forever
	cli
1:	hlt
	jmp 1b
.endm

	.section .setup.entry, "ax"
	.code16
	.globl setup_entry_16
	.type setup_entry_16, @function
setup_entry_16:
	halt_forever
	.size setup_entry_16, . - setup_entry_16

	.section .head.text, "ax"
	.code32
	.globl startup_32
	.type startup_32, @function
startup_32:
	halt_forever
	.size startup_32, . - startup_32

	.org VORIX_ENTRY64_DISTANCE
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	halt_forever
	.size startup_64, . - startup_64

	.section .text.efi_entries, "ax"
	.code64
	.globl pe_image_entry
	.type pe_image_entry, @function
pe_image_entry:
	halt_forever
	.size pe_image_entry, . - pe_image_entry

	.code32
	.globl compat_entry_32
	.type compat_entry_32, @function
compat_entry_32:
	halt_forever
	.size compat_entry_32, . - compat_entry_32

	.section .text.efi_handover_entries, "ax"
	.code32
	.globl handover_entry_32
	.type handover_entry_32, @function
handover_entry_32:
	halt_forever
	.size handover_entry_32, . - handover_entry_32

	.org VORIX_ENTRY64_DISTANCE
	.code64
	.globl handover_entry_64
	.type handover_entry_64, @function
handover_entry_64:
	halt_forever
	.size handover_entry_64, . - handover_entry_64
