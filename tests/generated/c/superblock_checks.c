/* Checks of the superblock codec, its persistence in the superblock ring and
 * the in-use bitmap's chunks. Compiled in one translation unit with the
 * emitted runtime text, so that the file-local functions
 * can be called, and run on the RAM flash simulator in strict mode.
 * Usage: superblock_checks group... (codec, overflow, write, faults, read,
 * threads, sweep). */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "support/flash_sim_quil.h"

/* Random superblocks are packed, unpacked and compared field by field with a model of what the
   format stores, and deltas are compared the same way. The persistence checks then drive a writer
   handle, db, over the simulated flash and, after writes, boot a second handle, probe, that has
   only the flash to go by. The model of durable state is db.sb_baseline, which must equal what
   probe reads. Faults, lost blocks and power cuts are injected around the same write path. The
   simulator, both handles, the random state and the pack buffers are shared, so checks that need a
   known start call fresh_device and start_database first. */
#define DB_ID UINT64_C(0x5151000012345678)
#define DELTA_CAP ((uint16_t)QUIL_SB_DELTA_CAP)
#define HEADER_BYTES QUIL_SB_FIXED_HEADER_BYTES
/* Where a packed image keeps its schema version. Checks overwrite it in place, because the packer
   refuses to produce an image with a version outside its tables. */
#define VERSION_OFFSET (25U + QUIL_DISK_BLOCK_ID_BYTES)

/* NULL until the first fresh_device, which replaces the previous simulator; main destroys the last
   one. */
static flash_sim_t *sim;
static quil_db_t db;
/* Booted from zero before each read back, so it has neither cached blocks nor state left over from
   the writer. */
static quil_db_t probe;
/* Counts over the whole process and is not reset between checks, so a rule broken in one group
   also fails the later checks that compare it with 0. */
static uint32_t violations;
/* State of a xorshift generator. It must not be 0, since shifts and XORs of 0 give 0 for ever.
   Checks that must replay the same operations assign it a fixed seed first. */
static uint64_t rng = UINT64_C(0x9E3779B97F4A7C15);

/* ---- Randomness and superblocks ------------------------------------------ */

static uint64_t rnd(void)
{
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

/* A bound of 0 yields 0 without dividing by it and without advancing the generator. */
static uint64_t rnd_below(uint64_t n)
{
    return n == 0U ? 0U : rnd() % n;
}

/* Draws from the data area, QUIL_METADATA_BLOCKS up to the last block. Ids in this range are what
   quil_superblock_valid_ accepts as cursor and roots, so a random superblock can be read back. */
static uint64_t rnd_data_block(void)
{
    return QUIL_METADATA_BLOCKS + rnd_below(QUIL_BLOCK_COUNT - QUIL_METADATA_BLOCKS);
}

/* Fills all the replica ids, whatever number the slot stores, so that a codec that stores or
   restores too many shows up in the comparison. */
static void rnd_root(quil_block_ref_t *ref)
{
    uint32_t r;
    for (r = 0U; r < QUIL_MAX_DATA_REPLICAS; ++r)
    {
        ref->replicas[r] = rnd_data_block();
    }
    ref->tag = rnd();
}

static void rnd_stacks(quil_superblock_t *sb)
{
    uint32_t s;
    uint32_t level;
    /* Stacks at and past the count must stay zero: the delta encoder reports a nonzero one there
       as something it cannot carry (see STACK_PAST_COUNT). */
    memset(sb->marker_stacks, 0, sizeof(sb->marker_stacks));
    sb->marker_stacks_count = (uint8_t)rnd_below(QUIL_MARKER_STACK_COUNT + 1U);
    for (s = 0U; s < sb->marker_stacks_count; ++s)
    {
        for (level = 0U; level < QUIL_BETREE_MAX_DEPTH; ++level)
        {
            /* About one level in three is left 0, so that empty and filled levels are mixed within
               a stack. */
            sb->marker_stacks[s].levels[level] = rnd_below(3U) == 0U ? 0U : rnd_data_block();
        }
    }
}

/* Every field random, every slot of every capacity filled with all four
   replica ids: the codec must drop what the version does not store. */
static void rnd_superblock(quil_superblock_t *sb, uint32_t version)
{
    uint32_t i;
    /* Also sets crc to a known value and clears what the loops below do not fill. */
    memset(sb, 0, sizeof(*sb));
    sb->commit_seq = rnd();
    sb->seq_floor = rnd();
    sb->alloc_cursor = (quil_disk_block_id_t)rnd_data_block();
    /* Not random, unlike its neighbours: decoding is expected to give QUIL_TABLE_COUNT here, as
       stored_part sets it. */
    sb->table_count = QUIL_TABLE_COUNT;
    sb->schema_version = version;
    sb->schema_checksum = (uint32_t)rnd();
    sb->bad_block_chain_head = rnd();
    sb->database_id = rnd();
    for (i = 0U; i < QUIL_SB_TABLE_CAPACITY; ++i)
    {
        rnd_root(&sb->table_roots[i]);
        sb->table_next_id[i] = rnd();
    }
    for (i = 0U; i < QUIL_SB_INDEX_CAPACITY; ++i)
    {
        rnd_root(&sb->index_roots[i]);
    }
    for (i = 0U; i < QUIL_SB_FK_CAPACITY; ++i)
    {
        rnd_root(&sb->fk_roots[i]);
    }
    for (i = 0U; i < QUIL_BITMAP_CHUNK_COUNT; ++i)
    {
        sb->bitmap_chunk_refs[i] = (quil_disk_block_id_t)rnd_data_block();
    }
    rnd_stacks(sb);
}

/* Clears the ids from count on. A count of 0 clears them all, and a count of
   QUIL_MAX_DATA_REPLICAS leaves the root as it is. */
static void keep_replicas(quil_block_ref_t *ref, uint32_t count)
{
    uint32_t r;
    for (r = count; r < QUIL_MAX_DATA_REPLICAS; ++r)
    {
        ref->replicas[r] = 0U;
    }
}

/* What an image of sb decodes to: the slots and replica ids it stores. */
static void stored_part(const quil_superblock_t *sb, quil_superblock_t *out)
{
    /* Versions start at 1 and the table at index 0, so schema_version must lie in 1 to
       QUIL_SB_MAX_SCHEMA_VERSION. */
    const quil_sb_sizes_t *sizes = &quil_sb_sizes_by_version_[sb->schema_version - 1U];
    uint32_t i;
    *out = *sb;
    out->table_count = QUIL_TABLE_COUNT;
    out->crc = 0U;
    for (i = 0U; i < QUIL_SB_TABLE_CAPACITY; ++i)
    {
        /* A slot the version has keeps its stored replicas; a slot past the version's count keeps
           none and loses its tag and next id below. With two tables in the version, slots 0 and 1
           survive and slot 2 decodes to zeros. */
        keep_replicas(&out->table_roots[i], i < sizes->table_count ? quil_sb_table_replica_count_(sb->schema_version, i) : 0U);
        if (i >= sizes->table_count)
        {
            out->table_roots[i].tag = 0U;
            out->table_next_id[i] = 0U;
        }
    }
    for (i = 0U; i < QUIL_SB_INDEX_CAPACITY; ++i)
    {
        keep_replicas(&out->index_roots[i], i < sizes->index_count ? quil_sb_index_replica_count_(sb->schema_version, i) : 0U);
        if (i >= sizes->index_count)
        {
            out->index_roots[i].tag = 0U;
        }
    }
    for (i = 0U; i < QUIL_SB_FK_CAPACITY; ++i)
    {
        keep_replicas(&out->fk_roots[i], i < sizes->fk_count ? quil_sb_fk_replica_count_(sb->schema_version, i) : 0U);
        if (i >= sizes->fk_count)
        {
            out->fk_roots[i].tag = 0U;
        }
    }
}

/* Compares the members one by one, because a memcmp over the whole struct would also compare any
   padding between them, which has no defined value. */
static bool refs_equal(const quil_block_ref_t *a, const quil_block_ref_t *b, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        if (memcmp(a[i].replicas, b[i].replicas, sizeof(a[i].replicas)) != 0 || a[i].tag != b[i].tag)
        {
            return false;
        }
    }
    return true;
}

/* The first field in which two superblocks differ, NULL when none does (the
   crc member is never stored). */
static const char *sb_diff(const quil_superblock_t *a, const quil_superblock_t *b)
{
    if (a->commit_seq != b->commit_seq) return "commit_seq";
    if (a->seq_floor != b->seq_floor) return "seq_floor";
    if (a->alloc_cursor != b->alloc_cursor) return "alloc_cursor";
    if (a->table_count != b->table_count) return "table_count";
    if (!refs_equal(a->table_roots, b->table_roots, QUIL_SB_TABLE_CAPACITY)) return "table_roots";
    if (memcmp(a->table_next_id, b->table_next_id, sizeof(a->table_next_id)) != 0) return "table_next_id";
    if (!refs_equal(a->index_roots, b->index_roots, QUIL_SB_INDEX_CAPACITY)) return "index_roots";
    if (!refs_equal(a->fk_roots, b->fk_roots, QUIL_SB_FK_CAPACITY)) return "fk_roots";
    if (a->schema_version != b->schema_version) return "schema_version";
    if (a->schema_checksum != b->schema_checksum) return "schema_checksum";
    if (a->bad_block_chain_head != b->bad_block_chain_head) return "bad_block_chain_head";
    if (a->database_id != b->database_id) return "database_id";
    if (memcmp(a->bitmap_chunk_refs, b->bitmap_chunk_refs, sizeof(a->bitmap_chunk_refs)) != 0) return "bitmap_chunk_refs";
    if (memcmp(a->marker_stacks, b->marker_stacks, sizeof(a->marker_stacks)) != 0) return "marker_stacks";
    if (a->marker_stacks_count != b->marker_stacks_count) return "marker_stacks_count";
    return NULL;
}

/* Names the differing field before CHECK fails, as the check alone would only tell that two
   superblocks differ. Each argument is evaluated once, and the do-while makes the macro a single
   statement. */
#define CHECK_SAME(a, b)                                                  \
    do                                                                    \
    {                                                                     \
        const char *field_ = sb_diff((a), (b));                           \
        if (field_ != NULL)                                               \
        {                                                                 \
            printf("superblocks differ in %s\n", field_);                 \
        }                                                                 \
        CHECK(field_ == NULL);                                            \
    } while (0)

/* A heap copy of exactly len bytes: the address sanitizer sees any read
   past them. */
static uint8_t *exact_copy(const uint8_t *bytes, uint32_t len)
{
    /* malloc(0) may return NULL, so an empty input gets one byte and the decoder still receives a
       real pointer together with length 0. */
    uint8_t *copy = (uint8_t *)malloc(len == 0U ? 1U : len);
    if (copy != NULL && len > 0U)
    {
        memcpy(copy, bytes, len);
    }
    return copy;
}

/* Decodes from a copy of the exact size instead of the large static buffer, where a read past the
   end of the image would land in valid memory and go unnoticed. */
static quil_status_t unpack_exact(const uint8_t *bytes, uint32_t len, quil_superblock_t *out)
{
    uint8_t *copy = exact_copy(bytes, len);
    quil_status_t status = quil_superblock_unpack_(copy, len, out);
    free(copy);
    return status;
}

