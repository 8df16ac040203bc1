// Mutation queries: INSERT, UPSERT, UPDATE and DELETE become one function
// each, quil_query_<name>, that builds or finds rows and hands each to the
// table's row functions. The work is done in quil_query_<name>_impl_; the
// public function runs it directly inside the caller's write transaction,
// or inside a write transaction of its own when none is open, so a query
// that changes many rows is never committed row by row.
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/queries/expr_translator.h"
#include "emit/queries/query_doc_lines.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/select_shape_check.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

const TableDef& TargetTable(const QueryPlan& plan) { return *plan.Accesses.front().Table; }

std::string TableC(const QueryPlan& plan) { return CNameHelper::CName(TargetTable(plan).Name()); }

// The query's parameters as call arguments, in the order of the list.
std::string ArgumentList(const std::vector<QueryParam>& parameters) {
  std::string list;
  for (const auto& parameter : parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    list += ", " + p;
    if (parameter.Type() == QuillType::VarBinary) list += ", " + p + "_len";
  }
  return list;
}

std::string Head(const QueryPlan& plan, const std::string& function) {
  const std::string params = QueryEmitter::BuildParamList(plan.Parameters);
  return "quil_status_t " + function + "(quil_txn_t *txn" + (params.empty() ? "" : ", " + params) +
         ")";
}

// The work function's head and opening. A parameter whose every use the
// translation folded away (`@p % 0` is NULL whatever @p holds) is read
// nowhere else, so each is marked used.
void OpenImpl(CodeWriter& w, const QueryPlan& plan, const std::string& name) {
  w.Line("static " + Head(plan, "quil_query_" + name + "_impl_"));
  w.OpenBlock("");
  for (const auto& parameter : plan.Parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    w.Line("(void)" + p + ";");
    if (parameter.Type() == QuillType::VarBinary) w.Line("(void)" + p + "_len;");
  }
}

bool ReadsAColumn(const ExprPtr& expr) {
  switch (expr->ExprKind()) {
    case QueryExprKind::ColumnRef:
      return true;
    case QueryExprKind::Alias:
      return ReadsAColumn(expr->As<AliasExpr>()->Expr);
    case QueryExprKind::Unary:
      return ReadsAColumn(expr->As<UnaryExpr>()->Operand);
    case QueryExprKind::Binary:
      return ReadsAColumn(expr->As<BinaryExpr>()->Left) ||
             ReadsAColumn(expr->As<BinaryExpr>()->Right);
    case QueryExprKind::FunctionCall:
      for (const auto& arg : expr->As<FunctionCallExpr>()->Args) {
        if (ReadsAColumn(arg)) return true;
      }
      return false;
    default:
      return false;
  }
}

// The refusals that need no text: a key an UPDATE would move, a column
// read where INSERT and UPSERT have no row.
void CheckMutation(const QueryPlan& plan) {
  const TableDef& table = TargetTable(plan);
  if (plan.Kind == QueryKind::Update) {
    for (const auto& assignment : plan.Update->Assignments) {
      const ColumnDef* column = table.FindColumn(assignment.Column);
      if (column != nullptr && column->IsPrimaryKey()) {
        SelectShapeCheck::Refuse(plan, "UPDATE cannot assign the primary key '" + column->Name() +
                                           "' of table '" + table.Name() +
                                           "'; delete the row and insert it under the new key");
      }
    }
  }
  if (plan.Kind == QueryKind::Insert || plan.Kind == QueryKind::Upsert) {
    const auto& values = plan.Kind == QueryKind::Insert ? plan.Insert->Values : plan.Upsert->Values;
    const char* statement = plan.Kind == QueryKind::Insert ? "INSERT" : "UPSERT";
    for (const auto& value : values) {
      if (ReadsAColumn(value)) {
        SelectShapeCheck::Refuse(plan, std::string(statement) + " value '" + value->ToString() +
                                           "' reads a column, but there is no row to read; use a "
                                           "parameter or a literal");
      }
    }
  }
}

RowVarMap RowOfTable(const std::string& table_as_written) {
  RowVarMap row_vars;
  row_vars.Set(table_as_written, "row");
  row_vars.Set("", "row");
  return row_vars;
}

std::vector<SetAssignment> Listed(const std::vector<std::string>& columns,
                                  const std::vector<ExprPtr>& values) {
  std::vector<SetAssignment> listed;
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    listed.push_back({columns[i], values[i]});
  }
  return listed;
}

// INSERT and UPSERT: a zeroed row, the listed values, what the others
// default to, and the row handed to the table.
void EmitInsertLike(CodeWriter& w, const QueryPlan& plan, const std::string& name,
                    QueryHelpers& helpers, const std::vector<std::string>& columns,
                    const std::vector<ExprPtr>& values, bool upsert) {
  const TableDef& table = TargetTable(plan);
  const std::string t = TableC(plan);
  OpenImpl(w, plan, name);
  w.Line("quil_" + t + "_row_t row;");
  w.Line("(void)memset(&row, 0, sizeof(row));");
  QueryEmitter::EmitColumnAssignments(w, plan, table, Listed(columns, values), RowVarMap(),
                                      helpers);
  QueryEmitter::EmitMutationRowInitialization(w, table, t, columns, !upsert);
  w.Line("return quil_" + t + (upsert ? "_upsert" : "_insert") + "(txn, &row);");
  w.CloseBlock("");
  w.Blank();
}

