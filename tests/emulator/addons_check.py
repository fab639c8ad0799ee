#!/usr/bin/python3
"""Boots a probe image with add-ons on a FAT disk and checks what they gave.

Add-ons are small PE images made with tools/corvane-mkimage (corvane-stub
plus ".cmdline", ".initrd", ".ucode" sections, and ".dtb" blobs made with
dtc). The disk (mkfs.vfat, mcopy)
holds them in \\loader\\addons and in the image's drop-in directory. The
image's ".cmdline" asks the probe for the initrd's bytes. Scenarios:

  plain         no Secure Boot: add-ons from both directories, global ones
                first, each directory in name order; one add-on that is
                itself a boot image (it has ".vorix") is refused. The probe
                must receive the built-in command line with the add-ons'
                texts appended in load order, and the combined initrd: the
                add-on microcode last-loaded first, the image's ".initrd",
                the add-on initrds in load order, each zero-filled to 4.
                Two add-ons carry a ".dtb": each is installed in load order,
                so the probe finds the last-loaded one's devicetree.
  secure-boot   Secure Boot with the test keys: the image and one add-on
                are signed, another add-on is not; the signed one's text
                arrives, the unsigned one is refused and the boot goes on.
  first-stage   Secure Boot, started through our own signed first-stage
                loader (tests/probe/first-stage-loader.cpp) that installs a
                verification protocol trusting images that carry a marker:
                an unsigned add-on with the marker is loaded, one without
                is refused.

Exit status: 0 pass, 1 a check failed, 4 the environment is broken.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import qemu_boot  # noqa: E402
import sidefiles_check  # noqa: E402

PROBE_EXIT = 0x10
DROPIN = "EFI/BOOT/BOOTX64.EFI.extra.d"
STUB_LINE = r"^src/boot/stub\.cpp:[0-9]+@load_addons_from_dir: "
TRUSTED_MARKER = "first-stage-trusted-addon"


def pad4(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


class Builder:
    def __init__(self, args: argparse.Namespace, work: Path):
        self.args = args
        self.work = work

    def addon(self, name: str, sections: list[tuple[str, str]], sign: bool = False) -> bytes:
        """An add-on: the stub with these sections (name, text); a ".dtb"
        text is the root node's "compatible", compiled by dtc."""
        out = self.work / f"{name}.efi"
        cmd = [str(self.args.mkimage), str(self.args.stub), str(out)]
        for section, text in sections:
            if section == ".vorix":
                cmd += ["--section", f".vorix={self.args.probe}"]
            elif section == ".dtb":
                cmd += ["--section", f".dtb={self.devicetree(name, text)}"]
            else:
                cmd += ["--text", f"{section}={text}"]
        qemu_boot.run_tool(cmd, f"making add-on {name}")
        if sign:
            qemu_boot.sign_efi_image(out)
        return out.read_bytes()

    def devicetree(self, name: str, compatible: str) -> Path:
        source, blob = self.work / f"{name}.dts", self.work / f"{name}.dtb"
        source.write_text(f'/dts-v1/;\n/ {{\n  compatible = "{compatible}";\n}};\n')
        qemu_boot.run_tool(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(blob), str(source)],
                           f"compiling the devicetree of add-on {name}")
        return blob

    def signed(self, path: Path) -> bytes:
        out = self.work / (path.name + ".signed")
        qemu_boot.sign_efi_image(path, out)
        return out.read_bytes()


def plain(b: Builder) -> tuple[dict, qemu_boot.BootConfig, dict]:
    files = {
        "EFI/BOOT/BOOTX64.EFI": b.args.image.read_bytes(),
        "loader/addons/G1.addon.efi": b.addon("G1", [(".cmdline", "global.one"), (".initrd", "INITRD-G1"),
                                                     (".ucode", "UCODE-G1"), (".dtb", "acme,addon-global")]),
        "loader/addons/g2.addon.efi": b.addon("g2", [(".cmdline", "global.two"), (".ucode", "UCODE-g2!")]),
        "loader/addons/kernel.addon.efi": b.addon("kernel", [(".vorix", ""), (".cmdline", "kernel.text")]),
        "loader/addons/notes.txt": b"not an add-on\n",
        f"{DROPIN}/local.addon.efi": b.addon("local", [(".cmdline", "local.one"), (".initrd", "INITRD-local"),
                                                       (".ucode", "UCODE-local"), (".dtb", "acme,addon-local")]),
    }
    initrd = (pad4(b"UCODE-local") + pad4(b"UCODE-g2!") + pad4(b"UCODE-G1") + pad4(b.args.initrd.read_bytes())
              + pad4(b"INITRD-G1") + pad4(b"INITRD-local"))
    config = qemu_boot.BootConfig(
        expect=[STUB_LINE + r"kernel\.addon\.efi is a boot image, not an addon, ignoring\.$",
                r"^probe: dtb-compatible=acme,addon-local$"],
        reject=[r"kernel\.text", r"^src/boot/[a-z-]+\.cpp:[0-9]+@[a-z_]+: .*[Dd]evicetree"])
    return files, config, {"cmdline": "probe.initrd-hex global.one global.two local.one", "initrd": initrd}


