/* The generated database against SQLite on random row changes. The schema
 * comes in as differential_schema.h (see differential.h): its tables are
 * created in an in-memory SQLite database by the rules below, and every step
 * runs one insert, update, delete or upsert in both: here through the public
 * function with a handle of no transaction, inside an explicit write
 * transaction or through the _auto wrapper, in SQLite inside a savepoint.
 * Now and then a step is a write transaction of several changes, which
 * commits or rolls back (ROLLBACK TO in SQLite). Both must answer alike
 * (accepted, or refused with the status of the one rule the change breaks),
 * and after each commit every table, every index and every foreign key's
 * reverse entries must hold what SQLite holds. Every few hundred steps the
 * device reboots; at seeded steps the power is cut at a program or erase of
 * the step, and after the reboot the database must equal SQLite before the
 * step or after it. Between steps a random index or reverse tree is rebuilt
 * through the rebuild dispatcher, and must hold what it held.
 *
 * Mapping to SQLite: integers and bool INTEGER, float and double REAL, char,
 * array and varbinary BLOB (char and arrays all their bytes); RANGE a CHECK;
 * REFERENCES a foreign key with its ON DELETE action, RESTRICT declared NO
 * ACTION (see delete_verdict); a unique index one over (column IS NULL,
 * ifnull(column, 0)) per nullable column, as NULL equals NULL in an index,
 * and a delete judged by the unique keys of the rows it leaves (see
 * delete_by_rows_left).
 * Deliberate differences: a row whose foreign key names its own new key is
 * refused here; so is the delete of a row that names itself under RESTRICT;
 * a delete whose chain of nested deletes may pass the bound may be refused.
 *
 * A sweep runs a short sequence again and again with the power cut at each
 * program and erase of it in turn (or each stride-th).
 *
 * The images mode runs the random steps and prints two hashes of the flash
 * image: after the last step, and folded over the image after every step.
 * Changes that are to leave what is written untouched must leave both as
 * they were (see the README).
 *
 * Usage: differential_checks random <seed> <steps> <reboot every> <cut every>
 *        differential_checks images <seed> <steps> <reboot every> <cut every>
 *        differential_checks sweep <seed> <steps> [stride] */
#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The runtime is part of this program, so that the rebuild dispatcher,
   which is file-local to it, can be called; the rest of the generated code
   comes from the library. */
#include "quil_runtime.c"

#include "generated/c/check.h"
#include "generated/c/differential.h"
#include "generated/c/torn_trees.h"
#include "support/flash_sim_quil.h"

#include "differential_schema.h"

#define DB_ID UINT64_C(0xD1FF000012345678)

static flash_sim_t *sim;
static quil_db_t db;
static sqlite3 *sql;
static uint32_t reports; /* data lost or a result cut short */
static uint64_t seed;
static uint32_t step;
static bool hash_images;
static uint64_t step_images = UINT64_C(0xCBF29CE484222325);

static uint64_t rng_state;

static uint64_t rnd(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

static uint32_t below(uint32_t n)
{
    return (uint32_t)(rnd() % n);
}

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    /* A replica rewritten from its sibling after a cut lost nothing. */
    if (event == QUIL_CORRUPTION_DATA_LOSS || event == QUIL_CORRUPTION_PARTIAL_RESULT)
    {
        ++reports;
    }
}

static void fail(const char *what)
{
    printf("seed %llu step %u: %s\n", (unsigned long long)seed, step, what);
    failures++;
}

/* ---- The device ----------------------------------------------------------- */

static void boot(void)
{
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption) == QUIL_OK);
}

static void fresh_device(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
}

static quil_txn_t outside_handle(void)
{
    quil_txn_t txn;
    txn.db = &db;
    txn.sb = &db.superblock;
    txn.serial = 0U;
    return txn;
}

/* ---- Column values -------------------------------------------------------- */

static uint8_t *member(const dt_column_t *c, void *row)
{
    return (uint8_t *)row + c->offset;
}

static const uint8_t *cmember(const dt_column_t *c, const void *row)
{
    return (const uint8_t *)row + c->offset;
}

static bool is_null(const dt_column_t *c, const void *row)
{
    return c->nullable && c->is_null(row);
}

static int64_t int_of(const dt_column_t *c, const void *row)
{
    const uint8_t *m = cmember(c, row);
    switch (c->size)
    {
    case 1U:
        return c->kind == DT_INT ? (int64_t)*(const int8_t *)m : (int64_t)*m;
    case 2U:
    {
        uint16_t v;
        memcpy(&v, m, 2U);
        return c->kind == DT_INT ? (int64_t)(int16_t)v : (int64_t)v;
    }
    case 4U:
    {
        uint32_t v;
        memcpy(&v, m, 4U);
        return c->kind == DT_INT ? (int64_t)(int32_t)v : (int64_t)v;
    }
    default:
    {
        int64_t v;
        memcpy(&v, m, 8U);
        return v;
    }
    }
}

static void set_int(const dt_column_t *c, void *row, int64_t v)
{
    uint8_t *m = member(c, row);
    switch (c->size)
    {
    case 1U:
        *m = (uint8_t)v;
        break;
    case 2U:
    {
        uint16_t x = (uint16_t)v;
        memcpy(m, &x, 2U);
        break;
    }
    case 4U:
    {
        uint32_t x = (uint32_t)v;
        memcpy(m, &x, 4U);
        break;
    }
    default:
        memcpy(m, &v, 8U);
        break;
    }
}

static double real_of(const dt_column_t *c, const void *row)
{
    if (c->kind == DT_FLOAT)
    {
        float f;
        memcpy(&f, cmember(c, row), sizeof(f));
        return (double)f;
    }
    {
        double d;
        memcpy(&d, cmember(c, row), sizeof(d));
        return d;
    }
}

static uint32_t varbin_len(const dt_column_t *c, const void *row)
{
    uint64_t len;
    memcpy(&len, (const uint8_t *)row + c->len_offset, sizeof(len));
    return (uint32_t)len;
}

/* The integer range of a column's type, clipped to what SQLite holds. */
static void type_range(const dt_column_t *c, int64_t *lo, int64_t *hi)
{
    if (c->kind == DT_INT)
    {
        *hi = c->size == 8U ? INT64_MAX : (INT64_C(1) << (c->size * 8U - 1U)) - 1;
        *lo = -*hi - 1;
    }
    else
    {
        *lo = 0;
        *hi = c->size == 8U ? INT64_MAX : (INT64_C(1) << (c->size * 8U)) - 1;
    }
}

/* Keys and referencing values come from a small range, so that rows meet. */
static int64_t random_key(const dt_column_t *c)
{
    return c->kind == DT_INT ? (int64_t)below(41U) - 20 : (int64_t)(1U + below(40U));
}

static const float kFloats[] = {-2.5f, -1.0f, 0.0f, 0.5f, 1.0f, 3.25f, 1e10f, -1e-3f};
static const double kDoubles[] = {-1e300, -2.5, 0.0, 0.125, 1.0, 7.75, 1e15, 2e-9};

