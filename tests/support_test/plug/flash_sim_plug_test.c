/* Built by quil_generated_c_test against a generated database: the
   simulator's callbacks take the generated callback types without a cast,
   its status values are the generated ones, and a device of the variant's
   page size behaves through those pointers. */
#include <stdio.h>
#include <string.h>

#include "quil.h"
#include "support/flash_sim.h"
#include "support/flash_sim_quil.h"

/* Runs erase, write and read through two sets of simulator callbacks, both held in the generated
   pointer types, then checks how they report a power cut. The asserts stop the build if the status
   values differ, so the run can compare results directly with the generated constants. The first
   failed check ends the run with exit status 1. */
_Static_assert(FLASH_SIM_OK == QUIL_OK, "success values differ");
_Static_assert(FLASH_SIM_ERR_IO == QUIL_ERR_IO, "I/O failure values differ");

static int fail(const char *what) {
  fprintf(stderr, "flash_sim_plug (%s, page %d): %s\n", QUIL_TEST_LOCK, QUIL_TEST_PAGE_SIZE, what);
  return 1;
}

int main(void) {
  const quil_read_block_fn read_fn = flash_sim_read_cb;
  const quil_erase_block_fn erase_fn = flash_sim_erase_cb;
  const quil_write_block_fn write_fn = flash_sim_write_cb;
  const quil_read_block_fn typed_read = flash_sim_quil_read_block;
  const quil_erase_block_fn typed_erase = flash_sim_quil_erase_block;
  const quil_write_block_fn typed_write = flash_sim_quil_write_block;
  /* A page size of 0 selects 16-byte transfers; otherwise one transfer is one page, which must fit
     the 512-byte buffers. */
  const uint32_t unit = QUIL_TEST_PAGE_SIZE > 0 ? QUIL_TEST_PAGE_SIZE : 16;
#ifdef QUIL_PHYSICAL_BLOCK_SIZE
  flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
#else
  flash_sim_config_t config = flash_sim_default_config(4096, 8, QUIL_TEST_PAGE_SIZE);
#endif
  unsigned char out[512], in[512];
  flash_sim_t *sim;
  if (config.mode != (QUIL_TEST_PAGE_SIZE > 0 ? FLASH_SIM_MODE_PAGE : FLASH_SIM_MODE_NOR)) {
    return fail("mode does not follow the page size");
  }
  config.initial = FLASH_SIM_INIT_GARBAGE;
  sim = flash_sim_create(&config);
  if (sim == NULL) return fail("no simulator");
  memset(out, 0x5A, sizeof out);
  /* Both blocks are erased before either is written, because the device starts out with garbage. */
  if (erase_fn(2, sim) != QUIL_OK || typed_erase(3, sim) != QUIL_OK) return fail("erase");
  if (write_fn(2, 0, out, unit, sim) != QUIL_OK || typed_write(3, unit, out, unit, sim) != QUIL_OK) {
    return fail("write");
  }
  if (read_fn(2, 0, in, unit, sim) != QUIL_OK || memcmp(in, out, unit) != 0) return fail("read");
  if (typed_read(3, unit, in, unit, sim) != QUIL_OK || memcmp(in, out, unit) != 0) {
    return fail("typed read");
  }
  /* Armed only after the round trips succeed, so the next write is the one that fails. The
     following read targets data that read back correctly earlier, which ties its error to the cut. */
  flash_sim_arm_power_cut(sim, 1, FLASH_SIM_TEAR_NONE, 0);
  if (write_fn(2, unit, out, unit, sim) != QUIL_ERR_IO) return fail("cut write");
  if (typed_read(2, 0, in, unit, sim) != QUIL_ERR_IO) return fail("read after the cut");
  if (flash_sim_totals(sim).rule_breaks != 0) return fail("rule breaks");
  flash_sim_destroy(sim);
  return 0;
}
