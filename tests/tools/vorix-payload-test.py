#!/usr/bin/python3
"""tools/vorix-payload against small kernels linked for the occasion: one
that keeps every rule (its payload is unpacked and its relocation lists read
back), and kernels that break one rule each, which the tool must refuse
with a message that names the fault.

Usage: vorix-payload-test.py --cc clang --ld ld.lld --zstd zstd [unittest options]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "vorix-payload")
ARGS = None

LINK_VIRTUAL = 0xFFFFFFFF81000000

# A kernel laid out like a real one: text, read-only data and data in 2 MiB
# aligned segments, 16 MiB physical, 0xffffffff81000000 virtual.
LINKER_SCRIPT = """
ENTRY(entry_physical)
SECTIONS {
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) { *(.text*) }
  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - 0xffffffff80000000) { *(.rodata*) }
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data*) }
  .bss : AT(ADDR(.bss) - 0xffffffff80000000) { *(.bss*) }
  /DISCARD/ : { *(.note*) *(.comment) }
}
entry_physical = ABSOLUTE(entry) - 0xffffffff80000000;
absolute_anchor = 0x2000;
"""

GOOD_BODY = """
    .text
    .globl entry
entry:
    movq $datum, %rax              /* R_X86_64_32S */
    movabsq $datum, %rax           /* R_X86_64_64 */
    leaq absolute_anchor(%rip), %rax  /* PC32 against an absolute symbol: inverse */
    leaq datum(%rip), %rax         /* PC32 between moving symbols: nothing */
    call helper                    /* PLT32: nothing */
    ret
helper:
    ret
    .section .rodata, "a"
    .quad datum                    /* R_X86_64_64 */
    .quad absolute_anchor          /* R_X86_64_64 against an absolute symbol: nothing */
    .long absolute_anchor - .      /* inverse */
    .data
    .globl datum
datum:
    .quad entry                    /* R_X86_64_64 */
"""

# The same with a per-CPU segment: linked at virtual 0, loaded after the data.
PER_CPU_SCRIPT = LINKER_SCRIPT.replace(
    "  .bss :",
    "  . = ALIGN(0x1000);\n"
    "  per_cpu_load = .;\n"
    "  .per_cpu 0 : AT(per_cpu_load - 0xffffffff80000000) { *(.per_cpu) }\n"
    "  . = per_cpu_load + SIZEOF(.per_cpu);\n"
    "  .bss :")

PER_CPU_BODY = """
    .text
    .globl entry
entry:
    movq $cpu_var, %rax            /* R_X86_64_32S to a per-CPU offset: nothing */
    leaq cpu_var(%rip), %rax       /* PC32 from moving code to a per-CPU symbol: inverse */
    movq %gs:cpu_var, %rax         /* R_X86_64_32S: nothing */
    ret
    .data
    .globl datum
datum:
    .quad cpu_var                  /* R_X86_64_64 to a per-CPU offset: nothing */
    .long cpu_var - .              /* inverse */
    .section .per_cpu, "aw"
    .quad 0
cpu_var:
    .quad 0
    .quad datum                    /* from the segment to moving data: 64-bit list */
    .long datum - .                /* PC32 out of the segment: 32-bit list */
    .quad cpu_var                  /* a per-CPU offset from inside: nothing */
    .long cpu_var - .              /* PC32 within the segment: nothing */
