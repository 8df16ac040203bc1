// The superblock of quil_runtime.c: its image and delta codec, the replica
// counts of every root, and its persistence in the ring with the in-use
// bitmap's chunks.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Byte codec, replica counts, image, delta and the plausibility test.
constexpr std::string_view kCodec = R"C(static void quil_sb_put_u16_(uint8_t *buf, uint16_t v)
{
    buf[0] = (uint8_t)v;
    buf[1] = (uint8_t)(v >> 8);
}

static uint16_t quil_sb_get_u16_(const uint8_t *buf)
{
    return (uint16_t)((uint32_t)buf[0] | ((uint32_t)buf[1] << 8));
}

static void quil_sb_put_u32_(uint8_t *buf, uint32_t v)
{
    buf[0] = (uint8_t)v;
    buf[1] = (uint8_t)(v >> 8);
    buf[2] = (uint8_t)(v >> 16);
    buf[3] = (uint8_t)(v >> 24);
}

static uint32_t quil_sb_get_u32_(const uint8_t *buf)
{
    return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8) | ((uint32_t)buf[2] << 16) | ((uint32_t)buf[3] << 24);
}

/* The image is packed at every commit. The target is little-endian (no
   other builds), so a value goes out as it lies in memory, low bytes first,
   in one copy rather than a shift a byte. */
static void quil_sb_put_u64_(uint8_t *buf, uint64_t v)
{
    memcpy(buf, &v, sizeof(v));
}

static uint64_t quil_sb_get_u64_(const uint8_t *buf)
{
    uint64_t v = 0U;
    uint32_t i;
    for (i = 0U; i < 8U; ++i)
    {
        v |= (uint64_t)buf[i] << (8U * i);
    }
    return v;
}

static void quil_sb_put_blkid_(uint8_t *buf, quil_disk_block_id_t v)
{
    uint64_t wide = (uint64_t)v;
    memcpy(buf, &wide, QUIL_DISK_BLOCK_ID_BYTES);
}

static quil_disk_block_id_t quil_sb_get_blkid_(const uint8_t *buf)
{
    uint64_t v = 0U;
    uint32_t i;
    for (i = 0U; i < QUIL_DISK_BLOCK_ID_BYTES; ++i)
    {
        v |= (uint64_t)buf[i] << (8U * i);
    }
    return (quil_disk_block_id_t)v;
}

/* A version outside the tables, or a slot beyond the capacity, has one
   replica: every caller can rely on at least one. */
uint8_t quil_sb_table_replica_count_(uint32_t schema_version, uint32_t slot)
{
    uint8_t count;
    if (schema_version == 0U || schema_version > QUIL_SB_MAX_SCHEMA_VERSION || slot >= QUIL_SB_TABLE_CAPACITY)
    {
        return 1U;
    }
    count = quil_table_replicas_by_version_[schema_version - 1U][slot];
    return count == 0U ? 1U : count;
}

uint8_t quil_sb_index_replica_count_(uint32_t schema_version, uint32_t slot)
{
    uint8_t count;
    if (schema_version == 0U || schema_version > QUIL_SB_MAX_SCHEMA_VERSION || slot >= QUIL_SB_INDEX_CAPACITY)
    {
        return 1U;
    }
    count = quil_index_replicas_by_version_[schema_version - 1U][slot];
    return count == 0U ? 1U : count;
}

uint8_t quil_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot)
{
    uint8_t count;
    if (schema_version == 0U || schema_version > QUIL_SB_MAX_SCHEMA_VERSION || slot >= QUIL_SB_FK_CAPACITY)
    {
        return 1U;
    }
    count = quil_fk_replicas_by_version_[schema_version - 1U][slot];
    return count == 0U ? 1U : count;
}

#define QUIL_SB_FIXED_HEADER_BYTES (41U + (uint32_t)QUIL_DISK_BLOCK_ID_BYTES * (1U + (uint32_t)QUIL_BITMAP_CHUNK_COUNT))
#define QUIL_SB_STACKS_BYTES ((uint32_t)QUIL_MARKER_STACK_COUNT * (uint32_t)QUIL_BETREE_MAX_DEPTH * (uint32_t)QUIL_DISK_BLOCK_ID_BYTES)

/* A root as stored: its first replica_count ids, then its tag. */
static uint32_t quil_sb_put_root_(uint8_t *buf, const quil_block_ref_t *ref, uint8_t replica_count)
{
    uint32_t i;
    for (i = 0U; i < replica_count; ++i)
    {
        quil_sb_put_blkid_(buf + i * QUIL_DISK_BLOCK_ID_BYTES, quil_disk_block_id_narrow_(ref->replicas[i]));
    }
    quil_sb_put_u64_(buf + (uint32_t)replica_count * QUIL_DISK_BLOCK_ID_BYTES, ref->tag);
    return (uint32_t)replica_count * QUIL_DISK_BLOCK_ID_BYTES + 8U;
}

/* The replica ids a root does not store read back as 0. */
static void quil_sb_get_root_(const uint8_t *buf, uint8_t replica_count, quil_block_ref_t *ref)
{
    uint32_t i;
    memset(ref, 0, sizeof(*ref));
    for (i = 0U; i < replica_count; ++i)
    {
        ref->replicas[i] = quil_disk_block_id_widen_(quil_sb_get_blkid_(buf + i * QUIL_DISK_BLOCK_ID_BYTES));
    }
    ref->tag = quil_sb_get_u64_(buf + (uint32_t)replica_count * QUIL_DISK_BLOCK_ID_BYTES);
}

static uint32_t quil_sb_put_stacks_(uint8_t *buf, const quil_marker_stack_t *stacks, uint32_t count)
{
    uint32_t at = 0U;
    uint32_t s;
    uint32_t level;
    for (s = 0U; s < count; ++s)
    {
        for (level = 0U; level < QUIL_BETREE_MAX_DEPTH; ++level)
        {
            quil_sb_put_blkid_(buf + at, quil_disk_block_id_narrow_(stacks[s].levels[level]));
            at += QUIL_DISK_BLOCK_ID_BYTES;
        }
    }
    return at;
}

static void quil_sb_get_stacks_(const uint8_t *buf, quil_marker_stack_t *stacks, uint32_t count)
{
    uint32_t at = 0U;
    uint32_t s;
    uint32_t level;
    for (s = 0U; s < count; ++s)
    {
        for (level = 0U; level < QUIL_BETREE_MAX_DEPTH; ++level)
        {
            stacks[s].levels[level] = quil_disk_block_id_widen_(quil_sb_get_blkid_(buf + at));
            at += QUIL_DISK_BLOCK_ID_BYTES;
        }
    }
}

