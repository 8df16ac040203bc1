/* RAM flash simulator; see flash_sim.h for the rules it enforces. */
#include "support/flash_sim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The fault and stuck-bit limits size arrays inside the simulator struct; when one is full, adding
   to it returns false. */
enum { kMaxFaults = 32, kMaxStuckBits = 64, kDefaultLogCapacity = 4096 };

/* The progress sits beside the script, so a snapshot restores how far each fault had counted. */
typedef struct {
  flash_sim_fault_t fault;
  uint32_t matched; /* matching calls seen so far */
} fault_slot_t;

/* flash_sim_stick_bit keeps bit within 0 to 7 and value at 0 or 1. */
typedef struct {
  uint64_t block;
  uint32_t offset;
  uint8_t bit;
  uint8_t value;
} stuck_bit_t;

/* Failures and rule breaks have no per-block count; they are kept only in the totals. */
typedef struct {
  uint64_t reads, read_bytes, programs, program_bytes, erases;
} block_counters_t;

/* Owns the four buffers data, page_programmed, block_counters and log; everything else is held by
   value. A new owned buffer has to be added to allocate, flash_sim_destroy and copy_state alike. */
struct flash_sim {
  flash_sim_config_t config;
  uint32_t pages_per_block; /* 0 unless page states are tracked (PAGE mode) */
  uint8_t *data;            /* block_count * block_size */
  /* One byte per page, 1 once anything in the page was programmed and 0 again after a finished
     erase. */
  uint8_t *page_programmed; /* block_count * pages_per_block */
  block_counters_t *block_counters;
  flash_sim_counters_t totals;
  /* Part of every snapshot, so a restored simulator draws the same random tears again. */
  uint64_t rng;
  /* Counts programs and erases that got as far as the power-cut test. Neither a reboot nor a
     counter reset sets it back. */
  uint64_t mutations;

  fault_slot_t faults[kMaxFaults];
  uint32_t fault_count;
  stuck_bit_t stuck[kMaxStuckBits];
  uint32_t stuck_count;

  uint64_t cut_remaining; /* 0 = no cut armed */
  flash_sim_tear_t cut_tear;
  uint32_t cut_tear_bytes;
  /* Set when a cut strikes; every device call then fails until flash_sim_reboot. */
  bool power_lost;

  flash_sim_violation_fn violation_fn;
  void *violation_ctx;

  flash_sim_log_entry_t *log;
  /* Counts every logged call, including those that no longer fit in the log. */
  uint64_t log_size;
};

/* ---- helpers ------------------------------------------------------------ */

static uint64_t next_random(flash_sim_t *sim) {
  /* splitmix64: small, fast and fully determined by the seed */
  uint64_t z = (sim->rng += UINT64_C(0x9E3779B97F4A7C15));
  z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
  z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
  return z ^ (z >> 31);
}

/* Does not check the block; callers must have done so. The product can't overflow, because
   flash_sim_create refuses sizes that don't fit in size_t. */
static uint8_t *block_ptr(const flash_sim_t *sim, uint64_t block) {
  return sim->data + (size_t)block * sim->config.block_size;
}

static size_t content_size(const flash_sim_config_t *c) {
  return (size_t)c->block_count * c->block_size;
}

/* Is 0 outside PAGE mode, where no page states are kept. */
static size_t page_state_size(const flash_sim_t *sim) {
  return (size_t)sim->config.block_count * sim->pages_per_block;
}

static void default_violation(const char *message, void *ctx) {
  (void)ctx;
  fprintf(stderr, "flash_sim: %s\n", message);
  abort();
}

/* Always counts, but calls the handler only in strict mode. A handler may return, so each caller
   still has to finish with a result of its own. */
static void rule_break(flash_sim_t *sim, const char *what, flash_sim_op_t op, uint64_t block,
                       uint32_t offset, uint32_t len) {
  char message[256];
  sim->totals.rule_breaks++;
  if (!sim->config.strict) return;
  if (op == FLASH_SIM_OP_ERASE) {
    snprintf(message, sizeof message, "%s: erase block %llu", what, (unsigned long long)block);
  } else {
    snprintf(message, sizeof message, "%s: %s block %llu offset %lu len %lu", what,
             flash_sim_op_name(op), (unsigned long long)block, (unsigned long)offset,
             (unsigned long)len);
  }
  sim->violation_fn(message, sim->violation_ctx);
}

/* Returns the result it was given, so callers can log and return in one step. A full log keeps its
   oldest entries and drops new ones, while log_size goes on counting. */
static int log_op(flash_sim_t *sim, flash_sim_op_t op, uint64_t block, uint32_t offset,
                  uint32_t len, int result) {
  if (sim->log_size < sim->config.log_capacity) {
    flash_sim_log_entry_t *e = &sim->log[sim->log_size];
    e->op = op;
    e->block = block;
    e->offset = offset;
    e->len = len;
    e->result = result;
  }
  sim->log_size++;
  return result;
}

/* Has to run after every change to a block's bytes, or a stuck cell would take the new value. A
   bit 3 stuck at 0 turns 0xFF into 0xF7. If a bit is listed twice, the later entry wins. */
