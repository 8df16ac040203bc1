// Overflow value chains and point lookup of quil_runtime.c.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// A value too long for its leaf record lives in a chain of blocks, one chunk
// each, written last chunk first so that every block names the one after it.
// Chain blocks carry the tag rule like tree nodes: record 0's sequence is the
// tag of the reference that names the block. That, and chunks that add up to
// the stored total, tell a live chain from blocks freed and reused since.
constexpr std::string_view kOverflowChains = R"C(/* A full chunk record fills its block, within a record's 16-bit length. */
static uint32_t quil_ovf_chunk_cap_(uint8_t replica_count)
{
    uint32_t ref_bytes = QUIL_BLOCK_REF_BYTES(replica_count);
    uint32_t cap = (uint32_t)QUIL_BLOCK_SIZE - (uint32_t)QUIL_RECORD_OVERHEAD - ref_bytes;
    if (cap > (uint32_t)QUIL_RECORD_MAX_PAYLOAD - ref_bytes)
    {
        cap = (uint32_t)QUIL_RECORD_MAX_PAYLOAD - ref_bytes;
    }
    return cap;
}

static quil_status_t quil_ovf_damage_(quil_db_t *db, uint64_t block_id)
{
    quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, QUIL_TABLE_NONE, block_id, 0U);
    return QUIL_ERR_CORRUPT;
}

/* Readers run beside the writer, so the chain is read straight into the
   caller's buffer, with no scratch area of the handle. A block that cannot
   be read is a failed read, not damage. */