/* The slot counts of a version, NULL for one the tables do not describe. */
static const quil_sb_sizes_t *quil_sb_version_sizes_(uint32_t schema_version)
{
    if (schema_version == 0U || schema_version > QUIL_SB_MAX_SCHEMA_VERSION)
    {
        return NULL;
    }
    return &quil_sb_sizes_by_version_[schema_version - 1U];
}

static bool quil_sb_sizes_fit_(const quil_sb_sizes_t *sizes)
{
    return sizes->table_count <= QUIL_SB_TABLE_CAPACITY && sizes->index_count <= QUIL_SB_INDEX_CAPACITY && sizes->fk_count <= QUIL_SB_FK_CAPACITY;
}

/* Whether a superblock packs: a version the slot tables describe, with
   counts that fit the slots. Its image then fits a record, as the static
   assertion on QUIL_SB_DISK_BYTES holds. */
static bool quil_sb_packs_(const quil_superblock_t *sb)
{
    const quil_sb_sizes_t *sizes = quil_sb_version_sizes_(sb->schema_version);
    return sizes != NULL && quil_sb_sizes_fit_(sizes);
}

static size_t quil_superblock_pack_(const quil_superblock_t *sb, uint8_t *buf)
{
    const quil_sb_sizes_t *sizes = quil_sb_version_sizes_(sb->schema_version);
    uint32_t at;
    uint32_t i;
    if (!quil_sb_packs_(sb))
    {
        return 0U;
    }
    buf[0] = (uint8_t)QUIL_SB_DISK_FORMAT_VERSION;
    quil_sb_put_u64_(buf + 1U, sb->database_id);
    quil_sb_put_u64_(buf + 9U, sb->commit_seq);
    quil_sb_put_u64_(buf + 17U, sb->seq_floor);
    quil_sb_put_blkid_(buf + 25U, sb->alloc_cursor);
    at = 25U + QUIL_DISK_BLOCK_ID_BYTES;
    quil_sb_put_u32_(buf + at, sb->schema_version);
    quil_sb_put_u32_(buf + at + 4U, sb->schema_checksum);
    quil_sb_put_u64_(buf + at + 8U, sb->bad_block_chain_head);
    at += 16U;
    for (i = 0U; i < QUIL_BITMAP_CHUNK_COUNT; ++i)
    {
        quil_sb_put_blkid_(buf + at, sb->bitmap_chunk_refs[i]);
        at += QUIL_DISK_BLOCK_ID_BYTES;
    }
    for (i = 0U; i < sizes->table_count; ++i)
    {
        at += quil_sb_put_root_(buf + at, &sb->table_roots[i], quil_sb_table_replica_count_(sb->schema_version, i));
    }
    for (i = 0U; i < sizes->table_count; ++i)
    {
        quil_sb_put_u64_(buf + at, sb->table_next_id[i]);
        at += 8U;
    }
    for (i = 0U; i < sizes->index_count; ++i)
    {
        at += quil_sb_put_root_(buf + at, &sb->index_roots[i], quil_sb_index_replica_count_(sb->schema_version, i));
    }
    for (i = 0U; i < sizes->fk_count; ++i)
    {
        at += quil_sb_put_root_(buf + at, &sb->fk_roots[i], quil_sb_fk_replica_count_(sb->schema_version, i));
    }
    at += quil_sb_put_stacks_(buf + at, sb->marker_stacks, QUIL_MARKER_STACK_COUNT);
    buf[at] = sb->marker_stacks_count;
    return (size_t)at + 1U;
}

/* Reads the roots of one slot list until the first that buf_size cuts off;
   returns how many it read. */
static uint32_t quil_sb_get_roots_(const uint8_t *buf, uint32_t buf_size, uint32_t *at, quil_block_ref_t *roots, uint32_t count, uint8_t (*replicas)(uint32_t, uint32_t), uint32_t schema_version)
{
    uint32_t i;
    for (i = 0U; i < count; ++i)
    {
        uint8_t rc = replicas(schema_version, i);
        uint32_t need = (uint32_t)rc * QUIL_DISK_BLOCK_ID_BYTES + 8U;
        if (need > buf_size - *at)
        {
            break;
        }
        quil_sb_get_root_(buf + *at, rc, &roots[i]);
        *at += need;
    }
    return i;
}

/* buf_size is the number of bytes buf really holds: nothing past it is read.
   A cut slot area leaves the slots it cut zero. */
static quil_status_t quil_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, quil_superblock_t *sb)
{
    const quil_sb_sizes_t *sizes;
    uint32_t at;
    uint32_t tables;
    uint32_t i;
    memset(sb, 0, sizeof(*sb));
    if (buf_size < QUIL_SB_FIXED_HEADER_BYTES || buf[0] != (uint8_t)QUIL_SB_DISK_FORMAT_VERSION)
    {
        return QUIL_ERR_CORRUPT;
    }
    sb->database_id = quil_sb_get_u64_(buf + 1U);
    sb->commit_seq = quil_sb_get_u64_(buf + 9U);
    sb->seq_floor = quil_sb_get_u64_(buf + 17U);
    sb->alloc_cursor = quil_sb_get_blkid_(buf + 25U);
    at = 25U + QUIL_DISK_BLOCK_ID_BYTES;
    sb->schema_version = quil_sb_get_u32_(buf + at);
    sb->schema_checksum = quil_sb_get_u32_(buf + at + 4U);
    sb->bad_block_chain_head = quil_sb_get_u64_(buf + at + 8U);
    at += 16U;
    for (i = 0U; i < QUIL_BITMAP_CHUNK_COUNT; ++i)
    {
        sb->bitmap_chunk_refs[i] = quil_sb_get_blkid_(buf + at);
        at += QUIL_DISK_BLOCK_ID_BYTES;
    }
    sizes = quil_sb_version_sizes_(sb->schema_version);
    if (sizes == NULL)
    {
        return QUIL_ERR_SCHEMA;
    }
    if (!quil_sb_sizes_fit_(sizes))
    {
        return QUIL_ERR_CORRUPT;
    }
    sb->table_count = QUIL_TABLE_COUNT;
    tables = quil_sb_get_roots_(buf, buf_size, &at, sb->table_roots, sizes->table_count, quil_sb_table_replica_count_, sb->schema_version);
    for (i = 0U; i < tables && 8U <= buf_size - at; ++i)
    {
        sb->table_next_id[i] = quil_sb_get_u64_(buf + at);
        at += 8U;
    }
    (void)quil_sb_get_roots_(buf, buf_size, &at, sb->index_roots, sizes->index_count, quil_sb_index_replica_count_, sb->schema_version);
    (void)quil_sb_get_roots_(buf, buf_size, &at, sb->fk_roots, sizes->fk_count, quil_sb_fk_replica_count_, sb->schema_version);
    if (buf_size - at >= QUIL_SB_STACKS_BYTES + 1U)
    {
        quil_sb_get_stacks_(buf + at, sb->marker_stacks, QUIL_MARKER_STACK_COUNT);
        sb->marker_stacks_count = buf[at + QUIL_SB_STACKS_BYTES];
        /* Recovery walks marker_stacks_count stacks of the array. */
        if (sb->marker_stacks_count > QUIL_MARKER_STACK_COUNT)
        {
            return QUIL_ERR_CORRUPT;
        }
    }
    return QUIL_OK;
}

