/*
 * What readers cost the writer: one writer thread commits as fast as it can,
 * first alone, then beside reader threads that read the whole table in one
 * read transaction each, then beside threads that read the same rows in
 * read transactions of at most 64 rows each (a query with a lower bound on
 * an indexed column and a LIMIT, resumed behind the last row it gave), then
 * beside threads that read such parts with a pause of a millisecond after
 * each.
 *
 * Each commit moves one unit of moisture from one row to another, so that
 * every whole-table read must see the same total: a reader that saw a
 * commit half ends the run. Prints, for each phase, the commits made, the
 * longest commit, the commits that took over a millisecond (they waited)
 * and their share of the phase's time, the read transactions and rows the
 * readers finished and how long a read transaction took on average.
 * The figures are wall-clock ones of this machine: scripts/readers.sh runs
 * it (docs/guide.md quotes a run).
 *
 * Usage: readers <seconds a phase> <reader threads>
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quil.h"
#include "ram_flash.h"

#define ROWS 2000U
#define START_MOISTURE 100U
#define PART_ROWS 64U /* the query's LIMIT */
#define MAX_READERS 16U

static ram_flash_t flash;
static quil_db_t db;
static atomic_int stop;

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void must(quil_status_t st, const char *what)
{
    if (st != QUIL_OK) {
        fprintf(stderr, "%s: status %d\n", what, (int)st);
        exit(1);
    }
}

static quil_status_t fill_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= ROWS; i++) {
        quil_reading_row_t r;
        quil_status_t st;
        memset(&r, 0, sizeof(r));
        r.id = i;
        r.taken_at = 1000U + 10U * i;
        r.moisture = (uint8_t)START_MOISTURE;
        st = quil_reading_insert(txn, &r);
        if (st != QUIL_OK) {
            return st;
        }
    }
    return QUIL_OK;
}

/* ---- The writer ------------------------------------------------------------ */

typedef struct {
    uint32_t k; /* the commit's number, which picks its two rows */
} move_t;

static quil_status_t move_fn(quil_txn_t *txn, void *ctx)
{
    const move_t *m = (const move_t *)ctx;
    quil_reading_row_t from;
    quil_reading_row_t to;
    quil_status_t st = quil_reading_get(txn, 1U + m->k % ROWS, &from);
    if (st == QUIL_OK) {
        st = quil_reading_get(txn, 1U + (m->k * 7U + 3U) % ROWS, &to);
    }
    if (st != QUIL_OK || from.id == to.id || from.moisture == 0U || to.moisture == UINT8_MAX) {
        return st;
    }
    from.moisture--;
    to.moisture++;
    st = quil_reading_update(txn, &from);
    return st == QUIL_OK ? quil_reading_update(txn, &to) : st;
}

/* A commit that took longer than this waited (a commit alone takes a few
   microseconds on the RAM driver). */
#define SLOW_COMMIT_SECONDS 0.001

typedef struct {
    uint64_t commits;
    double longest;
    uint64_t slow;       /* commits longer than SLOW_COMMIT_SECONDS */
    double slow_seconds; /* the time they took */
} writer_run_t;

static void *writer_main(void *arg)
{
    writer_run_t *w = (writer_run_t *)arg;
    move_t m = {0U};
    while (!atomic_load(&stop)) {
        const double began = now_seconds();
        double took;
        must(quil_transaction_write(&db, move_fn, &m), "commit");
        took = now_seconds() - began;
        if (took > w->longest) {
            w->longest = took;
        }
        if (took > SLOW_COMMIT_SECONDS) {
            w->slow++;
            w->slow_seconds += took;
        }
        w->commits++;
        m.k++;
    }
    return NULL;
}

/* ---- The readers ----------------------------------------------------------- */

typedef struct {
    int whole; /* the whole table in one read transaction, else parts */
    int paced; /* a pause after each read transaction */
    uint64_t transactions;
    uint64_t rows;
    uint64_t busy; /* read transactions that got QUIL_ERR_BUSY and ran again */
    double inside; /* seconds spent in read transactions */
    uint32_t since; /* where the next part starts */
    uint32_t got;   /* rows of the last transaction */
} reader_run_t;

static quil_status_t whole_fn(quil_txn_t *txn, void *ctx)
{
    reader_run_t *r = (reader_run_t *)ctx;
    quil_reading_iter_t it;
    quil_reading_row_t row;
    uint64_t total = 0U;
    quil_status_t st = quil_reading_scan_open(txn, &it);
    r->got = 0U;
    while (st == QUIL_OK && (st = quil_reading_scan_next(txn, &it, &row)) == QUIL_OK) {
        total += row.moisture;
        r->got++;
    }
    if (st != QUIL_DONE) {
        return st;
    }
    if (r->got != ROWS || total != (uint64_t)ROWS * START_MOISTURE) {
        fprintf(stderr, "a read saw %u rows holding %llu\n", (unsigned)r->got, (unsigned long long)total);
        exit(1);
    }
    return QUIL_OK;
}

