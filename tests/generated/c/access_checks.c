/* Table accesses of queries (access_under_test.h) on the RAM flash
 * simulator: a table of several hundred rows and its three indexes are
 * written with the tree insert; then every case, in direct mode and in loop
 * mode, must return after its WHERE condition exactly the rows of the model
 * that the condition accepts and that SQLite returns for the same rows, in the order its access keeps (index key
 * bytes, and for ordered columns their values with NULL after every value
 * ascending and before every value descending). Entries whose
 * rows are gone are skipped; damaged entries end the access with
 * QUIL_ERR_CORRUPT_NEEDS_REPAIR after one report and one rebuild request;
 * read failures, on a tree's root or from any read of a run on, end it
 * with an error. Compiled in one translation unit with the emitted runtime
 * text and its stand-ins.
 * Usage: access_checks [sweep]; sweep adds reads failing from every point. */
#include <sqlite3.h>
#include <stddef.h>
#include <stdlib.h>

#include "generated/c/fill_text.h"
#include "generated/c/tree_blocks.h"

/* Bounds every array of rows and ids here. fill_code needs at most two letters for it, since 26 +
   26 * 26 = 702 codes exist, and make_row's ids then run from -2000 to 7 * 599 - 2000 = 2193. */
#define ROWS 600U
#define SEQ 20U

/* Rebuild requests are the flags of the rebuild queue: how many are set,
   and whether that of the index slot at a root offset is. */
static uint32_t rebuild_requests(void)
{
    uint32_t n = 0U;
    uint32_t s;
    for (s = 0U; s < QUIL_SB_INDEX_CAPACITY; ++s)
    {
        n += db.derived_rebuild_pending_index[s] != 0U ? 1U : 0U;
    }
    /* Foreign key slots are counted too, so a request that lands in the wrong queue still raises
       the total. check_damage demands a total of 1 together with rebuild_queued, which pins the
       request to the one index. */
    for (s = 0U; s < QUIL_SB_FK_CAPACITY; ++s)
    {
        n += db.derived_rebuild_pending_fk[s] != 0U ? 1U : 0U;
    }
    return n;
}

static bool rebuild_queued(uint16_t root_sb_offset)
{
    /* The inverse of the offset that check_damage computes: the offset of index_roots[2] gives
       slot 2. The subtraction is done in size_t, so an offset before index_roots wraps to a huge
       slot and the range test below turns it into false. */
    const size_t slot = (root_sb_offset - offsetof(quil_superblock_t, index_roots)) / sizeof(db.superblock.index_roots[0]);
    return slot < QUIL_SB_INDEX_CAPACITY && db.derived_rebuild_pending_index[slot] != 0U;
}

static uint32_t partial_results;
static uint64_t partial_block;

static void on_report(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)replica_idx;
    (void)ctx;
    /* Partial results are kept apart from other corruption events because the checks treat them
       differently: damage to an index must give exactly one, at a known block, while check_cases
       wants both counters at zero. */
    if (event == QUIL_CORRUPTION_PARTIAL_RESULT)
    {
        ++partial_results;
        partial_block = block_id;
    }
    else
    {
        ++reports;
    }
}

/* Has to run before each access whose reports are judged, because the counters and the queue flags
   add up over runs. Nothing between two runs clears the flags otherwise. */
static void clear_reports(void)
{
    memset((void *)db.derived_rebuild_pending_index, 0, sizeof(db.derived_rebuild_pending_index));
    memset((void *)db.derived_rebuild_pending_fk, 0, sizeof(db.derived_rebuild_pending_fk));
    partial_results = 0U;
    partial_block = 0U;
    reports = 0U;
}

typedef struct
{
    /* The eight spare places let a result hold somewhat more rows than the model has, so a surplus
       can be seen. They also give run_direct a scratch row at want.rows[ROWS]. */
    quil_items_row_t rows[ROWS + 8U];
    uint32_t count;
} result_t;

static void add_result(result_t *res, const quil_items_row_t *row)
{
    /* The count goes on past the array's end while the rows are dropped, so an access that returns
       too much is seen by its count. Code that reads rows must therefore bound its index or
       compare the count with a smaller one first. */
    if (res->count < ROWS + 8U)
    {
        res->rows[res->count] = *row;
    }
    ++res->count;
}

/* Writes to the index root in db's live superblock, so it belongs between
   quil_transaction_write_begin_ and the commit. A snapshot that reader() took earlier is a
   separate copy and keeps its old roots. */
static quil_status_t put_entry(quil_txn_t *txn, uint32_t slot, const uint8_t *key, uint32_t key_len, const uint8_t *val, uint32_t val_len)
{
    return quil_betree_insert_msg(txn, &db.superblock.index_roots[slot], QUIL_MSG_INSERT, key, key_len, val, val_len, &db.superblock.index_roots[slot], quil_sb_index_replica_count_(db.superblock.schema_version, slot), QUIL_OWNER_INDEX(slot));
}

