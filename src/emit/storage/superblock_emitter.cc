/*
 * Builds the C text of a superblock ring: declarations assembled from a table of signatures, and
 * definitions held as fixed raw strings that are joined and run through a line formatter. In the
 * generated code a full state image is seeded into a set of active blocks, and a later commit
 * appends its record to each block of that set. When the append cannot reach the whole set, a
 * rotation seeds fresh blocks with a new full image. After a restart, the block with the highest
 * commit sequence is looked up again. Active set, allocation cursor and last sequence travel in a
 * state struct that the caller passes in.
 */
#include "emit/storage/superblock_emitter.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/emit/c_text_lines.h"
#include "core/emit/code_writer.h"

namespace quillmark {
namespace {

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

// One generated function as the header declares it. The return type is not stored, because
// WritePrototype gives every entry quil_rcache_status_t. The views point at string literals, which
// live as long as the program; an entry built from a temporary string would dangle, since the
// table is kept in a static.
struct RingFunction {
  std::string_view name;
  // Pairs of type and name in declaration order. A pointer star is part of the name, so it moves
  // with the name column and does not count toward the type width that sets the padding.
  Params params;
};

// These signatures repeat those of the definitions in kFormat and kPublic, and nothing here
// compares the two. A parameter has to be changed in both places, or the C compiler meets a
// definition that conflicts with its prototype wherever QUIL_INTERNAL is defined.
const std::vector<RingFunction>& RingFunctions() {
  // In quil_sb_blocks_find_best, out_oldest_block and out_ties may be null, the other outputs not.
  // took is an array of QUIL_SB_ACTIVE entries, filled by quil_sb_blocks_append and read by
  // quil_sb_blocks_rotate_after. Those two test no pointer for null: quil_sb_blocks_commit checks
  // cache, state and payloads before calling them, and a direct caller has to pass valid pointers
  // itself.
  static const std::vector<RingFunction> functions = {
      {"quil_sb_blocks_format",
       {{"quil_rcache_t", "*cache"},
        {"const void", "*state"},
        {"uint16_t", "state_len"},
        {"uint64_t", "commit_seq"},
        {"quil_sb_blocks_state_t", "*out_state"}}},
      {"quil_sb_blocks_find_best",
       {{"quil_rcache_t", "*cache"},
        {"uint8_t", "*out_best_block"},
        {"uint32_t", "*out_record_count"},
        {"uint64_t", "*out_commit_seq"},
        {"uint8_t", "*out_oldest_block"},
        {"uint32_t", "*out_ties"}}},
      {"quil_sb_blocks_commit",
       {{"quil_rcache_t", "*cache"},
        {"uint8_t", "record_type"},
        {"const void", "*record_payload"},
        {"uint16_t", "record_len"},
        {"const void", "*full_state_payload"},
        {"uint16_t", "full_state_len"},
        {"uint64_t", "commit_seq"},
        {"quil_sb_blocks_state_t", "*state"}}},
      {"quil_sb_blocks_append",
       {{"quil_rcache_t", "*cache"},
        {"uint8_t", "record_type"},
        {"const void", "*record_payload"},
        {"uint16_t", "record_len"},
        {"uint64_t", "commit_seq"},
        {"bool", "*took"},
        {"bool", "*out_rotate"},
        {"quil_sb_blocks_state_t", "*state"}}},
      {"quil_sb_blocks_rotate_after",
       {{"quil_rcache_t", "*cache"},
        {"const bool", "*took"},
        {"const void", "*full_state_payload"},
        {"uint16_t", "full_state_len"},
        {"uint64_t", "commit_seq"},
        {"quil_sb_blocks_state_t", "*state"}}},
      {"quil_sb_blocks_rotate_active",
       {{"quil_rcache_t", "*cache"},
        {"const void", "*state_payload"},
        {"uint16_t", "state_len"},
        {"uint64_t", "commit_seq"},
        {"quil_sb_blocks_state_t", "*state"}}},
  };
  return functions;
}

// One parameter a line, continuation lines under the first parameter and the
// parameter names in one column.
void WritePrototype(CodeWriter& w, const RingFunction& fn, std::string_view end) {
  // Longest type of this function alone, so each prototype gets its own name column. For
  // quil_sb_blocks_format that is quil_sb_blocks_state_t with 22 characters, which puts the names
  // 23 columns after the parenthesis.
  size_t width = 0;
  for (const auto& [type, name] : fn.params) width = std::max(width, type.size());
  // Its length is also the indent of the continuation lines. For quil_sb_blocks_format it is 21
  // characters for the return type and its space, 21 for the name and 1 for the parenthesis, so
  // the later parameters start after 43 spaces.
  const std::string lead = "quil_rcache_status_t " + std::string(fn.name) + "(";
  // An entry needs at least one parameter: the function name goes out with the first one and the
  // closing parenthesis with the last, so an empty list would write nothing.
  for (size_t i = 0; i < fn.params.size(); ++i) {
    const auto& [type, name] = fn.params[i];
    std::string line = i == 0 ? lead : std::string(lead.size(), ' ');
    // The padding is at least one space, because width is the maximum of the sizes and the
    // unsigned subtraction cannot wrap. With width 22, quil_rcache_t (13 characters) is followed
    // by 10 spaces.
    line += std::string(type) + std::string(width + 1 - type.size(), ' ') + std::string(name);
    // Only the last parameter closes the list and takes the caller's ending; with a single
    // parameter the first line is also the last.
    line += i + 1 == fn.params.size() ? ")" + std::string(end) : ",";
    w.Line(line);
  }
}

// The text uses QUIL_SB_ACTIVE, quil_rcache_t and quil_rcache_status_t without defining them.
// QUIL_SB_ACTIVE is an array bound in the struct, so it must be defined ahead of this text for
// every includer; the two types are needed only where the internal prototypes are compiled.
std::string MakeSuperblockHeader() {
  CodeWriter w;
  w.Line("#include <stdint.h>");
  w.Line("#include <stdbool.h>");
  w.Blank();
  {
    // The inner scope bounds the struct body: this object is destroyed after the last member and
    // before the blank line is written, so the member lines have to stay inside the braces.
    auto type = w.TypedefStruct("quil_sb_blocks_state_t");
    // Ring indexes of the blocks that receive the next record. An append needs every slot filled
    // and its block alive, otherwise it writes nothing and asks for a rotation. A rotation
    // replaces the slots only after the last fresh block is seeded, so a failed one leaves them as
    // they were; quil_sb_blocks_rotate_after then empties those whose block took the failed
    // commit's record.
    w.Line("uint8_t  active_set[QUIL_SB_ACTIVE];");
    // Where the search for free blocks starts, reduced modulo QUIL_SB_TOTAL before use. Formatting
    // sets it to QUIL_SB_ACTIVE, just behind the blocks it seeded. quil_sb_allocate_next_ stores
    // the new position only when it found a full set, whereas quil_sb_pick_again_ moves it with
    // each candidate, so after a failed rotation the next one may start further along the ring.
    w.Line("uint8_t  alloc_cursor;");
    // Sequence of the last commit written in full. An append sets it once every active block holds
    // the record, a rotation once every fresh block is seeded, and a failure leaves the old value,
    // so it does not name a commit that was reported as failed.
    w.Line("uint64_t commit_seq;");
  }
  w.Blank();
  // Marks an active_set slot without a block, and in quil_sb_blocks_find_best the state before a
  // readable block is found. It shares the uint8_t range with real block indexes, so no ring block
  // may have index 255.
  w.Line("#define QUIL_SB_SLOT_NONE 0xFFU");
  w.Blank();
  // The state type and the constant above stay visible to every includer, while the functions are
  // declared only for code that defines QUIL_INTERNAL.
  w.Line("#ifdef QUIL_INTERNAL");
  w.Blank();
  for (const auto& fn : RingFunctions()) {
    // The semicolon ends each entry as a prototype; the order in the table is the order in the
    // header.
    WritePrototype(w, fn, ";");
    w.Blank();
  }
  w.Line("#endif /* QUIL_INTERNAL */");
  w.Blank();
  return w.ToString();
}

// Helpers for the other two parts; the static declarations at the top let later definitions call
// each other in any order. quil_sb_allocate_next_ walks the ring once from the cursor and skips
// active and dead blocks. With 8 blocks, set {0, 1}, cursor 2 and block 2 dead, it picks 3 and 4
// and stores cursor 5. Too few free blocks give QUIL_CACHE_ERR_FULL and leave the cursor alone.
// quil_sb_block_last_seq_ reads only the first and last record's sequence and reports a nonzero
// count only if both reads succeed, so callers can take count 0 as nothing usable.
constexpr std::string_view kForward = R"C(#include <string.h>

static quil_rcache_status_t quil_sb_block_seed_(quil_rcache_t *cache, uint8_t block_index, const void *state, uint16_t state_len, uint64_t commit_seq);
static quil_rcache_status_t quil_sb_block_append_(quil_rcache_t *cache, uint8_t block_index, uint8_t record_type, const void *payload, uint16_t payload_len, uint64_t commit_seq);
static quil_rcache_status_t quil_sb_allocate_next_(quil_rcache_t *cache, quil_sb_blocks_state_t *state, uint8_t *out_blocks);
static quil_rcache_status_t quil_sb_block_invalidate_(quil_rcache_t *cache, uint8_t block_index);

/* Ring block i is the one-replica cache block whose first replica is logical
   block i; every other replica id and the tag stay 0. */
static void quil_sb_block_ref_(uint8_t block_index, quil_block_ref_t *ref)
{
    memset(ref, 0, sizeof(*ref));
    ref->replicas[0] = (uint64_t)block_index;
}

static bool quil_sb_is_active_(const quil_sb_blocks_state_t *state, uint8_t block_index)
{
    uint32_t i;
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        if (state->active_set[i] != QUIL_SB_SLOT_NONE && state->active_set[i] == block_index)
        {
            return true;
        }
    }
    return false;
}

static bool quil_sb_block_is_dead_(const quil_rcache_t *cache, uint8_t block_index)
{
    return quil_bad_block_bitmap_test(cache->bad_block_bitmap, quil_logical_to_physical_block((uint64_t)block_index));
}

static quil_rcache_status_t quil_sb_allocate_next_(quil_rcache_t *cache, quil_sb_blocks_state_t *state, uint8_t *out_blocks)
{
    uint32_t examined;
    uint32_t picked = 0U;
    uint8_t cursor = (uint8_t)(state->alloc_cursor % QUIL_SB_TOTAL);
    for (examined = 0U; examined < QUIL_SB_TOTAL && picked < QUIL_SB_ACTIVE; ++examined)
    {
        uint8_t candidate = cursor;
        cursor = (uint8_t)((cursor + 1U) % QUIL_SB_TOTAL);
        if (quil_sb_is_active_(state, candidate) || quil_sb_block_is_dead_(cache, candidate))
        {
            continue;
        }
        out_blocks[picked] = candidate;
        ++picked;
    }
    if (picked < QUIL_SB_ACTIVE)
    {
        return QUIL_CACHE_ERR_FULL;
    }
    state->alloc_cursor = cursor;
    return QUIL_CACHE_OK;
}

/* The last commit sequence a ring block holds (0 for a block without a
   readable record); BUSY is passed on. */
static quil_rcache_status_t quil_sb_block_last_seq_(quil_rcache_t *cache, uint8_t block_index, uint32_t *out_count, uint64_t *out_first_seq, uint64_t *out_last_seq)
{
    quil_block_ref_t ref;
    quil_rcache_status_t status;
    uint32_t count = 0U;
    *out_count = 0U;
    *out_first_seq = 0U;
    *out_last_seq = 0U;
    quil_sb_block_ref_(block_index, &ref);
    status = quil_cache_record_count(cache, &ref, 1U, QUIL_OWNER_SB, &count);
    if (status != QUIL_CACHE_OK || count == 0U)
    {
        return status;
    }
    status = quil_cache_read_record(cache, &ref, 1U, QUIL_OWNER_SB, 0U, NULL, NULL, 0U, NULL, out_first_seq);
    if (status == QUIL_CACHE_OK)
    {
        status = quil_cache_read_record(cache, &ref, 1U, QUIL_OWNER_SB, count - 1U, NULL, NULL, 0U, NULL, out_last_seq);
    }
    if (status == QUIL_CACHE_OK)
    {
        *out_count = count;
    }
    return status;
}

)C";

