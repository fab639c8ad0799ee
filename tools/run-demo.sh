#!/usr/bin/env bash
# Sets the machine up, builds the demo image and boots it in QEMU with its
# serial console on the terminal. The demo image is corvane-stub carrying
# vorix (around the test kernel proper) and a built-in command line: the
# firmware starts the stub, the stub starts vorix from memory, vorix places,
# unpacks and enters the kernel proper, which reports what it received
# ("kp: ..." lines) and ends QEMU through the debug-exit port.
#
#   tools/run-demo.sh [qemu_boot.py options...]   e.g. --tpm, --secure-boot --sign ...
#
# Environment:
#   DEMO_UNTIL    stop QEMU when the console shows this regex (default
#                 "Shell> ": the firmware's shell, reached only when the boot
#                 fails and returns to the firmware). The guest leaving QEMU
#                 by itself (the kernel proper's debug-exit) ends the demo.
#                 Set it empty to wait only for that (or the timeout).
#   DEMO_TIMEOUT  seconds before QEMU is stopped regardless (default 120)
#   DEMO_ESP      the ESP directory to boot (default: build/demo-esp)
#   CORVANE_BUILD_DIR, CORVANE_BUILD_TYPE, CORVANE_JOBS as for run-tests.sh

set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
jobs=${CORVANE_JOBS:-$(nproc)}
esp=${DEMO_ESP:-$build/demo-esp}
until_pattern=${DEMO_UNTIL-Shell> }
timeout=${DEMO_TIMEOUT:-120}

bash "$root/tools/setup.sh"

configure=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CORVANE_BUILD_TYPE:-RelWithDebInfo}")
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-G Ninja)
"${configure[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target demo-esp

harness=(/usr/bin/python3 "$root/tests/emulator/qemu_boot.py"
         --esp "$esp" --print-log --timeout "$timeout")
[[ -n "$until_pattern" ]] && harness+=(--until "$until_pattern" --exit-ok)
exec "${harness[@]}" "$@"
