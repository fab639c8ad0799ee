#!/usr/bin/python3
"""The splash on real firmware, judged from a QEMU screendump.

  splash_check.py make-bmp OUT.bmp
      writes the test picture: a 24-bit BMP of odd size with a pattern in
      which every pixel differs from its neighbours and from black.

  splash_check.py check --bmp PIC.bmp --harness qemu_boot.py -- HARNESS-ARGS...
      boots through the harness with --screendump, then checks that the
      screen shows the picture centred, pixel for pixel, on black.

The BMP is decoded here on its own (bottom row first, rows padded to four
bytes); the dump is QEMU's binary PPM (P6).
"""
import argparse
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

WIDTH, HEIGHT = 97, 61


def pattern(x, y):
    return ((x * 7 + 40) & 0xFF, (y * 11 + 30) & 0xFF, ((x ^ y) * 5 + 60) & 0xFF)  # r, g, b


def make_bmp(path):
    row_bytes = (WIDTH * 3 + 3) // 4 * 4
    pixels = b""
    for y in range(HEIGHT - 1, -1, -1):  # bottom row first
        row = b"".join(bytes((b, g, r)) for r, g, b in (pattern(x, y) for x in range(WIDTH)))
        pixels += row + b"\0" * (row_bytes - len(row))
    offset = 14 + 40
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + pixels)


def read_bmp(path):
    data = Path(path).read_bytes()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert bits == 24
    row_bytes = (width * 3 + 3) // 4 * 4
    rows = []
    for r in range(height):
        base = offset + r * row_bytes
        rows.append([(data[base + 3 * x + 2], data[base + 3 * x + 1], data[base + 3 * x]) for x in range(width)])
    rows.reverse()  # top row first
    return width, height, rows


def read_ppm(path):
    data = Path(path).read_bytes()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or fields[3] != b"255":
        raise SystemExit(f"splash-check: not a binary PPM with 8-bit channels: {fields}")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos:]


def check(args, harness_args):
    work = Path(tempfile.mkdtemp(prefix="corvane-splash-"))
    dump = work / "screen.ppm"
    cmd = [sys.executable, args.harness, "--screendump", str(dump)] + harness_args
    rc = subprocess.call(cmd)
    if rc != 0:
        print(f"FAIL: the boot itself failed (harness status {rc})")
        return 1
    width, height, rows = read_bmp(args.bmp)
    sw, sh, screen = read_ppm(dump)
    x0 = (sw - width) // 2 if sw > width else 0
    y0 = (sh - height) // 2 if sh > height else 0

    def at(x, y):
        i = 3 * (y * sw + x)
        return tuple(screen[i:i + 3])

    bad = [(x, y) for y in range(height) for x in range(width) if at(x0 + x, y0 + y) != rows[y][x]]
    if bad:
        x, y = bad[0]
        print(f"FAIL: {len(bad)} picture pixels differ on the {sw}x{sh} screen; first at picture ({x},{y}): "
              f"screen {at(x0 + x, y0 + y)}, picture {rows[y][x]}")
        return 1
    # The background around the picture (away from the probe's top text line).
    for x, y in ((x0 - 1, y0), (x0 + width, y0 + height - 1), (x0, y0 + height), (sw - 1, sh - 1), (0, sh - 1)):
        if at(x, y) != (0, 0, 0):
            print(f"FAIL: background at ({x},{y}) is {at(x, y)}, not black")
            return 1
    print(f"PASS: {width}x{height} picture centred at ({x0},{y0}) on a {sw}x{sh} black screen")
    return 0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make-bmp")
    m.add_argument("output")
    c = sub.add_parser("check")
    c.add_argument("--bmp", required=True)
    c.add_argument("--harness", required=True)
    if "--" in argv:
        split = argv.index("--")
        own, harness_args = argv[:split], argv[split + 1:]
    else:
        own, harness_args = argv, []
    args = p.parse_args(own)
    if args.command == "make-bmp":
        make_bmp(args.output)
        return 0
    return check(args, harness_args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
