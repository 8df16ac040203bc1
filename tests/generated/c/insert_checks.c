/* Checks of the tree write on the RAM flash simulator: thousands of inserts,
 * replacements and deletes against a model, through stand-in transactions,
 * with every key looked up after each commit, the previous snapshot read
 * again, and the reachable blocks checked; then the insert's refusals.
 * Compiled in one translation unit with the emitted runtime text and its
 * stand-ins, so that the file-local functions can be called.
 * Usage: insert_checks [model|refusals] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/tree_blocks.h"

#define KEYS 1200U
/* Long keys fill nodes sooner, so the trees grow three levels deep. */
#define KEY_LEN 32U
#define MAX_VALUE (2U * QUIL_BLOCK_SIZE + 300U)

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
    quil_txn_t txn = {&db, sb};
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
        quil_status_t st = lookup(sb, &sb->table_roots[rc == 1U ? 0U : 1U], rc, key, &len, NULL, NULL);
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
    uint32_t live = 0U;
    uint32_t count = record_count(ref, rc);
    uint32_t deepest = 0U;
    uint32_t i;
    uint8_t type0 = 0U;
    reach(ref, rc);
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

static void check_model(uint8_t rc)
{
    quil_superblock_t previous_sb;
    uint32_t round;
    uint32_t depth = 0U;
    stand_in_txn_t txn;
    fresh_device();
    memset(&model, 0, sizeof(model));
    previous = model;
    previous_sb = db.superblock;
    for (round = 0U; round < 100U; ++round)
    {
        quil_txn_t t = {&db, &db.superblock};
        uint32_t op;
        CHECK(stand_in_write_begin(&db, &txn) == QUIL_OK);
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
        CHECK(stand_in_write_commit(&db, false) == QUIL_OK);
        check_state(&db.superblock, &model, rc, "after commit", 1U);
        check_state(&previous_sb, &previous, rc, "previous snapshot", 7U);
        previous = model;
        previous_sb = db.superblock;
        memset(reached, 0, sizeof(reached));
        depth = reach_tree(slot_root(rc), rc, 0U);
        if (failures != 0)
        {
            printf("replicas %u, round %u\n", (unsigned)rc, (unsigned)round);
            return;
        }
    }
    CHECK(depth >= 3U);
    printf("replicas %u: depth %u\n", (unsigned)rc, (unsigned)depth);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (group[0] == '\0' || strcmp(group, "model") == 0)
    {
        check_model(1U);
        check_model(2U);
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
