/* The repair machine's delete of a damaged row by its stored key, which the
 * table code does not write yet. The benchmarks never damage a row, so these
 * are never called; they live in a library of their own that the linker
 * leaves out once quil_tables.c defines the real functions. */
#include "quil_internal.h"

#define BENCH_NO_REPAIR_DELETE(table)                                                              \
    quil_status_t quil_##table##_repair_delete_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen) \
    {                                                                                              \
        (void)db;                                                                                  \
        (void)key;                                                                                 \
        (void)klen;                                                                                \
        return QUIL_ERR_CORRUPT;                                                                   \
    }

#ifdef BENCH_SCHEMA_READINGS
BENCH_NO_REPAIR_DELETE(device)
BENCH_NO_REPAIR_DELETE(reading)
#else
BENCH_NO_REPAIR_DELETE(supplier)
BENCH_NO_REPAIR_DELETE(part)
BENCH_NO_REPAIR_DELETE(bin)
BENCH_NO_REPAIR_DELETE(stock)
#endif
