#!/usr/bin/python3
"""Boots vorix in QEMU with OVMF and checks what the test kernel proper saw.

The test kernel proper (tests/kernel-proper/) reports on the serial port in
"kp: key=value" lines and leaves through the debug-exit port with 0x10 when
its own checks (relocated references) passed. This script boots one or
more times through qemu_boot.py, reads those lines and checks, for every
boot:

  * the kernel proper ran and passed (exit code 0x10, "kp: result=pass",
    "kp: relocations=ok");
  * the boot parameter page: the loader id, the exact command line, the
    EFI information block ("EL64", or "EL32" on 32-bit firmware, a system
    table, a memory map of whole descriptors), and an e820 table that is sorted, does not overlap, holds
    the kernel's own memory in one usable range and whose usable total fits
    the machine's memory;
  * the placement: the physical address 2 MiB aligned at or above 16 MiB,
    the virtual displacement that the relocations were applied for 2 MiB
    aligned and inside the kernel's virtual area, and, as asked, a fixed or
    a varying address over the boots, or a physical end bound;
  * console text that must or must not appear;
  * as asked, what the EFI stub gathered from the firmware: the initial RAM
    disk (size, checksum and its configuration table), the screen
    information against the display controller's frame buffer, the bus
    mastering of PCI-to-PCI bridges, option ROM records, and any other
    "kp:" value by pattern (Secure Boot mode, random-seed table).

With --kernel and --bios, SeaBIOS's kernel loader (QEMU's own boot-protocol
loader) enters vorix's 16-bit setup code instead, and there is no EFI
information either.

With --boot-loader, the boot takes the boot-protocol road instead: SeaBIOS
starts the test boot loader (tests/boot-loader/) through QEMU's -kernel
with vorix as its Multiboot module (--vorix) and the command line in the
module's string; the loader enters vorix's 32-bit or 64-bit entry
(--loader-options). There is no EFI information block to check then.

On SeaBIOS (--bios or --boot-loader), monitor commands can type into the
machine (sendkey) and read its text screen (xp /Nc 0xb8000);
--expect-screen matches the text of such dumps.

With --timing, it also reports where the time went, from the time-stamp
counter readings that the stub prints with "efi=debug" and the one the
kernel proper reports at its entry.

Exit status: 0 pass, 1 a check failed, 4 the environment is broken.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import re
import sys
import zlib
from pathlib import Path
from typing import Optional

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import qemu_boot  # noqa: E402

KP_EXIT_PASS = 0x10
KERNEL_LINK_BASE = 0x1000000
KERNEL_LINK_VIRTUAL = 0xFFFFFFFF81000000
PLACEMENT_ALIGNMENT = 0x200000
# The kernel's virtual area: offsets from 16 MiB up to 1 GiB.
VIRTUAL_AREA_END = 0x40000000
E820_USABLE = 1
MIB = 1 << 20

KP_LINE = re.compile(r"^kp: ([a-z0-9_]+)=(.*)$", re.MULTILINE)
E820_VALUE = re.compile(r"^(0x[0-9a-f]+) (0x[0-9a-f]+) ([0-9]+)$")
PCI_VALUE = re.compile(r"^(\d+):(\d+)\.(\d+) (0x[0-9a-f]+):(0x[0-9a-f]+) class=(0x[0-9a-f]+) "
                       r"command=(0x[0-9a-f]+) bar0=(0x[0-9a-f]+)$")
ROM_VALUE = re.compile(r"^(0x[0-9a-f]+):(0x[0-9a-f]+) (\d+):(\d+)\.(\d+) length=(0x[0-9a-f]+) crc32=(0x[0-9a-f]+)$")
PCI_CLASS_DISPLAY = 0x300
PCI_CLASS_BRIDGE = 0x604
PCI_COMMAND_BUS_MASTER = 0x4
STUB_TSC = re.compile(r"EFI stub: DEBUG: TSC entry=(0x[0-9a-f]+) "
                      r"decompress_start=(0x[0-9a-f]+) decompress_end=(0x[0-9a-f]+)")


class Report:
    """The kernel proper's "kp:" lines of one boot."""

    def __init__(self, log: str) -> None:
        self.values: dict[str, str] = {}
        self.e820: list[tuple[int, int, int]] = []
        # Lines that come once per device or record, in order.
        self.pci: list[str] = []
        self.roms: list[str] = []
        for key, value in KP_LINE.findall(log):
            value = value.rstrip()
            if key == "pci":
                self.pci.append(value)
            elif key == "pci_rom":
                self.roms.append(value)
            elif key.startswith("e820_") and key != "e820_count":
                m = E820_VALUE.match(value)
                self.e820.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3)))
                                 if m else (-1, -1, -1))
            else:
                self.values[key] = value

    def text(self, key: str) -> Optional[str]:
        return self.values.get(key)

    def number(self, key: str) -> Optional[int]:
        value = self.values.get(key)
        try:
            return int(value, 0) if value is not None else None
        except ValueError:
            return None


