#ifndef QUILLMARK_TESTS_SUPPORT_SQLITE_ORACLE_H_
#define QUILLMARK_TESTS_SUPPORT_SQLITE_ORACLE_H_

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/model/table_def.h"

struct sqlite3;

namespace quillmark::test {

// A BLOB's bytes.
struct SqlBlob {
  std::string bytes;
};

// One SQL value: NULL, an integer, a real, a text or a blob.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, SqlBlob>;

// An in-memory SQLite database used as the reference for what generated
// query code must return. Tables are translated from the schema model:
// integers and bool as INTEGER, float and double as REAL, char as TEXT
// (the text before its first NUL), varbinary as BLOB. LIKE is byte-wise
// and case-sensitive, as in the generated code. to_float(x) rounds a number
// to the nearest float, as a float column stores it.
class SqliteOracle {
 public:
  SqliteOracle();
  ~SqliteOracle();
  SqliteOracle(const SqliteOracle&) = delete;
  SqliteOracle& operator=(const SqliteOracle&) = delete;

  void CreateTable(const TableDef& table);
  // One value per column, in column order.
  void Insert(const TableDef& table, const std::vector<SqlValue>& values);
  // The first column of every result row, as integers; parameters are
  // bound by name ("@p").
  std::vector<int64_t> QueryIds(const std::string& sql,
                                const std::map<std::string, SqlValue>& parameters = {});
  // Every result row, each value as SQLite returns it.
  std::vector<std::vector<SqlValue>> Query(const std::string& sql,
                                           const std::map<std::string, SqlValue>& parameters = {});
  // Runs statements that return nothing; throws on error.
  void Execute(const std::string& sql);
  // Runs one statement that changes rows: SQLITE_OK, or the extended code
  // of the constraint it broke (the statement then changed nothing); throws
  // on any other error.
  int Change(const std::string& sql, const std::map<std::string, SqlValue>& parameters = {});
  // The rows the last successful Change named itself; rows its foreign
  // keys' ON DELETE actions changed are not counted.
  int64_t LastChanges() const { return last_changes_; }

 private:
  sqlite3* db_ = nullptr;
  int64_t last_changes_ = 0;
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_SQLITE_ORACLE_H_
