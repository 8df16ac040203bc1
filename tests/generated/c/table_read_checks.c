/* The row get and the table scans on the whole runtime over the flash
 * simulator: rows placed with the tree insert, with keys and values as the
 * table code stores them, in write transactions on a formatted device, read
 * back in read transactions. Compiled in one translation unit with the
 * runtime and the table code, so the checks reach the cache as well. */
#include "quil_runtime.c"
#include "quil_tables.c"

#include "generated/c/tree_blocks.h"

#define PLAIN_SLOT 0U  /* Readings: int32 keys, rows stored whole */
#define PACKED_SLOT 1U /* SensorNotes: int16 keys, packed rows */
#define WIDE_SLOT 2U   /* Counters: uint64 keys */
#define BATCH 600U

/* Keys of case rows: i-th row of n, centred on 0 so negatives come first. */
static int32_t key_of(uint32_t i, uint32_t n)
{
    return (int32_t)i - (int32_t)(n / 2U);
}

static quil_readings_row_t reading(int32_t id)
{
    quil_readings_row_t row;
    memset(&row, 0, sizeof(row));
    row.id = id;
    row.level = (uint16_t)(id * 7);
    memset(row.label, 'a' + (int)((uint32_t)id % 26U), sizeof(row.label));
    row.note = (int64_t)id * 1000003;
    return row;
}

static quil_sensor_notes_row_t note(int16_t seq)
{
    quil_sensor_notes_row_t row;
    memset(&row, 0, sizeof(row));
    row.seq = seq;
    row.body_len = (uint64_t)((uint16_t)seq % 41U);
    memset(row.body, 0x30 + ((uint16_t)seq % 50U), (size_t)row.body_len);
    row.code = (uint8_t)seq;
    return row;
}

static quil_counters_row_t counter(uint64_t id)
{
    quil_counters_row_t row;
    memset(&row, 0, sizeof(row));
    row.id = id;
    row.hits = (uint32_t)(id ^ 0x5A5AU);
    return row;
}

/* One stored value: the key and the bytes as the table code writes them. */
typedef struct
{
    uint32_t slot;
    uint8_t key[8];
    uint32_t key_len;
    uint8_t value[sizeof(quil_readings_row_t) + sizeof(quil_sensor_notes_row_t)];
    uint32_t val_len;
} stored_t;

static stored_t stored_of(uint32_t slot, const void *key, uint32_t key_len, const void *value, uint32_t val_len)
{
    stored_t s;
    memset(&s, 0, sizeof(s));
    s.slot = slot;
    memcpy(s.key, key, key_len);
    s.key_len = key_len;
    memcpy(s.value, value, val_len);
    s.val_len = val_len;
    return s;
}

static stored_t plain_value(int32_t id)
{
    const int32_t enc = QUIL_KEY_ENC_I32(id);
    const quil_readings_row_t row = reading(id);
    return stored_of(PLAIN_SLOT, &enc, sizeof(enc), &row, sizeof(row));
}

static stored_t packed_value(int16_t seq)
{
    const int16_t enc = QUIL_KEY_ENC_I16(seq);
    const quil_sensor_notes_row_t row = note(seq);
    uint8_t packed[sizeof(quil_sensor_notes_row_t)];
    return stored_of(PACKED_SLOT, &enc, sizeof(enc), packed, quil_sensor_notes_pack_row_(&row, packed));
}

static stored_t wide_value(uint64_t id)
{
    const uint64_t enc = QUIL_KEY_ENC_U64(id);
    const quil_counters_row_t row = counter(id);
    return stored_of(WIDE_SLOT, &enc, sizeof(enc), &row, sizeof(row));
}

typedef struct
{
    const stored_t *rows;
    uint32_t count;
} put_t;