#define QUIL_SB_DELTA_KIND_TABLE_ROOT 0U
#define QUIL_SB_DELTA_KIND_INDEX_ROOT 1U
#define QUIL_SB_DELTA_KIND_FK_ROOT 2U
#define QUIL_SB_DELTA_KIND_NEXT_ID 3U
#define QUIL_SB_DELTA_KIND_ALLOC_CURSOR 4U
#define QUIL_SB_DELTA_KIND_BAD_BLOCK_HEAD 5U
#define QUIL_SB_DELTA_KIND_SEQ_FLOOR 6U
#define QUIL_SB_DELTA_KIND_MARKER_STACKS 7U

/* A delta under construction: entries go in while they fit, and after the
   first one that does not, none does, so what is written is always a whole
   prefix of the changes. */
typedef struct
{
    uint8_t *buf;
    uint32_t len;
    uint32_t cap;
    bool cut;
} quil_sb_delta_out_t;

/* Room for an entry of need bytes; false once the delta is cut. */
static bool quil_sb_delta_room_(quil_sb_delta_out_t *out, uint32_t need)
{
    if (!out->cut && out->len + need > out->cap)
    {
        out->cut = true;
    }
    return !out->cut;
}

static void quil_sb_delta_u64_(quil_sb_delta_out_t *out, uint8_t kind, uint64_t v)
{
    if (quil_sb_delta_room_(out, 9U))
    {
        out->buf[out->len] = kind;
        quil_sb_put_u64_(out->buf + out->len + 1U, v);
        out->len += 9U;
    }
}

static void quil_sb_delta_roots_(quil_sb_delta_out_t *out, uint8_t kind, const quil_block_ref_t *cur, const quil_block_ref_t *base, uint32_t capacity, uint8_t (*replicas)(uint32_t, uint32_t), uint32_t schema_version)
{
    uint32_t slot;
    for (slot = 0U; slot < capacity; ++slot)
    {
        uint8_t rc = replicas(schema_version, slot);
        if (quil_block_ref_eq(&cur[slot], &base[slot], rc) || !quil_sb_delta_room_(out, 3U + (uint32_t)rc * QUIL_DISK_BLOCK_ID_BYTES + 8U))
        {
            continue;
        }
        out->buf[out->len] = kind;
        quil_sb_put_u16_(out->buf + out->len + 1U, (uint16_t)slot);
        out->len += 3U + quil_sb_put_root_(out->buf + out->len + 3U, &cur[slot], rc);
    }
}

/* Stacks past the count are always clear in a working superblock; one that
   holds anything there cannot be carried by a delta. */
static bool quil_sb_stacks_beyond_count_clear_(const quil_superblock_t *sb)
{
    uint32_t s;
    uint32_t level;
    for (s = sb->marker_stacks_count; s < QUIL_MARKER_STACK_COUNT; ++s)
    {
        for (level = 0U; level < QUIL_BETREE_MAX_DEPTH; ++level)
        {
            if (sb->marker_stacks[s].levels[level] != 0U)
            {
                return false;
            }
        }
    }
    return true;
}

/* *out_complete tells whether applying the delta to base gives cur in every
   stored field: false when an entry did not fit buf_cap (the delta then holds
   the entries before it) or when a field that no entry carries changed. */
static uint16_t quil_sb_compute_delta_(const quil_superblock_t *cur, const quil_superblock_t *base, uint8_t *buf, uint16_t buf_cap, bool *out_complete)
{
    quil_sb_delta_out_t out;
    uint32_t slot;
    bool carried = cur->database_id == base->database_id && cur->schema_version == base->schema_version && cur->schema_checksum == base->schema_checksum && memcmp(cur->bitmap_chunk_refs, base->bitmap_chunk_refs, sizeof(cur->bitmap_chunk_refs)) == 0 && cur->marker_stacks_count <= QUIL_MARKER_STACK_COUNT && quil_sb_stacks_beyond_count_clear_(cur);
    out.buf = buf;
    out.len = 0U;
    out.cap = buf_cap;
    out.cut = false;
    if (cur->alloc_cursor != base->alloc_cursor && quil_sb_delta_room_(&out, 1U + QUIL_DISK_BLOCK_ID_BYTES))
    {
        buf[out.len] = (uint8_t)QUIL_SB_DELTA_KIND_ALLOC_CURSOR;
        quil_sb_put_blkid_(buf + out.len + 1U, cur->alloc_cursor);
        out.len += 1U + QUIL_DISK_BLOCK_ID_BYTES;
    }
    if (cur->seq_floor != base->seq_floor)
    {
        quil_sb_delta_u64_(&out, (uint8_t)QUIL_SB_DELTA_KIND_SEQ_FLOOR, cur->seq_floor);
    }
    if (cur->bad_block_chain_head != base->bad_block_chain_head)
    {
        quil_sb_delta_u64_(&out, (uint8_t)QUIL_SB_DELTA_KIND_BAD_BLOCK_HEAD, cur->bad_block_chain_head);
    }
    quil_sb_delta_roots_(&out, (uint8_t)QUIL_SB_DELTA_KIND_TABLE_ROOT, cur->table_roots, base->table_roots, QUIL_SB_TABLE_CAPACITY, quil_sb_table_replica_count_, cur->schema_version);
    for (slot = 0U; slot < QUIL_SB_TABLE_CAPACITY; ++slot)
    {
        if (cur->table_next_id[slot] != base->table_next_id[slot] && quil_sb_delta_room_(&out, 11U))
        {
            buf[out.len] = (uint8_t)QUIL_SB_DELTA_KIND_NEXT_ID;
            quil_sb_put_u16_(buf + out.len + 1U, (uint16_t)slot);
            quil_sb_put_u64_(buf + out.len + 3U, cur->table_next_id[slot]);
            out.len += 11U;
        }
    }
    quil_sb_delta_roots_(&out, (uint8_t)QUIL_SB_DELTA_KIND_INDEX_ROOT, cur->index_roots, base->index_roots, QUIL_SB_INDEX_CAPACITY, quil_sb_index_replica_count_, cur->schema_version);
    quil_sb_delta_roots_(&out, (uint8_t)QUIL_SB_DELTA_KIND_FK_ROOT, cur->fk_roots, base->fk_roots, QUIL_SB_FK_CAPACITY, quil_sb_fk_replica_count_, cur->schema_version);
    /* The marker stacks of a commit must be durable once its write returns:
       recovery stamps the blocks they name. */
    if (cur->marker_stacks_count <= QUIL_MARKER_STACK_COUNT && (cur->marker_stacks_count != base->marker_stacks_count || memcmp(cur->marker_stacks, base->marker_stacks, sizeof(cur->marker_stacks)) != 0))
    {
        uint32_t count = cur->marker_stacks_count;
        if (quil_sb_delta_room_(&out, 2U + count * QUIL_BETREE_MAX_DEPTH * QUIL_DISK_BLOCK_ID_BYTES))
        {
            buf[out.len] = (uint8_t)QUIL_SB_DELTA_KIND_MARKER_STACKS;
            buf[out.len + 1U] = (uint8_t)count;
            out.len += 2U + quil_sb_put_stacks_(buf + out.len + 2U, cur->marker_stacks, count);
        }
    }
    *out_complete = carried && !out.cut;
    return (uint16_t)out.len;
}

