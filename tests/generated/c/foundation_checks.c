/* Checks of the generated CRC-32C, record format, payload encodings and block
 * references, built against a device of 1000 logical blocks of 4096 bytes
 * (2-byte block ids, stride permutation). Prints one line per failed check and
 * "checks passed" at the end when none failed. */
#include "foundation.h"
#include "check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


/* ---- helpers ---------------------------------------------------------- */

static uint32_t rng_state = 0x2545F491U;

/* Xorshift generator: each call shifts and XORs the shared state three times and returns it. The
   state must stay nonzero, since zero would map to zero forever. The seed is a constant, so runs
   are repeatable, but one more draw in an early check changes the values every later check gets. */
static uint32_t next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

/* Bit-at-a-time CRC-32C, independent of the generated table. */
static uint32_t reference_crc(uint32_t prev, const uint8_t *data, size_t len)
{
    /* Inverting on entry and again on return makes calls chain: the entry inversion undoes the
       return inversion of the call before. With no data the two cancel and prev comes back
       unchanged. */
    uint32_t crc = ~prev;
    size_t i;
    int bit;
    for (i = 0; i < len; i++)
    {
        crc ^= data[i];
        for (bit = 0; bit < 8; bit++)
        {
            /* Works on the reflected form of the polynomial: the lowest bit leaves first and the
               register shifts right, so 0x82F63B78 is the bit-reversed constant. */
            crc = (crc & 1U) ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
        }
    }
    return ~crc;
}

/* Stores the low `bytes` bytes of v, lowest first, whatever the byte order of the host. bytes may
   be at most 8, as a larger count would shift a 64-bit value by 64 or more. */
