/*
 * Turns a schema and its query plans into warning texts for the user. Each check walks the tables
 * or the plans by itself and appends finished sentences to one shared list, so the order of the
 * calls in Analyze is the order of the output. Plan checks look at scans, joins, bounded
 * multi-pass sorting and small buffers; schema checks look at foreign-key graphs, row and cache
 * sizes and the estimated storage. Nothing is changed in the model or the plans, and a check that
 * finds nothing adds nothing.
 */
#include "core/query/caveat_analyzer.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/model/name_compare.h"
#include "core/query/select_pipeline_choice.h"
#include "core/query/select_pipeline_predicates.h"
#include "core/query/window_function_items.h"

namespace quillmark {
namespace {

using Caveats = std::vector<std::string>;

// Gives the key form for maps and lists of names, so that spellings differing only in case meet in
// one entry.
std::string Upper(std::string_view name) { return NameCompare::ToUpper(name); }

// {"A", "B", "C"} becomes "A -> B -> C"; a single name stands without an arrow.
std::string JoinPath(const std::vector<std::string>& path) {
  std::string text;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) text += " -> ";
    text += path[i];
  }
  return text;
}

// Judged per access, so one query can get several lines. The size is the table's declared row
// count, not the plan's estimate after filtering; below 1000 rows a scan passes without comment.
void CheckFullScansOnLargeTables(const std::vector<QueryPlan>& plans, Caveats& out) {
  for (const auto& plan : plans) {
    for (size_t i = 0; i < plan.Accesses.size(); ++i) {
      const TableAccess& access = plan.Accesses[i];
      if (access.Kind != TableAccessKind::FullScan || access.Table->ExpectedRows() < 1000) continue;
      if (plan.JoinPlan) {
        // The join plan names its sides by their position in plan.Accesses, which is why the loop
        // counts. The outer side of an index nested loop and both sides of a merge join are
        // exempt, as these algorithms read those inputs through by design.
        const auto position = static_cast<int32_t>(i);
        const auto algorithm = plan.JoinPlan->Algorithm;
        if (algorithm == JoinAlgorithm::IndexNestedLoop &&
            position == plan.JoinPlan->OuterAccessIndex) {
          continue;
        }
        if (algorithm == JoinAlgorithm::MergeJoin && (position == plan.JoinPlan->OuterAccessIndex ||
                                                      position == plan.JoinPlan->InnerAccessIndex)) {
          continue;
        }
      }
      out.push_back("Query '" + plan.Query + "' performs a full scan on table '" +
                    access.Table->Name() + "' (" + std::to_string(access.Table->ExpectedRows()) +
                    " expected rows). Consider adding a WHERE clause or index.");
    }
  }
}

// Returns null for a position outside the list, negative ones included. The pointer refers into
// plan.Accesses and lasts only as long as that vector stays unchanged.
const TableAccess* AccessAt(const QueryPlan& plan, int32_t position) {
  if (position < 0 || position >= static_cast<int32_t>(plan.Accesses.size())) return nullptr;
  return &plan.Accesses[static_cast<size_t>(position)];
}

// Warns when the rows visited, outer times inner, reach 10000. An outer estimate of 50 with an
// inner table of undeclared size counts as 50 * 256 = 12800 and is reported; an outer estimate of
// 30 gives 7680 and is not.
void CheckNestedLoopJoins(const std::vector<QueryPlan>& plans, Caveats& out) {
  for (const auto& plan : plans) {
    if (!plan.JoinPlan || plan.JoinPlan->Algorithm != JoinAlgorithm::NestedLoop) continue;
    const TableAccess* outer = AccessAt(plan, plan.JoinPlan->OuterAccessIndex);
    const TableAccess* inner = AccessAt(plan, plan.JoinPlan->InnerAccessIndex);
    if (outer == nullptr || inner == nullptr) continue;
    // Held in 64 bits, because a product such as 100000 * 100000 does not fit in 32. The outer
    // side uses the estimate after filtering, while the inner side uses the whole table, which
    // each rescan may have to read.
    const int64_t outer_rows = std::max<int64_t>(outer->EstimatedRows, 1);
    const int64_t inner_rows =
        inner->Table->ExpectedRows() < 1 ? 256 : inner->Table->ExpectedRows();
    if (outer_rows * inner_rows < 10000) continue;
    out.push_back("Query '" + plan.Query + "' uses a nested-loop join (" +
                  plan.JoinPlan->Complexity + "). Without an index probe on '" +
                  inner->Table->Name() + "', the generator may need to rescan up to " +
                  std::to_string(inner_rows) + " row(s) for each of " + std::to_string(outer_rows) +
                  " outer row(s).");
  }
}