static void random_value(const dt_column_t *c, void *row)
{
    uint8_t *m = member(c, row);
    uint32_t k;
    if (c->nullable && below(6U) == 0U)
    {
        c->set_null(row);
        /* What a NULL member holds does not matter (a bool holds 0 or 1,
           as C asks of every bool). */
        if (c->kind == DT_BOOL)
        {
            *m = (uint8_t)below(2U);
        }
        else if (c->kind != DT_VARBIN)
        {
            for (k = 0U; k < c->size; ++k)
            {
                m[k] = (uint8_t)rnd();
            }
        }
        return;
    }
    if (c->is_pk || c->fk_table >= 0)
    {
        set_int(c, row, random_key(c));
        return;
    }
    switch (c->kind)
    {
    case DT_INT:
    case DT_UINT:
    {
        int64_t lo;
        int64_t hi;
        uint32_t pick = below(12U);
        type_range(c, &lo, &hi);
        if (c->has_range && pick < 10U)
        {
            int64_t a = (int64_t)ceil(c->lo);
            int64_t b = (int64_t)floor(c->hi);
            set_int(c, row, a + (int64_t)(rnd() % (uint64_t)(b - a + 1)));
            /* Now and then just outside. */
            if (pick == 0U)
            {
                set_int(c, row, b + 1 <= hi ? b + 1 : a - 1);
            }
        }
        else if (pick == 11U)
        {
            set_int(c, row, below(2U) == 0U ? lo : hi);
        }
        else
        {
            set_int(c, row, (c->kind == DT_INT ? (int64_t)below(7U) - 3 : (int64_t)below(6U)));
        }
        break;
    }
    case DT_FLOAT:
    {
        float f = kFloats[below(8U)];
        if (c->has_range && below(6U) != 0U)
        {
            f = (float)(c->lo + (c->hi - c->lo) * (double)below(5U) / 4.0);
        }
        memcpy(m, &f, sizeof(f));
        break;
    }
    case DT_DOUBLE:
    {
        double d = kDoubles[below(8U)];
        if (c->has_range && below(6U) != 0U)
        {
            d = c->lo + (c->hi - c->lo) * (double)below(5U) / 4.0;
        }
        memcpy(m, &d, sizeof(d));
        break;
    }
    case DT_BOOL:
        *m = (uint8_t)below(2U);
        break;
    case DT_CHAR:
    {
        /* A few texts, shorter than the column or filling it. */
        uint32_t len = below(3U) == 0U ? c->size : below(3U);
        memset(m, 0, c->size);
        for (k = 0U; k < len; ++k)
        {
            m[k] = (uint8_t)("ab"[below(2U)]);
        }
        break;
    }
    case DT_ARRAY:
        for (k = 0U; k < c->size; ++k)
        {
            m[k] = (uint8_t)below(3U);
        }
        break;
    default:
    {
        uint64_t len = below(4U) == 0U ? c->size : below(c->size + 1U);
        for (k = 0U; k < (uint32_t)len; ++k)
        {
            m[k] = (uint8_t)rnd();
        }
        memcpy((uint8_t *)row + c->len_offset, &len, sizeof(len));
        break;
    }
    }
}

static int64_t count_rows(uint32_t ti);
static bool nth_row(uint32_t ti, int64_t n, void *row);

/* Foreign keys name a stored parent mostly, a missing one now and then. */
static void random_row(const dt_table_t *t, void *row)
{
    uint32_t i;
    memset(row, 0, t->row_size);
    for (i = 0U; i < t->ncols; ++i)
    {
        const dt_column_t *c = &t->cols[i];
        random_value(c, row);
        if (c->fk_table >= 0 && !is_null(c, row) && below(5U) != 0U)
        {
            const dt_table_t *parent = &dt_tables[c->fk_table];
            int64_t rows = count_rows((uint32_t)c->fk_table);
            dt_any_row_t stored;
            if (rows > 0 && nth_row((uint32_t)c->fk_table, (int64_t)(rnd() % (uint64_t)rows), &stored))
            {
                set_int(c, row, int_of(&parent->cols[parent->pk], &stored));
            }
        }
    }
}

/* ---- SQLite --------------------------------------------------------------- */

static sqlite3_stmt *prepare(const char *text)
{
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v2(sql, text, -1, &stmt, NULL) != SQLITE_OK)
    {
        printf("sqlite: %s: %s\n", text, sqlite3_errmsg(sql));
        failures++;
    }
    return stmt;
}

static void exec(const char *text)
{
    char *error = NULL;
    if (sqlite3_exec(sql, text, NULL, NULL, &error) != SQLITE_OK)
    {
        printf("sqlite: %s: %s\n", text, error != NULL ? error : "?");
        failures++;
    }
    sqlite3_free(error);
}

static void bind_column(sqlite3_stmt *stmt, int at, const dt_column_t *c, const void *row)
{
    if (is_null(c, row))
    {
        sqlite3_bind_null(stmt, at);
        return;
    }
    switch (c->kind)
    {
    case DT_INT:
    case DT_UINT:
        sqlite3_bind_int64(stmt, at, int_of(c, row));
        break;
    case DT_BOOL:
        sqlite3_bind_int64(stmt, at, *cmember(c, row) != 0U ? 1 : 0);
        break;
    case DT_FLOAT:
    case DT_DOUBLE:
        sqlite3_bind_double(stmt, at, real_of(c, row));
        break;
    case DT_VARBIN:
        sqlite3_bind_blob(stmt, at, varbin_len(c, row) > 0U ? (const void *)cmember(c, row) : "", (int)varbin_len(c, row), SQLITE_TRANSIENT);
        break;
    default:
        sqlite3_bind_blob(stmt, at, cmember(c, row), (int)c->size, SQLITE_TRANSIENT);
        break;
    }
}

/* Column at of a result row equals the member (NULL flag and value). */
static bool column_equals(sqlite3_stmt *stmt, int at, const dt_column_t *c, const void *row)
{
    bool sql_null = sqlite3_column_type(stmt, at) == SQLITE_NULL;
    if (sql_null != is_null(c, row))
    {
        return false;
    }
    if (sql_null)
    {
        return true;
    }
    switch (c->kind)
    {
    case DT_INT:
    case DT_UINT:
        return sqlite3_column_int64(stmt, at) == int_of(c, row);
    case DT_BOOL:
        return sqlite3_column_int64(stmt, at) == (*cmember(c, row) != 0U ? 1 : 0);
    case DT_FLOAT:
    case DT_DOUBLE:
        return sqlite3_column_double(stmt, at) == real_of(c, row);
    case DT_VARBIN:
        return sqlite3_column_bytes(stmt, at) == (int)varbin_len(c, row) && (varbin_len(c, row) == 0U || memcmp(sqlite3_column_blob(stmt, at), cmember(c, row), varbin_len(c, row)) == 0);
    default:
        return sqlite3_column_bytes(stmt, at) == (int)c->size && memcmp(sqlite3_column_blob(stmt, at), cmember(c, row), c->size) == 0;
    }
}

/* The member from column at of a result row. */
static void column_into(sqlite3_stmt *stmt, int at, const dt_column_t *c, void *row)
{
    uint8_t *m = member(c, row);
    if (sqlite3_column_type(stmt, at) == SQLITE_NULL)
    {
        c->set_null(row);
        return;
    }
    switch (c->kind)
    {
    case DT_INT:
    case DT_UINT:
        set_int(c, row, sqlite3_column_int64(stmt, at));
        break;
    case DT_BOOL:
        *m = (uint8_t)sqlite3_column_int64(stmt, at);
        break;
    case DT_FLOAT:
    {
        float f = (float)sqlite3_column_double(stmt, at);
        memcpy(m, &f, sizeof(f));
        break;
    }
    case DT_DOUBLE:
    {
        double d = sqlite3_column_double(stmt, at);
        memcpy(m, &d, sizeof(d));
        break;
    }
    case DT_VARBIN:
    {
        uint64_t len = (uint64_t)sqlite3_column_bytes(stmt, at);
        if (len > 0U)
        {
            memcpy(m, sqlite3_column_blob(stmt, at), (size_t)len);
        }
        memcpy((uint8_t *)row + c->len_offset, &len, sizeof(len));
        break;
    }
    default:
        memcpy(m, sqlite3_column_blob(stmt, at), c->size);
        break;
    }
}

static bool step_row(sqlite3_stmt *stmt)
{
    return sqlite3_step(stmt) == SQLITE_ROW;
}