static quil_status_t part_fn(quil_txn_t *txn, void *ctx)
{
    reader_run_t *r = (reader_run_t *)ctx;
    quil_query_readings_since_iter_t it;
    quil_query_readings_since_row_t row;
    quil_status_t st = quil_query_readings_since_open(txn, r->since, &it);
    r->got = 0U;
    while (st == QUIL_OK && (st = quil_query_readings_since_next(txn, &it, &row)) == QUIL_OK) {
        r->since = row.taken_at + 1U;
        r->got++;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void *reader_main(void *arg)
{
    reader_run_t *r = (reader_run_t *)arg;
    while (!atomic_load(&stop)) {
        const double began = now_seconds();
        const quil_status_t st = quil_transaction_read(&db, r->whole ? whole_fn : part_fn, r);
        r->inside += now_seconds() - began;
        if (st == QUIL_ERR_BUSY) {
            r->busy++;
            continue;
        }
        must(st, "read");
        r->transactions++;
        r->rows += r->got;
        /* A part short of the LIMIT ends a pass over the table. */
        if (!r->whole && r->got < PART_ROWS) {
            r->since = 0U;
        }
        if (r->paced) {
            const struct timespec pause = {0, 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    return NULL;
}

/* ---- Phases ---------------------------------------------------------------- */

static void phase(const char *name, double seconds, unsigned readers, int whole, int paced)
{
    pthread_t writer;
    pthread_t threads[MAX_READERS];
    reader_run_t runs[MAX_READERS];
    writer_run_t w = {0U, 0.0, 0U, 0.0};
    uint64_t transactions = 0U;
    uint64_t rows = 0U;
    uint64_t busy = 0U;
    double inside = 0.0;
    struct timespec pause;
    double began;
    double took;
    unsigned i;
    atomic_store(&stop, 0);
    memset(runs, 0, sizeof(runs));
    for (i = 0U; i < readers; i++) {
        runs[i].whole = whole;
        runs[i].paced = paced;
        runs[i].since = 1000U + 10U * (ROWS / readers) * i;
        if (pthread_create(&threads[i], NULL, reader_main, &runs[i]) != 0) {
            fprintf(stderr, "no reader thread\n");
            exit(1);
        }
    }
    began = now_seconds();
    if (pthread_create(&writer, NULL, writer_main, &w) != 0) {
        fprintf(stderr, "no writer thread\n");
        exit(1);
    }
    pause.tv_sec = (time_t)seconds;
    pause.tv_nsec = (long)((seconds - (double)pause.tv_sec) * 1e9);
    nanosleep(&pause, NULL);
    atomic_store(&stop, 1);
    pthread_join(writer, NULL);
    took = now_seconds() - began;
    for (i = 0U; i < readers; i++) {
        pthread_join(threads[i], NULL);
        transactions += runs[i].transactions;
        rows += runs[i].rows;
        busy += runs[i].busy;
        inside += runs[i].inside;
    }
    printf("%-6s %9llu %10.0f %12.2f %7llu %6.0f%% %10llu %12llu %9.2f %6llu\n", name,
           (unsigned long long)w.commits, (double)w.commits / took, w.longest * 1e3,
           (unsigned long long)w.slow, 100.0 * w.slow_seconds / took,
           (unsigned long long)transactions, (unsigned long long)rows,
           transactions > 0U ? 1e3 * inside / (double)transactions : 0.0,
           (unsigned long long)busy);
}

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    const unsigned readers = argc > 2 ? (unsigned)atoi(argv[2]) : 6U;
    if (seconds <= 0.0 || readers == 0U || readers > MAX_READERS) {
        fprintf(stderr, "usage: readers <seconds a phase> <reader threads, 1 to %u>\n", MAX_READERS);
        return 2;
    }
    ram_flash_init(&flash);
    must(quil_format(&db, ram_flash_read, ram_flash_erase, ram_flash_write, &flash, NULL, 1U), "format");
    must(quil_transaction_write(&db, fill_fn, NULL), "fill");
    printf("%u rows, one writer, %u reader threads, %.1f s a phase\n", ROWS, readers, seconds);
    printf("phase    commits  commits/s  longest (ms)    slow   time  read txns    rows read  read (ms)   busy\n");
    phase("alone", seconds, 0U, 0, 0);
    phase("whole", seconds, readers, 1, 0);
    phase("parts", seconds, readers, 0, 0);
    phase("paced", seconds, readers, 0, 1);
    return 0;
}