/* The root array entry a root entry of this kind names, with its replica
   count; NULL for a slot beyond the kind's capacity. */
static quil_block_ref_t *quil_sb_delta_root_slot_(quil_superblock_t *sb, uint32_t kind, uint32_t slot, uint8_t *out_rc)
{
    if (kind == QUIL_SB_DELTA_KIND_TABLE_ROOT && slot < QUIL_SB_TABLE_CAPACITY)
    {
        *out_rc = quil_sb_table_replica_count_(sb->schema_version, slot);
        return &sb->table_roots[slot];
    }
    if (kind == QUIL_SB_DELTA_KIND_INDEX_ROOT && slot < QUIL_SB_INDEX_CAPACITY)
    {
        *out_rc = quil_sb_index_replica_count_(sb->schema_version, slot);
        return &sb->index_roots[slot];
    }
    if (kind == QUIL_SB_DELTA_KIND_FK_ROOT && slot < QUIL_SB_FK_CAPACITY)
    {
        *out_rc = quil_sb_fk_replica_count_(sb->schema_version, slot);
        return &sb->fk_roots[slot];
    }
    return NULL;
}

/* Every length is checked against what remains of buf_len before a byte is
   read; entries before a bad one stay applied. */
static quil_status_t quil_sb_apply_delta_(quil_superblock_t *sb, const uint8_t *buf, uint16_t buf_len)
{
    uint32_t at = 0U;
    while (at < buf_len)
    {
        uint32_t kind = buf[at];
        uint32_t slot = 0U;
        uint32_t left;
        ++at;
        left = (uint32_t)buf_len - at;
        if (kind <= QUIL_SB_DELTA_KIND_NEXT_ID)
        {
            if (left < 2U)
            {
                return QUIL_ERR_CORRUPT;
            }
            slot = quil_sb_get_u16_(buf + at);
            at += 2U;
            left -= 2U;
        }
        if (kind <= QUIL_SB_DELTA_KIND_FK_ROOT)
        {
            uint8_t rc = 0U;
            quil_block_ref_t *root = quil_sb_delta_root_slot_(sb, kind, slot, &rc);
            uint32_t need = (uint32_t)rc * QUIL_DISK_BLOCK_ID_BYTES + 8U;
            if (root == NULL || left < need)
            {
                return QUIL_ERR_CORRUPT;
            }
            quil_sb_get_root_(buf + at, rc, root);
            at += need;
        }
        else if (kind == QUIL_SB_DELTA_KIND_NEXT_ID)
        {
            if (slot >= QUIL_SB_TABLE_CAPACITY || left < 8U)
            {
                return QUIL_ERR_CORRUPT;
            }
            sb->table_next_id[slot] = quil_sb_get_u64_(buf + at);
            at += 8U;
        }
        else if (kind == QUIL_SB_DELTA_KIND_ALLOC_CURSOR)
        {
            if (left < QUIL_DISK_BLOCK_ID_BYTES)
            {
                return QUIL_ERR_CORRUPT;
            }
            sb->alloc_cursor = quil_sb_get_blkid_(buf + at);
            at += QUIL_DISK_BLOCK_ID_BYTES;
        }
        else if (kind == QUIL_SB_DELTA_KIND_BAD_BLOCK_HEAD || kind == QUIL_SB_DELTA_KIND_SEQ_FLOOR)
        {
            if (left < 8U)
            {
                return QUIL_ERR_CORRUPT;
            }
            if (kind == QUIL_SB_DELTA_KIND_SEQ_FLOOR)
            {
                sb->seq_floor = quil_sb_get_u64_(buf + at);
            }
            else
            {
                sb->bad_block_chain_head = quil_sb_get_u64_(buf + at);
            }
            at += 8U;
        }
        else if (kind == QUIL_SB_DELTA_KIND_MARKER_STACKS)
        {
            uint32_t count;
            if (left < 1U || buf[at] > QUIL_MARKER_STACK_COUNT)
            {
                return QUIL_ERR_CORRUPT;
            }
            count = buf[at];
            if (left - 1U < count * QUIL_BETREE_MAX_DEPTH * QUIL_DISK_BLOCK_ID_BYTES)
            {
                return QUIL_ERR_CORRUPT;
            }
            memset(sb->marker_stacks, 0, sizeof(sb->marker_stacks));
            sb->marker_stacks_count = (uint8_t)count;
            quil_sb_get_stacks_(buf + at + 1U, sb->marker_stacks, count);
            at += 1U + count * QUIL_BETREE_MAX_DEPTH * QUIL_DISK_BLOCK_ID_BYTES;
        }
        else
        {
            return QUIL_ERR_CORRUPT;
        }
    }
    return QUIL_OK;
}

static bool quil_sb_root_plausible_(const quil_block_ref_t *root)
{
    return root->replicas[0] == 0U || (root->replicas[0] >= QUIL_METADATA_BLOCKS && root->replicas[0] < QUIL_BLOCK_COUNT);
}

static bool quil_superblock_valid_(const quil_superblock_t *sb)
{
    uint64_t cursor = quil_disk_block_id_widen_(sb->alloc_cursor);
    uint32_t slot;
    if (cursor < QUIL_METADATA_BLOCKS || cursor >= QUIL_BLOCK_COUNT)
    {
        return false;
    }
    for (slot = 0U; slot < QUIL_SB_TABLE_CAPACITY; ++slot)
    {
        if (!quil_sb_root_plausible_(&sb->table_roots[slot]))
        {
            return false;
        }
    }
    for (slot = 0U; slot < QUIL_SB_INDEX_CAPACITY; ++slot)
    {
        if (!quil_sb_root_plausible_(&sb->index_roots[slot]))
        {
            return false;
        }
    }
    for (slot = 0U; slot < QUIL_SB_FK_CAPACITY; ++slot)
    {
        if (!quil_sb_root_plausible_(&sb->fk_roots[slot]))
        {
            return false;
        }
    }
    return true;
}

)C";

