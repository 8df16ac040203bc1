// The public declarations of a SELECT: row type, buffer tuning, opaque
// iterator and prototypes, as text and as C that compiles.

#include <gtest/gtest.h>

#include <string>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::select_header_test {
namespace {

using test::PlanQuery;

// Plans one query against the shared test schema and returns its header text. The name defaults to
// q, which is why the expected texts below speak of quil_query_q_ and QUIL_QUERY_Q_.
std::string Header(const std::string& sql, const std::string& name = "q", int32_t buffer_rows = 77) {
  QueryPlan plan = PlanQuery(sql, name);
  // Overrides the planner's own sizing, so the expected text does not depend on it. An odd number
  // like 77 is also easy to trace: where it shows up in a header, this field was used, and where
  // it is missing, it was not.
  plan.SortBufferRows = buffer_rows;
  return QueryEmitter::EmitHeader(plan);
}

// A plain substring search, so an expected part has to match the header's spacing and line breaks
// exactly.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SelectHeaderTest, StreamingQueryWithoutParameters) {
  // Kept once because the comments of _open and _next both carry it: either call may read the
  // table.
  const std::string reads =
      " *         QUIL_ERR_IO, QUIL_ERR_CORRUPT or QUIL_ERR_BUSY from reading a table (see\n"
      " *           the table's _scan_next); QUIL_ERR_CORRUPT_NEEDS_REPAIR if an index\n"
      " *           tree it reads is damaged (its rebuild is queued for quil_repair_step).\n"
      " *           Damage is reported to corruption_fn.\n";
  // Compares the whole header, so a change to any word of it shows up here. The query keeps its
  // own spelling in prose, 'allCustomers', while C names use all_customers and macros
  // ALL_CUSTOMERS. In the union, the uint64_t, double and pointer members raise the alignment,
  // which a bare byte array would leave at one.
  EXPECT_EQ(Header("SELECT * FROM Customer", "allCustomers"),
            "/**\n"
            " * @brief One result row of query 'allCustomers': the whole row of table\n"
            " *        'Customer', every column filled, not only those the SELECT names.\n"
            " */\n"
            "typedef quil_customer_row_t quil_query_all_customers_row_t;\n"
            "\n"
            "#define QUIL_QUERY_ALL_CUSTOMERS_ITER_SIZE (sizeof(quil_txn_stamp_t) + "
            "sizeof(quil_customer_iter_t) + 64U)\n"
            "typedef union {\n"
            "    uint64_t _align_u64;\n"
            "    double   _align_double;\n"
            "    void    *_align_ptr;\n"
            "    uint8_t  _opaque[QUIL_QUERY_ALL_CUSTOMERS_ITER_SIZE];\n"
            "} quil_query_all_customers_iter_t;\n"
            "\n"
            "/**\n"
            " * @brief Open a cursor to execute query 'allCustomers'.\n"
            " * @param txn  Transaction handle.\n"
            " * @param iter Caller-allocated iterator to initialise.\n"
            " * @return QUIL_OK on success, or an error code.\n"
            " *         QUIL_ERR_PARAM if txn or iter is NULL.\n" +
                reads +
                " * txn may be a read or a write transaction's. The iterator holds no lock and\n"
                " * nothing to release: call _next with the same txn while its transaction runs.\n"
                " */\n"
                "quil_status_t quil_query_all_customers_open(quil_txn_t *txn, "
            "quil_query_all_customers_iter_t *iter);\n"
            "/**\n"
            " * @brief Advance the cursor and retrieve the next result row from query "
            "'allCustomers'.\n"
            " * @param txn     Transaction handle.\n"
            " * @param iter    Iterator initialised by _open.\n"
            " * @param out_row Receives the next result row.\n"
            " * @return QUIL_OK when a row is available, QUIL_DONE when exhausted, or an error "
            "code.\n"
            " *         QUIL_ERR_PARAM if txn, iter or out_row is NULL, or txn is not the\n"
            " *           transaction that opened iter (the iterator is left as it was).\n" +
                reads +
                " */\n"
            "quil_status_t quil_query_all_customers_next(quil_txn_t *txn, "
            "quil_query_all_customers_iter_t *iter, quil_query_all_customers_row_t *out_row);\n"
            "\n");
}

