/* Checks of the tree write on the RAM flash simulator: thousands of inserts,
 * replacements and deletes against a model, through the write transactions,
 * with every key looked up after each commit, the previous snapshot read
 * again, and the reachable blocks checked; the room splits leave and the
 * space a tree takes for what it holds; then the insert's refusals.
 * Compiled in one translation unit with the emitted runtime text,
 * so that the file-local functions can be called.
 * Usage: insert_checks [model|space|refusals|powercuts|readfailures|threads] */
#define _POSIX_C_SOURCE 200809L /* fork, for the checks that stop the program */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "generated/c/tree_blocks.h"

#define KEYS 1200U
/* Long keys fill nodes sooner, so the trees grow three levels deep. */
#define KEY_LEN 32U
#define MAX_VALUE (5U * QUIL_BLOCK_SIZE)

typedef struct
{
    uint32_t len[KEYS];
    uint32_t version[KEYS]; /* 0: absent */
} model_t;

static model_t model;
static model_t previous;
static uint8_t value[MAX_VALUE];
static uint8_t got[MAX_VALUE];
static uint32_t rng = 0x9E3779B9U;

static uint32_t next_random(void)
{
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
}

static void make_value(uint32_t key, uint32_t version, uint32_t len, uint8_t *out)
{
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        out[i] = (uint8_t)(key * 31U + version * 17U + i * 7U + (i >> 8));
    }
}

/* A value length around the inline cap, beyond one chunk, or small. */
static uint32_t random_len(void)
{
    const uint32_t cap = QUIL_LEAF_DIRECT_PAYLOAD_CAP_(KEY_LEN, 1U) - 3U - KEY_LEN;
    switch (next_random() % 10U)
    {
    case 0U:
        return cap - 2U + next_random() % 5U;
    case 1U:
        return QUIL_BLOCK_SIZE + next_random() % (QUIL_BLOCK_SIZE + 300U);
    case 2U:
        return 0U;
    default:
        return 1U + next_random() % 60U;
    }
}

static void long_key(uint32_t key, uint8_t *out)
{
    memset(out, 0x6B, KEY_LEN);
    key_bytes(key, out);
}

static quil_status_t lookup(const quil_superblock_t *sb, const quil_block_ref_t *root, uint8_t rc, uint32_t key, uint32_t *len, uint8_t *kind, uint8_t *ovf_ref)
{
    quil_txn_t txn = {&db, sb, 0U};
    uint8_t k[KEY_LEN];
    long_key(key, k);
    return quil_betree_lookup_with_meta_(&txn, root, rc, k, KEY_LEN, got, sizeof(got), len, kind, ovf_ref, owner_of(rc));
}

static void check_state(const quil_superblock_t *sb, const model_t *m, uint8_t rc, const char *what, uint32_t stride)
{
    uint32_t key;
    for (key = 0U; key < KEYS; key += stride)
    {
        uint32_t len = 0U;
        quil_status_t st = lookup(sb, rc == 1U ? &sb->table_roots[0] : (rc == 2U ? &sb->table_roots[1] : &sb->table_roots[5]), rc, key, &len, NULL, NULL);
        if (m->version[key] == 0U)
        {
            if (st != QUIL_ERR_NOT_FOUND)
            {
                printf("%s: key %u should be absent: %d\n", what, (unsigned)key, (int)st);
            }
            CHECK(st == QUIL_ERR_NOT_FOUND);
            continue;
        }
        make_value(key, m->version[key], m->len[key], value);
        if (st != QUIL_OK || len != m->len[key] || memcmp(got, value, len) != 0)
        {
            printf("%s: key %u: %d, length %u of %u\n", what, (unsigned)key, (int)st, (unsigned)len, (unsigned)m->len[key]);
        }
        CHECK(st == QUIL_OK && len == m->len[key] && memcmp(got, value, len) == 0);
    }
}

/* ---- Reachable blocks ------------------------------------------------------ */

static uint32_t reached[(QUIL_BLOCK_COUNT + 31U) / 32U];
static uint32_t reached_nodes;
/* The records that still count: the newest of each live key, the newest
   pivot of each separator. */
static uint32_t reached_live_bytes;

static void reach(const quil_block_ref_t *ref, uint8_t rc)
{
    uint8_t r;
    for (r = 0U; r < rc; ++r)
    {
        uint64_t id = ref->replicas[r];
        CHECK(!quil_retire_bitmap_test_(reached, id));
        CHECK(quil_in_use_bitmap_test_(&db, id));
        quil_retire_bitmap_set_(reached, id);
    }
}

static void reach_chain(const uint8_t *ovf_ref, uint8_t rc)
{
    uint8_t payload[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t cur;
    quil_block_ref_unpack(ovf_ref + 4U, rc, &cur);
    while (cur.replicas[0] != 0U)
    {
        reach(&cur, rc);
        CHECK(quil_cache_read_record(&db.rcache, &cur, rc, owner_of(rc), 0U, NULL, payload, sizeof(payload), NULL, NULL) == QUIL_CACHE_OK);
        quil_block_ref_unpack(payload, rc, &cur);
    }
}

/* Every live child of every node, the newest record of every key; returns
   the depth below ref. */
static uint32_t reach_tree(const quil_block_ref_t *ref, uint8_t rc, uint32_t level)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint8_t seps[512][QUIL_BETREE_MAX_PIVOT_BYTES + 1U];
    quil_block_ref_t children[512];
    uint32_t lengths[512]; /* 0: deleted */
    uint32_t live = 0U;
    uint32_t count = record_count(ref, rc);
    uint32_t deepest = 0U;
    uint32_t i;
    uint8_t type0 = 0U;
    reach(ref, rc);
    ++reached_nodes;
    CHECK(level < QUIL_BETREE_MAX_DEPTH + 2U);
    CHECK(quil_cache_read_record(&db.rcache, ref, rc, owner_of(rc), 0U, &type0, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK);
    for (i = 0U; i < count; ++i)
    {
        uint8_t type = 0U;
        uint32_t length = 0U;
        uint8_t klen = 0U;
        const uint8_t *key = NULL;
        const uint8_t *rest = NULL;
        uint32_t j;
        CHECK(quil_cache_read_record(&db.rcache, ref, rc, owner_of(rc), i, &type, payload, sizeof(payload), &length, NULL) == QUIL_CACHE_OK);
        if (type0 == QUIL_REC_INTERNAL_PIVOT && type == QUIL_REC_INTERNAL_PIVOT)
        {
            CHECK(quil_unpack_internal_pivot(payload, (uint16_t)length, rc, &klen, &key, &rest));
        }
        else if (type == QUIL_REC_LEAF_INSERT_OVF)
        {
            CHECK(quil_unpack_leaf_insert_ovf(payload, (uint16_t)length, rc, &klen, &key, &rest));
        }
        else if (type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_DELETE)
        {
            uint16_t vlen = 0U;
            CHECK(type == QUIL_REC_LEAF_DELETE ? quil_unpack_leaf_delete(payload, (uint16_t)length, &klen, &key) : quil_unpack_leaf_insert(payload, (uint16_t)length, &klen, &key, &vlen, &rest));
            rest = NULL;
        }
        else
        {
            continue;
        }
        for (j = 0U; j < live; ++j)
        {
            if (seps[j][0] == klen && memcmp(&seps[j][1], key, klen) == 0)
            {
                break;
            }
        }
        if (j == live)
        {
            CHECK(live < 512U);
            ++live;
        }
        seps[j][0] = klen;
        memcpy(&seps[j][1], key, klen);
        lengths[j] = type == QUIL_REC_LEAF_DELETE ? 0U : (uint32_t)QUIL_RECORD_OVERHEAD + length;
        memset(&children[j], 0, sizeof(children[j]));
        if (rest != NULL && type == QUIL_REC_INTERNAL_PIVOT)
        {
            quil_block_ref_unpack(rest, rc, &children[j]);
        }
        else if (rest != NULL)
        {
            /* The newest record of the key names the chain. */
            memcpy(&children[j], rest, QUIL_OVF_REF_BYTES(rc) <= sizeof(children[j]) ? QUIL_OVF_REF_BYTES(rc) : sizeof(children[j]));
            children[j].tag = UINT64_MAX;
        }
        else
        {
            children[j].tag = 0U;
        }
    }
    for (i = 0U; i < live; ++i)
    {
        reached_live_bytes += lengths[i];
        if (type0 == QUIL_REC_INTERNAL_PIVOT)
        {
            uint32_t d = reach_tree(&children[i], rc, level + 1U);
            deepest = d > deepest ? d : deepest;
        }
        else if (children[i].tag == UINT64_MAX)
        {
            reach_chain((const uint8_t *)&children[i], rc);
        }
    }
    return deepest + 1U;
}

/* Walks the tree afresh: reached, reached_nodes and reached_live_bytes
   describe it afterwards. Returns its depth. */
static uint32_t measure_tree(const quil_block_ref_t *root, uint8_t rc)
{
    memset(reached, 0, sizeof(reached));
    reached_nodes = 0U;
    reached_live_bytes = 0U;
    return root->replicas[0] == 0U ? 0U : reach_tree(root, rc, 0U);
}

static void check_model(uint8_t rc)
{
    quil_superblock_t previous_sb;
    uint32_t round;
    uint32_t depth = 0U;
    quil_writer_ctx_t txn;
    fresh_device();
    memset(&model, 0, sizeof(model));
    previous = model;
    previous_sb = db.superblock;
    for (round = 0U; round < 100U; ++round)
    {
        quil_txn_t t = {&db, &db.superblock, 0U};
        uint32_t op;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (op = 0U; op < 25U; ++op)
        {
            const uint32_t key = next_random() % KEYS;
            const bool remove = next_random() % 5U == 0U;
            uint8_t kind = 0U;
            uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
            uint8_t k[KEY_LEN];
            uint32_t len = 0U;
            quil_status_t st;
            long_key(key, k);
            (void)lookup(&db.superblock, slot_root(rc), rc, key, &len, &kind, ovf_ref);
            if (remove)
            {
                st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_DELETE, k, KEY_LEN, NULL, 0U, slot_root(rc), rc, owner_of(rc));
                model.version[key] = 0U;
            }
            else
            {
                len = random_len();
                make_value(key, round * 100U + op + 1U, len, value);
                st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, len, slot_root(rc), rc, owner_of(rc));
                model.version[key] = round * 100U + op + 1U;
                model.len[key] = len;
            }
            if (st != QUIL_OK)
            {
                printf("round %u op %u: insert %d\n", (unsigned)round, (unsigned)op, (int)st);
            }
            CHECK(st == QUIL_OK);
            /* The row layer retires the chain of the value it replaced. */
            if (kind == QUIL_MSG_INSERT_OVF)
            {
                CHECK(quil_retire_ovf_ref_(&t, ovf_ref, rc, owner_of(rc)) == QUIL_OK);
            }
        }
        /* Readers of the previous copy keep running: what this commit
           retired waits for the next one. */
        CHECK(txn_commit_drained(&txn, false) == QUIL_OK);
        check_state(&db.superblock, &model, rc, "after commit", 1U);
        check_state(&previous_sb, &previous, rc, "previous snapshot", 7U);
        previous = model;
        previous_sb = db.superblock;
        depth = measure_tree(slot_root(rc), rc);
        if (failures != 0)
        {
            printf("replicas %u, round %u\n", (unsigned)rc, (unsigned)round);
            return;
        }
    }
    /* Pages hold fewer and shorter inline values, so the same rows make a
       tree one level lower there; the space group grows three levels in
       both builds. */
    CHECK(depth >= (QUIL_PROGRAM_PAGE_SIZE == 0U ? 3U : 2U));
    printf("replicas %u: depth %u\n", (unsigned)rc, (unsigned)depth);
}

/* ---- Space ---------------------------------------------------------------- */

/* A tree of short rows grows by what it holds: after every commit its blocks
   hold on average a quarter block or more of live records, one block per
   level aside, and every data block in use belongs to the tree or is a
   bitmap chunk, so what the commits retired was freed. Keys written in
   rising or falling order fill their blocks, keys written anywhere else
   leave room in both halves of a split. */
#define SPACE_KEYS 6000U
#define SPACE_WRITES_PER_COMMIT 300U

typedef enum
{
    ORDER_RISING,
    ORDER_FALLING,
    ORDER_STRIDED,
    ORDER_RANDOM
} key_order_t;