static void put_le(uint8_t *p, uint64_t v, int bytes)
{
    int i;
    for (i = 0; i < bytes; i++)
    {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

#define DB UINT64_C(0x1122334455667788)
#define OWNER ((uint16_t)0x4003U)
/* Has bits above the low 32 on purpose, so the fold into the CRC must use both halves: 0x23456789
   ^ 0x1 = 0x23456788. The number only feeds the CRC here, so it need not be a block of the device. */
#define PHYS UINT64_C(0x123456789)
#define BS QUIL_BLOCK_SIZE
#define QUIL_OWNER_SB_TEST ((uint16_t)0xFF00U)

/* Shared by the record checks. Each check erases block before it builds an image; saved holds a
   copy for showing that a refused append changed nothing. */
static uint8_t block[QUIL_BLOCK_SIZE];
static uint8_t saved[QUIL_BLOCK_SIZE];

/* Sets every byte to 0xFF, the state in which a block holds no records: 0xFF is not a known type
   byte, so a walk over it ends at once. */
static void erase(uint8_t *b)
{
    memset(b, 0xFF, QUIL_BLOCK_SIZE);
}

/* Returns the number of records that verify in sequence from offset 0 and stores in *after, unless
   it is NULL, the offset just past the last of them. A page_skip of 0 ends the walk at the first
   record that does not verify; 64 lets it go on at later 64-byte boundaries. */
static uint32_t walk(const uint8_t *b, uint64_t db, uint16_t owner, uint64_t phys, uint32_t page_skip, uint32_t *after)
{
    return quil_record_walk(db, owner, b, BS, phys, page_skip, after);
}

/* Appends record `index` of a block whose record 0 carries rec0 and checks it was written. */
static uint32_t append(uint8_t *b, uint32_t at, uint32_t index, uint64_t rec0, uint8_t type, uint16_t len, uint64_t seq, const void *payload)
{
    /* A record takes 15 bytes besides its payload: 11 of header before it and 4 of CRC after it.
       Callers pass the returned offset as `at` of the next record. */
    uint32_t after = 0;
    int ok = quil_record_append(DB, OWNER, b, BS, PHYS, rec0, index, at, type, len, seq, payload, &after);
    CHECK(ok);
    CHECK(after == at + 15U + len);
    return after;
}

/* ---- CRC-32C ---------------------------------------------------------- */

static void check_crc(void)
{
    static uint8_t buf[1024];
    const char *digits = "123456789";
    uint32_t first;
    int round;
    size_t i;

    /* 0xE3069283 is the published CRC-32C check value for these nine digits. Computing it again in
       pieces of 4 and 5 bytes shows that a result can be passed on as the next call's start value. */
    CHECK(quil_crc32c(0U, digits, 9) == 0xE3069283U);
    first = quil_crc32c(0U, digits, 4);
    CHECK(quil_crc32c(first, digits + 4, 5) == 0xE3069283U);
    /* With length 0 the start value must come back as it is, and the data pointer may then be
       NULL. */
    CHECK(quil_crc32c(0xDEADBEEFU, NULL, 0) == 0xDEADBEEFU);
    CHECK(quil_crc32c(0xDEADBEEFU, digits, 0) == 0xDEADBEEFU);

    /* Random lengths from any start: the word steps meet every alignment
       and every count of bytes left over for the byte steps. */
    for (round = 0; round < 400; round++)
    {
        size_t at = next_random() % 16U;
        /* The first 64 rounds take each length from 0 to 63 once, and later ones draw any length
           that fits. The modulus leaves out sizeof(buf) - at itself, so at + len stays at most
           1023, inside the buffer. */
        size_t len = round < 64 ? (size_t)round : next_random() % (sizeof(buf) - at);
        /* A cut from 0 to len inclusive, so either part of the split computation below may be
           empty. */
        size_t cut = len == 0 ? 0 : next_random() % (len + 1);
        uint32_t seed = (round % 3 == 0) ? 0U : next_random();
        const uint8_t *data = buf + at;
        for (i = 0; i < sizeof(buf); i++)
        {
            buf[i] = (uint8_t)next_random();
        }
        CHECK(quil_crc32c(seed, data, len) == reference_crc(seed, data, len));
        CHECK(quil_crc32c(quil_crc32c(seed, data, cut), data + cut, len - cut) == quil_crc32c(seed, data, len));
    }
}

/* A record's CRC covers its 33-byte scope and its payload as bytes; the
   generated code steps through the scope's values as words. Every byte of
   every field carries random bits here (the generation's and sequence's
   high bytes are zero in any real block, so no other check reaches them),
   with payloads of every length left over for the byte steps. */
static void check_record_crc_scope(void)
{
    /* The scope is laid out as database id at 0, owner at 8, sequence of record 0 at 10, record
       index at 18 and the 11 header bytes at 22, which makes 33; up to 40 payload bytes follow. */
    uint8_t bytes[33 + 40];
    uint8_t payload[40];
    int round;
    for (round = 0; round < 200; round++)
    {
        const uint64_t db = ((uint64_t)next_random() << 32) | next_random();
        const uint16_t owner = (uint16_t)next_random();
        const uint64_t rec0 = ((uint64_t)next_random() << 32) | next_random();
        const uint32_t index = next_random();
        quil_record_header_t header;
        size_t i;
        header.type = (uint8_t)next_random();
        /* Lengths run from 0 to 39. Every 41st round, starting with round 40, takes one from
           0xFF00 to 0xFFFF instead, which puts bits in the high length byte but is far more than
           payload holds. */
        header.length = (uint16_t)(round % 41 == 40 ? 0xFF00U | (next_random() & 0xFFU) : (uint32_t)(round % 41));
        header.commit_seq = ((uint64_t)next_random() << 32) | next_random();
        for (i = 0; i < sizeof(payload); i++)
        {
            payload[i] = (uint8_t)next_random();
        }
        put_le(bytes, db, 8);
        put_le(bytes + 8, owner, 2);
        put_le(bytes + 10, rec0, 8);
        put_le(bytes + 18, index, 4);
        /* The header bytes come from the generated packer, so this check would not notice a wrong
           header layout; check_exact_bytes pins that one down. */
        quil_record_header_pack(bytes + 22, &header);
        /* Keeps the copy and the CRC within the 40-byte payload. Rounds with a huge length are
           left to the scope-only check below. */
        if (header.length <= sizeof(payload))
        {
            memcpy(bytes + 33, payload, header.length);
            CHECK(quil_record_crc_compute(db, owner, rec0, index, &header, payload) == reference_crc(0, bytes, 33U + header.length));
        }
        /* No payload given: the scope alone, whatever the length says. */
        CHECK(quil_record_crc_compute(db, owner, rec0, index, &header, NULL) == reference_crc(0, bytes, 33));
    }
}

/* ---- record format ---------------------------------------------------- */

static void check_exact_bytes(void)
{
    /* Record 0 (leaf insert, seq 7, 3 bytes) and record 1 (commit marker, seq 9, empty). */
    static const uint8_t expected[] = {
        0x10, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xF1, 0x46, 0x7B,
        0xDE, 0x42, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9E, 0xDD, 0x30, 0xDC};
    static const uint8_t payload[] = {0xAA, 0xBB, 0xCC};
    uint8_t scope[33];
    uint32_t after = 0;
    uint32_t i;
    quil_record_header_t header;
    const uint8_t *p = NULL;
    /* The 64-bit block id reduced to 32 bits by XORing its halves. The stored CRC is the computed
       one XORed with this, which ties a record to its block without widening the 33-byte scope. */
    uint32_t fold = (uint32_t)(PHYS & 0xFFFFFFFFU) ^ (uint32_t)(PHYS >> 32);

    erase(block);
    /* Record 0 takes 11 + 3 + 4 = 18 bytes, so record 1 starts at 18 and, being empty, ends at 33.
       Record 1 is given 7, the sequence of record 0, as its generation. */
    append(block, 0, 0, 0, QUIL_REC_LEAF_INSERT, 3, 7, payload);
    append(block, 18, 1, 7, QUIL_REC_COMMIT_MARKER, 0, 9, NULL);
    CHECK(memcmp(block, expected, sizeof(expected)) == 0);
    for (i = sizeof(expected); i < BS; i++)
    {
        CHECK(block[i] == 0xFF);
    }

    /* The empty record's CRC covers the 33-byte scope alone. */
    put_le(scope, DB, 8);
    /* Repeats what append used for record 1: generation 7, index 1 and the 11 header bytes at 18.
       Its CRC therefore lies at 18 + 11 = 29. */
    put_le(scope + 8, OWNER, 2);
    put_le(scope + 10, 7, 8);
    put_le(scope + 18, 1, 4);
    memcpy(scope + 22, block + 18, 11);
    CHECK((reference_crc(0, scope, 33) ^ fold) == quil_rf_get_u32_(block + 29));
    CHECK(quil_record_crc_id_fold(PHYS) == fold);

    CHECK(walk(block, DB, OWNER, PHYS, 0, &after) == 2);
    CHECK(after == 33);
    CHECK(quil_record_read(DB, OWNER, block, BS, PHYS, 0, &header, &p) == QUIL_REC_READ_OK);
    CHECK(header.type == QUIL_REC_LEAF_INSERT && header.length == 3 && header.commit_seq == 7);
    CHECK(p == block + 11);
    CHECK(quil_record_read(DB, OWNER, block, BS, PHYS, 1, &header, NULL) == QUIL_REC_READ_OK);
    CHECK(header.type == QUIL_REC_COMMIT_MARKER && header.commit_seq == 9);
    CHECK(quil_record_read(DB, OWNER, block, BS, PHYS, 2, NULL, NULL) == QUIL_REC_READ_OUT_OF_RANGE);
    /* A step takes the generation, index and offset from its caller and returns the offset after
       the record, here 18 + 15 = 33, or 0 when no valid record stands there. */
    CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 7, 1, 18, NULL, NULL) == 33);

    /* Another block, owner or database: nothing verifies; the image at its own id does. */
    CHECK(walk(block, DB, OWNER, PHYS + 1, 0, &after) == 0 && after == 0);
    /* Changes only the upper half of the id. Bit 40 lands on bit 8 of the fold, so a fold that
       dropped the upper half would still accept the block. */
    CHECK(walk(block, DB, OWNER, PHYS ^ (UINT64_C(1) << 40), 0, NULL) == 0);
    CHECK(walk(block, DB, (uint16_t)(OWNER + 1), PHYS, 0, NULL) == 0);
    CHECK(walk(block, DB + 1, OWNER, PHYS, 0, NULL) == 0);
}