// Looks for fragments rather than whole headers: each case names the text that its query shape
// must add and, where it matters, the text that it must not.
TEST(SelectHeaderTest, RowTypesTuningBlocksAndParameters) {
  struct Case {
    const char* what;
    const char* sql;
    std::vector<std::string> parts;  // each must appear
    std::vector<std::string> absent;
  };
  // Parameters sit between txn and iter, in order of appearance in the SQL. In the join, the
  // member without an alias is orderline, although its type is quil_order_line_row_t. For top-k,
  // the absent "77" shows that LIMIT 10 wins over SortBufferRows, and the absent "#ifndef" that a
  // build cannot redefine the size; the multi-pass sort has that guard. QUIL_ERR_CONSTRAINT is
  // absent for a plain COUNT(*) but documented once HAVING or an aggregate argument does
  // arithmetic.
  const Case cases[] = {
      {"parameters of every kind",
       "SELECT * FROM OrderLine WHERE note = @blob varbinary(16) AND qty = @Qty int16 AND "
       "customer_id = @cust uint32 AND placed > @when uint64 AND zone = @z uint8 AND id > @f "
       "double AND qty < @g float AND qty <> @h int8 AND qty <> @i uint16 AND qty <> @j int32 "
       "AND qty <> @k int64 AND qty <> @flag bool AND note = @code char[4] AND note = @one char",
       {"quil_status_t quil_query_q_open(quil_txn_t *txn, const uint8_t *blob, uint64_t blob_len, "
        "int16_t qty, uint32_t cust, uint64_t when, uint8_t z, double f, float g, int8_t h, "
        "uint16_t i, int32_t j, int64_t k, bool flag, const char *code, const char *one, "
        "quil_query_q_iter_t *iter);"},
       {}},
      {"join members by alias and by lower-cased table name",
       "SELECT * FROM Customer c JOIN OrderLine ON OrderLine.customer_id = c.id",
       {"typedef struct\n{\n    quil_customer_row_t c;\n    quil_order_line_row_t orderline;\n"
        "} quil_query_q_row_t;\n\n#define QUIL_QUERY_Q_ITER_SIZE (sizeof(quil_txn_stamp_t) + "
        "sizeof(quil_index_order_line_ix_customer_iter_t) + sizeof(quil_customer_iter_t) + "
        "sizeof(quil_order_line_row_t) + sizeof(quil_customer_row_t) + sizeof(bool) * 2 + 64U)\n"},
       {"SORT_BUFFER"}},
      {"ranking row",
       "SELECT id, ROW_NUMBER() FROM Customer ORDER BY id",
       {"typedef struct\n{\n    quil_customer_row_t row;\n"
        "    uint32_t row_number; /* 1-indexed sequential counter */\n"
        "    uint32_t rank;       /* 1-indexed; ties share same value when ORDER BY keys match "
        "*/\n} quil_query_q_row_t;\n"},
       {"SORT_BUFFER"}},
      // The heap holds exactly LIMIT rows whatever the sizing chose.
      {"top-k", "SELECT * FROM Customer ORDER BY score LIMIT 10",
       {"typedef quil_customer_row_t quil_query_q_row_t;\n\n#ifdef QUIL_DETAIL\n"
        "#define QUIL_QUERY_Q_SORT_BUFFER 10\n#endif /* QUIL_DETAIL */\n\n#define "},
       {"#ifndef", "77"}},
      {"multi-pass sort", "SELECT * FROM Customer ORDER BY score",
       {"\n\n#ifdef QUIL_DETAIL\n#ifndef QUIL_QUERY_Q_SORT_BUFFER\n#define QUIL_QUERY_Q_SORT_BUFFER 77\n"
        "#endif\n#if QUIL_QUERY_Q_SORT_BUFFER < 1\n"
        "#error \"QUIL_QUERY_Q_SORT_BUFFER must be at least 1\"\n#endif\n#endif /* QUIL_DETAIL */\n\n"
        "#define QUIL_QUERY_Q_ITER_SIZE"},
       {}},
      {"hash join tuning", "SELECT * FROM Customer c JOIN OrderLine o ON o.zone = c.region",
       {"#define QUIL_QUERY_Q_SORT_BUFFER 77\n"}, {}},
      {"grouped aggregate row and tuning", "SELECT city, COUNT(*) FROM Customer GROUP BY city",
       {"typedef struct\n{\n    char city[8];\n    bool _is_null_city;\n    int64_t count_star;\n"
        "} quil_query_q_row_t;\n\n#ifdef QUIL_DETAIL\n#ifndef QUIL_QUERY_Q_SORT_BUFFER\n"
        "#define QUIL_QUERY_Q_SORT_BUFFER 77\n",
        "quil_query_q_next(quil_txn_t *txn, quil_query_q_iter_t *iter, quil_query_q_row_t "
        "*out_row);"},
       {"QUIL_ERR_CONSTRAINT"}},
      {"hash grouping tuning", "SELECT city FROM Customer GROUP BY city",
       {"#define QUIL_QUERY_Q_SORT_BUFFER 77\n"}, {}},
      {"union tuning", "SELECT id FROM Customer UNION SELECT id FROM Customer",
       {"#define QUIL_QUERY_Q_SORT_BUFFER 77\n"}, {}},
      {"streaming has no tuning", "SELECT * FROM Customer WHERE city = @c char[8] LIMIT 3",
       {"typedef quil_customer_row_t quil_query_q_row_t;\n\n#define QUIL_QUERY_Q_ITER_SIZE "
        "(sizeof(quil_txn_stamp_t) + sizeof(quil_prefix_iter_t) + sizeof(int32_t) * 2 + 8U + "
        "64U)\n",
        "quil_query_q_open(quil_txn_t *txn, const char *c, quil_query_q_iter_t *iter);"},
       {"SORT_BUFFER"}},
      {"append has no tuning", "SELECT id FROM Customer UNION ALL SELECT id FROM Customer",
       {"typedef quil_customer_row_t"}, {"SORT_BUFFER"}},
      // Arithmetic in HAVING or in an aggregate's argument fails the query
      // as that of WHERE does.
      {"grouped HAVING arithmetic",
       "SELECT city, COUNT(*) FROM Customer GROUP BY city HAVING COUNT(*) + @d int64 > 0",
       {"@return QUIL_OK on success, QUIL_ERR_CONSTRAINT when integer arithmetic of the query "
        "leaves 64 bits (no further row is handed out), or an error code.\n",
        "@return QUIL_OK when a row is available, QUIL_DONE when exhausted, QUIL_ERR_CONSTRAINT "
        "when integer arithmetic of the query leaves 64 bits",
        "A SUM or integer arithmetic that leaves the 64-bit range fails the query:\n"
        " * every later call returns QUIL_ERR_CONSTRAINT again.\n"},
       {"SUM leaves"}},
      {"aggregate argument arithmetic", "SELECT COUNT(score * @d int64) FROM Customer",
       {"@return QUIL_OK on success, QUIL_ERR_CONSTRAINT when integer arithmetic of the query "
        "leaves 64 bits"},
       {}},
  };
  for (const Case& c : cases) {
    const std::string text = Header(c.sql);
    // Non-fatal checks, so one run reports every wrong fragment of every case, with the complete
    // header beside it.
    for (const auto& part : c.parts) EXPECT_TRUE(Has(text, part)) << c.what << ":\n" << text;
    for (const auto& part : c.absent) EXPECT_FALSE(Has(text, part)) << c.what << ":\n" << text;
  }
}