static quil_status_t drop_entry(quil_txn_t *txn, uint32_t slot, const uint8_t *key, uint32_t key_len)
{
    return quil_betree_insert_msg(txn, &db.superblock.index_roots[slot], QUIL_MSG_DELETE, key, key_len, NULL, 0U, &db.superblock.index_roots[slot], quil_sb_index_replica_count_(db.superblock.schema_version, slot), QUIL_OWNER_INDEX(slot));
}

/* One access under test behind untyped pointers, so the same loops can drive iterators of
   different types. Condition, mode and order together are what find_case looks a case up by. The
   function pointers take the iterator that lies in iter_store. */
typedef struct
{
    const char *condition;
    const char *mode;
    int order; /* 1 ascending, -1 descending, 0 none */
    size_t iter_size;
    void (*init)(void *it);
    /* Works on the iterator because the condition's parameters are read from it; init must have
       run before. expect_rows applies it to the model's rows, independently of the open, next and
       all functions that are being tested. */
    bool (*where)(const void *it, const quil_items_row_t *row);
    quil_status_t (*open)(quil_txn_t *txn, void *it);
    quil_status_t (*next)(quil_txn_t *txn, void *it, quil_items_row_t *out);
    quil_status_t (*all)(quil_txn_t *txn, void *it, result_t *res);
    /* Writes the bytes the access sorts by and returns their length. The callers here give it 32
       bytes, so a longer key needs larger buffers in in_order and matches_oracle. */
    uint32_t (*order_key)(const quil_items_row_t *row, uint8_t *out);
    const char *sql; /* the same rows from SQLite, in the access's order */
    void (*bind)(sqlite3_stmt *st, const void *it);
} access_case_t;

/* The text of a char value: up to its NUL. */
static size_t text_length(const char *text, size_t width)
{
    size_t n = 0U;
    /* The width is tested first because a value that fills its whole array has no NUL; without
       that test the read would run past the array. */
    while (n < width && text[n] != '\0')
    {
        ++n;
    }
    return n;
}

#include "access_under_test.h"

/* Row i has the id 7 * i - 2000, so the array is in ascending id order and matches_oracle can
   compute a row's place from its id. write_rows fills it, and the expected rows, the SQLite table
   and the damaged entries are all taken from it. */
static quil_items_row_t model[ROWS];

static void fill_code(char *code, uint32_t i)
{
    memset(code, 0, 4U);
    if (i < 26U)
    {
        code[0] = (char)('a' + i);
        return;
    }
    /* Rows from 26 on get two letters: row 54 has 28 / 26 = 1 and 28 % 26 = 2, thus "bc". The last
       row, 599, gets "wb". No two rows share a code, as the unique index requires. */
    code[0] = (char)('a' + (i - 26U) / 26U);
    code[1] = (char)('a' + (i - 26U) % 26U);
}

static void make_row(uint32_t i, quil_items_row_t *row)
{
    static const float weights[] = {-0.0f, 0.0f, 0.1f, -2.5f, 0.5f, 1e30f, -1e-30f, 3.25f};
    /* same_rows compares whole structs with memcmp, so bytes that no assignment below reaches,
       such as padding, need a known value. */
    memset(row, 0, sizeof(*row));
    /* Steps of 7 leave gaps between the ids, which gives write_dangling_entries a key inside the
       range that no row has. */
    row->id = (int32_t)(7U * i) - 2000;
    /* Rows 0, 97, 194 and so on take the largest uint16 value, so the top end of the column's
       range is in the index as well; the others spread evenly over groups 0 to 4. */
    row->grp = i % 97U == 0U ? (uint16_t)65535U : (uint16_t)(i % 5U);
    if (i % 11U == 0U)
    {
        quil_items_set_null_score(row);
    }
    else
    {
        /* Gives scores from -100 to 100. Row 16 has 592 % 201 = 190 and so the score 90. */
        row->score = (int32_t)((i * 37U) % 201U) - 100;
    }
    if (i % 13U == 0U)
    {
        quil_items_set_null_weight(row);
    }
    else
    {
        /* The remainder 8 would lie past the eight entries of weights, so those rows take their
           own number as weight: row 17 weighs 17. The table holds both zeros, which compare equal
           as floats though their bits differ. */
        row->weight = i % 9U == 8U ? (float)i : weights[i % 9U];
    }
    fill_code(row->code, i);
    row->flag = i % 3U == 0U;
}

static void fresh_database(void)
{
    fresh_device();
    db.corruption_fn = on_report;
    writer_on();
    /* Opens refuse a handle without this value, as check_opens shows by clearing it. */
    db.init_magic = QUIL_INIT_MAGIC;
    db.superblock.commit_seq = SEQ;
    db.seq_high_water = SEQ;
}

static void write_rows(void)
{
    uint32_t i;
    for (i = 0U; i < ROWS; ++i)
    {
        make_row(i, &model[i]);
    }
    /* Six transactions of 100 rows each. The second bound of the inner loop keeps the last batch
       inside the model if ROWS stops being a multiple of 100. */
    for (i = 0U; i < ROWS; i += 100U)
    {
        quil_writer_ctx_t wtx;
        quil_txn_t writer = { &db, &db.superblock, 0U };
        uint32_t j;
        CHECK(quil_transaction_write_begin_(&db, &wtx) == QUIL_OK);
        for (j = i; j < i + 100U && j < ROWS; ++j)
        {
            CHECK(put_items_row(&writer, &model[j]) == QUIL_OK);
        }
        CHECK(txn_commit_drained(&wtx, true) == QUIL_OK);
    }
}