def kp_escape(text: str) -> str:
    """The command line as the kernel proper prints it."""
    out = []
    for byte in text.encode("utf-8"):
        if 0x20 <= byte < 0x7F and byte != 0x5C:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


def memory_bytes(text: str) -> int:
    """QEMU's -m syntax for the sizes used here: a number of MiB, or with
    a suffix M or G, optionally followed by ",slots=...,maxmem=..." (the
    memory present at boot is the first size)."""
    m = re.fullmatch(r"(\d+)([MG]?)", text.upper().split(",")[0])
    if not m:
        raise ValueError(f"cannot read the memory size {text!r}")
    return int(m.group(1)) << (30 if m.group(2) == "G" else 20)


def check_e820(report: Report, machine_memory: int, kernel_span: tuple[int, int],
               usable_slack: int, any_order: bool = False) -> list[str]:
    failures = []
    entries = sorted(report.e820) if any_order else report.e820
    count = report.number("e820_count")
    if count is None or count != len(entries) or not entries:
        return [f"e820: count {count} with {len(entries)} entries reported"]
    if any(address < 0 for address, _, _ in entries):
        return ["e820: an entry the kernel proper printed cannot be read"]
    for i, (address, size, kind) in enumerate(entries):
        if size == 0:
            failures.append(f"e820: entry {i} at {address:#x} is empty")
        if i and address < entries[i - 1][0] + entries[i - 1][1]:
            failures.append(f"e820: entry {i} at {address:#x} is out of order or overlaps "
                            f"the one before ({entries[i - 1][0]:#x} + {entries[i - 1][1]:#x})")
    usable = sum(size for _, size, kind in entries if kind == E820_USABLE)
    if not machine_memory - usable_slack <= usable <= machine_memory:
        failures.append(f"e820: {usable / MIB:.1f} MiB usable on a machine with "
                        f"{machine_memory / MIB:.0f} MiB (allowed: {usable_slack / MIB:.0f} MiB less)")
    start, end = kernel_span
    if not any(kind == E820_USABLE and address <= start and end <= address + size
               for address, size, kind in entries):
        failures.append(f"e820: the kernel's memory [{start:#x}, {end:#x}) lies in no usable range")
    return failures


def crc32_of(paths: list[Path]) -> tuple[int, int]:
    data = b"".join(path.read_bytes() for path in paths)
    return len(data), zlib.crc32(data)


def check_initrd(report: Report, files: list[Path], table_expected: bool = True) -> list[str]:
    """The initial RAM disk is the files' bytes, one after the other, and
    its configuration table names the same memory (or, when the loader put
    it into the boot parameter page itself, there is no table)."""
    size, crc = crc32_of(files)
    failures = []
    if report.number("initrd_size") != size or report.number("initrd_crc32") != crc:
        failures.append(f"kp: initrd of {report.text('initrd_size')} bytes with crc32 "
                        f"{report.text('initrd_crc32')}, expected {size:#x} bytes with crc32 {crc:#x}")
    table = f"{report.text('initrd_address')} {report.text('initrd_size')}" if table_expected else None
    if report.text("initrd_table") != table:
        failures.append(f"kp: initrd_table={report.text('initrd_table')}, expected {table}")
    return failures


def pci_devices(report: Report) -> list[dict[str, int]]:
    devices = []
    for value in report.pci:
        m = PCI_VALUE.match(value)
        if m:
            devices.append(dict(zip(("bus", "device", "function", "vendor", "id", "class", "command", "bar0"),
                                    (int(g, 0) for g in m.groups()))))
    return devices