// Formatting sorts the ring by last sequence before it changes a block, so BUSY during that scan
// leaves the device untouched. With two active blocks and last sequences {7, 9, 5, 6} the order is
// 2, 3, 0, 1: blocks 2, 3 and 0 are blanked, 0 is seeded, then 1 is blanked and seeded.
// quil_sb_block_invalidate_ ignores the results of erase and write and trusts only a reread of
// byte 0; a failed read counts as not blank. A record type missing from quil_sb_byte0_is_live_
// would make its block pass as blank. A successful rotation leaves the old blocks unerased,
// outranked by their lower sequence.
constexpr std::string_view kFormat = R"C(quil_rcache_status_t quil_sb_blocks_format(quil_rcache_t *cache,
                                           const void *state,
                                           uint16_t state_len,
                                           uint64_t commit_seq,
                                           quil_sb_blocks_state_t *out_state)
{
    uint64_t last_seq[QUIL_SB_TOTAL];
    uint8_t order[QUIL_SB_TOTAL];
    quil_rcache_status_t status;
    uint8_t newest;
    uint32_t i;
    if (cache == NULL || state == NULL || out_state == NULL)
    {
        return QUIL_CACHE_ERR_PARAM;
    }
    /* Blank every ring block but the newest, the oldest superblock first,
       then seed the new pair, the newest going last, blanked just before it
       is seeded if it is one of the pair: a power cut part way leaves the
       newest superblock of the previous database, whose trees nothing has
       overwritten yet, or the new one, and never a ring without a
       superblock over the previous database's blocks, which would read as
       damage rather than as a device to format. */
    for (i = 0U; i < QUIL_SB_TOTAL; ++i)
    {
        uint32_t count;
        uint64_t first_seq;
        uint32_t j = i;
        status = quil_sb_block_last_seq_(cache, (uint8_t)i, &count, &first_seq, &last_seq[i]);
        if (status == QUIL_CACHE_ERR_BUSY)
        {
            return status;
        }
        while (j > 0U && last_seq[order[j - 1U]] > last_seq[i])
        {
            order[j] = order[j - 1U];
            --j;
        }
        order[j] = (uint8_t)i;
    }
    newest = order[QUIL_SB_TOTAL - 1U];
    for (i = 0U; i + 1U < QUIL_SB_TOTAL; ++i)
    {
        status = quil_sb_block_invalidate_(cache, order[i]);
        if (status != QUIL_CACHE_OK)
        {
            return status;
        }
    }
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        status = i == newest ? QUIL_CACHE_OK : quil_sb_block_seed_(cache, (uint8_t)i, state, state_len, commit_seq);
        if (status != QUIL_CACHE_OK)
        {
            return status;
        }
    }
    status = quil_sb_block_invalidate_(cache, newest);
    if (status == QUIL_CACHE_OK && newest < QUIL_SB_ACTIVE)
    {
        status = quil_sb_block_seed_(cache, newest, state, state_len, commit_seq);
    }
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        out_state->active_set[i] = (uint8_t)i;
    }
    out_state->alloc_cursor = (uint8_t)QUIL_SB_ACTIVE;
    out_state->commit_seq = commit_seq;
    return QUIL_CACHE_OK;
}

