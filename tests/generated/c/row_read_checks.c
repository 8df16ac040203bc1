/* The row get and table scans of quil_tables.c (included here) over a
 * scripted tree: the lookup and the raw scan below hand back exactly the
 * bytes and statuses a case sets, with bytes of other rows behind every
 * value as the leaf read leaves them, and the corruption reports are
 * counted. The tree engine's own behaviour is not under test here. */
#include "quil_tables.c"

#include "check.h"

/* Nonzero on purpose: a tail that should have been zeroed, or bytes copied past a value's end,
   would go unnoticed if the filler were zero too. */
#define GARBAGE 0xEEU

/* Scripted point lookup. */
static quil_status_t lookup_status;
static uint8_t lookup_value[512];
/* Handed back whole even when the caller's buffer is smaller. The fake copies up to this many
   bytes from lookup_value, so it must stay within 512 unless the caller's capacity is lower. */
static uint32_t lookup_len;
static uint8_t lookup_key[32];
static uint32_t lookup_key_len;
/* Kept as a pointer, so that a case can check that the getter passed the superblock's own root
   slot and not a root with equal contents. */
static const quil_block_ref_t *lookup_root;
static uint8_t lookup_replicas;
static uint16_t lookup_owner;
/* A hinted lookup counts once, since it goes through the plain one. */
static int lookup_calls;

/* Stands in for the tree engine. The value and length are filled in whatever the status, so a
   getter that reads them before it looks at the status is caught: the damaged overflow chain case
   sets a whole row together with QUIL_ERR_CORRUPT. */
quil_status_t quil_betree_lookup(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                 const void *key, uint32_t key_len, void *out_val,
                                 uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id)
{
    (void)txn;
    lookup_calls++;
    lookup_root = root_ref;
    lookup_replicas = replica_count;
    lookup_owner = owner_id;
    lookup_key_len = key_len;
    /* The copy is cut at 32 bytes but lookup_key_len keeps the full length, so an overlong key
       still fails the length check. */
    memcpy(lookup_key, key, key_len < 32U ? key_len : 32U);
    /* The filler has to go in before the value. With a 10-byte value and a capacity of 100, bytes
       10 to 99 stay 0xEE. */
    memset(out_val, GARBAGE, val_capacity);
    memcpy(out_val, lookup_value, lookup_len < val_capacity ? lookup_len : val_capacity);
    *out_len = lookup_len;
    return lookup_status;
}

/* A read's fetch with a leaf hint takes the same script. */
quil_status_t quil_betree_lookup_hinted_(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                         const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity,
                                         uint32_t *out_len, uint16_t owner_id, quil_leaf_hint_t *hint)
{
    (void)hint;
    /* Every recorded field is set on this path as well, so the checks hold whichever of the two
       lookups the getter calls. */
    return quil_betree_lookup(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, owner_id);
}

/* Scripted raw scan: the entries in order, then scan_end. */
struct entry
{
    uint8_t key[32];
    /* Held apart from the key bytes, so that an entry can claim 3 bytes for a 4-byte key. */
    uint32_t key_len;
    uint8_t value[512];
    /* The length the scan reports. It may exceed the row that was stored, but not the 512 bytes of
       value, because the copy reads up to it. */
    uint32_t val_len;
};
/* Room for eight entries between two resets; the longest script here adds five. */
static struct entry entries[8];
static int entry_count;
/* One position for all iterators, so only one scripted scan can run at a time. */
static int entry_next;
/* Given again on every call after the last entry, not just once. */
static quil_status_t scan_end;
static uint16_t opened_offset;
static uint16_t opened_owner;
static uint8_t opened_replicas;
static int opened_desc;
/* Counts opens and steps together, so a single zero shows that a refused call did neither. */
static int scan_calls;

/* Both directions share this. The direction is only recorded: a descending scan still gets the
   entries in the order they were added. */
static quil_status_t open_scan(const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t root_sb_offset,
                               uint16_t owner_id, quil_raw_iter_t *iter, int desc)
{
    scan_calls++;
    memset(iter, 0, sizeof(*iter));
    /* The root's first replica, the same block id the scan checks expect a corruption report to
       name. */
    iter->_root = root_ref->replicas[0];
    opened_offset = root_sb_offset;
    opened_owner = owner_id;
    opened_replicas = replica_count;
    opened_desc = desc;
    /* reset leaves this position alone, so it is the open that starts a script from its first
       entry. */
    entry_next = 0;
    return QUIL_OK;
}

