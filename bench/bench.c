/* Runs the generated database on a simulated flash device and SQLite on a file through the same
   steps, and turns each measured stretch into one line of figures. A program parses its options,
   opens the results stream, opens one engine or both, loads rows, and then brackets work with
   bench_begin and bench_end. Those two share a single record of the running phase, so phases
   cannot nest. A flag set between them also tells the device callbacks when to pause callgrind's
   collection. Errors end the process through bench_fail, so the callers here carry no error paths
   of their own. */
#define _POSIX_C_SOURCE 200809L
#include "bench.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bench_schema.h"
#include "quil_internal.h"

#ifdef BENCH_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
/* Evaluates its argument and discards it, so the label still counts as used in a build without
   callgrind. The stubs above expand to nothing and leave empty statements. */
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#endif

quil_db_t bench_db;
flash_sim_t *bench_sim;
sqlite3 *bench_sql;

static FILE *results;
/* Finalized when the database closes. */
static sqlite3_stmt *statements[32];
/* Number of filled slots in statements. It returns to zero when the SQLite database closes, so the
   table starts empty for the next table size. */
static uint32_t statement_count;
/* This and commit_stmt also sit in statements, which is where they are finalized. They are
   prepared anew at each bench_sql_open and must not be run after bench_sql_close. */
static sqlite3_stmt *begin_stmt;
static sqlite3_stmt *commit_stmt;
/* Built at open and kept, because closing needs the same path again to delete the database and its
   side files. */
static char sql_path[512];
static bool in_phase;

/* Does not return: exit(1) ends the run, so callers may go on as if the failed condition held no
   longer. */
void bench_fail(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "bench %s/%s: ", bench_schema.name, BENCH_VARIANT_NAME);
    vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
    va_end(args);
    exit(1);
}

/* One FNV-1a round per byte of value, lowest byte first. The value 0x0102 feeds 0x02, then 0x01,
   then six zero bytes, which still multiply the digest. The result depends on the order of the
   calls, so both engines must fold their values in the same order. */
uint64_t bench_mix(uint64_t digest, uint64_t value)
{
    uint32_t k;
    for (k = 0U; k < 8U; ++k)
    {
        digest = (digest ^ ((value >> (8U * k)) & 0xFFU)) * UINT64_C(1099511628211);
    }
    return digest;
}

/* n must not be zero. With n = 1000, x = 0 gives 345 and x = 1 gives 106, as the multiplier adds
   761 modulo 1000 per step. The mapping holds while the 64-bit product does not wrap. */
uint64_t bench_shuffle(uint64_t x, uint64_t n)
{
    /* A prime above every size used, so the map is a bijection of 0..n-1. */
    return (UINT64_C(2654435761) * x + UINT64_C(12345)) % n;
}

/* A xorshift step that updates the caller's state in place and returns it. State 1 becomes
   1082269761. Zero maps to zero, so the starting state must be nonzero. */
uint64_t bench_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

/* ---- Options ----------------------------------------------------------------- */

static void parse_sizes(bench_options_t *o, const char *text)
{
    /* Drops the default sizes, so a list given by the user replaces them instead of adding to
       them. Parsing stops once the sizes array is full. */
    o->size_count = 0U;
    while (*text != '\0' && o->size_count < sizeof(o->sizes) / sizeof(o->sizes[0]))
    {
        char *end = NULL;
        o->sizes[o->size_count++] = strtoull(text, &end, 10);
        text = *end == ',' ? end + 1 : end;
        /* For "100,200" text moves past the comma and differs from end. For "100x" both stay on
           the x, which is neither a separator nor the end of the string, and the run fails. */
        if (end == text && *end != '\0')
        {
            bench_fail("bad --sizes");
        }
    }
}

/* Arguments apply from left to right and later ones win: sizes or ops given before --smoke are
   overwritten, while those given after it stand. The string options point into argv and are not
   copied. */
