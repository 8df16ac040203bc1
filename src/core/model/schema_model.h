#ifndef QUILLMARK_CORE_MODEL_SCHEMA_MODEL_H_
#define QUILLMARK_CORE_MODEL_SCHEMA_MODEL_H_

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/query_def.h"
#include "core/model/table_def.h"

namespace quillmark {

// The model of one schema version.
class SchemaModel {
 public:
  SchemaModel(std::vector<TableDef> tables, std::vector<QueryDef> queries, int32_t version)
      : tables_(std::move(tables)), queries_(std::move(queries)), version_(version) {}

  // Parses the schema text, replays its statements and validates the result.
  // Defined by the schema front end.
  static SchemaModel Build(std::string_view schema_text);

  const std::vector<TableDef>& Tables() const { return tables_; }
  const std::vector<QueryDef>& Queries() const { return queries_; }
  int32_t Version() const { return version_; }

  // Table by name, ignoring case; nullptr when absent.
  const TableDef* FindTable(std::string_view name) const;

 private:
  std::vector<TableDef> tables_;
  std::vector<QueryDef> queries_;
  int32_t version_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_SCHEMA_MODEL_H_
