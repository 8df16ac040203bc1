#!/usr/bin/env python3
"""The benchmark figures that scripts/bench.sh collects, and the report.

  report.py memory --generated DIR --quillmark BIN --schema FILE --out FILE.json -- OPTIONS...
      Static RAM and stack of one generated build: sizeof the handle, the
      size of each compiled object, and per public function of quil.h the
      deepest call chain from the compiler's -fstack-usage figures (through
      -fcallgraph-info), beside what the generator's --memory report and
      --max-stack say.
  report.py generator --quillmark BIN --work DIR --out FILE.json
      Time and peak memory of the generator for schemas of 10, 100 and 1,000
      tables.
  report.py report --run DIR --out-dir DIR
      Reads the results lines, the callgrind dumps, the memory and generator
      figures of a run; writes results.md and the plots (through gnuplot).
"""

import argparse
import glob
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

GENERATED_SOURCES = ["quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c",
                     "quil_indexes.c", "quil_queries.c"]


# ---- Memory --------------------------------------------------------------------------

def parse_callgraph(ci_files):
    """Frames and edges from gcc's -fcallgraph-info=su files."""
    frames, edges = {}, {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    for path in ci_files:
        with open(path) as f:
            for line in f:
                m = node_re.search(line)
                if m:
                    title, label = m.group(1), m.group(2)
                    size = re.search(r"(\d+) bytes \((static|dynamic)", label)
                    if size:
                        frames[title] = int(size.group(1))
                        if size.group(2) != "static":
                            frames[title] = -frames[title]  # marks a dynamic frame
                    continue
                m = edge_re.search(line)
                if m:
                    edges.setdefault(m.group(1), set()).add(m.group(2))
    return frames, edges


def deepest_chains(frames, edges):
    """Deepest stack from each function through its callees; recursion and
    dynamic frames are reported, not followed."""
    memo, flags = {}, {}

    def visit(fn, path):
        if fn in memo:
            return memo[fn]
        if fn in path:
            flags.setdefault("recursive", set()).add(fn)
            return 0
        path.add(fn)
        own = frames.get(fn, 0)
        if own < 0:
            flags.setdefault("dynamic", set()).add(fn)
            own = -own
        best = 0
        for callee in edges.get(fn, ()):
            best = max(best, visit(callee, path))
        path.discard(fn)
        memo[fn] = own + best
        return memo[fn]

    for fn in list(frames):
        visit(fn, set())
    return memo, {k: sorted(v) for k, v in flags.items()}


def public_functions(header):
    text = open(header).read()
    names = re.findall(r"^[a-z_][\w \*]*?\b(quil_\w+)\s*\(", text, re.M)
    return sorted(set(n for n in names if not n.endswith("_fn")))


def memory_report(quillmark, schema, options):
    work = tempfile.mkdtemp()
    shutil.copy(schema, os.path.join(work, "s.quil"))
    out = subprocess.run([quillmark, os.path.join(work, "s.quil"), "--memory", "--skip-lock-check"] + options,
                         capture_output=True, text=True, check=True).stdout
    shutil.rmtree(work)
    figures = {}
    for key, pattern in [("handle", r"Database handle \(quil_db_t\)\s+(\d+)"),
                         ("cache", r"  Block cache\s+(\d+)"),
                         ("total", r"Total static RAM \(est\.\)\s+(\d+)"),
                         ("stack_bound", r"Worst-case call-chain stack \(bound\)\s+(\d+)"),
                         ("budget", r"budget: (\d+) B")]:
        m = re.search(pattern, out)
        figures[key] = int(m.group(1)) if m else None
    return figures, out


def compile_for_stack(gen, work, level):
    """Compiles the six sources at one optimisation level; returns the
    objects and the deepest chain per function."""
    folder = os.path.join(work, level)
    os.makedirs(folder)
    objects = []
    for source in GENERATED_SOURCES:
        obj = os.path.join(folder, source.replace(".c", ".o"))
        subprocess.run(["gcc", "-std=c11", "-" + level, "-fstack-usage", "-fcallgraph-info=su",
                        "-Wno-unused-function", "-I", gen, "-c", os.path.join(gen, source), "-o", obj],
                       check=True, cwd=folder)
        objects.append(obj)
    frames, edges = parse_callgraph(glob.glob(os.path.join(folder, "*.ci")))
    chains, flags = deepest_chains(frames, edges)
    return objects, chains, flags


def cmd_memory(args):
    gen = os.path.abspath(args.generated)
    work = tempfile.mkdtemp()
    public = public_functions(os.path.join(gen, "quil.h"))
    stacks, flags = {}, {}
    for level in ("O0", "O2"):
        objects, chains, level_flags = compile_for_stack(gen, work, level)
        stacks[level] = {fn: chains.get(fn) for fn in public if fn in chains}
        flags[level] = {k: len(v) for k, v in level_flags.items()}
    sizes = {}
    for obj in objects:
        line = subprocess.run(["size", obj], capture_output=True, text=True, check=True).stdout.splitlines()[1]
        text, data, bss = (int(v) for v in line.split()[:3])
        sizes[os.path.basename(obj)] = {"text": text, "data": data, "bss": bss}
    probe = os.path.join(work, "sizes.c")
    with open(probe, "w") as f:
        f.write('#include <stdio.h>\n#include "quil_internal.h"\n'
                'int main(void) { printf("%zu %zu %zu\\n", sizeof(quil_db_t), sizeof(quil_txn_t), '
                'sizeof(((quil_db_t *)0)->rcache)); return 0; }\n')
    subprocess.run(["gcc", "-std=c11", "-I", gen, probe, "-o", os.path.join(work, "sizes")], check=True)
    db, txn, cache = (int(v) for v in subprocess.run([os.path.join(work, "sizes")], capture_output=True,
                                                       text=True, check=True).stdout.split())
    report, _ = memory_report(args.quillmark, args.schema, args.options)
    shutil.rmtree(work)
    result = {"build": os.path.basename(os.path.normpath(gen)), "sizeof_db": db, "sizeof_txn": txn,
              "sizeof_cache": cache, "objects": sizes, "stack": stacks, "flags": flags,
              "report": report}
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)