bench_options_t bench_parse_args(int argc, char **argv)
{
    bench_options_t o;
    int k;
    memset(&o, 0, sizeof(o));
    o.sizes[0] = 1000U;
    o.sizes[1] = 10000U;
    o.sizes[2] = 100000U;
    o.size_count = 3U;
    o.ops = 1000U;
    o.sqlite_dir = "/dev/shm";
    for (k = 1; k < argc; ++k)
    {
        const char *value = k + 1 < argc ? argv[k + 1] : "";
        if (strcmp(argv[k], "--smoke") == 0)
        {
            o.smoke = true;
            o.sizes[0] = 300U;
            o.size_count = 1U;
            o.ops = 50U;
            /* Tests the folder chosen so far. A --sqlite-dir that comes later still replaces the
               result. */
            if (access(o.sqlite_dir, W_OK) != 0)
            {
                o.sqlite_dir = ".";
            }
            /* --smoke takes no value, so this skips the extra step at the end of the loop that
               would swallow the next argument. */
            continue;
        }
        if (strcmp(argv[k], "--sizes") == 0)
        {
            parse_sizes(&o, value);
        }
        else if (strcmp(argv[k], "--ops") == 0)
        {
            o.ops = strtoull(value, NULL, 10);
        }
        else if (strcmp(argv[k], "--out") == 0)
        {
            o.out_path = value;
        }
        else if (strcmp(argv[k], "--sqlite-dir") == 0)
        {
            o.sqlite_dir = value;
        }
        else if (strcmp(argv[k], "--whole-table-max-rows") == 0)
        {
            o.whole_table_max_rows = strtoull(value, NULL, 10);
        }
        else
        {
            bench_fail("unknown argument %s", argv[k]);
        }
        ++k;
    }
    return o;
}

/* ---- The generated database ------------------------------------------------------ */

/* The device callbacks: the simulator's work is the device's, not the
   database's, so callgrind does not count it. */
static quil_status_t device_read(uint64_t block, uint32_t offset, void *buf, uint32_t len, void *ctx)
{
    int st;
    /* The macro flips collection and does not set it, so the two flips around the device call must
       come in pairs. They are made only inside a phase, after bench_begin has done its own flip. */
    if (in_phase)
    {
        CALLGRIND_TOGGLE_COLLECT;
    }
    st = flash_sim_read_cb(block, offset, buf, len, ctx);
    if (in_phase)
    {
        CALLGRIND_TOGGLE_COLLECT;
    }
    /* The simulator's int goes back unchanged as a status, so its codes have to agree with those
       of quil_status_t. */
    return (quil_status_t)st;
}

static quil_status_t device_erase(uint64_t block, void *ctx)
{
    int st;
    if (in_phase)
    {
        CALLGRIND_TOGGLE_COLLECT;
    }
    st = flash_sim_erase_cb(block, ctx);
    if (in_phase)
    {
        CALLGRIND_TOGGLE_COLLECT;
    }
    return (quil_status_t)st;
}

static quil_status_t device_write(uint64_t block, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    int st;
    if (in_phase)
    {
        CALLGRIND_TOGGLE_COLLECT;
    }
    st = flash_sim_write_cb(block, offset, data, len, ctx);
    if (in_phase)
    {
        CALLGRIND_TOGGLE_COLLECT;
    }
    return (quil_status_t)st;
}

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table, uint64_t block, uint8_t replica, void *ctx)
{
    (void)ctx;
    bench_fail("corruption report %d (table %u, block %llu, replica %u) on an undamaged device", (int)event, (unsigned)table, (unsigned long long)block, (unsigned)replica);
}

void bench_quil_ok(quil_status_t st, const char *what)
{
    if (st != QUIL_OK)
    {
        bench_fail("%s: status %d", what, (int)st);
    }
}

