/* Checks of the generated mutation queries (quil_query_<name>) on the RAM
 * flash simulator, built from the ten generated files of the schema in
 * mutation_queries_test.cc. INSERT rows and their defaults are checked
 * field by field; every UPDATE and DELETE runs on the same seeded rows as
 * the same statement in SQLite, and the two tables must then hold the same
 * rows, NULL marks included.
 * Usage: mutation_checks insert | changes | cuts <stride|all> */
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

/* The one simulated device, shared by the whole program. fresh_database replaces it, the cut
   checks restore and reboot it in place, and main destroys it at the end. */
static flash_sim_t *sim;
/* The open database on that device. It is zeroed before every quil_format and quil_init, so
   nothing held in memory from an earlier case or an earlier boot carries over. */
static quil_db_t db;

/* A replica rewritten after a power cut is repair, not damage; lost rows
   and cut results are failures. */
static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)ctx;
    if (event == QUIL_CORRUPTION_DATA_LOSS || event == QUIL_CORRUPTION_PARTIAL_RESULT)
    {
        printf("corruption reported: event %d table %u block %llu replica %u\n", (int)event, (unsigned)table_id, (unsigned long long)block_id, (unsigned)replica_idx);
        failures++;
    }
}

/* An empty database on a new device. */
static void fresh_database(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    /* NULL only before the first database is made. After this the old handle in db refers to a
       destroyed device, so db must be formatted again below before anything uses it. */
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
    /* The handle points at the global db and its working superblock, with serial 0.
       check_refused_calls builds one that differs only in pointing sb at a committed superblock,
       and that one is refused, so the choice of sb matters here. */
    quil_txn_t txn;
    txn.db = &db;
    txn.sb = &db.superblock;
    txn.serial = 0U;
    return txn;
}

/* ---- Running one call inside a write transaction -------------------------- */

typedef quil_status_t (*call_fn)(quil_txn_t *txn);

/* Carries the call into the transaction callback and its status back out, since the callback gets
   just one untyped pointer. */
typedef struct
{
    call_fn call;
    quil_status_t result;
} call_ctx_t;

static quil_status_t call_cb(quil_txn_t *txn, void *ctx)
{
    call_ctx_t *c = (call_ctx_t *)ctx;
    /* The status is kept as well as returned: in_write can then tell a failure of the call itself
       from a failure of the transaction around it. */
    c->result = c->call(txn);
    return c->result;
}

/* The call's own status; a failing call rolls the transaction back. */
static quil_status_t in_write(call_fn call)
{
    call_ctx_t c;
    quil_status_t st;
    c.call = call;
    /* Preset so that a transaction which fails without running the callback is reported through st
       and not through an unset result. */
    c.result = QUIL_OK;
    st = quil_transaction_write(&db, call_cb, &c);
    /* A failure of the call wins. When the call succeeded, st is returned, so a commit that fails
       still shows. */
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
/* Points at a heap copy that the case loops free at the end of each round, so it has to be set
   again before another call that takes text. */
static const char *p_text;
static const uint8_t *p_bytes;
static uint64_t p_bytes_len;

/* ---- Reading rows back ---------------------------------------------------- */

typedef struct
{
    uint32_t count;
    /* Room for 128 rows. The cases here need far fewer: the largest table is the 40 seeded rows
       plus one upserted row. */
    quil_t_row_t rows[128];
} t_rows_t;

/* Copies the table in scan order, which the comparisons depend on: read_lite sorts by id, and
   check_insert expects the highest id in the last place. Rows past the 128th are dropped, but the
   scan still runs to QUIL_DONE so that a late read error is returned. It is a transaction
   callback, and partial_cb also calls it directly to read inside its own transaction. */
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

/* Compares rows by meaning. Under a NULL mark the stored value is ignored, so two NULLs in c match
   whatever c holds. The name is compared over its full width, so its padding has to match too. */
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
    /* The marks are known to agree by now, so testing one side is enough. Only the first vb_len
       bytes count: seed_row leaves bytes behind the length, for id 3 the bytes 3 and 4 behind a
       length of 0, which read_lite gives as zeros. */
    return quil_t_is_null_vb(a) || (a->vb_len == b->vb_len && memcmp(a->vb, b->vb, (size_t)a->vb_len) == 0);
}

static void print_row(const char *side, const quil_t_row_t *r)
{
    /* The name is cut at eight characters because a full column has no terminating NUL. */
    printf("  %s id %u k %d c %d%s name %.8s u8 %u%s vb_len %llu%s\n", side, (unsigned)r->id, (int)r->k, (int)r->c, quil_t_is_null_c(r) ? " (NULL)" : "", r->name, (unsigned)r->u8, quil_t_is_null_u8(r) ? " (NULL)" : "", (unsigned long long)r->vb_len, quil_t_is_null_vb(r) ? " (NULL)" : "");
}

