#!/usr/bin/python3
"""The kernel image's instruction decoder against capstone.

Generates a corpus of instructions in 32- and 64-bit mode (opcodes of the
one-byte, 0x0f, 0x0f 0x38 and 0x0f 0x3a maps and of the VEX and EVEX maps,
with random legacy prefixes, REX, ModRM, SIB, displacement and immediate
bytes, cut short now and then), lets capstone and the decoder's line
program (vorix-decode-lines) decode each one and requires the same answer:
the same length where capstone decodes it, a rejection where it does not.

Where the decoder's tables say less than a full disassembler knows (see
scope()), a capstone rejection is not held against the decoder; what
capstone decodes, the decoder must decode to the same length everywhere.
A few instructions that capstone 4 predates (oracle_differs()) are left
out; where capstone alone disagrees and objdump sides with the decoder,
the decoder stands.
"""
import argparse
import collections
import os
import re
import random
import subprocess
import sys
import tempfile

import capstone

LEGACY_PREFIXES = [0x66, 0x67, 0xf2, 0xf3, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36]
INVALID_IN_64 = {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x27, 0x2f, 0x37, 0x3f, 0x60, 0x61, 0x82,
                 0x9a, 0xce, 0xd4, 0xd6, 0xea}
PREFIX_BYTES = set(LEGACY_PREFIXES) | {0xf0}


def one_byte_opcodes(bits):
    ops = []
    for op in range(256):
        if op in PREFIX_BYTES or op == 0x0f:
            continue
        if bits == 64 and (op in INVALID_IN_64 or 0x40 <= op <= 0x4f or op in (0x62, 0xc4, 0xc5, 0xd5)):
            continue
        if bits == 32 and op in (0x62, 0xc4, 0xc5):
            continue  # BOUND/LES/LDS: generated with a memory ModRM below
        ops.append(bytes([op]))
    return ops


class Generator:
    def __init__(self, rng, bits):
        self.rng = rng
        self.bits = bits
        self.one_byte = one_byte_opcodes(bits)

    def tail(self):
        return bytes(self.rng.randrange(256) for _ in range(15))

    def legacy_prefixes(self, mandatory=None):
        r = self.rng
        out = [r.choice(LEGACY_PREFIXES) for _ in range(r.choice([0, 0, 0, 1, 1, 2, 3]))]
        if mandatory is not None:
            out = [p for p in out if p not in (0x66, 0xf2, 0xf3)]
            if mandatory:
                out.append(mandatory)
        # Now and then a REX before the legacy prefixes, which the
        # processor ignores. (Not between them: both disassemblers then
        # drop the prefixes before it, which processors keep.)
        if self.bits == 64 and out and r.random() < 0.1:
            out.insert(0, 0x40 | r.randrange(16))
        return bytes(out)

    def rex(self):
        if self.bits == 64 and self.rng.random() < 0.4:
            return bytes([0x40 | self.rng.randrange(16)])
        return b""

    def instruction(self):
        r = self.rng
        kind = r.random()
        if kind < 0.35:
            body = r.choice(self.one_byte)
            code = self.legacy_prefixes() + self.rex() + body + self.tail()
        elif kind < 0.65:
            mandatory = r.choice([None, 0, 0x66, 0xf3, 0xf2])
            code = self.legacy_prefixes(mandatory) + self.rex() + bytes([0x0f, r.randrange(256)]) + self.tail()
        elif kind < 0.80:
            mandatory = r.choice([None, 0, 0x66, 0x66, 0xf3, 0xf2])
            esc = r.choice([0x38, 0x3a])
            code = self.legacy_prefixes(mandatory) + self.rex() + bytes([0x0f, esc, r.randrange(256)]) + self.tail()
        elif kind < 0.95:
            code = self.vex() + self.tail()
        else:
            code = self.evex() + self.tail()
        code = code[:15]
        if r.random() < 0.08:
            code = code[: r.randrange(len(code))]
        return code

    def vex(self):
        r = self.rng
        pp = r.randrange(4)
        vvvv = r.randrange(16) if r.random() < 0.5 else 15
        if self.bits == 32:
            rx = 0b11  # inverted R and X must be 1 outside 64-bit mode
        else:
            rx = r.randrange(4)
        if r.random() < 0.4:
            byte1 = (rx >> 1) << 7 | vvvv << 3 | r.randrange(2) << 2 | pp
            return bytes([0xc5, byte1 | (0x80 if self.bits == 32 else 0), r.randrange(256)])
        mmmmm = r.choice([1, 2, 3])
        b = 1 if self.bits == 32 else r.randrange(2)
        byte1 = rx << 6 | b << 5 | mmmmm
        byte2 = r.randrange(2) << 7 | vvvv << 3 | r.randrange(2) << 2 | pp
        return bytes([0xc4, byte1, byte2, r.randrange(256)])

    def evex(self):
        r = self.rng
        mm = r.choice([1, 2, 3])
        rxb = 0b111 if self.bits == 32 else r.randrange(8)
        rprime = 1 if self.bits == 32 else r.randrange(2)
        p0 = rxb << 5 | rprime << 4 | mm
        p1 = r.randrange(2) << 7 | r.randrange(16) << 3 | 1 << 2 | r.randrange(4)
        # z(7) L'L(6:5) b(4) V'(3) aaa(2:0): V' set (it is inverted), a
        # vector length other than the reserved 11, zeroing only with a mask.
        aaa = r.randrange(8)
        z = r.randrange(2) if aaa else 0
        p2 = z << 7 | r.randrange(3) << 5 | r.randrange(2) << 4 | 1 << 3 | aaa
        return bytes([0x62, p0, p1, p2, r.randrange(256)])


