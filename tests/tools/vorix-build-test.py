#!/usr/bin/python3
"""The header values that tools/vorix-build.py computes from a layout.

The known-answer case is a full-size build whose header is known (32-bit
part at 0x5000, a 16 MiB payload unpacking to 67 MiB, ".data" at 16 MiB): fed
that build's symbols, the tool must produce that header. The other cases
break one layout rule each and must stop the build.

Usage: vorix-build-test.py [unittest options]
"""

import importlib.util
import os
import struct
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
spec = importlib.util.spec_from_file_location("vorix_build", os.path.join(ROOT, "tools", "vorix-build.py"))
vorix_build = importlib.util.module_from_spec(spec)
spec.loader.exec_module(vorix_build)

CONSTANTS = vorix_build.read_layout_constants([
    os.path.join(ROOT, "vorix", "boot", "image-layout.h"),
    os.path.join(ROOT, "vorix", "boot", "boot-params.h"),
])

# The full-size build: its symbols, and the words of its read-only data.
SYMBOLS = {
    "__compat_start": 0x4000,
    "vorix_version_text": 0x4500,
    "compat_entry_32": 0x4100,
    "__text_start": 0x5000,
    "startup_32": 0x5000,
    "startup_64": 0x5200,
    "kernel_payload_frame": 0x52cc,
    "kernel_payload_end": 0x52cc + 0xfc42b5,
    "handover_entry_32": 0x5000 + 0xfe8350,
    "handover_entry_64": 0x5000 + 0xfe8350 + 0x200,
    "pe_image_entry": 0xfe8000,
    "vorix_kernel_info": 0x5000 + 0xff8b1c,
    "payload_output_size": 0xffdc00,
    "kernel_runtime_size": 0xffdc04,
    "__data_start": 0x1000000,
    "__data_end": 0x1001100,
    "_end": 0x1067000,
}
OUTPUT_SIZE = 0x04388088
RUNTIME_SIZE = 0x3830000


def flat_image(symbols, length=0x1001100):
    flat = bytearray(length)
    struct.pack_into("<I", flat, symbols["payload_output_size"], OUTPUT_SIZE)
    struct.pack_into("<I", flat, symbols["kernel_runtime_size"], RUNTIME_SIZE)
    return flat


class KnownLayoutTest(unittest.TestCase):
    def test_reproduces_the_known_header(self):
        file_size, values = vorix_build.layout_values(SYMBOLS, CONSTANTS, flat_image(SYMBOLS))
        self.assertEqual(file_size, 0x1001200)
        expected = {
            "setup_sector_count": 0x27,
            "protected_mode_paragraphs": 0xffc20,
            "version_string_offset": 0x4300,
            "heap_end_offset": 0x5c00,
            "compressed_payload_offset": 0x2cc,
            "compressed_payload_length": 0xfc42b5,
            "decompression_footprint": 0x448a000,
            "handover_entry_offset": 0xfe8350,
            "info_record_offset": 0xff8b1c,
            "compat_entry_32": 0x4100,
            "pe_entry_point": 0xfe8000,
            "pe_size_of_code": 0xffb000,
            "pe_size_of_initialized_data": 0x67000,
            "pe_base_of_code": 0x5000,
            "pe_size_of_image": 0x1067000,
            "pe_setup_virtual_address": 0x1000, "pe_setup_virtual_size": 0x3000,
            "pe_setup_raw_offset": 0x1000, "pe_setup_raw_size": 0x3000,
            "pe_compat_virtual_address": 0x4000, "pe_compat_virtual_size": 0x1000,
            "pe_compat_raw_offset": 0x4000, "pe_compat_raw_size": 0x1000,
            "pe_text_virtual_address": 0x5000, "pe_text_virtual_size": 0xffb000,
            "pe_text_raw_offset": 0x5000, "pe_text_raw_size": 0xffb000,
            "pe_data_virtual_address": 0x1000000, "pe_data_virtual_size": 0x67000,
            "pe_data_raw_offset": 0x1000000, "pe_data_raw_size": 0x1200,
        }
        self.assertEqual(values, expected)

    def test_run_time_size_sets_the_footprint_when_larger(self):
        symbols = dict(SYMBOLS)
        flat = flat_image(symbols)
        struct.pack_into("<I", flat, symbols["kernel_runtime_size"], 0x5000001)
        _, values = vorix_build.layout_values(symbols, CONSTANTS, flat)
        self.assertEqual(values["decompression_footprint"], 0x5001000)

    def test_no_initialised_data_leaves_data_out_of_the_file(self):
        symbols = dict(SYMBOLS, __data_end=SYMBOLS["__data_start"])
        _, values = vorix_build.layout_values(symbols, CONSTANTS, flat_image(symbols, 0xfff000))
        self.assertEqual((values["pe_data_raw_size"], values["pe_data_raw_offset"]), (0, 0))
        self.assertEqual(values["protected_mode_paragraphs"], (0x1000000 - 0x5000) // 16)


class BrokenLayoutTest(unittest.TestCase):
    CASES = [  # name, symbol changes, text of the error
        ("64-bit entry not 0x200 after the 32-bit entry", {"startup_64": 0x5210}, "startup_64 lies"),
        ("64-bit handover entry not 0x200 after the 32-bit one",
         {"handover_entry_64": SYMBOLS["handover_entry_32"] + 0x100}, "handover_entry_64 lies"),
        ("32-bit entry not at the start of the 32-bit part", {"startup_32": 0x5010}, "startup_32 does not"),
        ("32-bit part off the section alignment", {"__text_start": 0x5200, "startup_32": 0x5200,
                                                    "startup_64": 0x5400}, "not aligned"),
        ("setup area beyond 255 sectors", {"__text_start": 0x21000, "startup_32": 0x21000,
                                          "startup_64": 0x21200}, "setup sector count"),
        (".compat inside the PE headers", {"__compat_start": 0x0}, "inside the PE headers"),
        ("version text outside the setup area", {"vorix_version_text": 0x5100}, "version text"),
        ("missing entry symbol", {"pe_image_entry": None}, "no symbol pe_image_entry"),
    ]

    def test_cases(self):
        for name, changes, text in self.CASES:
            with self.subTest(case=name):
                symbols = dict(SYMBOLS)
                for key, value in changes.items():
                    if value is None:
                        del symbols[key]
                    else:
                        symbols[key] = value
                with self.assertRaises(vorix_build.BuildError) as caught:
                    vorix_build.layout_values(symbols, CONSTANTS, flat_image(SYMBOLS))
                self.assertIn(text, str(caught.exception))

    def test_flat_image_longer_than_its_sections(self):
        with self.assertRaises(vorix_build.BuildError) as caught:
            vorix_build.layout_values(SYMBOLS, CONSTANTS, flat_image(SYMBOLS, 0x1001201))
        self.assertIn("more than its sections", str(caught.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
