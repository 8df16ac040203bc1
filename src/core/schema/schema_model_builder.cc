/*
 * Replays parsed statements in file order against maps of tables and indexes, then freezes the
 * result into a SchemaModel. BuildFromStatements feeds a prefix of the list to one Replay and
 * calls Finish once; Finish asks each table for its TableDef, passing all indexes, and validates
 * the whole. Any statement that cannot apply raises and ends the replay, so no partly built model
 * is returned. Indexes live apart from tables and are tied to them only by table name, which is
 * why dropping a table or column must look through them.
 */
#include "core/schema/schema_model_builder.h"

#include <string>

#include "core/model/argument_error.h"
#include "core/model/name_compare.h"
#include "core/schema/alter_table_add_column_statement.h"
#include "core/schema/alter_table_alter_column_statement.h"
#include "core/schema/alter_table_expect_statement.h"
#include "core/schema/alter_table_replicas_statement.h"
#include "core/schema/create_index_statement.h"
#include "core/schema/create_table_statement.h"
#include "core/schema/drop_column_statement.h"
#include "core/schema/drop_index_statement.h"
#include "core/schema/drop_table_statement.h"
#include "core/schema/query_def_statement.h"
#include "core/schema/schema_parse_exception.h"
#include "core/schema/schema_validator.h"

namespace quillmark {
namespace {

// Judges by the first word alone, ignoring case: "delete from t" is a Delete. Blank text and any
// word not listed count as Select.
QueryKind KindOf(std::string_view sql) {
  const size_t start = sql.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return QueryKind::Select;
  sql.remove_prefix(start);
  const std::string word = NameCompare::ToUpper(sql.substr(0, sql.find_first_of(" \t\r\n")));
  if (word == "INSERT") return QueryKind::Insert;
  if (word == "UPDATE") return QueryKind::Update;
  if (word == "DELETE") return QueryKind::Delete;
  if (word == "UPSERT") return QueryKind::Upsert;
  return QueryKind::Select;
}

class Replay {
 public:
  void Apply(const SchemaStatement& statement) {
    const int32_t line = statement.Line;
    if (const auto* query = dynamic_cast<const QueryDefStatement*>(&statement)) {
      // Once set, this stays set, so any later statement that is not a query is refused. Queries
      // return before the version step and do not raise the schema version.
      seen_query_ = true;
      queries_.emplace_back(query->Name, KindOf(query->Sql), query->Sql, std::vector<QueryParam>{},
                            line);
      return;
    }
    if (seen_query_) {
      throw SchemaParseException("QUERY definitions must appear at the end of the schema file.",
                                 line);
    }
    // Every schema statement counts, including drops and those without a branch below: two CREATE
    // TABLE and one DROP TABLE give version 3.
    ++version_;
    if (const auto* create = dynamic_cast<const CreateTableStatement*>(&statement)) {
      // Add does not replace an existing entry, so a second table of the same name, in whatever
      // case, is an error. The name is free again after DROP TABLE.
      if (!tables_.Add(create->TableName,
                       MutableTableState(create->TableName, create->Columns, create->ExpectedRows,
                                         create->Replicas, line))) {
        throw SchemaParseException("Table '" + create->TableName + "' already exists", line);
      }
    } else if (const auto* add = dynamic_cast<const AlterTableAddColumnStatement*>(&statement)) {
      Table(add->TableName, line).AddColumn(add->Column, line);
    } else if (const auto* expect = dynamic_cast<const AlterTableExpectStatement*>(&statement)) {
      Table(expect->TableName, line).SetExpectedRows(expect->ExpectedRows);
    } else if (const auto* replicas =
                   dynamic_cast<const AlterTableReplicasStatement*>(&statement)) {
      Table(replicas->TableName, line).SetReplicas(replicas->Replicas);
    } else if (const auto* drop = dynamic_cast<const DropTableStatement*>(&statement)) {
      DropTable(drop->TableName, line);
    } else if (const auto* drop_column = dynamic_cast<const DropColumnStatement*>(&statement)) {
      DropColumn(*drop_column, line);
    } else if (const auto* alter =
                   dynamic_cast<const AlterTableAlterColumnStatement*>(&statement)) {
      Table(alter->TableName, line).AlterColumn(*alter, line);
    } else if (const auto* index = dynamic_cast<const CreateIndexStatement*>(&statement)) {
      // Index names share one map across all tables, so two tables cannot both have an index of
      // the same name.
      MutableIndexState state{index->IndexName, index->TableName,  index->IsUnique,
                              index->Columns,   index->OnConflict, index->Replicas};
      if (!indexes_.Add(index->IndexName, std::move(state))) {
        throw SchemaParseException("Index '" + index->IndexName + "' already exists", line);
      }
    } else if (const auto* drop_index = dynamic_cast<const DropIndexStatement*>(&statement)) {
      if (!indexes_.Remove(drop_index->IndexName)) {
        throw SchemaParseException("Index '" + drop_index->IndexName + "' does not exist", line);
      }
    }
    // A migration data statement only counts as a version step.
  }