static bool quil_sb_byte0_is_live_(uint8_t b)
{
    switch (b)
    {
        case QUIL_REC_SB_INIT:
        case QUIL_REC_SB_DELTA:
        case QUIL_REC_BITMAP_CHUNK:
        case QUIL_REC_LEAF_INSERT:
        case QUIL_REC_LEAF_INSERT_OVF:
        case QUIL_REC_LEAF_DELETE:
        case QUIL_REC_INTERNAL_PIVOT:
        case QUIL_REC_OVF_CHUNK:
        case QUIL_REC_COMMIT_MARKER:
        case QUIL_REC_BB_CONT:
        case QUIL_REC_BB_ENTRIES:
            return true;
        default:
            return false;
    }
}

static bool quil_sb_block_reads_blank_(quil_rcache_t *cache, uint64_t physical)
{
    uint8_t byte0 = 0U;
    return cache->read_fn(physical, 0U, &byte0, 1U, cache->io_ctx) == 0 && !quil_sb_byte0_is_live_(byte0);
}

/* Makes a ring block read as empty, or reports that it could not: a block
   that keeps a stale superblock could win a later mount. */
static quil_rcache_status_t quil_sb_block_invalidate_(quil_rcache_t *cache, uint8_t block_index)
{
    uint64_t physical = quil_logical_to_physical_block((uint64_t)block_index);
    uint32_t len = (QUIL_PROGRAM_PAGE_SIZE > 0U) ? (uint32_t)QUIL_PROGRAM_PAGE_SIZE : 16U;
    (void)quil_cache_invalidate(cache, (uint64_t)block_index);
    if (quil_sb_block_reads_blank_(cache, physical))
    {
        return QUIL_CACHE_OK;
    }
    (void)cache->erase_fn(physical, cache->io_ctx);
    if (quil_sb_block_reads_blank_(cache, physical))
    {
        return QUIL_CACHE_OK;
    }
    /* The erase did not take. Programming can only clear bits, so zeros (no
       record type) are what turns the first record into no record. The
       scratch buffer is the cache's, hence its lock. */
    if (!QUIL_RCACHE_LOCK_ACQUIRE(cache))
    {
        return QUIL_CACHE_ERR_BUSY;
    }
    memset(cache->scratch_a, 0x00, len);
    (void)cache->write_fn(physical, 0U, cache->scratch_a, len, cache->io_ctx);
    QUIL_RCACHE_LOCK_RELEASE(cache);
    if (quil_sb_block_reads_blank_(cache, physical))
    {
        return QUIL_CACHE_OK;
    }
    return QUIL_CACHE_ERR_IO;
}