static void apply_stuck_bits(flash_sim_t *sim, uint64_t block) {
  uint32_t i;
  for (i = 0; i < sim->stuck_count; ++i) {
    const stuck_bit_t *s = &sim->stuck[i];
    if (s->block != block) continue;
    uint8_t *byte = block_ptr(sim, block) + s->offset;
    if (s->value) {
      *byte = (uint8_t)(*byte | (1u << s->bit));
    } else {
      *byte = (uint8_t)(*byte & ~(1u << s->bit));
    }
  }
}

static void mark_pages(flash_sim_t *sim, uint64_t block, uint32_t offset, uint32_t len,
                       uint8_t programmed) {
  uint32_t first, last, p;
  /* An empty range must stop here, because offset + len - 1 below would wrap for offset 0. */
  if (sim->pages_per_block == 0 || len == 0) return;
  first = offset / sim->config.page_size;
  /* A page touched in part counts as a whole: with pages of 256 bytes, offset 256 and length 300
     mark pages 1 and 2. */
  last = (offset + len - 1) / sim->config.page_size;
  for (p = first; p <= last; ++p) {
    sim->page_programmed[(size_t)block * sim->pages_per_block + p] = programmed;
  }
}

/* Checks the call's range; false (with the rule break reported) when the
   call cannot reach the device. */
static bool valid_range(flash_sim_t *sim, flash_sim_op_t op, uint64_t block, uint32_t offset,
                        uint32_t len, const void *buf) {
  if (block >= sim->config.block_count) {
    rule_break(sim, "block out of range", op, block, offset, len);
    return false;
  }
  /* Comparing with the room that is left avoids an overflow in offset + len. With blocks of 4096
     bytes, offset 4000 leaves 96, so a length of 200 is refused. */
  if (offset > sim->config.block_size || len > sim->config.block_size - offset) {
    rule_break(sim, "range beyond the end of the block", op, block, offset, len);
    return false;
  }
  /* NULL with length 0 passes here and is handled as a zero-length call by admit. */
  if (buf == NULL && len > 0) {
    rule_break(sim, "NULL buffer", op, block, offset, len);
    return false;
  }
  return true;
}

/* Decides whether a call reaches the device; when it does not, *rc holds
   the (logged) result: a failure during a power loss or for an impossible
   call, success for a zero-length one. */
static bool admit(flash_sim_t *sim, flash_sim_op_t op, uint64_t block, uint32_t offset,
                  uint32_t len, const void *buf, int *rc) {
  /* Tested first, so calls during a power loss are not checked against any rule; they count as
     failures only. */
  if (sim->power_lost) {
    sim->totals.failures++;
    *rc = log_op(sim, op, block, offset, len, FLASH_SIM_ERR_IO);
    return false;
  }
  /* Counted as a rule break but not among the failures. */
  if (!valid_range(sim, op, block, offset, len, buf)) {
    *rc = log_op(sim, op, block, offset, len, FLASH_SIM_ERR_IO);
    return false;
  }
  if (len == 0) {
    rule_break(sim, "zero-length call", op, block, offset, len);
    *rc = log_op(sim, op, block, offset, len, FLASH_SIM_OK);
    return false;
  }
  return true;
}

/* The fault that strikes this call, if any; advances every matching script. */
static const flash_sim_fault_t *strike(flash_sim_t *sim, flash_sim_op_t op, uint64_t block) {
  /* Every matching script advances, even after a hit, so overlapping scripts keep their own count
     of calls. The one added first decides the effect. */
  const flash_sim_fault_t *hit = NULL;
  uint32_t i;
  for (i = 0; i < sim->fault_count; ++i) {
    fault_slot_t *slot = &sim->faults[i];
    const flash_sim_fault_t *f = &slot->fault;
    if (f->op != op || (f->block != FLASH_SIM_ANY_BLOCK && f->block != block)) continue;
    /* With skip 2 and count 1, the matching calls 0 and 1 pass, call 2 is struck and call 3 passes
       again. */
    uint32_t ordinal = slot->matched;
    /* Stops at the maximum, since wrapping to 0 would start the script over. */
    if (slot->matched < UINT32_MAX) slot->matched++;
    if (ordinal < f->skip) continue;
    /* The subtraction can't wrap, because ordinals below skip have already been passed over. */
    if (f->count != FLASH_SIM_FOREVER && ordinal - f->skip >= f->count) continue;
    if (hit == NULL) hit = f;
  }
  return hit;
}

/* Counts a mutation; true when the armed power cut falls on it. */
static bool cut_now(flash_sim_t *sim) {
  /* Counted whether or not a cut is armed, which lets a sweep learn from an uncut run how many
     cuts to try. */
  sim->mutations++;
  if (sim->cut_remaining == 0) return false;
  /* The counter falls with each mutation, so 1 strikes the next one and 3 the third. */
  if (--sim->cut_remaining > 0) return false;
  /* Only admit looks at this flag, so the struck call can still leave its torn bytes behind. */
  sim->power_lost = true;
  return true;
}

