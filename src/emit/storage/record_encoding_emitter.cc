/*
 * Supplies the C code that turns record payloads into bytes and back, kept as two raw strings and
 * formatted once each. The header text carries size limits, prototypes and the inline unpackers
 * for keyed payloads; the source text carries the packers and the overflow chunk unpacker. Both
 * sides describe the same byte layouts, so a layout change has to be made in the two strings
 * together. The texts use QUIL_ size macros and quil_rf_get_u16_ without defining them, so the
 * generated output must define these ahead of the functions that use them.
 */
#include "emit/storage/record_encoding_emitter.h"

#include <string_view>

#include "core/emit/c_text_lines.h"

namespace quillmark {
namespace {

// A leaf insert is one key length byte, two value length bytes, the key, then the value: a 4-byte
// key and a 10-byte value make 17 bytes, with the key at 3 and the value at 7. Lengths are added
// in 32 bits because 3 + 255 + 65535 = 65793 would wrap in 16 and could match a wrong payload_len.
// Each minimum length test must stay ahead of the first read of p[0]. Output pointers may be NULL
// when the caller does not want that part, and results live only as long as the payload buffer.
constexpr std::string_view kEncodingHeader = R"C(#include <stdint.h>
#include <stdbool.h>

#define QUIL_RECORD_PAYLOAD_CAP_(x) (((x) < QUIL_RECORD_MAX_PAYLOAD) ? (x) : QUIL_RECORD_MAX_PAYLOAD)
#define QUIL_LEAF_INSERT_MAX_PAYLOAD     QUIL_RECORD_PAYLOAD_CAP_(3U + QUIL_BETREE_MAX_PIVOT_BYTES + QUIL_MAX_INLINE_ROW)
#define QUIL_LEAF_DELETE_MAX_PAYLOAD     QUIL_RECORD_PAYLOAD_CAP_(1U + QUIL_BETREE_MAX_PIVOT_BYTES)
#define QUIL_LEAF_INSERT_OVF_MAX_PAYLOAD QUIL_RECORD_PAYLOAD_CAP_(1U + QUIL_BETREE_MAX_PIVOT_BYTES + QUIL_OVF_REF_BYTES_MAX)
#define QUIL_INTERNAL_PIVOT_MAX_PAYLOAD  QUIL_RECORD_PAYLOAD_CAP_(1U + QUIL_BETREE_MAX_PIVOT_BYTES + QUIL_FAT_PTR_BYTES_MAX)
#define QUIL_OVF_CHUNK_MAX_PAYLOAD       QUIL_RECORD_PAYLOAD_CAP_(QUIL_BLOCK_REF_BYTES_MAX + QUIL_BLOCK_SIZE)

/*
 * Packers return the payload length, or 0 with out_buf unchanged when the payload does not fit,
 * a key is longer than QUIL_BETREE_MAX_PIVOT_BYTES, or a NULL pointer comes with a length above 0.
 * Unpackers return false for a payload whose lengths do not match; results point into the payload.
 */
uint16_t quil_pack_leaf_insert(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len, const void *value, uint16_t value_len);
uint16_t quil_pack_leaf_delete(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len);
uint16_t quil_pack_leaf_insert_ovf(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len, const void *ovf_ref, uint8_t replica_count);
uint16_t quil_pack_internal_pivot(uint8_t *out_buf, uint32_t out_capacity, const void *pivot_key, uint8_t pivot_key_len, const void *child_fat_ptr, uint8_t replica_count);
uint16_t quil_pack_ovf_chunk(uint8_t *out_buf, uint32_t out_capacity, const void *next_block_ref, uint8_t replica_count, const void *chunk, uint16_t chunk_len);
bool quil_unpack_ovf_chunk(const void *payload, uint16_t payload_len, uint8_t replica_count, const uint8_t **out_next_block_ref, const uint8_t **out_chunk, uint16_t *out_chunk_len);

/* Every key buffer in RAM holds QUIL_BETREE_MAX_PIVOT_BYTES: a longer key is never written and never handed out. */
static inline bool quil_re_key_fits_(uint8_t key_len)
{
    return (uint32_t)key_len <= (uint32_t)QUIL_BETREE_MAX_PIVOT_BYTES;
}

/* Key, then a reference of ref_bytes: leaf inserts with overflow and
   internal pivots decode inline too, every rewrite and descent of a node
   reading its pivots. */
static inline bool quil_re_unpack_key_ref_(const void *payload, uint16_t payload_len, uint32_t ref_bytes, uint8_t *out_key_len, const uint8_t **out_key, const uint8_t **out_ref)
{
    const uint8_t *p = (const uint8_t *)payload;
    if ((uint32_t)payload_len < 1U + ref_bytes || !quil_re_key_fits_(p[0]) || 1U + (uint32_t)p[0] + ref_bytes != (uint32_t)payload_len)
    {
        return false;
    }
    if (out_key_len != NULL)
    {
        *out_key_len = p[0];
    }
    if (out_key != NULL)
    {
        *out_key = p + 1;
    }
    if (out_ref != NULL)
    {
        *out_ref = p + 1U + p[0];
    }
    return true;
}

static inline bool quil_unpack_leaf_insert_ovf(const void *payload, uint16_t payload_len, uint8_t replica_count, uint8_t *out_key_len, const uint8_t **out_key, const uint8_t **out_ovf_ref)
{
    return quil_re_unpack_key_ref_(payload, payload_len, QUIL_OVF_REF_BYTES(replica_count), out_key_len, out_key, out_ovf_ref);
}

static inline bool quil_unpack_internal_pivot(const void *payload, uint16_t payload_len, uint8_t replica_count, uint8_t *out_pivot_key_len, const uint8_t **out_pivot_key, const uint8_t **out_child_fat_ptr)
{
    return quil_re_unpack_key_ref_(payload, payload_len, QUIL_FAT_PTR_BYTES(replica_count), out_pivot_key_len, out_pivot_key, out_child_fat_ptr);
}

/* Leaf entries decode inline: every read of a leaf and every key table decodes them. */
static inline bool quil_unpack_leaf_insert(const void *payload, uint16_t payload_len, uint8_t *out_key_len, const uint8_t **out_key, uint16_t *out_value_len, const uint8_t **out_value)
{
    const uint8_t *p = (const uint8_t *)payload;
    uint8_t key_len;
    uint16_t value_len;
    if (payload_len < 3U)
    {
        return false;
    }
    key_len = p[0];
    value_len = quil_rf_get_u16_(p + 1);
    if (!quil_re_key_fits_(key_len) || 3U + (uint32_t)key_len + (uint32_t)value_len != (uint32_t)payload_len)
    {
        return false;
    }
    if (out_key_len != NULL)
    {
        *out_key_len = key_len;
    }
    if (out_key != NULL)
    {
        *out_key = p + 3;
    }
    if (out_value_len != NULL)
    {
        *out_value_len = value_len;
    }
    if (out_value != NULL)
    {
        *out_value = p + 3U + key_len;
    }
    return true;
}

static inline bool quil_unpack_leaf_delete(const void *payload, uint16_t payload_len, uint8_t *out_key_len, const uint8_t **out_key)
{
    const uint8_t *p = (const uint8_t *)payload;
    if (payload_len < 1U || !quil_re_key_fits_(p[0]) || 1U + (uint32_t)p[0] != (uint32_t)payload_len)
    {
        return false;
    }
    if (out_key_len != NULL)
    {
        *out_key_len = p[0];
    }
    if (out_key != NULL)
    {
        *out_key = p + 1;
    }
    return true;
}

)C";

// Packers compute the full size and run every check before the first write, which is what keeps
// out_buf untouched on failure. The closing cast to uint16_t relies on QUIL_RECORD_MAX_PAYLOAD
// being at most 65535. Value lengths go low byte first, so 300 is stored as 0x2C, 0x01. Copies of
// zero bytes are skipped because memcpy must not be given NULL even then. An overflow chunk stores
// no length: it is payload_len minus the reference, so a 120-byte payload with a 20-byte reference
// holds 100, and replica_count must be the same when packing and unpacking.
constexpr std::string_view kEncodingSource = R"C(#include <string.h>

static void quil_re_put_u16_(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v & 0xFFU);
    p[1] = (uint8_t)((v >> 8) & 0xFFU);
}

