/* Checks the runtime types, key encodings and device split helpers of one
 * generated file set. Built with -DEXPECTED_ID_BYTES=<n> against the
 * generated quil_internal.h. Prints every failed check; exits non-zero. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "quil_internal.h"
#include "quil_internal.h" /* twice: the guards must make this harmless */

/* Compile-time assertions pin the widths and message values, then main runs three groups of
   run-time checks that feed one shared failure report. The key checks compare encoded integers
   byte by byte with their numeric order. The split checks drive the logical read, write and erase
   helpers against an in-memory device, whose callbacks log each request in shared static state and
   can fail on a chosen block. Each scenario therefore resets that log first, runs one or more
   helpers, then inspects status, calls and sometimes bytes. The handle checks exercise the lock,
   counter and guard macros on a static database handle. */
_Static_assert(sizeof(quil_disk_block_id_t) == EXPECTED_ID_BYTES, "disk block id width");
_Static_assert(QUIL_MSG_INSERT == 0x01 && QUIL_MSG_DELETE == 0x02 && QUIL_MSG_INSERT_OVF == 0x04,
               "message values");
_Static_assert(QUIL_SB_DISK_BYTES <= QUIL_RECORD_MAX_PAYLOAD, "superblock image fits a record");


static uint64_t rng_state = 0x9E3779B97F4A7C15ULL;

/* Xorshift generator: the fixed seed makes each run test the same pairs, so a failure can be
   reproduced. The state must never be zero, because shifts and xors of zero would return zero for
   ever. */
static uint64_t next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

/* memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 before being
   compared with the numeric order. */
static int sign_of(int v) { return (v > 0) - (v < 0); }

/* For one integer type: memcmp of the encoded values orders them like the
 * numbers, and decoding gives the number back. */
#define CHECK_KEY_TYPE(T, ENC, DEC, MIN, MAX)                                        \
    do {                                                                             \
        const T extremes[] = {MIN, (T)(MIN + 1), (T)(0 - 1), 0, 1,                   \
                              (T)(MAX - 1), MAX};                                    \
        const size_t n_extremes = sizeof(extremes) / sizeof(extremes[0]);            \
        for (int i = 0; i < 20000; i++) {                                            \
            T a, b;                                                                  \
            if (i < (int)(n_extremes * n_extremes)) {                                \
                a = extremes[(size_t)i / n_extremes];                                \
                b = extremes[(size_t)i % n_extremes];                                \
            } else {                                                                 \
                uint64_t ra = next_random(), rb = next_random();                     \
                memcpy(&a, &ra, sizeof(a));                                          \
                memcpy(&b, &rb, sizeof(b));                                          \
                if (i % 4 == 0) { /* neighbours share most bytes */                  \
                    b = (T)(a + (T)(rb % 3U));                                       \
                }                                                                    \
            }                                                                        \
            T ea = ENC(a), eb = ENC(b);                                              \
            int numeric = (a > b) - (a < b);                                         \
            if (sign_of(memcmp(&ea, &eb, sizeof(T))) != numeric) {                   \
                fprintf(stderr, "%s order wrong for %lld vs %lld\n", #ENC,           \
                        (long long)a, (long long)b);                                 \
                failures++;                                                          \
                break;                                                               \
            }                                                                        \
            if ((T)DEC(ea) != a) {                                                   \
                fprintf(stderr, "%s does not invert %s for %lld\n", #DEC, #ENC,      \
                        (long long)a);                                               \
                failures++;                                                          \
                break;                                                               \
            }                                                                        \
        }                                                                            \
    } while (0)

/* For each type the first 49 rounds pair all seven extremes with one another: round 9 takes a from
   index 1 and b from index 2. Later rounds are random, and every fourth sets b to a plus 0, 1 or
   2. That sum may wrap, which is harmless because the expected order is computed afterwards. A
   mismatch ends the loop for that type only. */
