/*
 * Supplies the C text that maps logical block ids to physical ones and packs, unpacks and compares
 * replicated block references. Two raw strings hold the declarations and the definitions. Both go
 * through CTextLines::Format, and the source first has its @REV8@ marker replaced by a table that
 * ReversedBytes computes. In the generated code a reference holds logical ids, which the resolve
 * function sends one by one through the permutation. Block count, replica limit and permutation
 * parameters are macros that must be defined before this text is compiled.
 */
#include "emit/storage/block_addressing_emitter.h"

#include <string>
#include <string_view>

#include "core/emit/c_text_lines.h"

namespace quillmark {
namespace {

// The struct stands outside the QUIL_INTERNAL guard, the functions inside it. The bitmap has one
// bit per physical id, 32 to a word: id 37 is bit 5 of word 1, since 37 >> 5 is 1 and 37 & 31 is
// 5. The range check comes before the array access, so an id at or past QUIL_BLOCK_COUNT is not
// used as an index.
constexpr std::string_view kAddressingHeader = R"C(#include <stdint.h>
#include <stdbool.h>
#include <stddef.h>

typedef struct {
    uint64_t replicas[QUIL_MAX_DATA_REPLICAS];
    uint64_t tag;
} quil_block_ref_t;

#ifdef QUIL_INTERNAL
/**
 * @brief Maps a logical block id to its physical id by the fixed permutation.
 * @return The physical id; 0 for an id at or beyond QUIL_BLOCK_COUNT.
 */
uint64_t quil_logical_to_physical_block(uint64_t logical_block_id);

/** @brief Whether the bad-block bitmap @p bm marks @p physical_id; false for a NULL bitmap or an id out of range.
 *  Inline: every flush and load asks it for each replica. */
static inline bool quil_bad_block_bitmap_test(const uint32_t *bm, uint64_t physical_id)
{
    if (bm == NULL || physical_id >= QUIL_BLOCK_COUNT)
    {
        return false;
    }
    return ((bm[physical_id >> 5] >> (uint32_t)(physical_id & 31U)) & 1U) != 0U;
}

/** @brief Fills all QUIL_MAX_DATA_REPLICAS entries: the physical id of each replica below @p replica_count, 0 for the rest. */
void quil_block_ref_resolve_physicals(const quil_block_ref_t *ref, uint8_t replica_count, uint64_t *out_physical_ids);

/**
 * @brief Packs @p replica_count ids of QUIL_DISK_BLOCK_ID_BYTES and the 8-byte tag, little-endian.
 * @return QUIL_BLOCK_REF_BYTES(replica_count); 0, writing nothing, for a count above QUIL_MAX_DATA_REPLICAS.
 */
size_t quil_block_ref_pack(const quil_block_ref_t *ref, uint8_t replica_count, uint8_t *buf);

/** @brief The inverse of the pack; replicas from @p replica_count on are 0 (all of them, and the tag, for a count above QUIL_MAX_DATA_REPLICAS). */
void quil_block_ref_unpack(const uint8_t *buf, uint8_t replica_count, quil_block_ref_t *out_ref);

/** @brief True when every replica id below @p replica_count is 0 (the tag is not looked at). */
bool quil_block_ref_is_null(const quil_block_ref_t *ref, uint8_t replica_count);

/** @brief True when the replica ids below @p replica_count and the tags are equal. */
bool quil_block_ref_eq(const quil_block_ref_t *a, const quil_block_ref_t *b, uint8_t replica_count);

#endif /* QUIL_INTERNAL */
)C";

// With QUIL_BLOCK_PERM_BITS at 10, id 1 gives the bytes 0x80 and 0x00, so 0x8000, and the shift by
// 16 - 10 leaves 0x200: bit 0 has moved to bit 9. With 0 bits the result is offset plus stride
// times id, modulo the count. The doubling multiply compares with m - a before it adds, so no sum
// reaches m: for m 10, a 7 and result 5, 5 >= 3 gives 5 - 3 = 2, which is 12 modulo 10. Pack and
// unpack must agree on field order and id width.
constexpr std::string_view kAddressingSource = R"C(#include <string.h>

#if QUIL_BLOCK_PERM_BITS == 0 && QUIL_BLOCK_COUNT > UINT64_C(4294967296)
/* Beyond 2^32 blocks the stride product can pass 64 bits: multiply modulo m by doubling instead. */
static uint64_t quil_block_perm_mul_mod_(uint64_t a, uint64_t b, uint64_t m)
{
    uint64_t result = 0U;
    a %= m;
    while (b > 0U)
    {
        if ((b & 1U) != 0U)
        {
            result = (result >= m - a) ? result - (m - a) : result + a;
        }
        a = (a >= m - a) ? a - (m - a) : a + a;
        b >>= 1;
    }
    return result;
}
#endif

#if QUIL_BLOCK_PERM_BITS != 0
/* Each byte with its bits in reverse order: every block written, loaded or
   allocated maps its ids, a byte at a time instead of a bit at a time. */
static const uint8_t quil_block_rev8_[256] = {
@REV8@
};
#endif

uint64_t quil_logical_to_physical_block(uint64_t logical_block_id)
{
    if (logical_block_id >= QUIL_BLOCK_COUNT)
    {
        return 0U;
    }
#if QUIL_BLOCK_PERM_BITS != 0
    {
        /* The id's low QUIL_BLOCK_PERM_BITS bits in reverse order: its
           whole bytes reversed, the bits past them shifted out again. */
        uint64_t rest = logical_block_id;
        uint64_t physical = 0U;
        uint32_t done;
        for (done = 0U; done < QUIL_BLOCK_PERM_BITS; done += 8U)
        {
            physical = (physical << 8) | quil_block_rev8_[rest & 0xFFU];
            rest >>= 8;
        }
        return physical >> (done - QUIL_BLOCK_PERM_BITS);
    }
#elif QUIL_BLOCK_COUNT > UINT64_C(4294967296)
    return (QUIL_BLOCK_PERM_OFFSET + quil_block_perm_mul_mod_(QUIL_BLOCK_PERM_STRIDE, logical_block_id, QUIL_BLOCK_COUNT)) % QUIL_BLOCK_COUNT;
#else
    return (QUIL_BLOCK_PERM_OFFSET + (QUIL_BLOCK_PERM_STRIDE * logical_block_id) % QUIL_BLOCK_COUNT) % QUIL_BLOCK_COUNT;
#endif
}

void quil_block_ref_resolve_physicals(const quil_block_ref_t *ref, uint8_t replica_count, uint64_t *out_physical_ids)
{
    uint32_t i;
    for (i = 0U; i < QUIL_MAX_DATA_REPLICAS; i++)
    {
        if (replica_count <= QUIL_MAX_DATA_REPLICAS && i < replica_count)
        {
            out_physical_ids[i] = quil_logical_to_physical_block(ref->replicas[i]);
        }
        else
        {
            out_physical_ids[i] = 0U;
        }
    }
}

size_t quil_block_ref_pack(const quil_block_ref_t *ref, uint8_t replica_count, uint8_t *buf)
{
    size_t offset = 0U;
    uint32_t i;
    uint32_t b;
    if (replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return 0U;
    }
    for (i = 0U; i < replica_count; i++)
    {
        for (b = 0U; b < QUIL_DISK_BLOCK_ID_BYTES; b++)
        {
            buf[offset++] = (uint8_t)((ref->replicas[i] >> (8U * b)) & 0xFFU);
        }
    }
    /* The target is little-endian (quil_internal.h refuses any other): the
       tag goes out and comes in as it lies, one copy, where a byte a step
       compiled to a loop of eight on every child a route follows. */
    memcpy(buf + offset, &ref->tag, sizeof(ref->tag));
    return offset + sizeof(ref->tag);
}

void quil_block_ref_unpack(const uint8_t *buf, uint8_t replica_count, quil_block_ref_t *out_ref)
{
    size_t offset = 0U;
    uint32_t i;
    uint32_t b;
    memset(out_ref, 0, sizeof(*out_ref));
    if (replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return;
    }
    for (i = 0U; i < replica_count; i++)
    {
        uint64_t id = 0U;
        for (b = 0U; b < QUIL_DISK_BLOCK_ID_BYTES; b++)
        {
            id |= (uint64_t)buf[offset++] << (8U * b);
        }
        out_ref->replicas[i] = id;
    }
    memcpy(&out_ref->tag, buf + offset, sizeof(out_ref->tag));
}

bool quil_block_ref_is_null(const quil_block_ref_t *ref, uint8_t replica_count)
{
    uint32_t i;
    if (replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return true;
    }
    for (i = 0U; i < replica_count; i++)
    {
        if (ref->replicas[i] != 0U)
        {
            return false;
        }
    }
    return true;
}

bool quil_block_ref_eq(const quil_block_ref_t *a, const quil_block_ref_t *b, uint8_t replica_count)
{
    uint32_t i;
    if (replica_count > QUIL_MAX_DATA_REPLICAS || a->tag != b->tag)
    {
        return false;
    }
    for (i = 0U; i < replica_count; i++)
    {
        if (a->replicas[i] != b->replicas[i])
        {
            return false;
        }
    }
    return true;
}

)C";

