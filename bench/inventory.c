/* The inventory example (examples/inventory.quil): stock rows, a hundred per
 * part, one per bin; the parts come in random key order. Lookups by the
 * unique place (part, bin); ranges are the stock of one part, read by the
 * example's stock_of_part query (a prefix of ix_stock_part's key). */
#include <stdio.h>
#include <string.h>

#include "bench.h"
#include "bench_schema.h"
#include "bench_built_queries.h"
#include "quil_internal.h"

/* Implements the schema functions that the benchmark programs call, for stock rows in both Quil
   and SQLite. stock_row computes a row from its number alone, so both engines get the same data
   and a row can be rebuilt later without reading it. Reads fold what they return into a digest,
   which callers compare between the engines. schema_sql_create has to run before the other SQLite
   functions, because it prepares the statements they share, and schema_parents before any stock is
   inserted, because stock refers to parts and bins. bench/readings.c defines the same external
   names, so a program links one of the two. */
#define BINS 100U

const bench_schema_info_t bench_schema = {"inventory", "stock", QUIL_TABLE_STOCK_ROW_SIZE, QUIL_TABLE_STOCK_REPLICAS};

/* These stay NULL until schema_sql_create prepares them; after that the functions below bind new
   values and run them again, so SQL parsing is not part of each operation. */
static sqlite3_stmt *insert_part;
static sqlite3_stmt *insert_bin;
static sqlite3_stmt *insert_stock;
static sqlite3_stmt *get_stock;
static sqlite3_stmt *get_by_place;
static sqlite3_stmt *stock_of_part;
static sqlite3_stmt *scan_all;
static sqlite3_stmt *update_stock;
static sqlite3_stmt *delete_stock;
static sqlite3_stmt *parts_below_reorder;

/* Part of group g (stock rows 100g .. 100g+99): an odd multiplier spreads
   the ids over the key space. */
static uint32_t part_id(uint64_t g)
{
    /* The product is cut to 32 bits. An odd multiplier is invertible modulo 2^32, so different
       groups below 2^32 - 1 get different, nonzero ids: g = 0 gives 2654435761 and g = 1 gives
       5308871522 - 4294967296 = 1013904226. */
    return (uint32_t)((g + 1U) * UINT64_C(2654435761));
}

/* Builds row i without touching a database. Row 250 gets id 251, the part of group 250 / 100 = 2
   and bin 250 % 100 + 1 = 51, so a pair of part and bin does not repeat and the unique index on it
   holds. */
static void stock_row(uint64_t i, quil_stock_row_t *r)
{
    /* Clears the fields and padding that are not assigned below, so the row has no leftover stack
       bytes. */
    memset(r, 0, sizeof(*r));
    r->id = (uint32_t)(i + 1U);
    r->part_id = part_id(i / BINS);
    r->bin_id = (uint16_t)(i % BINS + 1U);
    /* The quantity lies in 0..999 and depends on i alone, which lets the update functions work out
       new values without a read. */
    r->quantity = (int32_t)(bench_mix(0U, i) % 1000U);
}

static uint64_t digest_row(uint64_t d, const quil_stock_row_t *r)
{
    d = bench_mix(d, r->id);
    d = bench_mix(d, r->part_id);
    d = bench_mix(d, r->bin_id);
    /* Widening through int64_t keeps the sign, so a negative quantity would hash the same from
       either engine. */
    return bench_mix(d, (uint64_t)(int64_t)r->quantity);
}

/* Rebuilds a Quil row from the current SQLite row, so that both engines go through digest_row.
   Columns are taken by position: a statement used with this function must select id, part_id,
   bin_id, quantity in that order. */
static uint64_t digest_columns(uint64_t d, sqlite3_stmt *s)
{
    quil_stock_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = (uint32_t)sqlite3_column_int64(s, 0);
    r.part_id = (uint32_t)sqlite3_column_int64(s, 1);
    r.bin_id = (uint16_t)sqlite3_column_int64(s, 2);
    r.quantity = (int32_t)sqlite3_column_int64(s, 3);
    return digest_row(d, &r);
}