/* Programs data over [offset, offset + len), or the part a tear leaves. */
static void do_program(flash_sim_t *sim, uint64_t block, uint32_t offset, const uint8_t *data,
                       uint32_t len, flash_sim_tear_t tear, uint32_t tear_bytes) {
  uint8_t *dst = block_ptr(sim, block) + offset;
  uint32_t done = len;
  uint32_t i;
  switch (tear) {
    /* Nothing reaches the flash: bytes and page states stay as they were. */
    case FLASH_SIM_TEAR_NONE:
      return;
    case FLASH_SIM_TEAR_PREFIX:
      /* A prefix longer than the call is cut to the call's length. */
      done = tear_bytes < len ? tear_bytes : len;
      break;
    case FLASH_SIM_TEAR_HALF:
      done = len / 2;
      break;
    case FLASH_SIM_TEAR_RANDOM_BITS:
    case FLASH_SIM_TEAR_COMPLETE:
      break;
  }
  for (i = 0; i < done; ++i) {
    /* Outside RAM mode, programming can only clear bits: 0x3C over 0xF0 leaves 0x30. */
    uint8_t target = sim->config.mode == FLASH_SIM_MODE_RAM ? data[i] : (uint8_t)(dst[i] & data[i]);
    if (tear == FLASH_SIM_TEAR_RANDOM_BITS) {
      /* A 1 in the mask takes the new bit and a 0 keeps the old one, with one draw for each byte. */
      uint8_t mask = (uint8_t)next_random(sim);
      target = (uint8_t)((target & mask) | (dst[i] & ~mask));
    }
    dst[i] = target;
  }
  /* Runs for torn programs too, so a page reached only in part has to be erased before it is
     programmed again. If nothing was written, no page is marked. */
  mark_pages(sim, block, offset, done, 1);
  apply_stuck_bits(sim, block);
}

/* Unless the erase completes, page states stay untouched, even where bytes already read 0xFF. */
static void do_erase(flash_sim_t *sim, uint64_t block, flash_sim_tear_t tear,
                     uint32_t tear_bytes) {
  uint8_t *dst = block_ptr(sim, block);
  const uint32_t size = sim->config.block_size;
  uint32_t i;
  switch (tear) {
    case FLASH_SIM_TEAR_NONE:
      return;
    case FLASH_SIM_TEAR_PREFIX:
      memset(dst, 0xFF, tear_bytes < size ? tear_bytes : size);
      break;
    case FLASH_SIM_TEAR_HALF:
      memset(dst, 0xFF, size / 2);
      break;
    case FLASH_SIM_TEAR_RANDOM_BITS:
      /* The OR lets a torn erase only raise bits, as an erase does; none falls from 1 to 0. */
      for (i = 0; i < size; ++i) dst[i] = (uint8_t)(dst[i] | (uint8_t)next_random(sim));
      break;
    case FLASH_SIM_TEAR_COMPLETE:
      memset(dst, 0xFF, size);
      /* Only a finished erase makes the pages programmable again; after an
         interrupted one the block must be erased anew. */
      mark_pages(sim, block, 0, size, 0);
      break;
  }
  apply_stuck_bits(sim, block);
}

/* ---- life cycle ---------------------------------------------------------- */

flash_sim_config_t flash_sim_default_config(uint32_t block_size, uint64_t block_count,
                                            uint32_t page_size) {
  /* One device block per cache-level block, so the cache callbacks pass their ranges on unsplit. */
  return flash_sim_geometry_config(block_size, block_count, page_size, 1);
}

flash_sim_config_t flash_sim_geometry_config(uint32_t block_size, uint64_t block_count,
                                             uint32_t page_size, uint32_t blocks_per_logical) {
  flash_sim_config_t c;
  memset(&c, 0, sizeof c);
  c.block_size = block_size;
  c.block_count = block_count;
  c.page_size = page_size;
  /* A page size selects PAGE mode and 0 selects NOR; RAM mode has to be set on the result by the
     caller. */
  c.mode = page_size > 0 ? FLASH_SIM_MODE_PAGE : FLASH_SIM_MODE_NOR;
  c.initial = FLASH_SIM_INIT_ERASED;
  c.seed = 1;
  c.strict = true;
  c.blocks_per_logical = blocks_per_logical;
  c.log_capacity = kDefaultLogCapacity;
  return c;
}

/* Expects a configuration that flash_sim_create has checked, since PAGE mode divides by page_size.
   The data bytes are left uninitialized for the caller to fill. */
static flash_sim_t *allocate(const flash_sim_config_t *config) {
  flash_sim_t *sim = (flash_sim_t *)calloc(1, sizeof *sim);
  if (sim == NULL) return NULL;
  sim->config = *config;
  /* Zero stands for the default here and for the log capacity. The resolved values are what a
     snapshot copies and compares. */
  if (sim->config.blocks_per_logical == 0) sim->config.blocks_per_logical = 1;
  if (sim->config.log_capacity == 0) sim->config.log_capacity = kDefaultLogCapacity;
  if (sim->config.mode == FLASH_SIM_MODE_PAGE) {
    sim->pages_per_block = config->block_size / config->page_size;
  }
  sim->data = (uint8_t *)malloc(content_size(config));
  /* The extra byte avoids a request for 0 bytes outside PAGE mode, whose NULL result would look
     like a lack of memory. */
  sim->page_programmed = (uint8_t *)calloc(page_state_size(sim) + 1, 1);
  sim->block_counters =
      (block_counters_t *)calloc((size_t)config->block_count, sizeof(block_counters_t));
  sim->log = (flash_sim_log_entry_t *)calloc(sim->config.log_capacity,
                                             sizeof(flash_sim_log_entry_t));
  if (sim->data == NULL || sim->page_programmed == NULL || sim->block_counters == NULL ||
      sim->log == NULL) {
    /* Works on a half-built simulator: calloc left the unset pointers NULL, and free accepts NULL. */
    flash_sim_destroy(sim);
    return NULL;
  }
  sim->violation_fn = default_violation;
  return sim;
}

