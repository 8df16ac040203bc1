/*
 * RAM flash simulator: the device that every test of the generated database
 * runs against. It keeps the whole device in memory, enforces the rules of
 * real flash (erase to 0xFF, programming only clears bits, whole pages
 * programmed once between erases), injects scripted faults and power cuts,
 * and counts and logs every call so a test can assert what touched flash.
 *
 * Plain C11, usable from C check programs and C++ tests alike. It allocates
 * with malloc: it is a test tool, not device code.
 *
 * Status results follow the generated database's callbacks: 0 for success,
 * FLASH_SIM_ERR_IO (-3, the value of QUIL_ERR_IO) for every failure.
 */
#ifndef QUILLMARK_TESTS_SUPPORT_FLASH_SIM_H_
#define QUILLMARK_TESTS_SUPPORT_FLASH_SIM_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_SIM_OK 0
#define FLASH_SIM_ERR_IO (-3)

/* Matches every block in a fault script. */
#define FLASH_SIM_ANY_BLOCK UINT64_MAX
/* A fault count of 0 means the fault never wears off. */
#define FLASH_SIM_FOREVER 0u

typedef enum {
  /* Programming overwrites, like RAM. */
  FLASH_SIM_MODE_RAM = 0,
  /* NOR: new = old AND data; turning a 0 bit into 1 is an illegal re-program. */
  FLASH_SIM_MODE_NOR = 1,
  /* NOR rules, and offset and length must be whole program pages, each page
     programmed at most once between erases (NAND-like). */
  FLASH_SIM_MODE_PAGE = 2
} flash_sim_mode_t;

typedef enum {
  FLASH_SIM_INIT_ERASED = 0, /* every byte 0xFF */
  FLASH_SIM_INIT_GARBAGE = 1 /* seeded pseudo-random bytes, every page counted as programmed */
} flash_sim_init_t;

typedef enum {
  FLASH_SIM_OP_READ = 0,
  FLASH_SIM_OP_PROGRAM = 1,
  FLASH_SIM_OP_ERASE = 2
} flash_sim_op_t;

/* What a failed program or erase leaves on the device. */
typedef enum {
  FLASH_SIM_TEAR_NONE = 0,        /* nothing changed */
  FLASH_SIM_TEAR_PREFIX = 1,      /* the first tear_bytes bytes done (program range or block) */
  FLASH_SIM_TEAR_HALF = 2,        /* the first half done: half the program range, half the block */
  FLASH_SIM_TEAR_RANDOM_BITS = 3, /* a seeded random subset of the bits that would change */
  FLASH_SIM_TEAR_COMPLETE = 4     /* fully done, but reported as failed */
} flash_sim_tear_t;

typedef struct {
  uint32_t block_size;  /* bytes per device block, > 0 */
  uint64_t block_count; /* device blocks, > 0 */
  uint32_t page_size;   /* program page size; 0 = byte-granular; must divide block_size */
  flash_sim_mode_t mode;
  flash_sim_init_t initial;
  uint64_t seed;        /* seeds garbage content and random tears */
  bool strict;          /* report every rule break to the violation handler */
  uint32_t blocks_per_logical; /* device blocks per cache-level block (0 is taken as 1) */
  uint32_t log_capacity;       /* operation log entries kept (0 = 4096) */
} flash_sim_config_t;

/* A configuration with the usual defaults: an erased, strict device, NOR
   without a page size, PAGE with one; one device block per cache-level block. */
flash_sim_config_t flash_sim_default_config(uint32_t block_size, uint64_t block_count,
                                            uint32_t page_size);
/* The same for a device whose cache-level blocks span blocks_per_logical
   device blocks (flash_sim_quil.h fills it from the generated figures). */
flash_sim_config_t flash_sim_geometry_config(uint32_t block_size, uint64_t block_count,
                                             uint32_t page_size, uint32_t blocks_per_logical);

typedef struct flash_sim flash_sim_t;

/* NULL when the configuration is impossible (zero sizes, page size not
   dividing the block, PAGE mode without a page size). */
flash_sim_t *flash_sim_create(const flash_sim_config_t *config);
void flash_sim_destroy(flash_sim_t *sim);
const flash_sim_config_t *flash_sim_config(const flash_sim_t *sim);

/* ---- Device calls (device block ids) ---------------------------------- */

int flash_sim_read(flash_sim_t *sim, uint64_t block, uint32_t offset, void *buf, uint32_t len);
int flash_sim_program(flash_sim_t *sim, uint64_t block, uint32_t offset, const void *data,
                      uint32_t len);
int flash_sim_erase(flash_sim_t *sim, uint64_t block);

