/*
 * What a workload asks of a schema: one source per schema (readings.c,
 * inventory.c) writes the same rows and asks the same questions of both
 * engines, the generated functions on one side and prepared statements on
 * the other. Row i of the measured table is a pure function of i, so both
 * engines hold the same rows and each answer can be compared.
 *
 * Every read folds the values it returns into a digest (bench_mix); the
 * workload compares the two engines' digests.
 *
 * A workload that needs more of a schema adds its pair of functions here and
 * in each schema source, and its program (a copy of lookup.c is the model)
 * to QUIL_BENCH_WORKLOADS in CMakeLists.txt; report.py names its phases in
 * PHASE_NAMES.
 */
#ifndef QUILLMARK_BENCH_BENCH_SCHEMA_H_
#define QUILLMARK_BENCH_BENCH_SCHEMA_H_

#include <stdint.h>

#include "bench.h"

/* Rows a range scan returns. */
#define BENCH_RANGE_ROWS 100U

/* The first row of range k in a table of n rows: anywhere a whole range
   fits. */
static inline uint64_t bench_range_start(uint64_t k, uint64_t n)
{
    return n > BENCH_RANGE_ROWS ? bench_shuffle(k * 104729U, n - BENCH_RANGE_ROWS + 1U) : 0U;
}

typedef struct {
    const char *name;      /* "readings", "inventory" */
    const char *table;     /* the measured table */
    uint32_t row_bytes;    /* user bytes of one row: its packed size */
    uint32_t replicas;     /* replicas of the measured table's blocks */
} bench_schema_info_t;

extern const bench_schema_info_t bench_schema;

/* The SQLite tables and statements; called after every bench_sql_open. */
void schema_sql_create(void);
/* The parent rows that rows 0..n-1 of the measured table refer to, outside
   any measured phase. */
void schema_parents(bench_engine_t engine, uint64_t n);

/* Inserts row i of the measured table (n: the size the run builds to). */
quil_status_t schema_quil_insert(quil_txn_t *txn, uint64_t i, uint64_t n);
void schema_sql_insert(uint64_t i, uint64_t n);

/* Reads row i by primary key, and by the table's unique index. */
quil_status_t schema_quil_get(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest);
void schema_sql_get(uint64_t i, uint64_t n, uint64_t *digest);
quil_status_t schema_quil_get_unique(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest);
void schema_sql_get_unique(uint64_t i, uint64_t n, uint64_t *digest);

/* Up to BENCH_RANGE_ROWS rows through the schema's named range query
   (readings_between, stock_of_part), from the index position of row i on;
   adds the rows read to *rows. */
quil_status_t schema_quil_range(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest,
                                uint64_t *rows);
void schema_sql_range(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows);

/* Updates row i by its primary key (to a version of the row that both
   engines derive from i), and deletes row i by its key. */
quil_status_t schema_quil_update(quil_txn_t *txn, uint64_t i, uint64_t n);
void schema_sql_update(uint64_t i, uint64_t n);
quil_status_t schema_quil_delete(quil_txn_t *txn, uint64_t i, uint64_t n);
void schema_sql_delete(uint64_t i, uint64_t n);

/* Row i as the ring workload's k-th commit updates it: the reading stamped
   again with a time past every row's, which moves its entry to the end of
   the time-stamp index, as a log that stamps its readings again does; the
   stock row with another quantity, none of its indexed columns changed.
   The generated database only: the workload measures its superblock ring. */
quil_status_t schema_quil_ring_update(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t k);

/* Every row in key order. */
quil_status_t schema_quil_full_scan(quil_txn_t *txn, uint64_t *digest, uint64_t *rows);
void schema_sql_full_scan(uint64_t *digest, uint64_t *rows);

/* The join workload runs the schema's own named queries, each opened and
   stepped through quil_query_<name>_open and _next beside the same SQL text
   prepared in SQLite. A query's rows are folded into the digest in any order
   (each row's hash is added), so no ORDER BY is needed on either side. A
   query whose pipeline the generator does not build yet has a declaration
   but no body; the schema lists only those with one (BENCH_BUILT_<NAME>,
   from bench_built_queries.h), so they join the workload as they are built. */
typedef struct {
    const char *phase;  /* "join100", "grouped_join", "grouped" */
    bool whole_table;   /* reads the whole table; else BENCH_RANGE_ROWS rows from row i */
    quil_status_t (*quil_run)(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows);
    void (*sql_run)(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows);
} bench_query_t;

/* The built queries, ended by an entry whose phase is NULL. */
extern const bench_query_t bench_queries[];

#endif /* QUILLMARK_BENCH_BENCH_SCHEMA_H_ */
