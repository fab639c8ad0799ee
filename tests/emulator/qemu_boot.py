#!/usr/bin/python3
"""Boot an ESP directory or a disk image in QEMU with OVMF and judge the run.

Every invocation works on private copies: the ESP directory (or the disk
image) and the firmware variable store are copied into a fresh work
directory, so any number of boots can run in parallel and the inputs stay
untouched. QEMU runs under TCG with an isa-debug-exit device on port 0xf4,
-no-reboot, no network and a hard timeout; the guest's serial console is
captured to a file.

With --bios the machine runs SeaBIOS instead of OVMF, with no firmware
store and no boot drive: it boots what --kernel names (a boot-protocol or
Multiboot image, with --initrd as its module). --monitor-command sends a
command to QEMU's monitor a number of seconds after the serial log first
matched a pattern (an NMI during a boot, "info cpus" to see a halted
processor); the monitor's replies are kept in the result.

A run passes when QEMU ended the way the options ask for and the serial log
(with ANSI escape sequences removed) matches every --expect and no --reject:

  * --expect-exit CODE   the guest wrote CODE to port 0xf4, so QEMU exited
                         with status (CODE << 1) | 1;
  * --until REGEX        the log matched REGEX, and the harness stopped QEMU
                         (with --exit-ok, QEMU exiting by itself is fine too);
  * neither              QEMU exited by itself with status 0 (power-off or
                         reset under -no-reboot) or after a debug-exit write;
  * --timeout-ok         additionally accepts running into the timeout.

Harness exit status: 0 pass, 1 a check failed, 2 bad usage, 3 timeout,
4 the environment is broken (a tool or firmware file is missing, a helper
command failed).

Examples:
  qemu_boot.py --esp build/esp --expect-exit 0x31 --expect 'hello'
  qemu_boot.py --add-file app.efi=app.efi --startup-nsh 'fs0:\\app.efi a b' \\
               --expect 'options=.*a b'
  qemu_boot.py --esp build/esp --secure-boot --sign EFI/BOOT/BOOTX64.EFI ...
  qemu_boot.py --esp build/esp --tpm --tpm-pcrread sha256:4,7

The functions are importable for tests that want more than the CLI offers:
BootConfig + run_boot() -> BootResult, evaluate(), sign_efi_image(),
build_gpt_disk(), read_tpm_pcrs(), strip_ansi(), encode_startup_nsh(),
print_failures().
"""

from __future__ import annotations

import argparse
import codecs
import ctypes
import dataclasses
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path
from typing import Optional, Sequence

# --------------------------------------------------------------------------
# Fixed facts about the host
# --------------------------------------------------------------------------

OVMF_DIR = Path("/usr/share/OVMF")
SNAKEOIL_KEY = Path("/usr/share/ovmf/PkKek-1-snakeoil.key")
SNAKEOIL_CERT = Path("/usr/share/ovmf/PkKek-1-snakeoil.pem")
SNAKEOIL_PASSPHRASE = "snakeoil"

DEBUG_EXIT_PORT = 0xF4
DEFAULT_PARTITION_GUID = "5e1f7c3a-9b2d-4c6e-8a10-c0a7a4e5d001"
ESP_TYPE_GUID = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"

# Harness exit statuses.
EXIT_PASS = 0
EXIT_CHECK_FAILED = 1
EXIT_USAGE = 2
EXIT_TIMEOUT = 3
EXIT_ENVIRONMENT = 4

LOG_PREFIX = "qemu_boot: "


class HarnessError(Exception):
    """The environment or a helper tool let us down (not the guest)."""


@dataclasses.dataclass(frozen=True)
class Firmware:
    code: Path
    vars_template: Path
    needs_smm: bool


def select_firmware(secure_boot: bool, ia32: bool) -> Firmware:
    """Picks the OVMF build for the requested mode.

    The 32-bit firmware only comes as a Secure-Boot-capable build, which
    needs SMM even when no keys are enrolled; there is no enrolled variable
    store for it, so --secure-boot with --ia32 needs an explicit --vars.
    """
    if ia32:
        return Firmware(OVMF_DIR / "OVMF32_CODE_4M.secboot.fd",
                        OVMF_DIR / "OVMF32_VARS_4M.fd", needs_smm=True)
    if secure_boot:
        return Firmware(OVMF_DIR / "OVMF_CODE_4M.secboot.fd",
                        OVMF_DIR / "OVMF_VARS_4M.snakeoil.fd", needs_smm=True)
    return Firmware(OVMF_DIR / "OVMF_CODE_4M.fd",
                    OVMF_DIR / "OVMF_VARS_4M.fd", needs_smm=False)


# --------------------------------------------------------------------------
# Configuration and result
# --------------------------------------------------------------------------

@dataclasses.dataclass
class PcrCheck:
    """--expect-pcr / --reject-pcr: BANK:INDEX=HEX, HEX "0" = all zero."""
    bank: str
    index: int
    value: str  # lower-case hex, or "0"

    def matches(self, digest: bytes) -> bool:
        if self.value == "0":
            return digest == bytes(len(digest))
        return digest.hex() == self.value

    def describe(self) -> str:
        return f"{self.bank}:{self.index}={self.value}"


