/* Checks of the row insert, update, delete and upsert with their constraints
 * and derived-tree upkeep, and of the index lookups and scans, on the RAM
 * flash simulator. Rows change through the public row functions, inside
 * write transactions or in ones of their own, and come back through get,
 * the table scans and the index functions. The schema is the one of table_writes_test.cc.
 * Usage: table_write_checks [indexes|malformed|constraints|numbering|dispatch|changes|oracle] */
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "generated/c/tree_blocks.h"
#include "unique_update_under_test.h"

/* ---- Device and transactions ---------------------------------------------- */

/* An empty database on erased flash. */
static void open_database(void)
{
    format_database();
}

/* A boot over the same flash: a new handle opened by init. */
static void reboot(void)
{
    /* The handle is wiped only after quil_writer_leave_ has run on it, because that call works on
       the fields the memset clears. After the memset nothing of the old handle is left in RAM, so
       whatever the checks find after quil_init was read back from the simulated flash. */
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption) == QUIL_OK);
}

/* The handle of a caller outside any transaction: the insert opens its own. */
static quil_txn_t outside_handle(void)
{
    /* The handle holds two addresses and serial 0, no copy of the superblock. That is why a check
       may build it before open_database and go on using it afterwards, through later commits. */
    quil_txn_t txn;
    txn.db = &db;
    txn.sb = &db.superblock;
    txn.serial = 0U;
    return txn;
}

/* The state must not become 0: the shifts and xors of rnd map 0 to 0, and the sequence would stay
   there. Checks set it to a fixed seed at their start, so a failing run can be repeated exactly. */
static uint64_t rng_state = 1U;

/* A xorshift generator with shifts 13, 7 and 17. From state 1 the three steps give 8193, then
   8257, then 1082269761, which is both the result and the next state. Each extra draw shifts the
   values that later callers see, so adding one changes the whole random run that follows. */
static uint64_t rnd(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

/* Gives 0 to n - 1 and uses up one draw. n must not be 0, since it is the divisor. */
static uint32_t below(uint32_t n)
{
    return (uint32_t)(rnd() % n);
}

/* The place of a slot's root inside the superblock, in bytes: the start of index_roots plus slot
   times the size of one reference. The raw scan takes it along with the root itself. */
static uint16_t index_offset(uint32_t slot)
{
    return (uint16_t)(offsetof(quil_superblock_t, index_roots) + slot * sizeof(quil_block_ref_t));
}

/* ---- A digest of everything committed ------------------------------------- */

static uint64_t fnv(uint64_t h, const void *data, uint32_t len)
{
    /* FNV-1a, continued from h, so calls can be chained into one hash over many pieces. With len 0
       the hash comes back unchanged, which is why digest_tree hashes the lengths as well as the
       bytes. */
    const uint8_t *p = (const uint8_t *)data;
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        h = (h ^ p[i]) * UINT64_C(1099511628211);
    }
    return h;
}

/* Folds one tree into h, entry by entry in scan order. The status that ends the scan goes in too,
   so a tree that finishes normally and one that stops on an error give different hashes even after
   the same entries, and a tree that cannot be opened leaves its status as its mark. */
static uint64_t digest_tree(quil_txn_t *txn, const quil_block_ref_t *root, uint8_t rc, uint16_t offset, uint16_t owner, uint64_t h)
{
    quil_raw_iter_t it;
    quil_status_t st = quil_raw_scan_open(txn, root, rc, offset, owner, &it);
    if (st != QUIL_OK)
    {
        return fnv(h, &st, sizeof(st));
    }
    for (;;)
    {
        uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t value[256];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        st = quil_raw_scan_next(txn, &it, key, sizeof(key), &kl, value, sizeof(value), &vl);
        if (st != QUIL_OK)
        {
            return fnv(h, &st, sizeof(st));
        }
        /* The length goes in before the bytes, so the borders between entries count: key "ab" with
           value "c" does not hash like key "a" with value "bc". */
        h = fnv(h, &kl, sizeof(kl));
        h = fnv(h, key, kl);
        h = fnv(h, &vl, sizeof(vl));
        /* vl was hashed in full on the line above; the bytes are capped at the 256 of the buffer
           so that the hash does not read past its end. */
        h = fnv(h, value, vl < sizeof(value) ? vl : (uint32_t)sizeof(value));
    }
}

static quil_status_t digest_fn(quil_txn_t *txn, void *ctx)
{
    /* The usual start value of the 64-bit FNV-1a hash. The running h then passes through the trees
       in a fixed order: tables, indexes, foreign keys. */
    uint64_t h = UINT64_C(14695981039346656037);
    uint32_t s;
    uint32_t v = txn->sb->schema_version;
    for (s = 0U; s < QUIL_TABLE_COUNT; ++s)
    {
        h = digest_tree(txn, &txn->sb->table_roots[s], quil_sb_table_replica_count_(v, s), (uint16_t)(offsetof(quil_superblock_t, table_roots) + s * sizeof(quil_block_ref_t)), QUIL_OWNER_TABLE(s), h);
        /* The numbering counter is part of the digest, so a refused insert that used up a number
           shows as a change even when no tree differs. */
        h = fnv(h, &txn->sb->table_next_id[s], sizeof(txn->sb->table_next_id[s]));
    }
    /* The loops run to the capacity of the superblock arrays, not to the indexes the schema uses,
       so an entry written to a slot outside the schema would change the digest too. */
    for (s = 0U; s < QUIL_SB_INDEX_CAPACITY; ++s)
    {
        h = digest_tree(txn, &txn->sb->index_roots[s], quil_sb_index_replica_count_(v, s), index_offset(s), QUIL_OWNER_INDEX(s), h);
    }
    for (s = 0U; s < QUIL_SB_FK_CAPACITY; ++s)
    {
        h = digest_tree(txn, &txn->sb->fk_roots[s], quil_sb_fk_replica_count_(v, s), (uint16_t)(offsetof(quil_superblock_t, fk_roots) + s * sizeof(quil_block_ref_t)), QUIL_OWNER_FK(s), h);
    }
    *(uint64_t *)ctx = h;
    return QUIL_OK;
}

/* Every tree and counter of the last commit, as readers see them. */
static uint64_t digest(void)
{
    /* Reads through a transaction of its own, so it sees the last commit. Checks take one digest
       before a call that must be refused and compare it with one taken after. */
    uint64_t h = 0U;
    CHECK(quil_transaction_read(&db, digest_fn, &h) == QUIL_OK);
    return h;
}

/* ---- Items: rows of every indexed column type ----------------------------- */

#define ITEM_MAX 512U

/* The model of the item table: the first item_count elements are the rows the database should
   hold, in no particular order and with distinct ids. Whole rows are kept, bytes under NULL
   columns included, because the read-back compares them with memcmp. */
static quil_item_row_t items[ITEM_MAX];
static uint32_t item_count;
static uint64_t item_counter; /* the table's numbering counter, as the rules give it */

/* Few values, so that many rows share a ratio and the order within equal values gets tested. None
   of them is a NaN, which the comparisons of the model could not put in order. */
static const float kRatios[] = {-3.5f, -0.25f, 0.0f, 0.5f, 1.0f, 1e30f};
/* Eight prices against a unique (price, big) pair: as NULL equals NULL there, at most eight stored
   rows can have a NULL big, one per price. Later rows with a NULL big are then refused as
   duplicates, which keeps both answers coming. */
static const double kPrices[] = {-1e300, -2.5, -0.125, 0.0, 1.0, 3.75, 1e10, 4e300};

static void random_item(quil_item_row_t *r)
{
    uint32_t k;
    /* Clears padding and unused bytes as well as columns. Without it the byte comparison of a row
       read back could differ where no column does. */
    memset(r, 0, sizeof(*r));
    /* One row in four has id 0 and so asks for an automatic key. The others draw from 1 to 3000,
       which makes some explicit keys land on rows already stored. */
    r->id = below(4U) == 0U ? 0U : 1U + below(3000U);
    for (k = 0U; k < sizeof(r->code); ++k)
    {
        /* Six letters out of four give 4096 possible codes, so codes repeat now and then. The
           letters a to d also leave codes such as "qqqqqq" free for the checks that need one
           sorting after all of these. */
        r->code[k] = "abcd"[below(4U)];
    }
    if (below(5U) == 0U)
    {
        quil_item_set_null_grade(r);
        r->grade = (int16_t)rnd(); /* what a NULL member holds does not matter */
    }
    else
    {
        r->grade = (int16_t)((int32_t)below(101U) - 50);
    }
    r->qty = below(5U);
    if (below(4U) == 0U)
    {
        quil_item_set_null_ratio(r);
        r->ratio = 7.0f;
    }
    else
    {
        r->ratio = kRatios[below(6U)];
    }
    r->price = kPrices[below(8U)];
    if (below(3U) == 0U)
    {
        quil_item_set_null_big(r);
        r->big = (int64_t)rnd();
    }
    else
    {
        uint32_t pick = below(20U);
        /* One pick in twenty is the smallest and one the largest int64, so the signed key encoding
           is tried at both ends; the rest lie between -500 and 499, close enough to share values
           across zero. */
        r->big = pick == 0U ? INT64_MIN : (pick == 1U ? INT64_MAX : (int64_t)below(1000U) - 500);
    }
    if (below(4U) == 0U)
    {
        quil_item_set_null_flag(r);
    }
    else
    {
        r->flag = below(2U) == 1U;
    }
}

/* NULL equals NULL, as in the index keys. */
static bool same_grade(const quil_item_row_t *a, const quil_item_row_t *b)
{
    /* With a NULL in a, the answer is whether b is NULL too, and the stored values are not looked
       at. Otherwise b must be non-NULL and hold the same value. The three helpers after this one
       follow the same pattern for their columns. */
    return quil_item_is_null_grade(a) ? quil_item_is_null_grade(b) != 0U : (!quil_item_is_null_grade(b) && a->grade == b->grade);
}

static bool same_ratio(const quil_item_row_t *a, const quil_item_row_t *b)
{
    return quil_item_is_null_ratio(a) ? quil_item_is_null_ratio(b) != 0U : (!quil_item_is_null_ratio(b) && a->ratio == b->ratio);
}

static bool same_big(const quil_item_row_t *a, const quil_item_row_t *b)
{
    return quil_item_is_null_big(a) ? quil_item_is_null_big(b) != 0U : (!quil_item_is_null_big(b) && a->big == b->big);
}

static bool same_flag(const quil_item_row_t *a, const quil_item_row_t *b)
{
    return quil_item_is_null_flag(a) ? quil_item_is_null_flag(b) != 0U : (!quil_item_is_null_flag(b) && a->flag == b->flag);
}

/* What the insert must answer, from the rows already stored. */
static quil_status_t item_expected(const quil_item_row_t *r, uint32_t *key)
{
    uint32_t i;
    *key = r->id != 0U ? r->id : (uint32_t)(item_counter + 1U);
    /* One pass covers the primary key, the unique code and the unique (price, big) pair. All three
       give the same status, so it does not matter which is met first. With the counter at 41, a
       row with id 0 is tested under key 42. */
    for (i = 0U; i < item_count; ++i)
    {
        const quil_item_row_t *o = &items[i];
        if (o->id == *key || memcmp(o->code, r->code, sizeof(o->code)) == 0 || (o->price == r->price && same_big(o, r)))
        {
            return QUIL_ERR_DUPLICATE;
        }
    }
    return QUIL_OK;
}

/* Follows an accepted insert. The row is stored under the key the database gave it, as r->id may
   still be 0. The counter moves up but not down: at 3, an explicit key 7 makes it 7, while an
   explicit 2 leaves it at 3. The caller must have made sure that items has room. */
static void item_stored(const quil_item_row_t *r, uint32_t key)
{
    items[item_count] = *r;
    items[item_count].id = key;
    ++item_count;
    if (key > item_counter)
    {
        item_counter = key;
    }
}

/* Value order with NULL last, then the primary key: the order of each
   index's entries. */
static int order_null(bool a_null, bool b_null)
{
    /* A result of 0 means both are NULL or neither is. Callers therefore test for NULL once more
       before they compare values, since what a NULL member holds is arbitrary. */
    return a_null == b_null ? 0 : (a_null ? 1 : -1);
}

/* Compares instead of subtracting, because a difference such as INT64_MIN - INT64_MAX would
   overflow. Arguments are evaluated up to twice, so they must have no side effects. */
#define ORDER(a, b) ((a) < (b) ? -1 : ((a) > (b) ? 1 : 0))

/* qsort hands its comparison function no context, so the index to sort by is passed through this
   variable. It has to be set before each sort with item_order. */
static int current_index;

/* The sorted elements are positions in items, not rows, so the model itself keeps its order. */
static int item_order(const void *pa, const void *pb)
{
    const quil_item_row_t *a = &items[*(const uint32_t *)pa];
    const quil_item_row_t *b = &items[*(const uint32_t *)pb];
    int c = 0;
    switch (current_index)
    {
    case QUIL_IDX_ITEM_UX_ITEM_CODE:
        c = memcmp(a->code, b->code, sizeof(a->code));
        break;
    case QUIL_IDX_ITEM_IX_ITEM_GRADE:
        c = order_null(quil_item_is_null_grade(a), quil_item_is_null_grade(b));
        if (c == 0 && !quil_item_is_null_grade(a))
        {
            c = ORDER(a->grade, b->grade);
        }
        break;
    case QUIL_IDX_ITEM_IX_ITEM_QTY_RATIO:
        c = ORDER(a->qty, b->qty);
        if (c == 0)
        {
            /* ratio counts only among rows of equal qty, and its NULLs come last within that qty,
               not at the end of the whole index. */
            c = order_null(quil_item_is_null_ratio(a), quil_item_is_null_ratio(b));
        }
        if (c == 0 && !quil_item_is_null_ratio(a))
        {
            c = ORDER(a->ratio, b->ratio);
        }
        break;
    case QUIL_IDX_ITEM_UX_ITEM_PRICE_BIG:
        c = ORDER(a->price, b->price);
        if (c == 0)
        {
            c = order_null(quil_item_is_null_big(a), quil_item_is_null_big(b));
        }
        if (c == 0 && !quil_item_is_null_big(a))
        {
            c = ORDER(a->big, b->big);
        }
        break;
    case QUIL_IDX_ITEM_IX_ITEM_FLAG:
        c = order_null(quil_item_is_null_flag(a), quil_item_is_null_flag(b));
        if (c == 0 && !quil_item_is_null_flag(a))
        {
            c = ORDER(a->flag, b->flag);
        }
        break;
    default:
        break;
    }
    /* Rows with equal column values are ordered by primary key. Ids are distinct, so no two rows
       compare equal and the expected order is fully determined, which qsort alone would not give
       for ties. */
    return c != 0 ? c : ORDER(a->id, b->id);
}

/* One entry as a scan hands it out, or the row it must come from: the key
   columns of the index with their NULL flags (a NULL value zeroed), and the
   primary key. */
typedef struct
{
    char code[6];
    int16_t grade;
    uint32_t qty;
    float ratio;
    double price;
    int64_t big;
    bool flag;
    /* In the order grade, ratio, big, flag: the columns that can be NULL. entry_of, entry_matches
       and item_scan_next all rely on these positions. */
    bool nulls[4];
    uint32_t pk;
} item_entry_t;

static item_entry_t entry_of(const quil_item_row_t *r)
{
    item_entry_t e;
    memset(&e, 0, sizeof(e));
    memcpy(e.code, r->code, sizeof(e.code));
    e.nulls[0] = quil_item_is_null_grade(r) != 0U;
    /* random_item leaves leftovers under NULL columns, such as 7.0 in ratio. They are replaced by
       zero here because entry_matches compares the value even when the NULL flag is set, and so
       also checks that a scan hands out zero for a NULL. */
    e.grade = e.nulls[0] ? 0 : r->grade;
    e.qty = r->qty;
    e.nulls[1] = quil_item_is_null_ratio(r) != 0U;
    e.ratio = e.nulls[1] ? 0.0f : r->ratio;
    e.price = r->price;
    e.nulls[2] = quil_item_is_null_big(r) != 0U;
    e.big = e.nulls[2] ? 0 : r->big;
    e.nulls[3] = quil_item_is_null_flag(r) != 0U;
    e.flag = e.nulls[3] ? false : r->flag;
    e.pk = r->id;
    return e;
}

/* The fields one index hands out, compared; the others stay as the
   expected entry has them. */
static bool entry_matches(int index, const item_entry_t *got, const item_entry_t *want)
{
    /* The primary key is handed out by each of the five indexes, so it is compared before the
       choice of columns. */
    if (got->pk != want->pk)
    {
        return false;
    }
    switch (index)
    {
    case QUIL_IDX_ITEM_UX_ITEM_CODE:
        return memcmp(got->code, want->code, sizeof(got->code)) == 0;
    case QUIL_IDX_ITEM_IX_ITEM_GRADE:
        return got->nulls[0] == want->nulls[0] && got->grade == want->grade;
    case QUIL_IDX_ITEM_IX_ITEM_QTY_RATIO:
        return got->qty == want->qty && got->nulls[1] == want->nulls[1] && got->ratio == want->ratio;
    case QUIL_IDX_ITEM_UX_ITEM_PRICE_BIG:
        return got->price == want->price && got->nulls[2] == want->nulls[2] && got->big == want->big;
    default:
        return got->nulls[3] == want->nulls[3] && got->flag == want->flag;
    }
}

/* One iterator for each index. The index number picks the member, so open and next must be given
   the same number and the same struct. */
typedef struct
{
    quil_index_item_ux_item_code_iter_t code;
    quil_index_item_ix_item_grade_iter_t grade;
    quil_index_item_ix_item_qty_ratio_iter_t qty_ratio;
    quil_index_item_ux_item_price_big_iter_t price_big;
    quil_index_item_ix_item_flag_iter_t flag;
} item_iters_t;

/* The direction is settled here: ascending and descending scans share one iterator type and one
   next function per index, so item_scan_next needs no direction argument. */
