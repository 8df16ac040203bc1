/* The repair machine on the RAM flash simulator, driven through
 * quil_repair_step and quil_repair_full over tables written with the table
 * code: damage that each phase repairs, the verification of the UNIQUE
 * indexes pair by pair, power cuts during a whole cycle, the work of one
 * step, and repair steps beside a writer and a reader on other threads.
 * The schema is the one of repair_machine_test.cc: owner (two UNIQUE
 * indexes, one plain), blob (varbinary rows of up to two chain blocks, two
 * replicas, a foreign key to owner), gauge (a UNIQUE float index) and spare.
 * Usage: repair_cycle_checks [damage|verify|phases|flags|bounds|quiet [full]|cuts [full]|threads] */
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdlib.h>

#include "generated/c/tree_blocks.h"

#define OWNER 0U
#define BLOB 1U
#define GAUGE 2U
#define SPARE 3U
#define TABLES 4U
#define MAX_ROWS 2000U

static const uint32_t row_count[TABLES] = {300U, 24U, 20U, 2000U};

/* The version each row holds; 0: the row is absent. */
static uint32_t model[TABLES][MAX_ROWS + 1U];

/* ---- Reports ---------------------------------------------------------------- */

static uint32_t losses[TABLES + 1U]; /* data-loss reports per table, the last: no table */
static uint32_t repaired_replicas;
static uint32_t partials;
static uint32_t rebuilt; /* damaged index or foreign-key trees reported rebuilt */

static void record_report(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == QUIL_CORRUPTION_DATA_LOSS)
    {
        ++losses[table_id < TABLES ? table_id : TABLES];
    }
    if (event == QUIL_CORRUPTION_REPLICA_REPAIRED)
    {
        ++repaired_replicas;
    }
    if (event == QUIL_CORRUPTION_DERIVED_REBUILT)
    {
        ++rebuilt;
    }
    if (event == QUIL_CORRUPTION_PARTIAL_RESULT)
    {
        ++partials;
    }
}

static uint32_t all_losses(void)
{
    uint32_t n = 0U;
    uint32_t t;
    for (t = 0U; t <= TABLES; ++t)
    {
        n += losses[t];
    }
    return n;
}

static void forget_reports(void)
{
    memset(losses, 0, sizeof(losses));
    repaired_replicas = 0U;
    partials = 0U;
    rebuilt = 0U;
}

/* ---- Rows ------------------------------------------------------------------- */

static void digits(char *out, uint32_t value, uint32_t n)
{
    while (n-- > 0U)
    {
        out[n] = (char)('0' + value % 10U);
        value /= 10U;
    }
}

static void owner_row(uint32_t id, uint32_t v, quil_owner_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->serial = id * 3U + 7U + v * 1000000U;
    r->name[0] = 'n';
    digits(r->name + 1, id, 4U);
    r->name[5] = '.';
    digits(r->name + 6, v, 5U);
    if (id % 10U == 0U)
    {
        quil_owner_set_null_score(r);
    }
    else
    {
        r->score = (int32_t)((id * 7U + v) % 23U) - 11;
    }
}

static void blob_row(uint32_t id, uint32_t v, quil_blob_row_t *r)
{
    uint32_t i;
    memset(r, 0, sizeof(*r));
    r->id = (int32_t)id;
    r->owner_id = 1U + (id * 13U + v) % row_count[OWNER];
    if (id % 7U == 0U)
    {
        quil_blob_set_null_owner_id(r);
        r->owner_id = 0U;
    }
    /* Every third row needs a chain of two blocks. */
    r->body_len = id % 3U == 0U ? 5000U + id * 10U + v % 7U : 20U + id + v % 5U;
    for (i = 0U; i < r->body_len; ++i)
    {
        r->body[i] = (uint8_t)(id * 31U + v * 7U + i);
    }
}

static void gauge_row(uint32_t id, uint32_t v, quil_gauge_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = (uint16_t)id;
    /* A NaN and a negative zero among the keys of the UNIQUE index. */
    r->level = id == 1U ? (float)NAN : (id == 2U ? -0.0f : (float)id * 0.5f + (float)v * 1000.0f);
    if (id % 4U == 0U)
    {
        quil_gauge_set_null_note(r);
    }
    else
    {
        r->note[0] = 'g';
        digits(r->note + 1, id + v, 6U);
    }
}

static void spare_row(uint32_t id, uint32_t v, quil_spare_row_t *r)
{
    r->id = id;
    r->v = id * 1000U + v;
}

static quil_status_t put(quil_txn_t *txn, uint32_t t, uint32_t id, uint32_t v)
{
    static quil_blob_row_t blob;
    quil_owner_row_t owner;
    quil_gauge_row_t gauge;
    quil_spare_row_t spare;
    switch (t)
    {
        case OWNER:
            owner_row(id, v, &owner);
            return quil_owner_upsert(txn, &owner);
        case BLOB:
            blob_row(id, v, &blob);
            return quil_blob_upsert(txn, &blob);
        case GAUGE:
            gauge_row(id, v, &gauge);
            return quil_gauge_upsert(txn, &gauge);
        default:
            spare_row(id, v, &spare);
            return quil_spare_upsert(txn, &spare);
    }
}

static quil_status_t erase(quil_txn_t *txn, uint32_t t, uint32_t id)
{
    switch (t)
    {
        case BLOB:
            return quil_blob_delete(txn, (int32_t)id);
        case GAUGE:
            return quil_gauge_delete(txn, (uint16_t)id);
        case SPARE:
            return quil_spare_delete(txn, id);
        default:
            return quil_owner_delete(txn, id);
    }
}

static quil_writer_ctx_t wc;

static void begin(void)
{
    CHECK(quil_transaction_write_begin_(&db, &wc) == QUIL_OK);
}

static void commit(void)
{
    CHECK(quil_transaction_write_commit_(&db, &wc, QUIL_OK) == QUIL_OK);
}

static void roll_back(void)
{
    (void)quil_transaction_write_commit_(&db, &wc, QUIL_ERR_NOT_FOUND);
}

/* ---- What the database must hold ------------------------------------------- */

static quil_txn_t committed(void)
{
    quil_txn_t txn;
    txn.db = &db;
    txn.sb = &db.superblock;
    txn.serial = 0U;
    return txn;
}

/* Whether row id of table t reads back as the model has it. */
static bool row_as_modelled(quil_txn_t *txn, uint32_t t, uint32_t id)
{
    static quil_blob_row_t got_blob;
    static quil_blob_row_t want_blob;
    const uint32_t v = model[t][id];
    quil_status_t st;
    switch (t)
    {
        case OWNER:
        {
            quil_owner_row_t got;
            quil_owner_row_t want;
            owner_row(id, v, &want);
            st = quil_owner_get(txn, id, &got);
            return v == 0U ? st == QUIL_ERR_NOT_FOUND : st == QUIL_OK && memcmp(&got, &want, sizeof(got)) == 0;
        }
        case BLOB:
            blob_row(id, v, &want_blob);
            memset(&got_blob, 0, sizeof(got_blob));
            st = quil_blob_get(txn, (int32_t)id, &got_blob);
            return v == 0U ? st == QUIL_ERR_NOT_FOUND : st == QUIL_OK && memcmp(&got_blob, &want_blob, sizeof(got_blob)) == 0;
        case GAUGE:
        {
            quil_gauge_row_t got;
            quil_gauge_row_t want;
            gauge_row(id, v, &want);
            memset(&got, 0, sizeof(got));
            st = quil_gauge_get(txn, (uint16_t)id, &got);
            return v == 0U ? st == QUIL_ERR_NOT_FOUND : st == QUIL_OK && memcmp(&got, &want, sizeof(got)) == 0;
        }
        default:
        {
            quil_spare_row_t got;
            quil_spare_row_t want;
            spare_row(id, v, &want);
            st = quil_spare_get(txn, id, &got);
            return v == 0U ? st == QUIL_ERR_NOT_FOUND : st == QUIL_OK && got.id == want.id && got.v == want.v;
        }
    }
}

static uint32_t rows_differing(uint32_t t)
{
    quil_txn_t txn = committed();
    uint32_t wrong = 0U;
    uint32_t id;
    for (id = 1U; id <= row_count[t]; ++id)
    {
        if (!row_as_modelled(&txn, t, id))
        {
            if (wrong < 3U)
            {
                printf("table %u row %u is not as modelled (version %u)\n", (unsigned)t, (unsigned)id, (unsigned)model[t][id]);
            }
            ++wrong;
        }
    }
    return wrong;
}