static quil_rcache_status_t quil_sb_block_seed_(quil_rcache_t *cache, uint8_t block_index, const void *state, uint16_t state_len, uint64_t commit_seq)
{
    quil_block_ref_t ref;
    uint32_t index = 0U;
    quil_rcache_status_t status;
    quil_sb_block_ref_(block_index, &ref);
    status = quil_cache_init_block(cache, &ref, 1U, QUIL_OWNER_SB);
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
    return quil_cache_append_record(cache, &ref, 1U, QUIL_OWNER_SB, (uint8_t)QUIL_REC_SB_INIT, state, state_len, commit_seq, &index);
}

static quil_rcache_status_t quil_sb_block_append_(quil_rcache_t *cache, uint8_t block_index, uint8_t record_type, const void *payload, uint16_t payload_len, uint64_t commit_seq)
{
    quil_block_ref_t ref;
    uint32_t index = 0U;
    quil_sb_block_ref_(block_index, &ref);
    return quil_cache_append_record(cache, &ref, 1U, QUIL_OWNER_SB, record_type, payload, payload_len, commit_seq, &index);
}

/* A free ring block in place of fresh[slot], whose seeding failed: the next
   one from the cursor that is neither active, dead nor picked already. */
static bool quil_sb_pick_again_(quil_rcache_t *cache, quil_sb_blocks_state_t *state, uint8_t *fresh, uint32_t slot)
{
    uint32_t examined;
    uint32_t j;
    for (examined = 0U; examined < QUIL_SB_TOTAL; ++examined)
    {
        uint8_t candidate = (uint8_t)(state->alloc_cursor % QUIL_SB_TOTAL);
        bool picked = false;
        state->alloc_cursor = (uint8_t)((candidate + 1U) % QUIL_SB_TOTAL);
        for (j = 0U; j < QUIL_SB_ACTIVE; ++j)
        {
            picked = picked || fresh[j] == candidate;
        }
        if (!picked && !quil_sb_is_active_(state, candidate) && !quil_sb_block_is_dead_(cache, candidate))
        {
            fresh[slot] = candidate;
            return true;
        }
    }
    return false;
}

