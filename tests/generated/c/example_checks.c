/* An example schema's database as an application uses it: the ten generated
 * files linked as they are, the RAM flash simulator as the device. Rows go
 * in through the table functions, the _auto wrappers and the schema's
 * mutation queries, are changed and deleted with the schema's ON DELETE
 * actions, and are read back through the schema's named queries (those
 * whose functions are generated: not yet inventory's grouped join,
 * parts_below_reorder); then the
 * device reboots, the database opens again and every result must still be
 * there. The test compiles the program once per example with
 * EXAMPLE_INVENTORY, EXAMPLE_SENSOR_LOG or EXAMPLE_SETTINGS_STORE defined.
 *
 * Usage: example_checks [help] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "support/flash_sim_quil.h"

#define DB_ID UINT64_C(0xE8A3000000000042)

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t reports;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)event;
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    ++reports;
}

static void format_device(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
}

/* Power off and on, and the database opened again from the device. */
static void reopen(void)
{
    flash_sim_reboot(sim);
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption) == QUIL_OK);
}

static void text(char *dst, size_t size, const char *src)
{
    memset(dst, 0, size);
    memcpy(dst, src, strlen(src));
}

#if defined(EXAMPLE_INVENTORY)

/* Three suppliers, six parts (the sixth of no supplier), four bins and
   twelve stock rows: row i holds part 1 + i % 6 in bin 1 + i % 4, 10 * i
   of it, so every (part, bin) pair comes once. */
static quil_status_t fill_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= 3U; ++i)
    {
        quil_supplier_row_t s;
        memset(&s, 0, sizeof(s));
        s.id = i;
        text(s.name, sizeof(s.name), i == 1U ? "north" : (i == 2U ? "south" : "west"));
        quil_supplier_set_null_country(&s);
        CHECK(quil_supplier_insert(txn, &s) == QUIL_OK);
    }
    for (i = 1U; i <= 6U; ++i)
    {
        quil_part_row_t p;
        char sku[16];
        memset(&p, 0, sizeof(p));
        p.id = i;
        snprintf(sku, sizeof(sku), "P-%u", i);
        text(p.sku, sizeof(p.sku), sku);
        p.supplier_id = 1U + i % 3U;
        if (i == 6U)
        {
            quil_part_set_null_supplier_id(&p);
        }
        p.description_len = 3U * i;
        memset(p.description, 'a' + (int)i, (size_t)p.description_len);
        p.unit_cost = 100U * i;
        p.reorder_level = 10U;
        CHECK(quil_part_insert(txn, &p) == QUIL_OK);
    }
    for (i = 1U; i <= 4U; ++i)
    {
        quil_bin_row_t b;
        memset(&b, 0, sizeof(b));
        b.id = (uint16_t)i;
        b.aisle = (uint8_t)i;
        b.shelf = (uint8_t)(10U + i);
        CHECK(quil_bin_insert(txn, &b) == QUIL_OK);
    }
    for (i = 0U; i < 12U; ++i)
    {
        quil_stock_row_t s;
        memset(&s, 0, sizeof(s));
        s.id = 1U + i;
        s.part_id = 1U + i % 6U;
        s.bin_id = (uint16_t)(1U + i % 4U);
        s.quantity = (int32_t)(10U * i);
        CHECK(quil_stock_insert(txn, &s) == QUIL_OK);
    }
    return QUIL_OK;
}

/* stock_of_part: the bins and quantities of one part, in any order, as a
   bit per bin and the sum of the quantities. */
typedef struct
{
    uint32_t part;
    uint32_t rows;
    uint32_t bins;
    int64_t sum;
} part_stock_t;