void bench_quil_open(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    config.log_capacity = 1U;
    bench_sim = flash_sim_create(&config);
    if (bench_sim == NULL)
    {
        bench_fail("no simulator");
    }
    memset(&bench_db, 0, sizeof(bench_db));
    /* The new device must first report that it holds no database. This checks the path an erased
       device takes before formatting it. */
    if (quil_init(&bench_db, device_read, device_erase, device_write, bench_sim, on_corruption) != QUIL_NEEDS_FORMATTING)
    {
        bench_fail("an erased device does not ask for formatting");
    }
    /* Clears whatever the refused quil_init left in the handle, so quil_format starts from zeroes.
       After formatting, the handle is ready for transactions without another quil_init. */
    memset(&bench_db, 0, sizeof(bench_db));
    bench_quil_ok(quil_format(&bench_db, device_read, device_erase, device_write, bench_sim, on_corruption, UINT64_C(0x5eed)), "format");
}

/* Needs a device that bench_quil_open has formatted. bench_sim stays as it is and only the handle
   is wiped, so the database has to come back from what is on the device. */
void bench_quil_boot(void)
{
    memset(&bench_db, 0, sizeof(bench_db));
    bench_quil_ok(quil_init(&bench_db, device_read, device_erase, device_write, bench_sim, on_corruption), "boot");
}

void bench_quil_close(void)
{
    flash_sim_destroy(bench_sim);
    bench_sim = NULL;
    memset(&bench_db, 0, sizeof(bench_db));
}

void bench_quil_write(quil_txn_fn fn, void *ctx)
{
    bench_quil_ok(quil_transaction_write(&bench_db, fn, ctx), "write transaction");
}

void bench_quil_read(quil_txn_fn fn, void *ctx)
{
    bench_quil_ok(quil_transaction_read(&bench_db, fn, ctx), "read transaction");
}

/* ---- SQLite ----------------------------------------------------------------------- */

static void sql_check(int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    {
        bench_fail("sqlite %s: %s", what, sqlite3_errmsg(bench_sql));
    }
}

/* WAL mode keeps -wal and -shm files beside the database. The results of unlink are ignored
   because the files may not exist, as before a first open. */
static void remove_sql_files(void)
{
    char path[600];
    unlink(sql_path);
    snprintf(path, sizeof(path), "%s-wal", sql_path);
    unlink(path);
    snprintf(path, sizeof(path), "%s-shm", sql_path);
    unlink(path);
}

void bench_sql_open(const bench_options_t *options)
{
    char pragmas[256];
    /* The process id in the name keeps runs that share a folder apart. Removing the files next
       clears leftovers from an earlier process with the same id. */
    snprintf(sql_path, sizeof(sql_path), "%s/quil-bench-%ld.sqlite", options->sqlite_dir, (long)getpid());
    remove_sql_files();
    sql_check(sqlite3_open(sql_path, &bench_sql), "open");
    /* Durable like the generated database (every commit synced), and the
       same RAM for pages as the generated block cache. */
    snprintf(pragmas, sizeof(pragmas), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-%u;", (unsigned)(QUIL_CACHE_BLOCKS * QUIL_BLOCK_SIZE / 1024U));
    bench_sql_exec(pragmas);
    begin_stmt = bench_sql_prepare("BEGIN");
    commit_stmt = bench_sql_prepare("COMMIT");
    /* Comes last because the schema prepares its statements on this connection and should be
       created under the settings above. */
    schema_sql_create();
}

void bench_sql_close(void)
{
    /* Statements go first: sqlite3_close refuses with SQLITE_BUSY while some are still
       unfinalized. The files are removed after the connection has let go of them. */
    while (statement_count > 0U)
    {
        sqlite3_finalize(statements[--statement_count]);
    }
    sqlite3_close(bench_sql);
    bench_sql = NULL;
    remove_sql_files();
}

void bench_sql_exec(const char *sql)
{
    char *error = NULL;
    if (sqlite3_exec(bench_sql, sql, NULL, NULL, &error) != SQLITE_OK)
    {
        bench_fail("sqlite: %s in %s", error != NULL ? error : "?", sql);
    }
}

/* The statement stays owned by this table, so callers must not finalize it. BEGIN and COMMIT take
   two of the 32 slots, leaving 30 for the rest. The persistent flag tells SQLite that the
   statement will be kept and reused. */
sqlite3_stmt *bench_sql_prepare(const char *sql)
{
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v3(bench_sql, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, NULL) != SQLITE_OK)
    {
        bench_fail("sqlite prepare: %s in %s", sqlite3_errmsg(bench_sql), sql);
    }
    if (statement_count == sizeof(statements) / sizeof(statements[0]))
    {
        bench_fail("more than %u prepared statements", (unsigned)statement_count);
    }
    statements[statement_count++] = stmt;
    return stmt;
}