def check_screen(report: Report, resolution: str) -> list[str]:
    """Screen information from GOP: the resolution asked for, 32 bits per
    pixel in blue-green-red order, line length and size that agree, and the
    frame buffer at the display controller's first memory BAR."""
    width, height = (int(v) for v in resolution.split("x"))
    failures = []
    displays = [d for d in pci_devices(report) if d["class"] == PCI_CLASS_DISPLAY]
    want = {
        "screen_display_type": 0x70,
        "screen_fb_width": width,
        "screen_fb_height": height,
        "screen_fb_depth": 32,
        "screen_fb_line_length": width * 4,
        "screen_fb_size": width * 4 * height,
        "screen_fb_capabilities": 1,
    }
    if displays:
        want["screen_fb_base"] = displays[0]["bar0"] & ~0xF
    else:
        failures.append("kp: no display controller among the PCI devices")
    for key, value in want.items():
        if report.number(key) != value:
            failures.append(f"kp: {key}={report.text(key)}, expected {value:#x}")
    if report.text("screen_fb_colours") != "r8@16 g8@8 b8@0 x8@24":
        failures.append(f"kp: screen_fb_colours={report.text('screen_fb_colours')}")
    return failures


def check_bridges(report: Report, bus_master: bool) -> list[str]:
    bridges = [d for d in pci_devices(report) if d["class"] == PCI_CLASS_BRIDGE]
    if not bridges:
        return ["kp: no PCI-to-PCI bridge among the PCI devices"]
    return [f"kp: the bridge at {d['bus']}:{d['device']}.{d['function']} has command={d['command']:#x}, "
            f"bus mastering expected {'on' if bus_master else 'off'}"
            for d in bridges if bool(d["command"] & PCI_COMMAND_BUS_MASTER) != bus_master]


def check_rom(report: Report, wanted: str) -> list[str]:
    """An option ROM record for the device vendor:device holding the file."""
    ids, path = wanted.split("=", 1)
    vendor, device = (int(v, 16) for v in ids.split(":"))
    size, crc = crc32_of([Path(path)])
    for value in report.roms:
        m = ROM_VALUE.match(value)
        if m and int(m.group(1), 0) == vendor and int(m.group(2), 0) == device:
            if int(m.group(6), 0) == size and int(m.group(7), 0) == crc:
                return []
            return [f"kp: pci_rom={value}, expected length={size:#x} crc32={crc:#x}"]
    return [f"kp: no option ROM record for {vendor:04x}:{device:04x} among {report.roms}"]


def check_firmware_facts(args: argparse.Namespace, report: Report) -> list[str]:
    failures = []
    if args.expect_initrd:
        failures += check_initrd(report, args.expect_initrd, not args.initrd_in_page)
    if args.screen:
        failures += check_screen(report, args.screen)
    if args.bridge_bus_master:
        failures += check_bridges(report, args.bridge_bus_master == "on")
    for wanted in args.expect_rom:
        failures += check_rom(report, wanted)
    for wanted in args.expect_kp:
        key, pattern = wanted.split("=", 1)
        value = report.text(key)
        if value is None or not re.fullmatch(pattern, value):
            failures.append(f"kp: {key}={value}, expected to match {pattern!r}")
    return failures


def check_efi_information(report: Report, signature: str) -> list[str]:
    failures = []
    if report.text("efi_loader_signature") != signature:
        failures.append(f"kp: efi_loader_signature={report.text('efi_loader_signature')}, expected {signature}")
    if not report.number("efi_system_table"):
        failures.append("kp: no EFI system table in the EFI information block")
    map_size = report.number("efi_memory_map_size") or 0
    descriptor_size = report.number("efi_descriptor_size") or 0
    if not report.number("efi_memory_map") or descriptor_size < 40 or map_size == 0 \
            or map_size % descriptor_size:
        failures.append(f"kp: EFI memory map of {map_size:#x} bytes in descriptors of "
                        f"{descriptor_size:#x} bytes")
    return failures


XP_LINE = re.compile(r"^[0-9a-f]{16}:((?: '(?:[^'\\]|\\.|\\x[0-9a-f]{2})')+)\s*$", re.MULTILINE)
XP_CHAR = re.compile(r"'([^'\\]|\\x[0-9a-f]{2}|\\.)'")
TEXT_COLUMNS = 80