// One table, aggregates and no GROUP BY: no buffer at all.
bool IsAggregateSelect(const QueryPlan& plan) {
  // plan.Select must be set; both callers test it before they get here.
  return plan.Accesses.size() == 1 && plan.Select->GroupBy.empty() &&
         SelectPipelineChoice::HasSelectAggregates(*plan.Select);
}

bool Binds(const TableAccess& access, const std::string& column) {
  return std::any_of(access.Bindings.begin(), access.Bindings.end(),
                     [&](const AccessBinding& b) { return NameCompare::Equal(b.Column, column); });
}

// The one access of a grouping already yields the rows of a group
// together: it reads at most one row, or the GROUP BY columns it does not
// fix by equality are the columns it orders by next (an index's columns
// after its bound ones, a full scan's primary key). An index that leads
// with the GROUP BY columns would then gain nothing.
bool AccessServesGrouping(const TableAccess& access, const ParsedSelectQuery& select) {
  // With at most one row there is at most one group, whatever the GROUP BY names.
  if (access.Kind == TableAccessKind::PrimaryKeyLookup ||
      (access.Kind == TableAccessKind::Index && access.Mode == IndexAccessMode::UniqueLookup)) {
    return true;
  }
  // Holds the columns that order the rows once the bound ones are fixed. It stays empty for a
  // table scan without a primary key, and then only a GROUP BY whose columns are all bound can be
  // served.
  std::vector<std::string> next;
  if (access.Kind == TableAccessKind::Index && access.Index) {
    const auto& columns = access.Index->Columns();
    // The smaller of the two sizes keeps the start iterator inside the column list.
    next.assign(columns.begin() + static_cast<std::ptrdiff_t>(
                                      std::min(access.Bindings.size(), columns.size())),
                columns.end());
  } else if (access.Kind == TableAccessKind::FullScan && access.Table->PrimaryKey() != nullptr) {
    next.push_back(access.Table->PrimaryKey()->Name());
  }
  std::vector<std::string> unbound;
  for (const auto& item : select.GroupBy) {
    // A grouping item that does not resolve to a column of this table cannot be compared with an
    // index order, so the whole grouping counts as not served.
    const ColumnDef* column = SelectPipelineChoice::TryResolveGroupByColumn(item, *access.Table);
    if (column == nullptr) return false;
    if (Binds(access, column->Name())) continue;
    // Repeated columns are counted once, since the comparison below works with the number of
    // distinct ones: GROUP BY b, b needs one ordering column, not two.
    const bool seen = std::any_of(unbound.begin(), unbound.end(), [&](const std::string& name) {
      return NameCompare::Equal(name, column->Name());
    });
    if (!seen) unbound.push_back(column->Name());
  }
  // Also keeps the iterator range in the next statement within next.
  if (unbound.size() > next.size()) return false;
  // Compares as sets, because groups stay together whatever the order inside the leading run. For
  // an index on (a, b, c) with a bound, GROUP BY c, b is served; GROUP BY c alone is not, since
  // the first ordering column is b.
  return std::all_of(unbound.begin(), unbound.end(), [&](const std::string& name) {
    return std::any_of(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(unbound.size()),
                       [&](const std::string& n) { return NameCompare::Equal(n, name); });
  });
}