flash_sim_t *flash_sim_create(const flash_sim_config_t *config) {
  flash_sim_t *sim;
  size_t i;
  /* The zero test has to come before the next line, which divides by block_size. */
  if (config == NULL || config->block_size == 0 || config->block_count == 0) return NULL;
  /* Refuses geometries whose total size does not fit in size_t; block_ptr and content_size rely on
     this. */
  if (config->block_count > SIZE_MAX / config->block_size) return NULL;
  if (config->page_size != 0 && config->block_size % config->page_size != 0) return NULL;
  if (config->mode == FLASH_SIM_MODE_PAGE && config->page_size == 0) return NULL;
  if (config->mode > FLASH_SIM_MODE_PAGE || config->initial > FLASH_SIM_INIT_GARBAGE) return NULL;
  sim = allocate(config);
  if (sim == NULL) return NULL;
  sim->rng = config->seed;
  if (config->initial == FLASH_SIM_INIT_GARBAGE) {
    /* The bytes come from the seed, so equal seeds give equal garbage. All pages count as
       programmed, so in PAGE mode a block needs an erase before its first program. */
    for (i = 0; i < content_size(config); ++i) sim->data[i] = (uint8_t)next_random(sim);
    memset(sim->page_programmed, 1, page_state_size(sim));
  } else {
    memset(sim->data, 0xFF, content_size(config));
  }
  return sim;
}

void flash_sim_destroy(flash_sim_t *sim) {
  if (sim == NULL) return;
  free(sim->data);
  free(sim->page_programmed);
  free(sim->block_counters);
  free(sim->log);
  free(sim);
}

const flash_sim_config_t *flash_sim_config(const flash_sim_t *sim) { return &sim->config; }

/* ---- device calls -------------------------------------------------------- */

int flash_sim_read(flash_sim_t *sim, uint64_t block, uint32_t offset, void *buf, uint32_t len) {
  const flash_sim_op_t op = FLASH_SIM_OP_READ;
  int rc;
  /* From here on the block and range are known to be valid, so the counters and the copy can index
     without checks. */
  if (!admit(sim, op, block, offset, len, buf, &rc)) return rc;
  sim->totals.reads++;
  sim->totals.read_bytes += len;
  sim->block_counters[block].reads++;
  sim->block_counters[block].read_bytes += len;
  const flash_sim_fault_t *fault = strike(sim, op, block);
  /* For reads, only the random-bits tear lets data through. Any other fault, FLASH_SIM_TEAR_NONE
     included, fails the read and leaves buf untouched. */
  if (fault != NULL && fault->tear != FLASH_SIM_TEAR_RANDOM_BITS) {
    sim->totals.failures++;
    return log_op(sim, op, block, offset, len, FLASH_SIM_ERR_IO);
  }
  memcpy(buf, block_ptr(sim, block) + offset, len);
  /* tear_bytes chooses the bit, modulo the length in bits: 13 with a length of 4 turns bit 5 of
     byte 1. The read still reports success. */
  if (fault != NULL) {
    /* Noise on the way: the flash keeps its bytes, the caller gets one bit
       turned. */
    const uint32_t bit = fault->tear_bytes % (len * 8U);
    ((uint8_t *)buf)[bit / 8U] ^= (uint8_t)(1U << (bit % 8U));
  }
  return log_op(sim, op, block, offset, len, FLASH_SIM_OK);
}

/* Reports the NOR and PAGE rule breaks of a program call that will go ahead. */
static void check_program_rules(flash_sim_t *sim, uint64_t block, uint32_t offset,
                                const uint8_t *data, uint32_t len) {
  const uint8_t *old = block_ptr(sim, block) + offset;
  uint32_t i;
  if (sim->config.mode == FLASH_SIM_MODE_RAM) return;
  for (i = 0; i < len; ++i) {
    /* A bit is set in data but already 0 in the flash, as with 0x10 over 0x0F. The loop ends at
       the first such byte, so one call counts one break. */
    if ((uint8_t)(old[i] & data[i]) != data[i]) {
      sim->totals.illegal_reprograms++;
      rule_break(sim, "illegal re-program (a 0 bit asked to become 1)", FLASH_SIM_OP_PROGRAM,
                 block, offset, len);
      break;
    }
  }
  if (sim->pages_per_block == 0) return;
  /* Plain division is exact, because flash_sim_program has already refused partial pages. With
     pages of 256 bytes, offset 512 and length 512 cover pages 2 and 3. */
  for (i = offset / sim->config.page_size; i < (offset + len) / sim->config.page_size; ++i) {
    if (sim->page_programmed[(size_t)block * sim->pages_per_block + i]) {
      sim->totals.page_reprograms++;
      rule_break(sim, "page programmed twice between erases", FLASH_SIM_OP_PROGRAM, block, offset,
                 len);
      break;
    }
  }
}

