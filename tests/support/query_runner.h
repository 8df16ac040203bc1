#ifndef QUILLMARK_TESTS_SUPPORT_QUERY_RUNNER_H_
#define QUILLMARK_TESTS_SUPPORT_QUERY_RUNNER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_expr.h"
#include "core/query/query_plan.h"
#include "emit/layout/generator_config.h"
#include "emit/layout/lock_strategy.h"
#include "support/sqlite_oracle.h"
#include "support/temp_dir.h"

namespace quillmark::test {

// Runs the named queries of a schema end to end and compares them with
// SQLite. The schema's ten generated files and a check program written for
// the schema are compiled once per compiler and settings; each Run then
// feeds the program seeded rows, which it inserts through the generated
// table API, and parameter values. Every SELECT runs through open and next
// inside one read transaction and its rows are compared with the same SQL
// over the same rows in SQLite; every mutation (INSERT, UPSERT, UPDATE,
// DELETE) runs inside a write transaction of its own, which its failure
// rolls back, beside the same statement in SQLite: the status classes
// (success, constraint, duplicate) must agree and then every table must
// hold SQLite's rows, NULL marks included. The SELECTs run before the
// mutations, after them, and after the database is closed and opened again,
// and the tables are compared once more then; power-cut rounds may follow
// (Options::power_cuts).
//
// Intended differences, applied here once for every query:
// - a streaming result row is the whole table row: only the selected
//   columns are compared;
// - ROW_NUMBER() and RANK() are written OVER (ORDER BY <the query's keys>);
// - NULL sorts after every value: NULLS LAST on ascending and NULLS FIRST on
//   descending keys;
// - keys are given explicitly (0 is never one of an unsigned table), since
//   the automatic key differs from SQLite's;
// - char texts are no longer than their column and hold no NUL; float
//   columns hold float values, and the widened value goes into SQL;
// - NULL counts as a value in a unique index (a second NULL is a duplicate);
// - LIMIT: a negative value or one beyond int32 bounds nothing.
// - a UNION's result row is the whole table row, whatever its select lists
//   name, and UNION removes duplicate table rows: every branch is
//   "SELECT *" in SQL; one UNION without ALL anywhere in the chain removes
//   duplicates for the whole query; a LIMIT after the last branch bounds the
//   whole union (without ORDER BY its rows are compared in order: UNION ALL
//   branch by branch, each in primary-key order, UNION in primary-key order;
//   with ORDER BY in (keys, primary key) order).
// - a join row's missing side (the unmatched side of an outer join) has the
//   primary key 0 and is printed as all NULL, as SQL has it; no row is
//   given the key 0, so the sign is unambiguous.
// - an aggregate select without GROUP BY: its reals (AVG, SUM over reals)
//   agree within 1e-9 relative, since the two sum in their own ways; a SUM
//   that SQLite reports as an integer overflow is QUIL_ERR_CONSTRAINT from
//   open, after which next hands out no row; and where the running total
//   of a SUM or AVG over integers leaves 64 bits in some order of the rows
//   (its positive or its negative part does), QUIL_ERR_CONSTRAINT agrees
//   with any answer, and unless the total itself is well beyond 2^63 (9.3e18) any
//   answer agrees with SQLite's overflow, since each side adds in its own
//   order.
// - mutations: a column stores what its type holds, so in SQLite an integer
//   column CHECKs its type's range and that it holds no real, a varbinary
//   column its length and a char column its length in bytes; a value for a
//   float column is rounded to float (to_float);
// - integer + - * / % whose result leaves 64 bits: SQLite goes on in REAL,
//   this database fails the statement with QUIL_ERR_CONSTRAINT (a mutation
//   before anything is stored, a SELECT handing out no further row); in a
//   mutation the column CHECKs above refuse SQLite's REAL, so the status
//   classes agree; SELECTs compared here are not given such values, and
//   arithmetic_checks.c tests the failure itself;
// - an UPSERT is INSERT ... ON CONFLICT (<key>) DO UPDATE SET with every
//   other column = excluded.<column>, so the whole row is replaced and the
//   columns it does not list take their DEFAULT or NULL; one that lists no
//   key is QUIL_ERR_CONSTRAINT;
// - an INSERT without the key, or with key 0 into an unsigned key, takes
//   the next automatic key: one above the largest the table ever stored,
//   which is SQLite's AUTOINCREMENT; of a signed key it stores key 0;
// - a row whose new values name no parent row and repeat a key is
//   QUIL_ERR_CONSTRAINT: foreign keys are checked before keys;
// - a mutation that fails part way leaves its earlier rows changed in its
//   transaction, so the tables are compared after the rollback; one that
//   changes many rows meets them in its own order, so when both sides fail,
//   the first fault each met may be of another class.
// - GROUP BY without aggregates returns, per group, the group's row with
//   the smallest primary key among the rows kept: the SQL side is
//   "... WHERE pk IN (SELECT MIN(pk) ... WHERE <w> GROUP BY <keys> HAVING
//   <h>) ORDER BY <order>, <keys>" (NULL keys one group), compared in exact
//   order; a bare column beside the keys is compared as part of that row.
// - a grouped aggregate's rows come in (ORDER BY, GROUP BY columns) order,
//   NULL after every value ascending and before it descending, a NULL key
//   or a NULL aggregate alike, and are compared in exact order; reals (AVG,
//   SUM over reals) agree within 1e-9 relative.
// - the multi-pass sort and window break ties by the primary key
//   ascending: the SQL side orders by the key last, ROW_NUMBER() is written
//   OVER (ORDER BY <keys>, <key>), and their rows compare in exact order.
// Rows are compared in order where ORDER BY fixes it (ties as sets), as a
// multiset otherwise, and by count and as a subset under a LIMIT that cuts
// the result; tables in key order.
class QueryRunner {
 public:
  struct Settings {
    LockStrategy lock = LockStrategy::Mtx;
    int32_t page_size = 0;
    std::string compiler = "gcc";
    // Rows of every application-sized query buffer (QUIL_QUERY_<NAME>_
    // SORT_BUFFER defined when compiling); 0 keeps the generated size.
    int32_t sort_buffer = 0;
    // --max-stack: a FULL join holds four table iterators.
    int32_t max_stack = 65536;
    // Runs that take long beside the compile (thousands over hundreds of
    // rows): built at -O1, with the sanitizers or without.
    bool long_runs = false;
    // False: the generated files only, for a test that builds its own
    // check programs over them (RunCheckProgram) and never calls Run.
    bool build_runner = true;
    std::string Name() const;
  };
  struct Options {
    int64_t rows_per_table = 300;
    // Runs of each query; a LIMIT parameter takes each of its test values
    // (0, 1, 3, 5, 40, -1 when signed, 2^32 + 1 when 64-bit) in turn.
    int32_t runs_per_query = 8;
    // Runs of each mutation, the mutations taking turns.
    int32_t runs_per_mutation = 6;
    // Close the database, open it again and run every query once more.
    bool reopen = true;
    // Share of NULLs in nullable columns.
    int null_percent = 15;
    // A handful of values per column, so that equal keys are the rule.
    bool tiny_domains = false;
    // Rows of named tables (lower case) in place of rows_per_table.
    std::map<std::string, int64_t> table_rows = {};
    // Power-cut rounds after the other runs: a mutation cut at a seeded one
    // of its programs and erases (torn in a seeded way), the reboot, the
    // tables and every SELECT compared with SQLite's state before the
    // mutation or after it, and the device put back as it was before.
    int32_t power_cuts = 0;
    // More values a LIMIT parameter takes in turn.
    std::vector<int64_t> more_limits;
  };
  struct Report {
    std::vector<std::string> failures;
    int64_t runs = 0;      // query runs compared
    int64_t rows = 0;      // result rows compared
    int64_t rows_in = 0;   // rows inserted
    int64_t mutations = 0;  // mutation runs compared
    int64_t changed = 0;    // of them, runs that succeeded on both sides
    int64_t cuts = 0;       // power cuts made
    int64_t cuts_after = 0;  // of them, cuts after which the mutation was there
    std::map<std::string, int64_t> runs_of;  // compared runs per query
    // Mutation runs per query that both sides refused as a constraint.
    std::map<std::string, int64_t> refused_of;
    // Per query and other table, the runs that changed that table too in
    // SQLite (ON DELETE actions), the generated code agreeing.
    std::map<std::string, std::map<std::string, int64_t>> acted_on;
    // Per query, the runs that took more rows of its own table than it
    // named in SQLite (ON DELETE of a table that references itself), the
    // generated code agreeing.
    std::map<std::string, int64_t> cascaded_of;
  };

