/*
 * Turns a schema model into the ten files of the generated C database and writes them out.
 * BuildFiles checks the schema against the device, plans the queries, sorts the emitters' header
 * texts into buffers and wraps these into four headers, then builds six sources that include the
 * last of them. Emit runs this under a process-wide lock, after making sure that no output would
 * land on an input. Failures are thrown as exceptions, and no file is written until all texts have
 * been built and checked.
 */
#include "emit/output/c_emitter.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "core/emit/c_name_helper.h"
#include "core/emit/code_writer.h"
#include "core/emit/generated_text.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type.h"
#include "core/model/quillmark_error.h"
#include "core/query/query_planner.h"
#include "emit/layout/generation_layout_exception.h"
#include "emit/layout/runtime_layout_calculator.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "emit/layout/stack_usage_computer.h"
#include "emit/output/emitted_file.h"
#include "emit/output/generated_name_check.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/query_helpers.h"
#include "emit/runtime/runtime_emitter.h"
#include "emit/storage/block_addressing_emitter.h"
#include "emit/storage/cache_emitter.h"
#include "emit/storage/config_emitter.h"
#include "emit/storage/crc32c_emitter.h"
#include "emit/storage/header_emitter.h"
#include "emit/storage/record_encoding_emitter.h"
#include "emit/storage/record_format_emitter.h"
#include "emit/storage/records_emitter.h"
#include "emit/storage/superblock_emitter.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"
#include "platform/file_system.h"

namespace quillmark {
namespace {

// Counted in logical blocks, so it is multiplied by BlocksPerLogical before it is compared with
// --block-count.
constexpr int64_t kMetadataBlocks = 16;

// Ten buffers that the emitter texts are sorted into.
struct Buffers {
  std::string config;
  std::string detail;
  std::string head;
  std::string public_text;
  // Indexed by part - 1, so a part must lie between 1 and 6. BuildFiles joins the parts in this
  // order, which makes the part number decide where a declaration stands in quil_internal.h.
  std::string internal[6];

