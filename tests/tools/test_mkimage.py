#!/usr/bin/python3
"""Checks of tools/corvane-mkimage on real images of the build.

The assembled images are read back with pefile and objdump, and signed and
verified with sbsign and sbverify, so these checks do not share the
assembler's own view of the PE format. Run with /usr/bin/python3 (pefile
comes from the distribution).

Environment:
  CORVANE_MKIMAGE    the assembler (run as an executable, through its #! line)
  CORVANE_STUB_EFI   corvane-stub.efi, the usual input
  CORVANE_DEBUG_EFI  an image carrying a debug directory (linked with /debug)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import pefile

sys.dont_write_bytecode = True

MKIMAGE = Path(os.environ["CORVANE_MKIMAGE"])
STUB = Path(os.environ["CORVANE_STUB_EFI"])
DEBUG_IMAGE = Path(os.environ["CORVANE_DEBUG_EFI"])

SNAKEOIL_KEY = Path("/usr/share/ovmf/PkKek-1-snakeoil.key")
SNAKEOIL_CERT = Path("/usr/share/ovmf/PkKek-1-snakeoil.pem")

DATA_SECTION_FLAGS = 0x40000040  # initialized data, readable
CERTIFICATE_DIRECTORY = 4


def run(args, check=True):
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")
    return proc


def section_name(section):
    return section.Name.rstrip(b"\0").decode()


def section_bytes(pe, section):
    """The bytes a loader maps: VirtualSize bytes from the raw data."""
    return pe.__data__[section.PointerToRawData:section.PointerToRawData + section.Misc_VirtualSize]


def section_data_without_debug_pointers(pe, section):
    """A section's raw data with the file offsets of debug directory entries
    zeroed: the one thing in a section that moves with the file layout."""
    data = bytearray(section.get_data())
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        field = entry.struct.get_file_offset() + 24 - section.PointerToRawData
        if 0 <= field < len(data):
            data[field:field + 4] = bytes(4)
    return bytes(data)


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


class MkimageCase(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="mkimage-test-"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, data):
        path = self.tmp / name
        path.write_bytes(data)
        return path

    def assemble(self, options, stub=STUB, output=None, check=True):
        output = output or self.tmp / "out.efi"
        return output, run([MKIMAGE, stub, output, *options], check=check)

    def assert_refused(self, options, message, stub=STUB):
        output = self.tmp / "refused.efi"
        _, proc = self.assemble(options, stub=stub, output=output, check=False)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertRegex(proc.stderr, message)
        self.assertFalse(output.exists(), "a refused image must not be written")

    def assert_valid_layout(self, original_path, output, added):
        """The output keeps every original section's bytes and appends the
        added (name, bytes) sections in order with a consistent layout."""
        original = pefile.PE(str(original_path), fast_load=True)
        pe = pefile.PE(str(output))
        self.assertEqual(pe.FILE_HEADER.NumberOfSections, len(original.sections) + len(added))
        opt = pe.OPTIONAL_HEADER
        file_alignment, section_alignment = opt.FileAlignment, opt.SectionAlignment

        for old, kept in zip(original.sections, pe.sections):
            self.assertEqual(kept.Name, old.Name)
            self.assertEqual(kept.VirtualAddress, old.VirtualAddress)
            self.assertEqual(kept.Misc_VirtualSize, old.Misc_VirtualSize)
            self.assertEqual(kept.Characteristics, old.Characteristics)
            self.assertEqual(section_data_without_debug_pointers(pe, kept),
                             section_data_without_debug_pointers(original, old), section_name(old))

        previous = pe.sections[len(original.sections) - 1]
        for (name, payload), section in zip(added, pe.sections[len(original.sections):]):
            self.assertEqual(section_name(section), name)
            self.assertEqual(section.Misc_VirtualSize, len(payload))
            self.assertEqual(section.SizeOfRawData, align_up(len(payload), file_alignment))
            self.assertEqual(section.PointerToRawData % file_alignment, 0)
            self.assertEqual(section.VirtualAddress % section_alignment, 0)
            self.assertEqual(section.VirtualAddress,
                             align_up(previous.VirtualAddress + max(previous.Misc_VirtualSize,
                                                                    previous.SizeOfRawData),
                                      section_alignment))
            self.assertGreaterEqual(section.PointerToRawData,
                                    previous.PointerToRawData + previous.SizeOfRawData)
            self.assertEqual(section.Characteristics, DATA_SECTION_FLAGS)
            self.assertEqual(section_bytes(pe, section), payload)
            self.assertEqual(pe.get_data(section.VirtualAddress, len(payload)), payload)
            previous = section

        self.assertEqual(opt.SizeOfImage,
                         align_up(previous.VirtualAddress + previous.Misc_VirtualSize, section_alignment))
        self.assertEqual(opt.SizeOfInitializedData,
                         original.OPTIONAL_HEADER.SizeOfInitializedData
                         + sum(s.SizeOfRawData for s in pe.sections[len(original.sections):]))
        table_end = (pe.DOS_HEADER.e_lfanew + 4 + 20 + pe.FILE_HEADER.SizeOfOptionalHeader
                     + 40 * len(pe.sections))
        self.assertGreaterEqual(opt.SizeOfHeaders, table_end)
        self.assertEqual(opt.SizeOfHeaders % file_alignment, 0)
        self.assertLessEqual(opt.SizeOfHeaders, min(s.PointerToRawData for s in pe.sections))
        self.assertLessEqual(opt.SizeOfHeaders, min(s.VirtualAddress for s in pe.sections))
        self.assertEqual(len(pe.__data__), previous.PointerToRawData + previous.SizeOfRawData)
        self.assertTrue(pe.verify_checksum(), "PE checksum")
        certificates = pe.OPTIONAL_HEADER.DATA_DIRECTORY[CERTIFICATE_DIRECTORY]
        self.assertEqual((certificates.VirtualAddress, certificates.Size), (0, 0))
        self.assertEqual(opt.AddressOfEntryPoint, original.OPTIONAL_HEADER.AddressOfEntryPoint)

        listed = re.findall(r"^\s*\d+\s+(\S+)\s", run(["objdump", "-h", output]).stdout, re.M)
        self.assertEqual(listed, [section_name(s) for s in pe.sections])
        return pe

    def sign_and_verify(self, image):
        plain_key = self.tmp / "key.pem"
        run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", plain_key])
        signed = self.tmp / (image.stem + "-signed.efi")
        run(["sbsign", "--key", plain_key, "--cert", SNAKEOIL_CERT, "--output", signed, image])
        run(["sbverify", "--cert", SNAKEOIL_CERT, signed])
        return signed


class AssembleTest(MkimageCase):
    def test_boot_image_sections_in_order(self):
        kernel = self.write("kernel.efi", b"MZ" + bytes(range(256)) * 9)
        initrd = self.write("initrd.cpio", b"\x07\x07\x01" + b"initrd" * 333)
        added = [(".vorix", kernel.read_bytes()),
                 (".cmdline", "console=ttyS0 wörld".encode()),
                 (".initrd", initrd.read_bytes()),
                 (".osrel", b"ID=corvane\n"),
                 ("custom", b"x")]
        output, _ = self.assemble(["--section", f".vorix={kernel}",
                                   "--text", ".cmdline=console=ttyS0 wörld",
                                   "--section", f".initrd={initrd}",
                                   "--text", ".osrel=ID=corvane\n",
                                   "--section", f"custom={self.write('one', b'x')}"])
        pe = self.assert_valid_layout(STUB, output, added)
        # An 8-byte name fills the field without a terminating NUL.
        self.assertEqual(pe.sections[-4].Name, b".cmdline")
        self.sign_and_verify(output)

    def test_profiles_keep_repeated_names_in_order(self):
        options, added = [], []
        for name, text in ((".vorix", "K"), (".cmdline", "base"), (".profile", "ID=a"),
                           (".cmdline", "a"), (".profile", "ID=b"), (".cmdline", "b"),
                           (".dtbauto", "d")):
            options += ["--text", f"{name}={text}"]
            added.append((name, text.encode()))
        output, _ = self.assemble(options)
        self.assert_valid_layout(STUB, output, added)

    def test_many_sections_move_the_data_to_grow_the_headers(self):
        added = [(f".s{i:02}", bytes([i]) * (100 + 37 * i)) for i in range(20)]
        options = [opt for name, data in added
                   for opt in ("--section", f"{name}={self.write(name, data)}")]
        original = pefile.PE(str(STUB), fast_load=True)
        room = (min(s.PointerToRawData for s in original.sections)
                - (original.DOS_HEADER.e_lfanew + 24 + original.FILE_HEADER.SizeOfOptionalHeader
                   + 40 * len(original.sections))) // 40
        self.assertLess(room, len(added), "the fixture must overflow the header area")

        output, _ = self.assemble(options)
        pe = self.assert_valid_layout(STUB, output, added)
        self.assertGreater(pe.sections[0].PointerToRawData, original.sections[0].PointerToRawData)
        self.assertGreater(pe.OPTIONAL_HEADER.SizeOfHeaders, original.OPTIONAL_HEADER.SizeOfHeaders)
        self.sign_and_verify(output)

    def test_moved_debug_directory_follows_its_data(self):
        original = pefile.PE(str(DEBUG_IMAGE))
        self.assertTrue(getattr(original, "DIRECTORY_ENTRY_DEBUG", None), "fixture lacks a debug directory")
        added = [(f".s{i:02}", b"data") for i in range(30)]
        options = [opt for name, data in added for opt in ("--text", f"{name}=data")]
        output, _ = self.assemble(options, stub=DEBUG_IMAGE)
        pe = self.assert_valid_layout(DEBUG_IMAGE, output, added)
        self.assertGreater(pe.sections[0].PointerToRawData, original.sections[0].PointerToRawData)
        for entry in pe.DIRECTORY_ENTRY_DEBUG:
            s = entry.struct
            self.assertNotEqual(s.PointerToRawData, 0)
            self.assertEqual(pe.__data__[s.PointerToRawData:s.PointerToRawData + s.SizeOfData],
                             pe.get_data(s.AddressOfRawData, s.SizeOfData))

    def test_output_replaces_an_existing_file(self):
        output = self.write("out.efi", b"old contents")
        self.assemble(["--text", ".cmdline=x"], output=output)
        self.assertEqual(pefile.PE(str(output)).sections[-1].get_data()[:1], b"x")

    def test_help_names_the_section_syntax(self):
        text = run([MKIMAGE, "--help"]).stdout
        for word in ("--section NAME=FILE", "--text NAME=TEXT", ".vorix", ".profile", "sbsign"):
            self.assertIn(word, text)


class RefusalTest(MkimageCase):
    def test_refused_inputs(self):
        empty = self.write("empty", b"")
        good = self.write("good", b"data")
        not_pe = self.write("not-pe.efi", b"MZ" + bytes(200))
        trailing = self.write("trailing.efi", STUB.read_bytes() + b"overlay")
        cases = [
            ("name of 9 bytes", ["--section", f".cmdline9={good}"], r"1 to 8 bytes", STUB),
            ("empty name", ["--text", "=x"], r"1 to 8 bytes", STUB),
            ("blank in name", ["--text", ".a b=x"], r"printable ASCII", STUB),
            ("no '='", ["--section", str(good)], r"expected NAME=", STUB),
            ("empty file", ["--section", f".initrd={empty}"], r"\.initrd: .*empty", STUB),
            ("empty text", ["--text", ".cmdline="], r"\.cmdline: empty text", STUB),
            ("missing file", ["--section", f".initrd={self.tmp / 'nope'}"], r"cannot read", STUB),
            ("not a PE image", ["--text", ".cmdline=x"], r"PE header offset", not_pe),
            ("bytes after the last section", ["--text", ".cmdline=x"], r"follow the last section", trailing),
            ("no room below the first section",
             [o for i in range(200) for o in ("--text", f".s{i}=x")], r"no room for 200 more section headers",
             STUB),
        ]
        for what, options, message, stub in cases:
            with self.subTest(what):
                self.assert_refused(options, message, stub=stub)

    def test_signed_input_is_refused(self):
        signed = self.sign_and_verify(STUB)
        self.assert_refused(["--text", ".cmdline=x"], r"the input is signed", stub=signed)

    def test_nothing_to_add_is_a_usage_error(self):
        proc = run([MKIMAGE, STUB, self.tmp / "out.efi"], check=False)
        self.assertEqual(proc.returncode, 2)
        self.assertFalse((self.tmp / "out.efi").exists())


if __name__ == "__main__":
    unittest.main()
