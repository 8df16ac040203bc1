/*
 * Holds the C text for a block format of self-checking records as two constants: a header with
 * macros and inline helpers, and a source with the CRC, step, walk, read and append routines. In
 * that C, an append packs the record header, copies the payload behind it, then stores a CRC over
 * both and over values that are not in the record. A read goes the other way: it tests type and
 * bounds, recomputes the CRC and hands out header and payload after a match. The two builders pass
 * the constants through CTextLines::Format on first use and keep the results.
 */
#include "emit/storage/record_format_emitter.h"

#include <string_view>

#include "core/emit/c_text_lines.h"

namespace quillmark {
namespace {

// The text up to QUIL_INTERNAL holds the includes and size macros; the structs and functions
// appear only where that macro is defined. A record at offset p has its type at p, length at p +
// 1, commit sequence at p + 3, payload at p + 11 and CRC at p + 11 + length. With p 100 and length
// 5, the payload starts at 111, the CRC fills 116 to 119 and the next record may start at 120.
// Pack and unpack go field by field because a compiler may pad quil_record_header_t to more than
// 11 bytes, so copying the struct whole would break the layout.
constexpr std::string_view kFormatHeader = R"C(#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>
#include <string.h>

#define QUIL_RECORD_HEADER_BYTES 11U
#define QUIL_RECORD_CRC_BYTES    4U
#define QUIL_RECORD_OVERHEAD     (QUIL_RECORD_HEADER_BYTES + QUIL_RECORD_CRC_BYTES)
#define QUIL_RECORD_MAX_PAYLOAD  0xFFFFU

#ifdef QUIL_INTERNAL
/* Key encodings swap bytes unconditionally: only little-endian targets store keys in order. */
#if (defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)) || defined(__BIG_ENDIAN__)
#error "The generated database needs a little-endian target."
#endif

#define QUIL_SB_INIT_DATABASE_ID_OFFSET 1U

typedef struct
{
    uint8_t type;
    uint16_t length;
    uint64_t commit_seq;
} quil_record_header_t;

typedef enum
{
    QUIL_REC_READ_OK = 0,
    QUIL_REC_READ_OUT_OF_RANGE = 1
} quil_record_read_status_t;

/** @brief Folds a physical block id into the 32 bits the stored CRC is XORed with. */
static inline uint32_t quil_record_crc_id_fold(uint64_t id)
{
    return (uint32_t)id ^ (uint32_t)(id >> 32);
}

/** @brief The key order of every tree: bytewise over the shorter length, the
    shorter first when one is a prefix of the other. Keys are short: a byte
    loop costs less than a call of memcmp. */
static inline int quil_tree_key_cmp(const uint8_t *a, uint32_t a_len, const uint8_t *b, uint32_t b_len)
{
    const uint32_t common = a_len < b_len ? a_len : b_len;
    uint32_t i;
    for (i = 0U; i < common; ++i)
    {
        if (a[i] != b[i])
        {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

/* The record fields are little-endian, as every target is (the check
   above): each is read or written as it lies, with one copy, where a byte
   at a time left compilers assembling it with shifts in some loops. */
static inline uint16_t quil_rf_get_u16_(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline uint32_t quil_rf_get_u32_(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline void quil_rf_put_u32_(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof(v));
}

static inline uint64_t quil_rf_get_u64_(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

/** @brief Writes @p header as the 11 on-flash header bytes (type, length, commit
    sequence); inline, since every record written packs one. The target is
    little-endian (no other builds), so the length and the sequence go out as
    they lie in memory: one store each, where compilers assemble the bytes one
    shift at a time. */
static inline void quil_record_header_pack(uint8_t *out, const quil_record_header_t *header)
{
    out[0] = header->type;
    memcpy(out + 1, &header->length, sizeof(header->length));
    memcpy(out + 3, &header->commit_seq, sizeof(header->commit_seq));
}

/** @brief Reads 11 on-flash header bytes into @p out_header; inline, since every record read decodes one. */
static inline void quil_record_header_unpack(const uint8_t *in, quil_record_header_t *out_header)
{
    if (out_header == NULL)
    {
        return;
    }
    out_header->type = in[0];
    out_header->length = quil_rf_get_u16_(in + 1);
    out_header->commit_seq = quil_rf_get_u64_(in + 3);
}

/** @brief The unfolded CRC of a record: its 33-byte scope, then its payload. */
uint32_t quil_record_crc_compute(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq, uint32_t record_index, const quil_record_header_t *header, const void *payload);

/**
 * @brief The CRC register after the first sixteen bytes of a record's scope
 * (database id, owner, generation), with the generation's last two bytes
 * taken into the next step: one value for every record of a block but
 * record 0 and an SB_INIT record, whose scopes take 0 there.
 */
uint32_t quil_record_scope_reg(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq);

/**
 * @brief Validates the record at @p offset.
 * @return The offset just past the record, or 0 when it is not valid.
 */
uint32_t quil_record_step(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t offset, quil_record_header_t *out_header, const uint8_t **out_payload);

/** @brief quil_record_step with @p scope_reg, quil_record_scope_reg of the same database id, owner and generation, worked out once for a block's records. */
uint32_t quil_record_step_scoped(uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t offset, quil_record_header_t *out_header, const uint8_t **out_payload);

/** @brief quil_record_step_scoped of record 0, at @p offset, with @p first_reg
    its scope register (quil_record_scope_reg of @p database_id, @p owner_id
    and generation 0) unless it is an SB_INIT record, whose scope is worked
    out here. */
uint32_t quil_record_step_first(uint32_t first_reg, uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint32_t offset, quil_record_header_t *out_header, const uint8_t **out_payload);

/**
 * @brief Counts the valid records of a block, skipping to the next page start after an invalid one when @p page_skip is not 0.
 * @return The number of valid records; the end of the last one goes to @p out_after_offset.
 */
uint32_t quil_record_walk(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint32_t page_skip, uint32_t *out_after_offset);

/** @brief Finds record @p record_index of a block (no page skip). */
quil_record_read_status_t quil_record_read(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint32_t record_index, quil_record_header_t *out_header, const uint8_t **out_payload);

/**
 * @brief Writes one record into a block image at @p after_offset.
 * @return false, with the image unchanged, when the record does not fit, is an SB_INIT record at an index other than 0, or has a NULL payload with a length above 0.
 */
bool quil_record_append(uint64_t database_id, uint16_t owner_id, uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t after_offset, uint8_t type, uint16_t length, uint64_t commit_seq, const void *payload, uint32_t *out_after_offset);

/** @brief The CRC stored with record @p record_index, packed at @p rec (its
    header, then its payload; @p header holds the same values), of a block
    whose scope register is @p scope_reg (quil_record_scope_reg, which record 0
    and an SB_INIT record do not take), folded with @p physical_block_id. */
uint32_t quil_record_crc_scoped(uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, const quil_record_header_t *header, const uint8_t *rec);

/** @brief quil_record_crc_scoped of a record behind record 0 that is no SB_INIT
    record, as an append packed it at @p rec, @p fold being
    quil_record_crc_id_fold of its physical block: the type and length come
    from the packed header, so a run of appends hands over four arguments a
    record instead of eight and a header copy. */
uint32_t quil_record_crc_behind(uint32_t scope_reg, uint32_t record_index, const uint8_t *rec, uint32_t fold);

/** @brief quil_record_append with @p scope_reg, quil_record_scope_reg of the same
    database id, owner and generation, worked out once for a block's records,
    for a caller that refuses an SB_INIT record at an index other than 0
    itself (the record types are not known here). Inline: a byte-granular
    cache writes every record through it, and a call of its fourteen
    arguments cost about as much as the header and the copy (a page-aware
    run writes its records in place, after its own placement test). */
static inline bool quil_record_append_scoped(uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t after_offset, uint8_t type, uint16_t length, uint64_t commit_seq, const void *payload, uint32_t *out_after_offset)
{
    quil_record_header_t header;
    uint8_t *at;
    uint32_t need = QUIL_RECORD_OVERHEAD + (uint32_t)length;
    if (after_offset > block_size || need > block_size - after_offset)
    {
        return false;
    }
    if (payload == NULL && length > 0U)
    {
        return false;
    }
    header.type = type;
    header.length = length;
    header.commit_seq = commit_seq;
    at = block + after_offset;
    quil_record_header_pack(at, &header);
    if (length > 0U)
    {
        memmove(at + QUIL_RECORD_HEADER_BYTES, payload, length);
    }
    quil_rf_put_u32_(at + QUIL_RECORD_HEADER_BYTES + length, quil_record_crc_scoped(scope_reg, database_id, owner_id, physical_block_id, record0_commit_seq, record_index, &header, at));
    if (out_after_offset != NULL)
    {
        *out_after_offset = after_offset + need;
    }
    return true;
}

#endif /* QUIL_INTERNAL */
)C";

// The text includes just string.h, so the record type enum, the internal part of kFormatHeader and
// the quil_crc32c_ functions and tables must be declared ahead of it. It has to be compiled as C:
// the type table uses array designators, which standard C++ does not have. A record type added to
// the enum needs an entry in quil_record_type_known_ too; without one its slot is 0 and
// quil_record_step_in_ rejects the record, although quil_record_append would have written it. A
// byte with no entry, such as 0xFF, is turned down before the length is read or a CRC is run.
constexpr std::string_view kFormatSource = R"C(#include <string.h>

/* The record types this format knows, a byte each: 2 for an SB_INIT
   record, which only record 0 can be, so that a step behind record 0
   fails both an unknown type and that one by one compare. */
static const uint8_t quil_record_type_known_[256] = {
    [QUIL_REC_SB_INIT] = 2U,
    [QUIL_REC_SB_DELTA] = 1U,
    [QUIL_REC_BITMAP_CHUNK] = 1U,
    [QUIL_REC_LEAF_INSERT] = 1U,
    [QUIL_REC_LEAF_INSERT_OVF] = 1U,
    [QUIL_REC_LEAF_DELETE] = 1U,
    [QUIL_REC_INTERNAL_PIVOT] = 1U,
    [QUIL_REC_OVF_CHUNK] = 1U,
    [QUIL_REC_COMMIT_MARKER] = 1U,
    [QUIL_REC_BB_CONT] = 1U,
    [QUIL_REC_BB_ENTRIES] = 1U
};

/* The CRC of a record at index record_index, with the scope rules of its type and position. */
static uint32_t quil_record_stored_crc_(uint64_t database_id, uint16_t owner_id, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, const quil_record_header_t *header, const uint8_t *payload)
{
    uint64_t scope_database_id = (header->type == (uint8_t)QUIL_REC_SB_INIT) ? 0U : database_id;
    uint64_t scope_record0_seq = (record_index == 0U) ? 0U : record0_commit_seq;
    return quil_record_crc_compute(scope_database_id, owner_id, scope_record0_seq, record_index, header, payload) ^ quil_record_crc_id_fold(physical_block_id);
}

/* Record 0 fixes the block generation, and an SB_INIT record 0 the database id, for the records after it. */
static void quil_record_note_first_(const quil_record_header_t *header, const uint8_t *payload, uint64_t *record0_seq, uint64_t *database_id)
{
    *record0_seq = header->commit_seq;
    if (header->type == (uint8_t)QUIL_REC_SB_INIT && header->length >= QUIL_SB_INIT_DATABASE_ID_OFFSET + 8U)
    {
        *database_id = quil_rf_get_u64_(payload + QUIL_SB_INIT_DATABASE_ID_OFFSET);
    }
}

/* Every record read checks a CRC, so the scope is not written out as its 33
   bytes: its values go through the register as the little-endian words
   those bytes form (database id; owner and the first six bytes of the
   generation; the generation's last two, the index, the type and the
   length's low byte; the length's high byte and the first seven of the
   commit sequence), then the sequence's last byte and the payload. The
   first two words and the generation's part of the third are the same for
   a block's records after record 0, so a reader of many works them out
   once (quil_record_scope_reg). A step is linear in its register and word
   together: the third word's step is the step of the generation's two
   bytes from the register, which the scope register holds, plus the step
   of the record's own bytes from a zero register. */
uint32_t quil_record_scope_reg(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq)
{
    return quil_crc32c_u64_(quil_crc32c_u64_(quil_crc32c_u64_(~0U, database_id), (uint64_t)owner_id | (record0_commit_seq << 16)), record0_commit_seq >> 48);
}

/* The register after the scope's third word, from the scope register:
   the record's index, type and length's low byte take their step from a
   zero register, its first two bytes (the generation's) zero. With the
   tables, each of those bytes takes its own, where the word built for the
   step was taken apart again byte by byte; an index byte known to be zero
   takes none. */
static inline uint32_t quil_record_scope_step_(uint32_t scope_reg, uint32_t record_index, uint8_t type, uint16_t length)
{
#if defined(QUIL_CRC32C_INSTRUCTION_)
    return scope_reg ^ quil_crc32c_u64_(0U, ((uint64_t)record_index << 16) | ((uint64_t)type << 48) | ((uint64_t)(length & 0xFFU) << 56));
#else
    return scope_reg ^ quil_crc32c_slices_[4][record_index & 0xFFU] ^ quil_crc32c_slices_[3][(record_index >> 8) & 0xFFU] ^ quil_crc32c_slices_[2][(record_index >> 16) & 0xFFU] ^ quil_crc32c_slices_[1][record_index >> 24] ^ quil_crc32c_slices_[0][type] ^ quil_crc32c_table[length & 0xFFU];
#endif
}

static uint32_t quil_record_crc_finish_(uint32_t crc, uint32_t record_index, const quil_record_header_t *header, const void *payload)
{
    crc = quil_record_scope_step_(crc, record_index, header->type, header->length);
    crc = quil_crc32c_u64_(crc, (uint64_t)(header->length >> 8) | (header->commit_seq << 8));
    crc = quil_crc32c_table[(crc ^ (uint32_t)(header->commit_seq >> 56)) & 0xFFU] ^ (crc >> 8);
    if (header->length > 0U && payload != NULL)
    {
        crc = quil_crc32c_run_(crc, (const uint8_t *)payload, header->length);
    }
    return ~crc;
}

uint32_t quil_record_crc_compute(uint64_t database_id, uint16_t owner_id, uint64_t record0_commit_seq, uint32_t record_index, const quil_record_header_t *header, const void *payload)
{
    return quil_record_crc_finish_(quil_record_scope_reg(database_id, owner_id, record0_commit_seq), record_index, header, payload);
}

/* quil_record_crc_finish_ for a record whose header lies packed at rec,
   its payload right behind: from the length's high byte on, the scope's
   bytes are the header's own, in the order the block holds them, so the
   register runs over the block from there to the payload's end in one run,
   with no byte step between the scope and the payload. */
static inline uint32_t quil_record_crc_packed_(uint32_t crc, uint32_t record_index, const quil_record_header_t *header, const uint8_t *rec)
{
    crc = quil_record_scope_step_(crc, record_index, header->type, header->length);
    return ~quil_crc32c_run_(crc, rec + 2, (QUIL_RECORD_HEADER_BYTES - 2U) + (size_t)header->length);
}

/* The CRC stored with the record at rec (header, then payload), of a block
   whose scope register (see quil_record_scope_reg) is scope_reg: the
   records after record 0 take the register, record 0 and an SB_INIT
   record their own scope; header holds the bytes at rec. Appends come
   through here; a read works out the same CRC inline in
   quil_record_step_in_, from the header as it lies in the block (through
   this function it measured slower), and the seeded workload's image
   hashes and every read of an appended record hold the two together. */
static inline uint32_t quil_record_crc_scoped_(uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, const quil_record_header_t *header, const uint8_t *rec)
{
    if (record_index != 0U && header->type != (uint8_t)QUIL_REC_SB_INIT)
    {
        return quil_record_crc_packed_(scope_reg, record_index, header, rec) ^ quil_record_crc_id_fold(physical_block_id);
    }
    return quil_record_stored_crc_(database_id, owner_id, physical_block_id, record0_commit_seq, record_index, header, rec + QUIL_RECORD_HEADER_BYTES);
}

/* Every read of a cached record comes through here. scope_reg is the
   block's quil_record_scope_reg, which the records whose scope differs
   (record 0, an SB_INIT record) do not take: record 0 (an SB_INIT record
   can be no other) has generation 0 in its scope, and database id 0 when
   it is an SB_INIT record. From the scope step on, every record's CRC runs
   over its own bytes the same way (quil_record_crc_packed_), so the header
   is tested and hashed as it lies in the block (a type known by one load
   of a table, where a switch compiled to a chain of compares), and copied
   out only once the CRC holds, with no copy of it kept on the stack. The
   cache's read of one record follows this file's record format in the
   same file and takes this inline: the call and its eleven arguments cost
   as much as a short record's CRC. */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline uint32_t quil_record_step_in_(uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t offset, quil_record_header_t *out_header, const uint8_t **out_payload, bool first_scoped)
{
    const uint8_t *rec;
    uint8_t type;
    uint16_t length;
    uint32_t want;
    (void)record0_commit_seq;
    if (block_size < QUIL_RECORD_HEADER_BYTES || offset > block_size - QUIL_RECORD_HEADER_BYTES)
    {
        return 0U;
    }
    rec = block + offset;
    type = rec[0];
    if (quil_record_type_known_[type] == 0U)
    {
        return 0U;
    }
    if (record_index == 0U)
    {
        /* With first_scoped, scope_reg is already record 0's scope unless
           it is an SB_INIT record, whose scope takes database id 0. */
        if (!first_scoped || type == (uint8_t)QUIL_REC_SB_INIT)
        {
            scope_reg = quil_record_scope_reg(type == (uint8_t)QUIL_REC_SB_INIT ? 0U : database_id, owner_id, 0U);
        }
    }
    else if (type == (uint8_t)QUIL_REC_SB_INIT)
    {
        return 0U;
    }
    length = quil_rf_get_u16_(rec + 1);
    if (QUIL_RECORD_OVERHEAD + (uint32_t)length > block_size - offset)
    {
        return 0U;
    }
    /* The register the run must end in is worked out before the run: across
       the call only it is kept, where the stored CRC's place and the block's
       fold each took a saved register on every read. */
    want = ~(quil_rf_get_u32_(rec + QUIL_RECORD_HEADER_BYTES + length) ^ quil_record_crc_id_fold(physical_block_id));
#if defined(__GNUC__)
    __asm__("" : "+r"(want));
#endif
    if (quil_crc32c_run_(quil_record_scope_step_(scope_reg, record_index, type, length), rec + 2, (QUIL_RECORD_HEADER_BYTES - 2U) + (size_t)length) != want)
    {
        return 0U;
    }
    quil_record_header_unpack(rec, out_header);
    if (out_payload != NULL)
    {
        *out_payload = rec + QUIL_RECORD_HEADER_BYTES;
    }
    return offset + QUIL_RECORD_OVERHEAD + (uint32_t)length;
}

uint32_t quil_record_step_scoped(uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t offset, quil_record_header_t *out_header, const uint8_t **out_payload)
{
    return quil_record_step_in_(scope_reg, database_id, owner_id, block, block_size, physical_block_id, record0_commit_seq, record_index, offset, out_header, out_payload, false);
}

uint32_t quil_record_step_first(uint32_t first_reg, uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint32_t offset, quil_record_header_t *out_header, const uint8_t **out_payload)
{
    return quil_record_step_in_(first_reg, database_id, owner_id, block, block_size, physical_block_id, 0U, 0U, offset, out_header, out_payload, true);
}

uint32_t quil_record_step(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t offset, quil_record_header_t *out_header, const uint8_t **out_payload)
{
    return quil_record_step_scoped(record_index != 0U ? quil_record_scope_reg(database_id, owner_id, record0_commit_seq) : 0U, database_id, owner_id, block, block_size, physical_block_id, record0_commit_seq, record_index, offset, out_header, out_payload);
}

uint32_t quil_record_walk(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint32_t page_skip, uint32_t *out_after_offset)
{
    uint32_t offset = 0U;
    uint32_t count = 0U;
    uint32_t last_end = 0U;
    uint64_t record0_seq = 0U;
    uint64_t effective_database_id = database_id;
    while (offset < block_size)
    {
        quil_record_header_t header;
        const uint8_t *payload = NULL;
        uint32_t next = quil_record_step(effective_database_id, owner_id, block, block_size, physical_block_id, record0_seq, count, offset, &header, &payload);
        if (next != 0U)
        {
            if (count == 0U)
            {
                quil_record_note_first_(&header, payload, &record0_seq, &effective_database_id);
            }
            offset = next;
            last_end = next;
            count++;
        }
        else
        {
            /* The first page boundary after the offset; computed in 64 bits so it cannot wrap. */
            uint64_t next_page;
            if (page_skip == 0U)
            {
                break;
            }
            next_page = (((uint64_t)offset + page_skip) / page_skip) * page_skip;
            if (next_page <= offset || next_page >= block_size)
            {
                break;
            }
            offset = (uint32_t)next_page;
        }
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = last_end;
    }
    return count;
}

quil_record_read_status_t quil_record_read(uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint32_t record_index, quil_record_header_t *out_header, const uint8_t **out_payload)
{
    uint32_t offset = 0U;
    uint32_t index = 0U;
    uint64_t record0_seq = 0U;
    uint64_t effective_database_id = database_id;
    while (offset < block_size)
    {
        quil_record_header_t header;
        const uint8_t *payload = NULL;
        uint32_t next = quil_record_step(effective_database_id, owner_id, block, block_size, physical_block_id, record0_seq, index, offset, &header, &payload);
        if (next == 0U)
        {
            break;
        }
        if (index == record_index)
        {
            if (out_header != NULL)
            {
                *out_header = header;
            }
            if (out_payload != NULL)
            {
                *out_payload = payload;
            }
            return QUIL_REC_READ_OK;
        }
        if (index == 0U)
        {
            quil_record_note_first_(&header, payload, &record0_seq, &effective_database_id);
        }
        offset = next;
        index++;
    }
    return QUIL_REC_READ_OUT_OF_RANGE;
}

uint32_t quil_record_crc_scoped(uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, const quil_record_header_t *header, const uint8_t *rec)
{
    return quil_record_crc_scoped_(scope_reg, database_id, owner_id, physical_block_id, record0_commit_seq, record_index, header, rec);
}

uint32_t quil_record_crc_behind(uint32_t scope_reg, uint32_t record_index, const uint8_t *rec, uint32_t fold)
{
    quil_record_header_t header;
    header.type = rec[0];
    header.length = quil_rf_get_u16_(rec + 1);
    header.commit_seq = 0U;
#if QUIL_MAX_RECORDS_PER_BLOCK <= 65536U
    /* Its one caller, a page-aware run, refuses every index from
       QUIL_MAX_RECORDS_PER_BLOCK on: the index's two high bytes are zero,
       and told so the scope's step leaves out their two table lookups. */
    record_index &= 0xFFFFU;
#endif
    return quil_record_crc_packed_(scope_reg, record_index, &header, rec) ^ fold;
}

bool quil_record_append(uint64_t database_id, uint16_t owner_id, uint8_t *block, uint32_t block_size, uint64_t physical_block_id, uint64_t record0_commit_seq, uint32_t record_index, uint32_t after_offset, uint8_t type, uint16_t length, uint64_t commit_seq, const void *payload, uint32_t *out_after_offset)
{
    if (type == (uint8_t)QUIL_REC_SB_INIT && record_index != 0U)
    {
        return false;
    }
    return quil_record_append_scoped(record_index != 0U ? quil_record_scope_reg(database_id, owner_id, record0_commit_seq) : 0U, database_id, owner_id, block, block_size, physical_block_id, record0_commit_seq, record_index, after_offset, type, length, commit_seq, payload, out_after_offset);
}

)C";

}  // namespace

// In this text quil_record_append_scoped makes its refusals before its first write, which keeps
// the image unchanged when it returns false. It tests after_offset against block_size first, so
// the subtraction that follows cannot wrap: in a 4096-byte block with after_offset 4090, 6 bytes
// remain and even an empty record, 15 bytes, is refused. The sum 15 + length cannot wrap either,
// as length has 16 bits. Header and payload must be in place before the CRC is worked out, because
// it is taken from the bytes at the record's position. A NULL payload with length 0 is accepted.
const std::string& RecordFormatEmitter::BuildHeader() {
  // The initialisation of a function-local static is thread-safe, so concurrent first calls wait
  // for one build. The text also fixes the key order that stored trees depend on, so a change to
  // quil_tree_key_cmp would leave existing trees sorted by another rule. Bytes compare unsigned
  // and length decides last: {1, 2} sorts before {1, 2, 0}, while {1, 3} sorts after {1, 2, 9}. An
  // empty key sorts before any other, and two empty keys compare equal without a byte being read.
  static const std::string text = CTextLines::Format(kFormatHeader);
  // The reference names the static string itself, so callers need not copy it, and it stays valid
  // until static objects are destroyed at program exit.
  return text;
}

// Walk and read in this text go from offset 0 because a later record's CRC needs its index and the
// commit sequence of record 0. An SB_INIT record 0 is checked with database id 0, so it can be
// read before the id is known; payload bytes 1 to 8 then replace the caller's id if the length is
// at least 9. With page_skip 256, an invalid record at 300 sends the walk to (300 + 256) / 256 *
// 256 = 512; one at 256 also goes to 512, so the walk cannot stall. A skip leaves the record index
// as it was.
const std::string& RecordFormatEmitter::BuildSource() {
  // The CRC scope in this text is 8 + 2 + 8 + 4 + 1 + 2 + 8 = 33 bytes: four 8-byte words and a
  // last byte. Its final nine bytes lie in the packed header from rec + 2, right before the
  // payload, so length 5 gives one run of 14 bytes. That run takes the commit sequence from rec,
  // which is why quil_record_crc_behind can set the struct's field to 0. The stored value is
  // ~register ^ fold, so a step compares the register with ~(stored ^ fold). The fold XORs the
  // block id's halves: 0x0000000100000002 becomes 3.
  static const std::string text = CTextLines::Format(kFormatSource);
  // In the returned text, 0 can stand for a failed step because a valid one ends at offset 15 or
  // later. A failed step leaves out_header and out_payload untouched, so callers must test the
  // result before using them. On success out_payload points into the caller's block, not at a
  // copy, and is good only as long as those bytes stay in place. quil_record_read stops at the
  // first invalid record, so its out-of-range status covers both a missing index and a damaged
  // record before it.
  return text;
}

}  // namespace quillmark
