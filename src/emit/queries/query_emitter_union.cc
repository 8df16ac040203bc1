// The UNION pipelines. Every branch reads the first access's table through
// one table scan kept in the iterator, filtered by the branch's own WHERE;
// the result row is the whole table row, so a UNION removes duplicate table
// rows (equal primary keys), whatever the select lists say.
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

std::vector<const ParsedSelectQuery*> Branches(const ParsedSelectQuery& select) {
  std::vector<const ParsedSelectQuery*> branches = {&select};
  for (const auto& branch : select.UnionBranches) branches.push_back(branch.get());
  return branches;
}

std::string TableC(const QueryPlan& plan) {
  return CNameHelper::CName(plan.Accesses.front().Table->Name());
}

void EmitOpenHead(CodeWriter& writer, const QueryPlan& plan, const std::string& name) {
  const std::string params = QueryEmitter::BuildParamList(plan.Parameters);
  writer.Line("quil_status_t quil_query_" + name + "_open(quil_txn_t *txn" +
              (params.empty() ? "" : ", " + params) + ", quil_query_" + name + "_iter_t *iter_)");
  writer.OpenBlock("");
  QueryEmitter::EmitFunctionEntry(writer, name);
  QueryEmitter::EmitCopyParamsToIter(writer, plan.Parameters);
}

}  // namespace

std::string QueryEmitter::BranchCondition(const QueryPlan& plan, const ParsedSelectQuery& branch,
                                          QueryHelpers& helpers) {
  if (!branch.Where) return "";
  // The branch's columns answer to its own alias, as the planner resolved
  // them: the same table under the branch's name.
  QueryPlan branch_plan = plan;
  branch_plan.Accesses = {plan.Accesses.front()};
  branch_plan.Accesses.front().Alias = branch.FromAlias;
  return EmitExpr(branch.Where, BuildRowVars(branch), "iter->", branch_plan, helpers);
}

void QueryEmitter::EmitAppendSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                          const std::string& name, QueryHelpers& helpers) {
  const std::string t = TableC(plan);
  const auto branches = Branches(*plan.Select);
  const std::string count = std::to_string(branches.size());
  const bool limit = plan.Select->Limit != nullptr;

  EmitOpenHead(writer, plan, name);
  writer.Line("iter->_append_branch = 0;");
  // The open function reads parameters under their own names.
  if (limit) LimitBound::EmitInit(writer, plan, "", "iter->_limit", "iter->_count");
  writer.Line("return quil_" + t + "_scan_open(txn, &iter->_scan);");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    const auto loop = writer.For(";;");
    if (limit) {
      writer.Line("if (" + LimitBound::Reached("iter->_limit", "iter->_count") +
                  ") { return QUIL_DONE; }");
    }
    writer.Line("if (iter->_append_branch >= " + count + ") { return QUIL_DONE; }");
    writer.Line("quil_" + t + "_row_t outer;");
    writer.Line("quil_status_t st = quil_" + t + "_scan_next(txn, &iter->_scan, &outer);");
    {
      // Only the end of a branch moves on; a damaged tree is the caller's to
      // know, never a shorter result.
      const auto ended = writer.If("st == QUIL_DONE");
      writer.Line("iter->_append_branch++;");
      writer.Line("if (iter->_append_branch >= " + count + ") { return QUIL_DONE; }");
      writer.Line("st = quil_" + t + "_scan_open(txn, &iter->_scan);");
      writer.Line("if (st != QUIL_OK) { return st; }");
      writer.Line("continue;");
    }
    writer.Line("if (st != QUIL_OK) { return st; }");
    for (size_t b = 0; b < branches.size(); ++b) {
      const std::string where = BranchCondition(plan, *branches[b], helpers);
      if (where.empty()) continue;
      const auto rejected =
          writer.If("iter->_append_branch == " + std::to_string(b) + " && !(" + where + ")");
      writer.Line("continue;");
    }
    writer.Line("(void)memcpy(out_row, &outer, sizeof(*out_row));");
    if (limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
    writer.Line("return QUIL_OK;");
  });
}

}  // namespace quillmark