static quil_status_t apply_exact(quil_superblock_t *sb, const uint8_t *bytes, uint32_t len)
{
    uint8_t *copy = exact_copy(bytes, len);
    /* The length is narrowed to 16 bits, so callers must keep len at or below 65535. */
    quil_status_t status = quil_sb_apply_delta_(sb, copy, (uint16_t)len);
    free(copy);
    return status;
}

/* ---- Codec ---------------------------------------------------------------- */

static uint8_t image[QUIL_SB_DISK_BYTES + 64U];
/* Holds the latest delta only: each encoder call that is given this buffer overwrites it. */
static uint8_t delta[QUIL_SB_DELTA_BUF_BYTES];

/* The lookups must answer 1 for a version or slot outside their tables, instead of reading beyond
   them. Inside, they must agree with the generated tables. */
static void check_replica_lookups(void)
{
    const struct
    {
        uint32_t version;
        uint32_t slot;
    } outside[] = {
        {0U, 0U},
        {QUIL_SB_MAX_SCHEMA_VERSION + 1U, 0U},
        {1U, QUIL_SB_TABLE_CAPACITY},
        {1U, QUIL_SB_INDEX_CAPACITY},
        {1U, QUIL_SB_FK_CAPACITY},
    };
    uint32_t i;
    uint32_t v;
    for (i = 0U; i < sizeof(outside) / sizeof(outside[0]); ++i)
    {
        /* The three capacities may differ, so a slot past one table can be inside another. A row
           with version 1 is therefore tried on a lookup only when its slot is outside that
           lookup's own capacity; a bad version is outside for all three. */
        if (outside[i].slot >= QUIL_SB_TABLE_CAPACITY || outside[i].version != 1U)
        {
            CHECK(quil_sb_table_replica_count_(outside[i].version, outside[i].slot) == 1U);
        }
        if (outside[i].slot >= QUIL_SB_INDEX_CAPACITY || outside[i].version != 1U)
        {
            CHECK(quil_sb_index_replica_count_(outside[i].version, outside[i].slot) == 1U);
        }
        if (outside[i].slot >= QUIL_SB_FK_CAPACITY || outside[i].version != 1U)
        {
            CHECK(quil_sb_fk_replica_count_(outside[i].version, outside[i].slot) == 1U);
        }
    }
    /* Inside the tables: the entry, with 0 read as 1. */
    for (v = 1U; v <= QUIL_SB_MAX_SCHEMA_VERSION; ++v)
    {
        for (i = 0U; i < QUIL_SB_TABLE_CAPACITY; ++i)
        {
            uint8_t raw = quil_table_replicas_by_version_[v - 1U][i];
            CHECK(quil_sb_table_replica_count_(v, i) == (raw == 0U ? 1U : raw));
        }
        for (i = 0U; i < QUIL_SB_FK_CAPACITY; ++i)
        {
            uint8_t raw = quil_fk_replicas_by_version_[v - 1U][i];
            CHECK(quil_sb_fk_replica_count_(v, i) == (raw == 0U ? 1U : raw));
        }
    }
}

/* For each version, 100 random superblocks go through pack and unpack, and the result must equal
   the stored part of the original, not the original itself, which has more slots and replicas
   filled than the image holds. */
static void check_pack_round_trips(void)
{
    quil_superblock_t sb;
    quil_superblock_t expected;
    quil_superblock_t out;
    uint32_t v;
    uint32_t n;
    for (v = 1U; v <= QUIL_SB_MAX_SCHEMA_VERSION; ++v)
    {
        for (n = 0U; n < 100U; ++n)
        {
            size_t len;
            rnd_superblock(&sb, v);
            len = quil_superblock_pack_(&sb, image);
            /* A length equal to the header would mean that no roots, next ids or stacks were
               written. */
            CHECK(len > HEADER_BYTES && len <= QUIL_SB_DISK_BYTES);
            CHECK(unpack_exact(image, (uint32_t)len, &out) == QUIL_OK);
            stored_part(&sb, &expected);
            CHECK_SAME(&out, &expected);
        }
    }
    /* The superblock still has the contents of the last round; only its version is moved outside
       the tables. The packer answers with length 0. */
    sb.schema_version = 0U;
    CHECK(quil_superblock_pack_(&sb, image) == 0U);
    sb.schema_version = QUIL_SB_MAX_SCHEMA_VERSION + 1U;
    CHECK(quil_superblock_pack_(&sb, image) == 0U);
}

/* A slot whose replica count in its version is 0 stores one replica id. The
   test build edits the slot tables so that table slot 0 of version 1 has
   none. */
static void check_zero_replica_slot(void)
{
    quil_superblock_t sb;
    quil_superblock_t out;
    size_t len;
    CHECK(quil_table_replicas_by_version_[0][0] == 0U);
    /* A second table slot is needed in version 1 for the last check below, which looks at the slot
       stored after the thin one. */
    CHECK(QUIL_SB_MAX_SCHEMA_VERSION >= 2U && quil_sb_sizes_by_version_[0].table_count >= 2U);
    rnd_superblock(&sb, 1U);
    len = quil_superblock_pack_(&sb, image);
    CHECK(unpack_exact(image, (uint32_t)len, &out) == QUIL_OK);
    CHECK(out.table_roots[0].replicas[0] == sb.table_roots[0].replicas[0] && out.table_roots[0].replicas[1] == 0U);
    CHECK(out.table_roots[0].tag == sb.table_roots[0].tag);
    /* Had the packer and the unpacker disagreed on the width of slot 0, everything behind it would
       be shifted, and this tag would be wrong. */
    CHECK(out.table_roots[1].tag == sb.table_roots[1].tag);
}

/* What is done to a packed image before it is decoded. COUNT_NINE writes one more than the stack
   capacity, whatever that capacity is. */
enum image_edit
{
    HEADER_SHORT,
    HEADER_EXACT,
    FORMAT_FIVE,
    VERSION_ABOVE,
    VERSION_ZERO,
    NO_COUNT_BYTE,
    COUNT_NINE
};

/* Each case packs a new random superblock, edits the image or its length, and edits the expected
   result to match. Rejected cases compare only the status; accepted ones compare all the fields as
   well. */
static void check_image_boundaries(void)
{
    const struct
    {
        const char *name;
        enum image_edit edit;
        quil_status_t status;
    } cases[] = {
        {"fixed header one byte short", HEADER_SHORT, QUIL_ERR_CORRUPT},
        {"fixed header alone: no roots, ids or stacks", HEADER_EXACT, QUIL_OK},
        {"format byte 5", FORMAT_FIVE, QUIL_ERR_CORRUPT},
        {"version one above the tables", VERSION_ABOVE, QUIL_ERR_SCHEMA},
        {"version 0", VERSION_ZERO, QUIL_ERR_SCHEMA},
        {"last byte missing: every slot, no stacks", NO_COUNT_BYTE, QUIL_OK},
        {"more stacks than the array holds", COUNT_NINE, QUIL_ERR_CORRUPT},
    };
    quil_superblock_t sb;
    quil_superblock_t expected;
    quil_superblock_t out;
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        uint32_t len;
        quil_status_t status;
        rnd_superblock(&sb, QUIL_SCHEMA_VERSION);
        /* Fixed instead of random, so that the cases that lose the stacks have something to lose.
           With a random count of 0 they would pass even if the decoder ignored the cut. */
        sb.marker_stacks_count = 3U;
        sb.marker_stacks[0].levels[0] = QUIL_METADATA_BLOCKS;
        len = (uint32_t)quil_superblock_pack_(&sb, image);
        stored_part(&sb, &expected);
        switch (cases[i].edit)
        {
            case HEADER_SHORT:
                len = HEADER_BYTES - 1U;
                break;
            case HEADER_EXACT:
                /* Only what follows the fixed header is cleared in the expectation. The scalars
                   and the bitmap chunk references stay, since the header holds them. */
                len = HEADER_BYTES;
                memset(expected.table_roots, 0, sizeof(expected.table_roots));
                memset(expected.table_next_id, 0, sizeof(expected.table_next_id));
                memset(expected.index_roots, 0, sizeof(expected.index_roots));
                memset(expected.fk_roots, 0, sizeof(expected.fk_roots));
                memset(expected.marker_stacks, 0, sizeof(expected.marker_stacks));
                expected.marker_stacks_count = 0U;
                break;
            case FORMAT_FIVE:
                image[0] = 5U;
                break;
            case VERSION_ABOVE:
                quil_sb_put_u32_(image + VERSION_OFFSET, QUIL_SB_MAX_SCHEMA_VERSION + 1U);
                break;
            case VERSION_ZERO:
                quil_sb_put_u32_(image + VERSION_OFFSET, 0U);
                break;
            case NO_COUNT_BYTE:
                /* The stack count is the last byte of the image. Without it the slots before it
                   still decode and the superblock has no stacks. */
                len -= 1U;
                memset(expected.marker_stacks, 0, sizeof(expected.marker_stacks));
                expected.marker_stacks_count = 0U;
                break;
            case COUNT_NINE:
                /* Only the count changes and the length does not, so the decoder has to reject the
                   count itself before it fills an array of QUIL_MARKER_STACK_COUNT stacks. */
                image[len - 1U] = (uint8_t)(QUIL_MARKER_STACK_COUNT + 1U);
                break;
        }
        status = unpack_exact(image, len, &out);
        if (status != cases[i].status)
        {
            printf("image case '%s': status %d\n", cases[i].name, (int)status);
        }
        CHECK(status == cases[i].status);
        if (cases[i].status == QUIL_OK)
        {
            CHECK_SAME(&out, &expected);
        }
    }
}

/* What applying a delta of cur to base must give: base with every field a
   delta carries taken from cur; a root that changes is rewritten whole. */
static void delta_result(const quil_superblock_t *cur, const quil_superblock_t *base, quil_superblock_t *out)
{
    uint32_t i;
    *out = *base;
    /* commit_seq is left as base has it, because a delta does not carry it. When the ring is read,
       the sequence comes from the record header instead. */
    out->alloc_cursor = cur->alloc_cursor;
    out->seq_floor = cur->seq_floor;
    out->bad_block_chain_head = cur->bad_block_chain_head;
    memcpy(out->table_next_id, cur->table_next_id, sizeof(out->table_next_id));
    memcpy(out->marker_stacks, cur->marker_stacks, sizeof(out->marker_stacks));
    out->marker_stacks_count = cur->marker_stacks_count;
    for (i = 0U; i < QUIL_SB_TABLE_CAPACITY; ++i)
    {
        uint8_t rc = quil_sb_table_replica_count_(cur->schema_version, i);
        /* Only the first rc ids and the tag are compared. An equal root keeps the unstored ids of
           base, while a changed one gets zeros there. With rc 1 and a new tag, the result has id 0
           and the tag of cur and zeros in the other ids, even where base had values. */
        if (!quil_block_ref_eq(&cur->table_roots[i], &base->table_roots[i], rc))
        {
            out->table_roots[i] = cur->table_roots[i];
            keep_replicas(&out->table_roots[i], rc);
        }
    }
    for (i = 0U; i < QUIL_SB_INDEX_CAPACITY; ++i)
    {
        uint8_t rc = quil_sb_index_replica_count_(cur->schema_version, i);
        if (!quil_block_ref_eq(&cur->index_roots[i], &base->index_roots[i], rc))
        {
            out->index_roots[i] = cur->index_roots[i];
            keep_replicas(&out->index_roots[i], rc);
        }
    }
    for (i = 0U; i < QUIL_SB_FK_CAPACITY; ++i)
    {
        uint8_t rc = quil_sb_fk_replica_count_(cur->schema_version, i);
        if (!quil_block_ref_eq(&cur->fk_roots[i], &base->fk_roots[i], rc))
        {
            out->fk_roots[i] = cur->fk_roots[i];
            keep_replicas(&out->fk_roots[i], rc);
        }
    }
}