def secure_boot(b: Builder) -> tuple[dict, qemu_boot.BootConfig, dict]:
    files = {
        "EFI/BOOT/BOOTX64.EFI": b.signed(b.args.image),
        "loader/addons/signed.addon.efi": b.addon("signed", [(".cmdline", "signed.addon")], sign=True),
        "loader/addons/unsigned.addon.efi": b.addon("unsigned", [(".cmdline", "unsigned.addon")]),
    }
    config = qemu_boot.BootConfig(
        secure_boot=True,
        expect=[STUB_LINE + r"Failed to read 'unsigned\.addon\.efi' from '\\loader\\addons\\unsigned\.addon\.efi', "
                r"ignoring: (Access denied|Security violation)$"])
    return files, config, {"cmdline": "probe.initrd-hex signed.addon"}


def first_stage(b: Builder) -> tuple[dict, qemu_boot.BootConfig, dict]:
    files = {
        "EFI/BOOT/BOOTX64.EFI": b.signed(b.args.loader),
        "EFI/corvane/corvane.efi": b.signed(b.args.image),
        "loader/addons/trusted.addon.efi": b.addon("trusted", [(".cmdline", TRUSTED_MARKER)]),
        "loader/addons/untrusted.addon.efi": b.addon("untrusted", [(".cmdline", "untrusted.addon")]),
    }
    config = qemu_boot.BootConfig(
        secure_boot=True,
        expect=[r"^first-stage: protocol installed$", r"^first-stage: verify size=\d+ trusted$",
                r"^first-stage: verify size=\d+ refused$",
                STUB_LINE + r"Failed to read 'untrusted\.addon\.efi' from '\\loader\\addons\\untrusted\.addon\.efi', "
                r"ignoring: (Access denied|Security violation)$"])
    return files, config, {"cmdline": f"probe.initrd-hex {TRUSTED_MARKER}"}


SCENARIOS = {"plain": plain, "secure-boot": secure_boot, "first-stage": first_stage}


def check(result: qemu_boot.BootResult, want: dict) -> list[str]:
    failures = []
    text = result.log_text
    options = re.search(r"^probe: load-options=(.*)$", text, re.MULTILINE)
    if not options or options.group(1) != want["cmdline"]:
        failures.append(f"the probe's command line is {options and options.group(1)!r}, expected {want['cmdline']!r}")
    if "initrd" in want:
        data = bytes.fromhex("".join(sidefiles_check.PROBE_HEX.findall(text)))
        if data != want["initrd"]:
            failures.append(f"the combined initrd is {data!r}, expected {want['initrd']!r}")
    return failures


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    p.add_argument("--image", type=Path, required=True, help="the boot image (stub with the probe)")
    p.add_argument("--initrd", type=Path, required=True, help="the image's .initrd section file")
    p.add_argument("--stub", type=Path, required=True, help="corvane-stub.efi, the add-ons' base")
    p.add_argument("--mkimage", type=Path, required=True, help="tools/corvane-mkimage")
    p.add_argument("--probe", type=Path, required=True, help="the probe, as a boot image's .vorix")
    p.add_argument("--loader", type=Path, required=True, help="the first-stage loader")
    p.add_argument("--timeout", type=float, default=90.0)
    p.add_argument("--serial-log", type=Path)
    return p.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    result = None
    try:
        with tempfile.TemporaryDirectory(prefix="corvane-addons-") as work_dir:
            work = Path(work_dir)
            files, config, want = SCENARIOS[args.scenario](Builder(args, work))
            disk = work / "addons.img"
            sidefiles_check.write_fat_disk(disk, files)
            config.disk = disk
            config.expect_exit = PROBE_EXIT
            config.timeout = args.timeout
            config.serial_log = args.serial_log
            config.expect.append(r"^probe: done$")
            config.reject.append(r"^probe: initrd=error")
            result = qemu_boot.run_boot(config)
            failures = qemu_boot.evaluate(config, result) or check(result, want)
    except qemu_boot.HarnessError as e:
        print(f"ERROR: {e}")
        return 4
    except (KeyError, ValueError, subprocess.SubprocessError) as e:
        failures = [f"unreadable report: {e!r}"]
    qemu_boot.print_failures(failures, result)
    if failures:
        return 1
    print(f"PASS: add-ons ({args.scenario}) checked, QEMU ran {result.duration:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
