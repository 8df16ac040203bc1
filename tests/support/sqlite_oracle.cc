#include "support/sqlite_oracle.h"

#include <sqlite3.h>

#include <stdexcept>

namespace quillmark::test {
namespace {

std::string SqlType(const ColumnDef& column) {
  switch (column.Type()) {
    case QuillType::Float:
    case QuillType::Double:
      return "REAL";
    case QuillType::Char:
      return "TEXT";
    case QuillType::VarBinary:
      return "BLOB";
    default:
      return "INTEGER";
  }
}

void Bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
  if (std::holds_alternative<int64_t>(value)) {
    sqlite3_bind_int64(statement, index, std::get<int64_t>(value));
  } else if (std::holds_alternative<double>(value)) {
    sqlite3_bind_double(statement, index, std::get<double>(value));
  } else if (std::holds_alternative<std::string>(value)) {
    const std::string& text = std::get<std::string>(value);
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

}  // namespace

SqliteOracle::SqliteOracle() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
  Execute("PRAGMA case_sensitive_like = ON");
}

SqliteOracle::~SqliteOracle() { sqlite3_close(db_); }

void SqliteOracle::Execute(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql);
  }
}

void SqliteOracle::CreateTable(const TableDef& table) {
  std::string sql = "CREATE TABLE \"" + table.Name() + "\" (";
  for (size_t i = 0; i < table.Columns().size(); ++i) {
    const ColumnDef& column = table.Columns()[i];
    if (i > 0) sql += ", ";
    sql += "\"" + column.Name() + "\" " + SqlType(column);
    if (column.IsPrimaryKey()) sql += " PRIMARY KEY";
    if (column.NotNull() && !column.IsPrimaryKey()) sql += " NOT NULL";
  }
  Execute(sql + ")");
}

void SqliteOracle::Insert(const TableDef& table, const std::vector<SqlValue>& values) {
  std::string sql = "INSERT INTO \"" + table.Name() + "\" VALUES (";
  for (size_t i = 0; i < values.size(); ++i) sql += i > 0 ? ", ?" : "?";
  sql += ")";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  }
  for (size_t i = 0; i < values.size(); ++i) Bind(statement, static_cast<int>(i + 1), values[i]);
  const int step = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (step != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)));
}

std::vector<int64_t> SqliteOracle::QueryIds(const std::string& sql,
                                            const std::map<std::string, SqlValue>& parameters) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  }
  for (const auto& [name, value] : parameters) {
    const int index = sqlite3_bind_parameter_index(statement, name.c_str());
    if (index > 0) Bind(statement, index, value);
  }
  std::vector<int64_t> ids;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  const std::string error = step == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  if (!error.empty()) throw std::runtime_error(error + " in: " + sql);
  return ids;
}

}  // namespace quillmark::test
