/* Checks of pivot routing and the point lookup on the RAM flash simulator,
 * over hand-built trees: visibility per snapshot, equal separators, deletes,
 * overflow values, damage, and read failures at every read of a lookup.
 * Compiled in one translation unit with the emitted runtime text,
 * so that the file-local functions can be called.
 * Usage: lookup_checks */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/tree_blocks.h"

static uint8_t long_value[3U * QUIL_BLOCK_SIZE];
static uint8_t got[3U * QUIL_BLOCK_SIZE];

static void put_value(const quil_block_ref_t *ref, uint8_t rc, uint32_t key, uint8_t fill, uint16_t len, uint64_t seq)
{
    uint8_t payload[300];
    uint8_t value[256];
    uint8_t k[4];
    key_bytes(key, k);
    memset(value, fill, sizeof(value));
    (void)append(ref, rc, (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, value, len), seq);
}

static void put_delete(const quil_block_ref_t *ref, uint8_t rc, uint32_t key, uint64_t seq)
{
    uint8_t payload[8];
    uint8_t k[4];
    key_bytes(key, k);
    (void)append(ref, rc, (uint8_t)QUIL_REC_LEAF_DELETE, payload, quil_pack_leaf_delete(payload, sizeof(payload), k, 4U), seq);
}

static void put_overflow(const quil_block_ref_t *ref, uint8_t rc, uint32_t key, uint32_t len, uint64_t seq, uint8_t *ovf_ref)
{
    uint8_t payload[QUIL_LEAF_INSERT_OVF_MAX_PAYLOAD];
    uint8_t k[4];
    quil_txn_t t = {&db, &db.superblock, 0U};
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        long_value[i] = (uint8_t)(i * 7U + 3U);
    }
    CHECK(quil_emit_ovf_chain_(&t, long_value, len, rc, owner_of(rc), ovf_ref) == QUIL_OK);
    key_bytes(key, k);
    (void)append(ref, rc, (uint8_t)QUIL_REC_LEAF_INSERT_OVF, payload, quil_pack_leaf_insert_ovf(payload, sizeof(payload), k, 4U, ovf_ref, rc), seq);
}

/* The tree of every check, all of it written by sequence 5 with its marker
   unless said otherwise:
     root: "" -> a, 20 -> b, then 20 -> c (the later pivot of 20 wins)
     a: 1 = 0x11 x 10, 2 = 0x22 x 3, delete 2; then 1 = 0x33 x 12 by 7 (marked),
        3 = 0x44 x 5 by 9 (no marker: the running writer's)
     b: 20 = 0x55 x 4 (behind the dead pivot)
     c: 20 = 0x66 x 6, 25 an overflow value of 9000 bytes */
typedef struct
{
    quil_block_ref_t root, a, b, c;
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
} tree_t;

static tree_t tree;

static void build(uint8_t rc)
{
    fresh_device();
    writer_on();
    db.superblock.commit_seq = 5U;
    tree.a = new_block(rc, 5U);
    tree.b = new_block(rc, 5U);
    tree.c = new_block(rc, 5U);
    tree.root = new_block(rc, 5U);
    (void)put_pivot(&tree.root, rc, 0U, &tree.a, 5U);
    (void)put_pivot(&tree.root, rc, 20U, &tree.b, 5U);
    (void)put_pivot(&tree.root, rc, 20U, &tree.c, 5U);
    put_value(&tree.a, rc, 1U, 0x11U, 10U, 5U);
    put_value(&tree.a, rc, 2U, 0x22U, 3U, 5U);
    put_delete(&tree.a, rc, 2U, 5U);
    put_value(&tree.b, rc, 20U, 0x55U, 4U, 5U);
    put_value(&tree.c, rc, 20U, 0x66U, 6U, 5U);
    put_overflow(&tree.c, rc, 25U, 9000U, 5U, tree.ovf_ref);
    put_marker(&tree.root, rc, 5U);
    put_marker(&tree.a, rc, 5U);
    put_marker(&tree.b, rc, 5U);
    put_marker(&tree.c, rc, 5U);
    db.superblock.commit_seq = 7U;
    put_value(&tree.a, rc, 1U, 0x33U, 12U, 7U);
    put_marker(&tree.a, rc, 7U);
    db.superblock.commit_seq = 9U;
    put_value(&tree.a, rc, 3U, 0x44U, 5U, 9U);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
}

