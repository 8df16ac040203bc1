/* Checks of integer arithmetic in the generated mutation queries on the RAM
 * flash simulator, built from the schema in mutation_queries_test.cc
 * (ArithmeticOutside64BitsFailsTheStatement). A result that leaves 64 bits,
 * or the range of the column it is stored in, fails the statement with
 * QUIL_ERR_CONSTRAINT and changes nothing; one just inside is stored.
 * INT64_MIN / -1 and INT64_MIN % -1 do not trap; a zero divisor gives NULL.
 * SELECTs fail the same way from WHERE, from HAVING and from an aggregate's
 * argument, and hand out no row after the failure.
 * Usage: arithmetic_checks */
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

static flash_sim_t *sim;
static quil_db_t db;

static void fresh_database(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, NULL, UINT64_C(0x4152495448)) == QUIL_OK);
}

/* The handle of a caller outside any transaction: each call runs its own. */
static quil_txn_t outside(void)
{
    quil_txn_t txn;
    txn.db = &db;
    txn.sb = &db.superblock;
    txn.serial = 0U;
    return txn;
}

enum column { C_i8, C_i16, C_i32, C_i64, C_u8, C_u16, C_u32, C_u64 };
static const char *const column_names[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"};

/* Values travel as the bits of an int64_t, or of the uint64_t for u64. */
#define S(x) ((uint64_t)(int64_t)(x))
#define NUL UINT64_C(0xFEEDFACEFEEDFACE) /* the column is NULL */

static void set_column(quil_n_row_t *row, enum column c, uint64_t v)
{
    int64_t s = (int64_t)v;
    if (v == NUL)
    {
        switch (c)
        {
        case C_i8: quil_n_set_null_i8(row); break;
        case C_i16: quil_n_set_null_i16(row); break;
        case C_i32: quil_n_set_null_i32(row); break;
        case C_i64: quil_n_set_null_i64(row); break;
        case C_u8: quil_n_set_null_u8(row); break;
        case C_u16: quil_n_set_null_u16(row); break;
        case C_u32: quil_n_set_null_u32(row); break;
        case C_u64: quil_n_set_null_u64(row); break;
        }
        return;
    }
    switch (c)
    {
    case C_i8: row->i8 = (int8_t)s; quil_n_clear_null_i8(row); break;
    case C_i16: row->i16 = (int16_t)s; quil_n_clear_null_i16(row); break;
    case C_i32: row->i32 = (int32_t)s; quil_n_clear_null_i32(row); break;
    case C_i64: row->i64 = s; quil_n_clear_null_i64(row); break;
    case C_u8: row->u8 = (uint8_t)s; quil_n_clear_null_u8(row); break;
    case C_u16: row->u16 = (uint16_t)s; quil_n_clear_null_u16(row); break;
    case C_u32: row->u32 = (uint32_t)s; quil_n_clear_null_u32(row); break;
    case C_u64: row->u64 = v; quil_n_clear_null_u64(row); break;
    }
}

static uint64_t get_column(const quil_n_row_t *row, enum column c)
{
    switch (c)
    {
    case C_i8: return quil_n_is_null_i8(row) ? NUL : S(row->i8);
    case C_i16: return quil_n_is_null_i16(row) ? NUL : S(row->i16);
    case C_i32: return quil_n_is_null_i32(row) ? NUL : S(row->i32);
    case C_i64: return quil_n_is_null_i64(row) ? NUL : S(row->i64);
    case C_u8: return quil_n_is_null_u8(row) ? NUL : S(row->u8);
    case C_u16: return quil_n_is_null_u16(row) ? NUL : S(row->u16);
    case C_u32: return quil_n_is_null_u32(row) ? NUL : S(row->u32);
    case C_u64: return quil_n_is_null_u64(row) ? NUL : row->u64;
    }
    return NUL;
}

/* Row id with one column set and every other NULL. */
static void put_row(uint32_t id, enum column c, uint64_t v)
{
    quil_txn_t txn = outside();
    quil_n_row_t row;
    memset(&row, 0, sizeof(row));
    row.id = id;
    set_column(&row, C_i8, NUL);
    set_column(&row, C_i16, NUL);
    set_column(&row, C_i32, NUL);
    set_column(&row, C_i64, NUL);
    set_column(&row, C_u8, NUL);
    set_column(&row, C_u16, NUL);
    set_column(&row, C_u32, NUL);
    set_column(&row, C_u64, NUL);
    set_column(&row, c, v);
    CHECK(quil_n_upsert(&txn, &row) == QUIL_OK);
}

typedef struct
{
    uint32_t id;
    quil_n_row_t row;
    quil_status_t st;
} get_ctx_t;

static quil_status_t get_cb(quil_txn_t *txn, void *ctx)
{
    get_ctx_t *g = (get_ctx_t *)ctx;
    g->st = quil_n_get(txn, g->id, &g->row);
    return QUIL_OK;
}

/* The stored value of the column, NUL when NULL; the row must exist. */
static uint64_t stored(uint32_t id, enum column c)
{
    get_ctx_t g;
    g.id = id;
    CHECK(quil_transaction_read(&db, get_cb, &g) == QUIL_OK);
    CHECK(g.st == QUIL_OK);
    return g.st == QUIL_OK ? get_column(&g.row, c) : NUL;
}

static int row_exists(uint32_t id)
{
    get_ctx_t g;
    g.id = id;
    CHECK(quil_transaction_read(&db, get_cb, &g) == QUIL_OK);
    return g.st == QUIL_OK;
}

/* ---- One column changed by one operator ----------------------------------- */

typedef quil_status_t (*update_fn)(quil_txn_t *txn, int64_t d, uint32_t id);

typedef struct
{
    const char *query;
    update_fn update;
    enum column column;
    uint64_t start;
    int64_t d;
    quil_status_t want;
    uint64_t result; /* stored when want is QUIL_OK */
} update_case_t;

#define OK QUIL_OK
#define REFUSED QUIL_ERR_CONSTRAINT
#define CASE(op, c, start, d, want, result) {#op " " #c, quil_query_##op##_##c, C_##c, start, d, want, result}

static const update_case_t update_cases[] = {
    /* + at each type's edges: the last value inside, the first outside. */
    CASE(add, i8, S(126), 1, OK, S(127)),
    CASE(add, i8, S(127), 1, REFUSED, 0),
    CASE(add, i8, S(-128), -1, REFUSED, 0),
    CASE(add, i16, S(32767), 1, REFUSED, 0),
    CASE(add, i16, S(-32767), -1, OK, S(-32768)),
    CASE(add, i32, S(2147483646), 1, OK, S(2147483647)),
    CASE(add, i32, S(2147483647), 1, REFUSED, 0),
    CASE(add, i64, S(INT64_MAX - 1), 1, OK, S(INT64_MAX)),
    CASE(add, i64, S(INT64_MAX), 1, REFUSED, 0),
    CASE(add, i64, S(INT64_MIN), -1, REFUSED, 0),
    CASE(add, i64, S(INT64_MIN), INT64_MAX, OK, S(-1)),
    CASE(add, i64, S(0), INT64_MIN, OK, S(INT64_MIN)),
    CASE(add, i64, S(1), INT64_MIN, OK, S(INT64_MIN + 1)),
    /* A NULL operand gives NULL, whatever the bytes under it would give. */
    CASE(add, i64, NUL, INT64_MAX, OK, NUL),
    CASE(sub, i64, NUL, INT64_MIN, OK, NUL),
    CASE(add, u8, S(254), 1, OK, S(255)),
    CASE(add, u8, S(255), 1, REFUSED, 0),
    CASE(add, u16, S(65535), 1, REFUSED, 0),
    CASE(add, u32, S(4294967294), 1, OK, S(4294967295)),
    CASE(add, u32, S(4294967295), 1, REFUSED, 0),
    CASE(add, u64, S(INT64_MAX - 1), 1, OK, S(INT64_MAX)),
    CASE(add, u64, S(INT64_MAX), 1, REFUSED, 0),
    /* Above INT64_MAX a uint64 is no 64-bit SQL integer. */
    CASE(add, u64, UINT64_C(9223372036854775808), 0, REFUSED, 0),
    CASE(add, u64, UINT64_MAX, -1, REFUSED, 0),
    /* - */
    CASE(sub, i8, S(-127), 1, OK, S(-128)),
    CASE(sub, i8, S(-128), 1, REFUSED, 0),
    CASE(sub, i32, S(-2147483647 - 1), 1, REFUSED, 0),
    CASE(sub, i64, S(INT64_MIN + 1), 1, OK, S(INT64_MIN)),
    CASE(sub, i64, S(INT64_MIN), 1, REFUSED, 0),
    CASE(sub, i64, S(0), INT64_MIN, REFUSED, 0),
    CASE(sub, i64, S(-1), INT64_MIN, OK, S(INT64_MAX)),
    CASE(sub, i64, S(-1), INT64_MAX, OK, S(INT64_MIN)),
    CASE(sub, i64, S(INT64_MAX), -1, REFUSED, 0),
    CASE(sub, u8, S(0), 1, REFUSED, 0),
    CASE(sub, u64, S(0), 1, REFUSED, 0),
    CASE(sub, u64, S(INT64_MAX), INT64_MAX, OK, S(0)),
    /* * */
    CASE(mul, i8, S(-128), -1, REFUSED, 0),
    CASE(mul, i8, S(-64), 2, OK, S(-128)),
    CASE(mul, i32, S(65536), 32768, REFUSED, 0),
    CASE(mul, i32, S(65536), -32768, OK, S(-2147483647 - 1)),
    CASE(mul, u32, S(65536), 65536, REFUSED, 0),
    CASE(mul, u32, S(65535), 65537, OK, S(4294967295)),
    CASE(mul, i64, S(INT64_MAX), 1, OK, S(INT64_MAX)),
    CASE(mul, i64, S(INT64_MAX), -1, OK, S(-INT64_MAX)),
    CASE(mul, i64, S(INT64_MIN), -1, REFUSED, 0),
    CASE(mul, i64, S(-1), INT64_MIN, REFUSED, 0),
    CASE(mul, i64, S(INT64_MIN), 1, OK, S(INT64_MIN)),
    CASE(mul, i64, S(0), INT64_MIN, OK, S(0)),
    CASE(mul, i64, S(4294967296), 2147483648, REFUSED, 0),
    CASE(mul, i64, S(-4294967296), 2147483648, OK, S(INT64_MIN)),
    CASE(mul, i64, S(3037000499), 3037000499, OK, S(INT64_C(9223372030926249001))),
    CASE(mul, i64, S(3037000500), 3037000500, REFUSED, 0),
    CASE(mul, i64, S(-3037000500), 3037000500, REFUSED, 0),
    CASE(mul, i64, S(-3037000500), -3037000500, REFUSED, 0),
    CASE(mul, u64, S(INT64_MAX / 2), 2, OK, S(INT64_MAX - 1)),
    CASE(mul, u64, S(INT64_MAX / 2 + 1), 2, REFUSED, 0),
    /* / and %: INT64_MIN / -1 leaves 64 bits, x % -1 is 0, a zero divisor
       gives NULL. */
    CASE(div, i64, S(INT64_MIN), -1, REFUSED, 0),
    CASE(div, i64, S(INT64_MIN), 1, OK, S(INT64_MIN)),
    CASE(div, i64, S(INT64_MAX), -1, OK, S(-INT64_MAX)),
    CASE(div, i64, S(-7), 2, OK, S(-3)),
    CASE(div, i64, S(7), 0, OK, NUL),
    CASE(div, i8, S(-128), -1, REFUSED, 0),
    CASE(div, i8, S(-128), 0, OK, NUL),
    CASE(mod, i64, S(INT64_MIN), -1, OK, S(0)),
    CASE(mod, i64, S(INT64_MIN), INT64_MAX, OK, S(-1)),
    CASE(mod, i64, S(-7), 3, OK, S(-1)),
    CASE(mod, i64, S(7), 0, OK, NUL),
    CASE(mod, i8, S(-128), -1, OK, S(0)),
};

static void check_updates(void)
{
    size_t i;
    for (i = 0; i < sizeof(update_cases) / sizeof(update_cases[0]); i++)
    {
        const update_case_t *c = &update_cases[i];
        quil_txn_t txn = outside();
        quil_status_t st;
        uint64_t after;
        put_row(1U, c->column, c->start);
        st = c->update(&txn, c->d, 1U);
        after = stored(1U, c->column);
        if (st != c->want || after != (c->want == QUIL_OK ? c->result : c->start))
        {
            printf("FAIL %s: start %llu d %lld: status %d (want %d), %s now %llu\n", c->query,
                   (unsigned long long)c->start, (long long)c->d, (int)st, (int)c->want,
                   column_names[c->column], (unsigned long long)after);
            failures++;
        }
    }
}

/* ---- Statements over several rows, keys and inserts ----------------------- */

static void check_statements(void)
{
    quil_txn_t txn = outside();
    /* The second row overflows after the first was changed: the statement
       fails and its transaction leaves both rows as they were. */
    put_row(1U, C_i64, S(5));
    put_row(2U, C_i64, S(INT64_MAX));
    CHECK(quil_query_bump_all(&txn, 1) == QUIL_ERR_CONSTRAINT);
    CHECK(stored(1U, C_i64) == S(5));
    CHECK(stored(2U, C_i64) == S(INT64_MAX));
    CHECK(quil_query_bump_all(&txn, -1) == QUIL_OK);
    CHECK(stored(1U, C_i64) == S(4));
    CHECK(stored(2U, C_i64) == S(INT64_MAX - 1));
    /* An overflow in WHERE fails the statement: nothing is deleted. */
    CHECK(quil_query_drop_where(&txn, 2) == QUIL_ERR_CONSTRAINT);
    CHECK(row_exists(1U) && row_exists(2U));
    CHECK(quil_query_drop_where(&txn, 1) == QUIL_OK);
    CHECK(!row_exists(1U) && !row_exists(2U));
    /* A key computed by overflowing arithmetic. */
    put_row(1U, C_u8, S(1));
    CHECK(quil_query_key_sum(&txn, INT64_MAX, 1) == QUIL_ERR_CONSTRAINT);
    CHECK(quil_query_key_sum(&txn, INT64_MIN, -1) == QUIL_ERR_CONSTRAINT);
    CHECK(stored(1U, C_u8) == S(1));
    CHECK(quil_query_key_sum(&txn, -1, 2) == QUIL_OK);
    CHECK(stored(1U, C_u8) == S(7));
    /* INSERT values: no row where the product leaves 64 bits. */
    CHECK(quil_query_put(&txn, 3U, INT64_MIN, -1) == QUIL_ERR_CONSTRAINT);
    CHECK(!row_exists(3U));
    CHECK(quil_query_put(&txn, 3U, INT64_MIN / 2, 2) == QUIL_OK);
    CHECK(stored(3U, C_i64) == S(INT64_MIN));
}

/* ---- SELECTs --------------------------------------------------------------- */

/* The statuses of open and of up to five nexts, and the ids handed out. */
typedef struct
{
    int which;
    int64_t a;
    int64_t b;
    quil_status_t open;
    quil_status_t next[5];
    uint32_t ids[5];
} select_run_t;

static quil_status_t select_cb(quil_txn_t *txn, void *ctx)
{
    select_run_t *r = (select_run_t *)ctx;
    int i;
    union
    {
        quil_query_sel_sum_iter_t sum;
        quil_query_sel_key_iter_t key;
        quil_query_sel_top_iter_t top;
        quil_query_sel_div_iter_t div;
        quil_query_sel_count_iter_t count;
    } it;
    switch (r->which)
    {
    case 0: r->open = quil_query_sel_sum_open(txn, r->a, &it.sum); break;
    case 1: r->open = quil_query_sel_key_open(txn, r->a, r->b, &it.key); break;
    case 2: r->open = quil_query_sel_top_open(txn, r->a, &it.top); break;
    case 3: r->open = quil_query_sel_div_open(txn, r->a, &it.div); break;
    default: r->open = quil_query_sel_count_open(txn, r->a, &it.count); break;
    }
    for (i = 0; i < 5; i++)
    {
        r->ids[i] = 0U;
        switch (r->which)
        {
        case 0: { quil_query_sel_sum_row_t row; r->next[i] = quil_query_sel_sum_next(txn, &it.sum, &row); r->ids[i] = row.id; break; }
        case 1: { quil_query_sel_key_row_t row; r->next[i] = quil_query_sel_key_next(txn, &it.key, &row); r->ids[i] = row.id; break; }
        case 2: { quil_query_sel_top_row_t row; r->next[i] = quil_query_sel_top_next(txn, &it.top, &row); r->ids[i] = row.id; break; }
        case 3: { quil_query_sel_div_row_t row; r->next[i] = quil_query_sel_div_next(txn, &it.div, &row); r->ids[i] = row.id; break; }
        default: { quil_query_sel_count_row_t row; r->next[i] = quil_query_sel_count_next(txn, &it.count, &row); r->ids[i] = (uint32_t)row.count_star; break; }
        }
        if (r->next[i] != QUIL_OK)
        {
            r->ids[i] = 0U;
        }
    }
    return QUIL_OK;
}

/* fn over a run of query `which` in a read transaction of its own. */
static select_run_t run_read(quil_txn_fn fn, int which, int64_t a, int64_t b)
{
    select_run_t r;
    memset(&r, 0, sizeof(r));
    r.which = which;
    r.a = a;
    r.b = b;
    CHECK(quil_transaction_read(&db, fn, &r) == QUIL_OK);
    return r;
}

static select_run_t run_select(int which, int64_t a, int64_t b)
{
    return run_read(select_cb, which, a, b);
}

/* Rows 1, 2 and 3 with i64 0, INT64_MAX and INT64_MIN. */
static void put_edge_rows(void)
{
    put_row(1U, C_i64, S(0));
    put_row(2U, C_i64, S(INT64_MAX));
    put_row(3U, C_i64, S(INT64_MIN));
}

static void check_selects(void)
{
    select_run_t r;
    put_edge_rows();
    /* The scan meets row 1, then fails at row 2 and stays failed: row 3
       would pass, but is never handed out. */
    r = run_select(0, 1, 0);
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_OK && r.ids[0] == 1U);
    CHECK(r.next[1] == QUIL_ERR_CONSTRAINT && r.next[2] == QUIL_ERR_CONSTRAINT && r.next[4] == QUIL_ERR_CONSTRAINT);
    r = run_select(0, -1, 0);
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_OK && r.ids[0] == 2U);
    CHECK(r.next[1] == QUIL_ERR_CONSTRAINT && r.next[2] == QUIL_ERR_CONSTRAINT);
    r = run_select(0, 0, 0);
    CHECK(r.next[0] == QUIL_OK && r.ids[0] == 2U && r.next[1] == QUIL_DONE);
    /* A primary key computed by overflowing arithmetic. */
    r = run_select(1, INT64_MAX, 1);
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_ERR_CONSTRAINT && r.next[1] == QUIL_ERR_CONSTRAINT);
    r = run_select(1, INT64_MAX, -(INT64_MAX - 3));
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_OK && r.ids[0] == 3U && r.next[1] == QUIL_DONE);
    /* Top-K reads every row in open: open fails and no row follows. */
    r = run_select(2, 2, 0);
    CHECK(r.open == QUIL_ERR_CONSTRAINT && r.next[0] != QUIL_OK);
    r = run_select(2, 0, 0);
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_DONE);
    /* INT64_MIN / -1 fails; x % -1 is 0 for every row, INT64_MIN too. */
    r = run_select(3, -1, 0);
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_OK && r.ids[0] == 1U && r.next[1] == QUIL_OK && r.ids[1] == 2U);
    CHECK(r.next[2] == QUIL_ERR_CONSTRAINT && r.next[3] == QUIL_ERR_CONSTRAINT);
    r = run_select(3, 0, 0);
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_DONE);
    /* The aggregate folds every row in open. */
    r = run_select(4, 1, 0);
    CHECK(r.open == QUIL_ERR_CONSTRAINT && r.next[0] != QUIL_OK);
    r = run_select(4, 0, 0);
    CHECK(r.open == QUIL_OK && r.next[0] == QUIL_OK && r.ids[0] == 1U);
}