static void check_key_encodings(void)
{
    CHECK_KEY_TYPE(uint8_t, QUIL_KEY_ENC_U8, QUIL_KEY_DEC_U8, 0, UINT8_MAX);
    CHECK_KEY_TYPE(int8_t, QUIL_KEY_ENC_I8, QUIL_KEY_DEC_I8, INT8_MIN, INT8_MAX);
    CHECK_KEY_TYPE(uint16_t, QUIL_KEY_ENC_U16, QUIL_KEY_DEC_U16, 0, UINT16_MAX);
    CHECK_KEY_TYPE(int16_t, QUIL_KEY_ENC_I16, QUIL_KEY_DEC_I16, INT16_MIN, INT16_MAX);
    CHECK_KEY_TYPE(uint32_t, QUIL_KEY_ENC_U32, QUIL_KEY_DEC_U32, 0, UINT32_MAX);
    CHECK_KEY_TYPE(int32_t, QUIL_KEY_ENC_I32, QUIL_KEY_DEC_I32, INT32_MIN, INT32_MAX);
    CHECK_KEY_TYPE(uint64_t, QUIL_KEY_ENC_U64, QUIL_KEY_DEC_U64, 0, UINT64_MAX);
    CHECK_KEY_TYPE(int64_t, QUIL_KEY_ENC_I64, QUIL_KEY_DEC_I64, INT64_MIN, INT64_MAX);

    /* The stored bytes themselves. */
    const int16_t values16[] = {INT16_MIN, -1, 0, 1, INT16_MAX};
    /* Flipping the sign bit and storing the high byte first makes negatives sort before positives:
       -1 is 0xFFFF, which becomes 7F FF, just below 80 00 for zero. */
    const uint8_t bytes16[][2] = {{0x00, 0x00}, {0x7F, 0xFF}, {0x80, 0x00}, {0x80, 0x01}, {0xFF, 0xFF}};
    for (int i = 0; i < 5; i++) {
        int16_t e = QUIL_KEY_ENC_I16(values16[i]);
        CHECK(memcmp(&e, bytes16[i], 2) == 0);
    }
    int8_t e8 = QUIL_KEY_ENC_I8(-128);
    CHECK((uint8_t)e8 == 0x00U);
    e8 = QUIL_KEY_ENC_I8(127);
    CHECK((uint8_t)e8 == 0xFFU);
    /* Unsigned keys need no sign flip, only the high byte first in memory. */
    uint32_t e32 = QUIL_KEY_ENC_U32(0x01020304U);
    const uint8_t bytes32[] = {1, 2, 3, 4};
    CHECK(memcmp(&e32, bytes32, 4) == 0);
    CHECK(QUIL_BSWAP64(0x0102030405060708ULL) == 0x0807060504030201ULL);
}

/* A device of device blocks that logs every call and can fail one block. */
enum { kDeviceBlocks = 32, kMaxCalls = 16 };
/* Logical block 7 at four device blocks each covers 28 to 31, the last four here, so a helper that
   runs on past its block is refused by log_call. */
static uint8_t device[kDeviceBlocks][QUIL_PHYSICAL_BLOCK_SIZE];
/* One logged request; an erase has no range and is logged with offset and len 0. */
typedef struct {
    char op;
    uint64_t block;
    uint32_t offset;
    uint32_t len;
} call_t;
static call_t calls[kMaxCalls];
static int call_count;
/* UINT64_MAX means no failure, since the range check refuses such a block number before it is
   compared. */
static uint64_t failing_block = UINT64_MAX;
/* Only its address matters: log_call refuses any other ctx, which shows that the helpers pass the
   caller's pointer through unchanged. */
static int ctx_token;

static quil_status_t log_call(char op, uint64_t block, uint32_t offset, uint32_t len, void *ctx)
{
    /* Calls past the array are still counted, so an excess shows up in call_count without writing
       out of bounds. Logging comes before validation, so refused calls are visible too. */
    if (call_count < kMaxCalls) {
        calls[call_count].op = op;
        calls[call_count].block = block;
        calls[call_count].offset = offset;
        calls[call_count].len = len;
    }
    call_count++;
    /* The offset is tested first so that the unsigned subtraction cannot wrap. Offset 1000 with
       length 24 just fits a 1024-byte block; length 25 does not. */
    if (ctx != &ctx_token || block >= kDeviceBlocks || offset > QUIL_PHYSICAL_BLOCK_SIZE ||
        len > QUIL_PHYSICAL_BLOCK_SIZE - offset) {
        return QUIL_ERR_PARAM; /* a call outside one device block */
    }
    return block == failing_block ? QUIL_ERR_IO : QUIL_OK;
}