quil_status_t quil_raw_scan_open(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                 uint16_t root_sb_offset, uint16_t owner_id, quil_raw_iter_t *iter)
{
    (void)txn;
    return open_scan(root_ref, replica_count, root_sb_offset, owner_id, iter, 0);
}

quil_status_t quil_raw_scan_open_desc(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count,
                                      uint16_t root_sb_offset, uint16_t owner_id, quil_raw_iter_t *iter)
{
    (void)txn;
    return open_scan(root_ref, replica_count, root_sb_offset, owner_id, iter, 1);
}

/* Gives one entry a call and advances. Skipping damaged entries is left to the table scan above
   it, which calls again until it has a good row or a status other than QUIL_OK. */
quil_status_t quil_raw_scan_next(quil_txn_t *txn, quil_raw_iter_t *iter, void *out_key, uint32_t key_cap,
                                 uint32_t *out_key_len, void *out_val, uint32_t val_cap,
                                 uint32_t *out_val_len)
{
    const struct entry *e;
    (void)txn;
    (void)iter;
    scan_calls++;
    if (entry_next >= entry_count)
    {
        /* The output buffers and lengths stay untouched here, so the caller has to act on the
           status alone. */
        return scan_end;
    }
    e = &entries[entry_next++];
    memcpy(out_key, e->key, e->key_len < key_cap ? e->key_len : key_cap);
    *out_key_len = e->key_len;
    memset(out_val, GARBAGE, val_cap);
    memcpy(out_val, e->value, e->val_len < val_cap ? e->val_len : val_cap);
    *out_val_len = e->val_len;
    return QUIL_OK;
}

static int reports;
static quil_table_id_t report_table;
static uint64_t report_block;

/* Takes the place of the runtime's report. Only the last table and block are kept, so where a scan
   makes three reports the checks see the count of all three but the place of the last. */
void quil_corruption_report_(quil_db_t *db, quil_corruption_event_t event, quil_table_id_t table_id,
                             uint64_t block_id, uint8_t replica_idx)
{
    (void)db;
    CHECK(event == QUIL_CORRUPTION_DATA_LOSS && replica_idx == 0U);
    reports++;
    report_table = table_id;
    report_block = block_id;
}

static quil_db_t db;
static quil_superblock_t sb;
/* Shared by all the checks. It counts as usable only once main has set db.init_magic. */
static quil_txn_t txn = {&db, &sb, 0U};

/* Runs before each scripted case. The lookup's status, value and length are not cleared, so a case
   that reaches the lookup must set them itself. */
static void reset(void)
{
    lookup_calls = 0;
    scan_calls = 0;
    reports = 0;
    entry_count = 0;
    scan_end = QUIL_DONE;
    report_table = QUIL_TABLE_NONE;
    report_block = 0U;
}

static quil_customers_row_t customer(uint32_t id)
{
    quil_customers_row_t row;
    /* Clears padding and the rest of the name too, because check_plain_get compares whole
       structures with memcmp. */
    memset(&row, 0, sizeof(row));
    row.id = id;
    memcpy(row.name, "alice", 5);
    /* Nonzero, so that a row cut before its flags can be told from a whole one: 9 must turn into
       0. */
    row.flags = 9U;
    return row;
}

