/*
 * Checks a finished schema model and throws a SchemaValidationException at the first broken rule.
 * Validate runs the checks in a fixed order: every table by itself, then foreign keys across
 * tables, then indexes, and last the query names. The order matters, because later checks
 * dereference what earlier ones have proved to exist, above all the primary key of each table.
 * Table, column and query names are compared here in upper case, so names differing only in case
 * count as equal.
 */
#include "core/schema/schema_validator.h"

#include <string>
#include <unordered_map>

#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "core/schema/schema_validation_exception.h"

namespace quillmark {
namespace {

// Block references hold at most this many copies of a block.
constexpr int32_t kMaxReplicas = 4;
// The longest key of the generated trees.
constexpr int64_t kMaxTreeKeyBytes = 32;

// The checks rely on this not returning: after a failed lookup the code goes on to dereference the
// pointer or iterator without an else branch.
[[noreturn]] void Fail(const std::string& message) { throw SchemaValidationException(message); }

std::string Q(const std::string& name) { return "'" + name + "'"; }

std::string TypeName(QuillType type) { return std::string(QuillTypeExtensions::Name(type)); }

// Covers the rules that need nothing but the table itself. The primary key comes first, as the
// rest of the validation takes for granted that there is exactly one, of a single integral value.
void CheckTable(const TableDef& table) {
  const std::string& name = table.Name();
  int primary_keys = 0;
  for (const ColumnDef& column : table.Columns()) primary_keys += column.IsPrimaryKey() ? 1 : 0;
  if (primary_keys == 0) Fail("Table " + Q(name) + " has no PRIMARY KEY column.");
  if (primary_keys > 1) {
    Fail("Table " + Q(name) + " has " + std::to_string(primary_keys) +
         " PRIMARY KEY columns; exactly one is required.");
  }
  // Safe to dereference only because the count above has just been found to be 1.
  const ColumnDef& key = *table.PrimaryKey();
  if (!QuillTypeExtensions::IsIntegral(key.Type())) {
    Fail("PRIMARY KEY column " + Q(key.Name()) + " in table " + Q(name) +
         " must be an integral type.");
  }
  if (key.ArrayLength() > 0) {
    Fail("PRIMARY KEY column " + Q(key.Name()) + " in table " + Q(name) + " must not be an array.");
  }

  std::unordered_map<std::string, bool> seen;
  for (const ColumnDef& column : table.Columns()) {
    // The emplace fails if the upper-case name is already in the map, so Id and ID in one table
    // clash. The message shows the later spelling.
    if (!seen.emplace(NameCompare::ToUpper(column.Name()), true).second) {
      Fail("Table " + Q(name) + " has duplicate column name " + Q(column.Name()) + ".");
    }
  }

  for (const ColumnDef& column : table.Columns()) {
    // Columns without both bounds are skipped, so the rules below apply only to a complete RANGE.
    if (!column.RangeMin() || !column.RangeMax()) continue;
    const QuillType type = column.Type();
    if (!QuillTypeExtensions::IsIntegral(type) && type != QuillType::Float &&
        type != QuillType::Double) {
      Fail("Column " + Q(column.Name()) + " in " + Q(name) +
           ": RANGE is only supported on numeric (integer and floating-point) types.");
    }
    // The check compares one value with its bounds; an array has no one value.
    if (column.ArrayLength() > 0) {
      Fail("Column " + Q(column.Name()) + " in " + Q(name) +
           ": RANGE is not supported on array columns.");
    }
    // Equal bounds are refused too: RANGE (5, 5) fails, RANGE (5, 6) passes.
    if (!(*column.RangeMin() < *column.RangeMax())) {
      Fail("Column " + Q(column.Name()) + " in " + Q(name) + ": RANGE min must be less than max.");
    }
  }

  if (table.Replicas() < 1 || table.Replicas() > kMaxReplicas) {
    Fail("Table " + Q(name) + " REPLICAS must be between 1 and " + std::to_string(kMaxReplicas) +
         ", got " + std::to_string(table.Replicas()) + ".");
  }

  for (const ColumnDef& column : table.Columns()) {
    if (column.Type() == QuillType::VarBinary && column.ForeignKey()) {
      Fail("Column " + Q(column.Name()) + " in " + Q(name) +
           ": REFERENCES (foreign key) is not supported on varbinary columns.");
    }
  }
}

void CheckForeignKeys(const SchemaModel& model) {
  // The map is filled from all tables before any reference is looked up, so a column may refer to
  // a table declared later or to its own table.
  std::unordered_map<std::string, const TableDef*> tables;
  for (const TableDef& table : model.Tables()) {
    tables.emplace(NameCompare::ToUpper(table.Name()), &table);
  }
  for (const TableDef& table : model.Tables()) {
    const std::string& name = table.Name();
    for (const ColumnDef& column : table.Columns()) {
      if (!column.ForeignKey()) continue;
      const ForeignKeyDef& key = *column.ForeignKey();
      const std::string& ref_table = key.ReferencedTable();
      const auto found = tables.find(NameCompare::ToUpper(ref_table));
      if (found == tables.end()) {
        Fail("Column " + Q(column.Name()) + " in " + Q(name) + " references unknown table " +
             Q(ref_table) + ".");
      }
      const TableDef& parent = *found->second;
      const ColumnDef* target = parent.FindColumn(key.ReferencedColumn());
      if (target == nullptr) {
        Fail("Column " + Q(column.Name()) + " in " + Q(name) + " references unknown column " +
             Q(key.ReferencedColumn()) + " in " + Q(ref_table) + ".");
      }
      // Together with the single primary key that CheckTable enforces, this leaves one possible
      // target column in each table.
      if (!target->IsPrimaryKey()) {
        Fail("Column " + Q(column.Name()) + " in " + Q(name) +
             " must reference the PRIMARY KEY of " + Q(ref_table) + ".");
      }
      // The types must be identical, not just convertible: an int32 column cannot refer to an
      // int64 key.
      if (column.Type() != target->Type()) {
        Fail("Column " + Q(column.Name()) + " (" + TypeName(column.Type()) + ") in " + Q(name) +
             " type must match referenced column " + Q(target->Name()) + " (" +
             TypeName(target->Type()) + ") in " + Q(ref_table) + ".");
      }
      // CheckTable has already refused array primary keys, so an array column cannot pass as a
      // foreign key.
      if (column.ArrayLength() != target->ArrayLength()) {
        Fail("Column " + Q(column.Name()) + " in " + Q(name) + " array length (" +
             std::to_string(column.ArrayLength()) + ") must match referenced column " +
             Q(target->Name()) + " in " + Q(ref_table) + " (" +
             std::to_string(target->ArrayLength()) + ").");
      }
      // Deleting the parent row would have to write NULL into a column that does not allow it.
      if (key.OnDelete() == OnDeleteAction::SetNull && column.NotNull()) {
        Fail("Column " + Q(column.Name()) + " in " + Q(name) +
             " is NOT NULL but uses ON DELETE SET NULL.");
      }
    }
  }
}

// An index entry's tree key is the index key (each column's bytes, plus a
// flag byte when nullable), and for a non-unique index the primary key
// behind it. The tree refuses longer keys, so every write would fail.
void CheckIndexKeyFits(const TableDef& table, const IndexDef& index) {
  // Take one nullable column of 24 bytes and a primary key of 8. A non-unique index needs 24 + 1 +
  // 8 = 33 bytes and is refused; with the column NOT NULL it needs 32, which just fits. A unique
  // index leaves out the primary key and needs 25.
  int64_t columns = 0;
  for (const std::string& column_name : index.Columns()) {
    // Dereferenced without a check, so CheckIndexes must have looked up every column of the index
    // first.
    const ColumnDef& column = *table.FindColumn(column_name);
    columns += column.ByteSize() + (column.NotNull() ? 0 : 1);
  }
  const int64_t primary_key = index.IsUnique() ? 0 : table.PrimaryKey()->ByteSize();
  const int64_t key = columns + primary_key;
  if (key <= kMaxTreeKeyBytes) return;
  const std::string parts = index.IsUnique() ? "" : " (" + std::to_string(columns) +
                                                        " of its columns and " +
                                                        std::to_string(primary_key) +
                                                        " of the primary key)";
  Fail("Index " + Q(index.Name()) + " on table " + Q(table.Name()) + " has a key of " +
       std::to_string(key) + " bytes" + parts + "; a tree key holds at most " +
       std::to_string(kMaxTreeKeyBytes) + " bytes.");
}

void CheckIndexes(const TableDef& table) {
  for (const IndexDef& index : table.Indexes()) {
    // An index's blocks are referenced like a table's, so the same bound
    // holds; a larger count would overrun the generated reference arrays.
    if (index.Replicas() < 1 || index.Replicas() > kMaxReplicas) {
      Fail("Index " + Q(index.Name()) + " REPLICAS must be between 1 and " +
           std::to_string(kMaxReplicas) + ", got " + std::to_string(index.Replicas()) + ".");
    }
    for (const std::string& column_name : index.Columns()) {
      const ColumnDef* column = table.FindColumn(column_name);
      if (column == nullptr) {
        Fail("Index " + Q(index.Name()) + " references unknown column " + Q(column_name) +
             " in table " + Q(table.Name()) + ".");
      }
      // Refused whatever its size, so even a varbinary that would fit into a tree key cannot be
      // indexed.
      if (column->Type() == QuillType::VarBinary) {
        Fail("Index " + Q(index.Name()) + " cannot index varbinary column " + Q(column_name) +
             " in table " + Q(table.Name()) + ".");
      }
    }
    // Must stay behind the loop above, which proves that all columns exist before their sizes are
    // added up.
    CheckIndexKeyFits(table, index);
  }
}

}  // namespace

void SchemaValidator::Validate(const SchemaModel& model) {
  for (const TableDef& table : model.Tables()) CheckTable(table);
  CheckForeignKeys(model);
  // Runs after CheckTable has passed for every table, since the key size of a non-unique index
  // includes the table's primary key.
  for (const TableDef& table : model.Tables()) CheckIndexes(table);
  std::unordered_map<std::string, bool> names;
  for (const QueryDef& query : model.Queries()) {
    if (!names.emplace(NameCompare::ToUpper(query.Name()), true).second) {
      Fail("Duplicate query name " + Q(query.Name()) + ".");
    }
  }
}

}  // namespace quillmark