def oracle_differs(bits, code):
    """Instructions where capstone's opcode knowledge is older than the
    processor manuals that the decoder follows: UD1 (0x0f 0xb9) and UD0
    (0x0f 0xff) take a ModRM byte, 3DNow! (0x0f 0x0f) a suffix byte; a 0x66 prefix shortens a relative
    CALL/JMP/Jcc offset to 16 bits outside 64-bit mode, also with a BND
    (0xf2) prefix; the SSE4a forms of 0x0f 0x78/0x79 exist only with a
    register ModRM."""
    i = prefix_end(bits, code)
    op = code[i:i + 3]
    if op[:1] == b"\x0f" and op[1:2] in (b"\xb9", b"\xff", b"\x0f", b"\xa6", b"\xa7"):
        return True  # and the VIA PadLock forms of 0x0f 0xa6/0xa7 are no x86 standard
    if op[:3] in (b"\x0f\x38\xf8", b"\x0f\x38\xf9", b"\x0f\x38\xcf", b"\x0f\x3a\xce", b"\x0f\x3a\xcf"):
        return True  # MOVDIRI, MOVDIR64B, ENQCMD and GFNI are newer than capstone 4
    mandatory = set(code[:i]) & {0x66, 0xf2, 0xf3}
    if (op[:3] == b"\x0f\x3a\x20" and not mandatory) or (op[:2] == b"\x0f\x6c" and 0xf2 in mandatory) or \
            (op[:2] == b"\x0f\x7c" and 0xf3 in mandatory) or (op[:2] == b"\x0f\xd6" and not mandatory):
        return True  # capstone takes these without their mandatory prefix
    if op[:1] == b"\x0f" and op[1:2] in (b"\x78", b"\x79") and set(code[:i]) & {0x66, 0xf2, 0xf3}:
        return True
    if 0x66 in code[:i] and (op[:1] in (b"\xe8", b"\xe9") or (op[:1] == b"\x0f" and op[1:2] and 0x80 <= op[1] <= 0x8f)):
        return True
    return False


def prefix_end(bits, code):
    """Index of the opcode (or VEX) byte: past legacy prefixes and REX."""
    i = 0
    while i < len(code) and (code[i] in PREFIX_BYTES or (bits == 64 and 0x40 <= code[i] <= 0x4f)):
        i += 1
    return i


PREFIX_WORDS = {"data16", "data32", "addr16", "addr32", "rep", "repz", "repnz", "repe", "repne", "lock", "cs", "ds",
                "es", "fs", "gs", "ss", "bnd", "notrack", "xacquire", "xrelease"}


