/*
 * PLACEHOLDERS for the image's entries until their real code exists: each
 * one masks interrupts and halts for good. They fix the entries' names and
 * places, which the image build writes into the headers:
 *
 * (none at the moment). The 16-bit setup entry setup_entry_16 is
 * setup-blob.S, the setup code linked on its own.
 *
 * The boot-protocol entries startup_32 and startup_64 live in entry.S. The
 * EFI stub's entries live in vorix/efi-stub/: pe_image_entry (PE entry,
 * AddressOfEntryPoint) in efi-entry.cpp; the handover entries,
 * compat_entry_32 and the mixed-mode path in efi-entries.S.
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