void schema_sql_create(void)
{
    /* The tables have to exist before the statements below are prepared, since SQLite resolves
       table and column names at that point. */
    bench_sql_exec("CREATE TABLE supplier (id INTEGER PRIMARY KEY, name TEXT NOT NULL, country TEXT);"
                   "CREATE TABLE part (id INTEGER PRIMARY KEY, sku TEXT NOT NULL UNIQUE, supplier_id INTEGER REFERENCES supplier(id) ON DELETE SET NULL,"
                   " description BLOB, unit_cost INTEGER NOT NULL DEFAULT 0, reorder_level INTEGER DEFAULT 10);"
                   "CREATE TABLE bin (id INTEGER PRIMARY KEY, aisle INTEGER NOT NULL, shelf INTEGER NOT NULL);"
                   "CREATE TABLE stock (id INTEGER PRIMARY KEY, part_id INTEGER NOT NULL REFERENCES part(id) ON DELETE RESTRICT,"
                   " bin_id INTEGER NOT NULL REFERENCES bin(id) ON DELETE CASCADE, quantity INTEGER NOT NULL DEFAULT 0);"
                   "CREATE INDEX ix_stock_part ON stock (part_id);"
                   "CREATE UNIQUE INDEX ux_stock_place ON stock (part_id, bin_id);");
    insert_part = bench_sql_prepare("INSERT INTO part (id, sku, supplier_id, description, unit_cost, reorder_level) VALUES (?, ?, NULL, NULL, ?, 10)");
    insert_bin = bench_sql_prepare("INSERT INTO bin (id, aisle, shelf) VALUES (?, ?, ?)");
    insert_stock = bench_sql_prepare("INSERT INTO stock (id, part_id, bin_id, quantity) VALUES (?, ?, ?, ?)");
    get_stock = bench_sql_prepare("SELECT id, part_id, bin_id, quantity FROM stock WHERE id = ?");
    get_by_place = bench_sql_prepare("SELECT id, part_id, bin_id, quantity FROM stock WHERE part_id = ? AND bin_id = ?");
    stock_of_part = bench_sql_prepare("SELECT s.bin_id, s.quantity FROM stock s WHERE s.part_id = ?");
    /* digest_row chains one row after another, so the scan needs a fixed order; ORDER BY id
       provides it. */
    scan_all = bench_sql_prepare("SELECT id, part_id, bin_id, quantity FROM stock ORDER BY id");
    update_stock = bench_sql_prepare("UPDATE stock SET quantity = ? WHERE id = ?");
    delete_stock = bench_sql_prepare("DELETE FROM stock WHERE id = ?");
    parts_below_reorder = bench_sql_prepare("SELECT s.part_id, SUM(s.quantity) AS total FROM part p JOIN stock s ON s.part_id = p.id GROUP BY s.part_id");
}

/* Number of parts needed for n stock rows, rounded up: 250 rows need (250 + 99) / 100 = 3 parts,
   where plain division would leave rows 200..249 without a parent. Zero rows need none. */
static uint64_t groups(uint64_t n)
{
    return (n + BINS - 1U) / BINS;
}

/* Runs inside one write transaction; ctx points to the row count. It stops at the first failed
   insert and hands that status back to the transaction. */