static quil_status_t put_fn(quil_txn_t *txn, void *ctx)
{
    const put_t *p = (const put_t *)ctx;
    uint32_t i;
    for (i = 0U; i < p->count; ++i)
    {
        const stored_t *s = &p->rows[i];
        uint16_t owner_id = 0U;
        uint8_t rc = 0U;
        quil_block_ref_t *root = (quil_block_ref_t *)quil_sb_root_slot_(&txn->db->superblock, s->slot, &owner_id, &rc);
        quil_status_t st = quil_betree_insert_msg(txn, root, (uint8_t)QUIL_MSG_INSERT, s->key, s->key_len, s->value, s->val_len, root, rc, owner_id);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Writes the values in transactions of BATCH rows. */
static void put_all(const stored_t *rows, uint32_t count)
{
    uint32_t done;
    for (done = 0U; done < count; done += BATCH)
    {
        put_t p;
        quil_status_t st;
        p.rows = rows + done;
        p.count = count - done < BATCH ? count - done : BATCH;
        st = quil_transaction_write(&db, put_fn, &p);
        if (st != QUIL_OK)
        {
            printf("FAIL write of rows %u..: %d\n", (unsigned)done, (int)st);
            failures++;
        }
    }
}

static stored_t values[4096];
static uint32_t order[4096];
static uint64_t rng = 88172645463325252ULL;

static uint32_t next_random(void)
{
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return (uint32_t)rng;
}

static void shuffle(uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        order[i] = i;
    }
    for (i = n; i > 1U; --i)
    {
        uint32_t j = next_random() % i;
        uint32_t t = order[i - 1U];
        order[i - 1U] = order[j];
        order[j] = t;
    }
}

/* The reads of one case: n plain rows and other_count(n) rows of the other
   tables, signed keys i - n/2 (negatives first), unsigned keys spread over
   the whole range (top bit set for the upper half); every row by get, both
   scan directions in key order, and the keys just outside absent. */
typedef struct
{
    uint32_t n;
    quil_status_t result;
} reads_t;

static uint64_t wide_key(uint32_t i)
{
    return ((uint64_t)i << 52) | i;
}

/* The deep tree is the plain table's; the other tables stop at the
   counts around a batch of keys. */
static uint32_t other_count(uint32_t n)
{
    return n < 257U ? n : 257U;
}

static quil_status_t reads_fn(quil_txn_t *txn, void *ctx)
{
    reads_t *r = (reads_t *)ctx;
    const uint32_t n = r->n;
    const uint32_t m = other_count(n);
    uint32_t i;
    int desc;
    for (i = 0U; i < n; ++i)
    {
        quil_readings_row_t plain;
        quil_readings_row_t want = reading(key_of(i, n));
        CHECK(quil_readings_get(txn, key_of(i, n), &plain) == QUIL_OK && memcmp(&plain, &want, sizeof(want)) == 0);
    }
    for (i = 0U; i < m; ++i)
    {
        quil_counters_row_t wide;
        quil_counters_row_t want_wide = counter(wide_key(i));
        quil_sensor_notes_row_t packed;
        quil_sensor_notes_row_t want_packed = note((int16_t)key_of(i, m));
        CHECK(quil_counters_get(txn, wide_key(i), &wide) == QUIL_OK && memcmp(&wide, &want_wide, sizeof(want_wide)) == 0);
        CHECK(quil_sensor_notes_get(txn, (int16_t)key_of(i, m), &packed) == QUIL_OK && memcmp(&packed, &want_packed, sizeof(want_packed)) == 0);
    }
    {
        quil_readings_row_t plain;
        quil_sensor_notes_row_t packed;
        quil_counters_row_t wide;
        CHECK(quil_readings_get(txn, key_of(n, n), &plain) == QUIL_ERR_NOT_FOUND);
        CHECK(quil_readings_get(txn, key_of(0U, n) - 1, &plain) == QUIL_ERR_NOT_FOUND);
        CHECK(quil_sensor_notes_get(txn, (int16_t)key_of(m, m), &packed) == QUIL_ERR_NOT_FOUND);
        CHECK(quil_counters_get(txn, wide_key(m), &wide) == QUIL_ERR_NOT_FOUND);
    }
    for (desc = 0; desc <= 1; ++desc)
    {
        quil_readings_iter_t it;
        quil_sensor_notes_iter_t pit;
        quil_counters_iter_t wit;
        quil_readings_row_t plain;
        quil_sensor_notes_row_t packed;
        quil_counters_row_t wide;
        quil_status_t st;
        uint32_t seen = 0U;
        CHECK((desc ? quil_readings_scan_desc_open(txn, &it) : quil_readings_scan_open(txn, &it)) == QUIL_OK);
        while ((st = quil_readings_scan_next(txn, &it, &plain)) == QUIL_OK)
        {
            quil_readings_row_t want = reading(key_of(desc ? n - 1U - seen : seen, n));
            CHECK(seen < n && memcmp(&plain, &want, sizeof(want)) == 0);
            ++seen;
        }
        CHECK(st == QUIL_DONE && seen == n);
        seen = 0U;
        CHECK((desc ? quil_sensor_notes_scan_desc_open(txn, &pit) : quil_sensor_notes_scan_open(txn, &pit)) == QUIL_OK);
        while ((st = quil_sensor_notes_scan_next(txn, &pit, &packed)) == QUIL_OK)
        {
            quil_sensor_notes_row_t want = note((int16_t)key_of(desc ? m - 1U - seen : seen, m));
            CHECK(seen < m && memcmp(&packed, &want, sizeof(want)) == 0);
            ++seen;
        }
        CHECK(st == QUIL_DONE && seen == m);
        seen = 0U;
        CHECK((desc ? quil_counters_scan_desc_open(txn, &wit) : quil_counters_scan_open(txn, &wit)) == QUIL_OK);
        while ((st = quil_counters_scan_next(txn, &wit, &wide)) == QUIL_OK)
        {
            quil_counters_row_t want = counter(wide_key(desc ? m - 1U - seen : seen));
            CHECK(seen < m && memcmp(&wide, &want, sizeof(want)) == 0);
            ++seen;
        }
        CHECK(st == QUIL_DONE && seen == m);
    }
    return r->result;
}

/* Row counts around a scan's batch of 256 keys, and 2000 rows of 70-odd
   bytes: with sixteen children a node and a few dozen rows a 4 KiB leaf,
   a tree of depth three. */
static void fresh_database(void);

static void check_counts(void)
{
    const uint32_t counts[] = {0U, 1U, 255U, 256U, 257U, 2000U};
    size_t c;
    for (c = 0U; c < sizeof(counts) / sizeof(counts[0]); ++c)
    {
        const uint32_t n = counts[c];
        uint32_t i;
        reads_t r;
        fresh_database();
        shuffle(n);
        for (i = 0U; i < n; ++i)
        {
            values[i] = plain_value(key_of(order[i], n));
        }
        put_all(values, n);
        shuffle(other_count(n));
        for (i = 0U; i < other_count(n); ++i)
        {
            values[i] = packed_value((int16_t)key_of(order[i], other_count(n)));
        }
        put_all(values, other_count(n));
        for (i = 0U; i < other_count(n); ++i)
        {
            values[i] = wide_value(wide_key(order[i]));
        }
        put_all(values, other_count(n));
        r.n = n;
        r.result = QUIL_OK;
        if (quil_transaction_read(&db, reads_fn, &r) != QUIL_OK || reports != 0U)
        {
            printf("FAIL counts: %u rows, %u reports\n", (unsigned)n, (unsigned)reports);
            failures++;
        }
    }
}


/* A short row beside a newer, longer row of another key in one leaf, and
   damaged rows: each reads as absent with one report, and scans skip it. */
static quil_status_t damage_fn(quil_txn_t *txn, void *ctx)
{
    quil_readings_row_t plain;
    quil_sensor_notes_row_t packed;
    quil_readings_iter_t it;
    quil_sensor_notes_iter_t pit;
    quil_readings_row_t want = reading(1);
    const uint32_t short_len = (uint32_t)offsetof(quil_readings_row_t, label);
    (void)ctx;
    memset((uint8_t *)&want + short_len, 0, sizeof(want) - short_len);
    CHECK(quil_readings_get(txn, 1, &plain) == QUIL_OK && memcmp(&plain, &want, sizeof(want)) == 0);
    CHECK(reports == 0U);
    CHECK(quil_readings_get(txn, 3, &plain) == QUIL_ERR_NOT_FOUND && reports == 1U);
    CHECK(quil_readings_get(txn, 4, &plain) == QUIL_ERR_NOT_FOUND && reports == 2U);
    CHECK(quil_sensor_notes_get(txn, -7, &packed) == QUIL_ERR_NOT_FOUND && reports == 3U);
    CHECK(quil_sensor_notes_get(txn, -6, &packed) == QUIL_ERR_NOT_FOUND && reports == 4U);
    CHECK(quil_sensor_notes_get(txn, -5, &packed) == QUIL_OK && packed.seq == -5);
    reports = 0U;
    CHECK(quil_readings_scan_open(txn, &it) == QUIL_OK);
    CHECK(quil_readings_scan_next(txn, &it, &plain) == QUIL_OK && memcmp(&plain, &want, sizeof(want)) == 0);
    want = reading(2);
    CHECK(quil_readings_scan_next(txn, &it, &plain) == QUIL_OK && memcmp(&plain, &want, sizeof(want)) == 0);
    CHECK(quil_readings_scan_next(txn, &it, &plain) == QUIL_DONE && reports == 2U);
    CHECK(quil_sensor_notes_scan_desc_open(txn, &pit) == QUIL_OK);
    CHECK(quil_sensor_notes_scan_next(txn, &pit, &packed) == QUIL_OK && packed.seq == -5);
    CHECK(quil_sensor_notes_scan_next(txn, &pit, &packed) == QUIL_DONE && reports == 4U);
    return QUIL_OK;
}

static void fresh_database(void)
{
    format_database();
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption) == QUIL_OK);
    reports = 0U;
}

