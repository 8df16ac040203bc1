#ifndef QUILLMARK_TESTS_EMIT_QUERIES_QUERY_TEST_SCHEMA_H_
#define QUILLMARK_TESTS_EMIT_QUERIES_QUERY_TEST_SCHEMA_H_

#include <exception>
#include <string>

#include "core/model/schema_model.h"
#include "core/query/query_plan.h"
#include "core/query/query_planner.h"
#include "emit/queries/query_emitter.h"

namespace quillmark::test {

// Two tables with nullable and NOT NULL columns of several kinds, indexes
// for ordered, prefix and range access, and NOT NULL unindexed columns that
// make an equi-join a hash join.
inline const std::string& QueryTestSchema() {
  static const std::string kSchema =
      "CREATE TABLE Customer (\n"
      "    id uint32 PRIMARY KEY,\n"
      "    name char[12] NOT NULL,\n"
      "    city char[8],\n"
      "    score int32,\n"
      "    joined uint32 NOT NULL,\n"
      "    region uint16 NOT NULL\n"
      ") EXPECT 1000;\n"
      "CREATE INDEX ix_city ON Customer (city);\n"
      "CREATE INDEX ix_joined ON Customer (joined);\n"
      "CREATE TABLE OrderLine (\n"
      "    id uint64 PRIMARY KEY,\n"
      "    customer_id uint32 NOT NULL,\n"
      "    qty int16,\n"
      "    note varbinary(16),\n"
      "    placed uint32 NOT NULL,\n"
      "    zone uint16 NOT NULL\n"
      ") EXPECT 5000;\n"
      "CREATE INDEX ix_customer ON OrderLine (customer_id);\n";
  return kSchema;
}

// The test schema with one query appended; its QUERY line is line 20.
inline std::string SchemaWithQuery(const std::string& sql, const std::string& name = "q") {
  return QueryTestSchema() + "QUERY " + name + "\n    " + sql + ";\n";
}

inline constexpr int kQueryLine = 20;

inline QueryPlan PlanQuery(const std::string& sql, const std::string& name = "q") {
  return QueryPlanner::Plan(SchemaModel::Build(SchemaWithQuery(sql, name))).at(0);
}

// The message that refuses the query, or "accepted".
inline std::string Refusal(const std::string& sql) {
  try {
    QueryEmitter::ChooseSelectPipeline(PlanQuery(sql));
    return "accepted";
  } catch (const std::exception& error) {
    return error.what();
  }
}

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_EMIT_QUERIES_QUERY_TEST_SCHEMA_H_