/* The UNIQUE indexes against the model: every row found by its key, and
   every entry naming a row that holds its key. */
static uint32_t unique_entries_wrong(void)
{
    quil_txn_t txn = committed();
    quil_index_owner_ux_owner_serial_iter_t by_serial;
    quil_index_owner_ux_owner_name_iter_t by_name;
    quil_index_gauge_ux_gauge_level_iter_t by_level;
    uint32_t wrong = 0U;
    uint32_t entries = 0U;
    uint32_t present = 0U;
    uint32_t id;
    uint32_t serial;
    char name[12];
    float level;
    uint32_t pk;
    uint16_t gpk;
    quil_status_t st;
    for (id = 1U; id <= row_count[OWNER]; ++id)
    {
        quil_owner_row_t want;
        if (model[OWNER][id] == 0U)
        {
            continue;
        }
        ++present;
        owner_row(id, model[OWNER][id], &want);
        wrong += quil_index_owner_ux_owner_serial_lookup(&txn, want.serial, &pk) == QUIL_OK && pk == id ? 0U : 1U;
        wrong += quil_index_owner_ux_owner_name_lookup(&txn, want.name, &pk) == QUIL_OK && pk == id ? 0U : 1U;
    }
    CHECK(quil_index_owner_ux_owner_serial_scan_open(&txn, &by_serial) == QUIL_OK);
    while ((st = quil_index_owner_ux_owner_serial_scan_next(&txn, &by_serial, &serial, &pk)) == QUIL_OK)
    {
        quil_owner_row_t want;
        owner_row(pk, pk <= row_count[OWNER] ? model[OWNER][pk] : 0U, &want);
        wrong += pk <= row_count[OWNER] && model[OWNER][pk] != 0U && want.serial == serial ? 0U : 1U;
        ++entries;
    }
    wrong += st == QUIL_DONE && entries == present ? 0U : 1U;
    entries = 0U;
    CHECK(quil_index_owner_ux_owner_name_scan_open(&txn, &by_name) == QUIL_OK);
    while ((st = quil_index_owner_ux_owner_name_scan_next(&txn, &by_name, name, &pk)) == QUIL_OK)
    {
        quil_owner_row_t want;
        owner_row(pk, pk <= row_count[OWNER] ? model[OWNER][pk] : 0U, &want);
        wrong += pk <= row_count[OWNER] && model[OWNER][pk] != 0U && memcmp(want.name, name, sizeof(name)) == 0 ? 0U : 1U;
        ++entries;
    }
    wrong += st == QUIL_DONE && entries == present ? 0U : 1U;
    entries = 0U;
    present = 0U;
    for (id = 1U; id <= row_count[GAUGE]; ++id)
    {
        quil_gauge_row_t want;
        if (model[GAUGE][id] == 0U)
        {
            continue;
        }
        ++present;
        gauge_row(id, model[GAUGE][id], &want);
        wrong += quil_index_gauge_ux_gauge_level_lookup(&txn, want.level, &gpk) == QUIL_OK && gpk == id ? 0U : 1U;
    }
    CHECK(quil_index_gauge_ux_gauge_level_scan_open(&txn, &by_level) == QUIL_OK);
    while ((st = quil_index_gauge_ux_gauge_level_scan_next(&txn, &by_level, &level, &gpk)) == QUIL_OK)
    {
        quil_gauge_row_t want;
        uint8_t a[4];
        uint8_t b[4];
        gauge_row(gpk, gpk <= row_count[GAUGE] ? model[GAUGE][gpk] : 0U, &want);
        quil_key_enc_f32_(a, &want.level, 1U);
        quil_key_enc_f32_(b, &level, 1U);
        wrong += gpk >= 1U && gpk <= row_count[GAUGE] && model[GAUGE][gpk] != 0U && memcmp(a, b, 4U) == 0 ? 0U : 1U;
        ++entries;
    }
    wrong += st == QUIL_DONE && entries == present ? 0U : 1U;
    return wrong;
}

/* Whether the tree of a derived slot holds the entries a rebuild from its
   table makes now. */
static bool derived_as_rebuilt(bool fk, uint32_t slot)
{
    const uint16_t owner = fk ? QUIL_OWNER_FK(slot) : QUIL_OWNER_INDEX(slot);
    const uint16_t offset = (uint16_t)(fk ? offsetof(quil_superblock_t, fk_roots) + slot * sizeof(quil_block_ref_t) : offsetof(quil_superblock_t, index_roots) + slot * sizeof(quil_block_ref_t));
    const uint8_t rc = fk ? quil_sb_fk_replica_count_(db.superblock.schema_version, slot) : quil_sb_index_replica_count_(db.superblock.schema_version, slot);
    quil_block_ref_t fresh;
    quil_raw_iter_t a;
    quil_raw_iter_t b;
    uint8_t ka[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t kb[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t va[16];
    uint8_t vb[16];
    uint32_t kla = 0U;
    uint32_t klb = 0U;
    uint32_t vla = 0U;
    uint32_t vlb = 0U;
    quil_status_t sa;
    quil_status_t sb;
    bool same = true;
    memset(&fresh, 0, sizeof(fresh));
    begin();
    sa = fk ? quil_internal_rebuild_fk_blob_owner_id(&db, &fresh) : quil_internal_rebuild_index_owner_ix_owner_score(&db, &fresh);
    CHECK(sa == QUIL_OK);
    CHECK(quil_raw_scan_open(&wc.txn, (const quil_block_ref_t *)((const uint8_t *)&db.superblock + offset), rc, offset, owner, &a) == QUIL_OK);
    CHECK(quil_raw_scan_open(&wc.txn, &fresh, rc, offset, owner, &b) == QUIL_OK);
    do
    {
        sa = quil_raw_scan_next(&wc.txn, &a, ka, sizeof(ka), &kla, va, sizeof(va), &vla);
        sb = quil_raw_scan_next(&wc.txn, &b, kb, sizeof(kb), &klb, vb, sizeof(vb), &vlb);
        same = sa == sb && (sa != QUIL_OK || (kla == klb && vla == vlb && memcmp(ka, kb, kla) == 0 && memcmp(va, vb, vla) == 0));
    } while (same && sa == QUIL_OK);
    same = same && sa == QUIL_DONE;
    roll_back();
    if (!same)
    {
        printf("%s slot %u differs from its rebuild\n", fk ? "foreign-key" : "index", (unsigned)slot);
    }
    return same;
}

static uint32_t bitmap_words_[(QUIL_BLOCK_COUNT + 31U) / 32U];
static uint32_t reached_[(QUIL_BLOCK_COUNT + 31U) / 32U];

/* Every root slot's tree reached on its own: no block reached from two
   trees, and the in-use bitmap holds exactly what the trees reach and the
   bitmap chunks. With orphans, blocks that were below a node that could
   not be read may stay in use until a restart rebuilds the bitmap; a
   reachable block is never free. */
static bool space_agrees(bool orphans)
{
    const size_t words = sizeof(reached_) / sizeof(reached_[0]);
    bool ok = true;
    uint32_t n;
    uint64_t id;
    size_t w;
    memcpy(bitmap_words_, db.in_use_bitmap, sizeof(bitmap_words_));
    memset(reached_, 0, sizeof(reached_));
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner = 0U;
        uint8_t rc = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(&db.superblock, n, &owner, &rc);
        quil_status_t st;
        memset(db.in_use_bitmap, 0, sizeof(db.in_use_bitmap));
        memset(db.alloc_bitmap_txn, 0, sizeof(db.alloc_bitmap_txn));
        st = quil_in_use_bitmap_walk_tree_(&db, root, rc, owner, NULL);
        if (st != QUIL_OK)
        {
            printf("root slot %u: the walk gives %d\n", (unsigned)n, (int)st);
            ok = false;
        }
        for (w = 0U; w < words; ++w)
        {
            if ((db.in_use_bitmap[w] & reached_[w]) != 0U)
            {
                printf("root slot %u reaches blocks of another tree near %u\n", (unsigned)n, (unsigned)(w * 32U));
                ok = false;
            }
            reached_[w] |= db.in_use_bitmap[w];
        }
    }
    memset(db.alloc_bitmap_txn, 0, sizeof(db.alloc_bitmap_txn));
    memcpy(db.in_use_bitmap, reached_, sizeof(reached_));
    for (n = 0U; n < QUIL_BITMAP_CHUNK_COUNT; ++n)
    {
        quil_in_use_bitmap_set_(&db, quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[n]));
    }
    memcpy(reached_, db.in_use_bitmap, sizeof(reached_));
    memcpy(db.in_use_bitmap, bitmap_words_, sizeof(bitmap_words_));
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        const bool want = quil_retire_bitmap_test_(reached_, id);
        if (quil_in_use_bitmap_test_(&db, id) != want && (want || !orphans))
        {
            printf("block %llu is %s\n", (unsigned long long)id, want ? "free but reachable" : "in use but unreachable");
            ok = false;
            break;
        }
    }
    return ok;
}