static quil_status_t item_scan_open(quil_txn_t *txn, int index, item_iters_t *it, bool desc)
{
    switch (index)
    {
    case QUIL_IDX_ITEM_UX_ITEM_CODE:
        return desc ? quil_index_item_ux_item_code_scan_desc_open(txn, &it->code) : quil_index_item_ux_item_code_scan_open(txn, &it->code);
    case QUIL_IDX_ITEM_IX_ITEM_GRADE:
        return desc ? quil_index_item_ix_item_grade_scan_desc_open(txn, &it->grade) : quil_index_item_ix_item_grade_scan_open(txn, &it->grade);
    case QUIL_IDX_ITEM_IX_ITEM_QTY_RATIO:
        return desc ? quil_index_item_ix_item_qty_ratio_scan_desc_open(txn, &it->qty_ratio) : quil_index_item_ix_item_qty_ratio_scan_open(txn, &it->qty_ratio);
    case QUIL_IDX_ITEM_UX_ITEM_PRICE_BIG:
        return desc ? quil_index_item_ux_item_price_big_scan_desc_open(txn, &it->price_big) : quil_index_item_ux_item_price_big_scan_open(txn, &it->price_big);
    default:
        return desc ? quil_index_item_ix_item_flag_scan_desc_open(txn, &it->flag) : quil_index_item_ix_item_flag_scan_open(txn, &it->flag);
    }
}

/* Writes the columns of the chosen index and the primary key, and leaves the other fields of e
   alone. The caller must not read those from a fresh entry. */
static quil_status_t item_scan_next(quil_txn_t *txn, int index, item_iters_t *it, item_entry_t *e)
{
    switch (index)
    {
    case QUIL_IDX_ITEM_UX_ITEM_CODE:
        return quil_index_item_ux_item_code_scan_next(txn, &it->code, e->code, &e->pk);
    case QUIL_IDX_ITEM_IX_ITEM_GRADE:
        return quil_index_item_ix_item_grade_scan_next(txn, &it->grade, &e->grade, &e->nulls[0], &e->pk);
    case QUIL_IDX_ITEM_IX_ITEM_QTY_RATIO:
        return quil_index_item_ix_item_qty_ratio_scan_next(txn, &it->qty_ratio, &e->qty, &e->ratio, &e->nulls[1], &e->pk);
    case QUIL_IDX_ITEM_UX_ITEM_PRICE_BIG:
        return quil_index_item_ux_item_price_big_scan_next(txn, &it->price_big, &e->price, &e->big, &e->nulls[2], &e->pk);
    default:
        return quil_index_item_ix_item_flag_scan_next(txn, &it->flag, &e->flag, &e->nulls[3], &e->pk);
    }
}

/* Looks up the row's own values of the indexed columns. For columns that can be NULL the flag goes
   along with the value, so a row with leftovers under a NULL asks for the NULL entry. */
static quil_status_t item_lookup(quil_txn_t *txn, int index, const quil_item_row_t *r, uint32_t *pk)
{
    switch (index)
    {
    case QUIL_IDX_ITEM_UX_ITEM_CODE:
        return quil_index_item_ux_item_code_lookup(txn, r->code, pk);
    case QUIL_IDX_ITEM_IX_ITEM_GRADE:
        return quil_index_item_ix_item_grade_lookup(txn, r->grade, quil_item_is_null_grade(r) != 0U, pk);
    case QUIL_IDX_ITEM_IX_ITEM_QTY_RATIO:
        return quil_index_item_ix_item_qty_ratio_lookup(txn, r->qty, r->ratio, quil_item_is_null_ratio(r) != 0U, pk);
    case QUIL_IDX_ITEM_UX_ITEM_PRICE_BIG:
        return quil_index_item_ux_item_price_big_lookup(txn, r->price, r->big, quil_item_is_null_big(r) != 0U, pk);
    default:
        return quil_index_item_ix_item_flag_lookup(txn, r->flag, quil_item_is_null_flag(r) != 0U, pk);
    }
}

/* Equality on the indexed columns alone, without the primary key, so several rows may match in a
   non-unique index. This is what groups the rows among which a lookup must find the smallest key. */
static bool same_key(int index, const quil_item_row_t *a, const quil_item_row_t *b)
{
    switch (index)
    {
    case QUIL_IDX_ITEM_UX_ITEM_CODE:
        return memcmp(a->code, b->code, sizeof(a->code)) == 0;
    case QUIL_IDX_ITEM_IX_ITEM_GRADE:
        return same_grade(a, b);
    case QUIL_IDX_ITEM_IX_ITEM_QTY_RATIO:
        return a->qty == b->qty && same_ratio(a, b);
    case QUIL_IDX_ITEM_UX_ITEM_PRICE_BIG:
        return a->price == b->price && same_big(a, b);
    default:
        return same_flag(a, b);
    }
}

/* These numbers also serve as slots of the rebuild flags. An index added to this list needs its
   own case in the switches above, whose default branch stands for the flag index. */
static const int kItemIndexes[] = {QUIL_IDX_ITEM_UX_ITEM_CODE, QUIL_IDX_ITEM_IX_ITEM_GRADE, QUIL_IDX_ITEM_IX_ITEM_QTY_RATIO,
                                   QUIL_IDX_ITEM_UX_ITEM_PRICE_BIG, QUIL_IDX_ITEM_IX_ITEM_FLAG};

/* Every index of item against the rows stored: both scan directions in
   (value, primary key) order with the out-parameters decoded, a lookup per
   row giving the row (unique) or the smallest primary key of its value, and
   lookups of values no row holds. */
static quil_status_t check_item_indexes_fn(quil_txn_t *txn, void *ctx)
{
    static uint32_t order[ITEM_MAX];
    uint32_t k;
    uint32_t i;
    (void)ctx;
    for (k = 0U; k < sizeof(kItemIndexes) / sizeof(kItemIndexes[0]); ++k)
    {
        int index = kItemIndexes[k];
        int pass;
        for (i = 0U; i < item_count; ++i)
        {
            order[i] = i;
        }
        current_index = index;
        qsort(order, item_count, sizeof(order[0]), item_order);
        for (pass = 0; pass < 2; ++pass)
        {
            item_iters_t it;
            uint32_t seen = 0U;
            quil_status_t st;
            CHECK(item_scan_open(txn, index, &it, pass == 1) == QUIL_OK);
            for (;;)
            {
                item_entry_t got;
                item_entry_t want;
                /* The fill makes an out-parameter that the scan did not write show up as a
                   mismatch; after a memset to zero it could pass for a zeroed NULL. */
                memset(&got, 0xA5, sizeof(got));
                st = item_scan_next(txn, index, &it, &got);
                /* A surplus entry stops the loop while st is still QUIL_OK, so the check for
                   QUIL_DONE below fails. It also keeps the position within the part of order that
                   was filled. */
                if (st != QUIL_OK || seen >= item_count)
                {
                    break;
                }
                /* The descending pass reads the same order from its end: with three rows it
                   expects positions 2, 1, 0. Rows of equal value must therefore come with falling
                   primary keys too. */
                want = entry_of(&items[order[pass == 0 ? seen : item_count - 1U - seen]]);
                if (!entry_matches(index, &got, &want))
                {
                    printf("index %d %s entry %u: pk %u, want %u\n", index, pass == 0 ? "ascending" : "descending", seen, got.pk, want.pk);
                    failures++;
                }
                ++seen;
            }
            CHECK(st == QUIL_DONE);
            CHECK(seen == item_count);
        }
        for (i = 0U; i < item_count; ++i)
        {
            /* The smallest id among the rows with the same key columns, found by comparing row i
               with all rows, itself included, so want is always set. In a unique index no other
               row matches and want is the row's own id. */
            uint32_t want = UINT32_MAX;
            uint32_t got = 0U;
            uint32_t j;
            for (j = 0U; j < item_count; ++j)
            {
                if (same_key(index, &items[i], &items[j]) && items[j].id < want)
                {
                    want = items[j].id;
                }
            }
            CHECK(item_lookup(txn, index, &items[i], &got) == QUIL_OK);
            if (got != want)
            {
                printf("index %d lookup of row %u: pk %u, want %u\n", index, items[i].id, got, want);
                failures++;
            }
        }
    }
    {
        quil_item_row_t absent;
        uint32_t pk;
        memset(&absent, 0, sizeof(absent));
        /* Each value lies outside what the stored rows use: codes made by random_item have letters
           a to d, grades there run from -50 to 50, quantities from 0 to 4, and 5.5 is not among
           the prices. */
        memcpy(absent.code, "zzzzzz", 6U);
        absent.grade = 20000;
        absent.qty = 99U;
        absent.price = 5.5;
        for (k = 0U; k < sizeof(kItemIndexes) / sizeof(kItemIndexes[0]); ++k)
        {
            /* The flag index has just three possible keys, false, true and NULL, so there is no
               value that is sure to be absent. */
            if (kItemIndexes[k] != QUIL_IDX_ITEM_IX_ITEM_FLAG)
            {
                CHECK(item_lookup(txn, kItemIndexes[k], &absent, &pk) == QUIL_ERR_NOT_FOUND);
            }
        }
    }
    return QUIL_OK;
}

/* Inserts n random items, through the caller's handle outside a transaction
   (each commits on its own) or inside txn when it is given. */
static void insert_items(quil_txn_t *txn, uint32_t n)
{
    /* Used when no transaction is given. A refused insert then rolls back alone, so its automatic
       number returns and the model's counter stays as it was. */
    quil_txn_t outside = outside_handle();
    uint32_t i;
    for (i = 0U; i < n && item_count < ITEM_MAX; ++i)
    {
        quil_item_row_t r;
        uint32_t key;
        quil_status_t want;
        quil_status_t got;
        random_item(&r);
        /* The answer is worked out before the call, from the rows stored so far. The model then
           follows what the database did, not what was expected, so one wrong answer is counted
           once and does not upset the rows after it. */
        want = item_expected(&r, &key);
        got = quil_item_insert(txn != NULL ? txn : &outside, &r);
        if (got != want)
        {
            printf("item insert %u: status %d, want %d\n", key, (int)got, (int)want);
            failures++;
        }
        if (got == QUIL_OK)
        {
            item_stored(&r, key);
        }
        else if (txn != NULL && r.id == 0U)
        {
            /* Refused after numbering inside a transaction that goes on:
               the number stays used. */
            item_counter = key;
        }
    }
}

static quil_status_t insert_items_fn(quil_txn_t *txn, void *ctx)
{
    /* Reports success even when some of the inserts were refused, so the batch commits with the
       rows that did go in. */
    insert_items(txn, *(uint32_t *)ctx);
    return QUIL_OK;
}

/* Every stored row reads back byte for byte by its key, and the table scan
   holds exactly the stored keys. */
static quil_status_t items_read_back_fn(quil_txn_t *txn, void *ctx)
{
    quil_item_iter_t it;
    quil_item_row_t back;
    uint32_t i;
    uint32_t rows = 0U;
    (void)ctx;
    for (i = 0U; i < item_count; ++i)
    {
        CHECK(quil_item_get(txn, items[i].id, &back) == QUIL_OK);
        CHECK(memcmp(&back, &items[i], sizeof(back)) == 0);
    }
    CHECK(quil_item_scan_open(txn, &it) == QUIL_OK);
    /* The loop ends on any status but QUIL_OK. A scan that broke off early is caught by the count
       below. */
    while (quil_item_scan_next(txn, &it, &back) == QUIL_OK)
    {
        ++rows;
    }
    CHECK(rows == item_count);
    return QUIL_OK;
}

static void check_indexes(void)
{
    uint32_t batch = 60U;
    open_database();
    rng_state = UINT64_C(0x9E3779B97F4A7C15);
    /* The model must be emptied together with the database; leftovers would make the first inserts
       expect duplicates. */
    item_count = 0U;
    item_counter = 0U;
    /* An empty index: every scan ends at once, every lookup misses. */
    CHECK(quil_transaction_read(&db, check_item_indexes_fn, NULL) == QUIL_OK);
    /* The steps grow from an empty index to one entry, then 150 attempts committed one by one, 60
       in a single transaction and 20 more after a boot. Each stage is compared with the model in
       full, so a failure points at the step that caused it. */
    insert_items(NULL, 1U);
    CHECK(quil_transaction_read(&db, check_item_indexes_fn, NULL) == QUIL_OK);
    insert_items(NULL, 150U);
    CHECK(quil_transaction_write(&db, insert_items_fn, &batch) == QUIL_OK);
    CHECK(quil_transaction_read(&db, check_item_indexes_fn, NULL) == QUIL_OK);
    /* Inside the write transaction a non-unique lookup reads through the
       handle's scratch iterator; the answers are the same. */
    CHECK(quil_transaction_write(&db, check_item_indexes_fn, NULL) == QUIL_OK);
    /* Everything is on flash: a boot finds the same rows and entries, and
       numbering goes on from the stored counter. */
    reboot();
    CHECK(quil_transaction_read(&db, check_item_indexes_fn, NULL) == QUIL_OK);
    insert_items(NULL, 20U);
    CHECK(quil_transaction_read(&db, check_item_indexes_fn, NULL) == QUIL_OK);
    CHECK(quil_transaction_read(&db, items_read_back_fn, NULL) == QUIL_OK);
    CHECK(reports == 0U && partial_reports == 0U);
    /* Guards the test itself: were most inserts refused, the comparisons above would run over too
       few rows to say much. */
    CHECK(item_count > 100U);
}

/* ---- Malformed index entries ---------------------------------------------- */

typedef struct
{
    /* Index slot, key and value as raw bytes with their lengths. Nothing here is checked against
       the index's real entry format, which is what lets a test write one of the wrong shape. */
    uint32_t slot;
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint32_t klen;
    uint8_t value[8];
    uint32_t vlen;
} injected_t;

/* An entry of the wrong shape, written by the tree insert itself. */
static quil_status_t inject_fn(quil_txn_t *txn, void *ctx)
{
    const injected_t *in = (const injected_t *)ctx;
    /* The live root inside the handle is passed both as the tree to change and as the reference to
       update. Since no row function is involved, the table gets no row for this entry. */
    quil_block_ref_t *root = &txn->db->superblock.index_roots[in->slot];
    return quil_betree_insert_msg(txn, root, QUIL_MSG_INSERT, in->key, in->klen, in->value, in->vlen, root,
                                  quil_sb_index_replica_count_(txn->sb->schema_version, in->slot), QUIL_OWNER_INDEX(in->slot));
}

typedef struct
{
    int index;
    bool desc;
    const quil_item_row_t *key; /* a lookup of this key, or a whole scan */
    uint32_t entries;           /* entries handed out before the status */
    quil_status_t st;
} damaged_read_t;

static quil_status_t damaged_read_fn(quil_txn_t *txn, void *ctx)
{
    damaged_read_t *r = (damaged_read_t *)ctx;
    /* The fields st and entries carry the outcome, while the callback itself returns QUIL_OK. The
       status of the damaged read thus stays apart from the status of the transaction around it. */
    r->entries = 0U;
    if (r->key != NULL)
    {
        uint32_t pk = 0U;
        r->st = item_lookup(txn, r->index, r->key, &pk);
        return QUIL_OK;
    }
    {
        item_iters_t it;
        item_entry_t e;
        CHECK(item_scan_open(txn, r->index, &it, r->desc) == QUIL_OK);
        /* Runs until the first status that is not QUIL_OK and leaves that in st: QUIL_DONE for a
           scan that reached its end, an error where it met the damage. */
        while ((r->st = item_scan_next(txn, r->index, &it, &e)) == QUIL_OK)
        {
            ++r->entries;
        }
    }
    return QUIL_OK;
}

/* One damaged read: its status, its entries, one report and the index's
   rebuild flag. */
static void expect_damaged_read(int index, bool desc, const quil_item_row_t *key, uint32_t entries)
{
    damaged_read_t r;
    r.index = index;
    r.desc = desc;
    r.key = key;
    /* Counter and flag are cleared first so that what they show afterwards comes from this one
       read. The damage stays in the tree, so each call must report it again. */
    partial_reports = 0U;
    db.derived_rebuild_pending_index[index] = 0U;
    CHECK(quil_transaction_read(&db, damaged_read_fn, &r) == QUIL_OK);
    if (r.st != QUIL_ERR_CORRUPT_NEEDS_REPAIR || r.entries != entries || partial_reports != 1U || db.derived_rebuild_pending_index[index] == 0U)
    {
        printf("damaged read of index %d (%s): status %d after %u entries, want %u; %u reports, flag %u\n", index,
               key != NULL ? "lookup" : (desc ? "descending" : "ascending"), (int)r.st, r.entries, entries, partial_reports,
               (unsigned)db.derived_rebuild_pending_index[index]);
        failures++;
    }
}

typedef struct
{
    quil_item_row_t row;
    quil_item_row_t existing;
    quil_status_t st;
} update_check_t;

static quil_status_t update_check_fn(quil_txn_t *txn, void *ctx)
{
    /* row is the new version and existing the one it replaces. The callback returns QUIL_OK
       whatever the check says, so the transaction commits and the digest comparison in
       expect_update_check covers a real commit. */
    update_check_t *u = (update_check_t *)ctx;
    u->st = item_update_unique_check(txn, &u->row, &u->existing);
    return QUIL_OK;
}

/* The unique checks of an update replacing existing by row, inside a write
   transaction that then commits: their status and reports, and nothing
   written. */
static void expect_update_check(update_check_t *u, quil_status_t want, uint32_t want_reports)
{
    uint64_t before = digest();
    partial_reports = 0U;
    db.derived_rebuild_pending_index[QUIL_IDX_ITEM_UX_ITEM_CODE] = 0U;
    CHECK(quil_transaction_write(&db, update_check_fn, u) == QUIL_OK);
    /* The flag must be set exactly when a report is wanted: a duplicate or a clean pass that
       queued a rebuild would fail here as well. */
    if (u->st != want || partial_reports != want_reports || (want_reports != 0U) != (db.derived_rebuild_pending_index[QUIL_IDX_ITEM_UX_ITEM_CODE] != 0U))
    {
        printf("update check of row %u: status %d, want %d; %u reports\n", u->row.id, (int)u->st, (int)want, partial_reports);
        failures++;
    }
    CHECK(digest() == before);
}

