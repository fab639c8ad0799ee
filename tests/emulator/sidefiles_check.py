#!/usr/bin/python3
"""Boots a probe image from a FAT disk with side files and checks the initrd.

The disk is a whole-disk FAT file system made with mkfs.vfat and filled
with mcopy: the image as \\EFI\\BOOT\\BOOTX64.EFI, its drop-in directory
\\EFI\\BOOT\\BOOTX64.EFI.extra.d with credentials (upper- and lower-case
names, a dot file, a sub-directory named like a credential), a system
extension, a configuration extension and an unrelated file, and
\\loader\\credentials with a global credential. The image's ".cmdline" asks
the probe for the initrd's bytes ("probe.initrd-hex"). With a software TPM
attached, this script checks:

  * the combined initrd starts with the image's ".initrd" section, zero
    filled to a multiple of 4, and the rest splits at each trailer into the
    archives, in slot order: credentials, global credentials, system
    extensions, configuration extensions, then one archive per embedded
    section (".pcrpkey", ".osrel" here);
  * GNU cpio lists and extracts each archive: entry names, their order and
    modes, directory entries, contents;
  * the TPM event log (parsed by tpm2_eventlog) holds one EV_IPL event per
    side-file archive, PCR 12 for credentials and configuration extensions,
    PCR 13 for system extensions, described as the stub describes them,
    each the SHA-256 of the archive's bytes; PCRs 12 and 13 as the probe
    and tpm2_pcrread read them equal the values computed from the archives;
  * the "StubPcr..." variables name PCRs 11, 12 and 13.

Exit status: 0 pass, 1 a check failed, 4 the environment is broken.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import qemu_boot  # noqa: E402
import tpm_measure_check as tpm  # noqa: E402

PROBE_EXIT = 0x10
TRAILER = (b"070701" + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000"
           + b"TRAILER!!!\0\0\0\0")
assert len(TRAILER) == 124
PROBE_HEX = re.compile(r"^probe: initrd-hex ([0-9a-f]+)$", re.MULTILINE)
PROBE_SIZE = re.compile(r"^probe: initrd-size=(\d+)$", re.MULTILINE)

DROPIN = "EFI/BOOT/BOOTX64.EFI.extra.d"
# What goes on the disk: path -> content (None: a directory).
DISK_FILES: dict[str, Optional[bytes]] = {
    f"{DROPIN}/Upper.cred": b"upper-case credential\n",
    f"{DROPIN}/lower.cred": b"lower-case credential, odd size",
    f"{DROPIN}/.hidden.cred": b"a dot file is never packed\n",
    f"{DROPIN}/subdir.cred": None,
    f"{DROPIN}/subdir.cred/inner.cred": b"inside a directory named like a credential\n",
    f"{DROPIN}/tools.raw": b"system extension image" * 3,
    f"{DROPIN}/settings.confext.raw": b"configuration extension image\n",
    f"{DROPIN}/notes.txt": b"unrelated\n",
    "loader/credentials/global.cred": b"global credential\n",
}

DIR_0500, FILE_0400 = "dr-x------", "-r--------"
DIR_0555, FILE_0444 = "dr-xr-xr-x", "-r--r--r--"


def side_archive(target: str, dir_mode: str, file_mode: str, files: dict[str, bytes]) -> list[tuple]:
    """(mode, name, content) of each entry, in archive order."""
    entries = [(DIR_0555, ".extra", None)]
    if target != ".extra":
        entries.append((dir_mode, target, None))
    entries += [(file_mode, f"{target}/{name}", content) for name, content in files.items()]
    return entries


def expected_archives(osrel: bytes, pcrpkey: bytes) -> list[tuple[str, list[tuple]]]:
    d = {p.rsplit("/", 1)[1]: c for p, c in DISK_FILES.items() if c is not None}
    return [
        # Upper-case names sort before lower-case ones.
        ("credentials", side_archive(".extra/credentials", DIR_0500, FILE_0400,
                                     {"Upper.cred": d["Upper.cred"], "lower.cred": d["lower.cred"]})),
        ("global credentials", side_archive(".extra/global_credentials", DIR_0500, FILE_0400,
                                            {"global.cred": d["global.cred"]})),
        ("system extensions", side_archive(".extra/sysext", DIR_0555, FILE_0444, {"tools.raw": d["tools.raw"]})),
        ("configuration extensions", side_archive(".extra/confext", DIR_0555, FILE_0444,
                                                  {"settings.confext.raw": d["settings.confext.raw"]})),
        ("PCR public key", side_archive(".extra", DIR_0555, FILE_0444, {"tpm2-pcr-public-key.pem": pcrpkey})),
        ("OS release", side_archive(".extra", DIR_0555, FILE_0444, {"os-release": osrel})),
    ]


# ---- the disk -------------------------------------------------------------------

def write_fat_disk(disk: Path, files: dict[str, Optional[bytes]]) -> None:
    """A whole-disk FAT file system (mkfs.vfat) holding files (path ->
    content, None for a directory; the directories above every path are
    made too), copied in with mcopy."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    disk.unlink(missing_ok=True)
    qemu_boot.run_tool(["mkfs.vfat", "-C", "-n", "CORVANE", str(disk), str(32 * 1024)],
                       "making the FAT file system")
    dirs = {p for p, c in files.items() if c is None}
    for p in files:
        parts = p.split("/")
        dirs |= {"/".join(parts[:i]) for i in range(1, len(parts))}
    for d in sorted(dirs, key=lambda p: p.count("/")):
        qemu_boot.run_tool(["mmd", "-i", str(disk), f"::/{d}"], f"making {d}", env=env)
    with tempfile.TemporaryDirectory(prefix="corvane-fat-") as staging:
        for path, content in files.items():
            if content is None:
                continue
            local = Path(staging) / path.replace("/", "_")
            local.write_bytes(content)
            qemu_boot.run_tool(["mcopy", "-i", str(disk), str(local), f"::/{path}"], f"copying {path}", env=env)