  // Public lines to one buffer, detail lines to another (the same one for
  // RouteDetail, public first), internal lines to the emitter's part.
  void Sort(std::string_view text, std::string& public_to, std::string& detail_to, int part) {
    const EmittedSections sections = EmittedFile::SplitSections(text);
    public_to += sections.Public;
    detail_to += sections.Detail;
    internal[part - 1] += sections.Internal;
  }
  void Route(std::string_view text, int part) { Sort(text, public_text, detail, part); }
  // The head text stands in quil.h before the include of quil_internal_types.h, so the detail
  // types can use what it declares; text sent through Route comes after that include.
  void RouteHead(std::string_view text, int part) { Sort(text, head, detail, part); }
  void RouteDetail(std::string_view text, int part) { Sort(text, detail, detail, part); }
  // Here the text is split in two rather than three: the outer half goes to quil_config.h, which
  // the other headers build on, and the inner half to the given part.
  void RouteConfig(std::string_view text, int part) {
    const auto [outer, inner] = EmittedFile::SplitPublicAndInternal(text);
    config += outer;
    internal[part - 1] += inner;
  }
  // Keeps the whole text out of the public headers, whatever its own section marks say; the outer
  // half goes first.
  void RouteAllInternal(std::string_view text, int part) {
    const auto [outer, inner] = EmittedFile::SplitPublicAndInternal(text);
    internal[part - 1] += outer;
    internal[part - 1] += inner;
  }
};

std::string Include(std::string_view header) { return "#include \"" + std::string(header) + "\"\n"; }

// Compares in lower case, so tables whose C names differ from a reserved one only by case are
// refused too. This also covers file systems that ignore case.
void CheckReservedNames(const std::vector<TableDef>& tables) {
  static const std::set<std::string, std::less<>> kReserved = {"config", "runtime", "crc32c",
                                                               "types"};
  for (const auto& table : tables) {
    const std::string c_name = CNameHelper::CName(table.Name());
    if (kReserved.contains(NameCompare::ToLower(c_name))) {
      throw InvalidOperationError("Table name '" + table.Name() + "' is reserved: it would generate 'quil_" +
                                  c_name + ".h' which conflicts with a system-generated file.");
    }
  }
}

// The same file reached by another spelling or a link counts as the same.
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  // equivalent needs existing files, and on a first run the output is not there yet. The fallback
  // resolves the part of each path that exists and compares the results as text.
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  const auto canonical_a = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const auto canonical_b = std::filesystem::weakly_canonical(b, error);
  return !error && canonical_a == canonical_b;
}

// Tests each output name against each input, so that a schema file kept in the output directory
// under a generated name stops the run before anything is written.
void CheckOutputsSpareInputs(const std::string& output_directory,
                             const std::vector<std::string>& protected_paths) {
  for (const auto& name : CEmitter::GetOutputFileNames()) {
    const std::filesystem::path output = std::filesystem::path(output_directory) / name;
    for (const auto& input : protected_paths) {
      if (SamePath(output, input)) {
        throw InvalidOperationError("Output file '" + output.string() + "' would overwrite '" +
                                    input + "', an input of this run. Choose another output "
                                    "directory with -o.");
      }
    }
  }
}

// The largest a packed row can get: the null bitmap plus every column at full width. A
// varbinary(100) counts as 108 bytes. The length is widened to 64 bits before the addition, so a
// huge declared length cannot overflow.
int64_t MaxPackedRowSize(const TableDef& table) {
  int64_t size = table.NullBitmapBytes();
  for (const auto& column : table.Columns()) {
    size += column.Type() == QuillType::VarBinary ? int64_t{column.ArrayLength()} + 8
                                                  : column.ByteSize();
  }
  return size;
}

// A local static is created on first use, safely even when threads race for it, and all callers
// share the one mutex.
std::mutex& EmissionLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// BuildFiles picks names by position, and CheckOutputsSpareInputs tests the same list, so
// reordering or inserting an entry means changing the indexes in BuildFiles as well.
const std::vector<std::string>& CEmitter::GetOutputFileNames() {
  static const std::vector<std::string> kNames = {
      "quil_config.h",  "quil_internal_types.h", "quil.h",        "quil_internal.h",
      "quil_records.c", "quil_block.c",          "quil_runtime.c", "quil_tables.c",
      "quil_indexes.c", "quil_queries.c"};
  return kNames;
}

std::vector<GeneratedFile> CEmitter::BuildFiles(const SchemaModel& model,
                                                const GeneratorConfig& config) {
  const auto& tables = model.Tables();
  // Computed once and handed to both the configuration header and its source, so that the two
  // agree on the sizes.
  const auto sizes = ConfigEmitter::BuildPerVersionSizes(tables, model.Version());
  CheckReservedNames(tables);
  ValidateMetadataFits(tables, config);
  ValidateSingleReplicaPages(tables, config);
  ValidateVarBinarySizes(tables, config);

  // Texts that depend on neither the schema's names nor its queries: the
  // runtime's own identifiers, which no schema name may generate again.
  const std::string crc_header = Crc32cEmitter::BuildHeader();
  const std::string addressing_header = BlockAddressingEmitter::BuildHeader();
  const std::string record_format_header = RecordFormatEmitter::BuildHeader();
  const std::string record_types_header = RecordsEmitter::BuildHeader();
  const std::string encoding_header = RecordEncodingEmitter::BuildHeader();
  CodeWriter lock_writer;
  RuntimeEmitter::EmitAtomicHelperMacros(lock_writer, config.LockStrategy);
  const std::string lock_macros = lock_writer.ToString();
  const std::string cache_header = CacheEmitter::BuildHeader(config);
  const std::string ring_header = SuperblockEmitter::BuildHeader();
  const std::string runtime_header = RuntimeEmitter(CodeWriter(), tables, config).EmitHeaderInternal();
  const std::string query_helpers =
      QueryHelpers::IntegerArithmeticHelpers() + QueryHelpers::NullBitHelper();
  // These are the very strings routed into the buffers below, so the names checked are the names
  // emitted. A new text with fixed identifiers has to be added to this list as well as routed.
  GeneratedNameCheck::Check(model, {crc_header, addressing_header, record_format_header,
                                    record_types_header, encoding_header, lock_macros,
                                    cache_header, ring_header, runtime_header,
                                    query_helpers});

  // Not const, because the sort buffer pass writes row counts into the plans. It has to run before
  // the frame computation and the query emitters take them.
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  // The driver reported the sizing problems before emission; here only the
  // row counts stored in the plans matter.
  SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), config);

  // Buffers only grow at the end, so the order of the calls below is the order of the declarations
  // in each header. C needs a type declared before it is used by value, so moving a call can break
  // the generated code.
  Buffers buffers;
  buffers.RouteHead(HeaderEmitter::EmitTypesHeader(tables), 1);
  // The largest query frame goes into the configuration along with the layout, which is why the
  // plans have to be complete before this header text is built.
  buffers.RouteConfig(ConfigEmitter::Emit(config, tables, sizes,
                                          StackUsageComputer::LargestQueryFrameBytes(config, tables, plans)),
                      1);
  buffers.RouteAllInternal(crc_header, 1);
  buffers.RouteHead(addressing_header, 1);
  buffers.RouteConfig(record_format_header, 1);
  buffers.RouteAllInternal(record_types_header, 1);
  buffers.RouteAllInternal(encoding_header, 1);
  buffers.RouteConfig(lock_macros, 1);
  buffers.RouteDetail(cache_header, 2);
  buffers.RouteDetail(ring_header, 2);
  buffers.Route(runtime_header, 3);
  // All tables are declared before the first index, and all indexes before the first query, in the
  // public text as well as in the internal parts.
  for (const auto& table : tables) buffers.Route(TableEmitter::EmitHeader(table), 4);
  for (const auto& table : tables) {
    for (const auto& index : table.Indexes()) {
      buffers.Route(IndexEmitter::EmitHeader(table, index), 5);
    }
  }
  for (const auto& plan : plans) buffers.Route(QueryEmitter::EmitHeader(plan), 6);
  buffers.RouteAllInternal(query_helpers, 6);

  std::vector<GeneratedFile> files;
  const auto& names = GetOutputFileNames();
  files.push_back({names[0], EmittedFile::WrapHeader(names[0], "QUIL_CONFIG_H", buffers.config)});
  files.push_back({names[1], EmittedFile::WrapHostedHeader(names[1], "QUIL_INTERNAL_TYPES_H",
                                                           names[2], "QUIL_H",
                                                           Include(names[0]) + "\n" + buffers.detail)});
  // quil.h includes quil_internal_types.h in its middle: after the configuration and head types
  // that the detail text builds on, and before the public text that may need the detail types
  // complete.
  files.push_back({names[2], EmittedFile::WrapHeader(
                                 names[2], "QUIL_H",
                                 Include(names[0]) + "\n" + buffers.head + "\n" +
                                     Include(names[1]) + "\n" + buffers.public_text)});
  std::string internal = Include(names[2]) + "\n";
  for (const auto& part : buffers.internal) internal += part;
  files.push_back({names[3], EmittedFile::WrapHeader(names[3], "QUIL_INTERNAL_H", internal)});

  // One include is enough for every source: quil_internal.h includes quil.h, which brings in the
  // configuration and the internal types.
  const std::vector<std::string> includes = {names[3]};
  files.push_back({names[4], EmittedFile::WrapSource(
                                 names[4],
                                 ConfigEmitter::EmitSource(tables, model.Version(), sizes) + Crc32cEmitter::BuildSource() +
                                     BlockAddressingEmitter::BuildSource() + RecordFormatEmitter::BuildSource() +
                                     RecordEncodingEmitter::BuildSource() +
                                     CacheEmitter::BuildRecordVisitSource(config),
                                 includes)});
  files.push_back({names[5], EmittedFile::WrapSource(
                                 names[5], CacheEmitter::BuildSource(config) + SuperblockEmitter::BuildSource(),
                                 includes)});
  files.push_back({names[6], EmittedFile::WrapSourceWithInternal(
                                 names[6], RuntimeEmitter(CodeWriter(), tables, config).EmitSourceInternal(),
                                 includes)});
  std::string table_sources;
  for (const auto& table : tables) table_sources += TableEmitter::EmitSource(table, tables);
  // The dispatch calls a function of every table, so it is emitted once for the whole schema,
  // behind the per-table sources in quil_tables.c.
  table_sources += EmitRepairDeleteDispatch(tables);
  files.push_back({names[7], EmittedFile::WrapSourceWithInternal(names[7], table_sources, includes)});
  std::string index_sources;
  for (const auto& table : tables) {
    for (const auto& index : table.Indexes()) index_sources += IndexEmitter::EmitSource(table, index);
  }
  files.push_back({names[8], EmittedFile::WrapSourceWithInternal(names[8], index_sources, includes)});
  std::string query_sources;
  for (const auto& plan : plans) query_sources += QueryEmitter::EmitSource(plan, config.MaxStack);
  // After the queries' own emission, which reports what it cannot write in
  // the query's own words.
  GeneratedNameCheck::CheckParameters(model, plans, config.MaxStack);
  files.push_back({names[9], EmittedFile::WrapSourceWithInternal(names[9], query_sources, includes)});

  // Checks all the files before returning any, so a stray non-ASCII character in one text keeps
  // the whole set from being written.
  for (const auto& file : files) GeneratedText::ValidateAscii(file.Text, file.Name);
  return files;
}

