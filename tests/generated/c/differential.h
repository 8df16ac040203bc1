/* The description of a schema's tables that the differential check program
 * works from: per table its columns (where each lies in the row structure,
 * its kind and its rules) and the generated functions of the table, its
 * indexes and its foreign keys, wrapped to one shape. The test writes it per
 * schema (differential_schema.h) from the schema model. */
#ifndef DIFFERENTIAL_H
#define DIFFERENTIAL_H

#include <stdbool.h>
#include <stdint.h>

#include "quil.h"
#include "quil_internal.h"

enum
{
    DT_INT,    /* signed integer of size bytes */
    DT_UINT,   /* unsigned integer of size bytes */
    DT_FLOAT,
    DT_DOUBLE,
    DT_BOOL,
    DT_CHAR,   /* size bytes */
    DT_ARRAY,  /* size bytes of elements of elem bytes, each an integer */
    DT_VARBIN  /* up to size bytes, the length at len_offset */
};

/* What deleting the referenced row does to a referencing one. */
enum
{
    DT_RESTRICT,
    DT_CASCADE,
    DT_SET_NULL
};

typedef struct
{
    const char *name;
    int kind;
    uint32_t offset;
    uint32_t size;
    uint32_t elem;
    uint32_t len_offset;
    bool nullable;
    bool (*is_null)(const void *row);
    void (*set_null)(void *row);
    void (*clear_null)(void *row);
    bool has_range;
    double lo;
    double hi;
    int fk_table; /* the referenced table, or -1 */
    int on_delete; /* of a foreign key */
    bool is_pk;
} dt_column_t;

typedef struct
{
    const char *name;
    uint32_t slot; /* of the index tree */
    bool unique;
    uint32_t ncols;
    uint32_t cols[3];
    quil_status_t (*open)(quil_txn_t *txn, void *iter);
    /* The entry's columns go to their members of row (NULL flags set), its
       primary key to *pk. */
    quil_status_t (*next)(quil_txn_t *txn, void *iter, void *row, int64_t *pk);
    /* The lookup of the index columns of row. */
    quil_status_t (*lookup)(quil_txn_t *txn, const void *row, int64_t *pk);
} dt_index_t;

typedef struct
{
    uint32_t column;
    uint32_t slot; /* of the reverse tree */
    /* The reverse key of a row whose column is set; its length. */
    uint32_t (*reverse_key)(const void *row, uint8_t *key);
} dt_fk_t;

typedef struct
{
    const char *name;
    uint32_t slot;
    uint32_t row_size;
    uint32_t ncols;
    const dt_column_t *cols;
    uint32_t pk;
    quil_status_t (*insert)(quil_txn_t *txn, const void *row);
    quil_status_t (*update)(quil_txn_t *txn, const void *row);
    quil_status_t (*upsert)(quil_txn_t *txn, const void *row);
    quil_status_t (*erase)(quil_txn_t *txn, int64_t key);
    quil_status_t (*get)(quil_txn_t *txn, int64_t key, void *row);
    quil_status_t (*scan_open)(quil_txn_t *txn, void *iter);
    quil_status_t (*scan_next)(quil_txn_t *txn, void *iter, void *row);
    /* The same operations in a transaction of their own. */
    quil_status_t (*insert_auto)(quil_db_t *db, const void *row);
    quil_status_t (*update_auto)(quil_db_t *db, const void *row);
    quil_status_t (*upsert_auto)(quil_db_t *db, const void *row);
    quil_status_t (*erase_auto)(quil_db_t *db, int64_t key);
    quil_status_t (*get_auto)(quil_db_t *db, int64_t key, void *row);
    uint32_t nindexes;
    const dt_index_t *indexes;
    uint32_t nfks;
    const dt_fk_t *fks;
} dt_table_t;

#endif /* DIFFERENTIAL_H */
