#!/usr/bin/python3
"""Builds the kernel image vorix around a compressed payload.

The payload is one zstd frame followed by the 4-byte little-endian length of
its unpacked content. The steps:

  link    assemble the payload into an object (the frame with its trailer in
          .payload, its sizes in the read-only data) and link it with the
          image's objects by the image's linker script into an ELF file
  finish  flatten the ELF file (llvm-objcopy -O binary), fill every header
          field whose value follows from the layout, pad the file to the PE
          file alignment and write the image
  image   link, run the post-link checks (tools/vorix-check-relocations.py,
          tools/vorix-check-vector-registers.py), finish: the whole build
          around one payload, for use from the command line

  placeholder-payload
          write a placeholder payload: a few bytes of text, not a kernel

The objects, tools and layout headers of a configured build are named in its
manifest, ${CMAKE_BINARY_DIR}/vorix/vorix-image.json:

  tools/vorix-build.py image --manifest build/vorix/vorix-image.json \\
      --payload kernel.zst --output /tmp/vorix

Header fields to fill are the symbols __fill_<name> of vorix/boot/header.S
(their symbol size is the field width); the values come from the symbols of
the linked image and from the plain numeric #defines of the layout headers,
so no layout number is kept here.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorix_elf  # noqa: E402

PLACEHOLDER_TEXT = b"vorix placeholder payload: no kernel proper inside\n"

# The largest zstd block. The decoder may write a whole block before it has
# consumed the block's input, so the unpacked data must stay that far behind
# the compressed data still to be read.
ZSTD_BLOCK_MAX = 128 * 1024
# Incompressible data grows a little in a zstd frame (block and frame
# headers); one part in 256 covers that with room to spare.
ZSTD_GROWTH_DIVISOR = 256
PAGE_SIZE = 0x1000

ELF_PT_LOAD = 1


class BuildError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def read_manifest(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise BuildError(f"cannot read the manifest {path}: {e}")


def read_layout_constants(paths):
    """The plain numeric VORIX_ macros of the layout headers."""
    constants = {}
    pattern = re.compile(r"^#define\s+(VORIX_\w+)\s+(0x[0-9a-fA-F]+|\d+)\b")
    for path in paths:
        with open(path) as f:
            for line in f:
                m = pattern.match(line)
                if m:
                    constants[m.group(1)] = int(m.group(2), 0)
    return constants


def constant(constants, name):
    if name not in constants:
        raise BuildError(f"the layout headers define no plain number {name}")
    return constants[name]


def run(command, what, **kwargs):
    try:
        result = subprocess.run(command, **kwargs)
    except OSError as e:
        raise BuildError(f"{what}: cannot run {command[0]}: {e}")
    if result.returncode != 0:
        raise BuildError(f"{what} failed (exit status {result.returncode})")
    return result


def read_payload(path):
    try:
        with open(path, "rb") as f:
            payload = f.read()
    except OSError as e:
        raise BuildError(f"cannot read the payload: {e}")
    if len(payload) < 5:
        raise BuildError(f"payload {path} has {len(payload)} bytes: it needs a zstd frame "
                         "and the 4-byte unpacked length after it")
    return payload


def kernel_runtime_size(manifest, constants, frame):
    """Bytes that the kernel proper's load segments span from its link base,
    read from the ELF file inside the frame; 0 when the frame does not unpack
    to an ELF file (a placeholder or a deliberately broken test payload)."""
    try:
        result = subprocess.run([manifest["zstd"], "-q", "-d", "-c"], input=frame,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError as e:
        raise BuildError(f"cannot run zstd: {e}")
    elf = result.stdout
    if result.returncode != 0 or elf[:4] != b"\x7fELF" or len(elf) < 64 or elf[4] != 2 or elf[5] != 1:
        return 0
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    end = 0
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + 56 > len(elf):
            raise BuildError(f"the payload's ELF file ends inside program header {i}")
        p_type, = struct.unpack_from("<I", elf, at)
        p_paddr, _filesz, p_memsz = struct.unpack_from("<QQQ", elf, at + 0x18)
        if p_type == ELF_PT_LOAD:
            end = max(end, p_paddr + p_memsz)
    base = constant(constants, "VORIX_KERNEL_LINK_BASE")
    return max(end - base, 0)


def payload_source(payload_path, output_size, runtime_size):
    path = os.path.abspath(payload_path).replace("\\", "\\\\").replace('"', '\\"')
    return f"""/* Generated by tools/vorix-build.py from {os.path.basename(payload_path)}. */
	.section .payload, "a"
	.globl kernel_payload_frame, kernel_payload_end
	.hidden kernel_payload_frame, kernel_payload_end
