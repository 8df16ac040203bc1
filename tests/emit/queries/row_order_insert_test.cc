// The row order comparison, the bounded sorted insert and the multi-pass
// boundary as compiled C over the generated row type: random candidate
// streams with many equal keys (NULLs holding assorted bytes, NaN, -0.0
// beside +0.0) into buffers of 1 to 6 rows, against a stable sort by a
// comparator written here, and every pair of rows as boundary and
// candidate against the same comparator with the primary key.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/model/table_def.h"
#include "emit/layout/key_copy_layout.h"
#include "emit/queries/query_emitter.h"
#include "support/c_compiler.h"
#include "support/generated_files.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark::row_order_insert_test {
namespace {

// Wraps a column name as a sort key. The flag is true for descending, as for column a in KeyOrder.
OrderByItem Key(const char* column, bool descending) {
  return {std::make_shared<ColumnRefExpr>(std::nullopt, column), descending};
}

// C text shared by both test programs; it needs quil.h and the three standard headers ahead of it.
// In ref_cmp a NULL a gives ny - nx = 0 - 1 = -1 and so sorts first, while ratio ranks numbers 0,
// NaN 1 and NULL 2. -0.0 and 0.0 compare equal and fall through to the tie. memcmp compares
// unsigned bytes, so a tag ending in (char)-1 sorts after one ending in NUL. The fixed seed makes
// each run see the same rows.
constexpr const char* kReference = R"C(
/* The key order written out: a descending with NULL first, tag ascending
 * over both bytes, ratio ascending with numbers, then NaN, then NULL. */
static int ref_cmp(const quil_t_row_t *x, const quil_t_row_t *y, bool by_id)
{
    int nx = quil_t_is_null_a(x) ? 1 : 0;
    int ny = quil_t_is_null_a(y) ? 1 : 0;
    int c;
    if (nx != ny) return ny - nx;
    if (!nx && x->a != y->a) return x->a > y->a ? -1 : 1;
    c = memcmp(x->tag, y->tag, 2);
    if (c != 0) return c;
    nx = quil_t_is_null_ratio(x) ? 2 : (x->ratio != x->ratio ? 1 : 0);
    ny = quil_t_is_null_ratio(y) ? 2 : (y->ratio != y->ratio ? 1 : 0);
    if (nx != ny) return nx - ny;
    if (nx == 0 && x->ratio != y->ratio) return x->ratio < y->ratio ? -1 : 1;
    if (!by_id || x->id == y->id) return 0;
    return x->id < y->id ? -1 : 1;
}

static uint32_t seed = 12345U;
static uint32_t next_random(uint32_t n)
{
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) % n;
}

static void random_row(quil_t_row_t *row, uint32_t id)
{
    static const float ratios[] = { -1.0f, -0.0f, 0.0f, 2.0f, NAN, -NAN };
    memset(row, 0, sizeof *row);
    row->id = id;
    row->a = (int8_t)((int)next_random(3) - 1);
    row->tag[0] = (char)('a' + next_random(2));
    row->tag[1] = next_random(4) == 0 ? (char)-1 : '\0';
    row->ratio = ratios[next_random(6)];
    /* A NULL keeps whatever value bytes the row holds. */
    if (next_random(4) == 0) quil_t_set_null_a(row);
    if (next_random(5) == 0) quil_t_set_null_ratio(row);
}

static int failures = 0;

static void expect_prefix(const char *what, int b, const quil_t_row_t *rows, int32_t count,
                          const quil_t_row_t *sorted, int n)
{
    int want = n < b ? n : b;
    int i;
    if (count != want)
    {
        if (failures++ < 10) printf("%s buffer %d: %d rows, want %d\n", what, b, (int)count, want);
        return;
    }
    for (i = 0; i < want; i++)
    {
        if (rows[i].id != sorted[i].id && failures++ < 10)
        {
            printf("%s buffer %d slot %d: id %u, want %u\n", what, b, i, (unsigned)rows[i].id,
                   (unsigned)sorted[i].id);
        }
    }
}

/* Insertion sort: stable, so equal rows keep their arrival order. */
static void stable_sort(quil_t_row_t *rows, int n, bool by_id)
{
    int i, j;
    for (i = 1; i < n; i++)
    {
        quil_t_row_t r = rows[i];
        for (j = i; j > 0 && ref_cmp(&r, &rows[j - 1], by_id) < 0; j--) rows[j] = rows[j - 1];
        rows[j] = r;
    }
}
)C";

