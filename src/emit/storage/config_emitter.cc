/*
 * Builds the text of C preprocessor macros and declarations that fix the sizes, limits and slot
 * numbers of a generated storage library. Emit first derives the superblock, tree and block
 * permutation layouts from the configuration and the tables and runs the checks, and only then
 * starts a CodeWriter that the helpers share and append to in output order. Lines written while an
 * InternalSection lives are visible to C code only when QUIL_INTERNAL is defined; the rest are
 * visible to any includer. The position of a table, index or foreign key in its list becomes its
 * slot number in the output, so list order is part of the result. Sizes that C can derive are
 * written as macro expressions, while those that need the schema or a search are computed here and
 * written as literals.
 */
#include "emit/storage/config_emitter.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/emit/c_unsigned_literal.h"
#include "core/model/name_compare.h"
#include "emit/layout/generation_layout_exception.h"
#include "emit/layout/runtime_layout_calculator.h"
#include "emit/layout/stack_usage_computer.h"
#include "emit/layout/storage_calculator.h"

namespace quillmark {
namespace {

// Wraps the number in the stdint.h macro, so 1000 becomes UINT64_C(1000) and C arithmetic on it is
// done in at least 64 bits.
std::string U64(uint64_t value) { return "UINT64_C(" + std::to_string(value) + ")"; }

// Writes lines between "#ifdef QUIL_INTERNAL" and its "#endif" for as long
// as the object lives.
class InternalSection {
 public:
  // The opening line is written by the constructor, so where the object is declared decides what
  // the condition covers. The writer is held by reference and has to outlive the section.
  explicit InternalSection(CodeWriter& writer, bool blank_after_opening = false) : writer_(writer) {
    writer_.Line("#ifdef QUIL_INTERNAL");
    if (blank_after_opening) writer_.Blank();
  }
  // The closing line comes from the destructor, so the enclosing brace decides where the section
  // ends. In Emit each section sits in its own inner scope, which closes it before later public
  // lines and before the text is returned.
  ~InternalSection() { writer_.Line("#endif /* QUIL_INTERNAL */"); }
  // A copy would write a second #endif for the same #ifdef when it is destroyed.
  InternalSection(const InternalSection&) = delete;
  InternalSection& operator=(const InternalSection&) = delete;

