#!/usr/bin/env bash
# Installs the Debian packages the build and tests need (install_packages.sh),
# then configures and builds into the given build folder, with compiler
# warnings as errors.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
# QUILLMARK_BUILD_TYPE picks the CMake build type (default RelWithDebInfo);
# QUILLMARK_TARGET builds one target instead of everything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true

"$root/scripts/install_packages.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QUILLMARK_BUILD_TYPE:-RelWithDebInfo}" \
  -DQUILLMARK_WERROR=ON "$@" >/dev/null
cmake --build "$build" ${QUILLMARK_TARGET:+--target "$QUILLMARK_TARGET"}