/* A root changes as a tree write changes it: a stored replica id or the tag. */
static void change_root(quil_block_ref_t *ref, uint8_t rc)
{
    /* Draws from 0 to rc inclusive, where rc itself stands for the tag. With rc 2, draws 0 and 1
       replace that replica id and draw 2 replaces the tag. Unstored ids are left alone, since no
       delta entry would result from them. */
    uint32_t which = (uint32_t)rnd_below(rc + 1U);
    if (which == rc)
    {
        ref->tag = rnd();
    }
    else
    {
        ref->replicas[which] = rnd_data_block();
    }
}

/* Some of the fields a delta carries changed, in the slots the version has,
   each with probability 1 in every_n; every_n 1 changes them all. */
static void change_delta_fields(quil_superblock_t *sb, uint32_t every_n)
{
    /* Only slots within the version's counts are changed. A change in a slot beyond them could not
       be read back from a full image, and the comparison with the durable state would fail. */
    const quil_sb_sizes_t *sizes = &quil_sb_sizes_by_version_[sb->schema_version - 1U];
    uint32_t i;
    /* With every_n 1 the draw is 0 each time, so the condition holds for each field. */
    if (rnd_below(every_n) == 0U) sb->alloc_cursor = (quil_disk_block_id_t)rnd_data_block();
    if (rnd_below(every_n) == 0U) sb->seq_floor = rnd();
    if (rnd_below(every_n) == 0U) sb->bad_block_chain_head = rnd();
    if (rnd_below(every_n) == 0U) rnd_stacks(sb);
    for (i = 0U; i < sizes->table_count; ++i)
    {
        if (rnd_below(every_n) == 0U) change_root(&sb->table_roots[i], quil_sb_table_replica_count_(sb->schema_version, i));
        if (rnd_below(every_n) == 0U) sb->table_next_id[i] = rnd();
    }
    for (i = 0U; i < sizes->index_count; ++i)
    {
        if (rnd_below(every_n) == 0U) change_root(&sb->index_roots[i], quil_sb_index_replica_count_(sb->schema_version, i));
    }
    for (i = 0U; i < sizes->fk_count; ++i)
    {
        if (rnd_below(every_n) == 0U) change_root(&sb->fk_roots[i], quil_sb_fk_replica_count_(sb->schema_version, i));
    }
}

/* Compares an encoded and applied delta with the delta_result model, for random versions and
   random changes. */
static void check_delta_round_trips(void)
{
    quil_superblock_t base;
    quil_superblock_t cur;
    quil_superblock_t applied;
    quil_superblock_t expected;
    uint32_t n;
    for (n = 0U; n < 400U; ++n)
    {
        bool complete = false;
        uint16_t len;
        rnd_superblock(&base, 1U + (uint32_t)rnd_below(QUIL_SB_MAX_SCHEMA_VERSION));
        cur = base;
        cur.commit_seq = rnd();
        /* The first 200 rounds change about one field in six, giving short deltas with gaps; the
           last 200 change them all, which may exceed the buffer. */
        change_delta_fields(&cur, n < 200U ? 6U : 1U);
        len = quil_sb_compute_delta_(&cur, &base, delta, DELTA_CAP, &complete);
        applied = base;
        /* Must hold for a cut delta too: the encoder leaves out whole entries and does not stop
           inside one. */
        CHECK(apply_exact(&applied, delta, len) == QUIL_OK);
        delta_result(&cur, &base, &expected);
        if (complete)
        {
            CHECK_SAME(&applied, &expected);
        }
        else
        {
            /* Only a delta wider than its buffer is cut. */
            CHECK(len > DELTA_CAP - 43U - 2U - QUIL_SB_STACKS_BYTES);
        }
    }
}

/* The single difference made between base and cur in a delta case. */
enum delta_edit
{
    NOTHING,
    TAG_ONLY,
    UNSTORED_REPLICA,
    DATABASE_ID,
    SCHEMA_CHECKSUM,
    SCHEMA_VERSION,
    CHUNK_REF,
    STACK_PAST_COUNT,
    STACK_COUNT
};

/* The root slot with the fewest replicas, and that count. */
static uint32_t thinnest_table_slot(uint32_t version, uint8_t *out_rc)
{
    uint32_t best = 0U;
    uint32_t i;
    for (i = 0U; i < quil_sb_sizes_by_version_[version - 1U].table_count; ++i)
    {
        /* The strict comparison keeps the lowest slot when several share the smallest count. */
        if (quil_sb_table_replica_count_(version, i) < quil_sb_table_replica_count_(version, best))
        {
            best = i;
        }
    }
    *out_rc = quil_sb_table_replica_count_(version, best);
    return best;
}

/* Each case makes exactly one change and checks two answers of the encoder: whether the delta says
   everything, and how long it is. A change that no entry can carry must clear the complete flag,
   as the ring would otherwise lose it silently. */
static void check_delta_cases(void)
{
    const struct
    {
        const char *name;
        enum delta_edit edit;
        bool complete;
        int32_t len; /* -1: a root entry of the slot; -2: any length */
    } cases[] = {
        {"nothing changed: empty delta", NOTHING, true, 0},
        {"a changed tag alone: one root entry", TAG_ONLY, true, -1},
        {"a replica id the slot does not store: no entry", UNSTORED_REPLICA, true, 0},
        {"database id: no entry carries it", DATABASE_ID, false, -2},
        {"schema checksum: no entry carries it", SCHEMA_CHECKSUM, false, -2},
        {"schema version: no entry carries it", SCHEMA_VERSION, false, -2},
        {"chunk reference: no entry carries it", CHUNK_REF, false, -2},
        {"a stack past the count", STACK_PAST_COUNT, false, -2},
        {"one more stack: the stacks entry", STACK_COUNT, true, (int32_t)(2U + 2U * QUIL_BETREE_MAX_DEPTH * QUIL_DISK_BLOCK_ID_BYTES)},
    };
    quil_superblock_t base;
    quil_superblock_t cur;
    quil_superblock_t applied;
    uint8_t rc = 0U;
    uint32_t slot = thinnest_table_slot(QUIL_SCHEMA_VERSION, &rc);
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        bool complete = false;
        uint16_t len;
        /* A root entry has one byte of kind, two of slot, the stored ids and eight of tag. With
           one replica and 4-byte ids that is 3 + 4 + 8 = 15 bytes. */
        int32_t want = cases[i].len == -1 ? (int32_t)(3U + rc * QUIL_DISK_BLOCK_ID_BYTES + 8U) : cases[i].len;
        /* When even the thinnest slot stores the maximum number of replicas, there is no unstored
           id to change, and the case does not apply. */
        if (cases[i].edit == UNSTORED_REPLICA && rc == QUIL_MAX_DATA_REPLICAS)
        {
            continue;
        }
        rnd_superblock(&base, QUIL_SCHEMA_VERSION);
        /* One counted stack and zeros behind it, so that base itself has nothing past its count.
           Otherwise the cases that expect a complete delta would depend on the random stacks. */
        base.marker_stacks_count = 1U;
        memset(&base.marker_stacks[1], 0, sizeof(base.marker_stacks) - sizeof(base.marker_stacks[0]));
        cur = base;
        switch (cases[i].edit)
        {
            case NOTHING: break;
            /* Flipping a bit is certain to change the value, which a new random draw is not. */
            case TAG_ONLY: cur.table_roots[slot].tag ^= 1U; break;
            case UNSTORED_REPLICA: cur.table_roots[slot].replicas[QUIL_MAX_DATA_REPLICAS - 1U] ^= 1U; break;
            case DATABASE_ID: cur.database_id ^= 1U; break;
            case SCHEMA_CHECKSUM: cur.schema_checksum ^= 1U; break;
            case SCHEMA_VERSION: cur.schema_version ^= 1U; break;
            case CHUNK_REF: cur.bitmap_chunk_refs[0] ^= 1U; break;
            /* Stack 5 lies past the count of 1, so the stacks entry, which holds counted stacks
               only, cannot express this change. */
            case STACK_PAST_COUNT: cur.marker_stacks[5].levels[0] = QUIL_METADATA_BLOCKS; break;
            case STACK_COUNT:
                cur.marker_stacks_count = 2U;
                cur.marker_stacks[1].levels[2] = QUIL_METADATA_BLOCKS + 1U;
                break;
        }
        len = quil_sb_compute_delta_(&cur, &base, delta, DELTA_CAP, &complete);
        if (complete != cases[i].complete || (want != -2 && (int32_t)len != want))
        {
            printf("delta case '%s': complete %d, length %u\n", cases[i].name, (int)complete, (unsigned)len);
        }
        CHECK(complete == cases[i].complete);
        CHECK(want == -2 || (int32_t)len == want);
        if (cases[i].edit == NOTHING)
        {
            applied = base;
            /* Length 0 is a valid delta and must leave the superblock untouched. */
            CHECK(apply_exact(&applied, delta, 0U) == QUIL_OK);
            CHECK_SAME(&applied, &base);
        }
    }
}

/* Every prefix of a delta that changes everything: a prefix that ends
   between entries applies, any other is corrupt, and none is read past. */
