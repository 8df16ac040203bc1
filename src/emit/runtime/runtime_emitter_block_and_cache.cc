// The first helpers of quil_runtime.c: the corruption report, block-id
// conversions, the commit-sequence reservation, the block bitmaps and the
// bad-block chain with the cache's I/O outcome hook.

#include <string>
#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Keeps the C text of several runtime helpers in raw string constants, which the RuntimeEmitter
// methods at the end hand to CTextLines::Write. Configuration picks one of two narrowing helpers
// and sets the write unit of the bad-block chain; the rest goes out as it stands. In the generated
// program, a failed block operation reported by the writer sets a bit in the bad-block bitmap and
// adds a record to the chain; a failure seen elsewhere waits in the cache until the writer drains
// it. The shim text calls static functions that the corruption, bitmap and chain texts define, and
// C wants those declared before the call.
constexpr std::string_view kCorruptionReport = R"C(/* Whether this thread is inside the application's corruption callback of db.
   Kept per thread where the runtime has thread-local storage (quil_config.h),
   so that a reader's callback does not make the writer's calls fail;
   elsewhere it is the handle's flag, shared by all threads. */
#ifdef QUIL_THREAD_LOCAL_
static QUIL_THREAD_LOCAL_ const quil_db_t *quil_corruption_fn_db_ = NULL;
#endif

static inline bool quil_in_corruption_fn_(const quil_db_t *db)
{
#ifdef QUIL_THREAD_LOCAL_
    return quil_corruption_fn_db_ == db;
#else
    return db->in_corruption_fn_;
#endif
}

static void quil_corruption_call_(quil_db_t *db, quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx)
{
#ifdef QUIL_THREAD_LOCAL_
    const quil_db_t *outer = quil_corruption_fn_db_;
    quil_corruption_fn_db_ = db;
    db->corruption_fn(event, table_id, block_id, replica_idx, db->io_ctx);
    quil_corruption_fn_db_ = outer;
#else
    db->in_corruption_fn_ = true;
    db->corruption_fn(event, table_id, block_id, replica_idx, db->io_ctx);
    db->in_corruption_fn_ = false;
#endif
}

void quil_corruption_report_(quil_db_t *db, quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx)
{
    if (db->corruption_fn != NULL)
    {
        quil_corruption_call_(db, event, table_id, block_id, replica_idx);
    }
}

)C";

// The variant without a check: a bare cast, so the caller has to keep the id within the range of
// quil_disk_block_id_t. An unsigned type keeps just the low bits of a larger value; were it 16
// bits wide, 65537 would come out as 1 and name another block. It has the same name and takes the
// same argument as the macro in the checked variant, so call sites read alike with either one.
// Both define that name, so only one of the two may go into a generated source.
constexpr std::string_view kNarrowPlain = R"C(static quil_disk_block_id_t quil_disk_block_id_narrow_(uint64_t block_id)
{
    return (quil_disk_block_id_t)block_id;
}

)C";

// The variant that stops the program on an id too large for the disk type. The comparison is made
// on the 64-bit value before the cast, because the cast would drop the very bits that show the
// overflow; an id equal to the maximum passes. The macro is there so that __FILE__ and __LINE__
// expand at the call site, and it uses its argument once, so an argument with side effects runs
// once. Since this is a raw string, the \n in the message reaches the C source as a backslash and
// an n, as the C compiler needs it.
constexpr std::string_view kNarrowChecked = R"C(static quil_disk_block_id_t quil_disk_block_id_narrow_impl_(uint64_t block_id, const char *file, int line)
{
    if (block_id > (uint64_t)QUIL_DISK_BLOCK_ID_MAX)
    {
        fprintf(stderr, "QUIL_ASSERT: narrow block_id=%llu > MAX=%llu at %s:%d\n", (unsigned long long)block_id, (unsigned long long)QUIL_DISK_BLOCK_ID_MAX, file, line);
        fflush(stderr);
        abort();
    }
    return (quil_disk_block_id_t)block_id;
}
#define quil_disk_block_id_narrow_(block_id) quil_disk_block_id_narrow_impl_((block_id), __FILE__, __LINE__)

)C";

// The load helper copies with memcpy because src may be unaligned, and reads the id in the
// machine's own byte order. The reservation hands out high water plus one, and writes the
// superblock only when that passes seq_floor. Suppose high water and floor are both 100: 101
// passes the floor, so high water becomes 101 and the superblock is written. If that leaves the
// floor at 164, the next 63 calls, for 102 to 164, need no write. A failed write puts both values
// back and leaves out_seq untouched, so a later call tries 101 again.
constexpr std::string_view kIdsAndReservation = R"C(static uint64_t quil_disk_block_id_widen_(quil_disk_block_id_t block_id)
{
    return (uint64_t)block_id;
}

static uint64_t quil_load_disk_block_id_(const void *src)
{
    quil_disk_block_id_t id;
    memcpy(&id, src, sizeof(quil_disk_block_id_t));
    return quil_disk_block_id_widen_(id);
}

static quil_status_t quil_reserve_commit_seq_(quil_db_t *db, uint64_t *out_seq)
{
    uint64_t prev = db->seq_high_water;
    uint64_t prev_floor = db->superblock.seq_floor;
    uint64_t next = prev + 1U;
    QUIL_ASSERT(db->active_writer_ || db->init_magic != QUIL_INIT_MAGIC);
    if (next > db->superblock.seq_floor)
    {
        quil_status_t st;
        db->seq_high_water = next;
        st = quil_superblock_write(db);
        if (st != QUIL_OK)
        {
            /* The write raised the floor in RAM only: sequences above the
               persisted floor must not be handed out without a write. */
            db->seq_high_water = prev;
            db->superblock.seq_floor = prev_floor;
            return st;
        }
    }
    else
    {
        db->seq_high_water = next;
    }
    QUIL_ASSERT(db->seq_high_water > prev);
    QUIL_ASSERT(db->seq_high_water > db->superblock.commit_seq);
    QUIL_ASSERT(db->seq_high_water <= db->superblock.seq_floor);
    db->superblock.commit_seq = db->seq_high_water;
    *out_seq = db->seq_high_water;
    return QUIL_OK;
}

)C";

// A block's bit lies in word id >> 5 at position id & 31, so block 70 is bit 6 of word 2. Ids at
// or past QUIL_BLOCK_COUNT are ignored by the setters and clearers and test as false, which
// matters because the chain walk passes ids taken straight from flash records. Changes to
// in_use_bitmap have to go through its own set and clear helpers, as they also mark the bitmap
// chunk dirty; the retire helpers take a bare word array and mark nothing. The in-use bitmap is
// indexed by logical id, the bad-block bitmap by physical id.
constexpr std::string_view kBitmaps = R"C(static void quil_bitmap_chunk_dirty_set_(quil_db_t *db, uint64_t logical_block_id)
{
    uint64_t chunk;
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    chunk = logical_block_id / QUIL_BITMAP_CHUNK_BITS;
    if (chunk >= QUIL_BITMAP_CHUNK_COUNT)
    {
        return;
    }
    db->bitmap_chunk_dirty[chunk >> 5] |= (uint32_t)1U << (uint32_t)(chunk & 31U);
}

