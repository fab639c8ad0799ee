#!/usr/bin/python3
"""Reads a built vorix image back with readers independent of its build: the
boot-protocol setup header at the format's offsets, the PE headers with
pefile, the entries' addresses from the linked ELF file with llvm-nm.

Usage: vorix-image-test.py --image FILE --elf FILE --payload FILE --nm llvm-nm
                           --version-text TEXT [unittest options]
"""

import argparse
import struct
import subprocess
import sys
import unittest

import pefile

ARGS = None
IMAGE = b""
PAYLOAD = b""
SYMBOLS = {}
PE = None

SECTOR = 512
ENTRY64_DISTANCE = 0x200
ZSTD_BLOCK_MAX = 128 * 1024


def u8(offset):
    return IMAGE[offset]


def u16(offset):
    return struct.unpack_from("<H", IMAGE, offset)[0]


def u32(offset):
    return struct.unpack_from("<I", IMAGE, offset)[0]


def u64(offset):
    return struct.unpack_from("<Q", IMAGE, offset)[0]


def read_width(offset, width):
    return {1: u8, 2: u16, 4: u32, 8: u64}[width](offset)


def setUpModule():
    global IMAGE, PAYLOAD, SYMBOLS, PE
    with open(ARGS.image, "rb") as f:
        IMAGE = f.read()
    with open(ARGS.payload, "rb") as f:
        PAYLOAD = f.read()
    out = subprocess.run([ARGS.nm, "--defined-only", ARGS.elf], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            SYMBOLS.setdefault(parts[2], int(parts[0], 16))
    PE = pefile.PE(data=IMAGE)


def startup_32():
    return SYMBOLS["startup_32"]


class SetupHeaderTest(unittest.TestCase):
    def test_fixed_values(self):
        cases = [  # offset, width, value, field
            (0x1f2, 2, 1, "root_readonly_flag"),
            (0x1f8, 2, 0, "unused 0x1f8"),
            (0x1fa, 2, 0xffff, "video_mode_request"),
            (0x1fc, 2, 0, "unused 0x1fc"),
            (0x1fe, 2, 0xaa55, "boot_signature"),
            (0x206, 2, 0x020f, "protocol_version"),
            (0x208, 4, 0, "pm_switch_hook"),
            (0x20c, 2, 0x1000, "unused 0x20c"),
            (0x210, 1, 0, "loader_id"),
            (0x211, 1, 0x01, "load_flags"),
            (0x212, 2, 0x8000, "legacy_move_size"),
            (0x214, 4, 0x100000, "entry32_address"),
            (0x218, 4, 0, "initrd_address_low"),
            (0x21c, 4, 0, "initrd_size_low"),
            (0x220, 4, 0, "unused 0x220"),
            (0x226, 1, 0, "unused 0x226"),
            (0x227, 1, 0, "unused 0x227"),
            (0x228, 4, 0, "cmdline_address_low"),
            (0x22c, 4, 0x7fffffff, "initrd_address_limit"),
            (0x230, 4, 0x200000, "load_alignment"),
            (0x234, 1, 1, "relocatable"),
            (0x235, 1, 0x15, "min_alignment_log2"),
            (0x236, 2, 0x7f, "extended_load_flags"),
            (0x238, 4, 0x7ff, "cmdline_limit"),
            (0x23c, 4, 0, "unused 0x23c"),
            (0x240, 8, 0, "unused 0x240"),
            (0x250, 8, 0, "setup_data_head"),
            (0x258, 8, 0x1000000, "preferred_load_address"),
        ]
        for offset, width, value, field in cases:
            with self.subTest(field=field):
                self.assertEqual(read_width(offset, width), value, f"{field} at {offset:#x}")

    def test_magic(self):
        self.assertEqual(IMAGE[0x202:0x206], b"HdrS")

    def test_bytes_before_the_header_are_0xff(self):
        # A loader that copies the first sector into a boot parameter page
        # leaves the sanitise marker (page offset 0x1ef) set.
        self.assertEqual(IMAGE[0x1e0:0x1f1], b"\xff" * 0x11)

    def test_header_jump_lands_on_the_setup_entry_after_the_header(self):
        self.assertEqual(u8(0x200), 0xeb)
        self.assertEqual(u8(0x201), 0x6a)  # the header length
        self.assertEqual(0x202 + u8(0x201), 0x26c)
        self.assertEqual(SYMBOLS["setup_entry_16"], 0x26c)

    def test_setup_sector_count_locates_the_entries(self):
        count = u8(0x1f1)
        self.assertNotEqual(count, 0, "0 would stand for 4 sectors")
        self.assertEqual((count + 1) * SECTOR, startup_32())
        self.assertEqual(SYMBOLS["startup_64"], startup_32() + ENTRY64_DISTANCE)

    def test_protected_mode_paragraphs_cover_the_32bit_part(self):
        self.assertEqual(u32(0x1f4), (len(IMAGE) - startup_32() + 15) // 16)

    def test_payload_fields_frame_the_embedded_payload(self):
        offset, length = u32(0x248), u32(0x24c)
        self.assertEqual(length, len(PAYLOAD))
        start = startup_32() + offset
        self.assertEqual(start, SYMBOLS["kernel_payload_frame"])
        self.assertEqual(IMAGE[start:start + length], PAYLOAD)

    def test_payload_sizes_in_the_read_only_data(self):
        for name, value in (("payload_compressed_size", len(PAYLOAD)),
                            ("payload_output_size", struct.unpack("<I", PAYLOAD[-4:])[0])):
            with self.subTest(name=name):
                self.assertEqual(u32(SYMBOLS[name]), value)

    def test_handover_offset_locates_both_handover_entries(self):
        offset = u32(0x264)
        self.assertEqual(startup_32() + offset, SYMBOLS["handover_entry_32"])
        self.assertEqual(startup_32() + offset + ENTRY64_DISTANCE, SYMBOLS["handover_entry_64"])

    def test_version_text(self):
        start = 0x200 + u16(0x20e)
        self.assertLess(start, startup_32(), "the version text must be in the setup area")
        end = IMAGE.index(b"\0", start)
        self.assertEqual(IMAGE[start:end].decode(), ARGS.version_text)

    def test_heap_ends_after_the_setup_sectors_inside_the_segment(self):
        heap_end = 0x200 + u16(0x224)
        self.assertGreater(heap_end, startup_32())
        self.assertLessEqual(heap_end, 0x10000)

    def test_kernel_information_record(self):
        start = startup_32() + u32(0x268)
        self.assertEqual(start % 4, 0)
        self.assertEqual(IMAGE[start:start + 4], b"VToP")
        self.assertEqual(struct.unpack_from("<III", IMAGE, start + 4), (0x10, 0x10, 0x80000009))

    def test_decompression_footprint_leaves_room_to_unpack_below_the_copy(self):
        footprint = u32(0x260)
        self.assertEqual(footprint % 0x1000, 0)
        runtime = u32(SYMBOLS["kernel_runtime_size"])
        self.assertGreaterEqual(footprint, runtime)
        # The boot-protocol road copies the 32-bit part (its in-memory size)
        # to the top of the footprint and unpacks to the bottom: the unpacked
        # data must stay a whole zstd block behind the end of the frame.
        in_memory = PE.OPTIONAL_HEADER.SizeOfImage - startup_32()
        copy = footprint - in_memory
        frame_end = copy + u32(0x248) + u32(0x24c)
        output = struct.unpack("<I", PAYLOAD[-4:])[0]
        self.assertGreaterEqual(frame_end, output + ZSTD_BLOCK_MAX)


class PeHeaderTest(unittest.TestCase):
    def test_dos_header(self):
        self.assertEqual(IMAGE[:2], b"MZ")
        self.assertEqual(u32(0x38), 0x818223cd)
        self.assertEqual(u32(0x3c), 0x40)
        self.assertEqual(IMAGE[2:0x38], bytes(0x36), "every other DOS header byte is 0")

    def test_file_header(self):
        h = PE.FILE_HEADER
        self.assertEqual(IMAGE[0x40:0x44], b"PE\0\0")
        self.assertEqual(h.Machine, 0x8664)
        self.assertEqual(h.NumberOfSections, 4)
        self.assertEqual((h.TimeDateStamp, h.PointerToSymbolTable, h.NumberOfSymbols), (0, 0, 1))
        self.assertEqual(h.SizeOfOptionalHeader, 0xa0)
        self.assertEqual(h.Characteristics, 0x0206)

    def test_optional_header(self):
        o = PE.OPTIONAL_HEADER
        self.assertEqual(o.Magic, 0x020b)
        self.assertEqual((o.MajorLinkerVersion, o.MinorLinkerVersion), (2, 0x14))
        self.assertEqual(o.SizeOfUninitializedData, 0)
        self.assertEqual(o.ImageBase, 0)
        self.assertEqual((o.SectionAlignment, o.FileAlignment), (0x1000, 0x200))
        self.assertEqual((o.MajorOperatingSystemVersion, o.MinorOperatingSystemVersion), (0, 0))
        self.assertEqual((o.MajorImageVersion, o.MinorImageVersion), (3, 0))
        self.assertEqual((o.MajorSubsystemVersion, o.MinorSubsystemVersion, o.Reserved1), (0, 0, 0))
        self.assertEqual(o.SizeOfHeaders, 0x1000)
        self.assertEqual(o.CheckSum, 0)
        self.assertEqual(o.Subsystem, 10)
        self.assertEqual(o.DllCharacteristics, 0x0100)
        self.assertEqual((o.SizeOfStackReserve, o.SizeOfStackCommit, o.SizeOfHeapReserve,
                          o.SizeOfHeapCommit, o.LoaderFlags), (0, 0, 0, 0, 0))
        self.assertEqual(o.NumberOfRvaAndSizes, 6)
        self.assertEqual([(d.VirtualAddress, d.Size) for d in o.DATA_DIRECTORY], [(0, 0)] * 6)

    def test_entry_point_is_the_pe_entry(self):
        self.assertEqual(PE.OPTIONAL_HEADER.AddressOfEntryPoint, SYMBOLS["pe_image_entry"])

    def test_sections_follow_each_other_with_file_offsets_equal_to_addresses(self):
        sections = PE.sections
        self.assertEqual([s.Name.rstrip(b"\0") for s in sections],
                         [b".setup", b".compat", b".text", b".data"])
        self.assertEqual([s.Characteristics for s in sections],
                         [0x42000040, 0x42000040, 0x60000020, 0xc0000040])
        self.assertEqual(sections[0].VirtualAddress, PE.OPTIONAL_HEADER.SizeOfHeaders)
        for s, following in zip(sections, sections[1:]):
            with self.subTest(section=s.Name):
                self.assertEqual(s.VirtualAddress + s.Misc_VirtualSize, following.VirtualAddress)
        for s in sections[:3]:
            with self.subTest(section=s.Name):
                self.assertEqual(s.PointerToRawData, s.VirtualAddress)
                self.assertEqual(s.SizeOfRawData, s.Misc_VirtualSize)
        last = sections[-1]
        self.assertEqual(last.VirtualAddress + last.Misc_VirtualSize, PE.OPTIONAL_HEADER.SizeOfImage)

    def test_text_section_is_the_32bit_part(self):
        text = PE.sections[2]
        self.assertEqual(text.VirtualAddress, startup_32())
        self.assertEqual(PE.OPTIONAL_HEADER.BaseOfCode, startup_32())
        self.assertEqual(PE.OPTIONAL_HEADER.SizeOfCode, text.Misc_VirtualSize)

    def test_data_section_file_part_ends_the_file(self):
        data = PE.sections[3]
        self.assertEqual(PE.OPTIONAL_HEADER.SizeOfInitializedData, data.Misc_VirtualSize)
        self.assertEqual(data.SizeOfRawData % 0x200, 0)
        self.assertLessEqual(data.SizeOfRawData, data.Misc_VirtualSize)
        if data.SizeOfRawData:
            self.assertEqual(data.PointerToRawData, data.VirtualAddress)
        self.assertEqual(len(IMAGE), data.VirtualAddress + data.SizeOfRawData)
        self.assertEqual(len(IMAGE) % 0x200, 0)

    def test_size_of_image_covers_the_linked_image(self):
        self.assertEqual(PE.OPTIONAL_HEADER.SizeOfImage % 0x1000, 0)
        self.assertGreaterEqual(PE.OPTIONAL_HEADER.SizeOfImage, SYMBOLS["_end"])

    def test_page_tables_lie_behind_the_cleared_data(self):
        data = PE.sections[3]
        start, end = data.VirtualAddress, data.VirtualAddress + data.Misc_VirtualSize
        bss, bss_end = SYMBOLS["__bss_start"], SYMBOLS["__bss_end"]
        tables, tables_end = SYMBOLS["__pgtable_start"], SYMBOLS["__pgtable_end"]
        self.assertLessEqual(start, bss)
        self.assertLessEqual(bss, bss_end)
        self.assertLessEqual(bss_end, tables, "the clear range must end before the page tables")
        self.assertLess(tables, tables_end)
        self.assertLessEqual(tables_end, end)
        self.assertEqual(tables % 0x1000, 0)
        self.assertGreaterEqual(bss, len(IMAGE), "zero-initialised data is not in the file")

    def test_compat_section_names_the_32bit_mixed_mode_entry(self):
        compat = PE.sections[1]
        record = compat.get_data()[:9]
        kind, size, machine, entry = struct.unpack_from("<BBHI", record)
        self.assertEqual((kind, size, machine), (1, 8, 0x014c))
        self.assertEqual(entry, SYMBOLS["compat_entry_32"])
        self.assertEqual(record[8], 0, "a zero type byte ends the list")

    def test_pefile_finds_nothing_to_complain_about(self):
        # Leaving out pefile's byte statistics: an image that is mostly
        # padding (the placeholder's) is no malformation.
        warnings = [w for w in PE.get_warnings() if "of the file's contents" not in w]
        self.assertEqual(warnings, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--payload", required=True)
    parser.add_argument("--nm", default="llvm-nm")
    parser.add_argument("--version-text", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
