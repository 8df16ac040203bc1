/*
 * Holds one query's name, kind, SQL text and parameters, set once by the constructor and then only
 * read.
 */
#ifndef QUILLMARK_CORE_MODEL_QUERY_DEF_H_
#define QUILLMARK_CORE_MODEL_QUERY_DEF_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/query_kind.h"
#include "core/model/query_param.h"

namespace quillmark {

// One named query of the schema file. Immutable once built.
class QueryDef {
 public:
  QueryDef(std::string name, QueryKind kind, std::string sql, std::vector<QueryParam> parameters,
           int32_t line_number);

  // The references returned here and by Sql and Parameters point into this object and end with it.
  const std::string& Name() const { return name_; }
  QueryKind Kind() const { return kind_; }
  const std::string& Sql() const { return sql_; }
  const std::vector<QueryParam>& Parameters() const { return parameters_; }
  int32_t LineNumber() const { return line_number_; }

  std::string ToString() const;

 private:
  std::string name_;
  QueryKind kind_;
  std::string sql_;
  std::vector<QueryParam> parameters_;
  // Kept for readers of LineNumber; ToString does not print it.
  int32_t line_number_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_QUERY_DEF_H_
