#!/usr/bin/python3
"""Boots a boot image from a GPT disk and checks the random-seed refresh.

The disk is made here with sgdisk: partition 1 an EFI system partition,
partition 2 a data partition, both FAT file systems made with mkfs.vfat and
filled with mcopy. The boot image lies on the data partition, the seed file
"\\loader\\random-seed" (random bytes of --seed-size) on the ESP, so the
stub has to find the ESP of its disk through the GPT. Without loader
variables the firmware boots the image as the removable-media program of
the data partition; with --features or --token a startup script first runs
the loader-vars application (tests/probe/loader-vars.cpp), which sets
"LoaderFeatures" (bit 6) or a 32-byte "LoaderSystemToken", and then starts
the image from the shell.

After the boot the seed file is read back from the disk with mcopy:

  * --expect refreshed: the file changed and kept its length, bytes 32 on
    are zero, and the probe (the image's kernel) reports a random-seed
    table of 32 bytes that is not the file's new seed;
  * --expect unchanged: the file is byte for byte what it was, and the
    probe reports no table.

With --kernel-proper the image is a whole boot image: the stub carrying
vorix around the test kernel proper (tests/kernel-proper/), which reports
the random-seed table vorix's EFI stub built in "kp:" lines. That table
holds the RNG's 32 fresh bytes (with --rng), the bytes of a "RandomSeed"
variable (read and deleted), then the stub's table of 32 bytes merged in;
so --expect refreshed checks its size, that its last 32 bytes (the stub's
seed) are not the file's new seed and that the RNG's part differs from
them. --planter first loads the seed planter (tests/probe/seed-planter.cpp)
from the shell: a boot loader's 32-byte table, which the stub hashes into
its own and replaces, and a 16-byte "RandomSeed" variable, whose fixed
bytes vorix places after its RNG bytes. That the variable is gone after
the read is not observable here (it is volatile, and the kernel proper
runs after the exit from boot services); the host tests cover it.

--corrupt-primary damages the primary GPT header before the boot (its own
checksum, or the entry-array checksum it names); the backup header at the
end of the disk is intact. The firmware's partition driver, which connects
the disk before the stub runs, rewrites the primary from the backup (the
script prints what it found after the boot), so the stub's own choice
between the headers is the host tests' matter (tests/host/gpt-test.cpp);
here the boot shows that the ESP is still found and its seed refreshed.

Exit status: 0 pass, 1 a check failed, 4 the environment is broken.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import qemu_boot  # noqa: E402

PROBE_EXIT = 0x10
SECTOR = 512
PARTITION_MIB = 40
ESP_TYPE = "EF00"
DATA_TYPE = "8300"
SEED_PATH = "::/loader/random-seed"
TABLE = re.compile(r"^probe: random-seed-table size=(\d+) seed=([0-9a-f]*)$", re.MULTILINE)
NO_TABLE = re.compile(r"^probe: random-seed-table=none$", re.MULTILINE)
KP_SIZE = re.compile(r"^kp: random_seed_size=(\d+)$", re.MULTILINE)
KP_SEED = re.compile(r"^kp: random_seed_hex=([0-9a-f]*)$", re.MULTILINE)
STUB_SEED_SIZE = 32
RNG_SEED_SIZE = 32
# The seed planter's table bytes 0xc0..0xdf and variable bytes 0xe0..0xef.
PLANTED_TABLE = bytes(range(0xc0, 0xe0))
PLANTED_VARIABLE = bytes(range(0xe0, 0xf0))
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run(args: list[str], what: str) -> subprocess.CompletedProcess:
    return qemu_boot.run_tool([str(a) for a in args], what, env=MTOOLS_ENV)


def build_disk(work: Path, esp_files: dict[str, Path], data_files: dict[str, Path]) -> tuple[Path, int]:
    """The GPT disk; returns it and the ESP's first sector."""
    disk = work / "disk.img"
    with open(disk, "wb") as f:
        f.truncate((2 * PARTITION_MIB + 2) << 20)
    run(["sgdisk", "--clear",
         f"--new=1:2048:+{PARTITION_MIB}M", f"--typecode=1:{ESP_TYPE}", "--change-name=1:EFI System",
         f"--new=2:0:+{PARTITION_MIB}M", f"--typecode=2:{DATA_TYPE}", "--change-name=2:corvane data",
         disk], "partitioning the disk")
    extents = []
    for number, (label, files) in enumerate((("ESP", esp_files), ("DATA", data_files)), start=1):
        first, last = qemu_boot.partition_extent(disk, number)
        image = work / f"part{number}.img"
        qemu_boot.make_fat_image(image, (last - first + 1) * SECTOR // 1024, label, files)
        with open(disk, "r+b") as out:
            out.seek(first * SECTOR)
            out.write(image.read_bytes())
        extents.append(first)
    return disk, extents[0]


def header_crc_ok(header: bytes) -> bool:
    size = int.from_bytes(header[12:16], "little")
    h = bytearray(header[:size])
    stored = bytes(h[16:20])
    h[16:20] = bytes(4)
    return zlib.crc32(bytes(h)).to_bytes(4, "little") == stored


def corrupt_primary(disk: Path, what: str) -> None:
    """header: the header's own checksum no longer matches; entries: the
    header is sound but names an entry-array checksum that does not match."""
    with open(disk, "r+b") as f:
        f.seek(SECTOR)
        header = bytearray(f.read(SECTOR))
        if what == "header":
            header[16:20] = bytes(b ^ 0xff for b in header[16:20])
        else:
            header[88:92] = bytes(b ^ 0xff for b in header[88:92])
            header[16:20] = bytes(4)
            size = int.from_bytes(header[12:16], "little")
            header[16:20] = zlib.crc32(bytes(header[:size])).to_bytes(4, "little")
        f.seek(SECTOR)
        f.write(header)


def primary_after_boot(disk: Path) -> str:
    with open(disk, "rb") as f:
        f.seek(SECTOR)
        header = f.read(SECTOR)
    return "sound" if header_crc_ok(header) else "still damaged"


def read_seed(disk: Path, esp_first: int, out: Path) -> bytes:
    out.unlink(missing_ok=True)
    run(["mcopy", "-n", "-i", f"{disk}@@{esp_first * SECTOR}", SEED_PATH, out], "reading the seed file back")
    return out.read_bytes()


def reported_tables(args: argparse.Namespace, log: str) -> tuple[list[tuple[int, bytes]], bool]:
    """The random-seed tables the image's kernel reports as (size, seed),
    and whether it says there is none."""
    if not args.kernel_proper:
        return [(int(size), bytes.fromhex(seed)) for size, seed in TABLE.findall(log)], bool(NO_TABLE.search(log))
    sizes, seeds = KP_SIZE.findall(log), KP_SEED.findall(log)
    # The kernel proper reports nothing at all without a table.
    return [(int(size), bytes.fromhex(seed)) for size, seed in zip(sizes, seeds)], not sizes


def check_kernel_proper_table(args: argparse.Namespace, size: int, seed: bytes, file_seed: bytes) -> list[str]:
    """vorix's table: its RNG bytes, the variable's, then the stub's seed."""
    rng_size = RNG_SEED_SIZE if args.rng else 0
    variable = PLANTED_VARIABLE if args.planter else b""
    wanted = rng_size + len(variable) + STUB_SEED_SIZE
    if size != wanted or len(seed) != wanted:
        return [f"vorix's table holds {size} bytes ({len(seed)} shown), expected {wanted}"]
    failures = []
    rng, rest = seed[:rng_size], seed[rng_size:]
    if rest[:len(variable)] != variable:
        failures.append(f'the "RandomSeed" variable\'s bytes are not after the RNG\'s: {rest[:len(variable)].hex()}')
    stub = rest[len(variable):]
    if stub == file_seed:
        failures.append("the stub's seed in vorix's table is the file's new seed")
    if stub == bytes(STUB_SEED_SIZE):
        failures.append("the stub's seed in vorix's table is all zero")
    if args.planter and PLANTED_TABLE in seed:
        failures.append("the boot loader's planted table is in vorix's table, not the stub's that replaced it")
    if rng and (rng == stub or rng == bytes(rng_size)):
        failures.append("the RNG's bytes in vorix's table are the stub's seed, or zero")
    return failures


def check(args: argparse.Namespace, log: str, before: bytes, after: bytes) -> list[str]:
    failures = []
    if len(after) != len(before):
        failures.append(f"the seed file is {len(after)} bytes long, it was {len(before)}")
    tables, none_reported = reported_tables(args, log)
    if args.expect == "unchanged":
        if after != before:
            failures.append("the seed file changed")
        if tables or not none_reported:
            failures.append("the image's kernel reports a random-seed table, or nothing about one")
        return failures

    if after == before:
        failures.append("the seed file did not change")
    if after[32:] != bytes(len(after) - 32):
        failures.append("the seed file's bytes after the first 32 are not zero")
    if len(tables) != 1:
        failures.append(f"the image's kernel reports {len(tables)} random-seed tables, expected one")
        return failures
    size, seed = tables[0]
    if args.kernel_proper:
        return failures + check_kernel_proper_table(args, size, seed, after[:STUB_SEED_SIZE])
    if size != 32 or len(seed) != 32:
        failures.append(f"the table holds {size} bytes, expected 32")
    if seed == after[:32]:
        failures.append("the table carries the file's seed")
    if seed == bytes(32):
        failures.append("the table's seed is all zero")
    return failures


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--image", type=Path, required=True, help="the boot image (stub with the probe)")
    p.add_argument("--kernel-proper", action="store_true",
                   help="the image carries vorix and the test kernel proper, which reports the seed")
    p.add_argument("--planter", type=Path,
                   help="the seed-planter driver, loaded from the shell first (with --kernel-proper)")
    p.add_argument("--memory", default="256", help="the machine's memory in MiB")
    p.add_argument("--loader-vars", type=Path, help="the loader-vars application (for --features/--token)")
    p.add_argument("--features", action="store_true", help='set "LoaderFeatures" with bit 6 first')
    p.add_argument("--token", action="store_true", help='set a 32-byte "LoaderSystemToken" first')
    p.add_argument("--rng", action="store_true", help="attach a virtio RNG (the firmware's RNG protocol)")
    p.add_argument("--corrupt-primary", choices=("header", "entries"),
                   help="damage the primary GPT header's checksum, or the entry-array checksum it names")
    p.add_argument("--seed-size", type=int, default=512)
    p.add_argument("--expect", choices=("refreshed", "unchanged"), required=True)
    p.add_argument("--reject", action="append", default=[], metavar="REGEX", help="must not be in the log")
    p.add_argument("--timeout", type=float, default=90)
    p.add_argument("--serial-log", type=Path)
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="seed-check-") as tmp:
        work = Path(tmp)
        try:
            seed = work / "random-seed"
            seed.write_bytes(os.urandom(args.seed_size))
            before = seed.read_bytes()
            esp_files = {"loader/random-seed": seed}
            data_files: dict[str, Path] = {}
            if args.planter and not args.kernel_proper:
                p.error("--planter needs --kernel-proper")
            first: list[str] = []
            helpers: dict[str, Path] = {}
            if args.features or args.token:
                if not args.loader_vars:
                    p.error("--features and --token need --loader-vars")
                words = " ".join(w for w, on in (("features", args.features), ("token", args.token)) if on)
                first.append(f"fs0:\\loader-vars.efi {words}")
                helpers["loader-vars.efi"] = args.loader_vars
            if args.planter:
                first.append("load fs0:\\seed-planter.efi")
                helpers["seed-planter.efi"] = args.planter
            if first:
                script = work / "startup.nsh"
                # Whichever partition the shell maps first runs the script;
                # the image is on the data partition only.
                script.write_bytes(qemu_boot.encode_startup_nsh(
                    "\n".join(first) + "\nfs1:\\corvane.efi\nfs0:\\corvane.efi\n"))
                for files in (esp_files, data_files):
                    files["startup.nsh"] = script
                    files.update(helpers)
                data_files["corvane.efi"] = args.image
            else:
                data_files["EFI/BOOT/BOOTX64.EFI"] = args.image
            disk, esp_first = build_disk(work, esp_files, data_files)
            if args.corrupt_primary:
                corrupt_primary(disk, args.corrupt_primary)

            extra = ["-device", "virtio-rng-pci"] if args.rng else []
            done = r"^kp: result=pass$" if args.kernel_proper else r"^probe: done$"
            config = qemu_boot.BootConfig(disk=disk, extra_qemu=extra, timeout=args.timeout, memory=args.memory,
                                          expect_exit=PROBE_EXIT, expect=[done],
                                          reject=args.reject, serial_log=args.serial_log,
                                          work_dir=work / "boot", keep_work_dir=True)
            result = qemu_boot.run_boot(config)
            failures = qemu_boot.evaluate(config, result)
            if not failures:
                after = read_seed(work / "boot" / "disk.img", esp_first, work / "random-seed.after")
                failures = check(args, result.log_text, before, after)
                if args.corrupt_primary:
                    # The firmware's own partition driver rewrites a damaged
                    # primary from the backup when it connects the disk;
                    # worth knowing when reading this test's result.
                    print(f"random_seed_check: primary GPT header after the boot: "
                          f"{primary_after_boot(work / 'boot' / 'disk.img')}")
        except qemu_boot.HarnessError as exc:
            print(f"random_seed_check: {exc}", file=sys.stderr)
            return qemu_boot.EXIT_ENVIRONMENT

    if failures:
        for f in failures:
            print(f"random_seed_check: FAIL: {f}", file=sys.stderr)
        print("\n".join(result.log_text.splitlines()[-40:]), file=sys.stderr)
        return qemu_boot.EXIT_CHECK_FAILED
    print("random_seed_check: pass")
    return qemu_boot.EXIT_PASS


if __name__ == "__main__":
    sys.exit(main())
