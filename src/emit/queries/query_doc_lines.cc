/*
 * Builds the text of doc comments for generated query functions and row types, as lists of lines
 * without comment marks. The lines carry their own indentation, so they continue a block that the
 * caller has begun. Parameters and SelectRow choose their wording from types and pipeline flags,
 * MutationResult from the kind of the query, and ReadStatuses is fixed text.
 */
#include "emit/queries/query_doc_lines.h"

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"

namespace quillmark {
namespace {

// The parameter's type as the schema spells it.
std::string SchemaType(const QueryParam& parameter) {
  // The length is added only where the type has one: a varbinary of 16 ends in (16), a char array
  // of 16 in [16], and a char with length 0 keeps its bare name.
  const std::string name = NameCompare::ToLower(std::string(QuillTypeExtensions::Name(parameter.Type())));
  const std::string n = std::to_string(parameter.ArrayLength());
  if (parameter.Type() == QuillType::VarBinary) return name + "(" + n + ")";
  if (parameter.Type() == QuillType::Char && parameter.ArrayLength() > 0) return name + "[" + n + "]";
  return name;
}

// A plain column, or the whole row, names no value the row lacks.
bool NamesOnlyColumns(const std::vector<ExprPtr>& items) {
  // Looks through one alias, so a renamed column still counts as a column. The first item of
  // another kind settles the answer, and an empty list gives true.
  for (const auto& item : items) {
    const QueryExpr* expr = item.get();
    if (const auto* alias = item->As<AliasExpr>()) expr = alias->Expr.get();
    if (expr->ExprKind() != QueryExprKind::ColumnRef && expr->ExprKind() != QueryExprKind::Star) {
      return false;
    }
  }
  return true;
}

// Uses the table's own name, not the alias of the access.
std::string Quoted(const TableAccess& access) { return "'" + access.Table->Name() + "'"; }

}  // namespace

std::vector<std::string> QueryDocLines::Parameters(const std::vector<QueryParam>& parameters,
                                                   bool mutation) {
  std::vector<std::string> lines;
  for (const auto& parameter : parameters) {
    // The C name labels the @param line, while the text after it shows the name as the query
    // writes it, with @.
    const std::string p = CNameHelper::CName(parameter.Name());
    const std::string what = "@" + parameter.Name() + " (" + SchemaType(parameter) + ")";
    const std::string n = std::to_string(parameter.ArrayLength());
    // Bytes carry no terminator, so the length is a C parameter of its own, named after the first
    // with _len added. What happens to bytes past the declared length depends on the use: a
    // mutation fails when it stores them, a SELECT leaves them out.
    if (parameter.Type() == QuillType::VarBinary) {
      lines.push_back("@param " + p + " Bytes of " + what + "; NULL only with a length of 0.");
      lines.push_back("@param " + p + "_len Number of bytes at " + p +
                      (mutation ? "; a value longer than " + n + " bytes that is stored fails "
                                  "with QUIL_ERR_CONSTRAINT."
                                : "; only the first " + n + " bytes are used."));
    } else if (parameter.Type() == QuillType::Char && parameter.ArrayLength() > 0) {
      // A char array is a single C parameter that ends at its first NUL or at its declared length,
      // whichever comes first. The branch asks for a length above 0, so a plain char is described
      // as a value below.
      lines.push_back("@param " + p + " Text of " + what + ": read up to its first NUL, at most " +
                      n + " bytes; " +
                      (mutation ? "a text longer than a column it is stored in fails with "
                                  "QUIL_ERR_CONSTRAINT; NULL is refused (QUIL_ERR_PARAM)."
                                : "NULL reads as empty."));
    } else {
      // Values of the other types have no length or NULL rule to explain.
      lines.push_back("@param " + p + " Value of " + what + ".");
    }
  }
  return lines;
}

std::vector<std::string> QueryDocLines::SelectRow(const QueryPlan& plan,
                                                  const SelectPipelineFlags& flags,
                                                  SelectPipeline pipeline) {
  const std::string head = "@brief One result row of query '" + plan.Query + "'";
  // Tested before the other shapes, because such a row has a field per SELECT item instead of
  // whole table rows. Returning here also skips the closing note about expressions, which would be
  // wrong for it.
  if (flags.Grouped || pipeline == SelectPipeline::Aggregate) {
    return {head + ": one field per item of its SELECT",
            "       list, in that order. A field's _is_null_ flag, where it has one, is set",
            "       when the value is NULL (an aggregate that no row reached)."};
  }
  std::vector<std::string> lines;
  // Window functions take precedence over a join, and only the first access is described. The plan
  // needs at least one access in this branch and in the plain one.
  if (flags.WindowFunctions) {
    lines = {head + ": the whole row of " + Quoted(plan.Accesses.front()) + " in",
             "       row (every column, not only those the SELECT names), its 1-based",
             "       position in row_number and its rank in rank (rows equal in every",
             "       ORDER BY key share one)."};
  } else if (flags.Join) {
    lines = {head + ": one whole row per table, every",
             "       column filled, not only those the SELECT names:"};
    // One line per access in plan order. The member is named after the alias as written, or else
    // after the lower-cased table name, so a table joined to itself under two aliases gets two
    // distinct members.
    for (const auto& access : plan.Accesses) {
      const std::string member = CNameHelper::CName(
          access.Alias ? *access.Alias : NameCompare::ToLower(access.Table->Name()));
      lines.push_back("       " + member + " holds the row of " + Quoted(access) + ".");
    }
  } else {
    lines = {head + ": the whole row of table",
             "       " + Quoted(plan.Accesses.front()) +
                 ", every column filled, not only those the SELECT names."};
  }
  // Warns the reader when an item is more than a column or star: with a plain column and a sum of
  // two columns, the row holds both operands but not the sum.
  if (!NamesOnlyColumns(plan.Select->SelectItems)) {
    lines.push_back("       Expressions of the SELECT list are not computed into the row.");
  }
  return lines;
}

std::vector<std::string> QueryDocLines::ReadStatuses() {
  // Indented to continue a list of return statuses that the caller has started.
  return {"        QUIL_ERR_IO, QUIL_ERR_CORRUPT or QUIL_ERR_BUSY from reading a table (see",
          "          the table's _scan_next); QUIL_ERR_CORRUPT_NEEDS_REPAIR if an index",
          "          tree it reads is damaged (its rebuild is queued for quil_repair_step).",
          "          Damage is reported to corruption_fn."};
}

std::vector<std::string> QueryDocLines::MutationResult(const QueryPlan& plan) {
  // The common stem of the table's generated functions, completed below with _insert, _upsert,
  // _update or _delete. The first access is the table being written, so the plan must have one.
  const std::string t = "quil_" + CNameHelper::CName(plan.Accesses.front().Table->Name());
  std::vector<std::string> lines;
  switch (plan.Kind) {
    case QueryKind::Insert:
    // Both kinds write a single row through one table function, so they share the text and differ
    // only in the name of that function.
    case QueryKind::Upsert: {
      const std::string call = t + (plan.Kind == QueryKind::Insert ? "_insert" : "_upsert");
      lines = {"        QUIL_ERR_CONSTRAINT if a value does not fit its column, or a NOT NULL",
               "          column gets no value; nothing is written then.",
               "        Otherwise the status of " + call + ", which writes the row."};
      break;
    }
    case QueryKind::Update:
    // These kinds visit matching rows one at a time, so the text has to cover no match at all and
    // a failure after some rows were handled.
    case QueryKind::Delete: {
      const bool update = plan.Kind == QueryKind::Update;
      const std::string call = t + (update ? "_update" : "_delete");
      lines = {"        QUIL_OK also when no row matches: then nothing is " +
                   std::string(update ? "changed" : "deleted") + " (" + call,
               "          returns QUIL_ERR_NOT_FOUND for a missing key; this function does not).",
               "        The first failing status of " + call + " for a matching row; rows",
               "          handled before it stay " + std::string(update ? "changed" : "deleted") +
                   " in the transaction."};
      // Only an update assigns values that may not fit, and only a delete can have a later match
      // removed by its own ON DELETE actions.
      if (update) {
        lines.push_back("        QUIL_ERR_CONSTRAINT if an assigned value does not fit its column.");
      } else {
        lines.push_back("        A matching row that an ON DELETE action of an earlier row removed");
        lines.push_back("          is passed over.");
      }
      lines.push_back("        A read error of the rows it looks at (see the table's _scan_next).");
      break;
    }
    case QueryKind::Select:
      break;
  }
  // From here on the lines apply to every mutation, so they follow the statuses of the single
  // kinds.
  lines.push_back("        QUIL_ERR_PARAM if txn is NULL or a read transaction's.");
  // Insert and upsert pick no rows by a WHERE, so the rule for NULL conditions is left out for
  // them.
  if (plan.Kind == QueryKind::Update || plan.Kind == QueryKind::Delete) {
    lines.push_back("A row matches when its WHERE is true; a row for which it is NULL is left.");
  }
  // Refers to the table's _insert for the transaction rules, whatever the kind of this query.
  lines.push_back("Joins the calling thread's write transaction as " + t + "_insert does;");
  lines.push_back("in a transaction of its own, a failing query changes nothing.");
  return lines;
}

}  // namespace quillmark
