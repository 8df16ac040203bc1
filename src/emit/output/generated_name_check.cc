/*
 * Refuses a schema when two sources would put the same name into one scope of the generated C.
 * Name tables record an owner for each name, and a second, different owner raises the error. Check
 * fills one shared table with the runtime's identifiers and then those of tables, indexes and
 * queries, while the fields of each row structure get a table of their own. CheckParameters works
 * from query plans: it compares each parameter list with the fixed names, then emits the queries
 * again under probe names to learn what else shares the scope.
 */
#include "emit/output/generated_name_check.h"

#include <map>
#include <set>
#include <string_view>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_reserved_words.h"
#include "core/emit/c_scope_names.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type.h"
#include "core/query/query_planner.h"
#include "core/schema/schema_lexer.h"
#include "core/schema/schema_parser.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/query_local_names.h"

namespace quillmark {
namespace {

// Names a query function parameter must not take: the fixed parameters of
// the generated query functions and the type names their prototypes use.
const std::set<std::string, std::less<>>& TakenParameterNames() {
  static const std::set<std::string, std::less<>> kTaken = {
      "txn", "iter", "iter_", "out_row", "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t",
      "uint16_t", "uint32_t", "uint64_t", "size_t"};
  return kTaken;
}

// Owner texts begin in lower case so that they fit inside a sentence; this adapts one for the
// start of a message, as in "table 'log'" to "Table 'log'".
std::string Capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// Serves both as an owner text and as the mark by which Clash picks its message, so the two uses
// must stay the same string.
constexpr std::string_view kRuntime = "the database runtime";

[[noreturn]] void Clash(const std::string& first, const std::string& second,
                        const std::string& name) {
  // Only the first side is compared with the runtime. That is enough because Check registers the
  // runtime's names before any other, and the user can rename only the schema's side.
  if (first == kRuntime) {
    throw InvalidOperationError(Capitalised(second) + " would generate '" + name +
                                "', which the database runtime already defines. Rename it.");
  }
  throw InvalidOperationError(Capitalised(first) + " and " + second + " both generate '" + name +
                              "' in the C code. Rename one of them.");
}

// One namespace of generated names and who generates each.
class NameTable {
 public:
  // The first owner stays on record. The same owner may add a name again without error, so an
  // owner text has to identify one schema object; two objects with equal texts would hide each
  // other's clashes.
  void Add(const std::string& name, const std::string& owner) {
    const auto [it, inserted] = owners_.emplace(name, owner);
    if (!inserted && it->second != owner) Clash(it->second, owner, name);
  }