// Bitmap chunks, the ring write and the read at start.
constexpr std::string_view kPersistence = R"C(/* Counts the records of the first active ring block; an unreadable block,
   like an empty entry, counts as none. */
static uint32_t quil_sb_active_slot_record_count_(quil_db_t *db)
{
    quil_block_ref_t ref;
    uint32_t count = 0U;
    /* An empty entry names no ring block; its value would name a data block. */
    if (db->sb_blocks_state.active_set[0] == QUIL_SB_SLOT_NONE)
    {
        return 0U;
    }
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)db->sb_blocks_state.active_set[0];
    (void)quil_cache_record_count(&db->rcache, &ref, 1U, QUIL_OWNER_SB, &count);
    return count;
}

static uint32_t quil_bitmap_chunk_bytes_(uint32_t chunk_idx)
{
    uint64_t base = (uint64_t)chunk_idx * QUIL_BITMAP_CHUNK_PAYLOAD_BYTES;
    uint64_t left;
    if (base >= QUIL_BITMAP_TOTAL_BYTES)
    {
        return 0U;
    }
    left = (uint64_t)QUIL_BITMAP_TOTAL_BYTES - base;
    return left < QUIL_BITMAP_CHUNK_PAYLOAD_BYTES ? (uint32_t)left : (uint32_t)QUIL_BITMAP_CHUNK_PAYLOAD_BYTES;
}

/* Chunk blocks are never marked in a chunk: the loader marks the blocks the
   superblock names, and a replaced chunk block is free once the superblock
   that stops naming it is durable. */
static void quil_bitmap_chunk_unmark_(uint8_t *payload, uint32_t chunk_idx, uint32_t size, quil_disk_block_id_t ref)
{
    uint64_t id = quil_disk_block_id_widen_(ref);
    uint64_t bit;
    if (id == 0U || id / QUIL_BITMAP_CHUNK_BITS != chunk_idx)
    {
        return;
    }
    bit = id % QUIL_BITMAP_CHUNK_BITS;
    if (bit < (uint64_t)size * 8U)
    {
        payload[bit / 8U] &= (uint8_t)~(1U << (uint32_t)(bit % 8U));
    }
}

static uint32_t quil_bitmap_chunk_serialize_(const quil_db_t *db, uint32_t chunk_idx, const quil_disk_block_id_t *old_refs, uint8_t *payload)
{
    uint32_t size = quil_bitmap_chunk_bytes_(chunk_idx);
    uint32_t first = chunk_idx * QUIL_BITMAP_CHUNK_WORDS;
    uint32_t i;
    for (i = 0U; i < size / 4U; ++i)
    {
        quil_sb_put_u32_(payload + 4U * i, db->in_use_bitmap[first + i]);
    }
    for (i = 0U; size > 0U && i < QUIL_BITMAP_CHUNK_COUNT; ++i)
    {
        quil_bitmap_chunk_unmark_(payload, chunk_idx, size, db->superblock.bitmap_chunk_refs[i]);
        quil_bitmap_chunk_unmark_(payload, chunk_idx, size, old_refs[i]);
    }
    return size;
}

/* Ends a chunk persistence once the ring write that follows it is known.
   Durable: the blocks the superblock stopped naming are freed, and the new
   ones leave the transaction's allocations, since a rollback must not free
   what the durable superblock names. Not durable: the new blocks are freed
   and the superblock names the old ones again; their chunks stay dirty. */
static void quil_bitmap_chunks_settle_(quil_db_t *db, const quil_disk_block_id_t *old_refs, bool durable)
{
    uint32_t i;
    for (i = 0U; i < QUIL_BITMAP_CHUNK_COUNT; ++i)
    {
        uint64_t old_id = quil_disk_block_id_widen_(old_refs[i]);
        uint64_t new_id = quil_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[i]);
        if (old_id == new_id)
        {
            continue;
        }
        if (durable)
        {
            quil_retire_bitmap_clear_(db->alloc_bitmap_txn, new_id);
            if (old_id != 0U)
            {
                quil_in_use_bitmap_clear_(db, old_id);
                quil_retire_bitmap_clear_(db->retire_bitmap_txn, old_id);
                quil_retire_bitmap_clear_(db->retire_bitmap_aged, old_id);
            }
            continue;
        }
        if (new_id != 0U)
        {
            quil_in_use_bitmap_clear_(db, new_id);
            quil_retire_bitmap_clear_(db->alloc_bitmap_txn, new_id);
        }
        db->superblock.bitmap_chunk_refs[i] = old_refs[i];
    }
    if (durable)
    {
        memset(db->bitmap_chunk_dirty, 0, sizeof(db->bitmap_chunk_dirty));
    }
}

static quil_status_t quil_bitmap_chunk_cache_status_(quil_rcache_status_t status)
{
    return status == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
}

/* Writes every dirty chunk to a fresh block and names it in the working
   superblock; old_refs receives the references it replaced. The old blocks
   stay in use: quil_bitmap_chunks_settle_ frees them once the ring names the
   new ones. A failure here has already settled as not durable. The payload
   is built in the writer's own scratch block: a reader's cache miss may
   reuse the cache's scratch between the build and the append. */