void bench_sql_run(sqlite3_stmt *stmt)
{
    int rc = sqlite3_step(stmt);
    /* A returned row counts as a failure too, so queries belong in bench_sql_fold. */
    if (rc != SQLITE_DONE)
    {
        bench_fail("sqlite step: %s in %s", sqlite3_errmsg(bench_sql), sqlite3_sql(stmt));
    }
    sqlite3_reset(stmt);
}

void bench_sql_begin(void)
{
    bench_sql_run(begin_stmt);
}

void bench_sql_commit(void)
{
    bench_sql_run(commit_stmt);
}

/* Updates *digest in place, so several queries can be chained into one digest. A query without
   rows leaves it unchanged and returns 0. */
uint64_t bench_sql_fold(sqlite3_stmt *stmt, bench_row_digest_fn fold, uint64_t *digest)
{
    uint64_t rows = 0U;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    {
        *digest = fold(*digest, stmt);
        ++rows;
    }
    if (rc != SQLITE_DONE)
    {
        bench_fail("sqlite step: %s in %s", sqlite3_errmsg(bench_sql), sqlite3_sql(stmt));
    }
    /* SQLite rejects new bindings on a statement that has been stepped and not reset. The reset
       keeps the old bindings. */
    sqlite3_reset(stmt);
    return rows;
}

void bench_sql_fold_one(sqlite3_stmt *stmt, bench_row_digest_fn fold, uint64_t *digest)
{
    if (bench_sql_fold(stmt, fold, digest) != 1U)
    {
        bench_fail("sqlite: not one row from %s", sqlite3_sql(stmt));
    }
}

/* ---- Rows ------------------------------------------------------------------------- */

typedef struct
{
    uint64_t from;
    /* Exclusive end. One span is the work of one write transaction. */
    uint64_t to;
    uint64_t n;
} row_span_t;

/* Stops at the first row that fails and hands its status back through the transaction, where
   bench_quil_write ends the run. */