  // Call once, after the last Apply, because the queries are moved out. Tables come in place
  // order: after creating a, b, c, dropping b and creating d, the model lists a, d, c.
  SchemaModel Finish() {
    std::vector<TableDef> tables;
    for (const MutableTableState* table : tables_.Walk()) {
      tables.push_back(table->ToTableDef(indexes_));
    }
    SchemaModel model(std::move(tables), std::move(queries_), version_);
    SchemaValidator::Validate(model);
    return model;
  }

 private:
  MutableTableState& Table(const std::string& name, int32_t line) {
    return SchemaModelBuilder::GetTable(tables_, name, line);
  }

  void DropTable(const std::string& name, int32_t line) {
    if (!tables_.Remove(name)) {
      throw SchemaParseException("Table '" + name + "' does not exist", line);
    }
    // The indexes must go with their table. Left behind, they would keep their names taken and
    // attach themselves to a later table of the same name, since ToTableDef matches by table name.
    // Names are copied first because Remove destroys the entries that Walk points to.
    std::vector<std::string> doomed;
    for (const MutableIndexState* index : indexes_.Walk()) {
      if (NameCompare::Equal(index->TableName, name)) doomed.push_back(index->Name);
    }
    for (const std::string& index_name : doomed) indexes_.Remove(index_name);
  }

  void DropColumn(const DropColumnStatement& statement, int32_t line) {
    // One use is enough to refuse the drop, even as one of several columns. Only CREATE INDEX
    // entries are in this map; the indexes for UNIQUE columns are made later in ToTableDef, so
    // such a column can be dropped.
    for (const MutableIndexState* index : indexes_.Walk()) {
      if (!NameCompare::Equal(index->TableName, statement.TableName)) continue;
      for (const std::string& column : index->Columns) {
        if (NameCompare::Equal(column, statement.ColumnName)) {
          throw SchemaParseException(
              "Cannot drop column '" + statement.ColumnName + "' \u2014 it is used in an index",
              line);
        }
      }
    }
    // A missing table or column is reported from here, as the loop above finds nothing for it.
    Table(statement.TableName, line).DropColumn(statement.ColumnName, line);
  }

  NumberedPlaceMap<MutableTableState> tables_;
  NumberedPlaceMap<MutableIndexState> indexes_;
  std::vector<QueryDef> queries_;
  bool seen_query_ = false;
  int32_t version_ = 0;
};

}  // namespace

SchemaModel SchemaModelBuilder::BuildFromStatements(
    const std::vector<std::unique_ptr<SchemaStatement>>& statements, size_t count) {
  // Checked before the loop, which indexes statements without a bounds check. A count of 0 is
  // allowed and replays nothing, giving version 0.
  if (count > statements.size()) {
    throw ArgumentError("count " + std::to_string(count) + " exceeds the " +
                        std::to_string(statements.size()) + " statements");
  }
  Replay replay;
  for (size_t i = 0; i < count; ++i) replay.Apply(*statements[i]);
  return replay.Finish();
}

MutableTableState& SchemaModelBuilder::GetTable(NumberedPlaceMap<MutableTableState>& tables,
                                                std::string_view name, int32_t line) {
  // The reference returned points into the map's storage. Use it before the next Add or Remove,
  // which may move or destroy the entry.
  MutableTableState* table = tables.Find(name);
  if (table == nullptr) {
    throw SchemaParseException("Table '" + std::string(name) + "' does not exist", line);
  }
  return *table;
}

}  // namespace quillmark
