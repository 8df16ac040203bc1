/* Checks of the raw, prefix and range scans on the RAM flash simulator, over
 * hand-built trees: damage of every kind ends a scan with a report and an
 * error, never as a normal end; a root wider than the fanout figure scans
 * completely; the bounds of the filters; refused arguments. Compiled in one
 * translation unit with the emitted runtime text.
 * Usage: scan_checks [model|damage|filters|wide|seek|written|threads]; without a
 * group model, damage and filters run. */
#include <pthread.h>
#include <stdlib.h>

#include "generated/c/tree_blocks.h"

#define SEQ 20U
#define MAX_KEYS 6200U

static quil_superblock_t snapshot;

/* A reader's transaction on a published copy of commit SEQ. */
static quil_txn_t reader_txn(void)
{
    quil_txn_t txn;
    snapshot = db.superblock;
    snapshot.commit_seq = SEQ;
    txn.db = &db;
    txn.sb = &snapshot;
    txn.serial = 0U;
    return txn;
}

static void fresh_database(void)
{
    fresh_device();
    writer_on();
    db.init_magic = QUIL_INIT_MAGIC;
    db.superblock.commit_seq = SEQ;
    db.seq_high_water = SEQ;
}

/* Stamps every block of a tree built with records of seq. */
static void commit_tree(const quil_block_ref_t *root, uint8_t rc, uint64_t seq)
{
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, root, rc, owner_of(rc), seq) == QUIL_OK);
}

/* n leaves of one key each (10 i + 1), every block committed. */
static quil_block_ref_t committed_tree(uint8_t rc, uint32_t n, uint32_t fanout, quil_block_ref_t *leaves)
{
    quil_block_ref_t root = build_tree(rc, n, fanout, SEQ, leaves);
    commit_tree(&root, rc, SEQ);
    return root;
}

static uint32_t key_value(const uint8_t *k)
{
    return ((uint32_t)k[0] << 24) | ((uint32_t)k[1] << 16) | ((uint32_t)k[2] << 8) | (uint32_t)k[3];
}

typedef struct
{
    uint32_t keys[MAX_KEYS];
    uint32_t values[MAX_KEYS];
    uint32_t count;
    uint32_t errors;
    quil_status_t first_error;
    quil_status_t end;
} scan_run_t;

/* Calls next until the scan ends, going on behind a key that gave an error
   as a caller may; at most limit keys. */
static void run_raw_some(quil_txn_t *txn, quil_raw_iter_t *iter, scan_run_t *run, uint32_t limit)
{
    uint32_t calls;
    for (calls = 0U; calls < 2U * MAX_KEYS && run->count < limit; ++calls)
    {
        uint8_t key[4];
        uint8_t value[4];
        uint32_t key_len = 0U;
        uint32_t value_len = 0U;
        quil_status_t st = quil_raw_scan_next(txn, iter, key, sizeof(key), &key_len, value, sizeof(value), &value_len);
        if (st == QUIL_OK)
        {
            if (key_len != 4U || value_len != 4U || run->count >= MAX_KEYS)
            {
                ++run->errors;
                continue;
            }
            run->keys[run->count] = key_value(key);
            run->values[run->count] = key_value(value);
            ++run->count;
            continue;
        }
        if (st == QUIL_DONE)
        {
            run->end = QUIL_DONE;
            return;
        }
        if (run->errors++ == 0U)
        {
            run->first_error = st;
        }
        if (iter->_done)
        {
            run->end = st;
            return;
        }
    }
    if (run->count < limit)
    {
        run->end = QUIL_ERR_FULL;
    }
}

static void run_raw(quil_txn_t *txn, quil_raw_iter_t *iter, scan_run_t *run)
{
    memset(run, 0, sizeof(*run));
    run_raw_some(txn, iter, run, MAX_KEYS);
}

/* The keys 10 i + 1 of build_tree, each its own value. */
static bool keys_are(const scan_run_t *run, uint32_t n, bool descending)
{
    uint32_t i;
    if (run->count != n)
    {
        return false;
    }
    for (i = 0U; i < n; ++i)
    {
        const uint32_t key = 10U * (descending ? n - 1U - i : i) + 1U;
        if (run->keys[i] != key || run->values[i] != key)
        {
            return false;
        }
    }
    return true;
}

/* ---- Against a model ------------------------------------------------------ */

#define MODEL_MAX 6000U
#define PER_LEAF 30U

typedef struct
{
    uint32_t value;
    bool present;
} model_row_t;

static model_row_t model[MODEL_MAX];
static uint32_t model_count;

static uint32_t model_key(uint32_t i)
{
    return 7U * i + 3U;
}

/* n keys, PER_LEAF to a leaf, under one or two levels of inner nodes, all
   committed by SEQ. With churn some keys are deleted, deleted and inserted
   again, or replaced, later in their own leaf. */
static quil_block_ref_t model_tree(uint8_t rc, uint32_t n, bool churn, quil_block_ref_t *leaves)
{
    const uint32_t fanout = 50U;
    const uint32_t leaf_count = (n + PER_LEAF - 1U) / PER_LEAF;
    quil_block_ref_t root;
    quil_block_ref_t inner;
    uint32_t l;
    uint32_t i;
    memset(&root, 0, sizeof(root));
    model_count = n;
    for (l = 0U; l < leaf_count; ++l)
    {
        const uint32_t first = l * PER_LEAF;
        const uint32_t end = first + PER_LEAF < n ? first + PER_LEAF : n;
        leaves[l] = new_block(rc, SEQ);
        for (i = first; i < end; ++i)
        {
            (void)put_row(&leaves[l], rc, model_key(i), 2U * model_key(i), SEQ);
            model[i].value = 2U * model_key(i);
            model[i].present = true;
        }
        for (i = first; churn && i < end; ++i)
        {
            if (i % 5U == 1U || i % 5U == 2U)
            {
                (void)put_leaf_delete(&leaves[l], rc, model_key(i), SEQ);
                model[i].present = false;
            }
        }
        for (i = first; churn && i < end; ++i)
        {
            if (i % 5U == 2U || i % 5U == 3U)
            {
                (void)put_row(&leaves[l], rc, model_key(i), 3U * model_key(i), SEQ);
                model[i].value = 3U * model_key(i);
                model[i].present = true;
            }
        }
    }
    if (leaf_count == 1U)
    {
        root = leaves[0];
    }
    else if (leaf_count > 1U)
    {
        root = new_block(rc, SEQ);
        inner = root;
        for (l = 0U; l < leaf_count; ++l)
        {
            const uint32_t sep = l == 0U ? 0U : model_key(l * PER_LEAF);
            if (leaf_count > fanout && l % fanout == 0U)
            {
                inner = new_block(rc, SEQ);
                (void)put_pivot(&root, rc, sep, &inner, SEQ);
            }
            (void)put_pivot(&inner, rc, leaf_count > fanout && l % fanout == 0U ? 0U : sep, &leaves[l], SEQ);
        }
    }
    if (n > 0U)
    {
        commit_tree(&root, rc, SEQ);
    }
    return root;
}

