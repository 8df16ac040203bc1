/* Checks of the generated mutation queries (quil_query_<name>) on the RAM
 * flash simulator, built from the ten generated files of the schema in
 * mutation_queries_test.cc. INSERT rows and their defaults are checked
 * field by field; every UPDATE and DELETE runs on the same seeded rows as
 * the same statement in SQLite, and the two tables must then hold the same
 * rows, NULL marks included.
 * Usage: mutation_checks insert|changes|atomic|sqlite */
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

static flash_sim_t *sim;
static quil_db_t db;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)ctx;
    printf("corruption reported: event %d table %u block %llu replica %u\n", (int)event, (unsigned)table_id, (unsigned long long)block_id, (unsigned)replica_idx);
    failures++;
}

/* An empty database on a new device. */
static void fresh_database(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption, UINT64_C(0x4D55544154494F4E)) == QUIL_OK);
}

/* The handle of a caller outside any transaction: the query opens its own. */
static quil_txn_t outside_handle(void)
{
    quil_txn_t txn;
    txn.db = &db;
    txn.sb = &db.superblock;
    return txn;
}

/* ---- Running one call inside a write transaction -------------------------- */

typedef quil_status_t (*call_fn)(quil_txn_t *txn);

typedef struct
{
    call_fn call;
    quil_status_t result;
} call_ctx_t;

static quil_status_t call_cb(quil_txn_t *txn, void *ctx)
{
    call_ctx_t *c = (call_ctx_t *)ctx;
    c->result = c->call(txn);
    return c->result;
}

/* The call's own status; a failing call rolls the transaction back. */
static quil_status_t in_write(call_fn call)
{
    call_ctx_t c;
    quil_status_t st;
    c.call = call;
    c.result = QUIL_OK;
    st = quil_transaction_write(&db, call_cb, &c);
    return c.result != QUIL_OK ? c.result : st;
}

/* Parameters of the calls below, set by each case before it runs. */
static uint32_t p_id;
static int64_t p_k;
static int32_t p_i;
static int32_t p_a;
static int32_t p_b;
static double p_x;
static double p_w;
static const char *p_text;
static const uint8_t *p_bytes;
static uint64_t p_bytes_len;

/* ---- Reading rows back ---------------------------------------------------- */

typedef struct
{
    uint32_t count;
    quil_t_row_t rows[128];
} t_rows_t;

