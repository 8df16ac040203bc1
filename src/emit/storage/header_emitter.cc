/*
 * Builds the C text of the shared types by writing fixed string tables and then a section for each
 * table in the model. Fixed declarations come first and in dependency order, because the callback
 * typedefs return the status enum. Each row structure is followed by macros that address its null
 * flags by position, so structure and macros must walk the columns in the same order. The only
 * state is the CodeWriter passed along, whose indentation each helper restores before it returns.
 */
#include "emit/storage/header_emitter.h"

#include <string_view>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"

namespace quillmark {
namespace {

// Each value is written out, so adding or moving an entry does not renumber the others. Failures
// are negative, while QUIL_OK and QUIL_DONE are not.
constexpr std::string_view kStatusCodes[] = {
    "QUIL_OK            =  0,",     "QUIL_DONE          =  1,",
    "QUIL_ERR_NOT_FOUND = -1,",     "QUIL_ERR_DUPLICATE = -2,",
    "QUIL_ERR_IO        = -3,",     "QUIL_ERR_CORRUPT   = -4,",
    "QUIL_ERR_FULL      = -5,",     "QUIL_ERR_PARAM     = -6,",
    "QUIL_ERR_BUSY      = -7,",     "QUIL_ERR_SCHEMA    = -8,",
    "QUIL_ERR_CONSTRAINT = -9,",    "QUIL_ERR_CORRUPT_NEEDS_REPAIR = -10,",
    "QUIL_NEEDS_FORMATTING = -11,",
};

// Neighbouring literals without a comma join into one typedef, so the commas here decide where a
// line ends.
constexpr std::string_view kCallbackTypes[] = {
    "typedef quil_status_t (*quil_read_block_fn)(uint64_t block_id, uint32_t offset, void *buf, "
    "uint32_t len, void *ctx);",
    "typedef quil_status_t (*quil_erase_block_fn)(uint64_t block_id, void *ctx);",
    "typedef quil_status_t (*quil_write_block_fn)(uint64_t block_id, uint32_t offset, const void "
    "*data, uint32_t len, void *ctx);",
};

// The comma stands before the trailing comment within each string, since WriteEnum adds no
// separators of its own.
constexpr std::string_view kCorruptionEvents[] = {
    "QUIL_CORRUPTION_REPLICA_REPAIRED = 1, /**< Bad replica was rewritten from a surviving "
    "sibling. No data loss. */",
    "QUIL_CORRUPTION_DERIVED_REBUILT  = 2, /**< Damaged secondary index or FK tree was rebuilt "
    "from the primary tree. No data loss. */",
    "QUIL_CORRUPTION_DATA_LOSS        = 3, /**< No replica of a block of a table held its "
    "rows whole, or a stored row read wrong: the rows are missing, or read as an older version. "
    "Reported by a read, it is that read's finding: if the damage was transient, the next "
    "transaction, quil_repair_step, quil_repair_full and a restart read the rows again, and a "
    "write reads the block again before it writes into it; a loss the repair reports is final. */",
    "QUIL_CORRUPTION_PARTIAL_RESULT   = 4, /**< A read met damage and stopped: the rows a scan "
    "handed out before it are not the whole result. It returns QUIL_ERR_CORRUPT_NEEDS_REPAIR "
    "for a damaged index or foreign-key tree, whose rebuild is queued, else QUIL_ERR_CORRUPT or "
    "QUIL_ERR_IO; run quil_repair_step or quil_repair_full, then read again. */",
};

// "typedef enum {", the members one level deeper, "} <name>;" and a blank.
template <size_t N>
void WriteEnum(CodeWriter& writer, const std::string_view (&members)[N], std::string_view name) {
  writer.Line("typedef enum {");
  writer.SetIndentLevel(writer.IndentLevel() + 1);
  for (const auto member : members) writer.Line(member);
  writer.SetIndentLevel(writer.IndentLevel() - 1);
  writer.Line("} " + std::string(name) + ";");
  writer.Blank();
}

}  // namespace

std::string HeaderEmitter::EmitTypesHeader(const std::vector<TableDef>& tables) {
  CodeWriter writer;
  writer.Line("#include <stdint.h>");
  writer.Line("#include <stdbool.h>");
  writer.Line("#include <stddef.h>");
  writer.Blank();
  WriteEnum(writer, kStatusCodes, "quil_status_t");
  // The magic number is visible only to code compiled with QUIL_INTERNAL defined, so an
  // application including this header does not see it.
  writer.Line("#ifdef QUIL_INTERNAL");
  writer.Line("#define QUIL_INIT_MAGIC 0x5155494EU");
  writer.Line("#endif /* QUIL_INTERNAL */");
  writer.Blank();
  for (const auto line : kCallbackTypes) writer.Line(line);
  writer.Blank();
  WriteEnum(writer, kCorruptionEvents, "quil_corruption_event_t");
  writer.Line("typedef uint16_t quil_table_id_t;");
  // The highest 16-bit value means "no table", which leaves 0 to 65534 for real ids.
  writer.Line("#define QUIL_TABLE_NONE ((quil_table_id_t)0xFFFFu)");
  writer.Blank();
  for (const auto& table : tables) EmitTableRowType(writer, table);
  return writer.ToString();
}

void HeaderEmitter::EmitTableRowType(CodeWriter& writer, const TableDef& table) {
  const std::string t = CNameHelper::CName(table.Name());
  const int64_t null_bytes = table.NullBitmapBytes();

  writer.Line("typedef struct {");
  writer.SetIndentLevel(writer.IndentLevel() + 1);
  // The bitmap is left out when it would be empty, as standard C has no zero-length arrays.
  if (null_bytes > 0) writer.Line("uint8_t _null_bits[" + std::to_string(null_bytes) + "];");
  for (const auto& column : table.Columns()) {
    const std::string c = CNameHelper::CName(column.Name());
    if (column.Type() == QuillType::VarBinary) {
      // A varbinary column becomes two fields: the length in use, and a buffer of the column's
      // full declared capacity.
      writer.Line("uint64_t " + c + "_len;");
      writer.Line("uint8_t  " + c + "[" + std::to_string(column.ArrayLength()) + "];");
    } else {
      writer.Line(ColumnFieldDecl(column) + ";");
    }
  }
  writer.SetIndentLevel(writer.IndentLevel() - 1);
  writer.Line("} quil_" + t + "_row_t;");
  writer.Blank();

  if (null_bytes == 0) return;
  // Bits are numbered over nullable columns only. With columns a (NOT NULL), b and c, b takes bit
  // 0 and c bit 1; the tenth nullable column has k = 9 and lands in byte 1, bit 1.
  int64_t k = 0;
  for (const auto& column : table.Columns()) {
    if (column.NotNull()) continue;
    const std::string c = CNameHelper::CName(column.Name());
    const std::string byte = std::to_string(k / 8);
    const std::string bit = std::to_string(k % 8);
    // Whole assignments with their casts written out: an application built
    // with -Wconversion -Wsign-conversion uses them as they are.
    const std::string flags = "(r)->_null_bits[" + byte + "]";
    const std::string mask = "(1U << " + bit + ")";
    writer.Line("#define quil_" + t + "_is_null_" + c + "(r) ((bool)(((unsigned int)" + flags +
                " >> " + bit + ") & 1U))");
    // Setting and clearing read the byte and write it back, so the argument r is evaluated twice
    // and must have no side effects. For k = 9 the mask is (1U << 1) on _null_bits[1], and the
    // other seven flags keep their values.
    writer.Line("#define quil_" + t + "_set_null_" + c + "(r) (" + flags +
                " = (uint8_t)((unsigned int)" + flags + " | " + mask + "))");
    writer.Line("#define quil_" + t + "_clear_null_" + c + "(r) (" + flags +
                " = (uint8_t)((unsigned int)" + flags + " & ~" + mask + "))");
    ++k;
  }
  writer.Blank();
}

std::string HeaderEmitter::ColumnFieldDecl(const ColumnDef& column) {
  const std::string c = CNameHelper::CName(column.Name());
  const std::string ctype(QuillTypeExtensions::ToCTypeName(column.Type()));
  // Char columns and others with an array length become C arrays. A Char column named code with
  // length 16 ends in "code[16]"; a scalar has just its type and name.
  if (column.Type() == QuillType::Char || column.ArrayLength() > 0) {
    return ctype + " " + c + "[" + std::to_string(column.ArrayLength()) + "]";
  }
  return ctype + " " + c;
}

}  // namespace quillmark