/* Plain rows: the stored row structure, whole or not. */
static void check_plain_get(void)
{
    const uint32_t whole = (uint32_t)sizeof(quil_customers_row_t);
    /* A row cut here still has its id and name and loses everything from flags on. */
    const uint32_t before_flags = (uint32_t)offsetof(quil_customers_row_t, flags);
    /* The key asked for is 5 in every case. A failed lookup's status comes back as it is, with no
       report. A stored row that cannot be shown to hold key 5 becomes not found with one report: 3
       bytes end inside the 4-byte id, and id 6 belongs to another row. */
    const struct
    {
        const char *name;
        quil_status_t lookup;
        uint32_t stored_len;
        uint32_t stored_id;
        quil_status_t expect;
        int reports;
    } cases[] = {
        {"whole row", QUIL_OK, whole, 5U, QUIL_OK, 0},
        {"short row gets a zeroed tail", QUIL_OK, before_flags, 5U, QUIL_OK, 0},
        {"longer stored row is cut", QUIL_OK, whole + 8U, 5U, QUIL_OK, 0},
        {"row ends inside its key", QUIL_OK, 3U, 5U, QUIL_ERR_NOT_FOUND, 1},
        {"row of another key", QUIL_OK, whole, 6U, QUIL_ERR_NOT_FOUND, 1},
        {"absent key", QUIL_ERR_NOT_FOUND, 0U, 5U, QUIL_ERR_NOT_FOUND, 0},
        {"busy cache", QUIL_ERR_BUSY, 0U, 5U, QUIL_ERR_BUSY, 0},
        {"damaged overflow chain", QUIL_ERR_CORRUPT, whole, 5U, QUIL_ERR_CORRUPT, 0},
    };
    size_t i;
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_customers_row_t stored = customer(cases[i].stored_id);
        quil_customers_row_t out;
        const uint32_t encoded = QUIL_KEY_ENC_U32(5U);
        quil_status_t st;
        reset();
        /* Filler behind the row gives the stored value that is 8 bytes too long something nonzero
           in its excess. */
        memset(lookup_value, GARBAGE, sizeof(lookup_value));
        memcpy(lookup_value, &stored, sizeof(stored));
        lookup_status = cases[i].lookup;
        lookup_len = cases[i].stored_len;
        st = quil_customers_get(&txn, 5U, &out);
        if (st != cases[i].expect || reports != cases[i].reports)
        {
            printf("FAIL get: %s: status %d, %d reports\n", cases[i].name, (int)st, reports);
            failures++;
        }
        /* Holds for the failing cases too, since each of them gets as far as the lookup. */
        CHECK(lookup_key_len == 4U && memcmp(lookup_key, &encoded, 4) == 0);
        CHECK(lookup_root == &sb.table_roots[0] && lookup_owner == QUIL_OWNER_TABLE_CUSTOMERS &&
              lookup_replicas == QUIL_TABLE_CUSTOMERS_REPLICAS);
        CHECK(reports == 0 || (report_table == 0U && report_block == 100U));
        if (st == QUIL_OK)
        {
            quil_customers_row_t expected = customer(5U);
            if (cases[i].stored_len < whole)
            {
                /* Builds the row a reader should see: the bytes that were stored, then zeros up to
                   the structure's size. */
                memset((uint8_t *)&expected + cases[i].stored_len, 0, whole - cases[i].stored_len);
            }
            CHECK(memcmp(&out, &expected, sizeof(out)) == 0);
        }
    }
}

/* Packs a row and returns its packed length. The blob is filled to its full size whatever blob_len
   says, so bytes handed over past the length would show as 0x42. */
static uint32_t sensor_value(int16_t seq, uint64_t blob_len, uint8_t *buf)
{
    quil_sensor_log_row_t row;
    memset(&row, 0, sizeof(row));
    row.seq = seq;
    row.blob_len = blob_len;
    memset(row.blob, 0x42, sizeof(row.blob));
    row.tail_len = 2U;
    memcpy(row.tail, "ok", 2);
    return quil_sensor_log_pack_row_(&row, buf);
}

/* Packed rows: refused when they do not unpack whole, when the stored value
 * is longer than any packed row, or when they carry another key. */