enum { WRITER9 = 0 };

typedef struct
{
    const char *name;
    uint64_t snapshot; /* WRITER9: the running writer of sequence 9 */
    uint32_t key;
    quil_status_t status;
    uint8_t kind;
    uint32_t len;
    uint8_t fill; /* 0: the overflow value */
} lookup_case_t;

static quil_status_t look(const quil_block_ref_t *root, uint8_t rc, uint64_t snapshot, uint32_t key, uint32_t capacity, uint32_t *len, uint8_t *kind, uint8_t *ovf_ref)
{
    quil_superblock_t reader_sb = db.superblock;
    quil_txn_t writer = {&db, &db.superblock, 0U};
    quil_txn_t reader = {&db, &reader_sb, 0U};
    uint8_t k[4];
    key_bytes(key, k);
    reader_sb.commit_seq = snapshot;
    memset(got, 0, sizeof(got));
    return quil_betree_lookup_with_meta_(snapshot == WRITER9 ? &writer : &reader, root, rc, k, 4U, got, capacity, len, kind, ovf_ref, owner_of(rc));
}

static void check_lookups(void)
{
    const lookup_case_t cases[] = {
        {"the newest visible insert decides", 7U, 1U, QUIL_OK, QUIL_MSG_INSERT, 12U, 0x33U},
        {"an older snapshot sees the older insert", 5U, 1U, QUIL_OK, QUIL_MSG_INSERT, 10U, 0x11U},
        {"a delete hides the key", 7U, 2U, QUIL_ERR_NOT_FOUND, QUIL_MSG_DELETE, 0U, 0U},
        {"a key with no record", 7U, 4U, QUIL_ERR_NOT_FOUND, 0U, 0U, 0U},
        {"a record without its marker is not a reader's", 9U, 3U, QUIL_ERR_NOT_FOUND, 0U, 0U, 0U},
        {"the running writer sees its own record", WRITER9, 3U, QUIL_OK, QUIL_MSG_INSERT, 5U, 0x44U},
        {"the later of two equal separators is followed", 7U, 20U, QUIL_OK, QUIL_MSG_INSERT, 6U, 0x66U},
        {"an overflow value", 7U, 25U, QUIL_OK, QUIL_MSG_INSERT_OVF, 9000U, 0U},
        {"a key below every separator follows the empty one", 7U, 0U, QUIL_ERR_NOT_FOUND, 0U, 0U, 0U},
    };
    uint8_t rc;
    for (rc = 1U; rc <= 2U; ++rc)
    {
        size_t i;
        build(rc);
        for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
        {
            const lookup_case_t *c = &cases[i];
            uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
            uint32_t len = 0U;
            uint8_t kind = 0xEEU;
            quil_status_t status = look(&tree.root, rc, c->snapshot, c->key, sizeof(got), &len, &kind, ovf_ref);
            if (status != c->status || kind != c->kind)
            {
                printf("lookup '%s', %u replicas: status %d, kind %u\n", c->name, (unsigned)rc, (int)status, (unsigned)kind);
            }
            CHECK(status == c->status && kind == c->kind);
            if (c->status != QUIL_OK)
            {
                continue;
            }
            CHECK(len == c->len);
            if (c->fill != 0U)
            {
                CHECK(got[0] == c->fill && got[c->len - 1U] == c->fill);
            }
            else
            {
                CHECK(memcmp(got, long_value, len) == 0);
                CHECK(memcmp(ovf_ref, tree.ovf_ref, QUIL_OVF_REF_BYTES(rc)) == 0);
                /* A smaller buffer: its bytes, the whole length. */
                CHECK(look(&tree.root, rc, 7U, 25U, 100U, &len, NULL, NULL) == QUIL_OK && len == 9000U);
                CHECK(memcmp(got, long_value, 100U) == 0 && got[100] == 0U);
            }
        }
        CHECK(reports == 0U);
    }
}

/* ---- Damage and read failures ------------------------------------------- */