typedef struct
{
    const char *name;
    key_order_t order;
    uint32_t keys;
    uint32_t writes;
    bool deletes; /* every seventh write deletes its key when it is live */
    uint32_t min_depth;
} space_case_t;

static uint32_t space_len[SPACE_KEYS];
static uint32_t space_version[SPACE_KEYS]; /* 0: absent */

/* Every data block in use is reached from the root (after measure_tree) or
   is a bitmap chunk. */
static void check_nothing_else_in_use(const char *what)
{
    uint64_t id;
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        bool chunk = false;
        uint32_t c;
        for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
        {
            chunk = chunk || (uint64_t)db.superblock.bitmap_chunk_refs[c] == id;
        }
        if (quil_in_use_bitmap_test_(&db, id) && !quil_retire_bitmap_test_(reached, id) && !chunk)
        {
            printf("%s: block %llu in use, not reachable\n", what, (unsigned long long)id);
            CHECK(false);
            return;
        }
    }
}

static uint32_t space_key(const space_case_t *c, uint32_t write)
{
    switch (c->order)
    {
    case ORDER_RISING:
        return write % c->keys;
    case ORDER_FALLING:
        return c->keys - 1U - write % c->keys;
    case ORDER_STRIDED:
        return write * 17U % c->keys;
    default:
        return next_random() % c->keys;
    }
}

static void check_space_case(const space_case_t *c)
{
    const uint8_t rc = 1U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    uint32_t write = 0U;
    uint32_t depth = 0U;
    uint32_t key;
    const int before = failures;
    fresh_device();
    memset(space_version, 0, sizeof(space_version));
    while (write < c->writes && failures == before)
    {
        quil_writer_ctx_t txn;
        uint32_t end = write + SPACE_WRITES_PER_COMMIT;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (; write < end && write < c->writes; ++write)
        {
            uint8_t k[KEY_LEN];
            quil_status_t st;
            key = space_key(c, write);
            long_key(key, k);
            if (c->deletes && write % 7U == 0U && space_version[key] != 0U)
            {
                st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_DELETE, k, KEY_LEN, NULL, 0U, slot_root(rc), rc, owner_of(rc));
                space_version[key] = 0U;
            }
            else
            {
                space_version[key] = write + 1U;
                space_len[key] = 8U + write % 5U;
                make_value(key, space_version[key], space_len[key], value);
                st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, space_len[key], slot_root(rc), rc, owner_of(rc));
            }
            if (st != QUIL_OK)
            {
                printf("%s: write %u: %d\n", c->name, (unsigned)write, (int)st);
                CHECK(false);
                break;
            }
        }
        CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
        depth = measure_tree(slot_root(rc), rc);
        if (reached_nodes * QUIL_BLOCK_SIZE > 4U * reached_live_bytes + (depth + 1U) * QUIL_BLOCK_SIZE)
        {
            printf("%s: after write %u, %u blocks of depth %u hold %u bytes of live records\n", c->name, (unsigned)write, (unsigned)reached_nodes, (unsigned)depth, (unsigned)reached_live_bytes);
            CHECK(false);
        }
        check_nothing_else_in_use(c->name);
    }
    printf("%s: %u blocks, depth %u, %u bytes of live records\n", c->name, (unsigned)reached_nodes, (unsigned)depth, (unsigned)reached_live_bytes);
    CHECK(depth >= c->min_depth);
    for (key = 0U; key < c->keys; ++key)
    {
        uint32_t len = 0U;
        quil_status_t st = lookup(&db.superblock, slot_root(rc), rc, key, &len, NULL, NULL);
        if (space_version[key] == 0U)
        {
            CHECK(st == QUIL_ERR_NOT_FOUND);
            continue;
        }
        make_value(key, space_version[key], space_len[key], value);
        CHECK(st == QUIL_OK && len == space_len[key] && memcmp(got, value, len) == 0);
    }
}

static quil_rcache_slot_t *slot_of_leaf(const quil_block_ref_t *leaf, uint8_t rc)
{
    const quil_rcache_slot_t *slot = NULL;
    CHECK(quil_cache_visit_begin(&db.rcache, leaf, rc, owner_of(rc), &slot) == QUIL_CACHE_OK);
    quil_cache_visit_end(&db.rcache);
    return (quil_rcache_slot_t *)slot;
}

/* Whether a block a rewrite wrote holds a key table of all its records, and
   it is the one a keyed visit builds of them from nothing. */
static bool key_table_as_built(const quil_block_ref_t *node, uint8_t rc)
{
    static quil_cache_rec_ix_t order[QUIL_MAX_RECORDS_PER_BLOCK];
    static quil_cache_rec_ix_t prev[QUIL_MAX_RECORDS_PER_BLOCK];
    quil_rcache_slot_t *slot = slot_of_leaf(node, rc);
    const quil_rcache_slot_t *keyed = NULL;
    const uint32_t count = slot->key_count_;
    const bool usable = slot->keys_usable_;
    const bool internal = slot->keys_internal_;
    if (slot->valid_records == 0U || slot->keys_built_ != slot->valid_records || count > slot->valid_records)
    {
        return false;
    }
    memcpy(order, slot->key_order_, count * sizeof(order[0]));
    memcpy(prev, slot->key_prev_, slot->valid_records * sizeof(prev[0]));
    slot->keys_built_ = 0U;
    CHECK(quil_cache_visit_keyed(&db.rcache, node, rc, owner_of(rc), &keyed) == QUIL_CACHE_OK);
    quil_cache_visit_end(&db.rcache);
    return keyed == slot && slot->keys_built_ == slot->valid_records && slot->key_count_ == count && slot->keys_usable_ == usable && slot->keys_internal_ == internal && memcmp(order, slot->key_order_, count * sizeof(order[0])) == 0 && memcmp(prev, slot->key_prev_, slot->valid_records * sizeof(prev[0])) == 0;
}

/* The leaf under a root that has just split, by pivot: 0 the left, 1 the
   right. A root that is still a leaf is the left one, and the right is
   empty. */
static bool leaf_under(uint8_t rc, uint32_t pivot, quil_block_ref_t *out_leaf)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint8_t type = 0U;
    uint32_t length = 0U;
    uint8_t klen = 0U;
    const uint8_t *sep = NULL;
    const uint8_t *child = NULL;
    CHECK(quil_cache_read_record(&db.rcache, slot_root(rc), rc, owner_of(rc), pivot, &type, payload, sizeof(payload), &length, NULL) == QUIL_CACHE_OK);
    if (type != QUIL_REC_INTERNAL_PIVOT)
    {
        return false;
    }
    CHECK(quil_unpack_internal_pivot(payload, (uint16_t)length, rc, &klen, &sep, &child));
    quil_block_ref_unpack(child, rc, out_leaf);
    return true;
}

static uint32_t leaf_records(uint8_t rc, uint32_t pivot)
{
    quil_block_ref_t leaf;
    if (!leaf_under(rc, pivot, &leaf))
    {
        return pivot == 0U ? record_count(slot_root(rc), rc) : 0U;
    }
    return record_count(&leaf, rc);
}

typedef struct
{
    const char *name;
    int32_t key_from_middle; /* the key written: 2 (rows / 2) + 1 + this, 2 i + 2 being the rows' keys */
    bool below_all;
    bool above_all;
    bool deletes; /* a delete of the key instead of a row */
} split_case_t;

/* Rows written in rising key order fill a leaf up to its room, a seventh of
   the block in a byte-granular table, and the next row opens a leaf of its
   own beside it: the full leaf is neither copied nor written to. A
   page-aware leaf fills to its end. full_rows is how many rows fill a leaf
   to its end. */
static void check_rising_fill_stops_at_the_room(uint32_t full_rows)
{
    const uint8_t rc = 1U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    quil_block_ref_t before;
    uint8_t k[KEY_LEN];
    uint8_t type0 = QUIL_REC_LEAF_INSERT;
    uint32_t rows;
    uint32_t at = 0U;
    fresh_device();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    memset(&before, 0, sizeof(before));
    for (rows = 0U; rows < 1000U && type0 != QUIL_REC_INTERNAL_PIVOT; ++rows)
    {
        before = *slot_root(rc);
        long_key(2U * rows + 2U, k);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 10U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
        CHECK(quil_cache_read_record(&db.rcache, slot_root(rc), rc, owner_of(rc), 0U, &type0, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK);
    }
    --rows;
    CHECK(leaf_records(rc, 1U) == (QUIL_PROGRAM_PAGE_SIZE > 0U ? full_rows + 1U - rows : 1U));
    if (QUIL_PROGRAM_PAGE_SIZE == 0U)
    {
        quil_block_ref_t leaf;
        memset(&leaf, 0, sizeof(leaf));
        CHECK(leaf_under(rc, 0U, &leaf));
        CHECK(leaf.replicas[0] == before.replicas[0] && leaf_records(rc, 0U) == rows);
        {
            const quil_rcache_slot_t *slot = NULL;
            CHECK(quil_cache_visit_begin(&db.rcache, &leaf, rc, owner_of(rc), &slot) == QUIL_CACHE_OK);
            at = slot != NULL ? slot->after_offset : 0U;
            quil_cache_visit_end(&db.rcache);
        }
        CHECK(at <= QUIL_BLOCK_SIZE - QUIL_BLOCK_SIZE / 7U && at + at / rows > QUIL_BLOCK_SIZE - QUIL_BLOCK_SIZE / 7U);
        CHECK(rows < full_rows);
    }
    else
    {
        CHECK(rows == full_rows);
    }
    txn_roll_back(&txn);
    printf("rising: %u rows of %u in the first leaf, %u bytes used\n", (unsigned)rows, (unsigned)full_rows, (unsigned)at);
}

/* One write into a committed leaf that has no room left, written in falling
   key order: a row past the last key leaves most of the leaf's rows on the
   left, with a seventh of the block free for changes to them (a page-aware
   leaf keeps its marker pages, which are more), and starts the right one, a
   row before the first key stands alone on the left, a row in the middle splits the rows
   about half and half, and so does a replaced row, so that the rows updated
   next find room; a deleted row compacts the leaf without a split, which
   would take a block more for fewer rows. Each leaf the write rewrote, both
   halves of a split, holds the key table a lookup would build of it. */
static void check_split_shapes(void)
{
    static const split_case_t cases[] = {
        {"past the last key", 0, false, true, false},
        {"before the first key", 0, true, false, false},
        {"in the middle", 0, false, false, false},
        {"replacing a row", 1, false, false, false},
        {"deleting a row", 1, false, false, true},
    };
    const uint8_t rc = 1U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    uint8_t k[KEY_LEN];
    uint32_t rows = 0U;
    uint32_t c;
    uint8_t type0 = QUIL_REC_LEAF_INSERT;
    fresh_device();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (rows = 0U; rows < 1000U && type0 != QUIL_REC_INTERNAL_PIVOT; ++rows)
    {
        long_key(2000U - 2U * rows, k);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 10U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
        CHECK(quil_cache_read_record(&db.rcache, slot_root(rc), rc, owner_of(rc), 0U, &type0, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK);
    }
    txn_roll_back(&txn);
    /* The last row written was the first that did not fit. */
    --rows;
    check_rising_fill_stops_at_the_room(rows);
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const split_case_t *sc = &cases[c];
        const uint32_t key = sc->below_all ? 1U : (sc->above_all ? 2U * rows + 3U : 2U * (rows / 2U) + 1U + (uint32_t)sc->key_from_middle);
        const uint32_t total = sc->deletes ? rows - 1U : rows + (key % 2U == 1U ? 1U : 0U);
        uint32_t left;
        uint32_t right;
        uint32_t i;
        fresh_device();
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (i = rows; i-- > 0U;)
        {
            long_key(2U * i + 2U, k);
            make_value(2U * i + 2U, 1U, 10U, value);
            CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 10U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
        }
        CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        long_key(key, k);
        make_value(key, 2U, 10U, value);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), sc->deletes ? QUIL_MSG_DELETE : QUIL_MSG_INSERT, k, KEY_LEN, value, 10U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
        left = leaf_records(rc, 0U);
        right = leaf_records(rc, 1U);
        if (sc->above_all)
        {
            /* Keys that only rise: the left leaf takes most rows but keeps
               room for changes to them. A page-aware leaf keeps more than
               that already: the pages for the markers. */
            CHECK(QUIL_PROGRAM_PAGE_SIZE > 0U ? left == rows && right == 1U : left < rows && 10U * left >= 8U * rows && right >= 2U);
        }
        else if (sc->below_all)
        {
            CHECK(left == 1U && right == rows);
        }
        else if (sc->deletes)
        {
            CHECK(left == total && right == 0U);
        }
        else
        {
            CHECK(5U * left >= 2U * total && 5U * right >= 2U * total);
        }
        CHECK(left + right == total);
        /* A leaf the write rewrote holds the key table its records build;
           a new key past a page-aware leaf's rows opened a leaf of its own
           and left the full one as it was. */
        for (i = 0U; i < 2U && !(sc->above_all && QUIL_PROGRAM_PAGE_SIZE > 0U); ++i)
        {
            quil_block_ref_t leaf;
            const bool under = leaf_under(rc, i, &leaf);
            if ((under || i == 0U) && !key_table_as_built(under ? &leaf : slot_root(rc), rc))
            {
                printf("%s: leaf %u's key table is not the one its records build\n", sc->name, (unsigned)i);
                CHECK(false);
            }
        }
        CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
        for (i = 0U; i <= 2U * rows + 3U; ++i)
        {
            uint32_t len = 0U;
            quil_status_t st = lookup(&db.superblock, slot_root(rc), rc, i, &len, NULL, NULL);
            if ((i != key && (i % 2U == 1U || i == 0U || i > 2U * rows)) || (i == key && sc->deletes))
            {
                CHECK(st == QUIL_ERR_NOT_FOUND);
                continue;
            }
            make_value(i, i == key ? 2U : 1U, 10U, value);
            CHECK(st == QUIL_OK && len == 10U && memcmp(got, value, len) == 0);
        }
        printf("%s: %u rows, %u and %u after the write\n", sc->name, (unsigned)rows, (unsigned)left, (unsigned)right);
    }
}