static void done(sqlite3_stmt *stmt)
{
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

/* Whether a query with its parameters bound gives a row. */
static bool any_row(sqlite3_stmt *stmt)
{
    bool found = step_row(stmt);
    done(stmt);
    return found;
}

typedef struct
{
    sqlite3_stmt *insert, *update, *upsert, *erase, *exists, *all, *count, *nth;
    sqlite3_stmt *taken[8];   /* per index: a row of another key holds its columns */
    sqlite3_stmt *ordered[8]; /* per index: the index's order */
    sqlite3_stmt *lowest[8];  /* per index: the smallest key of its columns */
    sqlite3_stmt *children[8]; /* per foreign key: the rows whose column is set */
} table_sql_t;

static table_sql_t tsql[DT_TABLE_COUNT];
/* What a delete reached (see create_delete_tables). */
static uint32_t deep_deletes; /* deletes that might meet the chain's bound */
static sqlite3_stmt *held_own;   /* a deleted row held itself under RESTRICT */
static sqlite3_stmt *held_gone;  /* a deleted row held another deleted row */
static sqlite3_stmt *gone_rows;
static sqlite3_stmt *cascade_edges;
/* Per table, the statements that find a row of another table naming key. */

#define SQL_MAX 8192

static void append(char *text, const char *part)
{
    size_t used = strlen(text);
    snprintf(text + used, SQL_MAX - used, "%s", part);
}

static void appendf(char *text, const char *format, const char *a, const char *b)
{
    char part[512];
    snprintf(part, sizeof(part), format, a, b);
    append(text, part);
}

static const char *pk_name(const dt_table_t *t)
{
    return t->cols[t->pk].name;
}

/* What a delete reached, written by triggers: every deleted row, the
   rows each deleted row names under RESTRICT (own: the row itself), and
   each CASCADE edge that reached a deleted row. */
static void create_delete_tables(void)
{
    exec("CREATE TEMP TABLE gone (t INTEGER, k INTEGER)");
    exec("CREATE TEMP TABLE held (t INTEGER, k INTEGER, own INTEGER)");
    exec("CREATE TEMP TABLE edge (pt INTEGER, pk INTEGER, ct INTEGER, ck INTEGER)");
}

static void create_delete_trigger(uint32_t ti)
{
    static char text[SQL_MAX];
    const dt_table_t *t = &dt_tables[ti];
    const char *pk = pk_name(t);
    char part[512];
    uint32_t i;
    text[0] = '\0';
    appendf(text, "CREATE TEMP TRIGGER \"gone_%s\" AFTER DELETE ON \"%s\" BEGIN ", t->name, t->name);
    snprintf(part, sizeof(part), "INSERT INTO gone VALUES (%u, old.\"%s\");", ti, pk);
    append(text, part);
    for (i = 0U; i < t->ncols; ++i)
    {
        const dt_column_t *c = &t->cols[i];
        if (c->fk_table < 0 || c->on_delete == DT_SET_NULL)
        {
            continue;
        }
        if (c->on_delete == DT_RESTRICT)
        {
            char own[256] = "0";
            if ((uint32_t)c->fk_table == ti)
            {
                snprintf(own, sizeof(own), "old.\"%s\" = old.\"%s\"", c->name, pk);
            }
            snprintf(part, sizeof(part), " INSERT INTO held SELECT %d, old.\"%s\", %s WHERE old.\"%s\" IS NOT NULL;", c->fk_table, c->name, own, c->name);
        }
        else
        {
            snprintf(part, sizeof(part), " INSERT INTO edge SELECT %d, old.\"%s\", %u, old.\"%s\" WHERE old.\"%s\" IS NOT NULL;", c->fk_table, c->name, ti, pk, c->name);
        }
        append(text, part);
    }
    append(text, " END");
    exec(text);
}

/* The unique indexes of every table; false when the rows break one (the
   indexes made before it stay). */
static bool create_unique_indexes(void)
{
    static char text[SQL_MAX];
    uint32_t ti;
    uint32_t i;
    for (ti = 0U; ti < DT_TABLE_COUNT; ++ti)
    {
        const dt_table_t *t = &dt_tables[ti];
        for (i = 0U; i < t->nindexes; ++i)
        {
            const dt_index_t *x = &t->indexes[i];
            uint32_t k;
            if (!x->unique)
            {
                continue;
            }
            text[0] = '\0';
            appendf(text, "CREATE UNIQUE INDEX \"u_%s\" ON \"%s\" (", x->name, t->name);
            for (k = 0U; k < x->ncols; ++k)
            {
                const dt_column_t *c = &t->cols[x->cols[k]];
                if (k > 0U)
                {
                    append(text, ", ");
                }
                if (c->nullable)
                {
                    appendf(text, "\"%s\" IS NULL, ifnull(\"%s\", 0)", c->name, c->name);
                }
                else
                {
                    appendf(text, "\"%s\"%s", c->name, "");
                }
            }
            append(text, ")");
            if (sqlite3_exec(sql, text, NULL, NULL, NULL) != SQLITE_OK)
            {
                return false;
            }
        }
    }
    return true;
}

static void drop_unique_indexes(void)
{
    char text[256];
    uint32_t ti;
    uint32_t i;
    for (ti = 0U; ti < DT_TABLE_COUNT; ++ti)
    {
        for (i = 0U; i < dt_tables[ti].nindexes; ++i)
        {
            if (dt_tables[ti].indexes[i].unique)
            {
                snprintf(text, sizeof(text), "DROP INDEX \"u_%s\"", dt_tables[ti].indexes[i].name);
                exec(text);
            }
        }
    }
}

static void create_schema(void)
{
    static char text[SQL_MAX];
    uint32_t ti;
    uint32_t i;
    exec("PRAGMA foreign_keys=ON");
    create_delete_tables();
    for (ti = 0U; ti < DT_TABLE_COUNT; ++ti)
    {
        const dt_table_t *t = &dt_tables[ti];
        text[0] = '\0';
        appendf(text, "CREATE TABLE \"%s\" (%s", t->name, "");
        for (i = 0U; i < t->ncols; ++i)
        {
            const dt_column_t *c = &t->cols[i];
            const char *type = (c->kind == DT_INT || c->kind == DT_UINT || c->kind == DT_BOOL) ? "INTEGER" : (c->kind == DT_FLOAT || c->kind == DT_DOUBLE ? "REAL" : "BLOB");
            appendf(text, "%s\"%s\"", i == 0U ? "" : ", ", c->name);
            appendf(text, " %s%s", type, c->is_pk ? " PRIMARY KEY" : (c->nullable ? "" : " NOT NULL"));
            if (c->has_range)
            {
                char part[256];
                snprintf(part, sizeof(part), " CHECK (\"%s\" BETWEEN %.17g AND %.17g)", c->name, c->lo, c->hi);
                append(text, part);
            }
            if (c->fk_table >= 0)
            {
                const dt_table_t *parent = &dt_tables[c->fk_table];
                appendf(text, " REFERENCES \"%s\"(\"%s\")", parent->name, pk_name(parent));
                append(text, c->on_delete == DT_CASCADE ? " ON DELETE CASCADE" : (c->on_delete == DT_SET_NULL ? " ON DELETE SET NULL" : ""));
            }
        }
        append(text, ")");
        exec(text);
        create_delete_trigger(ti);
    }
    if (!create_unique_indexes())
    {
        fail("the unique indexes of an empty database");
    }
}

/* "c1", "c2", ... of the table's columns, or of one index's. */
static void column_list(char *text, const dt_table_t *t, const dt_index_t *x)
{
    uint32_t n = x != NULL ? x->ncols : t->ncols;
    uint32_t k;
    for (k = 0U; k < n; ++k)
    {
        appendf(text, "%s\"%s\"", k == 0U ? "" : ", ", t->cols[x != NULL ? x->cols[k] : k].name);
    }
}

/* "c1" IS ? AND "c2" IS ? ... of an index. */
static void index_match(char *text, const dt_table_t *t, const dt_index_t *x)
{
    uint32_t k;
    for (k = 0U; k < x->ncols; ++k)
    {
        appendf(text, "%s\"%s\" IS ?", k == 0U ? "" : " AND ", t->cols[x->cols[k]].name);
    }
}

static void prepare_statements(void)
{
    static char text[SQL_MAX];
    uint32_t ti;
    uint32_t i;
    for (ti = 0U; ti < DT_TABLE_COUNT; ++ti)
    {
        const dt_table_t *t = &dt_tables[ti];
        table_sql_t *s = &tsql[ti];
        text[0] = '\0';
        appendf(text, "INSERT INTO \"%s\" VALUES (%s", t->name, "");
        for (i = 0U; i < t->ncols; ++i)
        {
            append(text, i == 0U ? "?" : ", ?");
        }
        append(text, ")");
        s->insert = prepare(text);
        /* The upsert sets every column, the key's included. */
        appendf(text, " ON CONFLICT(\"%s\") DO UPDATE SET %s", pk_name(t), "");
        for (i = 0U; i < t->ncols; ++i)
        {
            appendf(text, "%s\"%s\" = ", i == 0U ? "" : ", ", t->cols[i].name);
            appendf(text, "excluded.\"%s\"%s", t->cols[i].name, "");
        }
        s->upsert = prepare(text);
        text[0] = '\0';
        appendf(text, "UPDATE \"%s\" SET %s", t->name, "");
        for (i = 0U; i < t->ncols; ++i)
        {
            appendf(text, "%s\"%s\" = ?", i == 0U ? "" : ", ", t->cols[i].name);
        }
        appendf(text, " WHERE \"%s\" = ?%s", pk_name(t), "");
        s->update = prepare(text);
        text[0] = '\0';
        appendf(text, "DELETE FROM \"%s\" WHERE \"%s\" = ?", t->name, pk_name(t));
        s->erase = prepare(text);
        text[0] = '\0';
        appendf(text, "SELECT 1 FROM \"%s\" WHERE \"%s\" = ?", t->name, pk_name(t));
        s->exists = prepare(text);
        text[0] = '\0';
        append(text, "SELECT ");
        column_list(text, t, NULL);
        appendf(text, " FROM \"%s\" ORDER BY \"%s\"", t->name, pk_name(t));
        s->all = prepare(text);
        append(text, " LIMIT 1 OFFSET ?");
        s->nth = prepare(text);
        text[0] = '\0';
        appendf(text, "SELECT count(*) FROM \"%s\"%s", t->name, "");
        s->count = prepare(text);
        for (i = 0U; i < t->nindexes && i < 8U; ++i)
        {
            const dt_index_t *x = &t->indexes[i];
            uint32_t k;
            text[0] = '\0';
            appendf(text, "SELECT 1 FROM \"%s\" WHERE %s", t->name, "");
            index_match(text, t, x);
            appendf(text, " AND \"%s\" IS NOT ?%s", pk_name(t), "");
            s->taken[i] = prepare(text);
            text[0] = '\0';
            append(text, "SELECT ");
            column_list(text, t, x);
            appendf(text, ", \"%s\" FROM \"%s\" ORDER BY ", pk_name(t), t->name);
            for (k = 0U; k < x->ncols; ++k)
            {
                const char *name = t->cols[x->cols[k]].name;
                appendf(text, "\"%s\" IS NULL, \"%s\", ", name, name);
            }
            appendf(text, "\"%s\"%s", pk_name(t), "");
            s->ordered[i] = prepare(text);
            text[0] = '\0';
            appendf(text, "SELECT min(\"%s\") FROM \"%s\" WHERE ", pk_name(t), t->name);
            index_match(text, t, x);
            s->lowest[i] = prepare(text);
        }
        for (i = 0U; i < t->nfks && i < 8U; ++i)
        {
            const dt_column_t *c = &t->cols[t->fks[i].column];
            text[0] = '\0';
            append(text, "SELECT ");
            column_list(text, t, NULL);
            appendf(text, " FROM \"%s\" WHERE \"%s\" IS NOT NULL", t->name, c->name);
            s->children[i] = prepare(text);
        }
    }
    held_own = prepare("SELECT 1 FROM held WHERE own");
    held_gone = prepare("SELECT 1 FROM held h JOIN gone g ON g.t = h.t AND g.k = h.k");
    gone_rows = prepare("SELECT t, k FROM gone");
    cascade_edges = prepare("SELECT pt, pk, ct, ck FROM edge");
}

static void finalize_statements(void)
{
    sqlite3_stmt *stmt;
    while ((stmt = sqlite3_next_stmt(sql, NULL)) != NULL)
    {
        sqlite3_finalize(stmt);
    }
}

static int64_t count_rows(uint32_t ti)
{
    int64_t n = 0;
    if (step_row(tsql[ti].count))
    {
        n = sqlite3_column_int64(tsql[ti].count, 0);
    }
    done(tsql[ti].count);
    return n;
}

/* Row n of the table in key order into row. */
static bool nth_row(uint32_t ti, int64_t n, void *row)
{
    const dt_table_t *t = &dt_tables[ti];
    sqlite3_stmt *stmt = tsql[ti].nth;
    bool found;
    uint32_t i;
    sqlite3_bind_int64(stmt, 1, n);
    found = step_row(stmt);
    if (found)
    {
        memset(row, 0, t->row_size);
        for (i = 0U; i < t->ncols; ++i)
        {
            column_into(stmt, (int)i, &t->cols[i], row);
        }
    }
    done(stmt);
    return found;
}

/* ---- Comparison ----------------------------------------------------------- */

typedef struct
{
    bool quiet; /* a mismatch is an answer, not a failure */
    bool equal;
} compare_t;

static void differs(compare_t *cmp, const char *what, const char *name)
{
    char text[256];
    cmp->equal = false;
    if (!cmp->quiet)
    {
        snprintf(text, sizeof(text), "%s of %s differs", what, name);
        fail(text);
    }
}

static void compare_table(quil_txn_t *txn, uint32_t ti, compare_t *cmp)
{
    const dt_table_t *t = &dt_tables[ti];
    sqlite3_stmt *stmt = tsql[ti].all;
    dt_any_iter_t it;
    dt_any_row_t row;
    uint32_t i;
    bool equal = true;
    if (t->scan_open(txn, &it) != QUIL_OK)
    {
        differs(cmp, "the scan", t->name);
        return;
    }
    while (equal && step_row(stmt))
    {
        memset(&row, 0, sizeof(row));
        if (t->scan_next(txn, &it, &row) != QUIL_OK)
        {
            equal = false;
            break;
        }
        for (i = 0U; i < t->ncols; ++i)
        {
            equal = equal && column_equals(stmt, (int)i, &t->cols[i], &row);
        }
    }
    done(stmt);
    if (!equal || t->scan_next(txn, &it, &row) != QUIL_DONE)
    {
        differs(cmp, "the rows", t->name);
    }
}

static void compare_index(quil_txn_t *txn, uint32_t ti, uint32_t xi, compare_t *cmp)
{
    const dt_table_t *t = &dt_tables[ti];
    const dt_index_t *x = &t->indexes[xi];
    sqlite3_stmt *stmt = tsql[ti].ordered[xi];
    dt_any_iter_t it;
    dt_any_row_t row;
    bool equal = true;
    uint32_t probe;
    int64_t pk = 0;
    if (x->open(txn, &it) != QUIL_OK)
    {
        differs(cmp, "the index scan", x->name);
        return;
    }
    while (equal && step_row(stmt))
    {
        uint32_t k;
        memset(&row, 0, sizeof(row));
        if (x->next(txn, &it, &row, &pk) != QUIL_OK || sqlite3_column_int64(stmt, (int)x->ncols) != pk)
        {
            equal = false;
            break;
        }
        for (k = 0U; k < x->ncols; ++k)
        {
            equal = equal && column_equals(stmt, (int)k, &t->cols[x->cols[k]], &row);
        }
    }
    done(stmt);
    if (!equal || x->next(txn, &it, &row, &pk) != QUIL_DONE)
    {
        differs(cmp, "the index", x->name);
        return;
    }
    /* Lookups of a stored row's values and of random ones. */
    for (probe = 0U; probe < 2U; ++probe)
    {
        int64_t rows = count_rows(ti);
        quil_status_t st;
        uint32_t k;
        bool has;
        int64_t want = 0;
        if (probe == 0U && rows > 0)
        {
            (void)nth_row(ti, (int64_t)(rnd() % (uint64_t)rows), &row);
        }
        else
        {
            random_row(t, &row);
        }
        for (k = 0U; k < x->ncols; ++k)
        {
            bind_column(tsql[ti].lowest[xi], (int)k + 1, &t->cols[x->cols[k]], &row);
        }
        has = step_row(tsql[ti].lowest[xi]) && sqlite3_column_type(tsql[ti].lowest[xi], 0) != SQLITE_NULL;
        if (has)
        {
            want = sqlite3_column_int64(tsql[ti].lowest[xi], 0);
        }
        done(tsql[ti].lowest[xi]);
        st = x->lookup(txn, &row, &pk);
        if (has ? (st != QUIL_OK || pk != want) : st != QUIL_ERR_NOT_FOUND)
        {
            differs(cmp, "a lookup", x->name);
            return;
        }
    }
}

typedef struct
{
    uint8_t bytes[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint32_t len;
} rkey_t;

static int rkey_order(const void *pa, const void *pb)
{
    const rkey_t *a = (const rkey_t *)pa;
    const rkey_t *b = (const rkey_t *)pb;
    uint32_t n = a->len < b->len ? a->len : b->len;
    int c = memcmp(a->bytes, b->bytes, n);
    return c != 0 ? c : (a->len < b->len ? -1 : (a->len > b->len ? 1 : 0));
}

/* The reverse tree of a foreign key holds one entry per row whose column
   is set, and nothing else. */
static void compare_reverse(quil_txn_t *txn, uint32_t ti, uint32_t fi, compare_t *cmp)
{
    static rkey_t want[4096];
    const dt_table_t *t = &dt_tables[ti];
    const dt_fk_t *f = &t->fks[fi];
    sqlite3_stmt *stmt = tsql[ti].children[fi];
    uint32_t n = 0U;
    uint32_t seen = 0U;
    quil_raw_iter_t it;
    dt_any_row_t row;
    quil_status_t st;
    while (step_row(stmt) && n < 4096U)
    {
        uint32_t i;
        memset(&row, 0, sizeof(row));
        for (i = 0U; i < t->ncols; ++i)
        {
            column_into(stmt, (int)i, &t->cols[i], &row);
        }
        want[n].len = f->reverse_key(&row, want[n].bytes);
        ++n;
    }
    done(stmt);
    qsort(want, n, sizeof(want[0]), rkey_order);
    st = quil_raw_scan_open(txn, &txn->sb->fk_roots[f->slot], quil_sb_fk_replica_count_(txn->sb->schema_version, f->slot),
                            (uint16_t)(offsetof(quil_superblock_t, fk_roots) + f->slot * sizeof(quil_block_ref_t)), QUIL_OWNER_FK(f->slot), &it);
    while (st == QUIL_OK)
    {
        rkey_t got;
        uint32_t vlen = 0U;
        uint8_t value[8];
        st = quil_raw_scan_next(txn, &it, got.bytes, sizeof(got.bytes), &got.len, value, sizeof(value), &vlen);
        if (st != QUIL_OK)
        {
            break;
        }
        if (seen >= n || rkey_order(&got, &want[seen]) != 0 || vlen != 0U)
        {
            st = QUIL_ERR_CORRUPT;
            break;
        }
        ++seen;
    }
    if (st != QUIL_DONE || seen != n)
    {
        differs(cmp, "the reverse entries", t->cols[f->column].name);
    }
}

static quil_status_t compare_fn(quil_txn_t *txn, void *ctx)
{
    compare_t *cmp = (compare_t *)ctx;
    uint32_t ti;
    uint32_t i;
    for (ti = 0U; ti < DT_TABLE_COUNT && cmp->equal; ++ti)
    {
        const dt_table_t *t = &dt_tables[ti];
        compare_table(txn, ti, cmp);
        for (i = 0U; i < t->nindexes && cmp->equal; ++i)
        {
            compare_index(txn, ti, i, cmp);
        }
        for (i = 0U; i < t->nfks && cmp->equal; ++i)
        {
            compare_reverse(txn, ti, i, cmp);
        }
    }
    return QUIL_OK;
}

static bool compare_all(bool quiet)
{
    compare_t cmp;
    quil_status_t st;
    cmp.quiet = quiet;
    cmp.equal = true;
    st = quil_transaction_read(&db, compare_fn, &cmp);
    if (st != QUIL_OK)
    {
        cmp.equal = false;
        if (!quiet)
        {
            fail("the read transaction failed");
        }
    }
    return cmp.equal;
}

/* ---- One step ------------------------------------------------------------- */

enum
{
    OP_INSERT,
    OP_UPDATE,
    OP_DELETE,
    OP_UPSERT
};

static const char *const kOps[] = {"insert", "update", "delete", "upsert"};

/* How a single change reaches the database: through the public function
   with a handle outside any transaction (which opens one of its own),
   inside an explicit write transaction, or through the _auto wrapper. All
   three must answer and change alike. */
enum
{
    PATH_HANDLE,
    PATH_TXN,
    PATH_AUTO
};

static bool key_exists(uint32_t ti, int64_t key)
{
    sqlite3_bind_int64(tsql[ti].exists, 1, key);
    return any_row(tsql[ti].exists);
}

typedef struct
{
    uint32_t broken;      /* rules the change breaks */
    quil_status_t status; /* the status of the one broken rule */
    bool own_parent;      /* a new row names itself as its parent */
    bool either;          /* accepted, or refused with QUIL_ERR_CONSTRAINT */
    bool unlike_sqlite;   /* refused here although SQLite takes it */
} verdict_t;

static void broke(verdict_t *v, quil_status_t status)
{
    ++v->broken;
    v->status = status;
}

/* The rules a change breaks, worked out from SQLite before it runs. A
   delete of a stored row is judged after SQLite ran it (delete_verdict). */
static verdict_t judge(uint32_t ti, int op, const void *row, int64_t key)
{
    const dt_table_t *t = &dt_tables[ti];
    bool exists = key_exists(ti, key);
    verdict_t v;
    uint32_t i;
    memset(&v, 0, sizeof(v));
    if (op == OP_DELETE)
    {
        if (!exists)
        {
            broke(&v, QUIL_ERR_NOT_FOUND);
        }
        return v;
    }
    if (op == OP_INSERT && exists)
    {
        broke(&v, QUIL_ERR_DUPLICATE);
    }
    if (op == OP_UPDATE && !exists)
    {
        broke(&v, QUIL_ERR_NOT_FOUND);
    }
    for (i = 0U; i < t->nindexes; ++i)
    {
        const dt_index_t *x = &t->indexes[i];
        uint32_t k;
        if (!x->unique)
        {
            continue;
        }
        for (k = 0U; k < x->ncols; ++k)
        {
            bind_column(tsql[ti].taken[i], (int)k + 1, &t->cols[x->cols[k]], row);
        }
        /* An insert meets any row, the others only another key's. */
        if (op == OP_INSERT)
        {
            sqlite3_bind_null(tsql[ti].taken[i], (int)x->ncols + 1);
        }
        else
        {
            sqlite3_bind_int64(tsql[ti].taken[i], (int)x->ncols + 1, key);
        }
        if (any_row(tsql[ti].taken[i]))
        {
            broke(&v, QUIL_ERR_DUPLICATE);
        }
    }
    for (i = 0U; i < t->ncols; ++i)
    {
        const dt_column_t *c = &t->cols[i];
        if (is_null(c, row))
        {
            continue;
        }
        if (c->has_range)
        {
            double value = (c->kind == DT_FLOAT || c->kind == DT_DOUBLE) ? real_of(c, row) : (double)int_of(c, row);
            if (value < c->lo || value > c->hi)
            {
                broke(&v, QUIL_ERR_CONSTRAINT);
            }
        }
        if (c->fk_table >= 0)
        {
            int64_t parent = int_of(c, row);
            if (!key_exists((uint32_t)c->fk_table, parent))
            {
                broke(&v, QUIL_ERR_CONSTRAINT);
                v.own_parent = v.own_parent || ((uint32_t)c->fk_table == ti && parent == key && !exists);
            }
        }
    }
    return v;
}

/* ---- What a delete reached ------------------------------------------------ */

#define REACH_MAX 1024U
#define EDGE_MAX 4096U

static struct
{
    uint32_t t;
    int64_t k;
} reached[REACH_MAX];
static uint32_t nreached;
static uint32_t edge_from[EDGE_MAX];
static uint32_t edge_to[EDGE_MAX];
static uint32_t nedges;
static bool on_path[REACH_MAX];
static uint32_t path_budget;

static uint32_t reached_at(uint32_t t, int64_t k)
{
    uint32_t i;
    for (i = 0U; i < nreached; ++i)
    {
        if (reached[i].t == t && reached[i].k == k)
        {
            return i;
        }
    }
    return UINT32_MAX;
}

/* The most rows on one path of CASCADE edges from node that visits no row
   twice: no chain of nested deletes here can be deeper. UINT32_MAX when
   the search grows too long to say. */
static uint32_t longest_chain(uint32_t node)
{
    uint32_t best = 1U;
    uint32_t e;
    if (path_budget == 0U)
    {
        return UINT32_MAX;
    }
    --path_budget;
    on_path[node] = true;
    for (e = 0U; e < nedges && best != UINT32_MAX; ++e)
    {
        if (edge_from[e] == node && !on_path[edge_to[e]])
        {
            uint32_t below_it = longest_chain(edge_to[e]);
            best = below_it == UINT32_MAX ? UINT32_MAX : (1U + below_it > best ? 1U + below_it : best);
        }
    }
    on_path[node] = false;
    return best;
}


static bool sql_change(uint32_t ti, int op, const void *row, int64_t key);

/* SQLite checks a unique index at each row that its actions rewrite, so the
   order in which it runs them can refuse a delete whose rows left hold
   every key once, or name a key where a RESTRICT reference refuses the
   delete as well. This database judges the rows the delete leaves. The
   delete runs again without the unique indexes: a refusal then is a
   RESTRICT reference's; rows left that hold a key twice fail the indexes'
   return, and SQLite goes back; otherwise the delete stands. Whether it
   took; *duplicate when the rows left broke a key. */
static bool delete_by_rows_left(uint32_t ti, int64_t key, bool *duplicate)
{
    bool took;
    exec("SAVEPOINT bare");
    drop_unique_indexes();
    took = sql_change(ti, OP_DELETE, NULL, key);
    if (!took && sqlite3_extended_errcode(sql) != SQLITE_CONSTRAINT_FOREIGNKEY)
    {
        fail("SQLite refused a delete for another reason");
    }
    *duplicate = took && !create_unique_indexes();
    if (took && !*duplicate)
    {
        exec("RELEASE bare");
        return true;
    }
    exec("ROLLBACK TO bare; RELEASE bare");
    return false;
}

/* The answer a delete of a stored row must get, from what SQLite's delete
   did. A RESTRICT reference is declared NO ACTION in SQLite, which checks
   it when the statement ends: this database checks it when it comes to the
   referenced row's actions, so a restricting row that the same delete
   removes (through CASCADE) refuses it or not by the order of the actions;
   and a row that holds itself under RESTRICT always refuses it here. */
static void delete_verdict(uint32_t ti, int64_t key, bool took, verdict_t *v)
{
    if (!took)
    {
        int code = sqlite3_extended_errcode(sql);
        bool duplicate = false;
        if (code != SQLITE_CONSTRAINT_UNIQUE && code != SQLITE_CONSTRAINT_FOREIGNKEY)
        {
            fail("SQLite refused a delete for another reason");
        }
        took = code == SQLITE_CONSTRAINT_UNIQUE && delete_by_rows_left(ti, key, &duplicate);
        if (!took)
        {
            broke(v, duplicate ? QUIL_ERR_DUPLICATE : QUIL_ERR_CONSTRAINT);
            return;
        }
    }
    if (any_row(held_own))
    {
        broke(v, QUIL_ERR_CONSTRAINT);
        v->unlike_sqlite = true;
        return;
    }
    v->either = any_row(held_gone);
    nreached = 0U;
    nedges = 0U;
    while (step_row(gone_rows) && nreached < REACH_MAX)
    {
        reached[nreached].t = (uint32_t)sqlite3_column_int64(gone_rows, 0);
        reached[nreached].k = sqlite3_column_int64(gone_rows, 1);
        on_path[nreached] = false;
        ++nreached;
    }
    done(gone_rows);
    while (step_row(cascade_edges) && nedges < EDGE_MAX)
    {
        uint32_t from = reached_at((uint32_t)sqlite3_column_int64(cascade_edges, 0), sqlite3_column_int64(cascade_edges, 1));
        uint32_t to = reached_at((uint32_t)sqlite3_column_int64(cascade_edges, 2), sqlite3_column_int64(cascade_edges, 3));
        if (from != UINT32_MAX && to != UINT32_MAX)
        {
            edge_from[nedges] = from;
            edge_to[nedges] = to;
            ++nedges;
        }
    }
    done(cascade_edges);
    path_budget = 100000U;
    {
        uint32_t root = reached_at(ti, key);
        uint32_t chain = root == UINT32_MAX || nreached >= REACH_MAX ? UINT32_MAX : longest_chain(root);
        if (chain == UINT32_MAX || chain > QUIL_CASCADE_DEPTH_MAX)
        {
            v->either = true;
            ++deep_deletes;
        }
    }
}

/* ---- Running a change ----------------------------------------------------- */

/* The change in SQLite, inside the open savepoint; whether it took. */
static bool sql_change(uint32_t ti, int op, const void *row, int64_t key)
{
    const dt_table_t *t = &dt_tables[ti];
    sqlite3_stmt *stmt = op == OP_INSERT ? tsql[ti].insert : (op == OP_UPDATE ? tsql[ti].update : (op == OP_DELETE ? tsql[ti].erase : tsql[ti].upsert));
    uint32_t i;
    int rc;
    if (op == OP_DELETE)
    {
        exec("DELETE FROM gone; DELETE FROM held; DELETE FROM edge");
        sqlite3_bind_int64(stmt, 1, key);
    }
    else
    {
        for (i = 0U; i < t->ncols; ++i)
        {
            bind_column(stmt, (int)i + 1, &t->cols[i], row);
        }
        if (op == OP_UPDATE)
        {
            sqlite3_bind_int64(stmt, (int)t->ncols + 1, key);
        }
    }
    rc = sqlite3_step(stmt);
    /* The refusal's code goes with the reset. */
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE && ((op != OP_UPDATE && op != OP_DELETE) || sqlite3_changes(sql) > 0);
}

/* A change with its verdict: SQLite's answer against the verdict. */
typedef struct
{
    uint32_t ti;
    int op;
    dt_any_row_t row;
    int64_t key;
    verdict_t v;
} change_t;

/* Half the deletes take the key a random referencing row names, if any, so
   that the ON DELETE actions run often. */
static void referenced_key(uint32_t ti, void *row)
{
    const dt_table_t *t = &dt_tables[ti];
    uint32_t candidates = 0U;
    uint32_t pick;
    uint32_t tc;
    uint32_t i;
    for (tc = 0U; tc < DT_TABLE_COUNT; ++tc)
    {
        for (i = 0U; i < dt_tables[tc].ncols; ++i)
        {
            candidates += dt_tables[tc].cols[i].fk_table == (int)ti ? 1U : 0U;
        }
    }
    if (candidates == 0U)
    {
        return;
    }
    pick = below(candidates);
    for (tc = 0U; tc < DT_TABLE_COUNT; ++tc)
    {
        const dt_table_t *child = &dt_tables[tc];
        for (i = 0U; i < child->ncols; ++i)
        {
            const dt_column_t *c = &child->cols[i];
            int64_t rows;
            dt_any_row_t stored;
            if (c->fk_table != (int)ti || pick-- != 0U)
            {
                continue;
            }
            rows = count_rows(tc);
            if (rows > 0 && nth_row(tc, (int64_t)(rnd() % (uint64_t)rows), &stored) && !is_null(c, &stored))
            {
                set_int(&t->cols[t->pk], row, int_of(c, &stored));
            }
            return;
        }
    }
}

/* A random change: mostly of a stored row, now and then with another
   row's unique columns, judged and run in SQLite inside savepoint name. */
static void random_change(change_t *ch, const char *savepoint)
{
    uint32_t ti = below(DT_TABLE_COUNT);
    const dt_table_t *t = &dt_tables[ti];
    int op = (int)below(4U);
    int64_t rows = count_rows(ti);
    const dt_column_t *pk = &t->cols[t->pk];
    void *row = &ch->row;
    char text[256];
    bool took;
    random_row(t, row);
    if (op != OP_INSERT && rows > 0 && below(4U) != 0U)
    {
        dt_any_row_t stored;
        (void)nth_row(ti, (int64_t)(rnd() % (uint64_t)rows), &stored);
        set_int(pk, row, int_of(pk, &stored));
    }
    else if (pk->kind == DT_UINT && op != OP_INSERT && below(10U) == 0U)
    {
        /* Key 0 is a key like any other outside the insert. */
        set_int(pk, row, 0);
    }
    if (op != OP_DELETE && t->nindexes > 0U && rows > 1 && below(4U) == 0U)
    {
        const dt_index_t *x = &t->indexes[below(t->nindexes)];
        dt_any_row_t other;
        uint32_t k;
        (void)nth_row(ti, (int64_t)(rnd() % (uint64_t)rows), &other);
        for (k = 0U; k < x->ncols; ++k)
        {
            const dt_column_t *c = &t->cols[x->cols[k]];
            memcpy(member(c, row), cmember(c, &other), c->size);
            if (c->nullable)
            {
                /* The NULL flag goes with the value. */
                if (c->is_null(&other))
                {
                    c->set_null(row);
                }
                else
                {
                    c->clear_null(row);
                }
            }
        }
    }
    if (op == OP_DELETE && below(2U) == 0U)
    {
        referenced_key(ti, row);
    }
    ch->ti = ti;
    ch->op = op;
    ch->key = int_of(pk, row);
    ch->v = judge(ti, op, row, ch->key);
    snprintf(text, sizeof(text), "SAVEPOINT %s", savepoint);
    exec(text);
    took = sql_change(ti, op, row, ch->key);
    if (op == OP_DELETE && ch->v.broken == 0U)
    {
        delete_verdict(ti, ch->key, took, &ch->v);
    }
    else if (took != (ch->v.broken == 0U) && !(ch->v.own_parent && took))
    {
        snprintf(text, sizeof(text), "SQLite %s a %s of %s breaking %u rules (%s)", took ? "took" : "refused", kOps[op], t->name, ch->v.broken, sqlite3_errmsg(sql));
        fail(text);
    }
}

/* Whether this database's answer is the one the verdict allows. */
static bool answer_agrees(const verdict_t *v, quil_status_t got)
{
    if (v->either && got == QUIL_ERR_CONSTRAINT)
    {
        return true;
    }
    if (v->broken == 0U)
    {
        return got == QUIL_OK;
    }
    if (got == QUIL_OK)
    {
        return false;
    }
    return v->broken > 1U || got == v->status;
}

static void check_answer(const change_t *ch, quil_status_t got, const char *how)
{
    char text[256];
    if (!answer_agrees(&ch->v, got))
    {
        snprintf(text, sizeof(text), "%s of %s key %lld %s: status %d, want %d (%u rules broken%s)", kOps[ch->op], dt_tables[ch->ti].name, (long long)ch->key, how, (int)got, ch->v.broken == 0U ? 0 : (int)ch->v.status, ch->v.broken, ch->v.either ? ", or refused" : "");
        fail(text);
    }
}

/* The change through the public function in transaction txn. */
static quil_status_t change_in(quil_txn_t *txn, const change_t *ch)
{
    const dt_table_t *t = &dt_tables[ch->ti];
    switch (ch->op)
    {
    case OP_INSERT:
        return t->insert(txn, &ch->row);
    case OP_UPDATE:
        return t->update(txn, &ch->row);
    case OP_DELETE:
        return t->erase(txn, ch->key);
    default:
        return t->upsert(txn, &ch->row);
    }
}

static quil_status_t change_fn(quil_txn_t *txn, void *ctx)
{
    return change_in(txn, (const change_t *)ctx);
}

static quil_status_t run_change(change_t *ch, int path)
{
    const dt_table_t *t = &dt_tables[ch->ti];
    quil_txn_t outside = outside_handle();
    if (path == PATH_HANDLE)
    {
        return change_in(&outside, ch);
    }
    if (path == PATH_TXN)
    {
        return quil_transaction_write(&db, change_fn, ch);
    }
    switch (ch->op)
    {
    case OP_INSERT:
        return t->insert_auto(&db, &ch->row);
    case OP_UPDATE:
        return t->update_auto(&db, &ch->row);
    case OP_DELETE:
        return t->erase_auto(&db, ch->key);
    default:
        return t->upsert_auto(&db, &ch->row);
    }
}

typedef struct
{
    uint32_t accepted;
    uint32_t refused;
    uint32_t cuts;
    uint32_t cascades;   /* deletes that reached other rows */
    uint32_t batches;
    uint32_t rolled_back;
    uint32_t rebuilds;
    uint32_t by_path[3];
} tally_t;

enum
{
    CUT_NONE,
    CUT_RANDOM, /* at a random program or erase of this step */
    CUT_ARMED   /* wherever the cut armed before falls */
};

/* After a cut in a change or transaction: the database is what SQLite holds
   with it (when it could have committed) or without it. A first read meets
   every index and foreign-key tree, each of which answers at once, with
   nothing reported (generated/c/torn_trees.h). */
static void after_cut(bool could_commit, const char *savepoint, const char *what)
{
    char text[256];
    const uint32_t reported = reports;
    quil_status_t read = QUIL_OK;
    flash_sim_reboot(sim);
    boot();
    CHECK(torn_trees_queued(&db, &read) == 0U && read == QUIL_OK);
    CHECK(reports == reported);
    if (could_commit && compare_all(true))
    {
        snprintf(text, sizeof(text), "RELEASE %s", savepoint);
        exec(text);
        return;
    }
    snprintf(text, sizeof(text), "ROLLBACK TO %s; RELEASE %s", savepoint, savepoint);
    exec(text);
    if (!compare_all(true))
    {
        snprintf(text, sizeof(text), "after a cut in %s the database is neither before nor after it", what);
        fail(text);
    }
}

/* Several changes in one write transaction, each in a savepoint of its own
   in SQLite inside one for the transaction; refused inserts, updates and
   upserts leave the transaction going (they write nothing), a refused
   delete ends it (once it changed anything, the transaction can only roll
   back). The transaction then commits, or rolls back by its function's
   choice. */
typedef struct
{
    tally_t *tally;
    uint32_t changes;
    bool commit;
    bool all_ran;
    bool read_inside; /* no cut is armed: a read may repair a replica */
} batch_t;

static quil_status_t batch_fn(quil_txn_t *txn, void *ctx)
{
    batch_t *b = (batch_t *)ctx;
    uint32_t n;
    compare_t cmp;
    for (n = 0U; n < b->changes; ++n)
    {
        change_t ch;
        quil_status_t got;
        random_change(&ch, "change");
        got = change_in(txn, &ch);
        if (flash_sim_power_lost(sim))
        {
            exec("ROLLBACK TO change; RELEASE change");
            return QUIL_ERR_IO;
        }
        check_answer(&ch, got, "in a transaction");
        if (got == QUIL_OK)
        {
            exec("RELEASE change");
            continue;
        }
        exec("ROLLBACK TO change; RELEASE change");
        if (ch.op == OP_DELETE)
        {
            return got;
        }
    }
    b->all_ran = true;
    /* The transaction reads its own changes. */
    if (b->read_inside)
    {
        cmp.quiet = false;
        cmp.equal = true;
        (void)compare_fn(txn, &cmp);
    }
    return b->commit ? QUIL_OK : QUIL_ERR_CONSTRAINT;
}

static bool batch_step(int cut, tally_t *tally)
{
    batch_t b;
    quil_status_t st;
    b.tally = tally;
    b.changes = 2U + below(4U);
    b.commit = below(4U) != 0U;
    b.all_ran = false;
    b.read_inside = cut == CUT_NONE;
    exec("SAVEPOINT batch");
    if (cut == CUT_RANDOM)
    {
        flash_sim_arm_power_cut(sim, 1U + below(20U), (flash_sim_tear_t)below(4U), 16U);
    }
    st = quil_transaction_write(&db, batch_fn, &b);
    if (cut != CUT_NONE && flash_sim_power_lost(sim))
    {
        ++tally->cuts;
        after_cut(b.all_ran && b.commit, "batch", "a transaction of several changes");
        return true;
    }
    if (cut == CUT_RANDOM)
    {
        flash_sim_disarm_power_cut(sim);
    }
    ++tally->batches;
    if (b.all_ran && b.commit)
    {
        if (st != QUIL_OK)
        {
            char text[64];
            snprintf(text, sizeof(text), "a transaction failed to commit: %d", (int)st);
            fail(text);
        }
        exec("RELEASE batch");
    }
    else
    {
        if (st == QUIL_OK)
        {
            fail("a transaction that returned a refusal committed");
        }
        ++tally->rolled_back;
        exec("ROLLBACK TO batch; RELEASE batch");
    }
    (void)compare_all(false);
    return false;
}

/* One random change in both databases and the comparison after it, now and
   then a transaction of several; true when the power was cut in it. */
static bool one_step(int cut, tally_t *tally)
{
    change_t ch;
    int path;
    quil_status_t got;
    char text[256];
    if (below(8U) == 0U)
    {
        return batch_step(cut, tally);
    }
    path = (int)below(3U);
    random_change(&ch, "step");
    if (cut == CUT_RANDOM)
    {
        flash_sim_arm_power_cut(sim, 1U + below(10U), (flash_sim_tear_t)below(4U), 16U);
    }
    got = run_change(&ch, path);
    if (cut != CUT_NONE && flash_sim_power_lost(sim))
    {
        ++tally->cuts;
        snprintf(text, sizeof(text), "a %s of %s", kOps[ch.op], dt_tables[ch.ti].name);
        after_cut(ch.v.broken == 0U, "step", text);
        return true;
    }
    if (cut == CUT_RANDOM)
    {
        flash_sim_disarm_power_cut(sim);
    }
    check_answer(&ch, got, path == PATH_AUTO ? "through the wrapper" : (path == PATH_TXN ? "in a transaction" : ""));
    ++tally->by_path[path];
    if (got == QUIL_OK)
    {
        ++tally->accepted;
        if (ch.op == OP_DELETE && nreached > 1U)
        {
            ++tally->cascades;
        }
        exec("RELEASE step");
    }
    else
    {
        ++tally->refused;
        exec("ROLLBACK TO step; RELEASE step");
    }
    (void)compare_all(false);
    return false;
}

/* ---- Rebuilds ------------------------------------------------------------- */

typedef struct
{
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint32_t kl;
    uint8_t val[16];
    uint32_t vl;
} entry_t;

#define ENTRY_MAX 4096U
static entry_t entries_before[ENTRY_MAX];
static entry_t entries_after[ENTRY_MAX];

/* One derived tree: the root's offset in the superblock, its owner. */
typedef struct
{
    const char *name;
    bool fk;
    uint32_t slot;
} derived_t;

static const quil_block_ref_t *derived_root(const quil_superblock_t *sb, const derived_t *d)
{
    return d->fk ? &sb->fk_roots[d->slot] : &sb->index_roots[d->slot];
}

static uint16_t derived_offset(const derived_t *d)
{
    return (uint16_t)(d->fk ? offsetof(quil_superblock_t, fk_roots) + d->slot * sizeof(quil_block_ref_t) : offsetof(quil_superblock_t, index_roots) + d->slot * sizeof(quil_block_ref_t));
}

/* Every entry of the tree in key order; UINT32_MAX when the scan fails. */
static uint32_t derived_entries(quil_txn_t *txn, const derived_t *d, entry_t *out)
{
    static quil_raw_iter_t it;
    uint8_t rc = d->fk ? quil_sb_fk_replica_count_(txn->sb->schema_version, d->slot) : quil_sb_index_replica_count_(txn->sb->schema_version, d->slot);
    uint32_t n = 0U;
    quil_status_t st = quil_raw_scan_open(txn, derived_root(txn->sb, d), rc, derived_offset(d), d->fk ? QUIL_OWNER_FK(d->slot) : QUIL_OWNER_INDEX(d->slot), &it);
    while (st == QUIL_OK && n < ENTRY_MAX)
    {
        entry_t *e = &out[n];
        memset(e, 0, sizeof(*e));
        st = quil_raw_scan_next(txn, &it, e->key, sizeof(e->key), &e->kl, e->val, sizeof(e->val), &e->vl);
        if (st == QUIL_OK)
        {
            ++n;
        }
    }
    return st == QUIL_DONE ? n : UINT32_MAX;
}

/* Inside the write transaction: the tree's entries, its rebuild through the
   dispatcher (which installs the new root), and the rebuilt tree's
   entries, which must be the same. */
static quil_status_t rebuild_fn(quil_txn_t *txn, void *ctx)
{
    const derived_t *d = (const derived_t *)ctx;
    uint32_t before = derived_entries(txn, d, entries_before);
    uint32_t after;
    quil_status_t st = quil_rebuild_derived_root_locked_(txn, derived_offset(d));
    char text[256];
    if (st != QUIL_OK)
    {
        snprintf(text, sizeof(text), "the rebuild of %s: status %d", d->name, (int)st);
        fail(text);
        return st;
    }
    after = derived_entries(txn, d, entries_after);
    if (before == UINT32_MAX || after != before || memcmp(entries_before, entries_after, (size_t)after * sizeof(entry_t)) != 0)
    {
        snprintf(text, sizeof(text), "the rebuilt %s differs from the maintained tree (%u entries, then %u)", d->name, before, after);
        fail(text);
    }
    return QUIL_OK;
}

/* A random index or reverse tree of a random table rebuilt; afterwards
   every comparison with SQLite still holds. */
static void rebuild_step(tally_t *tally)
{
    uint32_t ti = below(DT_TABLE_COUNT);
    const dt_table_t *t = &dt_tables[ti];
    derived_t d;
    uint32_t pick;
    if (t->nindexes + t->nfks == 0U)
    {
        return;
    }
    pick = below(t->nindexes + t->nfks);
    d.fk = pick >= t->nindexes;
    d.slot = d.fk ? t->fks[pick - t->nindexes].slot : t->indexes[pick].slot;
    d.name = d.fk ? t->cols[t->fks[pick - t->nindexes].column].name : t->indexes[pick].name;
    CHECK(quil_transaction_write(&db, rebuild_fn, &d) == QUIL_OK);
    ++tally->rebuilds;
    (void)compare_all(false);
}

static void open_databases(void)
{
    fresh_device();
    CHECK(sqlite3_open(":memory:", &sql) == SQLITE_OK);
    sqlite3_extended_result_codes(sql, 1);
    create_schema();
    prepare_statements();
}

static void close_databases(void)
{
    finalize_statements();
    sqlite3_close(sql);
    flash_sim_destroy(sim);
}

/* Random steps, a reboot every reboot_every and a cut in every
   cut_every-th. */
static void run_random(uint32_t steps, uint32_t reboot_every, uint32_t cut_every)
{
    tally_t tally;
    memset(&tally, 0, sizeof(tally));
    open_databases();
    for (step = 0U; step < steps && failures == 0; ++step)
    {
        (void)one_step(cut_every > 0U && step % cut_every == cut_every - 1U ? CUT_RANDOM : CUT_NONE, &tally);
        if (below(16U) == 0U)
        {
            rebuild_step(&tally);
        }
        if (reboot_every > 0U && step % reboot_every == reboot_every - 1U)
        {
            boot();
            (void)compare_all(false);
        }
        if (hash_images)
        {
            step_images = (step_images ^ flash_sim_content_hash(sim)) * UINT64_C(0x100000001B3);
        }
    }
    if (hash_images)
    {
        printf("images: final %016llx, every step %016llx\n", (unsigned long long)flash_sim_content_hash(sim), (unsigned long long)step_images);
    }
    CHECK(reports == 0U);
    printf("seed %llu: %u steps, %u accepted, %u refused, %u cuts; %u deletes reached other rows, %u might meet the bound; "
           "%u transactions of several changes, %u rolled back; %u rebuilds; %u changes through the wrappers, %u in explicit transactions\n",
           (unsigned long long)seed, step, tally.accepted, tally.refused, tally.cuts, tally.cascades, deep_deletes, tally.batches, tally.rolled_back, tally.rebuilds,
           tally.by_path[PATH_AUTO], tally.by_path[PATH_TXN]);
    /* Both answers came often enough to mean something, and every way of
       running a change was taken. */
    CHECK(failures > 0 || (tally.accepted > steps / 5U && tally.refused > steps / 20U));
    CHECK(failures > 0 || steps < 100U || (tally.batches > 0U && tally.rebuilds > 0U && tally.by_path[PATH_AUTO] > 0U && tally.by_path[PATH_TXN] > 0U));
    close_databases();
}

/* The same steps again and again from an empty database, the power cut at
   each stride-th program or erase of the uncut run in turn; after each cut,
   init and the comparison, and two more steps. */
static void run_sweep(uint32_t steps, uint32_t stride)
{
    tally_t tally;
    uint64_t cut_points;
    uint64_t cut;
    memset(&tally, 0, sizeof(tally));
    rng_state = seed * UINT64_C(0x9E3779B97F4A7C15) + 1U;
    open_databases();
    cut_points = flash_sim_mutations(sim);
    for (step = 0U; step < steps && failures == 0; ++step)
    {
        (void)one_step(CUT_NONE, &tally);
    }
    cut_points = flash_sim_mutations(sim) - cut_points;
    close_databases();
    for (cut = 1U; cut <= cut_points && failures == 0; cut += stride)
    {
        rng_state = seed * UINT64_C(0x9E3779B97F4A7C15) + 1U;
        open_databases();
        flash_sim_arm_power_cut(sim, cut, (flash_sim_tear_t)(cut % 4U), 16U);
        for (step = 0U; step < steps && failures == 0; ++step)
        {
            if (one_step(CUT_ARMED, &tally))
            {
                /* And the database goes on from there. */
                (void)one_step(CUT_NONE, &tally);
                (void)one_step(CUT_NONE, &tally);
                break;
            }
        }
        if (failures > 0)
        {
            printf("(cut at program or erase %llu of %llu)\n", (unsigned long long)cut, (unsigned long long)cut_points);
        }
        close_databases();
    }
    CHECK(reports == 0U);
    printf("seed %llu: %u steps cut at each of %llu points, %u cuts met\n", (unsigned long long)seed, steps, (unsigned long long)cut_points, tally.cuts);
    CHECK(failures > 0 || tally.cuts == (cut_points + stride - 1U) / stride);
}

int main(int argc, char **argv)
{
    if (argc < 4)
    {
        printf("usage: differential_checks random <seed> <steps> <reboot every> <cut every>\n"
               "       differential_checks images <seed> <steps> <reboot every> <cut every>\n"
               "       differential_checks sweep <seed> <steps> [stride]\n");
        return argc == 2 && strcmp(argv[1], "help") == 0 ? 0 : 2;
    }
    seed = strtoull(argv[2], NULL, 10);
    rng_state = seed * UINT64_C(0x9E3779B97F4A7C15) + 1U;
    if (strcmp(argv[1], "sweep") == 0)
    {
        run_sweep((uint32_t)strtoul(argv[3], NULL, 10), argc >= 5 ? (uint32_t)strtoul(argv[4], NULL, 10) : 1U);
    }
    else if (argc >= 6)
    {
        hash_images = strcmp(argv[1], "images") == 0;
        run_random((uint32_t)strtoul(argv[3], NULL, 10), (uint32_t)strtoul(argv[4], NULL, 10), (uint32_t)strtoul(argv[5], NULL, 10));
    }
    return check_report();
}
