#!/usr/bin/env bash
# Builds every benchmark of bench/ and runs it: the generated database beside
# SQLite on the same workloads, instructions counted under callgrind, device
# and file figures from the same runs, the fill runs, the memory figures of
# the generated code and the generator's cost per schema size. Writes
# bench/results.md and the plots bench/*.png.
#
# Usage: scripts/bench.sh [--sizes 1000,10000] [--callgrind-sizes 1000]
#                         [--large-builds "readings_nor_r3 inventory_nor"]
#                         [--large-sizes 1000,10000,100000] [--large-callgrind-sizes 1000,10000,100000]
#                         [--ops 1000] [--jobs 3] [--quick | --full]
#                         [--only PATTERN] [--report-only] [--run DIR]
#   --sizes            table sizes of the workloads
#   --callgrind-sizes  the sizes also run under callgrind (instructions); the
#                      others run natively, for device, file and wall figures
#   --large-builds     builds that run the large sizes instead, instructions
#                      counted at each (the rest would take hours under
#                      callgrind on a shared machine)
#   --ops              measured operations per phase
#   --jobs             benchmark programs run at once
#   --quick            sizes 1000, ops 200: a check that everything runs
#   --full             instructions counted at every size: 1,000 and 10,000
#                      rows in every build, and 100,000 for the large builds
#                      (the others' 100,000 would take hours under callgrind)
#   --only PATTERN     only the programs whose name matches the shell pattern
#                      (bench_insert_readings_nor_r3, *_readings_nor_r3, ...),
#                      replacing their results in the run folder and keeping
#                      the others', with no report: for a before-and-after
#                      figure of a fix, or to rerun one workload
#   --report-only      no build and no run: writes the report from the run
#                      folder as it stands (after --only reruns)
#   --run DIR          the folder of the results (default build-bench/bench-run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sizes="1000,10000"
callgrind_sizes="1000"
large_builds="readings_nor_r3 inventory_nor"
large_sizes="1000,10000,100000"
large_callgrind_sizes="1000,10000,100000"
ops=1000
jobs=3
only=""
report_only=""
run=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --callgrind-sizes) callgrind_sizes="$2"; shift 2 ;;
    --large-builds) large_builds="$2"; shift 2 ;;
    --large-sizes) large_sizes="$2"; shift 2 ;;
    --large-callgrind-sizes) large_callgrind_sizes="$2"; shift 2 ;;
    --ops) ops="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --quick) sizes=1000; callgrind_sizes=1000; large_builds=""; ops=200; shift ;;
    --full) sizes="1000,10000"; callgrind_sizes="1000,10000"; large_sizes="1000,10000,100000"
            large_callgrind_sizes="1000,10000,100000"; ops=1000; shift ;;
    --only) only="$2"; shift 2 ;;
    --report-only) report_only=1; shift ;;
    --run) run="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 1 ;;
  esac
done

build="$root/build-bench"
run="${run:-$build/bench-run}"

# Writes results.md and the plots from the run folder.
report() {
  python3 "$root/bench/report.py" report --run "$run" --out-dir "$root/bench" \
    --notes "$root/bench/findings.md" --run-note "$(cat "$run/run-note.txt")"
  echo "Wrote $root/bench/results.md and the plots"
}
if [ -n "$report_only" ]; then
  report
  exit 0
fi

"$root/scripts/install_packages.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_WERROR=ON \
  -DQUILLMARK_BUILD_TESTS=OFF -DQUILLMARK_BUILD_BENCH=ON -DQUILLMARK_BENCH_ALL=ON >/dev/null
cmake --build "$build" -j "$jobs"

[ -z "$only" ] && rm -rf "$run"
mkdir -p "$run/results" "$run/callgrind" "$run/memory" "$run/logs"
sqlite_dir=/dev/shm
[ -w "$sqlite_dir" ] || sqlite_dir="$run"