static void check_space(void)
{
    static const space_case_t cases[] = {
        {"rising", ORDER_RISING, SPACE_KEYS, SPACE_KEYS, false, 3U},
        {"falling", ORDER_FALLING, SPACE_KEYS, SPACE_KEYS, false, 3U},
        {"strided, with deletes", ORDER_STRIDED, 2500U, 12U * SPACE_WRITES_PER_COMMIT, true, 2U},
        {"random, with deletes", ORDER_RANDOM, 2500U, 12U * SPACE_WRITES_PER_COMMIT, true, 2U},
    };
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        check_space_case(&cases[i]);
    }
}

/* ---- The merge test's figures ------------------------------------------- */

/* One record of a hand-built leaf: a row of key and value length, a delete,
   a commit marker, a row whose key is empty (read, but no row of the
   tree), a delete whose lengths do not add up (it does not decode), or a
   row one byte longer than a leaf rewrite packs a row directly. */
typedef enum
{
    LEAF_END,
    LEAF_ROW,
    LEAF_DELETE,
    LEAF_MARKER,
    LEAF_KEYLESS,
    LEAF_UNDECODABLE,
    LEAF_LONG_ROW,
} leaf_op_t;

typedef struct
{
    leaf_op_t op;
    uint32_t key;
    uint16_t value_len;
    uint64_t seq;
} leaf_step_t;

#define FIGURE_STEPS 16U

typedef struct
{
    const char *name;
    leaf_step_t steps[FIGURE_STEPS];
    uint32_t rows;    /* the rows the writing transaction sees */
    uint32_t reports; /* records seen that are no row of the tree */
    int32_t damaged;  /* record whose image is flipped in RAM, or -1 */
    uint32_t keyed;   /* steps behind which a keyed visit builds the key table */
} figure_case_t;

static void put_leaf_step(const quil_block_ref_t *leaf, uint8_t rc, const leaf_step_t *s)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint8_t k[4];
    key_bytes(s->key, k);
    memset(value, (int)s->key, s->value_len);
    switch (s->op)
    {
        case LEAF_ROW:
            (void)append(leaf, rc, (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, value, s->value_len), s->seq);
            break;
        case LEAF_DELETE:
            (void)put_leaf_delete(leaf, rc, s->key, s->seq);
            break;
        case LEAF_MARKER:
            put_marker(leaf, rc, s->seq);
            break;
        case LEAF_LONG_ROW:
        {
            const uint16_t len = (uint16_t)(QUIL_LEAF_DIRECT_PAYLOAD_CAP_(4U, rc) - 3U - 4U + 1U);
            memset(value, (int)s->key, len);
            (void)append(leaf, rc, (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, value, len), s->seq);
            break;
        }
        case LEAF_KEYLESS:
            payload[0] = 0U;
            payload[1] = (uint8_t)s->value_len;
            payload[2] = 0U;
            memcpy(&payload[3], value, s->value_len);
            (void)append(leaf, rc, (uint8_t)QUIL_REC_LEAF_INSERT, payload, (uint16_t)(3U + s->value_len), s->seq);
            break;
        default:
            payload[0] = 4U;
            (void)append(leaf, rc, (uint8_t)QUIL_REC_LEAF_DELETE, payload, 2U, s->seq);
            break;
    }
}

/* The value of a row of a four-byte key that, four of them in a leaf of
   their own, end one marker's room short of the block's end (the last takes
   what the division leaves); with pages, a short value. */
#define FILLING_SHARE ((QUIL_BLOCK_SIZE - QUIL_RECORD_OVERHEAD) / 4U)
#define FILLING_VALUE(last) ((uint16_t)(QUIL_PROGRAM_PAGE_SIZE > 0U ? 4U : ((last) ? QUIL_BLOCK_SIZE - QUIL_RECORD_OVERHEAD - 3U * FILLING_SHARE : FILLING_SHARE) - QUIL_RECORD_OVERHEAD - 7U))

/* A delete's merge test works out a leaf's live end and dropped bytes
   through the key table a lookup left (brought up to date with the records
   appended since) instead of filing the leaf's records in the entry table:
   the same figures, status and reports as gathering the leaf, with
   rows rewritten, deleted and inserted again by transactions committed,
   rolled back, still running or past the snapshot, a marker put back, and
   records a gathering reports or fails on. The writing transaction's
   sequence is 9; the leaf is tagged 2, its first transaction's. */
static void check_merge_test_figures(void)
{
    static const figure_case_t cases[] = {
        {"committed rows, deletes and rewrites",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_ROW, 4U, 4U, 2U}, {LEAF_DELETE, 2U, 0U, 4U}, {LEAF_MARKER, 0U, 0U, 4U}, {LEAF_ROW, 3U, 20U, 6U}, {LEAF_MARKER, 0U, 0U, 6U}},
         3U, 0U, -1, 4U},
        {"a rolled-back rewrite and delete leave the older rows",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_ROW, 4U, 4U, 2U}, {LEAF_ROW, 1U, 20U, 5U}, {LEAF_DELETE, 3U, 0U, 5U}, {LEAF_ROW, 4U, 9U, 7U}, {LEAF_MARKER, 0U, 0U, 7U}},
         4U, 0U, -1, 4U},
        {"the writing transaction's own deletes and rows",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_ROW, 4U, 4U, 2U}, {LEAF_DELETE, 1U, 0U, 9U}, {LEAF_ROW, 2U, 25U, 9U}, {LEAF_DELETE, 3U, 0U, 9U}, {LEAF_ROW, 3U, 12U, 9U}, {LEAF_ROW, 5U, 4U, 9U}},
         4U, 0U, -1, 4U},
        {"records past the snapshot",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_DELETE, 1U, 0U, 11U}, {LEAF_ROW, 2U, 40U, 12U}, {LEAF_ROW, 6U, 4U, 12U}},
         3U, 0U, -1, 3U},
        {"a marker put back behind later records",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_ROW, 4U, 4U, 5U}, {LEAF_DELETE, 1U, 0U, 5U}, {LEAF_ROW, 2U, 30U, 7U}, {LEAF_MARKER, 0U, 0U, 5U}},
         3U, 0U, -1, 5U},
        {"a row deleted, inserted again and deleted by a rollback",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_DELETE, 1U, 0U, 3U}, {LEAF_MARKER, 0U, 0U, 3U}, {LEAF_ROW, 1U, 17U, 4U}, {LEAF_MARKER, 0U, 0U, 4U}, {LEAF_DELETE, 1U, 0U, 5U}},
         1U, 0U, -1, 3U},
        {"a key-less row seen is reported, one not seen is not",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_KEYLESS, 0U, 4U, 5U}, {LEAF_KEYLESS, 0U, 6U, 9U}, {LEAF_DELETE, 2U, 0U, 9U}},
         2U, 1U, -1, 3U},
        {"a record that does not decode",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_UNDECODABLE, 0U, 0U, 9U}, {LEAF_DELETE, 3U, 0U, 9U}},
         2U, 1U, -1, 3U},
        {"a record damaged in RAM fails the test",
         {{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_DELETE, 2U, 0U, 9U}},
         0U, 0U, 2, 4U},
        {"rows filling the leaf up to the marker's room end there",
         {{LEAF_ROW, 1U, FILLING_VALUE(false), 2U}, {LEAF_ROW, 2U, FILLING_VALUE(false), 2U}, {LEAF_ROW, 3U, FILLING_VALUE(false), 2U}, {LEAF_ROW, 4U, FILLING_VALUE(true), 2U}},
         4U, 0U, -1, 4U},
    };
    const uint8_t rc = 2U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_lc_entry_t *entries = (quil_lc_entry_t *)(void *)db.betree_compact_entries_buf_;
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const figure_case_t *fc = &cases[c];
        quil_block_ref_t leaf;
        uint32_t end = 0U;
        uint32_t dropped = 0U;
        uint32_t want_end = 0U;
        uint32_t seen = 0U;
        uint32_t kept = 0U;
        uint32_t n = 0U;
        uint32_t got_reports;
        uint32_t i;
        bool fits = true;
        quil_status_t st;
        quil_status_t want;
        fresh_device();
        writer_on();
        db.superblock.commit_seq = 9U;
        leaf = new_block(rc, 2U);
        for (i = 0U; i < FIGURE_STEPS && fc->steps[i].op != LEAF_END; ++i)
        {
            const quil_rcache_slot_t *slot = NULL;
            put_leaf_step(&leaf, rc, &fc->steps[i]);
            if (i + 1U == fc->keyed)
            {
                /* As a lookup leaves it: the later records are taken in
                   by the merge test. */
                CHECK(quil_cache_visit_keyed(&db.rcache, &leaf, rc, owner_of(rc), &slot) == QUIL_CACHE_OK);
                quil_cache_visit_end(&db.rcache);
            }
        }
        if (fc->damaged >= 0)
        {
            quil_rcache_slot_t *slot = slot_of_leaf(&leaf, rc);
            slot->data[slot->record_offsets[fc->damaged] + QUIL_RECORD_HEADER_BYTES] ^= 0x01U;
        }
        /* The test works in the entry table's memory, which holds whatever
           its last use left: set bits there must not count as rows seen. */
        memset(db.betree_compact_entries_buf_, 0xFF, sizeof(db.betree_compact_entries_buf_));
        st = quil_betree_leaf_live_end_(&t, &leaf, rc, owner_of(rc), &end, &dropped);
        got_reports = reports;
        CHECK(slot_of_leaf(&leaf, rc)->keys_built_ == record_count(&leaf, rc));
        want = quil_lc_gather_(&t, &leaf, rc, owner_of(rc), 0U, entries, &n, &seen, NULL);
        for (i = 0U; want == QUIL_OK && i < n; ++i)
        {
            kept += (uint32_t)QUIL_RECORD_OVERHEAD + entries[i].packed_len;
            if (fits && !quil_tree_record_fits_after_(want_end, entries[i].type, entries[i].packed_len, rc, &want_end))
            {
                want_end = QUIL_BLOCK_SIZE;
                fits = false;
            }
        }
        if (st != want || (st == QUIL_OK && (end != want_end || dropped != seen - kept || n != fc->rows)) || got_reports != fc->reports || reports != 2U * fc->reports)
        {
            printf("%s: status %d of %d, end %u of %u, dropped %u of %u, reports %u, rows %u\n", fc->name, (int)st, (int)want, (unsigned)end, (unsigned)want_end, (unsigned)dropped, (unsigned)(seen - kept), (unsigned)got_reports, (unsigned)n);
        }
        CHECK(st == want && (fc->damaged >= 0 ? st == QUIL_ERR_IO : st == QUIL_OK));
        CHECK(st != QUIL_OK || (end == want_end && dropped == seen - kept && n == fc->rows));
        CHECK(got_reports == fc->reports && reports == 2U * fc->reports);
    }
}