def objdump_length(bits, code, workdir):
    """objdump's length of the first instruction, or None when it says (bad)."""
    path = os.path.join(workdir, "insn.bin")
    with open(path, "wb") as f:
        f.write(code)
    machine = "i386:x86-64" if bits == 64 else "i386"
    text = subprocess.run(["objdump", "-D", "-b", "binary", "-m", machine, path], capture_output=True, text=True,
                          check=True).stdout
    first_words = []
    for line in text.split("\n"):
        m = re.match(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*(?:\t(.*))?$", line)
        if not m:
            continue
        address, asm = int(m.group(1), 16), (m.group(3) or "").strip()
        if not asm:
            continue  # bytes continued from the line before
        words = asm.split()
        if address > 0 and first_words and not all(w in PREFIX_WORDS or w.startswith("rex") for w in first_words):
            return None if "(bad)" in first_words else address
        first_words += words
    if "(bad)" in first_words or not first_words:
        return None
    return len(code)


def capstone_length(md, code):
    for insn in md.disasm(code, 0x1000, count=1):
        return insn.size
    return None


# 0x0f opcodes (and 0x0f 0x38 ones) with forms that exist only with a
# register or only with a memory ModRM operand, or whose members depend on
# the whole ModRM byte.
MODRM_FORM_0F = {0x00, 0x01, 0x0d, 0x12, 0x13, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x2b,
                 0x50, 0x71, 0x72, 0x73, 0xae, 0xb2, 0xb4, 0xb5, 0xc3, 0xc5, 0xc7, 0xd6, 0xd7, 0xe7, 0xf0, 0xf7}
MODRM_FORM_0F38 = {0x2a, 0x80, 0x81, 0x82, 0xf0, 0xf1, 0xf6}


def scope(bits, code, cs_len):
    """Why a capstone rejection of this instruction need not be shared, or None.

    The decoder rejects opcodes its tables mark as absent; it does not
    check forms that exist only for some ModRM modes or operand kinds, the
    LOCK prefix's legality, or encoding details inside VEX/EVEX bytes."""
    i = prefix_end(bits, code)
    if 0xf0 in code[:i]:
        return "lock"
    if i >= len(code):
        return None
    op = code[i]
    rest = code[i + 1:]
    if op in (0xc4, 0xc5, 0x62) and "novex" not in SCOPE_OFF:
        return "vex"
    if op == 0x0f and rest:
        if rest[0] in MODRM_FORM_0F:
            return "modrm-form"
        if rest[0] == 0x38 and rest[1:2] and rest[1] in MODRM_FORM_0F38:
            return "modrm-form"
    if op in (0x8f, 0xc6, 0xc7, 0xfe, 0xff, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
              0x63, 0x8c, 0x8d, 0x8e, 0xc0, 0xc1, 0xd0, 0xd1, 0xd2, 0xd3):
        return "modrm-form"
    return None


SCOPE_OFF = set()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decoder", required=True)
    ap.add_argument("--count", type=int, default=60000, help="instructions per mode")
    ap.add_argument("--seed", type=int, default=0x10c0de)
    ap.add_argument("--show", type=int, default=25)
    ap.add_argument("--scope-off", default="")
    args = ap.parse_args()
    SCOPE_OFF.update(args.scope_off.split(","))

    rng = random.Random(args.seed)
    corpus = []
    for bits in (32, 64):
        gen = Generator(rng, bits)
        for _ in range(args.count):
            corpus.append((bits, gen.instruction()))

    text = "".join(f"{bits} {code.hex()}\n" for bits, code in corpus)
    out = subprocess.run([args.decoder], input=text, capture_output=True, text=True, check=True).stdout.split("\n")

    engines = {32: capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32),
               64: capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)}
    failures = collections.Counter()
    examples = []
    compared = collections.Counter()
    workdir = tempfile.mkdtemp(prefix="decoder-corpus-")
    for (bits, code), answer in zip(corpus, out):
        cs_len = capstone_length(engines[bits], code)
        ours = None if answer.startswith("error") else int(answer)
        if oracle_differs(bits, code):
            compared["skipped: capstone out of date"] += 1
            continue
        why = scope(bits, code, cs_len)
        if cs_len != ours and objdump_length(bits, code, workdir) == ours:
            # capstone 4 has its own errors (REX.W on RET imm16, a 0x67 or
            # 0x66 prefix on some branches, mandatory prefixes); where
            # objdump, the second disassembler, sides with the decoder,
            # the decoder stands.
            compared["capstone alone differs, objdump agrees"] += 1
            continue
        if cs_len is not None and ours is not None:
            compared["length"] += 1
            if cs_len != ours:
                failures["length"] += 1
                examples.append(f"{bits} {code.hex()}: capstone {cs_len}, decoder {ours}")
            continue
        if why and cs_len is None:
            # Only capstone's rejections fall outside the decoder's scope:
            # what capstone decodes, the decoder must decode too.
            compared["capstone rejects, out of the decoder's scope: " + why] += 1
            continue
        compared["acceptance"] += 1
        if (cs_len is None) != (ours is None):
            failures["acceptance"] += 1
            examples.append(f"{bits} {code.hex()}: capstone {cs_len}, decoder {answer}")

    print(f"{len(corpus)} instructions; compared: {dict(compared)}")
    if failures:
        print(f"disagreements: {dict(failures)}")
        for e in examples[: args.show]:
            print("  " + e)
        return 1
    print("decoder agrees with capstone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