/* Compares by position and prints the differing rows; counting the failure is left to the caller.
   A row missing in the middle shifts those after it, so one lost row can show up as a long run of
   differences. */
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
        /* Runs to the longer of the two tables, so surplus rows on either side are printed as
           well. */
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

/* Returns a pointer into rows, or NULL when the id is absent. The pointer shows other data once
   the same t_rows_t is read again. */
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
    /* p_i ends up in column c and p_a in u8, as the first insert case shows: i 11 is read back as
       c, a 200 as u8. */
    return quil_query_ins_t(txn, p_id, p_k, p_i, p_text, p_a, p_bytes, p_bytes_len);
}

static quil_status_t call_ins_auto(quil_txn_t *txn)
{
    return quil_query_ins_auto(txn, p_i, p_text);
}

static quil_status_t call_ins_ratio(quil_txn_t *txn)
{
    /* As read back in check_insert, x goes to k, a / b to c and w to u8, while the name is the
       fixed text "lit". The doubles test the conversion to integer columns, and b = 0 gives a
       NULL. */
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
    /* With a width of 4, "ab" takes three bytes with its NUL and "abcd" takes four without one.
       The caller frees the block. */
    char *copy = (char *)malloc(n < width ? n + 1U : n);
    memcpy(copy, text, n < width ? n + 1U : n);
    return copy;
}

/* One INSERT and the status it must return. check_insert copies the fields to the p_ variables; a
   field that the call does not read is left 0 or NULL. */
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

/* The cases share one database and their order matters. The duplicate needs row 5 from the first
   case, and the case without a key comes last so that it is numbered after row 10. Refused cases
   use ids 9 and 13, apart from the duplicate, so the end of check_insert can look for those two. */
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
        /* The text parameter of ins_t is 4 wide although the name column holds 8; the other text
           parameter used here is 8 wide. The width decides whether the copy gets a NUL. */
        char *text = c->text != NULL ? caller_text(c->text, c->call == call_ins_t ? 4U : 8U) : NULL;
        /* Sized to the exact length, so that a read past the given bytes is caught. At least one
           byte is requested because malloc(0) may return NULL, and a length of 0 must still be
           tested with a real pointer. */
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
        /* Read before each case, so that a refused INSERT can be shown to have left the table as
           it was. Accepted rows are checked field by field after the loop. */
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
    /* "abcd" came without a NUL and the column is wider than the parameter, so the rest of the
       name must be filled with zeros. */
    CHECK(r != NULL && r->k == -7 && r->c == 11 && !quil_t_is_null_c(r) && memcmp(r->name, "abcd\0\0\0\0", 8) == 0 && r->u8 == 200 && !quil_t_is_null_u8(r));
    CHECK(r != NULL && !quil_t_is_null_vb(r) && r->vb_len == 3U && memcmp(r->vb, "\1\2\3", 3) == 0);
    r = find_t(&rows, 6U);
    /* The 0 passed for c must be stored as a value and not taken for NULL. */
    CHECK(r != NULL && memcmp(r->name, "ab\0\0\0\0\0\0", 8) == 0 && r->c == 0 && !quil_t_is_null_c(r));
    r = find_t(&rows, 7U);
    /* A NULL pointer with length 0 stores an empty value, not a NULL. Row 6, checked further down,
       covers the same length with a real pointer. */
    CHECK(r != NULL && !quil_t_is_null_vb(r) && r->vb_len == 0U);
    r = find_t(&rows, 8U);
    CHECK(r != NULL && r->vb_len == 4U && memcmp(r->vb, "\1\2\3\4", 4) == 0 && r->u8 == 255);
    /* 7 / 0 is NULL: the nullable column is marked, the whole doubles are stored. */
    r = find_t(&rows, 10U);
    CHECK(r != NULL && r->k == -4 && quil_t_is_null_c(r) && r->u8 == 255 && memcmp(r->name, "lit\0\0\0\0\0", 8) == 0);
    /* No refused case may have left its row behind. */
    CHECK(find_t(&rows, 9U) == NULL && find_t(&rows, 13U) == NULL);
    /* The unsigned key left out is numbered after the largest one. */
    CHECK(rows.count == 6U && rows.rows[5].id == 11U && rows.rows[5].k == 12 && memcmp(rows.rows[5].name, "auto", 4) == 0);
    CHECK(quil_t_is_null_vb(find_t(&rows, 6U)) == 0);

    /* Outside a transaction the failure comes back from the query's own. */
    {
        quil_txn_t outside = outside_handle();
        /* Id 20 is free, so the clash can come only from the unique name, which row 10 already
           holds. */
        CHECK(quil_query_ins_ratio(&outside, 20U, 1.0, 9, 2, 0.0) == QUIL_ERR_DUPLICATE); /* "lit" is taken */
    }
}