/* ---- Leaf rewrites ------------------------------------------------------- */

typedef struct
{
    const char *name;
    leaf_step_t steps[2][FIGURE_STEPS]; /* the leaf; for a merge the left leaf, then the right */
    bool merge;
    uint8_t msg;          /* the rewrite's message (a merge: none) */
    uint32_t msg_key;     /* its key, five bytes of it as value; a merge's key to keep */
    int32_t damaged[2];   /* record of each leaf flipped in RAM, or -1 */
    quil_status_t status;
    uint32_t reports;
    int32_t records[8][2]; /* the new leaf's records: key and value length, -1 a delete; key 0 ends */
} rewrite_case_t;

/* Whether the one block a rewrite wrote holds exactly the records of the
   case, in key order, each value its key's byte repeated. */
static bool rewritten_as(const quil_block_ref_t *leaf, uint8_t rc, const rewrite_case_t *c)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint32_t count = record_count(leaf, rc);
    uint32_t i;
    for (i = 0U; i < count; ++i)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint8_t klen = 0U;
        uint16_t vlen = 0U;
        const uint8_t *key = NULL;
        const uint8_t *val = NULL;
        uint8_t want_key[4];
        uint16_t v;
        if (i >= 8U || c->records[i][0] == 0 || quil_cache_read_record(&db.rcache, leaf, rc, owner_of(rc), i, &type, payload, sizeof(payload), &len, NULL) != QUIL_CACHE_OK)
        {
            return false;
        }
        key_bytes((uint32_t)c->records[i][0], want_key);
        if (c->records[i][1] < 0)
        {
            if (type != QUIL_REC_LEAF_DELETE || !quil_unpack_leaf_delete(payload, (uint16_t)len, &klen, &key))
            {
                return false;
            }
        }
        else if (type != QUIL_REC_LEAF_INSERT || !quil_unpack_leaf_insert(payload, (uint16_t)len, &klen, &key, &vlen, &val) || vlen != (uint16_t)c->records[i][1])
        {
            return false;
        }
        if (klen != 4U || memcmp(key, want_key, 4U) != 0)
        {
            return false;
        }
        for (v = 0U; v < vlen; ++v)
        {
            if (val[v] != (uint8_t)c->records[i][0])
            {
                return false;
            }
        }
    }
    return i == 8U || c->records[i][0] == 0;
}

/* A leaf rewrite (a full leaf and one message) and a merge of two leaves
   write the rows the writing transaction sees, the message applied: rows
   replaced by later versions, by the message or in the right leaf, deleted
   rows, and a leaf left without a row. Every record is read with its CRC
   checked: one damaged in RAM fails the write, a row kept or one that a
   later version replaced alike. A record that is no row of the tree is
   reported and the rest kept; a row that no longer packs fails the write
   with a report, unless a later version replaced it. Each case runs with
   no key table, with one a lookup left over every record, and with one
   left over the first record only, which the gathering brings up to date:
   through a key table the latest record seen of each key is filed down its
   chain, and a right leaf's keys behind the left's only when all order
   above them. The new leaf holds the key table a lookup would build of
   it. The writing transaction's sequence is 9; the leaves are tagged 2. */
static void check_leaf_rewrites(void)
{
    static const rewrite_case_t cases[] = {
        {"rows, a replaced version and a delete, then the message",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_ROW, 4U, 4U, 2U}, {LEAF_ROW, 2U, 20U, 9U}, {LEAF_DELETE, 3U, 0U, 9U}}},
         false, QUIL_MSG_INSERT, 50U, {-1, -1}, QUIL_OK, 0U, {{1, 4}, {2, 20}, {4, 4}, {50, 5}}},
        {"the message replaces a row",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}}},
         false, QUIL_MSG_INSERT, 2U, {-1, -1}, QUIL_OK, 0U, {{1, 4}, {2, 5}, {3, 4}}},
        {"the message deletes a row",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 12U, 2U}, {LEAF_ROW, 3U, 4U, 2U}}},
         false, QUIL_MSG_DELETE, 2U, {-1, -1}, QUIL_OK, 0U, {{1, 4}, {3, 4}}},
        {"the message alone after deletes of every row",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_DELETE, 1U, 0U, 9U}, {LEAF_DELETE, 2U, 0U, 9U}}},
         false, QUIL_MSG_INSERT, 50U, {-1, -1}, QUIL_OK, 0U, {{50, 5}}},
        {"the delete message of the last row is kept",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_DELETE, 1U, 0U, 9U}}},
         false, QUIL_MSG_DELETE, 2U, {-1, -1}, QUIL_OK, 0U, {{2, -1}}},
        {"records that are no row are reported, once for their leaf, the rows kept",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_UNDECODABLE, 0U, 0U, 9U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_KEYLESS, 0U, 4U, 9U}}},
         false, QUIL_MSG_INSERT, 50U, {-1, -1}, QUIL_OK, 1U, {{1, 4}, {2, 4}, {50, 5}}},
        {"a row too long to pack again fails the rewrite",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_LONG_ROW, 2U, 0U, 2U}, {LEAF_ROW, 3U, 4U, 2U}}},
         false, QUIL_MSG_INSERT, 50U, {-1, -1}, QUIL_ERR_CORRUPT, 1U, {{0, 0}}},
        {"a long row that a later version replaced is dropped",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_LONG_ROW, 2U, 0U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_ROW, 2U, 6U, 9U}}},
         false, QUIL_MSG_INSERT, 50U, {-1, -1}, QUIL_OK, 0U, {{1, 4}, {2, 6}, {3, 4}, {50, 5}}},
        {"a kept row damaged in RAM fails the rewrite",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}}},
         false, QUIL_MSG_INSERT, 50U, {1, -1}, QUIL_ERR_IO, 0U, {{0, 0}}},
        {"a replaced version damaged in RAM fails the rewrite",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 2U, 8U, 9U}}},
         false, QUIL_MSG_INSERT, 50U, {1, -1}, QUIL_ERR_IO, 0U, {{0, 0}}},
        {"two leaves merge, the right one's delete and newer version applied",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 1U, 7U, 9U}}, {{LEAF_ROW, 5U, 4U, 2U}, {LEAF_ROW, 6U, 4U, 2U}, {LEAF_DELETE, 6U, 0U, 9U}, {LEAF_ROW, 5U, 9U, 9U}}},
         true, 0U, 3U, {-1, -1}, QUIL_OK, 0U, {{1, 7}, {2, 4}, {5, 9}}},
        {"two leaves without a row keep a delete of the key",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_DELETE, 1U, 0U, 9U}}, {{LEAF_ROW, 5U, 4U, 2U}, {LEAF_DELETE, 5U, 0U, 9U}}},
         true, 0U, 3U, {-1, -1}, QUIL_OK, 0U, {{3, -1}}},
        {"a row of the right leaf damaged in RAM fails the merge",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}}, {{LEAF_ROW, 5U, 4U, 2U}, {LEAF_ROW, 6U, 4U, 2U}}},
         true, 0U, 3U, {-1, 1}, QUIL_ERR_IO, 0U, {{0, 0}}},
        {"a row of the left leaf too long to pack again fails the merge",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_LONG_ROW, 2U, 0U, 2U}}, {{LEAF_ROW, 5U, 4U, 2U}}},
         true, 0U, 3U, {-1, -1}, QUIL_ERR_CORRUPT, 1U, {{0, 0}}},
        {"versions not seen leave the older one, a delete not seen its row",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}, {LEAF_ROW, 1U, 20U, 5U}, {LEAF_ROW, 1U, 8U, 11U}, {LEAF_DELETE, 2U, 0U, 5U}, {LEAF_ROW, 3U, 6U, 9U}, {LEAF_DELETE, 3U, 0U, 12U}}},
         false, QUIL_MSG_INSERT, 50U, {-1, -1}, QUIL_OK, 0U, {{1, 4}, {2, 4}, {3, 6}, {50, 5}}},
        {"a right leaf whose keys interleave with the left's merges in key order",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 5U, 4U, 2U}}, {{LEAF_ROW, 6U, 4U, 2U}, {LEAF_ROW, 3U, 4U, 2U}}},
         true, 0U, 4U, {-1, -1}, QUIL_OK, 0U, {{1, 4}, {3, 4}, {5, 4}, {6, 4}}},
        {"a right leaf's delete of a left leaf's row takes it out",
         {{{LEAF_ROW, 1U, 4U, 2U}, {LEAF_ROW, 2U, 4U, 2U}}, {{LEAF_ROW, 5U, 4U, 2U}, {LEAF_DELETE, 2U, 0U, 9U}}},
         true, 0U, 4U, {-1, -1}, QUIL_OK, 0U, {{1, 4}, {5, 4}}},
    };
    const uint8_t rc = 2U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    uint32_t keyed;
    uint32_t c;
    for (keyed = 0U; keyed < 3U; ++keyed)
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const rewrite_case_t *rw = &cases[c];
        quil_block_ref_t leaves[2];
        quil_block_ref_t out[2];
        uint8_t k[4];
        uint8_t msg_value[5];
        uint8_t split_key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t split_klen = 0U;
        bool merged = false;
        quil_status_t st;
        uint32_t l;
        uint32_t i;
        fresh_device();
        writer_on();
        db.superblock.commit_seq = 9U;
        memset(out, 0, sizeof(out));
        for (l = 0U; l < (rw->merge ? 2U : 1U); ++l)
        {
            leaves[l] = new_block(rc, 2U);
            for (i = 0U; i < FIGURE_STEPS && rw->steps[l][i].op != LEAF_END; ++i)
            {
                put_leaf_step(&leaves[l], rc, &rw->steps[l][i]);
                if (keyed == 2U ? i == 0U : (keyed == 1U && (i + 1U == FIGURE_STEPS || rw->steps[l][i + 1U].op == LEAF_END)))
                {
                    const quil_rcache_slot_t *slot = NULL;
                    CHECK(quil_cache_visit_keyed(&db.rcache, &leaves[l], rc, owner_of(rc), &slot) == QUIL_CACHE_OK);
                    quil_cache_visit_end(&db.rcache);
                }
            }
        }
        for (l = 0U; l < (rw->merge ? 2U : 1U); ++l)
        {
            if (rw->damaged[l] >= 0)
            {
                quil_rcache_slot_t *slot = slot_of_leaf(&leaves[l], rc);
                slot->data[slot->record_offsets[rw->damaged[l]] + QUIL_RECORD_HEADER_BYTES] ^= 0x01U;
            }
        }
        key_bytes(rw->msg_key, k);
        memset(msg_value, (int)rw->msg_key, sizeof(msg_value));
        if (rw->merge)
        {
            st = quil_betree_leaf_merge_(&t, &leaves[0], &leaves[1], rc, owner_of(rc), k, 4U, &out[0], &merged);
        }
        else
        {
            st = quil_betree_leaf_compact_(&t, &leaves[0], rc, owner_of(rc), rw->msg, k, 4U, msg_value, rw->msg == QUIL_MSG_DELETE ? 0U : sizeof(msg_value), &out[0], &out[1], split_key, &split_klen);
        }
        if (st != rw->status || reports != rw->reports)
        {
            printf("%s (key table %u): status %d, %u reports\n", rw->name, (unsigned)keyed, (int)st, (unsigned)reports);
        }
        CHECK(st == rw->status && reports == rw->reports);
        if (st == QUIL_OK)
        {
            CHECK(out[0].replicas[0] != 0U && out[1].replicas[0] == 0U && (!rw->merge || merged));
            if (!rewritten_as(&out[0], rc, rw))
            {
                printf("%s (key table %u): the new leaf holds other records\n", rw->name, (unsigned)keyed);
                CHECK(false);
            }
            if (!key_table_as_built(&out[0], rc))
            {
                printf("%s (key table %u): the new leaf's key table is not the one its records build\n", rw->name, (unsigned)keyed);
                CHECK(false);
            }
        }
    }
}

/* ---- Internal rewrites --------------------------------------------------- */