/* The scan equals the model's live rows, plus the keys extra[0..extra_count)
   (each model_key(i) + 1 with value 1), in order. */
static bool matches_model(const scan_run_t *run, bool descending, const uint32_t *extra, uint32_t extra_count)
{
    uint32_t expected = 0U;
    uint32_t step;
    for (step = 0U; step < model_count; ++step)
    {
        const uint32_t i = descending ? model_count - 1U - step : step;
        uint32_t e;
        bool extra_here = false;
        for (e = 0U; e < extra_count; ++e)
        {
            extra_here = extra_here || extra[e] == i;
        }
        if (descending && extra_here)
        {
            if (expected >= run->count || run->keys[expected] != model_key(i) + 1U || run->values[expected] != 1U)
            {
                return false;
            }
            ++expected;
        }
        if (model[i].present)
        {
            if (expected >= run->count || run->keys[expected] != model_key(i) || run->values[expected] != model[i].value)
            {
                return false;
            }
            ++expected;
        }
        if (!descending && extra_here)
        {
            if (expected >= run->count || run->keys[expected] != model_key(i) + 1U || run->values[expected] != 1U)
            {
                return false;
            }
            ++expected;
        }
    }
    return expected == run->count && run->end == QUIL_DONE && run->errors == 0U;
}

static void check_against_model(void)
{
    static quil_block_ref_t leaves[MODEL_MAX / PER_LEAF + 1U];
    static scan_run_t run;
    const struct
    {
        uint32_t keys;
        bool churn;
    } trees[] = {{0U, false}, {1U, false}, {255U, false}, {256U, false}, {257U, false}, {MODEL_MAX, true}};
    uint32_t t;
    for (t = 0U; t < sizeof(trees) / sizeof(trees[0]); ++t)
    {
        quil_block_ref_t root;
        quil_raw_iter_t iter;
        quil_txn_t txn;
        uint32_t d;
        fresh_database();
        root = model_tree(2U, trees[t].keys, trees[t].churn, leaves);
        txn = reader_txn();
        for (d = 0U; d < 2U; ++d)
        {
            if (d == 0U)
            {
                CHECK(quil_raw_scan_open(&txn, &root, 2U, 0U, owner_of(2U), &iter) == QUIL_OK);
            }
            else
            {
                CHECK(quil_raw_scan_open_desc(&txn, &root, 2U, 0U, owner_of(2U), &iter) == QUIL_OK);
            }
            run_raw(&txn, &iter, &run);
            if (!matches_model(&run, d == 1U, NULL, 0U))
            {
                printf("model: %u keys%s, %s: %u served, end %d, %u errors\n", (unsigned)trees[t].keys, trees[t].churn ? " with churn" : "", d == 0U ? "ascending" : "descending", (unsigned)run.count, (int)run.end, (unsigned)run.errors);
                failures++;
            }
        }
    }
}

/* A scan opened on commit SEQ keeps to it while commit SEQ + 1 adds a key
   to every tenth leaf between two of its refills; a scan of SEQ + 1 sees
   them, and so does the writer before its commit. */
static void check_snapshot_kept(void)
{
    static quil_block_ref_t leaves[MODEL_MAX / PER_LEAF + 1U];
    static scan_run_t run;
    uint32_t extra[MODEL_MAX / PER_LEAF / 10U + 1U];
    uint32_t extra_count = 0U;
    quil_superblock_t later;
    quil_raw_iter_t iter;
    quil_block_ref_t root;
    quil_txn_t txn;
    quil_txn_t writer = { &db, &db.superblock, 0U };
    uint32_t l;
    fresh_database();
    root = model_tree(2U, MODEL_MAX, true, leaves);
    txn = reader_txn();
    CHECK(quil_raw_scan_open(&txn, &root, 2U, 0U, owner_of(2U), &iter) == QUIL_OK);
    memset(&run, 0, sizeof(run));
    run_raw_some(&txn, &iter, &run, 300U);
    db.superblock.commit_seq = SEQ + 1U;
    for (l = 0U; l < MODEL_MAX / PER_LEAF; l += 10U)
    {
        extra[extra_count++] = l * PER_LEAF + 4U;
        (void)put_row(&leaves[l], 2U, model_key(l * PER_LEAF + 4U) + 1U, 1U, SEQ + 1U);
    }
    /* The writer sees its own rows before they have markers. */
    {
        quil_raw_iter_t own;
        static scan_run_t own_run;
        CHECK(quil_raw_scan_open(&writer, &root, 2U, 0U, owner_of(2U), &own) == QUIL_OK);
        run_raw(&writer, &own, &own_run);
        CHECK(matches_model(&own_run, false, extra, extra_count));
    }
    for (l = 0U; l < MODEL_MAX / PER_LEAF; l += 10U)
    {
        put_marker(&leaves[l], 2U, SEQ + 1U);
    }
    run_raw_some(&txn, &iter, &run, MAX_KEYS);
    CHECK(matches_model(&run, false, NULL, 0U));
    later = db.superblock;
    txn.sb = &later;
    txn.serial = 0U;
    CHECK(quil_raw_scan_open_desc(&txn, &root, 2U, 0U, owner_of(2U), &iter) == QUIL_OK);
    run_raw(&txn, &iter, &run);
    CHECK(matches_model(&run, true, extra, extra_count));
}

/* A root whose separators of leaves 1 and 8 (of ten) are written again:
   at SEQ + 1 to a copy of the leaf whose values differ, then at SEQ + 2 back
   to the first leaf. The latest of a separator's pivots that the reader
   sees and that is committed decides, in both directions and on either side
   of a refill's bound (the 256-key batch ends inside the second leaf
   descending and inside the ninth ascending). */
