/*
 * The test kernel proper: linked to run with its first byte at virtual
 * 0xffffffff81000000 and physical 16 MiB, in 2 MiB aligned LOAD segments
 * (text, read-only data, data and zero-initialised data). It is entered at
 * its physical entry address, which e_entry holds.
 *
 * Run through the C preprocessor; with KP_PER_CPU a per-CPU segment is
 * added: linked at virtual 0 (its symbols are offsets into each
 * processor's copy of it) and loaded right after the data.
 */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(kp_entry_physical)

SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) {
    _text = .;
    *(.text.entry)
    *(.text .text.*)
  }

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - 0xffffffff80000000) {
    *(.rodata .rodata.*)
  }

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) {
    *(.data .data.*)
  }

#ifdef KP_PER_CPU
  . = ALIGN(0x1000);
  kp_per_cpu_load = .;
  .kp_per_cpu 0 : AT(kp_per_cpu_load - 0xffffffff80000000) {
    kp_per_cpu_start = .;
    *(.kp_per_cpu)
    kp_per_cpu_end = .;
  }
  . = kp_per_cpu_load + SIZEOF(.kp_per_cpu);
#endif

  .bss : AT(ADDR(.bss) - 0xffffffff80000000) {
    . = ALIGN(16);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_stop = .;
  }
  _end = .;

  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) }
}

/* Absolute: the physical entry, and the link-time address of the first
 * byte, which the kernel reads from an unrelocated field. */
kp_entry_physical = ABSOLUTE(kp_entry) - 0xffffffff80000000;
kp_link_text = ABSOLUTE(_text);

ASSERT(kp_entry_physical == 0x1000000, "the entry must be the first byte of the kernel proper")
#ifdef KP_PER_CPU
ASSERT(kp_per_cpu_start == 0, "the per-CPU segment must be linked at 0")
#endif
