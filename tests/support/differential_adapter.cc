/*
 * Writes C source text that gives the generated functions of each table in a schema the same set
 * of signatures, with void pointers for rows and iterators and int64_t for keys. Text calls
 * EmitTable once per table to write the wrappers and the column, index and foreign-key arrays,
 * then writes the row and iterator unions and the dt_tables array that points at it all. Both
 * functions build names from dt_ plus the table's C name, so a suffix changed in one has to change
 * in the other. The emitted initializers are positional, and wrappers come before the arrays that
 * take their addresses.
 */
#include "support/differential_adapter.h"

#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/emit/code_writer.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/tables/index_names.h"
#include "emit/tables/table_emitter.h"

namespace quillmark::test {
namespace {

// A name that no column has falls back to the first column, so the table must have at least one.
const ColumnDef& ColumnNamed(const TableDef& table, const std::string& name) {
  for (const auto& column : table.Columns()) {
    if (NameCompare::Equal(column.Name(), name)) return column;
  }
  return table.Columns().front();
}

// Counts from 0 in the order of Columns(); an unknown name gives 0, the same column that
// ColumnNamed falls back to.
size_t ColumnIndex(const TableDef& table, const std::string& name) {
  for (size_t i = 0; i < table.Columns().size(); ++i) {
    if (NameCompare::Equal(table.Columns()[i].Name(), name)) return i;
  }
  return 0;
}

// The position is also the table's index in dt_tables, because Text writes the tables in the same
// order. -1 means that no table has the name.
int TableIndex(const std::vector<TableDef>& tables, const std::string& name) {
  for (size_t i = 0; i < tables.size(); ++i) {
    if (NameCompare::Equal(tables[i].Name(), name)) return static_cast<int>(i);
  }
  return -1;
}

// Char and VarBinary are settled before the array length is looked at, so a char column with a
// length is DT_CHAR, not DT_ARRAY.
std::string Kind(const ColumnDef& c) {
  switch (c.Type()) {
    case QuillType::Float:
      return "DT_FLOAT";
    case QuillType::Double:
      return "DT_DOUBLE";
    case QuillType::Bool:
      return "DT_BOOL";
    case QuillType::Char:
      return "DT_CHAR";
    case QuillType::VarBinary:
      return "DT_VARBIN";
    default:
      // The length comes before the sign: an array of signed integers is DT_ARRAY.
      if (c.ArrayLength() > 0) return "DT_ARRAY";
      return QuillTypeExtensions::IsSignedInteger(c.Type()) ? "DT_INT" : "DT_UINT";
  }
}

// Scalars are passed by value, char and array columns by pointer.
bool ByPointer(const ColumnDef& c) {
  // A VarBinary column goes by pointer only if its array length is above 0; its type is not tested
  // here.
  return c.Type() == QuillType::Char || c.ArrayLength() > 0;
}

// A column without a foreign key also gets DT_RESTRICT, so only the table index of -1 beside it
// tells the two cases apart.
std::string OnDelete(const ColumnDef& c) {
  if (!c.ForeignKey()) return "DT_RESTRICT";
  switch (c.ForeignKey()->OnDelete()) {
    case OnDeleteAction::Cascade:
      return "DT_CASCADE";
    case OnDeleteAction::SetNull:
      return "DT_SET_NULL";
    default:
      return "DT_RESTRICT";
  }
}

// Seventeen significant digits let an IEEE double be read back as the same value: 0.1 is written
// as 0.10000000000000001, and 5 as plain 5.
std::string Double(double value) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%.17g", value);
  return buffer;
}

// Writes the functions first and gathers the index and foreign-key entries in vectors on the way,
// since an array can't be opened in the middle of the functions it names.
void EmitTable(CodeWriter& w, const TableDef& table, const std::vector<TableDef>& tables,
               size_t slot) {
  const std::string t = CNameHelper::CName(table.Name());
  const std::string row = "quil_" + t + "_row_t";
  // The primary key is dereferenced without a test, so every table passed in must have one.
  const std::string pk_type(QuillTypeExtensions::ToCTypeName(table.PrimaryKey()->Type()));
  const std::string p = "dt_" + t;
  for (const auto& c : table.Columns()) {
    // The same condition decides nullable below, so the column array names a null wrapper exactly
    // when this loop wrote it.
    if (c.NotNull() || c.IsPrimaryKey()) continue;
    const std::string col = CNameHelper::CName(c.Name());
    w.Line("static bool " + p + "_null_" + col + "(const void *r) { return quil_" + t +
           "_is_null_" + col + "((const " + row + " *)r) != 0U; }");
    w.Line("static void " + p + "_set_null_" + col + "(void *r) { quil_" + t + "_set_null_" + col +
           "((" + row + " *)r); }");
    w.Line("static void " + p + "_clear_null_" + col + "(void *r) { quil_" + t + "_clear_null_" +
           col + "((" + row + " *)r); }");
  }
  w.Line("static const dt_column_t " + p + "_cols[] = {");
  for (const auto& c : table.Columns()) {
    const std::string col = CNameHelper::CName(c.Name());
    const bool nullable = !c.NotNull() && !c.IsPrimaryKey();
    const bool varbin = c.Type() == QuillType::VarBinary;
    // This null-pointer expression is used only inside sizeof, which does not evaluate its
    // operand, so the emitted C never reads through it.
    const std::string member = "((" + row + " *)0)->" + col;
    // The element size is given only for true arrays; char and VarBinary columns carry 0 here even
    // when they have a length.
    const std::string elem =
        c.ArrayLength() > 0 && c.Type() != QuillType::Char && !varbin ? "sizeof(" + member + "[0])"
                                                                     : "0";
    // Both bounds are needed; a column with only one of them is described as having no range.
    const bool ranged = c.RangeMin() && c.RangeMax();
    const int fk = c.ForeignKey() ? TableIndex(tables, c.ForeignKey()->ReferencedTable()) : -1;
    // For a nullable signed scalar qty without range or foreign key in table item, whose C names
    // equal the names, this gives {"qty", DT_INT, the offset, the size, 0, 0, true,
    // dt_item_null_qty, dt_item_set_null_qty, dt_item_clear_null_qty, false, 0.0, 0.0, -1,
    // DT_RESTRICT, false}.
    w.Line("    {\"" + c.Name() + "\", " + Kind(c) + ", offsetof(" + row + ", " + col + "), sizeof(" +
           member + "), " + elem + ", " +
           (varbin ? "offsetof(" + row + ", " + col + "_len)" : std::string("0")) + ", " +
           (nullable ? "true" : "false") + ", " +
           (nullable ? p + "_null_" + col : std::string("NULL")) + ", " +
           (nullable ? p + "_set_null_" + col : std::string("NULL")) + ", " +
           (nullable ? p + "_clear_null_" + col : std::string("NULL")) + ", " +
           (ranged ? "true" : "false") + ", " + (ranged ? Double(*c.RangeMin()) : "0.0") + ", " +
           (ranged ? Double(*c.RangeMax()) : "0.0") + ", " + std::to_string(fk) + ", " +
           OnDelete(c) + ", " + (c.IsPrimaryKey() ? "true" : "false") + "},");
  }
  w.Line("};");
  // The row functions in a transaction and their _auto wrappers, which take
  // the database handle instead.
  for (const std::string suffix : {"", "_auto"}) {
    // Both handle types use the parameter name h, so one function body serves the two variants.
    const std::string handle = suffix.empty() ? "quil_txn_t *h" : "quil_db_t *h";
    for (const char* op : {"insert", "update", "upsert"}) {
      w.Line("static quil_status_t " + p + "_" + op + suffix + "(" + handle +
             ", const void *r) { return quil_" + t + "_" + op + suffix + "(h, (const " + row +
             " *)r); }");
    }
    // The wrapper is called erase but calls the generated _delete. Keys arrive as int64_t and are
    // cast to the C type of the primary key.
    w.Line("static quil_status_t " + p + "_erase" + suffix + "(" + handle +
           ", int64_t k) { return quil_" + t + "_delete" + suffix + "(h, (" + pk_type + ")k); }");
    w.Line("static quil_status_t " + p + "_get" + suffix + "(" + handle +
           ", int64_t k, void *r) { return quil_" + t + "_get" + suffix + "(h, (" + pk_type +
           ")k, (" + row + " *)r); }");
  }
  // Scans get no _auto variant: they are written once, outside the loop, and take a transaction.
  w.Line("static quil_status_t " + p + "_scan_open(quil_txn_t *txn, void *it) { return quil_" + t +
         "_scan_open(txn, (quil_" + t + "_iter_t *)it); }");
  w.Line("static quil_status_t " + p +
         "_scan_next(quil_txn_t *txn, void *it, void *r) { return quil_" + t +
         "_scan_next(txn, (quil_" + t + "_iter_t *)it, (" + row + " *)r); }");

  std::vector<std::string> index_entries;
  for (const auto& index : table.Indexes()) {
    const IndexNames names = IndexNames::For(table, index);
    // The index name is lowered for the C identifier, while the entry below keeps it as the schema
    // spells it.
    const std::string ip = p + "_" + NameCompare::ToLower(index.Name());
    const std::string iter = names.prefix + "_iter_t";
    w.Line("static quil_status_t " + ip + "_open(quil_txn_t *txn, void *it) { return " +
           names.prefix + "_scan_open(txn, (" + iter + " *)it); }");
    std::string out_args;
    std::string in_args;
    std::vector<std::string> null_sets;
    for (size_t k = 0; k < index.Columns().size(); ++k) {
      const ColumnDef& c = ColumnNamed(table, index.Columns()[k]);
      const std::string col = CNameHelper::CName(c.Name());
      // Columns passed by pointer are arrays in the row and decay by themselves, so only the
      // others need the address operator.
      out_args += ByPointer(c) ? ", r->" + col : ", &r->" + col;
      in_args += ", r->" + col;
      // For an index on a (not null) and b (nullable), both scalars, out_args becomes ", &r->a,
      // &r->b, &n1" and in_args ", r->a, r->b, quil_t_is_null_b(r) != 0U" for a table t. The flag
      // takes the column's position in the index, so numbers can be skipped.
      if (!c.NotNull()) {
        out_args += ", &n" + std::to_string(k);
        in_args += ", quil_" + t + "_is_null_" + col + "(r) != 0U";
        null_sets.push_back("if (n" + std::to_string(k) + ") { quil_" + t + "_set_null_" + col +
                            "(r); }");
      }
    }
    w.Line("static quil_status_t " + ip +
           "_next(quil_txn_t *txn, void *it, void *row, int64_t *pk)");
    w.OpenBlock("");
    w.Line(row + " *r = (" + row + " *)row;");
    w.Line(pk_type + " k = 0;");
    // Declares exactly the flags that out_args mentions. They start as false, so a call that
    // leaves them alone marks no column null.
    for (size_t k = 0; k < index.Columns().size(); ++k) {
      if (!ColumnNamed(table, index.Columns()[k]).NotNull()) {
        w.Line("bool n" + std::to_string(k) + " = false;");
      }
    }
    w.Line("quil_status_t st = " + names.prefix + "_scan_next(txn, (" + iter + " *)it" + out_args +
           ", &k);");
    for (const auto& set : null_sets) w.Line(set);
    // The key is stored whatever the status is; it is 0 if the call did not write k.
    w.Line("*pk = (int64_t)k;");
    w.Line("return st;");
    w.CloseBlock("");
    w.Line("static quil_status_t " + ip +
           "_lookup(quil_txn_t *txn, const void *row, int64_t *pk)");
    w.OpenBlock("");
    w.Line("const " + row + " *r = (const " + row + " *)row;");
    w.Line(pk_type + " k = 0;");
    // The lookup takes its search values from the row, with a null flag after each nullable
    // column, and hands back only the key.
    w.Line("quil_status_t st = " + names.prefix + "_lookup(txn" + in_args + ", &k);");
    w.Line("*pk = (int64_t)k;");
    w.Line("return st;");
    w.CloseBlock("");
    std::string cols;
    // The emitted list has three places, and unused ones hold 0. An index on columns 2 and 0 gives
    // {2, 0, 0}, so the column count before it has to be read to know which zeros count.
    for (size_t k = 0; k < 3; ++k) {
      cols += (k == 0 ? "" : ", ") +
              std::to_string(k < index.Columns().size() ? ColumnIndex(table, index.Columns()[k]) : 0);
    }
    index_entries.push_back("{\"" + index.Name() + "\", " + names.slot + ", " + (index.IsUnique() ? "true" : "false") +
                            ", " + std::to_string(index.Columns().size()) + "U, {" + cols + "}, " +
                            ip + "_open, " + ip + "_next, " + ip + "_lookup},");
  }
  // The array is left out when it would be empty, and Text writes NULL in its place under the same
  // condition.
  if (!index_entries.empty()) {
    w.Line("static const dt_index_t " + p + "_indexes[] = {");
    for (const auto& entry : index_entries) w.Line("    " + entry);
    w.Line("};");
  }

  std::vector<std::string> fk_entries;
  for (size_t i = 0; i < table.Columns().size(); ++i) {
    const ColumnDef& c = table.Columns()[i];
    if (!c.ForeignKey()) continue;
    const std::string fp = p + "_fk_" + CNameHelper::CName(c.Name());
    w.Line("static uint32_t " + fp + "(const void *row, uint8_t *key)");
    w.OpenBlock("");
    w.Line("const " + row + " *r = (const " + row + " *)row;");
    // This call also writes lines to w, so it has to come after r is declared and before the
    // memcpy that uses the pointer and length expressions it returns.
    const KeyBytes key = TableEmitter::EmitReverseKeyBytes(w, table, c, "*r", "_fkr_key");
    // The length is not checked against the buffer, so whoever calls the emitted function must
    // provide room for the whole key.
    w.Line("memcpy(key, " + key.pointer + ", " + key.length + ");");
    w.Line("return " + key.length + ";");
    w.CloseBlock("");
    // The entry starts with the column's position in the table, and the constant's name is built
    // from the upper-case table and column names.
    fk_entries.push_back("{" + std::to_string(i) + "U, QUIL_FK_" +
                         NameCompare::ToUpper(table.Name()) + "_" +
                         NameCompare::ToUpper(c.Name()) + ", " + fp + "},");
  }
  if (!fk_entries.empty()) {
    w.Line("static const dt_fk_t " + p + "_fks[] = {");
    for (const auto& entry : fk_entries) w.Line("    " + entry);
    w.Line("};");
  }
  (void)slot;
}

}  // namespace

