/*
 * Checks the warnings that CaveatAnalyzer derives from a schema and the device limits, with no
 * queries supplied. Small helpers build tables that differ only in the property under test, and
 * the default limits are roomy enough that the other warnings stay silent. This lets tests assert
 * exact caveat counts and treat an empty list as proof that a threshold was not reached.
 */
#include <gtest/gtest.h>

#include "core/query/caveat_analyzer.h"

namespace quillmark::caveat_analyzer_schema_test {
namespace {

ColumnDef Pk() { return ColumnDef("id", QuillType::UInt32, 0, true, true); }

// A nullable UInt32 column that refers to the id column of the given table, matching the key that
// Pk creates.
ColumnDef Ref(const char* name, const char* table, OnDeleteAction action) {
  return ColumnDef(name, QuillType::UInt32, 0, false, false, std::nullopt, std::nullopt,
                   std::nullopt, ForeignKeyDef(table, "id", action));
}

// The key always comes first, so an otherwise empty table has a row of 4 bytes.
TableDef Table(const char* name, std::vector<ColumnDef> extra = {}, int32_t expect = 0,
               std::vector<IndexDef> indexes = {}) {
  std::vector<ColumnDef> columns = {Pk()};
  for (auto& c : extra) columns.push_back(std::move(c));
  return TableDef(name, std::move(columns), std::move(indexes), expect);
}

// The defaults give 2^20 blocks of 4096 bytes, 4 GiB of storage, and a cache of 1 MiB. Tests lower
// one limit at a time to provoke its caveat.
std::vector<std::string> Analyze(std::vector<TableDef> tables, int32_t block = 4096,
                                 int32_t cache = 1048576, int64_t blocks = 1 << 20) {
  return CaveatAnalyzer::Analyze(SchemaModel(std::move(tables), {}, 1), {}, block, cache, blocks,
                                 65536);
}

bool Has(const std::vector<std::string>& caveats, const std::string& text) {
  for (const auto& c : caveats) {
    if (c.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(CaveatAnalyzerSchemaTest, CascadeWithoutIndexUnlessAnIndexListsTheColumn) {
  const auto cascade = [] { return Ref("parent_id", "parent", OnDeleteAction::Cascade); };
  auto uncovered = Analyze({Table("parent"), Table("child", {cascade()}, 1000)});
  ASSERT_EQ(uncovered.size(), 1u);
  EXPECT_EQ(uncovered[0],
            "Table 'child' has a CASCADE foreign key on column 'parent_id' with no covering index. "
            "Deletes on 'parent' will require a full scan of 'child' (1000 expected rows).");
  // The warning starts at 1000 expected rows; 999 is just below it.
  EXPECT_TRUE(Analyze({Table("parent"), Table("child", {cascade()}, 999)}).empty());
  // The column is second in the index and spelled in another case, yet the index still silences
  // the warning.
  const IndexDef second("ix", "child", false, {"id", "PARENT_ID"});
  EXPECT_TRUE(Analyze({Table("parent"), Table("child", {cascade()}, 1000, {second})}).empty());
}

TEST(CaveatAnalyzerSchemaTest, CascadeChainsFromEveryParent) {
  // A chain needs at least two cascading steps, so d -> c alone is not listed. The path from d
  // appears at both lengths, once ending at b and once at a. The tables state no row counts, which
  // keeps the missing-index warning out of the total of 3.
  const auto caveats =
      Analyze({Table("a", {Ref("b_id", "b", OnDeleteAction::Cascade)}),
               Table("b", {Ref("c_id", "c", OnDeleteAction::Cascade)}),
               Table("c", {Ref("d_id", "d", OnDeleteAction::Cascade)}), Table("d")});
  ASSERT_EQ(caveats.size(), 3u);
  EXPECT_EQ(caveats[0],
            "Multi-level CASCADE chain detected: c -> b -> a. Deleting from the root table will "
            "cascade across multiple levels.");
  EXPECT_TRUE(Has({caveats[1]}, "detected: d -> c -> b."));
  EXPECT_TRUE(Has({caveats[2]}, "detected: d -> c -> b -> a."));
  EXPECT_TRUE(Analyze({Table("a", {Ref("b_id", "b", OnDeleteAction::Cascade)}), Table("b")}).empty());
}

TEST(CaveatAnalyzerSchemaTest, CascadeCyclesAndSelfReferencesEnd) {
  // A table that refers to itself gets its own message and is counted neither as a cycle nor as a
  // chain.
  const auto self = Analyze({Table("node", {Ref("parent", "node", OnDeleteAction::Cascade)})});
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0],
            "Column 'parent' in table 'node' is a self-referential foreign key (references "
            "'node.id'). Ensure root rows use NULL or a sentinel value that satisfies the "
            "constraint.");

  const auto cycle = Analyze({Table("A", {Ref("b_id", "B", OnDeleteAction::Cascade)}),
                              Table("B", {Ref("a_id", "A", OnDeleteAction::Cascade)})});
  EXPECT_TRUE(Has(cycle, "Circular foreign-key dependency detected: A -> B -> A. Deleting rows"));
  int cycles = 0;
  // Adds 1 for each caveat that begins with the word. Both A and B lie on the cycle, so reporting
  // it from each start would give 2.
  for (const auto& c : cycle) cycles += c.rfind("Circular", 0) == 0;
  EXPECT_EQ(cycles, 1);

  // A ladder where each table cascades from the two before it would list
  // exponentially many chains; the list is bounded.
  std::vector<TableDef> ladder = {Table("t0"), Table("t1", {Ref("p", "t0", OnDeleteAction::Cascade)})};
  // Table i refers to tables i - 1 and i - 2, so the number of paths grows like the Fibonacci
  // numbers.
  for (int i = 2; i < 28; ++i) {
    const std::string a = "t" + std::to_string(i - 1);
    const std::string b = "t" + std::to_string(i - 2);
    ladder.push_back(Table(("t" + std::to_string(i)).c_str(),
                           {Ref("p", a.c_str(), OnDeleteAction::Cascade),
                            Ref("q", b.c_str(), OnDeleteAction::Cascade)}));
  }
  EXPECT_LE(Analyze(ladder).size(), 64u);
}

TEST(CaveatAnalyzerSchemaTest, LargeRowsCacheAndStorage) {
  // Both columns are NOT NULL, so the row is 4 + 4010 = 4014 bytes with no null bitmap. That is
  // too large for a 4096-byte block here, while 4 + 4004 = 4008 is still accepted.
  const TableDef wide("blob", {Pk(), ColumnDef("data", QuillType::UInt8, 4010, false, true)}, {});
  EXPECT_TRUE(Has(Analyze({wide}), "Table 'blob' has large rows (4014 bytes each)."));
  const TableDef fits("blob", {Pk(), ColumnDef("data", QuillType::UInt8, 4004, false, true)}, {});
  EXPECT_TRUE(Analyze({fits}).empty());

  std::vector<TableDef> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(Table(("t" + std::to_string(i)).c_str()));
  // The 65536-byte cache is the 64 KB in the message. The suggested 160 KB is 8 KB, or two
  // 4096-byte blocks, for each of the 20 tables.
  const auto cache = Analyze(twenty, 4096, 65536);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0],
            "Cache (64 KB) may be too small for the schema (20 tables and 0 indexes). Consider at "
            "least 160 KB to avoid write failures.");
  // A cache size of 0 produces no cache warning at all.
  EXPECT_TRUE(Analyze(twenty, 4096, 0).empty());