def text_screens(monitor_text: str) -> list[str]:
    """The text screens in the monitor's answers to "xp /Nc 0xb8000": the
    character of every (character, attribute) cell, in rows of 80."""
    screens = []
    cells: list[str] = []
    for line in monitor_text.splitlines():
        m = XP_LINE.match(line)
        if not m:
            if cells:
                screens.append(cells)
                cells = []
            continue
        for c in XP_CHAR.findall(m.group(1)):
            if c.startswith("\\x"):
                c = chr(int(c[2:], 16))
            elif c.startswith("\\"):
                c = {"\\n": "\n", "\\t": "\t", "\\r": "\r"}.get(c, c[1:])
            cells.append(c)
    if cells:
        screens.append(cells)
    out = []
    for cells in screens:
        chars = "".join(cells[0::2])
        out.append("\n".join(chars[i:i + TEXT_COLUMNS].rstrip() for i in range(0, len(chars), TEXT_COLUMNS)))
    return out


def check_kept_clear(report: Report, kernel_span: tuple[int, int]) -> list[str]:
    """The kernel's memory overlaps none of what it was handed: the boot
    parameter page, the command line (with its NUL) and the initrd."""
    start, end = kernel_span
    items = [("boot parameter page", report.number("boot_params"), 4096),
             ("initrd", report.number("initrd_address"), report.number("initrd_size"))]
    cmdline = report.number("cmdline_address")
    if cmdline:
        items.append(("command line", cmdline, len(report.text("cmdline") or "") + 1))
    return [f"kp: the kernel's memory [{start:#x}, {end:#x}) overlaps the {what} at {address:#x}"
            for what, address, size in items if address and size and address < end and address + size > start]


def check_boot(args: argparse.Namespace, result: qemu_boot.BootResult, report: Report) -> list[str]:
    failures = []
    for key, want in (("result", "pass"), ("relocations", "ok")):
        if report.text(key) != want:
            failures.append(f"kp: {key}={report.text(key)}, expected {want}")

    if args.loader_id is not None and report.number("loader_id") != args.loader_id:
        failures.append(f"kp: loader_id={report.text('loader_id')}, expected {args.loader_id:#x}")
    if args.expect_cmdline is not None and report.text("cmdline") != kp_escape(args.expect_cmdline):
        failures.append(f"kp: cmdline={report.text('cmdline')!r}, expected {kp_escape(args.expect_cmdline)!r}")

    if not args.boot_loader and not args.bios:
        failures += check_efi_information(report, "EL32" if args.ia32 else "EL64")
    screens = text_screens(result.monitor_text)
    for pattern in args.expect_screen:
        if not any(re.search(pattern, screen, re.MULTILINE) for screen in screens):
            failures.append(f"screen: expected pattern not found: {pattern!r} in {len(screens)} screen(s)")

    phys = report.number("phys")
    virt = report.number("virt")
    delta = report.number("virt_delta")
    if phys is None or virt is None or delta is None:
        return failures + ["kp: the placement (phys, virt, virt_delta) is missing"]
    if phys % PLACEMENT_ALIGNMENT or phys < KERNEL_LINK_BASE:
        failures.append(f"kp: phys={phys:#x} is not 2 MiB aligned at or above 16 MiB")
    if (virt - KERNEL_LINK_VIRTUAL) & (2**64 - 1) != delta:
        failures.append(f"kp: virt={virt:#x} does not lie virt_delta={delta:#x} after the link address")
    offset = KERNEL_LINK_BASE + delta
    if delta % PLACEMENT_ALIGNMENT or not KERNEL_LINK_BASE <= offset < VIRTUAL_AREA_END - args.runtime_size:
        failures.append(f"kp: virtual offset {offset:#x} is not 2 MiB aligned inside the kernel's area")
    if args.phys is not None and phys != args.phys:
        failures.append(f"kp: phys={phys:#x}, expected {args.phys:#x}")
    if args.phys_min is not None and phys < args.phys_min:
        failures.append(f"kp: phys={phys:#x} lies below {args.phys_min:#x}")
    if args.phys_end is not None and phys + args.allocation_size > args.phys_end:
        failures.append(f"kp: the kernel's memory [{phys:#x}, {phys + args.allocation_size:#x}) "
                        f"reaches above {args.phys_end:#x}")
    if args.virt_delta is not None and delta != args.virt_delta:
        failures.append(f"kp: virt_delta={delta:#x}, expected {args.virt_delta:#x}")

    if args.ia32:
        failures += check_below_4gib(report, phys + args.allocation_size)

    failures += check_kept_clear(report, (phys, phys + args.allocation_size))
    failures += check_e820(report, memory_bytes(args.memory) + args.extra_usable,
                           (phys, phys + args.allocation_size),
                           args.usable_slack * MIB, args.e820_any_order)

    if args.loader_initrd:
        failures += check_initrd(report, [args.loader_initrd], table_expected=False)
    failures += check_firmware_facts(args, report)
    for pattern in args.expect_console:
        if not re.search(pattern, result.log_text, re.MULTILINE):
            failures.append(f"console: expected pattern not found: {pattern!r}")
    for pattern in args.reject_console:
        found = re.search(pattern, result.log_text, re.MULTILINE)
        if found:
            failures.append(f"console: forbidden pattern found: {pattern!r} ({found.group(0)!r})")
    return failures