# ---- The generator -------------------------------------------------------------------

def cmd_generator(args):
    results = []
    os.makedirs(args.work, exist_ok=True)
    for tables in (10, 100, 1000):
        schema = os.path.join(args.work, f"tables{tables}.quil")
        with open(schema, "w") as f:
            for k in range(tables):
                f.write(f"CREATE TABLE t{k} (id uint32 PRIMARY KEY, a uint32 NOT NULL, b char[8]);\n")
                f.write(f"CREATE INDEX ix_t{k}_a ON t{k} (a);\n")
        if os.path.exists(schema + ".lock"):
            os.remove(schema + ".lock")
        out = os.path.join(args.work, f"out{tables}")
        # A block large enough for the superblock of 1,000 tables, and a stack
        # budget that the deepest chain of such a schema fits.
        cmd = ["/usr/bin/time", "-f", "%e %M", args.quillmark, schema, "-o", out, "--yes", "--quiet",
               "--block-size", "65536", "--block-count", "16384", "--max-stack", "4M"]
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit("generator failed for %d tables: %s" % (tables, run.stderr))
        seconds, kb = run.stderr.strip().splitlines()[-1].split()
        files = {name: os.path.getsize(os.path.join(out, name)) for name in sorted(os.listdir(out))}
        results.append({"tables": tables, "seconds": float(seconds), "peak_kb": int(kb), "files": files})
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


# ---- The report ----------------------------------------------------------------------

FIELDS = ["ops", "rows", "user_bytes", "replicas", "wall_ns", "reads", "read_bytes", "programs",
          "program_bytes", "erases", "file_bytes", "ring_erases", "ring_program_bytes"]