/* Every one of the 256 type bytes, CRC-correct as record 0 and as a later
   record: exactly the known types step, whatever way the step tells them
   from the rest. */
static void check_every_type_byte(void)
{
    static const uint8_t known[] = {QUIL_REC_SB_INIT, QUIL_REC_SB_DELTA, QUIL_REC_BITMAP_CHUNK, QUIL_REC_LEAF_INSERT, QUIL_REC_LEAF_INSERT_OVF, QUIL_REC_LEAF_DELETE, QUIL_REC_INTERNAL_PIVOT, QUIL_REC_OVF_CHUNK, QUIL_REC_COMMIT_MARKER, QUIL_REC_BB_CONT, QUIL_REC_BB_ENTRIES};
    static const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t type;
    for (type = 0; type < 256U; type++)
    {
        bool is_known = memchr(known, (int)type, sizeof(known)) != NULL;
        erase(block);
        /* The append takes any type byte for record 0, so the unknown ones get a matching CRC too.
           It is the step that must refuse them; for known types it returns 8 + 15 = 23. */
        CHECK(quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, 0, (uint8_t)type, 8, 1, payload, NULL));
        CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 0, 0, 0, NULL, NULL) == (is_known ? 23U : 0U));
        /* An append of SB_INIT at any index but 0 is refused, so the CHECK on the append below
           would fail for it. check_generation_and_sb_init covers that case. */
        if (type == QUIL_REC_SB_INIT)
        {
            continue;
        }
        erase(block);
        /* Index 1 is written at offset 0 with no record 0 in the block. That works because append
           and step rely on the index and generation passed in and do not look for earlier records. */
        CHECK(quil_record_append(DB, OWNER, block, BS, PHYS, 5, 1, 0, (uint8_t)type, 8, 6, payload, NULL));
        CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 5, 1, 0, NULL, NULL) == (is_known ? 23U : 0U));
    }
}

static void check_erased_and_short(void)
{
    /* Starts at a value no walk here gives, so the first check proves that the walk stores 0 when
       it finds nothing. */
    uint32_t after = 99;
    static const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    erase(block);
    CHECK(walk(block, DB, OWNER, PHYS, 0, &after) == 0 && after == 0);
    CHECK(walk(block, DB, OWNER, PHYS, 64, &after) == 0 && after == 0);
    CHECK(quil_record_read(DB, OWNER, block, BS, PHYS, 0, NULL, NULL) == QUIL_REC_READ_OUT_OF_RANGE);

    /* Fewer than 11 bytes left at the end: the walk ends there without error. */
    append(block, 0, 0, 0, QUIL_REC_LEAF_DELETE, (uint16_t)(BS - 15U - 5U), 1, saved);
    /* The record before ends at 4076 + 15 = 4091, which leaves 5 bytes. Filling them with a known
       type byte means that only the lack of room for a header can end the walk, not an erased or
       unknown type. */
    memset(block + BS - 5U, QUIL_REC_LEAF_DELETE, 5);
    CHECK(walk(block, DB, OWNER, PHYS, 0, &after) == 1 && after == BS - 5U);
    CHECK(walk(block, DB, OWNER, PHYS, 64, &after) == 1 && after == BS - 5U);
    CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 1, 1, BS - 5U, NULL, NULL) == 0);
    CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 1, 1, BS, NULL, NULL) == 0);
    /* An offset beyond the image matters on its own: the unsigned difference of size and offset
       would wrap to a huge value, so the two must be compared before subtracting. */
    CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 1, 1, BS + 1U, NULL, NULL) == 0);

    /* An unknown type byte ends the sequence even with a matching CRC. */
    erase(block);
    CHECK(quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, 0, 0x13, 8, 1, payload, NULL));
    CHECK(walk(block, DB, OWNER, PHYS, 0, NULL) == 0);
    check_every_type_byte();
}

