/*
 * Stand-ins for the routines of other modules that the boot-protocol entry
 * code calls before those modules exist. Each is weak, so that the real one
 * replaces it when it lands; each does the least that keeps the entry's
 * order.
 */

	.section .text.entry_pending, "ax"

	/* PENDING(mixed mode): the EFI stub's 64-bit continuation for 32-bit
	   firmware; until it exists, that road stops here. */
	.code64
	.weak mixed_mode_resume_64
	.hidden mixed_mode_resume_64
	.type mixed_mode_resume_64, @function
mixed_mode_resume_64:
	cli
1:	hlt
	jmp	1b
	.size mixed_mode_resume_64, . - mixed_mode_resume_64