static quil_status_t quil_bitmap_persist_dirty_chunks_(quil_db_t *db, quil_disk_block_id_t *old_refs)
{
    uint32_t dirty[(QUIL_BITMAP_CHUNK_COUNT + 31U) / 32U];
    quil_block_ref_t ref;
    quil_status_t status = QUIL_OK;
    uint32_t i;
    memcpy(dirty, db->bitmap_chunk_dirty, sizeof(dirty));
    memcpy(old_refs, db->superblock.bitmap_chunk_refs, sizeof(db->superblock.bitmap_chunk_refs));
    memset(&ref, 0, sizeof(ref));
    for (i = 0U; i < QUIL_BITMAP_CHUNK_COUNT && status == QUIL_OK; ++i)
    {
        uint64_t block = 0U;
        quil_rcache_status_t cache_status;
        if (((dirty[i >> 5] >> (i & 31U)) & 1U) == 0U)
        {
            continue;
        }
        status = quil_alloc_block(db, &block);
        if (status == QUIL_ERR_FULL && !db->using_reserve)
        {
            /* A commit that freed space, a delete's on a full device, must
               not fail for want of a block to name it in: the reserve takes
               the chunk, and the chunk block it replaces goes back once the
               ring names the new one. */
            db->using_reserve = true;
            status = quil_alloc_block(db, &block);
            db->using_reserve = false;
        }
        if (status != QUIL_OK)
        {
            break;
        }
        db->superblock.bitmap_chunk_refs[i] = quil_disk_block_id_narrow_(block);
        ref.replicas[0] = block;
        cache_status = quil_cache_init_block(&db->rcache, &ref, 1U, QUIL_OWNER_BITMAP);
        if (cache_status != QUIL_CACHE_OK)
        {
            status = quil_bitmap_chunk_cache_status_(cache_status);
        }
    }
    for (i = 0U; i < QUIL_BITMAP_CHUNK_COUNT && status == QUIL_OK; ++i)
    {
        uint32_t index = 0U;
        uint32_t size;
        quil_rcache_status_t cache_status;
        if (((dirty[i >> 5] >> (i & 31U)) & 1U) == 0U)
        {
            continue;
        }
        size = quil_bitmap_chunk_serialize_(db, i, old_refs, db->write_scratch_a_);
        ref.replicas[0] = quil_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[i]);
        cache_status = quil_cache_append_record(&db->rcache, &ref, 1U, QUIL_OWNER_BITMAP, (uint8_t)QUIL_REC_BITMAP_CHUNK, db->write_scratch_a_, (uint16_t)size, db->superblock.commit_seq, &index);
        if (cache_status != QUIL_CACHE_OK)
        {
            status = quil_bitmap_chunk_cache_status_(cache_status);
        }
    }
    if (status != QUIL_OK)
    {
        quil_bitmap_chunks_settle_(db, old_refs, false);
    }
    return status;
}

/* Whether the working superblock packs; one that does not is a broken
   invariant, reported as data loss. */
static bool quil_sb_packs_working_(quil_db_t *db)
{
    if (quil_sb_packs_(&db->superblock))
    {
        return true;
    }
    QUIL_ASSERT(false);
    quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, QUIL_TABLE_NONE, 0U, 0U);
    return false;
}

/* Packs the working superblock: 0, reported, where it does not pack. */
static size_t quil_sb_pack_working_(quil_db_t *db, uint8_t *image)
{
    return quil_sb_packs_working_(db) ? quil_superblock_pack_(&db->superblock, image) : 0U;
}

/* The full image of the working superblock as the ring write found it: a
   block retired as bad during the write moves the allocation cursor and the
   chain head on, and the delta after carries those. */
static size_t quil_sb_pack_found_(quil_db_t *db, uint8_t *image, quil_disk_block_id_t cursor, uint64_t chain_head)
{
    const quil_disk_block_id_t cursor_now = db->superblock.alloc_cursor;
    const uint64_t chain_head_now = db->superblock.bad_block_chain_head;
    size_t len;
    db->superblock.alloc_cursor = cursor;
    db->superblock.bad_block_chain_head = chain_head;
    len = quil_superblock_pack_(&db->superblock, image);
    db->superblock.alloc_cursor = cursor_now;
    db->superblock.bad_block_chain_head = chain_head_now;
    return len;
}

static quil_status_t quil_sb_write_status_(quil_rcache_status_t status)
{
    switch (status)
    {
        case QUIL_CACHE_OK:
            return QUIL_OK;
        case QUIL_CACHE_ERR_FULL:
            return QUIL_ERR_FULL;
        case QUIL_CACHE_ERR_IO:
            return QUIL_ERR_IO;
        default:
            return QUIL_ERR_CORRUPT;
    }
}

/* After a rotation, a ring block outside the fresh pair that starts and ends
   with the current sequence would tie with it at the next start, where a
   tie goes by the first record's sequence, then by record counts and block
   index: a commit write and the reservation write after it share a
   sequence, and a later write cut short must fall back to the fresh pair,
   never to an older image of that sequence. Such blocks are blanked once
   the fresh pair holds the superblock. A block that starts with an older
   sequence loses the tie to the fresh pair's full image and is left as it
   is: blanking the pair a commit's first record went to whenever the record
   that clears its marker stacks took fresh blocks cost two erases more, and
   left blank blocks that made later pairs look as if on the ring's first
   round, so that they were left early. */
static void quil_sb_blank_ties_(quil_db_t *db)
{
    uint8_t block;
    for (block = 0U; block < QUIL_SB_TOTAL; ++block)
    {
        quil_block_ref_t ref;
        uint32_t count = 0U;
        uint64_t first = 0U;
        uint64_t seq = 0U;
        uint32_t i;
        bool active = false;
        for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
        {
            active = active || db->sb_blocks_state.active_set[i] == block;
        }
        memset(&ref, 0, sizeof(ref));
        ref.replicas[0] = (uint64_t)block;
        if (active || quil_cache_record_count(&db->rcache, &ref, 1U, QUIL_OWNER_SB, &count) != QUIL_CACHE_OK || count == 0U)
        {
            continue;
        }
        if (quil_cache_read_record(&db->rcache, &ref, 1U, QUIL_OWNER_SB, count - 1U, NULL, NULL, 0U, NULL, &seq) == QUIL_CACHE_OK && seq == db->superblock.commit_seq &&
            quil_cache_read_record(&db->rcache, &ref, 1U, QUIL_OWNER_SB, 0U, NULL, NULL, 0U, NULL, &first) == QUIL_CACHE_OK && first == seq)
        {
            (void)quil_cache_init_block(&db->rcache, &ref, 1U, QUIL_OWNER_SB);
        }
    }
}

#define QUIL_SB_DELTA_BUF_BYTES (QUIL_SB_DISK_BYTES + 256U)
#define QUIL_SB_DELTA_CAP ((QUIL_SB_DELTA_BUF_BYTES > 65535U) ? 65535U : QUIL_SB_DELTA_BUF_BYTES)
/* The room the longest delta record can take in a ring block: its bytes, and
   on a page-aware device the rest of the open page it may skip and that of
   the page it ends in. */
#define QUIL_SB_DELTA_ROOM_ ((uint32_t)QUIL_SB_DELTA_CAP + (uint32_t)QUIL_RECORD_OVERHEAD + 2U * (uint32_t)QUIL_PROGRAM_PAGE_SIZE)

/* The bytes behind the last record of a ring block as the cache holds it;
   0 for an empty entry or a block that cannot be read. */
static uint32_t quil_sb_block_room_(quil_db_t *db, uint8_t block)
{
    const quil_rcache_slot_t *slot = NULL;
    quil_block_ref_t ref;
    uint32_t room = 0U;
    if (block >= QUIL_SB_TOTAL)
    {
        return 0U;
    }
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)block;
    if (quil_cache_visit_begin(&db->rcache, &ref, 1U, QUIL_OWNER_SB, &slot) == QUIL_CACHE_OK)
    {
        room = slot->after_offset < QUIL_BLOCK_SIZE ? (uint32_t)QUIL_BLOCK_SIZE - slot->after_offset : 0U;
        quil_cache_visit_end(&db->rcache);
    }
    return room;
}

