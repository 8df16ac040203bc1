/* The benchmark schema (readings.quil.in): readings of a hundred devices,
 * appended in key order, a unique random tag per reading and a time stamp
 * that rises with the key. */
#include <stdio.h>
#include <string.h>

#include "bench.h"
#include "bench_schema.h"
#include "bench_built_queries.h"
#include "quil_internal.h"

/* Implements the schema functions that the benchmark programs call, for a table of device readings
   in both Quil and SQLite. reading_row derives a row from its number, and inserts, updates and
   index lookups start from it, so both engines handle equal values without reading them first.
   What the reads return is reduced to digests: chained where the row order is fixed, summed where
   it is not. schema_sql_create has to come before the other SQLite functions, and schema_parents
   before the readings that refer to its devices. The table at the end offers the joins and
   groupings to bench/join.c. */
#define DEVICES 100U
/* Time stamps are this far apart, so a range of them is a range of rows. */
#define TS_STEP 10U

const bench_schema_info_t bench_schema = {"readings", "reading", QUIL_TABLE_READING_ROW_SIZE, QUIL_TABLE_READING_REPLICAS};

/* Set once by schema_sql_create and reused with new bindings by the functions below; they are NULL
   before that. */
static sqlite3_stmt *insert_device;
static sqlite3_stmt *insert_reading;
static sqlite3_stmt *get_reading;
static sqlite3_stmt *get_by_tag;
static sqlite3_stmt *readings_between;
static sqlite3_stmt *scan_all;
static sqlite3_stmt *update_reading;
static sqlite3_stmt *delete_reading;
static sqlite3_stmt *device_readings;
static sqlite3_stmt *totals_per_device;
static sqlite3_stmt *device_stats;

/* Builds row i without a database. Row 250 gets id 251, device 250 % 100 + 1 = 51, time stamp
   2500, status 250 % 7 = 5 and note n0000250. Time stamps fit 32 bits up to i = 429496729; beyond
   that they would wrap and no longer rise with the key. */
static void reading_row(uint64_t i, quil_reading_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = (uint32_t)(i + 1U);
    r->device_id = (uint32_t)(i % DEVICES) + 1U;
    /* Odd multiplier: a bijection of the 62-bit values, in random order. */
    r->tag = (i * UINT64_C(0x9E3779B97F4A7C15)) & ((UINT64_C(1) << 62) - 1U);
    r->ts = (uint32_t)(i * TS_STEP);
    /* The remainder is 0..2000 and becomes signed before 1000 is taken off, giving values from
       -1000 to 1000. */
    r->value = (int32_t)(bench_mix(0U, i) % 2001U) - 1000;
    r->status = (uint16_t)(i % 7U);
    /* The modulo keeps the note at eight characters: row 12345678 gets n2345678. */
    snprintf(r->note, sizeof(r->note), "n%07u", (unsigned)(i % 10000000U));
}

/* Length of a text in a fixed-width field. The width is a limit of its own because a text that
   fills the field may have no terminator. */
static size_t text_length(const char *text, size_t width)
{
    size_t k = 0U;
    while (k < width && text[k] != '\0')
    {
        ++k;
    }
    return k;
}

static uint64_t text_digest(const char *text, size_t width)
{
    uint64_t h = 0U;
    size_t k;
    for (k = 0U; k < width && text[k] != '\0'; ++k)
    {
        /* A polynomial hash: "ab" gives 97 * 31 + 98 = 3105. It stops at the terminator, so
           padding and the width of the field do not affect it. The cast keeps bytes above 127 from
           being added as negative numbers where char is signed. */
        h = h * 31U + (uint8_t)text[k];
    }
    return h;
}

/* Folds the fields in a fixed order. digest_columns ends here too, so a row gives the same digest
   from either engine as long as its fields are equal. */
static uint64_t digest_row(uint64_t d, const quil_reading_row_t *r)
{
    d = bench_mix(d, r->id);
    d = bench_mix(d, r->device_id);
    d = bench_mix(d, r->tag);
    d = bench_mix(d, r->ts);
    d = bench_mix(d, (uint64_t)(int64_t)r->value);
    d = bench_mix(d, r->status);
    return bench_mix(d, text_digest(r->note, sizeof(r->note)));
}

