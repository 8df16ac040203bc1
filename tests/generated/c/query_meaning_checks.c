/* Where the query language means something else than SQL, the generated
 * code does what the schema guide says, and a text is never stored cut:
 * - a char value longer than the column it is stored into, from a wider
 *   parameter of INSERT, UPSERT or UPDATE or from a wider column, fails
 *   with QUIL_ERR_CONSTRAINT and stores nothing; a value that fills the
 *   column is stored whole, and a stored text ends at its first NUL;
 * - a text parameter is read as at most its declared size: a longer
 *   argument of a char[4] lookup finds the row of its first four bytes;
 * - of a LEFT JOIN, a missing side with a signed key reads as key 0, as
 *   the real row with key 0 does, its nullable columns NULL;
 * - NULL sorts after every value ascending and before them descending;
 * - a row that breaks several rules gets the status of the first check it
 *   fails: the value checks of a named query, RANGE, the foreign keys, the
 *   primary key, the unique indexes.
 * The rows of the condition queries are printed by condition_runs.h,
 * which the test writes from its table of conditions, for it to compare
 * with SQLite. Prints "failures <n>" last. */
#include "generated/c/query_checks.h"

#include "condition_runs.h"

/* The tag of channel id, or "" when there is no such row. */
static const char *tag_of(quil_txn_t *txn, uint16_t id)
{
    static char tag[13];
    quil_channel_row_t row;
    memset(tag, 0, sizeof(tag));
    if (quil_channel_get(txn, id, &row) == QUIL_OK) memcpy(tag, row.tag, sizeof(row.tag));
    return tag;
}

static quil_status_t check_stored_texts(quil_txn_t *txn, void *ctx)
{
    quil_channel_row_t row;
    (void)ctx;
    /* INSERT: 17 bytes for char[12] are refused, 12 stored whole. */
    CHECK(quil_query_add_channel(txn, 1U, "humidity_sensor_1") == QUIL_ERR_CONSTRAINT);
    CHECK(quil_channel_get(txn, 1U, &row) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_query_add_channel(txn, 1U, "humidity_sen") == QUIL_OK);
    CHECK(quil_channel_get(txn, 1U, &row) == QUIL_OK && memcmp(row.tag, "humidity_sen", 12) == 0);
    CHECK(quil_query_add_channel(txn, 2U, "temp") == QUIL_OK);
    CHECK(quil_query_add_channel(txn, 4U, "humi") == QUIL_OK);
    /* UPDATE: the row keeps its tag, and no other row's tag is met. */
    CHECK(quil_query_retag(txn, "humidity_sensor_1", 1U) == QUIL_ERR_CONSTRAINT);
    CHECK(strcmp(tag_of(txn, 1U), "humidity_sen") == 0);
    CHECK(quil_query_retag(txn, "humidity_sensor_2", 2U) == QUIL_ERR_CONSTRAINT);
    CHECK(strcmp(tag_of(txn, 2U), "temp") == 0);
    CHECK(quil_query_retag(txn, "thermometer", 2U) == QUIL_OK);
    CHECK(strcmp(tag_of(txn, 2U), "thermometer") == 0);
    /* UPSERT, new row and existing one. */
    CHECK(quil_query_put_channel(txn, 3U, "temperature_sensor_2", "") == QUIL_ERR_CONSTRAINT);
    CHECK(quil_channel_get(txn, 3U, &row) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_query_put_channel(txn, 2U, "thirteen_byte", "") == QUIL_ERR_CONSTRAINT);
    CHECK(strcmp(tag_of(txn, 2U), "thermometer") == 0);
    CHECK(quil_query_put_channel(txn, 3U, "twelve_bytes", "sixteen_bytes_xx") == QUIL_OK);
    CHECK(strcmp(tag_of(txn, 3U), "twelve_bytes") == 0);
    /* From a char[16] column: 16 bytes are refused, a text that ends
       within the twelve is taken whatever bytes follow its NUL. */
    CHECK(quil_query_tag_from_src(txn, 3U) == QUIL_ERR_CONSTRAINT);
    CHECK(strcmp(tag_of(txn, 3U), "twelve_bytes") == 0);
    CHECK(quil_channel_get(txn, 3U, &row) == QUIL_OK);
    memcpy(row.src, "src_three\0zzzzz", 16);
    CHECK(quil_channel_update(txn, &row) == QUIL_OK);
    CHECK(quil_query_tag_from_src(txn, 3U) == QUIL_OK);
    CHECK(strcmp(tag_of(txn, 3U), "src_three") == 0);
    /* A value check of the query comes before the table's key check. */
    CHECK(quil_query_add_channel(txn, 1U, "temperature_sensor_2") == QUIL_ERR_CONSTRAINT);
    CHECK(quil_query_add_channel(txn, 1U, "other") == QUIL_ERR_DUPLICATE);
    return QUIL_OK;
}