// The inner access of a join probes by the join key: a primary-key lookup
// or an index probe bound to a column of the outer table.
bool InnerProbesJoinKey(const QueryPlan& plan) {
  // Goes through EffectiveJoinPlan instead of plan.JoinPlan, because the caller also gets here
  // when that optional is empty.
  const JoinPlan join = SelectPipelineChoice::EffectiveJoinPlan(plan);
  const TableAccess* inner = AccessAt(plan, join.InnerAccessIndex);
  if (inner == nullptr ||
      (inner->Kind != TableAccessKind::PrimaryKeyLookup && !inner->UsesIndexProbe())) {
    return false;
  }
  // A probe bound only to literals does not count: it fetches the same rows for every outer row
  // and leaves the join key unserved.
  return std::any_of(inner->Bindings.begin(), inner->Bindings.end(), [](const AccessBinding& b) {
    return b.Value && b.Value->ExprKind() == QueryExprKind::ColumnRef;
  });
}

// Describes how a SELECT is carried out when it has to order, group or deduplicate within a
// bounded buffer. The flags below mirror the shape of the query, and each message has its own
// combination of them. The combinations are not all exclusive: the sort line can appear together
// with a grouping or union line. Changing one flag therefore affects several messages.
void CheckMaterializedOrdering(const std::vector<QueryPlan>& plans, Caveats& out) {
  for (const auto& plan : plans) {
    if (plan.Kind != QueryKind::Select || !plan.Select || plan.Accesses.empty()) continue;
    const ParsedSelectQuery& select = *plan.Select;
    const bool single = plan.Accesses.size() == 1;
    const bool join = !single;
    const bool g = !select.GroupBy.empty();
    const bool o = !select.OrderBy.empty();
    const bool u = !select.UnionBranches.empty();
    const bool dst = select.Distinct;
    const bool ud = select.UnionDistinct;
    const bool w = WindowFunctionItems::HasWindowFunctions(select.SelectItems);
    // An aggregate found only in HAVING counts as well. GROUP BY x HAVING COUNT(*) > 1 thus gets
    // the grouped-aggregate text and not the plain GROUP BY one.
    const bool a = SelectPipelinePredicates::HasAggregateExpressions(select.SelectItems) ||
                   (select.Having && SelectPipelinePredicates::HasAggregateExpression(select.Having));
    // Windows stream exactly when the pipeline selection streams them: the
    // primary key ascending as the one ORDER BY key and an access that
    // delivers rows in that order.
    const bool s = single && SelectPipelineChoice::CanStreamWindowFunctions(select, plan.Accesses[0],
                                                                             false);
    // The aggregate select returns one row: the ordering node the planner
    // puts above it sorts nothing.
    const bool mps = !IsAggregateSelect(plan) && plan.HasNode(QueryPlanNodeKind::MultiPassSort);
    const bool app = plan.HasNode(QueryPlanNodeKind::Append);
    // The quote around the query name is left open here; each message closes it with its own
    // leading apostrophe.
    const std::string head = "Query '" + plan.Query;
    const std::string n = std::to_string(plan.SortBufferRows);
    const bool nested_join =
        !plan.JoinPlan || plan.JoinPlan->Algorithm == JoinAlgorithm::NestedLoop ||
        plan.JoinPlan->Algorithm == JoinAlgorithm::IndexNestedLoop;
    // Advice to add an index the query already has is left out with the
    // line that gives it.
    const bool grouping_served = single && g && AccessServesGrouping(plan.Accesses[0], select);

    if (mps) {
      out.push_back(head + "' uses multi-pass bounded sort (buffer " + n +
                    " rows). Consider adding an index whose leading columns match the requested "
                    "order to avoid repeated full scans.");
    }
    // The plain GROUP BY pair: this text without ORDER BY, the next one with it, where a second
    // phase sorts the groups. Both give way when the access already delivers the groups together.
    if (single && g && !o && !u && !dst && !w && !a && !grouping_served) {
      out.push_back(head + "' uses multi-pass bounded GROUP BY (buffer " + n +
                    " rows). Consider adding an index whose leading columns match the GROUP BY "
                    "columns to avoid repeated full scans.");
    }
    if (single && g && o && !u && !dst && !w && !a && !grouping_served) {
      out.push_back(head + "' uses two-phase multi-pass GROUP BY with ORDER BY (buffer " + n +
                    " rows per phase). Consider adding an index matching the GROUP BY columns to "
                    "reduce inner-phase scan passes.");
    }
    // Deduplicating UNION comes in the same two forms, split by ORDER BY. UNION ALL is kept out by
    // ud and handled at the end of the loop.
    if (single && u && ud && !o && !g && !dst && !w) {
      out.push_back(head + "' uses multi-pass bounded UNION dedup (buffer " + n +
                    " rows). UNION scans all branches on every pass. Consider UNION ALL if "
                    "deduplication is not required.");
    }
    if (single && u && ud && o && !g && !dst && !w) {
      out.push_back(head + "' uses two-phase multi-pass UNION dedup with ORDER BY (buffer " + n +
                    " rows per phase). UNION scans all branches on every inner pass. Consider "
                    "UNION ALL if deduplication is not required.");
    }
    // Only windows that cannot be streamed are reported, and only under an ORDER BY, the clause
    // the suggested index has to match.
    if (single && w && !s && o && !g && !u) {
      out.push_back(head + "' uses multi-pass bounded RANK/ROW_NUMBER (buffer " + n +
                    " rows). Consider adding an index whose leading columns match the ORDER BY to "
                    "enable streaming window function evaluation.");
    }
    // Grouping with aggregates, again split by ORDER BY into a two-phase and a one-phase text. The
    // a flag keeps these two apart from the plain GROUP BY pair above.
    if (single && g && !w && a && o && !grouping_served) {
      out.push_back(head + "' uses two-phase multi-pass sorted grouped aggregate (buffer " + n +
                    " rows per phase). Consider adding an index matching the GROUP BY columns to "
                    "reduce inner-phase scan passes.");
    }
    if (single && g && !w && a && !o && !grouping_served) {
      out.push_back(head + "' uses multi-pass bounded grouped aggregate (buffer " + n +
                    " rows). Consider adding an index whose leading columns match the GROUP BY to "
                    "avoid repeated full scans.");
    }
    // A missing join plan is treated as a nested loop through nested_join. The line is dropped
    // when the inner side already probes by the join key, as the index it recommends would add
    // nothing.
    if (join && g && a && !w && nested_join && !InnerProbesJoinKey(plan)) {
      out.push_back(head + "' uses multi-pass bounded join grouped aggregate (buffer " + n +
                    " rows). Each inner scan re-runs for each outer row. Consider adding an index "
                    "on the join key of the inner table.");
    }
    // UNION ALL with ORDER BY takes the sorted UNION like UNION does.
    const bool sorted_union_all =
        single && u && !ud &&
        SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan)) ==
            SelectPipeline::SortedMultiPassUnion;
    // The answer comes from the pipeline dispatch itself, not from a second set of rules here, so
    // the text follows the choice the generator makes. The Dispatch call runs only for a
    // single-table UNION ALL.
    if (sorted_union_all) {
      out.push_back(head + "' uses two-phase multi-pass UNION ALL with ORDER BY (buffer " + n +
                    " rows per phase). UNION ALL scans all branches on every inner pass.");
    }
    // What remains is UNION ALL that is neither appended nor sorted. A join lands here too when
    // its plan has no Append node, since sorted_union_all requires a single access. This line and
    // the one above cannot both appear for one query.
    if (u && !ud && !app && !sorted_union_all) {
      out.push_back(head +
                    "' uses UNION ALL in a configuration that is not supported by the "
                    "bounded-memory code generator (e.g. with ORDER BY, or UNION ALL branches that "
                    "cannot be streamed). Code generation will fail. Use UNION (with "
                    "deduplication) or ensure all branches are streamable.");
    }
  }
}

