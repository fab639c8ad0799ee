#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12.
#
# Idempotent and quiet: when every package is present it only checks and
# returns. The package lists are refreshed only when something has to be
# installed and the lists are missing or older than a day. Runs as root, or
# through sudo otherwise.
#
#   tools/setup.sh                            install what is missing, and
#                                             unpack Debian's libzstd source
#                                             package into the build tree
#   tools/setup.sh fetch-zstd-source [DIR]    only unpack that source package,
#                                             into DIR
#
# The libzstd source goes to DIR, by default
# ${CORVANE_BUILD_DIR:-<tree>/build}/third-party/zstd-src, where the build
# looks for it; nothing happens when it is already there.
#
# Sourcing the file defines the functions without running anything.

set -euo pipefail

SETUP_PACKAGES=(
  # toolchain and build
  clang lld llvm cmake ninja-build git
  # host tests and benchmarks
  googletest libgtest-dev libbenchmark-dev libssl-dev
  # the fuzz targets: clang 14's libFuzzer and sanitizer runtimes
  libclang-rt-14-dev
  # the emulator and its firmware
  qemu-system-x86 ovmf ovmf-ia32 seabios
  # software TPM and its client tools
  swtpm swtpm-tools tpm2-tools
  # signing for Secure Boot
  sbsigntool openssl
  # disk images and the boot image's payloads
  gdisk mtools dosfstools cpio device-tree-compiler zstd libzstd-dev
  # test scripts (run with the distribution's /usr/bin/python3)
  python3 python3-pefile python3-capstone python3-yaml
  # unpacking source packages (apt-get source)
  dpkg-dev
)

SETUP_LOG=""

setup_fail() {
  echo "setup.sh: $*" >&2
  if [[ -n "$SETUP_LOG" && -s "$SETUP_LOG" ]]; then
    echo "setup.sh: last lines of $SETUP_LOG:" >&2
    tail -n 30 "$SETUP_LOG" >&2
  fi
  exit 1
}

# Runs a command as root: directly, or through sudo when we are not root.
as_root() {
  if [[ "$(id -u)" -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo -- "$@"
  else
    setup_fail "not root and sudo is not available; run this as root"
  fi
}

# Runs a command as root with its output going to the log; fails loudly.
logged() {
  if ! as_root env DEBIAN_FRONTEND=noninteractive "$@" >>"$SETUP_LOG" 2>&1; then
    setup_fail "'$*' failed"
  fi
}

missing_packages() {
  local pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "installed" ]] || echo "$pkg"
  done
}

# True when no package list exists or the newest is older than a day.
lists_stale() {
  local pattern=${1:-_Packages}
  local newest
  newest=$(find /var/lib/apt/lists -maxdepth 1 -type f -name "*${pattern}*" \
             -mmin -1440 -print -quit 2>/dev/null)
  [[ -z "$newest" ]]
}

