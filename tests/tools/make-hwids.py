#!/usr/bin/python3
"""Write a ".hwids" section whose records carry hardware IDs computed here.

Each --record names a kind (3 to 11), the SMBIOS values it is computed
from and the root "compatible" of the devicetree meant for that machine:

  make-hwids.py -o hwids.bin \\
      --record '9;manufacturer=Acme;product=Board X;compatible=acme,two'

Values not given are absent fields. The hardware ID is the name-based
UUID (SHA-1) of the namespace 70ffd812-4c7f-4c7d-0000-000000000000 and the
kind's fields as UTF-16LE text joined by "&", stored in EFI GUID byte
order. The section is the records (28 bytes each), a zero record, then the
NUL-terminated compatible strings. --print-ids prints each record's ID.
"""
import argparse
import hashlib
import struct
import sys
import uuid

NAMESPACE = uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000")
FIELDS = ["manufacturer", "family", "product", "sku", "board_manufacturer", "board_product"]
KINDS = {3: 0x3F, 4: 0x0F, 5: 0x07, 6: 0x39, 7: 0x09, 8: 0x35, 9: 0x05, 10: 0x33, 11: 0x03}
RECORD_TAG = 0x1000001C


def normalise(text):
    text = text.lstrip(" ").lstrip("0").rstrip(" ")
    return text


def hardware_id(kind, values):
    parts = []
    for bit, name in enumerate(FIELDS):
        if KINDS[kind] & (1 << bit):
            parts.append(normalise(values.get(name, "")))
    name = "&".join(parts).encode("utf-16-le")
    digest = hashlib.sha1(NAMESPACE.bytes + name).digest()[:16]
    # Version 5 and the RFC 4122 variant, as uuid5 sets them.
    b = bytearray(digest)
    b[6] = (b[6] & 0x0F) | 0x50
    b[8] = (b[8] & 0x3F) | 0x80
    return uuid.UUID(bytes=bytes(b))


def parse_record(text):
    values = {}
    kind = None
    for i, item in enumerate(text.split(";")):
        if i == 0:
            kind = int(item)
            continue
        key, _, value = item.partition("=")
        values[key] = value
    if kind not in KINDS or "compatible" not in values:
        raise SystemExit(f"make-hwids: bad record {text!r}")
    return kind, values


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--record", action="append", default=[])
    p.add_argument("--print-ids", action="store_true")
    args = p.parse_args(argv)

    records = [parse_record(r) for r in args.record]
    strings = b""
    head = 28 * (len(records) + 1)
    out = b""
    for kind, values in records:
        chid = hardware_id(kind, values)
        if args.print_ids:
            print(f"{kind} {chid}")
        out += struct.pack("<I16sII", RECORD_TAG, chid.bytes_le, 0, head + len(strings))
        strings += values["compatible"].encode() + b"\0"
    out += b"\0" * 28 + strings
    with open(args.output, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1:])