void CheckMaxStackSize(const std::vector<QueryPlan>& plans, int32_t stack_budget, Caveats& out) {
  for (const auto& plan : plans) {
    if (plan.Kind != QueryKind::Select || !plan.Select) continue;
    // Values below 1 are skipped, so only real buffers of 1 to 15 rows are reported.
    if (plan.SortBufferRows < 1 || plan.SortBufferRows > 15) continue;
    // Top-K holds exactly its LIMIT rows and reads its input once: a small
    // buffer there costs no rescans.
    if (plan.HasNode(QueryPlanNodeKind::TopK) || IsAggregateSelect(plan)) continue;
    out.push_back("Query '" + plan.Query + "' has a small sort buffer (" +
                  std::to_string(plan.SortBufferRows) + " rows) within the --max-stack " +
                  std::to_string(stack_budget) +
                  " budget. This may cause significant performance degradation from excessive "
                  "multi-pass rescans. Increase --max-stack or reduce the table's row size.");
  }
}

// Deleting a parent row means finding its child rows by the foreign-key column, which takes a scan
// of the child table when no index holds it. Reported per column, for child tables of at least
// 1000 declared rows.
void CheckCascadeWithoutIndex(const SchemaModel& model, Caveats& out) {
  for (const auto& table : model.Tables()) {
    if (table.ExpectedRows() < 1000) continue;
    for (const auto& column : table.Columns()) {
      const auto& fk = column.ForeignKey();
      if (!fk || fk->OnDelete() != OnDeleteAction::Cascade) continue;
      const bool covered = std::any_of(
          table.Indexes().begin(), table.Indexes().end(), [&](const IndexDef& index) {
            return std::any_of(index.Columns().begin(), index.Columns().end(),
                               [&](const std::string& c) { return NameCompare::Equal(c, column.Name()); });
          });
      if (covered) continue;
      out.push_back("Table '" + table.Name() + "' has a CASCADE foreign key on column '" +
                    column.Name() + "' with no covering index. Deletes on '" +
                    fk->ReferencedTable() + "' will require a full scan of '" + table.Name() +
                    "' (" + std::to_string(table.ExpectedRows()) + " expected rows).");
    }
  }
}

