/*
 * Applies the column changes of a replayed statement history to one table, then turns the result
 * into an immutable TableDef. Each change finds its column ignoring case and makes its checks
 * first, so a refused statement leaves the state as it was. columns_ and column_lines_ run in
 * parallel, which lets ToTableDef blame a bad column on the statement that last set it. Defaults,
 * sizes and UNIQUE indexes are handled only in ToTableDef, so they are judged on the final columns
 * and not on the steps in between.
 */
#include "core/schema/mutable_table_state.h"

#include <limits>

#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "core/schema/column_default_check.h"
#include "core/schema/schema_parse_exception.h"

namespace quillmark {
namespace {

// Row and column sizes travel through the generated code as 32-bit values.
constexpr int64_t kMaxBytes = std::numeric_limits<int32_t>::max();

ColumnDef ToColumnDef(const ColumnSpec& spec) {
  std::optional<ForeignKeyDef> foreign_key;
  // Without a referenced table there is no foreign key and OnDelete goes unused. A reference that
  // names no column is passed on with an empty column name.
  if (spec.ReferencedTable) {
    foreign_key.emplace(*spec.ReferencedTable, spec.ReferencedColumn.value_or(""), spec.OnDelete);
  }
  // A primary key becomes NOT NULL here even when its declaration does not say so; the spec itself
  // keeps what was declared.
  return ColumnDef(spec.Name, spec.Type, spec.ArrayLength, spec.IsPrimaryKey,
                   spec.NotNull || spec.IsPrimaryKey, spec.DefaultValue, spec.RangeMin,
                   spec.RangeMax, std::move(foreign_key));
}

}  // namespace

// columns_ must stay declared before column_lines_, which takes its size from the member because
// the parameter has been moved from by then. Every initial column gets the line of the creating
// statement.
MutableTableState::MutableTableState(std::string name, std::vector<ColumnSpec> columns,
                                     int32_t expected_rows, int32_t replicas, int32_t line)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      column_lines_(columns_.size(), line),
      expected_rows_(expected_rows),
      replicas_(replicas),
      last_change_line_(line) {}

// Returns a position and not a reference, because callers use it to index both parallel lists. A
// missing column raises, so the result is always a valid index.
size_t MutableTableState::FindColumn(std::string_view column_name, int32_t line) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (NameCompare::Equal(columns_[i].Name, column_name)) return i;
  }
  throw SchemaParseException(
      "Column '" + std::string(column_name) + "' does not exist in table '" + name_ + "'", line);
}

void MutableTableState::AddColumn(const ColumnSpec& column, int32_t line) {
  for (const ColumnSpec& existing : columns_) {
    if (NameCompare::Equal(existing.Name, column.Name)) {
      throw SchemaParseException(
          "Column '" + column.Name + "' already exists in table '" + name_ + "'", line);
    }
  }
  columns_.push_back(column);
  column_lines_.push_back(line);
  last_change_line_ = line;
}

void MutableTableState::DropColumn(std::string_view column_name, int32_t line) {
  const size_t at = FindColumn(column_name, line);
  if (columns_[at].IsPrimaryKey) {
    throw SchemaParseException("Cannot drop PRIMARY KEY column '" + std::string(column_name) + "'",
                               line);
  }
  // Both lists lose the same position. Dropping b from a, b, c moves c to position 1 in each;
  // erasing from one list only would give c the line of b.
  columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(at));
  column_lines_.erase(column_lines_.begin() + static_cast<std::ptrdiff_t>(at));
}

