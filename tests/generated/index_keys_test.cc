// Index and reverse keys: the key-building and decoding statements that the
// index and table emitters write, wrapped in small C functions and compiled
// against the generated internal header with gcc and clang, then checked by
// tests/generated/c/index_key_checks.c under the sanitizers: byte order
// equals value order for every column type, NULL sorts last, and decoding
// gives the value back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/emit/code_writer.h"
#include "core/model/quill_type_extensions.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"
#include "support/c_compiler.h"
#include "support/generated_files.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark::index_keys_test {
namespace {

using test::CCompiler;
using test::NotNull;
using test::Nullable;
using test::TempDir;

// Every key column type, nullable, then two NOT NULL columns (one takes the
// direct shortcut) and a foreign key.
std::vector<TableDef> KeyTables() {
  const TableDef parent("Parent", {ColumnDef("id", QuillType::UInt32, 0, true, true)}, {});
  const TableDef keys(
      "KeyTypes",
      {ColumnDef("id", QuillType::UInt64, 0, true, true), Nullable("u8", QuillType::UInt8),
       Nullable("i8", QuillType::Int8), Nullable("u16", QuillType::UInt16),
       Nullable("i16", QuillType::Int16), Nullable("u32", QuillType::UInt32),
       Nullable("i32", QuillType::Int32), Nullable("u64", QuillType::UInt64),
       Nullable("i64", QuillType::Int64), Nullable("f32", QuillType::Float),
       Nullable("f64", QuillType::Double), Nullable("flag", QuillType::Bool),
       Nullable("name", QuillType::Char, 4), Nullable("vec", QuillType::UInt16, 3),
       Nullable("pair", QuillType::Int32, 2), NotNull("nnU8", QuillType::UInt8),
       NotNull("nnI16", QuillType::Int16),
       ColumnDef("parentId", QuillType::UInt32, 0, false, false, std::nullopt, std::nullopt,
                 std::nullopt, ForeignKeyDef("Parent", "id"))},
      {IndexDef("ByI16Name", "KeyTypes", false, {"I16", "NAME"})});
  return {parent, keys};
}

// The braces of a function body, closed when the scope ends.
struct FunctionBody {
  explicit FunctionBody(CodeWriter& writer) : w(writer) { w.OpenBlock(""); }
  ~FunctionBody() { w.CloseBlock(""); }
  CodeWriter& w;
};
std::unique_ptr<FunctionBody> Body(CodeWriter& w) { return std::make_unique<FunctionBody>(w); }

// build_<c>(const void *value, bool is_null, uint8_t *out) and
// decode_<c>(const uint8_t *_raw_key, void *out, bool *out_is_null) for a
// one-column key of column c.
void WriteColumnFunctions(CodeWriter& w, const ColumnDef& column) {
  const std::string c = CNameHelper::CName(column.Name());
  const std::string type(QuillTypeExtensions::ToCTypeName(column.Type()));
  const bool scalar = column.ArrayLength() == 0 && column.Type() != QuillType::Char;
  w.Line("static void build_" + c + "(const void *value, bool is_null, uint8_t *out)");
  {
    auto body = Body(w);
    if (scalar) {
      w.Line(type + " " + c + ";");
      w.Line("memcpy(&" + c + ", value, sizeof(" + c + "));");
    } else {
      w.Line("const " + type + " *" + c + " = (const " + type + " *)value;");
    }
    w.Line(column.NotNull() ? "(void)is_null;" : "bool " + c + "_is_null = is_null;");
    const KeyBytes key = IndexEmitter::EmitKeyBuild(w, {&column});
    w.Line("memcpy(out, " + key.pointer + ", " + key.length + ");");
  }
  w.Line("static void decode_" + c + "(const uint8_t *_raw_key, void *out, bool *out_is_null)");
  {
    auto body = Body(w);
    w.Line(type + " *out_" + c + " = (" + type + " *)out;");
    if (column.NotNull()) {
      w.Line("*out_is_null = false;");
    } else {
      w.Line("bool *out_" + c + "_is_null = out_is_null;");
    }
    IndexEmitter::EmitKeyDecode(w, {&column}, "_raw_key", 0);
  }
}

std::string KeysUnderTest(const TableDef& table) {
  CodeWriter w;
  w.Line("#include \"quil_internal.h\"");
  for (const auto& column : table.Columns()) {
    if (!column.IsPrimaryKey() && !column.ForeignKey()) WriteColumnFunctions(w, column);
  }
  // The index key from a row and from lookup parameters.
  const IndexDef& index = table.Indexes()[0];
  w.Line("static uint32_t build_row_index(const quil_key_types_row_t *row, uint8_t *out)");
  {
    auto body = Body(w);
    const KeyBytes key = TableEmitter::EmitIndexKeyBytes(w, table, index, "*row", "_idx_key");
    w.Line("memcpy(out, " + key.pointer + ", " + key.length + ");");
    w.Line("return " + key.length + ";");
  }
  w.Line("static uint32_t build_param_index(int16_t i16, bool i16_is_null, const char *name, "
         "bool name_is_null, uint8_t *out)");
  {
    auto body = Body(w);
    const KeyBytes key = IndexEmitter::EmitKeyBuild(w, IndexEmitter::ResolveKeyColumns(table, index));
    w.Line("memcpy(out, " + key.pointer + ", " + key.length + ");");
    w.Line("return " + key.length + ";");
  }
  // The reverse key of the foreign key, its parent prefix and child key.
  const ColumnDef& fk = *table.FindColumn("parentId");
  w.Line("static uint32_t build_reverse(const quil_key_types_row_t *row, uint8_t *out)");
  {
    auto body = Body(w);
    const KeyBytes key = TableEmitter::EmitReverseKeyBytes(w, table, fk, "*row", "_fkr_key");
    w.Line("memcpy(out, " + key.pointer + ", " + key.length + ");");
    w.Line("return " + key.length + ";");
  }
  w.Line("static void build_prefix(uint32_t parent, uint8_t *out)");
  {
    auto body = Body(w);
    IndexEmitter::EmitKeyComponentBuild(w, fk, "parent", "out", 0);
  }
  w.Line("static void reverse_child(const uint8_t *key, uint64_t *child)");
  {
    auto body = Body(w);
    TableEmitter::EmitReverseKeyChildDecode(w, table, fk, "key", "child");
  }
  return w.ToString();
}

TEST(IndexKeysTest, ByteOrderIsValueOrderAndDecodingInvertsIt) {
  const auto tables = KeyTables();
  TempDir dir;
  test::GeneratedFiles::Write(dir, tables);
  dir.Write("keys_under_test.h", KeysUnderTest(tables[1]));
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  for (const auto& compiler : CCompiler::Available()) {
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(), {c_dir + "index_key_checks.c"},
        {"-I.", "-I" + c_dir, "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"},
        "index_keys_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace quillmark::index_keys_test