/* Shared checks of the packers: the total fits, the key fits, and no NULL pointer comes with bytes to copy. */
static bool quil_re_can_pack_(uint32_t need, uint32_t out_capacity, uint8_t key_len, const void *key, const void *data, uint32_t data_len)
{
    if (need > out_capacity || need > QUIL_RECORD_MAX_PAYLOAD || !quil_re_key_fits_(key_len))
    {
        return false;
    }
    return (key != NULL || key_len == 0U) && (data != NULL || data_len == 0U);
}

uint16_t quil_pack_leaf_insert(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len, const void *value, uint16_t value_len)
{
    uint32_t need = 3U + (uint32_t)key_len + (uint32_t)value_len;
    if (!quil_re_can_pack_(need, out_capacity, key_len, key, value, value_len))
    {
        return 0U;
    }
    out_buf[0] = key_len;
    quil_re_put_u16_(out_buf + 1, value_len);
    if (key_len > 0U)
    {
        memcpy(out_buf + 3, key, key_len);
    }
    if (value_len > 0U)
    {
        memcpy(out_buf + 3U + key_len, value, value_len);
    }
    return (uint16_t)need;
}

uint16_t quil_pack_leaf_delete(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len)
{
    uint32_t need = 1U + (uint32_t)key_len;
    if (!quil_re_can_pack_(need, out_capacity, key_len, key, NULL, 0U))
    {
        return 0U;
    }
    out_buf[0] = key_len;
    if (key_len > 0U)
    {
        memcpy(out_buf + 1, key, key_len);
    }
    return (uint16_t)need;
}