int CEmitter::Emit(const SchemaModel& model, const GeneratorConfig& config,
                   const std::string& output_directory,
                   const std::vector<std::string>& protected_paths) {
  // Held until the last file is written, so two calls in one process cannot mix their files in a
  // shared directory. It does not hold back other processes.
  const std::lock_guard<std::mutex> guard(EmissionLock());
  // The directory is made before the path check, so that the output paths resolve through a real
  // directory, links included.
  FileSystem::CreateDirectories(output_directory);
  CheckOutputsSpareInputs(output_directory, protected_paths);
  // Builds every text before the first write. A schema or layout error thrown here leaves the
  // files of an earlier run as they were.
  const std::vector<GeneratedFile> files = BuildFiles(model, config);
  for (const auto& file : files) {
    GeneratedText::WriteAsciiFile((std::filesystem::path(output_directory) / file.Name).string(),
                                  file.Text);
  }
  return static_cast<int>(files.size());
}

// Writes a C function that hands a row delete to the right table by its id. The case labels are
// the tables' positions in model order, the numbering SuperblockSlots::FromTables uses: the first
// table is case 0, the second case 1. The id passed at run time must follow the same order.
std::string CEmitter::EmitRepairDeleteDispatch(const std::vector<TableDef>& tables) {
  CodeWriter writer;
  writer.Line(
      "quil_status_t quil_repair_delete_row_(quil_db_t *db, quil_table_id_t table_id, "
      "const uint8_t *key, uint8_t klen)");
  writer.OpenBlock("");
  {
    // The object returned by If keeps the generated block open for as long as it lives, so the C++
    // braces around it decide where the C block ends. The switch below works the same way.
    const auto null_check = writer.If("db == NULL || key == NULL");
    writer.Line("return QUIL_ERR_PARAM;");
  }
  // Without tables nothing reads the key length.
  if (tables.empty()) writer.Line("(void)klen;");
  // Needs no initial value, since every case and the default assign it.
  writer.Line("quil_status_t st;");
  {
    const auto dispatch = writer.Switch("table_id");
    for (size_t slot = 0; slot < tables.size(); ++slot) {
      writer.Line("case " + std::to_string(slot) + ":");
      // Case labels have no scope object of their own, so their bodies are indented by hand, and
      // each raise must be paired with a lowering.
      writer.SetIndentLevel(writer.IndentLevel() + 1);
      writer.Line("st = quil_" + CNameHelper::CName(tables[slot].Name()) +
                  "_repair_delete_by_key_(db, key, klen);");
      writer.Line("break;");
      writer.SetIndentLevel(writer.IndentLevel() - 1);
    }
    // An id that belongs to no table returns a parameter error. Without tables this is the only
    // label, which keeps the switch valid and st assigned.
    writer.Line("default:");
    writer.SetIndentLevel(writer.IndentLevel() + 1);
    writer.Line("st = QUIL_ERR_PARAM;");
    writer.Line("break;");
    writer.SetIndentLevel(writer.IndentLevel() - 1);
  }
  writer.Line("return st;");
  writer.CloseBlock("");
  writer.Blank();
  return writer.ToString();
}