// Parent -> children over CASCADE keys, in order of first appearance.
struct CascadeGraph {
  std::vector<std::string> parents;                         // spelled as first met
  std::map<std::string, std::vector<std::string>> children;  // keyed by upper-case parent
};

// Edges run from the referenced table to the one that declares the key, the direction in which a
// delete spreads.
CascadeGraph BuildCascadeGraph(const SchemaModel& model) {
  CascadeGraph graph;
  for (const auto& table : model.Tables()) {
    for (const auto& column : table.Columns()) {
      const auto& fk = column.ForeignKey();
      if (!fk || fk->OnDelete() != OnDeleteAction::Cascade) continue;
      const std::string key = Upper(fk->ReferencedTable());
      // The first key to name a parent creates its entry and records its spelling, so parents
      // holds each table once, in model order. Two CASCADE columns from Orders to Users still list
      // Orders a single time, which keeps the walk from following the same edge twice.
      auto [it, inserted] = graph.children.try_emplace(key);
      if (inserted) graph.parents.push_back(fk->ReferencedTable());
      auto& kids = it->second;
      const bool listed = std::any_of(kids.begin(), kids.end(), [&](const std::string& k) {
        return NameCompare::Equal(k, table.Name());
      });
      if (!listed) kids.push_back(table.Name());
    }
  }
  return graph;
}

// The walk never extends a path with a table already on it, so CASCADE
// cycles and self-references end (they have caveats of their own). Very
// branchy schemas could list exponentially many chains; the list stops at a
// fixed number of distinct chains.
constexpr size_t kMaxCascadeChains = 64;