/* Every table as the model has it, every derived tree in step with its
   table, and the space accounted for. */
static bool database_agrees_with(bool orphans)
{
    uint32_t wrong = 0U;
    uint32_t t;
    for (t = 0U; t < TABLES; ++t)
    {
        wrong += rows_differing(t);
    }
    wrong += unique_entries_wrong();
    wrong += derived_as_rebuilt(false, QUIL_IDX_OWNER_IX_OWNER_SCORE) ? 0U : 1U;
    wrong += derived_as_rebuilt(true, QUIL_FK_BLOB_OWNER_ID) ? 0U : 1U;
    wrong += space_agrees(orphans) ? 0U : 1U;
    return wrong == 0U;
}

static bool database_agrees(void)
{
    return database_agrees_with(false);
}

/* ---- Devices ---------------------------------------------------------------- */

static void reboot(void)
{
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, record_report) == QUIL_OK);
}

static void fill_tables(uint32_t v)
{
    uint32_t t;
    uint32_t id;
    for (t = 0U; t < TABLES; ++t)
    {
        begin();
        for (id = 1U; id <= row_count[t]; ++id)
        {
            /* Scrambled, so that the leaves keep room. */
            const uint32_t pick = (id * 7919U) % row_count[t] + 1U;
            CHECK(put(&wc.txn, t, pick, v) == QUIL_OK);
            model[t][pick] = v;
        }
        commit();
    }
}

static flash_sim_t *fixture;

/* The tables of version 1 as a restart finds them. */
static void fixture_device(void)
{
    if (fixture == NULL)
    {
        format_database();
        memset(model, 0, sizeof(model));
        fill_tables(1U);
        fixture = flash_sim_save(sim);
    }
    flash_sim_clear_faults(sim);
    flash_sim_restore(sim, fixture);
    reboot();
    memset(model, 0, sizeof(model));
    {
        uint32_t t;
        uint32_t id;
        for (t = 0U; t < TABLES; ++t)
        {
            for (id = 1U; id <= row_count[t]; ++id)
            {
                model[t][id] = 1U;
            }
        }
    }
    forget_reports();
}

/* ---- Damage ----------------------------------------------------------------- */

/* One entry of an index tree written or removed past the table code. */
static void index_entry(uint32_t slot, quil_msg_type_t type, const uint8_t *key, uint8_t klen, const void *value, uint32_t vlen)
{
    quil_block_ref_t *root = &db.superblock.index_roots[slot];
    begin();
    CHECK(quil_betree_insert_msg(&wc.txn, root, type, key, klen, value, vlen, root, quil_sb_index_replica_count_(db.superblock.schema_version, slot), QUIL_OWNER_INDEX(slot)) == QUIL_OK);
    commit();
}

typedef enum
{
    ENTRY_HEALTHY,
    ENTRY_NAMING_NO_ROW,  /* a key no row holds, naming a primary key no row has */
    ENTRY_DUPLICATE,      /* a second entry naming a row that has its own */
    ENTRY_WRONG_VALUE     /* a row's entry moved to a key the row does not hold */
} entry_damage_t;

/* Damage of one kind in the UNIQUE index of slot, about row id. */
static void damage_unique_entry(uint32_t slot, entry_damage_t kind, uint32_t id)
{
    uint8_t key[12];
    uint8_t old_key[12];
    uint8_t klen = 4U;
    uint32_t pk = kind == ENTRY_NAMING_NO_ROW ? 77777U : id;
    uint16_t gpk = (uint16_t)(kind == ENTRY_NAMING_NO_ROW ? 7777U : id);
    if (kind == ENTRY_HEALTHY)
    {
        return;
    }
    if (slot == QUIL_IDX_GAUGE_UX_GAUGE_LEVEL)
    {
        quil_gauge_row_t row;
        float other = 4321.25f;
        gauge_row(id, model[GAUGE][id], &row);
        quil_key_enc_f32_(old_key, &row.level, 1U);
        quil_key_enc_f32_(key, &other, 1U);
        if (kind == ENTRY_WRONG_VALUE)
        {
            index_entry(slot, QUIL_MSG_DELETE, old_key, klen, NULL, 0U);
        }
        index_entry(slot, QUIL_MSG_INSERT, key, klen, &gpk, sizeof(gpk));
        return;
    }
    if (slot == QUIL_IDX_OWNER_UX_OWNER_NAME)
    {
        quil_owner_row_t row;
        owner_row(id, model[OWNER][id], &row);
        quil_key_enc_char_(old_key, row.name, 12U);
        row.name[0] = 'z';
        quil_key_enc_char_(key, row.name, 12U);
        klen = 12U;
    }
    else
    {
        quil_owner_row_t row;
        uint32_t other = 3999999U;
        owner_row(id, model[OWNER][id], &row);
        quil_key_enc_u32_(old_key, &row.serial, 1U);
        quil_key_enc_u32_(key, &other, 1U);
    }
    if (kind == ENTRY_WRONG_VALUE)
    {
        index_entry(slot, QUIL_MSG_DELETE, old_key, klen, NULL, 0U);
    }
    index_entry(slot, QUIL_MSG_INSERT, key, klen, &pk, sizeof(pk));
}

/* Row id of the blob table rewritten to a chain of n blocks whose last
   block names block loop_to (1-based) of the chain; n + 1 names a block set
   up empty, where the chain ends early. The row's old value has no chain:
   nothing is left unreachable. */
static void make_looping_row(uint32_t id, uint32_t n, uint32_t loop_to)
{
    const uint8_t rc = quil_sb_table_replica_count_(db.superblock.schema_version, BLOB);
    const uint16_t owner = QUIL_OWNER_TABLE(BLOB);
    static uint8_t chunk[4000];
    quil_block_ref_t blocks[5];
    uint8_t next[QUIL_BLOCK_REF_BYTES_MAX];
    uint8_t ovf[QUIL_OVF_REF_BYTES_MAX];
    uint8_t payload[QUIL_LEAF_RECORD_PAYLOAD_MAX];
    uint32_t total = 6000U;
    int32_t key = QUIL_KEY_ENC_I32((int32_t)id);
    uint32_t i;
    CHECK(id % 3U != 0U && n <= 4U && loop_to <= n + 1U);
    begin();
    for (i = 0U; i < loop_to || i < n; ++i)
    {
        memset(&blocks[i], 0, sizeof(blocks[i]));
        CHECK(quil_alloc_block_ref(&db, rc, &blocks[i]) == QUIL_OK);
        blocks[i].tag = db.superblock.commit_seq;
        CHECK(quil_cache_init_block(&db.rcache, &blocks[i], rc, owner) == QUIL_CACHE_OK);
    }
    memset(chunk, 0x5A, sizeof(chunk));
    for (i = 0U; i < n; ++i)
    {
        const quil_block_ref_t *to = i + 1U < n ? &blocks[i + 1U] : &blocks[loop_to - 1U];
        uint16_t length;
        (void)quil_block_ref_pack(to, rc, next);
        length = quil_pack_ovf_chunk(payload, sizeof(payload), next, rc, chunk, sizeof(chunk));
        CHECK(length != 0U);
        CHECK(quil_cache_append_record(&db.rcache, &blocks[i], rc, owner, QUIL_REC_OVF_CHUNK, payload, length, db.superblock.commit_seq, NULL) == QUIL_CACHE_OK);
    }
    memcpy(ovf, &total, 4U);
    (void)quil_block_ref_pack(&blocks[0], rc, ovf + 4U);
    CHECK(quil_betree_insert_msg(&wc.txn, &db.superblock.table_roots[BLOB], QUIL_MSG_INSERT_OVF, (const uint8_t *)&key, 4U, ovf, QUIL_OVF_REF_BYTES(rc), &db.superblock.table_roots[BLOB], rc, owner) == QUIL_OK);
    commit();
}