static size_t tag_lookup(quil_txn_t *txn, int short_tag, const char *tag, uint16_t *ids)
{
    quil_query_by_tag_iter_t wide;
    quil_query_by_short_tag_iter_t narrow;
    quil_channel_row_t row;
    size_t n = 0;
    quil_status_t st = short_tag ? quil_query_by_short_tag_open(txn, tag, &narrow)
                                 : quil_query_by_tag_open(txn, tag, &wide);
    while (st == QUIL_OK && n < 4U)
    {
        st = short_tag ? quil_query_by_short_tag_next(txn, &narrow, &row)
                       : quil_query_by_tag_next(txn, &wide, &row);
        if (st == QUIL_OK) ids[n++] = row.id;
    }
    CHECK(st == QUIL_DONE);
    return n;
}

static quil_status_t check_lookups(quil_txn_t *txn, void *ctx)
{
    uint16_t ids[4];
    (void)ctx;
    CHECK(tag_lookup(txn, 0, "humidity_sensor_1", ids) == 0U);
    CHECK(tag_lookup(txn, 0, "humidity_sen", ids) == 1U && ids[0] == 1U);
    /* @tag char[4]: the argument is read as "humi". */
    CHECK(tag_lookup(txn, 1, "humidity", ids) == 1U && ids[0] == 4U);
    return QUIL_OK;
}

static quil_status_t add_family(quil_txn_t *txn, void *ctx)
{
    quil_parent_row_t parent;
    quil_child_row_t child;
    (void)ctx;
    memset(&parent, 0, sizeof(parent));
    parent.id = 0;
    memcpy(parent.name, "zero", 4);
    CHECK(quil_parent_insert(txn, &parent) == QUIL_OK);
    memset(&child, 0, sizeof(child));
    child.id = 1;
    child.parent_id = 0;
    child.lvl = 5U;
    memcpy(child.tag, "a", 1);
    CHECK(quil_child_insert(txn, &child) == QUIL_OK);
    memset(&child, 0, sizeof(child));
    child.id = 2;
    quil_child_set_null_parent_id(&child);
    quil_child_set_null_lvl(&child);
    memcpy(child.tag, "b", 1);
    CHECK(quil_child_insert(txn, &child) == QUIL_OK);
    memset(&child, 0, sizeof(child));
    child.id = 3;
    quil_child_set_null_parent_id(&child);
    child.lvl = 2U;
    quil_child_set_null_tag(&child);
    CHECK(quil_child_insert(txn, &child) == QUIL_OK);
    return QUIL_OK;
}