static void check_malformed(void)
{
    injected_t in;
    quil_item_row_t probe;
    uint32_t with_grade = 0U;
    uint32_t i;
    uint64_t before;
    quil_txn_t outside = outside_handle();
    open_database();
    rng_state = UINT64_C(0x2545F4914F6CDD1D);
    item_count = 0U;
    item_counter = 0U;
    insert_items(NULL, 40U);
    /* Counts the rows whose grade is not NULL. In the grade index these come before the NULLs, so
       the count is the number of good entries an ascending scan passes before an entry placed
       between the two groups. */
    for (i = 0U; i < item_count; ++i)
    {
        with_grade += quil_item_is_null_grade(&items[i]) ? 0U : 1U;
    }

    /* A unique entry whose value is one byte short of the primary key. Its
       key sorts after every stored code. */
    memset(&in, 0, sizeof(in));
    in.slot = QUIL_IDX_ITEM_UX_ITEM_CODE;
    memcpy(in.key, "qqqqqq", 6U);
    in.klen = 6U;
    /* The value bytes are the zeros of the memset; the three bytes of length are what make the
       entry malformed, as the primary key takes four. */
    in.vlen = 3U;
    CHECK(quil_transaction_write(&db, inject_fn, &in) == QUIL_OK);
    memset(&probe, 0, sizeof(probe));
    memcpy(probe.code, "qqqqqq", 6U);
    expect_damaged_read(QUIL_IDX_ITEM_UX_ITEM_CODE, false, &probe, 0U);
    /* Ascending, the bad entry comes last, after all item_count good ones. Descending it is met at
       once, so no entry is handed out before the error. */
    expect_damaged_read(QUIL_IDX_ITEM_UX_ITEM_CODE, false, NULL, item_count);
    expect_damaged_read(QUIL_IDX_ITEM_UX_ITEM_CODE, true, NULL, 0U);

    /* The insert's unique check meets it: nothing is written. */
    before = digest();
    /* A price that no stored row has, so the pair (price, big) is free and the damaged code entry
       is the one thing the insert can trip over. */
    probe.price = 12345.5;
    partial_reports = 0U;
    db.derived_rebuild_pending_index[QUIL_IDX_ITEM_UX_ITEM_CODE] = 0U;
    CHECK(quil_item_insert(&outside, &probe) == QUIL_ERR_CORRUPT_NEEDS_REPAIR);
    CHECK(partial_reports == 1U && db.derived_rebuild_pending_index[QUIL_IDX_ITEM_UX_ITEM_CODE] != 0U);
    CHECK(digest() == before);

    /* The update form of the unique check meets it too. */
    {
        update_check_t u;
        /* Both versions start as the same stored row, and each case below changes one code. That
           way the difference between row and existing decides whether the check looks anything up. */
        u.row = items[0];
        u.existing = items[0];
        memcpy(u.row.code, "qqqqqq", 6U);
        expect_update_check(&u, QUIL_ERR_CORRUPT_NEEDS_REPAIR, 1U);
        /* An unchanged key is not looked up; another row's key is taken; a
           stale entry of the row's own key is no conflict. */
        u.row = items[0];
        expect_update_check(&u, QUIL_OK, 0U);
        memcpy(u.row.code, items[1].code, 6U);
        expect_update_check(&u, QUIL_ERR_DUPLICATE, 0U);
        u.row = items[0];
        /* existing now claims another code than row, so the code counts as changed and is looked
           up. The entry found belongs to the row's own primary key and must not be taken for a
           conflict. */
        memcpy(u.existing.code, "xxxxxx", 6U);
        expect_update_check(&u, QUIL_OK, 0U);
    }

    /* A non-unique entry one byte short: grade 20000, after every stored
       grade and before the NULLs. */
    memset(&in, 0, sizeof(in));
    in.slot = QUIL_IDX_ITEM_IX_ITEM_GRADE;
    probe.grade = 20000;
    /* A full key here has seven bytes: a NULL marker, two bytes of encoded grade and four of
       primary key. The marker stays 0 from the memset, which means not NULL. The three bytes that
       follow the grade and a length of 6 leave the primary key one byte short. */
    quil_key_enc_i16_(in.key + 1, &probe.grade, 1U);
    in.key[3] = 0U;
    in.key[4] = 0U;
    in.key[5] = 9U;
    in.klen = 6U;
    CHECK(quil_transaction_write(&db, inject_fn, &in) == QUIL_OK);
    expect_damaged_read(QUIL_IDX_ITEM_IX_ITEM_GRADE, false, &probe, 0U);
    /* The entry splits the index into graded rows and NULLs. With 38 rows of which 30 have a
       grade, the ascending scan hands out 30 entries before it stops, and the descending one the 8
       NULLs. */
    expect_damaged_read(QUIL_IDX_ITEM_IX_ITEM_GRADE, false, NULL, with_grade);
    expect_damaged_read(QUIL_IDX_ITEM_IX_ITEM_GRADE, true, NULL, item_count - with_grade);
    CHECK(reports == 0U);
}

/* ---- Constraints ---------------------------------------------------------- */

static void expect_insert(const char *what, quil_status_t got, quil_status_t want, uint64_t before)
{
    /* before is looked at just for calls that must be refused, so callers pass 0 when they expect
       success. */
    if (got != want)
    {
        printf("%s: status %d, want %d\n", what, (int)got, (int)want);
        failures++;
    }
    if (want != QUIL_OK && digest() != before)
    {
        printf("%s: refused, yet a tree or counter changed\n", what);
        failures++;
    }
}

static quil_parent_row_t parent_row(uint16_t id, const char *name, int32_t score)
{
    quil_parent_row_t r;
    /* Zeroing first matters for name as well: the bytes after a short name are all 0, so two rows
       built with the same name are equal over the whole column. */
    memset(&r, 0, sizeof(r));
    r.id = id;
    strncpy(r.name, name, sizeof(r.name));
    r.score = score;
    /* Weight and note start as NULL; a test that wants one must clear the NULL flag as well as set
       the value. */
    quil_parent_set_null_weight(&r);
    quil_parent_set_null_note(&r);
    return r;
}

/* Parent ids are uint16, so a negative int32 can stand for NULL without taking away a valid id. */
#define NO_PARENT (-1)

static quil_child_row_t child_row(int32_t id, int32_t parent_id, const char *tag)
{
    quil_child_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    if (parent_id == NO_PARENT)
    {
        quil_child_set_null_parent_id(&r);
        r.parent_id = 77U; /* no such parent: a NULL is not looked up */
    }
    else
    {
        r.parent_id = (uint16_t)parent_id;
    }
    strncpy(r.tag, tag, sizeof(r.tag));
    quil_child_set_null_level(&r);
    return r;
}

typedef struct
{
    const quil_parent_row_t *parent;
    const quil_child_row_t *child;
    quil_status_t result; /* what the callback returns when both went in */
    quil_status_t parent_st;
    quil_status_t child_st;
} family_t;

static quil_status_t family_fn(quil_txn_t *txn, void *ctx)
{
    family_t *f = (family_t *)ctx;
    /* Parent first, so that the foreign-key check of the child can find it in the same
       transaction. Both statuses are recorded, and the return value is the caller's choice:
       anything but QUIL_OK rolls back two inserts that succeeded. */
    f->parent_st = quil_parent_insert(txn, f->parent);
    f->child_st = quil_child_insert(txn, f->child);
    return f->result;
}

static quil_status_t parent_get_fn(quil_txn_t *txn, void *ctx)
{
    /* r is both question and answer: its id is read as the key, then the whole row is overwritten. */
    quil_parent_row_t *r = (quil_parent_row_t *)ctx;
    return quil_parent_get(txn, r->id, r);
}

static void check_constraints(void)
{
    /* Each entry moves one column to an edge and keeps the others inside: i allows 1 to 10, f and
       d allow -1.5 to 2.5. The "just" values are the nearest neighbours of the bounds: floats near
       1.5 are about 1.2e-7 apart and near 2.5 about 2.4e-7, doubles about 2.2e-16 and 4.4e-16. A
       bound compared in the wrong precision would let one of them through. */
    static const struct
    {
        const char *what;
        int32_t i;
        bool i_null;
        float f;
        double d;
        bool d_null;
        quil_status_t want;
    } ranges[] = {
        {"int32 at its minimum", 1, false, 0.0f, 0.0, false, QUIL_OK},
        {"int32 at its maximum", 10, false, 0.0f, 0.0, false, QUIL_OK},
        {"int32 below", 0, false, 0.0f, 0.0, false, QUIL_ERR_CONSTRAINT},
        {"int32 above", 11, false, 0.0f, 0.0, false, QUIL_ERR_CONSTRAINT},
        {"int32 NULL holding an outside value", 11, true, 0.0f, 0.0, false, QUIL_OK},
        {"int32 NULL holding 0", 0, true, 0.0f, 0.0, false, QUIL_OK},
        {"float at its minimum", 5, false, -1.5f, 0.0, false, QUIL_OK},
        {"float at its maximum", 5, false, 2.5f, 0.0, false, QUIL_OK},
        {"float just below", 5, false, -1.50000012f, 0.0, false, QUIL_ERR_CONSTRAINT},
        {"float just above", 5, false, 2.50000024f, 0.0, false, QUIL_ERR_CONSTRAINT},
        {"double at its minimum", 5, false, 0.0f, -1.5, false, QUIL_OK},
        {"double at its maximum", 5, false, 0.0f, 2.5, false, QUIL_OK},
        {"double just below", 5, false, 0.0f, -1.5000000000000002, false, QUIL_ERR_CONSTRAINT},
        {"double just above", 5, false, 0.0f, 2.5000000000000004, false, QUIL_ERR_CONSTRAINT},
        {"double NULL holding an outside value", 5, false, 0.0f, 100.0, true, QUIL_OK},
    };
    quil_txn_t outside = outside_handle();
    quil_parent_row_t p;
    quil_child_row_t c;
    family_t f;
    uint64_t before;
    size_t k;
    open_database();

    for (k = 0U; k < sizeof(ranges) / sizeof(ranges[0]); ++k)
    {
        quil_ranged_row_t r;
        /* id stays 0, so each accepted row takes the next automatic key. Nine of the cases are
           accepted, which keeps the keys far inside the column's own limit of 100. */
        memset(&r, 0, sizeof(r));
        r.i = ranges[k].i;
        r.f = ranges[k].f;
        r.d = ranges[k].d;
        if (ranges[k].i_null)
        {
            quil_ranged_set_null_i(&r);
        }
        if (ranges[k].d_null)
        {
            quil_ranged_set_null_d(&r);
        }
        before = digest();
        expect_insert(ranges[k].what, quil_ranged_insert(&outside, &r), ranges[k].want, before);
    }

    before = digest();
    c = child_row(1, 5, "aa");
    expect_insert("child of a missing parent", quil_child_insert(&outside, &c), QUIL_ERR_CONSTRAINT, before);
    p = parent_row(5, "p5", 0);
    expect_insert("parent 5", quil_parent_insert(&outside, &p), QUIL_OK, 0U);
    expect_insert("child of parent 5", quil_child_insert(&outside, &c), QUIL_OK, 0U);
    c = child_row(2, NO_PARENT, "aa");
    expect_insert("child with a NULL parent", quil_child_insert(&outside, &c), QUIL_OK, 0U);
    /* One digest serves the five refusals that follow: each must leave the database as it was, so
       the same value stays valid until the next accepted row. */
    before = digest();
    c = child_row(3, NO_PARENT, "aa");
    expect_insert("a second NULL parent with the same tag", quil_child_insert(&outside, &c), QUIL_ERR_DUPLICATE, before);
    c = child_row(4, 5, "aa");
    expect_insert("a taken (parent, tag)", quil_child_insert(&outside, &c), QUIL_ERR_DUPLICATE, before);
    c = child_row(1, 5, "bb");
    expect_insert("a taken child key", quil_child_insert(&outside, &c), QUIL_ERR_DUPLICATE, before);
    p = parent_row(6, "p5", 0);
    expect_insert("a taken parent name", quil_parent_insert(&outside, &p), QUIL_ERR_DUPLICATE, before);
    p = parent_row(6, "p6", 1001);
    expect_insert("a score above its range", quil_parent_insert(&outside, &p), QUIL_ERR_CONSTRAINT, before);
    /* The score of 5000 is outside the range, but the NULL flag set on the next line means the
       range is not applied to it. */
    p = parent_row(6, "p6", 5000);
    quil_parent_set_null_score(&p);
    expect_insert("a NULL score", quil_parent_insert(&outside, &p), QUIL_OK, 0U);

    /* A parent inserted earlier in the same transaction satisfies the
       check; one whose transaction rolled back does not. */
    p = parent_row(9, "p9", 1);
    c = child_row(10, 9, "cc");
    f.parent = &p;
    f.child = &c;
    f.result = QUIL_OK;
    CHECK(quil_transaction_write(&db, family_fn, &f) == QUIL_OK);
    CHECK(f.parent_st == QUIL_OK && f.child_st == QUIL_OK);
    /* f still points at p and c, so the new rows are picked up without setting the pointers again. */
    p = parent_row(11, "p11", 1);
    c = child_row(12, 11, "dd");
    f.result = QUIL_ERR_PARAM;
    CHECK(quil_transaction_write(&db, family_fn, &f) == QUIL_ERR_PARAM);
    CHECK(f.parent_st == QUIL_OK && f.child_st == QUIL_OK);
    before = digest();
    expect_insert("child of a rolled-back parent", quil_child_insert(&outside, &c), QUIL_ERR_CONSTRAINT, before);

    /* A packed row comes back whole; the automatic key follows the largest
       explicit one. */
    p = parent_row(0, "p21", -1000);
    /* The last committed explicit key is 9. Parent 11 went away with its transaction and took the
       counter back with it, so this row gets key 10, not 12. */
    quil_parent_clear_null_note(&p);
    p.note_len = 24U;
    memset(p.note, 0x5A, sizeof(p.note));
    p.weight = 0.75f;
    quil_parent_clear_null_weight(&p);
    expect_insert("a parent with an automatic key", quil_parent_insert(&outside, &p), QUIL_OK, 0U);
    {
        quil_parent_row_t back;
        memset(&back, 0, sizeof(back));
        back.id = 10U;
        CHECK(quil_transaction_read(&db, parent_get_fn, &back) == QUIL_OK);
        CHECK(back.note_len == 24U && back.note[23] == 0x5A && back.weight == 0.75f && back.score == -1000);
        /* Four bytes, so the NUL after "p21" is compared too. */
        CHECK(memcmp(back.name, "p21", 4U) == 0);
    }

    /* A note longer than its varbinary(24) is refused by the insert, the
       upsert and the update alike, with the status a mutation query gives
       it, before anything is written; a NULL note passes whatever its
       length says. */
    p = parent_row(31, "p31", 1);
    quil_parent_clear_null_note(&p);
    memset(p.note, 0x33, sizeof(p.note));
    p.note_len = 25U;
    before = digest();
    expect_insert("a note one byte too long", quil_parent_insert(&outside, &p), QUIL_ERR_CONSTRAINT,
                  before);
    expect_insert("an upsert of it", quil_parent_upsert(&outside, &p), QUIL_ERR_CONSTRAINT, before);
    /* One byte less is accepted, which pins the limit at 24 from both sides. The stored row is
       also what the two updates below need: without it they would have no row to change. */
    p.note_len = 24U;
    expect_insert("a note that fills its column", quil_parent_insert(&outside, &p), QUIL_OK, 0U);
    /* The largest length the field can hold. Together with the 25 above it tries the check just
       past the limit and at the far end of the type. */
    p.note_len = UINT64_MAX;
    before = digest();
    expect_insert("an update to a longer note", quil_parent_update(&outside, &p), QUIL_ERR_CONSTRAINT,
                  before);
    quil_parent_set_null_note(&p);
    expect_insert("a NULL note of any length", quil_parent_update(&outside, &p), QUIL_OK, 0U);
    CHECK(reports == 0U && partial_reports == 0U);
}

/* ---- Automatic numbering -------------------------------------------------- */