@dataclasses.dataclass
class BootConfig:
    # What to boot.
    esp: Optional[Path] = None
    disk: Optional[Path] = None
    add_files: list[tuple[Path, str]] = dataclasses.field(default_factory=list)
    startup_nsh: Optional[str] = None
    sign: list[str] = dataclasses.field(default_factory=list)
    esp_as_gpt_disk: bool = False
    partition_guid: str = DEFAULT_PARTITION_GUID
    disk_guid: Optional[str] = None
    # Machine.
    secure_boot: bool = False
    ia32: bool = False
    code: Optional[Path] = None
    vars: Optional[Path] = None
    save_vars: Optional[Path] = None
    memory: str = "256"
    bios: bool = False                 # SeaBIOS, no UEFI firmware, no boot drive
    # (serial-log pattern, seconds after its first match, monitor command),
    # sent in this order.
    monitor_command: list[list[str]] = dataclasses.field(default_factory=list)
    smbios: list[str] = dataclasses.field(default_factory=list)
    kernel: Optional[Path] = None
    append: Optional[str] = None
    initrd: Optional[Path] = None
    extra_qemu: list[str] = dataclasses.field(default_factory=list)
    qemu: str = "qemu-system-x86_64"
    # With until: the screen as a PPM file, taken through the monitor.
    screendump: Optional[Path] = None
    # TPM.
    tpm: bool = False
    tpm_state: Optional[Path] = None
    tpm_pcrread: Optional[str] = None
    expect_pcr: list[PcrCheck] = dataclasses.field(default_factory=list)
    reject_pcr: list[PcrCheck] = dataclasses.field(default_factory=list)
    # How the run ends and is judged.
    timeout: float = 60.0
    timeout_ok: bool = False
    until: Optional[str] = None
    exit_ok: bool = False
    expect_exit: Optional[int] = None
    expect: list[str] = dataclasses.field(default_factory=list)
    reject: list[str] = dataclasses.field(default_factory=list)
    expect_monitor: list[str] = dataclasses.field(default_factory=list)
    # Output.
    serial_log: Optional[Path] = None
    print_log: bool = False
    stream: Optional[bool] = None  # None: stream when stdout is a terminal
    tail_lines: int = 40
    work_dir: Optional[Path] = None
    keep_work_dir: bool = False

    def wants_pcrs(self) -> bool:
        return bool(self.tpm_pcrread or self.expect_pcr or self.reject_pcr)


@dataclasses.dataclass
class BootResult:
    ended: str                 # "exit", "until" or "timeout"
    status: Optional[int]      # QEMU's exit status when it exited by itself
    duration: float            # seconds QEMU ran
    serial_log: Path
    log_text: str              # serial log, ANSI escapes removed
    qemu_stderr: str = ""
    monitor_text: str = ""     # what QEMU's monitor answered
    pcrs: Optional[dict[str, dict[int, bytes]]] = None

    @property
    def guest_exit_code(self) -> Optional[int]:
        """The value written to the debug-exit port, when QEMU says so."""
        if self.ended != "exit" or self.status is None or self.status % 2 == 0:
            return None
        return self.status >> 1


# --------------------------------------------------------------------------
# Serial log cleaning
# --------------------------------------------------------------------------

# CSI sequences (ESC [ params intermediates final), OSC strings, charset
# selection and the remaining two-character escapes.
_ANSI_RE = re.compile(
    r"\x1b(?:\[[0-?]*[ -/]*[@-~]"
    r"|\][^\x07\x1b]*(?:\x07|\x1b\\)"
    r"|[()*+][0-9A-Za-z]"
    r"|[@-Z\\-_=>])")
_CONTROL_RE = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
# An escape sequence longer than this is treated as garbage, not as one
# still being received.
_MAX_ESCAPE = 64


def strip_ansi(text: str) -> str:
    """Removes terminal escapes, carriage returns and other controls."""
    text = _ANSI_RE.sub("", text)
    text = text.replace("\x1b", "")
    return _CONTROL_RE.sub("", text)


class LogCleaner:
    """Cleans a byte stream incrementally, never cutting an escape in two."""

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._pending = ""

    def feed(self, data: bytes) -> str:
        text = self._pending + self._decoder.decode(data)
        cut = self._incomplete_tail(text)
        self._pending = text[cut:]
        return strip_ansi(text[:cut])

    def finish(self) -> str:
        text = self._pending + self._decoder.decode(b"", final=True)
        self._pending = ""
        return strip_ansi(text)

    @staticmethod
    def _incomplete_tail(text: str) -> int:
        esc = text.rfind("\x1b")
        if esc < 0 or len(text) - esc > _MAX_ESCAPE:
            return len(text)
        if _ANSI_RE.match(text, esc):
            return len(text)
        return esc


# --------------------------------------------------------------------------
# Preparing the boot media
# --------------------------------------------------------------------------

def encode_startup_nsh(text: str) -> bytes:
    """Encodes a shell script the way the firmware's shell reads it.

    ASCII stays ASCII; anything else becomes UTF-16LE with a byte order
    mark, the only non-ASCII form the shell understands. Lines end in CRLF.
    """
    lines = text.replace("\r\n", "\n").split("\n")
    body = "\r\n".join(lines)
    if not body.endswith("\r\n"):
        body += "\r\n"
    if body.isascii():
        return body.encode("ascii")
    return codecs.BOM_UTF16_LE + body.encode("utf-16-le")


def copy_esp(source: Optional[Path], destination: Path) -> None:
    """Copies an ESP tree (symlinks resolved); None gives an empty ESP."""
    if source is None:
        destination.mkdir(parents=True)
        return
    if not source.is_dir():
        raise HarnessError(f"ESP directory {source} does not exist")
    shutil.copytree(source, destination, symlinks=False)


def esp_path(esp: Path, relative: str) -> Path:
    """Maps a path inside the ESP ('EFI/BOOT/X.EFI', '\\a\\b') to the copy."""
    parts = [p for p in re.split(r"[\\/]+", relative) if p]
    if not parts or any(p in (".", "..") for p in parts):
        raise HarnessError(f"bad path inside the ESP: {relative!r}")
    return esp.joinpath(*parts)


def add_files_to_esp(esp: Path, files: Sequence[tuple[Path, str]]) -> None:
    for source, relative in files:
        if not source.is_file():
            raise HarnessError(f"--add-file source {source} does not exist")
        target = esp_path(esp, relative)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)


def run_tool(args: Sequence[str], what: str, **kwargs) -> subprocess.CompletedProcess:
    """Runs a helper command, turning any failure into a HarnessError."""
    try:
        proc = subprocess.run(list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, **kwargs)
    except FileNotFoundError as exc:
        raise HarnessError(f"{what}: {args[0]} is not installed") from exc
    except subprocess.TimeoutExpired as exc:
        raise HarnessError(f"{what}: {args[0]} did not finish in {exc.timeout:g} s") from exc
    if proc.returncode != 0:
        output = (proc.stdout + proc.stderr).strip()
        raise HarnessError(f"{what} failed ({' '.join(map(str, args))}):\n{output}")
    return proc