static void check_generation_and_sb_init(void)
{
    static uint8_t payload[20];
    const uint64_t other_db = UINT64_C(0xABCDEF0123456789);
    quil_record_header_t header;
    uint32_t at;
    uint32_t crc;
    uint32_t i;

    /* Record 1 written for a record 0 of sequence 7 does not verify after a record 0 of sequence 8. */
    erase(block);
    /* Record 0 ends at 2 + 15 = 17. Record 1 goes there with generation 7 although record 0 has
       sequence 8, as a leftover from an earlier use of the block would. */
    at = append(block, 0, 0, 0, QUIL_REC_LEAF_DELETE, 2, 8, "ab");
    append(block, at, 1, 7, QUIL_REC_COMMIT_MARKER, 0, 9, NULL);
    CHECK(walk(block, DB, OWNER, PHYS, 0, NULL) == 1);

    /* SB_INIT only as record 0: the append refuses it elsewhere and leaves the image alone. */
    erase(block);
    at = append(block, 0, 0, 0, QUIL_REC_SB_DELTA, 2, 8, "ab");
    memcpy(saved, block, BS);
    CHECK(!quil_record_append(DB, OWNER, block, BS, PHYS, 8, 1, at, QUIL_REC_SB_INIT, 0, 9, NULL, NULL));
    CHECK(memcmp(saved, block, BS) == 0);

    /* A CRC-correct SB_INIT at index 1 is still refused; the same record as SB_DELTA is valid. */
    header.type = QUIL_REC_SB_INIT;
    header.length = 0;
    header.commit_seq = 9;
    /* Writes the record by hand, since append refuses it: header at `at`, CRC 11 bytes on because
       the payload is empty. Without a correct CRC the step would return 0 for that reason and the
       test of the type rule would prove nothing. */
    quil_record_header_pack(block + at, &header);
    /* The scope of an SB_INIT is built with database id 0, while the SB_DELTA below uses DB. A
       reader can thus verify the first record before it knows the id that record carries. */
    crc = quil_record_crc_compute(0, OWNER, 8, 1, &header, NULL) ^ quil_record_crc_id_fold(PHYS);
    quil_rf_put_u32_(block + at + 11, crc);
    CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 8, 1, at, NULL, NULL) == 0);
    header.type = QUIL_REC_SB_DELTA;
    quil_record_header_pack(block + at, &header);
    crc = quil_record_crc_compute(DB, OWNER, 8, 1, &header, NULL) ^ quil_record_crc_id_fold(PHYS);
    quil_rf_put_u32_(block + at + 11, crc);
    CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 8, 1, at, NULL, NULL) == at + 15U);

    /* An SB_INIT record 0 carries the database id for the records after it, whatever the caller passes. */
    erase(block);
    for (i = 0; i < sizeof(payload); i++)
    {
        payload[i] = (uint8_t)i;
    }
    /* Goes over the counting pattern, so it must come after the loop. The offset has to leave 8
       bytes within the 20-byte payload. */
    put_le(payload + QUIL_SB_INIT_DATABASE_ID_OFFSET, other_db, 8);
    at = 0;
    /* The caller's id 12345 must have no effect on an SB_INIT, while the records after it need
       other_db. `at` is passed by value and also receives the new end, so it moves from 0 to 35,
       54 and 69. */
    CHECK(quil_record_append(12345, QUIL_OWNER_SB_TEST, block, BS, PHYS, 0, 0, at, QUIL_REC_SB_INIT, sizeof(payload), 3, payload, &at));
    CHECK(quil_record_append(other_db, QUIL_OWNER_SB_TEST, block, BS, PHYS, 3, 1, at, QUIL_REC_SB_DELTA, 4, 4, payload, &at));
    CHECK(quil_record_append(other_db, QUIL_OWNER_SB_TEST, block, BS, PHYS, 3, 2, at, QUIL_REC_SB_DELTA, 0, 5, NULL, &at));
    CHECK(quil_record_walk(0, QUIL_OWNER_SB_TEST, block, BS, PHYS, 0, NULL) == 3);
    CHECK(quil_record_walk(DB, QUIL_OWNER_SB_TEST, block, BS, PHYS, 0, NULL) == 3);
    CHECK(quil_record_read(777, QUIL_OWNER_SB_TEST, block, BS, PHYS, 2, &header, NULL) == QUIL_REC_READ_OK && header.commit_seq == 5);
    /* A later record written with another database id does not verify. */
    CHECK(quil_record_append(DB, QUIL_OWNER_SB_TEST, block, BS, PHYS, 3, 3, at, QUIL_REC_SB_DELTA, 0, 6, NULL, NULL));
    /* The count stays at 3 because the fourth record was computed with DB, while the walk takes
       other_db from record 0. */
    CHECK(quil_record_walk(0, QUIL_OWNER_SB_TEST, block, BS, PHYS, 0, NULL) == 3);
}

/* Builds three records starting at 0, 20 and 38 and ending at 53, then flips each of their 424
   bits in turn. Wherever the flip falls, in header, payload or CRC, the walk must stop right
   before the damaged record. */
static void check_bit_flips(void)
{
    static const uint8_t key[5] = {'k', 'e', 'y', '0', '1'};
    uint32_t starts[4];
    uint32_t r;
    uint32_t bit;
    uint32_t after = 0;

    erase(block);
    starts[0] = 0;
    starts[1] = append(block, starts[0], 0, 0, QUIL_REC_LEAF_INSERT, 5, 21, key);
    starts[2] = append(block, starts[1], 1, 21, QUIL_REC_LEAF_DELETE, 3, 22, key);
    starts[3] = append(block, starts[2], 2, 21, QUIL_REC_COMMIT_MARKER, 0, 22, NULL);
    CHECK(walk(block, DB, OWNER, PHYS, 0, NULL) == 3);

    for (r = 0; r < 3; r++)
    {
        for (bit = starts[r] * 8U; bit < starts[r + 1] * 8U; bit++)
        {
            uint32_t count;
            block[bit / 8U] ^= (uint8_t)(1U << (bit % 8U));
            count = walk(block, DB, OWNER, PHYS, 0, &after);
            /* Both values are needed: r records counted, and the end offset at the start of the
               damaged one. A flip in record 1, for example, must give 1 and 20. */
            if (count != r || after != starts[r])
            {
                printf("FAIL bit %u of record %u: walk found %u records\n", bit - starts[r] * 8U, r, count);
                /* Counted by hand because this failure prints its own text with the bit and the
                   record rather than going through CHECK. */
                failures++;
            }
            /* Flipping the same bit again restores the image, so each round tests a single changed
               bit. The walk after the loops confirms that all three records are whole again. */
            block[bit / 8U] ^= (uint8_t)(1U << (bit % 8U));
        }
    }
    CHECK(walk(block, DB, OWNER, PHYS, 0, NULL) == 3);
}

static void check_block_end(void)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint32_t after = 0;
    uint32_t at;

    memset(payload, 0x5A, sizeof(payload));
    for (at = 0; at <= 100; at += 100)
    {
        /* The longest payload that still leaves room for the 15 other bytes: 4081 at offset 0 and
           3981 at offset 100. One byte more must be refused with the image untouched. */
        uint16_t fits = (uint16_t)(BS - at - 15U);
        erase(block);
        memcpy(saved, block, BS);
        CHECK(!quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, at, QUIL_REC_LEAF_DELETE, (uint16_t)(fits + 1U), 1, payload, &after));
        CHECK(memcmp(saved, block, BS) == 0);
        CHECK(quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, at, QUIL_REC_LEAF_DELETE, fits, 1, payload, &after));
        CHECK(after == BS);
        CHECK(quil_record_step(DB, OWNER, block, BS, PHYS, 0, 0, at, NULL, NULL) == BS);
    }
    /* Uses the block left by the last round, where the only record starts at 100. Offset 0 is
       still erased, so a walk finds nothing. */
    CHECK(walk(block, DB, OWNER, PHYS, 0, &after) == 0);
    /* The same record, with the image said to be one byte shorter: its CRC would end past the
       limit, so the step must refuse it rather than read on. */
    CHECK(quil_record_step(DB, OWNER, block, BS - 1U, PHYS, 0, 0, 100, NULL, NULL) == 0);

    erase(block);
    /* Offsets at the end, beyond it and 14 bytes before it leave too little room for even an empty
       record. At 15 bytes before the end it fits exactly. */
    CHECK(!quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, BS, QUIL_REC_COMMIT_MARKER, 0, 1, NULL, NULL));
    CHECK(!quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, BS + 1U, QUIL_REC_COMMIT_MARKER, 0, 1, NULL, NULL));
    CHECK(!quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, BS - 14U, QUIL_REC_COMMIT_MARKER, 0, 1, NULL, NULL));
    CHECK(quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, BS - 15U, QUIL_REC_COMMIT_MARKER, 0, 1, NULL, NULL));

    /* A NULL payload with a length above 0 is refused with the image unchanged. */
    erase(block);
    CHECK(!quil_record_append(DB, OWNER, block, BS, PHYS, 0, 0, 0, QUIL_REC_LEAF_DELETE, 4, 1, NULL, &after));
    /* Looks at the first byte of the header and the first of the payload, as a refusal must come
       before either is written. */
    CHECK(block[0] == 0xFF && block[11] == 0xFF);
    CHECK(walk(block, DB, OWNER, PHYS, 0, NULL) == 0);
}