// The bytes 0..255 with their bits reversed, sixteen to a line.
std::string ReversedBytes() {
  std::string lines;
  for (unsigned row = 0; row < 16; ++row) {
    lines += "    ";
    for (unsigned col = 0; col < 16; ++col) {
      const unsigned byte = row * 16 + col;
      unsigned reversed = 0;
      // Bit b goes to bit 7 - b: 0x06 has bits 1 and 2 set, which land on 6 and 5 and give 0x60.
      // The C lookup takes entry n as the reversal of n, so rows and columns must run in ascending
      // order.
      for (unsigned bit = 0; bit < 8; ++bit) reversed |= ((byte >> bit) & 1U) << (7 - bit);
      // Both hex digits are written even for small values, high one first, so 0 becomes 0x00U and
      // the columns line up.
      lines += "0x" + std::string(1, "0123456789ABCDEF"[reversed >> 4]) +
               std::string(1, "0123456789ABCDEF"[reversed & 15U]) + "U";
      // Commas only separate, so 255 gets none. The last column leaves out the space, so that no
      // line ends in a blank.
      if (byte != 255) lines += col == 15 ? "," : ", ";
    }
    // The template already breaks the line after the marker, so a newline after the last row would
    // leave an empty line before the closing brace.
    if (row != 15) lines += "\n";
  }
  return lines;
}

}  // namespace

const std::string& BlockAddressingEmitter::BuildHeader() {
  // A function-local static is initialised once even when threads race for the first call, and the
  // returned reference stays valid until static objects are destroyed.
  static const std::string text = CTextLines::Format(kAddressingHeader);
  return text;
}

const std::string& BlockAddressingEmitter::BuildSource() {
  // The lambda runs on the first call only, so the table is computed and spliced in once.
  static const std::string text = [] {
    std::string source(kAddressingSource);
    // The marker has to be present in the template: without it find gives npos, and replace throws
    // std::out_of_range.
    const size_t at = source.find("@REV8@");
    // 6 is the length of @REV8@. A marker of another length needs another number here, or the
    // splice leaves part of it behind or eats the text after it.
    source.replace(at, 6, ReversedBytes());
    // Formatting comes after the splice, so the table rows pass through it with the rest of the
    // text.
    return CTextLines::Format(source);
  }();
  return text;
}

}  // namespace quillmark