/* Entries of every index that name a primary key no row has. */
static void write_dangling_entries(void)
{
    quil_writer_ctx_t wtx;
    quil_txn_t writer = { &db, &db.superblock, 0U };
    quil_items_row_t ghost;
    uint8_t key[32];
    uint8_t val[8];
    uint32_t kl;
    make_row(2U, &ghost); /* grp 2, weight 0.1 */
    /* No row has this id: 1 + 2000 = 2001 is not a multiple of 7, and the neighbours are -5 and 2.
       The ghost is put in neither the table nor the model, so check_cases fails if an access
       returns it or reports it as damage. */
    ghost.id = 1;
    /* Lies behind the last row's code "wb", so this entry does not replace a real one in the
       unique index. */
    fill_text(ghost.code, "zz", 4U);
    CHECK(quil_transaction_write_begin_(&db, &wtx) == QUIL_OK);
    kl = entry_ux_code(&ghost, key, val);
    /* A unique entry carries a value of 4 bytes; the entries of the other two indexes have an
       empty value. check_damage relies on this when it writes 3 bytes instead. */
    CHECK(put_entry(&writer, QUIL_IDX_ITEMS_UX_CODE, key, kl, val, 4U) == QUIL_OK);
    kl = entry_ix_grp_score(&ghost, key, val);
    CHECK(put_entry(&writer, QUIL_IDX_ITEMS_IX_GRP_SCORE, key, kl, val, 0U) == QUIL_OK);
    kl = entry_ix_weight(&ghost, key, val);
    CHECK(put_entry(&writer, QUIL_IDX_ITEMS_IX_WEIGHT, key, kl, val, 0U) == QUIL_OK);
    CHECK(txn_commit_drained(&wtx, true) == QUIL_OK);
}

/* Copies the superblock into the caller's snapshot, which must outlive the transaction that points
   to it. A commit made afterwards does not show in the copy, so a check that has written needs a
   new reader to see its own change. */
static quil_txn_t reader(quil_superblock_t *snapshot)
{
    quil_txn_t txn;
    *snapshot = db.superblock;
    txn.db = &db;
    txn.sb = snapshot;
    txn.serial = 0U;
    return txn;
}

static int by_id(const void *a, const void *b)
{
    const quil_items_row_t *x = (const quil_items_row_t *)a;
    const quil_items_row_t *y = (const quil_items_row_t *)b;
    return x->id < y->id ? -1 : (x->id > y->id ? 1 : 0);
}

/* One store for the iterators of all cases, aligned for any type; check_cases verifies that each
   iterator fits. Its content outlives a run, which matches_oracle uses, and the next init starts
   it anew. */
static union
{
    max_align_t align;
    unsigned char bytes[64U * 1024U];
} iter_store;

static result_t got;
/* The rows expect_rows found for the current case, sorted by id. same_rows compares with whatever
   lies here, so expect_rows must have run for the same case first. */
static result_t want;

/* The rows come in the access's order: order keys never go back, and a
   table scan's primary keys strictly advance. */
static bool in_order(const access_case_t *c, const result_t *res)
{
    uint32_t i;
    for (i = 1U; i < res->count && i < ROWS; ++i)
    {
        uint8_t a[32];
        uint8_t b[32];
        uint32_t al = c->order_key(&res->rows[i - 1U], a);
        uint32_t bl = c->order_key(&res->rows[i], b);
        /* Only the common length is compared, so a key that is a prefix of its neighbour counts as
           equal to it. */
        int cmp = memcmp(a, b, al < bl ? al : bl);
        /* The product is positive exactly when the keys go against the order: ascending with a
           positive cmp, or descending with a negative one. With order 0 it is zero and nothing is
           refused. In a full scan equal keys are refused too, since they would mean the same
           primary key twice. */
        if (c->order * cmp > 0 || (strcmp(c->mode, "full") == 0 && cmp == 0))
        {
            return false;
        }
    }
    return true;
}

/* The rows of res, as a set, are the model's rows that pass the case's
   condition. */
static bool same_rows(result_t *res)
{
    uint32_t i;
    /* The counts come first: want holds at most ROWS rows, so equal counts also keep the sort and
       the loop below within the rows that res really stored. */
    if (res->count != want.count)
    {
        return false;
    }
    /* Sorts res in place and so destroys the order the access returned. Checks of that order have
       to come before this call. */
    qsort(res->rows, res->count, sizeof(res->rows[0]), by_id);
    for (i = 0U; i < res->count; ++i)
    {
        if (memcmp(&res->rows[i], &want.rows[i], sizeof(want.rows[i])) != 0)
        {
            return false;
        }
    }
    return true;
}