def read_results(run):
    phases, fills, fill_ends = {}, [], []
    for path in sorted(glob.glob(os.path.join(run, "results", "*.tsv"))):
        for line in open(path):
            parts = line.rstrip("\n").split("\t")
            label = parts[0]
            schema, build, engine, workload, size, phase = label.split("/")
            if workload == "fill":
                values = [int(float(v)) for v in parts[1:]]
                entry = {"schema": schema, "build": build, "rows": int(size)}
                if phase == "end":
                    entry.update(level=values[1] / 10.0, full=values[2] == 1)
                    fill_ends.append(entry)
                else:
                    entry.update(tenth=int(phase[5:]), count=values[0], p50=values[1], p99=values[2],
                                 max=values[3], p50_bytes=values[4], p99_bytes=values[5], max_bytes=values[6])
                    fills.append(entry)
                continue
            record = dict(zip(FIELDS, (int(v) for v in parts[1:])))
            record.update(schema=schema, build=build, engine=engine, workload=workload, size=int(size),
                          phase=phase)
            phases[label] = record
    return phases, fills, fill_ends


def read_callgrind(run):
    counts = {}
    for path in glob.glob(os.path.join(run, "callgrind", "*")):
        label, total = None, None
        with open(path) as f:
            for line in f:
                prefix = "desc: Trigger: Client Request: "
                if line.startswith(prefix):
                    label = line[len(prefix):].strip()
                elif line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        if label is not None and total is not None:
            counts[label] = total
    return counts


def fmt(value, digits=0):
    if value is None:
        return "-"
    if digits == 0:
        return f"{value:,.0f}"
    return f"{value:,.{digits}f}"


PHASE_NAMES = {
    ("insert", "txn100"): "insert, 100 rows per transaction",
    ("insert", "txn1"): "insert, 1 row per transaction",
    ("lookup", "pk"): "get by primary key",
    ("lookup", "unique"): "lookup by unique index + get",
    ("scan", "range100"): "100-row range query through an index",
    ("scan", "full"): "full scan (per row)",
    ("update", "update"): "update by key, 1 row per transaction",
    ("update", "delete"): "delete by key, 1 row per transaction",
    ("join", "join100"): "join of a 100-row range with its parents",
    ("join", "grouped_join"): "grouped aggregate over a join (per row)",
    ("join", "grouped"): "one-table grouped aggregate (per row)",
    ("boot", "first"): "boot, the first after the rows were written",
    ("boot", "again"): "boot, nothing written since the last",
    ("boot", "commit"): "boot after a commit of one row",
    ("boot", "updated"): "boot after the ring workload's last update",
    ("ring", "update"): "update of the ring workload, 1 row per transaction",
}

# The workloads' device (bench/CMakeLists.txt: QUIL_BENCH_DEVICE).
DEVICE_BYTES = 32768 * 4096