static quil_status_t dev_read(uint64_t block, uint32_t offset, void *buf, uint32_t len, void *ctx)
{
    quil_status_t st = log_call('r', block, offset, len, ctx);
    /* Data moves only on success, so a failed call is logged but leaves the buffer as it was. */
    if (st == QUIL_OK) memcpy(buf, &device[block][offset], len);
    return st;
}

static quil_status_t dev_write(uint64_t block, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    quil_status_t st = log_call('w', block, offset, len, ctx);
    if (st == QUIL_OK) memcpy(&device[block][offset], data, len);
    return st;
}

static quil_status_t dev_erase(uint64_t block, void *ctx)
{
    quil_status_t st = log_call('e', block, 0, 0, ctx);
    if (st == QUIL_OK) memset(device[block], 0xFF, sizeof(device[block]));
    return st;
}

/* Clears the log and picks the block to fail, but keeps the device contents, so earlier writes
   stay visible to later scenarios. */
static void reset_calls(uint64_t fail_at)
{
    memset(calls, 0, sizeof(calls));
    call_count = 0;
    failing_block = fail_at;
}

/* The bound on call_count keeps a zeroed, unused entry from matching. Callers must also keep i
   below kMaxCalls, as the count can exceed the array. */
static int call_is(int i, char op, uint64_t block, uint32_t offset, uint32_t len)
{
    return i < call_count && calls[i].op == op && calls[i].block == block &&
           calls[i].offset == offset && calls[i].len == len;
}

/* Mixes block and offset so that misplaced data shows: block 28, offset 1000 gives 7869, whose low
   byte is 189. Within a block the pattern repeats every 256 bytes. */
static uint8_t pattern_byte(uint64_t device_block, uint32_t offset)
{
    return (uint8_t)(device_block * 31U + offset * 7U + 1U);
}

static void fill_device(void)
{
    for (uint64_t b = 0; b < kDeviceBlocks; b++) {
        for (uint32_t o = 0; o < QUIL_PHYSICAL_BLOCK_SIZE; o++) device[b][o] = pattern_byte(b, o);
    }
}

static uint8_t buffer[QUIL_BLOCK_SIZE];