static void quil_in_use_bitmap_set_(quil_db_t *db, uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    db->in_use_bitmap[logical_block_id >> 5] |= (uint32_t)1U << (uint32_t)(logical_block_id & 31U);
    quil_bitmap_chunk_dirty_set_(db, logical_block_id);
}

static void quil_in_use_bitmap_clear_(quil_db_t *db, uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    db->in_use_bitmap[logical_block_id >> 5] &= ~((uint32_t)1U << (uint32_t)(logical_block_id & 31U));
    quil_bitmap_chunk_dirty_set_(db, logical_block_id);
}

static bool quil_in_use_bitmap_test_(const quil_db_t *db, uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return false;
    }
    return ((db->in_use_bitmap[logical_block_id >> 5] >> (uint32_t)(logical_block_id & 31U)) & 1U) != 0U;
}

static void quil_retire_bitmap_set_(uint32_t *bm, uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    bm[logical_block_id >> 5] |= (uint32_t)1U << (uint32_t)(logical_block_id & 31U);
}

static void quil_retire_bitmap_clear_(uint32_t *bm, uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    bm[logical_block_id >> 5] &= ~((uint32_t)1U << (uint32_t)(logical_block_id & 31U));
}

static bool quil_retire_bitmap_test_(const uint32_t *bm, uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return false;
    }
    return ((bm[logical_block_id >> 5] >> (uint32_t)(logical_block_id & 31U)) & 1U) != 0U;
}

/* Sets a bit of a bitmap whose words in use are noted, a bit per word, and
   notes its word, and the note's word in top: no word that its notes leave
   out holds a bit, and no note word that top leaves out holds a note, so
   that a visit of the noted words costs the words noted. */
static void quil_bitmap_set_noted_(uint32_t *bm, uint32_t *notes, uint32_t *top, uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    bm[logical_block_id >> 5] |= (uint32_t)1U << (uint32_t)(logical_block_id & 31U);
    notes[logical_block_id >> 10] |= (uint32_t)1U << (uint32_t)((logical_block_id >> 5) & 31U);
    top[logical_block_id >> 15] |= (uint32_t)1U << (uint32_t)((logical_block_id >> 10) & 31U);
}

/* Clears the words of such a bitmap that note word s names: all 32 of them,
   as those it leaves out hold no bit, fewer in a last short group. */
static void quil_bitmap_clear_noted_group_(uint32_t *bm, uint32_t s)
{
    const uint32_t words = (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U);
    if ((words & 31U) == 0U || s + 1U < (words + 31U) / 32U)
    {
        memset(&bm[s * 32U], 0, 32U * sizeof(uint32_t));
    }
    else
    {
        memset(&bm[s * 32U], 0, (words & 31U) * sizeof(uint32_t));
    }
}

/* Sets a bit of alloc_bitmap_txn or retire_bitmap_txn and notes its word, so
   that the commit's publish visits only the words the transaction changed. */
static void quil_txn_bitmap_set_(quil_db_t *db, uint32_t *bm, uint64_t logical_block_id)
{
    quil_bitmap_set_noted_(bm, db->txn_bitmap_words_, db->txn_notes_top_, logical_block_id);
}

/* The ancestors of the blocks a transaction wrote, for its marker walk. */
static void quil_touched_ancestor_set_(quil_db_t *db, uint64_t logical_block_id)
{
    quil_bitmap_set_noted_(db->touched_ancestor_bitmap_txn, db->touched_ancestor_words_, db->touched_notes_top_, logical_block_id);
}

static bool quil_bad_block_test_(const quil_db_t *db, uint64_t physical_id)
{
    return quil_bad_block_bitmap_test(db->bad_block_bitmap, physical_id);
}

)C";

// The limit of 8191 ids comes from the 16-bit record length: 8191 ids take 65528 bytes, while 8192
// would take 65536 and no longer fit. For example, with a 64-byte quantum and 16 bytes of overhead
// a page holds (64 - 16) / 8 = 6 ids; a 4096-byte block then has 64 pages, of which one is the
// link page, leaving 63 * 6 = 378 ids. A quantum no larger than the overhead yields 1 here, and
// the size check before sealing then refuses the page. A block of one page yields a dense capacity
// of 0, which turns compaction off.
constexpr std::string_view kChainMacros = R"C(quil_status_t quil_alloc_block(quil_db_t *db, uint64_t *out_block_id);
void quil_free_block(quil_db_t *db, uint64_t block_id);

#define QUIL_BB_RECORD_OVERHEAD ((uint32_t)QUIL_RECORD_HEADER_BYTES + (uint32_t)QUIL_RECORD_CRC_BYTES)
/* One record's payload holds at most 8191 ids (its length is 16 bits). */
#define QUIL_BB_ENTRIES_FIT_ ((QUIL_BB_QUANTUM > QUIL_BB_RECORD_OVERHEAD) ? ((QUIL_BB_QUANTUM - QUIL_BB_RECORD_OVERHEAD) / 8U) : 1U)
#define QUIL_BB_ENTRIES_PER_PAGE ((QUIL_BB_ENTRIES_FIT_ > 8191U) ? 8191U : QUIL_BB_ENTRIES_FIT_)
#define QUIL_BB_PAGES_PER_BLOCK ((uint32_t)QUIL_BLOCK_SIZE / QUIL_BB_QUANTUM)
#define QUIL_BB_ENTRY_PAGES_PER_BLOCK ((QUIL_BB_PAGES_PER_BLOCK > 1U) ? (QUIL_BB_PAGES_PER_BLOCK - 1U) : 0U)
#define QUIL_BB_ENTRIES_PER_BLOCK_DENSE (QUIL_BB_ENTRY_PAGES_PER_BLOCK * QUIL_BB_ENTRIES_PER_PAGE)
/* Ids one appended page holds at most: the retired block and the chain
   blocks found bad while it is written. Six fit the smallest page. */
#define QUIL_BB_PAGE_IDS_ 4U

)C";

// Page 0 of a chain block holds a link to the next older block, and each later page holds one
// record of ids, eight little-endian bytes apiece. Links are logical ids, the listed bad blocks
// physical ones. The head is the newest block and the only one appended to. With a 64-byte quantum
// a new head starts with its next offset at 64; the first entries page goes there as record index
// 1, and the offset moves to 128. Writer and walk both derive the index from offset / quantum, and
// both pass the physical block, so the two have to stay in step.
constexpr std::string_view kChain = R"C(static bool quil_bb_build_page_(uint64_t database_id, uint8_t *page, uint64_t physical, uint32_t record_index, uint8_t type, uint64_t payload_u64)
{
    uint8_t payload[8];
    uint32_t i;
    for (i = 0U; i < 8U; ++i)
    {
        payload[i] = (uint8_t)(payload_u64 >> (8U * i));
    }
    memset(page, 0xFF, QUIL_BB_QUANTUM);
    return quil_record_append(database_id, QUIL_OWNER_BB, page, QUIL_BB_QUANTUM, physical, 0U, record_index, 0U, type, 8U, 0U, payload, NULL);
}