/* Direct mode: next until the end, then once more. */
static quil_status_t run_direct(const access_case_t *c, quil_txn_t *txn, result_t *res)
{
    quil_status_t st;
    uint32_t calls;
    memset(res, 0, sizeof(*res));
    c->init(&iter_store);
    st = c->open(txn, &iter_store);
    if (st != QUIL_OK)
    {
        return st;
    }
    /* Twice the table's size is more than a correct access returns. One that never ends leaves the
       loop with QUIL_OK, which the callers do not take for the end in this mode. */
    for (calls = 0U; calls < 2U * ROWS; ++calls)
    {
        quil_items_row_t row;
        st = c->next(txn, &iter_store, &row);
        if (st != QUIL_OK)
        {
            break;
        }
        add_result(res, &row);
    }
    /* A finished iterator must go on saying QUIL_DONE. The extra row goes to want.rows[ROWS],
       which lies behind the at most ROWS wanted rows and so disturbs no comparison. Any other
       answer becomes QUIL_ERR_FULL, which is not the QUIL_DONE that check_cases expects. */
    if (st == QUIL_DONE && c->next(txn, &iter_store, &want.rows[ROWS]) != QUIL_DONE)
    {
        return QUIL_ERR_FULL;
    }
    return st;
}

static quil_status_t run_loop(const access_case_t *c, quil_txn_t *txn, result_t *res)
{
    memset(res, 0, sizeof(*res));
    c->init(&iter_store);
    return c->all(txn, &iter_store, res);
}

/* Uses iter_store for the parameters and overwrites what a run left there, so it belongs before
   the runs of its case and not between a run and matches_oracle. */
static void expect_rows(const access_case_t *c)
{
    uint32_t i;
    memset(&want, 0, sizeof(want));
    c->init(&iter_store);
    for (i = 0U; i < ROWS; ++i)
    {
        if (c->where(&iter_store, &model[i]))
        {
            add_result(&want, &model[i]);
        }
    }
    qsort(want.rows, want.count, sizeof(want.rows[0]), by_id);
}

static sqlite3 *oracle;

/* The model's rows in SQLite: NULLs as NULL, floats as the doubles they
   are, char values as their texts. */
static void fill_oracle(void)
{
    /* Takes its rows from the model, so write_rows must have run. The dangling entries have no row
       here, hence SQLite's answer leaves them out as well. */
    sqlite3_stmt *st = NULL;
    uint32_t i;
    CHECK(sqlite3_open(":memory:", &oracle) == SQLITE_OK);
    CHECK(sqlite3_exec(oracle, "CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, score INTEGER, weight REAL, code TEXT NOT NULL, flag INTEGER)", NULL, NULL, NULL) == SQLITE_OK);
    CHECK(sqlite3_prepare_v2(oracle, "INSERT INTO items VALUES (?, ?, ?, ?, ?, ?)", -1, &st, NULL) == SQLITE_OK);
    for (i = 0U; i < ROWS; ++i)
    {
        const quil_items_row_t *row = &model[i];
        (void)sqlite3_bind_int64(st, 1, row->id);
        (void)sqlite3_bind_int64(st, 2, row->grp);
        if (quil_items_is_null_score(row))
        {
            (void)sqlite3_bind_null(st, 3);
        }
        else
        {
            (void)sqlite3_bind_int64(st, 3, row->score);
        }
        if (quil_items_is_null_weight(row))
        {
            (void)sqlite3_bind_null(st, 4);
        }
        else
        {
            (void)sqlite3_bind_double(st, 4, (double)row->weight);
        }
        (void)sqlite3_bind_text(st, 5, row->code, (int)text_length(row->code, sizeof(row->code)), SQLITE_TRANSIENT);
        if (quil_items_is_null_flag(row))
        {
            (void)sqlite3_bind_null(st, 6);
        }
        else
        {
            (void)sqlite3_bind_int64(st, 6, row->flag ? 1 : 0);
        }
        /* Resetting a statement keeps its bindings, which does no harm because each round binds
           all six parameters again, NULLs included. */
        CHECK(sqlite3_step(st) == SQLITE_DONE);
        (void)sqlite3_reset(st);
    }
    (void)sqlite3_finalize(st);
}

