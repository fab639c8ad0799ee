#!/usr/bin/python3
"""Boots a probe image with a software TPM and checks what the stub measured.

The probe (tests/probe/probe.cpp) reports the SHA-256 values of PCRs 11 to
13 as it read them through the TCG2 protocol, and the firmware's TCG2-format
event log. This script boots the image once through qemu_boot.py and checks:

  * the event log, parsed by tpm2_eventlog: the stub's EV_IPL events into
    PCR 11 are two per section of the image's section vector (".pcrsig"
    left out), in the vector's order, each described by the section name;
    its PCR 12 events are the profile number as an EV_EVENT_TAG event
    (when a profile other than 0 was chosen), then the command-line texts
    it measured (load options, SMBIOS extra text) as EV_IPL events, each
    described by itself;
  * PCRs 11 and 12 as the probe read them equal tpm2_eventlog's replay of
    the log and tpm2_pcrread's reading after the boot;
  * PCR 11 equals a value computed here from the image file alone: for each
    section in the vector's order, the name with its NUL and then the
    section's bytes as the firmware maps them (VirtualSize bytes: the file
    bytes, zero-filled past SizeOfRawData); PCR 12 equals the value computed
    from the expected profile and load options;
  * the "StubPcr..." variables name what was measured.

Exit status: 0 pass, 1 a check failed, 4 the environment is broken.
"""

from __future__ import annotations

import argparse
import codecs
import hashlib
import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import pefile  # noqa: E402
import yaml  # noqa: E402

import qemu_boot  # noqa: E402