// Refuses a device that has no room beyond the metadata blocks. With one device block per logical
// block, 16 blocks are refused and 17 pass. The tables play no part.
void CEmitter::ValidateMetadataFits(const std::vector<TableDef>&, const GeneratorConfig& config) {
  const int64_t per_logical = config.BlocksPerLogical();
  if (config.BlockCount <= kMetadataBlocks * per_logical) {
    throw GenerationLayoutException("--block-count=" + std::to_string(config.BlockCount) +
                                    " is too small. Raise --block-count to at least " +
                                    std::to_string(kMetadataBlocks * per_logical + 1) + ".");
  }
}

void CEmitter::ValidateSingleReplicaPages(const std::vector<TableDef>& tables,
                                          const GeneratorConfig& config) {
  // Without a program page size there is nothing to check, and returning here also keeps the
  // divisions below from dividing by zero.
  if (config.ProgramPageSize <= 0) return;
  const int64_t block = config.LogicalBlockSize();
  const int64_t page = config.ProgramPageSize;
  // Whole pages only, as the division rounds down. A 4096-byte block with 2048-byte pages holds 2,
  // so a table with one replica is refused, and the message proposes 8192-byte blocks or 1024-byte
  // pages. Both proposals give 4 pages, one above the minimum.
  if (block / page >= 3) return;
  for (const auto& table : tables) {
    if (table.Replicas() != 1) continue;
    throw GenerationLayoutException(
        "Table '" + table.Name() + "' has REPLICAS 1: its tree blocks keep two program pages "
        "free for commit markers, so a block needs at least 3 pages, but a " +
        std::to_string(block) + "-byte block holds " + std::to_string(block / page) +
        " pages of --program-page-size " + std::to_string(page) + ". Raise --block-size to " +
        std::to_string(4 * page) + ", lower --program-page-size to " + std::to_string(block / 4) +
        ", or raise the table's REPLICAS.");
  }
}

