/*
 * The simulator's callbacks with the exact types of the generated database's
 * flash callbacks (quil_read_block_fn, quil_erase_block_fn,
 * quil_write_block_fn). C accepts the int-returning callbacks of
 * flash_sim.h for those types directly; C++ does not, so C++ tests take
 * these. Needs the generated quil.h on the include path.
 */
#ifndef QUILLMARK_TESTS_SUPPORT_FLASH_SIM_QUIL_H_
#define QUILLMARK_TESTS_SUPPORT_FLASH_SIM_QUIL_H_

#ifdef __cplusplus
extern "C" {
#endif

#include "quil.h"
#include "support/flash_sim.h"

static inline quil_status_t flash_sim_quil_read_block(uint64_t block_id, uint32_t offset,
                                                      void *buf, uint32_t len, void *ctx) {
  return (quil_status_t)flash_sim_read_cb(block_id, offset, buf, len, ctx);
}

static inline quil_status_t flash_sim_quil_erase_block(uint64_t block_id, void *ctx) {
  return (quil_status_t)flash_sim_erase_cb(block_id, ctx);
}

static inline quil_status_t flash_sim_quil_write_block(uint64_t block_id, uint32_t offset,
                                                       const void *data, uint32_t len,
                                                       void *ctx) {
  return (quil_status_t)flash_sim_write_cb(block_id, offset, data, len, ctx);
}

/* A simulator configuration with the generated device geometry: device
   block size and count, program page size (PAGE mode when above 0) and the
   device blocks per cache-level block. */
#define FLASH_SIM_QUIL_CONFIG()                                                      \
  flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT,     \
                            QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL)

#ifdef __cplusplus
}
#endif

#endif /* QUILLMARK_TESTS_SUPPORT_FLASH_SIM_QUIL_H_ */