static void check_delta_prefixes_and_bad_entries(void)
{
    const struct
    {
        const char *name;
        uint8_t kind;
        uint32_t slot;
        uint8_t count;
    } bad[] = {
        {"kind 8", 8U, 0U, 0U},
        {"table root beyond capacity", (uint8_t)QUIL_SB_DELTA_KIND_TABLE_ROOT, QUIL_SB_TABLE_CAPACITY, 0U},
        {"index root beyond capacity", (uint8_t)QUIL_SB_DELTA_KIND_INDEX_ROOT, QUIL_SB_INDEX_CAPACITY, 0U},
        {"foreign-key root beyond capacity", (uint8_t)QUIL_SB_DELTA_KIND_FK_ROOT, QUIL_SB_FK_CAPACITY, 0U},
        {"next id beyond capacity", (uint8_t)QUIL_SB_DELTA_KIND_NEXT_ID, QUIL_SB_TABLE_CAPACITY, 0U},
        {"nine marker stacks", (uint8_t)QUIL_SB_DELTA_KIND_MARKER_STACKS, 0U, (uint8_t)(QUIL_MARKER_STACK_COUNT + 1U)},
    };
    quil_superblock_t base;
    quil_superblock_t cur;
    quil_superblock_t applied;
    bool complete = false;
    uint16_t full;
    uint32_t cut;
    uint32_t i;
    rnd_superblock(&base, QUIL_SCHEMA_VERSION);
    cur = base;
    /* All fields change, so the delta holds as many kinds of entry as possible and the cuts below
       fall into each of them. */
    change_delta_fields(&cur, 1U);
    full = quil_sb_compute_delta_(&cur, &base, delta, DELTA_CAP, &complete);
    CHECK(full > 0U);
    for (cut = 0U; cut <= full; ++cut)
    {
        /* Separate from the shared delta buffer, whose contents are still being cut and applied in
           this loop. */
        static uint8_t scratch[QUIL_SB_DELTA_BUF_BYTES];
        bool whole = false;
        /* Finds the entry boundaries without parsing the delta. Given a capacity of cut bytes, the
           encoder writes whole entries only, so it returns exactly cut when an entry ends there
           and less when the cut falls inside one. If the first entry takes 9 bytes, a capacity of
           9 returns 9 and a capacity of 10 returns 9 again. */
        bool boundary = quil_sb_compute_delta_(&cur, &base, scratch, (uint16_t)cut, &whole) == cut;
        applied = base;
        CHECK(apply_exact(&applied, delta, cut) == (boundary ? QUIL_OK : QUIL_ERR_CORRUPT));
        /* The encoder says when it left entries out. */
        CHECK(whole == (complete && cut == full));
    }
    for (i = 0U; i < sizeof(bad) / sizeof(bad[0]); ++i)
    {
        /* Zero-filled and longer than a root entry needs, so that a slot beyond capacity is
           refused for its number and not because the bytes run out. */
        uint8_t entry[8U + QUIL_SB_STACKS_BYTES + QUIL_MAX_DATA_REPLICAS * 8U];
        quil_status_t status;
        memset(entry, 0, sizeof(entry));
        entry[0] = bad[i].kind;
        quil_sb_put_u16_(entry + 1U, (uint16_t)bad[i].slot);
        if (bad[i].kind == QUIL_SB_DELTA_KIND_MARKER_STACKS)
        {
            /* In a stacks entry the byte after the kind is the count, where the other entries have
               the low byte of their slot. */
            entry[1] = bad[i].count;
        }
        applied = base;
        status = apply_exact(&applied, entry, sizeof(entry));
        if (status != QUIL_ERR_CORRUPT)
        {
            printf("bad entry '%s' applied with %d\n", bad[i].name, (int)status);
        }
        CHECK(status == QUIL_ERR_CORRUPT);
    }
}

/* Changes one field of an otherwise plausible superblock at a time. The random base has all its
   ids in the data area, so a refusal can only come from the edit. */
static void check_validity(void)
{
    enum
    {
        AS_IS,
        CURSOR_AT_END,
        CURSOR_IN_METADATA,
        INDEX_ROOT_IN_METADATA,
        TABLE_ROOT_PAST_END,
        ZERO_ROOTS,
        UNSTORED_REPLICA_IN_METADATA
    };
    const struct
    {
        const char *name;
        int edit;
        bool valid;
    } cases[] = {
        {"plausible", AS_IS, true},
        {"cursor at the block count", CURSOR_AT_END, false},
        {"cursor in the metadata area", CURSOR_IN_METADATA, false},
        {"index root in the metadata area", INDEX_ROOT_IN_METADATA, false},
        {"table root past the device", TABLE_ROOT_PAST_END, false},
        {"zero roots", ZERO_ROOTS, true},
        {"other replica ids are not examined", UNSTORED_REPLICA_IN_METADATA, true},
    };
    quil_superblock_t sb;
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        rnd_superblock(&sb, QUIL_SCHEMA_VERSION);
        switch (cases[i].edit)
        {
            case CURSOR_AT_END: sb.alloc_cursor = (quil_disk_block_id_t)QUIL_BLOCK_COUNT; break;
            case CURSOR_IN_METADATA: sb.alloc_cursor = (quil_disk_block_id_t)(QUIL_METADATA_BLOCKS - 1U); break;
            /* Uses the last slot of the capacity, so the validity test has to look at the whole
               array and not just its first slots. */
            case INDEX_ROOT_IN_METADATA: sb.index_roots[QUIL_SB_INDEX_CAPACITY - 1U].replicas[0] = 5U; break;
            /* The block count is the first id past the device, so this catches a comparison that
               is off by one. */
            case TABLE_ROOT_PAST_END: sb.table_roots[0].replicas[0] = QUIL_BLOCK_COUNT; break;
            /* A zero root names no block and must be accepted, although 0 is below the data area. */
            case ZERO_ROOTS:
                memset(sb.table_roots, 0, sizeof(sb.table_roots));
                memset(sb.index_roots, 0, sizeof(sb.index_roots));
                memset(sb.fk_roots, 0, sizeof(sb.fk_roots));
                break;
            /* Only replica 0 of a root decides validity, so an id in the metadata area at position
               1 changes nothing. */
            case UNSTORED_REPLICA_IN_METADATA: sb.fk_roots[0].replicas[1] = 3U; break;
            default: break;
        }
        if (quil_superblock_valid_(&sb) != cases[i].valid)
        {
            printf("validity case '%s' failed\n", cases[i].name);
        }
        CHECK(quil_superblock_valid_(&sb) == cases[i].valid);
    }
}

/* ---- The device and the handles ----------------------------------------- */

static void on_violation(const char *message, void *ctx)
{
    (void)ctx;
    printf("flash rule broken: %s\n", message);
    ++violations;
}

/* Whether every watched block was in use when the ring was first touched. */
static uint64_t watched[QUIL_BITMAP_CHUNK_COUNT];
/* Entries in use in watched; 0 means nothing is watched. */
static uint32_t watched_count;
/* Set by the first write or erase that hits the ring. A check clears it just before the write it
   wants to observe. */
static bool ring_touched;
static bool watched_in_use_at_ring;

/* Tells whether old chunk blocks were given up too early. At the first operation on a ring block
   it samples the writer's in-use bitmap for the watched blocks; if one were free by then, a power
   cut could leave the ring naming a block that may be reused. */
static void note_device_op(uint64_t device_block)
{
    uint64_t physical = device_block / QUIL_BLOCKS_PER_LOGICAL;
    uint32_t i;
    /* Only the first touch counts. Once the ring names the new chunks, the old ones may be freed,
       and a later sample would see that. */
    if (ring_touched)
    {
        return;
    }
    /* The ring's blocks have the logical ids 0 to QUIL_SB_TOTAL - 1, which are mapped to physical
       blocks before the comparison, since the device sees physical ones. */
    for (i = 0U; i < QUIL_SB_TOTAL; ++i)
    {
        if (physical == quil_logical_to_physical_block(i))
        {
            uint32_t w;
            ring_touched = true;
            /* Starts as true, so with an empty watch list the answer stays true. */
            watched_in_use_at_ring = true;
            for (w = 0U; w < watched_count; ++w)
            {
                watched_in_use_at_ring = watched_in_use_at_ring && quil_in_use_bitmap_test_(&db, watched[w]);
            }
        }
    }
}

/* Samples the bitmap before passing the write on, so the sample shows the state the writer had
   when it decided to write. */
static quil_status_t watching_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    note_device_op(block_id);
    return flash_sim_quil_write_block(block_id, offset, data, len, ctx);
}

static quil_status_t watching_erase(uint64_t block_id, void *ctx)
{
    note_device_op(block_id);
    return flash_sim_quil_erase_block(block_id, ctx);
}

/* A boot of a handle: everything zero, the flash as it is. */
static void boot(quil_db_t *h)
{
    memset(h, 0, sizeof(*h));
    h->read_fn = flash_sim_quil_read_block;
    /* Only the writer's handle goes through the watching callbacks; what probe does on the device
       is not noted. */
    h->erase_fn = h == &db ? watching_erase : flash_sim_quil_erase_block;
    h->write_fn = h == &db ? watching_write : flash_sim_quil_write_block;
    h->io_ctx = sim;
    CHECK(quil_rcache_setup_(h) == QUIL_OK);
    /* A zeroed handle has no identity, so both the cache and the superblock are given the one
       database id that all the handles here share. */
    h->rcache.database_id = DB_ID;
    h->superblock.database_id = DB_ID;
}

/* Starts over with new flash and a zeroed writer handle. The ring is still unformatted afterwards:
   a check that needs records calls start_database next. */
static void fresh_device(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
    boot(&db);
}

/* Lets skip matching operations pass, then makes count of them fail. A program or erase that fails
   takes effect by half, which is harsher on the code than one that does nothing. */
static void add_fault(flash_sim_op_t op, uint64_t device_block, uint32_t skip, uint32_t count)
{
    flash_sim_fault_t fault;
    memset(&fault, 0, sizeof(fault));
    fault.op = op;
    fault.block = device_block;
    fault.skip = skip;
    fault.count = count;
    fault.tear = FLASH_SIM_TEAR_HALF;
    CHECK(flash_sim_add_fault(sim, &fault));
}

/* The first active ring block stops reading, and the cache forgets it. */
static void lose_first_active_block(void)
{
    /* The active set holds logical ring blocks, while faults are set on device blocks, so one
       fault is added for each device block of the logical one. They last until the caller clears
       them. */
    uint8_t block = db.sb_blocks_state.active_set[0];
    uint64_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        add_fault(FLASH_SIM_OP_READ, quil_logical_to_physical_block(block) * QUIL_BLOCKS_PER_LOGICAL + d, 0U, FLASH_SIM_FOREVER);
    }
    (void)quil_cache_invalidate(&db.rcache, block);
}

/* The first active ring block loses its records: zeros over the first one
   (past every flash rule), and the cache forgets the block. */
static void wipe_first_active_block(void)
{
    static const uint8_t zeros[16];
    uint8_t block = db.sb_blocks_state.active_set[0];
    /* Writes the simulator's memory directly, so no flash rule is reported and no program is
       counted. The next write must then find out by itself that the block no longer holds its
       records. */
    flash_sim_poke(sim, quil_logical_to_physical_block(block) * QUIL_BLOCKS_PER_LOGICAL, 0U, zeros, sizeof(zeros));
    (void)quil_cache_invalidate(&db.rcache, block);
}

/* The writer's handle on a formatted ring, as format leaves it. */
static void start_database(void)
{
    size_t len;
    /* Marks the calling thread as the writer, as the write path under test runs outside a real
       transaction here. */
    db.active_writer_ = true;
    db.writer_owner_ = QUIL_THREAD_ID();
    db.superblock.schema_version = QUIL_SCHEMA_VERSION;
    db.superblock.schema_checksum = QUIL_SCHEMA_CHECKSUM;
    db.superblock.table_count = QUIL_TABLE_COUNT;
    db.superblock.alloc_cursor = (quil_disk_block_id_t)QUIL_METADATA_BLOCKS;
    /* The superblock, the high-water mark and the record written below all start at sequence 1, so
       the next commit gets 2. */
    db.superblock.commit_seq = 1U;
    db.seq_high_water = 1U;
    len = quil_superblock_pack_(&db.superblock, image);
    CHECK(quil_sb_blocks_format(&db.rcache, image, (uint16_t)len, 1U, &db.sb_blocks_state) == QUIL_CACHE_OK);
    /* The baseline is the superblock the ring holds. Later deltas are measured against it, and
       check_durable compares it with what a fresh handle reads. */
    db.sb_baseline = db.superblock;
}

/* The next commit's sequence and some changed fields. */
static void next_commit(uint32_t every_n)
{
    /* The mark is raised first and then used, so each commit has a higher sequence than any handed
       out before. */
    db.superblock.commit_seq = ++db.seq_high_water;
    change_delta_fields(&db.superblock, every_n);
}

/* The ring as a fresh handle reads it must be the writer's baseline. */
static void check_durable(void)
{
    /* Zeroes the probe together with its cache, so that the read goes to the flash and not to
       blocks cached by an earlier call. */
    boot(&probe);
    CHECK(quil_superblock_read(&probe) == QUIL_OK);
    CHECK_SAME(&probe.superblock, &db.sb_baseline);
}