def sign_efi_image(image: Path, output: Optional[Path] = None,
                   key: Path = SNAKEOIL_KEY, cert: Path = SNAKEOIL_CERT,
                   passphrase: Optional[str] = SNAKEOIL_PASSPHRASE) -> Path:
    """Signs a PE image with sbsign; signs in place when output is None.

    sbsign would prompt for the key's passphrase, so the key is first
    decrypted into a private temporary file that is removed afterwards.
    """
    output = output or image
    with tempfile.TemporaryDirectory(prefix="qemu-boot-sign-") as tmp:
        plain_key = Path(tmp) / "key.pem"
        openssl = ["openssl", "pkey", "-in", str(key), "-out", str(plain_key)]
        if passphrase is not None:
            openssl += ["-passin", f"pass:{passphrase}"]
        old_umask = os.umask(0o077)
        try:
            run_tool(openssl, "decrypting the signing key")
        finally:
            os.umask(old_umask)
        signed = Path(tmp) / "signed.efi"
        run_tool(["sbsign", "--key", str(plain_key), "--cert", str(cert),
                  "--output", str(signed), str(image)], f"signing {image}")
        shutil.copyfile(signed, output)
    return output


def _tree_size(directory: Path) -> int:
    return sum(p.stat().st_size for p in directory.rglob("*") if p.is_file())


def build_gpt_disk(esp: Path, image: Path,
                   partition_guid: str = DEFAULT_PARTITION_GUID,
                   disk_guid: Optional[str] = None,
                   size_mib: Optional[int] = None) -> Path:
    """Writes a GPT disk image holding one EFI system partition with the
    contents of `esp` and the given unique partition GUID."""
    partition_guid = str(uuid.UUID(partition_guid))
    disk_guid = str(uuid.UUID(disk_guid)) if disk_guid else None
    if size_mib is None:
        # Room for FAT metadata and for whatever the guest writes.
        size_mib = max(64, _tree_size(esp) * 5 // 4 // (1 << 20) + 16)
    image.unlink(missing_ok=True)
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    sgdisk = ["sgdisk", "--clear", "--new=1:2048:0",
              f"--typecode=1:{ESP_TYPE_GUID}", "--change-name=1:EFI System",
              f"--partition-guid=1:{partition_guid}"]
    if disk_guid:
        sgdisk.append(f"--disk-guid={disk_guid}")
    run_tool(sgdisk + [str(image)], "partitioning the disk image")
    first, last = _partition_extent(image)
    target = f"{image}@@{first * 512}"
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    mformat = ["mformat", "-i", target, "-T", str(last - first + 1),
               "-h", "64", "-s", "32", "-H", str(first), "-v", "ESP"]
    if size_mib > 256:
        mformat.append("-F")
    run_tool(mformat + ["::"], "formatting the ESP partition", env=env)
    for entry in sorted(esp.iterdir()):
        run_tool(["mcopy", "-s", "-p", "-m", "-D", "o", "-i", target,
                  str(entry), "::/"], f"copying {entry.name} into the disk image",
                 env=env)
    return image


def _partition_extent(image: Path) -> tuple[int, int]:
    info = run_tool(["sgdisk", "--info=1", str(image)], "reading the partition").stdout
    first = re.search(r"First sector: (\d+)", info)
    last = re.search(r"Last sector: (\d+)", info)
    if not first or not last:
        raise HarnessError(f"unexpected sgdisk output:\n{info}")
    return int(first.group(1)), int(last.group(1))


def write_startup_nsh(esp: Path, text: str) -> None:
    (esp / "startup.nsh").write_bytes(encode_startup_nsh(text))


def prepare_esp(config: BootConfig, work: Path) -> Path:
    """Builds the private ESP copy: copy, add files, script, signatures."""
    esp = work / "esp"
    copy_esp(config.esp, esp)
    add_files_to_esp(esp, config.add_files)
    if config.startup_nsh is not None:
        write_startup_nsh(esp, config.startup_nsh)
    for relative in config.sign:
        target = esp_path(esp, relative)
        if not target.is_file():
            raise HarnessError(f"--sign: {relative} is not in the ESP")
        sign_efi_image(target)
    return esp


def copy_disk(source: Path, destination: Path) -> None:
    if not source.is_file():
        raise HarnessError(f"disk image {source} does not exist")
    run_tool(["cp", "--sparse=auto", "--reflink=auto", str(source),
              str(destination)], "copying the disk image")


# --------------------------------------------------------------------------
# Child processes
# --------------------------------------------------------------------------

def _die_with_parent() -> None:
    """Runs in the child: ask the kernel to SIGTERM it if the harness dies,
    so a killed harness never leaves QEMU or swtpm behind."""
    pr_set_pdeathsig = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def spawn(args: Sequence[str], stdout, stderr) -> subprocess.Popen:
    """Starts a child in its own process group, tied to our lifetime."""
    try:
        return subprocess.Popen(list(args), stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=stderr,
                                start_new_session=True,
                                preexec_fn=_die_with_parent)
    except FileNotFoundError as exc:
        raise HarnessError(f"{args[0]} is not installed") from exc


def stop_process_group(proc: subprocess.Popen, grace: float = 3.0) -> None:
    """SIGTERM the child's whole group, then SIGKILL what is left."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            continue
        # The leader is gone; make sure nothing it started outlives it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return


def wait_for_path(path: Path, proc: subprocess.Popen, what: str,
                  timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        if proc.poll() is not None:
            raise HarnessError(f"{what} exited early with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise HarnessError(f"{what} did not create {path} in {timeout:.0f} s")
        time.sleep(0.02)


class SoftwareTpm:
    """A swtpm instance serving QEMU through a unix control socket.

    The sockets live in a short private directory of their own because unix
    socket paths are limited to about 100 bytes.
    """

    def __init__(self, state_dir: Path, log_file: Path) -> None:
        self.state_dir = state_dir
        self.log_file = log_file
        self._socket_dir = Path(tempfile.mkdtemp(prefix="qb-tpm-", dir="/tmp"))
        self.ctrl_socket = self._socket_dir / "ctrl.sock"
        self._proc: Optional[subprocess.Popen] = None

    def start(self) -> None:
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self._proc = spawn(
            ["swtpm", "socket", "--tpm2",
             "--tpmstate", f"dir={self.state_dir}",
             "--ctrl", f"type=unixio,path={self.ctrl_socket}",
             "--log", f"file={self.log_file},level=1"],
            subprocess.DEVNULL, subprocess.STDOUT)
        wait_for_path(self.ctrl_socket, self._proc, "swtpm")

    def qemu_args(self) -> list[str]:
        return ["-chardev", f"socket,id=chrtpm,path={qemu_escape(self.ctrl_socket)}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def stop(self, keep_state: bool) -> None:
        """Stops swtpm; with keep_state, first writes its volatile state
        (PCRs and all) to the state directory so it can be read later."""
        proc, self._proc = self._proc, None
        try:
            if proc is not None and proc.poll() is None:
                self._shut_down(proc, keep_state)
        finally:
            shutil.rmtree(self._socket_dir, ignore_errors=True)

    def _shut_down(self, proc: subprocess.Popen, keep_state: bool) -> None:
        ioctl = ["swtpm_ioctl", "--unix", str(self.ctrl_socket)]
        try:
            if keep_state:
                run_tool(ioctl + ["-v"], "saving the TPM state", timeout=10)
            run_tool(ioctl + ["-s"], "stopping swtpm", timeout=10)
            proc.wait(timeout=5)
        except (HarnessError, subprocess.TimeoutExpired):
            if keep_state:
                raise
        finally:
            stop_process_group(proc)


def read_tpm_pcrs(state_dir: Path, selection: str = "sha256:all"
                  ) -> dict[str, dict[int, bytes]]:
    """Reads PCRs from a TPM state saved by a --tpm boot (see SoftwareTpm.stop).

    Starts swtpm on the state with a data socket and asks tpm2_pcrread;
    the selection uses its syntax, e.g. "sha256:0,4,7+sha1:all".
    """
    socket_dir = Path(tempfile.mkdtemp(prefix="qb-pcr-", dir="/tmp"))
    data_socket = socket_dir / "tpm.sock"
    proc = spawn(["swtpm", "socket", "--tpm2",
                  "--tpmstate", f"dir={state_dir}",
                  "--server", f"type=unixio,path={data_socket}",
                  # tpm2-tss's swtpm transport expects the control socket here.
                  "--ctrl", f"type=unixio,path={data_socket}.ctrl",
                  "--flags", "not-need-init"],
                 subprocess.DEVNULL, subprocess.DEVNULL)
    try:
        wait_for_path(Path(f"{data_socket}.ctrl"), proc, "swtpm (PCR reader)")
        wait_for_path(data_socket, proc, "swtpm (PCR reader)")
        out = run_tool(["tpm2_pcrread", "-T", f"swtpm:path={data_socket}", selection],
                       "reading PCRs", timeout=30).stdout
    finally:
        stop_process_group(proc)
        shutil.rmtree(socket_dir, ignore_errors=True)
    return parse_pcrread(out)


def parse_pcrread(text: str) -> dict[str, dict[int, bytes]]:
    banks: dict[str, dict[int, bytes]] = {}
    bank: Optional[dict[int, bytes]] = None
    for line in text.splitlines():
        header = re.fullmatch(r"\s*(\w+):\s*", line)
        value = re.fullmatch(r"\s*(\d+)\s*:\s*0x([0-9A-Fa-f]+)\s*", line)
        if header:
            bank = banks.setdefault(header.group(1).lower(), {})
        elif value and bank is not None:
            bank[int(value.group(1))] = bytes.fromhex(value.group(2))
    return banks


# --------------------------------------------------------------------------
# Running QEMU
# --------------------------------------------------------------------------

def qemu_escape(value: object) -> str:
    """QEMU option values use ',' as separator; a literal one is doubled."""
    return str(value).replace(",", ",,")


def monitor_socket(vars_file: Path) -> Path:
    """The monitor's socket, next to the other per-boot files."""
    return vars_file.parent / "monitor.sock"


def monitor_argument(config: BootConfig, vars_file: Path) -> str:
    if not config.screendump:
        return "none"
    return f"unix:{qemu_escape(monitor_socket(vars_file))},server=on,wait=off"


def take_screendump(socket_path: Path, output: Path, timeout: float = 20.0) -> None:
    """Asks QEMU's monitor for a screendump and waits until it is written."""
    output.unlink(missing_ok=True)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(socket_path))
        s.sendall(f"screendump {output}\n".encode())
        deadline = time.monotonic() + timeout
        last = -1
        # Done when the file has stopped growing.
        while time.monotonic() < deadline:
            time.sleep(0.3)
            size = output.stat().st_size if output.exists() else -1
            if size > 0 and size == last:
                return
            last = size
    raise RuntimeError(f"screendump to {output} did not complete")