static void check_superseded_pivots(void)
{
    enum { LEAVES = 10U, ROWS = LEAVES * PER_LEAF, COPY = 100000U };
    static scan_run_t run;
    const struct
    {
        bool copy_marked;
        bool back;       /* the pivots of SEQ + 2 back to the first leaves */
        bool back_marked;
        uint64_t reader;
        bool sees_copy;
    } cases[] = {
        {false, false, false, SEQ + 1U, false},
        {true, false, false, SEQ, false},
        {true, false, false, SEQ + 1U, true},
        {true, true, false, SEQ + 2U, true},
        {true, true, true, SEQ + 2U, false},
        {true, true, true, SEQ + 1U, true},
    };
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        quil_block_ref_t leaves[LEAVES];
        quil_block_ref_t copies[LEAVES];
        quil_block_ref_t root;
        quil_txn_t txn;
        uint32_t l;
        uint32_t d;
        fresh_database();
        root = new_block(2U, SEQ);
        for (l = 0U; l < LEAVES; ++l)
        {
            uint32_t i;
            leaves[l] = new_block(2U, SEQ);
            copies[l] = new_block(2U, SEQ);
            for (i = l * PER_LEAF; i < (l + 1U) * PER_LEAF; ++i)
            {
                (void)put_row(&leaves[l], 2U, 10U * i + 1U, i, SEQ);
                (void)put_row(&copies[l], 2U, 10U * i + 1U, COPY + i, SEQ);
            }
            (void)put_pivot(&root, 2U, l == 0U ? 0U : 10U * l * PER_LEAF + 1U, &leaves[l], SEQ);
        }
        commit_tree(&root, 2U, SEQ);
        for (l = 1U; l < LEAVES; l += 7U)
        {
            (void)put_pivot(&root, 2U, 10U * l * PER_LEAF + 1U, &copies[l], SEQ + 1U);
        }
        if (cases[c].copy_marked)
        {
            put_marker(&root, 2U, SEQ + 1U);
        }
        for (l = 1U; cases[c].back && l < LEAVES; l += 7U)
        {
            (void)put_pivot(&root, 2U, 10U * l * PER_LEAF + 1U, &leaves[l], SEQ + 2U);
        }
        if (cases[c].back_marked)
        {
            put_marker(&root, 2U, SEQ + 2U);
        }
        txn = reader_txn();
        snapshot.commit_seq = cases[c].reader;
        for (d = 0U; d < 2U; ++d)
        {
            quil_raw_iter_t iter;
            uint32_t step;
            bool right;
            CHECK((d == 0U ? quil_raw_scan_open(&txn, &root, 2U, 0U, owner_of(2U), &iter) : quil_raw_scan_open_desc(&txn, &root, 2U, 0U, owner_of(2U), &iter)) == QUIL_OK);
            run_raw(&txn, &iter, &run);
            right = run.count == ROWS && run.end == QUIL_DONE && run.errors == 0U;
            for (step = 0U; right && step < ROWS; ++step)
            {
                const uint32_t i = d == 0U ? step : ROWS - 1U - step;
                const uint32_t leaf = i / PER_LEAF;
                const bool copied = cases[c].sees_copy && (leaf == 1U || leaf == 8U);
                right = run.keys[step] == 10U * i + 1U && run.values[step] == (copied ? COPY + i : i);
            }
            if (!right)
            {
                printf("superseded pivots, case %u, %s: %u served, end %d, %u errors\n", (unsigned)c, d == 0U ? "ascending" : "descending", (unsigned)run.count, (int)run.end, (unsigned)run.errors);
            }
            CHECK(right);
        }
    }
}

/* ---- Trees written through the insert ------------------------------------- */

#define WRITTEN_KEYS 2500U
#define LONG_VALUE 3000U

typedef struct
{
    uint16_t length; /* 0: no live row */
    uint8_t version;
} written_row_t;

static written_row_t written[WRITTEN_KEYS];
static written_row_t written_before[WRITTEN_KEYS];
static uint8_t value_buf[LONG_VALUE];

static uint8_t written_byte(uint32_t i, uint8_t version, uint32_t at)
{
    return (uint8_t)(i * 31U + version * 7U + at);
}

/* Scans a tree of the written keys and compares it with a model: every key
   in order, every value whole. */
static bool scan_equals_written(quil_txn_t *txn, quil_raw_iter_t *iter, bool descending, const written_row_t *rows)
{
    uint32_t step;
    for (step = 0U; step < WRITTEN_KEYS; ++step)
    {
        const uint32_t i = descending ? WRITTEN_KEYS - 1U - step : step;
        uint8_t key[4];
        uint32_t key_len = 0U;
        uint32_t value_len = 0U;
        uint32_t at;
        if (rows[i].length == 0U)
        {
            continue;
        }
        if (quil_raw_scan_next(txn, iter, key, sizeof(key), &key_len, value_buf, sizeof(value_buf), &value_len) != QUIL_OK || key_len != 4U || key_value(key) != 3U * i + 1U || value_len != rows[i].length)
        {
            return false;
        }
        for (at = 0U; at < value_len; ++at)
        {
            if (value_buf[at] != written_byte(i, rows[i].version, at))
            {
                return false;
            }
        }
    }
    return quil_raw_scan_next(txn, iter, NULL, 0U, NULL, NULL, 0U, NULL) == QUIL_DONE;
}

/* Twelve commits of 300 writes each over 2500 keys: inserts, deletes,
   replacements, a value now and then long enough for an overflow chain.
   After each commit both scans equal the model. In odd rounds a reader that
   opened on the previous commit and read part of its tree finishes on the
   previous model after the commit, its blocks held back by the release. */
static void check_written_trees(void)
{
    const uint8_t rc = 1U;
    uint32_t round;
    fresh_database();
    memset(written, 0, sizeof(written));
    for (round = 0U; round < 12U; ++round)
    {
        quil_superblock_t before = db.superblock;
        quil_txn_t reader = { &db, &before, 0U };
        quil_txn_t writer = { &db, &db.superblock, 0U };
        quil_raw_iter_t early;
        quil_raw_iter_t iter;
        quil_writer_ctx_t txn;
        uint32_t j;
        bool partial_ok = true;
        memcpy(written_before, written, sizeof(written));
        CHECK(quil_raw_scan_open(&reader, slot_root(rc), rc, 0U, owner_of(rc), &early) == QUIL_OK);
        for (j = 0U; j < 100U && round % 2U == 1U; ++j)
        {
            partial_ok = partial_ok && quil_raw_scan_next(&reader, &early, NULL, 0U, NULL, NULL, 0U, NULL) == QUIL_OK;
        }
        CHECK(partial_ok);
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (j = 0U; j < 300U; ++j)
        {
            const uint32_t i = (round * 1237U + j * 17U) % WRITTEN_KEYS;
            uint8_t key[4];
            quil_status_t st;
            key_bytes(3U * i + 1U, key);
            if (written[i].length != 0U && j % 7U == 0U)
            {
                st = quil_betree_insert_msg(&writer, slot_root(rc), QUIL_MSG_DELETE, key, 4U, NULL, 0U, slot_root(rc), rc, owner_of(rc));
                written[i].length = 0U;
            }
            else
            {
                uint32_t at;
                ++written[i].version;
                written[i].length = (uint16_t)(j % 97U == 0U ? LONG_VALUE : 8U + j % 5U);
                for (at = 0U; at < written[i].length; ++at)
                {
                    value_buf[at] = written_byte(i, written[i].version, at);
                }
                st = quil_betree_insert_msg(&writer, slot_root(rc), QUIL_MSG_INSERT, key, 4U, value_buf, written[i].length, slot_root(rc), rc, owner_of(rc));
            }
            if (st != QUIL_OK)
            {
                printf("written: round %u write %u: status %d\n", (unsigned)round, (unsigned)j, (int)st);
                failures++;
                return;
            }
        }
        /* The writer sees its own rows before the commit. */
        CHECK(quil_raw_scan_open(&writer, slot_root(rc), rc, 0U, owner_of(rc), &iter) == QUIL_OK);
        CHECK(scan_equals_written(&writer, &iter, false, written));
        CHECK(txn_commit_drained(&txn, round % 2U == 0U) == QUIL_OK);
        if (round % 2U == 1U)
        {
            uint32_t skipped = 0U;
            uint32_t i;
            written_row_t rest[WRITTEN_KEYS];
            /* The early reader's hundred keys are behind it. */
            memcpy(rest, written_before, sizeof(rest));
            for (i = 0U; i < WRITTEN_KEYS && skipped < 100U; ++i)
            {
                skipped += rest[i].length != 0U ? 1U : 0U;
                rest[i].length = 0U;
            }
            CHECK(scan_equals_written(&reader, &early, false, rest));
        }
        {
            quil_superblock_t after = db.superblock;
            quil_txn_t later = { &db, &after, 0U };
            CHECK(quil_raw_scan_open(&later, slot_root(rc), rc, 0U, owner_of(rc), &iter) == QUIL_OK);
            CHECK(scan_equals_written(&later, &iter, false, written));
            CHECK(quil_raw_scan_open_desc(&later, slot_root(rc), rc, 0U, owner_of(rc), &iter) == QUIL_OK);
            CHECK(scan_equals_written(&later, &iter, true, written));
        }
    }
}