static quil_status_t quil_read_row_overflow_(quil_txn_t *txn, const uint8_t *ovf_ref, uint8_t table_replica_count, uint16_t owner_id, void *out_val, uint32_t val_capacity, uint32_t *out_len)
{
    quil_db_t *db = txn->db;
    uint8_t next_bytes[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t cur;
    uint32_t ref_bytes;
    uint32_t chunk_cap;
    uint32_t total;
    uint32_t copied = 0U;
    uint64_t steps = 0U;
    if (ovf_ref == NULL || table_replica_count == 0U || table_replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    ref_bytes = QUIL_BLOCK_REF_BYTES(table_replica_count);
    chunk_cap = quil_ovf_chunk_cap_(table_replica_count);
    memcpy(&total, ovf_ref, 4U);
    quil_block_ref_unpack(ovf_ref + 4U, table_replica_count, &cur);
    if (out_len != NULL)
    {
        *out_len = total;
    }
    while (cur.replicas[0] != 0U)
    {
        uint64_t id = cur.replicas[0];
        quil_block_ref_t next;
        quil_rcache_status_t cst;
        uint32_t payload_len = 0U;
        uint32_t chunk_len;
        uint64_t seq = 0U;
        uint8_t type = 0U;
        if (steps >= (uint64_t)QUIL_BLOCK_COUNT || id >= (uint64_t)QUIL_BLOCK_COUNT)
        {
            return quil_ovf_damage_(db, id);
        }
        ++steps;
        cst = quil_cache_read_record_from(&db->rcache, &cur, table_replica_count, owner_id, 0U, 0U, &type, next_bytes, ref_bytes, &payload_len, &seq);
        if (cst == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        if (cst == QUIL_CACHE_ERR_IO)
        {
            return QUIL_ERR_IO;
        }
        if (cst != QUIL_CACHE_OK || type != QUIL_REC_OVF_CHUNK || seq != cur.tag || payload_len < ref_bytes)
        {
            return quil_ovf_damage_(db, id);
        }
        chunk_len = payload_len - ref_bytes;
        quil_block_ref_unpack(next_bytes, table_replica_count, &next);
        /* Every chunk but the last is full, and together they make the
           stored total. */
        if (next.replicas[0] == id || chunk_len > total - copied || (next.replicas[0] != 0U && chunk_len != chunk_cap) || (next.replicas[0] == 0U && copied + chunk_len != total))
        {
            return quil_ovf_damage_(db, id);
        }
        if (out_val != NULL && copied < val_capacity && chunk_len > 0U)
        {
            uint32_t room = val_capacity - copied;
            cst = quil_cache_read_record_from(&db->rcache, &cur, table_replica_count, owner_id, 0U, ref_bytes, NULL, (uint8_t *)out_val + copied, chunk_len < room ? chunk_len : room, NULL, NULL);
            if (cst == QUIL_CACHE_ERR_BUSY)
            {
                return QUIL_ERR_BUSY;
            }
            if (cst == QUIL_CACHE_ERR_IO)
            {
                return QUIL_ERR_IO;
            }
            if (cst != QUIL_CACHE_OK)
            {
                return quil_ovf_damage_(db, id);
            }
        }
        copied += chunk_len;
        cur = next;
    }
    if (copied != total)
    {
        return quil_ovf_damage_(db, 0U);
    }
    return QUIL_OK;
}

/* Retires the chain block by block. A block that cannot be read, or that is
   no longer this chain's (its tag differs), ends the walk: it and the rest
   stay as they are. */
static quil_status_t quil_retire_ovf_chain_(quil_txn_t *txn, const quil_block_ref_t *first_ovf_chain_ref, uint8_t replica_count, uint16_t owner_id)
{
    quil_db_t *db = txn->db;
    uint8_t next_bytes[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t cur;
    uint32_t ref_bytes;
    uint64_t steps = 0U;
    if (first_ovf_chain_ref == NULL)
    {
        return QUIL_OK;
    }
    if (replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    ref_bytes = QUIL_BLOCK_REF_BYTES(replica_count);
    cur = *first_ovf_chain_ref;
    while (cur.replicas[0] != 0U)
    {
        uint64_t id = cur.replicas[0];
        quil_block_ref_t next;
        quil_rcache_status_t cst;
        quil_status_t st;
        uint32_t payload_len = 0U;
        uint64_t seq = 0U;
        uint8_t type = 0U;
        if (steps >= (uint64_t)QUIL_BLOCK_COUNT || id >= (uint64_t)QUIL_BLOCK_COUNT)
        {
            return quil_ovf_damage_(db, id);
        }
        ++steps;
        cst = quil_cache_read_record_from(&db->rcache, &cur, replica_count, owner_id, 0U, 0U, &type, next_bytes, ref_bytes, &payload_len, &seq);
        if (cst == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        if (cst != QUIL_CACHE_OK || type != QUIL_REC_OVF_CHUNK || seq != cur.tag)
        {
            return QUIL_OK;
        }
        memset(&next, 0, sizeof(next));
        if (payload_len >= ref_bytes)
        {
            quil_block_ref_unpack(next_bytes, replica_count, &next);
        }
        if (next.replicas[0] == id)
        {
            memset(&next, 0, sizeof(next));
        }
        st = quil_record_retired_ref_(db, &cur, replica_count);
        if (st != QUIL_OK)
        {
            return st;
        }
        cur = next;
    }
    return QUIL_OK;
}

quil_status_t quil_retire_ovf_ref_(quil_txn_t *txn, const uint8_t *ovf_ref, uint8_t replica_count, uint16_t owner_id)
{
    quil_block_ref_t first;
    if (txn == NULL || ovf_ref == NULL || replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    quil_block_ref_unpack(ovf_ref + 4U, replica_count, &first);
    return quil_retire_ovf_chain_(txn, &first, replica_count, owner_id);
}

/* The last chunk first, so that each block names the one written before it;
   the chain is whole on flash before the leaf record that names it. Every
   block is tagged with the transaction's sequence before it is set up. */
quil_status_t quil_emit_ovf_chain_(quil_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count, uint16_t owner_id, uint8_t *out_ovf_ref)
{
    quil_db_t *db;
    uint8_t next_bytes[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t next;
    uint32_t chunk_cap;
    uint32_t c;
    if (txn == NULL || out_ovf_ref == NULL || (value == NULL && total_len > 0U) || replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    db = txn->db;
    chunk_cap = quil_ovf_chunk_cap_(replica_count);
    memset(&next, 0, sizeof(next));
    for (c = total_len == 0U ? 1U : (total_len - 1U) / chunk_cap + 1U; c-- > 0U;)
    {
        uint32_t offset = c * chunk_cap;
        uint32_t chunk_len = total_len - offset < chunk_cap ? total_len - offset : chunk_cap;
        quil_block_ref_t block;
        quil_rcache_status_t cst;
        quil_status_t st;
        uint16_t payload_len;
        st = quil_alloc_block_ref(db, replica_count, &block);
        if (st != QUIL_OK)
        {
            return st;
        }
        block.tag = db->superblock.commit_seq;
        cst = quil_cache_init_block(&db->rcache, &block, replica_count, owner_id);
        if (cst != QUIL_CACHE_OK)
        {
            return cst == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
        }
        (void)quil_block_ref_pack(&next, replica_count, next_bytes);
        payload_len = quil_pack_ovf_chunk(db->betree_work_buf_[0], QUIL_BLOCK_SIZE, next_bytes, replica_count, value == NULL ? NULL : (const uint8_t *)value + offset, (uint16_t)chunk_len);
        if (payload_len == 0U)
        {
            return QUIL_ERR_PARAM;
        }
        cst = quil_cache_append_record(&db->rcache, &block, replica_count, owner_id, QUIL_REC_OVF_CHUNK, db->betree_work_buf_[0], payload_len, db->superblock.commit_seq, NULL);
        if (cst != QUIL_CACHE_OK)
        {
            return cst == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
        }
        next = block;
    }
    memcpy(out_ovf_ref, &total_len, 4U);
    (void)quil_block_ref_pack(&next, replica_count, out_ovf_ref + 4U);
    return QUIL_OK;
}

)C";

}  // namespace

void RuntimeEmitter::EmitBetreeLookup() { CTextLines::Write(Writer(), kOverflowChains); }

}  // namespace quillmark