def build_qemu_command(config: BootConfig, firmware: Optional[Firmware], vars_file: Optional[Path],
                       boot_drive: Optional[str], serial_log: Path,
                       tpm: Optional[SoftwareTpm], monitor_path: Optional[Path] = None) -> list[str]:
    """Without firmware (SeaBIOS) there is no firmware store and no boot
    drive; monitor_path, when given, is the socket of a scripted monitor."""
    machine = "q35,smm=on" if firmware and firmware.needs_smm else "q35"
    cmd = [config.qemu, "-machine", machine, "-m", str(config.memory),
           "-nographic", "-no-reboot"]
    if firmware and firmware.needs_smm:
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    if firmware:  # without one, QEMU's own SeaBIOS
        cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={qemu_escape(firmware.code)}",
                "-drive", f"if=pflash,format=raw,unit=1,file={qemu_escape(vars_file)}"]
    if boot_drive:
        cmd += ["-drive", boot_drive]
    if monitor_path:
        monitor = f"unix:{qemu_escape(monitor_path)},server=on,wait=off"
    else:
        monitor = monitor_argument(config, vars_file) if vars_file else "none"
    cmd += ["-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04",
            "-serial", f"file:{serial_log}",
            "-monitor", monitor, "-display", "none", "-net", "none"]
    for table in config.smbios:
        cmd += ["-smbios", table]
    if config.kernel:
        cmd += ["-kernel", str(config.kernel)]
    if config.append is not None:
        cmd += ["-append", config.append]
    if config.initrd:
        cmd += ["-initrd", str(config.initrd)]
    if tpm:
        cmd += tpm.qemu_args()
    return cmd + list(config.extra_qemu)