static quil_rcache_status_t quil_sb_rotate_internal_(quil_rcache_t *cache, quil_sb_blocks_state_t *state, const void *state_payload, uint16_t state_len, uint64_t commit_seq)
{
    uint8_t fresh[QUIL_SB_ACTIVE];
    quil_rcache_status_t status;
    uint32_t tries = 0U;
    uint32_t i;
    uint32_t j;
    status = quil_sb_allocate_next_(cache, state, fresh);
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        status = quil_sb_block_seed_(cache, fresh[i], state_payload, state_len, commit_seq);
        /* A block whose erase or program fails is dead from then on: its
           place goes to the next free block of the ring, twice per rotation
           at most, and the blocks seeded already stay as they are. A part
           that fails every write must not use up the ring within one call. */
        while (status == QUIL_CACHE_ERR_IO && quil_sb_block_is_dead_(cache, fresh[i]) && tries < 2U && quil_sb_pick_again_(cache, state, fresh, i))
        {
            ++tries;
            status = quil_sb_block_seed_(cache, fresh[i], state_payload, state_len, commit_seq);
        }
        if (status != QUIL_CACHE_OK)
        {
            /* The image of a rotation that did not complete must not win the
               next mount: the caller goes on with the previous state. A dead
               block is left alone: what its failed write left is this image
               or an older one, and the caller's next image goes out under a
               higher sequence. */
            for (j = 0U; j <= i; ++j)
            {
                if (!quil_sb_block_is_dead_(cache, fresh[j]))
                {
                    (void)quil_sb_block_invalidate_(cache, fresh[j]);
                }
            }
            return status;
        }
    }
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        state->active_set[i] = fresh[i];
    }
    state->commit_seq = commit_seq;
    return QUIL_CACHE_OK;
}

)C";