int flash_sim_program(flash_sim_t *sim, uint64_t block, uint32_t offset, const void *data,
                      uint32_t len) {
  const flash_sim_op_t op = FLASH_SIM_OP_PROGRAM;
  const flash_sim_fault_t *fault;
  int rc;
  if (!admit(sim, op, block, offset, len, data, &rc)) return rc;
  /* Refused before it counts as a program or a mutation, so such a call never uses up an armed
     power cut. */
  if (sim->pages_per_block != 0 &&
      (offset % sim->config.page_size != 0 || len % sim->config.page_size != 0)) {
    rule_break(sim, "program not in whole pages", op, block, offset, len);
    return log_op(sim, op, block, offset, len, FLASH_SIM_ERR_IO);
  }
  /* Must run before do_program, since it compares with the old bytes and page states. It only
     reports; if the handler returns, the program goes ahead. */
  check_program_rules(sim, block, offset, (const uint8_t *)data, len);
  sim->totals.programs++;
  sim->totals.program_bytes += len;
  sim->block_counters[block].programs++;
  sim->block_counters[block].program_bytes += len;
  /* The cut is tested before the faults, so the call it strikes does not advance any fault script. */
  if (cut_now(sim)) {
    sim->totals.failures++;
    do_program(sim, block, offset, (const uint8_t *)data, len, sim->cut_tear,
               sim->cut_tear_bytes);
    return log_op(sim, op, block, offset, len, FLASH_SIM_ERR_IO);
  }
  fault = strike(sim, op, block);
  if (fault != NULL) {
    sim->totals.failures++;
    /* The fault's tear decides what reaches the flash. Even with FLASH_SIM_TEAR_COMPLETE, where
       all bytes land, the caller gets an error. */
    do_program(sim, block, offset, (const uint8_t *)data, len, fault->tear, fault->tear_bytes);
    return log_op(sim, op, block, offset, len, FLASH_SIM_ERR_IO);
  }
  do_program(sim, block, offset, (const uint8_t *)data, len, FLASH_SIM_TEAR_COMPLETE, 0);
  return log_op(sim, op, block, offset, len, FLASH_SIM_OK);
}

int flash_sim_erase(flash_sim_t *sim, uint64_t block) {
  const flash_sim_op_t op = FLASH_SIM_OP_ERASE;
  const uint32_t size = sim->config.block_size;
  const flash_sim_fault_t *fault;
  int rc;
  /* An erase has no buffer; sim is passed only as a non-NULL pointer to get past the buffer check,
     and nothing reads through it. */
  if (!admit(sim, op, block, 0, size, sim, &rc)) return rc;
  sim->totals.erases++;
  sim->block_counters[block].erases++;
  if (cut_now(sim)) {
    sim->totals.failures++;
    do_erase(sim, block, sim->cut_tear, sim->cut_tear_bytes);
    return log_op(sim, op, block, 0, size, FLASH_SIM_ERR_IO);
  }
  fault = strike(sim, op, block);
  if (fault != NULL) {
    sim->totals.failures++;
    /* As for a program, a complete tear erases the whole block, marks its pages erased and still
       returns an error. */
    do_erase(sim, block, fault->tear, fault->tear_bytes);
    return log_op(sim, op, block, 0, size, FLASH_SIM_ERR_IO);
  }
  do_erase(sim, block, FLASH_SIM_TEAR_COMPLETE, 0);
  return log_op(sim, op, block, 0, size, FLASH_SIM_OK);
}

/* ---- adapters ------------------------------------------------------------ */

int flash_sim_read_cb(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx) {
  /* In all of these adapters the context must be the flash_sim_t itself; it comes last here and
     first in the call. */
  return flash_sim_read((flash_sim_t *)ctx, block_id, offset, buf, len);
}

int flash_sim_erase_cb(uint64_t block_id, void *ctx) {
  return flash_sim_erase((flash_sim_t *)ctx, block_id);
}

int flash_sim_write_cb(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                       void *ctx) {
  return flash_sim_program((flash_sim_t *)ctx, block_id, offset, data, len);
}

/* Splits a cache-level range over device blocks the way the generated split
   functions do: 64-bit base, 32-bit walk, first failure returned at once. */
static int split_range(flash_sim_t *sim, uint64_t physical_block_id, uint32_t offset,
                       uint8_t *read_buf, const uint8_t *write_buf, uint32_t len) {
  const uint32_t per = sim->config.blocks_per_logical;
  const uint32_t size = sim->config.block_size;
  const uint64_t base = physical_block_id * per;
  uint32_t cur = offset;
  /* Without a split, range and zero-length checks are left to the device call. In the walk below,
     a length of 0 makes no device call and returns success. */
  if (per == 1) {
    return read_buf != NULL ? flash_sim_read(sim, physical_block_id, offset, read_buf, len)
                            : flash_sim_program(sim, physical_block_id, offset, write_buf, len);
  }
  /* Past its logical block the walk would reach the next one's device blocks. */
  if (offset > (uint64_t)per * size || len > (uint64_t)per * size - offset) {
    /* Returned without a log entry, since no device call was made; only the rule break is counted. */
    rule_break(sim, "range beyond the end of the cache-level block",
               read_buf != NULL ? FLASH_SIM_OP_READ : FLASH_SIM_OP_PROGRAM, physical_block_id,
               offset, len);
    return FLASH_SIM_ERR_IO;
  }
  /* With blocks of 4096 bytes, 4 per logical block, logical block 3, offset 4000 and length 200,
     the walk handles 96 bytes at offset 4000 of block 12 and then 104 at offset 0 of block 13. */
  while (cur < offset + len) {
    const uint32_t sub = cur / size;
    const uint32_t local = cur - sub * size;
    uint32_t chunk = size - local;
    int rc;
    if (chunk > offset + len - cur) chunk = offset + len - cur;
    if (read_buf != NULL) {
      rc = flash_sim_read(sim, base + sub, local, read_buf + (cur - offset), chunk);
    } else {
      rc = flash_sim_program(sim, base + sub, local, write_buf + (cur - offset), chunk);
    }
    /* Chunks before the failing one stay read or programmed. */
    if (rc != FLASH_SIM_OK) return rc;
    cur += chunk;
  }
  return FLASH_SIM_OK;
}

