"""Reads the parts of a 64-bit little-endian x86-64 ELF file that the vorix
image tools need: section headers, the symbol table and relocation sections.
"""

import struct
from dataclasses import dataclass

SHT_SYMTAB = 2
SHT_RELA = 4
SHT_NOBITS = 8
SHT_REL = 9
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
SHN_UNDEF = 0
SHN_ABS = 0xFFF1
EM_X86_64 = 62


class ElfError(Exception):
    pass


@dataclass
class Section:
    index: int
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int
    link: int
    info: int
    entsize: int


@dataclass
class Symbol:
    name: str
    value: int
    size: int
    info: int
    shndx: int

    @property
    def is_local(self):
        return self.info >> 4 == 0


@dataclass
class Relocation:
    section: Section  # the relocation section itself
    target: Section  # the section whose bytes it patches (None for dynamic ones)
    offset: int
    type: int
    symbol: Symbol
    addend: int


class Elf:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if len(d) < 64 or d[:4] != b"\x7fELF":
            raise ElfError(f"{path}: not an ELF file")
        if d[4] != 2 or d[5] != 1:
            raise ElfError(f"{path}: not a 64-bit little-endian ELF file")
        (machine,) = struct.unpack_from("<H", d, 18)
        if machine != EM_X86_64:
            raise ElfError(f"{path}: not an x86-64 ELF file (machine {machine})")
        shoff, = struct.unpack_from("<Q", d, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x3A)
        raw = []
        for i in range(shnum):
            raw.append(struct.unpack_from("<IIQQQQIIQQ", d, shoff + i * shentsize))
        if shstrndx >= len(raw):
            raise ElfError(f"{path}: bad section name table index")
        names = raw[shstrndx]
        self.sections = []
        for i, (name, stype, flags, addr, offset, size, link, info, _align, entsize) in enumerate(raw):
            self.sections.append(Section(i, self._string(names[4], name), stype, flags, addr,
                                         offset, size, link, info, entsize))
        self._symbols = {}

    def _string(self, table_offset, index):
        start = table_offset + index
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("utf-8", "replace")

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def symbol_table(self, index):
        """The symbols of the symbol table section `index`, in table order."""
        if index not in self._symbols:
            table = self.sections[index]
            strtab = self.sections[table.link]
            symbols = []
            for i in range(table.size // 24):
                name, info, _other, shndx, value, size = struct.unpack_from(
                    "<IBBHQQ", self.data, table.offset + i * 24)
                symbols.append(Symbol(self._string(strtab.offset, name), value, size, info, shndx))
            self._symbols[index] = symbols
        return self._symbols[index]

    def symbols(self):
        """All named symbols of the static symbol table."""
        for s in self.sections:
            if s.type == SHT_SYMTAB:
                return [sym for sym in self.symbol_table(s.index) if sym.name]
        raise ElfError(f"{self.path}: no symbol table")

    def relocations(self):
        for s in self.sections:
            if s.type not in (SHT_RELA, SHT_REL):
                continue
            entry = 24 if s.type == SHT_RELA else 16
            symbols = self.symbol_table(s.link) if s.link else []
            target = self.sections[s.info] if s.info and not s.flags & SHF_ALLOC else None
            for i in range(s.size // entry):
                if s.type == SHT_RELA:
                    offset, info, addend = struct.unpack_from("<QQq", self.data, s.offset + i * entry)
                else:
                    offset, info = struct.unpack_from("<QQ", self.data, s.offset + i * entry)
                    addend = 0
                sym_index = info >> 32
                symbol = symbols[sym_index] if sym_index < len(symbols) else None
                yield Relocation(s, target, offset, info & 0xFFFFFFFF, symbol, addend)