/* Counts the records of one ring block through the handle's cache and, when out_type is given and
   index is below the count, also reads that record's type, length and sequence. A block whose
   records cannot be counted gives 0, the same as an empty one. */
static uint32_t ring_records(quil_db_t *h, uint8_t block, uint32_t index, uint8_t *out_type, uint32_t *out_len, uint64_t *out_seq)
{
    quil_block_ref_t ref;
    uint32_t count = 0U;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = block;
    if (quil_cache_record_count(&h->rcache, &ref, 1U, QUIL_OWNER_SB, &count) != QUIL_CACHE_OK)
    {
        return 0U;
    }
    if (out_type != NULL && index < count)
    {
        CHECK(quil_cache_read_record(&h->rcache, &ref, 1U, QUIL_OWNER_SB, index, out_type, NULL, 0U, out_len, out_seq) == QUIL_CACHE_OK);
    }
    return count;
}

/* Marks one block in every `every`, from a random offset. With 7, the first marked id is
   QUIL_METADATA_BLOCKS plus 0 to 6, so repeated calls can give different patterns. */
static void mark_some_blocks(uint32_t every)
{
    uint64_t id;
    for (id = QUIL_METADATA_BLOCKS + rnd_below(every); id < QUIL_BLOCK_COUNT; id += every)
    {
        quil_in_use_bitmap_set_(&db, id);
    }
}

/* Chunk c as its block holds it (read through the writer's cache, which
   loads it again), loaded as the loader does (the named chunk blocks marked
   again), equals the in-use bitmap; the stored bits of the named and of the
   replaced chunk block are clear. */
static bool chunk_holds_bitmap(uint32_t c, quil_disk_block_id_t replaced)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    quil_block_ref_t ref;
    uint32_t count = 0U;
    uint32_t len = 0U;
    uint8_t type = 0U;
    uint32_t w;
    uint32_t i;
    bool same = true;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[c]);
    (void)quil_cache_invalidate(&db.rcache, ref.replicas[0]);
    /* Rejects a chunk that has no block yet, and a block that does not hold exactly one record. */
    if (ref.replicas[0] == 0U || quil_cache_record_count(&db.rcache, &ref, 1U, QUIL_OWNER_BITMAP, &count) != QUIL_CACHE_OK || count != 1U)
    {
        return false;
    }
    if (quil_cache_read_record(&db.rcache, &ref, 1U, QUIL_OWNER_BITMAP, 0U, &type, payload, sizeof(payload), &len, NULL) != QUIL_CACHE_OK || type != QUIL_REC_BITMAP_CHUNK || len != quil_bitmap_chunk_bytes_(c))
    {
        return false;
    }
    for (i = 0U; i < 2U; ++i)
    {
        /* Checks the new chunk block first and the replaced one second. Either may belong to
           another chunk's range or, for the replaced one, be 0, and is then skipped. */
        uint64_t id = i == 0U ? ref.replicas[0] : quil_disk_block_id_widen_(replaced);
        if (id != 0U && id / QUIL_BITMAP_CHUNK_BITS == c)
        {
            uint64_t bit = id % QUIL_BITMAP_CHUNK_BITS;
            /* One bit per block, lowest bit first: bit 13 of a chunk is bit 5 of byte 1. */
            same = same && ((payload[bit / 8U] >> (bit % 8U)) & 1U) == 0U;
        }
    }
    for (w = 0U; w < len / 4U; ++w)
    {
        uint32_t word = quil_sb_get_u32_(payload + 4U * w);
        /* First block id covered by this word. Word 2 of chunk 0 covers ids 64 to 95. */
        uint64_t first_id = ((uint64_t)c * QUIL_BITMAP_CHUNK_WORDS + w) * 32U;
        for (i = 0U; i < QUIL_BITMAP_CHUNK_COUNT; ++i)
        {
            uint64_t id = quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[i]);
            if (id >= first_id && id < first_id + 32U)
            {
                /* The stored chunk leaves out the chunk blocks themselves, while the bitmap in
                   memory has them in use. They are added here as a loader would, so that the two
                   words can be compared. */
                word |= 1U << (uint32_t)(id - first_id);
            }
        }
        same = same && word == db.in_use_bitmap[c * QUIL_BITMAP_CHUNK_WORDS + w];
    }
    return same;
}

/* ---- Persistence ---------------------------------------------------------- */

static void check_write_deltas_and_rotations(void)
{
    /* Makes 300 commits and tells a delta from a rotation by whether the first active block
       changed. After each one a fresh handle must read the new baseline. */
    uint8_t previous;
    uint32_t rotations = 0U;
    bool wrapped = false;
    uint32_t n;
    fresh_device();
    start_database();
    previous = db.sb_blocks_state.active_set[0];
    for (n = 0U; n < 300U; ++n)
    {
        uint8_t first = db.sb_blocks_state.active_set[0];
        uint32_t before = ring_records(&db, first, 0U, NULL, NULL, NULL);
        next_commit(2U);
        CHECK(quil_superblock_write(&db) == QUIL_OK);
        CHECK_SAME(&db.sb_baseline, &db.superblock);
        if (db.sb_blocks_state.active_set[0] != previous)
        {
            /* A rotation: fresh blocks holding the full image alone. */
            ++rotations;
            /* The ring is used in rising order, so a first block with a lower number than before
               means that it went past its end and started again. */
            wrapped = wrapped || db.sb_blocks_state.active_set[0] < previous;
            CHECK(ring_records(&db, db.sb_blocks_state.active_set[0], 0U, NULL, NULL, NULL) == 1U);
            CHECK(ring_records(&db, db.sb_blocks_state.active_set[1], 0U, NULL, NULL, NULL) == 1U);
            previous = db.sb_blocks_state.active_set[0];
        }
        else
        {
            /* No rotation means the write appended exactly one record, the delta, to the block it
               already used. */
            CHECK(ring_records(&db, first, 0U, NULL, NULL, NULL) == before + 1U);
        }
        check_durable();
    }
    /* Guards the loop itself: without a rotation past the end of the ring, the reuse of old blocks
       would not have been tried. */
    CHECK(rotations >= 2U && wrapped);
    CHECK(violations == 0U);
}

/* Erases of ring block `block`, over its device blocks. */
static uint64_t ring_block_erases(uint8_t block)
{
    uint64_t n = 0U;
    uint64_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        /* Summed over the device blocks of the logical block, since the simulator counts erases
           for each device block. */
        n += flash_sim_block_counters(sim, quil_logical_to_physical_block(block) * QUIL_BLOCKS_PER_LOGICAL + d).erases;
    }
    return n;
}

/* Writes at one sequence (a commit's, then the one that clears its marker
   stacks), the second taking fresh blocks: the pair the first went to
   started with an older sequence, loses the tie to the fresh image at a
   start and is left as it is, unerased. A pair that started with that
   sequence would win it by its records, and is blanked. */
static void check_writes_at_one_sequence(void)
{
    uint8_t kept[QUIL_SB_ACTIVE];
    uint64_t erases[QUIL_SB_ACTIVE];
    uint32_t records[QUIL_SB_ACTIVE];
    uint32_t i;
    uint32_t n;
    fresh_device();
    start_database();
    /* On the ring's first round a write leaves a pair without room for the
       longest delta. */
    for (n = 0U; n < 1000U && !quil_sb_pair_in_doubt_(&db, db.sb_blocks_state.active_set[0]); ++n)
    {
        /* The loop stops when quil_sb_pair_in_doubt_ reports the active pair, and the bound of
           1000 keeps it finite should that not happen. */
        next_commit(2U);
        CHECK(quil_superblock_write(&db) == QUIL_OK);
    }
    CHECK(n < 1000U);
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        kept[i] = db.sb_blocks_state.active_set[i];
        erases[i] = ring_block_erases(kept[i]);
        records[i] = ring_records(&db, kept[i], 0U, NULL, NULL, NULL);
    }
    /* Fields change without next_commit, so this write has the sequence of the one before it. */
    change_delta_fields(&db.superblock, 2U);
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    CHECK(db.sb_blocks_state.active_set[0] != kept[0] && db.sb_blocks_state.active_set[1] != kept[1]);
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        /* Equal erase counts and equal record counts together show that the old pair was neither
           blanked nor appended to. */
        CHECK(ring_block_erases(kept[i]) == erases[i] && ring_records(&db, kept[i], 0U, NULL, NULL, NULL) == records[i]);
    }
    check_durable();
    /* Once more at that sequence, the first block of the fresh pair lost. */
    kept[1] = db.sb_blocks_state.active_set[1];
    /* The loss makes the next write take fresh blocks. The pair it leaves started with an image of
       this same sequence, and only its second block, kept[1], still has records. */
    wipe_first_active_block();
    change_delta_fields(&db.superblock, 2U);
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    /* That block would tie with the new image and win by its number of records, so it must have
       been blanked. */
    CHECK(ring_records(&db, kept[1], 0U, NULL, NULL, NULL) == 0U);
    check_durable();
    CHECK(violations == 0U);
}

/* Checks how a write moves the sequence floor, then that a write without any change still leaves a
   record. */
static void check_floor_and_unchanged_writes(void)
{
    const struct
    {
        uint64_t high_water;
        uint64_t floor;
        uint64_t want;
    } floors[] = {
        {5000U, 5500U, 6024U},
        {1000U, 3000U, 3000U},
    };
    uint8_t type = 0U;
    uint32_t len = 1U;
    uint64_t seq = 0U;
    uint32_t count;
    uint32_t i;
    for (i = 0U; i < sizeof(floors) / sizeof(floors[0]); ++i)
    {
        fresh_device();
        start_database();
        db.seq_high_water = floors[i].high_water;
        db.superblock.seq_floor = floors[i].floor;
        CHECK(quil_superblock_write(&db) == QUIL_OK);
        CHECK(db.superblock.seq_floor == floors[i].want);
        check_durable();
    }
    /* Nothing changed: still a record, empty, of the current sequence. */
    db.superblock.commit_seq = db.seq_high_water;
    count = ring_records(&db, db.sb_blocks_state.active_set[1], 0U, NULL, NULL, NULL);
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    /* The old count is the index of the record just appended, so this reads the new one. len
       starts at 1 above, so that the 0 expected below must have come from the record. */
    CHECK(ring_records(&db, db.sb_blocks_state.active_set[1], count, &type, &len, &seq) == count + 1U);
    CHECK(type == QUIL_REC_SB_DELTA && len == 0U && seq == db.seq_high_water);
    check_durable();
}