TEST(SelectHeaderTest, EverySourceOpensWithTheIncludeItsCopiesNeed) {
  // One grouped join and one DELETE, so the rule is checked for a source that hands out rows and
  // for one that does not.
  for (const char* sql : {"SELECT o.zone, COUNT(*) FROM Customer c JOIN OrderLine o ON "
                          "o.customer_id = c.id GROUP BY o.zone",
                          "DELETE FROM Customer WHERE id = @id uint32"}) {
    // Tests the start of the text, not mere presence: the include has to precede any code that
    // uses it.
    EXPECT_TRUE(QueryEmitter::EmitSource(PlanQuery(sql)).starts_with("#include <string.h>\n\n"))
        << sql;
  }
}

// A query of each accepted shape in one schema: the generated headers
// compile as a firmware build includes them.
const char* const kQueries[][2] = {
    {"allRows", "SELECT * FROM Customer"},
    {"byCity", "SELECT * FROM Customer WHERE city = @city char[8] LIMIT @n int32"},
    {"topScores", "SELECT * FROM Customer ORDER BY score DESC LIMIT 10"},
    {"sorted", "SELECT * FROM Customer ORDER BY score"},
    {"numbered", "SELECT id, ROW_NUMBER() FROM Customer ORDER BY id"},
    {"ranked", "SELECT id, RANK() FROM Customer ORDER BY score"},
    {"cities", "SELECT city FROM Customer GROUP BY city ORDER BY city"},
    {"ids", "SELECT id FROM Customer UNION SELECT id FROM Customer WHERE score > 1"},
    {"allIds", "SELECT id FROM Customer UNION ALL SELECT id FROM Customer"},
    {"lines", "SELECT * FROM Customer c JOIN OrderLine ON OrderLine.customer_id = c.id"},
    {"zones", "SELECT * FROM Customer c JOIN OrderLine o ON o.zone = c.region"},
    {"byNote",
     "SELECT * FROM OrderLine WHERE @note varbinary(16) IS NOT NULL AND qty = @qty int16"},
    {"total", "SELECT COUNT(*) FROM Customer"},
    {"perCity", "SELECT city, COUNT(*) FROM Customer GROUP BY city"},
    {"perZone",
     "SELECT o.zone, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id GROUP BY "
     "o.zone"},
    {"drop", "DELETE FROM Customer WHERE id = @id uint32"},
};

