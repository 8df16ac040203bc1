/* Records written one program at a time to a simulated NOR flash block, with
 * the power cut at every program and erase under several kinds of tear: after
 * the reboot the walk must find exactly the records whose programs finished,
 * and end where the last of them ends. */
#include "foundation.h"
#include "check.h"
#include "support/flash_sim.h"

#include <string.h>

#define RECORDS 6U
#define DEVICE_BLOCK 3U
#define DB UINT64_C(0x0F1E2D3C4B5A6978)
#define OWNER ((uint16_t)0x0002U)
#define FIRST_SEQ UINT64_C(100)

static uint32_t ends[RECORDS + 1U];

static uint16_t record_length(uint32_t i)
{
    return (uint16_t)(7U * i + 3U);
}

static void write_records(flash_sim_t *sim, void *ctx)
{
    static uint8_t image[QUIL_BLOCK_SIZE];
    uint8_t payload[64];
    uint32_t at = 0;
    uint32_t i;
    (void)ctx;
    memset(image, 0xFF, sizeof(image));
    if (flash_sim_erase(sim, DEVICE_BLOCK) != 0)
    {
        return;
    }
    for (i = 0; i < RECORDS; i++)
    {
        uint32_t next = 0;
        memset(payload, (int)(0x21U * (i + 1U)), sizeof(payload));
        if (!quil_record_append(DB, OWNER, image, QUIL_BLOCK_SIZE, DEVICE_BLOCK, FIRST_SEQ, i, at, QUIL_REC_LEAF_DELETE, record_length(i), FIRST_SEQ + i, payload, &next))
        {
            return;
        }
        if (flash_sim_program(sim, DEVICE_BLOCK, at, image + at, next - at) != 0)
        {
            return;
        }
        at = next;
    }
}

/* Cut point 1 is the erase, cut point k + 2 the program of record k. */
static int check_records(flash_sim_t *sim, uint64_t cut, void *ctx)
{
    const uint8_t *data = flash_sim_block_data(sim, DEVICE_BLOCK);
    uint32_t expected = cut == 0 ? RECORDS : (cut <= 2 ? 0U : (uint32_t)(cut - 2U));
    uint32_t after = 0;
    uint32_t count = quil_record_walk(DB, OWNER, data, QUIL_BLOCK_SIZE, DEVICE_BLOCK, 0, &after);
    (void)ctx;
    if (count != expected || after != ends[expected])
    {
        printf("cut %llu: %u records ending at %u, expected %u ending at %u\n", (unsigned long long)cut, count, after, expected, ends[expected]);
        return 1;
    }
    return 0;
}

static void sweep(flash_sim_tear_t tear, uint32_t tear_bytes, uint64_t seed)
{
    flash_sim_config_t config = flash_sim_default_config(QUIL_BLOCK_SIZE, 8, 0);
    flash_sim_sweep_options_t options;
    flash_sim_sweep_result_t result;
    flash_sim_t *sim;
    config.seed = seed;
    sim = flash_sim_create(&config);
    CHECK(sim != NULL);
    if (sim == NULL)
    {
        return;
    }
    options.stride = 1;
    options.tear = tear;
    options.tear_bytes = tear_bytes;
    result = flash_sim_sweep(sim, write_records, check_records, NULL, &options);
    CHECK(result.status == FLASH_SIM_SWEEP_OK);
    CHECK(result.cut_points == RECORDS + 1U);
    if (result.status != FLASH_SIM_SWEEP_OK)
    {
        printf("tear %d (%u bytes, seed %llu) failed at cut %llu\n", (int)tear, tear_bytes, (unsigned long long)seed, (unsigned long long)result.failed_cut);
    }
    flash_sim_destroy(sim);
}

int main(void)
{
    uint32_t i;
    uint64_t seed;
    ends[0] = 0;
    for (i = 0; i < RECORDS; i++)
    {
        ends[i + 1U] = ends[i] + QUIL_RECORD_OVERHEAD + record_length(i);
    }
    sweep(FLASH_SIM_TEAR_NONE, 0, 1);
    sweep(FLASH_SIM_TEAR_HALF, 0, 1);
    /* Torn inside the header, after the header, one byte short of the CRC. */
    sweep(FLASH_SIM_TEAR_PREFIX, 5, 1);
    sweep(FLASH_SIM_TEAR_PREFIX, 11, 1);
    sweep(FLASH_SIM_TEAR_PREFIX, 17, 1);
    for (seed = 1; seed <= 32; seed++)
    {
        sweep(FLASH_SIM_TEAR_RANDOM_BITS, 0, seed);
    }
    return check_report();
}
