/*
 * Stand-ins for the routines of other modules that the boot-protocol entry
 * code calls before those modules exist. Each is weak, so that the real one
 * replaces it when it lands; each does the least that keeps the entry's
 * order.
 */

	.section .text.entry_pending, "ax"
	.code32

	/* PENDING(sev): no 32-bit #VC handler is needed outside an SEV-ES guest. */
	.weak load_vc_idt_32
	.hidden load_vc_idt_32
	.type load_vc_idt_32, @function
load_vc_idt_32:
	ret
	.size load_vc_idt_32, . - load_vc_idt_32

	/* PENDING(sev): no C-bit (EAX = 0). */
	.weak read_sev_cbit_position
	.hidden read_sev_cbit_position
	.type read_sev_cbit_position, @function
read_sev_cbit_position:
	xorl	%eax, %eax
	ret
	.size read_sev_cbit_position, . - read_sev_cbit_position

	/* PENDING(sev): nothing to verify without a C-bit. */
	.weak verify_sev_cbit_32
	.hidden verify_sev_cbit_32
	.type verify_sev_cbit_32, @function
verify_sev_cbit_32:
	ret
	.size verify_sev_cbit_32, . - verify_sev_cbit_32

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