static quil_status_t check_joins_and_order(quil_txn_t *txn, void *ctx)
{
    quil_query_kids_iter_t kids;
    quil_query_kids_row_t pair;
    quil_query_by_lvl_iter_t up;
    quil_query_by_lvl_down_iter_t down;
    quil_child_row_t row;
    int32_t ids[4];
    size_t n = 0;
    quil_status_t st;
    (void)ctx;
    /* Child 1 has the parent with key 0; 2 and 3 have none, which reads
       as key 0 too, its name NULL. */
    st = quil_query_kids_open(txn, &kids);
    while (st == QUIL_OK && (st = quil_query_kids_next(txn, &kids, &pair)) == QUIL_OK)
    {
        CHECK(pair.p.id == 0);
        CHECK(quil_parent_is_null_name(&pair.p) == (pair.c.id != 1));
        n++;
    }
    CHECK(st == QUIL_DONE && n == 3U);
    n = 0;
    st = quil_query_by_lvl_open(txn, &up);
    while (st == QUIL_OK && n < 4U && (st = quil_query_by_lvl_next(txn, &up, &row)) == QUIL_OK) ids[n++] = row.id;
    CHECK(st == QUIL_DONE && n == 3U && ids[0] == 3 && ids[1] == 1 && ids[2] == 2);
    n = 0;
    st = quil_query_by_lvl_down_open(txn, &down);
    while (st == QUIL_OK && n < 4U && (st = quil_query_by_lvl_down_next(txn, &down, &row)) == QUIL_OK) ids[n++] = row.id;
    CHECK(st == QUIL_DONE && n == 3U && ids[0] == 2 && ids[1] == 1 && ids[2] == 3);
    return QUIL_OK;
}

/* A child row: key, parent (-1 NULL), lvl and tag. */
static quil_child_row_t child_of(int32_t id, int32_t parent_id, uint8_t lvl, const char *tag)
{
    quil_child_row_t child;
    memset(&child, 0, sizeof(child));
    child.id = id;
    if (parent_id < 0) quil_child_set_null_parent_id(&child); else child.parent_id = parent_id;
    child.lvl = lvl;
    memcpy(child.tag, tag, strlen(tag));
    return child;
}

static quil_status_t check_first_rule_decides(quil_txn_t *txn, void *ctx)
{
    static const struct
    {
        const char *what;
        int update;
        int32_t id;
        int32_t parent_id;
        uint8_t lvl;
        const char *tag;
        quil_status_t expected;
    } cases[] = {
        {"repeated key and no parent", 0, 1, 7, 1U, "x", QUIL_ERR_CONSTRAINT},
        {"repeated unique tag and no parent", 0, 4, 7, 1U, "a", QUIL_ERR_CONSTRAINT},
        {"repeated key and RANGE broken", 0, 1, 0, 12U, "x", QUIL_ERR_CONSTRAINT},
        {"repeated key and unique tag", 0, 1, 0, 1U, "b", QUIL_ERR_DUPLICATE},
        {"missing key and no parent", 1, 9, 7, 1U, "x", QUIL_ERR_CONSTRAINT},
        {"missing key and RANGE broken", 1, 9, 0, 12U, "x", QUIL_ERR_CONSTRAINT},
        {"missing key and unique tag", 1, 9, 0, 1U, "b", QUIL_ERR_NOT_FOUND},
    };
    size_t i;
    (void)ctx;
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
    {
        const quil_child_row_t child = child_of(cases[i].id, cases[i].parent_id, cases[i].lvl, cases[i].tag);
        const quil_status_t st = cases[i].update ? quil_child_update(txn, &child) : quil_child_insert(txn, &child);
        if (st != cases[i].expected)
        {
            printf("%s: %d, expected %d\n", cases[i].what, (int)st, (int)cases[i].expected);
            failures++;
        }
    }
    return QUIL_OK;
}

int main(void)
{
    open_database();
    CHECK(quil_transaction_write(&db, check_stored_texts, NULL) == QUIL_OK);
    CHECK(quil_transaction_read(&db, check_lookups, NULL) == QUIL_OK);
    CHECK(quil_transaction_write(&db, add_family, NULL) == QUIL_OK);
    CHECK(quil_transaction_read(&db, check_joins_and_order, NULL) == QUIL_OK);
    CHECK(quil_transaction_write(&db, check_first_rule_decides, NULL) == QUIL_OK);
    run_conditions();
    return finish_checks();
}
