/*
 * The 16-bit setup code, linked on its own (setup16.lds.S) and flattened,
 * as the bytes that follow the setup header.
 */
	.section .setup.entry, "ax"
	.globl setup_entry_16
	.type setup_entry_16, @function
setup_entry_16:
	.incbin VORIX_SETUP16_BLOB
	.size setup_entry_16, . - setup_entry_16
