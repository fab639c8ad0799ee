#!/usr/bin/python3
"""Writes a PCI option ROM image for a QEMU device's romfile=: one image of
the given size with the 0x55 0xAA signature, a PCI data structure naming
the device (vendor and device id) and marking it the last image, x86 code
type (which UEFI firmware keeps but never runs), a pattern of bytes, and a
checksum byte that makes the image's bytes sum to 0."""

import argparse
import struct
from pathlib import Path

PCIR_OFFSET = 0x1C


def option_rom(vendor: int, device: int, size: int) -> bytes:
    if size % 512 or not 512 <= size <= 255 * 512:
        raise SystemExit("the size must be a multiple of 512 bytes, at most 255 blocks")
    rom = bytearray((i * 37 + 11) & 0xFF for i in range(size))
    rom[0:3] = bytes((0x55, 0xAA, size // 512))
    struct.pack_into("<H", rom, 0x18, PCIR_OFFSET)
    # signature, vendor, device, reserved, structure length, revision,
    # class code, image length (512-byte blocks), code revision, code type,
    # indicator (bit 7: the last image), reserved
    pcir = b"PCIR" + struct.pack("<HHHHB3sHHBBH", vendor, device, 0, 0x18, 0, b"\x00\x00\xff",
                                 size // 512, 0, 0x00, 0x80, 0)
    rom[PCIR_OFFSET:PCIR_OFFSET + len(pcir)] = pcir
    rom[-1] = 0
    rom[-1] = -sum(rom) & 0xFF
    return bytes(rom)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("vendor", type=lambda s: int(s, 16))
    p.add_argument("device", type=lambda s: int(s, 16))
    p.add_argument("size", type=lambda s: int(s, 0))
    p.add_argument("output", type=Path)
    args = p.parse_args()
    args.output.write_bytes(option_rom(args.vendor, args.device, args.size))


if __name__ == "__main__":
    main()
