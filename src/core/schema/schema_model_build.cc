#include "core/model/schema_model.h"
#include "core/schema/append_only_validator.h"
#include "core/schema/query_def_statement.h"
#include "core/schema/schema_model_builder.h"
#include "core/schema/schema_parse_exception.h"
#include "core/schema/schema_parser.h"

namespace quillmark {

SchemaModel SchemaModel::Build(std::string_view schema_text) {
  const auto statements = SchemaParser::Parse(schema_text);
  SchemaModel model = SchemaModelBuilder::BuildFromStatements(statements, statements.size());
  // The lock chain stops at the first line that begins with QUERY, wherever
  // the parser sees the queries begin. A schema statement reaching that line
  // would lie (partly) outside the chain and could be edited unnoticed.
  const int32_t chain_end = AppendOnlyValidator::ChainEndLine(schema_text);
  if (chain_end == 0) return model;
  for (const auto& statement : statements) {
    if (dynamic_cast<const QueryDefStatement*>(statement.get()) != nullptr) break;
    if (statement->EndLine >= chain_end) {
      throw SchemaParseException(
          "This statement reaches line " + std::to_string(chain_end) +
              ", where the append-only lock chain ends because the line begins with QUERY, so "
              "part of it would not be protected. End the statement with a semicolon before "
              "that line, or rephrase line " +
              std::to_string(chain_end) + " so that it does not begin with QUERY.",
          statement->Line);
    }
  }
  return model;
}

}  // namespace quillmark