/* The last record of ring block `block`: its count and sequence, both 0 for
   a block without a record; false when the block cannot be read. */
static bool quil_sb_ring_block_end_(quil_db_t *db, uint8_t block, uint32_t *out_count, uint64_t *out_seq)
{
    quil_block_ref_t ref;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)block;
    *out_count = 0U;
    *out_seq = 0U;
    if (quil_cache_record_count(&db->rcache, &ref, 1U, QUIL_OWNER_SB, out_count) != QUIL_CACHE_OK)
    {
        return false;
    }
    return *out_count == 0U || quil_cache_read_record(&db->rcache, &ref, 1U, QUIL_OWNER_SB, *out_count - 1U, NULL, NULL, 0U, NULL, out_seq) == QUIL_CACHE_OK;
}

/* Whether the ring pair that starts at block `first` is one a commit may
   have left for a fresh pair without a trace in it: its block has less
   room than the longest delta takes, and the block after the pair holds no
   older superblock (on the ring's first round it is blank, as a fresh pair
   written there and lost since leaves it). Elsewhere an older superblock
   after the pair shows that no pair was written there since. The writer
   leaves such a pair at its next write, so that a boot finds one only right
   after the write that filled it. */
static bool quil_sb_pair_in_doubt_(quil_db_t *db, uint8_t first)
{
    uint32_t count = 0U;
    uint64_t seq = 0U;
    if (first >= QUIL_SB_TOTAL || quil_sb_block_room_(db, first) >= QUIL_SB_DELTA_ROOM_)
    {
        return false;
    }
    return !quil_sb_ring_block_end_(db, (uint8_t)((first + 2U) % QUIL_SB_TOTAL), &count, &seq) || count == 0U || seq >= db->sb_blocks_state.commit_seq;
}

/* sb_baseline always equals what the active ring blocks hold: every delta is
   computed against it. The ring keeps its old state when a write fails, so
   the baseline changes only on success, and then to the image that was
   written: a block retired as bad during the write may move the chain head
   and the allocation cursor of the working superblock, and the next delta
   carries those. The full image is packed only for fresh ring blocks. */
static quil_status_t quil_superblock_write_once_(quil_db_t *db)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    uint8_t delta[QUIL_SB_DELTA_BUF_BYTES];
    quil_disk_block_id_t old_refs[QUIL_BITMAP_CHUNK_COUNT];
    quil_disk_block_id_t found_cursor;
    uint64_t found_chain_head;
    quil_disk_block_id_t written_cursor;
    uint64_t written_chain_head;
    uint8_t first_active = db->sb_blocks_state.active_set[0];
    uint64_t floor = db->seq_high_water + QUIL_SEQ_RESERVATION_BATCH;
    quil_rcache_status_t ring;
    size_t image_len;
    if (floor > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = floor;
    }
    if (!quil_sb_packs_working_(db))
    {
        return QUIL_ERR_CORRUPT;
    }
    found_cursor = db->superblock.alloc_cursor;
    found_chain_head = db->superblock.bad_block_chain_head;
    if (quil_sb_active_slot_record_count_(db) == 0U)
    {
        quil_status_t status = quil_bitmap_persist_dirty_chunks_(db, old_refs);
        if (status != QUIL_OK)
        {
            return status;
        }
        image_len = quil_sb_pack_working_(db, image);
        if (image_len == 0U)
        {
            quil_bitmap_chunks_settle_(db, old_refs, false);
            return QUIL_ERR_CORRUPT;
        }
        written_cursor = db->superblock.alloc_cursor;
        written_chain_head = db->superblock.bad_block_chain_head;
        ring = quil_sb_blocks_rotate_active(&db->rcache, image, (uint16_t)image_len, db->superblock.commit_seq, &db->sb_blocks_state);
        quil_bitmap_chunks_settle_(db, old_refs, ring == QUIL_CACHE_OK);
    }
    else
    {
        bool complete = false;
        uint16_t delta_len = quil_sb_compute_delta_(&db->superblock, &db->sb_baseline, delta, (uint16_t)QUIL_SB_DELTA_CAP, &complete);
        written_cursor = db->superblock.alloc_cursor;
        written_chain_head = db->superblock.bad_block_chain_head;
        /* A delta that leaves a change out would lose it at the next start:
           the full image goes to fresh ring blocks instead. So does one
           that finds the pair in doubt: init, finding the pair newest,
           could not tell whether a newer one was written and lost. */
        if (complete && !quil_sb_pair_in_doubt_(db, db->sb_blocks_state.active_set[0]))
        {
            bool took[QUIL_SB_ACTIVE];
            bool rotate = false;
            ring = quil_sb_blocks_append(&db->rcache, (uint8_t)QUIL_REC_SB_DELTA, delta, delta_len, db->superblock.commit_seq, took, &rotate, &db->sb_blocks_state);
            if (rotate)
            {
                image_len = quil_sb_pack_found_(db, image, found_cursor, found_chain_head);
                ring = quil_sb_blocks_rotate_after(&db->rcache, took, image, (uint16_t)image_len, db->superblock.commit_seq, &db->sb_blocks_state);
            }
        }
        else
        {
            image_len = quil_sb_pack_found_(db, image, found_cursor, found_chain_head);
            ring = quil_sb_blocks_rotate_active(&db->rcache, image, (uint16_t)image_len, db->superblock.commit_seq, &db->sb_blocks_state);
        }
    }
    if (ring != QUIL_CACHE_OK)
    {
        return quil_sb_write_status_(ring);
    }
    if (db->sb_blocks_state.active_set[0] != first_active)
    {
        quil_sb_blank_ties_(db);
    }
    db->sb_baseline = db->superblock;
    db->sb_baseline.alloc_cursor = written_cursor;
    db->sb_baseline.bad_block_chain_head = written_chain_head;
    return QUIL_OK;
}

/* A chain block started during the write (for a ring block that failed,
   or a chain head that did) is named by no image on flash yet: a restart
   would hand out the blocks retired in it again. The next delta carries it
   at once, a few times at most. */
static quil_status_t quil_superblock_write(quil_db_t *db)
{
    uint32_t attempt;
    quil_status_t st = quil_superblock_write_once_(db);
    for (attempt = 0U; st == QUIL_OK && attempt < 2U && db->superblock.bad_block_chain_head != db->sb_baseline.bad_block_chain_head; ++attempt)
    {
        st = quil_superblock_write_once_(db);
    }
    return st;
}

static quil_status_t quil_sb_read_status_(quil_rcache_status_t status)
{
    return status == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
}

