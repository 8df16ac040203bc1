#!/usr/bin/env bash
# Installs the Debian packages a step needs, skipping those already
# present. With --build only those that building the generator and
# generating need (scripts/quickstart.sh). Without an argument also those of
# the tests: clang, the second compiler of the generated code; lld, which
# links the sanitizer build's programs faster (the build falls back to the
# default linker without it); GoogleTest and SQLite; and the Arm bare-metal
# compiler, its C library and the emulator, which build the generated code
# for microcontrollers and run it on emulated boards. With --bench also
# those of scripts/bench.sh: valgrind (callgrind and its client-request
# header), gnuplot for the plots and python3 for the report.
set -euo pipefail
packages=(cmake ninja-build make g++ gcc pkg-config libssl-dev libutf8proc-dev)
if [ "${1:-}" != "--build" ]; then
  packages+=(clang lld libgtest-dev libsqlite3-dev gcc-arm-none-eabi libnewlib-arm-none-eabi
    qemu-system-arm)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(valgrind gnuplot-nox python3)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