// Candidates rank by last sequence, then first sequence, then record count: of two blocks ending
// at 12, one starting at 12 beats one starting at 9. out_ties has one bit per block, so the ring
// may hold at most 32. For a commit on set {2, 3} where block 2 takes the record and 3 fails, took
// is {true, false} and a rotation follows. If that fails too, block 2 is invalidated and its slot
// emptied, and the next append goes straight to a rotation. BUSY before the first write asks for
// no rotation, so the caller can retry with the state unchanged.
constexpr std::string_view kPublic = R"C(quil_rcache_status_t quil_sb_blocks_find_best(quil_rcache_t *cache,
                                              uint8_t *out_best_block,
                                              uint32_t *out_record_count,
                                              uint64_t *out_commit_seq,
                                              uint8_t *out_oldest_block,
                                              uint32_t *out_ties)
{
    uint64_t firsts[QUIL_SB_TOTAL];
    uint64_t lasts[QUIL_SB_TOTAL];
    uint8_t best = QUIL_SB_SLOT_NONE;
    uint8_t oldest = QUIL_SB_SLOT_NONE;
    uint32_t best_count = 0U;
    uint64_t best_seq = 0U;
    uint64_t best_first = 0U;
    uint64_t oldest_seq = 0U;
    bool read_failed = false;
    uint32_t i;
    if (cache == NULL || out_best_block == NULL || out_record_count == NULL || out_commit_seq == NULL)
    {
        return QUIL_CACHE_ERR_PARAM;
    }
    for (i = 0U; i < QUIL_SB_TOTAL; ++i)
    {
        uint32_t count;
        uint64_t first_seq;
        uint64_t last_seq;
        quil_rcache_status_t status = quil_sb_block_last_seq_(cache, (uint8_t)i, &count, &first_seq, &last_seq);
        firsts[i] = 0U;
        lasts[i] = 0U;
        if (status == QUIL_CACHE_ERR_BUSY)
        {
            return status;
        }
        if (status == QUIL_CACHE_ERR_IO)
        {
            read_failed = true;
        }
        if (status != QUIL_CACHE_OK || count == 0U)
        {
            continue;
        }
        firsts[i] = first_seq;
        lasts[i] = last_seq;
        /* Equal sequences: the block that starts later (a fresher full
           image), then the one with more records. Of a pair that is equal
           in all three, the one earlier in the ring: a pair written across
           the ring's end counts from its last block, as every other pair
           from its first, so that the rotation after a restart, which
           starts behind the newest block, takes the other block first. */
        if (best == QUIL_SB_SLOT_NONE || last_seq > best_seq || (last_seq == best_seq && (first_seq > best_first || (first_seq == best_first && (count > best_count || (count == best_count && best == 0U && i + 1U == QUIL_SB_TOTAL))))))
        {
            best = (uint8_t)i;
            best_seq = last_seq;
            best_first = first_seq;
            best_count = count;
        }
        if (oldest == QUIL_SB_SLOT_NONE || last_seq < oldest_seq)
        {
            oldest = (uint8_t)i;
            oldest_seq = last_seq;
        }
    }
    if (best == QUIL_SB_SLOT_NONE)
    {
        /* A device that could not be read is not an empty device. */
        return read_failed ? QUIL_CACHE_ERR_IO : QUIL_CACHE_ERR_CORRUPT;
    }
    *out_best_block = best;
    *out_record_count = best_count;
    *out_commit_seq = best_seq;
    if (out_oldest_block != NULL)
    {
        *out_oldest_block = oldest;
    }
    /* The other blocks holding full images of the best's sequence alone,
       where the best holds one too: their records tell nothing more about
       which was written last, and the caller looks at what they hold. */
    if (out_ties != NULL)
    {
        *out_ties = 0U;
        for (i = 0U; i < QUIL_SB_TOTAL && best_first == best_seq; ++i)
        {
            if (i != best && firsts[i] == best_seq && lasts[i] == best_seq)
            {
                *out_ties |= (uint32_t)1U << i;
            }
        }
    }
    return QUIL_CACHE_OK;
}