// Depth-first walk that extends one shared path in place. The path must not be empty on entry and
// is back in its entry state on return, because every push is matched by a pop after the recursive
// call.
void WalkCascade(const CascadeGraph& graph, std::vector<std::string>& path,
                 std::vector<std::string>& reported, Caveats& out) {
  const auto it = graph.children.find(Upper(path.back()));
  if (it == graph.children.end()) return;
  for (const auto& child : it->second) {
    // Tested before each child, so the recursion unwinds promptly once the list is full; the
    // callers still pop their own entries.
    if (reported.size() >= kMaxCascadeChains) return;
    const bool on_path = std::any_of(path.begin(), path.end(), [&](const std::string& t) {
      return NameCompare::Equal(t, child);
    });
    if (on_path) continue;
    path.push_back(child);
    // Three tables make two levels of cascading; a single parent and child is no chain. For A -> B
    // -> C -> D, a walk from A reports A -> B -> C and then the full chain.
    if (path.size() >= 3) {
      const std::string text = JoinPath(path);
      const std::string key = Upper(text);
      // A linear search is enough here, as the list cannot grow beyond kMaxCascadeChains.
      if (std::find(reported.begin(), reported.end(), key) == reported.end()) {
        reported.push_back(key);
        out.push_back("Multi-level CASCADE chain detected: " + text +
                      ". Deleting from the root table will cascade across multiple levels.");
      }
    }
    WalkCascade(graph, path, reported, out);
    path.pop_back();
  }
}

// Every parent is a starting point, so a chain's tail is reported in its own right. The reported
// list is shared between the walks, which makes the limit apply to the whole schema and not to
// each start.
void CheckCascadeChains(const SchemaModel& model, Caveats& out) {
  const CascadeGraph graph = BuildCascadeGraph(model);
  std::vector<std::string> reported;
  for (const auto& parent : graph.parents) {
    std::vector<std::string> path = {parent};
    WalkCascade(graph, path, reported, out);
  }
}

// The larger header applies once the block count exceeds 2^32 - 1, the highest value that fits in
// 32 bits.
int32_t BlockHeaderSize(int64_t block_count) { return block_count > 4294967295LL ? 48 : 40; }

void CheckRowSizeExceedsInline(const SchemaModel& model, int32_t block_size, int64_t block_count,
                               Caveats& out) {
  // With 4096-byte blocks and the smaller header the limit is 4096 - (40 + 48) = 4008: a row of
  // 4008 bytes passes, one of 4009 is reported.
  const int64_t limit = static_cast<int64_t>(block_size) - (BlockHeaderSize(block_count) + 48);
  for (const auto& table : model.Tables()) {
    if (table.RowByteSize() <= limit) continue;
    out.push_back("Table '" + table.Name() + "' has large rows (" +
                  std::to_string(table.RowByteSize()) +
                  " bytes each). Storing and updating them requires extra I/O and storage space.");
  }
}

