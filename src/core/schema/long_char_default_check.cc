/*
 * Finds char array columns whose DEFAULT text has more bytes than the column is wide, and tells
 * whether the locked part of the schema already gave the same DEFAULT. Find walks the finished
 * model, and only at the first hit does LockedModel parse the text again and build a second model
 * from the locked statements alone. Comparing the column in both models sets the locked flag,
 * which picks the wording in Message.
 */
#include "core/schema/long_char_default_check.h"

#include <optional>

#include "core/model/name_compare.h"
#include "core/schema/query_def_statement.h"
#include "core/schema/schema_model_builder.h"
#include "core/schema/schema_parse_exception.h"
#include "core/schema/schema_parser.h"
#include "core/schema/schema_validation_exception.h"

namespace quillmark {
namespace {

// The size is counted in bytes: 8 bytes fit char[8], 9 do not. NULL in any letter case is no text
// and does not count.
bool TooLong(const ColumnDef& column) {
  return column.Type() == QuillType::Char && column.ArrayLength() > 1 && column.DefaultValue() &&
         NameCompare::ToUpper(*column.DefaultValue()) != "NULL" &&
         static_cast<int64_t>(column.DefaultValue()->size()) > column.ArrayLength();
}

// The model of the statements that end on locked lines; an empty model
// when none do or when they do not build (a lock rewritten by
// --skip-lock-check over a schema that never generated).
SchemaModel LockedModel(std::string_view schema_text, int32_t locked_through_line) {
  if (locked_through_line <= 0) return SchemaModel({}, {}, 0);
  try {
    const auto statements = SchemaParser::Parse(schema_text);
    size_t count = 0;
    // Only an unbroken run of leading statements is taken: one that ends past the locked line
    // stops the count, as does the first query definition.
    while (count < statements.size() &&
           dynamic_cast<const QueryDefStatement*>(statements[count].get()) == nullptr &&
           statements[count]->EndLine <= locked_through_line) {
      ++count;
    }
    return SchemaModelBuilder::BuildFromStatements(statements, count);
  } catch (const SchemaParseException&) {
  } catch (const SchemaValidationException&) {
  }
  return SchemaModel({}, {}, 0);
}

}  // namespace

std::string LongCharDefaultCheck::Finding::Message() const {
  std::string message = "The DEFAULT text \"" + text + "\" (" + std::to_string(length) +
                        " characters) is longer than the " + std::to_string(width) +
                        " characters of column '" + column + "' in table '" + table + "'";
  if (!locked) return message;
  return message + "; the lock file holds the lines that gave it, so INSERT and UPSERT keep " +
         "storing its first " + std::to_string(width) + " characters";
}

std::vector<LongCharDefaultCheck::Finding> LongCharDefaultCheck::Find(std::string_view schema_text,
                                                                      const SchemaModel& model,
                                                                      int32_t locked_through_line) {
  std::vector<Finding> findings;
  std::optional<SchemaModel> locked;
  for (const TableDef& table : model.Tables()) {
    for (const ColumnDef& column : table.Columns()) {
      if (!TooLong(column)) continue;
      if (!locked) locked.emplace(LockedModel(schema_text, locked_through_line));
      // Locked when the locked statements alone give the column this
      // DEFAULT at this width; a later ADD, ALTER or new table is not.
      bool held = false;
      if (const TableDef* before = locked->FindTable(table.Name())) {
        const ColumnDef* old = before->FindColumn(column.Name());
        // Width and text must both match: a 9-byte DEFAULT on a locked char[4] that is later
        // widened to char[6] is too long in both models, yet it is not held.
        held = old != nullptr && TooLong(*old) && old->ArrayLength() == column.ArrayLength() &&
               *old->DefaultValue() == *column.DefaultValue();
      }
      findings.push_back({table.Name(), column.Name(), *column.DefaultValue(),
                          static_cast<int64_t>(column.DefaultValue()->size()), column.ArrayLength(),
                          held});
    }
  }
  return findings;
}

}  // namespace quillmark