/* The image a ring block holds: its full image and the deltas behind it,
   count records in all, decoded into *out. A record longer than its buffer
   is not one this database writes: it reads as corrupt, and the decoders
   only see the bytes that were copied. */
static quil_status_t quil_sb_decode_block_(quil_db_t *db, uint8_t block, uint32_t count, uint8_t *image, uint8_t *delta, quil_superblock_t *out)
{
    quil_block_ref_t ref;
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint32_t i;
    quil_status_t status;
    quil_rcache_status_t found;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)block;
    found = quil_cache_read_record(&db->rcache, &ref, 1U, QUIL_OWNER_SB, 0U, &type, image, (uint32_t)QUIL_SB_DISK_BYTES, &len, NULL);
    if (found != QUIL_CACHE_OK)
    {
        return quil_sb_read_status_(found);
    }
    if (type != (uint8_t)QUIL_REC_SB_INIT || len > (uint32_t)QUIL_SB_DISK_BYTES)
    {
        return QUIL_ERR_CORRUPT;
    }
    status = quil_superblock_unpack_(image, len, out);
    if (status != QUIL_OK)
    {
        return status;
    }
    for (i = 1U; i < count; ++i)
    {
        found = quil_cache_read_record(&db->rcache, &ref, 1U, QUIL_OWNER_SB, i, &type, delta, (uint32_t)QUIL_SB_DELTA_BUF_BYTES, &len, NULL);
        if (found != QUIL_CACHE_OK)
        {
            return quil_sb_read_status_(found);
        }
        if (type != (uint8_t)QUIL_REC_SB_DELTA || len > (uint32_t)QUIL_SB_DELTA_BUF_BYTES)
        {
            return QUIL_ERR_CORRUPT;
        }
        status = quil_sb_apply_delta_(out, delta, (uint16_t)len);
        if (status != QUIL_OK)
        {
            return status;
        }
    }
    return QUIL_OK;
}

/* Several ring blocks may hold full images of the newest sequence alone
   (ties, a bit a block): a write that raised the floor at a transaction's
   begin, or that persisted a chain head, went to fresh blocks, and the
   blocks it left, whose image init wrote under that sequence, could not be
   blanked (a cut, a failed erase). Their records tell them apart by nothing
   the ring compares, and the older image would give the sequences its
   successor reserved out again, under which records of transactions that
   never committed may stand: a later commit of the same sequence would take
   them in. The floor only grows from one write to the next, so the image
   with the highest floor is the newest. */
static void quil_sb_newest_of_ties_(quil_db_t *db, uint32_t ties, uint8_t *best, uint32_t *count, uint64_t seq, uint8_t *image, uint8_t *delta)
{
    uint8_t block;
    for (block = 0U; block < QUIL_SB_TOTAL; ++block)
    {
        uint32_t other_count = 0U;
        uint64_t other_seq = 0U;
        if (((ties >> block) & 1U) == 0U || !quil_sb_ring_block_end_(db, block, &other_count, &other_seq) || other_count == 0U || other_seq != seq)
        {
            continue;
        }
        if (quil_sb_decode_block_(db, block, other_count, image, delta, &db->sb_baseline) != QUIL_OK)
        {
            continue;
        }
        db->sb_baseline.commit_seq = seq;
        if (db->sb_baseline.seq_floor > db->superblock.seq_floor && quil_superblock_valid_(&db->sb_baseline))
        {
            db->superblock = db->sb_baseline;
            *best = block;
            *count = other_count;
        }
    }
}

static quil_status_t quil_superblock_read(quil_db_t *db)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    uint8_t delta[QUIL_SB_DELTA_BUF_BYTES];
    uint8_t best = 0U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    uint32_t ties = 0U;
    uint32_t i;
    quil_status_t status;
    quil_rcache_status_t found = quil_sb_blocks_find_best(&db->rcache, &best, &count, &seq, NULL, &ties);
    if (found == QUIL_CACHE_ERR_CORRUPT)
    {
        return QUIL_ERR_NOT_FOUND;
    }
    if (found != QUIL_CACHE_OK)
    {
        /* No valid record where a read failed: an unreadable device, never
           a blank one. */
        return quil_sb_read_status_(found);
    }
    status = quil_sb_decode_block_(db, best, count, image, delta, &db->superblock);
    if (status != QUIL_OK)
    {
        return status;
    }
    if (ties != 0U)
    {
        quil_sb_newest_of_ties_(db, ties, &best, &count, seq, image, delta);
    }
    db->superblock.commit_seq = seq;
    if (!quil_superblock_valid_(&db->superblock))
    {
        return QUIL_ERR_CORRUPT;
    }
    db->sb_baseline = db->superblock;
    /* The next rotation starts behind the newest ring block, so that
       rotations go round the whole ring across restarts as they do across
       commits; it takes the copy written beside the newest first, which
       leaves one block of that sequence to blank. Starting at the oldest
       block that holds a superblock would keep a device that restarts
       without committing on the few blocks written since its format. */
    db->sb_blocks_state.alloc_cursor = (uint8_t)((best + 1U) % QUIL_SB_TOTAL);
    db->sb_blocks_state.active_set[0] = best;
    for (i = 1U; i < QUIL_SB_ACTIVE; ++i)
    {
        db->sb_blocks_state.active_set[i] = QUIL_SB_SLOT_NONE;
    }
    db->sb_blocks_state.commit_seq = seq;
    return QUIL_OK;
}

)C";

}  // namespace

// Fixed text: the schema and the device reach it through the configuration
// macros and slot tables.
void RuntimeEmitter::EmitSuperblockImpl() {
  // Pack and unpack walk the same field order, so a stored field must be added to both at the same
  // place, and to the header size if it precedes the roots. A delta must carry it too, or the
  // carried test in quil_sb_compute_delta_ must compare it, or a change to it is lost while the
  // delta claims to be complete. commit_seq is in neither: the ring record's own sequence supplies
  // it at the read. With 5-byte ids, a root of two replicas takes 2 * 5 + 8 = 18 bytes in the
  // image and 3 + 18 = 21 as a delta entry.
  CTextLines::Write(Writer(), kCodec);
  // Must follow the codec, whose static functions and types it uses. Dirty chunks get all their
  // blocks before any is serialized, because allocating changes the bitmap being written. Then the
  // image naming them goes to the ring, and only its result decides which blocks are freed. Only a
  // write that finds no records in the first active ring block persists chunks; the delta path
  // leaves them dirty. Ring positions wrap: in a ring of 8, the pair at 6 is judged by block (6 +
  // 2) % 8 = 0, and after a read that finds block 7 newest, the next rotation starts at 0.
  CTextLines::Write(Writer(), kPersistence);
}

}  // namespace quillmark