/* Values longer than a leaf holds: served whole, and cut to the caller's
   room with the whole length told. */
static void check_overflow_values(void)
{
    static uint8_t value[9000];
    static uint8_t got[9000];
    quil_txn_t writer = { &db, &db.superblock, 0U };
    uint8_t ovf[QUIL_OVF_REF_BYTES_MAX];
    uint8_t payload[QUIL_LEAF_INSERT_OVF_MAX_PAYLOAD];
    uint8_t k[4];
    quil_block_ref_t leaf;
    quil_raw_iter_t iter;
    quil_txn_t txn;
    uint32_t key_len = 0U;
    uint32_t value_len = 0U;
    uint32_t i;
    fresh_database();
    for (i = 0U; i < sizeof(value); ++i)
    {
        value[i] = (uint8_t)(7U * i + 1U);
    }
    leaf = new_block(2U, SEQ);
    (void)put_row(&leaf, 2U, 1U, 11U, SEQ);
    CHECK(quil_emit_ovf_chain_(&writer, value, (uint32_t)sizeof(value), 2U, owner_of(2U), ovf) == QUIL_OK);
    key_bytes(2U, k);
    (void)append(&leaf, 2U, (uint8_t)QUIL_REC_LEAF_INSERT_OVF, payload, quil_pack_leaf_insert_ovf(payload, sizeof(payload), k, 4U, ovf, 2U), SEQ);
    (void)put_row(&leaf, 2U, 3U, 33U, SEQ);
    put_marker(&leaf, 2U, SEQ);
    txn = reader_txn();
    for (i = 0U; i < 2U; ++i)
    {
        const uint32_t cap = i == 0U ? (uint32_t)sizeof(got) : 100U;
        memset(got, 0, sizeof(got));
        CHECK(quil_raw_scan_open(&txn, &leaf, 2U, 0U, owner_of(2U), &iter) == QUIL_OK);
        CHECK(quil_raw_scan_next(&txn, &iter, k, sizeof(k), &key_len, got, cap, &value_len) == QUIL_OK && key_value(k) == 1U && value_len == 4U);
        CHECK(quil_raw_scan_next(&txn, &iter, k, sizeof(k), &key_len, got, cap, &value_len) == QUIL_OK && key_value(k) == 2U);
        CHECK(value_len == sizeof(value) && memcmp(got, value, cap) == 0 && (cap == sizeof(got) || got[cap] == 0U));
        CHECK(quil_raw_scan_next(&txn, &iter, k, sizeof(k), &key_len, got, cap, &value_len) == QUIL_OK && key_value(k) == 3U);
        CHECK(quil_raw_scan_next(&txn, &iter, k, sizeof(k), &key_len, got, cap, &value_len) == QUIL_DONE);
    }
}

/* ---- Damage ------------------------------------------------------------- */

static quil_block_ref_t child_of(const quil_block_ref_t *node, uint8_t rc, uint32_t index)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t length = 0U;
    uint8_t sep_len = 0U;
    const uint8_t *sep = NULL;
    const uint8_t *child = NULL;
    quil_block_ref_t ref;
    memset(&ref, 0, sizeof(ref));
    CHECK(quil_cache_read_record(&db.rcache, node, rc, owner_of(rc), index, NULL, payload, sizeof(payload), &length, NULL) == QUIL_CACHE_OK);
    CHECK(quil_unpack_internal_pivot(payload, (uint16_t)length, rc, &sep_len, &sep, &child));
    quil_block_ref_unpack(child, rc, &ref);
    return ref;
}

enum damage_t
{
    UNREADABLE_INNER,
    UNREADABLE_LEAF,
    REUSED_CHILD,
    EMPTIED_LEAF,
    CYCLE,
    SERVE_READ_FAILS
};

/* Twelve leaves of one key under three inner nodes; the damage comes after
   the scan is opened, the re-read failure after the first key is served.
   A refill descends behind the last key served, so damage is met, and
   reported, once: by the refill that collects the eleven keys, or when the
   key is served; the refill that ends the scan starts behind it. */