int flash_sim_cache_read_cb(uint64_t physical_block_id, uint32_t offset, void *buf, uint32_t len,
                            void *io_ctx) {
  flash_sim_t *sim = (flash_sim_t *)io_ctx;
  /* split_range takes a NULL read_buf to mean a write, so a NULL buffer must go straight to the
     device call, which reports it. */
  if (buf == NULL) return flash_sim_read(sim, physical_block_id, offset, buf, len);
  return split_range(sim, physical_block_id, offset, (uint8_t *)buf, NULL, len);
}

int flash_sim_cache_write_cb(uint64_t physical_block_id, uint32_t offset, const void *buf,
                             uint32_t len, void *io_ctx) {
  flash_sim_t *sim = (flash_sim_t *)io_ctx;
  if (buf == NULL) return flash_sim_program(sim, physical_block_id, offset, buf, len);
  return split_range(sim, physical_block_id, offset, NULL, (const uint8_t *)buf, len);
}

int flash_sim_cache_erase_cb(uint64_t physical_block_id, void *io_ctx) {
  flash_sim_t *sim = (flash_sim_t *)io_ctx;
  const uint32_t per = sim->config.blocks_per_logical;
  uint32_t part;
  /* Erases in ascending order and stops at the first failure, so earlier parts are already blank.
     With 4 parts, logical block 3 covers device blocks 12 to 15. */
  for (part = 0; part < per; ++part) {
    const int rc = flash_sim_erase(sim, physical_block_id * per + part);
    if (rc != FLASH_SIM_OK) return rc;
  }
  return FLASH_SIM_OK;
}

/* ---- strict mode, faults, stuck bits ------------------------------------- */

void flash_sim_set_violation_handler(flash_sim_t *sim, flash_sim_violation_fn fn, void *ctx) {
  /* NULL brings back the default handler, which aborts, and drops the context with it. */
  sim->violation_fn = fn != NULL ? fn : default_violation;
  sim->violation_ctx = fn != NULL ? ctx : NULL;
}

void flash_sim_set_strict(flash_sim_t *sim, bool strict) { sim->config.strict = strict; }

/* The script is copied, so the caller's struct may be reused. Its skip counts matching calls from
   this moment on. */
bool flash_sim_add_fault(flash_sim_t *sim, const flash_sim_fault_t *fault) {
  if (sim->fault_count == kMaxFaults) return false;
  sim->faults[sim->fault_count].fault = *fault;
  sim->faults[sim->fault_count].matched = 0;
  sim->fault_count++;
  return true;
}

void flash_sim_clear_faults(flash_sim_t *sim) { sim->fault_count = 0; }

bool flash_sim_stick_bit(flash_sim_t *sim, uint64_t block, uint32_t offset, uint8_t bit,
                         uint8_t value) {
  stuck_bit_t *s;
  if (sim->stuck_count == kMaxStuckBits || block >= sim->config.block_count ||
      offset >= sim->config.block_size || bit > 7) {
    return false;
  }
  s = &sim->stuck[sim->stuck_count++];
  s->block = block;
  s->offset = offset;
  s->bit = bit;
  /* Any nonzero value means stuck at 1. */
  s->value = value ? 1 : 0;
  /* Takes effect at once, not just from the next program or erase. */
  apply_stuck_bits(sim, block);
  return true;
}

/* Changes the flash directly, without a counter, log entry or rule check. A bit that is stuck goes
   straight back to its stuck value. */
void flash_sim_flip_bit(flash_sim_t *sim, uint64_t block, uint32_t offset, uint8_t bit) {
  if (block >= sim->config.block_count || offset >= sim->config.block_size || bit > 7) return;
  block_ptr(sim, block)[offset] ^= (uint8_t)(1u << bit);
  apply_stuck_bits(sim, block);
}

/* ---- power cuts and sweeps ------------------------------------------------ */

void flash_sim_arm_power_cut(flash_sim_t *sim, uint64_t n, flash_sim_tear_t tear,
                             uint32_t tear_bytes) {
  /* Counts from now: 1 strikes the next program or erase, and 0 arms nothing. Reads and refused
     calls don't count. */
  sim->cut_remaining = n;
  sim->cut_tear = tear;
  sim->cut_tear_bytes = tear_bytes;
}

void flash_sim_disarm_power_cut(flash_sim_t *sim) { sim->cut_remaining = 0; }

bool flash_sim_power_lost(const flash_sim_t *sim) { return sim->power_lost; }