/* Key, then a reference of ref_bytes: the layout of a leaf insert with overflow and of an internal pivot. */
static uint16_t quil_re_pack_key_ref_(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len, const void *ref, uint32_t ref_bytes)
{
    uint32_t need = 1U + (uint32_t)key_len + ref_bytes;
    if (ref == NULL || !quil_re_can_pack_(need, out_capacity, key_len, key, NULL, 0U))
    {
        return 0U;
    }
    out_buf[0] = key_len;
    if (key_len > 0U)
    {
        memcpy(out_buf + 1, key, key_len);
    }
    memcpy(out_buf + 1U + key_len, ref, ref_bytes);
    return (uint16_t)need;
}

uint16_t quil_pack_leaf_insert_ovf(uint8_t *out_buf, uint32_t out_capacity, const void *key, uint8_t key_len, const void *ovf_ref, uint8_t replica_count)
{
    return quil_re_pack_key_ref_(out_buf, out_capacity, key, key_len, ovf_ref, QUIL_OVF_REF_BYTES(replica_count));
}

uint16_t quil_pack_internal_pivot(uint8_t *out_buf, uint32_t out_capacity, const void *pivot_key, uint8_t pivot_key_len, const void *child_fat_ptr, uint8_t replica_count)
{
    return quil_re_pack_key_ref_(out_buf, out_capacity, pivot_key, pivot_key_len, child_fat_ptr, QUIL_FAT_PTR_BYTES(replica_count));
}

uint16_t quil_pack_ovf_chunk(uint8_t *out_buf, uint32_t out_capacity, const void *next_block_ref, uint8_t replica_count, const void *chunk, uint16_t chunk_len)
{
    uint32_t ref_bytes = QUIL_BLOCK_REF_BYTES(replica_count);
    uint32_t need = ref_bytes + (uint32_t)chunk_len;
    if (next_block_ref == NULL || !quil_re_can_pack_(need, out_capacity, 0U, NULL, chunk, chunk_len))
    {
        return 0U;
    }
    memcpy(out_buf, next_block_ref, ref_bytes);
    if (chunk_len > 0U)
    {
        memcpy(out_buf + ref_bytes, chunk, chunk_len);
    }
    return (uint16_t)need;
}

bool quil_unpack_ovf_chunk(const void *payload, uint16_t payload_len, uint8_t replica_count, const uint8_t **out_next_block_ref, const uint8_t **out_chunk, uint16_t *out_chunk_len)
{
    const uint8_t *p = (const uint8_t *)payload;
    uint32_t ref_bytes = QUIL_BLOCK_REF_BYTES(replica_count);
    if ((uint32_t)payload_len < ref_bytes)
    {
        return false;
    }
    if (out_next_block_ref != NULL)
    {
        *out_next_block_ref = p;
    }
    if (out_chunk != NULL)
    {
        *out_chunk = p + ref_bytes;
    }
    if (out_chunk_len != NULL)
    {
        *out_chunk_len = (uint16_t)((uint32_t)payload_len - ref_bytes);
    }
    return true;
}

)C";

}  // namespace

// The text is formatted on the first call and kept in a function-local static, whose
// initialization C++ guards against concurrent first calls. Later calls return the same string, so
// callers may hold the reference while the process runs, but a change to the raw string must not
// depend on the tables or settings of one run.
const std::string& RecordEncodingEmitter::BuildHeader() {
  static const std::string text = CTextLines::Format(kEncodingHeader);
  return text;
}

// This text must come after the header text in the generated output: it calls quil_re_key_fits_,
// which is static inline there, and takes uint8_t and bool from the headers included there. The
// packers are defined here once, with external linkage, so the text belongs in a single
// translation unit, whereas the inline unpackers may be included in several.
const std::string& RecordEncodingEmitter::BuildSource() {
  // Formatting is separate from that of the header text, so either function can be called first or
  // alone.
  static const std::string text = CTextLines::Format(kEncodingSource);
  return text;
}

}  // namespace quillmark