/* The child of the first live pivot of the table's root with a separator,
   or a zero reference for a root that is a leaf. */
static quil_block_ref_t first_child(uint32_t t)
{
    const quil_block_ref_t root = db.superblock.table_roots[t];
    const uint8_t rc = quil_sb_table_replica_count_(db.superblock.schema_version, t);
    quil_block_ref_t child;
    uint32_t count = 0U;
    uint32_t i;
    memset(&child, 0, sizeof(child));
    CHECK(quil_cache_record_count(&db.rcache, &root, rc, QUIL_OWNER_TABLE(t), &count) == QUIL_CACHE_OK);
    for (i = 0U; i < count; ++i)
    {
        uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
        uint32_t length = 0U;
        uint8_t type = 0U;
        uint8_t klen = 0U;
        const uint8_t *key = NULL;
        const uint8_t *ref = NULL;
        bool live = false;
        if (quil_cache_read_record(&db.rcache, &root, rc, QUIL_OWNER_TABLE(t), i, &type, payload, sizeof(payload), &length, NULL) == QUIL_CACHE_OK && type == QUIL_REC_INTERNAL_PIVOT && quil_unpack_internal_pivot(payload, (uint16_t)length, rc, &klen, &key, &ref) && klen > 0U &&
            quil_betree_pivot_is_live_(&db, &root, rc, QUIL_OWNER_TABLE(t), db.superblock.commit_seq, db.superblock.commit_seq, i, count, key, klen, &live) == QUIL_OK && live)
        {
            quil_block_ref_unpack(ref, rc, &child);
            return child;
        }
    }
    return child;
}

/* Rows of table t that no longer read back: gone from the model. */
static uint32_t forget_lost_rows(uint32_t t)
{
    quil_txn_t txn = committed();
    uint32_t lost = 0U;
    uint32_t id;
    for (id = 1U; id <= row_count[t]; ++id)
    {
        if (model[t][id] != 0U && !row_as_modelled(&txn, t, id))
        {
            model[t][id] = 0U;
            ++lost;
        }
    }
    return lost;
}

typedef enum
{
    DAMAGE_ERASED_INDEX_ROOT,
    DAMAGE_ERASED_FK_ROOT,
    DAMAGE_LOOPING_CHAINS,
    DAMAGE_BROKEN_CHAIN_AND_FK_ROOT,
    DAMAGE_UNIQUE_ENTRY
} damage_kind_t;

typedef struct
{
    const char *name;
    damage_kind_t kind;
    uint32_t slot;
    entry_damage_t entry;
    uint32_t blob_rows_lost; /* the rows lost, each reported once naming blob */
    bool orphans;            /* blocks below an unreadable node stay in use until a restart */
} damage_case_t;

static const damage_case_t damage_cases[] = {
    {"erased root of a UNIQUE index", DAMAGE_ERASED_INDEX_ROOT, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_HEALTHY, 0U, true},
    {"erased root of a plain index", DAMAGE_ERASED_INDEX_ROOT, QUIL_IDX_OWNER_IX_OWNER_SCORE, ENTRY_HEALTHY, 0U, true},
    {"erased root of the float UNIQUE index", DAMAGE_ERASED_INDEX_ROOT, QUIL_IDX_GAUGE_UX_GAUGE_LEVEL, ENTRY_HEALTHY, 0U, true},
    {"erased root of a foreign-key tree", DAMAGE_ERASED_FK_ROOT, QUIL_FK_BLOB_OWNER_ID, ENTRY_HEALTHY, 0U, true},
    {"chains looping to their first, their second and their only block", DAMAGE_LOOPING_CHAINS, 0U, ENTRY_HEALTHY, 3U, false},
    /* The rebuild of the foreign-key tree reads every blob row: the
       unreadable one goes first, or the tree is never rebuilt. */
    {"a chain ending early and an erased foreign-key root", DAMAGE_BROKEN_CHAIN_AND_FK_ROOT, QUIL_FK_BLOB_OWNER_ID, ENTRY_HEALTHY, 1U, true},
    {"UNIQUE entry naming no row", DAMAGE_UNIQUE_ENTRY, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_NAMING_NO_ROW, 0U, false},
    {"UNIQUE entry duplicating a row's", DAMAGE_UNIQUE_ENTRY, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_DUPLICATE, 0U, false},
    {"UNIQUE entry with a wrong value", DAMAGE_UNIQUE_ENTRY, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_WRONG_VALUE, 0U, false},
    {"char UNIQUE entry naming no row", DAMAGE_UNIQUE_ENTRY, QUIL_IDX_OWNER_UX_OWNER_NAME, ENTRY_NAMING_NO_ROW, 0U, false},
    {"float UNIQUE entry with a wrong value", DAMAGE_UNIQUE_ENTRY, QUIL_IDX_GAUGE_UX_GAUGE_LEVEL, ENTRY_WRONG_VALUE, 0U, false},
};

static void inject(const damage_case_t *c)
{
    switch (c->kind)
    {
        case DAMAGE_ERASED_INDEX_ROOT:
            erase_replicas(&db.superblock.index_roots[c->slot], quil_sb_index_replica_count_(db.superblock.schema_version, c->slot));
            break;
        case DAMAGE_ERASED_FK_ROOT:
            erase_replicas(&db.superblock.fk_roots[c->slot], quil_sb_fk_replica_count_(db.superblock.schema_version, c->slot));
            break;
        case DAMAGE_LOOPING_CHAINS:
            make_looping_row(1U, 2U, 1U);
            make_looping_row(4U, 2U, 2U);
            make_looping_row(8U, 1U, 1U);
            break;
        case DAMAGE_BROKEN_CHAIN_AND_FK_ROOT:
            make_looping_row(5U, 2U, 3U);
            erase_replicas(&db.superblock.fk_roots[c->slot], quil_sb_fk_replica_count_(db.superblock.schema_version, c->slot));
            break;
        default:
            damage_unique_entry(c->slot, c->entry, c->slot == QUIL_IDX_GAUGE_UX_GAUGE_LEVEL ? 7U : 22U);
            break;
    }
}

/* Each damage on the fixture, then one whole cycle: it returns QUIL_OK,
   reports exactly the rows it dropped, and leaves every table as the model
   has it and every derived tree in step with its table; a second cycle and
   a restart find nothing more, and the second cycle frees and takes no
   block. */
static void check_damage(void)
{
    uint32_t i;
    for (i = 0U; i < sizeof(damage_cases) / sizeof(damage_cases[0]); ++i)
    {
        const damage_case_t *c = &damage_cases[i];
        uint64_t free_after;
        const int before = failures;
        fixture_device();
        inject(c);
        CHECK(quil_repair_full(&db) == QUIL_OK);
        CHECK(db.repair_phase == QUIL_REPAIR_PHASE_DONE && flags_of(&db) == 0U);
        CHECK(forget_lost_rows(BLOB) == c->blob_rows_lost);
        if (c->kind == DAMAGE_LOOPING_CHAINS)
        {
            CHECK(model[BLOB][1] == 0U && model[BLOB][4] == 0U && model[BLOB][8] == 0U);
        }
        /* The walk reports each row it drops; the repair's own delete of a
           looping row reads its chain again, and each read reports the loss
           once more. Every report names the table. */
        CHECK(losses[BLOB] >= c->blob_rows_lost && all_losses() == losses[BLOB]);
        CHECK(c->blob_rows_lost != 0U || all_losses() == 0U);
        /* An erased root is the one damaged derived tree, reported rebuilt. */
        if (c->kind == DAMAGE_ERASED_INDEX_ROOT || c->kind == DAMAGE_ERASED_FK_ROOT || c->kind == DAMAGE_BROKEN_CHAIN_AND_FK_ROOT)
        {
            CHECK(rebuilt == 1U);
        }
        CHECK(database_agrees_with(c->orphans));
        forget_reports();
        free_after = quil_free_blocks(&db);
        CHECK(quil_repair_full(&db) == QUIL_OK);
        CHECK(all_losses() == 0U && partials == 0U);
        CHECK(quil_free_blocks(&db) == free_after);
        reboot();
        CHECK(quil_repair_full(&db) == QUIL_OK && all_losses() == 0U);
        CHECK(database_agrees());
        if (failures != before)
        {
            printf("  in case: %s\n", c->name);
        }
    }
}