static void check_page_skip(void)
{
    static uint8_t payload[85];
    uint32_t after = 0;
    uint32_t i;
    quil_record_header_t header;

    memset(payload, 0x33, sizeof(payload));
    /* Record 0 ends at 100; random bytes up to 128; record 1 at 128. */
    erase(block);
    append(block, 0, 0, 0, QUIL_REC_LEAF_DELETE, 85, 40, payload);
    for (i = 100; i < 128; i++)
    {
        block[i] = (uint8_t)next_random();
    }
    /* Puts a known type byte where the walk looks next, so that it has to reject these bytes by
       length or CRC and not merely by an unknown type. */
    block[100] = QUIL_REC_LEAF_INSERT;
    append(block, 128, 1, 40, QUIL_REC_COMMIT_MARKER, 0, 41, NULL);
    /* From 100 the next multiple of 64 is 128, where record 1 is found; it ends at 128 + 15 = 143.
       With a page_skip of 0 the walk stays at 100. */
    CHECK(walk(block, DB, OWNER, PHYS, 64, &after) == 2 && after == 143);
    CHECK(walk(block, DB, OWNER, PHYS, 0, &after) == 1 && after == 100);
    /* A read by index has no page_skip parameter and follows only records that touch, so it does
       not reach the one at 128. */
    CHECK(quil_record_read(DB, OWNER, block, BS, PHYS, 1, &header, NULL) == QUIL_REC_READ_OUT_OF_RANGE);

    /* A torn record at 128 (CRC never written): the walk goes on at 192. */
    erase(block);
    append(block, 0, 0, 0, QUIL_REC_LEAF_DELETE, 85, 40, payload);
    append(block, 128, 1, 40, QUIL_REC_LEAF_DELETE, 20, 41, payload);
    /* The CRC lies after 11 header and 20 payload bytes, at 128 + 31 = 159. Setting it back to
       0xFF leaves the record as an interrupted write would. */
    memset(block + 128 + 31, 0xFF, 4);
    /* Still written as index 1: the torn record does not count, so the running index does not move
       past it. */
    append(block, 192, 1, 40, QUIL_REC_COMMIT_MARKER, 0, 42, NULL);
    CHECK(walk(block, DB, OWNER, PHYS, 64, &after) == 2 && after == 207);

    /* Records of later pages keep their running index: one written as index 2 is not found as index 1. */
    erase(block);
    append(block, 0, 0, 0, QUIL_REC_LEAF_DELETE, 85, 40, payload);
    append(block, 128, 2, 40, QUIL_REC_COMMIT_MARKER, 0, 41, NULL);
    CHECK(walk(block, DB, OWNER, PHYS, 64, &after) == 1 && after == 100);

    /* A record in the last page is found; nothing lies beyond it. */
    erase(block);
    append(block, 0, 0, 0, QUIL_REC_LEAF_DELETE, 85, 40, payload);
    append(block, BS - 64U, 1, 40, QUIL_REC_COMMIT_MARKER, 0, 41, NULL);
    CHECK(walk(block, DB, OWNER, PHYS, 64, &after) == 2 && after == BS - 64U + 15U);
}

/* ---- payload encodings ------------------------------------------------ */

static uint8_t key_bytes[255];
static uint8_t data_bytes[65536];
/* The 16 extra bytes leave room to look at the byte after the largest payload of 65535 bytes, and
   to offer a buffer bigger than any payload may be. */
static uint8_t out[65536 + 16];
static uint8_t out_before[sizeof(out)];

/* Fills both sources so that neighbouring bytes differ, which makes a copy shifted by one byte
   show up in the comparisons. Keys start at 0x40, data at 3 in steps of 7. */
static void fill_pattern(void)
{
    uint32_t i;
    for (i = 0; i < sizeof(key_bytes); i++)
    {
        key_bytes[i] = (uint8_t)(0x40U + i);
    }
    for (i = 0; i < sizeof(data_bytes); i++)
    {
        data_bytes[i] = (uint8_t)(i * 7U + 3U);
    }
}

/* Fills out with a marker byte and keeps a copy. A refused pack must leave out equal to the copy,
   and a successful one must leave 0xA5 right after its last byte. */
static void prepare_out(void)
{
    memset(out, 0xA5, sizeof(out));
    memcpy(out_before, out, sizeof(out));
}

/* The layout is one byte of key length, two of value length, key, value. Each pair of lengths is
   packed into a buffer one byte short, then into an exact one, and read back. */