  // Generates the files and compiles the program (unless
  // Settings::build_runner is false); queries names the queries to run
  // (empty: every query of the schema).
  QueryRunner(const std::string& schema, const Settings& settings,
              std::vector<std::string> queries = {});
  ~QueryRunner();
  QueryRunner(const QueryRunner&) = delete;
  QueryRunner& operator=(const QueryRunner&) = delete;

  bool Built() const { return built_; }
  const std::string& BuildOutput() const { return build_output_; }
  // The generated files' folder, for tests that read them.
  const std::string& Folder() const { return folder_; }
  // Builds a C check program of tests/generated/c (its file name) against
  // every generated file, as an application links them, with the flash
  // simulator and extra -D options, runs it and returns what it printed;
  // long_run for a program whose run takes long beside its compile (built
  // at -O1).
  std::string RunCheckProgram(const std::string& compiler, const std::string& check,
                              const std::vector<std::string>& defines = {},
                              bool long_run = false) const;

  Report Run(uint64_t seed, const Options& options) const;
  // The buffer rows the generator gives the query under these settings.
  int32_t SortBufferRows(const std::string& query) const;

  // SQL text of a parsed expression, fully parenthesised as the parsed
  // tree groups it, names quoted, strings single-quoted, TRUE and FALSE as
  // 1 and 0.
  static std::string Sql(const ExprPtr& expr);

 private:
  struct Query;
  std::string Program() const;
  GeneratorConfig Config() const;
  bool Build();

  Settings settings_;
  SchemaModel model_;
  std::vector<QueryPlan> plans_;
  std::vector<std::unique_ptr<Query>> queries_;
  TempDir dir_;
  std::string folder_;
  std::string build_output_;
  bool built_ = false;
};

// The seeds to run: QUIL_DIFF_SEED=<n> replays one seed instead.
std::vector<uint64_t> DiffSeeds(std::vector<uint64_t> seeds);
// Runs every seed (under the sanitizers the first only, unless
// QUIL_FULL_SWEEP=1) and reports each failure as a test failure, and too
// few runs or rows compared as one more.
void ExpectAgreement(const QueryRunner& runner, const std::vector<uint64_t>& seeds,
                     const QueryRunner::Options& options, int64_t min_rows);
bool HaveClang();

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_QUERY_RUNNER_H_