#define TABLE_STORED(T, KT)                                                      \
    static quil_status_t T##_get_fn(quil_txn_t *txn, void *ctx)                  \
    {                                                                            \
        quil_##T##_row_t r;                                                      \
        return quil_##T##_get(txn, *(const KT *)ctx, &r);                        \
    }                                                                            \
    static quil_status_t T##_stored(KT id)                                       \
    {                                                                            \
        return quil_transaction_read(&db, T##_get_fn, &id);                      \
    }

/* A row with nothing but its key set. Key 0 in a table with an unsigned key asks for the next
   number, so T##_put(txn, 0U) stands for an automatic insert in the checks below. */
#define TABLE_PUT(T, KT)                                                         \
    static quil_status_t T##_put(quil_txn_t *txn, KT id)                         \
    {                                                                            \
        quil_##T##_row_t r;                                                      \
        memset(&r, 0, sizeof(r));                                                \
        r.id = id;                                                               \
        return quil_##T##_insert(txn, &r);                                       \
    }

/* For a table T this makes T##_stored, which reads one key in a read transaction of its own and so
   sees committed rows, and T##_put. The table ranged gets the first alone, because an all-zero row
   would break the lower bound of its column i. */
TABLE_STORED(tiny, uint8_t)
TABLE_PUT(tiny, uint8_t)
TABLE_STORED(n16, uint16_t)
TABLE_PUT(n16, uint16_t)
TABLE_STORED(n32, uint32_t)
TABLE_PUT(n32, uint32_t)
TABLE_STORED(n64, uint64_t)
TABLE_PUT(n64, uint64_t)
TABLE_STORED(s32, int32_t)
TABLE_PUT(s32, int32_t)
TABLE_STORED(ranged, uint16_t)

/* A row of ranged inside every column's bounds. */
static quil_status_t ranged_put(quil_txn_t *txn, uint16_t id)
{
    quil_ranged_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    /* i must lie between 1 and 10, so the zero left by the memset would be refused. The zeros in f
       and d are within their bounds. */
    r.i = 5;
    return quil_ranged_insert(txn, &r);
}

/* The first automatic key is 1; an explicit 7 moves the counter, so the
   next automatic key is 8. */
#define FIRST_KEYS(T)                                                            \
    do                                                                           \
    {                                                                            \
        CHECK(T##_put(&outside, 0U) == QUIL_OK);                                 \
        CHECK(T##_stored(1U) == QUIL_OK);                                        \
        CHECK(T##_put(&outside, 7U) == QUIL_OK);                                 \
        CHECK(T##_put(&outside, 0U) == QUIL_OK);                                 \
        CHECK(T##_stored(8U) == QUIL_OK);                                        \
        CHECK(T##_stored(2U) == QUIL_ERR_NOT_FOUND);                             \
    } while (0)

typedef struct
{
    uint64_t counter;
    quil_status_t result;
} numbering_txn_t;

static quil_status_t n16_batch_fn(quil_txn_t *txn, void *ctx)
{
    numbering_txn_t *t = (numbering_txn_t *)ctx;
    /* The explicit 50 moves the counter, so the key 0 on the next line becomes 51 within the same
       transaction. The result decides whether both rows and the counter stay. */
    CHECK(n16_put(txn, 50U) == QUIL_OK);
    CHECK(n16_put(txn, 0U) == QUIL_OK);
    CHECK(n16_stored(51U) == QUIL_ERR_NOT_FOUND); /* not committed yet */
    return t->result;
}

static quil_status_t set_n64_counter_fn(quil_txn_t *txn, void *ctx)
{
    /* Writes the counter directly, as the end of a 64-bit key range cannot be reached by
       inserting. */
    txn->db->superblock.table_next_id[QUIL_TABLE_N64_ID] = *(const uint64_t *)ctx;
    return QUIL_OK;
}

static void check_numbering(void)
{
    quil_txn_t outside = outside_handle();
    numbering_txn_t batch;
    uint64_t before;
    uint64_t near_end = UINT64_MAX - 1U;
    uint32_t k;
    open_database();
    /* The macro uses the local named outside. It leaves each of the four tables with keys 1, 7 and
       8 and its counter at 8; the loops and expected keys below start from there. */
    FIRST_KEYS(tiny);
    FIRST_KEYS(n16);
    FIRST_KEYS(n32);
    FIRST_KEYS(n64);

    /* uint8 keys run out at 255: the next automatic key is refused and
       nothing is written; explicit keys still go in. */
    for (k = 9U; k <= 255U; ++k)
    {
        /* From 9 to 255 these are 247 automatic keys, which bring the counter to the largest
           uint8. */
        CHECK(tiny_put(&outside, 0U) == QUIL_OK);
    }
    CHECK(tiny_stored(255U) == QUIL_OK);
    before = digest();
    CHECK(tiny_put(&outside, 0U) == QUIL_ERR_FULL);
    CHECK(digest() == before);
    /* A counter that wrapped would have stored the refused row under key 0. */
    CHECK(tiny_stored(0U) == QUIL_ERR_NOT_FOUND);
    /* Key 2 was skipped when the explicit 7 moved the counter, so it is still free although
       numbering has run out. */
    CHECK(tiny_put(&outside, 2U) == QUIL_OK);

    /* The same at the end of uint64. */
    CHECK(quil_transaction_write(&db, set_n64_counter_fn, &near_end) == QUIL_OK);
    /* The counter was set one below the maximum, so this insert takes UINT64_MAX itself, the last
       key there is. */
    CHECK(n64_put(&outside, 0U) == QUIL_OK);
    CHECK(n64_stored(UINT64_MAX) == QUIL_OK);
    before = digest();
    CHECK(n64_put(&outside, 0U) == QUIL_ERR_FULL);
    CHECK(digest() == before);
    CHECK(n64_put(&outside, 5U) == QUIL_OK);

    /* A rollback takes back the keys its transaction numbered and the
       explicit key that moved the counter. */
    batch.result = QUIL_ERR_PARAM;
    CHECK(quil_transaction_write(&db, n16_batch_fn, &batch) == QUIL_ERR_PARAM);
    CHECK(n16_stored(50U) == QUIL_ERR_NOT_FOUND);
    /* After the rollback the counter is back at 8, so the next key is 9. Had the explicit 50 or
       the automatic 51 left a trace, it would be 52. */
    CHECK(n16_put(&outside, 0U) == QUIL_OK);
    CHECK(n16_stored(9U) == QUIL_OK);
    /* The same batch again, now committed. Its keys 50 and 51 are free because the first run was
       rolled back. */
    batch.result = QUIL_OK;
    CHECK(quil_transaction_write(&db, n16_batch_fn, &batch) == QUIL_OK);
    CHECK(n16_stored(51U) == QUIL_OK);

    /* RANGE(1, 100) on the key holds for the numbered key: 100 automatic
       keys go in, the 101st is refused. */
    for (k = 1U; k <= 100U; ++k)
    {
        CHECK(ranged_put(&outside, 0U) == QUIL_OK);
    }
    CHECK(ranged_stored(100U) == QUIL_OK);
    before = digest();
    /* The number 101 fits the uint16 key, so the answer is the constraint and not QUIL_ERR_FULL as
       for the tables that ran out. */
    CHECK(ranged_put(&outside, 0U) == QUIL_ERR_CONSTRAINT);
    CHECK(digest() == before);
    /* Key 100 is within the range but taken, which gives the other status. */
    CHECK(ranged_put(&outside, 100U) == QUIL_ERR_DUPLICATE);

    /* A signed key is never numbered: 0 is a key like any other. */
    CHECK(s32_put(&outside, 0) == QUIL_OK);
    CHECK(s32_stored(0) == QUIL_OK);
    /* A duplicate here proves that 0 was stored as key 0; with numbering, a second 0 would have
       been given a new key. */
    CHECK(s32_put(&outside, 0) == QUIL_ERR_DUPLICATE);
    CHECK(s32_put(&outside, -5) == QUIL_OK);
    CHECK(reports == 0U && partial_reports == 0U);
}

/* ---- Which transaction a call joins --------------------------------------- */

static quil_status_t read_then_insert_fn(quil_txn_t *txn, void *ctx)
{
    *(quil_status_t *)ctx = n32_put(txn, 600U);
    /* The insert's status goes back through ctx, so the read transaction can end normally while
       the insert inside it is refused. */
    return QUIL_OK;
}

typedef struct
{
    quil_status_t result;
    quil_status_t inner;
    quil_status_t seen;
} joined_t;

static quil_status_t write_then_insert_fn(quil_txn_t *txn, void *ctx)
{
    joined_t *j = (joined_t *)ctx;
    quil_n32_row_t r;
    /* The insert and the get use the same handle, so seen tells whether the transaction reads its
       own uncommitted row. What becomes of that row is decided by the result returned. */
    j->inner = n32_put(txn, 601U);
    j->seen = quil_n32_get(txn, 601U, &r);
    return j->result;
}

#ifndef QUIL_TEST_LOCK_NONE
/* The two flags order the threads: writer_open says that the first write transaction is running,
   second_calling that the other thread is about to insert. They are not cleared again, so this
   exchange works once per process. */
static int writer_open;
static int second_calling;
/* Needs no atomic access: the second thread writes it before it ends, and the main thread reads it
   after pthread_join. */
static quil_status_t second_status;

/* Gives the other thread time to run. */
static void pause_a_little(void)
{
    uint32_t k;
    for (k = 0U; k < 2000U; ++k)
    {
        sched_yield();
    }
}

static quil_status_t first_writer_fn(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    /* Set from inside the callback, so the second thread cannot start its insert before this
       transaction is open. */
    __atomic_store_n(&writer_open, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&second_calling, __ATOMIC_SEQ_CST) == 0)
    {
        sched_yield();
    }
    /* The second thread is inside its insert by now, or about to be. */
    pause_a_little();
    /* Still inserts after the pause. Had the second thread's insert got in between instead of
       waiting, this row and that one would have been written by two writers at once. */
    return n32_put(txn, 700U);
}

static void *second_thread(void *arg)
{
    quil_txn_t outside = outside_handle();
    (void)arg;
    while (__atomic_load_n(&writer_open, __ATOMIC_SEQ_CST) == 0)
    {
        sched_yield();
    }
    /* Must come before the insert. The insert waits for the first transaction to end, and that
       transaction waits for this flag, so setting it afterwards would leave both threads waiting
       for good. */
    __atomic_store_n(&second_calling, 1, __ATOMIC_SEQ_CST);
    second_status = n32_put(&outside, 701U);
    return NULL;
}
#endif

static void check_dispatch(void)
{
    quil_status_t st = QUIL_OK;
    joined_t j;
    uint64_t before;
    open_database();
    /* A read transaction's handle writes nothing. */
    before = digest();
    CHECK(quil_transaction_read(&db, read_then_insert_fn, &st) == QUIL_OK);
    CHECK(st == QUIL_ERR_PARAM);
    CHECK(digest() == before);
    /* Inside a write transaction the insert joins it: seen inside, gone
       with its rollback, kept by its commit. */
    j.result = QUIL_ERR_BUSY;
    /* The callback picks QUIL_ERR_BUSY, and the transaction function must hand back just that
       status after rolling back. The digest below also shows that the counter moved by key 601 was
       restored. */
    CHECK(quil_transaction_write(&db, write_then_insert_fn, &j) == QUIL_ERR_BUSY);
    CHECK(j.inner == QUIL_OK && j.seen == QUIL_OK);
    CHECK(n32_stored(601U) == QUIL_ERR_NOT_FOUND);
    CHECK(digest() == before);
    j.result = QUIL_OK;
    CHECK(quil_transaction_write(&db, write_then_insert_fn, &j) == QUIL_OK);
    CHECK(n32_stored(601U) == QUIL_OK);
#ifndef QUIL_TEST_LOCK_NONE
    {
        /* Another thread's insert waits for the open write transaction and
           commits its own row after it. */
        pthread_t second;
        /* The thread is started before the transaction is open; it spins on writer_open until
           first_writer_fn has set it. */
        CHECK(pthread_create(&second, NULL, second_thread, NULL) == 0);
        CHECK(quil_transaction_write(&db, first_writer_fn, NULL) == QUIL_OK);
        CHECK(pthread_join(second, NULL) == 0);
        CHECK(second_status == QUIL_OK);
        CHECK(n32_stored(700U) == QUIL_OK);
        CHECK(n32_stored(701U) == QUIL_OK);
    }
#endif
}

/* ---- Update, delete and upsert -------------------------------------------- */

enum
{
    /* The values index kChangeNames and are drawn with below(4U), so the order of names must match
       and a new kind of change needs both places adjusted. */
    CH_INSERT,
    CH_UPDATE,
    CH_DELETE,
    CH_UPSERT
};

static const char *const kChangeNames[] = {"insert", "update", "delete", "upsert"};

/* The position of a key in the model or -1. Positions hold until the next delete, which moves the
   last row. */
static int item_at(uint32_t id)
{
    uint32_t i;
    for (i = 0U; i < item_count; ++i)
    {
        if (items[i].id == id)
        {
            return (int)i;
        }
    }
    return -1;
}

/* Whether a row other than the one of r's key holds one of r's unique keys. */
static bool item_unique_taken(const quil_item_row_t *r)
{
    uint32_t i;
    for (i = 0U; i < item_count; ++i)
    {
        const quil_item_row_t *o = &items[i];
        /* The row's own entry is left out, since an update or upsert may keep its unique keys.
           This is the difference from item_expected, where a match on the key is itself a
           duplicate. */
        if (o->id != r->id && (memcmp(o->code, r->code, sizeof(o->code)) == 0 || (o->price == r->price && same_big(o, r))))
        {
            return true;
        }
    }
    return false;
}

/* What a change must answer, from the rows stored; the key of an insert
   comes back in *key. */
static quil_status_t item_change_expected(int op, const quil_item_row_t *r, uint32_t *key)
{
    *key = r->id;
    switch (op)
    {
    case CH_INSERT:
        return item_expected(r, key);
    case CH_UPDATE:
        /* A missing key is answered before the unique keys are looked at, so an update of an
           absent row onto a taken code gives QUIL_ERR_NOT_FOUND. */
        return item_at(r->id) < 0 ? QUIL_ERR_NOT_FOUND : (item_unique_taken(r) ? QUIL_ERR_DUPLICATE : QUIL_OK);
    case CH_DELETE:
        return item_at(r->id) < 0 ? QUIL_ERR_NOT_FOUND : QUIL_OK;
    default:
        /* An upsert has no missing or taken primary key to report and is not numbered: a row with
           id 0 is stored as key 0, which is why *key stays r->id. */
        return item_unique_taken(r) ? QUIL_ERR_DUPLICATE : QUIL_OK;
    }
}

static void item_change_stored(int op, const quil_item_row_t *r, uint32_t key)
{
    int at = item_at(key);
    if (op == CH_DELETE)
    {
        /* The last row fills the gap. With five rows and position 1 deleted, the row at position 4
           moves to 1 and four remain. The checks sort positions of their own, so the order of the
           model does not matter. */
        items[at] = items[--item_count];
        return;
    }
    /* A replaced row keeps its position, and the whole new row overwrites it, as update and upsert
       do not merge columns. */
    if (at >= 0)
    {
        items[at] = *r;
        if (key > item_counter)
        {
            item_counter = key;
        }
        return;
    }
    item_stored(r, key);
}

static quil_status_t item_change(quil_txn_t *txn, int op, const quil_item_row_t *r)
{
    switch (op)
    {
    case CH_INSERT:
        return quil_item_insert(txn, r);
    case CH_UPDATE:
        return quil_item_update(txn, r);
    case CH_DELETE:
        return quil_item_delete(txn, r->id);
    default:
        return quil_item_upsert(txn, r);
    }
}

/* A random change: mostly of a stored key, its unique keys now and then
   another row's, its own or new; upserts of key 0 keep key 0. */
static int random_item_change(quil_item_row_t *r)
{
    int op = (int)below(4U);
    random_item(r);
    if (op == CH_INSERT)
    {
        /* An insert keeps the row as random_item made it, with id 0 in about a quarter of the
           cases, so automatic numbering takes part in the mix. */
        return op;
    }
    /* Four times in five the change aims at a stored row. A key drawn from 1 to 3000 would mostly
       miss, and updates and deletes would then do little but answer not found. */
    if (item_count > 0U && below(5U) != 0U)
    {
        const quil_item_row_t *own = &items[below(item_count)];
        uint32_t pick = below(6U);
        r->id = own->id;
        if (pick == 0U)
        {
            memcpy(r->code, own->code, sizeof(r->code));
        }
        else if (pick == 1U)
        {
            *r = *own;
            /* The row stays as stored except for qty, which moves to the next of its five values,
               4 going back to 0. Of the five indexes just the one on (qty, ratio) has an entry to
               change. */
            r->qty = (r->qty + 1U) % 5U;
        }
    }
    else if (op != CH_UPSERT || below(8U) != 0U)
    {
        /* Updates and deletes get a key from 1 up here. One upsert in eight skips this and keeps
           the id of random_item, which is how upserts of key 0 come about. */
        r->id = 1U + below(3000U);
    }
    if (item_count > 1U && below(6U) == 0U)
    {
        const quil_item_row_t *other = &items[below(item_count)];
        if (below(2U) == 0U)
        {
            memcpy(r->code, other->code, sizeof(r->code));
        }
        else
        {
            r->price = other->price;
            r->big = other->big;
            /* The NULL flag of big has to come with its value, or the pair would not equal the
               other row's. The flags of the other columns are in the same bytes and change with
               it, which does no harm in a random row. */
            memcpy(r->_null_bits, other->_null_bits, sizeof(r->_null_bits));
        }
    }
    return op;
}

typedef struct
{
    uint32_t count;
    uint32_t refused;
} changes_t;

/* n random changes, each checked against the model; inside txn when it is
   given, else each in a transaction of its own. */
static void change_items(quil_txn_t *txn, uint32_t n, changes_t *tally)
{
    quil_txn_t outside = outside_handle();
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        quil_item_row_t r;
        uint32_t key;
        int op = random_item_change(&r);
        quil_status_t want;
        quil_status_t got;
        /* With the model full, a change that could add a row becomes a delete. This happens before
           the expected answer is worked out, so want belongs to the operation that is run. */
        if (op != CH_DELETE && item_count >= ITEM_MAX)
        {
            op = CH_DELETE;
        }
        want = item_change_expected(op, &r, &key);
        got = item_change(txn != NULL ? txn : &outside, op, &r);
        if (got != want)
        {
            printf("item %s %u: status %d, want %d\n", kChangeNames[op], key, (int)got, (int)want);
            failures++;
        }
        if (got == QUIL_OK)
        {
            item_change_stored(op, &r, key);
        }
        else
        {
            ++tally->refused;
            /* An insert numbered and then refused inside the caller's transaction uses up its
               number, as in insert_items. Outside one, the insert's own rollback gives it back. */
            if (op == CH_INSERT && txn != NULL && r.id == 0U)
            {
                item_counter = key;
            }
        }
        ++tally->count;
    }
}

typedef struct
{
    uint32_t n;
    changes_t *tally;
} change_batch_t;

static quil_status_t change_items_fn(quil_txn_t *txn, void *ctx)
{
    change_batch_t *b = (change_batch_t *)ctx;
    /* Refused changes do not end the batch: the callback returns QUIL_OK, so the accepted ones
       commit together. */
    change_items(txn, b->n, b->tally);
    return QUIL_OK;
}

/* The numbering counter of item as committed. */
static quil_status_t item_counter_fn(quil_txn_t *txn, void *ctx)
{
    *(uint64_t *)ctx = txn->sb->table_next_id[QUIL_TABLE_ITEM_ID];
    return QUIL_OK;
}

static void check_item_changes(void)
{
    changes_t tally = {0U, 0U};
    change_batch_t batch = {40U, &tally};
    uint32_t round;
    uint64_t counter = 0U;
    open_database();
    rng_state = UINT64_C(0x51ED2701F00D);
    item_count = 0U;
    item_counter = 0U;
    insert_items(NULL, 120U);
    /* Twelve rounds of 25 single changes and a batch of 40 make 780 changes. Rows, all five
       indexes and the table are compared after each round, and rounds 3, 7 and 11 end with a boot,
       so later changes work on trees read back from flash. */
    for (round = 0U; round < 12U; ++round)
    {
        change_items(NULL, 25U, &tally);
        CHECK(quil_transaction_write(&db, change_items_fn, &batch) == QUIL_OK);
        CHECK(quil_transaction_read(&db, check_item_indexes_fn, NULL) == QUIL_OK);
        CHECK(quil_transaction_read(&db, items_read_back_fn, NULL) == QUIL_OK);
        if (round % 4U == 3U)
        {
            reboot();
        }
    }
    CHECK(quil_transaction_read(&db, item_counter_fn, &counter) == QUIL_OK);
    /* The counter is compared once at the end, since a difference would last: with the model's
       counter off, the expected keys of automatic inserts would be off too. */
    CHECK(counter == item_counter);
    CHECK(reports == 0U && partial_reports == 0U);
    /* Each answer came often enough to mean something. */
    CHECK(tally.refused > 60U && tally.count - tally.refused > 300U);
}

/* ---- Changes of one row: the table of cases ------------------------------- */

/* A stored value written under key by the tree insert itself, bypassing the
   table code: a row as damage leaves it. */
typedef struct
{
    uint32_t slot;
    /* Room for the encoded primary keys used here. plant copies klen bytes into it without a
       check, so a longer key needs a larger array. The value is held by pointer and must stay
       valid until plant returns. */
    uint8_t key[8];
    uint32_t klen;
    const void *value;
    uint32_t vlen;
} planted_t;

static quil_status_t plant_fn(quil_txn_t *txn, void *ctx)
{
    const planted_t *p = (const planted_t *)ctx;
    /* The table's root is changed directly, so the planted value gets no index entries and does
       not move the numbering counter. */
    quil_block_ref_t *root = &txn->db->superblock.table_roots[p->slot];
    return quil_betree_insert_msg(txn, root, QUIL_MSG_INSERT, p->key, p->klen, p->value, p->vlen, root,
                                  quil_sb_table_replica_count_(txn->sb->schema_version, p->slot), QUIL_OWNER_TABLE(p->slot));
}

static void plant(uint32_t slot, const void *key, uint32_t klen, const void *value, uint32_t vlen)
{
    planted_t p;
    p.slot = slot;
    memcpy(p.key, key, klen);
    p.klen = klen;
    p.value = value;
    p.vlen = vlen;
    CHECK(quil_transaction_write(&db, plant_fn, &p) == QUIL_OK);
}

static void plant_item(uint32_t id, const void *value, uint32_t vlen)
{
    /* Tree keys are the encoded form of the id, so the row functions looking for this id find the
       planted value. */
    uint32_t enc = QUIL_KEY_ENC_U32(id);
    plant(QUIL_TABLE_ITEM_ID, &enc, sizeof(enc), value, vlen);
}

/* A plain valid row whose columns follow from the id: id 41 has grade 41 and qty 1. big is 7 in
   all of them, so two such rows collide on (price, big) exactly when their prices are equal. code
   must point to at least six bytes. */
static quil_item_row_t item_of(uint32_t id, const char *code, double price)
{
    quil_item_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    memcpy(r.code, code, sizeof(r.code));
    r.grade = (int16_t)id;
    r.qty = id % 5U;
    r.ratio = 0.5f;
    r.price = price;
    r.big = 7;
    r.flag = true;
    return r;
}

/* The number of item indexes queued for rebuild, 0 to 5. Flags of other tables' indexes are not
   counted. */
static uint32_t derived_flags(void)
{
    uint32_t n = 0U;
    uint32_t k;
    for (k = 0U; k < sizeof(kItemIndexes) / sizeof(kItemIndexes[0]); ++k)
    {
        n += db.derived_rebuild_pending_index[kItemIndexes[k]] != 0U ? 1U : 0U;
    }
    return n;
}

static void clear_derived_flags(void)
{
    uint32_t k;
    for (k = 0U; k < QUIL_SB_INDEX_CAPACITY; ++k)
    {
        db.derived_rebuild_pending_index[k] = 0U;
    }
    for (k = 0U; k < QUIL_SB_FK_CAPACITY; ++k)
    {
        db.derived_rebuild_pending_fk[k] = 0U;
    }
}

enum
{
    SETUP_NONE,
    SETUP_READ_FAILS,     /* every read of the item tree's root fails */
    SETUP_SHORT_ROW,      /* the stored row ends inside its key */
    SETUP_OTHER_KEY_ROW,  /* the stored row holds another key */
    SETUP_TRUNCATED_ROW   /* the stored row ends after its key, before the
                             rows it shares a leaf with */
};

/* One change with its starting state and what must come of it. The counts of reports and queued
   indexes are compared exactly, so a case also fails on a report too many. */
typedef struct
{
    const char *what;
    int op;
    int setup;
    quil_item_row_t row;
    quil_status_t want;
    uint32_t want_reports;
    uint32_t want_flags; /* item indexes queued for rebuild */
} item_case_t;

/* Rows 10 and 20 are stored; 40 is free; each case starts from them. */
static void check_item_cases(void)
{
    /* moved gives row 10 new values in all indexed columns but qty, where the NULL ratio changes
       the entry instead. other_code takes the code of row 20, and other_pair its price, which with
       big 7 on both sides is the whole unique pair. */
    quil_item_row_t moved = item_of(10U, "mmmmmm", 9.0);
    quil_item_row_t own = item_of(10U, "aaaaaa", 1.0);
    quil_item_row_t other_code = item_of(10U, "bbbbbb", 9.0);
    quil_item_row_t other_pair = item_of(10U, "mmmmmm", 2.0);
    quil_item_row_t zero = item_of(0U, "oooooo", 3.0);
    /* Row 10 is stored with qty 10 % 5 = 0, so this makes a real change while both unique keys
       stay its own. */
    own.qty = 4U;
    moved.grade = -3;
    quil_item_set_null_ratio(&moved);
    moved.flag = false;
    {
        /* The array is not static because its rows come from function calls, which C does not
           allow in a static initializer. When an upsert replaces an unreadable row, the old index
           entries cannot be worked out from it, so all five indexes are queued. If that upsert is
           refused, nothing is replaced and none is. */
        const item_case_t cases[] = {
            {"upsert of a new key", CH_UPSERT, SETUP_NONE, item_of(40U, "cccccc", 3.0), QUIL_OK, 0U, 0U},
            {"upsert of key 0", CH_UPSERT, SETUP_NONE, zero, QUIL_OK, 0U, 0U},
            {"upsert moving every index entry", CH_UPSERT, SETUP_NONE, moved, QUIL_OK, 0U, 0U},
            {"upsert keeping its own unique keys", CH_UPSERT, SETUP_NONE, own, QUIL_OK, 0U, 0U},
            {"upsert onto another row's code", CH_UPSERT, SETUP_NONE, other_code, QUIL_ERR_DUPLICATE, 0U, 0U},
            {"upsert onto another row's (price, big)", CH_UPSERT, SETUP_NONE, other_pair, QUIL_ERR_DUPLICATE, 0U, 0U},
            {"new row's upsert onto another row's code", CH_UPSERT, SETUP_NONE, item_of(40U, "bbbbbb", 3.0), QUIL_ERR_DUPLICATE, 0U, 0U},
            {"upsert over a failing read", CH_UPSERT, SETUP_READ_FAILS, moved, QUIL_ERR_IO, 0U, 0U},
            {"upsert over a short row", CH_UPSERT, SETUP_SHORT_ROW, item_of(40U, "cccccc", 3.0), QUIL_OK, 1U, 5U},
            {"upsert over another key's row", CH_UPSERT, SETUP_OTHER_KEY_ROW, item_of(40U, "cccccc", 3.0), QUIL_OK, 1U, 5U},
            {"upsert over a short row onto another row's code", CH_UPSERT, SETUP_SHORT_ROW, item_of(40U, "aaaaaa", 3.0), QUIL_ERR_DUPLICATE, 1U, 0U},
            {"update moving every index entry", CH_UPDATE, SETUP_NONE, moved, QUIL_OK, 0U, 0U},
            {"update onto another row's code", CH_UPDATE, SETUP_NONE, other_code, QUIL_ERR_DUPLICATE, 0U, 0U},
            {"update of a missing key", CH_UPDATE, SETUP_NONE, item_of(40U, "cccccc", 3.0), QUIL_ERR_NOT_FOUND, 0U, 0U},
            {"update over a failing read", CH_UPDATE, SETUP_READ_FAILS, moved, QUIL_ERR_IO, 0U, 0U},
            {"update of a short row", CH_UPDATE, SETUP_SHORT_ROW, item_of(40U, "cccccc", 3.0), QUIL_ERR_NOT_FOUND, 1U, 0U},
            {"update of another key's row", CH_UPDATE, SETUP_OTHER_KEY_ROW, item_of(40U, "cccccc", 3.0), QUIL_ERR_NOT_FOUND, 1U, 0U},
            {"upsert over a row ending after its key", CH_UPSERT, SETUP_TRUNCATED_ROW, item_of(40U, "cccccc", 3.0), QUIL_OK, 0U, 0U},
            {"update of a row ending after its key", CH_UPDATE, SETUP_TRUNCATED_ROW, item_of(40U, "cccccc", 3.0), QUIL_OK, 0U, 0U},
            {"delete of a row ending after its key", CH_DELETE, SETUP_TRUNCATED_ROW, item_of(40U, "cccccc", 3.0), QUIL_OK, 0U, 0U},
            {"delete", CH_DELETE, SETUP_NONE, own, QUIL_OK, 0U, 0U},
            {"delete of a missing key", CH_DELETE, SETUP_NONE, item_of(40U, "cccccc", 3.0), QUIL_ERR_NOT_FOUND, 0U, 0U},
            {"delete over a failing read", CH_DELETE, SETUP_READ_FAILS, own, QUIL_ERR_IO, 0U, 0U},
            {"delete of a short row", CH_DELETE, SETUP_SHORT_ROW, item_of(40U, "cccccc", 3.0), QUIL_ERR_NOT_FOUND, 1U, 0U},
            {"delete of another key's row", CH_DELETE, SETUP_OTHER_KEY_ROW, item_of(40U, "cccccc", 3.0), QUIL_ERR_NOT_FOUND, 1U, 0U},
        };
        size_t c;
        for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
        {
            const item_case_t *k = &cases[c];
            quil_txn_t outside = outside_handle();
            quil_item_row_t back;
            quil_status_t got;
            uint64_t before;
            uint32_t key;
            /* A new database and an empty model for each case, so no case depends on those before
               it. */
            open_database();
            item_count = 0U;
            item_counter = 0U;
            if (k->setup == SETUP_TRUNCATED_ROW)
            {
                /* Written first, so that a lookup passes the later rows'
                   values on its way to it. Its missing columns read as
                   zero; it has no index entries to lose. */
                quil_item_row_t cut;
                memset(&cut, 0, sizeof(cut));
                cut.id = 40U;
                /* The length reaches just to the end of id. Unlike the short row below, this one
                   still holds its key, and the cases treat it as a valid row without a report. */
                plant_item(40U, &cut, (uint32_t)(offsetof(quil_item_row_t, id) + sizeof(cut.id)));
                item_stored(&cut, 40U);
            }
            {
                quil_item_row_t a = item_of(10U, "aaaaaa", 1.0);
                quil_item_row_t b = item_of(20U, "bbbbbb", 2.0);
                CHECK(quil_item_insert(&outside, &a) == QUIL_OK);
                CHECK(quil_item_insert(&outside, &b) == QUIL_OK);
                item_stored(&a, 10U);
                item_stored(&b, 20U);
            }
            if (k->setup == SETUP_SHORT_ROW)
            {
                /* 0x28 is 40, so the two bytes agree with the key as far as they go, but the id
                   takes four. What is wrong is the length alone. */
                plant_item(40U, "\x28\x00", 2U);
            }
            else if (k->setup == SETUP_OTHER_KEY_ROW)
            {
                /* A complete, well-formed row of key 41 under key 40: here the length is right and
                   the stored key gives the damage away. */
                quil_item_row_t stray = item_of(41U, "ssssss", 5.0);
                plant_item(40U, &stray, sizeof(stray));
            }
            /* Taken after the setup, so the planted row is part of the state that a refusal must
               leave alone. The counters are cleared after it, so they cover the change itself. */
            before = digest();
            clear_derived_flags();
            reports = 0U;
            partial_reports = 0U;
            if (k->setup == SETUP_READ_FAILS)
            {
                fail_reads(&db.superblock.table_roots[QUIL_TABLE_ITEM_ID], QUIL_TABLE_ITEM_REPLICAS);
            }
            got = item_change(&outside, k->op, &k->row);
            /* The faults have to be gone before the digest below, which reads the same root. The
               simulator is thus failing during the one call under test and at no other time. */
            flash_sim_clear_faults(sim);
            if (got != k->want || reports != k->want_reports || derived_flags() != k->want_flags)
            {
                printf("%s: status %d, want %d; %u reports, %u indexes queued\n", k->what, (int)got, (int)k->want, reports, derived_flags());
                failures++;
            }
            if (got != QUIL_OK)
            {
                /* Nothing written. */
                CHECK(digest() == before);
                continue;
            }
            /* Where nothing was planted, the model must agree that the change goes through. After
               a setup the model does not know of the damaged row, so its answer is not used. */
            CHECK(item_change_expected(k->op, &k->row, &key) == QUIL_OK || k->setup != SETUP_NONE);
            if (k->setup != SETUP_NONE)
            {
                /* The damaged row had no entries: the new row's are all
                   the index holds of it. */
                clear_derived_flags();
            }
            /* The row's own id can serve as the key because the table has no inserts: no case here
               is numbered. */
            item_change_stored(k->op, &k->row, k->row.id);
            CHECK(quil_transaction_read(&db, check_item_indexes_fn, NULL) == QUIL_OK);
            CHECK(quil_transaction_read(&db, items_read_back_fn, NULL) == QUIL_OK);
            if (k->op != CH_DELETE)
            {
                CHECK(quil_item_get(&outside, k->row.id, &back) == QUIL_OK && memcmp(&back, &k->row, sizeof(back)) == 0);
            }
        }
    }
}

/* A packed row that does not unpack: update and delete refuse it as
   absent, upsert replaces it; one report each. */
static void check_packed_damage(void)
{
    static const int ops[] = {CH_UPDATE, CH_DELETE, CH_UPSERT};
    size_t o;
    for (o = 0U; o < sizeof(ops) / sizeof(ops[0]); ++o)
    {
        quil_txn_t outside = outside_handle();
        quil_parent_row_t p = parent_row(5U, "pp", 1);
        quil_parent_row_t back;
        quil_status_t got;
        uint64_t before;
        /* The parent key is a uint16, so its encoded form has two bytes. */
        uint16_t enc = QUIL_KEY_ENC_U16(5U);
        open_database();
        /* A single byte where a whole packed row should be, so unpacking must fail. */
        plant(QUIL_TABLE_PARENT_ID, &enc, sizeof(enc), "\x05", 1U);
        before = digest();
        reports = 0U;
        clear_derived_flags();
        got = ops[o] == CH_UPDATE ? quil_parent_update(&outside, &p) : (ops[o] == CH_DELETE ? quil_parent_delete(&outside, 5U) : quil_parent_upsert(&outside, &p));
        /* Upsert does not need the old row and so succeeds, the other two need it and answer not
           found. The one report is wanted in all three cases. */
        if (got != (ops[o] == CH_UPSERT ? QUIL_OK : QUIL_ERR_NOT_FOUND) || reports != 1U)
        {
            printf("packed damaged row, %s: status %d, %u reports\n", kChangeNames[ops[o]], (int)got, reports);
            failures++;
        }
        if (ops[o] != CH_UPSERT)
        {
            CHECK(digest() == before);
            continue;
        }
        /* The name under which the old row was indexed cannot be read any more, so the upsert must
           leave the index queued for rebuild. */
        CHECK(db.derived_rebuild_pending_index[QUIL_IDX_PARENT_IX_PARENT_NAME] != 0U);
        CHECK(quil_parent_get(&outside, 5U, &back) == QUIL_OK && memcmp(back.name, p.name, sizeof(p.name)) == 0);
    }
}

/* ---- Delete: the reserve -------------------------------------------------- */

typedef struct
{
    /* entry is the flag before the delete and after the flag behind it; the two must be equal on
       each way out. setup and key choose which way out is taken. */
    bool entry;
    int setup;
    uint32_t key;
    quil_status_t st;
    bool after;
} reserve_exit_t;

/* The delete inside a write transaction entered with using_reserve at
   entry; the transaction is then rolled back. */
static quil_status_t reserve_exit_fn(quil_txn_t *txn, void *ctx)
{
    reserve_exit_t *e = (reserve_exit_t *)ctx;
    if (e->setup == SETUP_READ_FAILS)
    {
        fail_reads(&txn->db->superblock.table_roots[QUIL_TABLE_ITEM_ID], QUIL_TABLE_ITEM_REPLICAS);
    }
    else if (e->setup != SETUP_NONE)
    {
        /* The table can be read but the grade index cannot, so the delete gets as far as removing
           index entries before it fails. */
        fail_reads(&txn->db->superblock.index_roots[QUIL_IDX_ITEM_IX_ITEM_GRADE], QUIL_TABLE_ITEM_REPLICAS);
    }
    /* Set right before the delete, after the faults are in place, so no other call runs with the
       flag changed. */
    txn->db->using_reserve = e->entry;
    e->st = quil_item_delete(txn, e->key);
    /* Read before the next line puts the flag back to false. The transaction function then ends
       with the resting value, whatever the delete left. */
    e->after = txn->db->using_reserve;
    txn->db->using_reserve = false;
    flash_sim_clear_faults(sim);
    /* The rollback keeps row 10 for the next pass, including after the delete that succeeds. */
    return QUIL_ERR_PARAM;
}

enum
{
    /* Shares the setup field with the SETUP_ values above, which end at 4, so it needs a number of
       its own. */
    SETUP_INDEX_FAILS = 10 /* every read of an index root fails */
};

static void check_reserve_exits(void)
{
    static const struct
    {
        const char *what;
        int setup;
        uint32_t key;
        quil_status_t want;
    } exits[] = {
        {"absent key", SETUP_NONE, 99U, QUIL_ERR_NOT_FOUND},
        {"failing read", SETUP_READ_FAILS, 10U, QUIL_ERR_IO},
        {"failing index entry", SETUP_INDEX_FAILS, 10U, QUIL_ERR_CORRUPT_NEEDS_REPAIR},
        {"success", SETUP_NONE, 10U, QUIL_OK},
    };
    quil_txn_t outside = outside_handle();
    quil_item_row_t a = item_of(10U, "aaaaaa", 1.0);
    size_t x;
    int entry;
    open_database();
    CHECK(quil_item_insert(&outside, &a) == QUIL_OK);
    for (x = 0U; x < sizeof(exits) / sizeof(exits[0]); ++x)
    {
        /* Each way out is taken with the flag false and true. A delete that simply cleared it at
           the end would pass the first and fail the second. */
        for (entry = 0; entry < 2; ++entry)
        {
            reserve_exit_t e;
            e.entry = entry == 1;
            e.setup = exits[x].setup;
            e.key = exits[x].key;
            CHECK(quil_transaction_write(&db, reserve_exit_fn, &e) == QUIL_ERR_PARAM);
            if (e.st != exits[x].want || e.after != e.entry)
            {
                printf("delete, %s, entered with %d: status %d, want %d; reserve flag %d after\n", exits[x].what, entry, (int)e.st, (int)exits[x].want, (int)e.after);
                failures++;
            }
            /* The failing index may have queued itself for rebuild; cleared so that the next pass
               starts alike. */
            clear_derived_flags();
        }
    }
    /* Outside a transaction the flag is the handle's resting value. */
    CHECK(quil_item_delete(&outside, 10U) == QUIL_OK && !db.using_reserve);
    CHECK(quil_item_delete(&outside, 10U) == QUIL_ERR_NOT_FOUND && !db.using_reserve);
}

/* Blocks in use among the last ones of the device, kept for deletes. */
static uint32_t reserve_in_use(void)
{
    uint32_t n = 0U;
    uint64_t b;
    /* The reserve is the tail of the device: with 1000 blocks of which 16 were reserved, it would
       be blocks 984 to 999. */
    for (b = (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS; b < (uint64_t)QUIL_BLOCK_COUNT; ++b)
    {
        n += quil_in_use_bitmap_test_(&db, b) ? 1U : 0U;
    }
    return n;
}

static void exhaust_ordinary_blocks(void)
{
    uint64_t b;
    /* Marks the range between the metadata and the reserve as used, in the handle's bitmap alone:
       no data is written to those blocks. */
    for (b = (uint64_t)QUIL_METADATA_BLOCKS; b < (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS; ++b)
    {
        quil_in_use_bitmap_set_(&db, b);
    }
}

/* With no block left for ordinary allocation a delete still goes through,
   on the reserve; an insert afterwards does not reach it. */
static void check_full_device_delete(void)
{
    quil_txn_t outside = outside_handle();
    uint32_t id = 1U;
    uint32_t stored = 0U;
    uint32_t reserved;
    quil_status_t st = QUIL_OK;
    open_database();
    for (stored = 0U; stored < 5U; ++stored)
    {
        quil_item_row_t r = item_of(1U + stored, "aaaaaa", (double)stored);
        /* Five digits and the NUL fill the six bytes. The price is the same number, so both unique
           keys are free for each new row, and the limit of 20000 keeps the number at five digits. */
        snprintf(r.code, sizeof(r.code), "%05u", stored);
        CHECK(quil_item_insert(&outside, &r) == QUIL_OK);
    }
    /* Large rows, then small ones fill what is left. */
    while (st == QUIL_OK && id < 4000U)
    {
        static quil_doc_row_t d;
        /* Large bodies use the device up in a few thousand rows at most. The bound on id makes the
           check fail at the next line instead of looping on if the insert does not run out of
           room. */
        memset(&d, 0, sizeof(d));
        d.id = id++;
        memset(d.body, 'a' + (int)(id % 26U), sizeof(d.body));
        st = quil_doc_insert(&outside, &d);
    }
    CHECK(st == QUIL_ERR_FULL);
    /* stored also counts the refused attempt, since the loop steps before it tests st. If id 501
       is refused, the next fill starts with 502, a key and code not tried before. */
    for (st = QUIL_OK; st == QUIL_OK && stored < 20000U; ++stored)
    {
        quil_item_row_t r = item_of(1U + stored, "aaaaaa", (double)stored);
        snprintf(r.code, sizeof(r.code), "%05u", stored);
        st = quil_item_insert(&outside, &r);
    }
    CHECK(st == QUIL_ERR_FULL);
    /* What the last refused insert could not use is taken as well. */
    exhaust_ordinary_blocks();
    CHECK(reserve_in_use() == 0U);
    /* The room its leaves keep takes a delete in place, without a block:
       rows go until one rewrites a leaf. */
    for (id = 1U; id <= 1000U && reserve_in_use() == 0U; ++id)
    {
        CHECK(quil_item_delete(&outside, id) == QUIL_OK);
    }
    reserved = reserve_in_use();
    CHECK(reserved > 0U);
    /* The blocks the delete handed back serve inserts again, the reserve
       does not. */
    for (st = QUIL_OK; st == QUIL_OK && stored < 20000U; ++stored)
    {
        quil_item_row_t r = item_of(1U + stored, "aaaaaa", (double)stored);
        snprintf(r.code, sizeof(r.code), "%05u", stored);
        st = quil_item_insert(&outside, &r);
    }
    CHECK(st == QUIL_ERR_FULL);
    /* The refill ran until the device was full again. Had inserts been able to draw on the
       reserve, more of its blocks would be in use now than the delete left. */
    CHECK(reserve_in_use() <= reserved);
    /* A row in an overflow chain goes the same way. */
    CHECK(quil_doc_delete(&outside, 1U) == QUIL_OK);
    CHECK(!db.using_reserve);
}

/* ---- Rows in overflow chains ---------------------------------------------- */

#define DOC_KEYS 8U

/* Slot s stands for doc id s + 1, so id 0 is free to mark an empty slot. */
static quil_doc_row_t docs[DOC_KEYS];   /* id 0: no row */
/* Slot s stands for vdoc id s - 3, from -3 to 4. As slot 3 has id 0 itself, the code marks an
   empty slot with a body_len of UINT64_MAX. */
static quil_vdoc_row_t vdocs[DOC_KEYS]; /* id 0: no row */

static void random_doc(quil_doc_row_t *d, uint32_t slot)
{
    memset(d, 0, sizeof(*d));
    d->id = slot + 1U;
    d->v = (int32_t)below(4U);
    /* Either 10 letters with zeros after them or the whole column filled, so updates switch
       between sparse and full bodies. */
    memset(d->body, 'a' + (int)below(26U), below(2U) == 0U ? 10U : sizeof(d->body));
}

static void random_vdoc(quil_vdoc_row_t *d, uint32_t slot)
{
    uint32_t k;
    memset(d, 0, sizeof(*d));
    d->id = (int32_t)slot - 3;
    /* Keeps the unique v apart between slots: the remainder of v by 8 is the slot, so slot 3 may
       draw 803 but no other slot can. A change is then refused because of its own key alone, which
       doc_change_fn relies on. */
    d->v = (int32_t)(below(1000U) * DOC_KEYS + slot);
    /* A third of the bodies have up to 39 bytes, the rest 3000 to 6000, so rows move into and out
       of overflow chains as they are changed. */
    d->body_len = below(3U) == 0U ? below(40U) : 3000U + below(3001U);
    for (k = 0U; k < d->body_len; ++k)
    {
        d->body[k] = (uint8_t)rnd();
    }
}

typedef struct
{
    uint32_t ops;
} doc_ops_t;

/* One random change of each table; the model follows what was accepted. */
static quil_status_t doc_change_fn(quil_txn_t *txn, void *ctx)
{
    static quil_doc_row_t d;
    static quil_vdoc_row_t v;
    uint32_t slot = below(DOC_KEYS);
    int op = (int)below(4U);
    bool had = docs[slot].id != 0U;
    quil_status_t st;
    (void)ctx;
    random_doc(&d, slot);
    st = op == CH_DELETE ? quil_doc_delete(txn, d.id) : (op == CH_UPDATE ? quil_doc_update(txn, &d) : (op == CH_INSERT ? quil_doc_insert(txn, &d) : quil_doc_upsert(txn, &d)));
    /* The expected answer follows from the operation and had alone: insert on a stored key is a
       duplicate, update and delete on a missing one find nothing, and upsert goes through either
       way. */
    if (st != ((op == CH_INSERT && had) ? QUIL_ERR_DUPLICATE : ((op == CH_UPDATE || op == CH_DELETE) && !had ? QUIL_ERR_NOT_FOUND : QUIL_OK)))
    {
        printf("doc %s %u: status %d\n", kChangeNames[op], d.id, (int)st);
        failures++;
    }
    if (st == QUIL_OK)
    {
        if (op == CH_DELETE)
        {
            memset(&docs[slot], 0, sizeof(docs[slot]));
        }
        else
        {
            docs[slot] = d;
        }
    }
    slot = below(DOC_KEYS);
    op = (int)below(4U);
    /* Emptiness is read from body_len, since id 0 is a valid key of this table. */
    had = vdocs[slot].body_len != UINT64_MAX;
    random_vdoc(&v, slot);
    st = op == CH_DELETE ? quil_vdoc_delete(txn, v.id) : (op == CH_UPDATE ? quil_vdoc_update(txn, &v) : (op == CH_INSERT ? quil_vdoc_insert(txn, &v) : quil_vdoc_upsert(txn, &v)));
    if (st != ((op == CH_INSERT && had) ? QUIL_ERR_DUPLICATE : ((op == CH_UPDATE || op == CH_DELETE) && !had ? QUIL_ERR_NOT_FOUND : QUIL_OK)))
    {
        printf("vdoc %s %d: status %d\n", kChangeNames[op], v.id, (int)st);
        failures++;
    }
    if (st == QUIL_OK)
    {
        if (op == CH_DELETE)
        {
            memset(&vdocs[slot], 0, sizeof(vdocs[slot]));
            vdocs[slot].body_len = UINT64_MAX;
        }
        else
        {
            vdocs[slot] = v;
        }
    }
    return QUIL_OK;
}

static quil_status_t docs_read_back_fn(quil_txn_t *txn, void *ctx)
{
    static quil_doc_row_t d;
    static quil_vdoc_row_t v;
    uint32_t slot;
    (void)ctx;
    for (slot = 0U; slot < DOC_KEYS; ++slot)
    {
        quil_status_t st = quil_doc_get(txn, slot + 1U, &d);
        /* All bytes of the row count, which works because random_doc zeroes it before filling. The
           vdoc below is compared up to body_len, so bytes past the end of its body do not matter. */
        CHECK(docs[slot].id == 0U ? st == QUIL_ERR_NOT_FOUND : (st == QUIL_OK && memcmp(&d, &docs[slot], sizeof(d)) == 0));
        st = quil_vdoc_get(txn, (int32_t)slot - 3, &v);
        CHECK(vdocs[slot].body_len == UINT64_MAX ? st == QUIL_ERR_NOT_FOUND
                                                 : (st == QUIL_OK && v.v == vdocs[slot].v && v.body_len == vdocs[slot].body_len &&
                                                    memcmp(v.body, vdocs[slot].body, (size_t)v.body_len) == 0));
    }
    return QUIL_OK;
}

/* Every replaced or deleted row hands its chain back: the blocks in use
   stay within a bound that a chain leaked per change would pass within a
   few dozen changes. */
static void check_overflow_rows(void)
{
    uint32_t slot;
    uint32_t step;
    uint64_t settled = 0U;
    open_database();
    rng_state = UINT64_C(0xD0C5);
    memset(docs, 0, sizeof(docs));
    for (slot = 0U; slot < DOC_KEYS; ++slot)
    {
        memset(&vdocs[slot], 0, sizeof(vdocs[slot]));
        /* Zeroing is not enough to mark these slots empty; a zero body_len is a valid empty body. */
        vdocs[slot].body_len = UINT64_MAX;
    }
    for (step = 0U; step < 300U; ++step)
    {
        uint64_t used;
        CHECK(quil_transaction_write(&db, doc_change_fn, NULL) == QUIL_OK);
        used = quil_used_blocks(&db);
        /* By step 60 most slots have been filled at least once, so the number of blocks then is a
           fair measure of the normal load. */
        if (step == 60U)
        {
            settled = used;
        }
        /* The 16 rows may grow and shrink, so 48 blocks of slack are allowed. A leak adds blocks
           step after step, and with 239 steps left it would get past that. */
        if (step > 60U && used > settled + 48U)
        {
            printf("step %u: %llu blocks in use, %llu after the first rows\n", step, (unsigned long long)used, (unsigned long long)settled);
            failures++;
            break;
        }
        if (step % 50U == 49U)
        {
            CHECK(quil_transaction_read(&db, docs_read_back_fn, NULL) == QUIL_OK);
        }
    }
    reboot();
    CHECK(quil_transaction_read(&db, docs_read_back_fn, NULL) == QUIL_OK);
    CHECK(reports == 0U);
}

/* ---- Derived entries an update keeps ---------------------------------------- */

enum
{
    /* Separate bits, so one number can name several trees: a change of parent touches the pair
       index and the foreign key, 1 | 4 = 5. */
    TREE_CHILD_PAIR = 1U,  /* ux_child_parent_tag */
    TREE_CHILD_LEVEL = 2U, /* ix_child_level */
    TREE_CHILD_FK = 4U,    /* child.parent_id */
    TREE_VDOC_V = 8U       /* ux_vdoc_v */
};

typedef struct
{
    const char *what;
    bool upsert;
    bool vdoc; /* the row is doc's, else child's */
    quil_child_row_t child;
    quil_vdoc_row_t doc;
    /* Compared exactly, so a case fails for a tree written without need as well as for one left
       out. */
    uint32_t trees; /* the derived trees the change writes to */
} upkeep_case_t;

typedef struct
{
    const upkeep_case_t *k;
    uint32_t trees;
} upkeep_run_t;

static quil_child_row_t child_at(int32_t id, int32_t parent_id, const char *tag, bool has_level, double level)
{
    quil_child_row_t r = child_row(id, parent_id, tag);
    if (has_level)
    {
        quil_child_clear_null_level(&r);
        r.level = level;
    }
    return r;
}

static quil_vdoc_row_t vdoc_at(int32_t id, int32_t v, uint32_t body_len, uint8_t fill)
{
    quil_vdoc_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.v = v;
    r.body_len = body_len;
    memset(r.body, fill, body_len);
    return r;
}

/* The derived trees that received a record in the running transaction. */
static uint32_t touched_trees(const quil_db_t *d)
{
    /* Maps the owner recorded with each touched block to the bit of its tree. Owners not in the
       list, such as the tables themselves, add nothing. */
    static const struct
    {
        uint16_t owner;
        uint32_t bit;
    } kTrees[] = {
        {QUIL_OWNER_INDEX(QUIL_IDX_CHILD_UX_CHILD_PARENT_TAG), TREE_CHILD_PAIR},
        {QUIL_OWNER_INDEX(QUIL_IDX_CHILD_IX_CHILD_LEVEL), TREE_CHILD_LEVEL},
        {QUIL_OWNER_FK(QUIL_FK_CHILD_PARENT_ID), TREE_CHILD_FK},
        {QUIL_OWNER_INDEX(QUIL_IDX_VDOC_UX_VDOC_V), TREE_VDOC_V},
    };
    uint32_t trees = 0U;
    uint32_t i;
    size_t t;
    /* Once the list has overflowed it is incomplete, and a tree missing from it would prove
       nothing. */
    CHECK(!d->touched_overflowed);
    for (i = 0U; i < d->touched_blocks_count; ++i)
    {
        for (t = 0U; t < sizeof(kTrees) / sizeof(kTrees[0]); ++t)
        {
            trees |= d->touched_blocks_owner_id[i] == kTrees[t].owner ? kTrees[t].bit : 0U;
        }
    }
    return trees;
}

static quil_status_t upkeep_change_fn(quil_txn_t *txn, void *ctx)
{
    upkeep_run_t *u = (upkeep_run_t *)ctx;
    const upkeep_case_t *k = u->k;
    quil_status_t st;
    if (k->vdoc)
    {
        st = k->upsert ? quil_vdoc_upsert(txn, &k->doc) : quil_vdoc_update(txn, &k->doc);
    }
    else
    {
        st = k->upsert ? quil_child_upsert(txn, &k->child) : quil_child_update(txn, &k->child);
    }
    /* Has to be read here, while the transaction is still running, as the list belongs to it. */
    u->trees = touched_trees(txn->db);
    return st;
}

/* Parents 5 and 6, three children and two docs (the second in an overflow
   chain); with one of them replaced by, or joined by, the case's row. */
static void store_upkeep_rows(const upkeep_case_t *k)
{
    quil_txn_t outside = outside_handle();
    quil_parent_row_t parents[] = {parent_row(5, "p5", 0), parent_row(6, "p6", 0)};
    quil_child_row_t children[] = {child_at(1, 5, "aa", true, 1.5), child_at(2, NO_PARENT, "bb", false, 0.0), child_at(3, 6, "cc", true, 0.5)};
    quil_vdoc_row_t docs_now[] = {vdoc_at(1, 10, 100U, 'x'), vdoc_at(2, 20, 3000U, 'y')};
    size_t i;
    /* With k NULL the loop does not run and the starting rows go in. Otherwise the case's row
       takes the place of the one with the same id, which gives the state the change should lead
       to. */
    for (i = 0U; k != NULL && i < 3U; ++i)
    {
        if (!k->vdoc && children[i].id == k->child.id)
        {
            children[i] = k->child;
        }
        if (k->vdoc && i < 2U && docs_now[i].id == k->doc.id)
        {
            docs_now[i] = k->doc;
        }
    }
    /* Parents go in before the children that refer to them, or the foreign-key check would refuse
       those. */
    for (i = 0U; i < 2U; ++i)
    {
        CHECK(quil_parent_insert(&outside, &parents[i]) == QUIL_OK);
        CHECK(quil_vdoc_insert(&outside, &docs_now[i]) == QUIL_OK);
    }
    for (i = 0U; i < 3U; ++i)
    {
        CHECK(quil_child_insert(&outside, &children[i]) == QUIL_OK);
    }
    /* Ids above the ones in the arrays belong to no starting row, so the loop above replaced
       nothing and the row is added here. */
    if (k != NULL && (k->vdoc ? k->doc.id > 2 : k->child.id > 3))
    {
        CHECK((k->vdoc ? quil_vdoc_insert(&outside, &k->doc) : quil_child_insert(&outside, &k->child)) == QUIL_OK);
    }
}

/* An update or upsert writes to a derived tree only where the row's entry
   there changes; every tree then holds what inserting the final rows gives. */
static void check_entry_upkeep(void)
{
    static const double kNoLevel = 0.0;
    /* child_row stores 77 under the NULL parent, and this version gets 78. An update that compared
       the values without the NULL flags would see a change and write to two trees for nothing. */
    quil_child_row_t other_null = child_at(2, NO_PARENT, "bb", false, kNoLevel);
    quil_child_row_t no_child;
    quil_vdoc_row_t no_doc;
    other_null.parent_id = 78U; /* a NULL holding another value */
    memset(&no_child, 0, sizeof(no_child));
    memset(&no_doc, 0, sizeof(no_doc));
    {
        const upkeep_case_t cases[] = {
            {"update keeping every entry", false, false, child_at(1, 5, "aa", true, 1.5), no_doc, 0U},
            {"update of the level", false, false, child_at(1, 5, "aa", true, 2.5), no_doc, TREE_CHILD_LEVEL},
            {"update setting the level NULL", false, false, child_at(1, 5, "aa", false, kNoLevel), no_doc, TREE_CHILD_LEVEL},
            {"update of the tag", false, false, child_at(1, 5, "ab", true, 1.5), no_doc, TREE_CHILD_PAIR},
            {"update to another parent", false, false, child_at(1, 6, "aa", true, 1.5), no_doc, TREE_CHILD_PAIR | TREE_CHILD_FK},
            {"update to a NULL parent", false, false, child_at(1, NO_PARENT, "aa", true, 1.5), no_doc, TREE_CHILD_PAIR | TREE_CHILD_FK},
            {"update from a NULL parent", false, false, child_at(2, 5, "bb", false, kNoLevel), no_doc, TREE_CHILD_PAIR | TREE_CHILD_FK},
            {"update keeping a NULL parent", false, false, other_null, no_doc, 0U},
            {"upsert keeping every entry", true, false, child_at(3, 6, "cc", true, 0.5), no_doc, 0U},
            {"upsert of the level", true, false, child_at(3, 6, "cc", true, -4.0), no_doc, TREE_CHILD_LEVEL},
            {"upsert of a new row", true, false, child_at(4, 6, "dd", true, 0.5), no_doc, TREE_CHILD_PAIR | TREE_CHILD_LEVEL | TREE_CHILD_FK},
            {"update of a packed row's body", false, true, no_child, vdoc_at(1, 10, 90U, 'z'), 0U},
            {"update moving a packed row out of its chain", false, true, no_child, vdoc_at(2, 20, 10U, 'z'), 0U},
            {"update of a packed row's unique value", false, true, no_child, vdoc_at(2, 21, 3000U, 'y'), TREE_VDOC_V},
            {"upsert of a packed row's body", true, true, no_child, vdoc_at(1, 10, 4000U, 'w'), 0U},
        };
        size_t c;
        for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
        {
            upkeep_run_t run = {&cases[c], 0U};
            uint64_t changed;
            open_database();
            store_upkeep_rows(NULL);
            CHECK(quil_transaction_write(&db, upkeep_change_fn, &run) == QUIL_OK);
            if (run.trees != cases[c].trees)
            {
                printf("%s: derived trees written %#x, want %#x\n", cases[c].what, (unsigned)run.trees, (unsigned)cases[c].trees);
                failures++;
            }
            /* The digest is kept, then the database is formatted again and filled with the final
               rows by plain inserts. Equal digests mean that the change left the same entries in
               each tree, with no stale one behind, and the same counters. */
            changed = digest();
            open_database();
            store_upkeep_rows(&cases[c]);
            if (digest() != changed)
            {
                printf("%s: the trees differ from those of the final rows inserted\n", cases[c].what);
                failures++;
            }
        }
    }
    CHECK(reports == 0U && partial_reports == 0U);
}

/* ---- A table scan in a write transaction that changes its table ----------- */

/* What quil.h promises of a scan whose write transaction changes its table:
   changing or deleting the row just handed out, or rows handed out before
   it, leaves every other row to come once, as it was. */
#define SCAN_ROWS 600U

typedef enum
{
    SCAN_DELETE_CURRENT,
    SCAN_UPDATE_CURRENT,
    SCAN_DELETE_BEHIND
} scan_change_t;

typedef struct
{
    scan_change_t change;
    bool descending;
    /* One count for each stored row, so that a row left out and a row handed out twice both show. */
    uint32_t handed[SCAN_ROWS + 1U]; /* by id / 2 */
    /* Counts rows that came with the changed value, which would mean the scan returned to a row
       already updated. */
    uint32_t changed_seen;
} scan_case_t;

static quil_n32_iter_t scan_iter;

static quil_status_t scan_beside_changes_fn(quil_txn_t *txn, void *ctx)
{
    scan_case_t *c = (scan_case_t *)ctx;
    quil_n32_row_t row;
    uint32_t behind = 0U;
    quil_status_t st = c->descending ? quil_n32_scan_desc_open(txn, &scan_iter) : quil_n32_scan_open(txn, &scan_iter);
    /* The changes are made between two calls of scan_next on the same open iterator, which is the
       situation under test. */
    while (st == QUIL_OK && (st = quil_n32_scan_next(txn, &scan_iter, &row)) == QUIL_OK)
    {
        CHECK(row.id % 2U == 0U && row.id / 2U >= 1U && row.id / 2U <= SCAN_ROWS);
        /* The same test as the line above, this time to leave: an unexpected id would otherwise
           index outside handed. */
        if (row.id % 2U != 0U || row.id / 2U < 1U || row.id / 2U > SCAN_ROWS)
        {
            return QUIL_ERR_PARAM;
        }
        c->handed[row.id / 2U]++;
        c->changed_seen += row.v == 99U ? 1U : 0U;
        if (c->change == SCAN_DELETE_CURRENT)
        {
            CHECK(quil_n32_delete(txn, row.id) == QUIL_OK);
        }
        else if (c->change == SCAN_UPDATE_CURRENT)
        {
            row.v = 99U;
            CHECK(quil_n32_update(txn, &row) == QUIL_OK);
        }
        else if (behind != 0U)
        {
            CHECK(quil_n32_delete(txn, behind) == QUIL_OK);
        }
        behind = row.id;
    }
    /* Rolled back: the next case scans the same rows. */
    return st == QUIL_DONE ? QUIL_ERR_NOT_FOUND : st;
}

static quil_status_t scan_rows_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= SCAN_ROWS; ++i)
    {
        quil_n32_row_t row;
        memset(&row, 0, sizeof(row));
        /* Even ids from 2 to 1200, so id / 2 is the position in handed. The values run from 1001
           to 1600, which keeps 99 free as the mark of a changed row. */
        row.id = 2U * i;
        row.v = 1000U + i;
        CHECK(quil_n32_insert(txn, &row) == QUIL_OK);
    }
    return QUIL_OK;
}

static void check_scan_beside_changes(void)
{
    static scan_case_t c;
    const scan_change_t changes[] = {SCAN_DELETE_CURRENT, SCAN_UPDATE_CURRENT, SCAN_DELETE_BEHIND};
    uint32_t k;
    open_database();
    CHECK(quil_transaction_write(&db, scan_rows_fn, NULL) == QUIL_OK);
    /* Six passes: k / 2 picks the change and an odd k the descending scan. All work on the same
       600 rows because the callback rolls its changes back. */
    for (k = 0U; k < 2U * (uint32_t)(sizeof(changes) / sizeof(changes[0])); ++k)
    {
        uint32_t i;
        memset(&c, 0, sizeof(c));
        c.change = changes[k / 2U];
        c.descending = k % 2U == 1U;
        /* QUIL_ERR_NOT_FOUND is the callback's sign that the scan ran to its end; another status
           would mean that the scan or a change broke off. */
        CHECK(quil_transaction_write(&db, scan_beside_changes_fn, &c) == QUIL_ERR_NOT_FOUND);
        for (i = 1U; i <= SCAN_ROWS; ++i)
        {
            if (c.handed[i] != 1U)
            {
                printf("scan beside change %u, %s: row %u came %u times\n", (unsigned)c.change, c.descending ? "descending" : "ascending", (unsigned)(2U * i), (unsigned)c.handed[i]);
                failures++;
                break;
            }
        }
        CHECK(c.changed_seen == 0U);
    }
}

static void check_changes(void)
{
    check_scan_beside_changes();
    check_entry_upkeep();
    check_item_changes();
    check_item_cases();
    check_packed_damage();
    check_reserve_exits();
    check_full_device_delete();
    check_overflow_rows();
}

/* ---- Random inserts against SQLite ---------------------------------------- */

static sqlite3 *sql;

static void sql_exec(const char *text)
{
    char *error = NULL;
    if (sqlite3_exec(sql, text, NULL, NULL, &error) != SQLITE_OK)
    {
        printf("sqlite: %s: %s\n", text, error != NULL ? error : "?");
        failures++;
    }
    /* error is still NULL after success, and sqlite3_free accepts that. */
    sqlite3_free(error);
}

static sqlite3_stmt *sql_prepare(const char *text)
{
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v2(sql, text, -1, &stmt, NULL) != SQLITE_OK)
    {
        printf("sqlite: %s: %s\n", text, sqlite3_errmsg(sql));
        failures++;
    }
    /* NULL after a failure, which has been counted by then. */
    return stmt;
}

/* The first column of the one row a query gives, or NULL (has == false). */
static int64_t sql_int(sqlite3_stmt *stmt, bool *has)
{
    int64_t value = 0;
    *has = false;
    /* Two kinds of nothing end up the same: SELECT 1 gives no row when there is no match, while
       min(id) gives one row holding NULL. */
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    {
        value = sqlite3_column_int64(stmt, 0);
        *has = true;
    }
    /* Leaves the statement ready for the next use; without the reset, new values could not be
       bound to it. */
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return value;
}

/* The generated database's numbering, kept by the rules: advanced by an
   automatic key, moved on by a stored explicit key above it, put back by a
   rollback. */
static uint64_t parent_counter;
static uint64_t tiny_counter;

enum
{
    OP_PARENT,
    OP_CHILD,
    OP_TINY
};

/* table tells which of the three rows is in use; the others stay zero. */
typedef struct
{
    int table;
    quil_parent_row_t parent;
    quil_child_row_t child;
    quil_tiny_row_t tiny;
} op_t;

static const float kWeights[] = {-2.5f, 0.0f, 1.25f, 3e10f, -0.001f};
static const double kLevels[] = {-1.5, 0.0, 2.25, 1e100, -3e-5};
/* A byte after the NUL is part of the value, as everywhere in a char[N]. */
static const char kTags[5][4] = {"aa\0\0", "bb\0\0", "cc\0x", "dddd", "e\0\0\0"};

static void random_op(op_t *op)
{
    uint32_t k;
    uint32_t pick = below(100U);
    /* Padding and unused bytes are zero, so names shorter than their column are equal over its
       full width in both databases. */
    memset(op, 0, sizeof(*op));
    op->table = pick < 40U ? OP_PARENT : (pick < 85U ? OP_CHILD : OP_TINY);
    if (op->table == OP_PARENT)
    {
        quil_parent_row_t *r = &op->parent;
        /* Explicit parent keys stay within 1 to 80 and names within 150, so both kinds of
           duplicate come up often in 300 steps. */
        r->id = below(2U) == 0U ? 0U : (uint16_t)(1U + below(80U));
        snprintf(r->name, sizeof(r->name), "n%03u", below(150U));
        if (below(10U) == 0U)
        {
            quil_parent_set_null_score(r);
            r->score = 5000;
        }
        else
        {
            /* Runs from -1200 to 1200 against a range of -1000 to 1000, so 400 of the 2401 values,
               about one in six, break the rule. The 5000 above is outside too but sits under a
               NULL. */
            r->score = (int32_t)below(2401U) - 1200;
        }
        if (below(10U) < 3U)
        {
            quil_parent_set_null_weight(r);
        }
        else
        {
            r->weight = kWeights[below(5U)];
        }
        if (below(5U) == 0U)
        {
            quil_parent_set_null_note(r);
        }
        else
        {
            r->note_len = below(25U);
            for (k = 0U; k < r->note_len; ++k)
            {
                r->note[k] = (uint8_t)rnd();
            }
        }
    }
    else if (op->table == OP_CHILD)
    {
        quil_child_row_t *r = &op->child;
        r->id = (int32_t)below(401U) - 200;
        if (below(5U) == 0U)
        {
            quil_child_set_null_parent_id(r);
            r->parent_id = (uint16_t)rnd();
        }
        else
        {
            /* Parents 1 to 60 are asked for whether or not they exist yet, which produces
               foreign-key refusals, above all early in a run. */
            r->parent_id = (uint16_t)(1U + below(60U));
        }
        memcpy(r->tag, kTags[below(5U)], 4U);
        if (below(10U) < 3U)
        {
            quil_child_set_null_level(r);
        }
        else
        {
            r->level = kLevels[below(5U)];
        }
    }
    else
    {
        /* Mostly automatic keys. Explicit ones go up to 255, the largest uint8, and after that one
           automatic keys are refused as full. */
        op->tiny.id = below(10U) < 7U ? 0U : (uint8_t)(1U + below(255U));
        op->tiny.v = (int8_t)rnd();
    }
}

static void bind_blob_or_null(sqlite3_stmt *stmt, int at, bool is_null, const void *data, int len)
{
    if (is_null)
    {
        sqlite3_bind_null(stmt, at);
    }
    else
    {
        /* SQLite binds NULL when the data pointer is null, so a zero-length value gets a real
           pointer and stays an empty blob. SQLITE_TRANSIENT makes SQLite copy the bytes at once,
           so the row may change afterwards. */
        sqlite3_bind_blob(stmt, at, len > 0 ? data : "", len, SQLITE_TRANSIENT);
    }
}

static void bind_int_or_null(sqlite3_stmt *stmt, int at, bool is_null, int64_t value)
{
    if (is_null)
    {
        sqlite3_bind_null(stmt, at);
    }
    else
    {
        sqlite3_bind_int64(stmt, at, value);
    }
}

static void bind_real_or_null(sqlite3_stmt *stmt, int at, bool is_null, double value)
{
    if (is_null)
    {
        sqlite3_bind_null(stmt, at);
    }
    else
    {
        sqlite3_bind_double(stmt, at, value);
    }
}

/* All statements belong to the current connection in sql. check_oracle prepares them anew for each
   seed and finalizes them before closing it. */
static sqlite3_stmt *ins_parent, *ins_child, *ins_tiny;
static sqlite3_stmt *has_parent_key, *has_parent_name, *has_child_key, *has_child_pair, *has_tiny_key;
static sqlite3_stmt *min_parent_name, *min_child_pair, *min_child_level;
static sqlite3_stmt *all_parents, *all_children, *all_tinies;

/* Rules the row breaks, counted apart from either database: primary key,
   unique key, RANGE, foreign key. *duplicate tells which kind the single
   broken rule is. */
static uint32_t rules_broken(const op_t *op, int64_t key, bool *duplicate)
{
    bool has;
    uint32_t broken = 0U;
    *duplicate = false;
    if (op->table == OP_PARENT)
    {
        const quil_parent_row_t *r = &op->parent;
        /* The lookups run against SQLite's tables, inside the open savepoint, so rows put in
           earlier in the same batch count as stored. */
        sqlite3_bind_int64(has_parent_key, 1, key);
        (void)sql_int(has_parent_key, &has);
        broken += has ? 1U : 0U;
        *duplicate = has;
        /* All eight bytes of the name, trailing zeros included, as the column compares its full
           width. */
        sqlite3_bind_blob(has_parent_name, 1, r->name, 8, SQLITE_TRANSIENT);
        (void)sql_int(has_parent_name, &has);
        broken += has ? 1U : 0U;
        *duplicate = *duplicate || has;
        if (!quil_parent_is_null_score(r) && (r->score < -1000 || r->score > 1000))
        {
            ++broken;
        }
    }
    else if (op->table == OP_CHILD)
    {
        const quil_child_row_t *r = &op->child;
        bool null_parent = quil_child_is_null_parent_id(r) != 0U;
        sqlite3_bind_int64(has_child_key, 1, key);
        (void)sql_int(has_child_key, &has);
        broken += has ? 1U : 0U;
        *duplicate = has;
        /* A NULL parent is bound as NULL, and the query uses IS, so two rows with no parent and
           the same tag count as a pair already taken. */
        bind_int_or_null(has_child_pair, 1, null_parent, r->parent_id);
        sqlite3_bind_blob(has_child_pair, 2, r->tag, 4, SQLITE_TRANSIENT);
        (void)sql_int(has_child_pair, &has);
        broken += has ? 1U : 0U;
        *duplicate = *duplicate || has;
        if (!null_parent)
        {
            sqlite3_bind_int64(has_parent_key, 1, r->parent_id);
            (void)sql_int(has_parent_key, &has);
            /* Counted the other way round: here it is the missing parent that breaks the rule. The
               duplicate mark stays as the earlier rules left it. */
            broken += has ? 0U : 1U;
        }
    }
    else
    {
        sqlite3_bind_int64(has_tiny_key, 1, key);
        (void)sql_int(has_tiny_key, &has);
        broken += has ? 1U : 0U;
        *duplicate = has;
    }
    return broken;
}

/* The row into SQLite under the key the generated database stores; false
   when SQLite refuses it. */
static bool sql_insert(const op_t *op, int64_t key, int *refusal)
{
    sqlite3_stmt *stmt;
    int rc;
    if (op->table == OP_PARENT)
    {
        const quil_parent_row_t *r = &op->parent;
        stmt = ins_parent;
        sqlite3_bind_int64(stmt, 1, key);
        sqlite3_bind_blob(stmt, 2, r->name, 8, SQLITE_TRANSIENT);
        bind_int_or_null(stmt, 3, quil_parent_is_null_score(r) != 0U, r->score);
        bind_real_or_null(stmt, 4, quil_parent_is_null_weight(r) != 0U, r->weight);
        bind_blob_or_null(stmt, 5, quil_parent_is_null_note(r) != 0U, r->note, (int)r->note_len);
    }
    else if (op->table == OP_CHILD)
    {
        const quil_child_row_t *r = &op->child;
        stmt = ins_child;
        sqlite3_bind_int64(stmt, 1, key);
        bind_int_or_null(stmt, 2, quil_child_is_null_parent_id(r) != 0U, r->parent_id);
        sqlite3_bind_blob(stmt, 3, r->tag, 4, SQLITE_TRANSIENT);
        bind_real_or_null(stmt, 4, quil_child_is_null_level(r) != 0U, r->level);
    }
    else
    {
        stmt = ins_tiny;
        sqlite3_bind_int64(stmt, 1, key);
        sqlite3_bind_int64(stmt, 2, op->tiny.v);
    }
    /* A refused row makes the step return an error. Its extended code is fetched before the reset
       and tells a primary-key from a unique or another violation. */
    rc = sqlite3_step(stmt);
    *refusal = rc == SQLITE_DONE ? 0 : sqlite3_extended_errcode(sql);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE;
}

/* The key the generated database will store; false when numbering has run
   out. */
static bool predicted_key(const op_t *op, int64_t *key)
{
    /* Automatic keys are the counter plus 1 until the key type is used up, 65535 for parent and
       255 for tiny. With tiny_counter at 255 and id 0 the result is false. Child keys are signed
       and taken as they are, 0 included. */
    if (op->table == OP_PARENT)
    {
        *key = op->parent.id != 0U ? (int64_t)op->parent.id : (int64_t)parent_counter + 1;
        return op->parent.id != 0U || parent_counter < UINT16_MAX;
    }
    if (op->table == OP_CHILD)
    {
        *key = op->child.id;
        return true;
    }
    *key = op->tiny.id != 0U ? (int64_t)op->tiny.id : (int64_t)tiny_counter + 1;
    return op->tiny.id != 0U || tiny_counter < UINT8_MAX;
}

static void numbered(const op_t *op, int64_t key)
{
    /* Called for accepted rows, automatic or explicit. A key below the counter leaves it alone,
       and child has no counter. */
    if (op->table == OP_PARENT && (uint64_t)key > parent_counter)
    {
        parent_counter = (uint64_t)key;
    }
    if (op->table == OP_TINY && (uint64_t)key > tiny_counter)
    {
        tiny_counter = (uint64_t)key;
    }
}

static quil_status_t run_op(quil_txn_t *txn, const op_t *op)
{
    if (op->table == OP_PARENT)
    {
        return quil_parent_insert(txn, &op->parent);
    }
    if (op->table == OP_CHILD)
    {
        return quil_child_insert(txn, &op->child);
    }
    return quil_tiny_insert(txn, &op->tiny);
}

typedef struct
{
    const op_t *ops;
    uint32_t count;
    uint32_t done; /* ops that went in before the first refusal */
} batch_t;

static quil_status_t batch_fn(quil_txn_t *txn, void *ctx)
{
    batch_t *b = (batch_t *)ctx;
    /* Stops at the first refusal and returns its status, which rolls back the rows before it. done
       is then the position of the refused insert, which oracle_batch compares with its own. */
    for (b->done = 0U; b->done < b->count; ++b->done)
    {
        quil_status_t st = run_op(txn, &b->ops[b->done]);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static uint64_t oracle_seed;
static uint32_t oracle_step;
static uint32_t oracle_accepted;
static uint32_t oracle_refused;

static void oracle_fail(const char *what)
{
    printf("seed %llu step %u: %s\n", (unsigned long long)oracle_seed, oracle_step, what);
    failures++;
}

/* Both databases give the same answer for one batch of inserts: all go in,
   or the first refused one is refused by both, with the same kind of status
   where it breaks one rule only. */
static void oracle_batch(const op_t *ops, uint32_t count)
{
    quil_txn_t outside = outside_handle();
    /* Both counters are saved because a refusal undoes the whole batch, including numbers given to
       the inserts that came before it. */
    uint64_t saved_parent = parent_counter;
    uint64_t saved_tiny = tiny_counter;
    quil_status_t got;
    quil_status_t want = QUIL_OK;
    bool exact = true; /* whether the refusal's status is known */
    uint32_t k;
    batch_t b;
    /* A single insert needs no savepoint: SQLite undoes a refused statement by itself. */
    if (count > 1U)
    {
        sql_exec("SAVEPOINT batch");
    }
    /* SQLite goes first and settles the expected answer. The loop step still runs after a refusal,
       so k ends one past the refused insert, except when the break below leaves it on the insert
       that found no number. */
    for (k = 0U; k < count && want == QUIL_OK; ++k)
    {
        int64_t key = 0;
        bool duplicate = false;
        uint32_t broken;
        int refusal = 0;
        if (!predicted_key(&ops[k], &key))
        {
            want = QUIL_ERR_FULL;
            break;
        }
        broken = rules_broken(&ops[k], key, &duplicate);
        if (sql_insert(&ops[k], key, &refusal))
        {
            if (broken != 0U)
            {
                oracle_fail("SQLite took a row that breaks a rule");
            }
            numbered(&ops[k], key);
            continue;
        }
        if (broken == 0U)
        {
            printf("(SQLite code %d)\n", refusal);
            oracle_fail("SQLite refused a row that breaks no rule");
        }
        /* One broken rule names the status; more leave either. */
        want = duplicate ? QUIL_ERR_DUPLICATE : QUIL_ERR_CONSTRAINT;
        /* When a row breaks several rules, which one is named depends on the order of the checks,
           so the status is compared only for a single broken rule. */
        exact = broken == 1U;
        if (broken == 1U && (refusal == SQLITE_CONSTRAINT_PRIMARYKEY || refusal == SQLITE_CONSTRAINT_UNIQUE) != duplicate)
        {
            oracle_fail("SQLite names another rule");
        }
    }
    if (count == 1U)
    {
        got = run_op(&outside, &ops[0]);
    }
    else
    {
        b.ops = ops;
        b.count = count;
        got = quil_transaction_write(&db, batch_fn, &b);
        /* With the second of three inserts refused by a rule, k is 2 and done must be 1. If the
           same insert ran out of numbers, the break kept k at 1, so nothing is taken off. */
        if (want != QUIL_OK && got != QUIL_OK && b.done != k - (want == QUIL_ERR_FULL ? 0U : 1U))
        {
            oracle_fail("a different insert of the batch was refused");
        }
        /* ROLLBACK TO undoes the changes but leaves the savepoint open, so it is released as well. */
        sql_exec(want == QUIL_OK ? "RELEASE batch" : "ROLLBACK TO batch; RELEASE batch");
    }
    /* On an expected refusal, success is wrong in any case; another error status is wrong when the
       status is known. */
    if (want == QUIL_OK ? got != QUIL_OK : (got == QUIL_OK || (exact && got != want)))
    {
        /* k equals count when the loop ran to its end, so the table of the last insert is printed
           then. */
        printf("status %d, want %d (table %d)\n", (int)got, (int)want, ops[k < count ? k : count - 1U].table);
        oracle_fail("the insert's answer differs");
    }
    if (want != QUIL_OK)
    {
        parent_counter = saved_parent;
        tiny_counter = saved_tiny;
        ++oracle_refused;
    }
    else
    {
        oracle_accepted += count;
    }
}

typedef struct
{
    bool equal;
} tables_t;

static bool blob_is(sqlite3_stmt *stmt, int col, const void *data, int len)
{
    /* SQLite may return a null pointer for a blob of length 0, so memcmp is skipped for it. */
    return sqlite3_column_type(stmt, col) == SQLITE_BLOB && sqlite3_column_bytes(stmt, col) == len && (len == 0 || memcmp(sqlite3_column_blob(stmt, col), data, (size_t)len) == 0);
}

static bool null_is(sqlite3_stmt *stmt, int col, bool is_null)
{
    return (sqlite3_column_type(stmt, col) == SQLITE_NULL) == is_null;
}

/* Every table equal, row by row in key order, and a few lookups equal to
   the smallest key SQLite finds. */
static quil_status_t compare_fn(quil_txn_t *txn, void *ctx)
{
    tables_t *t = (tables_t *)ctx;
    quil_parent_iter_t pi;
    quil_child_iter_t ci;
    quil_tiny_iter_t ti;
    quil_parent_row_t p;
    quil_child_row_t c;
    quil_tiny_row_t y;
    uint32_t k;
    bool has;
    int64_t want;
    t->equal = true;
    CHECK(quil_parent_scan_open(txn, &pi) == QUIL_OK);
    /* Both sides are walked in step, SQLite ordered by id and the scan in key order, so a row
       missing on either side shows as a mismatch from there on. */
    while (sqlite3_step(all_parents) == SQLITE_ROW)
    {
        /* A value is compared where the column is not NULL. SQLite stores the weight as a double,
           which holds each float exactly, so the cast back gives the original value. */
        if (quil_parent_scan_next(txn, &pi, &p) != QUIL_OK || sqlite3_column_int64(all_parents, 0) != p.id || !blob_is(all_parents, 1, p.name, 8) ||
            !null_is(all_parents, 2, quil_parent_is_null_score(&p) != 0U) || (!quil_parent_is_null_score(&p) && sqlite3_column_int64(all_parents, 2) != p.score) ||
            !null_is(all_parents, 3, quil_parent_is_null_weight(&p) != 0U) || (!quil_parent_is_null_weight(&p) && (float)sqlite3_column_double(all_parents, 3) != p.weight) ||
            !null_is(all_parents, 4, quil_parent_is_null_note(&p) != 0U) || (!quil_parent_is_null_note(&p) && !blob_is(all_parents, 4, p.note, (int)p.note_len)))
        {
            t->equal = false;
        }
    }
    sqlite3_reset(all_parents);
    /* The loop ends with SQLite's last row. One more call must find the scan finished too, or the
       generated database holds rows that SQLite does not. */
    t->equal = t->equal && quil_parent_scan_next(txn, &pi, &p) == QUIL_DONE;
    CHECK(quil_child_scan_open(txn, &ci) == QUIL_OK);
    while (sqlite3_step(all_children) == SQLITE_ROW)
    {
        if (quil_child_scan_next(txn, &ci, &c) != QUIL_OK || sqlite3_column_int64(all_children, 0) != c.id ||
            !null_is(all_children, 1, quil_child_is_null_parent_id(&c) != 0U) || (!quil_child_is_null_parent_id(&c) && sqlite3_column_int64(all_children, 1) != c.parent_id) ||
            !blob_is(all_children, 2, c.tag, 4) || !null_is(all_children, 3, quil_child_is_null_level(&c) != 0U) ||
            (!quil_child_is_null_level(&c) && sqlite3_column_double(all_children, 3) != c.level))
        {
            t->equal = false;
        }
    }
    sqlite3_reset(all_children);
    t->equal = t->equal && quil_child_scan_next(txn, &ci, &c) == QUIL_DONE;
    CHECK(quil_tiny_scan_open(txn, &ti) == QUIL_OK);
    while (sqlite3_step(all_tinies) == SQLITE_ROW)
    {
        if (quil_tiny_scan_next(txn, &ti, &y) != QUIL_OK || sqlite3_column_int64(all_tinies, 0) != y.id || sqlite3_column_int64(all_tinies, 1) != y.v)
        {
            t->equal = false;
        }
    }
    sqlite3_reset(all_tinies);
    t->equal = t->equal && quil_tiny_scan_next(txn, &ti, &y) == QUIL_DONE;
    if (!t->equal)
    {
        oracle_fail("the tables differ");
    }

    for (k = 0U; k < 3U; ++k)
    {
        op_t probe;
        quil_status_t st;
        uint16_t parent_pk = 0U;
        int32_t child_pk = 0;
        random_op(&probe);
        /* random_op fills the row of one table only, so the name is set here for each probe. Child
           columns stay zero when another table was drawn, which makes a lookup of parent 0, an
           empty tag and level 0.0. */
        snprintf(probe.parent.name, sizeof(probe.parent.name), "n%03u", below(150U));
        sqlite3_bind_blob(min_parent_name, 1, probe.parent.name, 8, SQLITE_TRANSIENT);
        want = sql_int(min_parent_name, &has);
        st = quil_index_parent_ix_parent_name_lookup(txn, probe.parent.name, &parent_pk);
        /* Where SQLite finds no row the lookup must answer not found, and otherwise give the same
           smallest key. */
        if (has ? (st != QUIL_OK || parent_pk != want) : st != QUIL_ERR_NOT_FOUND)
        {
            oracle_fail("a parent name lookup differs");
        }
        bind_int_or_null(min_child_pair, 1, quil_child_is_null_parent_id(&probe.child) != 0U, probe.child.parent_id);
        sqlite3_bind_blob(min_child_pair, 2, probe.child.tag, 4, SQLITE_TRANSIENT);
        want = sql_int(min_child_pair, &has);
        st = quil_index_child_ux_child_parent_tag_lookup(txn, probe.child.parent_id, quil_child_is_null_parent_id(&probe.child) != 0U, probe.child.tag, &child_pk);
        if (has ? (st != QUIL_OK || child_pk != want) : st != QUIL_ERR_NOT_FOUND)
        {
            oracle_fail("a (parent, tag) lookup differs");
        }
        bind_real_or_null(min_child_level, 1, quil_child_is_null_level(&probe.child) != 0U, probe.child.level);
        want = sql_int(min_child_level, &has);
        st = quil_index_child_ix_child_level_lookup(txn, probe.child.level, quil_child_is_null_level(&probe.child) != 0U, &child_pk);
        if (has ? (st != QUIL_OK || child_pk != want) : st != QUIL_ERR_NOT_FOUND)
        {
            oracle_fail("a level lookup differs");
        }
    }
    return QUIL_OK;
}

static void check_oracle(void)
{
    static const uint64_t seeds[] = {1U, 77U, 4242U};
    size_t s;
    for (s = 0U; s < sizeof(seeds) / sizeof(seeds[0]); ++s)
    {
        tables_t t;
        open_database();
        oracle_seed = seeds[s];
        /* The multiplication spreads the small seeds over all 64 bits, so the first draws of the
           three runs do not look alike. */
        rng_state = seeds[s] * UINT64_C(0x9E3779B97F4A7C15) + 1U;
        parent_counter = 0U;
        tiny_counter = 0U;
        oracle_accepted = 0U;
        oracle_refused = 0U;
        CHECK(sqlite3_open(":memory:", &sql) == SQLITE_OK);
        sqlite3_extended_result_codes(sql, 1);
        sql_exec("PRAGMA foreign_keys=ON;"
                 "CREATE TABLE parent (id INTEGER PRIMARY KEY, name BLOB NOT NULL, score INTEGER CHECK (score BETWEEN -1000 AND 1000),"
                 " weight REAL, note BLOB);"
                 "CREATE UNIQUE INDEX parent_name ON parent (name IS NULL, ifnull(name, x''));"
                 "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id), tag BLOB NOT NULL, level REAL);"
                 "CREATE UNIQUE INDEX child_parent_tag ON child (parent_id IS NULL, ifnull(parent_id, 0), tag IS NULL, ifnull(tag, x''));"
                 "CREATE TABLE tiny (id INTEGER PRIMARY KEY, v INTEGER);");
        ins_parent = sql_prepare("INSERT INTO parent VALUES (?, ?, ?, ?, ?)");
        ins_child = sql_prepare("INSERT INTO child VALUES (?, ?, ?, ?)");
        ins_tiny = sql_prepare("INSERT INTO tiny VALUES (?, ?)");
        has_parent_key = sql_prepare("SELECT 1 FROM parent WHERE id = ?");
        has_parent_name = sql_prepare("SELECT 1 FROM parent WHERE name = ?");
        has_child_key = sql_prepare("SELECT 1 FROM child WHERE id = ?");
        /* IS matches NULL with NULL, where = would find nothing for a NULL parent. */
        has_child_pair = sql_prepare("SELECT 1 FROM child WHERE parent_id IS ? AND tag = ?");
        has_tiny_key = sql_prepare("SELECT 1 FROM tiny WHERE id = ?");
        min_parent_name = sql_prepare("SELECT min(id) FROM parent WHERE name = ?");
        min_child_pair = sql_prepare("SELECT min(id) FROM child WHERE parent_id IS ? AND tag = ?");
        min_child_level = sql_prepare("SELECT min(id) FROM child WHERE level IS ?");
        all_parents = sql_prepare("SELECT id, name, score, weight, note FROM parent ORDER BY id");
        all_children = sql_prepare("SELECT id, parent_id, tag, level FROM child ORDER BY id");
        all_tinies = sql_prepare("SELECT id, v FROM tiny ORDER BY id");
        int failures_before = failures;
        /* Stops at the first failure of this seed: once the two databases differ, later steps
           would report the same difference over and over. */
        for (oracle_step = 0U; oracle_step < 300U && failures == failures_before; ++oracle_step)
        {
            op_t ops[3];
            /* Fifteen steps in a hundred are transactions of two or three inserts, the rest single
               ones. */
            uint32_t count = below(100U) < 15U ? 2U + below(2U) : 1U;
            uint32_t k;
            for (k = 0U; k < count; ++k)
            {
                random_op(&ops[k]);
            }
            oracle_batch(ops, count);
            CHECK(quil_transaction_read(&db, compare_fn, &t) == QUIL_OK);
        }
        CHECK(reports == 0U && partial_reports == 0U);
        /* Both answers came often enough to mean something. */
        CHECK(oracle_accepted > 100U && oracle_refused > 40U);
        /* Statements are finalized before their connection is closed; the next seed opens a new
           one. */
        sqlite3_finalize(ins_parent);
        sqlite3_finalize(ins_child);
        sqlite3_finalize(ins_tiny);
        sqlite3_finalize(has_parent_key);
        sqlite3_finalize(has_parent_name);
        sqlite3_finalize(has_child_key);
        sqlite3_finalize(has_child_pair);
        sqlite3_finalize(has_tiny_key);
        sqlite3_finalize(min_parent_name);
        sqlite3_finalize(min_child_pair);
        sqlite3_finalize(min_child_level);
        sqlite3_finalize(all_parents);
        sqlite3_finalize(all_children);
        sqlite3_finalize(all_tinies);
        sqlite3_close_v2(sql);
    }
}

int main(int argc, char **argv)
{
    /* A group name runs that group alone. Each check formats its own database and seeds its own
       random numbers where it draws them, so groups give the same result alone or together. */
    const char *group = argc > 1 ? argv[1] : "";
    if (group[0] == '\0' || strcmp(group, "indexes") == 0)
    {
        check_indexes();
    }
    if (group[0] == '\0' || strcmp(group, "malformed") == 0)
    {
        check_malformed();
    }
    if (group[0] == '\0' || strcmp(group, "constraints") == 0)
    {
        check_constraints();
    }
    if (group[0] == '\0' || strcmp(group, "numbering") == 0)
    {
        check_numbering();
    }
    if (group[0] == '\0' || strcmp(group, "dispatch") == 0)
    {
        check_dispatch();
    }
    if (group[0] == '\0' || strcmp(group, "changes") == 0)
    {
        check_changes();
    }
    if (group[0] == '\0' || strcmp(group, "oracle") == 0)
    {
        check_oracle();
    }
    /* sim is tested because a name that matches no group gets here without running a check. */
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