class SerialWatcher:
    """Follows the serial log file QEMU writes, cleaning as it goes."""

    def __init__(self, path: Path, echo) -> None:
        self._path = path
        self._echo = echo  # callable(str) or None
        self._cleaner = LogCleaner()
        self._offset = 0
        self.text = ""

    def poll(self) -> None:
        try:
            with open(self._path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return
        if data:
            self._offset += len(data)
            self._append(self._cleaner.feed(data))

    def finish(self) -> None:
        self.poll()
        self._append(self._cleaner.finish())

    def _append(self, cleaned: str) -> None:
        if cleaned:
            self.text += cleaned
            if self._echo:
                self._echo(cleaned)


class MonitorScript:
    """Sends monitor commands when the serial log says it is time.

    Each command waits for its pattern to match the log and then for its
    delay; they go out in order, one after the other."""

    def __init__(self, socket_path: Path, commands: Sequence[Sequence[str]]) -> None:
        self._path = socket_path
        self._pending = [(re.compile(p, re.MULTILINE), float(d), c) for p, d, c in commands]
        self._matched_at: Optional[float] = None
        self._sock = None
        self.text = ""

    def poll(self, log_text: str) -> None:
        if self._sock is None and self._path.exists():
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(str(self._path))
                sock.setblocking(False)
                self._sock = sock
            except OSError:
                return
        if self._sock is None:
            return
        self._read()
        if not self._pending:
            return
        pattern, delay, command = self._pending[0]
        now = time.monotonic()
        if self._matched_at is None and pattern.search(log_text):
            self._matched_at = now
        if self._matched_at is not None and now >= self._matched_at + delay:
            self._sock.sendall(command.encode() + b"\n")
            self._pending.pop(0)
            self._matched_at = None

    def _read(self) -> None:
        try:
            while True:
                data = self._sock.recv(65536)
                if not data:
                    break
                self.text += strip_ansi(data.decode(errors="replace"))
        except (BlockingIOError, OSError):
            pass

    def close(self) -> None:
        if self._sock is not None:
            self._read()
            self._sock.close()


def run_qemu(cmd: Sequence[str], watcher: SerialWatcher, timeout: float,
             until: Optional[re.Pattern], stderr_file: Path,
             poll_interval: float = 0.05,
             on_until=None,
             monitor: Optional[MonitorScript] = None) -> tuple[str, Optional[int], float]:
    """Runs QEMU until it exits, `until` matches the log, or time runs out.

    Returns (ended, status, seconds) with ended one of "exit", "until",
    "timeout"; status is QEMU's exit status for "exit", else None.
    """
    start = time.monotonic()
    with open(stderr_file, "wb") as err:
        proc = spawn(cmd, err, err)
        try:
            while True:
                status = proc.poll()
                watcher.poll()
                if monitor:
                    monitor.poll(watcher.text)
                if status is not None:
                    watcher.finish()
                    return "exit", status, time.monotonic() - start
                if until and until.search(watcher.text):
                    if on_until:
                        on_until()
                    return "until", None, time.monotonic() - start
                if time.monotonic() - start > timeout:
                    return "timeout", None, time.monotonic() - start
                time.sleep(poll_interval)
        finally:
            if monitor:
                monitor.close()
            stop_process_group(proc)
            watcher.finish()


# --------------------------------------------------------------------------
# Judging
# --------------------------------------------------------------------------

def expected_status(code: int) -> int:
    return ((code << 1) | 1) & 0xFF


def qemu_error_lines(stderr: str) -> list[str]:
    """Lines in which QEMU itself complains (not warnings, not our SIGTERM)."""
    return [line for line in stderr.splitlines()
            if line.startswith("qemu-system")
            and "warning:" not in line
            and "terminating on signal" not in line]


def evaluate(config: BootConfig, result: BootResult) -> list[str]:
    """Returns the reasons the run failed; an empty list is a pass."""
    failures = _check_ending(config, result)
    for pattern in config.expect:
        if not re.search(pattern, result.log_text, re.MULTILINE):
            failures.append(f"expected pattern not in the serial log: {pattern!r}")
    for pattern in config.reject:
        found = re.search(pattern, result.log_text, re.MULTILINE)
        if found:
            failures.append(f"forbidden pattern in the serial log: {pattern!r} "
                            f"(matched {found.group(0)!r})")
    for pattern in config.expect_monitor:
        if not re.search(pattern, result.monitor_text, re.MULTILINE):
            failures.append(f"expected pattern not in the monitor's answers: {pattern!r}")
    failures += _check_pcrs(config, result)
    return failures


def _check_ending(config: BootConfig, result: BootResult) -> list[str]:
    if result.ended == "timeout":
        if config.timeout_ok and config.expect_exit is None:
            return []
        waiting_for = f" waiting for {config.until!r}" if config.until else ""
        return [f"timeout: QEMU still running after {config.timeout:g} s{waiting_for}"]
    if config.expect_exit is not None:
        want = expected_status(config.expect_exit)
        if result.ended == "until":
            return [f"--until matched before the guest wrote exit code "
                    f"{config.expect_exit:#x}"]
        if result.status != want:
            return [f"wrong exit: expected guest exit code {config.expect_exit:#x} "
                    f"(QEMU status {want}), got {describe_status(result.status)}"]
        return []
    if result.ended == "until":
        return []
    status = result.status or 0
    # The pattern can arrive just before QEMU exits, between two polls.
    until_seen = config.until and re.search(config.until, result.log_text, re.MULTILINE)
    if config.until and not config.exit_ok and not until_seen:
        return [f"QEMU exited ({describe_status(result.status)}) before the log "
                f"matched --until {config.until!r}"]
    if status == 1 or (status != 0 and status % 2 == 0):
        errors = qemu_error_lines(result.qemu_stderr)
        detail = f": {errors[0]}" if errors else ""
        return [f"QEMU failed with status {result.status}{detail}"]
    return []


def describe_status(status: Optional[int]) -> str:
    if status is None:
        return "no exit"
    if status % 2 == 1 and status != 1:
        return f"guest exit code {status >> 1:#x} (QEMU status {status})"
    if status == 0:
        return "QEMU status 0 (guest powered off or reset)"
    return f"QEMU status {status}"


def _check_pcrs(config: BootConfig, result: BootResult) -> list[str]:
    failures = []
    pcrs = result.pcrs or {}
    for check, want_match in [(c, True) for c in config.expect_pcr] + \
                             [(c, False) for c in config.reject_pcr]:
        digest = pcrs.get(check.bank, {}).get(check.index)
        if digest is None:
            failures.append(f"PCR {check.bank}:{check.index} was not read")
        elif check.matches(digest) != want_match:
            verb = "expected" if want_match else "forbidden"
            failures.append(f"PCR {check.bank}:{check.index} is {digest.hex()}, "
                            f"{verb} {check.value}")
    return failures


# --------------------------------------------------------------------------
# One boot, start to end
# --------------------------------------------------------------------------

def _pcr_selection(config: BootConfig) -> str:
    parts = [config.tpm_pcrread] if config.tpm_pcrread else []
    for check in config.expect_pcr + config.reject_pcr:
        parts.append(f"{check.bank}:{check.index}")
    return "+".join(parts)


def validate(config: BootConfig) -> None:
    """Rejects option combinations that cannot work, before any boot."""
    if config.esp and config.disk:
        raise ValueError("--esp and --disk exclude each other")
    if config.bios and not config.kernel:
        raise ValueError("--bios boots --kernel: give one")
    if config.bios and (config.esp or config.disk or config.add_files or config.tpm or config.secure_boot):
        raise ValueError("--bios has no UEFI firmware: no ESP, disk, TPM or Secure Boot")
    if config.monitor_command and not config.bios:
        raise ValueError("--monitor-command works with --bios")
    for _, delay, _ in config.monitor_command:
        float(delay)
    if not (config.esp or config.disk or config.add_files or config.kernel):
        raise ValueError("nothing to boot: give --esp, --disk, --add-file or --kernel")
    esp_only = [name for name, used in (
        ("--add-file", config.add_files), ("--startup-nsh", config.startup_nsh is not None),
        ("--sign", config.sign), ("--esp-as-gpt-disk", config.esp_as_gpt_disk)) if used]
    if config.disk and esp_only:
        raise ValueError(f"{', '.join(esp_only)} work on an ESP directory, not with --disk")
    if config.secure_boot and config.ia32 and not config.vars:
        raise ValueError("--secure-boot with --ia32 needs --vars: there is no "
                         "enrolled 32-bit variable store")
    if config.wants_pcrs() and not config.tpm:
        raise ValueError("reading PCRs needs --tpm")
    if config.expect_exit is not None and not 0 <= config.expect_exit <= 0x7F:
        raise ValueError("--expect-exit must be 0..0x7f: QEMU's status keeps 7 bits of it")
    uuid.UUID(config.partition_guid)
    for pattern in config.expect + config.reject + config.expect_monitor + ([config.until] if config.until else []):
        re.compile(pattern)


def run_boot(config: BootConfig, echo=None) -> BootResult:
    """Prepares the media, boots, and collects the log (and PCRs).

    `echo`, when given, receives the cleaned serial output as it arrives.
    Raises HarnessError when the environment is at fault, ValueError for an
    impossible configuration.
    """
    validate(config)
    work = _make_work_dir(config)
    try:
        return _boot_in(config, work, echo)
    finally:
        if not config.keep_work_dir and config.work_dir is None:
            shutil.rmtree(work, ignore_errors=True)


def _make_work_dir(config: BootConfig) -> Path:
    if config.work_dir is None:
        return Path(tempfile.mkdtemp(prefix="qemu-boot-"))
    config.work_dir.mkdir(parents=True, exist_ok=True)
    if any(config.work_dir.iterdir()):
        raise HarnessError(f"--work-dir {config.work_dir} is not empty")
    return config.work_dir


def _boot_drive(config: BootConfig, work: Path) -> str:
    if config.disk:
        disk = work / "disk.img"
        copy_disk(config.disk, disk)
        return f"format=raw,file={qemu_escape(disk)}"
    esp = prepare_esp(config, work)
    if config.esp_as_gpt_disk:
        disk = build_gpt_disk(esp, work / "esp-gpt.img", config.partition_guid,
                              config.disk_guid)
        return f"format=raw,file={qemu_escape(disk)}"
    return f"format=raw,file=fat:rw:{qemu_escape(esp)}"


def _boot_in(config: BootConfig, work: Path, echo) -> BootResult:
    if config.bios:
        return _boot_bios_in(config, work, echo)
    firmware = select_firmware(config.secure_boot, config.ia32)
    if config.code:
        firmware = dataclasses.replace(firmware, code=config.code)
    if config.vars:
        firmware = dataclasses.replace(firmware, vars_template=config.vars)
    for path in (firmware.code, firmware.vars_template):
        if not path.is_file():
            raise HarnessError(f"firmware file {path} is missing (is ovmf installed?)")
    vars_file = work / "vars.fd"
    shutil.copyfile(firmware.vars_template, vars_file)

    boot_drive = _boot_drive(config, work)
    serial_log = config.serial_log or work / "serial.log"
    serial_log.parent.mkdir(parents=True, exist_ok=True)
    serial_log.write_bytes(b"")

    tpm = None
    if config.tpm:
        tpm = SoftwareTpm(config.tpm_state or work / "tpm-state", work / "swtpm.log")
    keep_tpm_state = bool(config.tpm_state) or config.wants_pcrs()
    try:
        if tpm:
            tpm.start()
        cmd = build_qemu_command(config, firmware, vars_file, boot_drive,
                                 serial_log, tpm)
        (work / "qemu.cmdline").write_text(shlex.join(cmd) + "\n")
        watcher = SerialWatcher(serial_log, echo)
        until = re.compile(config.until, re.MULTILINE) if config.until else None
        on_until = None
        if config.screendump:
            screendump = config.screendump
            on_until = lambda: take_screendump(monitor_socket(vars_file), screendump)
        ended, status, duration = run_qemu(cmd, watcher, config.timeout, until,
                                           work / "qemu.stderr", on_until=on_until)
    finally:
        if tpm:
            tpm.stop(keep_state=keep_tpm_state)

    result = BootResult(ended=ended, status=status, duration=duration,
                        serial_log=serial_log, log_text=watcher.text,
                        qemu_stderr=(work / "qemu.stderr").read_text(errors="replace"))
    if config.save_vars:
        shutil.copyfile(vars_file, config.save_vars)
    if tpm and config.wants_pcrs():
        result.pcrs = read_tpm_pcrs(tpm.state_dir, _pcr_selection(config))
    return result


def _boot_bios_in(config: BootConfig, work: Path, echo) -> BootResult:
    """A SeaBIOS machine: the -kernel image, no firmware store, no drive."""
    serial_log = config.serial_log or work / "serial.log"
    serial_log.parent.mkdir(parents=True, exist_ok=True)
    serial_log.write_bytes(b"")
    monitor_path = work / "monitor.sock" if config.monitor_command else None
    cmd = build_qemu_command(config, None, None, None, serial_log, None, monitor_path)
    (work / "qemu.cmdline").write_text(shlex.join(cmd) + "\n")
    watcher = SerialWatcher(serial_log, echo)
    monitor = MonitorScript(monitor_path, config.monitor_command) if monitor_path else None
    until = re.compile(config.until, re.MULTILINE) if config.until else None
    ended, status, duration = run_qemu(cmd, watcher, config.timeout, until, work / "qemu.stderr",
                                       monitor=monitor)
    return BootResult(ended=ended, status=status, duration=duration, serial_log=serial_log,
                      log_text=watcher.text,
                      qemu_stderr=(work / "qemu.stderr").read_text(errors="replace"),
                      monitor_text=monitor.text if monitor else "")


# --------------------------------------------------------------------------
# Command line
# --------------------------------------------------------------------------

def _int_code(text: str) -> int:
    return int(text, 0)


def _add_file(text: str) -> tuple[Path, str]:
    source, sep, dest = text.partition("=")
    if not sep or not source or not dest:
        raise argparse.ArgumentTypeError("expected HOST_FILE=PATH_IN_ESP")
    return Path(source).resolve(), dest


def _pcr_check(text: str) -> PcrCheck:
    m = re.fullmatch(r"(\w+):(\d+)=(?:0x)?([0-9A-Fa-f]+)", text)
    if not m:
        raise argparse.ArgumentTypeError("expected BANK:INDEX=HEX, e.g. sha256:4=0")
    value = m.group(3).lower()
    return PcrCheck(m.group(1).lower(), int(m.group(2)),
                    "0" if set(value) == {"0"} else value)


def _abs(text: str) -> Path:
    return Path(text).resolve()


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="qemu_boot.py",
        description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 pass, 1 check failed, 2 usage, 3 timeout, "
               "4 environment broken (missing tool/firmware, helper failed).",
        formatter_class=argparse.RawDescriptionHelpFormatter)

    media = p.add_argument_group("boot media (copied; the originals stay untouched)")
    media.add_argument("--esp", type=_abs, metavar="DIR",
                       help="ESP directory, served to the guest as a FAT disk")
    media.add_argument("--disk", type=_abs, metavar="IMG", help="raw disk image")
    media.add_argument("--add-file", dest="add_files", type=_add_file, action="append",
                       default=[], metavar="FILE=PATH",
                       help="copy FILE into the ESP copy at PATH (repeatable); "
                            "without --esp the ESP starts empty")
    media.add_argument("--startup-nsh", metavar="TEXT",
                       help="write TEXT as startup.nsh into the ESP copy "
                            "(UTF-16LE with BOM when not ASCII)")
    media.add_argument("--sign", action="append", default=[], metavar="PATH",
                       help="sign PATH (relative to the ESP) with the test key (repeatable)")
    media.add_argument("--esp-as-gpt-disk", action="store_true",
                       help="boot a GPT disk image built from the ESP instead of a FAT directory")
    media.add_argument("--partition-guid", default=DEFAULT_PARTITION_GUID, metavar="GUID",
                       help=f"unique GUID of the ESP partition (default {DEFAULT_PARTITION_GUID})")
    media.add_argument("--disk-guid", metavar="GUID", help="GUID of the GPT disk")

    machine = p.add_argument_group("machine")
    machine.add_argument("--secure-boot", action="store_true",
                         help="Secure Boot firmware with the test keys enrolled (SMM on)")
    machine.add_argument("--ia32", action="store_true", help="32-bit firmware")
    machine.add_argument("--bios", action="store_true",
                         help="SeaBIOS instead of OVMF: boots --kernel, no ESP or disk")
    machine.add_argument("--monitor-command", action="append", nargs=3, default=[],
                         metavar=("REGEX", "SECONDS", "COMMAND"),
                         help="send COMMAND to QEMU's monitor SECONDS after the serial log first "
                              "matched REGEX (repeatable, in order; with --bios)")
    machine.add_argument("--code", type=_abs, metavar="FD", help="firmware code file override")
    machine.add_argument("--vars", type=_abs, metavar="FD",
                         help="variable store template override (copied per boot)")
    machine.add_argument("--save-vars", type=_abs, metavar="FILE",
                         help="keep the variable store as the boot left it")
    machine.add_argument("--memory", default="256", metavar="SIZE",
                         help="guest memory, QEMU -m syntax (default 256 MiB)")
    machine.add_argument("--smbios", action="append", default=[], metavar="ARG",
                         help="pass -smbios ARG (repeatable)")
    machine.add_argument("--kernel", type=_abs, metavar="FILE", help="pass -kernel FILE")
    machine.add_argument("--append", metavar="TEXT", help="pass -append TEXT")
    machine.add_argument("--initrd", type=_abs, metavar="FILE", help="pass -initrd FILE")
    machine.add_argument("--extra-qemu", action="append", default=[], metavar="ARG",
                         help="one more QEMU argument (repeatable; use --extra-qemu=-foo "
                              "for values starting with '-')")
    machine.add_argument("--qemu", default="qemu-system-x86_64", metavar="BINARY",
                         help=argparse.SUPPRESS)

    tpm = p.add_argument_group("TPM")
    tpm.add_argument("--tpm", action="store_true", help="attach a software TPM 2.0")
    tpm.add_argument("--tpm-state", type=_abs, metavar="DIR",
                     help="TPM state directory to use and keep (PCRs included); "
                          "read it later with read_tpm_pcrs()")
    tpm.add_argument("--tpm-pcrread", metavar="SELECTION",
                     help="after the boot, print PCRs, e.g. sha256:0,4,7")
    tpm.add_argument("--expect-pcr", type=_pcr_check, action="append", default=[],
                     metavar="BANK:N=HEX", help="PCR must equal HEX ('0' = all zero)")
    tpm.add_argument("--reject-pcr", type=_pcr_check, action="append", default=[],
                     metavar="BANK:N=HEX", help="PCR must not equal HEX ('0' = all zero)")

    judge = p.add_argument_group("how the run ends and is judged")
    judge.add_argument("--timeout", type=float, default=60.0, metavar="SECONDS",
                       help="hard limit for QEMU (default 60)")
    judge.add_argument("--timeout-ok", action="store_true",
                       help="running into the timeout is not a failure by itself")
    judge.add_argument("--until", metavar="REGEX",
                       help="stop QEMU as soon as the cleaned log matches")
    judge.add_argument("--screendump", type=_abs, metavar="FILE",
                       help="with --until: save the screen (PPM) through QEMU's monitor "
                            "when --until matches, before QEMU is stopped")
    judge.add_argument("--exit-ok", action="store_true",
                       help="with --until: QEMU exiting by itself (status 0 or a "
                            "debug-exit code) passes as well")
    judge.add_argument("--expect-exit", type=_int_code, metavar="CODE",
                       help="guest must write CODE to port 0xf4 (QEMU status (CODE<<1)|1)")
    judge.add_argument("--expect", action="append", default=[], metavar="REGEX",
                       help="pattern that must be in the cleaned log (repeatable)")
    judge.add_argument("--reject", action="append", default=[], metavar="REGEX",
                       help="pattern that must not be in the cleaned log (repeatable)")
    judge.add_argument("--expect-monitor", action="append", default=[], metavar="REGEX",
                       help="pattern that must be in the monitor's answers (repeatable)")

    out = p.add_argument_group("output")
    out.add_argument("--serial-log", type=_abs, metavar="FILE",
                     help="where the raw serial log goes (default: in the work dir)")
    out.add_argument("--print-log", action="store_true",
                     help="echo the cleaned serial log; live when stdout is a terminal")
    out.add_argument("--stream", action=argparse.BooleanOptionalAction, default=None,
                     help="force live echo on or off (with --print-log)")
    out.add_argument("--tail-lines", type=int, default=40, metavar="N",
                     help="serial log lines shown on failure (default 40)")
    out.add_argument("--work-dir", type=_abs, metavar="DIR",
                     help="use this (empty) directory for all per-boot files and keep it")
    out.add_argument("--keep-work-dir", action="store_true",
                     help="do not delete the temporary work dir")
    return p