static quil_status_t stock_of_part_fn(quil_txn_t *txn, void *ctx)
{
    part_stock_t *out = (part_stock_t *)ctx;
    static quil_query_stock_of_part_iter_t it;
    quil_query_stock_of_part_row_t row;
    quil_status_t st = quil_query_stock_of_part_open(txn, out->part, &it);
    out->rows = 0U;
    out->bins = 0U;
    out->sum = 0;
    while (st == QUIL_OK && (st = quil_query_stock_of_part_next(txn, &it, &row)) == QUIL_OK)
    {
        ++out->rows;
        out->bins |= 1U << row.bin_id;
        out->sum += row.quantity;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static part_stock_t stock_of_part(uint32_t part)
{
    part_stock_t out;
    memset(&out, 0, sizeof(out));
    out.part = part;
    CHECK(quil_transaction_read(&db, stock_of_part_fn, &out) == QUIL_OK);
    return out;
}

static quil_status_t move_and_add_fn(quil_txn_t *txn, void *ctx)
{
    char sku[16];
    (void)ctx;
    text(sku, sizeof(sku), "P-7");
    CHECK(quil_query_move_stock(txn, 999, 3U) == QUIL_OK);
    CHECK(quil_query_add_part(txn, 7U, sku, 2U, 5U) == QUIL_OK);
    /* The same sku again breaks its UNIQUE. */
    CHECK(quil_query_add_part(txn, 8U, sku, 2U, 5U) == QUIL_ERR_DUPLICATE);
    return QUIL_OK;
}

/* What the database holds after the changes of run(). */
static void check_after_changes(void)
{
    int64_t totals[8];
    quil_part_row_t p;
    quil_stock_row_t s;
    quil_supplier_row_t sup;
    quil_bin_row_t b;
    uint32_t i;
    /* Bin 2 and with it stock 2, 6 and 10 are gone. */
    part_stock_t one = stock_of_part(1U);
    CHECK(one.rows == 2U && one.bins == ((1U << 1) | (1U << 3)) && one.sum == 0 + 60);
    CHECK(stock_of_part(2U).rows == 1U && stock_of_part(2U).sum == 70);
    CHECK(stock_of_part(7U).rows == 0U);
    CHECK(quil_bin_get_auto(&db, 2U, &b) == QUIL_ERR_NOT_FOUND);
    for (i = 2U; i <= 10U; i += 4U)
    {
        CHECK(quil_stock_get_auto(&db, i, &s) == QUIL_ERR_NOT_FOUND);
    }
    CHECK(quil_stock_get_auto(&db, 3U, &s) == QUIL_OK && s.quantity == 999 && s.bin_id == 3U);
    /* Part p holds stock rows p and p + 6 less those in bin 2; row 3's
       quantity moved to 999. */
    for (i = 1U; i <= 7U; ++i)
    {
        totals[i] = stock_of_part(i).sum;
    }
    CHECK(totals[1] == 60 && totals[2] == 70 && totals[3] == 999 + 80 && totals[4] == 30 && totals[5] == 40 + 100 && totals[6] == 110);
    CHECK(totals[7] == 0);
    /* Supplier 2 is gone: parts 1 and 4 name none now, the others keep
       theirs. */
    CHECK(quil_supplier_get_auto(&db, 2U, &sup) == QUIL_ERR_NOT_FOUND);
    for (i = 1U; i <= 6U; ++i)
    {
        CHECK(quil_part_get_auto(&db, i, &p) == QUIL_OK);
        if (i % 3U == 1U || i == 6U)
        {
            CHECK(quil_part_is_null_supplier_id(&p));
        }
        else
        {
            CHECK(!quil_part_is_null_supplier_id(&p) && p.supplier_id == 1U + i % 3U);
        }
        CHECK(p.description_len == 3U * i && p.description[0] == (uint8_t)('a' + (int)i));
        CHECK(p.unit_cost == (i == 5U ? 1U : 100U * i));
    }
    /* The added part took its defaults, and went with its delete. */
    CHECK(quil_part_get_auto(&db, 7U, &p) == QUIL_ERR_NOT_FOUND);
}

static void run(void)
{
    quil_part_row_t p;
    part_stock_t one;
    uint32_t i;
    CHECK(quil_transaction_write(&db, fill_fn, NULL) == QUIL_OK);
    one = stock_of_part(1U);
    CHECK(one.rows == 2U && one.bins == ((1U << 1) | (1U << 3)) && one.sum == 60);
    for (i = 1U; i <= 6U; ++i)
    {
        /* Stock rows i and i + 6. */
        CHECK(stock_of_part(i).rows == 2U && stock_of_part(i).sum == (int64_t)(20U * i + 40U));
    }
    CHECK(quil_transaction_write(&db, move_and_add_fn, NULL) == QUIL_OK);
    CHECK(quil_part_get_auto(&db, 7U, &p) == QUIL_OK && p.reorder_level == 10U && p.unit_cost == 5U && p.supplier_id == 2U && quil_part_is_null_description(&p));
    CHECK(quil_part_get_auto(&db, 8U, &p) == QUIL_ERR_NOT_FOUND);
    /* Part 5 costs 1 now. */
    CHECK(quil_part_get_auto(&db, 5U, &p) == QUIL_OK);
    p.unit_cost = 1U;
    CHECK(quil_part_update_auto(&db, &p) == QUIL_OK);
    /* RESTRICT: part 1 has stock, and stays with it. */
    CHECK(quil_part_delete_auto(&db, 1U) == QUIL_ERR_CONSTRAINT);
    CHECK(quil_part_get_auto(&db, 1U, &p) == QUIL_OK && stock_of_part(1U).rows == 2U);
    /* CASCADE: bin 2 takes its stock; SET NULL: supplier 2's parts stay. */
    CHECK(quil_bin_delete_auto(&db, 2U) == QUIL_OK);
    CHECK(quil_supplier_delete_auto(&db, 2U) == QUIL_OK);
    CHECK(quil_part_delete_auto(&db, 7U) == QUIL_OK);
    check_after_changes();
}

static void check_reopened(void)
{
    check_after_changes();
}

#elif defined(EXAMPLE_SENSOR_LOG)

/* Three sensors and thirty readings: reading i + 1 of sensor 1 + i % 3,
   taken at 100 + 10 * i. */
static quil_status_t fill_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= 3U; ++i)
    {
        quil_sensor_row_t s;
        memset(&s, 0, sizeof(s));
        s.id = (uint16_t)i;
        text(s.name, sizeof(s.name), i == 1U ? "boiler" : (i == 2U ? "attic" : "cellar"));
        text(s.unit, sizeof(s.unit), "C");
        s.min_value = -20.0f;
        s.max_value = 90.0f;
        CHECK(quil_sensor_insert(txn, &s) == QUIL_OK);
    }
    for (i = 0U; i < 30U; ++i)
    {
        quil_reading_row_t r;
        memset(&r, 0, sizeof(r));
        r.id = 1U + i;
        r.sensor_id = (uint16_t)(1U + i % 3U);
        r.taken_at = 100U + 10U * i;
        r.value = 0.5f * (float)i;
        r.quality = 100U;
        CHECK(quil_reading_insert(txn, &r) == QUIL_OK);
    }
    return QUIL_OK;
}