static void check_damage(void)
{
    const uint8_t rc = 2U;
    quil_block_ref_t stale;
    quil_block_ref_t node;
    quil_block_ref_t empty;
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD + 8U];
    uint32_t len = 0U;
    /* A root reference whose block holds another generation. */
    build(rc);
    stale = tree.root;
    stale.tag = 4U;
    CHECK(look(&stale, rc, 7U, 1U, sizeof(got), &len, NULL, NULL) == QUIL_ERR_NOT_FOUND && reports == 1U);
    /* An empty child: damage, reported. */
    empty = new_block(rc, 5U);
    node = new_block(rc, 5U);
    (void)put_pivot(&node, rc, 0U, &empty, 5U);
    put_marker(&node, rc, 5U);
    CHECK(look(&node, rc, 7U, 1U, sizeof(got), &len, NULL, NULL) == QUIL_ERR_NOT_FOUND && reports == 2U);
    /* A cycle ends at the depth bound, unreported. */
    node = new_block(rc, 5U);
    (void)put_pivot(&node, rc, 0U, &node, 5U);
    put_marker(&node, rc, 5U);
    CHECK(look(&node, rc, 7U, 1U, sizeof(got), &len, NULL, NULL) == QUIL_ERR_CORRUPT && reports == 2U);
    /* Record 0 of no tree type. */
    node = new_block(rc, 5U);
    put_marker(&node, rc, 5U);
    CHECK(look(&node, rc, 7U, 1U, sizeof(got), &len, NULL, NULL) == QUIL_ERR_CORRUPT);
    /* A pivot longer than any pivot: reported and passed over. */
    node = new_block(rc, 5U);
    (void)put_pivot(&node, rc, 0U, &tree.a, 5U);
    memset(payload, 0, sizeof(payload));
    (void)append(&node, rc, (uint8_t)QUIL_REC_INTERNAL_PIVOT, payload, (uint16_t)sizeof(payload), 5U);
    put_marker(&node, rc, 5U);
    CHECK(look(&node, rc, 7U, 1U, sizeof(got), &len, NULL, NULL) == QUIL_OK && len == 12U && reports == 3U);
    /* A node that cannot be read is a failed read, not an absent key. */
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    fail_reads(&tree.a, rc);
    CHECK(look(&tree.root, rc, 7U, 1U, sizeof(got), &len, NULL, NULL) == QUIL_ERR_IO);
    CHECK(look(&tree.root, rc, 7U, 20U, sizeof(got), &len, NULL, NULL) == QUIL_OK);
    fail_reads(&tree.root, rc);
    CHECK(look(&tree.root, rc, 7U, 20U, sizeof(got), &len, NULL, NULL) == QUIL_ERR_IO);
    CHECK(reports == 3U);
}

/* Reads fail from the n-th device read on, for every n: a key that is in
   the tree is found with its value or the lookup fails, never "not found". */
static void check_read_failure_sweep(void)
{
    static const uint32_t keys[] = {1U, 20U, 25U};
    uint8_t rc;
    for (rc = 1U; rc <= 2U; ++rc)
    {
        size_t k;
        build(rc);
        for (k = 0U; k < sizeof(keys) / sizeof(keys[0]); ++k)
        {
            uint32_t n;
            for (n = 0U; n < 400U; ++n)
            {
                flash_sim_fault_t fault;
                quil_status_t status;
                uint32_t len = 0U;
                bool struck;
                CHECK(quil_rcache_setup_(&db) == QUIL_OK);
                db.rcache.database_id = DB_ID;
                flash_sim_reset_counters(sim);
                memset(&fault, 0, sizeof(fault));
                fault.op = FLASH_SIM_OP_READ;
                fault.block = FLASH_SIM_ANY_BLOCK;
                fault.skip = n;
                fault.count = FLASH_SIM_FOREVER;
                CHECK(flash_sim_add_fault(sim, &fault));
                status = look(&tree.root, rc, 7U, keys[k], sizeof(got), &len, NULL, NULL);
                struck = flash_sim_totals(sim).failures > 0U;
                flash_sim_clear_faults(sim);
                if (status != QUIL_OK && status != QUIL_ERR_IO)
                {
                    printf("read failure sweep: key %u, reads fail from %u on, %u replicas: %d\n", (unsigned)keys[k], (unsigned)n, (unsigned)rc, (int)status);
                }
                CHECK(status == QUIL_OK || status == QUIL_ERR_IO);
                if (!struck)
                {
                    CHECK(status == QUIL_OK);
                    break;
                }
            }
        }
        CHECK(reports == 0U);
    }
}

int main(void)
{
    check_lookups();
    check_damage();
    check_read_failure_sweep();
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