def config_from_args(args: argparse.Namespace) -> BootConfig:
    fields = {f.name for f in dataclasses.fields(BootConfig)}
    unknown = set(vars(args)) - fields
    if unknown:  # an option whose dest does not name a BootConfig field
        raise AssertionError(f"options without a BootConfig field: {sorted(unknown)}")
    return BootConfig(**vars(args))


def _say(message: str) -> None:
    print(LOG_PREFIX + message, flush=True)


def _print_tail(result: BootResult, lines: int) -> None:
    tail = result.log_text.splitlines()[-lines:]
    where = (str(result.serial_log) if result.serial_log.exists()
             else "not kept: use --serial-log or --keep-work-dir")
    _say(f"---- last {len(tail)} lines of the serial log ({where}) ----")
    for line in tail:
        print(line)
    _say("---- end of serial log ----")
    errors = result.qemu_stderr.strip()
    if errors:
        _say("---- QEMU stderr ----")
        print(errors)
    if result.monitor_text.strip():
        _say("---- QEMU monitor ----")
        print(result.monitor_text.strip())


def print_failures(failures: Sequence[str], result: Optional[BootResult], label: str = "",
                   lines: int = 30) -> None:
    """For the check scripts: each failure, then the end of the boot's serial
    log (none when the boot did not get as far as a result)."""
    for reason in failures:
        print(f"FAIL: {label}{reason}")
    if failures and result is not None:
        tail = result.log_text.splitlines()[-lines:]
        print(f"---- {label}last {len(tail)} lines of the serial log ({result.serial_log}) ----")
        print("\n".join(tail))