 private:
  std::map<std::string, std::string> owners_;
};

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits on characters alone and does not parse C, so a name that appears only in a comment or
// string is taken too. Words are read whole: "x=quil_open(1)" yields quil_open, while my_quil_open
// is one word with another beginning and is passed over.
std::set<std::string> RuntimeIdentifiers(const std::vector<std::string>& texts) {
  std::set<std::string> found;
  for (const auto& text : texts) {
    size_t i = 0;
    while (i < text.size()) {
      if (!IsIdentifierChar(text[i])) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < text.size() && IsIdentifierChar(text[i])) ++i;
      const std::string_view word = std::string_view(text).substr(start, i - start);
      if (word.starts_with("quil_") || word.starts_with("QUIL_")) found.emplace(word);
    }
  }
  return found;
}

void CheckNotReserved(const std::string& c_name, const std::string& owner) {
  if (CReservedWords::Contains(c_name)) {
    throw InvalidOperationError(Capitalised(owner) + " has the C name '" + c_name +
                                "', which is a C keyword or standard macro. Rename it.");
  }
}

// Functions and types are built from the C name, macros from the upper-cased schema name, so both
// forms are registered. These lists have to follow the emitters: a generated name left out here is
// not checked.
void AddTable(NameTable& names, const TableDef& table) {
  const std::string owner = "table '" + table.Name() + "'";
  const std::string prefix = "quil_" + CNameHelper::CName(table.Name()) + "_";
  for (const char* op : {"insert", "get", "update", "delete", "upsert"}) {
    // The empty form stands for the plain operation. A table with the C name log claims
    // quil_log_insert, quil_log_insert_auto and so on, 35 names from the five operations and seven
    // forms.
    for (const char* form : {"", "_auto", "_impl_", "_atx_", "_atx_t_", "_auto_cb_",
                             "_auto_ctx_t"}) {
      names.Add(prefix + op + form, owner);
    }
  }
  for (const char* suffix : {"iter_t", "row_t", "scan_open", "scan_desc_open", "scan_next",
                             "pack_row_", "unpack_row_", "repair_delete_by_key_",
                             "repair_delete_cb_", "delete_nested_", "remove_unreadable_",
                             "update_row_"}) {
    names.Add(prefix + suffix, owner);
  }
  const std::string upper = NameCompare::ToUpper(table.Name());
  for (const char* suffix : {"_ID", "_ROW_SIZE", "_MIN_PACKED_SIZE", "_REPLICAS", "_LIVE",
                             "_EXPECT"}) {
    names.Add("QUIL_TABLE_" + upper + suffix, owner);
  }
  names.Add("QUIL_OWNER_TABLE_" + upper, owner);
  for (const auto& column : table.Columns()) {
    const std::string column_owner = "column '" + column.Name() + "' of table '" + table.Name() + "'";
    const std::string c_name = CNameHelper::CName(column.Name());
    // Only nullable columns claim the null macros, so a NOT NULL column cannot clash through them.
    if (!column.NotNull()) {
      for (const char* macro : {"is_null_", "set_null_", "clear_null_"}) {
        names.Add(prefix + macro + c_name, column_owner);
      }
    }
    if (column.ForeignKey()) {
      // Joining with underscores can make different pairs equal: column c of table a_b and column
      // b_c of table a both give QUIL_FK_A_B_C. The column is therefore the owner, which also lets
      // two columns of one table clash.
      const std::string fk = upper + "_" + NameCompare::ToUpper(column.Name());
      names.Add("QUIL_FK_" + fk, column_owner);
      names.Add("QUIL_FK_" + fk + "_LIVE", column_owner);
      names.Add("QUIL_OWNER_FK_" + fk, column_owner);
      names.Add(prefix + "on_delete_" + c_name + "_", column_owner);
      names.Add(prefix + "on_delete_" + c_name + "_pass_", column_owner);
      names.Add(prefix + "orphan_" + c_name + "_cb_", column_owner);
    }
  }
}

void AddIndex(NameTable& names, const TableDef& table, const IndexDef& index) {
  const std::string owner = "index '" + index.Name() + "' on table '" + table.Name() + "'";
  // The table part goes through CName, but the index part is only lower-cased.
  const std::string prefix =
      "quil_index_" + CNameHelper::CName(table.Name()) + "_" + NameCompare::ToLower(index.Name());
  for (const char* suffix : {"_iter_t", "_lookup", "_scan_open", "_scan_desc_open",
                             "_scan_next"}) {
    names.Add(prefix + suffix, owner);
  }
  const std::string macro =
      NameCompare::ToUpper(table.Name()) + "_" + NameCompare::ToUpper(index.Name());
  names.Add("QUIL_IDX_" + macro, owner);
  names.Add("QUIL_IDX_" + macro + "_LIVE", owner);
  names.Add("QUIL_OWNER_INDEX_" + macro, owner);
}

void AddQuery(NameTable& names, const QueryDef& query) {
  const std::string owner = "query '" + query.Name() + "'";
  const std::string c_name = CNameHelper::CName(query.Name());
  const std::string prefix = "quil_query_" + c_name;
  // The bare name counts as well: query q generates quil_query_q_open, which is also the bare name
  // of a query q_open.
  names.Add(prefix, owner);
  for (const char* suffix : {"_open", "_next", "_row_t", "_iter_t", "_iter_impl_t",
                             "_iter_size_check"}) {
    names.Add(prefix + suffix, owner);
  }
  // Starts from the C name, unlike the table and index macros, which start from the schema name.
  // Only ASCII letters are changed.
  std::string upper = c_name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  for (const char* suffix : {"", "_ITER_SIZE", "_SORT_BUFFER"}) {
    names.Add("QUIL_QUERY_" + upper + suffix, owner);
  }
}

// Fields of one table's row structure.
void CheckRowFields(const TableDef& table) {
  // Structure members have a scope of their own, so a fresh table for each call lets different
  // tables use the same column names.
  NameTable fields;
  bool nullable = false;
  for (const auto& column : table.Columns()) {
    const std::string owner = "column '" + column.Name() + "' of table '" + table.Name() + "'";
    const std::string c_name = CNameHelper::CName(column.Name());
    CheckNotReserved(c_name, owner);
    fields.Add(c_name, owner);
    // A varbinary column with the C name data takes data and data_len, so a separate column
    // data_len is refused.
    if (column.Type() == QuillType::VarBinary) fields.Add(c_name + "_len", owner);
    nullable = nullable || !column.NotNull();
  }
  // The flags field is claimed only when some column is nullable. Without one, a column may have
  // this name.
  if (nullable) fields.Add("_null_bits", "the null flags of table '" + table.Name() + "'");
}

// The name a parameter takes in the probe of its query: one no schema
// parameter can take, since those may not begin with an underscore.
constexpr std::string_view kProbe = "_param_probe_";

std::string ProbeName(size_t position) {
  // The closing underscore keeps one probe name from being the start of another: _param_probe_1_
  // does not begin _param_probe_12_.
  return std::string(kProbe) + std::to_string(position) + "_";
}

std::string FunctionsOwner(const std::string& query) {
  return "the generated functions of query '" + query + "'";
}

std::string ParameterOwner(const QueryParam& parameter, const std::string& query) {
  return "parameter '@" + parameter.Name() + "' of query '" + query + "'";
}

// The C names of a parameter's arguments.
std::vector<std::string> ArgumentNames(const QueryParam& parameter) {
  // A varbinary parameter is passed as two arguments, data and length. Both checks of parameters
  // use this list, so a new kind of argument has to be added here.
  const std::string c_name = CNameHelper::CName(parameter.Name());
  if (parameter.Type() != QuillType::VarBinary) return {c_name};
  return {c_name, c_name + "_len"};
}

// The parameters of one query against one another, against the fixed
// arguments of every query function and the locals every body may declare,
// and against C's own words.
void CheckParameterList(const QueryPlan& plan) {
  NameTable arguments;
  // Fixed arguments and locals share one owner text, so a name found in both lists is no clash.
  const std::string functions = FunctionsOwner(plan.Query);
  for (const auto& taken : TakenParameterNames()) arguments.Add(taken, functions);
  for (const auto& local : QueryLocalNames::Locals()) arguments.Add(local, functions);
  for (const auto& parameter : plan.Parameters) {
    const std::string owner = ParameterOwner(parameter, plan.Query);
    const std::string c_name = CNameHelper::CName(parameter.Name());
    CheckNotReserved(c_name, owner);
    if (c_name.starts_with('_')) {
      throw InvalidOperationError(Capitalised(owner) + " has the C name '" + c_name +
                                  "'; names beginning with an underscore are kept for the "
                                  "generated code's own variables. Rename it.");
    }
    // Beside the functions, types and variables of the generated code, which
    // the parameter would hide where it is used.
    if (c_name.starts_with("quil_")) {
      throw InvalidOperationError(Capitalised(owner) + " has the C name '" + c_name +
                                  "'; names beginning with quil_ are kept for the generated "
                                  "code. Rename it.");
    }
    // Also catches parameters of the same query against each other: a varbinary key claims key and
    // key_len, so a parameter key_len is refused.
    for (const auto& name : ArgumentNames(parameter)) arguments.Add(name, owner);
  }
}

// The query's text with every parameter renamed to its probe name.
std::string ProbeSql(const QueryDef& query, const std::vector<QueryParam>& parameters) {
  std::vector<Token> tokens = SchemaLexer(query.Sql()).Tokenize();
  // Looks at pairs of tokens, an at sign and the identifier after it. Writing the bound as i + 1
  // keeps it correct for an empty list, where size() - 1 would wrap round.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].Kind != TokenKind::At || tokens[i + 1].Kind != TokenKind::Identifier) continue;
    for (size_t p = 0; p < parameters.size(); ++p) {
      if (NameCompare::Equal(parameters[p].Name(), tokens[i + 1].Text)) {
        // The number is the parameter's position, so each use of one parameter gets the same name:
        // with parameters id and max, @max becomes @_param_probe_1_ wherever it stands.
        tokens[i + 1].Text = ProbeName(p);
      }
    }
  }
  return SchemaParser::TokensText(tokens, 0, tokens.size());
}

}  // namespace