/* ---- Verification of the UNIQUE indexes -------------------------------------- */

/* Steps until the verification reaches pair; false when it does not. */
static bool step_to_pair(uint32_t pair)
{
    uint32_t steps = 0U;
    while (!(db.repair_phase == QUIL_REPAIR_PHASE_INDEX_VERIFY && db.repair_verify_table_idx == pair) && steps < 100000U)
    {
        CHECK(quil_repair_step(&db) == QUIL_OK);
        ++steps;
    }
    return db.repair_phase == QUIL_REPAIR_PHASE_INDEX_VERIFY && db.repair_verify_table_idx == pair;
}

typedef struct
{
    const char *name;
    uint32_t pair; /* owner's serial and name indexes are pairs 0 and 1, gauge's level index 2 */
    uint32_t slot;
    entry_damage_t damage;
    uint32_t steps; /* steps the pair takes; 0: not counted */
} verify_case_t;

static const verify_case_t verify_cases[] = {
    /* 300 entries: 37 steps of eight, the last of four ends the pair. */
    {"healthy serial index", 0U, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_HEALTHY, 38U},
    {"serial entry naming no row", 0U, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_NAMING_NO_ROW, 0U},
    {"serial entry duplicating a row's", 0U, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_DUPLICATE, 0U},
    {"serial entry with a wrong value", 0U, QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_WRONG_VALUE, 0U},
    {"char entry naming no row", 1U, QUIL_IDX_OWNER_UX_OWNER_NAME, ENTRY_NAMING_NO_ROW, 0U},
    /* Twenty entries, a NaN and a negative zero among them: three steps,
       and the index stays as it is. */
    {"healthy float index", 2U, QUIL_IDX_GAUGE_UX_GAUGE_LEVEL, ENTRY_HEALTHY, 3U},
    {"float entry with a wrong value", 2U, QUIL_IDX_GAUGE_UX_GAUGE_LEVEL, ENTRY_WRONG_VALUE, 0U},
};

/* Damage put in a UNIQUE index after this cycle rebuilt it: the
   verification of its pair rebuilds it once and goes on with the next pair
   from its start; a healthy index is read through and left as it is. */
static void check_verify(void)
{
    uint32_t i;
    for (i = 0U; i < sizeof(verify_cases) / sizeof(verify_cases[0]); ++i)
    {
        const verify_case_t *c = &verify_cases[i];
        const int before = failures;
        quil_block_ref_t root;
        uint32_t steps = 0U;
        fixture_device();
        CHECK(quil_repair_full(&db) == QUIL_OK);
        CHECK(step_to_pair(c->pair));
        CHECK(db.repair_verify_last_kl == 0U);
        damage_unique_entry(c->slot, c->damage, c->pair == 2U ? 7U : 22U);
        root = db.superblock.index_roots[c->slot];
        while (db.repair_phase == QUIL_REPAIR_PHASE_INDEX_VERIFY && db.repair_verify_table_idx == c->pair && steps < 1000U)
        {
            CHECK(quil_repair_step(&db) == QUIL_OK);
            ++steps;
        }
        CHECK(c->steps == 0U || steps == c->steps);
        CHECK(db.repair_verify_last_kl == 0U);
        CHECK(c->pair + 1U < 3U ? db.repair_phase == QUIL_REPAIR_PHASE_INDEX_VERIFY && db.repair_verify_table_idx == c->pair + 1U : db.repair_phase == QUIL_REPAIR_PHASE_INDEX_VERIFY || db.repair_phase == QUIL_REPAIR_PHASE_DONE);
        CHECK(quil_repair_same_ref_(&root, &db.superblock.index_roots[c->slot], quil_sb_index_replica_count_(db.superblock.schema_version, c->slot)) == (c->damage == ENTRY_HEALTHY));
        CHECK(all_losses() == 0U);
        CHECK(database_agrees());
        if (failures != before)
        {
            printf("  in case: %s (%u steps)\n", c->name, (unsigned)steps);
        }
    }
}

/* ---- The phases ------------------------------------------------------------- */

static bool root_moved(bool fk, uint32_t slot, const quil_block_ref_t *before)
{
    const quil_block_ref_t *now = fk ? &db.superblock.fk_roots[slot] : &db.superblock.index_roots[slot];
    return now->replicas[0] != before->replicas[0];
}

static quil_status_t nested_step;
static quil_status_t nested_full;

static void report_and_call_repair(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    record_report(event, table_id, block_id, replica_idx, ctx);
    nested_step = quil_repair_step(&db);
    nested_full = quil_repair_full(&db);
}

#ifndef QUIL_TEST_LOCK_NONE
/* 1: the other writer is inside its transaction; 2: it may commit. */
static atomic_int other_writer_state;

static void *other_writer(void *arg)
{
    quil_writer_ctx_t own;
    (void)arg;
    CHECK(quil_transaction_write_begin_(&db, &own) == QUIL_OK);
    CHECK(put(&own.txn, SPARE, 1U, 9U) == QUIL_OK);
    atomic_store(&other_writer_state, 1);
    while (atomic_load(&other_writer_state) != 2)
    {
        sched_yield();
    }
    CHECK(quil_transaction_write_commit_(&db, &own, QUIL_OK) == QUIL_OK);
    return NULL;
}
#endif

static void check_phases(void)
{
    quil_block_ref_t index_before;
    quil_block_ref_t fk_before;
    quil_block_ref_t child;
    uint64_t cursor;
    uint32_t i;

    /* The first step after a restart scrubs the first eight data blocks. */
    fixture_device();
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_SCRUB && db.repair_cursor == QUIL_METADATA_BLOCKS);
    CHECK(quil_repair_step(&db) == QUIL_OK);
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_SCRUB && db.repair_cursor == QUIL_METADATA_BLOCKS + QUIL_RECOVER_BLOCK_GROUPS_PER_CALL);

#ifndef QUIL_TEST_LOCK_NONE
    /* While another thread is inside a write transaction, a step does
       nothing and a whole cycle is refused: phase and cursor stay. */
    {
        pthread_t thread;
        cursor = db.repair_cursor;
        atomic_store(&other_writer_state, 0);
        CHECK(pthread_create(&thread, NULL, other_writer, NULL) == 0);
        while (atomic_load(&other_writer_state) != 1)
        {
            sched_yield();
        }
        CHECK(quil_repair_step(&db) == QUIL_OK);
        CHECK(quil_repair_full(&db) == QUIL_ERR_BUSY);
        CHECK(db.repair_phase == QUIL_REPAIR_PHASE_SCRUB && db.repair_cursor == cursor);
        atomic_store(&other_writer_state, 2);
        CHECK(pthread_join(thread, NULL) == 0);
        model[SPARE][1] = 9U;
    }
#endif

    /* Inside this thread's write transaction a step does nothing and a
       whole cycle is refused. */
    cursor = db.repair_cursor;
    begin();
    CHECK(quil_repair_step(&db) == QUIL_OK);
    CHECK(quil_repair_full(&db) == QUIL_ERR_BUSY);
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_SCRUB && db.repair_cursor == cursor);
    commit();

    /* A whole cycle ends at DONE; the next step drains the queued rebuilds
       and, with none queued, starts the scrub over. */
    CHECK(quil_repair_full(&db) == QUIL_OK && db.repair_phase == QUIL_REPAIR_PHASE_DONE);
    CHECK(quil_repair_step(&db) == QUIL_OK);
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_SCRUB && db.repair_cursor == QUIL_METADATA_BLOCKS);

    /* Two trees queued: the index slot first, one per step, then the
       foreign-key slot. */
    CHECK(quil_repair_full(&db) == QUIL_OK);
    index_before = db.superblock.index_roots[QUIL_IDX_OWNER_IX_OWNER_SCORE];
    fk_before = db.superblock.fk_roots[QUIL_FK_BLOB_OWNER_ID];
    db.derived_rebuild_pending_fk[QUIL_FK_BLOB_OWNER_ID] = 1U;
    db.derived_rebuild_pending_index[QUIL_IDX_OWNER_IX_OWNER_SCORE] = 1U;
    CHECK(quil_repair_step(&db) == QUIL_OK);
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_DRAIN_REBUILDS);
    CHECK(root_moved(false, QUIL_IDX_OWNER_IX_OWNER_SCORE, &index_before) && !root_moved(true, QUIL_FK_BLOB_OWNER_ID, &fk_before));
    CHECK(quil_repair_step(&db) == QUIL_OK);
    CHECK(root_moved(true, QUIL_FK_BLOB_OWNER_ID, &fk_before));
    CHECK(db.derived_rebuild_pending_fk[QUIL_FK_BLOB_OWNER_ID] == 0U && db.derived_rebuild_pending_index[QUIL_IDX_OWNER_IX_OWNER_SCORE] == 0U);
    CHECK(quil_repair_step(&db) == QUIL_OK);
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_SCRUB);