  // A million 4-byte keys are 4,000,000 bytes before any overhead, against 1000 x 4096 = 4,096,000
  // bytes of storage.
  const auto storage = Analyze({Table("big", {}, 1000000)}, 4096, 1048576, 1000);
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].rfind("Estimated data size (~", 0), 0u);
  EXPECT_TRUE(Has(storage, "may exceed device capacity (~3 MB usable)."));
  // INT64_MAX blocks of 4096 bytes exceed int64_t, and the result must still count as ample room,
  // not wrap to a small capacity.
  EXPECT_TRUE(Analyze({Table("big", {}, 1000000)}, 4096, 1048576, INT64_MAX).empty());
}

TEST(CaveatAnalyzerSchemaTest, FormatBytes) {
  EXPECT_EQ(CaveatAnalyzer::FormatBytes(1023), "1023 bytes");
  // Units are powers of 1024 and fractions are cut off, not rounded: 2047 bytes is one short of 2
  // KB and prints as 1 KB.
  EXPECT_EQ(CaveatAnalyzer::FormatBytes(2047), "1 KB");
  EXPECT_EQ(CaveatAnalyzer::FormatBytes(1048576), "1 MB");
  EXPECT_EQ(CaveatAnalyzer::FormatBytes(2147483648LL), "2 GB");
}

}  // namespace
}  // namespace quillmark::caveat_analyzer_schema_test
