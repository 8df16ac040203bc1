#ifndef QUILLMARK_TESTS_SUPPORT_SAMPLE_TABLES_H_
#define QUILLMARK_TESTS_SUPPORT_SAMPLE_TABLES_H_

#include <string>
#include <vector>

#include "core/model/table_def.h"

namespace quillmark::test {

inline ColumnDef NotNull(const char* name, QuillType type, int32_t length = 0) {
  return ColumnDef(name, type, length, false, true);
}
inline ColumnDef Nullable(const char* name, QuillType type, int32_t length = 0) {
  return ColumnDef(name, type, length, false, false);
}

// Two tables that touch every row-layout rule: nine nullable columns (a
// two-byte null bitmap), a nullable varbinary, char and numeric arrays, an
// index and a foreign key on the second table.
inline std::vector<TableDef> SampleTables() {
  TableDef customers("Customers",
                     {ColumnDef("id", QuillType::UInt32, 0, true, true),
                      NotNull("name", QuillType::Char, 24), NotNull("flags", QuillType::UInt8)},
                     {}, 1000, 3);
  TableDef items("OrderItems",
                 {ColumnDef("id", QuillType::UInt64, 0, true, true),
                  ColumnDef("customerId", QuillType::UInt32, 0, false, true, std::nullopt,
                            std::nullopt, std::nullopt, ForeignKeyDef("Customers", "id")),
                  Nullable("qty", QuillType::Int16), Nullable("price", QuillType::Double),
                  Nullable("code", QuillType::Char, 1), Nullable("tags", QuillType::UInt16, 4),
                  Nullable("done", QuillType::Bool), Nullable("ratio", QuillType::Float),
                  Nullable("note", QuillType::VarBinary, 100), Nullable("delta", QuillType::Int64),
                  Nullable("lastByte", QuillType::Int8)},
                 {IndexDef("byCustomer", "OrderItems", false, {"customerId"})}, 0, 2);
  return {customers, items};
}

// SampleTables and a third table with a signed primary key and two NOT NULL
// varbinary columns, so without a null bitmap.
inline std::vector<TableDef> SampleTablesWithSensorLog() {
  auto tables = SampleTables();
  tables.push_back(TableDef("SensorLog",
                            {ColumnDef("seq", QuillType::Int16, 0, true, true),
                             NotNull("blob", QuillType::VarBinary, 16),
                             NotNull("tail", QuillType::VarBinary, 3)},
                            {}));
  return tables;
}

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_SAMPLE_TABLES_H_