"""


def link(work, name, body, script=LINKER_SCRIPT, ld_flags=("--emit-relocs", "-z", "max-page-size=0x200000")):
    source = os.path.join(work, name + ".S")
    obj = os.path.join(work, name + ".o")
    lds = os.path.join(work, name + ".ld")
    elf = os.path.join(work, name + ".elf")
    with open(source, "w") as f:
        f.write(textwrap.dedent(body))
    with open(lds, "w") as f:
        f.write(script)
    subprocess.run([ARGS.cc, "--target=x86_64-unknown-none-elf", "-c", source, "-o", obj], check=True)
    subprocess.run([ARGS.ld, "-static", "-nostdlib", "--build-id=none", "-T", lds, *ld_flags, "-o", elf, obj],
                   check=True)
    return elf


def run_tool(elf, output):
    result = subprocess.run([sys.executable, TOOL, elf, "-o", output, "--zstd", ARGS.zstd, "--level", "3"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def symbol_address(elf, name):
    # Symbol values from the ELF's own symbol table, read independently of
    # the tool: st_value of the named symbol.
    with open(elf, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    for s in sections:
        if s[1] == 2:  # SHT_SYMTAB
            strtab = sections[s[6]]
            for i in range(s[5] // 24):
                st_name, _, _, _, st_value, _ = struct.unpack_from("<IBBHQQ", data, s[4] + i * 24)
                start = strtab[4] + st_name
                if data[start:data.index(b"\0", start)].decode() == name:
                    return st_value
    raise KeyError(name)


def low(address):
    """A list entry: the low 32 bits of an address, signed."""
    return struct.unpack("<i", struct.pack("<I", address & 0xFFFFFFFF))[0]


class PayloadToolTest(unittest.TestCase):
    def setUp(self):
        self.work_dir = tempfile.TemporaryDirectory()
        self.work = self.work_dir.name
        self.output = os.path.join(self.work, "payload")

    def tearDown(self):
        self.work_dir.cleanup()

    def unpack(self, elf):
        """Runs the tool; the payload, the ELF file and the unpacked data."""
        status, text = run_tool(elf, self.output)
        self.assertEqual(status, 0, text)
        with open(self.output, "rb") as f:
            payload = f.read()
        with open(elf, "rb") as f:
            elf_bytes = f.read()
        unpacked = subprocess.run([ARGS.zstd, "-q", "-d", "-c"], input=payload[:-4], stdout=subprocess.PIPE,
                                  check=True).stdout
        return payload, elf_bytes, unpacked

    def read_lists(self, elf_bytes, unpacked):
        """The lists after the ELF file, sorted: (64-bit, inverse, 32-bit)."""
        words = list(struct.unpack(f"<{(len(unpacked) - len(elf_bytes)) // 4}i", unpacked[len(elf_bytes):]))
        # Ascending: 0, 64-bit entries, 0, inverse entries, 0, 32-bit entries.
        self.assertEqual(words[0], 0)
        rest = words[1:]
        r64 = rest[:rest.index(0)]
        rest = rest[len(r64) + 1:]
        inverse = rest[:rest.index(0)]
        r32 = rest[len(inverse) + 1:]
        self.assertNotIn(0, r32)
        return sorted(r64), sorted(inverse), sorted(r32)

    def test_per_cpu_offsets_stay_and_fields_are_named_by_their_load_address(self):
        elf = link(self.work, "per-cpu", PER_CPU_BODY, script=PER_CPU_SCRIPT)
        r64, inverse, r32 = self.read_lists(*self.unpack(elf)[1:])
        entry = symbol_address(elf, "entry")
        datum = symbol_address(elf, "datum")
        self.assertEqual(symbol_address(elf, "cpu_var"), 8)
        # The segment's copy in the loaded image, where its fields are named.
        load = symbol_address(elf, "per_cpu_load")
        self.assertGreater(load, datum)
        self.assertEqual(r64, [low(load + 16)])
        self.assertEqual(r32, [low(load + 24)])
        self.assertEqual(inverse, sorted([low(entry + 10), low(datum + 8)]))

    def test_payload_holds_the_elf_file_and_the_lists_in_order(self):
        elf = link(self.work, "good", GOOD_BODY)
        payload, elf_bytes, unpacked = self.unpack(elf)
        self.assertEqual(struct.unpack("<I", payload[-4:])[0], len(unpacked))
        self.assertEqual(unpacked[:len(elf_bytes)], elf_bytes)
        # Frame header: checksum flag set, no content size, no single segment.
        self.assertEqual(struct.unpack_from("<I", payload)[0], 0xFD2FB528)
        self.assertEqual(payload[4] & 0xE4, 0x04)
        r64, inverse, r32 = self.read_lists(elf_bytes, unpacked)

        entry = symbol_address(elf, "entry")
        datum = symbol_address(elf, "datum")
        rodata = LINK_VIRTUAL + 0x200000

        self.assertEqual(r64, sorted([low(entry + 9), low(rodata), low(datum)]))
        self.assertEqual(r32, [low(entry + 3)])
        self.assertEqual(inverse, sorted([low(entry + 20), low(rodata + 16)]))

    REFUSALS = [  # name, body, linker script, linker flags, expected text
        ("segments aligned to 4 KiB", GOOD_BODY, LINKER_SCRIPT, ("--emit-relocs", "-z", "max-page-size=0x1000"),
         "not a multiple of 2 MiB"),
        ("linked without --emit-relocs", GOOD_BODY, LINKER_SCRIPT, ("-z", "max-page-size=0x200000"),
         "--emit-relocs"),
        ("virtual address not physical plus the map", GOOD_BODY,
         LINKER_SCRIPT.replace("AT(ADDR(.data) - 0xffffffff80000000)", "AT(ADDR(.data) - 0xffffffff7f000000)"),
         None, "is not its physical"),
        ("segment below the link base", GOOD_BODY,
         LINKER_SCRIPT.replace("0xffffffff81000000", "0xffffffff80800000"),
         None, "below the link base"),
        ("entry not in an executable segment", GOOD_BODY,
         LINKER_SCRIPT.replace("ENTRY(entry_physical)", "ENTRY(datum_physical)")
         + "datum_physical = ABSOLUTE(datum) - 0xffffffff80000000;\n",
         None, "entry point"),
        ("a GOT reference", GOOD_BODY + "\n    .text\n    movq external@GOTPCREL(%rip), %rax\n"
         "    .data\n    .globl external\nexternal: .quad 0\n",
         LINKER_SCRIPT, None, "not supported"),
        ("a 32-bit field against an undefined weak symbol", GOOD_BODY + "\n    .weak missing\n    .text\n"
         "    movq $missing, %rax\n", LINKER_SCRIPT, None, "undefined symbol"),
        ("segments out of order in the table", GOOD_BODY, LINKER_SCRIPT.replace(
            "SECTIONS {", "PHDRS { data PT_LOAD; rodata PT_LOAD; text PT_LOAD FLAGS(5); }\nSECTIONS {")
         .replace("{ *(.text*) }", "{ *(.text*) } :text")
         .replace("{ *(.rodata*) }", "{ *(.rodata*) } :rodata")
         .replace("{ *(.data*) }", "{ *(.data*) } :data"),
         None, "would overwrite"),
        ("two segments linked at 0", PER_CPU_BODY + "\n    .section .per_cpu_two, \"aw\"\n    .quad datum\n",
         PER_CPU_SCRIPT.replace(
             "  .bss :",
             "  per_cpu_two_load = .;\n"
             "  .per_cpu_two 0 : AT(per_cpu_two_load - 0xffffffff80000000) { *(.per_cpu_two) }\n"
             "  . = per_cpu_two_load + SIZEOF(.per_cpu_two);\n"
             "  .bss :"),
         ("--emit-relocs", "-z", "max-page-size=0x200000", "--no-check-sections"),
         "a second segment linked at virtual 0"),
        ("a per-CPU segment over the data in physical memory", PER_CPU_BODY,
         PER_CPU_SCRIPT.replace("AT(per_cpu_load - 0xffffffff80000000)",
                                "AT(ADDR(.data) - 0xffffffff80000000 + 4)"),
         ("--emit-relocs", "-z", "max-page-size=0x200000", "--no-check-sections"), "overlap in physical memory"),
        ("a per-CPU segment below the link base", PER_CPU_BODY,
         PER_CPU_SCRIPT.replace("AT(per_cpu_load - 0xffffffff80000000)", "AT(0x800000)"),
         None, "below the link base"),
        ("a 64-bit PC-relative reference from moving data to a per-CPU symbol",
         PER_CPU_BODY + "\n    .data\n    .reloc ., R_X86_64_PC64, cpu_var\n    .quad 0\n", PER_CPU_SCRIPT, None,
         "no inverse 64-bit list"),
        ("a field beyond the relocated span",
         GOOD_BODY + "\n    .data\n    .skip 0x3400000\n    .quad datum\n", LINKER_SCRIPT, None, "beyond the"),
    ]

    def test_refusals(self):
        for name, body, script, flags, expected in self.REFUSALS:
            with self.subTest(name):
                kwargs = {"script": script}
                if flags is not None:
                    kwargs["ld_flags"] = flags
                elf = link(self.work, name.replace(" ", "-"), body, **kwargs)
                status, text = run_tool(elf, self.output)
                self.assertEqual(status, 1, text)
                self.assertIn(expected, text)
                self.assertTrue(text.startswith("vorix-payload: "), text)
                self.assertFalse(os.path.exists(self.output), "a payload was written")

    def test_not_an_elf_file(self):
        path = os.path.join(self.work, "text")
        with open(path, "w") as f:
            f.write("not a kernel\n")
        status, text = run_tool(path, self.output)
        self.assertEqual((status, text.strip()), (1, f"vorix-payload: {path}: not an ELF file"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--ld", required=True)
    parser.add_argument("--zstd", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