static void check_damage(void)
{
    stored_t rows[6];
    const uint64_t over_max = 41U;
    fresh_database();
    rows[0] = plain_value(1);
    rows[0].val_len = (uint32_t)offsetof(quil_readings_row_t, label);
    put_all(rows, 1U);
    rows[0] = plain_value(2);       /* newer and whole, same leaf */
    rows[1] = plain_value(3);
    memcpy(rows[1].value + offsetof(quil_readings_row_t, id), rows[0].value + offsetof(quil_readings_row_t, id), sizeof(int32_t)); /* another key in the row */
    rows[2] = plain_value(4);
    rows[2].val_len = 2U;            /* ends inside its key */
    rows[3] = packed_value(-7);
    memcpy(rows[3].value + 3, &over_max, 8U); /* varbinary length over its maximum */
    rows[4] = packed_value(-6);
    rows[4].val_len -= 1U;           /* cut short */
    rows[5] = packed_value(-5);
    put_all(rows, 6U);
    CHECK(quil_transaction_read(&db, damage_fn, NULL) == QUIL_OK);
}

/* A row read again after its leaf became unreadable ends the scan with the
   failure: QUIL_DONE would tell the caller every row was seen. */
static quil_status_t reread_fn(quil_txn_t *txn, void *ctx)
{
    quil_readings_iter_t it;
    quil_readings_row_t row;
    quil_status_t st;
    uint64_t b;
    uint32_t seen = 0U;
    (void)ctx;
    CHECK(quil_readings_scan_open(txn, &it) == QUIL_OK);
    CHECK(quil_readings_scan_next(txn, &it, &row) == QUIL_OK);
    fail_everything(FLASH_SIM_OP_READ);
    for (b = 0U; b < QUIL_BLOCK_COUNT / QUIL_BLOCKS_PER_LOGICAL; ++b)
    {
        (void)quil_cache_invalidate(&db.rcache, b);
    }
    while ((st = quil_readings_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        ++seen;
    }
    CHECK(st == QUIL_ERR_IO && seen < 99U);
    return QUIL_OK;
}

static void check_reread_failure(void)
{
    uint32_t i;
    fresh_database();
    for (i = 0U; i < 100U; ++i)
    {
        values[i] = plain_value((int32_t)i);
    }
    put_all(values, 100U);
    CHECK(quil_transaction_read(&db, reread_fn, NULL) == QUIL_OK);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (strcmp(group, "counts") == 0)
    {
        check_counts();
    }
    if (strcmp(group, "damage") == 0)
    {
        check_damage();
        check_reread_failure();
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
