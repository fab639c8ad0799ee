#!/usr/bin/python3
"""Fails when the linked vorix image depends on the address it is loaded at.

The firmware and boot-protocol loaders place the image anywhere, and the
image carries no relocation directory: every reference must be relative to
the program counter or a link-time constant. The ELF file must be linked with
--emit-relocs, so that the relocations that the linker resolved stay visible.
This check fails on

  - any dynamic relocation (a relocation section that is loaded),
  - a global offset table or procedure linkage table (their entries hold
    absolute addresses),
  - an absolute relocation (R_X86_64_64, _32, _32S, _16, _8) against anything
    but an absolute symbol (a link-time constant such as a size),
  - any relocation type that is neither of the above nor PC-relative.

Usage: vorix-check-relocations.py IMAGE.elf
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorix_elf  # noqa: E402

PC_RELATIVE = {
    0: "R_X86_64_NONE",
    2: "R_X86_64_PC32",
    4: "R_X86_64_PLT32",
    9: "R_X86_64_GOTPCREL",  # relaxed to a direct reference, or a GOT (caught below)
    13: "R_X86_64_PC16",
    15: "R_X86_64_PC8",
    24: "R_X86_64_PC64",
    26: "R_X86_64_GOTPC32",
    32: "R_X86_64_SIZE32",
    33: "R_X86_64_SIZE64",
    41: "R_X86_64_GOTPCRELX",
    42: "R_X86_64_REX_GOTPCRELX",
}
ABSOLUTE = {
    1: "R_X86_64_64",
    10: "R_X86_64_32",
    11: "R_X86_64_32S",
    12: "R_X86_64_16",
    14: "R_X86_64_8",
}
DYNAMIC = {
    5: "R_X86_64_COPY",
    6: "R_X86_64_GLOB_DAT",
    7: "R_X86_64_JUMP_SLOT",
    8: "R_X86_64_RELATIVE",
    37: "R_X86_64_IRELATIVE",
}
ADDRESS_TABLES = (".got", ".got.plt", ".plt", ".plt.got", ".dynamic")


def describe(elf, reloc):
    """Where a relocation patches the image: section, nearest symbol, address."""
    where = f"{reloc.offset:#x}"
    if reloc.target is not None:
        best = None
        for s in elf.symbols():
            if s.shndx == reloc.target.index and s.value <= reloc.offset and s.info & 0xF != 3:
                if best is None or s.value > best.value:
                    best = s
        place = f"{best.name}+{reloc.offset - best.value:#x}" if best else reloc.target.name
        where = f"{reloc.target.name}: {place} ({reloc.offset:#x})"
    if reloc.symbol is None:
        against = "no symbol"
    elif reloc.symbol.name:
        against = reloc.symbol.name
    elif reloc.symbol.shndx < len(elf.sections):
        against = "section " + elf.sections[reloc.symbol.shndx].name
    else:
        against = "an unnamed symbol"
    return f"{where} against {against}"


def check(path):
    elf = vorix_elf.Elf(path)
    problems = []
    for s in elf.sections:
        if s.name in ADDRESS_TABLES and s.size:
            problems.append(f"{s.name} ({s.size} bytes): its entries hold absolute addresses")
    for reloc in elf.relocations():
        name = (ABSOLUTE.get(reloc.type) or PC_RELATIVE.get(reloc.type) or DYNAMIC.get(reloc.type)
                or f"relocation type {reloc.type}")
        if reloc.section.flags & vorix_elf.SHF_ALLOC:
            problems.append(f"dynamic relocation {name} in {reloc.section.name} at {reloc.offset:#x}")
            continue
        if reloc.target is None or not reloc.target.flags & vorix_elf.SHF_ALLOC:
            continue  # debug information and other sections that are not loaded
        elif reloc.type in ABSOLUTE:
            if reloc.symbol is None or reloc.symbol.shndx != vorix_elf.SHN_ABS:
                problems.append(f"absolute relocation {name} at {describe(elf, reloc)}")
        elif reloc.type not in PC_RELATIVE:
            problems.append(f"{name} at {describe(elf, reloc)}")
    return problems


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        problems = check(argv[0])
    except (vorix_elf.ElfError, OSError) as e:
        print(f"vorix-check-relocations: error: {e}", file=sys.stderr)
        return 1
    if problems:
        print(f"vorix-check-relocations: {argv[0]} is not position independent:", file=sys.stderr)
        for p in problems:
            print(f"  {p}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
