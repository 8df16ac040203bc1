#!/usr/bin/env bash
# Where a test run's CPU went, from the log of its compile cache
# (QUIL_C_CACHE_LOG=<file> in the environment of ctest or scripts/test.sh):
# the CPU seconds of compiling, of running check programs and of the test
# processes themselves (the generator, SQLite, drawing inputs), for the whole
# run, by compiler and source, and for its longest tests.
# Usage: scripts/c_cache_costs.sh <log> [number of tests, default 25]
set -euo pipefail
log="${1:?usage: scripts/c_cache_costs.sh <log> [tests]}"
top="${2:-25}"
awk -v top="$top" '
function compiler_of(line) {
  if (line ~ /&& gcc / || line ~ /_gcc( |$)/) return "gcc"
  if (line ~ /&& clang / || line ~ /_clang( |$)/) return "clang"
  return "-"
}
# What a compile made: the source of a one-source compile, else "build"
# (sources compiled and linked in one command) or "link" (objects only).
function made_of(line,   source) {
  if (match(line, / -c [^ ]+/)) {
    source = substr(line, RSTART + 4, RLENGTH - 4)
    gsub(/\047/, "", source)
    sub(/.*\//, "", source)
    return source
  }
  return line ~ /\.c\047? / ? "build" : "link"
}
$1 == "miss" { compiled[$4] += $3; compile += $3; misses++
               key = compiler_of($0) " " made_of($0); by[key] += $3; count[key]++ }
$1 == "hit" { hits++ }
$1 == "ran" { ran[$4] += $3; run += $3; runs++ }
$1 == "replayed" { replays++ }
$1 == "test" { total[$4] = $3; all += $3 }
END {
  printf "tests %.0f CPU-s: compiling %.0f (%d compiles, %d hits), running %.0f (%d runs, %d replayed), test processes %.0f\n",
         all, compile, misses, hits, run, runs, replays, all - compile - run
  print "compiles by compiler and what they made (CPU-s, count):"
  for (key in by) printf "%9.1f %5d  %s\n", by[key], count[key], key | "sort -rn | head -15"
  close("sort -rn | head -15")
  print "longest tests (CPU-s: total, compiling, running, process):"
  for (name in total) {
    printf "%9.1f %7.1f %7.1f %7.1f  %s\n", total[name], compiled[name], ran[name],
           total[name] - compiled[name] - ran[name], name | ("sort -rn | head -" top)
  }
}' "$log"