static void check_damage(void)
{
    const struct
    {
        const char *name;
        enum damage_t damage;
        uint32_t partial_reports;
        uint32_t loss_reports;
        quil_status_t first_error;
        quil_status_t end;
        uint32_t keys_served;
    } cases[] = {
        {"an unreadable internal node", UNREADABLE_INNER, 1U, 0U, QUIL_ERR_IO, QUIL_ERR_IO, 0U},
        {"an unreadable leaf", UNREADABLE_LEAF, 1U, 0U, QUIL_ERR_IO, QUIL_ERR_IO, 0U},
        {"a child whose block was reused", REUSED_CHILD, 0U, 1U, QUIL_OK, QUIL_DONE, 11U},
        {"an emptied leaf", EMPTIED_LEAF, 0U, 1U, QUIL_OK, QUIL_DONE, 11U},
        {"a cycle of pivots", CYCLE, 1U, 0U, QUIL_ERR_CORRUPT, QUIL_ERR_CORRUPT, 0U},
        {"a leaf that fails its re-read", SERVE_READ_FAILS, 1U, 0U, QUIL_ERR_IO, QUIL_DONE, 11U},
    };
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        quil_block_ref_t leaves[12];
        quil_block_ref_t root;
        quil_block_ref_t again;
        quil_raw_iter_t iter;
        quil_txn_t txn;
        static scan_run_t run;
        uint32_t served_before = 0U;
        fresh_database();
        root = committed_tree(2U, 12U, 4U, leaves);
        txn = reader_txn();
        CHECK(quil_raw_scan_open(&txn, &root, 2U, 0U, owner_of(2U), &iter) == QUIL_OK);
        again = leaves[5];
        switch (cases[c].damage)
        {
        case UNREADABLE_INNER:
            again = child_of(&root, 2U, 1U);
            fail_reads(&again, 2U);
            break;
        case UNREADABLE_LEAF:
            fail_reads(&leaves[5], 2U);
            break;
        case REUSED_CHILD:
            again.tag = SEQ + 1U;
            CHECK(quil_cache_init_block(&db.rcache, &again, 2U, owner_of(2U)) == QUIL_CACHE_OK);
            (void)put_leaf(&again, 2U, 51U, SEQ + 1U);
            put_marker(&again, 2U, SEQ + 1U);
            break;
        case EMPTIED_LEAF:
            CHECK(quil_cache_init_block(&db.rcache, &again, 2U, owner_of(2U)) == QUIL_CACHE_OK);
            break;
        case CYCLE:
            /* The last leaf's block becomes an inner node over the root. */
            CHECK(quil_cache_init_block(&db.rcache, &leaves[11], 2U, owner_of(2U)) == QUIL_CACHE_OK);
            (void)put_pivot(&leaves[11], 2U, 0U, &root, SEQ);
            put_marker(&leaves[11], 2U, SEQ);
            break;
        case SERVE_READ_FAILS:
        {
            uint8_t key[4];
            uint32_t key_len = 0U;
            CHECK(quil_raw_scan_next(&txn, &iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_OK && key_value(key) == 1U);
            served_before = 1U;
            fail_reads(&leaves[5], 2U);
            break;
        }
        }
        reports = 0U;
        partial_reports = 0U;
        run_raw(&txn, &iter, &run);
        if (run.end != cases[c].end || run.first_error != cases[c].first_error || run.count + served_before != cases[c].keys_served || partial_reports != cases[c].partial_reports || reports != cases[c].loss_reports)
        {
            printf("damage: %s: end %d, first error %d, %u keys, %u partial and %u loss reports\n", cases[c].name, (int)run.end, (int)run.first_error, (unsigned)(run.count + served_before), (unsigned)partial_reports, (unsigned)reports);
            failures++;
        }
    }
}

#ifdef QUIL_TEST_LOCK_NONE
/* A held cache lock is busy, at the refill and when a key is served; the
   scan goes on where it was once the lock is free. */