// Emits a buffer size macro, an iterator type and a push function for one variant. The suffix
// keeps the variants apart within one program: buffer 3 with the key gives iter_3_pk_t and
// push_3_pk.
std::string InsertFunction(const TableDef& table, const std::vector<OrderByItem>& order_by,
                           int buffer, bool with_pk) {
  const std::string b = std::to_string(buffer);
  const std::string suffix = b + (with_pk ? "_pk" : "");
  // The same prefix names the macro here and goes to EmitTopKInsert below, so the two must stay in
  // step.
  const std::string prefix = "QUIL_QUERY_B" + suffix;
  CodeWriter writer;
  writer.Line("#define " + prefix + "_SORT_BUFFER " + b);
  writer.Line("typedef struct");
  writer.Line("{");
  writer.Line("    quil_t_row_t _rows[" + prefix + "_SORT_BUFFER];");
  writer.Line("    int32_t _row_count;");
  writer.Line("} iter_" + suffix + "_t;");
  writer.Line("static void push_" + suffix + "(iter_" + suffix +
              "_t *iter, const quil_t_row_t *candidates, int n)");
  writer.OpenBlock("");
  writer.Line("int i;");
  // The iterator is an uninitialised local in the generated main, so the count has to be reset
  // before the first insert. Raising it again is left to the emitted code.
  writer.Line("iter->_row_count = 0;");
  {
    // The loop object closes the C loop when it goes out of scope, so this inner block must end
    // before the function's own CloseBlock.
    const auto loop = writer.For("i = 0; i < n; i++");
    writer.Line("quil_t_row_t outer = candidates[i];");
    // With a null key column, rows that tie keep their arrival order, which matches stable_sort
    // with by_id false. With the key, ties are settled by id.
    QueryEmitter::EmitTopKInsert(writer, order_by, table, prefix,
                                 with_pk ? table.PrimaryKey() : nullptr);
  }
  writer.CloseBlock("");
  return writer.ToString();
}

// The table name and columns must fit the C reference: it uses quil_t_row_t, and calls null
// accessors for a and ratio only, the two nullable columns.
TableDef KeyTable() {
  return TableDef("t",
                  {ColumnDef("id", QuillType::UInt32, 0, true, true),
                   test::Nullable("a", QuillType::Int8), test::NotNull("tag", QuillType::Char, 2),
                   test::Nullable("ratio", QuillType::Float)},
                  {}, 0, 1);
}

// This order has to mirror ref_cmp, key by key and direction by direction. "TAG" is in upper case
// although the column is tag, so the lookup must ignore case.
std::vector<OrderByItem> KeyOrder() {
  return {Key("a", true), Key("TAG", false), Key("ratio", false)};
}