/* Seals an entries page whose ids already stand little-endian where the
   record's payload goes. */
static bool quil_bb_seal_entries_page_(uint64_t database_id, uint8_t *page, uint64_t physical, uint32_t record_index, uint32_t entry_count)
{
    uint32_t length = 8U * entry_count;
    if (entry_count == 0U || entry_count > QUIL_BB_ENTRIES_PER_PAGE || QUIL_BB_RECORD_OVERHEAD + length > QUIL_BB_QUANTUM)
    {
        return false;
    }
    memset(page + QUIL_RECORD_HEADER_BYTES + length, 0xFF, QUIL_BB_QUANTUM - QUIL_RECORD_HEADER_BYTES - length);
    return quil_record_append(database_id, QUIL_OWNER_BB, page, QUIL_BB_QUANTUM, physical, 0U, record_index, 0U, (uint8_t)QUIL_REC_BB_ENTRIES, (uint16_t)length, 0U, page + QUIL_RECORD_HEADER_BYTES, NULL);
}

static void quil_bb_put_entry_(uint8_t *page, uint32_t slot, uint64_t id)
{
    uint32_t b;
    for (b = 0U; b < 8U; ++b)
    {
        page[QUIL_RECORD_HEADER_BYTES + 8U * slot + b] = (uint8_t)(id >> (8U * b));
    }
}

static bool quil_bb_build_entries_page_(uint64_t database_id, uint8_t *page, uint64_t physical, uint32_t record_index, const uint64_t *entries, uint32_t entry_count)
{
    uint32_t i;
    if (entry_count == 0U || entry_count > QUIL_BB_ENTRIES_PER_PAGE || QUIL_BB_RECORD_OVERHEAD + 8U * entry_count > QUIL_BB_QUANTUM)
    {
        return false;
    }
    for (i = 0U; i < entry_count; ++i)
    {
        quil_bb_put_entry_(page, i, entries[i]);
    }
    return quil_bb_seal_entries_page_(database_id, page, physical, record_index, entry_count);
}

/* Set bits of one word, branch-free: pairs, nibbles, bytes, then a multiply
   that sums the four bytes into the top one. */
static uint32_t quil_popcount32_(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555U);
    v = (v & 0x33333333U) + ((v >> 2) & 0x33333333U);
    v = (v + (v >> 4)) & 0x0F0F0F0FU;
    return (v * 0x01010101U) >> 24;
}

static uint32_t quil_bb_count_set_bits_(const uint32_t *bm, uint32_t word_count)
{
    uint32_t total = 0U;
    uint32_t i;
    for (i = 0U; i < word_count; ++i)
    {
        total += quil_popcount32_(bm[i]);
    }
    return total;
}

static uint64_t quil_bb_get_u64_(const uint8_t *p)
{
    uint64_t v = 0U;
    uint32_t b;
    for (b = 0U; b < 8U; ++b)
    {
        v |= (uint64_t)p[b] << (8U * b);
    }
    return v;
}

/* Chain blocks are data blocks: a link outside the data area ends a chain. */
static bool quil_bb_in_data_area_(uint64_t logical)
{
    return logical >= (uint64_t)QUIL_METADATA_BLOCKS && logical < (uint64_t)QUIL_BLOCK_COUNT;
}

/* A direct read that fails, or whose records do not check, is made again
   before anything is concluded from it: a read may fail or turn a bit on
   the way (noise, a marginal cell), and only what repeats is the flash's. */
#define QUIL_READ_AGAIN_ 3U

/* The link page of a chain block: false when it cannot be read or holds no
   valid link. */
static bool quil_bb_read_link_(quil_db_t *db, uint64_t logical, uint64_t *out_next)
{
    uint8_t *page = db->bb_page_buf_[1];
    uint64_t physical = quil_logical_to_physical_block(logical);
    quil_record_header_t header;
    const uint8_t *payload = NULL;
    uint32_t again;
    for (again = 0U; again <= QUIL_READ_AGAIN_; ++again)
    {
        if (quil_io_read_logical_(db->read_fn, physical, 0U, page, QUIL_BB_QUANTUM, db->io_ctx) != QUIL_OK)
        {
            continue;
        }
        if (quil_record_step(db->superblock.database_id, QUIL_OWNER_BB, page, QUIL_BB_QUANTUM, physical, 0U, 0U, 0U, &header, &payload) != 0U && header.type == (uint8_t)QUIL_REC_BB_CONT && header.length == 8U)
        {
            *out_next = quil_bb_get_u64_(payload);
            return true;
        }
    }
    return false;
}

/* Whether every page of a chain block holds a record or nothing. */
static bool quil_bb_pages_check_(const quil_db_t *db, const uint8_t *block, uint64_t physical)
{
    uint32_t page;
    for (page = 0U; page < QUIL_BB_PAGES_PER_BLOCK; ++page)
    {
        const uint32_t from = page * QUIL_BB_QUANTUM;
        uint32_t at;
        if (quil_record_step(db->superblock.database_id, QUIL_OWNER_BB, block, QUIL_BLOCK_SIZE, physical, 0U, page, from, NULL, NULL) != 0U)
        {
            continue;
        }
        for (at = from; at < from + QUIL_BB_QUANTUM; ++at)
        {
            if (block[at] != 0xFFU)
            {
                return false;
            }
        }
    }
    return true;
}

/* A chain block, read again while the read fails or a page of it does not
   check: a walk that stops at a block it could not read leaves the blocks
   behind it out of the bitmap, free to the allocator while the chain still
   links them. */
static quil_status_t quil_bb_read_block_(quil_db_t *db, uint64_t physical, uint8_t *block)
{
    uint32_t again;
    quil_status_t st = QUIL_OK;
    for (again = 0U; again <= QUIL_READ_AGAIN_; ++again)
    {
        st = quil_io_read_logical_(db->read_fn, physical, 0U, block, QUIL_BLOCK_SIZE, db->io_ctx);
        if (st == QUIL_OK && quil_bb_pages_check_(db, block, physical))
        {
            break;
        }
    }
    return st;
}

/* Follows a chain, counting its blocks and, when retire is set, handing each
   to the transaction's deferred reclamation. Links that loop are detected
   (Brent) and the walk is bounded by the block count in any case. A block
   whose link page does not read as a chain's is counted but not retired:
   a walk at mount that could not read the block before it left it out of
   the bitmap, and it may hold another tree's nodes since; a chain block
   that lost its link page stays in use until the bitmap is rebuilt. */