void GeneratedNameCheck::Check(const SchemaModel& model,
                               const std::vector<std::string>& fixed_texts) {
  // One table serves all kinds because their names can meet: a table with the C name index_a_b and
  // an index b on table a both generate quil_index_a_b_scan_open.
  NameTable names;
  for (const auto& identifier : RuntimeIdentifiers(fixed_texts)) {
    names.Add(identifier, std::string(kRuntime));
  }
  for (const auto& table : model.Tables()) {
    AddTable(names, table);
    CheckRowFields(table);
  }
  // Runs after all tables are in, so a clash between a table and an index names the table first.
  for (const auto& table : model.Tables()) {
    for (const auto& index : table.Indexes()) AddIndex(names, table, index);
  }
  for (const auto& query : model.Queries()) AddQuery(names, query);
}

void GeneratedNameCheck::CheckParameters(const SchemaModel& model,
                                         const std::vector<QueryPlan>& plans,
                                         int32_t stack_budget) {
  // Each query is planned and emitted once more with its parameters under
  // probe names: whatever else its functions and iterator fields name beside
  // a probe name is taken in that scope, however the pipeline was written.
  std::vector<QueryDef> probes;
  // Runs in step with probes and leads back to the real plan. If only the third of three queries
  // has parameters, both lists hold one entry, and k = 0 stands for the plan at position 2.
  std::vector<const QueryPlan*> probed;
  for (size_t i = 0; i < plans.size(); ++i) {
    const QueryPlan& plan = plans[i];
    CheckParameterList(plan);
    if (plan.Parameters.empty()) continue;
    // Plans and queries are matched by position alone, so plans in another order would probe the
    // wrong text.
    const QueryDef& query = model.Queries()[i];
    // The parameter list is left empty because planning finds the renamed parameters in the text.
    probes.emplace_back(query.Name(), query.Kind(), ProbeSql(query, plan.Parameters),
                        std::vector<QueryParam>{}, query.LineNumber());
    probed.push_back(&plan);
  }
  if (probes.empty()) return;
  // The probe model keeps the real tables and version, so the queries are planned against the same
  // schema. The loop below relies on plans coming back in the order of the queries.
  std::vector<QueryPlan> probe_plans =
      QueryPlanner::Plan(SchemaModel(model.Tables(), std::move(probes), model.Version()));
  for (size_t k = 0; k < probe_plans.size(); ++k) {
    const QueryPlan& plan = *probed[k];
    // Carried over before emitting, so that the probe code is built with the real plan's sort
    // buffer setting.
    probe_plans[k].SortBufferRows = plan.SortBufferRows;
    // Header and source are searched as one text, which covers iterator fields as well as the
    // locals of function bodies.
    const std::set<std::string> taken = CScopeNames::Beside(
        QueryEmitter::EmitHeader(probe_plans[k]) +
            QueryEmitter::EmitSource(probe_plans[k], stack_budget),
        kProbe);
    for (const auto& parameter : plan.Parameters) {
      for (const auto& name : ArgumentNames(parameter)) {
        // All parameters stand under probe names in the emitted text, so a real argument name
        // found here belongs to something else in that scope.
        if (!taken.contains(name)) continue;
        Clash(FunctionsOwner(plan.Query), ParameterOwner(parameter, plan.Query), name);
      }
    }
  }
}

}  // namespace quillmark
