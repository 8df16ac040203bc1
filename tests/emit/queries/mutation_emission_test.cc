// Mutation queries refused at generation, and the access that drives an
// UPDATE. What the generated functions do is checked on the simulator
// (tests/generated/mutation_queries_test.cc).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::mutation_emission_test {
namespace {

using test::PlanQuery;

// The message that refuses the query, or "" when both texts are written.
// `table` goes on the schema's first line, so the query keeps its line.
std::string Refusal(const std::string& sql, const std::string& table = "") {
  try {
    const QueryPlan plan =
        QueryPlanner::Plan(SchemaModel::Build(table + test::SchemaWithQuery(sql))).at(0);
    (void)QueryEmitter::EmitHeader(plan);
    (void)QueryEmitter::EmitSource(plan);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(MutationEmissionTest, ValuesThatCannotBeStoredAreRefused) {
  struct Case {
    const char* sql;
    std::string message;  // after "Query 'q': (line 20) "
    const char* table = "";
  };
  const char* probe = "CREATE TABLE Probe (id uint32 PRIMARY KEY, samples int16[4]); ";
  const std::vector<Case> cases = {
      {"UPDATE Customer SET id = @n uint32 WHERE score = 1",
       "UPDATE cannot assign the primary key 'id' of table 'Customer'; delete the row and insert "
       "it under the new key"},
      {"INSERT INTO Customer (id, name, joined, region) VALUES (@id uint32, name, 1, 2)",
       "INSERT value 'name' reads a column, but there is no row to read; use a parameter or a "
       "literal"},
      {"UPSERT Customer (id, name, joined, region) VALUES (@id uint32, \"a\", region + 1, 2)",
       "UPSERT value '(region + 1)' reads a column, but there is no row to read; use a parameter "
       "or a literal"},
      {"UPDATE Customer SET region = 70000 WHERE id = 1",
       "The value 70000 does not fit column 'region' of type uint16"},
      {"UPDATE Customer SET region = -1 WHERE id = 1",
       "The value -1 does not fit column 'region' of type uint16"},
      {"UPDATE Customer SET score = 2.5 WHERE id = 1",
       "The value 2.5 does not fit column 'score' of type int32"},
      {"UPDATE Customer SET name = \"abcdefghijklm\" WHERE id = 1",
       "The text \"abcdefghijklm\" is longer than the 12 characters of column 'name'"},
      {"UPDATE Customer SET name = 5 WHERE id = 1", "The value '5' for char column 'name' is not text"},
      {"UPDATE Customer SET score = city WHERE id = 1",
       "The value 'city' for column 'score' is text or varbinary, not a number"},
      {"UPDATE OrderLine SET note = \"ab\" WHERE id = 1",
       "The value '\"ab\"' for varbinary column 'note' must be a varbinary parameter or a "
       "varbinary column"},
      {"UPDATE OrderLine SET note = @c char[4] WHERE id = 1",
       "The value '@c Char' for varbinary column 'note' must be a varbinary parameter or a varbinary "
       "column"},
      {"INSERT INTO Probe (id, samples) VALUES (@id uint32, @s int16)",
       "Array column 'samples' can only be set to NULL, not '@s Int16'", probe},
      {"UPDATE Probe SET samples = 3 WHERE id = 1",
       "Array column 'samples' can only be set to NULL, not '3'", probe},
  };
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.sql, c.table), at + c.message) << c.sql;
  EXPECT_EQ(Refusal("UPDATE Probe SET samples = NULL WHERE id = 1", probe), "");
  // What does fit is written.
  for (const char* sql : {"UPDATE Customer SET region = 65535, score = -2147483648 WHERE id = 1",
                          "UPDATE Customer SET score = 3.0, city = NULL WHERE id = 1",
                          "UPDATE OrderLine SET note = @v varbinary(40), qty = NULL WHERE id = 1",
                          "UPDATE Customer SET name = \"abcdefghijkl\" WHERE id = 1"}) {
    EXPECT_EQ(Refusal(sql), "") << sql;
  }
}

// Scanning an index whose key the UPDATE changes could meet a row again;
// such an UPDATE scans the table instead. Others keep the planned access.
TEST(MutationEmissionTest, UpdateOfAScannedIndexKeyScansTheTable) {
  struct Case {
    const char* sql;
    TableAccessKind planned;
    TableAccessKind driving;
  };
  const std::vector<Case> cases = {
      {"UPDATE Customer SET joined = joined + 10 WHERE joined > 5", TableAccessKind::Index,
       TableAccessKind::FullScan},
      {"UPDATE Customer SET city = \"x\" WHERE city = @c char[8]", TableAccessKind::Index,
       TableAccessKind::FullScan},
      {"UPDATE Customer SET score = 1 WHERE joined > 5", TableAccessKind::Index,
       TableAccessKind::Index},
      {"DELETE FROM Customer WHERE joined > 5", TableAccessKind::Index, TableAccessKind::Index},
      {"UPDATE Customer SET joined = 1 WHERE id = @id uint32", TableAccessKind::PrimaryKeyLookup,
       TableAccessKind::PrimaryKeyLookup},
  };
  for (const Case& c : cases) {
    const QueryPlan plan = PlanQuery(c.sql);
    EXPECT_EQ(plan.Accesses.at(0).Kind, c.planned) << c.sql;
    EXPECT_EQ(QueryEmitter::MutationDrivingAccess(plan).Kind, c.driving) << c.sql;
  }
}

// Refused like any schema error: one line naming the query and its line,
// and no file written, not even the lock file.
TEST(MutationEmissionTest, RefusedMutationWritesNoFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UPDATE Customer SET id = 7 WHERE id = 1",
       "UPDATE cannot assign the primary key 'id' of table 'Customer'; delete the row and insert "
       "it under the new key"},
      {"INSERT INTO Customer (id, name, joined, region) VALUES (@id uint32, \"n\", joined, 2)",
       "INSERT value 'joined' reads a column, but there is no row to read; use a parameter or a "
       "literal"},
  };
  for (const auto& [sql, message] : cases) {
    test::TempDir dir;
    const std::string schema = dir.Write("shop.quil", test::SchemaWithQuery(sql, "change"));
    test::FakeConsole console;
    const int code =
        CliRunner::Run({schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--quiet"},
                       ProductProfile{"Quillmark"}, console);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(console.err, "Error: Query 'change': (line " + std::to_string(test::kQueryLine) +
                               ") " + message + "\n");
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      if (entry.is_regular_file()) written.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(written, std::vector<std::string>{"shop.quil"}) << sql;
  }
}