TEST(RowOrderInsertTest, BufferHoldsTheFirstRowsOfAStableSort) {
  const TableDef table = KeyTable();
  const std::vector<OrderByItem> order_by = KeyOrder();
  std::string program = std::string("#include <math.h>\n#include <stdio.h>\n#include <string.h>\n") +
                        "#include \"quil.h\"\n" + kReference;
  // Gathered apart from the program text, because the push functions must be defined before main
  // while their calls belong inside its stream loop.
  std::string runs;
  for (int buffer = 1; buffer <= 6; ++buffer) {
    for (const bool with_pk : {false, true}) {
      program += InsertFunction(table, order_by, buffer, with_pk);
      const std::string suffix = std::to_string(buffer) + (with_pk ? "_pk" : "");
      // Each variant runs in its own C block with its own iterator. sorted is refilled from rows
      // each time, since the variant before left it sorted under its own tie rule. expect_prefix
      // then wants the smaller of n and the buffer: 2 rows when n is 2 and the buffer 6, but 6
      // when n is 40.
      runs += "        { iter_" + suffix + "_t it; memcpy(sorted, rows, sizeof rows); stable_sort(sorted, n, " +
              (with_pk ? "true" : "false") + "); push_" + suffix +
              "(&it, rows, n); expect_prefix(\"" + (with_pk ? "with key" : "arrival order") +
              "\", " + std::to_string(buffer) + ", it._rows, it._row_count, sorted, n); }\n";
    }
  }
  // next_random(41) gives 0 to 40 rows, so empty and full streams both occur. Ids stay unique
  // within a stream, because they leave different remainders modulo 41: a draw of 2 at index 3
  // gives 1000 + 82 + 3 = 1085. Uniqueness matters, as expect_prefix tells rows apart by id alone.
  program +=
      "int main(void)\n{\n    quil_t_row_t rows[40];\n    quil_t_row_t sorted[40];\n"
      "    int stream;\n    for (stream = 0; stream < 400; stream++)\n    {\n"
      "        int n = (int)next_random(41);\n        int i;\n"
      "        for (i = 0; i < n; i++) random_row(&rows[i], (uint32_t)(1000 + next_random(1000) * 41 + (uint32_t)i));\n" +
      runs + "    }\n    printf(\"failures %d\\n\", failures);\n    return failures != 0;\n}\n";
  test::TempDir dir;
  // Supplies the quil.h that the program includes, found through -I. in the build below.
  test::GeneratedFiles::Write(dir, {table});
  dir.Write("insert.c", program);
  for (const auto& compiler : test::CCompiler::Available()) {
    const auto run = test::CCompiler::BuildAndRun(
        compiler, dir.Path(), {"insert.c"},
        {"-I.", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"}, "insert_" + compiler);
    // Mismatch lines would come before the total, so equality also proves that none was printed.
    EXPECT_EQ(run.output, "failures 0\n") << compiler;
  }
}

// The boundary copy of one row and the past test of another, for every
// pair of a random stream: past exactly when the candidate sorts after the
// boundary row with the primary key breaking ties. The iterator's boundary
// fields are the key copies as the layouts declare them, filled with stray
// bytes first, so that a NULL's stored value or an unset byte would show.
TEST(RowOrderInsertTest, BoundaryPastTestIsTheTotalOrderWithThePrimaryKey) {
  const TableDef table = KeyTable();
  const std::vector<OrderByItem> order_by = KeyOrder();
  std::vector<IteratorMember> members;
  // A key column may need more than one member, hence the inner loop. Taking them from the layout
  // rather than spelling them out keeps this struct in step with the emitted code.
  for (const auto& key : QueryEmitter::OrderKeyColumns(order_by, table)) {
    for (const auto& copy : KeyCopyLayout::Members("_boundary_", *key.first,
                                                   CNameHelper::CName(key.first->Name()))) {
      members.push_back(copy.member);
    }
  }
  // Added by hand, because the order keys do not include the primary key; its type has to follow
  // the UInt32 id of KeyTable.
  members.push_back({"uint32_t", "_boundary_pk", "", 1});
  CodeWriter writer;
  writer.Line("typedef struct");
  writer.OpenBlock("");
  for (const auto& member : members) {
    // An empty count_text declares a scalar, as for _boundary_pk; any other text becomes the array
    // bound.
    writer.Line(member.type + " " + member.name +
                (member.count_text.empty() ? "" : "[" + member.count_text + "]") + ";");
  }
  writer.CloseBlock(" boundary_iter_t;");
  writer.Line("static bool past_boundary(const quil_t_row_t *last, const quil_t_row_t *candidate)");
  writer.OpenBlock("");
  // These locals give the emitted statements the names they work with: iter for the iterator,
  // _last for the boundary row and outer for the candidate.
  writer.Line("boundary_iter_t boundary;");
  writer.Line("boundary_iter_t *iter = &boundary;");
  writer.Line("const quil_t_row_t *_last = last;");
  writer.Line("quil_t_row_t outer = *candidate;");
  writer.Line("memset(&boundary, 0xA5, sizeof boundary);");
  // The assignment has to come first, since the comparison reads the boundary fields that it
  // fills. Between them _past starts as false, so a candidate counts as past only if the
  // comparison says so.
  QueryEmitter::EmitBoundaryAssignment(writer, order_by, table);
  writer.Line("bool _past = false;");
  QueryEmitter::EmitBoundaryComparison(writer, order_by, table, "outer");
  writer.Line("return _past;");
  writer.CloseBlock("");
  // Forty rows draw ids from 1 to 30, so ids repeat, and i == j compares a row with itself, which
  // must not be past. A mismatch prints !want, the value the emitted code returned. The pairs
  // count guards against a stream that hardly ever expects true: at 1000 or fewer the last line
  // gains a suffix and the test fails.
  const std::string program =
      std::string("#include <math.h>\n#include <stdio.h>\n#include <string.h>\n") +
      "#include \"quil.h\"\n" + kReference + writer.ToString() +
      "int main(void)\n{\n    quil_t_row_t rows[40];\n    int stream, i, j, pairs = 0;\n"
      "    for (stream = 0; stream < 60; stream++)\n    {\n"
      "        for (i = 0; i < 40; i++) random_row(&rows[i], (uint32_t)(1U + next_random(30)));\n"
      "        for (i = 0; i < 40; i++)\n        {\n"
      "            for (j = 0; j < 40; j++)\n            {\n"
      "                bool want = ref_cmp(&rows[j], &rows[i], true) > 0;\n"
      "                if (past_boundary(&rows[i], &rows[j]) != want && failures++ < 10)\n"
      "                {\n"
      "                    printf(\"boundary id %u, row id %u: past %d\\n\", (unsigned)rows[i].id,\n"
      "                           (unsigned)rows[j].id, (int)!want);\n"
      "                }\n"
      "                pairs += want;\n"
      "            }\n        }\n    }\n"
      "    printf(\"failures %d%s\\n\", failures, pairs > 1000 ? \"\" : \" (too few pairs past)\");\n"
      "    return failures != 0;\n}\n";
  test::TempDir dir;
  test::GeneratedFiles::Write(dir, {table});
  dir.Write("boundary.c", program);
  for (const auto& compiler : test::CCompiler::Available()) {
    // The executable name carries the compiler's name, so builds by different compilers in this
    // directory stay apart.
    const auto run = test::CCompiler::BuildAndRun(
        compiler, dir.Path(), {"boundary.c"},
        // The reference shares the insert test's helpers, not all of them used.
        {"-I.", "-Wno-unused-function", "-fsanitize=address,undefined",
         "-fno-sanitize-recover=all"},
        "boundary_" + compiler);
    EXPECT_EQ(run.output, "failures 0\n") << compiler;
  }
}

}  // namespace
}  // namespace quillmark::row_order_insert_test