std::string Counted(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

void CheckCacheSizing(const SchemaModel& model, int32_t block_size, int32_t cache_size,
                      Caveats& out) {
  // Sizes of zero or less mean there is nothing to judge; the test also guards the division below.
  if (cache_size <= 0 || block_size <= 0) return;
  // Rounds down, because a partial block cannot hold a cached one: 10000 bytes at 4096 per block
  // are 2 slots.
  const int64_t slots = cache_size / block_size;
  // One tree per table and per index, the index of a UNIQUE column
  // included; the figures name both, as the sum alone reads like a
  // miscount.
  const auto tables = static_cast<int64_t>(model.Tables().size());
  int64_t indexes = 0;
  for (const auto& table : model.Tables()) indexes += static_cast<int64_t>(table.Indexes().size());
  const int64_t trees = tables + indexes;
  // Asks for two slots per tree. Three tables with two indexes make 5 trees and need 10 slots, so
  // with 4096-byte blocks the advice reads 40 KB.
  if (slots >= 2 * trees) return;
  out.push_back("Cache (" + CaveatAnalyzer::FormatBytes(cache_size) +
                ") may be too small for the schema (" + Counted(tables, "table", "tables") +
                " and " + Counted(indexes, "index", "indexes") + "). Consider at least " +
                CaveatAnalyzer::FormatBytes(2 * trees * block_size) + " to avoid write failures.");
}

// Applies whatever the ON DELETE action is. The first row of such a table has no earlier row to
// point to, hence the advice about root rows.
void CheckSelfReferentialForeignKeys(const SchemaModel& model, Caveats& out) {
  for (const auto& table : model.Tables()) {
    for (const auto& column : table.Columns()) {
      const auto& fk = column.ForeignKey();
      if (!fk || !NameCompare::Equal(fk->ReferencedTable(), table.Name())) continue;
      out.push_back("Column '" + column.Name() + "' in table '" + table.Name() +
                    "' is a self-referential foreign key (references '" + table.Name() + "." +
                    fk->ReferencedColumn() +
                    "'). Ensure root rows use NULL or a sentinel value that satisfies the "
                    "constraint.");
    }
  }
}

// Edges run from the declaring table to the one it references, the reverse of CascadeGraph.
struct FkGraph {
  std::map<std::string, std::vector<std::string>> edges;  // upper-case table -> referenced
};

// visited collects upper-case keys and is never cleared, so each table is entered once over all
// the starts. path holds the spelled names of the tables currently open. An edge back to an open
// table closes a cycle; an edge to a finished one does not. This gives one line per closing edge
// and is not a listing of every possible cycle.
void DfsFindFkCycle(const FkGraph& graph, const std::string& table, std::vector<std::string>& visited,
                    std::vector<std::string>& path, Caveats& out) {
  const std::string key = Upper(table);
  visited.push_back(key);
  path.push_back(table);
  const auto it = graph.edges.find(key);
  if (it != graph.edges.end()) {
    for (const auto& next : it->second) {
      const std::string next_key = Upper(next);
      if (std::find(visited.begin(), visited.end(), next_key) == visited.end()) {
        DfsFindFkCycle(graph, next, visited, path, out);
        continue;
      }
      const auto first = std::find_if(path.begin(), path.end(), [&](const std::string& t) {
        return Upper(t) == next_key;
      });
      // Visited but no longer on the path: that table was explored completely before, and this
      // edge leads to no open table.
      if (first == path.end()) continue;
      // Tables that merely lead into the cycle are cut off. With the path A, B, C and an edge from
      // C to B, the text reads B -> C -> B.
      std::vector<std::string> cycle(first, path.end());
      cycle.push_back(*first);
      out.push_back("Circular foreign-key dependency detected: " + JoinPath(cycle) +
                    ". Deleting rows from tables in this cycle may fail with a constraint "
                    "violation if no ordering exists that satisfies all referential constraints. "
                    "Consider using ON DELETE SET NULL or restructuring the schema.");
    }
  }
  path.pop_back();
}

void CheckForeignKeyCycles(const SchemaModel& model, Caveats& out) {
  FkGraph graph;
  for (const auto& table : model.Tables()) {
    // Creates an entry even for a table without foreign keys. A referenced name that is absent
    // from the model has none, and the search treats it as a dead end.
    auto& refs = graph.edges[Upper(table.Name())];
    for (const auto& column : table.Columns()) {
      const auto& fk = column.ForeignKey();
      // Self-references are left to CheckSelfReferentialForeignKeys; as edges they would show up
      // here again as cycles of one table.
      if (!fk || NameCompare::Equal(fk->ReferencedTable(), table.Name())) continue;
      const bool listed = std::any_of(refs.begin(), refs.end(), [&](const std::string& r) {
        return NameCompare::Equal(r, fk->ReferencedTable());
      });
      if (!listed) refs.push_back(fk->ReferencedTable());
    }
  }
  std::vector<std::string> visited;
  // Starting from each unvisited table reaches the parts of the schema that no foreign key
  // connects.
  for (const auto& table : model.Tables()) {
    if (std::find(visited.begin(), visited.end(), Upper(table.Name())) != visited.end()) continue;
    std::vector<std::string> path;
    DfsFindFkCycle(graph, table.Name(), visited, path, out);
  }
}

void CheckTotalStorageEstimate(const SchemaModel& model, int32_t block_size, int64_t block_count,
                               Caveats& out) {
  // The largest 64-bit value is taken as having no capacity to compare with; multiplying it by the
  // block size further down would also overflow.
  if (block_count == std::numeric_limits<int64_t>::max()) return;
  const int64_t usable_per_block = std::max<int64_t>(static_cast<int64_t>(block_size) - 128, 64);
  int64_t total = 0;
  for (const auto& table : model.Tables()) {
    if (table.ExpectedRows() <= 0) continue;
    // Worked through with 4096-byte blocks, 92-byte rows, 1000 rows and one index: 100 bytes per
    // row, 3968 / 100 = 39 rows per block, 26 data blocks after rounding up, 27 with the tree's
    // share, and 27 + 27 / 2 = 40 blocks in all. Two replicas double that to 80.
    const int64_t row_bytes = std::max<int64_t>(table.RowByteSize() + 8, 1);
    // A row larger than the usable space would give zero here and break the division in the next
    // line, so at least one row per block is assumed.
    const int64_t rows_per_block = std::max<int64_t>(usable_per_block / row_bytes, 1);
    const int64_t data_blocks = (table.ExpectedRows() + rows_per_block - 1) / rows_per_block;
    // Adds a twentieth for the tree above the data, at least one block so that small tables are
    // charged for it as well.
    const int64_t tree_blocks = data_blocks + std::max<int64_t>(data_blocks / 20, 1);
    const int64_t table_blocks =
        tree_blocks + static_cast<int64_t>(table.Indexes().size()) * tree_blocks / 2;
    total += table_blocks * table.Replicas();
  }
  // Divide before multiplying so huge block counts cannot overflow.
  const int64_t usable_blocks = block_count / 100 * 80 + block_count % 100 * 80 / 100;
  if (total <= usable_blocks) return;
  out.push_back("Estimated data size (~" + CaveatAnalyzer::FormatBytes(total * block_size) +
                " from EXPECT hints) may exceed device capacity (~" +
                CaveatAnalyzer::FormatBytes(usable_blocks * block_size) +
                " usable). The database could fill up before all expected rows are written. "
                "Consider increasing --block-count or reducing EXPECT / REPLICAS.");
}

}  // namespace

