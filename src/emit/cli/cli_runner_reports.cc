/*
 * Prints three console reports on a schema and its query plans: storage estimates, static memory
 * and performance caveats. Figures come from the layout calculators and the caveat analyzer, pass
 * through small helpers that pad them into columns, and go out line by line before a final flush.
 * The plans must have had their sort buffers sized beforehand, because the memory report reads the
 * row counts stored in them.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "core/query/caveat_analyzer.h"
#include "emit/cli/cli_runner.h"
#include "emit/cli/query_plan_reporting.h"
#include "emit/cli/text_cut.h"
#include "emit/layout/handle_layout.h"
#include "emit/layout/runtime_layout_calculator.h"
#include "emit/layout/stack_usage_computer.h"
#include "emit/layout/storage_calculator.h"

namespace quillmark {
namespace {

// Blocks of the superblock ring, a fixed figure of the device layout.
constexpr int64_t kMetadataBlocks = 16;
// Tree walks carry four marker words per fat pointer.
constexpr int32_t kMarkerWords = 4;
// A plan whose buffer was not sized keeps this many rows.
constexpr int32_t kDefaultSortBufferRows = 256;

// The sign of the width picks the side: a negative one left-aligns, as for labels, and a positive
// one right-aligns, as for figures.
std::string Cell(std::string_view text, int width) { return TextCut::Pad(text, width); }
std::string Cell(int64_t value, int width) { return TextCut::Pad(std::to_string(value), width); }
// Accepts the same signed widths as Cell, so -12 and 12 both give 12 spaces; a negative value cast
// straight to size_t would ask for a huge string.
std::string Blank(int width) { return std::string(static_cast<size_t>(width < 0 ? -width : width), ' '); }
std::string Rule(int length) { return std::string(static_cast<size_t>(length), '-'); }

// A label padded to 36 and a right-aligned figure: the memory report's line.
std::string MemoryLine(std::string_view label, int64_t bytes) {
  return Cell(label, -36) + " " + Cell(bytes, 10);
}

}  // namespace

void CliRunner::PrintStats(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                           const GeneratorConfig& config, bool quiet, Console& console) {
  // Leaves before any calculator runs, so a quiet run cannot stop on a layout error from this
  // report.
  if (quiet) return;
  // Figures first, so a layout error ends the run before anything is printed.
  const int64_t total = StorageCalculator::TotalEstimatedBlocks(model.Tables(), config);

  console.OutLine("Schema version : " + std::to_string(model.Version()));
  console.OutLine("Tables         : " + std::to_string(model.Tables().size()));
  console.OutLine("Block size     : " + std::to_string(config.BlockSize) + " bytes");
  console.OutLine("Metadata blocks: " + std::to_string(kMetadataBlocks));
  console.OutLine("");

  console.OutLine(Cell("Table", -20) + " " + Cell("Rows", 8) + " " + Cell("Row bytes", 10) + " " +
                  Cell("Blocks (est)", 14) + " " + Cell("Replicas", 9));
  // The column widths 20 + 8 + 10 + 14 + 9 and four separating spaces make 65; a changed column
  // changes the rule too.
  console.OutLine(Rule(65));
  // The gap is 33 characters. Together with the 4 for indent and brackets, an index name of four
  // letters puts its figure in the block column of the table rows, and a longer name shifts it
  // right.
  const std::string index_gap = Blank(12) + " " + Blank(8) + " " + Blank(10) + " ";
  for (const auto& table : model.Tables()) {
    console.OutLine(Cell(table.Name(), -20) + " " + Cell(table.ExpectedRows(), 8) + " " +
                    Cell(table.RowByteSize(), 10) + " " +
                    Cell(StorageCalculator::EstimateTableBlocks(table, config), 14) + " " +
                    Cell(table.Replicas(), 9));
    // The label is not padded: the blank cells follow it directly.
    for (const auto& index : table.Indexes()) {
      console.OutLine("  [" + index.Name() + "]" + index_gap +
                      Cell(StorageCalculator::EstimateIndexBlocks(table, index, config), 14));
    }
  }
  console.OutLine(Rule(65));
  // The total comes from the calculator and is not summed from the rows above. Two blank cells
  // skip the row columns so that it sits under the block estimates.
  console.OutLine(Cell("Total (estimated)", -20) + " " + Blank(8) + " " + Blank(10) + " " +
                  Cell(total, 14));
  console.OutLine("");

  console.OutLine(Cell("Query", -24) + " " + Cell("Plan", -36) + " " + Cell("Est rows", 10) + " " +
                  Cell("Worst case", 14));
  console.OutLine(Rule(92));
  for (const auto& plan : plans) {
    console.OutLine(Cell(plan.Query, -24) + " " + Cell(TextCut::Cut(plan.Summary, 36, 35), -36) +
                    " " + Cell(plan.EstimatedRows, 10) + " " + Cell(plan.Complexity, 14));
  }
  console.Flush();
}

// Breaks the handle down into its parts, then adds one row struct per table and one iterator per
// query. Stack use is reported apart, since each thread needs its own.
void CliRunner::PrintMemory(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                            const GeneratorConfig& config, bool quiet, Console& console) {
  if (quiet) return;
  // Every figure is 64-bit: unvalidated report settings (huge caches and
  // blocks) must not wrap the sums.
  const int64_t depth = RuntimeLayoutCalculator::DescribeBetreeLayout(config, kMarkerWords).MaxDepth;
  // Computed before the first line is printed, like the handle layout, so an error in either
  // leaves no partial report.
  const int64_t bound =
      StackUsageComputer::ComputeMaxPublicFunctionStack(config, model.Tables(), plans);
  const HandleLayout handle = RuntimeLayoutCalculator::DescribeHandleLayout(config, model.Tables());
  const int64_t lbs = config.LogicalBlockSize();
  // The factors 4 and 8 appear again in the row labels below, and must change together with them.
  const int64_t superblocks = 4 * handle.SuperblockBytes;
  const int64_t bitmaps = 8 * handle.BitmapBytes;
  // Whatever the named parts do not cover, so that the indented rows add up to HandleBytes
  // exactly. A new part printed as its own row has to be subtracted here as well, or it would be
  // counted twice.
  const int64_t rest = handle.HandleBytes - handle.CacheBytes - superblocks - bitmaps -
                       handle.WorkBufferBytes - handle.ScanIteratorBytes - handle.WalkBytes;

  console.OutLine("Schema version : " + std::to_string(model.Version()));
  console.OutLine("Lock strategy  : " + std::string(LockStrategyName(config.LockStrategy)));
  console.OutLine("Cache slots    : " + std::to_string(handle.CacheSlots) + " \u00d7 " +
                  std::to_string(lbs) + " bytes");
  console.OutLine("Max tree depth : " + std::to_string(depth));
  console.OutLine("");

  console.OutLine(Cell("Component", -36) + " " + Cell("Bytes", 10));
  console.OutLine(Rule(48));
  console.OutLine(MemoryLine("Database handle (quil_db_t)", handle.HandleBytes));
  console.OutLine("    (as compiled for 64-bit targets; C library locks as in glibc)");
  console.OutLine(MemoryLine("  Block cache", handle.CacheBytes));
  console.OutLine("    (" + std::to_string(handle.CacheSlots) + " slots x " +
                  std::to_string(handle.SlotBytes) + " B: a block, its record index and key table;");
  console.OutLine("     2 scratch blocks, a record index, the slot index, the victim's count)");
  console.OutLine(MemoryLine("  Superblock copies (4)", superblocks));
  console.OutLine("    (current, baseline, 2 published for readers)");
  console.OutLine(MemoryLine("  Block bitmaps (8)", bitmaps));
  console.OutLine(MemoryLine("  Tree work buffers", handle.WorkBufferBytes));
  // Splits the work buffers into whole blocks and a remainder. With depth 5 and 16384-byte blocks,
  // 8 x 16384 = 131072 B are blocks, and a buffer size of 135168 leaves 4096 B of entries.
  console.OutLine("    (" + std::to_string(depth + 3) + " x " + std::to_string(lbs) + " B + " +
                  std::to_string(handle.WorkBufferBytes - (depth + 3) * lbs) +
                  " B compaction entries)");
  console.OutLine(MemoryLine("  Scan iterators (rebuild, cascade)", handle.ScanIteratorBytes));
  console.OutLine(MemoryLine("  Walker stack, touched blocks", handle.WalkBytes));
  console.OutLine(MemoryLine("  Other fields and padding", rest));
  // Starts from the whole handle; the part rows above are already inside it and are not added
  // again.
  int64_t total = handle.HandleBytes;
  for (const auto& table : model.Tables()) {
    // The two leading spaces plus the inner width of 34 fill the 36-character label, which keeps
    // the figures in one column.
    console.OutLine(
        MemoryLine("  " + Cell("  " + table.Name() + " row struct", -34), table.RowByteSize()));
    total += table.RowByteSize();
  }
  console.OutLine("Queries (iterator structs, est.)");
  const CTypeSizes sizes(model.Tables(), config);
  for (const auto& plan : plans) {
    const int64_t iterator = QueryPlanReporting::IteratorBytes(plan, sizes);
    // Counted once per query. The stack line below repeats the same number for a caller that keeps
    // the iterator on its stack, and does not add to the total.
    total += iterator;
    console.OutLine(MemoryLine("  " + plan.Query + " iter", iterator));
    if (iterator > 0) console.OutLine(MemoryLine("    stack (typical caller)", iterator));
    // Skipped only when the plan still has the default 256 rows and its iterator takes no bytes.
    // The figure is a row count in the bytes column, hence the suffix, and it stays out of the
    // total.
    if (plan.SortBufferRows != kDefaultSortBufferRows || iterator > 0) {
      console.OutLine(MemoryLine("    SORT_BUFFER", plan.SortBufferRows) + "  rows");
    }
    console.OutLine(Cell("    plan", -36) + " " +
                    TextCut::Cut(QueryPlanReporting::DescribeBrief(plan), 10000, 9999));
  }
  console.OutLine(Rule(48));
  console.OutLine(MemoryLine("Total static RAM (est.)", total));
  console.OutLine("");

  console.OutLine("Per-thread (additional, not in total above):");
  console.OutLine(MemoryLine("  Worst-case call-chain stack (bound)", bound) + "  per thread");
  console.OutLine("    (closed-form upper bound over the public API; budget: " +
                  std::to_string(config.MaxStack) + " B)");
  // A bound equal to the budget passes. With 70000 against 65536 the excess shown is 4464 B. Here
  // it is only a warning, whereas a generating run checks the budget through
  // StackUsageComputer::CheckBudget and ends with an error.
  if (bound > config.MaxStack) {
    console.OutLine("    WARNING: computed bound exceeds --max-stack " +
                    std::to_string(config.MaxStack) + " B by " +
                    std::to_string(bound - config.MaxStack) + " B.");
  }
  console.Flush();
}

void CliRunner::PrintCaveats(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                             const GeneratorConfig& config, bool quiet, Console& console) {
  if (quiet) return;
  // Lists the analyzer's findings alone; the usable-space and cache-size caveats that a generating
  // run appends through DriverCaveats are not among them.
  const std::vector<std::string> caveats =
      CaveatAnalyzer::Analyze(model, plans, config.LogicalBlockSize(), config.CacheSize,
                              config.LogicalBlockCount(), config.MaxStack);
  console.OutLine("Query plans:");
  for (const auto& plan : plans) {
    console.OutLine("  - " + plan.Query + ": " + QueryPlanReporting::DescribeBrief(plan));
  }
  console.OutLine("");
  if (caveats.empty()) {
    console.OutLine("No performance caveats.");
  } else {
    console.OutLine("Performance caveats (" + std::to_string(caveats.size()) + "):");
    for (const auto& caveat : caveats) console.OutLine("  - " + caveat);
  }
  console.Flush();
}

}  // namespace quillmark