/* Flash bytes, page states, fault scripts, counters and the log survive. A cut that was armed but
   not reached is dropped. */
void flash_sim_reboot(flash_sim_t *sim) {
  sim->power_lost = false;
  sim->cut_remaining = 0;
}

uint64_t flash_sim_mutations(const flash_sim_t *sim) { return sim->mutations; }

/* One run of a sweep; *reached tells whether the cut fell inside the run. */
static int run_one(flash_sim_t *sim, flash_sim_scenario_fn scenario, flash_sim_check_fn check,
                   void *ctx, const flash_sim_sweep_options_t *options, uint64_t cut,
                   bool *reached) {
  /* Cut 0 is the run without a power loss. */
  if (cut == 0) {
    flash_sim_disarm_power_cut(sim);
  } else {
    flash_sim_arm_power_cut(sim, cut, options->tear, options->tear_bytes);
  }
  scenario(sim, ctx);
  *reached = cut == 0 || sim->power_lost;
  /* Power has to be back before check runs, or all of its device calls would fail. */
  flash_sim_reboot(sim);
  return check(sim, cut, ctx);
}

/* Runs a single cut, such as the failed_cut of a sweep. It neither saves nor restores, so sim must
   already be in the state the sweep started from. */
int flash_sim_run_cut(flash_sim_t *sim, flash_sim_scenario_fn scenario, flash_sim_check_fn check,
                      void *ctx, const flash_sim_sweep_options_t *options, uint64_t cut) {
  bool reached;
  return run_one(sim, scenario, check, ctx, options, cut, &reached);
}

flash_sim_sweep_result_t flash_sim_sweep(flash_sim_t *sim, flash_sim_scenario_fn scenario,
                                         flash_sim_check_fn check, void *ctx,
                                         const flash_sim_sweep_options_t *options) {
  flash_sim_sweep_result_t result;
  flash_sim_t *start = flash_sim_save(sim);
  const uint64_t stride = options->stride == 0 ? 1 : options->stride;
  uint64_t cut = 0;
  memset(&result, 0, sizeof result);
  if (start == NULL) {
    result.status = FLASH_SIM_SWEEP_NO_MEMORY;
    return result;
  }
  for (;;) {
    bool reached;
    const uint64_t before = sim->mutations;
    /* Each later run starts from the same state. Only the simulator is rolled back: whatever
       scenario keeps in ctx carries over from run to run. */
    if (cut > 0) flash_sim_restore(sim, start);
    result.check_result = run_one(sim, scenario, check, ctx, options, cut, &reached);
    result.runs++;
    if (cut == 0) result.cut_points = sim->mutations - before;
    /* A cut that was never reached means this run made fewer mutations than the uncut one, so it
       did not repeat the same work; this is reported ahead of a failed check. */
    if (!reached || result.check_result != 0) {
      result.status = reached ? FLASH_SIM_SWEEP_CHECK_FAILED : FLASH_SIM_SWEEP_NONDETERMINISTIC;
      result.failed_cut = cut;
      break;
    }
    if (cut == result.cut_points) break;
    cut = cut == 0 ? 1 : cut + stride;
    /* The last cut point is always tried: with 10 points and a stride of 4 the runs use 0, 1, 5, 9
       and 10. Without mutations the sweep ends after run 0. */
    if (cut > result.cut_points) cut = result.cut_points;
  }
  /* Done after a failure as well, so the caller gets sim back as it was before the sweep. */
  flash_sim_restore(sim, start);
  flash_sim_destroy(start);
  return result;
}

/* A program built with sanitizers its test did not ask for (the sanitizer
   build of the suite adds them) is built with 8 here. */
#ifndef FLASH_SIM_SWEEP_SPARSE
#define FLASH_SIM_SWEEP_SPARSE 1U
#endif

uint64_t flash_sim_sampled_stride(uint64_t stride) {
  const char *full = getenv("QUIL_FULL_SWEEP");
  const char *sparse = getenv("QUIL_SWEEP_SPARSE");
  /* The environment variable takes precedence over the built-in factor. Text that is not a number
     parses as 0 and leaves the stride alone. */
  const unsigned long long factor =
      sparse != NULL ? strtoull(sparse, NULL, 10) : (unsigned long long)FLASH_SIM_SWEEP_SPARSE;
  if (stride == 0) stride = 1;
  /* QUIL_FULL_SWEEP=1 overrides any factor. Otherwise a stride of 3 with a factor of 8 becomes 24. */
  if ((full != NULL && strcmp(full, "1") == 0) || factor <= 1U) return stride;
  return stride * factor;
}

/* ---- snapshots and raw access ----------------------------------------------- */

static void copy_state(flash_sim_t *dst, const flash_sim_t *src) {
  /* The struct assignment below overwrites these pointers, so they are put back afterwards.
     Otherwise both simulators would own the same buffers and free them twice. Handler, faults,
     armed cut and random state are all copied. */
  uint8_t *data = dst->data;
  uint8_t *pages = dst->page_programmed;
  block_counters_t *counters = dst->block_counters;
  flash_sim_log_entry_t *log = dst->log;
  *dst = *src;
  dst->data = data;
  dst->page_programmed = pages;
  dst->block_counters = counters;
  dst->log = log;
  /* Both sides must have the same geometry, as the copies use the sizes of src. */
  memcpy(dst->data, src->data, content_size(&src->config));
  memcpy(dst->page_programmed, src->page_programmed, page_state_size(src));
  memcpy(dst->block_counters, src->block_counters,
         (size_t)src->config.block_count * sizeof(block_counters_t));
  /* Copies only the entries in use; log_size can be larger than the capacity, hence the limit. */
  memcpy(dst->log, src->log,
         (size_t)(src->log_size < src->config.log_capacity ? src->log_size
                                                           : src->config.log_capacity) *
             sizeof(flash_sim_log_entry_t));
}