static quil_status_t insert_span(quil_txn_t *txn, void *ctx)
{
    const row_span_t *span = (const row_span_t *)ctx;
    uint64_t i;
    for (i = span->from; i < span->to; ++i)
    {
        quil_status_t st = schema_quil_insert(txn, i, span->n);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Both engines commit at the same row boundaries, so their commit counts match. per_txn must be
   above zero or the loop would not advance; an empty range does nothing. */
void bench_insert_rows(bench_engine_t engine, uint64_t from, uint64_t to, uint64_t n, uint64_t per_txn)
{
    uint64_t i;
    for (i = from; i < to; i += per_txn)
    {
        row_span_t span;
        uint64_t k;
        span.from = i;
        /* Cuts the last span short: rows 0 to 250 by 100 give 0..100, 100..200 and 200..250. */
        span.to = i + per_txn < to ? i + per_txn : to;
        span.n = n;
        if (engine == BENCH_QUIL)
        {
            bench_quil_write(insert_span, &span);
            continue;
        }
        bench_sql_begin();
        for (k = span.from; k < span.to; ++k)
        {
            schema_sql_insert(k, n);
        }
        bench_sql_commit();
    }
}

void bench_open_both(const bench_options_t *options, uint64_t parents, uint64_t rows)
{
    bench_quil_open();
    bench_sql_open(options);
    /* Parents go in before the rows that refer to them, as SQLite enforces foreign keys on this
       connection. */
    schema_parents(BENCH_QUIL, parents);
    schema_parents(BENCH_SQLITE, parents);
    bench_insert_rows(BENCH_QUIL, 0U, rows, rows, 100U);
    bench_insert_rows(BENCH_SQLITE, 0U, rows, rows, 100U);
}

void bench_close_both(void)
{
    bench_sql_close();
    bench_quil_close();
}

static quil_status_t scan_digest(quil_txn_t *txn, void *ctx)
{
    /* Slot 0 receives the digest and slot 1 the row count, the order in which bench_same_rows
       reads them. */
    uint64_t *out = (uint64_t *)ctx;
    return schema_quil_full_scan(txn, &out[0], &out[1]);
}

void bench_same_rows(const char *what)
{
    uint64_t quil_out[2] = {0U, 0U};
    uint64_t sql_digest = 0U;
    uint64_t sql_rows = 0U;
    bench_quil_read(scan_digest, quil_out);
    schema_sql_full_scan(&sql_digest, &sql_rows);
    /* Counts are compared before digests, so a missing or extra row is reported as such and not
       just as a digest mismatch. */
    if (quil_out[1] != sql_rows)
    {
        bench_fail("%s: %llu rows against %llu in SQLite", what, (unsigned long long)quil_out[1], (unsigned long long)sql_rows);
    }
    bench_same(quil_out[0], sql_digest, what);
}

/* ---- Phases ---------------------------------------------------------------------- */

static struct
{
    bench_engine_t engine;
    /* workload and phase are kept as pointers, so the strings passed to bench_begin must stay
       valid until bench_end has built the label. */
    const char *workload;
    const char *phase;
    uint64_t size;
    struct timespec start;
    /* Readings taken at the start of the phase. The simulator's counters keep running, so
       bench_end subtracts these from its own. */
    flash_sim_counters_t device;
    flash_sim_counters_t ring;
    uint64_t written;
} current;

/* Erases and bytes programmed of the superblock ring's blocks: the part of
   the device that every commit and every boot writes to. */
static flash_sim_counters_t ring_counters(void)
{
    flash_sim_counters_t sum;
    uint32_t i;
    uint32_t d;
    memset(&sum, 0, sizeof(sum));
    for (i = 0U; i < QUIL_SB_TOTAL; ++i)
    {
        for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
        {
            /* Translates a logical block to its run of device blocks. If the mapping gave 5 with 4
               device blocks per logical one, d would walk blocks 20 to 23. */
            const flash_sim_counters_t c = flash_sim_block_counters(bench_sim, quil_logical_to_physical_block(i) * QUIL_BLOCKS_PER_LOGICAL + d);
            sum.erases += c.erases;
            sum.program_bytes += c.program_bytes;
        }
    }
    return sum;
}

/* Bytes this process has handed to write calls: SQLite's file writes. */
static uint64_t bytes_written(void)
{
    char line[128];
    uint64_t value = 0U;
    FILE *io = fopen("/proc/self/io", "r");
    /* Without this file both readings are 0, and the phase reports 0 bytes instead of failing. */
    if (io == NULL)
    {
        return 0U;
    }
    while (fgets(line, sizeof(line), io) != NULL)
    {
        if (strncmp(line, "wchar:", 6) == 0)
        {
            value = strtoull(line + 6, NULL, 10);
        }
    }
    fclose(io);
    return value;
}

void bench_results_open(const bench_options_t *options)
{
    /* Append mode lets several runs collect their lines in one file. */
    results = options->out_path != NULL ? fopen(options->out_path, "a") : stdout;
    if (results == NULL)
    {
        bench_fail("cannot open %s: %s", options->out_path, strerror(errno));
    }
}

void bench_results_close(void)
{
    if (results != stdout)
    {
        fclose(results);
    }
    results = NULL;
}

/* Builds names such as readings/nor_r3/quil/insert/1000/txn1, used both for the callgrind dump and
   as the first column of the results. */
static void label(char *out, size_t size)
{
    snprintf(out, size, "%s/%s/%s/%s/%llu/%s", bench_schema.name, BENCH_VARIANT_NAME, current.engine == BENCH_QUIL ? "quil" : "sqlite", current.workload, (unsigned long long)current.size, current.phase);
}

void bench_begin(bench_engine_t engine, const char *workload, uint64_t size, const char *phase)
{
    current.engine = engine;
    current.workload = workload;
    current.size = size;
    current.phase = phase;
    /* The byte count covers the whole process, so result lines still in the buffer are written out
       now and not charged to the phase. */
    fflush(results);
    current.written = bytes_written();
    memset(&current.device, 0, sizeof(current.device));
    memset(&current.ring, 0, sizeof(current.ring));
    if (engine == BENCH_QUIL)
    {
        current.device = flash_sim_totals(bench_sim);
        current.ring = ring_counters();
    }
    /* Read after the snapshots above, so the time spent gathering them stays out of the phase. */
    clock_gettime(CLOCK_MONOTONIC, &current.start);
    in_phase = true;
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
}

void bench_end(uint64_t ops, uint64_t rows, uint64_t user_bytes)
{
    char name[256];
    struct timespec end;
    flash_sim_counters_t device;
    flash_sim_counters_t ring;
    uint64_t written;
    /* Collection goes off first, so building the label is not counted. The dump must come before
       instrumentation stops. */
    CALLGRIND_TOGGLE_COLLECT;
    label(name, sizeof(name));
    CALLGRIND_DUMP_STATS_AT(name);
    CALLGRIND_STOP_INSTRUMENTATION;
    in_phase = false;
    /* The nanosecond difference may be negative and the seconds make up for it: from 1.9 s to 2.1
       s is 1000000000 - 800000000 = 200000000 ns. */
    clock_gettime(CLOCK_MONOTONIC, &end);
    written = bytes_written() - current.written;
    /* For SQLite these stay zero, as do the starting values, so its device and ring columns print
       0. */
    memset(&device, 0, sizeof(device));
    memset(&ring, 0, sizeof(ring));
    if (current.engine == BENCH_QUIL)
    {
        device = flash_sim_totals(bench_sim);
        ring = ring_counters();
        /* The simulated device lives in memory, so file bytes are not a figure of this engine. */
        written = 0U;
    }
    /* label ops rows user_bytes replicas wall_ns reads read_bytes programs
       program_bytes erases file_bytes ring_erases ring_program_bytes */
    fprintf(results, "%s\t%llu\t%llu\t%llu\t%u\t%lld\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\n", name, (unsigned long long)ops, (unsigned long long)rows, (unsigned long long)user_bytes,
            current.engine == BENCH_QUIL ? bench_schema.replicas : 1U,
            (long long)(end.tv_sec - current.start.tv_sec) * 1000000000LL + (end.tv_nsec - current.start.tv_nsec),
            (unsigned long long)(device.reads - current.device.reads), (unsigned long long)(device.read_bytes - current.device.read_bytes),
            (unsigned long long)(device.programs - current.device.programs), (unsigned long long)(device.program_bytes - current.device.program_bytes),
            (unsigned long long)(device.erases - current.device.erases), (unsigned long long)written, (unsigned long long)(ring.erases - current.ring.erases),
            (unsigned long long)(ring.program_bytes - current.ring.program_bytes));
    fflush(results);
}

void bench_same(uint64_t quil_digest, uint64_t sqlite_digest, const char *what)
{
    if (quil_digest != sqlite_digest)
    {
        bench_fail("%s: the engines read different rows (digest %016llx against %016llx)", what, (unsigned long long)quil_digest, (unsigned long long)sqlite_digest);
    }
}