static uint32_t quil_bb_follow_chain_(quil_db_t *db, uint64_t head_logical, bool retire)
{
    uint64_t id = head_logical;
    uint64_t tortoise = 0U;
    uint32_t power = 1U;
    uint32_t steps = 0U;
    uint32_t visited = 0U;
    while (quil_bb_in_data_area_(id) && (uint64_t)visited < (uint64_t)QUIL_BLOCK_COUNT)
    {
        uint64_t next = 0U;
        bool linked;
        ++visited;
        linked = quil_bb_read_link_(db, id, &next);
        if (!linked)
        {
            break;
        }
        if (retire)
        {
            quil_txn_bitmap_set_(db, db->retire_bitmap_txn, id);
        }
        if (++steps == power)
        {
            tortoise = id;
            power <<= 1;
            steps = 0U;
        }
        if (next == tortoise)
        {
            break;
        }
        id = next;
    }
    return visited;
}

static uint32_t quil_bb_count_chain_blocks_(quil_db_t *db)
{
    return quil_bb_follow_chain_(db, db->bad_block_chain_head, false);
}

/* The old chain stays readable until the transaction that replaced it has
   committed, so its blocks go through the deferred reclamation of replaced
   blocks rather than being freed at once. */
static void quil_bb_free_chain_(quil_db_t *db, uint64_t head_logical)
{
    (void)quil_bb_follow_chain_(db, head_logical, true);
}

/* Offset just past the last page of a chain block that holds any programmed
   byte, at least one page (the link page): appends go after it, so no page
   is programmed twice. */
static uint32_t quil_bb_used_end_(const uint8_t *block, uint32_t size)
{
    uint32_t end = size;
    while (end > 0U && block[end - 1U] == 0xFFU)
    {
        --end;
    }
    end = ((end + QUIL_BB_QUANTUM - 1U) / QUIL_BB_QUANTUM) * QUIL_BB_QUANTUM;
    return end < QUIL_BB_QUANTUM ? QUIL_BB_QUANTUM : end;
}

/* A block retired whose entry no durable chain holds yet (it went to a
   chain block the ring does not name, or nowhere): should the transaction
   roll back, the chain the restored superblock names lacks it, and it is
   saved again (quil_bad_block_resave_). */
static void quil_bb_note_unsaved_(quil_db_t *db, uint64_t physical)
{
    if (db->bb_unsaved_count_ < QUIL_BAD_BLOCK_PENDING_CAP)
    {
        db->bb_unsaved_[db->bb_unsaved_count_] = physical;
        ++db->bb_unsaved_count_;
        return;
    }
    db->bb_unsaved_overflow_ = true;
}

/* Marks a block bad that a chain write found so: kept from the allocator,
   and taken by the page being written when the caller gives it room, else
   listed among the blocks to save. */
static void quil_bb_mark_bad_(quil_db_t *db, uint64_t physical, uint64_t *ids, uint32_t *count)
{
    if (quil_retire_bitmap_test_(db->bad_block_bitmap, physical))
    {
        return;
    }
    quil_retire_bitmap_set_(db->bad_block_bitmap, physical);
    if (ids != NULL && *count < QUIL_BB_PAGE_IDS_)
    {
        ids[(*count)++] = physical;
        return;
    }
    quil_bb_note_unsaved_(db, physical);
}

/* The ids of a page that no durable chain block took. */
static void quil_bb_note_page_unsaved_(quil_db_t *db, const uint64_t *ids, uint32_t count)
{
    uint32_t i;
    for (i = 0U; i < count; ++i)
    {
        quil_bb_note_unsaved_(db, ids[i]);
    }
}

/* Starts a chain block linking to link. A block that fails its erase or its
   link page is kept from the allocator as bad, and one other block tried. */
static bool quil_bb_start_block_(quil_db_t *db, uint64_t link, uint64_t *out_block, uint64_t *ids, uint32_t *count)
{
    uint32_t attempt;
    for (attempt = 0U; attempt < 2U; ++attempt)
    {
        /* The chain keeps a full device from handing a bad block out
           again: it takes the reserve where nothing else is free. */
        const bool reserve = db->using_reserve;
        uint64_t block = 0U;
        uint64_t physical;
        quil_status_t st;
        db->using_reserve = true;
        st = quil_alloc_block(db, &block);
        db->using_reserve = reserve;
        if (st != QUIL_OK)
        {
            return false;
        }
        physical = quil_logical_to_physical_block(block);
        if (!quil_bb_build_page_(db->superblock.database_id, db->bb_page_buf_[1], physical, 0U, (uint8_t)QUIL_REC_BB_CONT, link))
        {
            return false;
        }
        if (quil_io_erase_logical_(db->erase_fn, physical, db->io_ctx) == QUIL_OK && quil_io_write_logical_(db->write_fn, physical, 0U, db->bb_page_buf_[1], QUIL_BB_QUANTUM, db->io_ctx) == QUIL_OK)
        {
            *out_block = block;
            return true;
        }
        quil_bb_mark_bad_(db, physical, ids, count);
    }
    return false;
}

static void quil_bb_set_head_(quil_db_t *db, uint64_t head, uint32_t next)
{
    db->bad_block_chain_head = head;
    db->superblock.bad_block_chain_head = head;
    db->bad_block_chain_head_next = next;
}

/* Writes the entries page held in page buffer 0 (count ids) to the open
   block of a compaction, starting a block when none is open or it is full. */
static bool quil_bb_compact_flush_(quil_db_t *db, uint64_t *open_block, uint32_t *pages_used, uint32_t count, uint64_t *ids, uint32_t *id_count)
{
    uint64_t physical;
    if (*open_block == 0U || *pages_used >= QUIL_BB_PAGES_PER_BLOCK)
    {
        uint64_t block = 0U;
        if (!quil_bb_start_block_(db, *open_block, &block, ids, id_count))
        {
            return false;
        }
        *open_block = block;
        *pages_used = 1U;
    }
    physical = quil_logical_to_physical_block(*open_block);
    if (!quil_bb_seal_entries_page_(db->superblock.database_id, db->bb_page_buf_[0], physical, *pages_used, count))
    {
        return false;
    }
    if (quil_io_write_logical_(db->write_fn, physical, *pages_used * QUIL_BB_QUANTUM, db->bb_page_buf_[0], QUIL_BB_QUANTUM, db->io_ctx) != QUIL_OK)
    {
        /* Kept from the allocator, as a failed link page's block is. */
        quil_bb_mark_bad_(db, physical, ids, id_count);
        return false;
    }
    ++*pages_used;
    return true;
}