void MutableTableState::AlterColumn(const AlterTableAlterColumnStatement& statement, int32_t line) {
  const std::string& name = statement.ColumnName;
  const size_t at = FindColumn(name, line);
  const ColumnSpec& old = columns_[at];
  if (old.IsPrimaryKey) {
    throw SchemaParseException("Cannot change type of PRIMARY KEY column '" + name + "'", line);
  }
  // True when exactly one side is varbinary. Changing the length of a varbinary column passes this
  // test and goes on to the narrowing check.
  if ((old.Type == QuillType::VarBinary) != (statement.NewType == QuillType::VarBinary)) {
    throw SchemaParseException(
        "Cannot change between varbinary and other column types for column '" + name + "'", line);
  }
  if (old.Type == QuillType::Bool || statement.NewType == QuillType::Bool) {
    throw SchemaParseException(
        "Bool column type changes are not supported for column '" + name + "'", line);
  }
  // The policy must be present exactly when the change narrows. A missing policy and a needless
  // one are both refused, so a statement with ON NARROW always marks a change that can lose
  // values.
  const bool narrowing = QuillTypeExtensions::IsNarrowingTo(
      old.Type, statement.NewType, old.ArrayLength, statement.NewArrayLength);
  if (narrowing && !statement.OnNarrow) {
    throw SchemaParseException("Type change for column '" + name +
                                   "' is a narrowing conversion \u2014 ON NARROW policy is "
                                   "required",
                               line);
  }
  if (!narrowing && statement.OnNarrow) {
    throw SchemaParseException("Type change for column '" + name +
                                   "' is not a narrowing conversion \u2014 ON NARROW is not "
                                   "needed here",
                               line);
  }
  // An absent policy compares unequal to Null, so changes that do not narrow pass here.
  if (statement.OnNarrow == NarrowingPolicy::Null && old.NotNull) {
    throw SchemaParseException(
        "ON NARROW NULL requires column '" + name + "' to be nullable, but it is declared NOT NULL",
        line);
  }
  // Starting from a copy keeps the name, default, range, foreign key and constraints; only type
  // and length change. The kept default is checked against the new type in ToTableDef.
  ColumnSpec changed = old;
  changed.Type = statement.NewType;
  changed.ArrayLength = statement.NewArrayLength;
  columns_[at] = std::move(changed);
  column_lines_[at] = line;
  last_change_line_ = line;
}

TableDef MutableTableState::ToTableDef(const NumberedPlaceMap<MutableIndexState>& indexes) const {
  std::vector<ColumnDef> columns;
  columns.reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnSpec& spec = columns_[i];
    columns.push_back(ToColumnDef(spec));
    if (columns.back().ByteSize() > kMaxBytes) {
      throw SchemaParseException("Column '" + spec.Name + "' in table '" + name_ + "' needs " +
                                     std::to_string(columns.back().ByteSize()) +
                                     " bytes; a column may hold at most " +
                                     std::to_string(kMaxBytes) + " bytes",
                                 column_lines_[i]);
    }
    // Runs on the final spec, so a default that stopped fitting after ALTER COLUMN is reported at
    // the line of that ALTER.
    if (const auto problem = ColumnDefaultCheck::Problem(spec)) {
      throw SchemaParseException("DEFAULT '" + *spec.DefaultValue + "' of column '" + spec.Name +
                                     "' in table '" + name_ + "' must be " + *problem,
                                 column_lines_[i]);
    }
  }

  std::vector<IndexDef> index_defs;
  for (const MutableIndexState* index : indexes.Walk()) {
    if (!NameCompare::Equal(index->TableName, name_)) continue;
    index_defs.emplace_back(index->Name, index->TableName, index->IsUnique, index->Columns,
                            index->OnConflict, index->Replicas);
  }
  // Gives each UNIQUE column an index unless a declared one already does the job. For column email
  // of table users the name is IX_users_email. Primary keys are left out.
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnSpec& spec = columns_[i];
    if (!spec.IsUnique || spec.IsPrimaryKey) continue;
    const std::string index_name = "IX_" + name_ + "_" + spec.Name;
    // Only a unique one-column index on the column keeps it unique; a plain
    // index there must not stand in for the UNIQUE constraint.
    bool covered = false;
    // Points into index_defs, so it must not be used after the emplace_back below, which may move
    // the elements. It is reset for every column.
    const IndexDef* same_name = nullptr;
    for (const IndexDef& index : index_defs) {
      const bool on_column =
          index.Columns().size() == 1 && NameCompare::Equal(index.Columns()[0], spec.Name);
      if (on_column && index.IsUnique()) covered = true;
      if (NameCompare::Equal(index.Name(), index_name)) same_name = &index;
    }
    if (covered) continue;
    if (same_name != nullptr) {
      throw SchemaParseException("Index '" + same_name->Name() + "' takes the name " + index_name +
                                     " of the unique index for UNIQUE column '" + spec.Name +
                                     "' in table '" + name_ +
                                     "' but does not keep that column unique; rename it",
                                 column_lines_[i]);
    }
    index_defs.emplace_back(index_name, name_, true, std::vector<std::string>{spec.Name},
                            spec.OnConflict, 1);
  }

  TableDef table(name_, std::move(columns), std::move(index_defs), expected_rows_, replicas_);
  // Columns that each pass their own limit can still be too large together: two of 1,500,000,000
  // bytes need at least 3,000,000,000. No single column is at fault, so the error names the last
  // statement that added or altered one.
  if (table.RowByteSize() > kMaxBytes) {
    throw SchemaParseException(
        "Rows of table '" + name_ + "' need " + std::to_string(table.RowByteSize()) +
            " bytes; a row may hold at most " + std::to_string(kMaxBytes) + " bytes",
        last_change_line_);
  }
  return table;
}

}  // namespace quillmark
