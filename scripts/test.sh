#!/usr/bin/env bash
# Builds Quillmark and runs every test. With --sanitize the generator, the
# tests and the generated C they compile use AddressSanitizer and UBSan.
# Usage: scripts/test.sh [--sanitize]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-sanitize"
  # Unoptimised with debug information: sanitizer reports stay readable and
  # the second build costs less.
  QUILLMARK_BUILD_TYPE=Debug "$root/scripts/setup.sh" "$build" -DQUILLMARK_SANITIZE=ON
else
  build="$root/build"
  "$root/scripts/setup.sh" "$build"
fi
jobs="$(nproc 2>/dev/null || echo 2)"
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
