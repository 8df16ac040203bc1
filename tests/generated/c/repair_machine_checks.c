/* The repair machine on a healthy database, linked from the generated
 * files alone: rows with a UNIQUE index written with a step after every
 * transaction, a whole cycle, then twenty more that change no row, report
 * nothing and keep every free block free, stepping, a reboot and another
 * cycle. */
#include <stdio.h>
#include <string.h>
#include "quil.h"
#include "support/flash_sim.h"
static quil_db_t db;
static unsigned reports;
static void on_corruption(quil_corruption_event_t e, quil_table_id_t t, uint64_t b, uint8_t r, void *ctx)
{ (void)e; (void)t; (void)b; (void)r; (void)ctx; ++reports; }
int main(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    flash_sim_t *sim = flash_sim_create(&config);
    uint32_t i; int fails = 0; quil_status_t st;
    if (quil_format(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption, 7U) != QUIL_OK) return 1;
    for (i = 1; i <= 300; ++i) {
        quil_setting_row_t row; memset(&row, 0, sizeof(row));
        row.id = i; snprintf(row.key, sizeof(row.key), "k%05u", (unsigned)(i * 7919U % 1000U + i * 1000U));
        row.value_len = i % 100U; memset(row.value, (int)i, sizeof(row.value)); row.revision = i;
        if ((st = quil_setting_insert_auto(&db, &row)) != QUIL_OK) { printf("insert %u: %d\n", (unsigned)i, (int)st); ++fails; }
        /* A step between every two transactions. */
        if ((st = quil_repair_step(&db)) != QUIL_OK) { printf("step after insert %u: %d\n", (unsigned)i, (int)st); ++fails; }
    }
    /* The first cycle rebuilds the index, which may pack it tighter than
       the inserts left it; from then on no cycle takes a block. */
    if ((st = quil_repair_full(&db)) != QUIL_OK) { printf("first full %d\n", (int)st); ++fails; }
    { uint64_t before = quil_free_blocks(&db); for (i = 0; i < 20; ++i) { st = quil_repair_full(&db); if (st != QUIL_OK) ++fails; } if (quil_free_blocks(&db) != before) { printf("leak %llu -> %llu\n", (unsigned long long)before, (unsigned long long)quil_free_blocks(&db)); ++fails; } }
    for (i = 0; i < 3; ++i) { st = quil_repair_full(&db); if (st != QUIL_OK) { printf("full %d\n", (int)st); ++fails; } }
    for (i = 0; i < 200; ++i) { st = quil_repair_step(&db); if (st != QUIL_OK) { printf("step %d\n", (int)st); ++fails; break; } }
    memset(&db, 0, sizeof(db));
    if (quil_init(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption) != QUIL_OK) { printf("init\n"); ++fails; }
    st = quil_repair_full(&db); if (st != QUIL_OK) { printf("full after boot %d\n", (int)st); ++fails; }
    for (i = 1; i <= 300; ++i) {
        quil_setting_row_t row;
        if (quil_setting_get_auto(&db, i, &row) != QUIL_OK || row.revision != i || row.value_len != i % 100U) { printf("row %u\n", (unsigned)i); ++fails; }
    }
    printf("reports %u fails %d free %llu\n", reports, fails, (unsigned long long)quil_free_blocks(&db));
    return fails != 0 || reports != 0;
}
