/*
 * The 16-bit setup code, linked on its own (setup16.lds.S) and flattened in
 * two parts: its code, which follows the setup header at once, and its
 * data, which the image's linker script places at VORIX_SETUP_DATA_START
 * in the ".compat" section's page.
 */
	.section .setup.entry, "ax"
	.globl setup_entry_16
	.type setup_entry_16, @function
setup_entry_16:
	.incbin VORIX_SETUP16_TEXT
	.size setup_entry_16, . - setup_entry_16

	.section .setup.data16, "a"
	.globl setup_data_16
	.type setup_data_16, @object
setup_data_16:
	.incbin VORIX_SETUP16_DATA
	.size setup_data_16, . - setup_data_16