#ifndef QUIL_TEST_LOCK_NONE
    /* Beside another thread's write transaction, a queued rebuild stays
       queued and the rebuild of the present trees keeps its place; once the
       writer is gone, the next steps rebuild them. */
    {
        pthread_t thread;
        uint16_t rebuild_idx;
        CHECK(quil_repair_full(&db) == QUIL_OK);
        index_before = db.superblock.index_roots[QUIL_IDX_OWNER_IX_OWNER_SCORE];
        db.derived_rebuild_pending_index[QUIL_IDX_OWNER_IX_OWNER_SCORE] = 1U;
        atomic_store(&other_writer_state, 0);
        CHECK(pthread_create(&thread, NULL, other_writer, NULL) == 0);
        while (atomic_load(&other_writer_state) != 1)
        {
            sched_yield();
        }
        CHECK(quil_repair_step(&db) == QUIL_OK);
        CHECK(db.repair_phase == QUIL_REPAIR_PHASE_DRAIN_REBUILDS && db.derived_rebuild_pending_index[QUIL_IDX_OWNER_IX_OWNER_SCORE] != 0U);
        CHECK(!root_moved(false, QUIL_IDX_OWNER_IX_OWNER_SCORE, &index_before));
        atomic_store(&other_writer_state, 2);
        CHECK(pthread_join(thread, NULL) == 0);
        CHECK(quil_repair_step(&db) == QUIL_OK);
        CHECK(root_moved(false, QUIL_IDX_OWNER_IX_OWNER_SCORE, &index_before) && db.derived_rebuild_pending_index[QUIL_IDX_OWNER_IX_OWNER_SCORE] == 0U);
        while (db.repair_phase != QUIL_REPAIR_PHASE_REBUILD_PRESENT || db.repair_rebuild_idx != 1U)
        {
            CHECK(quil_repair_step(&db) == QUIL_OK);
        }
        rebuild_idx = db.repair_rebuild_idx;
        atomic_store(&other_writer_state, 0);
        CHECK(pthread_create(&thread, NULL, other_writer, NULL) == 0);
        while (atomic_load(&other_writer_state) != 1)
        {
            sched_yield();
        }
        CHECK(quil_repair_step(&db) == QUIL_OK);
        CHECK(db.repair_phase == QUIL_REPAIR_PHASE_REBUILD_PRESENT && db.repair_rebuild_idx == rebuild_idx);
        atomic_store(&other_writer_state, 2);
        CHECK(pthread_join(thread, NULL) == 0);
        CHECK(quil_repair_step(&db) == QUIL_OK);
        CHECK(db.repair_rebuild_idx == rebuild_idx + 1U);
    }
#endif

    /* A full list of blocks the cache rewrote is emptied by one step. */
    for (i = 0U; i < QUIL_KNOWN_CORRUPT_RING_CAP; ++i)
    {
        db.known_corrupt_blocks_[i] = db.superblock.table_roots[SPARE].replicas[0] + i;
    }
    db.known_corrupt_count_ = QUIL_KNOWN_CORRUPT_RING_CAP;
    CHECK(quil_repair_step(&db) == QUIL_OK);
    CHECK(db.known_corrupt_count_ == 0U);
    CHECK(all_losses() == 0U);

    /* From inside the corruption callback, which a cycle calls for a dead
       leaf, both calls are refused. */
    child = first_child(SPARE);
    erase_replicas(&child, quil_sb_table_replica_count_(db.superblock.schema_version, SPARE));
    nested_step = QUIL_OK;
    nested_full = QUIL_OK;
    db.corruption_fn = report_and_call_repair;
    CHECK(quil_repair_full(&db) == QUIL_OK);
    db.corruption_fn = record_report;
    CHECK(losses[SPARE] == 1U && nested_step == QUIL_ERR_PARAM && nested_full == QUIL_ERR_PARAM);
    CHECK(forget_lost_rows(SPARE) > 0U);
    CHECK(database_agrees());
}

/* ---- Flags raised before every step ---------------------------------------- */

/* Readers that keep flagging a table tree before every step do not hold
   the walk at its first table: cycles still end, and the walk reaches the
   last table, whose dead child it cuts out and reports once. */
static void check_flags(void)
{
    quil_block_ref_t child;
    uint32_t steps = 0U;
    uint32_t cycles = 0U;
    uint8_t phase = 0U;
    fixture_device();
    child = first_child(SPARE);
    CHECK(child.replicas[0] != 0U);
    erase_replicas(&child, quil_sb_table_replica_count_(db.superblock.schema_version, SPARE));
    while (cycles < 2U && steps < (uint32_t)QUIL_BLOCK_COUNT * 8U)
    {
        db.retire_pending_remap_ = 1U;
        CHECK(quil_repair_step(&db) == QUIL_OK);
        if (db.repair_phase == QUIL_REPAIR_PHASE_DONE && phase != QUIL_REPAIR_PHASE_DONE)
        {
            ++cycles;
        }
        phase = db.repair_phase;
        ++steps;
    }
    CHECK(cycles == 2U);
    CHECK(losses[SPARE] == 1U && all_losses() == 1U);
    CHECK(forget_lost_rows(SPARE) > 0U);
    CHECK(database_agrees());
}

/* ---- Work of one step -------------------------------------------------------- */

typedef struct
{
    uint64_t reads;
    uint64_t programs;
    uint64_t erases;
} step_work_t;

static step_work_t most[QUIL_REPAIR_PHASE_DONE + 1U];

/* Runs steps, each from an empty cache, until a cycle is done, keeping
   the most device reads, programs and erases of one step in each phase. */
static void measure_cycle(void)
{
    uint32_t steps = 0U;
    memset(most, 0, sizeof(most));
    do
    {
        const uint8_t phase = db.repair_phase == QUIL_REPAIR_PHASE_DONE ? QUIL_REPAIR_PHASE_DRAIN_REBUILDS : db.repair_phase;
        flash_sim_counters_t c;
        uint64_t id;
        for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
        {
            (void)quil_cache_invalidate(&db.rcache, id);
        }
        flash_sim_reset_counters(sim);
        CHECK(quil_repair_step(&db) == QUIL_OK);
        c = flash_sim_totals(sim);
        most[phase].reads = c.reads > most[phase].reads ? c.reads : most[phase].reads;
        most[phase].programs = c.programs > most[phase].programs ? c.programs : most[phase].programs;
        most[phase].erases = c.erases > most[phase].erases ? c.erases : most[phase].erases;
        ++steps;
    } while (db.repair_phase != QUIL_REPAIR_PHASE_DONE && steps < 100000U);
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_DONE);
}