# Splits a size list into those run under callgrind and the rest.
counted() { python3 -c 'import sys; b=set(sys.argv[2].split(",")); print(",".join(s for s in sys.argv[1].split(",") if s in b))' "$1" "$2"; }
uncounted() { python3 -c 'import sys; b=set(sys.argv[2].split(",")); print(",".join(s for s in sys.argv[1].split(",") if s not in b))' "$1" "$2"; }

# One line per program run: a name and the command.
jobs_file="$run/jobs.txt"
: > "$jobs_file"
for exe in "$build"/bench/bench_insert_* "$build"/bench/bench_lookup_* "$build"/bench/bench_scan_* "$build"/bench/bench_update_* \
           "$build"/bench/bench_join_* "$build"/bench/bench_boot_*; do
  [ -e "$exe" ] || continue
  name="$(basename "$exe")"
  case "$name" in *_small) continue ;; esac
  # shellcheck disable=SC2254
  [ -n "$only" ] && case "$name" in $only) ;; *) continue ;; esac
  build_name="${name#bench_*_}"
  these_sizes="$sizes"
  these_counted="$callgrind_sizes"
  case " $large_builds " in *" $build_name "*) these_sizes="$large_sizes"; these_counted="$large_callgrind_sizes" ;; esac
  rm -f "$run/results/$name"-*.tsv "$run/callgrind/$name"-*
  measured_sizes="$(counted "$these_sizes" "$these_counted")"
  native_sizes="$(uncounted "$these_sizes" "$these_counted")"
  common="--ops $ops --sqlite-dir $sqlite_dir"
  # One run per counted size, each line led by its size: the largest start
  # first, so that no long run is left alone at the end. Under callgrind the
  # grouped queries stop at 10,000 rows: theirs grows with the square of the
  # table and would take hours at 100,000.
  for size in ${measured_sizes//,/ }; do
    echo "$size $name-callgrind-$size valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no --dump-line=no --callgrind-out-file=$run/callgrind/$name-$size.%p $exe --sizes $size $common --whole-table-max-rows 10000 --out $run/results/$name-callgrind-$size.tsv" >> "$jobs_file"
  done
  if [ -n "$native_sizes" ]; then
    echo "0 $name-native $exe --sizes $native_sizes $common --out $run/results/$name-native.tsv" >> "$jobs_file"
  fi
done
for exe in "$build"/bench/bench_fill_*; do
  name="$(basename "$exe")"
  # shellcheck disable=SC2254
  [ -n "$only" ] && case "$name" in $only) ;; *) continue ;; esac
  rm -f "$run/results/$name.tsv"
  echo "0 $name $exe --out $run/results/$name.tsv" >> "$jobs_file"
done

echo "Running $(wc -l < "$jobs_file") benchmark programs, $jobs at a time (logs in $run/logs)"
export run
# shellcheck disable=SC2016
sort -s -k1,1nr "$jobs_file" | cut -d' ' -f2- |
  xargs -P "$jobs" -L 1 sh -c 'name="$0"; if "$@" > "$run/logs/$name.log" 2>&1; then echo "  done $name"; else echo "  FAILED $name (see $run/logs/$name.log)"; exit 255; fi'

if [ -n "$only" ]; then
  echo "Results of the selected programs in $run"
  exit 0
fi

echo "Memory figures"
device=(--block-size 4096 --block-count 32768)
for gen in readings_nor_r1 readings_nor_r3 readings_page_r3 inventory_nor inventory_page; do
  options=("${device[@]}")
  case "$gen" in *_page*) options+=(--program-page-size 512) ;; esac
  python3 "$root/bench/report.py" memory --generated "$build/bench/$gen" --quillmark "$build/quillmark" \
    --schema "$build/bench/$gen/schema/schema.quil" --out "$run/memory/$gen.json" -- "${options[@]}"
done

echo "Generator figures"
python3 "$root/bench/report.py" generator --quillmark "$build/quillmark" --work "$run/generator" \
  --out "$run/generator.json"

echo "This run: sizes $sizes (instructions at $callgrind_sizes); builds $large_builds: sizes $large_sizes (instructions at $large_callgrind_sizes); $ops operations per phase; $(date -u +%Y-%m-%d), $(nproc) cores." \
  > "$run/run-note.txt"
report