def build_fat_disk(image: Path, disk: Path) -> None:
    write_fat_disk(disk, {"EFI/BOOT/BOOTX64.EFI": image.read_bytes(), **DISK_FILES})


# ---- the combined initrd ------------------------------------------------------------

def split_initrd(data: bytes, initrd: bytes) -> tuple[list[str], list[bytes]]:
    failures: list[str] = []
    padded = len(initrd) + (-len(initrd) % 4)
    if data[:len(initrd)] != initrd:
        return [f"the combined initrd does not start with the image's .initrd ({len(initrd)} bytes)"], []
    if data[len(initrd):padded] != bytes(padded - len(initrd)):
        failures.append("the .initrd section is not zero-filled to a multiple of 4")
    archives = []
    rest = data[padded:]
    while rest:
        end = rest.find(TRAILER)
        if end < 0:
            failures.append(f"{len(rest)} bytes after the last trailer")
            break
        archives.append(rest[:end + len(TRAILER)])
        rest = rest[end + len(TRAILER):]
    return failures, archives


def read_archive(archive: bytes) -> list[tuple]:
    """(mode, name, content) per entry, as GNU cpio lists and extracts them."""
    with tempfile.TemporaryDirectory(prefix="corvane-cpio-") as work:
        path = Path(work) / "archive.cpio"
        path.write_bytes(archive)
        listing = qemu_boot.run_tool(["cpio", "-itv", "--quiet", "-F", str(path)], "listing an archive").stdout
        root = Path(work) / "root"
        root.mkdir()
        qemu_boot.run_tool(["cpio", "-id", "--quiet", "-F", str(path)], "extracting an archive", cwd=root)
        entries = []
        for line in listing.splitlines():
            words = line.split()
            mode, name = words[0], words[-1]
            target = root / name
            entries.append((mode, name, None if mode.startswith("d") else target.read_bytes()))
            if mode.startswith("d") and not target.is_dir():
                entries[-1] = (mode, name, "not extracted as a directory")
        # Extracted directories may be read-only.
        subprocess.run(["chmod", "-R", "u+rwx", str(root)], check=False)
        return entries


# ---- the checks ---------------------------------------------------------------------

SIDE_EVENTS = [(12, "Credentials initrd"), (12, "Global credentials initrd"), (13, "System extension initrd"),
               (12, "Configuration extension initrd")]