static void check_leaf_insert(void)
{
    static const uint8_t key_lens[] = {0, 1, 32};
    uint32_t k;
    uint32_t v;
    for (k = 0; k < 3; k++)
    {
        uint8_t klen = key_lens[k];
        /* The largest value whose payload is still 65535 bytes, the most a 16-bit record length
           can state: 65500 with a 32-byte key. */
        uint32_t max_value = 65535U - 3U - klen;
        uint32_t value_lens[3];
        value_lens[0] = 0;
        value_lens[1] = 1;
        value_lens[2] = max_value;
        for (v = 0; v < 3; v++)
        {
            uint16_t vlen = (uint16_t)value_lens[v];
            uint32_t need = 3U + klen + vlen;
            uint16_t got_short;
            uint16_t got;
            uint8_t out_klen = 0;
            uint16_t out_vlen = 0;
            const uint8_t *out_key = NULL;
            const uint8_t *out_value = NULL;
            prepare_out();
            got_short = quil_pack_leaf_insert(out, need - 1U, key_bytes, klen, data_bytes, vlen);
            CHECK(got_short == 0 && memcmp(out, out_before, sizeof(out)) == 0);
            got = quil_pack_leaf_insert(out, need, key_bytes, klen, data_bytes, vlen);
            CHECK(got == need && out[need] == 0xA5);
            CHECK(quil_unpack_leaf_insert(out, got, &out_klen, &out_key, &out_vlen, &out_value));
            /* Unpacking hands out pointers into the payload and copies nothing, so they hold only
               as long as that buffer does. */
            CHECK(out_klen == klen && out_vlen == vlen && out_key == out + 3 && out_value == out + 3 + klen);
            CHECK(memcmp(out_key, key_bytes, klen) == 0 && memcmp(out_value, data_bytes, vlen) == 0);
            CHECK(!quil_unpack_leaf_insert(out, (uint16_t)(got - 1U), NULL, NULL, NULL, NULL));
            /* At 65535 the length plus one would wrap to 0 as a uint16_t and test something else. */
            if (need < 65535U)
            {
                CHECK(!quil_unpack_leaf_insert(out, (uint16_t)(got + 1U), NULL, NULL, NULL, NULL));
            }
            CHECK(quil_unpack_leaf_insert(out, got, NULL, NULL, NULL, NULL));
        }
    }

    /* Key length 4, value length 0: seven bytes, lengths 4 and 0. */
    prepare_out();
    CHECK(quil_pack_leaf_insert(out, 100, "abcd", 4, NULL, 0) == 7);
    CHECK(out[0] == 4 && out[1] == 0 && out[2] == 0 && memcmp(out + 3, "abcd", 4) == 0 && out[7] == 0xA5);
    /* Too large for a record, a key longer than any key buffer, NULL data with a length. */
    CHECK(quil_pack_leaf_insert(out, sizeof(out), key_bytes, 255, data_bytes, 65535) == 0);
    prepare_out();
    CHECK(quil_pack_leaf_insert(out, sizeof(out), key_bytes, 33, data_bytes, 0) == 0);
    CHECK(quil_pack_leaf_insert(out, sizeof(out), NULL, 4, data_bytes, 1) == 0);
    CHECK(quil_pack_leaf_insert(out, sizeof(out), key_bytes, 4, NULL, 1) == 0);
    CHECK(memcmp(out, out_before, sizeof(out)) == 0);
    /* A stored key longer than the key buffers never unpacks. */
    out[0] = 33;
    out[1] = 0;
    out[2] = 0;
    /* 36 is exactly 3 + 33, so the lengths agree and only the 32-byte key limit can refuse it. The
       same bytes with key length 32 and payload length 35 are accepted. */
    CHECK(!quil_unpack_leaf_insert(out, 36, NULL, NULL, NULL, NULL));
    out[0] = 32;
    CHECK(quil_unpack_leaf_insert(out, 35, NULL, NULL, NULL, NULL));
    CHECK(!quil_unpack_leaf_insert(out, 2, NULL, NULL, NULL, NULL));
}

static void check_leaf_delete(void)
{
    static const uint8_t key_lens[] = {0, 1, 32};
    uint32_t k;
    for (k = 0; k < 3; k++)
    {
        uint8_t klen = key_lens[k];
        uint32_t need = 1U + klen;
        uint16_t got;
        uint8_t out_klen = 0;
        const uint8_t *out_key = NULL;
        prepare_out();
        CHECK(quil_pack_leaf_delete(out, need - 1U, key_bytes, klen) == 0 && memcmp(out, out_before, sizeof(out)) == 0);
        got = quil_pack_leaf_delete(out, need, key_bytes, klen);
        CHECK(got == need && out[need] == 0xA5);
        CHECK(quil_unpack_leaf_delete(out, got, &out_klen, &out_key));
        CHECK(out_klen == klen && out_key == out + 1 && memcmp(out_key, key_bytes, klen) == 0);
        CHECK(!quil_unpack_leaf_delete(out, (uint16_t)(got - 1U), NULL, NULL));
        CHECK(!quil_unpack_leaf_delete(out, (uint16_t)(got + 1U), NULL, NULL));
    }
    CHECK(quil_pack_leaf_delete(out, sizeof(out), key_bytes, 33) == 0);
    CHECK(quil_pack_leaf_delete(out, sizeof(out), NULL, 1) == 0);
    /* A NULL key is fine when its length is 0; the payload is then the single length byte. */
    CHECK(quil_pack_leaf_delete(out, sizeof(out), NULL, 0) == 1 && out[0] == 0);
    out[0] = 33;
    CHECK(!quil_unpack_leaf_delete(out, 34, NULL, NULL));
    CHECK(!quil_unpack_leaf_delete(out, 0, NULL, NULL));
}

/* Signatures shared by the two encodings that check_key_ref tests, so one routine can take either
   pair of functions. */
typedef uint16_t (*key_ref_pack_fn)(uint8_t *, uint32_t, const void *, uint8_t, const void *, uint8_t);
typedef bool (*key_ref_unpack_fn)(const void *, uint16_t, uint8_t, uint8_t *, const uint8_t **, const uint8_t **);