// Picks the largest unit that fits and drops the remainder, so 1536 prints as "1 KB" and 1048575
// as "1023 KB". Figures in the messages can therefore read lower than the exact values that were
// compared.
std::string CaveatAnalyzer::FormatBytes(int64_t bytes) {
  if (bytes >= 1073741824) return std::to_string(bytes / 1073741824) + " GB";
  if (bytes >= 1048576) return std::to_string(bytes / 1048576) + " MB";
  if (bytes >= 1024) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes) + " bytes";
}

// The checks do not depend on each other's results, so reordering the calls changes only the order
// of the returned texts.
std::vector<std::string> CaveatAnalyzer::Analyze(const SchemaModel& model,
                                                 const std::vector<QueryPlan>& plans,
                                                 int32_t block_size, int32_t cache_size,
                                                 int64_t block_count, int32_t stack_budget) {
  Caveats out;
  CheckFullScansOnLargeTables(plans, out);
  CheckNestedLoopJoins(plans, out);
  CheckMaterializedOrdering(plans, out);
  CheckCascadeWithoutIndex(model, out);
  CheckCascadeChains(model, out);
  CheckRowSizeExceedsInline(model, block_size, block_count, out);
  CheckCacheSizing(model, block_size, cache_size, out);
  CheckSelfReferentialForeignKeys(model, out);
  CheckForeignKeyCycles(model, out);
  CheckMaxStackSize(plans, stack_budget, out);
  CheckTotalStorageEstimate(model, block_size, block_count, out);
  return out;
}

}  // namespace quillmark
