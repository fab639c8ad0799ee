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
import zlib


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


# ---- memory map: stride less 32, extension size, setup-data chain, descriptors ----

def memory_map_seeds():
    def descriptor(type_, start, pages):
        return struct.pack("<IIQQQQ", type_, 0, start, 0, pages, 0xf) + bytes(8)  # stride 48
    unaccepted = 16  # EfiUnacceptedMemoryType
    descriptors = (descriptor(7, 0, 0x9f) + descriptor(0, 0x9f000, 0x61) + descriptor(7, 0x100000, 0x7f00) +
                   descriptor(unaccepted, 0x100000000, 0x40000) + descriptor(9, 0x8000000, 0x10))
    no_chain = bytes(8)
    looping_chain = bytes([0x03, 0x01, 0x02, 0x00]) + bytes(4)  # three records, the last linked to the first
    return {"with-unaccepted": bytes([48 - 32]) + struct.pack("<H", 256) + no_chain + descriptors,
            "setup-data-loop": bytes([48 - 32]) + struct.pack("<H", 256) + looping_chain + descriptors}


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


# ---- GPT: reseal flags, then the disk ----

def gpt_disk(blocks=64):
    """A disk with a primary and a backup table and one ESP entry."""
    disk = bytearray(blocks * 512)
    esp = guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")
    entry = esp + guid("2f9b8ba5-8c4f-4b1d-9f45-0e6c24a3ff01") + struct.pack("<QQQ", 34, 40, 0) + utf16("ESP")
    entries = entry.ljust(128, b"\0") + bytes(128 * 3)
    for my, alternate, array in ((1, blocks - 1, 2), (blocks - 1, 1, blocks - 5)):
        disk[array * 512:array * 512 + len(entries)] = entries
        header = bytearray(struct.pack("<QIIIIQQQQ16sQIII", 0x5452415020494645, 0x10000, 92, 0, 0, my, alternate,
                                       34, blocks - 34, bytes(16), array, 4, 128, zlib.crc32(entries)))
        struct.pack_into("<I", header, 16, zlib.crc32(bytes(header)))
        disk[my * 512:my * 512 + 92] = header
    return bytes(disk)


def gpt_seeds():
    disk = gpt_disk()
    return {"valid": b"\0" + disk, "resealed-after-change": b"\3" + disk[:512 + 80] + b"\x80" + disk[512 + 81:]}


# ---- BMP splash files ----

def bmp(width, height, bits, palette=b"", pixels=b""):
    row = ((width * bits + 31) // 32) * 4
    data = pixels.ljust(row * abs(height), b"\x5a")
    offset = 14 + 40 + len(palette)
    return (b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) +
            struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(data), 2835, 2835,
                        len(palette) // 4, 0) + palette + data)


def splash_seeds():
    return {
        "24-bit": bmp(4, 3, 24),
        "8-bit-palette": bmp(5, 2, 8, palette=bytes(range(16)), pixels=bytes([0, 1, 2, 3, 1] * 2)),
        "1-bit-top-down": bmp(9, -2, 1, palette=b"\0\0\0\0\xff\xff\xff\0"),
        "32-bit": bmp(2, 2, 32),
    }


# ---- devicetrees: the size flag, then the blob (made by dtc) ----

def dtb(source):
    return subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"], input=source.encode(),
                          stdout=subprocess.PIPE, check=True).stdout


def devicetree_seeds():
    return {
        "board": b"\0" + dtb('/dts-v1/; / { model = "Corvane test"; compatible = "corvane,test-board", "corvane,soc"; '
                             'cpus { cpu@0 { reg = <0>; }; }; };'),
        "no-compatible": b"\1" + dtb('/dts-v1/; / { #address-cells = <1>; chosen { }; };'),
    }


# ---- .hwids sections: the record choice, then the records and strings ----

def hwids_seeds():
    def record(chid, offset):
        return struct.pack("<I16sII", 0x1000001c, chid, 0, offset)
    strings = b"corvane,test-board\0corvane,other\0"
    n = 3
    base = n * 28
    records = (record(bytes(16), base) + record(bytes(range(16)), base + 19) + record(bytes(16), 0))
    return {"three-records": b"\x80" + records + strings, "offset-past-end": b"\x91" + record(bytes(16), 4096)}


# ---- the instruction decoder: mode and length, then code bytes ----

def insn_seeds():
    return {
        "mov-rip-relative": b"\xf1" + bytes.fromhex("488b0510000000"),
        "in-out": b"\x31" + bytes.fromhex("ecee"),
        "prefixed-movs": b"\xf0" + bytes.fromhex("66f3a5"),
        "vex": b"\xf1" + bytes.fromhex("c4e27d18c0"),
        "cpuid": b"\x21" + bytes.fromhex("0fa2"),
    }


# ---- random-seed table: sources, variable, previous table ----

def random_seed_seeds():
    variable = bytes(range(16))
    return {
        "all-sources": b"\7" + struct.pack("<H", len(variable)) + variable + struct.pack("<I", 32) + bytes(range(32)),
        "previous-too-large": b"\5" + struct.pack("<HI", 0, 513) + bytes(513),
    }


# ---- directory entries: records, each a 16-bit length and its bytes ----

def file_info_seeds():
    def entry(name, attribute=0, size=6, terminated=True):
        text = utf16(name, nul=terminated)
        record = struct.pack("<QQQ16s16s16sQ", 80 + len(text), size, size, bytes(16), bytes(16), bytes(16),
                             attribute) + text
        return struct.pack("<H", len(record)) + record
    return {
        "credentials": entry("a.cred") + entry("b.cred", size=0) + entry("sub", attribute=0x10) + entry(".hidden"),
        "unterminated": entry("a.cred", terminated=False) + entry("x/y.cred"),
    }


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
        "gpt": gpt_seeds(),
        "splash": splash_seeds(),
        "devicetree": devicetree_seeds(),
        "hwids": hwids_seeds(),
        "insn-decoder": insn_seeds(),
        "vorix-random-seed": random_seed_seeds(),
        "file-info": file_info_seeds(),
    }
    for target, seeds in corpora.items():
        directory = args.out / target
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