apt_update() {
  logged apt-get update
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "${SETUP_PACKAGES[@]}")
  [[ ${#missing[@]} -eq 0 ]] && return 0
  # A package can be missing because the lists predate it: refresh when old.
  if lists_stale _Packages || ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
    apt_update
  fi
  logged apt-get install -y --no-install-recommends "${missing[@]}"
  mapfile -t missing < <(missing_packages "${SETUP_PACKAGES[@]}")
  [[ ${#missing[@]} -eq 0 ]] || setup_fail "still missing after install: ${missing[*]}"
}

# Prints the URI of the configured Debian main archive for this release
# (not the security archive), from either source format.
debian_archive_uri() {
  local codename=$1
  local uri
  uri=$(awk -v suite="$codename" '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && comps ~ /(^|[ \t])main([ \t]|$)/ &&
            (" " suites " ") ~ (" " suite " ") && uris !~ /security/ && found == "")
          { split(uris, u, /[ \t]+/); found = u[1] }
        types = suites = comps = uris = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*$/ { flush(); next }
      /^Types:/      { sub(/^Types:[ \t]*/, "");      types = $0 }
      /^URIs:/       { sub(/^URIs:[ \t]*/, "");       uris = $0 }
      /^Suites:/     { sub(/^Suites:[ \t]*/, "");     suites = $0 }
      /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
      END { flush(); if (found != "") print found }
    ' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [[ -z "$uri" && -r /etc/apt/sources.list ]]; then
    uri=$(awk -v suite="$codename" '
        $1 == "deb" {
          i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
          if ($(i + 1) == suite && $i !~ /security/) {
            for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit }
          }
        }' /etc/apt/sources.list)
  fi
  [[ -n "$uri" ]] && echo "$uri"
}

has_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list \
      /etc/apt/sources.list.d/*.list && return 0
  grep -Eqs '^Types:.*(^|[[:space:]])deb-src([[:space:]]|$)' \
      /etc/apt/sources.list.d/*.sources && return 0
  return 1
}

# Makes source packages of Debian's main archive available to apt-get
# source, using the same archive the binary packages come from.
ensure_deb_src() {
  has_deb_src && return 0
  local codename uri
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n "$codename" ]] || setup_fail "cannot tell the Debian release from /etc/os-release"
  uri=$(debian_archive_uri "$codename") ||
    setup_fail "no Debian main archive for $codename in the apt sources; cannot add deb-src"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local entry
  entry="Types: deb-src
URIs: $uri
Suites: $codename $codename-updates
Components: main"
  [[ -r "$keyring" ]] && entry+=$'\n'"Signed-By: $keyring"
  printf '%s\n' "$entry" | as_root tee /etc/apt/sources.list.d/corvane-deb-src.sources >/dev/null ||
    setup_fail "cannot write the deb-src entry"
}

SETUP_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Where the build of the kernel image looks for the libzstd source.
zstd_source_default_dir() {
  echo "${CORVANE_BUILD_DIR:-$SETUP_ROOT/build}/third-party/zstd-src"
}

# Downloads and unpacks Debian's libzstd source package into DIR (the kernel
# image builds zstd's decompression sources from it), unless DIR already
# holds an unpacked tree. Unpacks into a scratch directory first, so that an
# interrupted run leaves no half tree behind.
fetch_zstd_source() {
  local dir=${1:?usage: fetch_zstd_source DIR}
  compgen -G "$dir/libzstd-*/lib/zstd.h" >/dev/null && return 0
  mkdir -p "$dir" || setup_fail "cannot create $dir"
  ensure_deb_src
  if lists_stale _Sources; then
    apt_update
  fi
  local scratch
  scratch=$(mktemp -d "$dir/.fetch.XXXXXX") || setup_fail "cannot create a directory in $dir"
  # apt-get source runs as the calling user; it only needs to write to DIR.
  if ! (cd "$scratch" && apt-get source -q libzstd) >>"$SETUP_LOG" 2>&1; then
    rm -rf "$scratch"
    setup_fail "apt-get source libzstd failed"
  fi
  if ! compgen -G "$scratch/libzstd-*/lib/zstd.h" >/dev/null ||
     ! mv "$scratch"/libzstd-*/ "$dir/"; then
    rm -rf "$scratch"
    setup_fail "apt-get source libzstd left no source tree"
  fi
  rm -rf "$scratch"
}

setup_main() {
  SETUP_LOG=$(mktemp "${TMPDIR:-/tmp}/corvane-setup.XXXXXX.log")
  trap 'rm -f "$SETUP_LOG"' EXIT
  [[ -r /etc/debian_version ]] || setup_fail "this set-up is for Debian 12"
  command -v apt-get >/dev/null || setup_fail "apt-get not found"

  case "${1:-}" in
    "")
      ensure_deb_src
      install_packages
      fetch_zstd_source "$(zstd_source_default_dir)" ;;
    fetch-zstd-source)
      fetch_zstd_source "${2:-$(zstd_source_default_dir)}" ;;
    *) setup_fail "unknown command '$1' (known: fetch-zstd-source [DIR])" ;;
  esac
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  setup_main "$@"
fi