static void check_chunk_persistence(void)
{
    quil_disk_block_id_t first_refs[QUIL_BITMAP_CHUNK_COUNT];
    uint8_t old_active[QUIL_SB_ACTIVE];
    uint32_t c;
    uint32_t round;
    fresh_device();
    start_database();
    for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
    {
        /* Each chunk but the last is full; the last one holds what remains of the bitmap. */
        CHECK(quil_bitmap_chunk_bytes_(c) == (c + 1U < QUIL_BITMAP_CHUNK_COUNT ? QUIL_BITMAP_CHUNK_PAYLOAD_BYTES : QUIL_BITMAP_TOTAL_BYTES - c * QUIL_BITMAP_CHUNK_PAYLOAD_BYTES));
    }
    CHECK(quil_bitmap_chunk_bytes_(QUIL_BITMAP_CHUNK_COUNT) == 0U);
    /* The first round writes chunks where none existed, so it has nothing to watch. The second
       replaces the chunks of the first, and only then is the release of old blocks put to the
       test. */
    for (round = 0U; round < 2U; ++round)
    {
        memcpy(first_refs, db.superblock.bitmap_chunk_refs, sizeof(first_refs));
        memcpy(old_active, db.sb_blocks_state.active_set, sizeof(old_active));
        mark_some_blocks(7U + round);
        watched_count = 0U;
        for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
        {
            if (first_refs[c] != 0U)
            {
                watched[watched_count++] = first_refs[c];
            }
        }
        /* Cleared after the format and right before the write, so that the first ring operation
           noted is one of that write. */
        ring_touched = false;
        /* Losing an active block makes the write rotate to fresh ring blocks, and with the full
           image the bitmap chunks are persisted too. */
        lose_first_active_block();
        next_commit(3U);
        CHECK(quil_superblock_write(&db) == QUIL_OK);
        flash_sim_clear_faults(sim);
        /* Fresh ring blocks with the full image naming new chunk blocks;
           the replaced ones were in use until the ring named the new. */
        CHECK(db.sb_blocks_state.active_set[0] != old_active[0] && db.sb_blocks_state.active_set[1] != old_active[1]);
        CHECK(ring_touched && watched_in_use_at_ring);
        for (c = 0U; c < (QUIL_BITMAP_CHUNK_COUNT + 31U) / 32U; ++c)
        {
            CHECK(db.bitmap_chunk_dirty[c] == 0U);
        }
        for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
        {
            uint64_t now = quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[c]);
            CHECK(now != 0U && now != quil_disk_block_id_widen_(first_refs[c]));
            /* The new chunk block must be in use and must not be listed for retirement in this
               transaction, or it could be handed out while the ring names it. */
            CHECK(quil_in_use_bitmap_test_(&db, now) && !quil_retire_bitmap_test_(db.alloc_bitmap_txn, now));
            CHECK(first_refs[c] == 0U || !quil_in_use_bitmap_test_(&db, first_refs[c]));
            CHECK(chunk_holds_bitmap(c, first_refs[c]));
        }
        check_durable();
    }
    CHECK(violations == 0U);
}

/* A device full below the reserve: the chunks go to blocks of the reserve,
   so that the commit of a delete that freed space does not fail for want of
   a block to name them in; with the reserve full too, the write fails and
   the ring stays as it was. */
static void check_chunks_of_a_full_device(void)
{
    /* First block of the reserve, which takes up the last QUIL_RESERVED_BLOCKS of the device. */
    const uint64_t limit = (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS;
    uint32_t round;
    for (round = 0U; round < 2U; ++round)
    {
        /* Round 0 fills the data area up to the reserve and the write must succeed; round 1 fills
           the reserve as well and it must return QUIL_ERR_FULL. */
        const uint64_t end = round == 0U ? limit : (uint64_t)QUIL_BLOCK_COUNT;
        uint64_t id;
        uint32_t c;
        fresh_device();
        start_database();
        for (id = QUIL_METADATA_BLOCKS; id < end; ++id)
        {
            quil_in_use_bitmap_set_(&db, id);
        }
        lose_first_active_block();
        next_commit(3U);
        CHECK(quil_superblock_write(&db) == (round == 0U ? QUIL_OK : QUIL_ERR_FULL));
        flash_sim_clear_faults(sim);
        for (c = 0U; round == 0U && c < QUIL_BITMAP_CHUNK_COUNT; ++c)
        {
            const uint64_t now = quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[c]);
            /* With everything below the limit in use, the chunks can only have gone to the
               reserve. */
            CHECK(now >= limit && now < (uint64_t)QUIL_BLOCK_COUNT);
            CHECK(chunk_holds_bitmap(c, 0U));
        }
        /* Permission to use the reserve must end with the write, whether it succeeded or not, or
           later allocations would eat into it. */
        CHECK(!db.using_reserve);
        check_durable();
    }
}

static uint32_t data_loss_reports;

static void count_data_loss(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    /* Other events are ignored, so the counter shows reports of lost data only. */
    data_loss_reports += event == QUIL_CORRUPTION_DATA_LOSS ? 1U : 0U;
}

/* A superblock that does not pack is a broken invariant; builds without
   internal assertions report data loss and leave the ring alone. */
static void check_unpackable_superblock(void)
{
#ifndef QUIL_TEST_ASSERTS
    fresh_device();
    start_database();
    /* Set after start_database, because booting the handle zeroes this member. */
    db.corruption_fn = count_data_loss;
    data_loss_reports = 0U;
    /* One version above the tables makes the packer return 0, which is the broken invariant the
       write has to notice. */
    db.superblock.schema_version = QUIL_SB_MAX_SCHEMA_VERSION + 1U;
    CHECK(quil_superblock_write(&db) == QUIL_ERR_CORRUPT);
    CHECK(data_loss_reports == 1U);
    /* The baseline still has the valid version, and the ring must still match it. */
    check_durable();
#endif
}

/* A superblock wider than the delta buffer: a write that changes it whole
   goes to fresh ring blocks as a full image. */
static void check_oversized_delta(void)
{
    quil_superblock_t before;
    uint8_t old_active[QUIL_SB_ACTIVE];
    bool complete = true;
    uint32_t s;
    uint32_t level;
    fresh_device();
    start_database();
    /* A fixed seed, so that the size of the deltas does not depend on which groups ran before. */
    rng = UINT64_C(77);
    next_commit(1U);
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    before = db.superblock;
    next_commit(1U);
    /* Fills every level of every stack. The stacks entry then has its greatest length, on top of
       all the changed roots and next ids. */
    for (s = 0U; s < QUIL_MARKER_STACK_COUNT; ++s)
    {
        for (level = 0U; level < QUIL_BETREE_MAX_DEPTH; ++level)
        {
            db.superblock.marker_stacks[s].levels[level] = rnd_data_block();
        }
    }
    db.superblock.marker_stacks_count = QUIL_MARKER_STACK_COUNT;
    (void)quil_sb_compute_delta_(&db.superblock, &before, delta, DELTA_CAP, &complete);
    /* Makes sure that the case is the intended one: the delta really does not fit before the write
       is tried. */
    CHECK(!complete);
    memcpy(old_active, db.sb_blocks_state.active_set, sizeof(old_active));
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    CHECK(db.sb_blocks_state.active_set[0] != old_active[0]);
    /* One record means a full image alone. A cut delta appended to the old block would have lost
       the fields that did not fit. */
    CHECK(ring_records(&db, db.sb_blocks_state.active_set[0], 0U, NULL, NULL, NULL) == 1U);
    boot(&probe);
    CHECK(quil_superblock_read(&probe) == QUIL_OK);
    /* Compared with the superblock in memory, so that a field missing from both the ring and the
       baseline would be found as well. */
    CHECK_SAME(&probe.superblock, &db.superblock);
}

/* ---- Faults ---------------------------------------------------------------- */

#define NO_FAULT UINT32_MAX

/* The one program or erase of fault_scenario that fails, counted from the
   first write on. */
static uint32_t fault_skip = NO_FAULT;
/* Read only when fault_skip is not NO_FAULT. */
static flash_sim_op_t fault_op;

/* Forty writes: deltas, rotations of full ring blocks, and two chunk
   persistences after the first active block stopped reading. After every
   write the ring holds the writer's baseline; a write that fails leaves the
   baseline and the chunk blocks it replaced as they were. */
static void fault_scenario(uint64_t *out_programs, uint64_t *out_erases)
{
    flash_sim_counters_t start;
    uint32_t n;
    fresh_device();
    /* The same seed in each run gives the same device operations up to the fault, so number k is
       the same program or erase that the counting run saw. */
    rng = UINT64_C(0x0123456789ABCDEF);
    start_database();
    mark_some_blocks(5U);
    /* Taken after the format, and the fault is added at this same point, so the totals and
       fault_skip count from the same operation. */
    start = flash_sim_totals(sim);
    if (fault_skip != NO_FAULT)
    {
        /* A count of 1 lets the operations after the failed one succeed, so the rest of the run
           shows whether the writer recovers. */
        add_fault(fault_op, FLASH_SIM_ANY_BLOCK, fault_skip, 1U);
    }
    for (n = 0U; n < 40U; ++n)
    {
        quil_superblock_t baseline = db.sb_baseline;
        quil_disk_block_id_t refs[QUIL_BITMAP_CHUNK_COUNT];
        quil_status_t status;
        uint32_t c;
        memcpy(refs, db.superblock.bitmap_chunk_refs, sizeof(refs));
        /* Two of the writes find their first active block without records and must persist the
           chunks and rotate; the second of them replaces the chunk blocks of the first. */
        if (n == 10U || n == 25U)
        {
            wipe_first_active_block();
            mark_some_blocks(11U);
        }
        next_commit(2U);
        status = quil_superblock_write(&db);
        if (status != QUIL_OK)
        {
            CHECK(status == QUIL_ERR_IO || status == QUIL_ERR_FULL || status == QUIL_ERR_CORRUPT);
            /* The baseline must not move on a failure. The ring still holds the old state, and a
               delta measured against a newer one would leave out the changes of the failed write. */
            CHECK_SAME(&db.sb_baseline, &baseline);
            CHECK(memcmp(refs, db.superblock.bitmap_chunk_refs, sizeof(refs)) == 0);
            for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
            {
                /* The ring still names these chunk blocks, so they must not have become free for
                   reuse. */
                CHECK(refs[c] == 0U || quil_in_use_bitmap_test_(&db, refs[c]));
            }
        }
        /* Runs after failures as well. The changes of a failed write stay in db.superblock, so the
           next write that succeeds has to bring them along. */
        check_durable();
    }
    *out_programs = flash_sim_totals(sim).programs - start.programs;
    *out_erases = flash_sim_totals(sim).erases - start.erases;
}

static void check_write_faults(void)
{
    const flash_sim_op_t ops[] = {FLASH_SIM_OP_PROGRAM, FLASH_SIM_OP_ERASE};
    uint64_t programs = 0U;
    uint64_t erases = 0U;
    uint64_t unused;
    uint32_t o;
    /* A run without a fault, to learn how many programs and erases there are to fail. */
    fault_scenario(&programs, &erases);
    CHECK(programs > 40U && erases > 4U);
    for (o = 0U; o < 2U; ++o)
    {
        uint64_t total = ops[o] == FLASH_SIM_OP_PROGRAM ? programs : erases;
        uint64_t k;
        /* One complete scenario for each operation, failing the first, then the second, and so on
           to the last. */
        for (k = 0U; k < total; ++k)
        {
            uint32_t before = (uint32_t)failures;
            fault_skip = (uint32_t)k;
            fault_op = ops[o];
            fault_scenario(&unused, &unused);
            /* Stops at the first k that adds a failure and prints it, since the following ones
               would mostly repeat the same report. */
            if ((uint32_t)failures != before)
            {
                printf("fault at %s %llu\n", flash_sim_op_name(ops[o]), (unsigned long long)k);
                return;
            }
        }
    }
    fault_skip = NO_FAULT;
}

/* ---- Read ------------------------------------------------------------------ */