static quil_status_t read_d_cb(quil_txn_t *txn, void *ctx)
{
    /* The key is the one check_defaults inserts. */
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
    /* Starts at a wrong count, so that the test for 0 below cannot pass unless the callback has
       set it. */
    uint32_t n = 99U;
    int i;
    fresh_database();
    p_id = 3U;
    CHECK(in_write(call_ins_d) == QUIL_OK);
    /* Filled with a pattern that is neither zero nor an expected value, so a field that the read
       leaves unset does not pass for a default of 0, false or an empty text. */
    memset(&d, 0xA5, sizeof(d));
    CHECK(quil_transaction_read(&db, read_d_cb, &d) == QUIL_OK);
    CHECK(memcmp(d.name, "hello\0\0\0", 8) == 0 && !quil_d_is_null_name(&d));
    CHECK(memcmp(d.cut, "abcd", 4) == 0);
    CHECK(d.ch[0] == 'A' && d.quote[0] == '\'');
    CHECK(d.flag == true && d.dim == false);
    /* The one default must reach every element of the array, not just the first. */
    for (i = 0; i < 4; ++i)
    {
        CHECK(d.arr[i] == -3);
    }
    CHECK(quil_d_is_null_vb(&d) && quil_d_is_null_gone(&d) && quil_d_is_null_plain(&d));
    CHECK(d.x == 7 && !quil_d_is_null_x(&d) && d.dbl == 2.5);
    /* Both forms of INSERT into r must be refused, and the count of 0 shows that neither left a
       row. */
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
    /* Each refused call here breaks one rule: no handle, no text, a NULL pointer with a length of
       2, and last a handle on a committed superblock. A NULL pointer with length 0 is allowed, as
       check_insert shows. */
    CHECK(quil_query_ins_auto(NULL, 1, "a") == QUIL_ERR_PARAM);
    CHECK(quil_query_ins_auto(&outside, 1, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_query_ins_t(&outside, 1U, 1, 1, "a", 1, NULL, 2U) == QUIL_ERR_PARAM);
    reader.db = &db;
    /* Other than in outside_handle, sb points at a committed superblock. That alone makes it a
       read handle, on which a mutation must fail with QUIL_ERR_PARAM. */
    reader.sb = &db.committed_sb[0];
    reader.serial = 0U;
    CHECK(quil_query_ins_auto(&reader, 1, "a") == QUIL_ERR_PARAM);
    /* Outside any transaction the query commits in one of its own. */
    CHECK(quil_query_ins_auto(&outside, 4, "own") == QUIL_OK);
    {
        t_rows_t rows;
        read_t(&rows);
        /* One row in all: the refused calls before it stored nothing. */
        CHECK(rows.count == 1U && rows.rows[0].k == 4);
    }
}

/* ---- UPDATE, DELETE and UPSERT beside SQLite ------------------------------- */

static sqlite3 *lite;

/* A failing statement is counted and the run goes on. sqlite3_free takes the NULL that is left
   when there was no error. */
static void lite_exec(const char *sql)
{
    char *error = NULL;
    if (sqlite3_exec(lite, sql, NULL, NULL, &error) != SQLITE_OK)
    {
        printf("sqlite: %s: %s\n", sql, error != NULL ? error : "?");
        failures++;
    }
    sqlite3_free(error);
}

/* Seeded rows in both: k from -5 to 17 (ix_t_k), c NULL or -1..5, u8
   NULL or a multiple of 5, vb NULL or up to two bytes. */
#define SEED_ROWS 40U

/* Depends on the id alone, so both databases get equal rows and partial_cb can rebuild a row to
   see whether it changed. Id 2, for example, has k = 14 % 23 - 5 = 9, c = 6 % 7 - 1 = 5, u8 = 10
   and the vb bytes 2, 3. The k values repeat after 23 ids, so the index on k holds equal keys: ids
   1 and 24 both have 2. */
static void seed_row(uint32_t id, quil_t_row_t *row)
{
    memset(row, 0, sizeof(*row));
    row->id = id;
    row->k = (int32_t)((id * 7U) % 23U) - 5;
    if (id % 5U == 0U)
    {
        quil_t_set_null_c(row);
    }
    else
    {
        row->c = (int32_t)((id * 3U) % 7U) - 1;
    }
    (void)snprintf(row->name, sizeof(row->name), "n%u", (unsigned)id);
    if (id % 6U == 0U)
    {
        quil_t_set_null_u8(row);
    }
    else
    {
        /* At most 40 * 5 = 200 with the present SEED_ROWS. From id 52 on the product would no
           longer fit in eight bits. */
        row->u8 = (uint8_t)(id * 5U);
    }
    if (id % 4U == 0U)
    {
        quil_t_set_null_vb(row);
    }
    else
    {
        /* Lengths 0, 1 and 2 all occur. Ids 3 and 9 have an empty value that is not NULL, which
           has to stay distinct from the NULL of every fourth id. */
        row->vb_len = id % 3U;
        row->vb[0] = (uint8_t)id;
        row->vb[1] = (uint8_t)(id + 1U);
    }
}

static quil_status_t seed_cb(quil_txn_t *txn, void *ctx)
{
    uint32_t id;
    (void)ctx;
    for (id = 1U; id <= SEED_ROWS; ++id)
    {
        quil_t_row_t row;
        quil_status_t st;
        seed_row(id, &row);
        st = quil_t_insert(txn, &row);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Starts a case over: a new device and a new SQLite database in memory, filled with the same 40
   rows. Whatever an earlier case changed is gone, so callers may come in any order. */
static void seed_both(void)
{
    uint32_t id;
    fresh_database();
    CHECK(quil_transaction_write(&db, seed_cb, NULL) == QUIL_OK);
    if (lite != NULL)
    {
        sqlite3_close(lite);
    }
    CHECK(sqlite3_open(":memory:", &lite) == SQLITE_OK);
    /* These column types set no range or length, unlike the generated table. That is why the cases
       that overflow a column have no SQLite statement to compare with. */
    lite_exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, c INTEGER, name TEXT NOT NULL UNIQUE, u8 INTEGER, vb BLOB)");
    for (id = 1U; id <= SEED_ROWS; ++id)
    {
        quil_t_row_t row;
        sqlite3_stmt *insert = NULL;
        seed_row(id, &row);
        CHECK(sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, NULL) == SQLITE_OK);
        sqlite3_bind_int64(insert, 1, row.id);
        sqlite3_bind_int64(insert, 2, row.k);
        /* A parameter that is never bound is NULL in SQLite, so the nullable columns are simply
           skipped. */
        if (!quil_t_is_null_c(&row))
        {
            sqlite3_bind_int64(insert, 3, row.c);
        }
        sqlite3_bind_text(insert, 4, row.name, (int)strlen(row.name), SQLITE_TRANSIENT);
        if (!quil_t_is_null_u8(&row))
        {
            sqlite3_bind_int64(insert, 5, row.u8);
        }
        if (!quil_t_is_null_vb(&row))
        {
            /* The pointer is never NULL, so a length of 0 binds an empty blob. With a NULL pointer
               SQLite would store NULL instead. */
            sqlite3_bind_blob(insert, 6, row.vb, (int)row.vb_len, SQLITE_TRANSIENT);
        }
        CHECK(sqlite3_step(insert) == SQLITE_DONE);
        sqlite3_finalize(insert);
    }
}

static void read_lite(t_rows_t *out)
{
    sqlite3_stmt *select = NULL;
    out->count = 0U;
    /* Sorted by id, because tables_equal and same_rows compare row by row in position. */
    CHECK(sqlite3_prepare_v2(lite, "SELECT id, k, c, name, u8, vb FROM t ORDER BY id", -1, &select, NULL) == SQLITE_OK);
    while (sqlite3_step(select) == SQLITE_ROW && out->count < 128U)
    {
        quil_t_row_t *row = &out->rows[out->count++];
        const unsigned char *name = sqlite3_column_text(select, 3);
        /* Clears the padding of the name and the NULL marks; the marks are then set only where
           SQLite reports NULL. */
        memset(row, 0, sizeof(*row));
        row->id = (uint32_t)sqlite3_column_int64(select, 0);
        row->k = (int32_t)sqlite3_column_int64(select, 1);
        if (sqlite3_column_type(select, 2) == SQLITE_NULL)
        {
            quil_t_set_null_c(row);
        }
        else
        {
            row->c = (int32_t)sqlite3_column_int64(select, 2);
        }
        (void)strncpy(row->name, (const char *)name, sizeof(row->name));
        if (sqlite3_column_type(select, 4) == SQLITE_NULL)
        {
            quil_t_set_null_u8(row);
        }
        else
        {
            row->u8 = (uint8_t)sqlite3_column_int64(select, 4);
        }
        if (sqlite3_column_type(select, 5) == SQLITE_NULL)
        {
            quil_t_set_null_vb(row);
        }
        else
        {
            row->vb_len = (uint64_t)sqlite3_column_bytes(select, 5);
            /* SQLite returns a NULL pointer for an empty blob, so there is nothing to copy from. */
            if (row->vb_len > 0U)
            {
                memcpy(row->vb, sqlite3_column_blob(select, 5), (size_t)row->vb_len);
            }
        }
    }
    sqlite3_finalize(select);
}

/* These wrappers give the queries the one signature that in_write takes. Arguments follow the
   order of the parameters in each query, so here the new value comes before the key. */
static quil_status_t call_upd_pk(quil_txn_t *txn) { return quil_query_upd_pk(txn, p_i, p_id); }
static quil_status_t call_upd_pk_null(quil_txn_t *txn) { return quil_query_upd_pk_null(txn, p_id); }
static quil_status_t call_upd_ux(quil_txn_t *txn) { return quil_query_upd_ux(txn, p_text); }
static quil_status_t call_upd_u8(quil_txn_t *txn) { return quil_query_upd_u8(txn, p_i, p_id); }
static quil_status_t call_upd_vb(quil_txn_t *txn) { return quil_query_upd_vb(txn, p_bytes, p_bytes_len, p_id); }
/* A row with NULL in c must not match. Seeded NULLs have 0 beneath the mark, as id 5 does, so a
   test that overlooked the mark would change them. */
static quil_status_t call_upd_eq0(quil_txn_t *txn) { return quil_query_upd_eq0(txn); }
/* For a NULL in c the comparison is unknown, and so is its negation: the row must stay as it is.
   The DELETE with the same condition rests on this too. */
static quil_status_t call_upd_not(quil_txn_t *txn) { return quil_query_upd_not(txn); }
static quil_status_t call_upd_isnull(quil_txn_t *txn) { return quil_query_upd_isnull(txn); }
/* The change moves rows forward in the index that finds them. A row with k = 6 becomes 16, still
   above 5, and must not be met again and turned into 26. */
static quil_status_t call_upd_bump(quil_txn_t *txn) { return quil_query_upd_bump(txn); }
static quil_status_t call_upd_range(quil_txn_t *txn) { return quil_query_upd_range(txn, p_i); }
/* Both assignments use the old row. Id 2, with k = 9 and c = 5, must end with k = 5 and c = 9, not
   with one value in both. */
static quil_status_t call_upd_swap(quil_txn_t *txn) { return quil_query_upd_swap(txn); }
static quil_status_t call_upd_all(quil_txn_t *txn) { return quil_query_upd_all(txn); }
/* Fails part way through the table. partial_cb relies on at least one row having its u8 changed
   before the failure. */
static quil_status_t call_upd_grow(quil_txn_t *txn) { return quil_query_upd_grow(txn); }
static quil_status_t call_del_pk(quil_txn_t *txn) { return quil_query_del_pk(txn, p_id); }
static quil_status_t call_del_ux(quil_txn_t *txn) { return quil_query_del_ux(txn, p_text); }
static quil_status_t call_del_eq0(quil_txn_t *txn) { return quil_query_del_eq0(txn); }
static quil_status_t call_del_not(quil_txn_t *txn) { return quil_query_del_not(txn); }
static quil_status_t call_del_isnull(quil_txn_t *txn) { return quil_query_del_isnull(txn); }
/* p_a is the inclusive lower bound of k and p_b the exclusive upper bound. */
static quil_status_t call_del_k(quil_txn_t *txn) { return quil_query_del_k(txn, p_a, p_b); }
static quil_status_t call_del_all(quil_txn_t *txn) { return quil_query_del_all(txn); }
static quil_status_t call_ups(quil_txn_t *txn) { return quil_query_ups(txn, p_id, p_i, p_text); }
static quil_status_t call_ups_nokey(quil_txn_t *txn) { return quil_query_ups_nokey(txn, p_i, p_text); }

typedef struct
{
    const char *what;
    call_fn call;
    uint32_t id;
    int32_t i;
    int32_t a;
    int32_t b;
    const char *text;
    uint32_t bytes_len;
    quil_status_t want;
    /* The same statement in SQLite; NULL: the call must change nothing. */
    const char *sql;
} change_case_t;

/* Each case starts from new rows, so unlike the INSERT cases these do not depend on one another.
   The values are written twice, as parameters and inside the SQL text, and have to be changed
   together. Where a case is expected to fail, sql is NULL. The absent unique key "n" is a prefix
   of every seeded name, so a match on part of a name would show. */
static const change_case_t change_cases[] = {
    {"update by key", call_upd_pk, 7U, 42, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET c = 42 WHERE id = 7"},
    {"update of a NULL by key", call_upd_pk, 10U, -3, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET c = -3 WHERE id = 10"},
    {"update of an absent key", call_upd_pk, 999U, 1, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET c = 1 WHERE id = 999"},
    {"NULL by key", call_upd_pk_null, 8U, 0, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET c = NULL WHERE id = 8"},
    {"update by unique index", call_upd_ux, 0U, 0, 0, 0, "n12", 0U, QUIL_OK, "UPDATE t SET c = NULL, u8 = 1 WHERE name = 'n12'"},
    {"update of an absent unique key", call_upd_ux, 0U, 0, 0, 0, "zz", 0U, QUIL_OK, "UPDATE t SET c = NULL, u8 = 1 WHERE name = 'zz'"},
    {"WHERE c = 0", call_upd_eq0, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET u8 = 99 WHERE c = 0"},
    {"WHERE NOT (c > 3)", call_upd_not, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET u8 = 98 WHERE NOT (c > 3)"},
    {"WHERE c IS NULL", call_upd_isnull, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET c = 5 WHERE c IS NULL"},
    {"k = k + 10 through the index on k", call_upd_bump, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET k = k + 10 WHERE k > 5"},
    {"range scan of the index on k", call_upd_range, 0U, 4, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET c = c * 2 WHERE k >= 4"},
    {"values read the row as it was", call_upd_swap, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET k = c, c = k WHERE c IS NOT NULL"},
    {"every row", call_upd_all, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "UPDATE t SET u8 = 3"},
    {"300 into uint8", call_upd_u8, 3U, 300, 0, 0, NULL, 0U, QUIL_ERR_CONSTRAINT, NULL},
    {"-1 into uint8", call_upd_u8, 3U, -1, 0, 0, NULL, 0U, QUIL_ERR_CONSTRAINT, NULL},
    {"varbinary past capacity", call_upd_vb, 3U, 0, 0, 0, NULL, 5U, QUIL_ERR_CONSTRAINT, NULL},
    {"varbinary at capacity", call_upd_vb, 3U, 0, 0, 0, NULL, 4U, QUIL_OK, "UPDATE t SET vb = x'01020304' WHERE id = 3"},
    {"a failure part way", call_upd_grow, 0U, 0, 0, 0, NULL, 0U, QUIL_ERR_CONSTRAINT, NULL},
    {"delete by key", call_del_pk, 9U, 0, 0, 0, NULL, 0U, QUIL_OK, "DELETE FROM t WHERE id = 9"},
    {"delete of an absent key", call_del_pk, 999U, 0, 0, 0, NULL, 0U, QUIL_OK, "DELETE FROM t WHERE id = 999"},
    {"delete by unique index", call_del_ux, 0U, 0, 0, 0, "n21", 0U, QUIL_OK, "DELETE FROM t WHERE name = 'n21'"},
    {"delete of an absent unique key", call_del_ux, 0U, 0, 0, 0, "n", 0U, QUIL_OK, "DELETE FROM t WHERE name = 'n'"},
    {"delete WHERE c = 0", call_del_eq0, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "DELETE FROM t WHERE c = 0"},
    {"delete WHERE NOT (c > 3)", call_del_not, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "DELETE FROM t WHERE NOT (c > 3)"},
    {"delete WHERE c IS NULL", call_del_isnull, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "DELETE FROM t WHERE c IS NULL"},
    {"delete through a range of k", call_del_k, 0U, 0, -2, 6, NULL, 0U, QUIL_OK, "DELETE FROM t WHERE k >= -2 AND k < 6"},
    {"delete every row", call_del_all, 0U, 0, 0, 0, NULL, 0U, QUIL_OK, "DELETE FROM t"},
    {"upsert of a new key", call_ups, 77U, 5, 0, 0, "new", 0U, QUIL_OK, "INSERT INTO t (id, k, name) VALUES (77, 5, 'new') ON CONFLICT (id) DO UPDATE SET k = excluded.k, c = excluded.c, name = excluded.name, u8 = excluded.u8, vb = excluded.vb"},
    {"upsert of a stored key", call_ups, 11U, -9, 0, 0, "up", 0U, QUIL_OK, "INSERT INTO t (id, k, name) VALUES (11, -9, 'up') ON CONFLICT (id) DO UPDATE SET k = excluded.k, c = excluded.c, name = excluded.name, u8 = excluded.u8, vb = excluded.vb"},
    {"upsert without the key", call_ups_nokey, 0U, 5, 0, 0, "nokey", 0U, QUIL_ERR_CONSTRAINT, NULL},
};

/* Each case on freshly seeded rows: the same rows as SQLite afterwards,
   or, when it fails, the rows it started from. */
static void check_changes(void)
{
    size_t i;
    for (i = 0U; i < sizeof(change_cases) / sizeof(change_cases[0]); ++i)
    {
        const change_case_t *c = &change_cases[i];
        uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        t_rows_t got;
        t_rows_t want;
        char *text = c->text != NULL ? caller_text(c->text, 8U) : NULL;
        quil_status_t st;
        seed_both();
        p_id = c->id;
        p_i = c->i;
        p_a = c->a;
        p_b = c->b;
        p_text = text;
        p_bytes = bytes;
        p_bytes_len = c->bytes_len;
        st = in_write(c->call);
        if (st != c->want)
        {
            printf("%s: status %d, expected %d\n", c->what, (int)st, (int)c->want);
            failures++;
        }
        /* Without a statement SQLite keeps the seeded rows, so the comparison below then proves
           that the failed call was rolled back. */
        if (c->sql != NULL)
        {
            lite_exec(c->sql);
        }
        read_t(&got);
        read_lite(&want);
        if (!tables_equal(c->what, &got, &want))
        {
            failures++;
        }
        free(text);
    }
}

/* Outside a transaction a query commits in one of its own: a failure part
   way leaves every row as it was. Inside the caller's, the rows changed
   before the failure stay changed until the caller rolls back. */
typedef struct
{
    quil_status_t query;
    quil_status_t after;
} partial_ctx_t;

/* Runs the failing UPDATE and then reads the table in the same transaction, where changes not yet
   committed are visible. The number of rows whose u8 differs from the seed tells whether any
   change outlived the failure. */
static quil_status_t partial_cb(quil_txn_t *txn, void *ctx)
{
    partial_ctx_t *p = (partial_ctx_t *)ctx;
    t_rows_t rows;
    uint32_t i;
    uint32_t grown = 0U;
    p->query = quil_query_upd_grow(txn);
    (void)read_t_cb(txn, &rows);
    for (i = 0U; i < rows.count; ++i)
    {
        quil_t_row_t seeded;
        seed_row(rows.rows[i].id, &seeded);
        grown += rows.rows[i].u8 != seeded.u8 ? 1U : 0U;
    }
    /* The statuses serve as a yes or no for check_atomic: QUIL_OK means that changed rows were
       seen. */
    p->after = grown > 0U ? QUIL_OK : QUIL_ERR_NOT_FOUND;
    /* Returned whatever was found, to make the transaction roll back. check_atomic expects this
       status and then the untouched table. */
    return QUIL_ERR_CONSTRAINT;
}

static void check_atomic(void)
{
    t_rows_t before;
    t_rows_t after;
    quil_txn_t outside;
    partial_ctx_t partial;
    seed_both();
    read_t(&before);
    outside = outside_handle();
    CHECK(quil_query_upd_grow(&outside) == QUIL_ERR_CONSTRAINT);
    read_t(&after);
    CHECK(tables_equal("failed query of its own", &after, &before));
    CHECK(quil_transaction_write(&db, partial_cb, &partial) == QUIL_ERR_CONSTRAINT);
    CHECK(partial.query == QUIL_ERR_CONSTRAINT && partial.after == QUIL_OK);
    read_t(&after);
    CHECK(tables_equal("rolled back by the caller", &after, &before));
    CHECK(quil_query_upd_all(&outside) == QUIL_OK);
    lite_exec("UPDATE t SET u8 = 3");
    read_t(&after);
    /* From here before holds the rows of SQLite, the expected result of the committed UPDATE, and
       no longer the seeded ones. */
    read_lite(&before);
    CHECK(tables_equal("query of its own", &after, &before));
}

/* NULL and then a value: the mark is set, then cleared. */
static void check_marks(void)
{
    t_rows_t rows;
    const quil_t_row_t *r;
    seed_both();
    p_id = 3U;
    CHECK(in_write(call_upd_pk_null) == QUIL_OK);
    read_t(&rows);
    r = find_t(&rows, 3U);
    /* The value beneath the mark must be cleared as well: id 3 was seeded with c = 1. rows_equal
       ignores it, so it is tested here. */
    CHECK(r != NULL && quil_t_is_null_c(r) && r->c == 0);
    p_i = 6;
    CHECK(in_write(call_upd_pk) == QUIL_OK);
    read_t(&rows);
    r = find_t(&rows, 3U);
    CHECK(r != NULL && !quil_t_is_null_c(r) && r->c == 6);
}

/* ---- Power cuts ------------------------------------------------------------ */

/* One write transaction: a multi-row UPDATE through the index range scan
   and a multi-row DELETE, committed. After a cut anywhere in it and a
   reboot, the table holds the rows before it or the rows after it. */
static t_rows_t cut_before;
/* Taken from SQLite, so that the expected rows do not come from the code under test. */
static t_rows_t cut_after;

/* The DELETE depends on the UPDATE before it. Id 1 has k = 2 and c = 2; doubled to 4 it survives
   NOT (c > 3), and without the UPDATE it would be deleted. check_cuts repeats both statements in
   SQL, and the two must be kept alike. */
static quil_status_t cut_txn_cb(quil_txn_t *txn, void *ctx)
{
    quil_status_t st = quil_query_upd_range(txn, 0);
    (void)ctx;
    return st != QUIL_OK ? st : quil_query_del_not(txn);
}

/* One boot and one transaction, used for the uncut run and for each cut. The statuses are dropped
   because a power cut may make either step fail; cut_check judges the result by the rows alone. */
static void cut_scenario(flash_sim_t *s, void *ctx)
{
    (void)s;
    (void)ctx;
    memset(&db, 0, sizeof(db));
    if (quil_init(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption) == QUIL_OK)
    {
        (void)quil_transaction_write(&db, cut_txn_cb, NULL);
    }
}

/* The silent form of tables_equal: after a cut the rows may rightly differ from one of the two
   expected tables, and that should print nothing. */
static int same_rows(const t_rows_t *a, const t_rows_t *b)
{
    uint32_t i;
    if (a->count != b->count)
    {
        return 0;
    }
    for (i = 0U; i < a->count; ++i)
    {
        if (!rows_equal(&a->rows[i], &b->rows[i]))
        {
            return 0;
        }
    }
    return 1;
}

/* Opens the database as after a reboot, with nothing kept from the interrupted run. Returns 0 when
   the rows are exactly those before or those after the transaction, and a different nonzero number
   for each way to fail. */
static int cut_check(flash_sim_t *s, uint64_t cut, void *ctx)
{
    t_rows_t now;
    (void)s;
    (void)ctx;
    memset(&db, 0, sizeof(db));
    if (quil_init(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption) != QUIL_OK)
    {
        printf("cut %llu: the database does not open\n", (unsigned long long)cut);
        return 1;
    }
    if (quil_transaction_read(&db, read_t_cb, &now) != QUIL_OK)
    {
        printf("cut %llu: the table does not read\n", (unsigned long long)cut);
        return 2;
    }
    if (!same_rows(&now, &cut_before) && !same_rows(&now, &cut_after))
    {
        printf("cut %llu: %u rows, neither the %u before nor the %u after\n", (unsigned long long)cut, (unsigned)now.count, (unsigned)cut_before.count, (unsigned)cut_after.count);
        return 3;
    }
    return 0;
}

/* stride 1 cuts at every program and erase of the transaction (and of the
   boot before it); the last one is always cut. The reboot's own writes
   are no cut points: they come after the transaction. */
static void check_cuts(uint64_t stride)
{
    flash_sim_t *start;
    uint64_t points;
    uint64_t cut;
    uint64_t runs = 0U;
    seed_both();
    read_t(&cut_before);
    lite_exec("UPDATE t SET c = c * 2 WHERE k >= 0");
    lite_exec("DELETE FROM t WHERE NOT (c > 3)");
    read_lite(&cut_after);
    /* If both tables were equal, a lost or a half-done transaction could not be told apart from a
       good one. */
    CHECK(!same_rows(&cut_before, &cut_after));
    /* A copy of the device with the seeded rows, from which the uncut run and every cut start. It
       is destroyed at the end of this function. */
    start = flash_sim_save(sim);
    flash_sim_restore(sim, start);
    points = flash_sim_mutations(sim);
    cut_scenario(sim, NULL);
    /* The difference is the number of programs and erases in one boot and transaction. If the
       counter goes from 500 to 530, there are 30 places to cut. */
    points = flash_sim_mutations(sim) - points;
    flash_sim_reboot(sim);
    {
        t_rows_t uncut;
        /* Shows that the uncut run really ends in the rows SQLite computed, before any cut is
           judged by them. */
        CHECK(quil_transaction_read(&db, read_t_cb, &uncut) == QUIL_OK && same_rows(&uncut, &cut_after));
    }
    for (cut = 1U;; cut += stride)
    {
        /* Brings the last step back to the final point. With 30 points and a stride of 7 the cuts
           are 1, 8, 15, 22, 29 and then 30 in place of 36. */
        if (cut > points)
        {
            cut = points;
        }
        flash_sim_restore(sim, start);
        /* The cut is counted from this point, matching points, which was also measured from the
           restored device. */
        flash_sim_arm_power_cut(sim, cut, FLASH_SIM_TEAR_RANDOM_BITS, 0U);
        cut_scenario(sim, NULL);
        /* The scenario must repeat the writes of the uncut run. If the power never failed, the
           round would have tested no cut. */
        CHECK(flash_sim_power_lost(sim));
        flash_sim_reboot(sim);
        if (cut_check(sim, cut, NULL) != 0)
        {
            failures++;
            break;
        }
        ++runs;
        if (cut == points)
        {
            break;
        }
    }
    /* The first and the last point at least must have been tried and have passed. */
    CHECK(runs >= 2U);
    flash_sim_restore(sim, start);
    flash_sim_destroy(start);
}

/* Returns 0 for a name it does not know, and main then prints the usage. A return of 1 means that
   the group ran, not that it passed. */
static int run_row_change_group(const char *group, const char *arg)
{
    if (strcmp(group, "changes") == 0)
    {
        check_changes();
        check_marks();
        check_atomic();
    }
    else if (strcmp(group, "cuts") == 0)
    {
        /* No argument or "all" cuts at every point; otherwise the argument is the stride in
           decimal. */
        check_cuts(arg != NULL && strcmp(arg, "all") != 0 ? (uint64_t)strtoull(arg, NULL, 10) : 1U);
    }
    else
    {
        return 0;
    }
    if (lite != NULL)
    {
        sqlite3_close(lite);
    }
    return 1;
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (strcmp(group, "insert") == 0)
    {
        check_insert();
        check_defaults();
        check_refused_calls();
    }
    else if (run_row_change_group(group, argc > 2 ? argv[2] : NULL))
    {
    }
    else
    {
        printf("usage: mutation_checks insert | changes | cuts <stride|all>\n");
        /* Started without arguments the program prints its usage and succeeds; an unknown group
           exits with 2. */
        return argc > 1 ? 2 : 0;
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