/* One record of a hand-built internal node: a pivot of a separator (0 the
   empty one) naming child number child, a commit marker, a pivot whose
   lengths do not add up (it does not decode), or as many pivots as the
   block takes of the separators 0, 10, 20 and on, naming children 1, 2, 3
   and on. */
typedef enum
{
    NODE_END,
    NODE_PIVOT,
    NODE_MARKER,
    NODE_UNDECODABLE,
    NODE_RUN,
} node_op_t;

typedef struct
{
    node_op_t op;
    uint32_t sep;
    uint32_t child;
    uint64_t seq;
} node_step_t;

typedef struct
{
    const char *name;
    node_step_t steps[FIGURE_STEPS];
    int32_t pointed[2];   /* separator the descent followed and its new child, or -1 */
    int32_t change[3];    /* 1 a new separator and its child, 2 a separator taken out, 0 none */
    int32_t damaged;      /* record flipped in RAM, or -1 */
    quil_status_t status;
    uint32_t reports;
    int32_t pivots[8][2]; /* the new node's pivots: separator and child; child 0 ends */
} internal_case_t;

/* A child reference that names child number i: no block is read through it. */
static quil_block_ref_t child_ref(uint8_t rc, uint32_t i)
{
    quil_block_ref_t ref;
    uint8_t r;
    memset(&ref, 0, sizeof(ref));
    for (r = 0U; r < rc; ++r)
    {
        ref.replicas[r] = (uint64_t)QUIL_METADATA_BLOCKS + 4U * i + r;
    }
    ref.tag = 1000U + i;
    return ref;
}

static void put_node_step(const quil_block_ref_t *node, uint8_t rc, const node_step_t *s)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    quil_block_ref_t child = child_ref(rc, s->child);
    uint32_t i;
    switch (s->op)
    {
        case NODE_PIVOT:
            (void)put_pivot(node, rc, s->sep, &child, s->seq);
            break;
        case NODE_MARKER:
            put_marker(node, rc, s->seq);
            break;
        case NODE_UNDECODABLE:
            payload[0] = 4U;
            memset(&payload[1], 0x55, 4U);
            (void)append(node, rc, (uint8_t)QUIL_REC_INTERNAL_PIVOT, payload, 5U, s->seq);
            break;
        default:
            for (i = 0U;; ++i)
            {
                uint8_t child_bytes[QUIL_FAT_PTR_BYTES_MAX];
                uint8_t k[4];
                child = child_ref(rc, i + 1U);
                key_bytes(10U * i, k);
                (void)quil_block_ref_pack(&child, rc, child_bytes);
                if (quil_cache_append_record(&db.rcache, node, rc, owner_of(rc), (uint8_t)QUIL_REC_INTERNAL_PIVOT, payload, quil_pack_internal_pivot(payload, sizeof(payload), k, i == 0U ? 0U : 4U, child_bytes, rc), s->seq, NULL) != QUIL_CACHE_OK)
                {
                    break;
                }
            }
            break;
    }
}

/* The pivots of one block a rewrite wrote, appended to seps and children
   from *n on; false when a record is no pivot. */
static bool read_pivots(const quil_block_ref_t *node, uint8_t rc, uint32_t *seps, uint32_t *children, uint32_t max, uint32_t *n)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t count = record_count(node, rc);
    uint32_t i;
    for (i = 0U; i < count; ++i)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint8_t klen = 0U;
        const uint8_t *key = NULL;
        const uint8_t *child = NULL;
        quil_block_ref_t ref;
        uint32_t c;
        if (*n >= max || quil_cache_read_record(&db.rcache, node, rc, owner_of(rc), i, &type, payload, sizeof(payload), &len, NULL) != QUIL_CACHE_OK || type != QUIL_REC_INTERNAL_PIVOT || !quil_unpack_internal_pivot(payload, (uint16_t)len, rc, &klen, &key, &child) || (klen != 0U && klen != 4U))
        {
            return false;
        }
        quil_block_ref_unpack(child, rc, &ref);
        c = (uint32_t)(ref.tag - 1000U);
        if (ref.replicas[0] != child_ref(rc, c).replicas[0] || ref.replicas[rc - 1U] != child_ref(rc, c).replicas[rc - 1U])
        {
            return false;
        }
        seps[*n] = klen == 0U ? 0U : ((uint32_t)key[0] << 24 | (uint32_t)key[1] << 16 | (uint32_t)key[2] << 8 | key[3]);
        children[*n] = c;
        ++*n;
    }
    return true;
}

/* An internal rewrite writes the pivots the writing transaction sees, the
   latest of each separator, in key order, with the child the descent
   followed pointed anew and a separator added or taken out: pivots of
   committed transactions, of rolled-back ones between them, its own and
   past its snapshot. Every pivot is read with its CRC checked: one damaged
   in RAM fails the rewrite, whether it counts, was replaced or was rolled
   back. A pivot that does not decode is reported and left out, also when
   a damaged record behind it fails the rewrite. A node too
   full for one block splits at a separator, both halves in key order.
   Each case runs with no key table, with one a descent left over every
   record, and with one left over the first record only, which the rewrite
   brings up to date: through a key table the latest pivot seen of each
   separator is found down its chain, past versions rolled back or beyond
   the snapshot, and a separator with none seen is left out; the staging
   of a new pivot behind the node's records keeps clear of the latest
   payload, which need not be the last separator's. Each node written
   holds the key table a descent would build of it. The writing
   transaction's sequence is 9; the node is tagged 2. */
static void check_internal_rewrites(void)
{
    static const internal_case_t cases[] = {
        {"a later pivot of a separator replaces the earlier, the followed one points anew",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 20U, 3U, 2U}, {NODE_PIVOT, 10U, 4U, 5U}, {NODE_MARKER, 0U, 0U, 5U}},
         {20, 9}, {0, 0, 0}, -1, QUIL_OK, 0U, {{0, 1}, {10, 4}, {20, 9}}},
        {"rolled-back pivots between committed ones are left out",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 10U, 5U, 5U}, {NODE_PIVOT, 20U, 3U, 6U}, {NODE_PIVOT, 30U, 6U, 5U}, {NODE_PIVOT, 20U, 7U, 5U}, {NODE_MARKER, 0U, 0U, 6U}},
         {0, 9}, {0, 0, 0}, -1, QUIL_OK, 0U, {{0, 9}, {10, 2}, {20, 3}}},
        {"the writer's own pivots count, those past its snapshot do not",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 9U}, {NODE_PIVOT, 20U, 3U, 11U}, {NODE_PIVOT, 0U, 7U, 12U}, {NODE_PIVOT, 30U, 4U, 9U}},
         {10, 9}, {0, 0, 0}, -1, QUIL_OK, 0U, {{0, 1}, {10, 9}, {30, 4}}},
        {"separators out of order and a new one between them",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 20U, 2U, 2U}, {NODE_PIVOT, 10U, 3U, 9U}, {NODE_PIVOT, 5U, 4U, 9U}},
         {10, 8}, {1, 15, 9}, -1, QUIL_OK, 0U, {{0, 1}, {5, 4}, {10, 8}, {15, 9}, {20, 2}}},
        {"a separator added again points at the new child",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}},
         {-1, 0}, {1, 10, 9}, -1, QUIL_OK, 0U, {{0, 1}, {10, 9}}},
        {"a separator taken out",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 20U, 3U, 2U}, {NODE_PIVOT, 10U, 4U, 9U}},
         {0, 9}, {2, 10, 0}, -1, QUIL_OK, 0U, {{0, 9}, {20, 3}}},
        {"a pivot that does not decode is reported and left out",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_UNDECODABLE, 0U, 0U, 9U}, {NODE_PIVOT, 10U, 2U, 2U}},
         {10, 9}, {0, 0, 0}, -1, QUIL_OK, 1U, {{0, 1}, {10, 9}}},
        {"a live pivot damaged in RAM fails the rewrite",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 20U, 3U, 2U}},
         {0, 9}, {0, 0, 0}, 1, QUIL_ERR_IO, 0U, {{0, 0}}},
        {"a replaced pivot damaged in RAM fails the rewrite",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 10U, 3U, 9U}},
         {0, 9}, {0, 0, 0}, 1, QUIL_ERR_IO, 0U, {{0, 0}}},
        {"a rolled-back pivot damaged in RAM fails the rewrite",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 5U}, {NODE_PIVOT, 20U, 3U, 2U}},
         {0, 9}, {0, 0, 0}, 1, QUIL_ERR_IO, 0U, {{0, 0}}},
        {"a pivot that does not decode ahead of one damaged in RAM is reported, and the rewrite fails",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_UNDECODABLE, 0U, 0U, 9U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 20U, 3U, 2U}},
         {0, 9}, {0, 0, 0}, 3, QUIL_ERR_IO, 1U, {{0, 0}}},
        {"a node too full for one block splits",
         {{NODE_RUN, 0U, 0U, 2U}},
         {500, 9}, {0, 0, 0}, -1, QUIL_OK, 0U, {{0, 0}}},
        {"of several versions of a separator the latest seen counts, not one rolled back or past the snapshot behind it",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 10U, 3U, 5U}, {NODE_PIVOT, 20U, 4U, 2U}, {NODE_PIVOT, 10U, 5U, 6U}, {NODE_PIVOT, 10U, 6U, 12U}, {NODE_PIVOT, 20U, 7U, 11U}, {NODE_MARKER, 0U, 0U, 5U}},
         {0, 9}, {0, 0, 0}, -1, QUIL_OK, 0U, {{0, 9}, {10, 3}, {20, 4}}},
        {"a separator none of whose versions is seen is left out",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 6U}, {NODE_PIVOT, 20U, 3U, 2U}, {NODE_PIVOT, 10U, 4U, 11U}, {NODE_PIVOT, 30U, 5U, 9U}},
         {20, 9}, {0, 0, 0}, -1, QUIL_OK, 0U, {{0, 1}, {20, 9}, {30, 5}}},
        {"a new separator staged behind the node leaves the latest payload, an earlier separator's, whole",
         {{NODE_PIVOT, 0U, 1U, 2U}, {NODE_PIVOT, 10U, 2U, 2U}, {NODE_PIVOT, 20U, 3U, 2U}, {NODE_PIVOT, 10U, 4U, 9U}},
         {20, 8}, {1, 15, 9}, -1, QUIL_OK, 0U, {{0, 1}, {10, 4}, {15, 9}, {20, 8}}},
    };
    const uint8_t rc = 2U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    uint32_t keyed;
    uint32_t c;
    for (keyed = 0U; keyed < 3U; ++keyed)
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const internal_case_t *ic = &cases[c];
        static uint32_t seps[512];
        static uint32_t children[512];
        quil_block_ref_t node;
        quil_block_ref_t out[2];
        quil_block_ref_t pointed = child_ref(rc, (uint32_t)ic->pointed[1]);
        quil_block_ref_t added = child_ref(rc, (uint32_t)ic->change[2]);
        quil_ip_change_t change;
        uint8_t pointed_key[4];
        uint8_t change_key[4];
        uint8_t split_key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t split_klen = 0U;
        uint32_t n = 0U;
        uint32_t left_n = 0U;
        quil_status_t st;
        bool same = true;
        uint32_t i;
        fresh_device();
        writer_on();
        db.superblock.commit_seq = 9U;
        memset(out, 0, sizeof(out));
        node = new_block(rc, 2U);
        for (i = 0U; i < FIGURE_STEPS && ic->steps[i].op != NODE_END; ++i)
        {
            put_node_step(&node, rc, &ic->steps[i]);
            if (keyed == 2U ? i == 0U : (keyed == 1U && (i + 1U == FIGURE_STEPS || ic->steps[i + 1U].op == NODE_END)))
            {
                const quil_rcache_slot_t *slot = NULL;
                CHECK(quil_cache_visit_keyed(&db.rcache, &node, rc, owner_of(rc), &slot) == QUIL_CACHE_OK);
                quil_cache_visit_end(&db.rcache);
            }
        }
        if (ic->damaged >= 0)
        {
            quil_rcache_slot_t *slot = slot_of_leaf(&node, rc);
            slot->data[slot->record_offsets[ic->damaged] + QUIL_RECORD_HEADER_BYTES] ^= 0x01U;
        }
        key_bytes((uint32_t)(ic->pointed[0] < 0 ? 0 : ic->pointed[0]), pointed_key);
        key_bytes((uint32_t)ic->change[1], change_key);
        memset(&change, 0, sizeof(change));
        change.insert = ic->change[0] == 1;
        change.drop = ic->change[0] == 2;
        change.key = change_key;
        change.klen = ic->change[1] == 0 ? 0U : 4U;
        change.child = &added;
        st = quil_betree_internal_compact_(&t, &node, rc, owner_of(rc), pointed_key, ic->pointed[0] <= 0 ? 0U : 4U, ic->pointed[0] < 0 ? NULL : &pointed, &change, &out[0], &out[1], split_key, &split_klen);
        if (st != ic->status || reports != ic->reports)
        {
            printf("%s (key table %u): status %d, %u reports\n", ic->name, (unsigned)keyed, (int)st, (unsigned)reports);
        }
        CHECK(st == ic->status && reports == ic->reports);
        if (st != QUIL_OK)
        {
            continue;
        }
        same = read_pivots(&out[0], rc, seps, children, 512U, &n);
        left_n = n;
        if (ic->pivots[0][1] != 0)
        {
            CHECK(out[1].replicas[0] == 0U && split_klen == 0U);
            for (i = 0U; same && i < 8U && ic->pivots[i][1] != 0; ++i)
            {
                same = i < n && seps[i] == (uint32_t)ic->pivots[i][0] && children[i] == (uint32_t)ic->pivots[i][1];
            }
            same = same && i == n;
        }
        else
        {
            /* The run's separators in order, 500 pointed anew. */
            CHECK(out[1].replicas[0] != 0U && split_klen == 4U);
            same = same && read_pivots(&out[1], rc, seps, children, 512U, &n) && n == record_count(&node, rc) && left_n > 0U && left_n < n;
            for (i = 0U; same && i < n; ++i)
            {
                same = seps[i] == 10U * i && children[i] == (seps[i] == 500U ? 9U : i + 1U);
            }
            same = same && split_key[0] == 0U && split_key[1] == 0U && ((uint32_t)split_key[2] << 8 | split_key[3]) == seps[left_n];
        }
        if (!same)
        {
            printf("%s (key table %u): the new node holds other pivots\n", ic->name, (unsigned)keyed);
            CHECK(false);
        }
        if (!key_table_as_built(&out[0], rc) || (out[1].replicas[0] != 0U && !key_table_as_built(&out[1], rc)))
        {
            printf("%s (key table %u): a new node's key table is not the one its records build\n", ic->name, (unsigned)keyed);
            CHECK(false);
        }
    }
}