enum read_case
{
    /* How the ring is prepared before a fresh handle reads it. */
    BLANK_RING,
    UNREADABLE_RING,
    IMAGE_ONLY,
    OTHER_RECORD_AFTER_IMAGE,
    IMAGE_PAST_BUFFER,
    DELTA_PAST_BUFFER,
    IMPLAUSIBLE,
    LATER_SCHEMA
};

/* Writes a ring by hand through the block layer, one way for each case, and checks the status that
   a fresh handle's read gives. The results must tell a blank ring, which may be formatted, from
   one that could not be read, which must not be taken for blank. */
static void check_read_cases(void)
{
    const struct
    {
        const char *name;
        enum read_case setup;
        quil_status_t status;
    } cases[] = {
        {"blank ring: asks for a format", BLANK_RING, QUIL_ERR_NOT_FOUND},
        {"no record readable where reads failed: not blank", UNREADABLE_RING, QUIL_ERR_IO},
        {"image alone, sequence from the record header", IMAGE_ONLY, QUIL_OK},
        {"a record other than a delta after the image", OTHER_RECORD_AFTER_IMAGE, QUIL_ERR_CORRUPT},
        {"an image longer than its buffer", IMAGE_PAST_BUFFER, QUIL_ERR_CORRUPT},
        {"a delta longer than its buffer", DELTA_PAST_BUFFER, QUIL_ERR_CORRUPT},
        {"cursor in the metadata area", IMPLAUSIBLE, QUIL_ERR_CORRUPT},
        {"written under a later schema", LATER_SCHEMA, QUIL_ERR_SCHEMA},
    };
    static uint8_t big[QUIL_SB_DELTA_BUF_BYTES + 1U];
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_status_t status;
        size_t len;
        fresh_device();
        db.superblock.schema_version = QUIL_SCHEMA_VERSION;
        db.superblock.alloc_cursor = (quil_disk_block_id_t)(QUIL_METADATA_BLOCKS + 3U);
        db.superblock.table_count = QUIL_TABLE_COUNT;
        /* The image says 5 while its record is written with sequence 9, so the check can tell
           which of the two the reader uses. */
        db.superblock.commit_seq = 5U;
        if (cases[i].setup == IMPLAUSIBLE)
        {
            db.superblock.alloc_cursor = 0U;
        }
        len = quil_superblock_pack_(&db.superblock, image);
        if (cases[i].setup == LATER_SCHEMA)
        {
            /* Changed in the packed bytes, because packing such a version gives no image at all. */
            quil_sb_put_u32_(image + VERSION_OFFSET, QUIL_SB_MAX_SCHEMA_VERSION + 1U);
        }
        memset(big, 0, sizeof(big));
        memcpy(big, image, len);
        if (cases[i].setup != BLANK_RING)
        {
            /* A blank ring skips this and stays as the device was created. The image case that is
               too long claims one byte more than the largest image. */
            CHECK(quil_sb_blocks_format(&db.rcache, big, (uint16_t)(cases[i].setup == IMAGE_PAST_BUFFER ? QUIL_SB_DISK_BYTES + 1U : len), 9U, &db.sb_blocks_state) == QUIL_CACHE_OK);
        }
        if (cases[i].setup == OTHER_RECORD_AFTER_IMAGE || cases[i].setup == DELTA_PAST_BUFFER)
        {
            /* An empty delta first: the bad record is not record 1. */
            CHECK(quil_sb_blocks_commit(&db.rcache, (uint8_t)QUIL_REC_SB_DELTA, big, 0U, image, (uint16_t)len, 10U, &db.sb_blocks_state) == QUIL_CACHE_OK);
            memset(big, 0, sizeof(big));
            CHECK(quil_sb_blocks_commit(&db.rcache, (uint8_t)(cases[i].setup == DELTA_PAST_BUFFER ? QUIL_REC_SB_DELTA : QUIL_REC_BITMAP_CHUNK), big, (uint16_t)(cases[i].setup == DELTA_PAST_BUFFER ? sizeof(big) : 8U), image, (uint16_t)len, 11U, &db.sb_blocks_state) == QUIL_CACHE_OK);
            /* Image, empty delta and bad record in the same block. A rotation on the way would
               have dropped the bad record, and the case would test nothing. */
            CHECK(ring_records(&db, db.sb_blocks_state.active_set[0], 0U, NULL, NULL, NULL) == 3U);
        }
        if (cases[i].setup == UNREADABLE_RING)
        {
            /* Added after the ring is written and before the probe boots, so the writing succeeds
               and all reads from then on fail. */
            add_fault(FLASH_SIM_OP_READ, FLASH_SIM_ANY_BLOCK, 0U, FLASH_SIM_FOREVER);
        }
        boot(&probe);
        status = quil_superblock_read(&probe);
        if (status != cases[i].status)
        {
            printf("read case '%s': %d\n", cases[i].name, (int)status);
        }
        CHECK(status == cases[i].status);
        if (cases[i].setup == IMAGE_ONLY)
        {
            /* The sequence of the newest record, not the image's; the next
               rotation starts behind the newest block. */
            CHECK_SAME(&probe.sb_baseline, &probe.superblock);
            CHECK(probe.superblock.commit_seq == 9U);
            /* Puts the image's own sequence back, so that the comparison covers all the other
               fields. */
            probe.superblock.commit_seq = 5U;
            CHECK_SAME(&probe.superblock, &db.superblock);
            /* After a read, only the block that the superblock came from is active; the second
               place stays empty although two blocks were written. */
            CHECK(probe.sb_blocks_state.active_set[0] == 0U && probe.sb_blocks_state.active_set[1] == QUIL_SB_SLOT_NONE);
            CHECK(probe.sb_blocks_state.alloc_cursor == 1U && probe.sb_blocks_state.commit_seq == 9U);
        }
    }
}

/* ---- Readers beside the writer --------------------------------------------- */

#define READER_BLOCKS 12U
/* Each thread starts from its own seed, 1 to READERS, so they visit the blocks in different
   orders. */
#define READERS 3U

static atomic_int readers_stop;
/* Counted instead of checked inside the threads; the main thread looks at it after joining them. */
static atomic_uint reader_mismatches;

/* The last READER_BLOCKS blocks of the device, counted downwards: index 0 is the last block, index
   11 the twelfth from the end. */
static uint64_t reader_block(uint32_t i)
{
    return QUIL_BLOCK_COUNT - 1U - i;
}

/* Readers load blocks the cache cannot hold all at once, so that their
   misses read replicas while the writer builds and appends chunks. */
static void *reader_main(void *arg)
{
    uint32_t seed = (uint32_t)(uintptr_t)arg;
    while (atomic_load(&readers_stop) == 0)
    {
        uint8_t payload[64];
        quil_block_ref_t ref;
        uint32_t len = 0U;
        /* A generator private to the thread, since the shared rnd state has no lock. The unsigned
           arithmetic wraps by definition. */
        uint32_t i = (seed = seed * 1103515245U + 12345U) % READER_BLOCKS;
        memset(&ref, 0, sizeof(ref));
        ref.replicas[0] = reader_block(i);
        /* The first and last payload byte both hold the block's index, so a read that returns
           another block's data is noticed. */
        if (quil_cache_read_record(&db.rcache, &ref, 1U, QUIL_OWNER_TABLE(0U), 0U, NULL, payload, sizeof(payload), &len, NULL) != QUIL_CACHE_OK || len != sizeof(payload) || payload[0] != (uint8_t)i || payload[63] != (uint8_t)i)
        {
            atomic_fetch_add(&reader_mismatches, 1U);
        }
    }
    return NULL;
}

static void check_readers_beside_chunk_writes(void)
{
    pthread_t readers[READERS];
    quil_disk_block_id_t old_refs[QUIL_BITMAP_CHUNK_COUNT];
    uint32_t i;
    uint32_t round;
    fresh_device();
    start_database();
    for (i = 0U; i < READER_BLOCKS; ++i)
    {
        uint8_t payload[64];
        quil_block_ref_t ref;
        uint32_t index = 0U;
        memset(&ref, 0, sizeof(ref));
        memset(payload, (int)i, sizeof(payload));
        ref.replicas[0] = reader_block(i);
        /* Marked in use, so that the chunk writer does not allocate a block the readers are
           reading. */
        quil_in_use_bitmap_set_(&db, ref.replicas[0]);
        CHECK(quil_cache_init_block(&db.rcache, &ref, 1U, QUIL_OWNER_TABLE(0U)) == QUIL_CACHE_OK);
        CHECK(quil_cache_append_record(&db.rcache, &ref, 1U, QUIL_OWNER_TABLE(0U), (uint8_t)QUIL_REC_OVF_CHUNK, payload, sizeof(payload), 1U, &index) == QUIL_CACHE_OK);
    }
    atomic_store(&readers_stop, 0);
    atomic_store(&reader_mismatches, 0U);
    for (i = 0U; i < READERS; ++i)
    {
        CHECK(pthread_create(&readers[i], NULL, reader_main, (void *)(uintptr_t)(i + 1U)) == 0);
    }
    for (round = 0U; round < 40U; ++round)
    {
        uint32_t c;
        /* A new pattern each round, keeping the readers' and the chunk blocks. */
        memset(db.in_use_bitmap, 0, sizeof(db.in_use_bitmap));
        /* The bitmap was just cleared, and without these bits the next chunk write could take a
           reader's block or a chunk block that is still named. */
        for (i = 0U; i < READER_BLOCKS; ++i)
        {
            quil_in_use_bitmap_set_(&db, reader_block(i));
        }
        for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
        {
            quil_in_use_bitmap_set_(&db, quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[c]));
        }
        mark_some_blocks(3U + round % 5U);
        /* Marks all the chunks dirty, so that each is written in every round, even when its bits
           happen to be the same. */
        memset(db.bitmap_chunk_dirty, 0xFF, sizeof(db.bitmap_chunk_dirty));
        CHECK(quil_bitmap_persist_dirty_chunks_(&db, old_refs) == QUIL_OK);
        /* Completes the replacement as after a successful superblock write. No superblock is
           written in this check, only the chunks. */
        quil_bitmap_chunks_settle_(&db, old_refs, true);
        for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
        {
            CHECK(chunk_holds_bitmap(c, old_refs[c]));
        }
    }
    atomic_store(&readers_stop, 1);
    for (i = 0U; i < READERS; ++i)
    {
        /* Joined before the counter is read and before another check may replace the device the
           readers use. */
        CHECK(pthread_join(readers[i], NULL) == 0);
    }
    CHECK(atomic_load(&reader_mismatches) == 0U);
}

/* ---- Power cuts ------------------------------------------------------------ */

#define SWEEP_WRITES 60U

/* What a scenario and its check share. A first run without a cut records the superblock after each
   write; the later runs repeat the writes from the same seed and are cut, and acked tells which
   recorded states are acceptable then. expected[0] is the state found at the start, expected[n]
   the one after write n. */
typedef struct
{
    uint64_t seed;
    uint32_t writes;
    uint32_t wipe_at;
    bool recording;
    uint32_t acked;
    uint32_t rotations;
    quil_superblock_t expected[SWEEP_WRITES + 1U];
} sweep_ctx_t;

static sweep_ctx_t outer;
/* Kept apart from outer, since a continued sweep runs inside a check of the outer one, whose
   recorded states are still needed afterwards. */
