#!/usr/bin/python3
"""Reads the build data of a built corvane-stub back with pefile: the
".cvmagic" marker and the ".sbat" lines, against the build settings they
were made from.

Usage: stub-build-data-test.py --stub FILE --version TEXT
                               --image-format-line LINE [unittest options]
"""

import argparse
import sys
import unittest

import pefile

ARGS = None
SECTIONS = {}


def setUpModule():
    pe = pefile.PE(ARGS.stub)
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        # The section's own bytes, without the file alignment's padding.
        SECTIONS[name] = section.get_data()[:section.Misc_VirtualSize]


class BuildData(unittest.TestCase):
    def test_marker_names_the_stub_and_its_version_without_nul(self):
        self.assertEqual(SECTIONS[".cvmagic"],
                         f"#### LoaderInfo: corvane-stub {ARGS.version} ####".encode())

    def test_sbat_is_lines_of_six_fields_ended_by_a_nul(self):
        data = SECTIONS[".sbat"]
        self.assertTrue(data.endswith(b"\n\0"), data[-8:])
        self.assertNotIn(b"\0", data[:-1])
        lines = data[:-1].decode().split("\n")[:-1]
        self.assertEqual(len(lines), 4, lines)
        for line in lines:
            self.assertEqual(len(line.split(",")), 6, line)
        components = [line.split(",")[0] for line in lines]
        self.assertEqual(components[:3], ["sbat", "corvane-stub", components[2]])
        self.assertTrue(components[2].startswith("corvane-stub."), components[2])
        # The image format's line is the build setting, as it was given.
        self.assertEqual(lines[3], ARGS.image_format_line)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--stub", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--image-format-line", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