/* ---- Grouped and aggregate SELECTs ------------------------------------------ */

/* Every grouped query groups by id, so each row is a group of its own; the
   plain form and the grouped join hand the groups out in id order as they
   finish, the sorted form (ORDER BY id DESC) folds them all in open. A
   call's value is the group's id, or the aggregate select's count. */
typedef quil_status_t (*open_fn)(quil_txn_t *txn, int64_t d, void *iter);
typedef quil_status_t (*next_fn)(quil_txn_t *txn, void *iter, uint32_t *value);

#define QUERY_CALLS(q, value_member)                                                          \
    static quil_status_t open_##q(quil_txn_t *txn, int64_t d, void *iter)                     \
    {                                                                                         \
        return quil_query_##q##_open(txn, d, (quil_query_##q##_iter_t *)iter);                \
    }                                                                                         \
    static quil_status_t next_##q(quil_txn_t *txn, void *iter, uint32_t *value)               \
    {                                                                                         \
        quil_query_##q##_row_t row;                                                           \
        quil_status_t st = quil_query_##q##_next(txn, (quil_query_##q##_iter_t *)iter, &row); \
        *value = st == QUIL_OK ? (uint32_t)row.value_member : 0U;                             \
        return st;                                                                            \
    }

QUERY_CALLS(grp_having, id)
QUERY_CALLS(grp_having_sorted, id)
QUERY_CALLS(grp_count_having, id)
QUERY_CALLS(grp_count_arg, id)
QUERY_CALLS(grp_count_arg_sorted, id)
QUERY_CALLS(agg_count_arg, c)
QUERY_CALLS(join_having, id)
QUERY_CALLS(join_count_arg, id)

