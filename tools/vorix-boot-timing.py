#!/usr/bin/python3
"""Where a vorix boot's time goes, over several boots in the emulator.

Boots a vorix image in QEMU and OVMF one boot after the other (never side
by side, so that the boots do not slow each other down) through the
emulator tests' checker, tests/emulator/vorix_boot_check.py, with
"efi=debug" and --timing. Each boot's stub prints its time-stamp counter at
its entry and around the unpacking; the kernel proper reports the counter
at its entry. Prints every boot's figures and their medians: the time from
the firmware starting vorix to the kernel proper's entry, the time of the
decompress-and-load core, and the core's share of the whole.

  tools/vorix-boot-timing.py --build build                  # the benchmark image
  tools/vorix-boot-timing.py --build build --image FILE --boots 9

Under TCG the guest reads the host's time-stamp counter: the figures are
wall-clock time of the emulation and move with the machine's load.

Exit status: 0 when every boot gave its figures, 1 otherwise.
"""

from __future__ import annotations

import argparse
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
CHECKER = TOP / "tests" / "emulator" / "vorix_boot_check.py"
TIMING = re.compile(r"^timing: stub entry to kernel proper entry ([0-9.]+) ms "
                    r"\(decompress, load and relocate ([0-9.]+) ms;", re.MULTILINE)


def boot_once(args: argparse.Namespace, index: int, log_dir: Path) -> tuple[float, float] | None:
    command = [sys.executable, str(CHECKER), "--name", f"boot-timing-{index}", "--log-dir", str(log_dir),
               "--kernel", str(args.image), "--metadata", str(args.metadata),
               "--append", " ".join(["efi=debug", *args.append]), "--timing", "--boots", "1"]
    run = subprocess.run(command, capture_output=True, text=True, check=False)
    m = TIMING.search(run.stdout)
    if run.returncode != 0 or not m:
        print(f"boot {index}: no timing (exit {run.returncode})\n{run.stdout}{run.stderr}", file=sys.stderr)
        return None
    total, core = float(m.group(1)), float(m.group(2))
    print(f"boot {index}: entry to kernel proper {total:.1f} ms, decompress-and-load {core:.1f} ms "
          f"({100 * core / total:.1f} %)", flush=True)
    return total, core


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", type=Path, default=TOP / "build", help="the build directory")
    p.add_argument("--image", type=Path, help="default: <build>/vorix/vorix-bench-image")
    p.add_argument("--metadata", type=Path,
                   help="the payload's metadata; default: the benchmark kernel proper's")
    p.add_argument("--boots", type=int, default=5)
    p.add_argument("--append", action="append", default=[], help="more command-line words")
    args = p.parse_args()
    args.image = args.image or args.build / "vorix" / "vorix-bench-image"
    args.metadata = args.metadata or args.build / "tests" / "kernel-proper" / "vorix-bench-kernel-proper.json"
    for path in (args.image, args.metadata):
        if not path.is_file():
            p.error(f"{path} does not exist (build the emulator tests' dependencies first)")

    results = []
    with tempfile.TemporaryDirectory(prefix="vorix-boot-timing-") as log_dir:
        for index in range(args.boots):
            result = boot_once(args, index, Path(log_dir))
            if result:
                results.append(result)
    if len(results) != args.boots:
        return 1
    totals = [total for total, _ in results]
    cores = [core for _, core in results]
    shares = [100 * core / total for total, core in results]
    print(f"median of {args.boots} boots: entry to kernel proper {statistics.median(totals):.1f} ms, "
          f"decompress-and-load {statistics.median(cores):.1f} ms ({statistics.median(shares):.1f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