static void quil_bad_block_chain_compact_(quil_db_t *db, uint64_t *ids, uint32_t *id_count)
{
    uint64_t old_head = db->bad_block_chain_head;
    uint64_t open_block = 0U;
    uint32_t pages_used = 0U;
    uint32_t batch = 0U;
    uint32_t w;
    if (QUIL_BB_ENTRIES_PER_PAGE == 0U || QUIL_BB_ENTRY_PAGES_PER_BLOCK == 0U)
    {
        return;
    }
    for (w = 0U; w < (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U); ++w)
    {
        uint32_t bits = db->bad_block_bitmap[w];
        uint32_t bit;
        for (bit = 0U; bits != 0U && bit < 32U; ++bit)
        {
            uint64_t id = (uint64_t)w * 32U + bit;
            if (((bits >> bit) & 1U) == 0U)
            {
                continue;
            }
            if (id >= QUIL_BLOCK_COUNT)
            {
                break;
            }
            quil_bb_put_entry_(db->bb_page_buf_[0], batch, id);
            ++batch;
            if (batch == QUIL_BB_ENTRIES_PER_PAGE)
            {
                if (!quil_bb_compact_flush_(db, &open_block, &pages_used, batch, ids, id_count))
                {
                    return;
                }
                batch = 0U;
            }
        }
    }
    if (batch > 0U && !quil_bb_compact_flush_(db, &open_block, &pages_used, batch, ids, id_count))
    {
        return;
    }
    if (open_block != 0U)
    {
        quil_bb_set_head_(db, open_block, pages_used * QUIL_BB_QUANTUM);
    }
    else
    {
        quil_bb_set_head_(db, 0U, 0U);
    }
    quil_bb_free_chain_(db, old_head);
}

/* Appends the retired id to the chain's head block, with the blocks the
   chain itself found bad on the way. A head whose page write fails is bad
   too: nothing more is written to it, the next page goes to a new head. */
static void quil_bad_block_chain_persist_(quil_db_t *db, uint64_t retired_physical)
{
    uint64_t ids[QUIL_BB_PAGE_IDS_];
    uint32_t count = 1U;
    uint32_t attempt;
    bool compacted = false;
    ids[0] = retired_physical;
    if (db->bad_block_chain_head != 0U && !quil_bb_in_data_area_(db->bad_block_chain_head))
    {
        /* A head that cannot be a chain block: start a new chain. */
        quil_bb_set_head_(db, 0U, 0U);
    }
    for (attempt = 0U; attempt < 3U; ++attempt)
    {
        uint64_t physical;
        /* A dense rewrite holds every id the bitmap held; a page goes to its
           head after it only for the chain blocks found bad on the way. One
           that failed leaves the old chain in force, and the page goes to a
           new head of it. */
        if (!compacted && db->bad_block_chain_head != 0U && db->bad_block_chain_head_next + QUIL_BB_QUANTUM > QUIL_BLOCK_SIZE && QUIL_BB_ENTRIES_PER_BLOCK_DENSE > 0U)
        {
            const uint64_t old_head = db->bad_block_chain_head;
            uint32_t live = quil_bb_count_set_bits_(db->bad_block_bitmap, (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U));
            uint32_t dense = (live + QUIL_BB_ENTRIES_PER_BLOCK_DENSE - 1U) / QUIL_BB_ENTRIES_PER_BLOCK_DENSE;
            compacted = true;
            if (dense < quil_bb_count_chain_blocks_(db))
            {
                quil_bad_block_chain_compact_(db, ids, &count);
                if (db->bad_block_chain_head != old_head && count == 1U)
                {
                    quil_bb_note_page_unsaved_(db, ids, count);
                    return;
                }
            }
        }
        if (db->bad_block_chain_head == 0U || db->bad_block_chain_head_next + QUIL_BB_QUANTUM > QUIL_BLOCK_SIZE)
        {
            uint64_t block = 0U;
            if (!quil_bb_start_block_(db, db->bad_block_chain_head, &block, ids, &count))
            {
                quil_bb_note_page_unsaved_(db, ids, count);
                return;
            }
            quil_bb_set_head_(db, block, QUIL_BB_QUANTUM);
        }
        physical = quil_logical_to_physical_block(db->bad_block_chain_head);
        if (!quil_bb_build_entries_page_(db->superblock.database_id, db->bb_page_buf_[0], physical, db->bad_block_chain_head_next / QUIL_BB_QUANTUM, ids, count))
        {
            break;
        }
        if (quil_io_write_logical_(db->write_fn, physical, db->bad_block_chain_head_next, db->bb_page_buf_[0], QUIL_BB_QUANTUM, db->io_ctx) == QUIL_OK)
        {
            db->bad_block_chain_head_next += QUIL_BB_QUANTUM;
            /* A page in the head block the ring names is durable now. */
            if (db->bad_block_chain_head != db->sb_baseline.bad_block_chain_head)
            {
                quil_bb_note_page_unsaved_(db, ids, count);
            }
            return;
        }
        db->bad_block_chain_head_next = QUIL_BLOCK_SIZE;
        quil_bb_mark_bad_(db, physical, ids, &count);
    }
    quil_bb_note_page_unsaved_(db, ids, count);
}

static void quil_bad_block_chain_walk_(quil_db_t *db)
{
    uint8_t *block = db->betree_work_buf_[0];
    uint64_t id;
    uint64_t tortoise = 0U;
    uint32_t power = 1U;
    uint32_t steps = 0U;
    uint32_t visited = 0U;
    db->bad_block_chain_head = db->superblock.bad_block_chain_head;
    db->bad_block_chain_head_next = 0U;
    if (!quil_bb_in_data_area_(db->bad_block_chain_head))
    {
        db->bad_block_chain_head = 0U;
        return;
    }
    id = db->bad_block_chain_head;
    while (quil_bb_in_data_area_(id) && (uint64_t)visited < (uint64_t)QUIL_BLOCK_COUNT)
    {
        uint64_t physical = quil_logical_to_physical_block(id);
        uint64_t link = 0U;
        uint32_t page;
        quil_in_use_bitmap_set_(db, id);
        if (quil_bb_read_block_(db, physical, block) != QUIL_OK)
        {
            if (visited == 0U)
            {
                /* Which pages of the head are used is unknown: append
                   nowhere in it. */
                db->bad_block_chain_head_next = QUIL_BLOCK_SIZE;
            }
            break;
        }
        /* Every page is checked on its own: a torn page does not hide the
           pages after it. */
        for (page = 0U; page < QUIL_BB_PAGES_PER_BLOCK; ++page)
        {
            quil_record_header_t header;
            const uint8_t *payload = NULL;
            uint32_t i;
            if (quil_record_step(db->superblock.database_id, QUIL_OWNER_BB, block, QUIL_BLOCK_SIZE, physical, 0U, page, page * QUIL_BB_QUANTUM, &header, &payload) == 0U)
            {
                continue;
            }
            if (header.type == (uint8_t)QUIL_REC_BB_CONT && header.length == 8U)
            {
                link = quil_bb_get_u64_(payload);
            }
            else if (header.type == (uint8_t)QUIL_REC_BB_ENTRIES && header.length > 0U && header.length % 8U == 0U)
            {
                for (i = 0U; i < (uint32_t)header.length / 8U; ++i)
                {
                    quil_retire_bitmap_set_(db->bad_block_bitmap, quil_bb_get_u64_(payload + 8U * i));
                }
            }
        }
        if (visited == 0U)
        {
            db->bad_block_chain_head_next = quil_bb_used_end_(block, QUIL_BLOCK_SIZE);
        }
        ++visited;
        if (++steps == power)
        {
            tortoise = id;
            power <<= 1;
            steps = 0U;
        }
        if (link == tortoise)
        {
            break;
        }
        id = link;
    }
    /* A head the chain itself lists as bad failed a page write. */
    if (quil_retire_bitmap_test_(db->bad_block_bitmap, quil_logical_to_physical_block(db->bad_block_chain_head)))
    {
        db->bad_block_chain_head_next = QUIL_BLOCK_SIZE;
    }
}