/* ---- Adapters -----------------------------------------------------------
 * Application level: the three flash callbacks the generated database asks
 * the application for (device block ids, ctx = the simulator). Their
 * signatures are those of quil_read_block_fn, quil_erase_block_fn and
 * quil_write_block_fn with int in place of quil_status_t, which C treats as
 * the same type (the status enum has negative values, so it is int).
 *
 * Cache level: the block cache's read/write/erase callbacks, which take ids
 * counted in cache-level blocks of blocks_per_logical device blocks. Each
 * call is split over device blocks exactly as the generated split functions
 * do: ascending, stopping at the first failure. */
int flash_sim_read_cb(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx);
int flash_sim_erase_cb(uint64_t block_id, void *ctx);
int flash_sim_write_cb(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                       void *ctx);
int flash_sim_cache_read_cb(uint64_t physical_block_id, uint32_t offset, void *buf, uint32_t len,
                            void *io_ctx);
int flash_sim_cache_write_cb(uint64_t physical_block_id, uint32_t offset, const void *buf,
                             uint32_t len, void *io_ctx);
int flash_sim_cache_erase_cb(uint64_t physical_block_id, void *io_ctx);

/* ---- Strict mode --------------------------------------------------------
 * Rule breaks: out-of-range block, offset or length (which includes a call
 * crossing the end of a device block), a NULL buffer, a zero-length call, an
 * illegal re-program, a misaligned PAGE-mode program, a second program of a
 * page. Each is counted; in strict mode each also goes to the handler with a
 * message naming the operation. The default handler prints it and aborts.
 * Impossible calls (out of range, NULL, misaligned pages) are refused with
 * FLASH_SIM_ERR_IO; zero-length calls do nothing and succeed; re-programs
 * are carried out as the hardware would (AND). */
typedef void (*flash_sim_violation_fn)(const char *message, void *ctx);
void flash_sim_set_violation_handler(flash_sim_t *sim, flash_sim_violation_fn fn, void *ctx);
void flash_sim_set_strict(flash_sim_t *sim, bool strict);

/* ---- Scripted faults ---------------------------------------------------- */

/* A read the fault strikes fails, or with FLASH_SIM_TEAR_RANDOM_BITS
   succeeds with bit tear_bytes (modulo the bits read) of what it returns
   turned, the flash keeping every byte: noise on the bus, a marginal cell. */
typedef struct {
  flash_sim_op_t op;
  uint64_t block;   /* device block, or FLASH_SIM_ANY_BLOCK */
  uint32_t skip;    /* matching calls that pass before the fault strikes */
  uint32_t count;   /* matching calls that fail; FLASH_SIM_FOREVER = permanent */
  flash_sim_tear_t tear; /* program and erase; a read's turned bit (above) */
  uint32_t tear_bytes;   /* for FLASH_SIM_TEAR_PREFIX; the bit a read turns */
} flash_sim_fault_t;

/* Returns false when the fault table (32 entries) is full. */
bool flash_sim_add_fault(flash_sim_t *sim, const flash_sim_fault_t *fault);
void flash_sim_clear_faults(flash_sim_t *sim);

/* A bit that always holds value (0 or 1), whatever is programmed or erased. */
bool flash_sim_stick_bit(flash_sim_t *sim, uint64_t block, uint32_t offset, uint8_t bit,
                         uint8_t value);
/* Flips one stored bit now (a retention or disturb error). */
void flash_sim_flip_bit(flash_sim_t *sim, uint64_t block, uint32_t offset, uint8_t bit);

/* ---- Power cuts ---------------------------------------------------------
 * Armed with n >= 1, the n-th program or erase from now is torn as given and
 * fails; from then on every call fails until flash_sim_reboot, which restores
 * service with the content frozen as the cut left it. Reads do not count. */
void flash_sim_arm_power_cut(flash_sim_t *sim, uint64_t n, flash_sim_tear_t tear,
                             uint32_t tear_bytes);
void flash_sim_disarm_power_cut(flash_sim_t *sim);
bool flash_sim_power_lost(const flash_sim_t *sim);
void flash_sim_reboot(flash_sim_t *sim);
/* Programs and erases carried out (or attempted) since creation or restore:
   the cut points a sweep can choose from. */
uint64_t flash_sim_mutations(const flash_sim_t *sim);

/* A scenario drives the database on the simulator; its result is ignored
   (it is expected to fail once the power is cut). A check runs after each
   reboot and returns 0 when the device holds what it must. cut is the cut
   point, 0 for the run without a cut. */
typedef void (*flash_sim_scenario_fn)(flash_sim_t *sim, void *ctx);
typedef int (*flash_sim_check_fn)(flash_sim_t *sim, uint64_t cut, void *ctx);

typedef enum {
  FLASH_SIM_SWEEP_OK = 0,
  FLASH_SIM_SWEEP_CHECK_FAILED = 1,
  FLASH_SIM_SWEEP_NONDETERMINISTIC = 2, /* a run ended before its cut point */
  FLASH_SIM_SWEEP_NO_MEMORY = 3
} flash_sim_sweep_status_t;