static void check_packed_get(void)
{
    uint8_t packed[sizeof(quil_sensor_log_row_t)];
    const uint32_t len = sensor_value(-2, 5U, packed);
    /* One above the maximum: check_packed_scan accepts a length of 16 and expects 17 to be
       refused. */
    const uint64_t over_max = 17U;
    const struct
    {
        const char *name;
        int16_t stored_seq;
        /* A selector, not a length: 0 is the whole packed row, 1 is one byte less, 2 is one byte
           more than the row structure. */
        uint32_t stored_len;
        int blob_len_over_max;
        quil_status_t expect;
    } cases[] = {
        {"whole packed row", -2, 0U, 0, QUIL_OK},
        {"cut short", -2, 1U, 0, QUIL_ERR_NOT_FOUND},
        {"varbinary length over its maximum", -2, 0U, 1, QUIL_ERR_NOT_FOUND},
        {"longer than any packed row", -2, 2U, 0, QUIL_ERR_NOT_FOUND},
        {"row of another key", 7, 0U, 0, QUIL_ERR_NOT_FOUND},
    };
    size_t i;
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_sensor_log_row_t out;
        const int16_t encoded = QUIL_KEY_ENC_I16(-2);
        quil_status_t st;
        reset();
        memset(lookup_value, 0, sizeof(lookup_value));
        sensor_value(cases[i].stored_seq, 5U, lookup_value);
        if (cases[i].blob_len_over_max)
        {
            /* Overwrites the 8-byte blob length, which follows the 2 bytes of seq. It is done
               after packing, as the pack would have cut 17 down. */
            memcpy(lookup_value + 2, &over_max, 8);
        }
        lookup_status = QUIL_OK;
        lookup_len = cases[i].stored_len == 1U ? len - 1U
                   : cases[i].stored_len == 2U ? (uint32_t)sizeof(quil_sensor_log_row_t) + 1U
                                               : len;
        st = quil_sensor_log_get(&txn, -2, &out);
        /* Every refusal here is damage found by the getter itself, so each one must come with
           exactly one report. */
        if (st != cases[i].expect || reports != (st == QUIL_OK ? 0 : 1))
        {
            printf("FAIL packed get: %s: status %d, %d reports\n", cases[i].name, (int)st, reports);
            failures++;
        }
        CHECK(lookup_key_len == 2U && memcmp(lookup_key, &encoded, 2) == 0);
        CHECK(reports == 0 || (report_table == 2U && report_block == 102U));
        /* The blob was stored with length 5: byte 4 is its last, and byte 5 must read as 0 and not
           as the 0x42 it had before packing. */
        CHECK(st != QUIL_OK || (out.seq == -2 && out.blob_len == 5U && out.blob[4] == 0x42 &&
                                out.blob[5] == 0 && out.tail_len == 2U));
    }
}