/* latest_for_sensor: the times in the order they come. */
typedef struct
{
    uint16_t sensor;
    uint32_t n;
    uint32_t at[16];
} latest_t;

static quil_status_t latest_fn(quil_txn_t *txn, void *ctx)
{
    latest_t *out = (latest_t *)ctx;
    static quil_query_latest_for_sensor_iter_t it;
    quil_query_latest_for_sensor_row_t row;
    quil_status_t st = quil_query_latest_for_sensor_open(txn, out->sensor, &it);
    out->n = 0U;
    while (st == QUIL_OK && (st = quil_query_latest_for_sensor_next(txn, &it, &row)) == QUIL_OK)
    {
        CHECK(row.sensor_id == out->sensor && row.value == 0.5f * (float)((row.taken_at - 100U) / 10U));
        if (out->n < 16U)
        {
            out->at[out->n] = row.taken_at;
        }
        ++out->n;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

/* The newest readings of sensor (count of them, at most ten), newest
   first: taken at first, then every 30 below it. */
static void check_latest(uint16_t sensor, uint32_t first, uint32_t count)
{
    latest_t out;
    uint32_t i;
    memset(&out, 0, sizeof(out));
    out.sensor = sensor;
    CHECK(quil_transaction_read(&db, latest_fn, &out) == QUIL_OK);
    CHECK(out.n == count);
    for (i = 0U; i < out.n && i < 16U; ++i)
    {
        CHECK(out.at[i] == first - 30U * i);
    }
}

/* readings_between: how many rows, each checked against its sensor. */
typedef struct
{
    uint32_t from;
    uint32_t to;
    uint32_t n;
} between_t;

static quil_status_t between_fn(quil_txn_t *txn, void *ctx)
{
    between_t *out = (between_t *)ctx;
    static quil_query_readings_between_iter_t it;
    quil_query_readings_between_row_t row;
    quil_status_t st = quil_query_readings_between_open(txn, out->from, out->to, &it);
    out->n = 0U;
    while (st == QUIL_OK && (st = quil_query_readings_between_next(txn, &it, &row)) == QUIL_OK)
    {
        const uint32_t i = (row.r.taken_at - 100U) / 10U;
        CHECK(row.r.taken_at >= out->from && row.r.taken_at < out->to);
        CHECK(strcmp(row.s.name, i % 3U == 0U ? "boiler" : (i % 3U == 1U ? "attic" : "cellar")) == 0);
        ++out->n;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static uint32_t between(uint32_t from, uint32_t to)
{
    between_t out;
    out.from = from;
    out.to = to;
    out.n = 0U;
    CHECK(quil_transaction_read(&db, between_fn, &out) == QUIL_OK);
    return out.n;
}

static quil_status_t purge_fn(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    return quil_query_purge_before(txn, 200U);
}

/* Iterators kept past their transaction, as an application might by
   mistake: the top-K query's rows are buffered at open, the join's and
   the scan's are read as they go. */
static quil_query_latest_for_sensor_iter_t kept_latest;
static quil_query_readings_between_iter_t kept_between;
static quil_sensor_iter_t kept_scan;

typedef struct
{
    quil_status_t result; /* what the opening transaction's function returns */
    bool nest;            /* it gives the iterators to a reader begun inside it */
    quil_status_t got[3]; /* each iterator's next, in the order above */
    quil_status_t first[3]; /* the opening transaction's nexts before that */
    quil_status_t own[3]; /* and after it */
    uint32_t own_key[3];  /* what those delivered: taken_at, taken_at, id */
} kept_use_t;

static void next_of_each(quil_txn_t *txn, quil_status_t *got, uint32_t *keys)
{
    quil_query_latest_for_sensor_row_t latest;
    quil_query_readings_between_row_t between_row;
    quil_sensor_row_t sensor;
    memset(&latest, 0, sizeof(latest));
    memset(&between_row, 0, sizeof(between_row));
    memset(&sensor, 0, sizeof(sensor));
    got[0] = quil_query_latest_for_sensor_next(txn, &kept_latest, &latest);
    got[1] = quil_query_readings_between_next(txn, &kept_between, &between_row);
    got[2] = quil_sensor_scan_next(txn, &kept_scan, &sensor);
    keys[0] = latest.taken_at;
    keys[1] = between_row.r.taken_at;
    keys[2] = sensor.id;
}

static quil_status_t use_kept_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t keys[3];
    next_of_each(txn, ((kept_use_t *)ctx)->got, keys);
    return QUIL_OK;
}

static quil_status_t open_kept_fn(quil_txn_t *txn, void *ctx)
{
    kept_use_t *u = (kept_use_t *)ctx;
    CHECK(quil_query_latest_for_sensor_open(txn, 1U, &kept_latest) == QUIL_OK);
    CHECK(quil_query_readings_between_open(txn, 0U, 1000U, &kept_between) == QUIL_OK);
    CHECK(quil_sensor_scan_open(txn, &kept_scan) == QUIL_OK);
    if (u->nest)
    {
        uint32_t keys[3];
        next_of_each(txn, u->first, keys);
        CHECK(quil_transaction_read(txn->db, use_kept_fn, u) == QUIL_OK);
        next_of_each(txn, u->own, u->own_key);
    }
    return u->result;
}

/* Every iterator refuses a transaction other than the one that opened it
   (QUIL_ERR_PARAM): a later reader of the same commit, a reader begun
   inside the opening one, a writer, the next writer after a rollback. The
   refusal leaves it as it was: the opening transaction goes on with its
   second row, a query's as a table scan's. */
static void check_kept_iterators(void)
{
    static const struct
    {
        const char *name;
        bool opened_by_writer;
        bool writer_next;
    } cases[] = {
        {"a later reader of the same commit", false, false},
        {"a writer", false, true},
        {"the next writer after a rollback", true, true},
    };
    kept_use_t u;
    uint32_t i;
    uint32_t k;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        memset(&u, 0, sizeof(u));
        u.result = cases[i].opened_by_writer ? QUIL_ERR_NOT_FOUND : QUIL_OK;
        CHECK((cases[i].opened_by_writer ? quil_transaction_write(&db, open_kept_fn, &u) : quil_transaction_read(&db, open_kept_fn, &u)) == u.result);
        CHECK((cases[i].writer_next ? quil_transaction_write(&db, use_kept_fn, &u) : quil_transaction_read(&db, use_kept_fn, &u)) == QUIL_OK);
        for (k = 0U; k < 3U; ++k)
        {
            if (u.got[k] != QUIL_ERR_PARAM)
            {
                printf("  iterator %u given to %s: status %d\n", (unsigned)k, cases[i].name, (int)u.got[k]);
                CHECK(u.got[k] == QUIL_ERR_PARAM);
            }
        }
    }
    memset(&u, 0, sizeof(u));
    u.nest = true;
    CHECK(quil_transaction_read(&db, open_kept_fn, &u) == QUIL_OK);
    for (k = 0U; k < 3U; ++k)
    {
        /* Sensor 1's second latest reading; the join's second row, sensor
           1's second reading; sensor 2. */
        static const uint32_t second[3] = {340U, 130U, 2U};
        CHECK(u.first[k] == QUIL_OK && u.got[k] == QUIL_ERR_PARAM);
        if (u.own[k] != QUIL_OK || u.own_key[k] != second[k])
        {
            printf("  iterator %u after a nested reader's refused call: status %d, key %u\n", (unsigned)k, (int)u.own[k], (unsigned)u.own_key[k]);
            CHECK(u.own[k] == QUIL_OK && u.own_key[k] == second[k]);
        }
    }
}

static void check_after_changes(void)
{
    quil_reading_row_t r;
    quil_sensor_row_t s;
    uint32_t i;
    /* Readings 1..10 purged, sensor 2 deleted with its readings. */
    for (i = 1U; i <= 30U; ++i)
    {
        const quil_status_t st = quil_reading_get_auto(&db, i, &r);
        CHECK(st == (i <= 10U || i % 3U == 2U ? QUIL_ERR_NOT_FOUND : QUIL_OK));
    }
    CHECK(quil_sensor_get_auto(&db, 2U, &s) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_sensor_get_auto(&db, 3U, &s) == QUIL_OK && strcmp(s.name, "cellar") == 0);
    check_latest(1U, 370U, 6U);
    check_latest(2U, 0U, 0U);
    /* 150..249: readings 6..15 of which 11..15 remain, less sensor 2's
       (11 and 14); of all, 11..30 less sensor 2's seven. */
    CHECK(between(150U, 250U) == 3U);
    CHECK(between(0U, 1000U) == 13U);
}

static void run(void)
{
    quil_reading_row_t r;
    CHECK(quil_transaction_write(&db, fill_fn, NULL) == QUIL_OK);
    check_latest(1U, 370U, 10U);
    check_latest(3U, 390U, 10U);
    CHECK(between(150U, 250U) == 10U);
    CHECK(between(400U, 500U) == 0U);
    check_kept_iterators();
    /* A quality out of its RANGE, and a reading of no sensor. */
    memset(&r, 0, sizeof(r));
    r.id = 99U;
    r.sensor_id = 1U;
    r.quality = 101U;
    CHECK(quil_reading_insert_auto(&db, &r) == QUIL_ERR_CONSTRAINT);
    r.quality = 50U;
    r.sensor_id = 9U;
    CHECK(quil_reading_insert_auto(&db, &r) == QUIL_ERR_CONSTRAINT);
    CHECK(quil_transaction_write(&db, purge_fn, NULL) == QUIL_OK);
    CHECK(quil_sensor_delete_auto(&db, 2U) == QUIL_OK);
    check_after_changes();
}

static void check_reopened(void)
{
    check_after_changes();
}

#elif defined(EXAMPLE_SETTINGS_STORE)

static quil_status_t put_fn(quil_txn_t *txn, void *ctx)
{
    char key[32];
    const uint8_t longest[128] = {7};
    (void)ctx;
    text(key, sizeof(key), "alpha");
    CHECK(quil_query_put_setting(txn, 1U, key, (const uint8_t *)"one", 3U, 1U) == QUIL_OK);
    text(key, sizeof(key), "beta");
    CHECK(quil_query_put_setting(txn, 2U, key, (const uint8_t *)"two", 3U, 1U) == QUIL_OK);
    text(key, sizeof(key), "gamma");
    CHECK(quil_query_put_setting(txn, 3U, key, longest, sizeof(longest), 4U) == QUIL_OK);
    /* The upsert replaces by key: alpha's second revision. */
    text(key, sizeof(key), "alpha");
    CHECK(quil_query_put_setting(txn, 1U, key, (const uint8_t *)"uno", 3U, 2U) == QUIL_OK);
    return QUIL_OK;
}

typedef struct
{
    const char *key;
    uint32_t n;
    quil_setting_row_t row;
} got_setting_t;

static quil_status_t get_fn(quil_txn_t *txn, void *ctx)
{
    got_setting_t *out = (got_setting_t *)ctx;
    static quil_query_get_setting_iter_t it;
    char key[32];
    quil_query_get_setting_row_t row;
    quil_status_t st;
    text(key, sizeof(key), out->key);
    st = quil_query_get_setting_open(txn, key, &it);
    out->n = 0U;
    while (st == QUIL_OK && (st = quil_query_get_setting_next(txn, &it, &row)) == QUIL_OK)
    {
        out->row = row;
        ++out->n;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

/* get_setting of key: its value and revision, or no row (value NULL). */
static void check_setting(const char *key, const char *value, uint32_t len, uint32_t revision)
{
    got_setting_t out;
    memset(&out, 0, sizeof(out));
    out.key = key;
    CHECK(quil_transaction_read(&db, get_fn, &out) == QUIL_OK);
    if (value == NULL)
    {
        CHECK(out.n == 0U);
        return;
    }
    CHECK(out.n == 1U && out.row.value_len == len && memcmp(out.row.value, value, len) == 0 && out.row.revision == revision);
}

static void check_after_changes(void)
{
    const char longest[128] = {7};
    quil_setting_row_t s;
    check_setting("alpha", "uno", 3U, 2U);
    check_setting("beta", NULL, 0U, 0U);
    check_setting("gamma", longest, sizeof(longest), 4U);
    check_setting("delta", "", 0U, 9U);
    CHECK(quil_setting_get_auto(&db, 2U, &s) == QUIL_ERR_NOT_FOUND);
}

static void run(void)
{
    quil_setting_row_t s;
    CHECK(quil_transaction_write(&db, put_fn, NULL) == QUIL_OK);
    check_setting("alpha", "uno", 3U, 2U);
    check_setting("beta", "two", 3U, 1U);
    /* Another id with a taken key breaks the key's UNIQUE. */
    memset(&s, 0, sizeof(s));
    s.id = 4U;
    text(s.key, sizeof(s.key), "beta");
    CHECK(quil_setting_insert_auto(&db, &s) == QUIL_ERR_DUPLICATE);
    /* An empty value is a value. */
    text(s.key, sizeof(s.key), "delta");
    s.revision = 9U;
    CHECK(quil_setting_insert_auto(&db, &s) == QUIL_OK);
    CHECK(quil_setting_delete_auto(&db, 2U) == QUIL_OK);
    CHECK(quil_setting_delete_auto(&db, 2U) == QUIL_ERR_NOT_FOUND);
    check_after_changes();
}

static void check_reopened(void)
{
    check_after_changes();
}

#else
#error "define the example the program runs"
#endif

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "help") == 0)
    {
        printf("usage: example_checks\n");
        return 0;
    }
    format_device();
    run();
    reopen();
    check_reopened();
    /* Nothing was lost or cut short on the way. */
    CHECK(reports == 0U);
    flash_sim_destroy(sim);
    return check_report();
}