/* The record of a commit, appended to every block of the active set. Where
   a full image must go to fresh blocks instead, *out_rotate is set and took
   says which blocks hold the record, for quil_sb_blocks_rotate_after: the
   set is not whole or holds a dead block (nothing is written), or the record
   reached only part of the set. The caller packs the image only then. */
quil_rcache_status_t quil_sb_blocks_append(quil_rcache_t *cache,
                                           uint8_t record_type,
                                           const void *record_payload,
                                           uint16_t record_len,
                                           uint64_t commit_seq,
                                           bool *took,
                                           bool *out_rotate,
                                           quil_sb_blocks_state_t *state)
{
    quil_rcache_status_t status = QUIL_CACHE_OK;
    uint32_t written = 0U;
    uint32_t i;
    *out_rotate = true;
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        took[i] = false;
    }
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        if (state->active_set[i] == QUIL_SB_SLOT_NONE || quil_sb_block_is_dead_(cache, state->active_set[i]))
        {
            return QUIL_CACHE_OK;
        }
    }
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        status = quil_sb_block_append_(cache, state->active_set[i], record_type, record_payload, record_len, commit_seq);
        if (status != QUIL_CACHE_OK)
        {
            break;
        }
        took[i] = true;
        ++written;
    }
    if (status == QUIL_CACHE_OK)
    {
        state->commit_seq = commit_seq;
        *out_rotate = false;
        return QUIL_CACHE_OK;
    }
    if (status == QUIL_CACHE_ERR_BUSY && written == 0U)
    {
        *out_rotate = false;
    }
    return status;
}