static sweep_ctx_t inner;
/* The outer sweep's stride, and how many of its runs apart the runs that go
   on and are cut again lie: every 23rd cut of a full sweep, about as many
   of a sampled one. */
static uint64_t outer_stride = 1U;
static uint64_t continue_every = 23U;
/* Continued sweeps done for the current tear, so that the sampling can be shown to have picked
   some. */
static uint32_t continued;

/* Init as far as this layer goes: the superblock read back, the chunk blocks
   it names in use, the writer's thread. */
static bool mount(void)
{
    uint32_t c;
    boot(&db);
    if (quil_superblock_read(&db) != QUIL_OK)
    {
        return false;
    }
    db.active_writer_ = true;
    db.writer_owner_ = QUIL_THREAD_ID();
    /* Sequences go on from the durable one, so new commits are higher than what the ring holds. */
    db.seq_high_water = db.superblock.commit_seq;
    for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
    {
        /* Without this the zeroed bitmap would show the named chunk blocks as free, and the next
           chunk write could erase one of them before the ring stops naming it. */
        quil_in_use_bitmap_set_(&db, quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[c]));
    }
    return true;
}

/* Writes with random roots, next ids, cursor, chain head, floor and marker
   stacks; one of them after the first active block lost its records, so that
   it persists the chunks and rotates. A write at the same sequence as the one
   before is a reservation's. */
static void sweep_scenario(flash_sim_t *s, void *vctx)
{
    sweep_ctx_t *ctx = (sweep_ctx_t *)vctx;
    uint32_t n;
    (void)s;
    /* Cleared before mounting, so that a run cut during the mount counts as having acknowledged
       nothing. */
    ctx->acked = 0U;
    if (!mount())
    {
        return;
    }
    /* Restarted in every run: the cut runs must make the same changes as the recorded one, or
       expected would not apply to them. */
    rng = ctx->seed;
    if (ctx->recording)
    {
        ctx->expected[0] = db.sb_baseline;
    }
    for (n = 1U; n <= ctx->writes; ++n)
    {
        uint8_t first = db.sb_blocks_state.active_set[0];
        if (n == ctx->wipe_at)
        {
            wipe_first_active_block();
            mark_some_blocks(9U);
        }
        /* Four writes in five are commits. The fifth keeps commit_seq and moves the high-water
           mark on by 1 to 3000, which can bring it near or past the stored floor and so make the
           write raise that floor. */
        if (rnd_below(5U) != 0U)
        {
            db.superblock.commit_seq = ++db.seq_high_water;
        }
        else
        {
            db.seq_high_water += 1U + rnd_below(3000U);
        }
        change_delta_fields(&db.superblock, 2U);
        /* The first failed write ends the run, as a device without power would. acked then still
           names the last write that was reported done. */
        if (quil_superblock_write(&db) != QUIL_OK)
        {
            return;
        }
        ctx->acked = n;
        if (ctx->recording)
        {
            ctx->expected[n] = db.sb_baseline;
            /* Counted while recording only, so the cut runs do not add to it. */
            ctx->rotations += db.sb_blocks_state.active_set[0] != first ? 1U : 0U;
        }
    }
}

/* The chunk blocks a superblock names each hold one chunk record of the
   chunk's size. */
static bool chunks_readable(quil_db_t *h)
{
    uint32_t c;
    for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
    {
        quil_block_ref_t ref;
        uint32_t count = 0U;
        uint32_t len = 0U;
        uint8_t type = 0U;
        memset(&ref, 0, sizeof(ref));
        ref.replicas[0] = quil_disk_block_id_widen_(h->superblock.bitmap_chunk_refs[c]);
        if (ref.replicas[0] == 0U)
        {
            /* No block has been named for this chunk yet, which is a valid state and not a missing
               one. */
            continue;
        }
        if (quil_cache_record_count(&h->rcache, &ref, 1U, QUIL_OWNER_BITMAP, &count) != QUIL_CACHE_OK || count != 1U)
        {
            return false;
        }
        if (quil_cache_read_record(&h->rcache, &ref, 1U, QUIL_OWNER_BITMAP, 0U, &type, NULL, 0U, &len, NULL) != QUIL_CACHE_OK || type != QUIL_REC_BITMAP_CHUNK || len != quil_bitmap_chunk_bytes_(c))
        {
            return false;
        }
    }
    return true;
}

/* Reads the flash with a fresh handle and returns 0 when the state is acceptable, 1 when no
   superblock can be read, 2 when a named chunk is unusable and 3 when the superblock is neither of
   the two allowed ones. */
static int sweep_check_state(const sweep_ctx_t *ctx)
{
    boot(&probe);
    if (quil_superblock_read(&probe) != QUIL_OK)
    {
        return 1;
    }
    if (!chunks_readable(&probe))
    {
        return 2;
    }
    if (sb_diff(&probe.superblock, &ctx->expected[ctx->acked]) == NULL)
    {
        return 0;
    }
    /* The write in flight may have become durable before it was acknowledged. With acked 7, states
       7 and 8 both pass. After the last write there is no next one, and the first test keeps the
       index inside the recorded states. */
    if (ctx->acked < ctx->writes && sb_diff(&probe.superblock, &ctx->expected[ctx->acked + 1U]) == NULL)
    {
        return 0;
    }
    return 3;
}

static int inner_check(flash_sim_t *s, uint64_t cut, void *vctx)
{
    sweep_ctx_t *ctx = (sweep_ctx_t *)vctx;
    (void)s;
    /* Cut 0 is the run without a cut, the one that records. From then on the recorded states must
       stay as they are. */
    if (cut == 0U)
    {
        ctx->recording = false;
    }
    return sweep_check_state(ctx);
}

/* After every cut: the last acknowledged superblock or the one in flight.
   At a sample of cuts the scenario goes on from there and is cut again. */
static int outer_check(flash_sim_t *s, uint64_t cut, void *vctx)
{
    sweep_ctx_t *ctx = (sweep_ctx_t *)vctx;
    flash_sim_sweep_options_t options;
    flash_sim_sweep_result_t result;
    int verdict;
    if (cut == 0U)
    {
        ctx->recording = false;
    }
    verdict = sweep_check_state(ctx);
    /* (cut - 1) / outer_stride numbers the cut runs from 0, and those with remainder 6 go on. With
       stride 1 and continue_every 23 these are cuts 7, 30, 53 and so on; with continue_every 1 the
       remainder is 0 on both sides and every cut run goes on. */
    if (verdict != 0 || cut == 0U || ((cut - 1U) / outer_stride) % continue_every != 6U % continue_every)
    {
        return verdict;
    }
    memset(&inner, 0, sizeof(inner));
    /* Derived from the cut, so that a continued sweep makes other changes at each cut yet can be
       repeated exactly. */
    inner.seed = cut * UINT64_C(0x9E3779B97F4A7C15) + 1U;
    inner.writes = 12U;
    inner.wipe_at = 4U;
    inner.recording = true;
    memset(&options, 0, sizeof(options));
    options.stride = flash_sim_sampled_stride(5U);
    options.tear = FLASH_SIM_TEAR_RANDOM_BITS;
    /* Runs on the same simulator, so its scenario mounts whatever the outer cut left behind,
       half-written blocks included. */
    result = flash_sim_sweep(s, sweep_scenario, inner_check, &inner, &options);
    ++continued;
    if (result.status != FLASH_SIM_SWEEP_OK)
    {
        printf("continued sweep after cut %llu: status %d at cut %llu, check %d\n", (unsigned long long)cut, (int)result.status, (unsigned long long)result.failed_cut, result.check_result);
        /* A code of its own, so the outer report can tell a failed continuation from a bad state
           right after the first cut. */
        return 4;
    }
    return 0;
}

static void check_power_cuts(void)
{
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS, FLASH_SIM_TEAR_COMPLETE};
    uint32_t t;
    fresh_device();
    start_database();
    /* A normal write on top of the format, so that the sweep starts from a ring that has been
       written to and not just formatted. */
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    for (t = 0U; t < sizeof(tears) / sizeof(tears[0]); ++t)
    {
        flash_sim_sweep_options_t options;
        flash_sim_sweep_result_t result;
        memset(&outer, 0, sizeof(outer));
        /* A different seed for each way of tearing, so the three sweeps also differ in their
           changes. */
        outer.seed = UINT64_C(0xC0FFEE) + t;
        outer.writes = SWEEP_WRITES;
        outer.wipe_at = 30U;
        outer.recording = true;
        memset(&options, 0, sizeof(options));
        options.stride = flash_sim_sampled_stride(1U);
        options.tear = tears[t];
        outer_stride = options.stride;
        /* Keeps the continued runs about 23 cuts apart when the sweep is sampled: a stride of 4
           gives 23 / 4 = 5 runs, or 20 cuts. From a stride of 23 on it is 1, which also keeps the
           modulus in outer_check from becoming 0. */
        continue_every = outer_stride < 23U ? 23U / outer_stride : 1U;
        continued = 0U;
        result = flash_sim_sweep(sim, sweep_scenario, outer_check, &outer, &options);
        if (result.status != FLASH_SIM_SWEEP_OK)
        {
            printf("sweep tear %u: status %d at cut %llu of %llu, check %d\n", (unsigned)tears[t], (int)result.status, (unsigned long long)result.failed_cut, (unsigned long long)result.cut_points, result.check_result);
        }
        CHECK(result.status == FLASH_SIM_SWEEP_OK);
        /* The first write after the start and the one after the wipe. */
        CHECK(outer.rotations >= 2U);
        /* Shows that the sweep had substance: more than two places to cut per write on average,
           and at least three continued runs. */
        CHECK(result.cut_points > 2U * SWEEP_WRITES && continued > 2U);
    }
    CHECK(violations == 0U);
}

/* Runs the named groups in the order given, within one process, so the device, the random state
   and the failure count carry over from one to the next. */
int main(int argc, char **argv)
{
    int i;
    for (i = 1; i < argc; ++i)
    {
        const char *group = argv[i];
        if (strcmp(group, "codec") == 0)
        {
            check_replica_lookups();
            check_pack_round_trips();
            check_image_boundaries();
            check_delta_round_trips();
            check_delta_cases();
            check_delta_prefixes_and_bad_entries();
            check_validity();
        }
        else if (strcmp(group, "zero-replica-slot") == 0)
        {
            /* Depends on a build with edited slot tables, which its first check requires, so it is
               a group of its own and not part of codec. */
            check_zero_replica_slot();
        }
        else if (strcmp(group, "overflow") == 0)
        {
            check_oversized_delta();
        }
        else if (strcmp(group, "write") == 0)
        {
            check_write_deltas_and_rotations();
            check_writes_at_one_sequence();
            check_floor_and_unchanged_writes();
            check_chunk_persistence();
            check_chunks_of_a_full_device();
            check_unpackable_superblock();
        }
        else if (strcmp(group, "faults") == 0)
        {
            check_write_faults();
        }
        else if (strcmp(group, "read") == 0)
        {
            check_read_cases();
        }
        else if (strcmp(group, "threads") == 0)
        {
            check_readers_beside_chunk_writes();
        }
        else if (strcmp(group, "sweep") == 0)
        {
            check_power_cuts();
        }
        else
        {
            printf("unknown group %s\n", group);
            /* A misspelled group name counts as a failure, so that it cannot pass as a run in
               which nothing went wrong. */
            ++failures;
        }
    }
    /* The codec checks do not create a device, so there may be none to destroy. */
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