/* The caller owns the copy and frees it with flash_sim_destroy. NULL means there was not enough
   memory. */
flash_sim_t *flash_sim_save(const flash_sim_t *sim) {
  flash_sim_t *copy = allocate(&sim->config);
  if (copy != NULL) copy_state(copy, sim);
  return copy;
}

void flash_sim_restore(flash_sim_t *sim, const flash_sim_t *snapshot) {
  /* Other sizes would make copy_state overrun the buffers. This aborts through the default handler
     whatever the strict setting or the installed handler. */
  if (sim->config.block_size != snapshot->config.block_size ||
      sim->config.block_count != snapshot->config.block_count ||
      sim->config.log_capacity != snapshot->config.log_capacity ||
      sim->pages_per_block != snapshot->pages_per_block) {
    default_violation("flash_sim_restore: snapshot of another geometry", NULL);
  }
  copy_state(sim, snapshot);
}

/* Points into the live buffer: later programs and erases show through it, and flash_sim_destroy
   ends its life. */
const uint8_t *flash_sim_block_data(const flash_sim_t *sim, uint64_t block) {
  return block < sim->config.block_count ? block_ptr(sim, block) : NULL;
}

/* Writes past all rules, so bits may rise from 0 to 1, and neither page states nor counters
   change. A range that does not fit is ignored without a report. */
void flash_sim_poke(flash_sim_t *sim, uint64_t block, uint32_t offset, const void *data,
                    uint32_t len) {
  if (block >= sim->config.block_count || offset > sim->config.block_size ||
      len > sim->config.block_size - offset || len == 0) {
    return;
  }
  memcpy(block_ptr(sim, block) + offset, data, len);
  apply_stuck_bits(sim, block);
}

/* FNV-1a with 64 bits over the flash bytes alone; page states, counters and the log don't
   influence it. */
uint64_t flash_sim_content_hash(const flash_sim_t *sim) {
  uint64_t h = UINT64_C(0xCBF29CE484222325);
  size_t i;
  const size_t n = content_size(&sim->config);
  for (i = 0; i < n; ++i) {
    h ^= sim->data[i];
    h *= UINT64_C(0x100000001B3);
  }
  return h;
}

/* ---- counters and log ------------------------------------------------------- */

flash_sim_counters_t flash_sim_totals(const flash_sim_t *sim) { return sim->totals; }

/* An unknown block gives all zeros. Fields without a per-block count, such as failures, are 0 for
   every block. */
flash_sim_counters_t flash_sim_block_counters(const flash_sim_t *sim, uint64_t block) {
  flash_sim_counters_t c;
  memset(&c, 0, sizeof c);
  if (block < sim->config.block_count) {
    const block_counters_t *b = &sim->block_counters[block];
    c.reads = b->reads;
    c.read_bytes = b->read_bytes;
    c.programs = b->programs;
    c.program_bytes = b->program_bytes;
    c.erases = b->erases;
  }
  return c;
}

/* Leaves the mutation count and the log alone, so an armed cut still strikes where it was set. */
void flash_sim_reset_counters(flash_sim_t *sim) {
  memset(&sim->totals, 0, sizeof sim->totals);
  memset(sim->block_counters, 0, (size_t)sim->config.block_count * sizeof(block_counters_t));
}

uint64_t flash_sim_log_size(const flash_sim_t *sim) { return sim->log_size; }

bool flash_sim_log_entry(const flash_sim_t *sim, uint64_t index, flash_sim_log_entry_t *out) {
  /* Both limits are needed, since log_size also counts calls that were not stored. */
  if (index >= sim->log_size || index >= sim->config.log_capacity) return false;
  *out = sim->log[index];
  return true;
}

/* Makes room for new entries, which overwrite the old ones from the start. */
void flash_sim_log_clear(flash_sim_t *sim) { sim->log_size = 0; }

const char *flash_sim_op_name(flash_sim_op_t op) {
  switch (op) {
    case FLASH_SIM_OP_READ:
      return "read";
    case FLASH_SIM_OP_PROGRAM:
      return "program";
    case FLASH_SIM_OP_ERASE:
      return "erase";
  }
  return "?";
}

void flash_sim_format_entry(const flash_sim_log_entry_t *entry, char *out, size_t out_size) {
  /* An erase always covers the whole block, so its offset and length are left out. A text longer
     than out_size is cut off. */
  if (entry->op == FLASH_SIM_OP_ERASE) {
    snprintf(out, out_size, "erase block %llu -> %d", (unsigned long long)entry->block,
             entry->result);
    return;
  }
  snprintf(out, out_size, "%s block %llu offset %lu len %lu -> %d", flash_sim_op_name(entry->op),
           (unsigned long long)entry->block, (unsigned long)entry->offset,
           (unsigned long)entry->len, entry->result);
}