/* After a rollback the restored superblock names the chain in force; pages
   the rolled-back transaction appended stay on flash, so the next free page
   is found again there. A head whose page write failed takes no more: a
   failed program may leave its page blank, and the next page goes to a new
   head. */
static void quil_bad_block_chain_rollback_(quil_db_t *db)
{
    uint64_t head = db->superblock.bad_block_chain_head;
    uint64_t physical;
    uint32_t page;
    uint32_t end = QUIL_BB_QUANTUM;
    if (!quil_bb_in_data_area_(head))
    {
        db->bad_block_chain_head = 0U;
        db->bad_block_chain_head_next = 0U;
        return;
    }
    physical = quil_logical_to_physical_block(head);
    for (page = 1U; page < QUIL_BB_PAGES_PER_BLOCK; ++page)
    {
        uint32_t i;
        if (quil_io_read_logical_(db->read_fn, physical, page * QUIL_BB_QUANTUM, db->bb_page_buf_[1], QUIL_BB_QUANTUM, db->io_ctx) != QUIL_OK)
        {
            end = QUIL_BLOCK_SIZE;
            break;
        }
        for (i = 0U; i < QUIL_BB_QUANTUM; ++i)
        {
            if (db->bb_page_buf_[1][i] != 0xFFU)
            {
                end = (page + 1U) * QUIL_BB_QUANTUM;
                break;
            }
        }
    }
    db->bad_block_chain_head = head;
    db->bad_block_chain_head_next = quil_retire_bitmap_test_(db->bad_block_bitmap, physical) ? QUIL_BLOCK_SIZE : end;
}

/* Marks the block bad and appends it to the chain: durable at once in the
   head block the ring names, else with the transaction's commit (or saved
   again after its rollback). */
static void quil_bad_block_record_(quil_db_t *db, uint64_t physical_id)
{
    quil_retire_bitmap_set_(db->bad_block_bitmap, physical_id);
    quil_bad_block_chain_persist_(db, physical_id);
    db->retire_pending_remap_ = true;
}

static void quil_bad_block_retire_(quil_db_t *db, uint64_t physical_id)
{
    if (physical_id >= QUIL_BLOCK_COUNT || quil_retire_bitmap_test_(db->bad_block_bitmap, physical_id))
    {
        return;
    }
    quil_bad_block_record_(db, physical_id);
}

/* Failures seen outside the writer's thread (a reader's repair, format or
   init) only hand the block to the cache, which holds it until the writer
   retires it: retiring touches the working superblock and the chain, which
   belong to the writer, and until then no other read programs or erases the
   block again. The cache calls this under its lock, which guards what it
   holds. */
static void quil_block_io_outcome_(quil_db_t *db, uint64_t physical_id, int rc)
{
    quil_rcache_t *cache = &db->rcache;
    uint32_t i;
    if (rc == 0)
    {
        return;
    }
    if (QUIL_BB_IN_WRITER_(db))
    {
        ++db->write_failures_;
        quil_bad_block_retire_(db, physical_id);
        return;
    }
    /* Format and init run alone: the block is kept from the ring and the
       cache at once, and saved to the chain by init itself once the
       in-use bitmap is known (quil_init_save_bad_blocks_). */
    if (db->init_magic != QUIL_INIT_MAGIC && physical_id < QUIL_BLOCK_COUNT)
    {
        quil_retire_bitmap_set_(db->bad_block_bitmap, physical_id);
    }
    for (i = 0U; i < cache->held_count_; ++i)
    {
        if (cache->held_copies_[i] == physical_id)
        {
            return;
        }
    }
    if (cache->held_count_ < QUIL_CACHE_HELD_COPIES_)
    {
        cache->held_copies_[cache->held_count_] = physical_id;
        ++cache->held_count_;
    }
}

/* Run by the writer: retires the blocks the cache holds for it. Each is
   marked bad before the cache lets it go, under its lock, so that no read
   finds it neither held nor bad and rewrites it. */
static void quil_bad_block_drain_pending_(quil_db_t *db)
{
    uint64_t ids[QUIL_CACHE_HELD_COPIES_];
    uint32_t count;
    uint32_t i;
    if (!QUIL_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return;
    }
    count = db->rcache.held_count_;
    for (i = 0U; i < count; ++i)
    {
        ids[i] = db->rcache.held_copies_[i];
        if (ids[i] < QUIL_BLOCK_COUNT)
        {
            quil_retire_bitmap_set_(db->bad_block_bitmap, ids[i]);
        }
    }
    db->rcache.held_count_ = 0U;
    QUIL_RCACHE_LOCK_RELEASE(&db->rcache);
    /* Init marks the blocks it queues bad at once: each is saved here
       whether its bit is set or not. */
    for (i = 0U; i < count; ++i)
    {
        if (ids[i] < QUIL_BLOCK_COUNT)
        {
            quil_bad_block_record_(db, ids[i]);
        }
    }
}

/* Run by the writer's commit: blocks retired before the transaction began
   that no durable chain holds yet (their transaction rolled back and its
   undo could not save them) go to the chain of this one, durable with its
   superblock. */
static void quil_bad_block_save_carried_(quil_db_t *db)
{
    uint32_t i;
    if (db->bb_carried_ == 0U)
    {
        return;
    }
    if (db->bb_unsaved_overflow_)
    {
        quil_bad_block_chain_compact_(db, NULL, NULL);
        return;
    }
    for (i = 0U; i < db->bb_carried_ && i < db->bb_unsaved_count_; ++i)
    {
        quil_bad_block_chain_persist_(db, db->bb_unsaved_[i]);
    }
}

)C";

// The cache gets the database handle as its io_ctx, so each shim casts it back and passes the
// application's own db->io_ctx on to the device functions. The corruption shim lists each block
// once in known_corrupt_blocks_ and stops adding when the list is full, but calls the application
// for every repair. The loss shim first lets through records whose commit still counts without
// markers: with commit_pending_ set and pending_seq_ 12, unmarked_seq 12 is no loss. A sequence of
// 0 names no commit and skips that test. What remains is reported or flagged by owner, and
// lost_views_ is set for quil_rcache_forget_lost_.
constexpr std::string_view kShims = R"C(static int quil_rcache_read_shim_(uint64_t logical_block_id, uint32_t offset, void *buf, uint32_t len, void *io_ctx)
{
    quil_db_t *db = (quil_db_t *)io_ctx;
    return (int)quil_io_read_logical_(db->read_fn, logical_block_id, offset, buf, len, db->io_ctx);
}