// UPDATE and DELETE: every row of the driving access that the WHERE holds
// for, in three-valued logic (a row whose condition is unknown is left).
void EmitFilteredWrite(CodeWriter& w, const QueryPlan& plan, const std::string& name,
                       QueryHelpers& helpers, const std::string& table_as_written,
                       const ExprPtr& where, const std::vector<SetAssignment>* assignments) {
  const TableDef& table = TargetTable(plan);
  const std::string t = TableC(plan);
  const RowVarMap row_vars = RowOfTable(table_as_written);
  const TableAccess access = QueryEmitter::MutationDrivingAccess(plan);
  OpenImpl(w, plan, name);
  if (const auto type = QueryEmitter::GetAccessIteratorType(access)) w.Line(*type + " iter;");
  if (QueryEmitter::AccessNeedsLookupPending(access)) w.Line("bool lookup_pending = false;");
  QueryEmitter::EmitSelectAccessOpen(w, access, "iter", "lookup_pending", "txn", row_vars, "",
                                     plan, helpers);
  {
    auto loop = w.For(";;");
    w.Line("quil_" + t + "_row_t row;");
    w.Line("bool done = false;");
    QueryEmitter::EmitSelectAccessNext(w, access, "iter", "lookup_pending", "txn", "row", "done",
                                       row_vars, "", plan, helpers, false);
    {
      auto end = w.If("done");
      w.Line("break;");
    }
    if (where) {
      const TranslatedCondition condition = ExprTranslator(plan, row_vars, "", helpers).Condition(where);
      if (!condition.Overflow.empty()) {
        auto overflow = w.If(condition.Overflow);
        w.Line("return QUIL_ERR_CONSTRAINT;");
      }
      auto rejected = w.If("!(" + condition.WhenTrue + ")");
      w.Line("continue;");
    }
    if (assignments != nullptr) {
      QueryEmitter::EmitColumnAssignments(w, plan, table, *assignments, row_vars, helpers);
      w.Line("quil_status_t overall = quil_" + t + "_update(txn, &row);");
    } else {
      const std::string key = CNameHelper::CName(table.PrimaryKey()->Name());
      w.Line("quil_status_t overall = quil_" + t + "_delete(txn, row." + key + ");");
      // An ON DELETE action of an earlier row may have taken this one.
      auto gone = w.If("overall == QUIL_ERR_NOT_FOUND");
      w.Line("continue;");
    }
    auto failed = w.If("overall != QUIL_OK");
    w.Line("return overall;");
  }
  w.Line("return QUIL_OK;");
  w.CloseBlock("");
  w.Blank();
}

// The public function: the work directly when the caller's thread runs
// the write transaction, else inside one of its own.
void EmitDispatch(CodeWriter& w, const QueryPlan& plan, const std::string& name) {
  const std::string prefix = "quil_query_" + name;
  const std::string args = ArgumentList(plan.Parameters);
  const std::string ctx_type = prefix + "_atx_t_";
  w.Line("typedef struct");
  w.Line("{");
  w.SetIndentLevel(w.IndentLevel() + 1);
  for (const auto& parameter : plan.Parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    if (parameter.Type() == QuillType::VarBinary) {
      w.Line("const uint8_t *" + p + ";");
      w.Line("uint64_t " + p + "_len;");
    } else if (parameter.Type() == QuillType::Char && parameter.ArrayLength() > 0) {
      w.Line("const char *" + p + ";");
    } else {
      w.Line(std::string(QuillTypeExtensions::ToCTypeName(parameter.Type())) + " " + p + ";");
    }
  }
  w.Line("quil_status_t result;");
  w.SetIndentLevel(w.IndentLevel() - 1);
  w.Line("} " + ctx_type + ";");
  w.Blank();
  w.Line("static quil_status_t " + prefix + "_atx_(quil_txn_t *txn, void *ctx)");
  w.OpenBlock("");
  w.Line(ctx_type + " *ac = (" + ctx_type + " *)ctx;");
  std::string ctx_args;
  for (const auto& parameter : plan.Parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    ctx_args += ", ac->" + p;
    if (parameter.Type() == QuillType::VarBinary) ctx_args += ", ac->" + p + "_len";
  }
  w.Line("ac->result = " + prefix + "_impl_(txn" + ctx_args + ");");
  w.Line("return ac->result;");
  w.CloseBlock("");
  w.Blank();
  w.Line(Head(plan, prefix));
  w.OpenBlock("");
  // A text parameter is read up to its NUL, so it must point somewhere; a
  // varbinary one only when it has bytes.
  std::string unusable;
  for (const auto& parameter : plan.Parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    if (parameter.Type() == QuillType::VarBinary) {
      unusable += " || (" + p + " == NULL && " + p + "_len > 0U)";
    } else if (parameter.Type() == QuillType::Char && parameter.ArrayLength() > 0) {
      unusable += " || " + p + " == NULL";
    }
  }
  TableEmitter::EmitWriterDispatch(w, unusable, prefix + "_impl_(txn" + args + ")");
  w.Line(ctx_type + " _atx;");
  w.Line("quil_status_t _txr;");
  for (const auto& parameter : plan.Parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    w.Line("_atx." + p + " = " + p + ";");
    if (parameter.Type() == QuillType::VarBinary) w.Line("_atx." + p + "_len = " + p + "_len;");
  }
  w.Line("_atx.result = QUIL_OK;");
  w.Line("_txr = quil_transaction_write(txn->db, " + prefix + "_atx_, &_atx);");
  {
    auto committed = w.If("_txr == QUIL_OK");
    w.Line("return _atx.result;");
  }
  w.Line("return _txr;");
  w.CloseBlock("");
  w.Blank();
}

}  // namespace