static void check_split_helpers(void)
{
    fill_device();
#if QUIL_BLOCKS_PER_LOGICAL == 4U && QUIL_PHYSICAL_BLOCK_SIZE == 1024U
    /* 3000 bytes at offset 1000 of physical block 7: device blocks 28 to 31. */
    reset_calls(UINT64_MAX);
    /* Only 24 bytes remain in device block 28 after offset 1000, so the split is 24 + 1024 + 1024
       + 928 = 3000. */
    CHECK(quil_io_read_logical_(dev_read, 7U, 1000U, buffer, 3000U, &ctx_token) == QUIL_OK);
    CHECK(call_count == 4);
    CHECK(call_is(0, 'r', 28U, 1000U, 24U));
    CHECK(call_is(1, 'r', 29U, 0U, 1024U));
    CHECK(call_is(2, 'r', 30U, 0U, 1024U));
    CHECK(call_is(3, 'r', 31U, 0U, 928U));
    for (uint32_t i = 0; i < 3000U; i++) {
        /* Maps a buffer index back to its device position: index 24 is logical offset 1024, which
           is block 29, offset 0. */
        uint32_t logical_offset = 1000U + i;
        if (buffer[i] != pattern_byte(28U + logical_offset / 1024U, logical_offset % 1024U)) {
            /* A negated string literal is 0, so reaching this line fails the check with its reason
               as the expression; the break limits it to one report. */
            CHECK(!"read bytes land where the device holds them");
            break;
        }
    }

    /* A failure stops at once: later device blocks are not touched. */
    reset_calls(29U);
    CHECK(quil_io_read_logical_(dev_read, 7U, 1000U, buffer, 3000U, &ctx_token) == QUIL_ERR_IO);
    CHECK(call_count == 2 && call_is(1, 'r', 29U, 0U, 1024U));

    for (uint32_t i = 0; i < 3000U; i++) buffer[i] = (uint8_t)(i * 13U);
    reset_calls(UINT64_MAX);
    CHECK(quil_io_write_logical_(dev_write, 7U, 1000U, buffer, 3000U, &ctx_token) == QUIL_OK);
    CHECK(call_count == 4 && call_is(0, 'w', 28U, 1000U, 24U) && call_is(3, 'w', 31U, 0U, 928U));
    /* The bytes just outside the written range, here and at offset 928 of block 31, must keep
       their pattern. */
    CHECK(device[28][999] == pattern_byte(28U, 999U));
    /* Buffer index 24 is the first byte that belongs to device block 29. */
    CHECK(device[28][1000] == 0U && device[29][0] == (uint8_t)(24U * 13U));
    CHECK(device[31][927] == (uint8_t)(2999U * 13U) && device[31][928] == pattern_byte(31U, 928U));
    reset_calls(30U);
    /* Blocks 28 and 29 succeed before the third call fails, so block 31 is never requested. */
    CHECK(quil_io_write_logical_(dev_write, 7U, 1000U, buffer, 3000U, &ctx_token) == QUIL_ERR_IO);
    CHECK(call_count == 3);

    /* A request inside one device block is one call. */
    reset_calls(UINT64_MAX);
    /* Logical block 2 starts at device block 8, and offset 2048 skips two more, giving block 10. */
    CHECK(quil_io_read_logical_(dev_read, 2U, 2048U, buffer, 1024U, &ctx_token) == QUIL_OK);
    CHECK(call_count == 1 && call_is(0, 'r', 10U, 0U, 1024U));

    /* Requests past the logical block reach no device block at all. */
    reset_calls(UINT64_MAX);
    CHECK(quil_io_read_logical_(dev_read, 7U, 4000U, buffer, 200U, &ctx_token) == QUIL_ERR_PARAM);
    CHECK(quil_io_write_logical_(dev_write, 7U, 0U, buffer, QUIL_BLOCK_SIZE + 1U, &ctx_token) ==
          QUIL_ERR_PARAM);
    /* In 32 bits UINT32_MAX + 2 wraps to 1, so a plain sum of offset and length would wrongly look
       in range. */
    CHECK(quil_io_write_logical_(dev_write, 7U, UINT32_MAX, buffer, 2U, &ctx_token) ==
          QUIL_ERR_PARAM);
    CHECK(call_count == 0);
    /* An empty request inside the block succeeds without touching the device. */
    CHECK(quil_io_read_logical_(dev_read, 7U, 96U, buffer, 0U, &ctx_token) == QUIL_OK);
    CHECK(call_count == 0);
    /* A whole block from offset 0 is exactly at the limit and must still be accepted. */
    CHECK(quil_io_read_logical_(dev_read, 7U, 0U, buffer, QUIL_BLOCK_SIZE, &ctx_token) == QUIL_OK);
    CHECK(call_count == 4 && call_is(3, 'r', 31U, 0U, 1024U));

    /* Erase: every device block of the logical block, in order, up to a failure. */
    reset_calls(UINT64_MAX);
    CHECK(quil_io_erase_logical_(dev_erase, 7U, &ctx_token) == QUIL_OK);
    CHECK(call_count == 4 && call_is(0, 'e', 28U, 0U, 0U) && call_is(3, 'e', 31U, 0U, 0U));
    reset_calls(30U);
    CHECK(quil_io_erase_logical_(dev_erase, 7U, &ctx_token) == QUIL_ERR_IO);
    CHECK(call_count == 3 && call_is(2, 'e', 30U, 0U, 0U));
#elif QUIL_BLOCKS_PER_LOGICAL == 1U
    /* One device block per logical block: every helper is one pass-through. */
    reset_calls(UINT64_MAX);
    CHECK(quil_io_read_logical_(dev_read, 7U, 1000U, buffer, 3000U, &ctx_token) == QUIL_OK);
    CHECK(call_count == 1 && call_is(0, 'r', 7U, 1000U, 3000U));
    CHECK(buffer[0] == pattern_byte(7U, 1000U));
    reset_calls(7U);
    /* The device's error must come back unchanged from the single call. */
    CHECK(quil_io_write_logical_(dev_write, 7U, 0U, buffer, 16U, &ctx_token) == QUIL_ERR_IO);
    CHECK(call_count == 1 && call_is(0, 'w', 7U, 0U, 16U));
    reset_calls(UINT64_MAX);
    CHECK(quil_io_erase_logical_(dev_erase, 9U, &ctx_token) == QUIL_OK);
    CHECK(call_count == 1 && call_is(0, 'e', 9U, 0U, 0U));
#else
#error "unexpected device geometry for these checks"
#endif
}