def _report_pcrs(result: BootResult) -> None:
    for bank, values in sorted((result.pcrs or {}).items()):
        for index, digest in sorted(values.items()):
            _say(f"PCR {bank}:{index} = {digest.hex()}")


def _describe_pass(result: BootResult) -> str:
    if result.ended == "until":
        how = "--until matched"
    elif result.ended == "timeout":
        how = "timeout (accepted)"
    else:
        how = describe_status(result.status)
    return f"PASS: {how} after {result.duration:.1f} s"


class _LiveEcho:
    """Writes serial output to stdout as it arrives."""

    def __init__(self) -> None:
        self._at_line_start = True

    def __call__(self, text: str) -> None:
        sys.stdout.write(text)
        sys.stdout.flush()
        self._at_line_start = text.endswith("\n")

    def end_line(self) -> None:
        """Keeps our own messages off the guest's last, unfinished line."""
        if not self._at_line_start:
            sys.stdout.write("\n")
            self._at_line_start = True


def _raise_on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    config = config_from_args(args)
    try:
        validate(config)
    except (ValueError, re.error) as exc:
        parser.error(str(exc))

    # Turn SIGTERM/SIGHUP (e.g. from CTest's timeout) into an orderly unwind
    # so QEMU and swtpm are stopped and temporary files removed.
    signal.signal(signal.SIGTERM, _raise_on_signal)
    signal.signal(signal.SIGHUP, _raise_on_signal)

    stream = config.print_log and (sys.stdout.isatty() if config.stream is None
                                   else config.stream)
    echo = _LiveEcho() if stream else None
    try:
        result = run_boot(config, echo)
    except HarnessError as exc:
        _say(f"ERROR: {exc}")
        return EXIT_ENVIRONMENT
    except KeyboardInterrupt as exc:
        _say(f"interrupted ({exc or 'keyboard'})")
        return 130

    if echo:
        echo.end_line()
    if config.print_log and not stream:
        sys.stdout.write(result.log_text)
        if result.log_text and not result.log_text.endswith("\n"):
            sys.stdout.write("\n")
    _report_pcrs(result)

    failures = evaluate(config, result)
    if not failures:
        _say(_describe_pass(result))
        return EXIT_PASS
    for reason in failures:
        _say(f"FAIL: {reason}")
    _say(f"QEMU ran {result.duration:.1f} s and ended by {result.ended}"
         + (f" ({describe_status(result.status)})" if result.ended == "exit" else ""))
    _print_tail(result, config.tail_lines)
    if result.ended == "timeout" and any(f.startswith("timeout") for f in failures):
        return EXIT_TIMEOUT
    return EXIT_CHECK_FAILED


if __name__ == "__main__":
    sys.exit(main())