/* ---- Refusals and failed writes ----------------------------------------- */

typedef struct
{
    const char *name;
    bool null_key;
    uint32_t key_len;
    uint8_t rc;
    uint8_t msg;
    bool null_val;
    uint32_t val_len;
} refusal_t;

/* Nothing is written, and the transaction stays usable. */
static void check_refusals(void)
{
    const refusal_t cases[] = {
        {"no key", true, 4U, 2U, QUIL_MSG_INSERT, false, 4U},
        {"an empty key", false, 0U, 2U, QUIL_MSG_INSERT, false, 4U},
        {"a key of 33 bytes", false, 33U, 2U, QUIL_MSG_INSERT, false, 4U},
        {"no replica", false, 4U, 0U, QUIL_MSG_INSERT, false, 4U},
        {"five replicas", false, 4U, 5U, QUIL_MSG_INSERT, false, 4U},
        {"the update message", false, 4U, 2U, QUIL_MSG_UPDATE, false, 4U},
        {"an unknown message", false, 4U, 2U, 0x07U, false, 4U},
        {"value bytes from nowhere", false, 4U, 2U, QUIL_MSG_INSERT, true, 4U},
        {"an overflow message without its reference", false, 4U, 2U, QUIL_MSG_INSERT_OVF, true, 0U},
    };
    uint8_t k[QUIL_BETREE_MAX_PIVOT_BYTES + 1U];
    size_t i;
    quil_writer_ctx_t txn;
    CHECK(QUIL_MSG_UPDATE == 0x03);
    memset(k, 0x41, sizeof(k));
    memset(value, 0x42, 16U);
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const refusal_t *c = &cases[i];
        quil_txn_t t = {&db, &db.superblock, 0U};
        quil_block_ref_t root;
        uint64_t hash;
        fresh_device();
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        memset(&root, 0, sizeof(root));
        hash = flash_sim_content_hash(sim);
        CHECK(quil_betree_insert_msg(&t, &root, c->msg, c->null_key ? NULL : k, c->key_len, c->null_val ? NULL : value, c->val_len, &root, c->rc, owner_of(2U)) == QUIL_ERR_PARAM);
        if (flash_sim_content_hash(sim) != hash || root.replicas[0] != 0U || db.write_failed_)
        {
            printf("refusal '%s' changed something\n", c->name);
        }
        CHECK(flash_sim_content_hash(sim) == hash && root.replicas[0] == 0U && !db.write_failed_);
        CHECK(quil_bb_count_set_bits_(db.alloc_bitmap_txn, (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U)) == 0U);
        CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    }
}

/* QUIL_ASSERT_OK runs its call once whatever the build, and a failure
   stops the program exactly in the builds where QUIL_ASSERT stops it. */
static int assert_ok_calls;

static quil_status_t counted(quil_status_t st)
{
    ++assert_ok_calls;
    return st;
}

static void assert_ok_of_failure(void)
{
    QUIL_ASSERT_OK(counted(QUIL_ERR_CORRUPT));
}

static void assert_false(void)
{
    QUIL_ASSERT(false);
}

/* Whether what, run in a child, aborts; a child that returns exits with
   whether what called counted once. */
static bool aborts(void (*what)(void))
{
    int status = 0;
    pid_t pid;
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid == 0)
    {
        assert_ok_calls = 0;
        what();
        _exit(assert_ok_calls == (what == assert_false ? 0 : 1) ? 0 : 3);
    }
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
    CHECK(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

static void check_assert_ok(void)
{
    assert_ok_calls = 0;
    QUIL_ASSERT_OK(counted(QUIL_OK));
    CHECK(assert_ok_calls == 1);
    CHECK(aborts(assert_ok_of_failure) == aborts(assert_false));
}

/* On a fresh device, a tree of one root over two leaves, committed by
   transaction 5 with the root and the first leaf stamped; the second leaf
   is the caller's to stamp or empty before the write transaction begins. */
static quil_block_ref_t two_leaf_tree(uint8_t rc, quil_block_ref_t *leaves)
{
    quil_block_ref_t root;
    fresh_device();
    writer_on();
    db.superblock.commit_seq = 5U;
    root = build_tree(rc, 2U, 8U, 5U, leaves);
    put_marker(&root, rc, 5U);
    put_marker(&leaves[0], rc, 5U);
    return root;
}

/* The write transaction over a tree of two_leaf_tree, its blocks sealed. */
static void begin_on_tree(const quil_block_ref_t *root, uint8_t rc, quil_writer_ctx_t *txn)
{
    *slot_root(rc) = *root;
    db.seq_high_water = 5U;
    CHECK(quil_transaction_write_begin_(&db, txn) == QUIL_OK);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
}

/* A tree of one root over two leaves, the second emptied (erased): the
   insert that routes there refuses with a report and the repair flag. */
static void check_emptied_leaf(void)
{
    const uint8_t rc = 2U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    quil_block_ref_t leaves[2];
    quil_block_ref_t root = two_leaf_tree(rc, leaves);
    uint8_t k[4];
    uint64_t hash;
    CHECK(quil_cache_erase_block(&db.rcache, &leaves[1], rc) == QUIL_CACHE_OK);
    begin_on_tree(&root, rc, &txn);
    hash = flash_sim_content_hash(sim);
    key_bytes(15U, k);
    CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, 4U, k, 4U, slot_root(rc), rc, owner_of(rc)) == QUIL_ERR_CORRUPT);
    CHECK(reports == 1U && flagged_trees() == 1U && tree_flagged(owner_of(rc)));
    CHECK(flash_sim_content_hash(sim) == hash && slot_root(rc)->replicas[0] == root.replicas[0]);
    /* The other leaf still takes rows. */
    key_bytes(2U, k);
    CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, 4U, k, 4U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
}

/* The descent reads each node in one visit of the cache, record 0 and
   the pivot that routes the key CRC-checked as they are read: a record on
   the key's path damaged in RAM fails the insert as its read did, with
   nothing written, and ends the node's visit, so the cache takes the next
   call. A tree of one root over two leaves; the key routes to the second. */
static void check_descent_damage(void)
{
    typedef struct
    {
        const char *name;
        int32_t node;   /* 0 the root, 1 the key's leaf, -1 none damaged */
        uint32_t record; /* record of it flipped in RAM */
        quil_status_t want;
        uint32_t reports;
    } descent_case_t;
    static const descent_case_t cases[] = {
        {"no record damaged", -1, 0U, QUIL_OK, 0U},
        {"the root's record 0", 0, 0U, QUIL_ERR_CORRUPT, 1U},
        {"the root's pivot that routes the key", 0, 1U, QUIL_ERR_IO, 0U},
        {"the leaf's record 0", 1, 0U, QUIL_ERR_CORRUPT, 1U},
    };
    const uint8_t rc = 2U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const descent_case_t *dc = &cases[c];
        quil_block_ref_t leaves[2];
        quil_block_ref_t root = two_leaf_tree(rc, leaves);
        uint8_t k[4];
        uint64_t hash;
        quil_status_t st;
        bool lock_free;
        put_marker(&leaves[1], rc, 5U);
        begin_on_tree(&root, rc, &txn);
        if (dc->node >= 0)
        {
            quil_rcache_slot_t *slot = slot_of_leaf(dc->node == 0 ? &root : &leaves[1], rc);
            slot->data[slot->record_offsets[dc->record] + QUIL_RECORD_HEADER_BYTES] ^= 0x01U;
        }
        hash = flash_sim_content_hash(sim);
        key_bytes(15U, k);
        st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, 4U, k, 4U, slot_root(rc), rc, owner_of(rc));
        lock_free = QUIL_WRITE_TRY_ACQUIRE(&db.rcache.lock);
        if (lock_free)
        {
            QUIL_WRITE_RELEASE(&db.rcache.lock);
        }
        if (st != dc->want || reports != dc->reports || !lock_free)
        {
            printf("%s: status %d, reports %u, lock %s\n", dc->name, (int)st, (unsigned)reports, lock_free ? "free" : "held");
        }
        CHECK(st == dc->want && reports == dc->reports && lock_free && flagged_trees() == 0U);
        CHECK(st == QUIL_OK || (flash_sim_content_hash(sim) == hash && slot_root(rc)->replicas[0] == root.replicas[0]));
        txn_roll_back(&txn);
    }
}

/* A write that fails after it changed the transaction (no block left for
   the compaction of a full leaf) fails the commit even when the callback
   would answer QUIL_OK: the tree reads as before. */
static void check_failed_write_does_not_commit(void)
{
    const uint8_t rc = 1U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    uint8_t k[KEY_LEN];
    uint32_t key;
    uint32_t len = 0U;
    quil_block_ref_t before;
    fresh_device();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (key = 0U; key < 10U; ++key)
    {
        long_key(key, k);
        memset(value, (int)key, 100U);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 100U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    }
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    before = *slot_root(rc);
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    /* Fill the leaf until an append needs a compaction, with every free
       block taken. */
    {
        uint64_t id;
        for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
        {
            quil_in_use_bitmap_set_(&db, id);
        }
    }
    for (key = 10U; key < 200U; ++key)
    {
        quil_status_t st;
        long_key(key, k);
        memset(value, (int)key, 100U);
        st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 100U, slot_root(rc), rc, owner_of(rc));
        if (st != QUIL_OK)
        {
            CHECK(st == QUIL_ERR_FULL);
            break;
        }
    }
    CHECK(db.write_failed_ && db.write_failed_status_ == QUIL_ERR_FULL);
    CHECK(txn_commit_drained(&txn, true) == QUIL_ERR_FULL);
    CHECK(slot_root(rc)->replicas[0] == before.replicas[0] && slot_root(rc)->tag == before.tag);
    CHECK(lookup(&db.superblock, slot_root(rc), rc, 3U, &len, NULL, NULL) == QUIL_OK && len == 100U);
    CHECK(lookup(&db.superblock, slot_root(rc), rc, 12U, &len, NULL, NULL) == QUIL_ERR_NOT_FOUND);
}