// Checks that the widest row of each table with a VarBinary column could be stored on the device
// at all, even when it is alone there. Tables without such a column are skipped.
void CEmitter::ValidateVarBinarySizes(const std::vector<TableDef>& tables,
                                      const GeneratorConfig& config) {
  const int32_t header_size = RuntimeLayoutCalculator::ComputeBlockHeaderSize(
      RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(config).Bytes);
  const int64_t capacity = RuntimeLayoutCalculator::ComputeMaxValueBytes(config, header_size);
  for (const auto& table : tables) {
    if (!table.HasVarBinary()) continue;
    const int64_t size = MaxPackedRowSize(table);
    // A row that fills the capacity exactly still fits.
    if (size <= capacity) continue;
    // Lists every VarBinary column of the table, since the limit is on the row as a whole and
    // shortening any of them helps.
    std::string columns;
    for (const auto& column : table.Columns()) {
      if (column.Type() != QuillType::VarBinary) continue;
      if (!columns.empty()) columns += ", ";
      columns += "varbinary(" + std::to_string(column.ArrayLength()) + ") '" + column.Name() + "'";
    }
    const int64_t per_block = int64_t{config.LogicalBlockSize()} - header_size;
    // Rounds the missing bytes up to whole logical blocks, adds them to the present count and
    // converts the sum to the unit of --block-count. If 5000 bytes are missing and a block carries
    // 4000 after its header, 2 logical blocks are added.
    const int64_t suggested =
        (config.LogicalBlockCount() + (size - capacity + per_block - 1) / per_block) *
        config.BlocksPerLogical();
    throw QuillmarkError(
        "Table '" + table.Name() + "': maximum packed row size (" + std::to_string(size) +
        " bytes) exceeds the device capacity (" + std::to_string(capacity) + " bytes from " +
        std::to_string(config.BlockCount) + " \u00d7 " + std::to_string(config.BlockSize) +
        "-byte blocks; oversize values spill into an overflow chain that consumes additional "
        "blocks). VarBinary column(s): " +
        columns + ". Raise --block-count to \u2265 " + std::to_string(suggested) +
        ", or raise --block-size, or reduce N in varbinary(N).");
  }
}

}  // namespace quillmark