/* Leaf insert with overflow and internal pivot share one layout: key, then a reference of ref_bytes(rc). */
static void check_key_ref(key_ref_pack_fn pack, key_ref_unpack_fn unpack, uint32_t extra_ref_bytes)
{
    static const uint8_t key_lens[] = {0, 1, 32};
    uint8_t rc;
    uint32_t k;
    for (rc = 1; rc <= QUIL_MAX_DATA_REPLICAS; rc++)
    {
        /* With 2-byte block ids a reference takes 2 bytes per replica and 8 for the tag, so 12 for
           two replicas. extra_ref_bytes adds what the encoding stores besides, 4 for the leaf
           insert with overflow. */
        uint32_t ref_bytes = QUIL_BLOCK_REF_BYTES(rc) + extra_ref_bytes;
        for (k = 0; k < 3; k++)
        {
            uint8_t klen = key_lens[k];
            uint32_t need = 1U + klen + ref_bytes;
            uint16_t got;
            uint8_t out_klen = 0;
            const uint8_t *out_key = NULL;
            const uint8_t *out_ref = NULL;
            prepare_out();
            CHECK(pack(out, need - 1U, key_bytes, klen, data_bytes, rc) == 0 && memcmp(out, out_before, sizeof(out)) == 0);
            got = pack(out, need, key_bytes, klen, data_bytes, rc);
            CHECK(got == need && out[need] == 0xA5);
            CHECK(unpack(out, got, rc, &out_klen, &out_key, &out_ref));
            CHECK(out_klen == klen && out_key == out + 1 && out_ref == out + 1 + klen);
            CHECK(memcmp(out_key, key_bytes, klen) == 0 && memcmp(out_ref, data_bytes, ref_bytes) == 0);
            CHECK(!unpack(out, (uint16_t)(got - 1U), rc, NULL, NULL, NULL));
            CHECK(!unpack(out, (uint16_t)(got + 1U), rc, NULL, NULL, NULL));
            /* Written with one replica count, the record does not read with another. */
            if (rc < QUIL_MAX_DATA_REPLICAS)
            {
                /* One more replica makes the expected reference 2 bytes longer, so the exact
                   length check fails. The record itself does not say how many replicas it was
                   written with. */
                CHECK(!unpack(out, got, (uint8_t)(rc + 1U), NULL, NULL, NULL));
            }
        }
        CHECK(pack(out, sizeof(out), key_bytes, 4, NULL, rc) == 0);
        CHECK(pack(out, sizeof(out), NULL, 4, data_bytes, rc) == 0);
        CHECK(pack(out, sizeof(out), key_bytes, 33, data_bytes, rc) == 0);
        prepare_out();
        CHECK(pack(out, sizeof(out), NULL, 0, data_bytes, rc) == 1U + ref_bytes);
        CHECK(out[0] == 0 && memcmp(out + 1, data_bytes, ref_bytes) == 0 && out[1 + ref_bytes] == 0xA5);
        out[0] = 33;
        CHECK(!unpack(out, (uint16_t)(34U + ref_bytes), rc, NULL, NULL, NULL));
    }
}

/* The layout is the reference and then the chunk, with no length stored: the chunk is whatever the
   record length leaves. key_bytes stands in for the reference, so that mixing up the two parts
   would show. */
static void check_ovf_chunk(void)
{
    uint8_t rc;
    uint32_t c;
    for (rc = 1; rc <= QUIL_MAX_DATA_REPLICAS; rc++)
    {
        uint32_t ref_bytes = QUIL_BLOCK_REF_BYTES(rc);
        uint32_t chunk_lens[3];
        chunk_lens[0] = 0;
        chunk_lens[1] = 1;
        chunk_lens[2] = 65535U - ref_bytes;
        for (c = 0; c < 3; c++)
        {
            uint16_t clen = (uint16_t)chunk_lens[c];
            uint32_t need = ref_bytes + clen;
            uint16_t got;
            uint16_t out_clen = 0;
            const uint8_t *out_ref = NULL;
            const uint8_t *out_chunk = NULL;
            prepare_out();
            CHECK(quil_pack_ovf_chunk(out, need - 1U, key_bytes, rc, data_bytes, clen) == 0 && memcmp(out, out_before, sizeof(out)) == 0);
            got = quil_pack_ovf_chunk(out, need, key_bytes, rc, data_bytes, clen);
            CHECK(got == need && out[need] == 0xA5);
            CHECK(quil_unpack_ovf_chunk(out, got, rc, &out_ref, &out_chunk, &out_clen));
            CHECK(out_ref == out && out_chunk == out + ref_bytes && out_clen == clen);
            CHECK(memcmp(out_ref, key_bytes, ref_bytes) == 0 && memcmp(out_chunk, data_bytes, clen) == 0);
            /* No exact length: one byte more is one chunk byte more. */
            if (need < 65535U)
            {
                CHECK(quil_unpack_ovf_chunk(out, (uint16_t)(got + 1U), rc, NULL, NULL, &out_clen) && out_clen == clen + 1U);
            }
        }
        CHECK(quil_unpack_ovf_chunk(out, (uint16_t)ref_bytes, rc, NULL, NULL, NULL));
        CHECK(!quil_unpack_ovf_chunk(out, (uint16_t)(ref_bytes - 1U), rc, NULL, NULL, NULL));
        CHECK(quil_pack_ovf_chunk(out, sizeof(out), NULL, rc, data_bytes, 1) == 0);
        CHECK(quil_pack_ovf_chunk(out, sizeof(out), key_bytes, rc, NULL, 1) == 0);
        CHECK(quil_pack_ovf_chunk(out, sizeof(out), key_bytes, rc, NULL, 0) == ref_bytes);
        /* One byte above the limit: reference and chunk together would make 65536, which no 16-bit
           record length can hold. */
        CHECK(quil_pack_ovf_chunk(out, sizeof(out), key_bytes, rc, data_bytes, (uint16_t)(65536U - ref_bytes)) == 0);
    }
}

static void check_encodings(void)
{
    /* Must run before the encoding checks. Otherwise both source arrays would be all zero and the
       content comparisons would hardly tell one offset from another. */
    fill_pattern();
    check_leaf_insert();
    check_leaf_delete();
    check_key_ref(quil_pack_leaf_insert_ovf, quil_unpack_leaf_insert_ovf, 4U);
    check_key_ref(quil_pack_internal_pivot, quil_unpack_internal_pivot, 0U);
    check_ovf_chunk();

    CHECK(QUIL_LEAF_DELETE_MAX_PAYLOAD == 33U);
    CHECK(QUIL_LEAF_INSERT_MAX_PAYLOAD == 3U + 32U + (QUIL_BLOCK_SIZE - 48U));
    CHECK(QUIL_LEAF_INSERT_OVF_MAX_PAYLOAD == 1U + 32U + 4U + 4U * QUIL_DISK_BLOCK_ID_BYTES + 8U);
    CHECK(QUIL_INTERNAL_PIVOT_MAX_PAYLOAD == 1U + 32U + 4U * QUIL_DISK_BLOCK_ID_BYTES + 8U);
    CHECK(QUIL_OVF_CHUNK_MAX_PAYLOAD == 4U * QUIL_DISK_BLOCK_ID_BYTES + 8U + QUIL_BLOCK_SIZE);
    /* The cap limits a computed payload size to what a 16-bit length can hold: 70000 becomes
       65535, while 65534 stays as it is. */
    CHECK(QUIL_RECORD_PAYLOAD_CAP_(70000U) == 0xFFFFU && QUIL_RECORD_PAYLOAD_CAP_(65534U) == 65534U);
}