static quil_status_t read_t_cb(quil_txn_t *txn, void *ctx)
{
    t_rows_t *out = (t_rows_t *)ctx;
    quil_t_iter_t it;
    quil_status_t st = quil_t_scan_open(txn, &it);
    out->count = 0U;
    while (st == QUIL_OK)
    {
        quil_t_row_t row;
        st = quil_t_scan_next(txn, &it, &row);
        if (st == QUIL_OK && out->count < 128U)
        {
            out->rows[out->count++] = row;
        }
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void read_t(t_rows_t *out)
{
    CHECK(quil_transaction_read(&db, read_t_cb, out) == QUIL_OK);
}

static int rows_equal(const quil_t_row_t *a, const quil_t_row_t *b)
{
    if (a->id != b->id || a->k != b->k || memcmp(a->name, b->name, sizeof(a->name)) != 0)
    {
        return 0;
    }
    if (quil_t_is_null_c(a) != quil_t_is_null_c(b) || (!quil_t_is_null_c(a) && a->c != b->c))
    {
        return 0;
    }
    if (quil_t_is_null_u8(a) != quil_t_is_null_u8(b) || (!quil_t_is_null_u8(a) && a->u8 != b->u8))
    {
        return 0;
    }
    if (quil_t_is_null_vb(a) != quil_t_is_null_vb(b))
    {
        return 0;
    }
    return quil_t_is_null_vb(a) || (a->vb_len == b->vb_len && memcmp(a->vb, b->vb, (size_t)a->vb_len) == 0);
}

static void print_row(const char *side, const quil_t_row_t *r)
{
    printf("  %s id %u k %d c %d%s name %.8s u8 %u%s vb_len %llu%s\n", side, (unsigned)r->id, (int)r->k, (int)r->c, quil_t_is_null_c(r) ? " (NULL)" : "", r->name, (unsigned)r->u8, quil_t_is_null_u8(r) ? " (NULL)" : "", (unsigned long long)r->vb_len, quil_t_is_null_vb(r) ? " (NULL)" : "");
}

static int tables_equal(const char *label, const t_rows_t *got, const t_rows_t *want)
{
    uint32_t i;
    int same = got->count == want->count;
    for (i = 0U; same && i < got->count; ++i)
    {
        same = rows_equal(&got->rows[i], &want->rows[i]);
    }
    if (!same)
    {
        printf("%s: %u rows, expected %u\n", label, (unsigned)got->count, (unsigned)want->count);
        for (i = 0U; i < got->count || i < want->count; ++i)
        {
            if (i < got->count && i < want->count && rows_equal(&got->rows[i], &want->rows[i]))
            {
                continue;
            }
            if (i < got->count)
            {
                print_row("got ", &got->rows[i]);
            }
            if (i < want->count)
            {
                print_row("want", &want->rows[i]);
            }
        }
    }
    return same;
}

static const quil_t_row_t *find_t(const t_rows_t *rows, uint32_t id)
{
    uint32_t i;
    for (i = 0U; i < rows->count; ++i)
    {
        if (rows->rows[i].id == id)
        {
            return &rows->rows[i];
        }
    }
    return NULL;
}

/* ---- INSERT ---------------------------------------------------------------- */

static quil_status_t call_ins_t(quil_txn_t *txn)
{
    return quil_query_ins_t(txn, p_id, p_k, p_i, p_text, p_a, p_bytes, p_bytes_len);
}

static quil_status_t call_ins_auto(quil_txn_t *txn)
{
    return quil_query_ins_auto(txn, p_i, p_text);
}

static quil_status_t call_ins_ratio(quil_txn_t *txn)
{
    return quil_query_ins_ratio(txn, p_id, p_x, p_a, p_b, p_w);
}

static quil_status_t call_ins_knull(quil_txn_t *txn)
{
    return quil_query_ins_knull(txn, p_id);
}

static quil_status_t call_ins_d(quil_txn_t *txn)
{
    return quil_query_ins_d(txn, p_id);
}

static quil_status_t call_ins_r(quil_txn_t *txn)
{
    return quil_query_ins_r(txn, (int32_t)p_id);
}

static quil_status_t call_ins_r_soft(quil_txn_t *txn)
{
    return quil_query_ins_r_soft(txn, (int32_t)p_id);
}

/* A text in a heap block of its own: NUL-terminated when shorter than the
   parameter's width, else exactly width bytes, so a read past what the
   caller gave is an AddressSanitizer error. */
static char *caller_text(const char *text, size_t width)
{
    size_t n = strlen(text);
    char *copy = (char *)malloc(n < width ? n + 1U : n);
    memcpy(copy, text, n < width ? n + 1U : n);
    return copy;
}

typedef struct
{
    const char *what;
    call_fn call;
    uint32_t id;
    int64_t k;
    int32_t i;
    int32_t a;
    int32_t b;
    double x;
    double w;
    const char *text;
    uint32_t bytes_len;   /* that many bytes 1, 2, 3, ...; 99 passes NULL and 0 */
    quil_status_t want;
} insert_case_t;

static const insert_case_t insert_cases[] = {
    {"every column", call_ins_t, 5U, -7, 11, 200, 0, 0, 0, "abcd", 3U, QUIL_OK},
    {"short text into a wide column", call_ins_t, 6U, 1, 0, 0, 0, 0, 0, "ab", 0U, QUIL_OK},
    {"no bytes, no pointer", call_ins_t, 7U, 2, 0, 0, 0, 0, 0, "x", 99U, QUIL_OK},
    {"varbinary at capacity", call_ins_t, 8U, 3, 0, 255, 0, 0, 0, "y", 4U, QUIL_OK},
    {"int64 beyond int32", call_ins_t, 9U, INT64_C(2147483648), 0, 0, 0, 0, 0, "z", 0U, QUIL_ERR_CONSTRAINT},
    {"int64 below int32", call_ins_t, 9U, INT64_C(-2147483649), 0, 0, 0, 0, 0, "z", 0U, QUIL_ERR_CONSTRAINT},
    {"300 into uint8", call_ins_t, 9U, 0, 0, 300, 0, 0, 0, "z", 0U, QUIL_ERR_CONSTRAINT},
    {"-1 into uint8", call_ins_t, 9U, 0, 0, -1, 0, 0, 0, "z", 0U, QUIL_ERR_CONSTRAINT},
    {"varbinary past capacity", call_ins_t, 9U, 0, 0, 0, 0, 0, 0, "z", 5U, QUIL_ERR_CONSTRAINT},
    {"duplicate key", call_ins_t, 5U, 0, 0, 0, 0, 0, 0, "other", 0U, QUIL_ERR_DUPLICATE},
    {"fraction into int32", call_ins_ratio, 10U, 0, 0, 1, 1, 2.5, 3.0, NULL, 0U, QUIL_ERR_CONSTRAINT},
    {"fraction into uint8", call_ins_ratio, 10U, 0, 0, 1, 1, 2.0, 3.5, NULL, 0U, QUIL_ERR_CONSTRAINT},
    {"double beyond uint8", call_ins_ratio, 10U, 0, 0, 1, 1, 2.0, 256.0, NULL, 0U, QUIL_ERR_CONSTRAINT},
    {"whole doubles, zero divisor", call_ins_ratio, 10U, 0, 0, 7, 0, -4.0, 255.0, NULL, 0U, QUIL_OK},
    {"NULL into NOT NULL", call_ins_knull, 13U, 0, 0, 0, 0, 0, 0, NULL, 0U, QUIL_ERR_CONSTRAINT},
    {"without the key", call_ins_auto, 0U, 0, 12, 0, 0, 0, 0, "auto", 0U, QUIL_OK},
};

static void check_insert(void)
{
    t_rows_t rows;
    const quil_t_row_t *r;
    size_t i;
    fresh_database();
    for (i = 0U; i < sizeof(insert_cases) / sizeof(insert_cases[0]); ++i)
    {
        const insert_case_t *c = &insert_cases[i];
        uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        char *text = c->text != NULL ? caller_text(c->text, c->call == call_ins_t ? 4U : 8U) : NULL;
        uint8_t *exact_bytes = (uint8_t *)malloc(c->bytes_len == 0U || c->bytes_len == 99U ? 1U : c->bytes_len);
        t_rows_t before;
        quil_status_t st;
        if (c->bytes_len != 99U)
        {
            memcpy(exact_bytes, bytes, c->bytes_len);
        }
        p_id = c->id;
        p_k = c->k;
        p_i = c->i;
        p_a = c->a;
        p_b = c->b;
        p_x = c->x;
        p_w = c->w;
        p_text = text;
        p_bytes = c->bytes_len == 99U ? NULL : exact_bytes;
        p_bytes_len = c->bytes_len == 99U ? 0U : c->bytes_len;
        read_t(&before);
        st = in_write(c->call);
        if (st != c->want)
        {
            printf("insert %s: status %d, expected %d\n", c->what, (int)st, (int)c->want);
            failures++;
        }
        if (c->want != QUIL_OK)
        {
            read_t(&rows);
            CHECK(tables_equal(c->what, &rows, &before));
        }
        free(text);
        free(exact_bytes);
    }
    read_t(&rows);
    r = find_t(&rows, 5U);
    CHECK(r != NULL && r->k == -7 && r->c == 11 && !quil_t_is_null_c(r) && memcmp(r->name, "abcd\0\0\0\0", 8) == 0 && r->u8 == 200 && !quil_t_is_null_u8(r));
    CHECK(r != NULL && !quil_t_is_null_vb(r) && r->vb_len == 3U && memcmp(r->vb, "\1\2\3", 3) == 0);
    r = find_t(&rows, 6U);
    CHECK(r != NULL && memcmp(r->name, "ab\0\0\0\0\0\0", 8) == 0 && r->c == 0 && !quil_t_is_null_c(r));
    r = find_t(&rows, 7U);
    CHECK(r != NULL && !quil_t_is_null_vb(r) && r->vb_len == 0U);
    r = find_t(&rows, 8U);
    CHECK(r != NULL && r->vb_len == 4U && memcmp(r->vb, "\1\2\3\4", 4) == 0 && r->u8 == 255);
    /* 7 / 0 is NULL: the nullable column is marked, the whole doubles are stored. */
    r = find_t(&rows, 10U);
    CHECK(r != NULL && r->k == -4 && quil_t_is_null_c(r) && r->u8 == 255 && memcmp(r->name, "lit\0\0\0\0\0", 8) == 0);
    CHECK(find_t(&rows, 9U) == NULL && find_t(&rows, 13U) == NULL);
    /* The unsigned key left out is numbered after the largest one. */
    CHECK(rows.count == 6U && rows.rows[5].id == 11U && rows.rows[5].k == 12 && memcmp(rows.rows[5].name, "auto", 4) == 0);
    CHECK(quil_t_is_null_vb(find_t(&rows, 6U)) == 0);

    /* Outside a transaction the failure comes back from the query's own. */
    {
        quil_txn_t outside = outside_handle();
        CHECK(quil_query_ins_ratio(&outside, 20U, 1.0, 9, 2, 0.0) == QUIL_ERR_DUPLICATE); /* "lit" is taken */
    }
}

static quil_status_t read_d_cb(quil_txn_t *txn, void *ctx)
{
    return quil_d_get(txn, 3U, (quil_d_row_t *)ctx);
}

static quil_status_t count_r_cb(quil_txn_t *txn, void *ctx)
{
    quil_r_iter_t it;
    quil_r_row_t row;
    uint32_t *n = (uint32_t *)ctx;
    quil_status_t st = quil_r_scan_open(txn, &it);
    *n = 0U;
    while (st == QUIL_OK && (st = quil_r_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        ++*n;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

/* Every DEFAULT form, and the columns that can take none. */
static void check_defaults(void)
{
    quil_d_row_t d;
    uint32_t n = 99U;
    int i;
    fresh_database();
    p_id = 3U;
    CHECK(in_write(call_ins_d) == QUIL_OK);
    memset(&d, 0xA5, sizeof(d));
    CHECK(quil_transaction_read(&db, read_d_cb, &d) == QUIL_OK);
    CHECK(memcmp(d.name, "hello\0\0\0", 8) == 0 && !quil_d_is_null_name(&d));
    CHECK(memcmp(d.cut, "abcd", 4) == 0);
    CHECK(d.ch[0] == 'A' && d.quote[0] == '\'');
    CHECK(d.flag == true && d.dim == false);
    for (i = 0; i < 4; ++i)
    {
        CHECK(d.arr[i] == -3);
    }
    CHECK(quil_d_is_null_vb(&d) && quil_d_is_null_gone(&d) && quil_d_is_null_plain(&d));
    CHECK(d.x == 7 && !quil_d_is_null_x(&d) && d.dbl == 2.5);
    p_id = 1U;
    CHECK(in_write(call_ins_r) == QUIL_ERR_CONSTRAINT);
    CHECK(in_write(call_ins_r_soft) == QUIL_ERR_CONSTRAINT);
    CHECK(quil_transaction_read(&db, count_r_cb, &n) == QUIL_OK && n == 0U);
}

/* Text parameters that the caller may not pass, and read handles. */
static void check_refused_calls(void)
{
    quil_txn_t outside;
    quil_txn_t reader;
    fresh_database();
    outside = outside_handle();
    CHECK(quil_query_ins_auto(NULL, 1, "a") == QUIL_ERR_PARAM);
    CHECK(quil_query_ins_auto(&outside, 1, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_query_ins_t(&outside, 1U, 1, 1, "a", 1, NULL, 2U) == QUIL_ERR_PARAM);
    reader.db = &db;
    reader.sb = &db.committed_sb[0];
    CHECK(quil_query_ins_auto(&reader, 1, "a") == QUIL_ERR_PARAM);
    /* Outside any transaction the query commits in one of its own. */
    CHECK(quil_query_ins_auto(&outside, 4, "own") == QUIL_OK);
    {
        t_rows_t rows;
        read_t(&rows);
        CHECK(rows.count == 1U && rows.rows[0].k == 4);
    }
}

#ifdef MUTATION_ROW_CHANGES
#include "mutation_row_change_checks.h"
#endif

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (strcmp(group, "insert") == 0)
    {
        check_insert();
        check_defaults();
        check_refused_calls();
    }
#ifdef MUTATION_ROW_CHANGES
    else if (run_row_change_group(group))
    {
    }
#endif
    else
    {
        printf("usage: mutation_checks insert|changes|atomic|sqlite\n");
        return argc > 1 ? 2 : 0;
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
