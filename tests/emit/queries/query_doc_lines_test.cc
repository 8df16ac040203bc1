// The documentation of a query in quil.h tells the caller what the
// generated code does: which fields a row fills, what each parameter may
// hold, and what a mutation returns when no row matches. Each case names
// lines its header must hold and lines it must not.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"

namespace quillmark::query_doc_lines_test {
namespace {

using test::PlanQuery;

TEST(QueryDocLinesTest, HeadersSayWhatTheCodeDoes) {
  struct Case {
    const char* what;
    const char* sql;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"a few columns of one table: the whole row",
       "SELECT id, name FROM Customer WHERE city = @c char[8]",
       {"@brief One result row of query 'q': the whole row of table\n"
        " *        'Customer', every column filled, not only those the SELECT names.\n */\n"
        "typedef quil_customer_row_t quil_query_q_row_t;",
        "@param c Text of @c (char[8]): read up to its first NUL, at most 8 bytes; NULL reads "
        "as empty."},
       {"Expressions of the SELECT list"}},
      {"an expression in the select list is not computed",
       "SELECT score + 1 AS next FROM Customer",
       {"Expressions of the SELECT list are not computed into the row."}, {}},
      {"a join: one row per table, by member",
       "SELECT * FROM Customer c JOIN OrderLine o ON o.customer_id = c.id",
       {"one whole row per table", "c holds the row of 'Customer'.",
        "o holds the row of 'OrderLine'."},
       {"Expressions"}},
      {"an aggregate: one field per item", "SELECT COUNT(*), MAX(score) FROM Customer",
       {"one field per item of its SELECT", "_is_null_ flag"}, {"whole row"}},
      {"a ranking: the row and its numbers", "SELECT id, ROW_NUMBER() FROM Customer ORDER BY id",
       {"'Customer' in\n *        row (every column", "position in row_number and its rank"}, {}},
      {"integer parameters, LIMIT's among them",
       "SELECT * FROM OrderLine WHERE note IS NULL AND qty = @q int16 LIMIT @n uint32",
       {"@param q Value of @q (int16).", "@param n Value of @n (uint32)."}, {"_len"}},
      {"UPDATE that matches nothing returns QUIL_OK",
       "UPDATE Customer SET score = @s int32 WHERE name = @n char[12]",
       {"@param s Value of @s (int32).",
        "@param n Text of @n (char[12]): read up to its first NUL, at most 12 bytes; a text "
        "longer than a column it is stored in fails with QUIL_ERR_CONSTRAINT; NULL is refused "
        "(QUIL_ERR_PARAM).",
        "QUIL_OK also when no row matches: then nothing is changed (quil_customer_update\n"
        " *           returns QUIL_ERR_NOT_FOUND for a missing key; this function does not).",
        "QUIL_ERR_CONSTRAINT if an assigned value does not fit its column.",
        "a row for which it is NULL is left."},
       {"ON DELETE"}},
      {"DELETE by key that matches nothing returns QUIL_OK",
       "DELETE FROM OrderLine WHERE id = @id uint64",
       {"QUIL_OK also when no row matches: then nothing is deleted (quil_order_line_delete",
        "removed\n *           is passed over."},
       {"assigned value"}},
      {"INSERT: the table's status",
       "INSERT INTO OrderLine (customer_id, placed, zone, note) VALUES (@c uint32, 1, 2, @b "
       "varbinary(16))",
       {"@param b Bytes of @b (varbinary(16)); NULL only with a length of 0.",
        "@param b_len Number of bytes at b; a value longer than 16 bytes that is stored fails "
        "with QUIL_ERR_CONSTRAINT.",
        "Otherwise the status of quil_order_line_insert, which writes the row."},
       {"no row matches"}},
  };
  for (const Case& c : cases) {
    const std::string header = QueryEmitter::EmitHeader(PlanQuery(c.sql));
    for (const auto& line : c.present) {
      EXPECT_NE(header.find(line), std::string::npos) << c.what << "\n" << line << "\n" << header;
    }
    for (const auto& line : c.absent) {
      EXPECT_EQ(header.find(line), std::string::npos) << c.what << "\n" << line << "\n" << header;
    }
  }
}

}  // namespace
}  // namespace quillmark::query_doc_lines_test