// Needs nothing but the model and returns the whole text. The tables come first because dt_tables
// refers to the functions and arrays written for them.
std::string DifferentialAdapter::Text(const SchemaModel& model) {
  const auto& tables = model.Tables();
  CodeWriter w;
  w.Line("/* The schema's tables for the differential check program; written by the");
  w.Line("   test from the schema model. */");
  // stddef.h provides offsetof and NULL, and string.h the memcpy in the foreign-key functions.
  w.Line("#include <stddef.h>");
  w.Line("#include <string.h>");
  w.Blank();
  // Every call gets the full list, so a foreign key can refer to a table that is written later: it
  // is stored as a position, not as a C name.
  for (size_t i = 0; i < tables.size(); ++i) {
    EmitTable(w, tables[i], tables, i);
    w.Blank();
  }
  // One variable of this union has room and alignment for a row of any table.
  w.Line("typedef union");
  w.OpenBlock("");
  for (const auto& table : tables) {
    const std::string t = CNameHelper::CName(table.Name());
    w.Line("quil_" + t + "_row_t " + t + ";");
  }
  w.CloseBlock(" dt_any_row_t;");
  // The same for iterators: one member per table scan and one per index scan.
  w.Line("typedef union");
  w.OpenBlock("");
  for (const auto& table : tables) {
    const std::string t = CNameHelper::CName(table.Name());
    w.Line("quil_" + t + "_iter_t " + t + ";");
    for (const auto& index : table.Indexes()) {
      const IndexNames names = IndexNames::For(table, index);
      // Drops the first five characters of the prefix, the length of "quil_", to form the member
      // name. A prefix shorter than that would make substr throw.
      w.Line(names.prefix + "_iter_t " + names.prefix.substr(5) + ";");
    }
  }
  w.CloseBlock(" dt_any_iter_t;");
  w.Blank();
  w.Line("#define DT_TABLE_COUNT " + std::to_string(tables.size()) + "U");
  w.Line("static const dt_table_t dt_tables[DT_TABLE_COUNT] = {");
  for (size_t i = 0; i < tables.size(); ++i) {
    const TableDef& table = tables[i];
    const std::string p = "dt_" + CNameHelper::CName(table.Name());
    // Counts by the same test that EmitTable uses to add an entry, so the count equals the length
    // of the _fks array.
    size_t fks = 0;
    for (const auto& c : table.Columns()) fks += c.ForeignKey() ? 1 : 0;
    // The values must keep this order, since nothing in the initializer names the fields: first
    // the transaction functions, then their _auto twins, then indexes and foreign keys, each as a
    // count and an array.
    w.Line("    {\"" + table.Name() + "\", " + std::to_string(i) + "U, sizeof(quil_" +
           CNameHelper::CName(table.Name()) + "_row_t), " +
           std::to_string(table.Columns().size()) + "U, " + p + "_cols, " +
           std::to_string(ColumnIndex(table, table.PrimaryKey()->Name())) + "U, " + p +
           "_insert, " + p + "_update, " + p + "_upsert, " + p + "_erase, " + p + "_get, " + p +
           "_scan_open, " + p + "_scan_next, " + p + "_insert_auto, " + p + "_update_auto, " + p +
           "_upsert_auto, " + p + "_erase_auto, " + p + "_get_auto, " +
           std::to_string(table.Indexes().size()) + "U, " +
           (table.Indexes().empty() ? std::string("NULL") : p + "_indexes") + ", " +
           std::to_string(fks) + "U, " + (fks == 0 ? std::string("NULL") : p + "_fks") + "},");
  }
  w.Line("};");
  return w.ToString();
}

}  // namespace quillmark::test