static void check_bounds(void)
{
    /* Device reads of one logical block, every replica: no tree of the
       schema keeps more than two. */
    const uint64_t block = (uint64_t)QUIL_BLOCKS_PER_LOGICAL * 2U;
    const uint64_t units = QUIL_RECOVER_BLOCK_GROUPS_PER_CALL;
    /* The scrub reads its eight blocks and the eight the cache rewrote. */
    const uint64_t scrub = 2U * units * block;
    /* A walk unit reads the path, then eight records of a leaf with their
       chains up to the loop bound. */
    const uint64_t walk = units * (QUIL_BETREE_MAX_DEPTH + units * (QUIL_MAX_OVF_CHAIN_LEN + 1U)) * block;
    /* Eight index entries, each found in the index and read from its
       table: two descents and a chain. */
    const uint64_t verify = units * (2U * QUIL_BETREE_MAX_DEPTH + QUIL_MAX_OVF_CHAIN_LEN) * block;
    uint32_t pass;
    fixture_device();
    make_looping_row(1U, 2U, 1U);
    /* A chain longer than any stored value, looping far from its start:
       the walk follows it no further than the bound, and the row, which no
       read can get, goes like the other. */
    make_looping_row(2U, 4U, 3U);
    /* The first cycle after the restart meets the damage, the second runs
       on the repaired database. */
    for (pass = 0U; pass < 2U; ++pass)
    {
        measure_cycle();
        printf("per step, %s: scrub %llu/%llu/%llu walk %llu/%llu/%llu rebuild %llu/%llu/%llu verify %llu/%llu/%llu drain %llu/%llu/%llu (reads/programs/erases); bounds %llu %llu %llu\n", pass == 0U ? "damaged" : "after the repair",
               (unsigned long long)most[QUIL_REPAIR_PHASE_SCRUB].reads, (unsigned long long)most[QUIL_REPAIR_PHASE_SCRUB].programs, (unsigned long long)most[QUIL_REPAIR_PHASE_SCRUB].erases,
               (unsigned long long)most[QUIL_REPAIR_PHASE_WALK].reads, (unsigned long long)most[QUIL_REPAIR_PHASE_WALK].programs, (unsigned long long)most[QUIL_REPAIR_PHASE_WALK].erases,
               (unsigned long long)most[QUIL_REPAIR_PHASE_REBUILD_PRESENT].reads, (unsigned long long)most[QUIL_REPAIR_PHASE_REBUILD_PRESENT].programs, (unsigned long long)most[QUIL_REPAIR_PHASE_REBUILD_PRESENT].erases,
               (unsigned long long)most[QUIL_REPAIR_PHASE_INDEX_VERIFY].reads, (unsigned long long)most[QUIL_REPAIR_PHASE_INDEX_VERIFY].programs, (unsigned long long)most[QUIL_REPAIR_PHASE_INDEX_VERIFY].erases,
               (unsigned long long)most[QUIL_REPAIR_PHASE_DRAIN_REBUILDS].reads, (unsigned long long)most[QUIL_REPAIR_PHASE_DRAIN_REBUILDS].programs, (unsigned long long)most[QUIL_REPAIR_PHASE_DRAIN_REBUILDS].erases,
               (unsigned long long)scrub, (unsigned long long)walk, (unsigned long long)verify);
        CHECK(most[QUIL_REPAIR_PHASE_SCRUB].reads <= scrub);
        CHECK(most[QUIL_REPAIR_PHASE_WALK].reads <= walk);
        CHECK(most[QUIL_REPAIR_PHASE_INDEX_VERIFY].reads <= verify);
        /* The verification and a healthy scrub write nothing. */
        CHECK(most[QUIL_REPAIR_PHASE_INDEX_VERIFY].programs == 0U && most[QUIL_REPAIR_PHASE_INDEX_VERIFY].erases == 0U);
        if (pass == 1U)
        {
            CHECK(most[QUIL_REPAIR_PHASE_SCRUB].programs == 0U && most[QUIL_REPAIR_PHASE_WALK].programs == 0U);
        }
    }
    CHECK(losses[BLOB] >= 2U && all_losses() == losses[BLOB]);
}

/* ---- Power cuts -------------------------------------------------------------- */

static flash_sim_t *damaged;
static uint32_t blob_model_before[MAX_ROWS + 1U];

/* One of each damage: an erased index root, a looping chain, a wrong
   UNIQUE entry; the gauge and spare tables beside them are healthy. */
static void damaged_device(void)
{
    fixture_device();
    erase_replicas(&db.superblock.index_roots[QUIL_IDX_OWNER_IX_OWNER_SCORE], quil_sb_index_replica_count_(db.superblock.schema_version, QUIL_IDX_OWNER_IX_OWNER_SCORE));
    make_looping_row(5U, 2U, 1U);
    damage_unique_entry(QUIL_IDX_OWNER_UX_OWNER_SERIAL, ENTRY_WRONG_VALUE, 22U);
    damage_unique_entry(QUIL_IDX_GAUGE_UX_GAUGE_LEVEL, ENTRY_NAMING_NO_ROW, 7U);
}

static void cut_scenario(flash_sim_t *s, void *ctx)
{
    (void)s;
    (void)ctx;
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    if (quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, record_report) == QUIL_OK)
    {
        (void)quil_repair_full(&db);
    }
}

static int cut_check(flash_sim_t *s, uint64_t point, void *ctx)
{
    const int before = failures;
    (void)s;
    (void)ctx;
    forget_reports();
    memset(&db, 0, sizeof(db));
    if (quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, record_report) != QUIL_OK)
    {
        printf("cut %llu: the database does not open\n", (unsigned long long)point);
        return 1;
    }
    CHECK(quil_repair_full(&db) == QUIL_OK);
    /* Only the looping row may be reported, naming its table: by the walk
       and by the reads of its deletion. */
    CHECK(losses[OWNER] == 0U && losses[GAUGE] == 0U && losses[SPARE] == 0U && losses[TABLES] == 0U);
    memcpy(model[BLOB], blob_model_before, sizeof(blob_model_before));
    model[BLOB][5] = 0U;
    CHECK(database_agrees_with(true));
    return failures != before ? 1 : 0;
}

/* A whole cycle over the damaged database, cut at every program and erase
   when full, else at a seeded sample of them with the first and the last:
   after a restart another cycle repairs what the cut one left. */
static void check_power_cuts(bool full)
{
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS};
    flash_sim_t *start;
    uint64_t points;
    uint32_t i;
    damaged_device();
    memcpy(blob_model_before, model[BLOB], sizeof(blob_model_before));
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    start = flash_sim_save(sim);
    damaged = start;
    if (start == NULL)
    {
        CHECK(start != NULL);
        return;
    }
    points = flash_sim_mutations(sim);
    cut_scenario(sim, NULL);
    points = flash_sim_mutations(sim) - points;
    CHECK(points > 20U);
    for (i = 0U; i < sizeof(tears) / sizeof(tears[0]); ++i)
    {
        flash_sim_sweep_options_t options;
        uint32_t rng = 0x9E3779B9U + i;
        uint64_t n;
        memset(&options, 0, sizeof(options));
        options.tear = tears[i];
        for (n = 0U; n <= (full ? points : 8U) && failures == 0; ++n)
        {
            uint64_t point = n;
            if (!full)
            {
                rng = rng * 1103515245U + 12345U;
                point = n < 2U ? n : (n == 2U ? points : 1U + (rng >> 8) % points);
            }
            flash_sim_restore(sim, start);
            if (flash_sim_run_cut(sim, cut_scenario, cut_check, NULL, &options, point) != 0)
            {
                printf("power cut at %llu of %llu, tear %d\n", (unsigned long long)point, (unsigned long long)points, (int)tears[i]);
                failures++;
            }
        }
    }
    printf("%llu cut points\n", (unsigned long long)points);
    flash_sim_restore(sim, start);
    flash_sim_destroy(start);
    damaged = NULL;
}

/* ---- No false alarms ---------------------------------------------------------- */

static uint32_t quiet_rng = 0xC0FFEEU;

static uint32_t quiet_below(uint32_t n)
{
    quiet_rng ^= quiet_rng << 13;
    quiet_rng ^= quiet_rng >> 17;
    quiet_rng ^= quiet_rng << 5;
    return quiet_rng % n;
}

/* Random transactions of one to forty writes over every table, a quarter
   of them rolled back after their blocks were written out, so that the
   splits of leaves and inner nodes they made stay on flash; then twenty
   cycles (a hundred when full) that report nothing, change no row, keep
   every free block free and leave the bitmap equal to what the trees
   reach. */
