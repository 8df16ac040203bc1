#include "emit/storage/crc32c_emitter.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/emit/c_text_lines.h"

namespace quillmark {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78U;
// Eight bytes a step: table k gives a byte's effect on the register when k
// more bytes follow it in the same step.
constexpr size_t kSlices = 8;

using Table = std::array<uint32_t, 256>;

std::array<Table, kSlices> ComputeTables() {
  std::array<Table, kSlices> tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int step = 0; step < 8; ++step) {
      c = (c & 1U) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    }
    tables[0][i] = c;
  }
  for (size_t k = 1; k < kSlices; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFFU];
    }
  }
  return tables;
}

// 32 lines of eight entries; every line but the last ends with ", ".
void EmitEntries(CodeWriter& writer, const Table& table) {
  for (size_t row = 0; row < 32; ++row) {
    std::string line;
    for (size_t col = 0; col < 8; ++col) {
      const size_t i = row * 8 + col;
      char entry[16];
      std::snprintf(entry, sizeof(entry), "0x%08XU", static_cast<unsigned>(table[i]));
      line += entry;
      if (i != 255) line += ", ";
    }
    writer.Line(line);
  }
}

// The byte order of a word is fixed here, not by the target: compilers turn
// the shifts into one load where the target allows it.
constexpr std::string_view kLoad = R"C(static uint32_t quil_crc32c_le32_(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

)C";

// With a CPU that has the CRC-32C instruction the compiler is told about
// (-msse4.2, -march=armv8-a+crc, ...), eight bytes take one instruction; the
// instruction keeps the register as the table steps do, so every path gives
// the same value. QUIL_CRC32C_INSTRUCTION_ tells the record format, which
// takes the tables byte by byte where it can, which path it has.
constexpr std::string_view kInstructionPaths = R"C(#if defined(__SSE4_2__) && (defined(__x86_64__) || defined(_M_X64))
#include <nmmintrin.h>

static inline uint32_t quil_crc32c_u64_(uint32_t crc, uint64_t v)
{
    return (uint32_t)_mm_crc32_u64(crc, v);
}

static inline uint32_t quil_crc32c_u32_(uint32_t crc, uint32_t v)
{
    return _mm_crc32_u32(crc, v);
}
#define QUIL_CRC32C_INSTRUCTION_ 1
#elif defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>

static inline uint32_t quil_crc32c_u64_(uint32_t crc, uint64_t v)
{
    return __crc32cd(crc, v);
}

static inline uint32_t quil_crc32c_u32_(uint32_t crc, uint32_t v)
{
    return __crc32cw(crc, v);
}
#define QUIL_CRC32C_INSTRUCTION_ 1
#else
)C";

// Slicing by eight: the first four bytes of a step go through the register,
// the last four straight into the tables. A step takes the eight bytes as
// the little-endian word they form, so a caller holding values (a record's
// scope) steps through them without writing them out as bytes first.
constexpr std::string_view kSlicedWords = R"C(
static inline uint32_t quil_crc32c_u64_(uint32_t crc, uint64_t v)
{
    uint32_t low = crc ^ (uint32_t)v;
    uint32_t high = (uint32_t)(v >> 32);
    return quil_crc32c_slices_[6][low & 0xFFU] ^ quil_crc32c_slices_[5][(low >> 8) & 0xFFU] ^ quil_crc32c_slices_[4][(low >> 16) & 0xFFU] ^ quil_crc32c_slices_[3][low >> 24] ^ quil_crc32c_slices_[2][high & 0xFFU] ^ quil_crc32c_slices_[1][(high >> 8) & 0xFFU] ^ quil_crc32c_slices_[0][(high >> 16) & 0xFFU] ^ quil_crc32c_table[high >> 24];
}