static quil_status_t insert_parents(quil_txn_t *txn, void *ctx)
{
    const uint64_t n = *(const uint64_t *)ctx;
    uint64_t k;
    for (k = 0U; k < BINS; ++k)
    {
        quil_bin_row_t b;
        quil_status_t st;
        memset(&b, 0, sizeof(b));
        b.id = (uint16_t)(k + 1U);
        /* Bins form a grid of ten shelves per aisle: k = 37 becomes bin 38 on aisle 3, shelf 7. */
        b.aisle = (uint8_t)(k / 10U);
        b.shelf = (uint8_t)(k % 10U);
        st = quil_bin_insert(txn, &b);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    for (k = 0U; k < groups(n); ++k)
    {
        quil_part_row_t p;
        quil_status_t st;
        memset(&p, 0, sizeof(p));
        /* Must use the same function as stock_row, or stock rows would point at parts that do not
           exist. */
        p.id = part_id(k);
        snprintf(p.sku, sizeof(p.sku), "sku%08u", (unsigned)k);
        /* No supplier rows are inserted, so the reference has to be null. */
        quil_part_set_null_supplier_id(&p);
        quil_part_set_null_description(&p);
        p.unit_cost = (uint32_t)k;
        p.reorder_level = 10U;
        st = quil_part_insert(txn, &p);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Gives both engines the same bins and parts. n must cover the highest stock row that will be
   inserted later, not just the rows of the first fill. */
void schema_parents(bench_engine_t engine, uint64_t n)
{
    uint64_t k;
    if (engine == BENCH_QUIL)
    {
        bench_quil_write(insert_parents, &n);
        return;
    }
    bench_sql_begin();
    for (k = 0U; k < BINS; ++k)
    {
        sqlite3_bind_int64(insert_bin, 1, (sqlite3_int64)(k + 1U));
        sqlite3_bind_int64(insert_bin, 2, (sqlite3_int64)(k / 10U));
        sqlite3_bind_int64(insert_bin, 3, (sqlite3_int64)(k % 10U));
        bench_sql_run(insert_bin);
    }
    for (k = 0U; k < groups(n); ++k)
    {
        /* Large enough for the three letters, the ten digits of the largest 32-bit number and the
           terminator. */
        char sku[16];
        snprintf(sku, sizeof(sku), "sku%08u", (unsigned)k);
        sqlite3_bind_int64(insert_part, 1, part_id(k));
        /* SQLITE_TRANSIENT makes SQLite copy the text, which is needed because sku is a local of
           this loop. The NULL columns and the reorder level are written in the statement itself,
           so three values are bound. */
        sqlite3_bind_text(insert_part, 2, sku, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_part, 3, (sqlite3_int64)k);
        bench_sql_run(insert_part);
    }
    bench_sql_commit();
}

quil_status_t schema_quil_insert(quil_txn_t *txn, uint64_t i, uint64_t n)
{
    quil_stock_row_t r;
    (void)n;
    stock_row(i, &r);
    return quil_stock_insert(txn, &r);
}

void schema_sql_insert(uint64_t i, uint64_t n)
{
    quil_stock_row_t r;
    (void)n;
    stock_row(i, &r);
    sqlite3_bind_int64(insert_stock, 1, r.id);
    sqlite3_bind_int64(insert_stock, 2, r.part_id);
    sqlite3_bind_int64(insert_stock, 3, r.bin_id);
    sqlite3_bind_int64(insert_stock, 4, r.quantity);
    bench_sql_run(insert_stock);
}

/* Row i is stored under id i + 1. The digest changes only when the row was found. */
quil_status_t schema_quil_get(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest)
{
    quil_stock_row_t r;
    quil_status_t st;
    (void)n;
    st = quil_stock_get(txn, (uint32_t)(i + 1U), &r);
    if (st == QUIL_OK)
    {
        *digest = digest_row(*digest, &r);
    }
    return st;
}

void schema_sql_get(uint64_t i, uint64_t n, uint64_t *digest)
{
    (void)n;
    sqlite3_bind_int64(get_stock, 1, (sqlite3_int64)(i + 1U));
    bench_sql_fold_one(get_stock, digest_columns, digest);
}

/* Reads in two steps: the unique index maps part and bin to an id, then the row is fetched by that
   id, so the digest covers the full row as the SQLite query's does. */
quil_status_t schema_quil_get_unique(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest)
{
    quil_stock_row_t want;
    uint32_t id = 0U;
    quil_status_t st;
    stock_row(i, &want);
    st = quil_index_stock_ux_stock_place_lookup(txn, want.part_id, want.bin_id, &id);
    if (st != QUIL_OK)
    {
        return st;
    }
    /* schema_quil_get adds 1 to its row number, so 1 is taken off here: id 251 is row 250. */
    return schema_quil_get(txn, (uint64_t)id - 1U, n, digest);
}

void schema_sql_get_unique(uint64_t i, uint64_t n, uint64_t *digest)
{
    quil_stock_row_t want;
    (void)n;
    stock_row(i, &want);
    sqlite3_bind_int64(get_by_place, 1, want.part_id);
    sqlite3_bind_int64(get_by_place, 2, want.bin_id);
    bench_sql_fold_one(get_by_place, digest_columns, digest);
}

/* A row of stock_of_part: its hash is added to the digest, so the order of
   the rows does not matter. */
static uint64_t place_hash(uint16_t bin_id, int32_t quantity)
{
    /* Each hash starts from 0 rather than from the running digest; this is what makes the sum
       independent of row order. */
    return bench_mix(bench_mix(0U, bin_id), (uint64_t)(int64_t)quantity);
}

static uint64_t place_columns(uint64_t d, sqlite3_stmt *s)
{
    return d + place_hash((uint16_t)sqlite3_column_int64(s, 0), (int32_t)sqlite3_column_int64(s, 1));
}

/* Row i just selects the part; the query returns that part's whole stock. Row 250 therefore reads
   those of rows 200..299 that exist. */
quil_status_t schema_quil_range(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    quil_query_stock_of_part_iter_t it;
    quil_query_stock_of_part_row_t row;
    quil_stock_row_t want;
    quil_status_t st;
    (void)n;
    stock_row(i, &want);
    st = quil_query_stock_of_part_open(txn, want.part_id, &it);
    /* A failed open skips the loop and its status is returned. Otherwise the loop runs until next
       reports something other than QUIL_OK. */
    while (st == QUIL_OK && (st = quil_query_stock_of_part_next(txn, &it, &row)) == QUIL_OK)
    {
        *digest += place_hash(row.bin_id, row.quantity);
        ++*rows;
    }
    /* QUIL_DONE is the normal end of the rows, so it becomes success; other statuses are errors
       for the caller. */
    return st == QUIL_DONE ? QUIL_OK : st;
}

void schema_sql_range(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    quil_stock_row_t want;
    (void)n;
    stock_row(i, &want);
    sqlite3_bind_int64(stock_of_part, 1, want.part_id);
    *rows += bench_sql_fold(stock_of_part, place_columns, digest);
}

quil_status_t schema_quil_update(quil_txn_t *txn, uint64_t i, uint64_t n)
{
    quil_stock_row_t r;
    (void)n;
    stock_row(i, &r);
    /* Adds to the generated quantity, not to the stored one, so repeating the update writes the
       same row again. Part and bin keep their values, so the index keys do not change. */
    r.quantity += 1;
    return quil_stock_update(txn, &r);
}

quil_status_t schema_quil_ring_update(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t k)
{
    quil_stock_row_t r;
    (void)n;
    stock_row(i, &r);
    /* Adds 1..1000 depending on k, so consecutive updates of one row write different quantities: k
       = 999 adds 1000 and k = 1000 adds 1. The result is at most 1999. */
    r.quantity += (int32_t)(k % 1000U) + 1;
    return quil_stock_update(txn, &r);
}

void schema_sql_update(uint64_t i, uint64_t n)
{
    quil_stock_row_t r;
    (void)n;
    stock_row(i, &r);
    sqlite3_bind_int64(update_stock, 1, r.quantity + 1);
    sqlite3_bind_int64(update_stock, 2, r.id);
    bench_sql_run(update_stock);
}

quil_status_t schema_quil_delete(quil_txn_t *txn, uint64_t i, uint64_t n)
{
    (void)n;
    return quil_stock_delete(txn, (uint32_t)(i + 1U));
}

void schema_sql_delete(uint64_t i, uint64_t n)
{
    (void)n;
    sqlite3_bind_int64(delete_stock, 1, (sqlite3_int64)(i + 1U));
    bench_sql_run(delete_stock);
}

/* Chains the rows into the digest in scan order, so a match with SQLite depends on the rows
   arriving by ascending id, as scan_all returns them. */
quil_status_t schema_quil_full_scan(quil_txn_t *txn, uint64_t *digest, uint64_t *rows)
{
    quil_stock_iter_t it;
    quil_stock_row_t r;
    quil_status_t st = quil_stock_scan_open(txn, &it);
    if (st != QUIL_OK)
    {
        return st;
    }
    while ((st = quil_stock_scan_next(txn, &it, &r)) == QUIL_OK)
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

/* The example's one join is grouped (parts_below_reorder); it joins the
   workload once the generated code builds it. A group's hash is added to
   the digest, so the order of the groups does not matter. */
#ifdef BENCH_BUILT_PARTS_BELOW_REORDER
static uint64_t group_hash(uint64_t key, int64_t total)
{
    return bench_mix(bench_mix(0U, key), (uint64_t)total);
}

static uint64_t group_columns(uint64_t d, sqlite3_stmt *s)
{
    /* Reads the part id and then the sum, in the column order of the parts_below_reorder
       statement. */
    return d + group_hash((uint64_t)sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
}

/* Groups the whole table, so the row number and table size that the common signature passes are
   ignored. A null total counts as 0, which is also what sqlite3_column_int64 returns for NULL. */
static quil_status_t quil_parts_below_reorder(quil_txn_t *txn, uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    quil_query_parts_below_reorder_iter_t it;
    quil_query_parts_below_reorder_row_t row;
    quil_status_t st;
    (void)i;
    (void)n;
    st = quil_query_parts_below_reorder_open(txn, &it);
    while (st == QUIL_OK && (st = quil_query_parts_below_reorder_next(txn, &it, &row)) == QUIL_OK)
    {
        *digest += group_hash(row.part_id, row._is_null_total ? 0 : row.total);
        ++*rows;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void sql_parts_below_reorder(uint64_t i, uint64_t n, uint64_t *digest, uint64_t *rows)
{
    (void)i;
    (void)n;
    *rows += bench_sql_fold(parts_below_reorder, group_columns, digest);
}
#endif

/* bench/join.c walks this table until it meets a NULL phase, so the last entry has to stay. The
   flag marks a query that reads the whole table: its operations are counted per row, and it can be
   skipped at large sizes. */
const bench_query_t bench_queries[] = {
#ifdef BENCH_BUILT_PARTS_BELOW_REORDER
    {"grouped_join", true, quil_parts_below_reorder, sql_parts_below_reorder},
#endif
    {NULL, false, NULL, NULL},
};