static void check_busy_cache(void)
{
    quil_block_ref_t leaves[12];
    quil_block_ref_t root;
    quil_raw_iter_t iter;
    quil_txn_t txn;
    static scan_run_t run;
    uint8_t key[4];
    uint32_t key_len = 0U;
    fresh_database();
    root = committed_tree(2U, 12U, 4U, leaves);
    txn = reader_txn();
    CHECK(quil_raw_scan_open(&txn, &root, 2U, 0U, owner_of(2U), &iter) == QUIL_OK);
    CHECK(QUIL_RCACHE_LOCK_ACQUIRE(&db.rcache));
    CHECK(quil_raw_scan_next(&txn, &iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_ERR_BUSY);
    QUIL_RCACHE_LOCK_RELEASE(&db.rcache);
    CHECK(quil_raw_scan_next(&txn, &iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_OK && key_value(key) == 1U);
    CHECK(QUIL_RCACHE_LOCK_ACQUIRE(&db.rcache));
    CHECK(quil_raw_scan_next(&txn, &iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_ERR_BUSY);
    QUIL_RCACHE_LOCK_RELEASE(&db.rcache);
    run_raw(&txn, &iter, &run);
    CHECK(run.end == QUIL_DONE && run.errors == 0U && run.count == 11U && run.keys[0] == 11U);
}
#endif

/* ---- Filters ------------------------------------------------------------ */

/* Two keys that begin with the bytes 0A 0B and one with a greater
   beginning, in one leaf. */
static quil_block_ref_t filter_tree(void)
{
    quil_block_ref_t root;
    fresh_database();
    root = new_block(1U, SEQ);
    (void)put_leaf(&root, 1U, 0x0A0C0001U, SEQ);
    (void)put_leaf(&root, 1U, 0x0A0B0002U, SEQ);
    (void)put_leaf(&root, 1U, 0x0A0B0001U, SEQ);
    put_marker(&root, 1U, SEQ);
    return root;
}

/* Keys in scan order, as a string of their last two bytes' digits. */
static quil_status_t run_filter(quil_txn_t *txn, bool range, void *iter, char *out, size_t out_size)
{
    size_t used = 0U;
    out[0] = '\0';
    for (;;)
    {
        uint8_t key[4];
        uint8_t value[4];
        uint32_t key_len = 0U;
        uint32_t value_len = 0U;
        quil_status_t st = range ? quil_range_scan_next(txn, (quil_range_iter_t *)iter, key, sizeof(key), &key_len, value, sizeof(value), &value_len)
                                 : quil_prefix_scan_next(txn, (quil_prefix_iter_t *)iter, key, sizeof(key), &key_len, value, sizeof(value), &value_len);
        if (st != QUIL_OK)
        {
            return st;
        }
        used += (size_t)snprintf(out + used, out_size - used, "%s%02X%02X", used == 0U ? "" : " ", key[1], key[3]);
    }
}

static void check_filters(void)
{
    static const uint8_t b[2] = {0x0AU, 0x0BU};
    static const uint8_t below_b[2] = {0x0AU, 0x0AU};
    static const uint8_t above[1] = {0x0BU};
    static const uint8_t key_b2[4] = {0x0AU, 0x0BU, 0x00U, 0x02U};
    static const uint8_t c_[2] = {0x0AU, 0x0CU};
    uint8_t long_bound[40];
    const struct
    {
        const char *name;
        bool range;
        const uint8_t *prefix_or_lower;
        uint8_t lower_len;
        bool lower_inclusive;
        bool has_lower;
        const uint8_t *upper;
        uint8_t upper_len;
        bool upper_inclusive;
        bool has_upper;
        const char *keys;
    } cases[] = {
        {"an empty prefix matches every key", false, NULL, 0U, false, false, NULL, 0U, false, false, "0B01 0B02 0C01"},
        {"a two-byte prefix", false, b, 2U, false, false, NULL, 0U, false, false, "0B01 0B02"},
        {"a prefix below the keys", false, below_b, 2U, false, false, NULL, 0U, false, false, ""},
        {"a prefix above the keys", false, above, 1U, false, false, NULL, 0U, false, false, ""},
        {"a prefix cut to 32 bytes is longer than the keys", false, long_bound, 40U, false, false, NULL, 0U, false, false, ""},
        {"no bound", true, NULL, 0U, false, false, NULL, 0U, false, false, "0B01 0B02 0C01"},
        {"a short exclusive lower bound", true, b, 2U, false, true, NULL, 0U, false, false, "0C01"},
        {"a short inclusive lower bound", true, b, 2U, true, true, NULL, 0U, false, false, "0B01 0B02 0C01"},
        {"a short exclusive upper bound", true, NULL, 0U, false, false, b, 2U, false, true, ""},
        {"a short inclusive upper bound", true, NULL, 0U, false, false, b, 2U, true, true, "0B01 0B02"},
        {"a whole key and a short bound", true, key_b2, 4U, true, true, c_, 2U, false, true, "0B02"},
        {"a lower bound cut to 32 bytes", true, long_bound, 40U, true, true, NULL, 0U, false, false, ""},
        {"an upper bound cut to 32 bytes", true, NULL, 0U, false, false, long_bound, 40U, true, true, ""},
    };
    quil_block_ref_t root = filter_tree();
    quil_txn_t txn = reader_txn();
    uint32_t i;
    memset(long_bound, 0, sizeof(long_bound));
    long_bound[0] = 0x0AU;
    long_bound[1] = 0x0BU;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_prefix_iter_t prefix_iter;
        quil_range_iter_t range_iter;
        char keys[64];
        quil_status_t st;
        if (cases[i].range)
        {
            CHECK(quil_range_scan_open(&txn, &root, 1U, 0U, owner_of(1U), cases[i].prefix_or_lower, cases[i].lower_len, cases[i].lower_inclusive, cases[i].has_lower, cases[i].upper, cases[i].upper_len, cases[i].upper_inclusive, cases[i].has_upper, &range_iter) == QUIL_OK);
            CHECK(range_iter._lower_len <= QUIL_BETREE_MAX_PIVOT_BYTES && range_iter._upper_len <= QUIL_BETREE_MAX_PIVOT_BYTES);
            st = run_filter(&txn, true, &range_iter, keys, sizeof(keys));
        }
        else
        {
            CHECK(quil_prefix_scan_open(&txn, &root, 1U, 0U, owner_of(1U), cases[i].prefix_or_lower, cases[i].lower_len, &prefix_iter) == QUIL_OK);
            CHECK(prefix_iter._prefix_len <= QUIL_BETREE_MAX_PIVOT_BYTES);
            st = run_filter(&txn, false, &prefix_iter, keys, sizeof(keys));
        }
        if (st != QUIL_DONE || strcmp(keys, cases[i].keys) != 0)
        {
            printf("filters: %s: status %d, keys \"%s\"\n", cases[i].name, (int)st, keys);
            failures++;
        }
    }
}

/* Arguments that would make the filters read memory nobody wrote. */
static void check_refused_arguments(void)
{
    quil_block_ref_t root = filter_tree();
    quil_txn_t txn = reader_txn();
    quil_prefix_iter_t prefix_iter;
    quil_range_iter_t range_iter;
    uint8_t key[4];
    uint32_t key_len = 0U;
    uint32_t i;
    bool clear = true;
    CHECK(quil_prefix_scan_open(&txn, &root, 1U, 0U, owner_of(1U), NULL, 2U, &prefix_iter) == QUIL_ERR_PARAM);
    CHECK(quil_range_scan_open(&txn, &root, 1U, 0U, owner_of(1U), NULL, 2U, true, true, NULL, 0U, false, false, &range_iter) == QUIL_ERR_PARAM);
    CHECK(quil_range_scan_open(&txn, &root, 1U, 0U, owner_of(1U), NULL, 0U, false, false, NULL, 2U, true, true, &range_iter) == QUIL_ERR_PARAM);
    /* Open clears what it does not fill. */
    memset(&range_iter, 0xAB, sizeof(range_iter));
    CHECK(quil_range_scan_open(&txn, &root, 1U, 0U, owner_of(1U), NULL, 7U, true, false, key, 0U, false, false, &range_iter) == QUIL_OK);
    for (i = 0U; i < QUIL_BETREE_MAX_PIVOT_BYTES; ++i)
    {
        clear = clear && range_iter._lower[i] == 0U && range_iter._upper[i] == 0U;
    }
    CHECK(clear && range_iter._lower_len == 0U && range_iter._upper_len == 0U && !range_iter._has_lower);
    memset(&prefix_iter, 0xAB, sizeof(prefix_iter));
    CHECK(quil_prefix_scan_open(&txn, &root, 1U, 0U, owner_of(1U), key, 0U, &prefix_iter) == QUIL_OK);
    CHECK(prefix_iter._prefix_len == 0U && prefix_iter._prefix[0] == 0U && prefix_iter._prefix[QUIL_BETREE_MAX_PIVOT_BYTES - 1U] == 0U);
    /* A resume key longer than any key ends the scan as refused. */
    CHECK(quil_raw_scan_open(&txn, &root, 1U, 0U, owner_of(1U), &prefix_iter._raw) == QUIL_OK);
    prefix_iter._raw._has_last = 1U;
    prefix_iter._raw._last_kl = QUIL_BETREE_MAX_PIVOT_BYTES + 1U;
    CHECK(quil_raw_scan_next(&txn, &prefix_iter._raw, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_ERR_PARAM);
    /* A resume key of a whole key: the scan starts behind it. */
    CHECK(quil_raw_scan_open(&txn, &root, 1U, 0U, owner_of(1U), &prefix_iter._raw) == QUIL_OK);
    prefix_iter._raw._has_last = 1U;
    prefix_iter._raw._last_kl = 4U;
    key_bytes(0x0A0B0001U, prefix_iter._raw._last_key);
    CHECK(quil_raw_scan_next(&txn, &prefix_iter._raw, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_OK && key_value(key) == 0x0A0B0002U);
    /* A short key buffer: nothing copied, the whole length told. */
    CHECK(quil_prefix_scan_open(&txn, &root, 1U, 0U, owner_of(1U), NULL, 0U, &prefix_iter) == QUIL_OK);
    memset(key, 0, sizeof(key));
    CHECK(quil_prefix_scan_next(&txn, &prefix_iter, key, 3U, &key_len, NULL, 0U, NULL) == QUIL_OK && key_len == 4U && key[0] == 0U);
    /* Another transaction's snapshot is refused and takes nothing: the
       scan's own transaction goes on with the second key, then the third. */
    snapshot.commit_seq = SEQ + 1U;
    CHECK(quil_prefix_scan_next(&txn, &prefix_iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_ERR_PARAM);
    snapshot.commit_seq = SEQ;
    CHECK(quil_prefix_scan_next(&txn, &prefix_iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_OK && key_value(key) == 0x0A0B0002U);
    CHECK(quil_prefix_scan_next(&txn, &prefix_iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_OK && key_value(key) == 0x0A0C0001U);
    CHECK(quil_prefix_scan_next(&txn, &prefix_iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_DONE);
}

/* ---- Width -------------------------------------------------------------- */

static void check_wide_root(void)
{
    static quil_block_ref_t leaves[400];
    quil_block_ref_t root;
    quil_raw_iter_t iter;
    quil_txn_t txn;
    static scan_run_t run;
    fresh_database();
    CHECK(QUIL_BETREE_WALKER_PENDING_CAPACITY < 400U);
    root = committed_tree(1U, 400U, 400U, leaves);
    txn = reader_txn();
    CHECK(quil_raw_scan_open(&txn, &root, 1U, 0U, owner_of(1U), &iter) == QUIL_OK);
    run_raw(&txn, &iter, &run);
    CHECK(run.end == QUIL_DONE && run.errors == 0U && keys_are(&run, 400U, false));
    CHECK(quil_raw_scan_open_desc(&txn, &root, 1U, 0U, owner_of(1U), &iter) == QUIL_OK);
    run_raw(&txn, &iter, &run);
    CHECK(run.end == QUIL_DONE && run.errors == 0U && keys_are(&run, 400U, true));
    CHECK(reports == 0U && partial_reports == 0U && flagged_trees() == 0U);
}

/* ---- Seeking ------------------------------------------------------------ */

/* Device reads counted from a cold cache, so that every block a scan enters
   shows: the tree is larger than the cache. */
static uint64_t device_reads(void)
{
    return flash_sim_totals(sim).reads;
}

static void drop_cache(void)
{
    uint64_t b;
    for (b = 0U; b < QUIL_BLOCK_COUNT; ++b)
    {
        (void)quil_cache_invalidate(&db.rcache, b);
    }
}

/* A range scan against the model filtered by hand: the keys, in order, and
   the reads it took. Bounds are the first len bytes of a model key; len 0
   leaves that end open. */
typedef struct
{
    uint32_t lower_i;
    uint8_t lower_len;
    bool lower_inclusive;
    uint32_t upper_i;
    uint8_t upper_len;
    bool upper_inclusive;
} seek_range_t;

/* Whether a model key passes a range, by hand. */
static bool in_range(uint32_t key, const uint8_t *lower, const uint8_t *upper, const seek_range_t *r)
{
    uint8_t k[4];
    key_bytes(key, k);
    if (r->lower_len > 0U)
    {
        const int c = memcmp(k, lower, r->lower_len);
        if (c < 0 || (c == 0 && !r->lower_inclusive))
        {
            return false;
        }
    }
    if (r->upper_len > 0U)
    {
        const int c = memcmp(k, upper, r->upper_len);
        if (c > 0 || (c == 0 && !r->upper_inclusive))
        {
            return false;
        }
    }
    return true;
}

/* The reads of one range scan from a cold cache; *matches tells whether it
   returned exactly the model's keys in the range, in order. */
static uint64_t range_reads(quil_txn_t *txn, const quil_block_ref_t *root, uint32_t n, const seek_range_t *r, bool *matches)
{
    uint8_t lower[4];
    uint8_t upper[4];
    quil_range_iter_t iter;
    uint32_t i = 0U;
    uint64_t before;
    quil_status_t st;
    key_bytes(model_key(r->lower_i), lower);
    key_bytes(model_key(r->upper_i), upper);
    drop_cache();
    before = device_reads();
    *matches = quil_range_scan_open(txn, root, 1U, 0U, owner_of(1U), lower, r->lower_len, r->lower_inclusive, r->lower_len > 0U, upper, r->upper_len, r->upper_inclusive, r->upper_len > 0U, &iter) == QUIL_OK;
    for (;;)
    {
        uint8_t key[4];
        uint8_t value[4];
        uint32_t key_len = 0U;
        uint32_t value_len = 0U;
        st = quil_range_scan_next(txn, &iter, key, sizeof(key), &key_len, value, sizeof(value), &value_len);
        if (st != QUIL_OK)
        {
            break;
        }
        while (i < n && !in_range(model_key(i), lower, upper, r))
        {
            ++i;
        }
        *matches = *matches && i < n && key_value(key) == model_key(i) && key_value(value) == 2U * model_key(i);
        ++i;
    }
    while (i < n && !in_range(model_key(i), lower, upper, r))
    {
        ++i;
    }
    *matches = *matches && st == QUIL_DONE && i == n;
    return device_reads() - before;
}

/* A full scan, a range and a prefix cost device reads in proportion to what
   they return, not to the tree: a refill descends to the key after the last
   one served, and a filtered scan descends to its first key. */
static void check_seeks(void)
{
    static quil_block_ref_t leaves[MODEL_MAX / PER_LEAF];
    static scan_run_t run;
    const uint32_t sizes[2] = {MODEL_MAX / 2U, MODEL_MAX};
    uint64_t full[2][2];
    uint64_t narrow[2] = {0U, 0U};
    uint32_t s;
    for (s = 0U; s < 2U; ++s)
    {
        const uint32_t n = sizes[s];
        const uint32_t tree_blocks = n / PER_LEAF + 1U + (n / PER_LEAF + 49U) / 50U;
        const uint32_t mid = n / 2U;
        const seek_range_t ranges[] = {
            {mid, 4U, true, mid + 99U, 4U, true},
            {mid, 4U, false, mid + 100U, 4U, false},
            {mid, 3U, true, mid, 3U, true},
            {mid, 3U, false, mid + 40U, 3U, false},
            {n - 50U, 4U, true, 0U, 0U, false},
        };
        quil_raw_iter_t iter;
        quil_txn_t txn;
        uint64_t one_block;
        uint64_t before;
        uint32_t d;
        uint32_t c;
        quil_block_ref_t root;
        fresh_database();
        root = model_tree(1U, n, false, leaves);
        txn = reader_txn();
        CHECK(QUIL_CACHE_BLOCKS < tree_blocks);
        drop_cache();
        before = device_reads();
        CHECK(quil_cache_record_count(&db.rcache, &root, 1U, owner_of(1U), &c) == QUIL_CACHE_OK);
        one_block = device_reads() - before;
        CHECK(one_block > 0U);
        for (d = 0U; d < 2U; ++d)
        {
            drop_cache();
            before = device_reads();
            CHECK((d == 0U ? quil_raw_scan_open(&txn, &root, 1U, 0U, owner_of(1U), &iter) : quil_raw_scan_open_desc(&txn, &root, 1U, 0U, owner_of(1U), &iter)) == QUIL_OK);
            run_raw(&txn, &iter, &run);
            full[s][d] = device_reads() - before;
            CHECK(run.end == QUIL_DONE && matches_model(&run, d == 1U, NULL, 0U));
            /* Each block about once; a walk of the tree per batch of 256 keys
               would read every block n / 256 times. */
            CHECK(full[s][d] <= 2U * tree_blocks * one_block);
        }
        for (c = 0U; c < sizeof(ranges) / sizeof(ranges[0]); ++c)
        {
            bool matches = false;
            const uint64_t reads = range_reads(&txn, &root, n, &ranges[c], &matches);
            CHECK(matches);
            /* The path to the first key and the leaves of one batch. */
            CHECK(reads <= 16U * one_block);
            if (reads > narrow[s])
            {
                narrow[s] = reads;
            }
        }
        {
            uint8_t prefix[4];
            uint8_t key[4];
            uint32_t key_len = 0U;
            uint32_t found = 0U;
            quil_prefix_iter_t prefix_iter;
            key_bytes(model_key(mid), prefix);
            drop_cache();
            before = device_reads();
            CHECK(quil_prefix_scan_open(&txn, &root, 1U, 0U, owner_of(1U), prefix, 3U, &prefix_iter) == QUIL_OK);
            while (quil_prefix_scan_next(&txn, &prefix_iter, key, sizeof(key), &key_len, NULL, 0U, NULL) == QUIL_OK)
            {
                CHECK(memcmp(key, prefix, 3U) == 0);
                ++found;
            }
            CHECK(found >= 36U && found <= 37U);
            CHECK(device_reads() - before <= 16U * one_block);
        }
        printf("seek: %u keys in %u blocks, %llu reads a block: full scan %llu and %llu reads, narrow scans at most %llu\n", (unsigned)n, (unsigned)tree_blocks, (unsigned long long)one_block, (unsigned long long)full[s][0], (unsigned long long)full[s][1], (unsigned long long)narrow[s]);
    }
    /* Twice the rows, about twice the reads; the narrow scans stay put. */
    CHECK(full[1][0] <= 2U * full[0][0] + 8U && full[1][1] <= 2U * full[0][1] + 8U);
    CHECK(narrow[1] <= narrow[0] + 2U);
    CHECK(reports == 0U && partial_reports == 0U);
}

/* ---- Readers beside a writer -------------------------------------------- */

#define SCAN_READERS 3
#define SCAN_ROUNDS 20U
#define SCAN_PER_ROUND 10U
#define SCAN_KEYS 600U

/* What the writer has published: the superblock of its last commit and the
   keys it added, model_key(added[e]) + 1 with value 1, those of round r
   carrying sequence SEQ + 1 + r. */
static pthread_mutex_t published_lock = PTHREAD_MUTEX_INITIALIZER;
static quil_superblock_t published;
static uint32_t added[SCAN_ROUNDS * SCAN_PER_ROUND];

typedef struct
{
    scan_run_t run;
    uint32_t mismatches;
} scan_reader_t;

static void *scan_reader_main(void *arg)
{
    scan_reader_t *reader = (scan_reader_t *)arg;
    uint32_t round;
    for (round = 0U; round < 10U; ++round)
    {
        quil_superblock_t mine;
        quil_raw_iter_t iter;
        quil_txn_t txn;
        uint32_t visible;
        pthread_mutex_lock(&published_lock);
        mine = published;
        pthread_mutex_unlock(&published_lock);
        visible = (uint32_t)(mine.commit_seq - SEQ) * SCAN_PER_ROUND;
        txn.db = &db;
        txn.sb = &mine;
        txn.serial = 0U;
        if (quil_raw_scan_open(&txn, &mine.table_roots[0], 1U, 0U, owner_of(1U), &iter) != QUIL_OK)
        {
            ++reader->mismatches;
            continue;
        }
        run_raw(&txn, &iter, &reader->run);
        reader->mismatches += matches_model(&reader->run, false, added, visible) ? 0U : 1U;
    }
    return NULL;
}

/* Readers scan their snapshots while the writer inserts through the tree,
   compacting and splitting leaves, and commits, round after round. The
   release is never told that readers have finished, so no block they may
   read is handed out again. */
static void check_readers_beside_writer(void)
{
    static quil_block_ref_t leaves[SCAN_KEYS / PER_LEAF];
    static scan_reader_t readers[SCAN_READERS];
    pthread_t threads[SCAN_READERS];
    uint32_t round;
    int i;
    fresh_database();
    *slot_root(1U) = model_tree(1U, SCAN_KEYS, false, leaves);
    published = db.superblock;
    for (i = 0; i < SCAN_READERS; ++i)
    {
        CHECK(pthread_create(&threads[i], NULL, scan_reader_main, &readers[i]) == 0);
    }
    for (round = 0U; round < SCAN_ROUNDS; ++round)
    {
        quil_txn_t writer = { &db, &db.superblock, 0U };
        quil_writer_ctx_t txn;
        uint32_t k;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK && db.superblock.commit_seq == SEQ + 1U + round);
        for (k = 0U; k < SCAN_PER_ROUND; ++k)
        {
            const uint32_t e = round * SCAN_PER_ROUND + k;
            const uint32_t i_added = (e * 7U) % SCAN_KEYS;
            uint8_t key[4];
            uint8_t value[4];
            key_bytes(model_key(i_added) + 1U, key);
            key_bytes(1U, value);
            CHECK(quil_betree_insert_msg(&writer, slot_root(1U), QUIL_MSG_INSERT, key, 4U, value, 4U, slot_root(1U), 1U, owner_of(1U)) == QUIL_OK);
            added[e] = i_added;
        }
        /* Rows written again with their own values fill the leaves, so
           that they compact and split while the readers scan. */
        for (k = 0U; k < 150U; ++k)
        {
            const uint32_t i_again = (round * 149U + k * 13U) % SCAN_KEYS;
            uint8_t key[4];
            uint8_t value[4];
            key_bytes(model_key(i_again), key);
            key_bytes(2U * model_key(i_again), value);
            CHECK(quil_betree_insert_msg(&writer, slot_root(1U), QUIL_MSG_INSERT, key, 4U, value, 4U, slot_root(1U), 1U, owner_of(1U)) == QUIL_OK);
        }
        CHECK(txn_commit_drained(&txn, false) == QUIL_OK);
        pthread_mutex_lock(&published_lock);
        published = db.superblock;
        pthread_mutex_unlock(&published_lock);
    }
    for (i = 0; i < SCAN_READERS; ++i)
    {
        CHECK(pthread_join(threads[i], NULL) == 0);
        CHECK(readers[i].mismatches == 0U);
    }
    /* The writes compacted leaves: some of the first ones are gone. */
    {
        quil_tree_walk_t walk;
        quil_tree_walk_level_t *level = NULL;
        uint32_t first_leaves = 0U;
        quil_tree_walk_begin_(&walk, &db, slot_root(1U), 1U, owner_of(1U), db.superblock.commit_seq, 0U);
        while (quil_tree_walk_next_(&walk, &level) == QUIL_OK)
        {
            uint32_t l;
            for (l = 0U; l < SCAN_KEYS / PER_LEAF; ++l)
            {
                first_leaves += level->ref.replicas[0] == leaves[l].replicas[0] ? 1U : 0U;
            }
        }
        CHECK(first_leaves < SCAN_KEYS / PER_LEAF);
    }
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    const bool all = group[0] == '\0';
    if (all || strcmp(group, "model") == 0)
    {
        check_against_model();
        check_snapshot_kept();
        check_superseded_pivots();
    }
    if (all || strcmp(group, "damage") == 0)
    {
        check_damage();
#ifdef QUIL_TEST_LOCK_NONE
        check_busy_cache();
#endif
    }
    if (all || strcmp(group, "filters") == 0)
    {
        check_filters();
        check_refused_arguments();
    }
    if (strcmp(group, "wide") == 0)
    {
        check_wide_root();
    }
    if (strcmp(group, "seek") == 0)
    {
        check_seeks();
    }
    if (strcmp(group, "written") == 0)
    {
        check_written_trees();
        check_overflow_values();
    }
    if (strcmp(group, "threads") == 0)
    {
        check_readers_beside_writer();
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
