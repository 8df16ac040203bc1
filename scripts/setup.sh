#!/usr/bin/env bash
# Installs the Debian packages the build needs (install_packages.sh), then
# configures and builds into the given build folder, with compiler warnings
# as errors.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
# QUILLMARK_BUILD_TYPE picks the CMake build type (default RelWithDebInfo);
# QUILLMARK_TARGET builds one target instead of everything;
# QUILLMARK_TESTS=OFF builds without the tests and the benchmarks, and
# installs only what that build needs; QUILLMARK_JOBS caps the compile jobs
# at a time (default: as many as the build tool starts, about one a core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
tests="${QUILLMARK_TESTS:-ON}"

if [ "$tests" = "OFF" ]; then
  "$root/scripts/install_packages.sh" --build
else
  "$root/scripts/install_packages.sh"
fi

# The tests' setting is given every time: a folder the quick start
# configured without them gets them back when the tests are built into it.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QUILLMARK_BUILD_TYPE:-RelWithDebInfo}" \
  -DQUILLMARK_WERROR=ON -DQUILLMARK_BUILD_TESTS="$tests" -DQUILLMARK_BUILD_BENCH="$tests" \
  "$@" >/dev/null
cmake --build "$build" ${QUILLMARK_JOBS:+-j "$QUILLMARK_JOBS"} \
  ${QUILLMARK_TARGET:+--target "$QUILLMARK_TARGET"}
