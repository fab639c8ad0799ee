#!/usr/bin/python3
"""The image's post-link checks (tools/vorix-check-relocations.py and
tools/vorix-check-vector-registers.py) against small linked files: each
fixture is assembled and linked the way the image is (--emit-relocs) and
either keeps the check's rule or breaks it in one way.

Usage: vorix-checks-test.py --cc clang --target TRIPLE --ld ld.lld
                            --objdump llvm-objdump [unittest options]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
ARGS = None

# Symbols that the fixtures refer to.
COMMON = """
	.text
	.globl _start
_start:
"""
TAIL = """
	.section .text.helper, "ax"
helper:
	ret
	.data
datum:
	.quad 0
	.globl size_constant
	.set size_constant, 0x1234
"""


def link(work, name, body, ld_flags=()):
    source = os.path.join(work, name + ".S")
    obj = os.path.join(work, name + ".o")
    elf = os.path.join(work, name + ".elf")
    with open(source, "w") as f:
        f.write(COMMON + textwrap.dedent(body) + TAIL)
    subprocess.run([ARGS.cc, f"--target={ARGS.target}", "-c", source, "-o", obj], check=True)
    subprocess.run([ARGS.ld, "-static", "-nostdlib", "--emit-relocs", *ld_flags, "-o", elf, obj],
                   check=True)
    return elf


def run_check(script, *args):
    result = subprocess.run([sys.executable, os.path.join(TOOLS, script), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


class RelocationCheckTest(unittest.TestCase):
    CASES = [  # name, body, linker flags, expected text in the failure (None: passes)
        ("pc-relative references pass", """
            leaq datum(%rip), %rax
            call helper
            movl datum(%rip), %eax
            .long datum - .
         """, (), None),
        ("absolute address of a link-time constant passes", """
            movl $size_constant, %eax
            .quad size_constant
         """, (), None),
        ("64-bit pointer in data", """
            ret
            .data
            .quad helper
         """, (), "R_X86_64_64"),
        ("32-bit absolute address in code", """
            movl $datum, %eax
         """, (), "R_X86_64_32 at .text"),
        ("sign-extended absolute address in code", """
            movq $datum, %rax
         """, (), "R_X86_64_32S"),
        ("16-bit absolute address", """
            .word helper
         """, ("-Ttext=0x1000",), "R_X86_64_16"),
        ("global offset table entry", """
            movq datum@GOTPCREL(%rip), %rax
         """, ("--no-relax",), ".got"),
        ("dynamic relocation of a position-independent link", """
            ret
            .data
            .quad helper
         """, ("-pie", "--no-dynamic-linker"), "dynamic relocation R_X86_64_RELATIVE"),
    ]

    def test_cases(self):
        with tempfile.TemporaryDirectory() as work:
            for i, (name, body, ld_flags, expected) in enumerate(self.CASES):
                with self.subTest(case=name):
                    elf = link(work, f"reloc{i}", body, ld_flags)
                    status, output = run_check("vorix-check-relocations.py", elf)
                    if expected is None:
                        self.assertEqual(status, 0, output)
                    else:
                        self.assertEqual(status, 1, output)
                        self.assertIn(expected, output)

    def test_names_the_place_of_the_fault(self):
        with tempfile.TemporaryDirectory() as work:
            elf = link(work, "place", """
                nop
                movl $datum, %eax
            """)
            status, output = run_check("vorix-check-relocations.py", elf)
            self.assertEqual(status, 1)
            self.assertIn("_start+0x", output)
            self.assertIn("against section .data", output)

    def test_unreadable_file_fails(self):
        with tempfile.NamedTemporaryFile(suffix=".elf") as f:
            f.write(b"not an ELF file")
            f.flush()
            status, output = run_check("vorix-check-relocations.py", f.name)
            self.assertEqual(status, 1)
            self.assertIn("not an ELF file", output)


class VectorRegisterCheckTest(unittest.TestCase):
    CASES = [  # name, body, expected text in the failure (None: passes)
        ("general-purpose code passes", """
            movq %rax, %rbx
            rep movsb
            lock addl $1, datum(%rip)
            movq %fs:0x28, %rax
            ret
         """, None),
        ("SSE register", "movaps %xmm0, %xmm1", "%xmm0"),
        ("SSE register as a memory operand's partner", "movd %xmm3, (%rax)", "%xmm3"),
        ("AVX register", "vmovdqu %ymm2, (%rax)", "%ymm2"),
        ("AVX-512 register", "vmovdqu64 %zmm1, (%rax)", "%zmm1"),
        ("MMX register", "movq %mm0, %rax", "%mm0"),
        ("x87 instruction without register operand", "fninit", "fninit"),
        ("x87 register", "fld %st(1)", "%st(1)"),
        ("vector control state", "ldmxcsr (%rax)", "ldmxcsr"),
        ("the FPU test may initialise the FPU and store its words", """
            ret
            .section .text.fpu, "ax"
        _ZN5vorix34cpu_instruction_fpu_init_and_storeEPtS0_:
            fninit
            fnstsw (%rdi)
            fnstcw (%rsi)
            ret
         """, None),
        ("the FPU test may use no other x87 instruction", """
            ret
            .section .text.fpu, "ax"
        _ZN5vorix34cpu_instruction_fpu_init_and_storeEPtS0_:
            fninit
            fld %st(1)
            ret
         """, "%st(1)"),
        ("16-bit setup area is left out", """
            ret
            .section .setup, "ax"
            .code16
            movaps %xmm0, %xmm1
            .code64
         """, None),
    ]

    def test_cases(self):
        with tempfile.TemporaryDirectory() as work:
            for i, (name, body, expected) in enumerate(self.CASES):
                with self.subTest(case=name):
                    elf = link(work, f"vector{i}", body)
                    status, output = run_check("vorix-check-vector-registers.py",
                                               "--objdump", ARGS.objdump, elf)
                    if expected is None:
                        self.assertEqual(status, 0, output)
                    else:
                        self.assertEqual(status, 1, output)
                        self.assertIn(expected, output)
                        # The place: section, function and address.
                        self.assertRegex(output, r"\.text[.\w]*: (_start|_ZN5vorix\w+) at [0-9a-f]+: ")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", default="clang")
    parser.add_argument("--target", default="x86_64-unknown-none-elf")
    parser.add_argument("--ld", default="ld.lld")
    parser.add_argument("--objdump", default="llvm-objdump")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