def boot_table(phases, counts):
    lines = ["| schema | build | boot | rows in table | device reads | bytes read | % of the device | ring erases | instructions |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    order = {"first": 0, "again": 1, "commit": 2, "updated": 3}
    boots = [r for r in phases.values() if r["workload"] == "boot"]
    for q in sorted(boots, key=lambda r: (r["schema"], r["build"], r["size"], order.get(r["phase"], 9))):
        label = f"{q['schema']}/{q['build']}/quil/boot/{q['size']}/{q['phase']}"
        lines.append(f"| {q['schema']} | {q['build']} | {PHASE_NAMES[('boot', q['phase'])]} | {q['size']:,} | "
                     f"{fmt(q['reads'])} | {fmt(q['read_bytes'])} | {fmt(100.0 * q['read_bytes'] / DEVICE_BYTES, 2)} | "
                     f"{fmt(q.get('ring_erases'))} | {fmt(counts.get(label))} |")
    return lines


def ring_table(phases):
    """Per build and size, what the ring workload's commits and the boots
    cost the superblock ring's blocks."""
    lines = ["| schema | build | rows in table | commits | ring erases / commit | ring bytes programmed / commit | "
             "erases / commit, whole device | ring erases / boot |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for label in sorted(phases):
        q = phases[label]
        if q["workload"] != "ring" or q.get("ring_erases") is None:
            continue
        boots = [b for b in phases.values() if b["workload"] == "boot" and b["schema"] == q["schema"]
                 and b["build"] == q["build"] and b["size"] == q["size"] and b.get("ring_erases") is not None]
        per_boot = sum(b["ring_erases"] for b in boots) / len(boots) if boots else None
        lines.append(f"| {q['schema']} | {q['build']} | {q['size']:,} | {q['ops']:,} | {fmt(q['ring_erases'] / q['ops'], 4)} | "
                     f"{fmt(q['ring_program_bytes'] / q['ops'], 1)} | {fmt(q['erases'] / q['ops'], 3)} | {fmt(per_boot, 1)} |")
    return lines


def cpu_table(phases, counts):
    lines = ["| schema | build | workload | rows in table | quil Ir/op | SQLite Ir/op | ratio | quil wall us/op | SQLite wall us/op |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    series = {}
    keys = sorted({(r["schema"], r["build"], r["workload"], r["phase"], r["size"]) for r in phases.values()},
                  key=lambda k: (k[0], k[2], k[3], k[1], k[4]))
    for schema, build, workload, phase, size in keys:
        q = phases.get(f"{schema}/{build}/quil/{workload}/{size}/{phase}")
        s = phases.get(f"{schema}/{build}/sqlite/{workload}/{size}/{phase}")
        if q is None or s is None:
            continue
        qi = counts.get(f"{schema}/{build}/quil/{workload}/{size}/{phase}")
        si = counts.get(f"{schema}/{build}/sqlite/{workload}/{size}/{phase}")
        q_op = qi / q["ops"] if qi is not None else None
        s_op = si / s["ops"] if si is not None else None
        ratio = q_op / s_op if q_op and s_op else None
        lines.append(f"| {schema} | {build} | {PHASE_NAMES[(workload, phase)]} | {size:,} | {fmt(q_op)} | {fmt(s_op)} | "
                     f"{fmt(ratio, 1)} | {fmt(q['wall_ns'] / q['ops'] / 1000, 1)} | {fmt(s['wall_ns'] / s['ops'] / 1000, 1)} |")
        series.setdefault((workload, phase), []).append((schema, build, size, q_op, s_op))
    return lines, series


def headline(series):
    """Per workload, the instruction ratio at the largest size counted,
    over every build of both schemas."""
    lines = ["| workload | rows in table | generated / SQLite instructions (range over builds) |", "|---|---:|---|"]
    for (workload, phase), points in sorted(series.items()):
        counted = [p for p in points if p[3] and p[4]]
        if not counted:
            continue
        size = max(p[2] for p in counted)
        ratios = sorted(p[3] / p[4] for p in counted if p[2] == size)
        lines.append(f"| {PHASE_NAMES[(workload, phase)]} | {size:,} | {ratios[0]:,.1f} to {ratios[-1]:,.1f} |")
    return lines


def flash_table(phases):
    lines = ["| schema | build | workload | rows in table | programmed B/row | floor B/row | x floor | write amplification | read B/row | erases/row | SQLite written B/row | SQLite amplification |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for label in sorted(phases):
        q = phases[label]
        if q["engine"] != "quil" or q["rows"] == 0 or q["user_bytes"] == 0:
            continue
        s = phases.get(label.replace("/quil/", "/sqlite/"))
        rows = q["rows"]
        row_bytes = q["user_bytes"] / rows
        floor = row_bytes * q["replicas"]
        programmed = q["program_bytes"] / rows
        s_written = s["file_bytes"] / s["rows"] if s else None
        lines.append(f"| {q['schema']} | {q['build']} | {PHASE_NAMES[(q['workload'], q['phase'])]} | {q['size']:,} | {fmt(programmed)} | {fmt(floor)} | "
                     f"{fmt(programmed / floor, 1)} | {fmt(q['program_bytes'] / q['user_bytes'], 1)} | "
                     f"{fmt(q['read_bytes'] / rows)} | {fmt(q['erases'] / rows, 2)} | {fmt(s_written)} | "
                     f"{fmt(s_written / row_bytes, 1) if s_written is not None else '-'} |")
    return lines


def fill_table(fills, fill_ends):
    lines = ["| schema | build | rows inserted | level reached | refused before 90 % |",
             "|---|---|---:|---:|---|"]
    for e in sorted(fill_ends, key=lambda e: (e["schema"], e["build"])):
        lines.append(f"| {e['schema']} | {e['build']} | {e['rows']:,} | {e['level']:.1f} % | {'yes' if e['full'] else 'no'} |")
    lines += ["", "Device operations (programs + erases) and bytes programmed per insert, per tenth of the fill:", "",
              "| schema | build | fill | inserts | ops p50 | ops p99 | ops worst | bytes p50 | bytes p99 | bytes worst |",
              "|---|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for f in sorted(fills, key=lambda f: (f["schema"], f["build"], f["tenth"])):
        lines.append(f"| {f['schema']} | {f['build']} | {f['tenth'] * 10}-{f['tenth'] * 10 + 10} % | {f['count']:,} | "
                     f"{f['p50']} | {f['p99']} | {f['max']} | {f['p50_bytes']:,} | {f['p99_bytes']:,} | {f['max_bytes']:,} |")
    return lines


def memory_section(run):
    lines = []
    for path in sorted(glob.glob(os.path.join(run, "memory", "*.json"))):
        m = json.load(open(path))
        rep = m["report"]
        objects = m["objects"]
        text = sum(o["text"] for o in objects.values())
        data = sum(o["data"] for o in objects.values())
        bss = sum(o["bss"] for o in objects.values())
        deepest = {level: max(stack.items(), key=lambda kv: kv[1]) for level, stack in m["stack"].items()}
        handle_report = rep.get("handle")
        lines += [f"**{m['build']}**", "",
                  "| figure | compiler | generator's `--memory` report |", "|---|---:|---:|",
                  f"| `sizeof(quil_db_t)`: the handle with its block cache | {m['sizeof_db']:,} | "
                  f"{fmt(handle_report)} |",
                  f"| the block cache inside the handle | {m['sizeof_cache']:,} | {fmt(rep.get('cache'))} |",
                  f"| `sizeof(quil_txn_t)` | {m['sizeof_txn']:,} | |",
                  f"| static RAM: handle + data + bss | {m['sizeof_db'] + data + bss:,} | {fmt(rep['total'])} (total, with row structs and iterators) |",
                  f"| code: text of the six sources (-O2) | {text:,} | |",
                  f"| deepest public call chain at -O0 | {deepest['O0'][1]:,} (`{deepest['O0'][0]}`) | {fmt(rep['stack_bound'])} (bound); budget {fmt(rep['budget'])} |",
                  f"| deepest public call chain at -O2 | {deepest['O2'][1]:,} (`{deepest['O2'][0]}`) | |",
                  ""]
        lines += ["<details><summary>Stack per public function (compiler, bytes)</summary>", "",
                  "| function | -O0 | -O2 |", "|---|---:|---:|"]
        for fn, b in sorted(m["stack"]["O0"].items(), key=lambda kv: -kv[1]):
            lines.append(f"| `{fn}` | {b:,} | {fmt(m['stack']['O2'].get(fn))} |")
        lines += ["", "</details>", ""]
    return lines


def generator_section(run):
    path = os.path.join(run, "generator.json")
    if not os.path.exists(path):
        return [], []
    g = json.load(open(path))
    lines = ["| tables | seconds | peak memory (MiB) | output (MiB) | largest file |", "|---:|---:|---:|---:|---|"]
    for e in g:
        total = sum(e["files"].values())
        largest = max(e["files"].items(), key=lambda kv: kv[1])
        lines.append(f"| {e['tables']:,} | {e['seconds']:.2f} | {e['peak_kb'] / 1024:.1f} | {total / 1048576:.1f} | "
                     f"{largest[0]} ({largest[1] / 1048576:.1f} MiB) |")
    return lines, g


def gnuplot(script, out_dir):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no plots", file=sys.stderr)
        return
    subprocess.run(["gnuplot"], input=script, text=True, check=True, cwd=out_dir)


def plot_workloads(series, out_dir, data_dir):
    for workload in ("insert", "lookup", "scan", "update", "join"):
        plots = []
        for (w, phase), points in sorted(series.items()):
            if w != workload:
                continue
            builds = sorted({(p[0], p[1]) for p in points})
            for schema, build in builds:
                rows = sorted((p for p in points if p[0] == schema and p[1] == build), key=lambda p: p[2])
                if not any(p[3] for p in rows):
                    continue
                name = f"{workload}_{phase}_{schema}_{build}.dat"
                with open(os.path.join(data_dir, name), "w") as f:
                    for p in rows:
                        f.write(f"{p[2]} {p[3] or 0} {p[4] or 0}\n")
                plots.append(f"'{os.path.join(data_dir, name)}' using 1:2 with linespoints title '{phase} {build}'")
            # SQLite's figure does not depend on the build: one line per schema.
            for schema in sorted({p[0] for p in points}):
                rows = sorted((p for p in points if p[0] == schema), key=lambda p: p[2])
                by_size = {}
                for p in rows:
                    if p[4]:
                        by_size.setdefault(p[2], p[4])
                if not by_size:
                    continue
                name = f"{workload}_{phase}_{schema}_sqlite.dat"
                with open(os.path.join(data_dir, name), "w") as f:
                    for size in sorted(by_size):
                        f.write(f"{size} {by_size[size]}\n")
                plots.append(f"'{os.path.join(data_dir, name)}' using 1:2 with linespoints dashtype 2 lw 2 title '{phase} {schema} SQLite'")
        if not plots:
            continue
        gnuplot(f"""set terminal pngcairo size 1000,620 noenhanced
set output '{workload}.png'
set title 'Instructions per operation: {workload}'
set logscale xy
set xlabel 'rows in the table'
set ylabel 'instructions per operation (callgrind)'
set key outside right top
set grid
plot {', '.join(plots)}
""", out_dir)


def plot_fill(fills, out_dir, data_dir):
    plots = []
    for schema, build in sorted({(f["schema"], f["build"]) for f in fills}):
        rows = sorted((f for f in fills if f["schema"] == schema and f["build"] == build), key=lambda f: f["tenth"])
        name = f"fill_{schema}_{build}.dat"
        with open(os.path.join(data_dir, name), "w") as f:
            for r in rows:
                f.write(f"{r['tenth'] * 10 + 5} {r['p50']} {r['p99']} {r['max']}\n")
        path = os.path.join(data_dir, name)
        plots.append(f"'{path}' using 1:2 with linespoints title '{build} p50'")
        plots.append(f"'{path}' using 1:3 with linespoints dashtype 2 title '{build} p99'")
        plots.append(f"'{path}' using 1:4 with points title '{build} worst'")
    if plots:
        gnuplot(f"""set terminal pngcairo size 1000,620 noenhanced
set output 'fill.png'
set title 'Fill run: device operations (programs + erases) per insert'
set xlabel 'device fill level (%)'
set ylabel 'operations per insert'
set logscale y
set key outside right top
set grid
plot {', '.join(plots)}
""", out_dir)


def plot_generator(g, out_dir, data_dir):
    if not g:
        return
    path = os.path.join(data_dir, "generator.dat")
    with open(path, "w") as f:
        for e in g:
            f.write(f"{e['tables']} {e['seconds']} {e['peak_kb'] / 1024} {sum(e['files'].values()) / 1048576}\n")
    gnuplot(f"""set terminal pngcairo size 1000,620 noenhanced
set output 'generator.png'
set title 'Generator cost against schema size'
set logscale xy
set xlabel 'tables (each with one index)'
set ylabel 'seconds, MiB'
set key left top
set grid
plot '{path}' using 1:2 with linespoints title 'seconds', '{path}' using 1:3 with linespoints title 'peak memory (MiB)', '{path}' using 1:4 with linespoints title 'output (MiB)'
""", out_dir)


def cmd_report(args):
    phases, fills, fill_ends = read_results(args.run)
    counts = read_callgrind(args.run)
    data_dir = os.path.abspath(os.path.join(args.run, "plots"))
    os.makedirs(data_dir, exist_ok=True)
    cpu, series = cpu_table(phases, counts)
    gen_lines, g = generator_section(args.run)
    notes = open(args.notes).read() if args.notes and os.path.exists(args.notes) else ""
    md = ["# Benchmarks: the generated database beside SQLite", "",
          "Written by `scripts/bench.sh`; see the README for how to run it. " + args.run_note, "",
          "Workloads, on the benchmark schema `readings` (bench/readings.quil.in: a reading table with a unique, "
          "a time-stamp and a device index and a foreign key) and on the inventory example's `stock` table: "
          "every workload runs on a table of the given size, filled beforehand: inserts add rows in "
          "transactions of 100, then one row per transaction; lookups (random rows) and scans (ranges at "
          "random positions through the named range queries `readings_between` and `stock_of_part`, and "
          "every row) run in one read transaction. Builds: `nor` programs byte by byte, `page` in "
          "512-byte pages; `r1` and `r3` are the readings tables' replicas (the inventory keeps its own). "
          "Device: 32,768 blocks of 4 KiB; the fill runs use 1,024 (`_small`). SQLite runs the same "
          "rows and statements, prepared, on a file in /dev/shm with `journal_mode=WAL`, "
          "`synchronous=FULL` and a page cache the size of the generated block cache.", ""]
    md += ["## Headline", ""] + headline(series) + [""]
    if notes:
        md += [notes.strip(), ""]
    md += ["## CPU: instructions per operation", "",
           "Counted by callgrind between its start and stop requests around each phase, in the same process "
           "for both engines; the flash simulator's own work is not counted (as the kernel's work behind "
           "SQLite's writes is not). Wall time is for information only, and slowed down many times where the size ran under callgrind. Ratio: generated / SQLite.", "",
           "![insert](insert.png)", "", "![lookup](lookup.png)", "", "![scan](scan.png)", "", "![update](update.png)", "", "![join](join.png)", ""] + cpu + [""]
    md += ["## Flash: bytes per committed row", "",
           "Floor: the row's packed bytes times the table's replicas. Write amplification: bytes programmed / "
           "bytes of user data. SQLite: bytes its process wrote to its files (database and WAL).", ""] + flash_table(phases) + [""]
    md += ["## Boot: what one quil_init reads", "",
           "A fresh handle opens the table of the given size, as a device that resets does: the first boot "
           "after the rows were written (in transactions of 100), a second with nothing written between, and "
           "one after a commit of one row, which is what a power cut between transactions leaves. Instructions "
           "where the size ran under callgrind. Last, a boot after the ring workload below. Ring erases: "
           "erases of the 16 blocks of the superblock ring, which every boot rotates.", ""] + boot_table(phases, counts) + [""]
    md += ["## The superblock ring: erases per commit and per boot", "",
           "The ring's blocks wear first: every commit appends a record to two of them, and each time those "
           "are full the ring moves on to two more, erasing them. The ring workload, on the table of the given "
           "size after the boots above: one-row updates, each its own transaction, of rows picked at random "
           "(readings: the time stamp moves past every other, so its index entry leaves its leaf; inventory: "
           "a quantity). Erases counted per device block by the flash simulator.", ""] + ring_table(phases) + [""]
    md += ["## Fill run: device operations per insert as the device fills", "", "![fill](fill.png)", ""] + fill_table(fills, fill_ends) + [""]
    md += ["## Memory: static RAM and stack", "",
           "Stack from gcc's `-fstack-usage` frames (for frames gcc marks dynamic, its bound), summed along the "
           "deepest call chain of gcc's call graph (`-fcallgraph-info`) from each public function. Calls through "
           "the application's callbacks are not followed: a table function called inside `quil_transaction_write` "
           "adds its chain to the frames of the transaction up to the callback. The `--max-stack` budget is "
           "stated for -O0.", ""] + memory_section(args.run)
    md += ["## The generator: cost against schema size", "", "![generator](generator.png)", ""] + gen_lines + [""]
    with open(os.path.join(args.out_dir, "results.md"), "w") as f:
        f.write("\n".join(md))
    plot_workloads(series, args.out_dir, data_dir)
    plot_fill(fills, args.out_dir, data_dir)
    plot_generator(g, args.out_dir, data_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("memory")
    m.add_argument("--generated", required=True)
    m.add_argument("--quillmark", required=True)
    m.add_argument("--schema", required=True)
    m.add_argument("--out", required=True)
    m.add_argument("options", nargs="*")
    g = sub.add_parser("generator")
    g.add_argument("--quillmark", required=True)
    g.add_argument("--work", required=True)
    g.add_argument("--out", required=True)
    r = sub.add_parser("report")
    r.add_argument("--run", required=True)
    r.add_argument("--out-dir", required=True)
    r.add_argument("--notes", default="")
    r.add_argument("--run-note", default="")
    args = parser.parse_args()
    {"memory": cmd_memory, "generator": cmd_generator, "report": cmd_report}[args.command](args)


if __name__ == "__main__":
    main()