static void check_quiet(bool full)
{
    static uint32_t shadow[TABLES][MAX_ROWS + 1U];
    const uint32_t transactions = full ? 2000U : 200U;
    uint32_t version = 1U;
    uint32_t n;
    uint64_t free_before;
    fixture_device();
    for (n = 0U; n < transactions; ++n)
    {
        const bool roll_back_it = quiet_below(4U) == 0U;
        const uint32_t writes = n % 10U == 0U ? 150U : 1U + quiet_below(40U);
        quil_status_t st = QUIL_OK;
        uint32_t w;
        memcpy(shadow, model, sizeof(model));
        begin();
        for (w = 0U; w < writes && st == QUIL_OK; ++w)
        {
            const uint32_t pick = quiet_below(100U);
            const uint32_t t = pick < 30U ? OWNER : (pick < 45U ? BLOB : (pick < 55U ? GAUGE : SPARE));
            const uint32_t id = 1U + quiet_below(row_count[t]);
            const bool remove = t != OWNER && quiet_below(5U) == 0U;
            const uint32_t v = t == GAUGE ? 2U + (++version) % 60U : ++version;
            st = remove ? erase(&wc.txn, t, id) : put(&wc.txn, t, id, v);
            if (remove && st == QUIL_ERR_NOT_FOUND)
            {
                st = QUIL_OK;
            }
            shadow[t][id] = remove ? 0U : v;
        }
        CHECK(st == QUIL_OK);
        if (roll_back_it || st != QUIL_OK)
        {
            CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
            roll_back();
        }
        else
        {
            commit();
            memcpy(model, shadow, sizeof(model));
        }
    }
    CHECK(database_agrees());
    /* The first cycle rebuilds the derived trees compactly; from then on
       the space stays as it is. */
    CHECK(quil_repair_full(&db) == QUIL_OK);
    free_before = quil_free_blocks(&db);
    for (n = 1U; n < (full ? 100U : 20U); ++n)
    {
        CHECK(quil_repair_full(&db) == QUIL_OK);
    }
    CHECK(all_losses() == 0U && partials == 0U && repaired_replicas == 0U);
    CHECK(quil_free_blocks(&db) == free_before);
    CHECK(database_agrees());
}

/* ---- Threads ----------------------------------------------------------------- */

#ifndef QUIL_TEST_LOCK_NONE
#define WRITER_TRANSACTIONS 60U

static atomic_int writer_done;
static uint32_t writer_model[TABLES][MAX_ROWS + 1U];
static atomic_int thread_failures;

static uint32_t next_random(uint32_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

typedef struct
{
    uint32_t n;
    uint32_t *rng;
    uint32_t version;
} writer_ctx_t;

/* A transaction of a few writes over every table; owners are only
   rewritten, never deleted. Every other transaction changes the spare table
   enough to compact its leaves and replace its root. */
static quil_status_t writer_txn(quil_txn_t *txn, void *user_ctx)
{
    writer_ctx_t *ctx = (writer_ctx_t *)user_ctx;
    const uint32_t writes = ctx->n % 2U == 0U ? 60U : 1U + next_random(ctx->rng) % 12U;
    uint32_t w;
    for (w = 0U; w < writes; ++w)
    {
        const uint32_t pick = next_random(ctx->rng) % 100U;
        const uint32_t t = ctx->n % 2U == 0U ? SPARE : (pick < 40U ? OWNER : (pick < 60U ? BLOB : (pick < 80U ? GAUGE : SPARE)));
        const uint32_t id = 1U + next_random(ctx->rng) % row_count[t];
        const bool remove = t != OWNER && next_random(ctx->rng) % 4U == 0U;
        const uint32_t v = ++ctx->version;
        quil_status_t st = remove ? erase(txn, t, id) : put(txn, t, id, t == GAUGE ? v % 50U + 2U : v);
        if (remove && st == QUIL_ERR_NOT_FOUND)
        {
            st = QUIL_OK;
        }
        if (st != QUIL_OK)
        {
            return st;
        }
        writer_model[t][id] = remove ? 0U : (t == GAUGE ? v % 50U + 2U : v);
    }
    return QUIL_OK;
}

static void *writer_thread(void *arg)
{
    uint32_t rng = 0x1234567U;
    writer_ctx_t ctx;
    (void)arg;
    ctx.rng = &rng;
    ctx.version = 10U;
    for (ctx.n = 0U; ctx.n < WRITER_TRANSACTIONS; ++ctx.n)
    {
        static uint32_t shadow[TABLES][MAX_ROWS + 1U];
        quil_status_t st;
        memcpy(shadow, writer_model, sizeof(shadow));
        /* With a reader counted a writer does not wait for the lock: a
           repair step holding it makes the transaction busy, before it
           runs. */
        while ((st = quil_transaction_write(&db, writer_txn, &ctx)) == QUIL_ERR_BUSY)
        {
            sched_yield();
        }
        if (st == QUIL_ERR_DUPLICATE)
        {
            /* Two gauges drew the same level: the transaction rolled back. */
            memcpy(writer_model, shadow, sizeof(shadow));
        }
        else if (st != QUIL_OK)
        {
            memcpy(writer_model, shadow, sizeof(shadow));
            atomic_fetch_add(&thread_failures, 1);
            printf("writer transaction %u: %d\n", (unsigned)ctx.n, (int)st);
        }
    }
    atomic_store(&writer_done, 1);
    return NULL;
}

static quil_status_t reader_txn(quil_txn_t *txn, void *user_ctx)
{
    quil_spare_iter_t it;
    quil_spare_row_t row;
    uint32_t *rows = (uint32_t *)user_ctx;
    quil_status_t st = quil_spare_scan_open(txn, &it);
    *rows = 0U;
    while (st == QUIL_OK && (st = quil_spare_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        ++*rows;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void *reader_thread(void *arg)
{
    (void)arg;
    while (!atomic_load(&writer_done))
    {
        uint32_t rows = 0U;
        quil_status_t st = quil_transaction_read(&db, reader_txn, &rows);
        if (st != QUIL_OK && st != QUIL_ERR_BUSY)
        {
            atomic_fetch_add(&thread_failures, 1);
            printf("reader: %d\n", (int)st);
        }
    }
    return NULL;
}

/* Repair steps in this thread while a writer and a reader run in others:
   the writes between steps compact nodes below the roots and replace
   roots. At the end every table is as the writer left it, nothing was
   reported, and a whole cycle finds nothing. */
static void check_threads(void)
{
    pthread_t writer;
    pthread_t reader;
    uint32_t steps = 0U;
    uint32_t t;
    fixture_device();
    memcpy(writer_model, model, sizeof(model));
    atomic_store(&writer_done, 0);
    atomic_store(&thread_failures, 0);
    CHECK(pthread_create(&writer, NULL, writer_thread, NULL) == 0);
    CHECK(pthread_create(&reader, NULL, reader_thread, NULL) == 0);
    while (!atomic_load(&writer_done))
    {
        quil_status_t st = quil_repair_step(&db);
        if (st != QUIL_OK && st != QUIL_ERR_BUSY)
        {
            printf("step %u: %d\n", (unsigned)steps, (int)st);
            CHECK(st == QUIL_OK);
        }
        ++steps;
        sched_yield();
    }
    CHECK(pthread_join(writer, NULL) == 0);
    CHECK(pthread_join(reader, NULL) == 0);
    CHECK(atomic_load(&thread_failures) == 0);
    CHECK(quil_repair_full(&db) == QUIL_OK);
    for (t = 0U; t < TABLES; ++t)
    {
        memcpy(model[t], writer_model[t], sizeof(model[t]));
    }
    CHECK(all_losses() == 0U && partials == 0U);
    CHECK(database_agrees());
    printf("%u repair steps beside the writer\n", (unsigned)steps);
}
#endif

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    const bool all = group[0] == '\0';
    if (all || strcmp(group, "damage") == 0)
    {
        check_damage();
    }
    if (all || strcmp(group, "verify") == 0)
    {
        check_verify();
    }
    if (all || strcmp(group, "phases") == 0)
    {
        check_phases();
    }
    if (all || strcmp(group, "flags") == 0)
    {
        check_flags();
    }
    if (all || strcmp(group, "bounds") == 0)
    {
        check_bounds();
    }
    if (all || strcmp(group, "quiet") == 0)
    {
        check_quiet(argc > 2 && strcmp(argv[2], "full") == 0);
    }
    if (all || strcmp(group, "cuts") == 0)
    {
        check_power_cuts(argc > 2 && strcmp(argv[2], "full") == 0);
    }
#ifndef QUIL_TEST_LOCK_NONE
    if (all || strcmp(group, "threads") == 0)
    {
        check_threads();
    }
#endif
    if (fixture != NULL)
    {
        flash_sim_destroy(fixture);
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
