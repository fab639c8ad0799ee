#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: OUT/<target>/<seed>.

The seeds are small versions of the host tests' fixtures, made here so
that no binary blob lives in the tree; a built boot stub (--stub) joins the
PE seeds. A target without a section here starts from an empty corpus.
Frames are packed by the zstd program. Re-running rewrites every seed.

    make-seeds.py OUT [--stub corvane-stub.efi]
"""
import argparse
import pathlib
import struct
import subprocess


def utf16(text, nul=True):
    return text.encode("utf-16-le") + (b"\0\0" if nul else b"")


def guid(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


# ---- device paths: records of type, subtype, data length, data ----

def dp(type_, subtype, data=b""):
    return bytes([type_, subtype, len(data)]) + data


def device_path_seeds():
    esp = guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")
    hd = struct.pack("<IQQ", 1, 2048, 0x80000) + esp + bytes([2, 2])
    pci = dp(1, 1, bytes([0, 0x1f]))
    return {
        "gpt-partition": dp(2, 1, struct.pack("<II", 0x0a0341d0, 0)) + pci + dp(4, 1, hd),
        "file": pci + dp(4, 4, utf16("\\EFI\\corvane\\vorix.efi")),
        "two-instances": pci + dp(0x7f, 1) + dp(3, 0x12, bytes(6)) + dp(4, 3, guid("55c5d1f8-04cd-46b5-8a20-e56cbb3052d0")),
        "malformed-node": pci + bytes([1, 1, 0xff, 2]),
    }


# ---- PE images ----

def pe_image(sections, machine=0x8664):
    """A PE32+ image whose sections' file offsets equal their addresses."""
    n = len(sections)
    header_end = 0x40 + 4 + 20 + 0xf0 + 40 * n
    offset = (header_end + 0x1ff) & ~0x1ff
    table = b""
    data = b""
    for name, body in sections:
        size = len(body)
        table += struct.pack("<8sIIIIIIHHI", name.encode(), size, offset + len(data), size,
                             offset + len(data), 0, 0, 0, 0, 0x40000040)
        data += body + bytes(-len(body) % 0x200)
    size_of_image = offset + len(data)
    dos = b"MZ" + bytes(0x3a) + struct.pack("<I", 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", machine, n, 0, 0, 0, 0xf0, 0x22)
    optional = bytearray(0xf0)
    struct.pack_into("<H", optional, 0, 0x20b)
    struct.pack_into("<HH", optional, 0x44 - 0x18 - 0, 1, 0)  # major/minor image version
    struct.pack_into("<I", optional, 0x50 - 0x18, size_of_image)
    head = dos + coff + bytes(optional) + table
    return head + bytes(offset - len(head)) + data


def pe_seeds(stub):
    compat = bytes([1, 8]) + struct.pack("<HI", 0x8664, 0x1234) + bytes(2)
    seeds = {
        "base-and-profiles": pe_image([
            (".osrel", b"ID=corvane\n"), (".cmdline", b"quiet"), (".vorix", b"MZ" + bytes(62)),
            (".profile", b"ID=one"), (".cmdline", b"console=ttyS0"),
            (".profile", b"ID=two"), (".dtb", bytes(16))]),
        "compat": pe_image([(".text", bytes(16)), (".compat", compat)], machine=0),
    }
    if stub:
        seeds["corvane-stub"] = pathlib.Path(stub).read_bytes()
    return seeds


# ---- SMBIOS: entry-point kind, its length, the table size, the table ----

def smbios_structure(type_, formatted, strings):
    body = bytes([type_, 4 + len(formatted)]) + struct.pack("<H", 0x100 + type_) + formatted
    body += b"".join(s.encode() + b"\0" for s in strings) if strings else b"\0"
    return body + b"\0"


def smbios_seeds():
    table = (smbios_structure(1, bytes([1, 2, 3, 4]) + bytes(19), ["Corvane", "Test machine", "1.0", "S/N"]) +
             smbios_structure(11, bytes([2]), ["io.corvane.stub.kernel-cmdline-extra=quiet", "other=1"]) +
             smbios_structure(127, b"", []))
    return {
        "v3": bytes([1, 0x18]) + struct.pack("<I", len(table)) + table,
        "v2": bytes([0, 0x1f]) + struct.pack("<I", len(table)) + table,
    }


# ---- arguments and load options ----

def efi_load_option(optional_data):
    path = bytes([4, 4]) + struct.pack("<H", 4 + 12) + utf16("\\x.efi") + bytes([0x7f, 0xff, 4, 0])
    return struct.pack("<IH", 1, len(path)) + utf16("corvane") + path + optional_data


def stub_argument_seeds():
    return {
        "shell": b"\1" + utf16("@1") + utf16("quiet") + utf16("root=/dev/sda1", nul=False),
        "load-options": b"\0" + utf16("@2 console=ttyS0 \t quiet  "),
        "binary-options": b"\0" + efi_load_option(utf16("quiet")),
    }


def vorix_load_option_seeds():
    return {
        "text": utf16('root=/dev/sda1 "quoted \u00e9 text" quiet'),
        "surrogates": utf16("a\U0001f600b", nul=False) + b"\x3d\xd8",  # a pair, then a lone high half
        "load-option-record": efi_load_option(utf16("console=ttyS0")),
    }


def vorix_option_seeds():
    return {
        "stub": b"nokaslr quiet noinitrd no5lvl mem_encrypt=on efi=nochunk,nosoftreserve,debug "
                b"efi=disable_early_pci_dma video=efifb:1024x768-rgb,mode=3,auto -- quiet",
        "boot-library": b'console=ttyS0,115200 earlyprintk=serial memmap=4G$1G acpi_rsdp=0x1000 "a b"=c mem=2G',
    }


# ---- memory map: stride less 32, extension size, descriptors ----

def memory_map_seeds():
    def descriptor(type_, start, pages):
        return struct.pack("<IIQQQQ", type_, 0, start, 0, pages, 0xf) + bytes(8)  # stride 48
    unaccepted = 16  # EfiUnacceptedMemoryType
    descriptors = (descriptor(7, 0, 0x9f) + descriptor(0, 0x9f000, 0x61) + descriptor(7, 0x100000, 0x7f00) +
                   descriptor(unaccepted, 0x100000000, 0x40000) + descriptor(9, 0x8000000, 0x10))
    return {"with-unaccepted": bytes([48 - 32]) + struct.pack("<H", 256) + descriptors}


# ---- the kernel payload ----

def tiny_kernel(lists=((0x1000,), (0x2000,), (0x3000,))):
    """An ELF header, one LOAD segment moved to the buffer's start, and the
    relocation lists (64-bit, inverse, 32-bit; each entry a buffer offset)."""
    link_virtual = 0xffffffff81000000
    data = bytes(range(256))
    phdr = struct.pack("<IIQQQQQQ", 1, 5, 64 + 56, link_virtual, 0x1000000, len(data), len(data), 0x200000)
    header = (b"\x7fELF\x02\x01\x01" + bytes(9) +
              struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x1000040, 64, 0, 0, 64, 56, 1, 64, 0, 0))
    words = [0]
    for i, entries in enumerate(lists):
        words += [((e + link_virtual) & 0xffffffff) - (1 << 32) if ((e + link_virtual) & 0x80000000) else
                  (e + link_virtual) & 0xffffffff for e in entries]
        if i < 2:
            words.append(0)
    return header + phdr + data + struct.pack("<%di" % len(words), *words)


def pack_frame(unpacked):
    frame = subprocess.run(["zstd", "-q", "-c", "--check", "--no-content-size", "-3"], input=unpacked,
                           stdout=subprocess.PIPE, check=True).stdout
    return frame + struct.pack("<I", len(unpacked))


def decompress_seeds():
    kernels = {"tiny": tiny_kernel(), "empty-lists": tiny_kernel(((), (), ()))}
    return ({name: data for name, data in kernels.items()},
            {name: pack_frame(data) for name, data in kernels.items()})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--stub", help="a built corvane-stub.efi to add to the PE seeds")
    args = parser.parse_args()

    unpacked, frames = decompress_seeds()
    corpora = {
        "device-path": device_path_seeds(),
        "pe-sections": pe_seeds(args.stub),
        "smbios": smbios_seeds(),
        "stub-arguments": stub_argument_seeds(),
        "vorix-load-options": vorix_load_option_seeds(),
        "vorix-options": vorix_option_seeds(),
        "vorix-memory-map": memory_map_seeds(),
        "vorix-decompress-unpacked": unpacked,
        "vorix-decompress-frame": frames,
    }
    for target, seeds in corpora.items():
        directory = args.out / target
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