PROBE_EXIT = 0x10
PROFILE_TAG = 0x13AED6DB
# The stub's section vector, in the order it measures.
SECTION_KINDS = [".vorix", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname",
                 ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids"]
UNMEASURED = {".pcrsig"}
PROBE_PCR = re.compile(r"^probe: tpm-pcr sha256:(\d+)=([0-9a-f]{64})$", re.MULTILINE)
PROBE_LOG = re.compile(r"^probe: tpm-log ([0-9a-f]+)$", re.MULTILINE)
PROBE_LOG_SIZE = re.compile(r"^probe: tpm-log-size=(\d+)$", re.MULTILINE)
PROBE_VAR = re.compile(r"^probe: var (StubPcr\w+) attr=0x[0-9a-f]+ size=\d+ value=(.*)$", re.MULTILINE)


def extend(pcr: bytes, data: bytes) -> bytes:
    return hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()


def utf16z(text: str) -> bytes:
    return (text + "\0").encode("utf-16-le")


# ---- what the image file says -----------------------------------------------

def mapped_bytes(image: bytes, section: pefile.SectionStructure) -> bytes:
    size = section.Misc_VirtualSize
    raw = image[section.PointerToRawData:section.PointerToRawData + min(size, section.SizeOfRawData)]
    return raw + bytes(size - len(raw))


def section_vector(path: Path, profile: int) -> list[tuple[str, bytes]]:
    """(name, mapped bytes) per measured section kind, in measuring order:
    the base set before the first ".profile", overlaid by the chosen
    profile's slice (from its ".profile" to the next); the first section of
    each name within a slice counts."""
    image = path.read_bytes()
    pe = pefile.PE(data=image, fast_load=True)
    named = [(s.Name.rstrip(b"\0").decode("ascii", "replace"), s) for s in pe.sections]
    starts = [i for i, (name, _) in enumerate(named) if name == ".profile"]
    base = named[:starts[0]] if starts else named
    chosen: list = []
    if profile < len(starts):
        end = starts[profile + 1] if profile + 1 < len(starts) else len(named)
        chosen = named[starts[profile]:end]
    elif profile != 0:
        raise qemu_boot.HarnessError(f"{path} has no profile {profile}")

    vector: dict[str, bytes] = {}
    for piece in (base, chosen):
        found: dict[str, bytes] = {}
        for name, section in piece:
            if name in SECTION_KINDS and name not in found:
                found[name] = mapped_bytes(image, section)
        vector.update(found)
    return [(kind, vector[kind]) for kind in SECTION_KINDS if kind in vector and kind not in UNMEASURED]


# ---- the event log -----------------------------------------------------------------

def parse_event_log(log: bytes) -> tuple[list[dict], dict[int, bytes]]:
    """tpm2_eventlog's events and its replayed SHA-256 PCRs."""
    with tempfile.NamedTemporaryFile(prefix="corvane-tpm-log-", suffix=".bin") as f:
        f.write(log)
        f.flush()
        out = qemu_boot.run_tool(["tpm2_eventlog", f.name], "parsing the event log", timeout=60).stdout
    parsed = yaml.safe_load(out)
    replay: dict[int, bytes] = {}
    for index, value in (parsed.get("pcrs", {}).get("sha256") or {}).items():
        # YAML reads the 0x... values as integers.
        replay[int(index)] = value.to_bytes(32, "big") if isinstance(value, int) else bytes.fromhex(value[2:])
    return parsed.get("events", []), replay


def event_digest(event: dict) -> Optional[bytes]:
    for d in event.get("Digests", []):
        if d.get("AlgorithmId") == "sha256":
            return bytes.fromhex(d["Digest"])
    return None


def ipl_description(event: dict) -> str:
    """An EV_IPL event's UTF-16 description without its NUL. tpm2_eventlog
    shows the event's bytes as a quoted text with C escapes ("\\0")."""
    text = event["Event"]["String"].strip()
    if len(text) >= 2 and text[0] == text[-1] == '"':
        text = text[1:-1]
    raw = codecs.decode(text, "unicode_escape").encode("latin-1")
    return raw.decode("utf-16-le").rstrip("\0")


def tagged_event(event: dict) -> tuple[int, str]:
    data = bytes.fromhex(event["Event"])
    tag, size = struct.unpack_from("<II", data)
    if size != len(data) - 8:
        raise ValueError(f"tagged event data size {size} for {len(data) - 8} bytes")
    return tag, data[8:].decode("utf-16-le").rstrip("\0")


# ---- the checks -----------------------------------------------------------------------

def check(args: argparse.Namespace, result: qemu_boot.BootResult) -> list[str]:
    failures: list[str] = []
    log_text = result.log_text

    probe_pcrs = {int(n): bytes.fromhex(v) for n, v in PROBE_PCR.findall(log_text)}
    if set(probe_pcrs) != {11, 12, 13}:
        return [f"the probe reported PCRs {sorted(probe_pcrs)}, not 11 to 13"]
    log = bytes.fromhex("".join(PROBE_LOG.findall(log_text)))
    size = PROBE_LOG_SIZE.search(log_text)
    if not size or int(size.group(1)) != len(log):
        return [f"the probe's event log is incomplete ({len(log)} bytes, size line {size and size.group(0)!r})"]
    events, replay = parse_event_log(log)

    zero = bytes(32)
    after_boot = (result.pcrs or {}).get("sha256", {})
    for pcr in (11, 12):
        read = probe_pcrs[pcr]
        if replay.get(pcr, zero) != read:
            failures.append(f"PCR {pcr}: the log replays to {replay.get(pcr, zero).hex()}, the probe read {read.hex()}")
        if after_boot.get(pcr) != read:
            failures.append(f"PCR {pcr}: tpm2_pcrread after the boot gives "
                            f"{after_boot.get(pcr, b'').hex()}, the probe read {read.hex()}")

    # PCR 11: two EV_IPL events per section, name then bytes.
    want11: list[tuple[str, bytes]] = []
    for name, data in section_vector(args.image, args.profile):
        want11 += [(name, name.encode("ascii") + b"\0"), (name, data)]
    got11 = [e for e in events if e.get("PCRIndex") == 11]
    if [e.get("EventType") for e in got11] != ["EV_IPL"] * len(got11):
        failures.append(f"PCR 11 holds events other than EV_IPL: {[e.get('EventType') for e in got11]}")
    else:
        got_names = [ipl_description(e) for e in got11]
        want_names = [name for name, _ in want11]
        if got_names != want_names:
            failures.append(f"PCR 11 descriptions {got_names}, expected {want_names}")
        for i, (event, (name, data)) in enumerate(zip(got11, want11)):
            if event_digest(event) != hashlib.sha256(data).digest():
                failures.append(f"PCR 11 event {i} ({name}): digest {event_digest(event).hex()} is not "
                                f"the SHA-256 of the {len(data)} bytes expected")
    pcr11 = zero
    for _, data in want11:
        pcr11 = extend(pcr11, data)
    if pcr11 != probe_pcrs[11]:
        failures.append(f"PCR 11 computed from the image is {pcr11.hex()}, the TPM holds {probe_pcrs[11].hex()}")

    # PCR 12: the profile number, then the load options.
    want12: list[tuple[str, str]] = []
    pcr12 = zero
    if args.profile != 0:
        want12.append(("EV_EVENT_TAG", str(args.profile)))
        pcr12 = extend(pcr12, utf16z(str(args.profile)))
    for text in args.measured_cmdline:
        want12.append(("EV_IPL", text))
        pcr12 = extend(pcr12, utf16z(text))
    got12 = []
    for e in (e for e in events if e.get("PCRIndex") == 12):
        if e.get("EventType") == "EV_EVENT_TAG":
            tag, text = tagged_event(e)
            if tag != PROFILE_TAG:
                failures.append(f"PCR 12 tagged event with tag {tag:#x}, expected {PROFILE_TAG:#x}")
            got12.append(("EV_EVENT_TAG", text))
        elif e.get("EventType") == "EV_IPL":
            got12.append(("EV_IPL", ipl_description(e)))
        else:
            got12.append((e.get("EventType"), ""))
    if got12 != want12:
        failures.append(f"PCR 12 events {got12}, expected {want12}")
    if pcr12 != probe_pcrs[12]:
        failures.append(f"PCR 12 computed from the arguments is {pcr12.hex()}, the TPM holds {probe_pcrs[12].hex()}")

    # What the variables say.
    got_vars = dict(PROBE_VAR.findall(log_text))
    # The parameters variable says that everything of PCR 12 was measured,
    # the credential archives included: these boots carry no credential
    # files, so that flag is false and the variable is not written.
    want_vars = {"StubPcrKernelImage": "11"}
    if got_vars != want_vars:
        failures.append(f"PCR variables {got_vars}, expected {want_vars}")
    return failures


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--image", type=Path, required=True, help="the boot image (stub with the probe)")
    p.add_argument("--shell-args", help="start the image from the firmware's shell with these "
                                        "arguments; without it, as the removable-media boot program")
    p.add_argument("--profile", type=int, default=0, help="the profile the stub must choose")
    p.add_argument("--measured-cmdline", action="append", default=[],
                   help="a command-line text the stub must measure into PCR 12 (repeatable, in order)")
    p.add_argument("--smbios", action="append", default=[], help="pass -smbios ARG (repeatable)")
    p.add_argument("--timeout", type=float, default=90.0)
    p.add_argument("--serial-log", type=Path)
    return p.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    config = qemu_boot.BootConfig(tpm=True, tpm_pcrread="sha256:11,12", expect_exit=PROBE_EXIT,
                                  timeout=args.timeout, serial_log=args.serial_log,
                                  smbios=args.smbios, expect=[r"^probe: done$"],
                                  reject=[r"^probe: tpm(-log|-pcr)?=error"])
    if args.shell_args is None:
        config.add_files = [(args.image, "EFI/BOOT/BOOTX64.EFI")]
    else:
        config.add_files = [(args.image, "corvane.efi")]
        config.startup_nsh = f"fs0:\\corvane.efi {args.shell_args}"
    result = None
    try:
        result = qemu_boot.run_boot(config)
        failures = qemu_boot.evaluate(config, result)
        if not failures:
            failures = check(args, result)
    except qemu_boot.HarnessError as e:
        print(f"ERROR: {e}")
        return 4
    except (KeyError, TypeError, ValueError, subprocess.SubprocessError, yaml.YAMLError) as e:
        failures = [f"unreadable event log or report: {e!r}"]
    qemu_boot.print_failures(failures, result)
    if failures:
        return 1
    print(f"PASS: measurements checked, QEMU ran {result.duration:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