static int by_value(const void *a, const void *b)
{
    const int32_t x = *(const int32_t *)a;
    const int32_t y = *(const int32_t *)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* The rows of res are SQLite's for the case's query: the same rows, and
   where the access keeps an order, at each place a row of the same order
   key (ties in any order). */
static bool matches_oracle(const access_case_t *c, const result_t *res)
{
    static int32_t ids[ROWS + 8U];
    static int32_t mine[ROWS + 8U];
    sqlite3_stmt *st = NULL;
    uint32_t n = 0U;
    uint32_t i;
    int rc;
    if (sqlite3_prepare_v2(oracle, c->sql, -1, &st, NULL) != SQLITE_OK)
    {
        printf("SQLite refuses %s: %s\n", c->sql, sqlite3_errmsg(oracle));
        return false;
    }
    /* Reads the parameters from the iterator of the run just made, so both sides answer the same
       question. Another init in between would put a different case's parameters here. */
    c->bind(st, &iter_store);
    /* The step comes before the bound: if the array fills up, rc is still SQLITE_ROW and the test
       below refuses the result. */
    while ((rc = sqlite3_step(st)) == SQLITE_ROW && n < ROWS + 8U)
    {
        ids[n++] = (int32_t)sqlite3_column_int64(st, 0);
    }
    (void)sqlite3_finalize(st);
    if (rc != SQLITE_DONE || n != res->count)
    {
        return false;
    }
    for (i = 0U; i < n; ++i)
    {
        /* Inverts make_row's id: -1615 gives 385 / 7 = 55. An id no row has may also land inside
           the array, as 1 gives 285, and is refused because model[285] has the id -5. */
        const int64_t at = ((int64_t)ids[i] + 2000) / 7;
        uint8_t a[32];
        uint8_t b[32];
        uint32_t al;
        uint32_t bl;
        if (at < 0 || at >= (int64_t)ROWS || model[at].id != ids[i])
        {
            return false;
        }
        mine[i] = res->rows[i].id;
        al = c->order_key(&res->rows[i], a);
        bl = c->order_key(&model[at], b);
        /* Compares the key at this place and not the id, since rows with equal keys may come in
           either order. That the ids agree as a whole is left to the sorted comparison at the end. */
        if (c->order != 0 && (al != bl || memcmp(a, b, al) != 0))
        {
            return false;
        }
    }
    qsort(ids, n, sizeof(ids[0]), by_value);
    qsort(mine, n, sizeof(mine[0]), by_value);
    return memcmp(ids, mine, n * sizeof(ids[0])) == 0;
}

static void check_cases(void)
{
    const size_t count = sizeof(access_cases) / sizeof(access_cases[0]);
    uint32_t nonempty = 0U;
    size_t n;
    for (n = 0U; n < count; ++n)
    {
        const access_case_t *c = &access_cases[n];
        quil_superblock_t snapshot;
        quil_txn_t txn = reader(&snapshot);
        int mode;
        CHECK(c->iter_size <= sizeof(iter_store));
        /* Comes before the runs because it fills want, which same_rows needs, and uses the same
           iter_store. */
        expect_rows(c);
        nonempty += want.count > 0U ? 1U : 0U;
        for (mode = 0; mode < 2; ++mode)
        {
            quil_status_t st;
            bool oracle_agrees;
            clear_reports();
            st = mode == 0 ? run_direct(c, &txn, &got) : run_loop(c, &txn, &got);
            oracle_agrees = matches_oracle(c, &got);
            /* Direct mode ends with QUIL_DONE, loop mode with QUIL_OK. same_rows stands after the
               two checks that need the returned order, because it sorts got. The zero counters
               show that the dangling entries were skipped without being taken for damage. */
            if (st != (mode == 0 ? QUIL_DONE : QUIL_OK) || !in_order(c, &got) || !oracle_agrees || !same_rows(&got) || partial_results != 0U || rebuild_requests() != 0U || reports != 0U)
            {
                printf("FAIL case %u (%s, %s, %s mode): status %d, %u rows, %u wanted, order %s, SQLite %s, %u partial reports\n", (unsigned)n, c->condition, c->mode, mode == 0 ? "direct" : "loop", (int)st, (unsigned)got.count, (unsigned)want.count, in_order(c, &got) ? "kept" : "broken", oracle_agrees ? "agrees" : "differs", (unsigned)partial_results);
                failures++;
            }
        }
    }
    /* Most cases find rows; the rest find none by design. */
    CHECK(nonempty >= count / 2U);
}

static const access_case_t *find_case(const char *condition, const char *mode, int order)
{
    size_t n;
    for (n = 0U; n < sizeof(access_cases) / sizeof(access_cases[0]); ++n)
    {
        if (strcmp(access_cases[n].condition, condition) == 0 && strcmp(access_cases[n].mode, mode) == 0 && access_cases[n].order == order)
        {
            return &access_cases[n];
        }
    }
    printf("no case %s (%s)\n", condition, mode);
    /* Stops the program, because a condition text that no longer matches the table would otherwise
       drop its check unnoticed. */
    exit(1);
}

/* Values in their column's order, NULL after every value ascending and
   before every value descending, without the key bytes: what the access
   keeps is the order of the values. */
#define VALUES_IN_ORDER(fn, member)                                                        \
    static bool fn(const result_t *res, int order)                                         \
    {                                                                                      \
        uint32_t i;                                                                        \
        for (i = 1U; i < res->count && i < ROWS; ++i)                                      \
        {                                                                                  \
            const quil_items_row_t *a = &res->rows[i - 1U];                                \
            const quil_items_row_t *b = &res->rows[i];                                     \
            const bool a_null = quil_items_is_null_##member(a) != 0;                       \
            const bool b_null = quil_items_is_null_##member(b) != 0;                       \
            if (order > 0 ? (a_null && !b_null) : (!a_null && b_null))                     \
            {                                                                              \
                return false;                                                              \
            }                                                                              \
            if (!a_null && !b_null && (order > 0 ? a->member > b->member : a->member < b->member)) \
            {                                                                              \
                return false;                                                              \
            }                                                                              \
        }                                                                                  \
        return true;                                                                       \
    }
/* Going through neighbours, an ascending result fails on a value after a NULL, a descending one on
   a NULL after a value. Two NULLs or two equal values pass, and so do -0.0 and 0.0 in either
   order. */
VALUES_IN_ORDER(weights_in_order, weight)
VALUES_IN_ORDER(scores_in_order, score)

static void check_value_order(void)
{
    /* The score cases hold grp to a single value, since scores are only in order within one group. */
    static const struct
    {
        const char *condition;
        const char *mode;
        int order;
        bool (*in_order)(const result_t *res, int order);
    } cases[] = {
        {"", "ordered", 1, weights_in_order},
        {"", "ordered", -1, weights_in_order},
        {"grp = 3", "ordered", 1, scores_in_order},
        {"grp = @g uint16", "prefix", 1, scores_in_order},
        {"weight >= @d double", "range", 1, weights_in_order},
    };
    size_t k;
    for (k = 0U; k < sizeof(cases) / sizeof(cases[0]); ++k)
    {
        const access_case_t *c = find_case(cases[k].condition, cases[k].mode, cases[k].order);
        quil_superblock_t snapshot;
        quil_txn_t txn = reader(&snapshot);
        /* A result of fewer than two rows is in order trivially, so the count must show that
           neighbours were compared. */
        CHECK(run_direct(c, &txn, &got) == QUIL_DONE && got.count > 1U && cases[k].in_order(&got, c->order));
        CHECK(run_loop(c, &txn, &got) == QUIL_OK && got.count > 1U && cases[k].in_order(&got, c->order));
    }
}

typedef struct
{
    const char *condition;
    const char *mode;
    int order;
    uint32_t slot;
    /* An index into model. The row's correct entry is encoded first and then changed, so the
       damage lies where the access reads. */
    uint32_t row; /* whose entry is damaged */
    /* A unique entry's value one byte short, else the key one byte long:
       a longer key sorts right behind the entry it extends and so lies in
       the leaf a scan reads for it. */
    bool short_value;
} damage_case_t;

/* An entry of the wrong length in the index the access reads. */
static void check_damage(void)
{
    /* Each row must satisfy its condition or the scan would not meet the entry: row 16 has grp 16
       % 5 = 1 and score 90, which is at least -50, and row 54 has the code with two letters, "bc". */
    static const damage_case_t cases[] = {
        {"grp = @g uint16", "prefix", 1, QUIL_IDX_ITEMS_IX_GRP_SCORE, 7U, false},
        {"grp = 1 AND score >= -50", "range", 1, QUIL_IDX_ITEMS_IX_GRP_SCORE, 16U, false},
        {"", "ordered", 1, QUIL_IDX_ITEMS_IX_WEIGHT, 5U, false},
        {"code = @c char[4]", "unique", 0, QUIL_IDX_ITEMS_UX_CODE, 54U, true},
    };
    size_t k;
    for (k = 0U; k < sizeof(cases) / sizeof(cases[0]); ++k)
    {
        const damage_case_t *d = &cases[k];
        const access_case_t *c = find_case(d->condition, d->mode, d->order);
        const uint16_t offset = (uint16_t)(offsetof(quil_superblock_t, index_roots) + d->slot * sizeof(db.superblock.index_roots[0]));
        uint8_t key[32];
        uint8_t val[8];
        uint32_t kl;
        int mode;
        quil_writer_ctx_t wtx;
        quil_txn_t writer = { &db, &db.superblock, 0U };
        const quil_items_row_t *row = &model[d->row];
        kl = d->slot == QUIL_IDX_ITEMS_UX_CODE ? entry_ux_code(row, key, val) : (d->slot == QUIL_IDX_ITEMS_IX_WEIGHT ? entry_ix_weight(row, key, val) : entry_ix_grp_score(row, key, val));
        CHECK(quil_transaction_write_begin_(&db, &wtx) == QUIL_OK);
        /* Written just behind the encoded key and used only when the length passed on is kl + 1.
           The key buffer therefore needs one byte more than the longest entry. */
        key[kl] = 0x5AU;
        /* The two kinds of damage leave different states. The short value is inserted under the
           right key and takes the place of the correct entry, while the longer key is an
           additional entry beside the correct one. */
        CHECK(put_entry(&writer, d->slot, key, d->short_value ? kl : kl + 1U, val, d->short_value ? 3U : 0U) == QUIL_OK);
        CHECK(txn_commit_drained(&wtx, true) == QUIL_OK);
        for (mode = 0; mode < 2; ++mode)
        {
            quil_superblock_t snapshot;
            quil_txn_t txn = reader(&snapshot);
            quil_status_t st;
            clear_reports();
            st = mode == 0 ? run_direct(c, &txn, &got) : run_loop(c, &txn, &got);
            /* The reader was taken after the commit, so its root is the one the damaged entry is
               reached from, and the report must name the first replica of that root. The request
               must be for this index and no other. */
            if (st != QUIL_ERR_CORRUPT_NEEDS_REPAIR || partial_results != 1U || partial_block != snapshot.index_roots[d->slot].replicas[0] || rebuild_requests() != 1U || !rebuild_queued(offset))
            {
                printf("FAIL damage %s (%s, %s mode): status %d, %u partial reports, %u rebuild requests\n", d->condition, d->mode, mode == 0 ? "direct" : "loop", (int)st, (unsigned)partial_results, (unsigned)rebuild_requests());
                failures++;
            }
        }
        /* The repair: the index holds its right entries again. */
        CHECK(quil_transaction_write_begin_(&db, &wtx) == QUIL_OK);
        /* Each kind is undone in its own way: the short value is overwritten with all 4 bytes, the
           additional key is deleted. Later checks use the same indexes and need them whole. */
        if (d->short_value)
        {
            CHECK(put_entry(&writer, d->slot, key, kl, val, 4U) == QUIL_OK);
        }
        else
        {
            CHECK(drop_entry(&writer, d->slot, key, kl + 1U) == QUIL_OK);
        }
        CHECK(txn_commit_drained(&wtx, true) == QUIL_OK);
        {
            quil_superblock_t snapshot;
            quil_txn_t txn = reader(&snapshot);
            /* Run again because the repaired index is compared by rows, not just by status. The
               demand for a nonempty want shows that the scan found something after the repair. */
            expect_rows(c);
            clear_reports();
            CHECK(run_direct(c, &txn, &got) == QUIL_DONE && same_rows(&got) && want.count > 0U);
            CHECK(run_loop(c, &txn, &got) == QUIL_OK && same_rows(&got));
            CHECK(partial_results == 0U && rebuild_requests() == 0U);
        }
    }
}

/* Two opens in one function; opens refused for an unusable handle. */
static void check_opens(void)
{
    static union
    {
        max_align_t align;
        struct
        {
            two_a_t a;
            two_b_t b;
        } s;
    } two;
    quil_superblock_t snapshot;
    quil_txn_t txn = reader(&snapshot);
    quil_txn_t no_snapshot = { &db, NULL, 0U };
    const access_case_t *prefix = find_case("grp = @g uint16", "prefix", 1);
    const access_case_t *full = find_case("flag = 1", "full", 1);
    memset(&two, 0, sizeof(two));
    two.s.a.g = 2U;
    CHECK(two_opens(&txn, &two.s.a, &two.s.b) == QUIL_OK);
    db.init_magic = 0U;
    CHECK(two_opens(&txn, &two.s.a, &two.s.b) == QUIL_ERR_PARAM);
    prefix->init(&iter_store);
    CHECK(prefix->open(&txn, &iter_store) == QUIL_ERR_PARAM);
    full->init(&iter_store);
    CHECK(full->open(&txn, &iter_store) == QUIL_ERR_PARAM);
    /* Restored before the last open, so that its refusal can only come from the missing snapshot,
       and so that the following checks have a usable handle. */
    db.init_magic = QUIL_INIT_MAGIC;
    prefix->init(&iter_store);
    CHECK(prefix->open(&no_snapshot, &iter_store) == QUIL_ERR_PARAM);
}

/* Reads failing on the index's root or the table's root: every access
   that reads the failing tree ends with an error, never the end. */
static void check_read_failures(void)
{
    static const struct
    {
        const char *condition;
        const char *mode;
        int order;
        bool reads_index;
    } cases[] = {
        {"grp = @g uint16", "prefix", 1, true},
        {"grp = 1 AND score >= -50", "range", 1, true},
        {"", "ordered", 1, true},
        {"code = @c char[4]", "unique", 0, true},
        {"flag = 1", "full", 1, false},
        {"id = @k int32", "pk", 0, false},
    };
    int failing;
    for (failing = 0; failing < 2; ++failing)
    {
        size_t k;
        for (k = 0U; k < sizeof(cases) / sizeof(cases[0]); ++k)
        {
            const access_case_t *c = find_case(cases[k].condition, cases[k].mode, cases[k].order);
            int mode;
            /* Follows from the mode, as among these cases prefix and range both read the index on
               grp and score. For the two cases that read no index the slot has no meaning and is
               not used. */
            uint32_t slot = strcmp(c->mode, "ordered") == 0 ? QUIL_IDX_ITEMS_IX_WEIGHT : (strcmp(c->mode, "unique") == 0 ? QUIL_IDX_ITEMS_UX_CODE : QUIL_IDX_ITEMS_IX_GRP_SCORE);
            /* These cases do not touch an index, so they would succeed and be counted as failures
               below. */
            if (failing == 0 && !cases[k].reads_index)
            {
                continue;
            }
            for (mode = 0; mode < 2; ++mode)
            {
                quil_superblock_t snapshot;
                quil_txn_t txn = reader(&snapshot);
                quil_status_t st;
                if (failing == 0)
                {
                    fail_reads(&db.superblock.index_roots[slot], quil_sb_index_replica_count_(db.superblock.schema_version, slot));
                }
                else
                {
                    fail_reads(&db.superblock.table_roots[0], QUIL_TABLE_ITEMS_REPLICAS);
                }
                st = mode == 0 ? run_direct(c, &txn, &got) : run_loop(c, &txn, &got);
                /* Errors are the negative statuses, so QUIL_DONE fails here as well: an access
                   that calls an unreadable tree finished would pass off a partial result as the
                   whole. */
                if (st >= 0)
                {
                    printf("FAIL read failure on the %s (%s, %s mode): status %d after %u rows\n", failing == 0 ? "index" : "table", c->condition, mode == 0 ? "direct" : "loop", (int)st, (unsigned)got.count);
                    failures++;
                }
                /* Taken away after each run, so that the next case meets only the fault it sets
                   itself. */
                flash_sim_clear_faults(sim);
            }
        }
    }
}

/* A block found in the cache needs no flash read and would not count towards a fault's skip.
   Emptying the cache lets each run start from the same state. */
static void drop_cache(void)
{
    uint64_t block;
    for (block = 0U; block < QUIL_BLOCK_COUNT; ++block)
    {
        (void)quil_cache_invalidate(&db.rcache, block);
    }
}

/* Every read from the n-th on fails, for n from 0 in growing steps until a
   run reads all it needs before the failure: each run ends with an error,
   or with every row; never with a shortened result taken for the end. */
static void check_reads_failing_from_every_point(void)
{
    static const struct
    {
        const char *condition;
        const char *mode;
        int order;
    } cases[] = {
        {"grp = @g uint16", "prefix", 1},
        {"grp >= 2 AND grp < 4", "range", 1},
        {"", "ordered", -1},
        {"code = @c char[4]", "unique", 0},
        {"score > @x int32", "full", -1},
        {"id = @k int32", "pk", 0},
    };
    size_t k;
    for (k = 0U; k < sizeof(cases) / sizeof(cases[0]); ++k)
    {
        const access_case_t *c = find_case(cases[k].condition, cases[k].mode, cases[k].order);
        int mode;
        expect_rows(c);
        for (mode = 0; mode < 2; ++mode)
        {
            uint32_t skip;
            uint32_t errors = 0U;
            bool whole = false;
            /* Moves by one read up to 8 and then by growing steps: 8, 10, 12, 14, 16, 19. Early
               reads are thus tried one by one, while long scans still finish in a moderate number
               of runs. */
            for (skip = 0U; skip < 100000U && !whole; skip += 1U + skip / 8U)
            {
                quil_superblock_t snapshot;
                quil_txn_t txn = reader(&snapshot);
                flash_sim_fault_t fault;
                quil_status_t st;
                memset(&fault, 0, sizeof(fault));
                fault.op = FLASH_SIM_OP_READ;
                fault.block = FLASH_SIM_ANY_BLOCK;
                fault.skip = skip;
                /* Once reads fail they go on failing, so neither a second try nor another replica
                   can rescue the run. */
                fault.count = FLASH_SIM_FOREVER;
                drop_cache();
                CHECK(flash_sim_add_fault(sim, &fault));
                st = mode == 0 ? run_direct(c, &txn, &got) : run_loop(c, &txn, &got);
                flash_sim_clear_faults(sim);
                if (st < 0)
                {
                    ++errors;
                    continue;
                }
                /* Without an error the result must be complete; a shorter one means that a failed
                   read was taken for the end of the data. */
                whole = same_rows(&got);
                if (!whole || st != (mode == 0 ? QUIL_DONE : QUIL_OK))
                {
                    printf("FAIL reads failing from read %u (%s, %s, %s mode): status %d, %u rows, %u wanted\n", (unsigned)skip, c->condition, c->mode, mode == 0 ? "direct" : "loop", (int)st, (unsigned)got.count, (unsigned)want.count);
                    failures++;
                    break;
                }
            }
            /* Both outcomes must have occurred. No complete run means the limit was reached or a
               result was wrong; no failed run means the fault was never met and the loop proved
               nothing. */
            if (!whole || errors == 0U)
            {
                printf("FAIL reads failing (%s, %s, %s mode): %u runs failed, whole from read %u on: %s\n", c->condition, c->mode, mode == 0 ? "direct" : "loop", (unsigned)errors, (unsigned)skip, whole ? "yes" : "no");
                failures++;
            }
        }
    }
    drop_cache();
}

int main(int argc, char **argv)
{
    const bool sweep = argc > 1 && strcmp(argv[1], "sweep") == 0;
    /* The order matters: write_rows fills the model that the later steps read, the dangling
       entries must exist before check_cases, and the checks after it leave the indexes, the handle
       and the simulator's faults as they found them. */
    fresh_database();
    write_rows();
    write_dangling_entries();
    fill_oracle();
    check_cases();
    check_value_order();
    check_damage();
    check_opens();
    check_read_failures();
    if (sweep)
    {
        check_reads_failing_from_every_point();
    }
    (void)sqlite3_close(oracle);
    return check_report();
}
