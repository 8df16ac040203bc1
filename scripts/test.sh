#!/usr/bin/env bash
# Builds Quillmark and runs every test. With --sanitize the generator, the
# tests and the generated C they compile use AddressSanitizer and UBSan.
# Usage: [QUILLMARK_JOBS=n] scripts/test.sh [--sanitize]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Every run ends with its cost, the build's and the tests' together, pass
# or fail: wall seconds and the CPU seconds of everything it started.
report_cost() {
  local times_file
  times_file="$(mktemp)"
  # times in this shell, not in a subshell, which would count its own.
  times >"$times_file"
  awk -v wall="$SECONDS" -v run="scripts/test.sh${*:+ $*}" 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    cpu = u[1] * 60 + u[2] + s[1] * 60 + s[2]
    printf "%s: %d s wall, %d s CPU (user + system, %.1f CPU-minutes)\n", run, wall, cpu, cpu / 60 }' \
    "$times_file"
  rm -f "$times_file"
}
trap 'report_cost "$@"' EXIT
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-sanitize"
  # Unoptimised with line tables only (-g1): sanitizer reports name file and
  # line, and the second build costs less than with full debug information.
  QUILLMARK_BUILD_TYPE=Debug "$root/scripts/setup.sh" "$build" -DQUILLMARK_SANITIZE=ON \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
else
  build="$root/build"
  "$root/scripts/setup.sh" "$build"
fi
# QUILLMARK_JOBS caps the builds and the tests run at a time, for a shared
# machine; by default one a core.
jobs="${QUILLMARK_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Tests that compile exactly the same C share the outputs within this run
# (tests/support/compile_cache.h); emptied first, so it holds one run. A
# QUIL_C_CACHE given by the caller is kept as it is: CI hands the same one
# to the plain and the sanitizer run, whose programs built with the same
# sanitizers in both compile once.
cache="${QUIL_C_CACHE:-}"
if [ -z "$cache" ]; then
  cache="$build/c-cache"
  rm -rf "$cache"
fi
QUIL_C_CACHE="$cache" ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900