// Builds one schema out of kQueries, generates its files and compiles a small C file against them,
// which also shows that the names of the different queries do not clash. Only compilation is
// tested; nothing is linked or run.
TEST(SelectHeaderTest, HeadersOfEveryShapeCompile) {
  std::string schema = test::QueryTestSchema();
  // SchemaWithQuery appends a single query to a fresh copy of the schema, so the sixteen are
  // joined on here in the same form.
  for (const auto& [name, sql] : kQueries) schema += "QUERY " + std::string(name) + "\n    " + sql + ";\n";
  GeneratorConfig config;
  config.BlockCount = 4096;
  config.SchemaVersion = 1;
  config.SchemaChecksum = std::string(64, '0');
  test::TempDir dir;
  // Each generated file is written under its own name, so that includes between them resolve in
  // the directory.
  for (const auto& file : CEmitter::BuildFiles(SchemaModel::Build(schema), config)) {
    dir.Write(file.Name, file.Text);
  }
  // Defining variables of the row and iterator types needs complete types, so a mere forward
  // declaration would fail. The typedefs are compile-time checks: a false condition gives an array
  // size of -1, which the compiler rejects. topScores must have exactly 10 slots, from its LIMIT,
  // while sorted only needs at least 2, since its size is chosen by the generator.
  dir.Write("use_headers.c",
            "#include \"quil.h\"\n#include \"quil_internal.h\"\n"
            "quil_query_lines_row_t quil_check_join_row_;\n"
            "quil_query_numbered_row_t quil_check_ranked_row_;\n"
            "typedef char quil_check_top_k_[QUIL_QUERY_TOP_SCORES_SORT_BUFFER == 10 ? 1 : -1];\n"
            "typedef char quil_check_guarded_[QUIL_QUERY_SORTED_SORT_BUFFER >= 2 ? 1 : -1];\n"
            "quil_query_by_note_iter_t quil_check_iter_;\n");
  for (const auto& compiler : test::CCompiler::Available()) {
    // Compiled without any define first, to check the sizes that the generator itself chose.
    const auto plain = test::CCompiler::Compile(compiler, dir.Path(), {"use_headers.c"});
    EXPECT_TRUE(plain.Ok()) << compiler << ":\n" << plain.output;
    // The application may size a buffer itself, but not to nothing.
    const auto sized = test::CCompiler::Compile(compiler, dir.Path(), {"use_headers.c"},
                                                {"-DQUIL_QUERY_SORTED_SORT_BUFFER=3"});
    EXPECT_TRUE(sized.Ok()) << compiler << ":\n" << sized.output;
    // Zero passes the #ifndef guard as well and is then stopped by the #if below it.
    const auto empty = test::CCompiler::Compile(compiler, dir.Path(), {"use_headers.c"},
                                                {"-DQUIL_QUERY_SORTED_SORT_BUFFER=0"});
    EXPECT_FALSE(empty.Ok()) << compiler;
    // Failure alone would prove little, because a size of 0 also breaks the array typedef in
    // use_headers.c. Looking for the message ties the failure to the header's own #error.
    EXPECT_TRUE(Has(empty.output, "QUIL_QUERY_SORTED_SORT_BUFFER must be at least 1")) << empty.output;
  }
}

}  // namespace
}  // namespace quillmark::select_header_test