/* Four bytes: the tables of three, two, one and no bytes following. */
static inline uint32_t quil_crc32c_u32_(uint32_t crc, uint32_t v)
{
    uint32_t low = crc ^ v;
    return quil_crc32c_slices_[2][low & 0xFFU] ^ quil_crc32c_slices_[1][(low >> 8) & 0xFFU] ^ quil_crc32c_slices_[0][(low >> 16) & 0xFFU] ^ quil_crc32c_table[low >> 24];
}
#endif

/* The one to three bytes a run ends with, a byte step each without a loop
   around them: most records leave some, and the loop cost as much as the
   steps. */
static inline uint32_t quil_crc32c_tail_(uint32_t crc, const uint8_t *buf, size_t len)
{
    if ((len & 2U) != 0U)
    {
        crc = quil_crc32c_table[(crc ^ (uint32_t)buf[0]) & 0xFFU] ^ (crc >> 8);
        crc = quil_crc32c_table[(crc ^ (uint32_t)buf[1]) & 0xFFU] ^ (crc >> 8);
        buf += 2;
    }
    if ((len & 1U) != 0U)
    {
        crc = quil_crc32c_table[(crc ^ (uint32_t)buf[0]) & 0xFFU] ^ (crc >> 8);
    }
    return crc;
}

/* The register (not inverted) through len bytes: eight at a time, four
   once, then what is left. Records are short, so what is left after the
   eight-byte steps is a good part of each. */
static inline uint32_t quil_crc32c_run_(uint32_t crc, const uint8_t *buf, size_t len)
{
    for (; len >= 8U; len -= 8U, buf += 8)
    {
        crc = quil_crc32c_u64_(crc, (uint64_t)quil_crc32c_le32_(buf) | ((uint64_t)quil_crc32c_le32_(buf + 4) << 32));
    }
    if (len >= 4U)
    {
        crc = quil_crc32c_u32_(crc, quil_crc32c_le32_(buf));
        buf += 4;
        len -= 4U;
    }
    return quil_crc32c_tail_(crc, buf, len);
}

uint32_t quil_crc32c(uint32_t prev_crc, const void *data, size_t len)
{
    return ~quil_crc32c_run_(~prev_crc, (const uint8_t *)data, len);
}

)C";

std::string MakeCrcHeader() {
  CodeWriter w;
  w.Line("#include <stdint.h>");
  w.Line("#include <stddef.h>");
  w.Blank();
  w.Line("uint32_t quil_crc32c(uint32_t prev_crc, const void *data, size_t len);");
  w.Blank();
  return w.ToString();
}

std::string MakeSource() {
  const std::array<Table, kSlices> tables = ComputeTables();
  CodeWriter w;
  w.Blank();
  w.Line("static const uint32_t quil_crc32c_table[256] = {");
  w.SetIndentLevel(w.IndentLevel() + 1);
  EmitEntries(w, tables[0]);
  w.SetIndentLevel(w.IndentLevel() - 1);
  w.Line("};");
  w.Blank();
  CTextLines::Write(w, kLoad);
  CTextLines::Write(w, kInstructionPaths);
  w.Line("static const uint32_t quil_crc32c_slices_[" + std::to_string(kSlices - 1) + "][256] = {");
  w.SetIndentLevel(w.IndentLevel() + 1);
  for (size_t k = 1; k < kSlices; ++k) {
    w.Line("{");
    w.SetIndentLevel(w.IndentLevel() + 1);
    EmitEntries(w, tables[k]);
    w.SetIndentLevel(w.IndentLevel() - 1);
    w.Line(k + 1 < kSlices ? "}," : "}");
  }
  w.SetIndentLevel(w.IndentLevel() - 1);
  w.Line("};");
  CTextLines::Write(w, kSlicedWords);
  return w.ToString();
}

}  // namespace

const std::string& Crc32cEmitter::BuildHeader() {
  static const std::string text = MakeCrcHeader();
  return text;
}

const std::string& Crc32cEmitter::BuildSource() {
  static const std::string text = MakeSource();
  return text;
}

void Crc32cEmitter::EmitCrcTable(CodeWriter& writer) { EmitEntries(writer, ComputeTables()[0]); }

}  // namespace quillmark
