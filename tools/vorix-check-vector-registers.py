#!/usr/bin/python3
"""Fails when the code of the linked vorix image uses vector or x87 state.

The image runs before anyone has set up the FPU and SSE state (and, on the
UEFI road, inside the firmware's environment, whose vector registers it must
not disturb). This check disassembles every executable section with
llvm-objdump and fails on any instruction that names an XMM, YMM, ZMM, MMX,
x87 or AVX-512 mask register, on x87 instructions, and on the instructions
that load or save the vector control state.

Sections whose names start with ".setup" hold the headers and the 16-bit
setup code, which a 64-bit disassembly decodes wrongly; they are left out
(their code is compiled with the same -mgeneral-regs-only).

One function may use three x87 instructions: the CPU feature probe's FPU
test (vorix/decompressor/cpu-x86.cpp), which initialises the FPU and
stores its status and control words to find out whether there is one.

Usage: vorix-check-vector-registers.py [--objdump llvm-objdump] IMAGE.elf
"""

import argparse
import re
import subprocess
import sys

SKIPPED_SECTION_PREFIX = ".setup"

REGISTER = re.compile(r"%(?:[xyz]mm\d+|mm\d\b|st\b|st\(\d\)|k[0-7]\b)")
STATE_MNEMONICS = {"emms", "femms", "ldmxcsr", "stmxcsr", "vldmxcsr", "vstmxcsr",
                   "vzeroupper", "vzeroall", "wait"}
PREFIXES = {"rep", "repe", "repz", "repne", "repnz", "lock", "data16", "data32", "addr16",
            "addr32", "cs", "ds", "es", "ss", "fs", "gs", "notrack", "bnd", "xacquire",
            "xrelease", "rex", "rex64"}
# Function (by its symbol) -> the mnemonics it alone may use.
ALLOWED = {
    "_ZN5vorix34cpu_instruction_fpu_init_and_storeEPtS0_": {"fninit", "fnstsw", "fnstcw"},
}
SECTION = re.compile(r"^Disassembly of section (\S+):")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")


def mnemonic(text):
    for token in text.split():
        if token.startswith("rex."):
            continue
        if token not in PREFIXES:
            return token
    return ""


def uses_vector_state(text):
    text = text.split("#", 1)[0]
    m = mnemonic(text)
    return bool(REGISTER.search(text)) or m in STATE_MNEMONICS or m.startswith("f")


def check(objdump, path):
    result = subprocess.run([objdump, "-d", "--no-show-raw-insn", path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{objdump} failed: {result.stderr.strip()}")
    problems = []
    section = function = None
    for line in result.stdout.splitlines():
        m = SECTION.match(line)
        if m:
            section, function = m.group(1), None
            continue
        if section is None or section.startswith(SKIPPED_SECTION_PREFIX):
            continue
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
            continue
        m = INSTRUCTION.match(line)
        if m and uses_vector_state(m.group(2)) and \
                mnemonic(m.group(2).split("#", 1)[0]) not in ALLOWED.get(function, ()):
            problems.append(f"{section}: {function or '?'} at {m.group(1)}: {m.group(2).strip()}")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", default="llvm-objdump")
    parser.add_argument("elf")
    args = parser.parse_args(argv)
    try:
        problems = check(args.objdump, args.elf)
    except (OSError, RuntimeError) as e:
        print(f"vorix-check-vector-registers: error: {e}", file=sys.stderr)
        return 1
    if problems:
        print(f"vorix-check-vector-registers: {args.elf} uses vector or x87 state:", file=sys.stderr)
        for p in problems:
            print(f"  {p}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
