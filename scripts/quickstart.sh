#!/usr/bin/env bash
# Builds Quillmark and generates the C database of the bundled sensor-log
# example into the folder given as the only argument. Installs only what
# building and generating need; scripts/test.sh installs the rest.
# Usage: scripts/quickstart.sh <output-dir>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: scripts/quickstart.sh <output-dir>}"
QUILLMARK_TESTS=OFF QUILLMARK_TARGET=quillmark "$root/scripts/setup.sh" "$root/build"
"$root/build/quillmark" "$root/examples/sensor_log.quil" --block-count 4096 -o "$out" --yes