def check(args: argparse.Namespace, result: qemu_boot.BootResult) -> list[str]:
    log_text = result.log_text
    data = bytes.fromhex("".join(PROBE_HEX.findall(log_text)))
    size = PROBE_SIZE.search(log_text)
    if not size or int(size.group(1)) != len(data):
        return [f"the probe's initrd dump is incomplete ({len(data)} bytes, size line {size and size.group(0)!r})"]

    failures, archives = split_initrd(data, args.initrd.read_bytes())
    want = expected_archives(args.osrel.read_bytes(), args.pcrpkey.read_bytes())
    if len(archives) != len(want):
        failures.append(f"{len(archives)} archives after the .initrd, expected {len(want)} ({[w[0] for w in want]})")
    for archive, (what, entries) in zip(archives, want):
        got = read_archive(archive)
        if got != entries:
            failures.append(f"{what} archive: cpio reads {got}, expected {entries}")

    # The side-file archives' measurements.
    probe_pcrs = {int(n): bytes.fromhex(v) for n, v in tpm.PROBE_PCR.findall(log_text)}
    log = bytes.fromhex("".join(tpm.PROBE_LOG.findall(log_text)))
    events, replay = tpm.parse_event_log(log)
    got_events = [(e.get("PCRIndex"), tpm.ipl_description(e), tpm.event_digest(e)) for e in events
                  if e.get("PCRIndex") in (12, 13) and e.get("EventType") == "EV_IPL"]
    want_events = [(pcr, text, hashlib.sha256(a).digest()) for (pcr, text), a in zip(SIDE_EVENTS, archives)]
    if got_events != want_events:
        failures.append(f"PCR 12/13 events {[(p, t, d.hex()) for p, t, d in got_events]}, expected "
                        f"{[(p, t, d.hex()) for p, t, d in want_events]}")
    zero = bytes(32)
    computed = {12: zero, 13: zero}
    for (pcr, _), archive in zip(SIDE_EVENTS, archives):
        computed[pcr] = tpm.extend(computed[pcr], archive)
    after_boot = (result.pcrs or {}).get("sha256", {})
    for pcr in (12, 13):
        for source, value in (("the probe", probe_pcrs.get(pcr)), ("tpm2_pcrread", after_boot.get(pcr)),
                              ("the log's replay", replay.get(pcr, zero))):
            if value != computed[pcr]:
                failures.append(f"PCR {pcr} from {source} is {value and value.hex()}, computed from the "
                                f"archives {computed[pcr].hex()}")

    got_vars = dict(tpm.PROBE_VAR.findall(log_text))
    want_vars = {"StubPcrKernelImage": "11", "StubPcrKernelParameters": "12", "StubPcrInitRDSysExts": "13",
                 "StubPcrInitRDConfExts": "12"}
    if got_vars != want_vars:
        failures.append(f"PCR variables {got_vars}, expected {want_vars}")
    return failures


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--image", type=Path, required=True, help="the boot image (stub with the probe)")
    p.add_argument("--initrd", type=Path, required=True, help="the image's .initrd section file")
    p.add_argument("--osrel", type=Path, required=True, help="the image's .osrel section file")
    p.add_argument("--pcrpkey", type=Path, required=True, help="the image's .pcrpkey section file")
    p.add_argument("--timeout", type=float, default=90.0)
    p.add_argument("--serial-log", type=Path)
    return p.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    result = None
    try:
        with tempfile.TemporaryDirectory(prefix="corvane-sidefiles-disk-") as work:
            disk = Path(work) / "sidefiles.img"
            build_fat_disk(args.image, disk)
            config = qemu_boot.BootConfig(disk=disk, tpm=True, tpm_pcrread="sha256:12,13", expect_exit=PROBE_EXIT,
                                          timeout=args.timeout, serial_log=args.serial_log,
                                          expect=[r"^probe: done$"],
                                          reject=[r"^probe: (tpm(-log|-pcr)?|initrd)=error",
                                                  r"^src/boot/[a-z-]+\.cpp:[0-9]+@"])
            result = qemu_boot.run_boot(config)
            failures = qemu_boot.evaluate(config, result)
            if not failures:
                failures = check(args, result)
    except qemu_boot.HarnessError as e:
        print(f"ERROR: {e}")
        return 4
    except (KeyError, TypeError, ValueError, subprocess.SubprocessError) as e:
        failures = [f"unreadable report: {e!r}"]
    qemu_boot.print_failures(failures, result)
    if failures:
        return 1
    print(f"PASS: side-file archives checked, QEMU ran {result.duration:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