static int quil_rcache_write_shim_(uint64_t logical_block_id, uint32_t offset, const void *buf, uint32_t len, void *io_ctx)
{
    quil_db_t *db = (quil_db_t *)io_ctx;
    return (int)quil_io_write_logical_(db->write_fn, logical_block_id, offset, buf, len, db->io_ctx);
}

static int quil_rcache_erase_shim_(uint64_t logical_block_id, void *io_ctx)
{
    quil_db_t *db = (quil_db_t *)io_ctx;
    return (int)quil_io_erase_logical_(db->erase_fn, logical_block_id, db->io_ctx);
}

static void quil_rcache_corruption_shim_(uint64_t logical_block_id, uint8_t replica_idx, void *io_ctx)
{
    quil_db_t *db = (quil_db_t *)io_ctx;
    uint32_t i;
    bool listed = false;
    for (i = 0U; i < db->known_corrupt_count_; ++i)
    {
        if (db->known_corrupt_blocks_[i] == logical_block_id)
        {
            listed = true;
            break;
        }
    }
    if (!listed && db->known_corrupt_count_ < QUIL_KNOWN_CORRUPT_RING_CAP)
    {
        db->known_corrupt_blocks_[db->known_corrupt_count_] = logical_block_id;
        ++db->known_corrupt_count_;
    }
    if (db->corruption_fn != NULL)
    {
        quil_corruption_call_(db, QUIL_CORRUPTION_REPLICA_REPAIRED, QUIL_TABLE_NONE, logical_block_id, replica_idx);
    }
}

static void quil_rcache_io_outcome_shim_(uint64_t physical_block_id, int rc, void *io_ctx)
{
    quil_block_io_outcome_((quil_db_t *)io_ctx, physical_block_id, rc);
}

/* Whether an owner id names an index or foreign-key tree. */
static bool quil_owner_is_derived_(uint16_t owner_id)
{
    const uint32_t kind = (uint32_t)owner_id & 0xC000U;
    return kind == 0x4000U || kind == 0x8000U;
}

/* Damage a tree operation met. The rows of a table's tree behind it are
   gone to the operation: reported naming the table. An index or
   foreign-key tree loses nothing, its table rebuilds it: it is queued for
   that, and the operation must not answer from it. Blocks of no tree hold
   no rows. */
static void quil_tree_damage_(quil_db_t *db, uint16_t owner_id, uint64_t block_id)
{
    if ((owner_id & 0xC000U) == 0x0000U)
    {
        quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, (quil_table_id_t)(owner_id & 0x3FFFU), block_id, 0U);
        return;
    }
    quil_flag_tree_corrupt_for_repair_(db, owner_id);
}

/* Damage that lost records of a tree: reported as above, and a table's
   tree is flagged too, for the walk repair to write its damaged node
   afresh. */
static void quil_tree_loss_(quil_db_t *db, uint16_t owner_id, uint64_t block_id)
{
    quil_tree_damage_(db, owner_id, block_id);
    if ((owner_id & 0xC000U) == 0x0000U)
    {
        quil_flag_tree_corrupt_for_repair_(db, owner_id);
    }
}

/* Whether seq is the commit a published copy holds unfinished: a durable
   commit whose markers failed, published before the commit that finishes
   it, so that readers see what returned QUIL_OK, and whose records count
   for the readers of that copy without their markers. A copy's entry
   changes only once its readers have left. */
static bool quil_seq_published_unfinished_(const quil_db_t *db, uint64_t seq)
{
    return seq != 0U && (seq == db->unfinished_seq_[0] || seq == db->unfinished_seq_[1]);
}

/* Records that lost their commit marker (unmarked_seq names their commit)
   are lost, but for a commit whose superblock is durable and whose markers
   are written again over what a cut or a failed write left of them: the
   last commit while a restart stamps it, and a commit still pending, or
   one init opened unfinished or a copy readers see holds unfinished, whose
   records count without them meanwhile. A torn tail (bytes behind the last
   record that start no marker) comes here when it is longer than a cut
   could leave of one record as short as the block's: damage that took the
   block's last records with their markers, or a table's longer record that
   a cut tore. A table's tree reads it as the latter, the one loss the
   format cannot tell (the porting guide's); an index or foreign-key tree,
   whose records are all about as long and which its table rebuilds, takes
   it as damage rather than answer from records it may have lost, unless it
   is the torn marker of a commit written again as above, or the block is
   one retired after a program the part failed there, which explains its
   tail. False when nothing is lost. */
static bool quil_rcache_loss_shim_(uint64_t logical_block_id, uint16_t owner_id, uint64_t unmarked_seq, bool torn_tail, void *io_ctx)
{
    quil_db_t *db = (quil_db_t *)io_ctx;
    if (unmarked_seq != 0U && ((db->commit_pending_ && unmarked_seq == db->pending_seq_) || unmarked_seq == db->opened_unmarked_seq_ || quil_seq_published_unfinished_(db, unmarked_seq) || (db->init_magic != QUIL_INIT_MAGIC && unmarked_seq == db->superblock.commit_seq)))
    {
        return false;
    }
    if (torn_tail && (!quil_owner_is_derived_(owner_id) || quil_bad_block_test_(db, quil_logical_to_physical_block(logical_block_id))))
    {
        return false;
    }
    quil_tree_loss_(db, owner_id, logical_block_id);
    QUIL_SBSEQ_STORE(&db->lost_views_, 1U);
    return true;
}

/* A block a load found with records lost is what that read could make of
   its copies, not what they hold: a transient fault (noise on the bus, a
   marginal cell) may have turned every copy it read. The transaction that
   read it keeps that view, and sees the block one way; the next one reads
   the copies again, which then read whole or are salvaged and reported
   anew. A slot holding records not yet written stays. Called where
   lost_views_ is set. */
static void quil_rcache_forget_lost_(quil_db_t *db)
{
    uint32_t i;
    bool kept = false;
    if (!QUIL_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return;
    }
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        quil_rcache_slot_t *slot = &db->rcache.slots[i];
        if (!slot->valid || !slot->records_lost_)
        {
            continue;
        }
        if (slot->after_offset != slot->flushed_offset)
        {
            kept = true;
            continue;
        }
        slot->valid = false;
        db->rcache.maybe_free_[i / 32U] |= 1U << (i % 32U);
    }
    QUIL_SBSEQ_STORE(&db->lost_views_, kept ? 1U : 0U);
    QUIL_RCACHE_LOCK_RELEASE(&db->rcache);
}

