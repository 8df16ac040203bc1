/*
 * Emits C code that ranks one row against another under an ORDER BY list and uses that ranking to
 * keep a bounded, sorted buffer of rows. Each sort column adds a step to a comparison that sets
 * two generated bools, which the insertion code then reads to skip, shift or place the incoming
 * row. The output expects iter, outer and an enclosing loop around it.
 */
#include <stdexcept>
#include <string>

#include "core/emit/c_name_helper.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

// The primary key settles every tie, ascending, so no two rows are equal.
void EmitPrimaryKeyTieBreak(CodeWriter& writer, const std::string& pk, const std::string& other,
                            const std::string& res, const std::string& eq) {
  // The test has outer on its left, so the comparison before it must also take outer as its first
  // row. With outer at key 5 and the other row at 9, res becomes true; with outer at 12 it becomes
  // false.
  writer.Line("if (" + eq + ") { if (outer." + pk + " < " + other + "." + pk + ") { " + res +
              " = true; " + eq + " = false; } else { " + res + " = false; " + eq +
              " = false; } }");
}

}  // namespace

std::vector<std::pair<const ColumnDef*, bool>> QueryEmitter::OrderKeyColumns(
    const std::vector<OrderByItem>& order_by, const TableDef& table) {
  std::vector<std::pair<const ColumnDef*, bool>> keys;
  for (const OrderByItem& item : order_by) {
    const auto* ref = item.Expr ? item.Expr->As<ColumnRefExpr>() : nullptr;
    // Items that are not plain column references add no key, so the result can be shorter than the
    // list.
    if (ref == nullptr) continue;
    const ColumnDef* column = table.FindColumn(ref->Column);
    if (column == nullptr) {
      throw std::logic_error("ORDER BY column '" + ref->Column + "' is not a column of table '" +
                             table.Name() + "'");
    }
    keys.emplace_back(column, item.Descending);
  }
  return keys;
}

void QueryEmitter::EmitRowOrderComparison(CodeWriter& writer,
                                          const std::vector<OrderByItem>& order_by,
                                          const TableDef& table, const std::string& a,
                                          const std::string& b, const std::string& res,
                                          const std::string& eq) {
  // With no key columns both stay true, and the rows count as equal.
  writer.Line("bool " + res + " = true;");
  writer.Line("bool " + eq + " = true;");
  for (const auto& [column, descending] : OrderKeyColumns(order_by, table)) {
    const std::string member = "." + CNameHelper::CName(column->Name());
    EmitBoundaryRankCompare(writer, *column, a + member, b + member,
                            RowKeyNullExpr(table, *column, a), RowKeyNullExpr(table, *column, b),
                            descending, res, eq);
  }
}

void QueryEmitter::EmitTopKInsert(CodeWriter& writer, const std::vector<OrderByItem>& order_by,
                                  const TableDef& table, const std::string& macro_prefix,
                                  const ColumnDef* primary_key) {
  const std::string size = macro_prefix + "_SORT_BUFFER";
  const std::string pk = primary_key ? CNameHelper::CName(primary_key->Name()) : "";
  {
    const auto full = writer.If("iter->_row_count == " + size);
    const std::string last = "iter->_rows[" + size + " - 1]";
    EmitRowOrderComparison(writer, order_by, table, "outer", last, "_keep_row", "_keep_eq");
    if (primary_key) EmitPrimaryKeyTieBreak(writer, pk, last, "_keep_row", "_keep_eq");
    // A tie also drops the incoming row, so without a primary key the row that came first stays.
    const auto skip = writer.If("!_keep_row || _keep_eq");
    writer.Line("continue;");
  }
  // This must be read before the count grows. For a size of 10, a count of 4 gives slot 4, while a
  // full buffer gives slot 9, whose old row is overwritten.
  writer.Line("int32_t _insert = iter->_row_count < " + size + " ? iter->_row_count : " + size +
              " - 1;");
  {
    const auto grow = writer.If("iter->_row_count < " + size);
    writer.Line("iter->_row_count++;");
  }
  {
    // Walks back from the free slot: with ascending keys 10, 20, 30 and an incoming 15, rows 30
    // and 20 move up and 15 lands in slot 1.
    const auto shift = writer.While("_insert > 0");
    const std::string previous = "iter->_rows[_insert - 1]";
    EmitRowOrderComparison(writer, order_by, table, "outer", previous, "_take_outer",
                           "_eq_outer");
    if (primary_key) EmitPrimaryKeyTieBreak(writer, pk, previous, "_take_outer", "_eq_outer");
    {
      const auto stop = writer.If("!_take_outer || _eq_outer");
      writer.Line("break;");
    }
    writer.Line("iter->_rows[_insert] = iter->_rows[_insert - 1];");
    writer.Line("_insert--;");
  }
  writer.Line("iter->_rows[_insert] = outer;");
}

}  // namespace quillmark