/* ---- block references ------------------------------------------------- */

static void check_block_refs(void)
{
    quil_block_ref_t a;
    quil_block_ref_t b;
    uint8_t buf[64];
    uint8_t before[64];
    uint64_t phys[QUIL_MAX_DATA_REPLICAS];
    uint32_t bm[40];
    static const uint8_t packed2[12] = {0x34, 0x12, 0xCD, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    uint32_t i;

    memset(&a, 0, sizeof(a));
    a.replicas[0] = 0x1234;
    a.replicas[1] = 0xCD;
    /* Lies beyond the replica count of 2 used first, so it must not reach the packed bytes. It
       also makes the comparison with count 3 fail, as the unpacked reference has 0 there. */
    a.replicas[2] = 77;
    a.tag = UINT64_C(0x0102030405060708);
    memset(buf, 0xEE, sizeof(buf));
    CHECK(quil_block_ref_pack(&a, 2, buf) == 12 && QUIL_BLOCK_REF_BYTES(2) == 12U);
    CHECK(memcmp(buf, packed2, 12) == 0 && buf[12] == 0xEE);
    /* Filled with junk first, so the zeros in replicas 2 and 3 can only come from the unpack
       clearing what the count does not cover. */
    memset(&b, 0x77, sizeof(b));
    quil_block_ref_unpack(buf, 2, &b);
    CHECK(b.replicas[0] == 0x1234 && b.replicas[1] == 0xCD && b.replicas[2] == 0 && b.replicas[3] == 0);
    CHECK(b.tag == a.tag);
    CHECK(quil_block_ref_eq(&a, &b, 2) && !quil_block_ref_eq(&a, &b, 3));
    b.tag++;
    CHECK(!quil_block_ref_eq(&a, &b, 2));
    CHECK(quil_block_ref_pack(&a, 0, buf) == 8);

    memset(&b, 0, sizeof(b));
    b.replicas[2] = 5;
    /* Only replicas within the count are looked at: the 5 in slot 2 is ignored with count 2 and
       seen with count 3. A count of 0 always reads as null. */
    CHECK(quil_block_ref_is_null(&b, 2) && !quil_block_ref_is_null(&b, 3) && quil_block_ref_is_null(&b, 0));

    quil_block_ref_resolve_physicals(&a, 2, phys);
    /* 0x1234 is 4660, beyond the 1000 logical blocks, so it resolves to 0 instead of being mapped.
       Slots outside the count are set to 0 too. 999, used next, is the last valid id. */
    CHECK(phys[0] == 0 && phys[1] == quil_logical_to_physical_block(0xCD) && phys[2] == 0 && phys[3] == 0);
    a.replicas[0] = 999;
    quil_block_ref_resolve_physicals(&a, 3, phys);
    CHECK(phys[0] == quil_logical_to_physical_block(999) && phys[2] == quil_logical_to_physical_block(77) && phys[3] == 0);

    /* A replica count above the maximum touches no array. */
    memset(buf, 0xEE, sizeof(buf));
    memcpy(before, buf, sizeof(buf));
    CHECK(quil_block_ref_pack(&a, QUIL_MAX_DATA_REPLICAS + 1U, buf) == 0 && memcmp(buf, before, sizeof(buf)) == 0);
    CHECK(quil_block_ref_pack(&a, 255, buf) == 0);
    memset(&b, 0x77, sizeof(b));
    quil_block_ref_unpack(buf, 200, &b);
    CHECK(b.tag == 0 && b.replicas[0] == 0 && b.replicas[3] == 0);
    quil_block_ref_resolve_physicals(&a, 9, phys);
    CHECK(phys[0] == 0 && phys[1] == 0 && phys[2] == 0 && phys[3] == 0);
    /* Above the maximum of 4 a reference equals nothing, not even itself, and counts as null. A
       count of 4 is still handled normally. */
    CHECK(!quil_block_ref_eq(&a, &a, 5) && quil_block_ref_is_null(&a, 5) && quil_block_ref_eq(&a, &a, 4));

    /* Bad-block bitmap: id 37 is bit 5 of word 1. */
    memset(bm, 0, sizeof(bm));
    bm[1] = 1U << 5;
    /* Id 36 is the neighbouring bit, and id 5 the same bit in word 0, so a wrong bit or word index
       shows up. */
    CHECK(quil_bad_block_bitmap_test(bm, 37) && !quil_bad_block_bitmap_test(bm, 36) && !quil_bad_block_bitmap_test(bm, 5));
    memset(bm, 0xFF, sizeof(bm));
    /* With every bit set, only the range check can give false. 1279 is the last bit of the 40
       words, so even a test without that check would stay inside the array. */
    CHECK(quil_bad_block_bitmap_test(bm, 999) && !quil_bad_block_bitmap_test(bm, 1000) && !quil_bad_block_bitmap_test(bm, 1279));
    for (i = 0; i < 1100; i += 37)
    {
        /* A NULL bitmap means no block is marked bad, for ids inside the device and past its end
           alike. */
        CHECK(!quil_bad_block_bitmap_test(NULL, i));
    }
}

/* Runs the checks one after another; check_every_type_byte is reached through
   check_erased_and_short. Each record check builds its own image, so their order affects only the
   random values drawn. */
int main(void)
{
    check_crc();
    check_record_crc_scope();
    check_exact_bytes();
    check_erased_and_short();
    check_generation_and_sb_init();
    check_bit_flips();
    check_block_end();
    check_page_skip();
    check_encodings();
    check_block_refs();
    return check_report();
}