// The stack bound that --memory prints and --max-stack is checked against
// carries the frame of an UPDATE that scans: its scan iterator (a batch of
// 256 keys) sits on the stack while it calls the table functions.
TEST(MutationEmissionTest, StackBoundCarriesTheScanningUpdate) {
  const auto bound = [](const std::string& schema) {
    test::TempDir dir;
    test::FakeConsole console;
    const std::string path = dir.Write("shop.quil", schema);
    EXPECT_EQ(CliRunner::Run({path, "--memory", "--block-count", "1024"}, ProductProfile{"Quillmark"},
                             console),
              0);
    const std::string label = "Worst-case call-chain stack (bound)";
    const size_t at = console.out.find(label);
    EXPECT_NE(at, std::string::npos) << console.out;
    return std::stoll(console.out.substr(at + label.size()));
  };
  const std::string plain = test::SchemaWithQuery("SELECT * FROM Customer");
  const std::string scanning = test::SchemaWithQuery("UPDATE Customer SET score = 1 WHERE joined > 5");
  const int64_t without = bound(plain);
  const int64_t with = bound(scanning);
  EXPECT_GE(with - without, 256 * 32);

  const auto generate = [](const std::string& schema, int64_t max_stack) {
    test::TempDir dir;
    test::FakeConsole console;
    const std::string path = dir.Write("shop.quil", schema);
    const int code = CliRunner::Run({path, "--block-count", "1024", "-o", dir.File("out"), "--yes",
                                     "--quiet", "--max-stack", std::to_string(max_stack)},
                                    ProductProfile{"Quillmark"}, console);
    return std::make_pair(code, console.err);
  };
  EXPECT_EQ(generate(scanning, with).first, 0);
  const auto [code, err] = generate(scanning, with - 1);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("Error: The generated engine's deepest public call chain needs at "
                              "least " + std::to_string((with + 1023) / 1024) + " KiB of stack"))
      << err;
  EXPECT_EQ(generate(plain, with - 1).first, 0);
}

}  // namespace
}  // namespace quillmark::mutation_emission_test