void QueryEmitter::EmitMutationHeader(CodeWriter& writer, const QueryPlan& plan,
                                      const std::string& name) {
  // Refusals come before any file is written: the header of every query
  // is built before the first source.
  CodeWriter scratch;
  QueryHelpers helpers;
  EmitMutationSource(scratch, plan, name, helpers);
  const std::string params = BuildParamList(plan.Parameters);
  std::vector<std::string> doc = {"@brief Execute mutation query '" + plan.Query + "'.",
                                  "@param txn Transaction handle."};
  for (const auto& line : QueryDocLines::Parameters(plan.Parameters, true)) doc.push_back(line);
  if (helpers.UsesCheckedArithmetic()) {
    doc.push_back("@return QUIL_OK on success, QUIL_ERR_CONSTRAINT when integer arithmetic");
    doc.push_back("        leaves 64 bits (run in a transaction of its own, the query then");
    doc.push_back("        changes nothing), or an error code.");
  } else {
    doc.push_back("@return QUIL_OK on success, or an error code.");
  }
  for (const auto& line : QueryDocLines::MutationResult(plan)) doc.push_back(line);
  writer.DocComment(doc);
  writer.Line("quil_status_t quil_query_" + name + "(quil_txn_t *txn" +
              (params.empty() ? "" : ", " + params) + ");");
  writer.Blank();
}

void QueryEmitter::EmitMutationSource(CodeWriter& writer, const QueryPlan& plan,
                                      const std::string& name, QueryHelpers& helpers) {
  CheckMutation(plan);
  switch (plan.Kind) {
    case QueryKind::Insert:
      EmitInsertSource(writer, plan, name, helpers);
      break;
    case QueryKind::Upsert:
      EmitUpsertSource(writer, plan, name, helpers);
      break;
    case QueryKind::Update:
      EmitUpdateSource(writer, plan, name, helpers);
      break;
    case QueryKind::Delete:
      EmitDeleteSource(writer, plan, name, helpers);
      break;
    case QueryKind::Select:
      return;
  }
  EmitDispatch(writer, plan, name);
}

void QueryEmitter::EmitInsertSource(CodeWriter& writer, const QueryPlan& plan,
                                    const std::string& name, QueryHelpers& helpers) {
  EmitInsertLike(writer, plan, name, helpers, plan.Insert->Columns, plan.Insert->Values, false);
}

void QueryEmitter::EmitUpsertSource(CodeWriter& writer, const QueryPlan& plan,
                                    const std::string& name, QueryHelpers& helpers) {
  EmitInsertLike(writer, plan, name, helpers, plan.Upsert->Columns, plan.Upsert->Values, true);
}

void QueryEmitter::EmitUpdateSource(CodeWriter& writer, const QueryPlan& plan,
                                    const std::string& name, QueryHelpers& helpers) {
  EmitFilteredWrite(writer, plan, name, helpers, plan.Update->Table, plan.Update->Where,
                    &plan.Update->Assignments);
}

void QueryEmitter::EmitDeleteSource(CodeWriter& writer, const QueryPlan& plan,
                                    const std::string& name, QueryHelpers& helpers) {
  EmitFilteredWrite(writer, plan, name, helpers, plan.Delete->Table, plan.Delete->Where, nullptr);
}

TableAccess QueryEmitter::MutationDrivingAccess(const QueryPlan& plan) {
  TableAccess access = plan.Accesses.front();
  const bool index_scan = access.Kind == TableAccessKind::Index &&
                          access.Mode != IndexAccessMode::UniqueLookup && access.Index;
  if (plan.Kind != QueryKind::Update || !index_scan) return access;
  bool moves = false;
  for (const auto& assignment : plan.Update->Assignments) {
    for (const auto& column : access.Index->Columns()) {
      moves = moves || NameCompare::Equal(column, assignment.Column);
    }
  }
  if (!moves) return access;
  // Scanning the index it changes, the UPDATE could meet a row again under
  // its new key; primary keys never change, so key order meets each once.
  access.Kind = TableAccessKind::FullScan;
  access.Index.reset();
  access.Mode = IndexAccessMode::None;
  access.Bindings.clear();
  access.LowerBound.reset();
  access.UpperBound.reset();
  access.Descending = false;
  return access;
}

}  // namespace quillmark
