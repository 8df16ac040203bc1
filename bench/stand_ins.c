/* The repair machine's delete of a damaged row by its stored key and the
 * derived-tree rebuilds, which the table code does not write yet. The
 * benchmarks never damage a row or a tree, so these are never called; an
 * unoptimised build still links the rebuild dispatcher that names them. They
 * live in a library of their own that the linker leaves out once the table
 * code defines the real functions. */
#include "quil_internal.h"

#define BENCH_NO_REPAIR_DELETE(table)                                                              \
    quil_status_t quil_##table##_repair_delete_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen) \
    {                                                                                              \
        (void)db;                                                                                  \
        (void)key;                                                                                 \
        (void)klen;                                                                                \
        return QUIL_ERR_CORRUPT;                                                                   \
    }

#define BENCH_NO_REBUILD(name)                                                                     \
    quil_status_t quil_internal_rebuild_##name(quil_db_t *db, quil_block_ref_t *out_root_ref)       \
    {                                                                                              \
        (void)db;                                                                                  \
        (void)out_root_ref;                                                                        \
        return QUIL_ERR_CORRUPT;                                                                   \
    }

#ifdef BENCH_SCHEMA_READINGS
BENCH_NO_REPAIR_DELETE(device)
BENCH_NO_REPAIR_DELETE(reading)
BENCH_NO_REBUILD(index_device_ix_device_serial)
BENCH_NO_REBUILD(index_reading_ux_reading_tag)
BENCH_NO_REBUILD(index_reading_ix_reading_ts)
BENCH_NO_REBUILD(index_reading_ix_reading_device)
BENCH_NO_REBUILD(fk_reading_device_id)
#else
BENCH_NO_REBUILD(fk_part_supplier_id)
BENCH_NO_REBUILD(fk_stock_bin_id)
BENCH_NO_REBUILD(fk_stock_part_id)
BENCH_NO_REBUILD(index_part_ix_part_sku)
BENCH_NO_REBUILD(index_stock_ix_stock_part)
BENCH_NO_REBUILD(index_stock_ux_stock_place)
BENCH_NO_REPAIR_DELETE(supplier)
BENCH_NO_REPAIR_DELETE(part)
BENCH_NO_REPAIR_DELETE(bin)
BENCH_NO_REPAIR_DELETE(stock)
#endif