/* The handle holds everything in itself; the lock macros work on its locks. */
static quil_db_t db;

static void check_handle(void)
{
    /* The locks and the drain state are initialised before any macro below uses them. */
    QUIL_LOCK_INIT(&db.writer_lock);
    QUIL_LOCK_INIT(&db.rcache.lock);
    QUIL_COMMIT_DRAIN_INIT(&db);
    CHECK(QUIL_RCACHE_LOCK_ACQUIRE(&db.rcache));
    QUIL_RCACHE_LOCK_RELEASE(&db.rcache);
    CHECK(QUIL_WRITE_TRY_ACQUIRE(&db.writer_lock));
    QUIL_WRITE_RELEASE(&db.writer_lock);
    /* The static handle starts zeroed, so one increment and one decrement must bring this counter
       back to 0. */
    QUIL_QUERY_INC(&db.query_count[1]);
    QUIL_QUERY_DEC_SIG(&db, &db.query_count[1]);
    CHECK(QUIL_QUERY_LOAD(&db.query_count[1]) == 0U);
#ifdef QUIL_CONCURRENT_GUARD_ENTER
    /* The guards of internal-assert builds count on the atomic guard fields. */
    QUIL_CONCURRENT_GUARD_ENTER(&db.writer_guard_);
    QUIL_CONCURRENT_GUARD_EXIT(&db.writer_guard_);
    QUIL_CONCURRENT_GUARD_ENTER(&db.rcache.mutation_guard_);
    /* The count is read between enter and exit, where exactly one holder is inside. */
    CHECK(QUIL_QUERY_LOAD(&db.rcache.mutation_guard_) == 1U);
    QUIL_CONCURRENT_GUARD_EXIT(&db.rcache.mutation_guard_);
#endif
    QUIL_SBSEQ_STORE(&db.commit_epoch, 3U);
    CHECK(QUIL_SBSEQ_LOAD(&db.commit_epoch) == 3U);
    /* The compactions view these rows as arrays of entry structures. */
    CHECK(((uintptr_t)db.betree_work_buf_ % 8U) == 0U && ((uintptr_t)db.betree_compact_entries_buf_ % 8U) == 0U);
    CHECK(sizeof(db.rcache.slots[0].markers_count) == 4U);
    CHECK(sizeof(db.superblock.bitmap_chunk_refs[0]) == EXPECTED_ID_BYTES);
    db.repair_phase = QUIL_REPAIR_PHASE_DONE;
    /* The initialiser is positional, so it relies on the member order of quil_txn_t: handle first,
       then the superblock pointer. */
    quil_txn_t txn = {&db, &db.committed_sb[0], 0U};
    quil_writer_ctx_t wc;
    /* The writer context holds the transaction by value; only this member is set, and only it is
       read below. */
    wc.txn = txn;
    CHECK(wc.txn.db == &db);
}

/* The check functions return nothing; the exit status comes from check_report, so it must run
   last. */
int main(void)
{
    check_key_encodings();
    check_split_helpers();
    check_handle();
    return check_report();
}
