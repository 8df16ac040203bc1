/*
 * Wraps one in-memory SQLite connection that holds tables built from the schema model and answers
 * SQL over them. Tables are created first, then filled by Insert or altered by Change, and read
 * back through Query or QueryIds. Named parameters pass through Prepare and Bind, while Insert
 * binds by position. Errors become exceptions carrying SQLite's message, except that Change
 * returns a broken constraint as a code, since callers compare that outcome.
 */
#include "support/sqlite_oracle.h"

#include <sqlite3.h>

#include <stdexcept>

namespace quillmark::test {
namespace {

// Every integer width and bool fall to the default. The exact word INTEGER matters for a key: only
// INTEGER PRIMARY KEY makes the column SQLite's own rowid.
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

// Positions count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so the value need not
// outlive the call. An empty blob still passes a non-null pointer and so binds as a zero-length
// blob, not as NULL.
void Bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
  if (std::holds_alternative<int64_t>(value)) {
    sqlite3_bind_int64(statement, index, std::get<int64_t>(value));
  } else if (std::holds_alternative<double>(value)) {
    sqlite3_bind_double(statement, index, std::get<double>(value));
  } else if (std::holds_alternative<SqlBlob>(value)) {
    const std::string& bytes = std::get<SqlBlob>(value).bytes;
    sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
  } else if (std::holds_alternative<std::string>(value)) {
    const std::string& text = std::get<std::string>(value);
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

// Compiles only the first statement in sql. The caller owns the result and must finalize it.
sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql,
                      const std::map<std::string, SqlValue>& parameters) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql);
  }
  for (const auto& [name, value] : parameters) {
    const int index = sqlite3_bind_parameter_index(statement, name.c_str());
    // Index 0 means the statement does not use that name, so one map can serve several queries. A
    // parameter the map lacks stays NULL.
    if (index > 0) Bind(statement, index, value);
  }
  return statement;
}

// Narrowing to float and widening again loses the digits a float cannot hold: 16777217 comes back
// as 16777216.0. NULL, text and blobs pass through unchanged.
void ToFloat(sqlite3_context* context, int, sqlite3_value** arguments) {
  switch (sqlite3_value_type(arguments[0])) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      sqlite3_result_double(
          context, static_cast<double>(static_cast<float>(sqlite3_value_double(arguments[0]))));
      break;
    default:
      sqlite3_result_value(context, arguments[0]);
      break;
  }
}

}  // namespace

SqliteOracle::SqliteOracle() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
  Execute("PRAGMA case_sensitive_like = ON");
  // The deterministic flag lets SQLite accept the function inside CHECK constraints, which refuse
  // functions without it.
  sqlite3_create_function(db_, "to_float", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ToFloat,
                          nullptr, nullptr);
}

// sqlite3_close refuses to close while a statement is still open, so the methods finalize theirs
// before they return or throw.
SqliteOracle::~SqliteOracle() { sqlite3_close(db_); }

void SqliteOracle::Execute(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied because SQLite allocated the original, which must be freed before the
    // throw.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql);
  }
}

int SqliteOracle::Change(const std::string& sql,
                         const std::map<std::string, SqlValue>& parameters) {
  sqlite3_stmt* statement = Prepare(db_, sql, parameters);
  const int step = sqlite3_step(statement);
  sqlite3_finalize(statement);
  // Cleared first, so after a refused statement LastChanges gives 0 and not an earlier count.
  last_changes_ = 0;
  if (step == SQLITE_DONE) {
    last_changes_ = sqlite3_changes(db_);
    return SQLITE_OK;
  }
  const int code = sqlite3_extended_errcode(db_);
  // The low byte of an extended code is its primary code: a UNIQUE failure is 2067, and 2067 &
  // 0xff is 19, SQLITE_CONSTRAINT. The full code is returned so that callers can tell the kinds of
  // constraint apart.
  if ((code & 0xff) != SQLITE_CONSTRAINT) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  }
  return code;
}

// Carries over names, types, the key and NOT NULL. Lengths, defaults, indexes and foreign keys are
// not translated, so SQLite will not enforce them on a table made here.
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
  // Three values give "?, ?, ?". A count that differs from the table's columns fails when the
  // statement is prepared.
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

// SQLite converts whatever the first column holds, so a NULL arrives as 0 and cannot be told from
// a real 0.
std::vector<int64_t> SqliteOracle::QueryIds(const std::string& sql,
                                            const std::map<std::string, SqlValue>& parameters) {
  sqlite3_stmt* statement = Prepare(db_, sql, parameters);
  std::vector<int64_t> ids;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  // An empty text stands for success. The message is copied before the statement is finalized, and
  // the throw comes after, so a failing query leaves no open statement.
  const std::string error = step == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  if (!error.empty()) throw std::runtime_error(error + " in: " + sql);
  return ids;
}

std::vector<std::vector<SqlValue>> SqliteOracle::Query(
    const std::string& sql, const std::map<std::string, SqlValue>& parameters) {
  sqlite3_stmt* statement = Prepare(db_, sql, parameters);
  std::vector<std::vector<SqlValue>> rows;
  int step = SQLITE_ROW;
  const int columns = sqlite3_column_count(statement);
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    // Sized first: unoptimised, moving the values of a row that grows
    // took the differential tests a tenth of their time.
    std::vector<SqlValue> row;
    row.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      // The type is asked per value, not per column, because SQLite may return different types in
      // one column from row to row.
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(statement, i)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(statement, i));
          break;
        case SQLITE_TEXT:
          row.emplace_back(std::string(
              reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
              static_cast<size_t>(sqlite3_column_bytes(statement, i))));
          break;
        case SQLITE_BLOB: {
          const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, i));
          const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, i));
          // SQLite returns a null pointer for a zero-length blob, which must not reach the string
          // constructor. The result is an empty SqlBlob, distinct from NULL.
          row.emplace_back(SqlBlob{data == nullptr ? std::string() : std::string(data, size)});
          break;
        }
        default:
          row.emplace_back(std::monostate{});
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  const std::string error = step == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  if (!error.empty()) throw std::runtime_error(error + " in: " + sql);
  return rows;
}

}  // namespace quillmark::test
