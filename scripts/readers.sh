#!/usr/bin/env bash
# Measures what reader threads cost the writer (bench/readers/readers.c):
# one writer committing alone, beside readers that read the whole table in
# one read transaction each, and beside readers that read it in read
# transactions of 64 rows. Generates bench/readers/readers.quil with the
# generator of build/ (scripts/setup.sh builds it) into build-readers/ and
# compiles it with the example application's RAM flash driver.
#
# Usage: scripts/readers.sh [--lock mtx|pthread|spin] [--seconds 3] [--threads 6]
#                           [--cc gcc] [--sanitize thread]
#   --lock      the generator's --lock (default pthread)
#   --seconds   how long each phase runs
#   --threads   reader threads
#   --cc        the C compiler
#   --sanitize  builds with -fsanitize=<value> (-O1 -g) and runs each phase
#               for a second: for ThreadSanitizer's reports, not for figures
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
lock=pthread
seconds=3
threads=6
cc="${CC:-cc}"
sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --lock) lock="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --cc) cc="$2"; shift 2 ;;
    --sanitize) sanitize="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 1 ;;
  esac
done

quillmark="$root/build/quillmark"
if [ ! -x "$quillmark" ]; then
  echo "no generator at $quillmark: run scripts/setup.sh first" >&2
  exit 1
fi
out="$root/build-readers/$lock${sanitize:+-$sanitize}-$(basename "$cc")"
mkdir -p "$out/schema"
# A copy, so that the generator's lock file stays out of the source tree.
cp "$root/bench/readers/readers.quil" "$out/schema/readers.quil"
rm -f "$out/schema/readers.quil.lock"
"$quillmark" "$out/schema/readers.quil" --block-size 4k --block-count 256 --cache-size 64k \
  --lock "$lock" -o "$out/generated" --yes --quiet
flags=(-std=c11 -O2 -Wall -Wextra -Werror -pedantic)
if [ -n "$sanitize" ]; then
  flags=(-std=c11 -O1 -g -Wall -Wextra -Werror -pedantic "-fsanitize=$sanitize")
  seconds=1
fi
"$cc" "${flags[@]}" -I"$out/generated" -I"$root/examples/app" "$root/bench/readers/readers.c" \
  "$root/examples/app/ram_flash.c" "$out/generated"/*.c -o "$out/readers" -pthread
echo "--lock $lock, $("$cc" --version | head -n 1)${sanitize:+, -fsanitize=$sanitize}"
"$out/readers" "$seconds" "$threads"
