#!/usr/bin/python3
"""Copies an image file, setting bytes at given offsets (a header field
changed for a test).

Usage: set-image-bytes.py INPUT OUTPUT OFFSET=HEXBYTES...
  e.g. set-image-bytes.py vorix short.img 0x1f1=1f
"""

import sys


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    data = bytearray(open(argv[0], "rb").read())
    for change in argv[2:]:
        offset, _, hex_bytes = change.partition("=")
        at = int(offset, 0)
        new = bytes.fromhex(hex_bytes)
        if at + len(new) > len(data):
            print(f"set-image-bytes: {change} lies beyond the file", file=sys.stderr)
            return 1
        data[at:at + len(new)] = new
    with open(argv[1], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