/* The same row read back from a statement's columns first..first+6. */
static uint64_t digest_columns(uint64_t d, sqlite3_stmt *s)
{
    quil_reading_row_t r;
    /* Columns are taken by position, so a statement used here must select id, device_id, tag, ts,
       value, status, note in that order. */
    const unsigned char *note = sqlite3_column_text(s, 6);
    memset(&r, 0, sizeof(r));
    r.id = (uint32_t)sqlite3_column_int64(s, 0);
    r.device_id = (uint32_t)sqlite3_column_int64(s, 1);
    r.tag = (uint64_t)sqlite3_column_int64(s, 2);
    r.ts = (uint32_t)sqlite3_column_int64(s, 3);
    r.value = (int32_t)sqlite3_column_int64(s, 4);
    r.status = (uint16_t)sqlite3_column_int64(s, 5);
    if (note != NULL)
    {
        /* The byte count is asked for after the text, so it belongs to the text form just fetched.
           The copy is cut to the field; a note that fills it needs no terminator, because
           text_digest stops at the width. */
        const size_t len = (size_t)sqlite3_column_bytes(s, 6);
        memcpy(r.note, note, len < sizeof(r.note) ? len : sizeof(r.note));
    }
    return digest_row(d, &r);
}

void schema_sql_create(void)
{
    /* Tables and indexes come first, since preparing a statement needs the tables it names. */
    bench_sql_exec("CREATE TABLE device (id INTEGER PRIMARY KEY, serial TEXT NOT NULL UNIQUE, kind INTEGER NOT NULL);"
                   "CREATE TABLE reading (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL REFERENCES device(id) ON DELETE CASCADE,"
                   " tag INTEGER NOT NULL, ts INTEGER NOT NULL, value INTEGER NOT NULL, status INTEGER NOT NULL, note TEXT NOT NULL);"
                   "CREATE UNIQUE INDEX ux_reading_tag ON reading (tag);"
                   "CREATE INDEX ix_reading_ts ON reading (ts);"
                   "CREATE INDEX ix_reading_device ON reading (device_id);");
    insert_device = bench_sql_prepare("INSERT INTO device (id, serial, kind) VALUES (?, ?, ?)");
    insert_reading = bench_sql_prepare("INSERT INTO reading (id, device_id, tag, ts, value, status, note) VALUES (?, ?, ?, ?, ?, ?, ?)");
    get_reading = bench_sql_prepare("SELECT id, device_id, tag, ts, value, status, note FROM reading WHERE id = ?");
    get_by_tag = bench_sql_prepare("SELECT id, device_id, tag, ts, value, status, note FROM reading WHERE tag = ?");
    /* The upper bound is exclusive, matching ts_bounds. There is no ORDER BY, so the rows are
       summed into the digest and not chained. */
    readings_between = bench_sql_prepare("SELECT r.id, r.ts, r.value FROM reading r WHERE r.ts >= ? AND r.ts < ?");
    /* Read through digest_row, which depends on the order of the rows, so this one is sorted. */
    scan_all = bench_sql_prepare("SELECT id, device_id, tag, ts, value, status, note FROM reading ORDER BY id");
    update_reading = bench_sql_prepare("UPDATE reading SET ts = ?, value = ?, status = ? WHERE id = ?");
    delete_reading = bench_sql_prepare("DELETE FROM reading WHERE id = ?");
    device_readings = bench_sql_prepare("SELECT d.serial, r.ts, r.value FROM reading r JOIN device d ON r.device_id = d.id WHERE r.ts >= ? AND r.ts < ?");
    totals_per_device = bench_sql_prepare("SELECT r.device_id, SUM(r.value) AS total FROM device d JOIN reading r ON r.device_id = d.id GROUP BY r.device_id");
    device_stats = bench_sql_prepare("SELECT device_id, COUNT(*) AS n, SUM(value) AS total FROM reading GROUP BY device_id");
}