kernel_payload_frame:
	.incbin "{path}"
kernel_payload_end:

	.section .rodata.payload_sizes, "a"
	.balign 4
	.globl payload_compressed_size, payload_output_size, kernel_runtime_size
	.hidden payload_compressed_size, payload_output_size, kernel_runtime_size
	.type payload_compressed_size, @object
	.type payload_output_size, @object
	.type kernel_runtime_size, @object
payload_compressed_size:	/* the frame and its trailer */
	.long kernel_payload_end - kernel_payload_frame
	.size payload_compressed_size, 4
payload_output_size:		/* the trailer: the unpacked size */
	.long {output_size:#x}
	.size payload_output_size, 4
kernel_runtime_size:		/* the kernel proper from its link base to its end */
	.long {runtime_size:#x}
	.size kernel_runtime_size, 4
"""


def link(manifest, payload_path, elf_path, runtime_size=None):
    constants = read_layout_constants(manifest["layout_headers"])
    payload = read_payload(payload_path)
    output_size, = struct.unpack_from("<I", payload, len(payload) - 4)
    if runtime_size is None:
        runtime_size = kernel_runtime_size(manifest, constants, payload[:-4])
    if not 0 <= runtime_size < 1 << 32:
        raise BuildError(f"kernel run-time size {runtime_size:#x} does not fit 32 bits")
    work = elf_path + ".payload"
    with open(work + ".S", "w") as f:
        f.write(payload_source(payload_path, output_size, runtime_size))
    run([manifest["cc"], *manifest["asm_flags"], "-c", work + ".S", "-o", work + ".o"],
        "assembling the payload")
    run([manifest["ld"], "-static", "-nostdlib", "--gc-sections", "--emit-relocs",
         "--orphan-handling=error", "--build-id=none",
         "-T", manifest["linker_script"], "-Map", elf_path + ".map", "-o", elf_path,
         *manifest["objects"], work + ".o", *manifest["archives"]],
        "linking the image")


def layout_values(symbols, constants, flat):
    """The value of every header field, keyed by its __fill_ name."""

    def sym(name):
        if name not in symbols:
            raise BuildError(f"the linked image has no symbol {name}")
        return symbols[name]

    sector = constant(constants, "VORIX_SECTOR_SIZE")
    entry64 = constant(constants, "VORIX_ENTRY64_DISTANCE")
    headers_size = constant(constants, "VORIX_PE_HEADERS_SIZE")
    section_alignment = constant(constants, "VORIX_PE_SECTION_ALIGNMENT")
    file_alignment = constant(constants, "VORIX_PE_FILE_ALIGNMENT")
    setup_code_start = constant(constants, "VORIX_SETUP_CODE_START")
    setup_heap = constant(constants, "VORIX_SETUP_HEAP_SIZE")

    text = sym("__text_start")
    compat = sym("__compat_start")
    data = sym("__data_start")
    data_end = sym("__data_end")
    image_end = align_up(sym("_end"), section_alignment)
    for name, value in (("__compat_start", compat), ("__text_start", text), ("__data_start", data)):
        if value % section_alignment:
            raise BuildError(f"{name} {value:#x} is not aligned to the PE section alignment")
    if compat < headers_size:
        raise BuildError(f".compat starts at {compat:#x}, inside the PE headers")
    if sym("startup_32") != text:
        raise BuildError("startup_32 does not start the 32-bit part")
    if sym("startup_64") - sym("startup_32") != entry64:
        raise BuildError(f"startup_64 lies {sym('startup_64') - sym('startup_32'):#x} bytes after "
                         f"startup_32, not {entry64:#x}")
    if sym("handover_entry_64") - sym("handover_entry_32") != entry64:
        raise BuildError(f"handover_entry_64 lies {sym('handover_entry_64') - sym('handover_entry_32'):#x} "
                         f"bytes after handover_entry_32, not {entry64:#x}")

    setup_sectors = text // sector - 1
    if text % sector or not 1 <= setup_sectors <= 0xFF:
        raise BuildError(f"the 32-bit part at {text:#x} cannot be described by a setup sector count")

    data_raw = align_up(data_end - data, file_alignment)
    file_size = data + data_raw
    if len(flat) > file_size:
        raise BuildError(f"the flat image has {len(flat):#x} bytes, more than its sections ({file_size:#x})")

    payload = sym("kernel_payload_frame")
    payload_length = sym("kernel_payload_end") - payload
    payload_output, = struct.unpack_from("<I", flat, sym("payload_output_size"))
    runtime, = struct.unpack_from("<I", flat, sym("kernel_runtime_size"))

    # The boot-protocol road copies the 32-bit part to the top of the
    # footprint and unpacks from that copy to the bottom. Reading the frame
    # front to back while writing the unpacked data front to back is safe when
    # the data written never overtakes the frame still to be read: the frame's
    # end must lie at least the growth and a block beyond the output's end.
    in_memory = image_end - text
    growth = max(payload_output - payload_length, 0)
    margin = payload_output // ZSTD_GROWTH_DIVISOR + ZSTD_BLOCK_MAX
    footprint = max(align_up(runtime, PAGE_SIZE), in_memory + align_up(growth + margin, PAGE_SIZE))

    version = sym("vorix_version_text")
    if not setup_code_start <= version < text:
        raise BuildError(f"the version text at {version:#x} lies outside the setup area")

    return file_size, {
        "setup_sector_count": setup_sectors,
        "protected_mode_paragraphs": (file_size - text + 15) // 16,
        "version_string_offset": version - setup_code_start,
        "heap_end_offset": text + setup_heap - setup_code_start,
        "compressed_payload_offset": payload - text,
        "compressed_payload_length": payload_length,
        "decompression_footprint": footprint,
        "handover_entry_offset": sym("handover_entry_32") - text,
        "info_record_offset": sym("vorix_kernel_info") - text,
        "compat_entry_32": sym("compat_entry_32"),
        "pe_size_of_code": data - text,
        "pe_size_of_initialized_data": image_end - data,
        "pe_entry_point": sym("pe_image_entry"),
        "pe_base_of_code": text,
        "pe_size_of_image": image_end,
        "pe_setup_virtual_address": headers_size,
        "pe_setup_virtual_size": compat - headers_size,
        "pe_setup_raw_offset": headers_size,
        "pe_setup_raw_size": compat - headers_size,
        "pe_compat_virtual_address": compat,
        "pe_compat_virtual_size": text - compat,
        "pe_compat_raw_offset": compat,
        "pe_compat_raw_size": text - compat,
        "pe_text_virtual_address": text,
        "pe_text_virtual_size": data - text,
        "pe_text_raw_offset": text,
        "pe_text_raw_size": data - text,
        "pe_data_virtual_address": data,
        "pe_data_virtual_size": image_end - data,
        "pe_data_raw_offset": data if data_raw else 0,
        "pe_data_raw_size": data_raw,
    }


# Where the PE header starts (DOS header field) and, from there, the
# optional header's MajorImageVersion.
DOS_E_LFANEW = 0x3C
PE_MAJOR_IMAGE_VERSION = 0x44


def set_pe_major_image_version(flat, version):
    """Writes the PE header's major image version (a loader may choose its
    road by it: 0 asks for the boot-protocol handover)."""
    if not 0 <= version <= 0xFFFF:
        raise BuildError(f"PE major image version {version} does not fit 16 bits")
    pe = int.from_bytes(flat[DOS_E_LFANEW:DOS_E_LFANEW + 4], "little")
    if flat[pe:pe + 4] != b"PE\0\0":
        raise BuildError("no PE header where the DOS header points")
    flat[pe + PE_MAJOR_IMAGE_VERSION:pe + PE_MAJOR_IMAGE_VERSION + 2] = version.to_bytes(2, "little")


def finish(manifest, elf_path, output_path, pe_major_image_version=None):
    constants = read_layout_constants(manifest["layout_headers"])
    elf = vorix_elf.Elf(elf_path)
    symbols = {}
    fields = {}
    for s in elf.symbols():
        if s.name.startswith("__fill_"):
            fields[s.name[len("__fill_"):]] = s
        elif not s.is_local or s.name not in symbols:
            symbols[s.name] = s.value

    with tempfile.TemporaryDirectory() as work:
        flat_path = os.path.join(work, "flat")
        run([manifest["objcopy"], "-O", "binary", elf_path, flat_path], "flattening the image")
        with open(flat_path, "rb") as f:
            flat = bytearray(f.read())

    file_size, values = layout_values(symbols, constants, flat)
    flat.extend(bytes(file_size - len(flat)))
    missing = sorted(set(values) - set(fields))
    unknown = sorted(set(fields) - set(values))
    if missing or unknown:
        raise BuildError("header fields and computed values disagree: "
                         f"no field for {missing}, no value for {unknown}")
    for name, field in fields.items():
        value = values[name]
        if field.size not in (1, 2, 4, 8) or field.value + field.size > len(flat):
            raise BuildError(f"header field {name} at {field.value:#x} ({field.size} bytes) is unusable")
        if not 0 <= value < 1 << (8 * field.size):
            raise BuildError(f"{name} = {value:#x} does not fit its {field.size}-byte field")
        flat[field.value:field.value + field.size] = value.to_bytes(field.size, "little")

    if pe_major_image_version is not None:
        set_pe_major_image_version(flat, pe_major_image_version)

    temporary = output_path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(flat)
    os.replace(temporary, output_path)


def run_checks(manifest, elf_path):
    tools = os.path.dirname(os.path.abspath(__file__))
    run([sys.executable, os.path.join(tools, "vorix-check-relocations.py"), elf_path],
        "the relocation check")
    run([sys.executable, os.path.join(tools, "vorix-check-vector-registers.py"),
         "--objdump", manifest["objdump"], elf_path], "the vector register check")


def placeholder_payload(zstd, output_path):
    frame = run([zstd, "-q", "-c", "--check"], "compressing the placeholder", input=PLACEHOLDER_TEXT,
                stdout=subprocess.PIPE).stdout
    temporary = output_path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(frame + struct.pack("<I", len(PLACEHOLDER_TEXT)))
    os.replace(temporary, output_path)


def size_argument(text):
    return int(text, 0)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("link", help="link the image ELF file around a payload")
    p.add_argument("--manifest", required=True)
    p.add_argument("--payload", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--kernel-runtime-size", type=size_argument,
                   help="instead of reading it from the payload's ELF file")

    p = commands.add_parser("finish", help="flatten the linked image and fill its headers")
    p.add_argument("--manifest", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--pe-major-image-version", type=size_argument,
                   help="the PE header's major image version instead of the built-in one")

    p = commands.add_parser("image", help="link, check and finish: the image around a payload")
    p.add_argument("--manifest", required=True)
    p.add_argument("--payload", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--kernel-runtime-size", type=size_argument,
                   help="instead of reading it from the payload's ELF file")
    p.add_argument("--pe-major-image-version", type=size_argument,
                   help="the PE header's major image version instead of the built-in one")

    p = commands.add_parser("placeholder-payload", help="write the placeholder payload")
    p.add_argument("--zstd", default="zstd")
    p.add_argument("--output", required=True)

    args = parser.parse_args(argv)
    try:
        if args.command == "placeholder-payload":
            placeholder_payload(args.zstd, args.output)
            return 0
        manifest = read_manifest(args.manifest)
        if args.command == "link":
            link(manifest, args.payload, args.elf, args.kernel_runtime_size)
        elif args.command == "finish":
            finish(manifest, args.elf, args.output, args.pe_major_image_version)
        else:
            elf_path = args.output + ".elf"
            link(manifest, args.payload, elf_path, args.kernel_runtime_size)
            run_checks(manifest, elf_path)
            finish(manifest, elf_path, args.output, args.pe_major_image_version)
    except (BuildError, vorix_elf.ElfError, OSError) as e:
        print(f"vorix-build: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