/* A fresh full image in place of the record quil_sb_blocks_append could not
   write everywhere. */
quil_rcache_status_t quil_sb_blocks_rotate_after(quil_rcache_t *cache,
                                                 const bool *took,
                                                 const void *full_state_payload,
                                                 uint16_t full_state_len,
                                                 uint64_t commit_seq,
                                                 quil_sb_blocks_state_t *state)
{
    quil_rcache_status_t rotated = quil_sb_rotate_internal_(cache, state, full_state_payload, full_state_len, commit_seq);
    uint32_t i;
    if (rotated == QUIL_CACHE_OK)
    {
        return QUIL_CACHE_OK;
    }
    /* Neither took: the blocks that hold the failed commit's record leave
       the ring, so the commit cannot reappear after a reboot. */
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        if (took[i])
        {
            (void)quil_sb_block_invalidate_(cache, state->active_set[i]);
            state->active_set[i] = QUIL_SB_SLOT_NONE;
        }
    }
    return rotated;
}

quil_rcache_status_t quil_sb_blocks_commit(quil_rcache_t *cache,
                                           uint8_t record_type,
                                           const void *record_payload,
                                           uint16_t record_len,
                                           const void *full_state_payload,
                                           uint16_t full_state_len,
                                           uint64_t commit_seq,
                                           quil_sb_blocks_state_t *state)
{
    bool took[QUIL_SB_ACTIVE];
    bool rotate = false;
    quil_rcache_status_t status;
    if (cache == NULL || state == NULL || full_state_payload == NULL || (record_payload == NULL && record_len > 0U))
    {
        return QUIL_CACHE_ERR_PARAM;
    }
    status = quil_sb_blocks_append(cache, record_type, record_payload, record_len, commit_seq, took, &rotate, state);
    return rotate ? quil_sb_blocks_rotate_after(cache, took, full_state_payload, full_state_len, commit_seq, state) : status;
}

quil_rcache_status_t quil_sb_blocks_rotate_active(quil_rcache_t *cache,
                                                  const void *state_payload,
                                                  uint16_t state_len,
                                                  uint64_t commit_seq,
                                                  quil_sb_blocks_state_t *state)
{
    if (cache == NULL || state_payload == NULL || state == NULL)
    {
        return QUIL_CACHE_ERR_PARAM;
    }
    return quil_sb_rotate_internal_(cache, state, state_payload, state_len, commit_seq);
}

)C";

}  // namespace

const std::string& SuperblockEmitter::BuildHeader() {
  // A function-local static is initialized once even if several threads arrive together, and the
  // returned reference stays valid until the process shuts down.
  static const std::string text = MakeSuperblockHeader();
  return text;
}

const std::string& SuperblockEmitter::BuildSource() {
  // The order of the parts is fixed by C's need for a declaration before use. kForward brings the
  // include, the static declarations and helpers such as quil_sb_block_ref_ and
  // quil_sb_block_last_seq_, which have no separate declaration. kFormat defines
  // quil_sb_rotate_internal_, again without one, and kPublic calls it. Moving a part, or a helper
  // between parts, means adding a static declaration at the top of kForward.
  static const std::string text = CTextLines::Format(std::string(kForward) +
                                                     std::string(kFormat) + std::string(kPublic));
  return text;
}

}  // namespace quillmark