/* Runs inside one write transaction and stops at the first failed insert. Device k = 5 gets id 6,
   serial dev000005 and kind 5 % 4 = 1; schema_parents has to write the same values for SQLite. */
static quil_status_t insert_devices(quil_txn_t *txn, void *ctx)
{
    uint32_t k;
    (void)ctx;
    for (k = 0U; k < DEVICES; ++k)
    {
        quil_device_row_t d;
        quil_status_t st;
        memset(&d, 0, sizeof(d));
        d.id = k + 1U;
        snprintf(d.serial, sizeof(d.serial), "dev%06u", (unsigned)k);
        d.kind = (uint8_t)(k % 4U);
        st = quil_device_insert(txn, &d);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* The number of devices is fixed, so the table size does not matter here: reading_row spreads any
   number of readings over these hundred ids. */
void schema_parents(bench_engine_t engine, uint64_t n)
{
    uint32_t k;
    (void)n;
    if (engine == BENCH_QUIL)
    {
        bench_quil_write(insert_devices, NULL);
        return;
    }
    bench_sql_begin();
    for (k = 0U; k < DEVICES; ++k)
    {
        /* Nine characters and the terminator fit, since k stays below 100. SQLite copies the text,
           because the buffer ends with the loop body. */
        char serial[12];
        snprintf(serial, sizeof(serial), "dev%06u", (unsigned)k);
        sqlite3_bind_int64(insert_device, 1, k + 1U);
        sqlite3_bind_text(insert_device, 2, serial, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_device, 3, k % 4U);
        bench_sql_run(insert_device);
    }
    bench_sql_commit();
}

quil_status_t schema_quil_insert(quil_txn_t *txn, uint64_t i, uint64_t n)
{
    quil_reading_row_t r;
    (void)n;
    reading_row(i, &r);
    return quil_reading_insert(txn, &r);
}

void schema_sql_insert(uint64_t i, uint64_t n)
{
    quil_reading_row_t r;
    (void)n;
    reading_row(i, &r);
    sqlite3_bind_int64(insert_reading, 1, r.id);
    sqlite3_bind_int64(insert_reading, 2, r.device_id);
    /* Tags are masked to 62 bits, so they remain positive in SQLite's signed 64-bit integers. */
    sqlite3_bind_int64(insert_reading, 3, (sqlite3_int64)r.tag);
    sqlite3_bind_int64(insert_reading, 4, r.ts);
    sqlite3_bind_int64(insert_reading, 5, r.value);
    sqlite3_bind_int64(insert_reading, 6, r.status);
    /* The length is passed explicitly because the note may fill its field without a terminator.
       SQLITE_TRANSIENT makes SQLite copy it before r goes out of scope. */
    sqlite3_bind_text(insert_reading, 7, r.note, (int)text_length(r.note, sizeof(r.note)), SQLITE_TRANSIENT);
    bench_sql_run(insert_reading);
}

quil_status_t schema_quil_get(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest)
{
    quil_reading_row_t r;
    quil_status_t st;
    (void)n;
    /* Row i is stored under id i + 1; the digest is left alone when the read fails. */
    st = quil_reading_get(txn, (uint32_t)(i + 1U), &r);
    if (st == QUIL_OK)
    {
        *digest = digest_row(*digest, &r);
    }
    return st;
}

void schema_sql_get(uint64_t i, uint64_t n, uint64_t *digest)
{
    (void)n;
    sqlite3_bind_int64(get_reading, 1, (sqlite3_int64)(i + 1U));
    bench_sql_fold_one(get_reading, digest_columns, digest);
}

quil_status_t schema_quil_get_unique(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest)
{
    quil_reading_row_t want;
    uint32_t id = 0U;
    quil_status_t st;
    (void)n;
    /* Recomputes the row to learn its tag; nothing is read from the table for this. */
    reading_row(i, &want);
    st = quil_index_reading_ux_reading_tag_lookup(txn, want.tag, &id);
    if (st != QUIL_OK)
    {
        return st;
    }
    /* The index yields an id, and the row is then fetched by it, so the digest covers the full
       row. One is taken off because schema_quil_get adds it again: id 251 is row 250. */
    return schema_quil_get(txn, (uint64_t)id - 1U, n, digest);
}

void schema_sql_get_unique(uint64_t i, uint64_t n, uint64_t *digest)
{
    quil_reading_row_t want;
    (void)n;
    reading_row(i, &want);
    sqlite3_bind_int64(get_by_tag, 1, (sqlite3_int64)want.tag);
    bench_sql_fold_one(get_by_tag, digest_columns, digest);
}

/* The time stamps of rows i .. i+BENCH_RANGE_ROWS-1. */
static void ts_bounds(uint64_t i, uint32_t *lo, uint32_t *hi)
{
    *lo = (uint32_t)(i * TS_STEP);
    *hi = (uint32_t)((i + BENCH_RANGE_ROWS) * TS_STEP);
}

/* A row of readings_between: its hash is added to the digest, so the order
   of the rows does not matter. */
static uint64_t between_hash(uint32_t id, uint32_t ts, int32_t value)
{
    /* Starts from 0 for each row rather than from the running digest, which is what allows the
       hashes to be added in any order. */
    return bench_mix(bench_mix(bench_mix(0U, id), ts), (uint64_t)(int64_t)value);
}

static uint64_t between_columns(uint64_t d, sqlite3_stmt *s)
{
    return d + between_hash((uint32_t)sqlite3_column_int64(s, 0), (uint32_t)sqlite3_column_int64(s, 1), (int32_t)sqlite3_column_int64(s, 2));
}

/* Adds to the caller's digest and row count, so several ranges can be accumulated in one pair of
   variables. */
quil_status_t schema_quil_range(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    quil_query_readings_between_iter_t it;
    quil_query_readings_between_row_t row;
    uint32_t lo;
    uint32_t hi;
    quil_status_t st;
    (void)n;
    ts_bounds(i, &lo, &hi);
    st = quil_query_readings_between_open(txn, lo, hi, &it);
    /* Next both fetches a row and tells why the loop ends. If open failed, the loop is skipped and
       its status is returned below. */
    while (st == QUIL_OK && (st = quil_query_readings_between_next(txn, &it, &row)) == QUIL_OK)
    {
        *digest += between_hash(row.id, row.ts, row.value);
        ++*rows;
    }
    /* QUIL_DONE marks the normal end of the rows and becomes success; an error passes through. */
    return st == QUIL_DONE ? QUIL_OK : st;
}

void schema_sql_range(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    uint32_t lo;
    uint32_t hi;
    (void)n;
    ts_bounds(i, &lo, &hi);
    sqlite3_bind_int64(readings_between, 1, lo);
    sqlite3_bind_int64(readings_between, 2, hi);
    *rows += bench_sql_fold(readings_between, between_columns, digest);
}

/* Row i after its update: a new value and status, and a time stamp one step
   later, which moves its ix_reading_ts entry and keeps it inside its range. */
static void updated_reading(uint64_t i, quil_reading_row_t *r)
{
    /* Starts from the generated row and not from the stored one, so a second update of row i
       writes the same values again. Row 250 goes from time stamp 2500 to 2501, still below row
       251's 2510, and from status 5 to 6. */
    reading_row(i, r);
    r->ts += 1U;
    /* Cannot overflow, since values lie between -1000 and 1000; a value of 0 stays 0. */
    r->value = -r->value;
    r->status = (uint16_t)(r->status + 1U);
}

quil_status_t schema_quil_update(quil_txn_t *txn, uint64_t i, uint64_t n)
{
    quil_reading_row_t r;
    (void)n;
    updated_reading(i, &r);
    return quil_reading_update(txn, &r);
}

void schema_sql_update(uint64_t i, uint64_t n)
{
    quil_reading_row_t r;
    (void)n;
    updated_reading(i, &r);
    /* Sets just the columns that updated_reading changes. A further change there needs a column
       here as well, or the engines would drift apart. */
    sqlite3_bind_int64(update_reading, 1, r.ts);
    sqlite3_bind_int64(update_reading, 2, r.value);
    sqlite3_bind_int64(update_reading, 3, r.status);
    sqlite3_bind_int64(update_reading, 4, r.id);
    bench_sql_run(update_reading);
}

quil_status_t schema_quil_ring_update(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t k)
{
    quil_reading_row_t r;
    reading_row(i, &r);
    /* Places the row behind the time stamps of the n filled rows: with n = 1000 the last one has
       9990 and k = 0 gives 10010. Each further k adds 10, so the updated rows keep moving to the
       end of the time stamp order, as long as the product fits 32 bits. */
    r.ts = (uint32_t)((n + 1U + k) * TS_STEP);
    r.value = -r.value;
    return quil_reading_update(txn, &r);
}

quil_status_t schema_quil_delete(quil_txn_t *txn, uint64_t i, uint64_t n)
{
    (void)n;
    return quil_reading_delete(txn, (uint32_t)(i + 1U));
}

void schema_sql_delete(uint64_t i, uint64_t n)
{
    (void)n;
    sqlite3_bind_int64(delete_reading, 1, (sqlite3_int64)(i + 1U));
    bench_sql_run(delete_reading);
}

/* Chains the rows in scan order, so agreement with SQLite depends on the rows coming by ascending
   id, the order of scan_all. */
quil_status_t schema_quil_full_scan(quil_txn_t *txn, uint64_t *digest, uint64_t *rows)
{
    quil_reading_iter_t it;
    quil_reading_row_t r;
    quil_status_t st = quil_reading_scan_open(txn, &it);
    if (st != QUIL_OK)
    {
        return st;
    }
    while ((st = quil_reading_scan_next(txn, &it, &r)) == QUIL_OK)
    {
        *digest = digest_row(*digest, &r);
        ++*rows;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

void schema_sql_full_scan(uint64_t *digest, uint64_t *rows)
{
    *rows += bench_sql_fold(scan_all, digest_columns, digest);
}

/* ---- The join workload ------------------------------------------------------ */

#if defined(BENCH_BUILT_TOTALS_PER_DEVICE) || defined(BENCH_BUILT_DEVICE_STATS)
/* A group: key, count (0 where the query has none) and sum. */
static uint64_t group_hash(uint64_t key, uint64_t count, int64_t total)
{
    /* Queries with and without a count share this hash; both engines must pass the same count, 0
       where there is none, for the sums to agree. */
    return bench_mix(bench_mix(bench_mix(0U, key), count), (uint64_t)total);
}
#endif

#ifdef BENCH_BUILT_DEVICE_READINGS
/* A joined row: its hash is added to the digest, so the order of the rows
   does not matter. */
static uint64_t joined_hash(const char *serial, size_t serial_width, uint32_t ts, int32_t value)
{
    /* The serial enters as a hash of its characters up to the terminator, so the two engines may
       hold it in buffers of different widths. */
    uint64_t h = bench_mix(0U, text_digest(serial, serial_width));
    h = bench_mix(h, ts);
    return bench_mix(h, (uint64_t)(int64_t)value);
}

static uint64_t joined_columns(uint64_t d, sqlite3_stmt *s)
{
    char serial[12];
    const unsigned char *text = sqlite3_column_text(s, 0);
    /* Zeroing first leaves a terminator behind a short serial, where text_digest stops, and turns
       a NULL column into an empty text. */
    memset(serial, 0, sizeof(serial));
    if (text != NULL)
    {
        const size_t len = (size_t)sqlite3_column_bytes(s, 0);
        memcpy(serial, text, len < sizeof(serial) ? len : sizeof(serial));
    }
    return d + joined_hash(serial, sizeof(serial), (uint32_t)sqlite3_column_int64(s, 1), (int32_t)sqlite3_column_int64(s, 2));
}

/* Uses the bounds of the plain range read, so the same readings are selected, here joined with
   their device's serial. */
static quil_status_t quil_device_readings(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    quil_query_device_readings_iter_t it;
    quil_query_device_readings_row_t row;
    uint32_t lo;
    uint32_t hi;
    quil_status_t st;
    (void)n;
    ts_bounds(i, &lo, &hi);
    st = quil_query_device_readings_open(txn, lo, hi, &it);
    while (st == QUIL_OK && (st = quil_query_device_readings_next(txn, &it, &row)) == QUIL_OK)
    {
        *digest += joined_hash(row.d.serial, sizeof(row.d.serial), row.r.ts, row.r.value);
        ++*rows;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void sql_device_readings(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    uint32_t lo;
    uint32_t hi;
    (void)n;
    ts_bounds(i, &lo, &hi);
    sqlite3_bind_int64(device_readings, 1, lo);
    sqlite3_bind_int64(device_readings, 2, hi);
    *rows += bench_sql_fold(device_readings, joined_columns, digest);
}
#endif

#ifdef BENCH_BUILT_TOTALS_PER_DEVICE
static uint64_t group_columns(uint64_t d, sqlite3_stmt *s)
{
    /* Column 1 is the sum in this statement; the count is passed as 0, as quil_totals_per_device
       does. */
    return d + group_hash((uint64_t)sqlite3_column_int64(s, 0), 0U, sqlite3_column_int64(s, 1));
}

/* Covers the whole table, so the row number and table size are ignored. A null total is hashed as
   0, the value sqlite3_column_int64 returns for NULL, so both sides treat it alike. */
static quil_status_t quil_totals_per_device(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    quil_query_totals_per_device_iter_t it;
    quil_query_totals_per_device_row_t row;
    quil_status_t st;
    (void)i;
    (void)n;
    st = quil_query_totals_per_device_open(txn, &it);
    while (st == QUIL_OK && (st = quil_query_totals_per_device_next(txn, &it, &row)) == QUIL_OK)
    {
        *digest += group_hash(row.device_id, 0U, row._is_null_total ? 0 : row.total);
        ++*rows;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void sql_totals_per_device(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    (void)i;
    (void)n;
    *rows += bench_sql_fold(totals_per_device, group_columns, digest);
}
#endif

#ifdef BENCH_BUILT_DEVICE_STATS
static uint64_t counted_group_columns(uint64_t d, sqlite3_stmt *s)
{
    /* Here the count is column 1 and the sum column 2, following the select list of device_stats. */
    return d + group_hash((uint64_t)sqlite3_column_int64(s, 0), (uint64_t)sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2));
}

/* Groups the readings without a join and hashes the count as well, so a group with missing rows
   shows up even if its sum happens to match. */
static quil_status_t quil_device_stats(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    quil_query_device_stats_iter_t it;
    quil_query_device_stats_row_t row;
    quil_status_t st;
    (void)i;
    (void)n;
    st = quil_query_device_stats_open(txn, &it);
    while (st == QUIL_OK && (st = quil_query_device_stats_next(txn, &it, &row)) == QUIL_OK)
    {
        *digest += group_hash(row.device_id, (uint64_t)row.n, row._is_null_total ? 0 : row.total);
        ++*rows;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void sql_device_stats(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    (void)i;
    (void)n;
    *rows += bench_sql_fold(device_stats, counted_group_columns, digest);
}
#endif

/* Entries appear only for queries whose macro is defined, under the same conditions as their
   functions above. The NULL phase ends the walk in bench/join.c and keeps the array from being
   empty. The flag is false for join100, which reads a range chosen by row number, and true for the
   groupings, which read the whole table. */
const bench_query_t bench_queries[] = {
#ifdef BENCH_BUILT_DEVICE_READINGS
    {"join100", false, quil_device_readings, sql_device_readings},
#endif
#ifdef BENCH_BUILT_TOTALS_PER_DEVICE
    {"grouped_join", true, quil_totals_per_device, sql_totals_per_device},
#endif
#ifdef BENCH_BUILT_DEVICE_STATS
    {"grouped", true, quil_device_stats, sql_device_stats},
#endif
    {NULL, false, NULL, NULL},
};
