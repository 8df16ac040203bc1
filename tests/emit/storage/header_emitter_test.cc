/*
 * Pins down the generated C types header in two ways: by its exact text and by its behaviour once
 * compiled. The text tests compare whole outputs, so one changed space fails them; the fixed
 * opening is kept once in kPrelude, and NullMacros rebuilds the null-flag macros from a byte and a
 * bit number, while row structures are spelled out in the tests. Smaller tests look at the
 * indentation of a single row type and at single column declarations. The last test writes the
 * header for the sample tables next to a C program, then builds and runs it with each available
 * compiler.
 */
#include "emit/storage/header_emitter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/c_compiler.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark::header_emitter_test {
namespace {

using test::NotNull;
using test::Nullable;

// Everything before the first row structure, for any schema.
constexpr char kPrelude[] =
    "#include <stdint.h>\n"
    "#include <stdbool.h>\n"
    "#include <stddef.h>\n"
    "\n"
    "typedef enum {\n"
    "    QUIL_OK            =  0,\n"
    "    QUIL_DONE          =  1,\n"
    "    QUIL_ERR_NOT_FOUND = -1,\n"
    "    QUIL_ERR_DUPLICATE = -2,\n"
    "    QUIL_ERR_IO        = -3,\n"
    "    QUIL_ERR_CORRUPT   = -4,\n"
    "    QUIL_ERR_FULL      = -5,\n"
    "    QUIL_ERR_PARAM     = -6,\n"
    "    QUIL_ERR_BUSY      = -7,\n"
    "    QUIL_ERR_SCHEMA    = -8,\n"
    "    QUIL_ERR_CONSTRAINT = -9,\n"
    "    QUIL_ERR_CORRUPT_NEEDS_REPAIR = -10,\n"
    "    QUIL_NEEDS_FORMATTING = -11,\n"
    "} quil_status_t;\n"
    "\n"
    "#ifdef QUIL_INTERNAL\n"
    "#define QUIL_INIT_MAGIC 0x5155494EU\n"
    "#endif /* QUIL_INTERNAL */\n"
    "\n"
    "typedef quil_status_t (*quil_read_block_fn)(uint64_t block_id, uint32_t offset, void *buf, "
    "uint32_t len, void *ctx);\n"
    "typedef quil_status_t (*quil_erase_block_fn)(uint64_t block_id, void *ctx);\n"
    "typedef quil_status_t (*quil_write_block_fn)(uint64_t block_id, uint32_t offset, const void "
    "*data, uint32_t len, void *ctx);\n"
    "\n"
    "typedef enum {\n"
    "    QUIL_CORRUPTION_REPLICA_REPAIRED = 1, /**< Bad replica was rewritten from a surviving "
    "sibling. No data loss. */\n"
    "    QUIL_CORRUPTION_DERIVED_REBUILT  = 2, /**< Damaged secondary index or FK tree was rebuilt "
    "from the primary tree. No data loss. */\n"
    "    QUIL_CORRUPTION_DATA_LOSS        = 3, /**< No replica of a block of a table held its "
    "rows whole, or a stored row read wrong: the rows are missing, or read as an older version. "
    "Reported by a read, it is that read's finding: if the damage was transient, the next "
    "transaction, quil_repair_step, quil_repair_full and a restart read the rows again, and a "
    "write reads the block again before it writes into it; a loss the repair reports is final. "
    "*/\n"
    "    QUIL_CORRUPTION_PARTIAL_RESULT   = 4, /**< A read met damage and stopped: the rows a "
    "scan handed out before it are not the whole result. It returns "
    "QUIL_ERR_CORRUPT_NEEDS_REPAIR for a damaged index or foreign-key tree, whose rebuild is "
    "queued, else QUIL_ERR_CORRUPT or QUIL_ERR_IO; run quil_repair_step or quil_repair_full, then "
    "read again. */\n"
    "} quil_corruption_event_t;\n"
    "\n"
    "typedef uint16_t quil_table_id_t;\n"
    "#define QUIL_TABLE_NONE ((quil_table_id_t)0xFFFFu)\n"
    "\n";

// The three null-flag macros of a column whose flag is bit of byte, as
// written at indent.
std::string NullMacros(const std::string& table, const std::string& column, int byte, int bit,
                       const std::string& indent = "") {
  // The parentheses let an expression such as &row be passed. The set and clear macros repeat this
  // text on both sides of the assignment, so they evaluate their argument twice and need one
  // without side effects.
  const std::string flags = "(r)->_null_bits[" + std::to_string(byte) + "]";
  // Clearing inverts the mask as an unsigned int: with 32 bits, bit 7 gives 0x80 and then
  // 0xFFFFFF7F, and the cast to uint8_t brings the result back to one byte.
  const std::string mask = "(1U << " + std::to_string(bit) + ")";
  // The indent is part of the prefix, so each of the three macro lines gets it.
  const std::string prefix = indent + "#define quil_" + table + "_";
  // The is_null macro shifts the flag down to bit 0 and masks it, so its value is 0 or 1 whatever
  // the neighbouring flags hold.
  return prefix + "is_null_" + column + "(r) ((bool)(((unsigned int)" + flags + " >> " +
         std::to_string(bit) + ") & 1U))\n" + prefix + "set_null_" + column + "(r) (" + flags +
         " = (uint8_t)((unsigned int)" + flags + " | " + mask + "))\n" + prefix + "clear_null_" +
         column + "(r) (" + flags + " = (uint8_t)((unsigned int)" + flags + " & ~" + mask + "))\n";
}

// An empty schema adds nothing after the fixed opening, not even a blank line.
TEST(HeaderEmitterTest, NoTablesEndsWithTheTableIdBlock) {
  EXPECT_EQ(HeaderEmitter::EmitTypesHeader({}), kPrelude);
}

// Flags are numbered over the nullable columns alone: id and customer_id have none, so qty, the
// third column, gets flag 0. Flag k lies in byte k / 8 at bit k % 8: delta with k = 7 ends byte 0,
// last_byte with k = 8 opens byte 1, and nine flags need (9 + 7) / 8 = 2 bytes. The note column
// becomes two fields, a length and a buffer, yet has a single flag under its own name.
TEST(HeaderEmitterTest, TwoTableSchema) {
  EXPECT_EQ(
      HeaderEmitter::EmitTypesHeader(test::SampleTables()),
      std::string(kPrelude) +
          // All columns NOT NULL: no bitmap, no macros, one blank line.
          "typedef struct {\n"
          "    uint32_t id;\n"
          "    char name[24];\n"
          "    uint8_t flags;\n"
          "} quil_customers_row_t;\n"
          "\n"
          // Nine nullable columns: two bytes, the ninth in byte 1, bit 0.
          "typedef struct {\n"
          "    uint8_t _null_bits[2];\n"
          "    uint64_t id;\n"
          "    uint32_t customer_id;\n"
          "    int16_t qty;\n"
          "    double price;\n"
          "    char code[1];\n"
          "    uint16_t tags[4];\n"
          "    bool done;\n"
          "    float ratio;\n"
          "    uint64_t note_len;\n"
          "    uint8_t  note[100];\n"
          "    int64_t delta;\n"
          "    int8_t last_byte;\n"
          "} quil_order_items_row_t;\n"
          "\n" +
          NullMacros("order_items", "qty", 0, 0) +
          NullMacros("order_items", "price", 0, 1) +
          NullMacros("order_items", "code", 0, 2) +
          NullMacros("order_items", "tags", 0, 3) +
          NullMacros("order_items", "done", 0, 4) +
          NullMacros("order_items", "ratio", 0, 5) +
          NullMacros("order_items", "note", 0, 6) +
          NullMacros("order_items", "delta", 0, 7) +
          NullMacros("order_items", "last_byte", 1, 0) +
          "\n");
}

// A row type may be written into indented text. Its lines, macros included, start at the writer's
// current level, here four spaces, with the fields one level deeper; blank lines carry no spaces.
TEST(HeaderEmitterTest, RowTypeFollowsTheWritersLevel) {
  CodeWriter writer;
  writer.SetIndentLevel(1);
  // A single nullable column still takes a whole byte of flags: (1 + 7) / 8 = 1.
  HeaderEmitter::EmitTableRowType(writer, TableDef("t", {Nullable("v", QuillType::Int32)}, {}));
  EXPECT_EQ(writer.ToString(),
            "    typedef struct {\n"
            "        uint8_t _null_bits[1];\n"
            "        int32_t v;\n"
            "    } quil_t_row_t;\n"
            "\n" +
            NullMacros("t", "v", 0, 0, "    ") +
            "\n");
  // The fields were written one level deeper, so the level has to be put back for whatever the
  // caller writes next.
  EXPECT_EQ(writer.IndentLevel(), 1);
}

// The declaration comes without indent or semicolon. Names turn to lower snake case with a run of
// capitals kept as one word, so userID becomes user_id and not user_i_d. A length makes an array,
// as in user_id[3], and a Char column of length 1 is still expected as c[1] and not as a plain
// char.
TEST(HeaderEmitterTest, ColumnFieldDecl) {
  const struct {
    ColumnDef column;
    const char* decl;
  } cases[] = {
      {NotNull("Count", QuillType::UInt32), "uint32_t count"},
      {NotNull("c", QuillType::Char, 1), "char c[1]"},
      {NotNull("label", QuillType::Char, 16), "char label[16]"},
      {NotNull("userID", QuillType::Int64, 3), "int64_t user_id[3]"},
      {NotNull("w", QuillType::Double), "double w"},
      {NotNull("ok", QuillType::Bool), "bool ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderEmitter::ColumnFieldDecl(c.column), c.decl);
}

// The header as application and generated code see it: compiled strictly,
// with and without the internal section, and the null-flag macros and row
// layout checked by a program that runs.
constexpr char kCheckProgram[] = R"C(#include "quil_types.h"
#include <stdio.h>

_Static_assert(QUIL_OK == 0 && QUIL_DONE == 1 && QUIL_ERR_CORRUPT_NEEDS_REPAIR == -10 &&
               QUIL_NEEDS_FORMATTING == -11, "status codes");
_Static_assert(QUIL_CORRUPTION_PARTIAL_RESULT == 4, "corruption events");
_Static_assert(QUIL_TABLE_NONE == 0xFFFFu && sizeof(quil_table_id_t) == 2, "table ids");
_Static_assert(sizeof(((quil_order_items_row_t *)0)->_null_bits) == 2, "nine nullable columns");
_Static_assert(offsetof(quil_order_items_row_t, note_len) < offsetof(quil_order_items_row_t, note),
               "length before buffer");
_Static_assert(sizeof(((quil_order_items_row_t *)0)->note) == 100, "varbinary buffer");
_Static_assert(sizeof(((quil_customers_row_t *)0)->name) == 24, "char array");
#ifdef QUIL_INTERNAL
_Static_assert(QUIL_INIT_MAGIC == 0x5155494EU, "magic");
#elif defined(QUIL_INIT_MAGIC)
#error "the init magic belongs to the internal section"
#endif

static quil_status_t read_cb(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx) {
  (void)block_id; (void)offset; (void)buf; (void)len; (void)ctx;
  return QUIL_OK;
}
static quil_status_t erase_cb(uint64_t block_id, void *ctx) { (void)block_id; (void)ctx; return QUIL_OK; }
static quil_status_t write_cb(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                              void *ctx) {
  (void)block_id; (void)offset; (void)data; (void)len; (void)ctx;
  return QUIL_OK;
}

#define CHECK(c) do { if (!(c)) { printf("failed: %s\n", #c); return 1; } } while (0)

int main(void) {
  quil_read_block_fn r = read_cb;
  quil_erase_block_fn e = erase_cb;
  quil_write_block_fn w = write_cb;
  quil_order_items_row_t row = {0};
  CHECK(r(0, 0, NULL, 0, NULL) == QUIL_OK && e(0, NULL) == QUIL_OK && w(0, 0, NULL, 0, NULL) == QUIL_OK);

  quil_order_items_set_null_last_byte(&row);
  CHECK(row._null_bits[0] == 0 && row._null_bits[1] == 1);
  CHECK(quil_order_items_is_null_last_byte(&row) == 1U && quil_order_items_is_null_qty(&row) == 0U);
  quil_order_items_set_null_qty(&row);
  quil_order_items_set_null_delta(&row);
  CHECK(row._null_bits[0] == 0x81);
  quil_order_items_set_null_delta(&row);
  CHECK(row._null_bits[0] == 0x81);
  quil_order_items_clear_null_delta(&row);
  quil_order_items_clear_null_last_byte(&row);
  CHECK(row._null_bits[0] == 0x01 && row._null_bits[1] == 0);
  CHECK(quil_order_items_is_null_delta(&row) == 0U && quil_order_items_is_null_qty(&row) == 1U);
  quil_order_items_set_null_price(&row);
  quil_order_items_set_null_code(&row);
  quil_order_items_set_null_tags(&row);
  quil_order_items_set_null_done(&row);
  quil_order_items_set_null_ratio(&row);
  quil_order_items_set_null_note(&row);
  quil_order_items_set_null_delta(&row);
  CHECK(row._null_bits[0] == 0xFF && row._null_bits[1] == 0);
  return 0;
}
)C";

// The program starts from a zeroed row, in which no flag is set. Setting qty (bit 0) and delta
// (bit 7) must give 0x01 | 0x80 = 0x81, and setting delta again must change nothing; clearing it
// leaves 0x01. Setting the other seven flags of byte 0 then gives 0xFF while byte 1 stays 0, which
// shows that those macros keep to their own byte.
TEST(HeaderEmitterTest, CompilesAndNullFlagsWork) {
  test::TempDir dir;
  dir.Write("quil_types.h", HeaderEmitter::EmitTypesHeader(test::SampleTables()));
  dir.Write("check.c", kCheckProgram);
  // An empty list has to fail here, since the loop would otherwise pass without compiling
  // anything.
  ASSERT_FALSE(test::CCompiler::Available().empty());
  for (const auto& compiler : test::CCompiler::Available()) {
    // The header does not test QUIL_PUBLIC_ONLY; that flag just leaves QUIL_INTERNAL undefined,
    // and the program's #error then fires if the init magic is visible. With QUIL_INTERNAL the
    // program asserts the value of the magic instead.
    for (const char* flag : {"-DQUIL_PUBLIC_ONLY", "-DQUIL_INTERNAL"}) {
      // Both flags build to the same executable name, which works because each build is run before
      // the next one replaces it.
      const auto result = test::CCompiler::BuildAndRun(compiler, dir.Path(), {"check.c"}, {flag},
                                                       "check_" + compiler);
      EXPECT_TRUE(result.Ok()) << compiler << " " << flag << "\n" << result.output;
    }
  }
}

}  // namespace
}  // namespace quillmark::header_emitter_test
