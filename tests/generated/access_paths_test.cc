// Table accesses of queries run on the RAM flash simulator
// (tests/generated/c/access_checks.c): for a table of several hundred rows
// with nullable columns and unique, non-unique and composite indexes, every
// access kind, opened and stepped by the emitted texts inside test-only C
// functions in direct and in loop mode and filtered by the WHERE condition,
// returns exactly the rows that SQLite returns for the condition over the
// same rows, in SQLite's order for the access's order (ties compared as
// sets) where the access keeps one; lookups end at once when nothing
// matches; damaged index entries and read failures end the access with an
// error, never as a shortened success. The rows and their index entries are
// written with the tree insert, so that entries naming no row and damaged
// entries can be placed beside them; the accesses call the generated index
// functions.

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/emit/code_writer.h"
#include "core/model/quill_type_extensions.h"
#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "emit/queries/query_emitter.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/index_names.h"
#include "emit/tables/table_emitter.h"
#include "generated/query_plan_parts.h"
#include "generated/runtime_build.h"
#include "support/temp_dir.h"

namespace quillmark::access_paths_test {
namespace {

using test::QueryPlanParts;
using test::RuntimeBuild;
using test::TempDir;

// The indexes cover the shapes an access can meet: a unique key on one char column, a composite
// key whose second column is nullable, and a nullable float alone. Column flag has no index, so a
// condition on it has to be answered by filtering.
constexpr const char* kSchema =
    "CREATE TABLE items (\n"
    "    id int32 PRIMARY KEY,\n"
    "    grp uint16 NOT NULL,\n"
    "    score int32,\n"
    "    weight float,\n"
    "    code char[4] NOT NULL,\n"
    "    flag bool\n"
    ");\n"
    "CREATE UNIQUE INDEX ux_code ON items (code);\n"
    "CREATE INDEX ix_grp_score ON items (grp, score);\n"
    "CREATE INDEX ix_weight ON items (weight);\n";

// Planned keeps whatever the planner chose; the other values force one kind of access even where
// the planner would prefer another.
enum class Path { Planned, Full, Pk, Unique, Ordered, Prefix, Range };

// One query condition with the access that is to answer it. The direction applies to forced
// accesses only: a Planned case keeps the planner's own direction.
struct AccessCase {
  std::string condition;  // WHERE text; empty: none
  Path path;
  std::string index;      // index of Unique, Ordered, Prefix and Range
  bool descending;
  // The statements run after the iterator has been cleared, so a parameter that is not set here is
  // zero.
  std::string params;     // C statements that set the parameters in iter
};

// Conditions beside every access kind: values beyond the column's type,
// negative values against unsigned columns, fractions against integer
// columns, doubles against the float column, -0.0, NULL, char values of
// other widths, absent keys.
const std::vector<AccessCase>& Cases() {
  // Several values would hit existing keys if they were narrowed to the column's type first:
  // 4294967296 - 1993 becomes -1993 in 32 bits, and 65536 + 2 becomes 2 in 16 bits. Compared at
  // full width they equal no column value. The nearest float to 0.1 is slightly larger than the
  // double 0.1, so \"weight = 0.1\" matches no float, while \"weight > 0.1\" includes that nearest
  // one.
  static const std::vector<AccessCase> cases = {
      {"flag = 1", Path::Full, "", false, ""},
      {"score > @x int32", Path::Full, "", true, "iter->x = 10;"},
      {"id = @k int32", Path::Pk, "", false, "iter->k = -1993;"},
      {"id = @k int32", Path::Pk, "", false, "iter->k = 6;"},
      {"id = @k int64", Path::Pk, "", false, "iter->k = 4294967296 - 1993;"},
      {"id = 2.5", Path::Pk, "", false, ""},
      {"id = -1986.0", Path::Pk, "", false, ""},
      {"code = @c char[4]", Path::Unique, "ux_code", false, "fill_text(iter->c, \"bc\", 4U);"},
      {"code = @c char[4]", Path::Unique, "ux_code", false, "fill_text(iter->c, \"zzzz\", 4U);"},
      {"code = @c char[4]", Path::Unique, "ux_code", false, "fill_text(iter->c, \"zz\", 4U);"},
      {"code = \"b\"", Path::Unique, "ux_code", false, ""},
      {"code = @c char[2]", Path::Unique, "ux_code", false, "fill_text(iter->c, \"cd\", 2U);"},
      {"code = @c char[6]", Path::Unique, "ux_code", false, "fill_text(iter->c, \"bcdefg\", 6U);"},
      {"code = @c char[6]", Path::Unique, "ux_code", false, "fill_text(iter->c, \"ac\", 6U);"},
      {"", Path::Ordered, "ix_weight", false, ""},
      {"", Path::Ordered, "ix_weight", true, ""},
      {"grp = 3", Path::Ordered, "ix_grp_score", false, ""},
      {"", Path::Ordered, "ux_code", true, ""},
      {"grp = @g uint16", Path::Prefix, "ix_grp_score", false, "iter->g = 2;"},
      {"grp = @g int64", Path::Prefix, "ix_grp_score", false, "iter->g = -1;"},
      {"grp = @g int64", Path::Prefix, "ix_grp_score", false, "iter->g = 65536 + 2;"},
      {"grp = 2 AND score = @s int32", Path::Prefix, "ix_grp_score", false, "iter->s = 17;"},
      {"grp = 1 AND score = NULL", Path::Prefix, "ix_grp_score", false, ""},
      {"weight = 0.0", Path::Prefix, "ix_weight", false, ""},
      {"weight = 0.1", Path::Prefix, "ix_weight", false, ""},
      {"weight = 0.5", Path::Prefix, "ix_weight", false, ""},
      {"grp = 1 AND score > @lo int32 AND score <= @hi int32", Path::Range, "ix_grp_score", false,
       "iter->lo = -40; iter->hi = 40;"},
      {"grp = 1 AND score >= -50", Path::Range, "ix_grp_score", false, ""},
      {"grp = 1 AND score < 0", Path::Range, "ix_grp_score", false, ""},
      {"grp = 4 AND score < @x double", Path::Range, "ix_grp_score", false, "iter->x = 2.5;"},
      {"grp = 4 AND score > @x double", Path::Range, "ix_grp_score", false, "iter->x = -2.5;"},
      {"grp = 1 AND score < NULL", Path::Range, "ix_grp_score", false, ""},
      {"grp > @x int64", Path::Range, "ix_grp_score", false, "iter->x = -5;"},
      {"grp < @x int64", Path::Range, "ix_grp_score", false, "iter->x = -5;"},
      {"grp < 2.5", Path::Range, "ix_grp_score", false, ""},
      {"grp >= 70000", Path::Range, "ix_grp_score", false, ""},
      {"grp <= @x int64", Path::Range, "ix_grp_score", false, "iter->x = 70000;"},
      {"grp >= 2 AND grp < 4", Path::Range, "ix_grp_score", false, ""},
      {"weight > 0.1", Path::Range, "ix_weight", false, ""},
      {"weight <= 0.1", Path::Range, "ix_weight", false, ""},
      {"weight >= @d double", Path::Range, "ix_weight", false, "iter->d = -0.0;"},
      {"weight < @d double", Path::Range, "ix_weight", false, "iter->d = 0.0;"},
      {"weight < @d double", Path::Range, "ix_weight", false, "iter->d = 1e300;"},
      {"weight > @d double", Path::Range, "ix_weight", false, "iter->d = -1e300;"},
      {"weight > NULL", Path::Range, "ix_weight", false, ""},
      {"code = @c char[4]", Path::Planned, "", false, "fill_text(iter->c, \"de\", 4U);"},
      {"grp = 4", Path::Planned, "", false, ""},
      {"id = @k int32", Path::Planned, "", false, "iter->k = -1993 + 7 * 40;"},
  };
  // The list is built on the first call and shared afterwards. A case's position becomes part of
  // its C names, case_0, case_1 and so on, so inserting a case renames those after it.
  return cases;
}

// Callers keep this pair in a local variable for as long as they emit from the plan, since they
// work with references into it.
struct Planned {
  SchemaModel model;
  QueryPlan plan;
};

Planned PlanWhere(const std::string& condition) {
  // The condition is parsed by the real schema parser as part of a complete query, so it must be
  // written in the query language, with a type after each parameter. An empty condition drops the
  // WHERE keyword too.
  SchemaModel model = SchemaModel::Build(
      std::string(kSchema) + "QUERY q\n    SELECT * FROM items" +
      (condition.empty() ? "" : " WHERE " + condition) + ";\n");
  // The text holds a single query, so its plan is the first; at() throws if there is none.
  QueryPlan plan = QueryPlanner::Plan(model).at(0);
  return {std::move(model), std::move(plan)};
}

// The access of a case: the planner's, or one built from the conjuncts:
// equalities on the leading key columns, bounds on the next one.
TableAccess CaseAccess(const AccessCase& c, const QueryPlan& plan) {
  // Starts from a copy of the planner's access, which keeps the fields that the forced paths do
  // not replace, such as the table.
  TableAccess access = plan.Accesses[0];
  if (c.path == Path::Planned) return access;
  const auto conjuncts = QueryPlanParts::Conjuncts(plan.Select->Where);
  // Everything that expresses the planner's choice is cleared first. A bound or binding left over
  // would otherwise narrow the forced access and hide rows.
  access.Bindings.clear();
  access.LowerBound.reset();
  access.UpperBound.reset();
  access.Index.reset();
  access.Mode = IndexAccessMode::None;
  access.Descending = c.descending;
  // A full scan uses none of the conjuncts; the emitted WHERE function alone selects the rows.
  if (c.path == Path::Full) {
    access.Kind = TableAccessKind::FullScan;
    return access;
  }
  if (c.path == Path::Pk) {
    access.Kind = TableAccessKind::PrimaryKeyLookup;
    // The right side of the first conjunct becomes the key, so conditions of Pk cases have to
    // begin with an equality on id.
    access.Bindings.push_back({"id", conjuncts.at(0)->Right});
    return access;
  }
  const TableDef& table = *access.Table;
  access.Kind = TableAccessKind::Index;
  access.Index = QueryPlanParts::IndexNamed(table, c.index);
  access.Mode = c.path == Path::Unique    ? IndexAccessMode::UniqueLookup
                : c.path == Path::Ordered ? IndexAccessMode::OrderedScan
                : c.path == Path::Prefix  ? IndexAccessMode::PrefixScan
                                          : IndexAccessMode::RangeScan;
  // An ordered scan walks the whole index without bindings, even for \"grp = 3\", where the filter
  // has to drop the other groups.
  if (c.path == Path::Ordered) return access;
  // Key columns are visited in index order, because entries with equal leading columns lie
  // together and only the column after them can be narrowed by a range. For \"grp = 1 AND score >
  // @lo int32 AND score <= @hi int32\", grp gives a binding and score gives both bounds. For \"grp
  // >= 2 AND grp < 4\" both bounds fall on grp and score is not reached.
  for (const std::string& column : access.Index->Columns()) {
    bool bound = false;
    for (const auto* conjunct : conjuncts) {
      // The left side is read as a column reference without a check, so every condition used for
      // an index path has to put the column on the left.
      if (conjunct->Left->As<ColumnRefExpr>()->Column != column) continue;
      const std::string& op = conjunct->Op;
      if (op == "=") access.Bindings.push_back({column, conjunct->Right});
      if (op == ">" || op == ">=") {
        // The last field says whether the bound itself belongs to the range: true for >=, false
        // for >.
        access.LowerBound = AccessRangeBound{column, conjunct->Right, op == ">="};
      }
      if (op == "<" || op == "<=") {
        access.UpperBound = AccessRangeBound{column, conjunct->Right, op == "<="};
      }
      bound = true;
    }
    // Ends at the first key column without a condition, or after a column with a range, since
    // later key columns are no longer in one continuous order.
    if (!bound || access.LowerBound || access.UpperBound) break;
  }
  return access;
}

// Writes the opening brace of a C block when constructed and the closing brace when destroyed, so
// the C++ scope mirrors the C one. It has to be a named variable: a temporary would close its
// block at once.
struct Body {
  explicit Body(CodeWriter& writer) : w(writer) { w.OpenBlock(""); }
  ~Body() { w.CloseBlock(""); }
  CodeWriter& w;
};

// The entry of a row in each index, as the row insert writes it: the
// checks write entries that name no row and damaged entries with them.
void EmitIndexEntries(CodeWriter& w, const TableDef& table) {
  const ColumnDef& pk = *table.PrimaryKey();
  for (const IndexDef& index : table.Indexes()) {
    const auto columns = IndexEmitter::ResolveKeyColumns(table, index);
    const int64_t k = IndexEmitter::GetSerializedKeySize(columns);
    // A unique index stores the key columns alone, while a non-unique one appends the encoded
    // primary key so that rows with equal keys keep separate entries. Here ux_code takes 4 bytes,
    // ix_grp_score 2 + 5 + 4 = 11 and ix_weight 5 + 4 = 9, where each 5 is a flag and four value
    // bytes.
    const int64_t entry = index.IsUnique() ? k : k + pk.ByteSize();
    w.Line("static uint32_t entry_" + index.Name() + "(const quil_items_row_t *row, uint8_t *key, "
           "uint8_t *val)");
    Body body(w);
    // The returned pointer may name the column's own bytes or the buffer _k, so the copy goes
    // through the pointer and length it reports.
    const KeyBytes bytes = TableEmitter::EmitIndexKeyBytes(w, table, index, "*row", "_k");
    w.Line("memcpy(key, " + bytes.pointer + ", " + bytes.length + ");");
    if (index.IsUnique()) {
      // The value of a unique entry is the id in its plain in-memory form, unlike the encoded id
      // at the end of a non-unique key.
      w.Line("memcpy(val, &row->id, sizeof(row->id));");
    } else {
      w.Line("(void)val;");
      // The id is written at offset k, directly behind the key columns, which must have been
      // copied by then.
      IndexEmitter::EmitComponentEncode(w, pk, "&row->id", "key", k);
    }
    w.Line("return " + std::to_string(entry) + "U;");
  }
}

void EmitRowWrites(CodeWriter& w, const TableDef& table) {
  const ColumnDef& pk = *table.PrimaryKey();
  // The tree writes of a row: the table's and one entry per index.
  w.Line("static quil_status_t put_items_row(quil_txn_t *txn, const quil_items_row_t *row)");
  Body body(w);
  // The buffer has room for the longest entry of this schema, 11 bytes, and val holds the
  // four-byte id. A new index with a longer key needs a look at this size.
  w.Line("uint8_t key[32];");
  w.Line("uint8_t val[8];");
  w.Line("uint32_t kl;");
  w.Line("quil_status_t st;");
  // The table's tree is keyed by the encoded id, while the row written as the value keeps the
  // plain one.
  w.Line(std::string(QuillTypeExtensions::ToCTypeName(pk.Type())) + " enc = " +
         TableEmitter::PkKeyEncMacro(pk.Type()) + "(row->id);");
  // The schema has a single table, so its root is in slot 0. The same root is passed as the one to
  // start from and as the one to update.
  w.Line("st = quil_betree_insert_msg(txn, &db.superblock.table_roots[0], QUIL_MSG_INSERT, &enc, "
         "sizeof(enc), row, sizeof(*row), &db.superblock.table_roots[0], "
         "QUIL_TABLE_ITEMS_REPLICAS, QUIL_OWNER_TABLE_ITEMS);");
  // The first failure is returned at once, and no index entry is written for a row that the
  // table's tree did not take.
  w.Line("if (st != QUIL_OK) return st;");
  for (const IndexDef& index : table.Indexes()) {
    const IndexNames names = IndexNames::For(table, index);
    w.Line("kl = entry_" + index.Name() + "(row, key, val);");
    // For a non-unique index val is left unset by the entry function and passed with length 0, as
    // the whole entry lies in the key.
    w.Line("st = put_entry(txn, " + names.slot + ", key, kl, val, " +
           (index.IsUnique() ? "sizeof(row->id)" : std::string("0U")) + ");");
    w.Line("if (st != QUIL_OK) return st;");
  }
  w.Line("return QUIL_OK;");
}

std::string Quoted(const std::string& text) {
  std::string quoted;
  // Only double quotes are escaped, which is enough for the conditions used here; a backslash
  // would pass through unchanged. The text code = \"b\" therefore stays within one C string
  // literal.
  for (char c : text) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return quoted;
}

std::string ModeName(const TableAccess& a) {
  switch (a.Kind) {
    case TableAccessKind::FullScan: return "full";
    case TableAccessKind::PrimaryKeyLookup: return "pk";
    // An index access is named by its mode, so this case leaves the first switch and goes on to
    // the second.
    case TableAccessKind::Index: break;
  }
  switch (a.Mode) {
    case IndexAccessMode::UniqueLookup: return "unique";
    case IndexAccessMode::OrderedScan: return "ordered";
    case IndexAccessMode::PrefixScan: return "prefix";
    case IndexAccessMode::RangeScan: return "range";
    default: return "?";
  }
}

// The case's query for SQLite: the condition without parameter types and
// with single-quoted texts, ordered as the access orders its rows (all its
// index columns, NULL last ascending and first descending, or the primary
// key), with the parameters bound from the iterator's copies.
void EmitSqliteQuery(CodeWriter& w, const std::string& name, const AccessCase& c,
                     const QueryPlan& plan, const TableAccess& access) {
  // Drops the type that follows each parameter, since SQLite knows no such syntax: \"grp = @g
  // uint16\" becomes \"grp = @g\", and the size of char[4] goes with its type.
  std::string condition = std::regex_replace(
      c.condition, std::regex(R"((@\w+) (u?int\d+|double|float|bool|char\[\d+\]))"), "$1");
  // SQLite takes a double-quoted text for an identifier first, so the quotes become single ones.
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote.
  condition = std::regex_replace(condition, std::regex(R"re("([^"]*)")re"), "'$1'");
  std::string order;
  // SQLite treats NULL as the smallest value by default. The index keys carry a flag of 1 for NULL
  // and sort it last, so the placement has to be stated, and it turns round with the direction.
  const std::string direction = access.Descending ? " DESC NULLS FIRST" : " ASC NULLS LAST";
  if (access.Kind == TableAccessKind::FullScan) {
    order = " ORDER BY id" + std::string(access.Descending ? " DESC" : "");
  } else if (access.Kind == TableAccessKind::Index &&
             access.Mode != IndexAccessMode::UniqueLookup) {
    // All index columns are listed with the same direction, including those bound by equality.
    // Lookups by primary key or by unique key get no ORDER BY, as they return at most one row.
    for (const std::string& column : access.Index->Columns()) {
      order += (order.empty() ? " ORDER BY " : ", ") + column + direction;
    }
  }
  w.Line("static const char " + name + "_sql[] = \"SELECT id FROM items" +
         (condition.empty() ? "" : " WHERE " + Quoted(condition)) + order + "\";");
  w.Line("static void " + name + "_bind(sqlite3_stmt *st, const void *it)");
  Body body(w);
  w.Line("const " + name + "_iter_t *iter = (const " + name + "_iter_t *)it;");
  // Cases without parameters would otherwise leave both variables unused.
  w.Line("(void)iter; (void)st;");
  for (const auto& parameter : plan.Parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    // Parameters are bound by name, so their order in the condition and in the plan need not
    // agree.
    const std::string at = "sqlite3_bind_parameter_index(st, \"@" + parameter.Name() + "\")";
    switch (parameter.Type()) {
      case QuillType::Char:
        // The length is limited by the size of the iterator's buffer, so a text that fills it
        // needs no terminator. SQLITE_TRANSIENT makes SQLite take its own copy.
        w.Line("(void)sqlite3_bind_text(st, " + at + ", iter->" + p + ", (int)text_length(iter->" +
               p + ", sizeof(iter->" + p + ")), SQLITE_TRANSIENT);");
        break;
      case QuillType::Float:
      case QuillType::Double:
        // A float widens to double without loss, so SQLite sees exactly the value that the access
        // uses.
        w.Line("(void)sqlite3_bind_double(st, " + at + ", (double)iter->" + p + ");");
        break;
      default:
        w.Line("(void)sqlite3_bind_int64(st, " + at + ", (sqlite3_int64)iter->" + p + ");");
        break;
    }
  }
}

// One case: its iterator, parameters, WHERE condition, the open, the next
// in direct mode (with the filter) and a loop-mode run to the end.
void EmitCase(CodeWriter& w, size_t n, const AccessCase& c, QueryHelpers& helpers) {
  // The plan and its model stay in this local until the end of the function, because plan below is
  // a reference into it.
  const Planned planned = PlanWhere(c.condition);
  const QueryPlan& plan = planned.plan;
  const TableAccess access = CaseAccess(c, plan);
  const std::string name = "case_" + std::to_string(n);
  const auto iter_type = QueryEmitter::GetAccessIteratorType(access);
  w.Line("typedef struct");
  {
    Body body(w);
    // Standard C does not allow a struct without members, and a case may have neither parameters
    // nor a scan iterator.
    w.Line("int unused_;");
    for (const auto& parameter : plan.Parameters) QueryEmitter::EmitIterParam(w, parameter);
    if (iter_type) w.Line(*iter_type + " _scan;");
    // The member exists only when the access asks for it. The emitters below are given its name in
    // every case, so the text for other accesses must not use it.
    if (QueryEmitter::AccessNeedsLookupPending(access)) w.Line("bool _lookup_pending;");
  }
  w.Line(name + "_iter_t;");
  w.Line("static void " + name + "_init(" + name + "_iter_t *iter)");
  {
    Body body(w);
    // Clearing comes before the parameters are set, and it also gives char parameters a known
    // content behind short texts.
    w.Line("memset(iter, 0, sizeof(*iter));");
    if (!c.params.empty()) w.Line(c.params);
  }
  RowVarMap rows;
  // Columns without a table qualifier resolve to the row behind the pointer. The parentheses are
  // needed because member access binds more tightly than the dereference.
  rows.Set("", "(*row)");
  w.Line("static bool " + name + "_where(const " + name + "_iter_t *iter, const quil_items_row_t *row)");
  {
    Body body(w);
    w.Line("(void)iter; (void)row;");
    // The whole condition is tested again on each row, including the parts used as bindings or
    // bounds, so an access may return too many rows without harm but not too few.
    w.Line("return " +
           (plan.Select->Where ? QueryEmitter::EmitExpr(plan.Select->Where, rows, "iter->", plan, helpers)
                               : std::string("true")) +
           ";");
  }
  // No other row is in scope when the access opens, so its bindings can come only from literals
  // and parameters.
  const RowVarMap none;
  w.Line("static quil_status_t " + name + "_open(quil_txn_t *txn, " + name + "_iter_t *iter)");
  {
    Body body(w);
    w.Line("(void)txn;");
    QueryEmitter::EmitSelectAccessOpen(w, access, "iter->_scan", "iter->_lookup_pending", "txn",
                                       none, "iter->", plan, helpers);
    w.Line("return QUIL_OK;");
  }
  w.Line("static quil_status_t " + name + "_next(quil_txn_t *txn, " + name +
         "_iter_t *iter, quil_items_row_t *out)");
  {
    Body body(w);
    auto loop = w.For(";;");
    w.Line("quil_items_row_t row;");
    // The last argument selects direct mode, in which the emitted text leaves the function itself
    // at the end or on an error. No variable done is declared here, so using that name would not
    // compile.
    QueryEmitter::EmitSelectAccessNext(w, access, "iter->_scan", "iter->_lookup_pending", "txn",
                                       "row", "done", none, "iter->", plan, helpers, true);
    // A row that fails the filter leads to the next step of the access and is not reported as the
    // end.
    w.Line("if (!" + name + "_where(iter, &row)) continue;");
    w.Line("*out = row;");
    w.Line("return QUIL_OK;");
  }
  w.Line("static quil_status_t " + name + "_all(quil_txn_t *txn, " + name +
         "_iter_t *iter, result_t *res)");
  {
    Body body(w);
    w.Line("quil_items_row_t row;");
    // Opening and stepping happen in one function here, so the local names of both emitted texts
    // have to get along with each other and with row.
    QueryEmitter::EmitSelectAccessOpen(w, access, "iter->_scan", "iter->_lookup_pending", "txn",
                                       none, "iter->", plan, helpers);
    {
      auto loop = w.For(";;");
      // Loop mode reports the end through this flag, which starts as false for each step. It has
      // to be tested before the filter, since at the end row holds no new row.
      w.Line("bool done = false;");
      QueryEmitter::EmitSelectAccessNext(w, access, "iter->_scan", "iter->_lookup_pending", "txn",
                                         "row", "done", none, "iter->", plan, helpers, false);
      w.Line("if (done) break;");
      w.Line("if (!" + name + "_where(iter, &row)) continue;");
      w.Line("add_result(res, &row);");
    }
    w.Line("return QUIL_OK;");
  }
  // The order the access keeps: its index key, or the primary key.
  w.Line("static uint32_t " + name + "_order_key(const quil_items_row_t *row, uint8_t *out)");
  {
    Body body(w);
    if (access.Kind == TableAccessKind::Index) {
      // The key is built by the emitter used for the index entries, so comparing these bytes gives
      // the order of the index itself. The appended primary key is left out, which makes rows with
      // equal index keys ties.
      const KeyBytes key = TableEmitter::EmitIndexKeyBytes(w, *access.Table, *access.Index, "*row", "_k");
      w.Line("memcpy(out, " + key.pointer + ", " + key.length + ");");
      w.Line("return " + key.length + ";");
    } else {
      // The encoded id is what the table's tree is ordered by; its plain bytes would not sort
      // negative ids first.
      w.Line("int32_t enc = " + TableEmitter::PkKeyEncMacro(QuillType::Int32) + "(row->id);");
      w.Line("memcpy(out, &enc, sizeof(enc));");
      w.Line("return 4U;");
    }
  }
  // A lookup yields at most one row and so has no order to check.
  const bool ordered = access.Kind != TableAccessKind::PrimaryKeyLookup &&
                       access.Mode != IndexAccessMode::UniqueLookup;
  // Calls through the case table, without casts of function types.
  const std::string it = "(" + name + "_iter_t *)it";
  // Each case has its own iterator struct, but the case table needs one signature for all. These
  // wrappers take a void pointer and convert it inside, because calling a function through an
  // incompatible pointer type is undefined in C.
  w.Line("static void " + name + "_init_any(void *it) { " + name + "_init(" + it + "); }");
  w.Line("static bool " + name + "_where_any(const void *it, const quil_items_row_t *row) { return " +
         name + "_where((const " + name + "_iter_t *)it, row); }");
  w.Line("static quil_status_t " + name + "_open_any(quil_txn_t *txn, void *it) { return " + name +
         "_open(txn, " + it + "); }");
  w.Line("static quil_status_t " + name +
         "_next_any(quil_txn_t *txn, void *it, quil_items_row_t *out) { return " + name +
         "_next(txn, " + it + ", out); }");
  w.Line("static quil_status_t " + name + "_all_any(quil_txn_t *txn, void *it, result_t *res) { " +
         "return " + name + "_all(txn, " + it + ", res); }");
  EmitSqliteQuery(w, name, c, plan, access);
  w.Line("#define " + name + "_MODE \"" + ModeName(access) + "\"");
  // The sign tells the direction, 1 ascending and -1 descending, and 0 means that no order is to
  // be checked.
  w.Line("#define " + name + "_ORDER " + (ordered ? (access.Descending ? "-1" : "1") : "0"));
}

// Two opens in one function, each in its own block.
void EmitTwoOpens(CodeWriter& w, QueryHelpers& helpers) {
  // Both opens go into one C function, which compiles only if the locals of each emitted text stay
  // in a block of their own.
  const Planned prefix = PlanWhere("grp = @g uint16");
  const Planned full = PlanWhere("flag = 1");
  // The condition of the case can stay empty because the conjuncts are taken from the plan, which
  // was made with the real one.
  const TableAccess a = CaseAccess({"", Path::Prefix, "ix_grp_score", false, ""}, prefix.plan);
  const TableAccess b = CaseAccess({"", Path::Full, "", true, ""}, full.plan);
  w.Line("typedef struct { int unused_; uint16_t g; quil_prefix_iter_t _scan; } two_a_t;");
  w.Line("typedef struct { int unused_; quil_items_iter_t _scan; } two_b_t;");
  w.Line("static quil_status_t two_opens(quil_txn_t *txn, two_a_t *a, two_b_t *b)");
  Body body(w);
  const RowVarMap none;
  // A prefix scan and a full scan need no pending flag, so no name is given for it.
  QueryEmitter::EmitSelectAccessOpen(w, a, "a->_scan", "", "txn", none, "a->", prefix.plan, helpers);
  QueryEmitter::EmitSelectAccessOpen(w, b, "b->_scan", "", "txn", none, "b->", full.plan, helpers);
  w.Line("return QUIL_OK;");
}

std::string AccessesUnderTest(const TableDef& table) {
  QueryHelpers helpers;
  // The functions are collected in a writer of their own, because emitting their expressions is
  // what registers the helpers they call. The helpers are written out first, as C needs them
  // declared before use.
  CodeWriter body;
  EmitIndexEntries(body, table);
  EmitRowWrites(body, table);
  const auto& cases = Cases();
  for (size_t n = 0; n < cases.size(); ++n) EmitCase(body, n, cases[n], helpers);
  EmitTwoOpens(body, helpers);
  // Builds one table entry by pasting the case's name in front of each suffix: for case_0,
  // n##_MODE becomes case_0_MODE, which then expands to \"full\". The entry is positional, so the
  // order here has to follow the members of access_case_t.
  body.Line("#define CASE(n, cond) { cond, n##_MODE, n##_ORDER, sizeof(n##_iter_t), n##_init_any, "
            "n##_where_any, n##_open_any, n##_next_any, n##_all_any, n##_order_key, n##_sql, "
            "n##_bind }");
  body.Line("static const access_case_t access_cases[] =");
  body.OpenBlock("");
  for (size_t n = 0; n < cases.size(); ++n) {
    // Entries stand in the order of the case list, and the original condition text travels along
    // as the first member.
    body.Line("CASE(case_" + std::to_string(n) + ", \"" + Quoted(cases[n].condition) + "\"),");
  }
  body.CloseBlock(";");
  CodeWriter w;
  helpers.Emit(w);
  return w.ToString() + body.ToString();
}

// Reads failing from every point of each access run in the first build; the
// address sanitizer runs in every build.
TEST(AccessPathsTest, EveryAccessReturnsTheRowsOfItsConditionOnTheSimulator) {
  // The sanitizers turn memory errors and undefined behaviour in the emitted C into failures, and
  // without recovery an undefined operation ends the program instead of only printing a message.
  // The linker option keeps SQLite linked even if the library is met before anything refers to it.
  RuntimeBuild::Program program = {
      .checks = "access_checks.c",
      .model = SchemaModel::Build(kSchema),
      .logical_blocks = 2048,
      .extra_flags = {"-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
                      "-fno-omit-frame-pointer"},
      .extra_sources = {"-Wl,--no-as-needed", "-lsqlite3"},
      .write_files = [](const TempDir& dir, const SchemaModel& model) {
        // The header holds the emitted accesses for the only table of the schema and has to be in
        // the directory before the checks are compiled.
        dir.Write("access_under_test.h", AccessesUnderTest(model.Tables()[0]));
      }};
  // The same program runs under two lock strategies and with other build settings, so the accesses
  // are not tied to one configuration.
  RuntimeBuild::RunGroups({LockStrategy::Mtx, 0, false, 4096, true}, program, {"sweep"});
  RuntimeBuild::RunGroups({LockStrategy::Spin, 512, true, 4096, false}, program, {""});
}

}  // namespace
}  // namespace quillmark::access_paths_test
