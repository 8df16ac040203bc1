#ifndef QUILLMARK_TESTS_CORE_QUERY_PLANNER_TEST_SCHEMA_H_
#define QUILLMARK_TESTS_CORE_QUERY_PLANNER_TEST_SCHEMA_H_

#include <string>
#include <utility>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_plan.h"
#include "core/query/query_planner.h"

namespace quillmark::testing {

// A column of a test table: name, type, primary key, NOT NULL.
inline ColumnDef Col(std::string name, QuillType type = QuillType::UInt32, bool pk = false,
                     bool not_null = false, int32_t array_length = 0) {
  return ColumnDef(std::move(name), type, array_length, pk, not_null);
}

inline IndexDef Idx(std::string name, std::string table, std::vector<std::string> columns,
                    bool unique = false) {
  return IndexDef(std::move(name), std::move(table), unique, std::move(columns));
}

// Plans one query (written on schema line `line`) over the given tables.
inline QueryPlan PlanOne(const std::vector<TableDef>& tables, const std::string& sql,
                         int32_t line = 3) {
  SchemaModel model(tables, {QueryDef("q", QueryKind::Select, sql, {}, line)}, 1);
  return QueryPlanner::Plan(model).at(0);
}

// The message of the error planning raises, or "no error".
inline std::string PlanError(const std::vector<TableDef>& tables, const std::string& sql,
                             int32_t line = 3) {
  try {
    PlanOne(tables, sql, line);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace quillmark::testing

#endif  // QUILLMARK_TESTS_CORE_QUERY_PLANNER_TEST_SCHEMA_H_