/* Every entry point refuses an unusable handle before it reads the tree. */
static void check_handles(void)
{
    quil_customers_row_t row;
    quil_customers_iter_t iter;
    quil_txn_t no_db = {NULL, &sb, 0U};
    quil_txn_t no_sb = {&db, NULL, 0U};
    reset();
    CHECK(quil_customers_get(NULL, 1U, &row) == QUIL_ERR_PARAM);
    CHECK(quil_customers_get(&txn, 1U, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_customers_get(&no_db, 1U, &row) == QUIL_ERR_PARAM);
    CHECK(quil_customers_get(&no_sb, 1U, &row) == QUIL_ERR_PARAM);
    CHECK(quil_customers_scan_open(&no_db, &iter) == QUIL_ERR_PARAM);
    CHECK(quil_customers_scan_desc_open(&txn, NULL) == QUIL_ERR_PARAM);
    /* No open has succeeded, so iter holds nothing usable and the step must refuse before it looks
       inside. */
    CHECK(quil_customers_scan_next(&txn, &iter, NULL) == QUIL_ERR_PARAM);
    /* Makes the shared handle look uninitialised while its pointers stay valid, so only the magic
       can cause these refusals. */
    db.init_magic = 0U;
    CHECK(quil_customers_get(&txn, 1U, &row) == QUIL_ERR_PARAM);
    CHECK(quil_customers_scan_open(&txn, &iter) == QUIL_ERR_PARAM);
    CHECK(quil_customers_scan_next(&txn, &iter, &row) == QUIL_ERR_PARAM);
    /* The scan checks that run after this use the same handle and would all be refused without it. */
    db.init_magic = QUIL_INIT_MAGIC;
    CHECK(lookup_calls == 0 && scan_calls == 0);
}

/* The tree key, the id inside the row and both lengths are set separately, so that an entry can
   disagree with itself in just one way. */
static void add_customer_entry(uint32_t key, uint32_t key_len, uint32_t row_id, uint32_t val_len)
{
    struct entry *e = &entries[entry_count++];
    const uint32_t encoded = QUIL_KEY_ENC_U32(key);
    quil_customers_row_t row = customer(row_id);
    memset(e, 0, sizeof(*e));
    memcpy(e->key, &encoded, 4);
    e->key_len = key_len;
    memcpy(e->value, &row, sizeof(row));
    e->val_len = val_len;
}

/* Damaged rows are reported once each and skipped; the rows around them
 * come back whole, a short one with a zeroed tail. */
static void check_plain_scan(void)
{
    const uint32_t whole = (uint32_t)sizeof(quil_customers_row_t);
    const uint32_t before_flags = (uint32_t)offsetof(quil_customers_row_t, flags);
    quil_customers_iter_t iter;
    quil_customers_row_t row;
    reset();
    add_customer_entry(1U, 4U, 1U, whole);
    add_customer_entry(2U, 4U, 3U, whole);        /* another key in the row */
    add_customer_entry(4U, 4U, 4U, 2U);           /* ends inside its key */
    add_customer_entry(5U, 3U, 5U, whole);        /* a key of another length */
    add_customer_entry(7U, 4U, 7U, before_flags); /* short but whole up to its key */
    CHECK(quil_customers_scan_desc_open(&txn, &iter) == QUIL_OK && opened_desc == 1);
    /* Table 0 has the first root, so its offset is the start of table_roots. */
    CHECK(opened_offset == offsetof(quil_superblock_t, table_roots) && opened_owner == QUIL_OWNER_TABLE_CUSTOMERS &&
          opened_replicas == QUIL_TABLE_CUSTOMERS_REPLICAS);
    CHECK(quil_customers_scan_next(&txn, &iter, &row) == QUIL_OK && row.id == 1U && row.flags == 9U);
    /* This one call passes over keys 2, 4 and 5, reporting each, before it returns 7. The missing
       flags read as 0. */
    CHECK(quil_customers_scan_next(&txn, &iter, &row) == QUIL_OK && row.id == 7U && row.flags == 0U);
    CHECK(reports == 3 && report_table == 0U && report_block == 100U);
    CHECK(quil_customers_scan_next(&txn, &iter, &row) == QUIL_DONE);

    /* A failed read ends the scan with its error: QUIL_DONE would claim
     * that every row was seen. */
    reset();
    add_customer_entry(1U, 4U, 1U, whole);
    scan_end = QUIL_ERR_IO;
    CHECK(quil_customers_scan_open(&txn, &iter) == QUIL_OK && opened_desc == 0);
    CHECK(quil_customers_scan_next(&txn, &iter, &row) == QUIL_OK);
    CHECK(quil_customers_scan_next(&txn, &iter, &row) == QUIL_ERR_IO);
}

/* extra_len raises only the reported length; the bytes it adds are the zeros left by the clear.
   Packed length plus extra_len has to fit the 512 bytes of value. */
static void add_sensor_entry(int16_t key, int16_t row_seq, uint64_t blob_len, uint32_t extra_len)
{
    struct entry *e = &entries[entry_count++];
    const int16_t encoded = QUIL_KEY_ENC_I16(key);
    memset(e, 0, sizeof(*e));
    memcpy(e->key, &encoded, 2);
    e->key_len = 2U;
    e->val_len = sensor_value(row_seq, blob_len, e->value) + extra_len;
    /* The pack cuts a length to the maximum; a damaged value need not. */
    memcpy(e->value + 2, &blob_len, 8);
}

static void check_packed_scan(void)
{
    quil_sensor_log_iter_t iter;
    quil_sensor_log_row_t row;
    reset();
    add_sensor_entry(-5, -5, 16U, 0U);
    add_sensor_entry(-4, -4, 17U, 0U);  /* varbinary length over its maximum */
    add_sensor_entry(-3, -3, 1U, (uint32_t)sizeof(quil_sensor_log_row_t)); /* longer than any row */
    add_sensor_entry(-2, 9, 1U, 0U);    /* another key in the row */
    add_sensor_entry(3, 3, 0U, 0U);
    CHECK(quil_sensor_log_scan_open(&txn, &iter) == QUIL_OK);
    /* Table 2's root lies two references past the start of table_roots. */
    CHECK(opened_offset == offsetof(quil_superblock_t, table_roots) + 2U * sizeof(quil_block_ref_t));
    CHECK(quil_sensor_log_scan_next(&txn, &iter, &row) == QUIL_OK && row.seq == -5 && row.blob_len == 16U);
    /* Keys -4, -3 and -2 are skipped within this call, which makes the three reports. An empty
       blob is a valid row. */
    CHECK(quil_sensor_log_scan_next(&txn, &iter, &row) == QUIL_OK && row.seq == 3 && row.blob_len == 0U);
    CHECK(reports == 3 && report_table == 2U && report_block == 102U);
    CHECK(quil_sensor_log_scan_next(&txn, &iter, &row) == QUIL_DONE);
}

int main(void)
{
    db.init_magic = QUIL_INIT_MAGIC;
    /* A different block id for each table, so that a report naming another table's root does not
       pass. */
    sb.table_roots[0].replicas[0] = 100U;
    sb.table_roots[1].replicas[0] = 101U;
    sb.table_roots[2].replicas[0] = 102U;
    check_plain_get();
    check_packed_get();
    check_handles();
    check_plain_scan();
    check_packed_scan();
    return check_report();
}