/* A transaction begins a tree's root whose records live only in the cache
   (with program pages, in the root's open page) and the program that seals
   them fails as the cache evicts the root for the blocks of another tree:
   flash holds none of them. The transaction's later reads of the root fail
   as that write did, QUIL_ERR_IO, a lookup and a scan, instead of taking
   what flash holds for a tree that lost its rows: nothing is reported lost,
   partial or rebuilt, the commit fails, the tree is as before and the rows
   commit when written again. Byte-granular, the records reach
   flash as they are written and every read finds them. */
static void check_evicted_records_whose_seal_failed(void)
{
    const uint8_t rc = 1U;
    const uint8_t other = 2U;
    const bool paged = QUIL_PROGRAM_PAGE_SIZE != 0U;
    static quil_raw_iter_t iter;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    flash_sim_fault_t fault;
    uint8_t k[KEY_LEN];
    uint8_t v[8];
    uint32_t key;
    uint32_t len = 0U;
    uint32_t klen = 0U;
    uint32_t vlen = 0U;
    uint32_t rows = 0U;
    quil_status_t st;
    fresh_device();
    /* The scan asks for a handle init opened. */
    db.init_magic = QUIL_INIT_MAGIC;
    /* The other tree: enough leaves that reading them all evicts every
       other slot of the cache. */
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (key = 0U; key < 40U * QUIL_CACHE_BLOCKS; ++key)
    {
        long_key(key, k);
        memset(value, (int)key, 100U);
        CHECK(quil_betree_insert_msg(&t, slot_root(other), QUIL_MSG_INSERT, k, KEY_LEN, value, 100U, slot_root(other), other, owner_of(other)) == QUIL_OK);
    }
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    CHECK(slot_root(rc)->replicas[0] == 0U);
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (key = 1U; key <= 3U; ++key)
    {
        long_key(key, k);
        memset(value, (int)key, 8U);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 8U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    }
    memset(&fault, 0, sizeof(fault));
    fault.op = FLASH_SIM_OP_PROGRAM;
    fault.block = quil_logical_to_physical_block(slot_root(rc)->replicas[0]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    fault.count = FLASH_SIM_FOREVER;
    CHECK(flash_sim_add_fault(sim, &fault));
    for (key = 0U; key < 40U * QUIL_CACHE_BLOCKS; ++key)
    {
        CHECK(lookup(&db.superblock, slot_root(other), other, key, &len, NULL, NULL) == QUIL_OK && len == 100U);
    }
    st = lookup(&db.superblock, slot_root(rc), rc, 2U, &len, NULL, NULL);
    CHECK(paged ? st == QUIL_ERR_IO : st == QUIL_OK && len == 8U);
    CHECK(quil_raw_scan_open(&t, slot_root(rc), rc, (uint16_t)offsetof(quil_superblock_t, table_roots), owner_of(rc), &iter) == QUIL_OK);
    while ((st = quil_raw_scan_next(&t, &iter, k, sizeof(k), &klen, v, sizeof(v), &vlen)) == QUIL_OK)
    {
        ++rows;
    }
    if (paged ? st != QUIL_ERR_IO || rows != 0U : st != QUIL_DONE || rows != 3U)
    {
        printf("the scan of a root whose seal failed: status %d after %u rows\n", (int)st, (unsigned)rows);
        CHECK(false);
    }
    CHECK(reports == 0U && partial_reports == 0U && rebuild_reports == 0U);
    flash_sim_clear_faults(sim);
    CHECK(txn_commit_drained(&txn, true) == (paged ? QUIL_ERR_IO : QUIL_OK));
    CHECK(lookup(&db.superblock, slot_root(rc), rc, 2U, &len, NULL, NULL) == (paged ? QUIL_ERR_NOT_FOUND : QUIL_OK));
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (key = 1U; key <= 3U; ++key)
    {
        long_key(key, k);
        memset(value, (int)key, 8U);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 8U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    }
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    for (key = 1U; key <= 3U; ++key)
    {
        CHECK(lookup(&db.superblock, slot_root(rc), rc, key, &len, NULL, NULL) == QUIL_OK && len == 8U);
    }
    CHECK(reports == 0U && partial_reports == 0U && rebuild_reports == 0U);
}

/* The batch's rows: odd keys spread over every leaf, so that the batch
   splits leaves all over the tree and fills the root until it compacts. */
static uint32_t sweep_row(uint32_t i)
{
    return i * 13U % 400U * 2U + 1U;
}

/* Reads fail from the n-th device read on, for many n, during a batch of
   inserts that compacts and splits leaves and the root: a write that meets
   the failure answers QUIL_ERR_IO (or busy), never success or "not found",
   and once rolled back the tree reads exactly as before. */
static void check_read_failure_sweep(void)
{
    const uint8_t rc = 2U;
    quil_superblock_t committed;
    quil_writer_ctx_t txn;
    uint32_t key;
    uint32_t n;
    uint32_t struck_runs = 0U;
    fresh_device();
    memset(&model, 0, sizeof(model));
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (key = 0U; key < 400U; ++key)
    {
        quil_txn_t t = {&db, &db.superblock, 0U};
        uint8_t k[KEY_LEN];
        long_key(key * 2U, k);
        model.version[key * 2U] = key + 1U;
        model.len[key * 2U] = 40U;
        make_value(key * 2U, key + 1U, 40U, value);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 40U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    }
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    committed = db.superblock;
    for (n = 0U; n < 3000U; n += n < 300U ? 1U : 37U)
    {
        flash_sim_fault_t fault;
        quil_status_t st = QUIL_OK;
        bool struck;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        CHECK(quil_rcache_setup_(&db) == QUIL_OK);
        db.rcache.database_id = DB_ID;
        flash_sim_reset_counters(sim);
        memset(&fault, 0, sizeof(fault));
        fault.op = FLASH_SIM_OP_READ;
        fault.block = FLASH_SIM_ANY_BLOCK;
        fault.skip = n;
        fault.count = FLASH_SIM_FOREVER;
        CHECK(flash_sim_add_fault(sim, &fault));
        for (key = 0U; key < 60U && st == QUIL_OK; ++key)
        {
            quil_txn_t t = {&db, &db.superblock, 0U};
            uint8_t k[KEY_LEN];
            long_key(sweep_row(key), k);
            make_value(sweep_row(key), 7U, 60U, value);
            st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 60U, slot_root(rc), rc, owner_of(rc));
        }
        struck = flash_sim_totals(sim).failures > 0U;
        flash_sim_clear_faults(sim);
        if (st != QUIL_OK && st != QUIL_ERR_IO && st != QUIL_ERR_BUSY)
        {
            printf("insert read failure sweep: reads fail from %u on: %d\n", (unsigned)n, (int)st);
        }
        CHECK(st == QUIL_OK || st == QUIL_ERR_IO || st == QUIL_ERR_BUSY);
        if (st == QUIL_OK)
        {
            /* The replicas covered the failure: nothing may be missing. */
            previous = model;
            for (key = 0U; key < 60U; ++key)
            {
                previous.version[sweep_row(key)] = 7U;
                previous.len[sweep_row(key)] = 60U;
            }
            check_state(&db.superblock, &previous, rc, "after a write that met failures", 1U);
        }
        txn_roll_back(&txn);
        check_state(&db.superblock, &model, rc, "after a failed write", 1U);
        CHECK(memcmp(&db.superblock.table_roots, &committed.table_roots, sizeof(committed.table_roots)) == 0);
        if (failures != 0)
        {
            printf("  reads failing from %u on\n", (unsigned)n);
            return;
        }
        if (!struck)
        {
            CHECK(st == QUIL_OK);
            break;
        }
        struck_runs += st == QUIL_OK ? 0U : 1U;
    }
    CHECK(struck_runs >= 20U);
    CHECK(reports == 0U);
}

/* The first insert into an empty two-replica tree, with an overflow value:
   the new root's second replica still holds an older generation (its erase
   fails, which retires it), and the chain's blocks push the root out of the
   cache before its first append. Tagged before it was set up, the root
   reloads from the erased replica, and its record goes to a root written
   afresh on blocks that take it; the old generation never reads. */
static void check_new_root_tagged_before_set_up(void)
{
    const uint8_t rc = 2U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    quil_block_ref_t old;
    uint8_t k[KEY_LEN];
    uint32_t len = 0U;
    uint32_t count = 0U;
    uint64_t d;
    fresh_device();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    old = new_block(rc, db.superblock.commit_seq);
    (void)put_leaf(&old, rc, 7U, db.superblock.commit_seq);
    put_marker(&old, rc, db.superblock.commit_seq);
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    quil_free_block(&db, old.replicas[0]);
    quil_free_block(&db, old.replicas[1]);
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        flash_sim_fault_t fault;
        memset(&fault, 0, sizeof(fault));
        fault.op = FLASH_SIM_OP_ERASE;
        fault.block = quil_logical_to_physical_block(old.replicas[1]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL + d;
        fault.count = FLASH_SIM_FOREVER;
        CHECK(flash_sim_add_fault(sim, &fault));
    }
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    db.superblock.alloc_cursor = (quil_disk_block_id_t)old.replicas[0];
    long_key(3U, k);
    make_value(3U, 1U, 4U * QUIL_BLOCK_SIZE, value);
    CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 4U * QUIL_BLOCK_SIZE, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    CHECK(slot_root(rc)->replicas[0] != old.replicas[1] && slot_root(rc)->replicas[1] != old.replicas[1]);
    CHECK(quil_bad_block_test_(&db, quil_logical_to_physical_block(old.replicas[1])));
    CHECK(quil_cache_record_count(&db.rcache, slot_root(rc), rc, owner_of(rc), &count) == QUIL_CACHE_OK && count == 1U);
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    flash_sim_clear_faults(sim);
    CHECK(lookup(&db.superblock, slot_root(rc), rc, 3U, &len, NULL, NULL) == QUIL_OK && len == 4U * QUIL_BLOCK_SIZE && memcmp(got, value, len) == 0);
    CHECK(reports == 0U);
}

/* A path of internal nodes, each with one pivot of the empty separator, down
   to one leaf: at the depth bound the insert goes in, one node more is
   refused with a report and the repair flag, and so is a node that names
   itself. */
static void check_depth_bound_and_cycle(void)
{
    const uint8_t rc = 2U;
    const uint32_t depths[] = {QUIL_BETREE_MAX_DEPTH, QUIL_BETREE_MAX_DEPTH + 1U, 0U};
    uint32_t d;
    for (d = 0U; d < sizeof(depths) / sizeof(depths[0]); ++d)
    {
        quil_txn_t t = {&db, &db.superblock, 0U};
        quil_writer_ctx_t txn;
        quil_block_ref_t node;
        uint8_t k[4];
        uint32_t level;
        quil_status_t st;
        fresh_device();
        writer_on();
        db.superblock.commit_seq = 5U;
        node = new_block(rc, 5U);
        if (depths[d] == 0U)
        {
            /* A node that names itself. */
            (void)put_pivot(&node, rc, 0U, &node, 5U);
        }
        else
        {
            (void)put_leaf(&node, rc, 1U, 5U);
        }
        put_marker(&node, rc, 5U);
        for (level = 0U; level < depths[d]; ++level)
        {
            quil_block_ref_t parent = new_block(rc, 5U);
            (void)put_pivot(&parent, rc, 0U, &node, 5U);
            put_marker(&parent, rc, 5U);
            node = parent;
        }
        *slot_root(rc) = node;
        db.seq_high_water = 5U;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        key_bytes(2U, k);
        st = quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, 4U, k, 4U, slot_root(rc), rc, owner_of(rc));
        if (d == 0U)
        {
            CHECK(st == QUIL_OK && reports == 0U && flagged_trees() == 0U);
        }
        else
        {
            CHECK(st == QUIL_ERR_CORRUPT && reports == 1U && flagged_trees() == 1U);
        }
        txn_roll_back(&txn);
    }
}

/* A full leaf whose keys were all deleted, compacted with one more delete,
   keeps that delete as its one record: a leaf is never an empty block. */