 private:
  CodeWriter& writer_;
};

// The generated bitmap arithmetic counts the bits of one chunk in uint32_t.
void CheckBitmapArithmetic(const GeneratorConfig& config) {
  // Same formula as QUIL_BITMAP_CHUNK_BITS in the output, with 15 in the place of
  // QUIL_RECORD_OVERHEAD, so the two have to change together. It is computed in int64_t so that
  // the product can exceed 32 bits here and be compared. A block of 4096 gives 4081 / 4 = 1020
  // words and 32640 bits.
  const auto chunk_bits = [](int64_t block_size) { return (block_size - 15) / 4 * 32; };
  if (chunk_bits(config.LogicalBlockSize()) <= int64_t{UINT32_MAX}) return;
  // Halves the size until its bit count fits, to give the user a usable limit in the message. From
  // 1073741824 the count is 8589934464, which is too large; one halving gives 536870912 with
  // 4294967168 bits, just under UINT32_MAX.
  int64_t largest = config.LogicalBlockSize();
  while (chunk_bits(largest) > int64_t{UINT32_MAX}) largest /= 2;
  throw GenerationLayoutException("--block-size " + std::to_string(config.BlockSize) +
                                  " is too large for the generated bitmap arithmetic. Use at most "
                                  "--block-size " +
                                  std::to_string(largest) + ".");
}

// Yields exactly eight characters, which is what a 32-bit hexadecimal literal can hold. The text
// is not checked for being hexadecimal, so the caller has to pass digits that are valid after 0x.
std::string ChecksumHex(const std::string& checksum) {
  // A longer checksum keeps its leading digits: 0123456789 becomes 01234567.
  if (checksum.size() >= 8) return checksum.substr(0, 8);
  // Zeros go on the left so that the numeric value stays the same: abc becomes 00000abc.
  return std::string(8 - checksum.size(), '0') + checksum;
}

// Emit calls this inside an InternalSection, so the includes and macros written here also depend
// on QUIL_INTERNAL.
void WriteAssertAndGuards(CodeWriter& writer, bool internal_asserts) {
  // With asserts off the expression is dropped unevaluated, so an asserted expression must have no
  // side effect the program needs. The concurrency guard macros are not defined in this branch at
  // all, so code that uses them has to be compiled conditionally too.
  if (!internal_asserts) {
    writer.Line("#define QUIL_ASSERT(expr) ((void)0)");
    writer.Blank();
    writer.Blank();
    return;
  }
  writer.Line("#include <stdio.h>");
  writer.Line("#include <stdlib.h>");
  // The doubled backslash ends the emitted line with a single one, which continues the macro. The
  // do/while (0) wrapper makes the macro a single statement, so it can stand in an if/else without
  // braces.
  writer.Line("#define QUIL_ASSERT(expr) \\");
  writer.Line(
      "    do { if (!(expr)) { fprintf(stderr, \"QUIL_ASSERT: (%s) at %s:%d\\n\", #expr, __FILE__, "
      "__LINE__); \\");
  writer.Line("         fflush(stderr); abort(); } } while (0)");
  writer.Blank();
  // The guard macros count entries in a 32-bit counter, and both fetch operations return the value
  // from before the change. Entering expects 0 and leaving expects 1. If a second thread enters
  // while the first is inside, it reads 1 and the assert aborts. The counter has to start at zero,
  // and each enter needs one exit. The three branches supply the same operation through MSVC
  // intrinsics, GCC or Clang builtins, or C11 atomics.
  for (const char* line : {
           "#if defined(_MSC_VER)",
           "#  pragma intrinsic(_InterlockedExchangeAdd)",
           "#  define QUIL_GUARD_FETCH_INC_(p) ((uint32_t)_InterlockedExchangeAdd((volatile long "
           "*)(p), 1L))",
           "#  define QUIL_GUARD_FETCH_DEC_(p) ((uint32_t)_InterlockedExchangeAdd((volatile long "
           "*)(p), -1L))",
           "#elif defined(__GNUC__) || defined(__clang__)",
           "#  define QUIL_GUARD_FETCH_INC_(p) __atomic_fetch_add((p), 1U, __ATOMIC_ACQ_REL)",
           "#  define QUIL_GUARD_FETCH_DEC_(p) __atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL)",
           "#else",
           "#  include <stdatomic.h>",
           "#  define QUIL_GUARD_FETCH_INC_(p) atomic_fetch_add_explicit((_Atomic uint32_t *)(p), "
           "1U, memory_order_acq_rel)",
           "#  define QUIL_GUARD_FETCH_DEC_(p) atomic_fetch_sub_explicit((_Atomic uint32_t *)(p), "
           "1U, memory_order_acq_rel)",
           "#endif",
           "#define QUIL_CONCURRENT_GUARD_ENTER(p) do { uint32_t _gprev = "
           "(uint32_t)QUIL_GUARD_FETCH_INC_(p); QUIL_ASSERT(_gprev == 0U); } while (0)",
           "#define QUIL_CONCURRENT_GUARD_EXIT(p)  do { uint32_t _gprev = "
           "(uint32_t)QUIL_GUARD_FETCH_DEC_(p); QUIL_ASSERT(_gprev == 1U); } while (0)",
       }) {
    writer.Line(line);
  }
  writer.Blank();
}

void WriteSlotMacros(CodeWriter& writer, const std::vector<TableDef>& tables,
                     const SuperblockSlots& slots) {
  InternalSection section(writer, true);
  // The top two bits of an owner value tell the kind and the rest hold the slot: table slot 3 is
  // 0x0003, index slot 3 is 0x4003 and foreign key slot 3 is 0x8003. Slots have to stay below
  // 0x4000, or the kinds run into each other and into the fixed values from 0xFF00 up.
  for (const char* line : {
           "#define QUIL_OWNER_TABLE(slot)   ((uint16_t)(0x0000U | (uint16_t)(slot)))",
           "#define QUIL_OWNER_INDEX(slot)   ((uint16_t)(0x4000U | (uint16_t)(slot)))",
           "#define QUIL_OWNER_FK(slot)      ((uint16_t)(0x8000U | (uint16_t)(slot)))",
           "#define QUIL_OWNER_SB            ((uint16_t)0xFF00U)",
           "#define QUIL_OWNER_BITMAP        ((uint16_t)0xFF01U)",
           "#define QUIL_OWNER_BB            ((uint16_t)0xFF02U)",
           "#define QUIL_OWNER_UNKNOWN       ((uint16_t)0xFFFFU)",
       }) {
    writer.Line(line);
  }
  writer.Blank();

  // The loop position is the table's ID and owner slot, so putting a table anywhere but at the end
  // renumbers those after it.
  for (size_t k = 0; k < tables.size(); ++k) {
    const TableDef& table = tables[k];
    const std::string name = NameCompare::ToUpper(table.Name());
    const std::string prefix = "#define QUIL_TABLE_" + name;
    writer.Line("/* Table " + table.Name() + " */");
    writer.Line(prefix + "_ID         " + CUnsignedLiteral::Write(static_cast<int64_t>(k)));
    writer.Line("#define QUIL_OWNER_TABLE_" + name + "     QUIL_OWNER_TABLE(" +
                CUnsignedLiteral::Write(static_cast<int64_t>(k)) + ")");
    writer.Line(prefix + "_ROW_SIZE   " + CUnsignedLiteral::Write(table.RowByteSize()));
    // This macro exists only for tables with variable-length binary columns, so code shared
    // between tables cannot assume it.
    if (table.HasVarBinary()) writer.Line(prefix + "_MIN_PACKED_SIZE " + CUnsignedLiteral::Write(RuntimeLayoutCalculator::ComputeMinPackedSize(table)));
    writer.Line(prefix + "_REPLICAS   " + CUnsignedLiteral::Write(table.Replicas()));
    writer.Line(prefix + "_LIVE       1U");
    // Left out when no positive row count is given, so its absence, not a zero, means that nothing
    // is expected.
    if (table.ExpectedRows() > 0) writer.Line(prefix + "_EXPECT     " + CUnsignedLiteral::Write(table.ExpectedRows()));
    writer.Blank();
  }

  // Writes slot, owner and live macros for one kind of object, numbering names by position. The
  // two prefixes are separate because they differ for indexes: a first index ITEMS_BY_NAME gives
  // QUIL_IDX_ITEMS_BY_NAME with slot 0 and QUIL_OWNER_INDEX_ITEMS_BY_NAME, which goes through
  // QUIL_OWNER_INDEX.
  const auto write_kind = [&](const std::string& macro, const std::string& owner,
                              const std::vector<std::string>& names, const std::string& max_line) {
    for (size_t k = 0; k < names.size(); ++k) {
      const std::string slot = CUnsignedLiteral::Write(static_cast<int64_t>(k));
      writer.Line("#define QUIL_" + macro + "_" + names[k] + " " + slot);
      writer.Line("#define QUIL_OWNER_" + owner + "_" + names[k] + " QUIL_OWNER_" + owner + "(" +
                  slot + ")");
      writer.Line("#define QUIL_" + macro + "_" + names[k] + "_LIVE 1U");
    }
    // The maximum is at least 1 even when there are no names, because standard C has no arrays of
    // length zero and the macro would otherwise be unusable as an array length.
    writer.Line(max_line + CUnsignedLiteral::Write(std::max<int64_t>(1, static_cast<int64_t>(names.size()))));
    writer.Blank();
  };
  // The table name is part of the macro name, so indexes with the same name on two tables get
  // separate macros. Foreign keys are named by table and column below for the same reason.
  std::vector<std::string> index_names;
  for (const auto& slot : slots.Indexes) {
    index_names.push_back(NameCompare::ToUpper(slot.TableName) + "_" +
                          NameCompare::ToUpper(slot.IndexName));
  }
  std::vector<std::string> fk_names;
  for (const auto& slot : slots.ForeignKeys) {
    fk_names.push_back(NameCompare::ToUpper(slot.TableName) + "_" +
                       NameCompare::ToUpper(slot.ColumnName));
  }
  write_kind("IDX", "INDEX", index_names, "#define QUIL_MAX_INDEXES             ");
  write_kind("FK", "FK", fk_names, "#define QUIL_MAX_FK_INDEXES          ");
}

// Unlike macro bodies, these array declarations need their dimensions at once, so the
// QUIL_SB_*_CAPACITY macros have to be written before this is called.
void WriteSlotTableDeclarations(CodeWriter& writer, size_t version_count) {
  InternalSection section(writer, true);
  for (const char* line : {
           "extern const uint8_t quil_table_live_[QUIL_SB_TABLE_CAPACITY];",
           "extern const uint8_t quil_index_live_[QUIL_SB_INDEX_CAPACITY];",
           "extern const uint8_t quil_fk_live_[QUIL_SB_FK_CAPACITY];",
           "extern const uint8_t quil_table_replicas_[QUIL_SB_TABLE_CAPACITY];",
           "extern const uint8_t quil_index_replicas_[QUIL_SB_INDEX_CAPACITY];",
           "extern const uint8_t quil_fk_replicas_[QUIL_SB_FK_CAPACITY];",
       }) {
    writer.Line(line);
  }
  {
    // The inner scope ends the life of the returned object after the three fields, before the
    // first declaration that uses quil_sb_sizes_t is written.
    auto sizes = writer.TypedefStruct("quil_sb_sizes_t");
    writer.Line("uint32_t table_count;");
    writer.Line("uint32_t index_count;");
    writer.Line("uint32_t fk_count;");
  }
  writer.Blank();
  // Used as the first dimension of the by-version arrays, so it has to precede them and be at
  // least 1. With 3 versions the rows are 0 to 2.
  writer.Line("#define QUIL_SB_MAX_SCHEMA_VERSION " + CUnsignedLiteral::Write(static_cast<int64_t>(version_count)));
  for (const char* line : {
           "extern const quil_sb_sizes_t quil_sb_sizes_by_version_[QUIL_SB_MAX_SCHEMA_VERSION];",
           "extern const uint8_t "
           "quil_table_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_TABLE_CAPACITY];",
           "extern const uint8_t "
           "quil_index_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_INDEX_CAPACITY];",
           "extern const uint8_t "
           "quil_fk_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_FK_CAPACITY];",
           "uint8_t quil_sb_table_replica_count_(uint32_t schema_version, uint32_t slot);",
           "uint8_t quil_sb_index_replica_count_(uint32_t schema_version, uint32_t slot);",
           "uint8_t quil_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot);",
       }) {
    writer.Line(line);
  }
  writer.Blank();
}

}  // namespace

// Every layout is computed and checked before the first line is written, so a configuration
// rejected by an exception yields no partial text. The result depends only on the arguments;
// nothing is kept between calls.
std::string ConfigEmitter::Emit(const GeneratorConfig& config, const std::vector<TableDef>& tables,
                                const std::vector<VersionSizes>& per_version_sizes,
                                int64_t query_frame) {
  const SuperblockSlots slots = SuperblockSlots::FromTables(tables);
  // An empty list means the caller has no sizes at hand, so they are built from the tables and the
  // schema version. Only their number is needed here, as the dimension of the by-version arrays.
  const size_t version_count = per_version_sizes.empty()
                                   ? BuildPerVersionSizes(tables, config.SchemaVersion).size()
                                   : per_version_sizes.size();

  const SuperblockLayout layout = RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables);
  RuntimeLayoutCalculator::ValidateSuperblockLayout(config, layout);
  RuntimeLayoutCalculator::ValidateMetadataRecordLayout(config, layout);
  const BetreeLayout tree = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4);
  const BlockPermutation permutation = RuntimeLayoutCalculator::DescribeBlockPermutation(config);
  // Has to pass before QUIL_BITMAP_CHUNK_BITS is emitted, since that macro multiplies in 32 bits
  // and would wrap for a larger block.
  CheckBitmapArithmetic(config);

  const int64_t block_size = config.LogicalBlockSize();
  const DiskBlockIdLayout& ids = layout.DiskBlockId;
  CodeWriter writer;
  // Comes first because the text below relies on it for the fixed-width types and for UINT64_C and
  // UINT32_C.
  writer.Line("#include <stdint.h>");
  writer.Blank();

  writer.Line("#define QUIL_MIN_LOGICAL_BLOCK_SIZE 4096U");
  writer.Line("#define QUIL_PHYSICAL_BLOCK_SIZE    " + CUnsignedLiteral::Write(config.BlockSize));
  // Block counts go through U64 while sizes use plain unsigned literals, so the chunk count
  // expression below is evaluated in 64 bits.
  writer.Line("#define QUIL_PHYSICAL_BLOCK_COUNT   " + U64(config.BlockCount));
  writer.Line("#define QUIL_BLOCKS_PER_LOGICAL     " + CUnsignedLiteral::Write(config.BlocksPerLogical()));
  writer.Line("#define QUIL_BLOCK_SIZE          " + CUnsignedLiteral::Write(block_size));
  writer.Line("#define QUIL_BLOCK_COUNT         " + U64(config.LogicalBlockCount()));
  writer.Line("#define QUIL_PROGRAM_PAGE_SIZE   " + CUnsignedLiteral::Write(config.ProgramPageSize));
  {
    InternalSection section(writer);
    writer.Line("#define QUIL_BLOCK_PERM_BITS     " + CUnsignedLiteral::Write(permutation.Bits));
    writer.Line("#define QUIL_BLOCK_PERM_STRIDE   " + U64(permutation.Stride));
    writer.Line("#define QUIL_BLOCK_PERM_OFFSET   " + U64(permutation.Offset));
  }
  writer.Blank();

  {
    InternalSection section(writer);
    writer.Line("#define QUIL_CACHE_SIZE          " + CUnsignedLiteral::Write(config.CacheSize));
  }
  writer.Line("#define QUIL_CACHE_BLOCKS        " +
              CUnsignedLiteral::Write(RuntimeLayoutCalculator::ComputeCacheSlots(config)));
  writer.Blank();

  {
    InternalSection section(writer);
    writer.Line("#define QUIL_SB_TOTAL            16U");
  }
  writer.Line("#define QUIL_SB_ACTIVE           2U");
  writer.Blank();

  // QUIL_RECORD_OVERHEAD only has to be defined where these macros are used, since a macro body is
  // expanded there. With 1020 words per chunk, 100000 blocks need (100000 + 32640 - 1) / 32640 = 4
  // chunks; the added term rounds up, so a partly used last chunk is counted. The total rounds up
  // to whole 32-bit words: 100031 / 32 = 3125 words, or 12500 bytes.
  const std::pair<const char*, const char*> bitmap_sizes[] = {
      {"QUIL_BITMAP_CHUNK_WORDS",
       "(((uint32_t)QUIL_BLOCK_SIZE - (uint32_t)QUIL_RECORD_OVERHEAD) / 4U)"},
      {"QUIL_BITMAP_CHUNK_PAYLOAD_BYTES", "(QUIL_BITMAP_CHUNK_WORDS * 4U)"},
      {"QUIL_BITMAP_CHUNK_BITS", "(QUIL_BITMAP_CHUNK_WORDS * 32U)"},
      {"QUIL_BITMAP_CHUNK_COUNT",
       "((uint32_t)((QUIL_BLOCK_COUNT + (uint64_t)QUIL_BITMAP_CHUNK_BITS - 1U) / "
       "(uint64_t)QUIL_BITMAP_CHUNK_BITS))"},
      {"QUIL_BITMAP_TOTAL_BYTES", "((((uint32_t)QUIL_BLOCK_COUNT + 31U) / 32U) * 4U)"},
  };
  for (const auto& [name, value] : bitmap_sizes) {
    // The name and its value go on two lines, joined by the trailing backslash, so nothing may be
    // written between them.
    writer.Line("#define " + std::string(name) + " \\");
    writer.Line("    " + std::string(value));
  }
  writer.Blank();

  {
    InternalSection section(writer);
    writer.Line("#define QUIL_ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))");
  }
  writer.Blank();

  writer.Line("#define QUIL_TOUCHED_BLOCKS_CAPACITY " + CUnsignedLiteral::Write(config.TouchedBlocksCapacity));
  writer.Line("#define QUIL_MARKER_STACK_COUNT      8U");
  writer.Line("#define QUIL_UNMARKED_CAPACITY       4U");
  // For a block of 4096 this is 273 + 8 = 281 records. The marker limit is defined through it and
  // follows any change.
  writer.Line("#define QUIL_MAX_RECORDS_PER_BLOCK ((QUIL_BLOCK_SIZE / 15U) + 8U)");
  writer.Line("#define QUIL_MAX_MARKERS_PER_BLOCK QUIL_MAX_RECORDS_PER_BLOCK");
  writer.Blank();

  writer.Line("#define QUIL_DISK_BLOCK_ID_BYTES " + CUnsignedLiteral::Write(ids.Bytes));
  {
    InternalSection section(writer);
    writer.Line("#define QUIL_DISK_BLOCK_ID_BITS  " + CUnsignedLiteral::Write(ids.Bits));
    // MaxMacro is inserted as it stands, unlike the numbers around it, so it has to be a complete
    // C expression already.
    writer.Line("#define QUIL_DISK_BLOCK_ID_MAX   " + ids.MaxMacro);
  }
  writer.Line("#define QUIL_BLOCK_REF_TAG_BYTES     8U");
  {
    InternalSection section(writer);
    // A reference holds one disk block ID per replica and a single tag. With 4-byte IDs, two
    // replicas take 2 * 4 + 8 = 16 bytes, and an overflow reference 4 more, 20. The _MAX forms put
    // QUIL_MAX_DATA_REPLICAS in the place of rc; it is defined further down, which works because
    // the bodies are expanded at use. QUIL_OVF_REF_SIZE equals QUIL_OVF_REF_BYTES(1).
    for (const char* line : {
             "#define QUIL_BLOCK_REF_BYTES(rc)     (((uint32_t)(rc) * "
             "(uint32_t)QUIL_DISK_BLOCK_ID_BYTES) + QUIL_BLOCK_REF_TAG_BYTES)",
             "#define QUIL_BLOCK_REF_BYTES_MAX     (((uint32_t)QUIL_MAX_DATA_REPLICAS * "
             "(uint32_t)QUIL_DISK_BLOCK_ID_BYTES) + QUIL_BLOCK_REF_TAG_BYTES)",
             "#define QUIL_FAT_PTR_BYTES(rc)       QUIL_BLOCK_REF_BYTES(rc)",
             "#define QUIL_FAT_PTR_BYTES_MAX       QUIL_BLOCK_REF_BYTES_MAX",
             "#define QUIL_OVF_REF_BYTES(rc)       (4U + QUIL_BLOCK_REF_BYTES(rc))",
             "#define QUIL_OVF_REF_BYTES_MAX       (4U + QUIL_BLOCK_REF_BYTES_MAX)",
             "#define QUIL_OVF_REF_SIZE            (4U + QUIL_DISK_BLOCK_ID_BYTES + "
             "QUIL_BLOCK_REF_TAG_BYTES)",
         }) {
      writer.Line(line);
    }
  }
  writer.Blank();

  {
    InternalSection section(writer);
    writer.Line("#define QUIL_FAT_PTR_WORDS           " + CUnsignedLiteral::Write(tree.FatPtrWords));
    writer.Line("#define QUIL_FAT_PTR_SIZE            " + CUnsignedLiteral::Write(tree.FatPtrSize));
  }
  writer.Line("#define QUIL_BETREE_MAX_FANOUT       " + CUnsignedLiteral::Write(tree.MaxFanout));
  writer.Line("#define QUIL_BETREE_MAX_PIVOT_BYTES  " + CUnsignedLiteral::Write(tree.MaxPivotBytes));
  writer.Line("#define QUIL_BETREE_MAX_DEPTH        " + CUnsignedLiteral::Write(tree.MaxDepth));
  // Allows a full fanout of pending entries for each level: a fanout of 16 and a depth of 8 give
  // 128.
  writer.Line(
      "#define QUIL_BETREE_WALKER_PENDING_CAPACITY (QUIL_BETREE_MAX_FANOUT * "
      "QUIL_BETREE_MAX_DEPTH)");
  writer.Line("#define QUIL_MAX_OVF_CHAIN_LEN       " +
              CUnsignedLiteral::Write(RuntimeLayoutCalculator::ComputeMaxOverflowChainLength(tables, block_size)));
  {
    InternalSection section(writer);
    writer.Line("#define QUIL_LONGEST_VALUE_BYTES     " +
                CUnsignedLiteral::Write(RuntimeLayoutCalculator::ComputeLongestValueBytes(tables)));
  }
  writer.Line("#define QUIL_REPAIR_PENDING_DELETE_QUEUE_SIZE 4U");
  writer.Line("#define QUIL_KNOWN_CORRUPT_RING_CAP 8U");
  writer.Blank();

  {
    InternalSection section(writer);
    // The subtraction is unsigned, so the pivot limit plus 16 has to stay below the block size;
    // otherwise the result wraps to a huge row limit.
    writer.Line(
        "#define QUIL_MAX_INLINE_ROW          (QUIL_BLOCK_SIZE - QUIL_BETREE_MAX_PIVOT_BYTES - "
        "16U)");
    writer.Blank();
    writer.Line(
        "#define QUIL_LEAF_RECORD_PAYLOAD_MAX  (QUIL_BLOCK_SIZE - 2U * QUIL_RECORD_OVERHEAD)");
    // A direct leaf payload must leave room for a second record in the same
    // program page (page-aware builds) or block.
    writer.Line("#define QUIL_LEAF_DIRECT_PAYLOAD_CAP_(klen, rc) ((void)(klen), (void)(rc), \\");
    // The page case applies only if a page size is set and is smaller than the block. For a page
    // of 512 the cap is 256 less one record overhead, so two such records with their overheads
    // fill the page exactly. Otherwise one overhead is first taken off the block and the rest is
    // halved. Both arguments are evaluated and discarded, and the comma operator keeps the macro
    // out of constant expressions such as static array lengths.
    writer.Line(
        "    ((QUIL_PROGRAM_PAGE_SIZE > 0U && QUIL_PROGRAM_PAGE_SIZE < QUIL_BLOCK_SIZE) \\");
    writer.Line(
        "        ? (((uint32_t)QUIL_PROGRAM_PAGE_SIZE / 2U) - (uint32_t)QUIL_RECORD_OVERHEAD) \\");
    writer.Line(
        "        : ((((uint32_t)QUIL_BLOCK_SIZE - (uint32_t)QUIL_RECORD_OVERHEAD) / 2U) - "
        "(uint32_t)QUIL_RECORD_OVERHEAD)))");
  }
  writer.Blank();

  // A block of 4096 allows 4096 / 16 + 1 = 257 entries. With a pivot limit of 100 each takes 112
  // bytes, so the whole array needs 28784.
  writer.Line("#define QUIL_LEAF_COMPACT_ENTRY_BYTES  (12U + QUIL_BETREE_MAX_PIVOT_BYTES)");
  writer.Line("#define QUIL_LEAF_COMPACT_MAX_ENTRIES  ((QUIL_BLOCK_SIZE / 16U) + 1U)");
  writer.Line(
      "#define QUIL_LEAF_COMPACT_ENTRIES_BYTES  (QUIL_LEAF_COMPACT_MAX_ENTRIES * "
      "QUIL_LEAF_COMPACT_ENTRY_BYTES)");
  writer.Blank();

  {
    InternalSection section(writer);
    // An alias for a macro that is itself internal, so it has to stay in a section: without
    // QUIL_INTERNAL the name it expands to would not exist.
    writer.Line("#define QUIL_METADATA_BLOCKS     QUIL_SB_TOTAL");
  }
  writer.Blank();
  {
    InternalSection section(writer);
    writer.Line("#define QUIL_RESERVED_BLOCKS     " +
                CUnsignedLiteral::Write(StorageCalculator::ReservedBlocksFor(tables, config)));
  }
  writer.Blank();
  {
    // Rows deleted on one chain of ON DELETE actions, the first included:
    // the deepest chain fits the stack budget.
    InternalSection section(writer);
    // This is the one use of query_frame in Emit, so a change in that frame size affects no other
    // line of the output.
    writer.Line("#define QUIL_CASCADE_DEPTH_MAX   " +
                CUnsignedLiteral::Write(StackUsageComputer::CascadeDepthBound(config, tables, query_frame)));
  }
  writer.Blank();

  {
    InternalSection section(writer, true);
    // The generated superblock code refuses images of version 0, so a schema
    // without statements is stored as version 1, the one version its slot
    // tables describe.
    writer.Line("#define QUIL_SCHEMA_VERSION      " + CUnsignedLiteral::Write(std::max(1, config.SchemaVersion)));
    // ChecksumHex supplies exactly eight digits, so the literal fits the 32 bits of UINT32_C
    // whatever the length of the stored checksum.
    writer.Line("#define QUIL_SCHEMA_CHECKSUM     UINT32_C(0x" +
                ChecksumHex(config.SchemaChecksum) + ")");
    writer.Blank();
    WriteAssertAndGuards(writer, config.InternalAsserts);
  }
  writer.Blank();

  // These three have to stay above WriteSlotTableDeclarations, whose extern arrays take them as
  // dimensions.
  writer.Line("#define QUIL_SB_TABLE_CAPACITY   " + CUnsignedLiteral::Write(layout.TableCapacity));
  writer.Line("#define QUIL_SB_INDEX_CAPACITY   " + CUnsignedLiteral::Write(layout.IndexCapacity));
  writer.Line("#define QUIL_SB_FK_CAPACITY      " + CUnsignedLiteral::Write(layout.FkCapacity));
  writer.Blank();

  {
    InternalSection section(writer);
    // This is the plain number of tables, with no floor of 1 as for QUIL_MAX_INDEXES, so it is
    // zero for a schema without tables.
    writer.Line("#define QUIL_TABLE_COUNT         " + CUnsignedLiteral::Write(static_cast<int64_t>(tables.size())));
  }
  writer.Blank();

  writer.Line("#define QUIL_MAX_DATA_REPLICAS   4U");
  {
    InternalSection section(writer);
    writer.Line("#define QUIL_READ_REPAIR_ATTEMPTS " + CUnsignedLiteral::Write(config.ReadRepairAttempts));
  }
  writer.Blank();

  // Gets the same tables and slots that the layouts above were based on; the numbering it writes
  // follows their order.
  WriteSlotMacros(writer, tables, slots);
  writer.Blank();
  WriteSlotTableDeclarations(writer, version_count);
  writer.Blank();
  return writer.ToString();
}

}  // namespace quillmark