typedef union
{
    quil_query_grp_having_iter_t having;
    quil_query_grp_having_sorted_iter_t having_sorted;
    quil_query_grp_count_having_iter_t count_having;
    quil_query_grp_count_arg_iter_t count_arg;
    quil_query_grp_count_arg_sorted_iter_t count_arg_sorted;
    quil_query_agg_count_arg_iter_t agg;
    quil_query_join_having_iter_t join_having;
    quil_query_join_count_arg_iter_t join_count_arg;
} any_iter_t;

typedef struct
{
    const char *query;
    open_fn open;
    next_fn next;
    int64_t d;
    quil_status_t open_want;
    int handed; /* values handed out, in order, before the end */
    uint32_t values[3];
    quil_status_t end; /* what every call after them returns */
} grouped_case_t;

#define GROUPED(q, d, open_want, handed, v0, v1, v2, end) {#q, open_##q, next_##q, d, open_want, handed, {v0, v1, v2}, end}

/* Over the edge rows (put_edge_rows). */
static const grouped_case_t grouped_cases[] = {
    /* HAVING SUM(i64) * d >= 0: the groups before the product that leaves
       64 bits are handed out, then every call fails. */
    GROUPED(grp_having, 1, OK, 2, 1, 2, 0, QUIL_DONE),
    GROUPED(grp_having, -1, OK, 1, 1, 0, 0, REFUSED),
    GROUPED(grp_having, 2, OK, 1, 1, 0, 0, REFUSED),
    GROUPED(grp_having_sorted, 1, OK, 2, 2, 1, 0, QUIL_DONE),
    GROUPED(grp_having_sorted, -1, REFUSED, 0, 0, 0, 0, REFUSED),
    /* HAVING COUNT(*) + d > 1: a count beside a large parameter. */
    GROUPED(grp_count_having, 1, OK, 3, 1, 2, 3, QUIL_DONE),
    GROUPED(grp_count_having, 0, OK, 0, 0, 0, 0, QUIL_DONE),
    GROUPED(grp_count_having, INT64_MAX, OK, 0, 0, 0, 0, REFUSED),
    /* COUNT(i64 + d): the argument is read for whether it is known, and
       fails where it leaves 64 bits. */
    GROUPED(grp_count_arg, 0, OK, 3, 1, 2, 3, QUIL_DONE),
    GROUPED(grp_count_arg, 1, OK, 1, 1, 0, 0, REFUSED),
    GROUPED(grp_count_arg, -1, OK, 2, 1, 2, 0, REFUSED),
    GROUPED(grp_count_arg_sorted, 0, OK, 3, 3, 2, 1, QUIL_DONE),
    GROUPED(grp_count_arg_sorted, -1, REFUSED, 0, 0, 0, 0, REFUSED),
    /* COUNT(i64 * d) without GROUP BY: open folds every row, and a failed
       open hands out no row. */
    GROUPED(agg_count_arg, 1, OK, 1, 3, 0, 0, QUIL_DONE),
    GROUPED(agg_count_arg, 2, REFUSED, 0, 0, 0, 0, QUIL_DONE),
    GROUPED(agg_count_arg, -1, REFUSED, 0, 0, 0, 0, QUIL_DONE),
    /* The same over a join of each row with itself. */
    GROUPED(join_having, 1, OK, 2, 1, 2, 0, QUIL_DONE),
    GROUPED(join_having, -1, OK, 1, 1, 0, 0, REFUSED),
    GROUPED(join_having, 2, OK, 1, 1, 0, 0, REFUSED),
    GROUPED(join_count_arg, 0, OK, 3, 1, 2, 3, QUIL_DONE),
    GROUPED(join_count_arg, -1, OK, 2, 1, 2, 0, REFUSED),
};

