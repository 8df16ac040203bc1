/*
 * Benchmark harness: the generated database on the RAM flash simulator and
 * SQLite on a file in a RAM-backed folder, driven through the same workload
 * in one process so that every ratio comes from one run.
 *
 * A workload program runs phases. Each phase is bracketed by bench_begin and
 * bench_end, which
 *   - start and stop callgrind's instrumentation and dump its counts under
 *     the phase's label (no-ops outside valgrind or without its header),
 *   - take the simulator's counters (reads, programs, erases and their bytes)
 *     and the process's written bytes (SQLite's file writes),
 *   - print one line of tab-separated figures to the results file.
 * The simulator's own work is not counted as the database's instructions:
 * the device callbacks switch collection off around the device call, as the
 * kernel's work behind SQLite's writes is not counted either.
 *
 * Both engines fold what they read into a digest; bench_same fails the run
 * when the two digests of a phase differ, so a benchmark that measures a
 * wrong answer stops instead of printing a figure.
 */
#ifndef QUILLMARK_BENCH_BENCH_H_
#define QUILLMARK_BENCH_BENCH_H_

#include <sqlite3.h>
#include <stdbool.h>
#include <stdint.h>

#include "quil.h"
#include "support/flash_sim.h"

/* The build's name: page mode and replicas ("nor_r3"). */
#ifdef BENCH_VARIANT
#define BENCH_VARIANT_NAME BENCH_VARIANT
#else
#define BENCH_VARIANT_NAME "default"
#endif

typedef enum { BENCH_QUIL = 0, BENCH_SQLITE = 1 } bench_engine_t;

/* ---- Run options ---------------------------------------------------------- */

typedef struct {
    uint64_t sizes[8];    /* table sizes to measure, in rows */
    uint32_t size_count;
    uint64_t ops;         /* measured operations per phase where the phase picks a count */
    const char *out_path; /* results file (tab-separated lines); stdout when NULL */
    const char *sqlite_dir;
    bool smoke;           /* small sizes, for the test suite */
    uint64_t whole_table_max_rows; /* queries that read the whole table only up to this size (0: any) */
} bench_options_t;

/* Parses --sizes 1000,10000 --ops 1000 --out FILE --sqlite-dir DIR --whole-table-max-rows N --smoke. */
bench_options_t bench_parse_args(int argc, char **argv);

/* ---- The generated database on the simulator ------------------------------- */

extern quil_db_t bench_db;
extern flash_sim_t *bench_sim;

/* A fresh simulator with the generated geometry and a formatted database. */
void bench_quil_open(void);
void bench_quil_close(void);
/* Opens the database on the same device again through quil_init, on a fresh
   handle, as a device that resets does. */
void bench_quil_boot(void);
/* Runs fn in a write (read) transaction; any status but QUIL_OK ends the run. */
void bench_quil_write(quil_txn_fn fn, void *ctx);
void bench_quil_read(quil_txn_fn fn, void *ctx);
/* Ends the run with a message when st is not QUIL_OK. */
void bench_quil_ok(quil_status_t st, const char *what);

/* ---- SQLite -------------------------------------------------------------- */

extern sqlite3 *bench_sql;

/* A fresh database file in the RAM-backed folder: WAL, synchronous FULL,
   foreign keys on, a page cache the size of the generated block cache. */
void bench_sql_open(const bench_options_t *options);
void bench_sql_close(void);
void bench_sql_exec(const char *sql);
sqlite3_stmt *bench_sql_prepare(const char *sql);
/* Steps a statement that returns no row, then resets it. */
void bench_sql_run(sqlite3_stmt *stmt);
void bench_sql_begin(void);
void bench_sql_commit(void);
/* Folds the current row of a statement into a digest. */
typedef uint64_t (*bench_row_digest_fn)(uint64_t digest, sqlite3_stmt *stmt);
/* Steps a query to its end, folding every row in; returns the rows. */
uint64_t bench_sql_fold(sqlite3_stmt *stmt, bench_row_digest_fn fold, uint64_t *digest);
/* Steps a query that must return one row. */
void bench_sql_fold_one(sqlite3_stmt *stmt, bench_row_digest_fn fold, uint64_t *digest);

/* ---- Rows of the schema's measured table ------------------------------------- */

/* Inserts rows from..to-1 in transactions of per_txn rows (n: the size the
   run builds to). */
void bench_insert_rows(bench_engine_t engine, uint64_t from, uint64_t to, uint64_t n, uint64_t per_txn);
/* Both engines on fresh storage with the parent rows that rows 0..parents-1
   need, and rows 0..rows-1 inserted in transactions of 100. */
void bench_open_both(const bench_options_t *options, uint64_t parents, uint64_t rows);
void bench_close_both(void);
/* Fails the run unless both engines hold the same rows (a full scan each). */
void bench_same_rows(const char *what);

/* ---- Phases -------------------------------------------------------------- */

/* Opens the results file and writes nothing else to it. */
void bench_results_open(const bench_options_t *options);
void bench_results_close(void);
/* workload: "insert", ...; phase: "txn1", ...; size: rows in the table. */
void bench_begin(bench_engine_t engine, const char *workload, uint64_t size, const char *phase);
/* ops: operations done; rows: rows committed; user_bytes: their row bytes. */
void bench_end(uint64_t ops, uint64_t rows, uint64_t user_bytes);
/* Fails the run when the engines read different things in one phase. */
void bench_same(uint64_t quil_digest, uint64_t sqlite_digest, const char *what);

/* ---- Small helpers -------------------------------------------------------- */

void bench_fail(const char *fmt, ...);
uint64_t bench_mix(uint64_t digest, uint64_t value);
/* A fixed permutation of 0..n-1 in random order (x -> (a*x + b) mod n). */
uint64_t bench_shuffle(uint64_t x, uint64_t n);
/* Deterministic pseudo-random numbers. */
uint64_t bench_random(uint64_t *state);

#endif /* QUILLMARK_BENCH_BENCH_H_ */