static void check_kept_delete(void)
{
    const uint8_t rc = 1U;
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    quil_block_ref_t before;
    uint8_t k[KEY_LEN];
    uint32_t count = 0U;
    uint32_t key;
    uint8_t type = 0U;
    fresh_device();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    long_key(0U, k);
    CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_INSERT, k, KEY_LEN, value, 10U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    before = *slot_root(rc);
    for (key = 0U; key < 1000U && slot_root(rc)->replicas[0] == before.replicas[0]; ++key)
    {
        long_key(key % 7U, k);
        CHECK(quil_betree_insert_msg(&t, slot_root(rc), QUIL_MSG_DELETE, k, KEY_LEN, NULL, 0U, slot_root(rc), rc, owner_of(rc)) == QUIL_OK);
    }
    CHECK(slot_root(rc)->replicas[0] != before.replicas[0]);
    CHECK(quil_cache_record_count(&db.rcache, slot_root(rc), rc, owner_of(rc), &count) == QUIL_CACHE_OK && count == 1U);
    CHECK(quil_cache_read_record(&db.rcache, slot_root(rc), rc, owner_of(rc), 0U, &type, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK && type == QUIL_REC_LEAF_DELETE);
    /* The transaction's own leaf is free again at once. */
    CHECK(!quil_retire_bitmap_test_(db.retire_bitmap_txn, before.replicas[0]) && !quil_in_use_bitmap_test_(&db, before.replicas[0]));
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
}

/* ---- Power cuts ----------------------------------------------------------- */

/* Three commits from an empty tree: the root leaf splits and the root grows,
   leaves compact and split, rows are replaced and deleted. The superblock
   write is the durable point of each. */
#define CUT_COMMITS 3U

typedef struct
{
    uint8_t rc;
    uint64_t seq[CUT_COMMITS + 1U]; /* 0: the empty tree */
    model_t models[CUT_COMMITS + 1U];
} cut_run_t;

static cut_run_t cut;

static void cut_scenario(flash_sim_t *s, void *ctx)
{
    uint32_t c;
    (void)s;
    (void)ctx;
    attach();
    memset(&model, 0, sizeof(model));
    cut.models[0] = model;
    cut.seq[0] = 0U;
    for (c = 1U; c <= CUT_COMMITS; ++c)
    {
        quil_writer_ctx_t txn;
        quil_txn_t t = {&db, &db.superblock, 0U};
        uint32_t op;
        if (quil_transaction_write_begin_(&db, &txn) != QUIL_OK)
        {
            return;
        }
        cut.seq[c] = db.superblock.commit_seq;
        for (op = 0U; op < 20U; ++op)
        {
            uint32_t key = (op * 7U + c * 17U) % 50U;
            uint8_t k[KEY_LEN];
            uint8_t kind = 0U;
            uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
            uint32_t len = 0U;
            quil_status_t st;
            long_key(key, k);
            (void)lookup(&db.superblock, slot_root(cut.rc), cut.rc, key, &len, &kind, ovf_ref);
            if (c == CUT_COMMITS && op % 3U == 0U)
            {
                st = quil_betree_insert_msg(&t, slot_root(cut.rc), QUIL_MSG_DELETE, k, KEY_LEN, NULL, 0U, slot_root(cut.rc), cut.rc, owner_of(cut.rc));
                model.version[key] = 0U;
            }
            else
            {
                len = op == 9U ? QUIL_BLOCK_SIZE + 50U : 40U + (op * 11U) % 38U;
                make_value(key, c * 100U + op, len, value);
                st = quil_betree_insert_msg(&t, slot_root(cut.rc), QUIL_MSG_INSERT, k, KEY_LEN, value, len, slot_root(cut.rc), cut.rc, owner_of(cut.rc));
                model.version[key] = c * 100U + op;
                model.len[key] = len;
            }
            if (st == QUIL_OK && kind == QUIL_MSG_INSERT_OVF)
            {
                st = quil_retire_ovf_ref_(&t, ovf_ref, cut.rc, owner_of(cut.rc));
            }
            if (st != QUIL_OK)
            {
                return;
            }
        }
        cut.models[c] = model;
        if (txn_commit_drained(&txn, true) != QUIL_OK)
        {
            return;
        }
    }
}

/* The reboot: the persisted superblock, its commit stamped again over the
   whole tree, then every row as that commit left it. */
static int cut_check(flash_sim_t *s, uint64_t point, void *ctx)
{
    quil_superblock_t sb;
    quil_block_ref_t root;
    quil_status_t read;
    uint32_t c;
    int before = failures;
    (void)s;
    (void)ctx;
    attach();
    /* The superblock as the ring holds it; none yet is the empty tree. */
    read = quil_superblock_read(&db);
    if (read == QUIL_ERR_NOT_FOUND)
    {
        attach();
    }
    else if (read != QUIL_OK)
    {
        printf("cut %llu: superblock read %d\n", (unsigned long long)point, (int)read);
        return 3;
    }
    sb = db.superblock;
    db.seq_high_water = sb.seq_floor;
    writer_on();
    root = sb.table_roots[cut.rc == 1U ? 0U : 1U];
    for (c = 0U; c <= CUT_COMMITS && cut.seq[c] != sb.commit_seq; ++c)
    {
    }
    if (c > CUT_COMMITS)
    {
        printf("cut %llu: the persisted commit %llu is none of the scenario's\n", (unsigned long long)point, (unsigned long long)sb.commit_seq);
        return 1;
    }
    if (root.replicas[0] != 0U)
    {
        memset(db.touched_ancestor_bitmap_txn, 0xFF, sizeof(db.touched_ancestor_bitmap_txn));
        CHECK(quil_walk_tree_for_markers_(&db, &root, cut.rc, owner_of(cut.rc), sb.commit_seq) == QUIL_OK);
    }
    quil_writer_leave_(&db);
    if (point == 0U)
    {
        /* The uncut run: every commit went through, and the root grew. */
        uint8_t type0 = 0U;
        CHECK(c == CUT_COMMITS);
        CHECK(quil_cache_read_record(&db.rcache, &root, cut.rc, owner_of(cut.rc), 0U, &type0, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK && type0 == QUIL_REC_INTERNAL_PIVOT);
    }
    check_state(&sb, &cut.models[c], cut.rc, "after a power cut", 1U);
    if (failures != before)
    {
        printf("  cut %llu, %u replicas, commit %u durable\n", (unsigned long long)point, (unsigned)cut.rc, (unsigned)c);
        return 2;
    }
    return 0;
}

static void check_power_cuts(void)
{
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS};
    uint8_t rc;
    for (rc = 1U; rc <= 2U; ++rc)
    {
        uint32_t t;
        fresh_device();
        memset(&cut, 0, sizeof(cut));
        cut.rc = rc;
        for (t = 0U; t < sizeof(tears) / sizeof(tears[0]); ++t)
        {
            flash_sim_sweep_options_t options;
            flash_sim_sweep_result_t result;
            memset(&options, 0, sizeof(options));
            options.stride = flash_sim_sampled_stride(1U);
            options.tear = tears[t];
            result = flash_sim_sweep(sim, cut_scenario, cut_check, NULL, &options);
            if (result.status != FLASH_SIM_SWEEP_OK)
            {
                printf("power cuts, %u replicas, tear %d: status %d at cut %llu of %llu, check %d\n", (unsigned)rc, (int)tears[t], (int)result.status, (unsigned long long)result.failed_cut, (unsigned long long)result.cut_points, result.check_result);
            }
            CHECK(result.status == FLASH_SIM_SWEEP_OK && result.cut_points > 50U);
        }
    }
}

/* ---- Readers beside the writer -------------------------------------------- */

#define THREAD_READERS 3
#define THREAD_KEYS 24U

static quil_superblock_t published;
static model_t published_model;

typedef struct
{
    uint32_t wrong;
    uint8_t buffer[3U * QUIL_BLOCK_SIZE];
    uint8_t expected[3U * QUIL_BLOCK_SIZE];
} thread_reader_t;

/* Reads every row of the published copy, overflow values among them, again
   and again: each must read exactly as written. */
static void *thread_reader_main(void *arg)
{
    thread_reader_t *r = (thread_reader_t *)arg;
    quil_superblock_t sb = published;
    quil_txn_t txn = {&db, &sb, 0U};
    uint32_t round;
    for (round = 0U; round < 40U; ++round)
    {
        uint32_t key;
        for (key = 0U; key < THREAD_KEYS; ++key)
        {
            uint8_t k[KEY_LEN];
            uint32_t len = 0U;
            quil_status_t st;
            long_key(key, k);
            st = quil_betree_lookup(&txn, &sb.table_roots[1], 2U, k, KEY_LEN, r->buffer, sizeof(r->buffer), &len, owner_of(2U));
            make_value(key, published_model.version[key], published_model.len[key], r->expected);
            if (st != QUIL_OK || len != published_model.len[key] || memcmp(r->buffer, r->expected, len) != 0)
            {
                ++r->wrong;
            }
        }
    }
    return NULL;
}

/* The writer replaces rows with overflow values and adds more, compacting
   and splitting leaves, then rolls back: what the readers read stays. */
static void check_readers_beside_writer(void)
{
    static thread_reader_t readers[THREAD_READERS];
    pthread_t threads[THREAD_READERS];
    quil_writer_ctx_t txn;
    uint32_t key;
    uint32_t round;
    uint32_t busy_rounds = 0U;
    int i;
    fresh_device();
    memset(&model, 0, sizeof(model));
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (key = 0U; key < THREAD_KEYS; ++key)
    {
        quil_txn_t t = {&db, &db.superblock, 0U};
        uint8_t k[KEY_LEN];
        long_key(key, k);
        model.version[key] = 1U;
        model.len[key] = key % 3U == 0U ? QUIL_BLOCK_SIZE + 100U * key : 50U + key;
        make_value(key, 1U, model.len[key], value);
        CHECK(quil_betree_insert_msg(&t, slot_root(2U), QUIL_MSG_INSERT, k, KEY_LEN, value, model.len[key], slot_root(2U), 2U, owner_of(2U)) == QUIL_OK);
    }
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    published = db.superblock;
    published_model = model;
    memset(readers, 0, sizeof(readers));
    for (i = 0; i < THREAD_READERS; ++i)
    {
        CHECK(pthread_create(&threads[i], NULL, thread_reader_main, &readers[i]) == 0);
    }
    for (round = 0U; round < 12U; ++round)
    {
        quil_txn_t t = {&db, &db.superblock, 0U};
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (key = 0U; key < 30U; ++key)
        {
            uint8_t k[KEY_LEN];
            uint32_t len = key % 2U == 0U ? QUIL_BLOCK_SIZE + 7U * key : 90U;
            quil_status_t st;
            long_key(key * 3U + round, k);
            make_value(key, round + 2U, len, value);
            st = quil_betree_insert_msg(&t, slot_root(2U), QUIL_MSG_INSERT, k, KEY_LEN, value, len, slot_root(2U), 2U, owner_of(2U));
            /* Readers' evictions can seal the block a compaction planned
               for, often enough on a loaded machine that the insert gives
               up; the writer is told so and the round is abandoned, as an
               application would retry it. */
            if (st == QUIL_ERR_BUSY)
            {
                ++busy_rounds;
                break;
            }
            CHECK(st == QUIL_OK);
        }
        txn_roll_back(&txn);
    }
    CHECK(busy_rounds < 12U);
    for (i = 0; i < THREAD_READERS; ++i)
    {
        CHECK(pthread_join(threads[i], NULL) == 0);
        CHECK(readers[i].wrong == 0U);
    }
    CHECK(reports == 0U);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (group[0] == '\0' || strcmp(group, "model") == 0)
    {
        check_model(1U);
        check_model(2U);
        check_model(3U);
    }
    if (group[0] == '\0' || strcmp(group, "space") == 0)
    {
        check_split_shapes();
        check_space();
        check_merge_test_figures();
    }
    if (group[0] == '\0' || strcmp(group, "refusals") == 0)
    {
        check_refusals();
        check_assert_ok();
        check_emptied_leaf();
        check_descent_damage();
        check_failed_write_does_not_commit();
        check_evicted_records_whose_seal_failed();
        check_new_root_tagged_before_set_up();
        check_depth_bound_and_cycle();
        check_kept_delete();
        check_leaf_rewrites();
        check_internal_rewrites();
    }
    if (group[0] == '\0' || strcmp(group, "powercuts") == 0)
    {
        check_power_cuts();
    }
    if (group[0] == '\0' || strcmp(group, "readfailures") == 0)
    {
        check_read_failure_sweep();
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