def timing(result: qemu_boot.BootResult, report: Report, tsc_mhz: float) -> list[str]:
    """Prints where the boot's time went; fails only when the readings are
    missing or out of order."""
    m = STUB_TSC.search(result.log_text)
    kernel = report.number("tsc")
    if not m or kernel is None:
        return ["timing: the stub's TSC line (needs efi=debug) or the kernel proper's tsc is missing"]
    entry, start, end = (int(v, 16) for v in m.groups())
    if not entry <= start <= end <= kernel:
        return [f"timing: TSC readings out of order: {entry:#x} {start:#x} {end:#x} {kernel:#x}"]

    def ms(cycles: int) -> str:
        return f"{cycles / (tsc_mhz * 1000):.1f} ms"

    print(f"timing: stub entry to kernel proper entry {ms(kernel - entry)} "
          f"(decompress, load and relocate {ms(end - start)}; before it {ms(start - entry)}; "
          f"after it {ms(kernel - end)}); QEMU ran {result.duration:.1f} s; "
          f"TSC at {tsc_mhz:.1f} MHz", flush=True)
    return []


def host_tsc_mhz() -> float:
    """Under TCG the guest reads the host's time-stamp counter; its rate is
    the one the host kernel calibrated."""
    text = Path("/proc/cpuinfo").read_text()
    m = re.search(r"^cpu MHz\s*:\s*([0-9.]+)", text, re.MULTILINE)
    if not m:
        raise qemu_boot.HarnessError("no 'cpu MHz' in /proc/cpuinfo to convert TSC readings")
    return float(m.group(1))


def check_below_4gib(report: Report, kernel_end: int) -> list[str]:
    """On 32-bit firmware everything the stub handed over lies below 4 GiB:
    the firmware reaches only that, and the stub's own page tables map only
    that."""
    failures = []
    limit = 1 << 32
    if kernel_end > limit:
        failures.append(f"kp: the kernel's memory ends at {kernel_end:#x}, above 4 GiB")
    for key in ("boot_params", "cmdline_address", "efi_system_table", "efi_memory_map", "initrd_address"):
        value = report.number(key)
        if value is not None and value >= limit:
            failures.append(f"kp: {key}={value:#x} lies at or above 4 GiB")
    initrd, size = report.number("initrd_address"), report.number("initrd_size")
    if initrd and size and initrd + size > limit:
        failures.append(f"kp: the initrd [{initrd:#x}, {initrd + size:#x}) reaches above 4 GiB")
    return failures


def boot_once(args: argparse.Namespace, index: int) -> tuple[qemu_boot.BootResult, Report]:
    config = qemu_boot.BootConfig(memory=args.memory, timeout=args.timeout, expect_exit=KP_EXIT_PASS,
                                  secure_boot=args.secure_boot, ia32=args.ia32,
                                  extra_qemu=list(args.extra_qemu))
    config.add_files = [(Path(source), target) for source, target in
                        (pair.split("=", 1) for pair in args.add_file)]
    config.monitor_command = [list(c) for c in args.monitor_command]
    if args.boot_loader:
        # The module's string: the image's path, then vorix's command line.
        # QEMU separates modules with commas, so the line must have none.
        if "," in (args.append or ""):
            raise qemu_boot.HarnessError("the boot loader's module string cannot hold a comma")
        config.bios = True
        config.kernel = args.boot_loader
        modules = f"{args.vorix} {args.append or ''}".rstrip()
        if args.loader_initrd:
            modules += f",{args.loader_initrd}"
        config.initrd = Path(modules)
        config.append = args.loader_options
    elif args.kernel:
        config.bios = args.bios
        config.kernel = args.kernel
        config.append = args.append
        config.initrd = args.initrd
    elif args.boot_image:
        config.add_files.append((args.boot_image, "EFI/BOOT/BOOTX64.EFI"))
        if args.secure_boot:
            config.sign = ["EFI/BOOT/BOOTX64.EFI"]
    else:
        config.startup_nsh = args.startup_nsh
    if args.log_dir:
        config.serial_log = args.log_dir / f"{args.name}.{index}.serial.log"
    result = qemu_boot.run_boot(config)
    failures = qemu_boot.evaluate(config, result)
    if failures:
        raise BootFailed(index, result, failures)
    return result, Report(result.log_text)