static quil_status_t quil_rcache_setup_(quil_db_t *db)
{
    uint32_t i;
    if (quil_cache_init(&db->rcache, quil_rcache_read_shim_, quil_rcache_write_shim_, quil_rcache_erase_shim_, quil_rcache_corruption_shim_, quil_rcache_io_outcome_shim_, db, db->bad_block_bitmap) != QUIL_CACHE_OK)
    {
        return QUIL_ERR_PARAM;
    }
    db->rcache.loss_fn = quil_rcache_loss_shim_;
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        db->sb_blocks_state.active_set[i] = (uint8_t)i;
    }
    db->sb_blocks_state.alloc_cursor = (uint8_t)QUIL_SB_ACTIVE;
    db->sb_blocks_state.commit_seq = 0U;
    return QUIL_OK;
}

)C";

}  // namespace

// The thread-local variant saves the outer handle and puts it back, so callbacks may nest: if the
// callback of one handle leads to a report on a second, the variable names the second during the
// inner call and the first again after it. Setting it to NULL instead would make the rest of the
// outer callback look like ordinary code. quil_corruption_call_ uses corruption_fn without testing
// it, so its callers test for NULL first, as both the report function and the cache's corruption
// shim do. With no callback set, a report has no effect.
void RuntimeEmitter::EmitBlockLayoutHelpers() { CTextLines::Write(Writer(), kCorruptionReport); }

// Writes the conversions between 64-bit block ids and the narrower disk type, then the
// commit-sequence reservation. Nothing in either text computes a checksum. Narrowing and widening
// form a pair: code works with 64-bit ids, narrows one where it is stored, and widens it again on
// the way back through quil_load_disk_block_id_. Widening cannot lose anything, so only the
// narrowing side has a checked form.
void RuntimeEmitter::EmitCrcHelpers() {
  // InternalAsserts is read while the source is being generated, so the choice is fixed in the
  // emitted text and cannot be switched by a macro when that text is compiled. The checked text
  // calls fprintf, fflush and abort, so a source generated with it needs stdio.h and stdlib.h
  // included above; the plain text needs neither. This choice covers the narrowing helper alone:
  // the QUIL_ASSERT lines in the reservation are emitted in both cases, and their effect rests on
  // how that macro is defined.
  CTextLines::Write(Writer(), Config().InternalAsserts ? kNarrowChecked : kNarrowPlain);
  // In the reservation, seq_high_water has to be raised before quil_superblock_write is called,
  // because the write sets the floor, and the last assertion checks that the floor now covers the
  // new number. superblock.commit_seq is assigned only after the write has succeeded, so while it
  // runs the field still holds the former commit. On the path without a write the new number lives
  // in RAM alone until the superblock is next written; the floor already on flash is what covers
  // it. The first assertion admits a caller that is the active writer, or one that runs before
  // init_magic is set.
  CTextLines::Write(Writer(), kIdsAndReservation);
}

// The order of the pieces follows their use. The chain code sets and tests bits through the bitmap
// helpers, so the bitmaps come first; its functions use the quantum and the page-capacity macros,
// and C has to know a macro before the first function body that uses it. The capacity macros
// themselves only name QUIL_BB_QUANTUM and are expanded later, at each use. The chain text comes
// last and ends with the I/O outcome hook, the drain run by the writer, and the step that saves
// carried blocks at commit.
void RuntimeEmitter::EmitInUseBitmapHelpers() {
  CodeWriter& w = Writer();
  // The noted bitmaps have three levels. Block 40000 sets bit 0 of word 1250, then bit 2 of note
  // word 39 to name that word, then bit 7 of top word 1 to name the note word. alloc_bitmap_txn
  // and retire_bitmap_txn share one set of notes, so a noted word may be empty in one of them.
  // Clearing a group zeroes data words only and leaves the notes to the caller. With 1500 blocks
  // there are 47 words: group 0 clears 32, and group 1 clears the remaining 15, since a full 32
  // would run past the array.
  CTextLines::Write(w, kBitmaps);
  // The quantum is both the size of each chain page write and the step at which a reader looks for
  // records, so it is part of the layout on flash. With 64 bytes, offset 128 is page 2; with 128
  // bytes it is page 1, and a walk would pass the wrong record index. A chain therefore has to be
  // read with the quantum it was written with. When a program page size is configured, a chain
  // page fills exactly one program page, so a later append never touches a page already
  // programmed; with no page size, 64 bytes is used.
  w.Line(Config().ProgramPageSize > 0 ? "#define QUIL_BB_QUANTUM ((uint32_t)QUIL_PROGRAM_PAGE_SIZE)"
                                      : "#define QUIL_BB_QUANTUM 64U");
  w.Blank();
  // The dense capacity decides whether a full head is worth a rewrite. With 378 ids per block and
  // 400 bad blocks, (400 + 377) / 378 gives 2 blocks: a chain of five is compacted, while a chain
  // of two is not, and a new head is linked in front of it. quil_alloc_block is declared in this
  // text because the chain code calls it to start a block. A page carries at most
  // QUIL_BB_PAGE_IDS_ ids, the retired block and up to three found bad while writing; further ones
  // go to the list of unsaved blocks.
  CTextLines::Write(w, kChainMacros);
  // Decides which way quil_block_io_outcome_ takes for a failed operation. In the writer, the
  // block is retired on the spot. Elsewhere it joins held_copies_, once per block, and
  // quil_bad_block_drain_pending_ picks it up later. The drain sets the bad bits under the cache's
  // lock and writes the chain after releasing it. It calls quil_bad_block_record_ directly,
  // because quil_bad_block_retire_ returns early for a block whose bit is already set and would
  // save none of them. If the lock cannot be taken, the held list stays for a later drain.
  w.Line("#define QUIL_BB_IN_WRITER_(db) QUIL_CALLER_WRITES_(db)");
  w.Blank();
  // quil_bad_block_record_ sets the bit before it persists, because compaction rebuilds the chain
  // from the bitmap and would otherwise leave the new id out. Compaction writes the new blocks
  // first, then moves the head, then retires the old chain, so a failure on the way leaves the old
  // head in force. It gathers ids in page buffer 0 while link pages use buffer 1; sharing one
  // would overwrite the batch. To find the end of a head at mount, the last programmed byte is
  // rounded up: with 64-byte pages, byte 130 gives offset 192.
  CTextLines::Write(w, kChain);
}

// The two top bits of an owner id give its kind and, for a table, the lower 14 its number: damage
// under 0x0005 is reported as data loss in table 5, while 0x4005 is flagged for repair without a
// report. quil_tree_loss_ does both for a table. quil_rcache_forget_lost_ drops a slot only when
// after_offset equals flushed_offset, since other slots hold records not yet on flash; while one
// is kept, lost_views_ stays 1 so that a later call looks again. quil_rcache_setup_ also resets
// the superblock state: with two active blocks, the set is 0 and 1 and the cursor 2.
void RuntimeEmitter::EmitRcacheShims() { CTextLines::Write(Writer(), kShims); }

}  // namespace quillmark