typedef struct {
  flash_sim_sweep_status_t status;
  uint64_t cut_points; /* programs and erases of the uncut run */
  uint64_t runs;       /* runs made, the uncut one included */
  uint64_t failed_cut; /* cut point of the failure (0 = the uncut run) */
  int check_result;    /* what the failing check returned */
} flash_sim_sweep_result_t;

/* How the runs of a sweep cut the power. */
typedef struct {
  uint64_t stride;        /* cut points 1, 1 + stride, ... and the last; 0 is taken as 1 */
  flash_sim_tear_t tear;  /* what the cut operation leaves */
  uint32_t tear_bytes;    /* for FLASH_SIM_TEAR_PREFIX */
} flash_sim_sweep_options_t;

/* Runs the scenario once uncut, then once per chosen cut point, each time
   from the state the simulator had on entry (content, faults, tear
   randomness), rebooting and checking after each. Stops at the first
   failure. On return the simulator is back in its entry state. */
flash_sim_sweep_result_t flash_sim_sweep(flash_sim_t *sim, flash_sim_scenario_fn scenario,
                                         flash_sim_check_fn check, void *ctx,
                                         const flash_sim_sweep_options_t *options);
/* The stride of a sweep that samples its cut points: stride times the number
   in the environment variable QUIL_SWEEP_SPARSE, without it the number the
   program was built with (FLASH_SIM_SWEEP_SPARSE: 8 where the sanitizer build
   of the suite adds its sanitizers to a check program, else 1); stride itself
   when QUIL_FULL_SWEEP=1 asks for the full run. */
uint64_t flash_sim_sampled_stride(uint64_t stride);
/* One run of a sweep: from the current state, cut at cut (0 = no cut), run,
   reboot, check; returns the check's result. Called on a simulator in the
   state a sweep started from, it reproduces that sweep's run byte for byte. */
int flash_sim_run_cut(flash_sim_t *sim, flash_sim_scenario_fn scenario, flash_sim_check_fn check,
                      void *ctx, const flash_sim_sweep_options_t *options, uint64_t cut);

/* ---- Snapshots and raw access ------------------------------------------- */

/* A copy of the whole state (content, page states, faults, stuck bits, power,
   randomness, counters); NULL when out of memory. Destroy with
   flash_sim_destroy. */
flash_sim_t *flash_sim_save(const flash_sim_t *sim);
/* Makes sim equal to a snapshot taken of it (the log included). */
void flash_sim_restore(flash_sim_t *sim, const flash_sim_t *snapshot);

/* Raw content of one block (block_size bytes), NULL when out of range. */
const uint8_t *flash_sim_block_data(const flash_sim_t *sim, uint64_t block);
/* Writes raw bytes past every rule (to plant damage); not counted or logged. */
void flash_sim_poke(flash_sim_t *sim, uint64_t block, uint32_t offset, const void *data,
                    uint32_t len);
/* FNV-1a hash of the whole content. */
uint64_t flash_sim_content_hash(const flash_sim_t *sim);

/* ---- Counters and log --------------------------------------------------- */

typedef struct {
  uint64_t reads, read_bytes;
  uint64_t programs, program_bytes;
  uint64_t erases;
  uint64_t failures;           /* calls failed by a fault or a power cut */
  uint64_t illegal_reprograms; /* NOR bits asked to go from 0 to 1 */
  uint64_t page_reprograms;    /* PAGE mode pages programmed twice */
  uint64_t rule_breaks;        /* every rule break, the two above included */
} flash_sim_counters_t;

/* Counts calls that reached the device (refused calls only as rule breaks,
   calls during a power loss only as failures). */
flash_sim_counters_t flash_sim_totals(const flash_sim_t *sim);
/* Reads, programs and erases of one block (failures and rule breaks are only
   in the totals). */
flash_sim_counters_t flash_sim_block_counters(const flash_sim_t *sim, uint64_t block);
void flash_sim_reset_counters(flash_sim_t *sim);

typedef struct {
  flash_sim_op_t op;
  uint64_t block;
  uint32_t offset;
  uint32_t len;
  int result;
} flash_sim_log_entry_t;

/* Every call since creation or the last clear, the first log_capacity kept. */
uint64_t flash_sim_log_size(const flash_sim_t *sim);
bool flash_sim_log_entry(const flash_sim_t *sim, uint64_t index, flash_sim_log_entry_t *out);
void flash_sim_log_clear(flash_sim_t *sim);
/* "program block 3 offset 16 len 8 -> -3" */
void flash_sim_format_entry(const flash_sim_log_entry_t *entry, char *out, size_t out_size);
const char *flash_sim_op_name(flash_sim_op_t op);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMARK_TESTS_SUPPORT_FLASH_SIM_H_ */