class BootFailed(Exception):
    def __init__(self, index: int, result: qemu_boot.BootResult, failures: list[str]) -> None:
        super().__init__(f"boot {index}")
        self.index, self.result, self.failures = index, result, failures


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    what = p.add_mutually_exclusive_group(required=True)
    what.add_argument("--kernel", type=Path, help="boot this vorix image through the firmware's "
                                                  "kernel loader (QEMU -kernel)")
    what.add_argument("--boot-image", type=Path, help="boot this UEFI application as the "
                                                      "removable-media boot program (signed with "
                                                      "--secure-boot)")
    what.add_argument("--boot-loader", type=Path, help="boot this test boot loader on SeaBIOS, which "
                                                       "enters --vorix through the boot protocol")
    what.add_argument("--startup-nsh", metavar="TEXT", help="run this script in the firmware's shell "
                                                            "(the files come from --add-file)")
    p.add_argument("--append", help="QEMU -append: the command line for --kernel (with --boot-loader: "
                                    "vorix's command line)")
    p.add_argument("--bios", action="store_true",
                   help="with --kernel: SeaBIOS instead of OVMF, whose kernel loader enters vorix's "
                        "16-bit setup code through the boot protocol (no EFI information)")
    p.add_argument("--vorix", type=Path, help="with --boot-loader: the vorix image it loads")
    p.add_argument("--loader-options", default="", help="with --boot-loader: its own options "
                                                        "(entry=32|64, load=<hex>)")
    p.add_argument("--monitor-command", action="append", nargs=3, default=[],
                   metavar=("REGEX", "SECONDS", "COMMAND"),
                   help="with --boot-loader or --bios: a QEMU monitor command SECONDS after the log "
                        "matched REGEX")
    p.add_argument("--expect-screen", action="append", default=[], metavar="REGEX",
                   help="a pattern that some text screen read with xp /Nc 0xb8000 must show")
    p.add_argument("--initrd", type=Path, help="QEMU -initrd, for --kernel")
    p.add_argument("--add-file", action="append", default=[], metavar="FILE=PATH",
                   help="copy FILE into the ESP at PATH")
    p.add_argument("--secure-boot", action="store_true", help="Secure Boot firmware with the test keys")
    p.add_argument("--ia32", action="store_true",
                   help="32-bit firmware: the EFI information block says EL32 and everything handed "
                        "over lies below 4 GiB")
    p.add_argument("--extra-qemu", action="append", default=[], metavar="ARG", help="one more QEMU argument")
    p.add_argument("--name", default="vorix", help="name of the serial logs")
    p.add_argument("--log-dir", type=Path, help="keep the serial logs here")
    p.add_argument("--memory", default="512", help="guest memory (MiB, or with M or G)")
    p.add_argument("--timeout", type=float, default=90.0, help="seconds per boot")
    p.add_argument("--boots", type=int, default=1, help="boots, run in parallel")
    p.add_argument("--metadata", type=Path, required=True,
                   help="the payload's metadata (tools/vorix-payload --metadata): its sizes")
    p.add_argument("--usable-slack", type=int, default=48,
                   help="MiB of the machine's memory that may be missing from the usable e820 total")
    p.add_argument("--e820-any-order", action="store_true",
                   help="the e820 table follows the firmware's memory map, which need not be sorted "
                        "(the Secure Boot firmware's is not): check it sorted")
    p.add_argument("--loader-id", type=lambda s: int(s, 0))
    p.add_argument("--expect-cmdline")
    p.add_argument("--phys", type=lambda s: int(s, 0), help="the physical address every boot must use")
    p.add_argument("--loader-initrd", type=Path,
                   help="with --boot-loader: a second module, which the loader hands over as the initrd")
    p.add_argument("--extra-usable", type=lambda s: int(s, 0), default=0,
                   help="bytes of usable e820 memory beyond --memory (a loader's usable= range)")
    p.add_argument("--phys-min", type=lambda s: int(s, 0), help="the kernel's memory must start at or above")
    p.add_argument("--phys-reaches", type=lambda s: int(s, 0),
                   help="at least one boot must place the kernel at or above this address")
    p.add_argument("--phys-end", type=lambda s: int(s, 0), help="the kernel's memory must end at or below")
    p.add_argument("--phys-varies", action="store_true", help="the boots must not all use one address")
    p.add_argument("--virt-delta", type=lambda s: int(s, 0), help="the displacement every boot must use")
    p.add_argument("--virt-varies", action="store_true", help="the boots must not all use one displacement")
    p.add_argument("--expect-console", action="append", default=[], metavar="REGEX")
    p.add_argument("--reject-console", action="append", default=[], metavar="REGEX")
    p.add_argument("--timing", action="store_true", help="report the TSC-measured times")
    p.add_argument("--expect-initrd", action="append", type=Path, default=[], metavar="FILE",
                   help="the initrd holds these files' bytes in this order (repeatable)")
    p.add_argument("--initrd-in-page", action="store_true",
                   help="the loader handed the initrd in the boot parameter page: no initrd table")
    p.add_argument("--screen", metavar="WxH", help="GOP screen information of this resolution")
    p.add_argument("--bridge-bus-master", choices=("on", "off"),
                   help="bus mastering of every PCI-to-PCI bridge as the kernel proper found it")
    p.add_argument("--expect-rom", action="append", default=[], metavar="VVVV:DDDD=FILE",
                   help="an option ROM record for that device holding the file (repeatable)")
    p.add_argument("--expect-kp", action="append", default=[], metavar="KEY=REGEX",
                   help="a kp: value that must match the pattern whole (repeatable)")
    args = p.parse_args(argv)
    if args.bios and not args.kernel:
        p.error("--bios boots --kernel")
    if args.boot_loader and not args.vorix:
        p.error("--boot-loader needs --vorix")
    if args.monitor_command and not (args.boot_loader or args.bios):
        p.error("--monitor-command works with --boot-loader or --bios")
    if (args.phys_varies or args.virt_varies) and args.boots < 2:
        p.error("--phys-varies and --virt-varies need --boots 2 or more")
    metadata = json.loads(args.metadata.read_text())
    args.runtime_size = metadata["kernel_runtime_size"]
    # What the stub allocates: the larger of the unpacked and the run-time
    # size, in whole 2 MiB units.
    larger = max(metadata["payload_output_size"], args.runtime_size)
    args.allocation_size = -(-larger // PLACEMENT_ALIGNMENT) * PLACEMENT_ALIGNMENT
    return args


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    failed = False
    placements = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.boots) as pool:
            futures = [pool.submit(boot_once, args, i) for i in range(args.boots)]
            for index, future in enumerate(futures):
                try:
                    result, report = future.result()
                except BootFailed as e:
                    qemu_boot.print_failures(e.failures, e.result, label=f"boot {e.index}: ", lines=40)
                    failed = True
                    continue
                failures = check_boot(args, result, report)
                if args.timing:
                    failures += timing(result, report, host_tsc_mhz())
                print(f"boot {index}: phys={report.text('phys')} virt_delta={report.text('virt_delta')} "
                      f"QEMU ran {result.duration:.1f} s", flush=True)
                placements.append((report.number("phys"), report.number("virt_delta")))
                if failures:
                    qemu_boot.print_failures(failures, result, label=f"boot {index}: ", lines=40)
                    failed = True
    except qemu_boot.HarnessError as e:
        print(f"ERROR: {e}")
        return 4
    if not failed:
        if args.phys_varies and len({phys for phys, _ in placements}) < 2:
            print(f"FAIL: all {len(placements)} boots placed the kernel at {placements[0][0]:#x}")
            failed = True
        if args.phys_reaches is not None and not any(phys >= args.phys_reaches for phys, _ in placements):
            print(f"FAIL: no boot of {len(placements)} placed the kernel at or above {args.phys_reaches:#x}")
            failed = True
        if args.virt_varies and len({delta for _, delta in placements}) < 2:
            print(f"FAIL: all {len(placements)} boots used the displacement {placements[0][1]:#x}")
            failed = True
    print("FAIL" if failed else f"PASS: {args.boots} boot(s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