/* Case r->which with d = r->a. */
static quil_status_t grouped_cb(quil_txn_t *txn, void *ctx)
{
    select_run_t *r = (select_run_t *)ctx;
    const grouped_case_t *c = &grouped_cases[r->which];
    any_iter_t it;
    int i;
    r->open = c->open(txn, r->a, &it);
    for (i = 0; i < 5; i++) r->next[i] = c->next(txn, &it, &r->ids[i]);
    return QUIL_OK;
}

static void check_grouped_selects(void)
{
    size_t i;
    put_edge_rows();
    for (i = 0; i < sizeof(grouped_cases) / sizeof(grouped_cases[0]); i++)
    {
        const grouped_case_t *c = &grouped_cases[i];
        const select_run_t r = run_read(grouped_cb, (int)i, c->d, 0);
        int k;
        int same = r.open == c->open_want;
        for (k = 0; k < 5; k++)
        {
            if (k < c->handed) same = same && r.next[k] == QUIL_OK && r.ids[k] == c->values[k];
            else same = same && r.next[k] == c->end;
        }
        if (!same)
        {
            printf("FAIL %s d %lld: open %d (want %d), calls", c->query, (long long)c->d, (int)r.open,
                   (int)c->open_want);
            for (k = 0; k < 5; k++)
            {
                if (r.next[k] == QUIL_OK) printf(" %u", (unsigned)r.ids[k]);
                else printf(" [%d]", (int)r.next[k]);
            }
            printf("\n");
            failures++;
        }
    }
}

int main(void)
{
    fresh_database();
    check_updates();
    check_statements();
    check_selects();
    check_grouped_selects();
    flash_sim_destroy(sim);
    return check_report();
}
