#!/usr/bin/python3
"""Writes a raw disk image whose first sector carries a disk signature
(MBR offset 0x1b8) and the boot signature 0x55 0xaa, nothing else.

Usage: make-mbr-disk.py --signature 0xc0ffee42 [--size 1048576] OUTPUT
"""

import argparse
import struct
import sys


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--signature", type=lambda s: int(s, 0), required=True)
    p.add_argument("--size", type=lambda s: int(s, 0), default=1 << 20)
    p.add_argument("output")
    args = p.parse_args(argv)
    disk = bytearray(args.size)
    struct.pack_into("<I", disk, 0x1b8, args.signature)
    disk[0x1fe:0x200] = b"\x55\xaa"
    with open(args.output, "wb") as f:
        f.write(disk)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
