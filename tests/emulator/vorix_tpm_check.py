#!/usr/bin/python3
"""Boots a boot image carrying vorix with a software TPM and checks what
vorix's EFI stub measured and handed on.

The image (corvane-stub with vorix, a ".cmdline" and an ".initrd") starts
as the removable-media boot program. vorix's EFI stub measures the load
options the boot stub hands it and the initrd served by the boot stub's
load-file provider into PCR 9, then copies the firmware's event log into a
configuration table for the kernel proper, which prints the table's header
and bytes ("kp: tpm_log_table=...", "kp: tpm_log_hex=..."). Checks:

  * the table is there, in the crypto-agile format, as long as its header
    says;
  * tpm2_eventlog parses it; its PCR 9 events are exactly two EV_EVENT_TAG
    events, the load options (their UTF-16 text with its NUL) and then the
    initrd, each with its tag, its description and the SHA-256 of those
    bytes;
  * the log's replay of PCR 9 equals tpm2_pcrread's reading after the boot.

Exit status: 0 pass, 1 a check failed, 4 the environment is broken.
"""

from __future__ import annotations

import argparse
import hashlib
import re
import struct
import subprocess
import sys
from pathlib import Path
from typing import Optional

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import yaml  # noqa: E402

import qemu_boot  # noqa: E402
import tpm_measure_check as tpm  # noqa: E402

KP_EXIT = 0x10
KP_TABLE = re.compile(r"^kp: tpm_log_table=size=(\d+) final=(\d+) format=(\d+)\r?$", re.MULTILINE)
KP_HEX = re.compile(r"^kp: tpm_log_hex=([0-9a-f]+)\r?$", re.MULTILINE)
# vorix's tagged events: (tag, description), in the order it measures.
LOAD_OPTIONS = (0x8F3B22ED, "LOADED_IMAGE::LoadOptions")
INITRD = (0x8F3B22EC, "Vorix initrd")


def tagged(event: dict) -> tuple[int, str]:
    """A tagged event's tag and its NUL-terminated ASCII description."""
    data = bytes.fromhex(event["Event"])
    tag, size = struct.unpack_from("<II", data)
    if size != len(data) - 8 or not data.endswith(b"\0"):
        raise ValueError(f"tagged event data size {size} for {len(data) - 8} bytes")
    return tag, data[8:-1].decode("ascii")


def check(args: argparse.Namespace, result: qemu_boot.BootResult) -> list[str]:
    text = result.log_text
    header = KP_TABLE.findall(text)
    if len(header) != 1:
        return [f"the kernel proper reported {len(header)} event-log tables, expected one"]
    size, _final, log_format = (int(v) for v in header[0])
    log = bytes.fromhex("".join(KP_HEX.findall(text)))
    failures = []
    if log_format != 2:
        failures.append(f"event-log table format {log_format}, expected 2 (crypto agile)")
    if size == 0 or len(log) != size:
        return failures + [f"event-log table of {len(log)} bytes, its header says {size}"]

    events, replay = tpm.parse_event_log(log)
    options = tpm.utf16z(args.cmdline)
    initrd = args.initrd.read_bytes()
    want = [(LOAD_OPTIONS, hashlib.sha256(options).digest()), (INITRD, hashlib.sha256(initrd).digest())]
    got9 = [e for e in events if e.get("PCRIndex") == 9]
    if [e.get("EventType") for e in got9] != ["EV_EVENT_TAG"] * len(want):
        return failures + [f"PCR 9 events {[e.get('EventType') for e in got9]}, expected two EV_EVENT_TAG"]
    for event, ((tag, description), digest) in zip(got9, want):
        if tagged(event) != (tag, description):
            failures.append(f"PCR 9 tagged event {tagged(event)}, expected {(tag, description)}")
        if tpm.event_digest(event) != digest:
            failures.append(f"PCR 9 event {description!r}: digest {tpm.event_digest(event).hex()}, "
                            f"expected {digest.hex()}")
    after_boot = (result.pcrs or {}).get("sha256", {}).get(9)
    if replay.get(9) != after_boot:
        failures.append(f"PCR 9: the log replays to {replay.get(9, b'').hex()}, "
                        f"tpm2_pcrread gives {(after_boot or b'').hex()}")
    return failures


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--image", type=Path, required=True, help="the boot image (stub with vorix)")
    p.add_argument("--cmdline", required=True, help="the image's .cmdline, which vorix gets as load options")
    p.add_argument("--initrd", type=Path, required=True, help="the image's .initrd section file")
    p.add_argument("--timeout", type=float, default=90.0)
    p.add_argument("--serial-log", type=Path)
    return p.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    config = qemu_boot.BootConfig(tpm=True, tpm_pcrread="sha256:9", expect_exit=KP_EXIT, memory="512",
                                  timeout=args.timeout, serial_log=args.serial_log,
                                  expect=[r"^kp: result=pass"], reject=[r"EFI stub: WARNING"])
    config.add_files = [(args.image, "EFI/BOOT/BOOTX64.EFI")]
    result = None
    try:
        result = qemu_boot.run_boot(config)
        failures = qemu_boot.evaluate(config, result) or check(args, result)
    except qemu_boot.HarnessError as e:
        print(f"ERROR: {e}")
        return 4
    except (KeyError, TypeError, ValueError, subprocess.SubprocessError, yaml.YAMLError) as e:
        failures = [f"unreadable report: {e!r}"]
    for reason in failures:
        print(f"FAIL: {reason}")
    if failures:
        if result:
            tail = result.log_text.splitlines()[-30:]
            print(f"---- last {len(tail)} lines of the serial log ({result.serial_log}) ----")
            print("\n".join(tail))
        return 1
    print(f"PASS: vorix's PCR 9 events and event-log table checked, QEMU ran {result.duration:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
