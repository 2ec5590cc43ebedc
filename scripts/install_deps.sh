#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, plus those of the
# extra groups named as arguments: "format" (the format check) and "fuzz" (clang 16
# with libFuzzer, its sanitizer runtimes and llvm-symbolizer). Idempotent: only
# missing packages are installed, and the package lists are refreshed once.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libeigen3-dev libnlopt-dev libyaml-dev libpugixml-dev
  python3 python3-dev python3-pytest python3-numpy python3-setuptools python3-wheel python3-venv python3-pip
  libgtest-dev libgmock-dev libbenchmark-dev
)
for group in "$@"; do
  case "$group" in
    format) packages+=(clang-format) ;;
    fuzz) packages+=(clang-16 libclang-rt-16-dev llvm-16) ;;
    *) echo "unknown package group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; as root, run:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
