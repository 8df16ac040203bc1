/*
 * Checks the step that turns a schema model and a configuration into the ten C files of the
 * generated engine. BuildFiles returns the texts in memory after the checks on names and sizes,
 * and Emit writes them to a directory and returns their number. Some tests look at the texts and
 * their order, others call single validators with values on both sides of a limit and compare the
 * whole message through ErrorOf. The last ones work on real directories and check that a refused
 * run leaves existing files alone.
 */
#include "emit/output/c_emitter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/model/quillmark_error.h"
#include "emit/layout/generation_layout_exception.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark::c_emitter_test {
namespace {

using test::NotNull;
using test::SampleTables;
using test::TempDir;

// Schema version and checksum are fixed values, so two runs with the same model have nothing in
// their configuration that could make the output differ.
GeneratorConfig Config(int64_t block_count = 1024, int32_t block_size = 16384) {
  GeneratorConfig config;
  config.BlockCount = block_count;
  config.BlockSize = block_size;
  config.SchemaVersion = 3;
  config.SchemaChecksum = std::string(64, 'a');
  return config;
}

TableDef Table(const char* name) {
  return TableDef(name, {ColumnDef("id", QuillType::UInt32, 0, true, true)}, {});
}

// Catches the base error type, so it also covers GenerationLayoutException, which the size checks
// throw. An empty result means that the call completed; other exceptions pass through and fail the
// test.
std::string ErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const QuillmarkError& error) {
    return error.what();
  }
  return "";
}

TEST(CEmitterTest, BuildsTheTenFilesInOrder) {
  const SchemaModel model(SampleTables(), {}, 3);
  const auto files = CEmitter::BuildFiles(model, Config());
  // Ends the test if the number is wrong, because the checks below read files by fixed position: 2
  // is quil.h and 3 is quil_internal.h.
  ASSERT_EQ(files.size(), 10u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].Name, CEmitter::GetOutputFileNames()[i]);
    const bool header = files[i].Name.ends_with(".h");
    // QUIL_DETAIL and the QUIL_INTERNAL block mark which header a line belongs to. They must be
    // used up when the texts are split and may not show up in any generated file.
    EXPECT_EQ(files[i].Text.find("QUIL_DETAIL"), std::string::npos) << files[i].Name;
    EXPECT_EQ(files[i].Text.find("#ifdef QUIL_INTERNAL"), std::string::npos) << files[i].Name;
    if (!header) {
      EXPECT_NE(files[i].Text.find("\n#include \"quil_internal.h\"\n\n"), std::string::npos)
          << files[i].Name;
    }
  }
  // quil.h: configuration, head (types), the internal types, then the public part.
  const std::string& quil_h = files[2].Text;
  const size_t config = quil_h.find("#include \"quil_config.h\"");
  const size_t row = quil_h.find("} quil_order_items_row_t;");
  const size_t detail = quil_h.find("#include \"quil_internal_types.h\"");
  // find returns npos, the largest value, for text that is missing. A missing first or second
  // marker therefore fails one of these comparisons, but a missing last one would pass, which is
  // why it gets its own check.
  EXPECT_LT(config, row);
  EXPECT_LT(row, detail);
  EXPECT_NE(detail, std::string::npos);
  EXPECT_NE(files[3].Text.find("#define QUIL_INIT_MAGIC"), std::string::npos)
      << "internal lines of the types header reach quil_internal.h";
  // The constant must reach the internal header and stay out of the public one; checking both
  // files catches a line that was dropped as well as one that was copied to both.
  EXPECT_EQ(quil_h.find("QUIL_INIT_MAGIC"), std::string::npos);
  // The CRC-32C header goes wholly to quil_internal.h; block references to the head of quil.h.
  EXPECT_NE(files[3].Text.find("quil_crc32c("), std::string::npos);
  EXPECT_EQ(quil_h.find("quil_crc32c"), std::string::npos);
  // The block reference type has to come before the include of the internal types. If it were
  // missing, npos would not be less than the position of the include, so this one comparison also
  // proves that it is there.
  EXPECT_LT(quil_h.find("} quil_block_ref_t;"), detail);
}

TEST(CEmitterTest, EmptySchemaSourcesHoldOnlyBannerAndInclude) {
  const SchemaModel model({}, {}, 0);
  const auto files = CEmitter::BuildFiles(model, Config());
  // The last two of the ten files are sources filled from the tables. Without tables they must
  // still be produced, ending in the include and two blank lines, so that the file list is the
  // same for each schema.
  for (const size_t i : {8u, 9u}) {
    EXPECT_TRUE(files[i].Text.ends_with("#include \"quil_internal.h\"\n\n\n")) << files[i].Text;
  }
}

// The check works on the C name made from the table name, so Types and CONFIG collide with
// quil_types.h and quil_config.h. The message keeps the table's own spelling and shows the
// generated file name in lower case.
TEST(CEmitterTest, ReservedTableNamesAreRefused) {
  for (const char* name : {"Types", "CONFIG", "Runtime", "crc32c"}) {
    const SchemaModel model({Table(name)}, {}, 1);
    const std::string c_name = name == std::string("Types")     ? "types"
                               : name == std::string("CONFIG")  ? "config"
                               : name == std::string("Runtime") ? "runtime"
                                                                : "crc32c";
    EXPECT_EQ(ErrorOf([&] { CEmitter::BuildFiles(model, Config()); }),
              "Table name '" + std::string(name) + "' is reserved: it would generate 'quil_" +
                  c_name + ".h' which conflicts with a system-generated file.");
  }
  // Crc32C differs from the reserved crc32c in case alone and is still accepted, so the check is
  // not a plain comparison that ignores case. Having a reserved word as a prefix, as in
  // runtime_log, is no conflict either.
  for (const char* name : {"Crc32C", "runtime_log"}) {
    const SchemaModel model({Table(name)}, {}, 1);
    EXPECT_EQ(ErrorOf([&] { CEmitter::BuildFiles(model, Config()); }), "") << name;
  }
}

// The runtime's scan iterators quil_raw_iter_t, quil_prefix_iter_t and
// quil_range_iter_t and its payload helpers quil_pack_leaf_insert/_delete
// would be defined a second time by tables of those names.
TEST(CEmitterTest, TablesThatWouldRedefineRuntimeNamesAreRefused) {
  // The names mix spellings on purpose: PackLeaf and unpack_leaf both have to be matched through
  // their C names. The clashing identifier differs from table to table, so the test compares only
  // the start of the message and its closing reason.
  for (const char* name : {"Raw", "prefix", "Range", "PackLeaf", "unpack_leaf"}) {
    const SchemaModel model({Table(name)}, {}, 1);
    const std::string error = ErrorOf([&] { CEmitter::BuildFiles(model, Config()); });
    EXPECT_NE(error.find("Table '" + std::string(name) + "' would generate 'quil_"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("which the database runtime already defines"), std::string::npos);
  }
}

TEST(CEmitterTest, MetadataNeedsSixteenLogicalBlocksAndOneMore) {
  struct Case {
    int32_t block_size;
    int64_t block_count;
    const char* error;
  };
  // The limit is sixteen logical blocks, but the message counts physical ones as the option does.
  // With 1024-byte blocks, 16 * 4 = 64 is refused and 65 is the smallest count accepted.
  const Case cases[] = {
      {4096, 16, "--block-count=16 is too small. Raise --block-count to at least 17."},
      {4096, 17, ""},
      {1024, 64, "--block-count=64 is too small. Raise --block-count to at least 65."},
      {1024, 65, ""},
  };
  for (const auto& c : cases) {
    const std::string error =
        ErrorOf([&] { CEmitter::ValidateMetadataFits({}, Config(c.block_count, c.block_size)); });
    EXPECT_EQ(error, c.error) << c.block_size << " x " << c.block_count;
  }
  // ErrorOf accepts the base type, so this separate check pins the exact exception class.
  EXPECT_THROW(CEmitter::ValidateMetadataFits({}, Config(16, 4096)), GenerationLayoutException);
}

// A single-replica tree block keeps two program pages free behind its
// records, so page-aware builds need three pages in a block for such tables.
TEST(CEmitterTest, SingleReplicaTablesNeedThreeProgramPagesPerBlock) {
  struct Case {
    int32_t block_size;
    int32_t page_size;
    int32_t replicas;
    const char* error;
  };
  // An 8192-byte block holds 8192 / 4096 = 2 pages, one short of three. Either suggestion gives
  // four: 16384 / 4096 or 8192 / 2048. A page size of 0 turns the rule off, and tables with two
  // replicas are exempt.
  const Case cases[] = {
      {8192, 4096, 1,
       "Table 'Solo' has REPLICAS 1: its tree blocks keep two program pages free for commit "
       "markers, so a block needs at least 3 pages, but a 8192-byte block holds 2 pages of "
       "--program-page-size 4096. Raise --block-size to 16384, lower --program-page-size to "
       "2048, or raise the table's REPLICAS."},
      {16384, 4096, 1, ""},
      {8192, 4096, 2, ""},
      {8192, 0, 1, ""},
      // Erase blocks below 4096 bytes are joined into 4096-byte blocks.
      {2048, 1024, 1, ""},
  };
  for (const auto& c : cases) {
    GeneratorConfig config = Config(256, c.block_size);
    config.ProgramPageSize = c.page_size;
    const SchemaModel model(
        {TableDef("Solo", {ColumnDef("id", QuillType::UInt32, 0, true, true)}, {}, 0, c.replicas)},
        {}, 1);
    EXPECT_EQ(ErrorOf([&] { CEmitter::BuildFiles(model, config); }), c.error)
        << c.block_size << " / " << c.page_size << " x " << c.replicas;
  }
}

TEST(CEmitterTest, VarBinaryRowsMustFitTheDevice) {
  const TableDef blobs("Blobs",
                       {ColumnDef("id", QuillType::UInt32, 0, true, true),
                        test::Nullable("a", QuillType::VarBinary, 40000),
                        NotNull("b", QuillType::VarBinary, 30000)},
                       {});
  // 17 logical blocks of 4096 bytes: (4096-40-48) + (4096-40)*17 = 72960.
  const auto config = Config(17, 4096);
  const std::string error = ErrorOf([&] { CEmitter::ValidateVarBinarySizes({blobs}, config); });
  // Row: 1 null byte + 4 + 40008 + 30008 = 70021 fits; a bigger one does not.
  EXPECT_EQ(error, "");
  const TableDef big("Big",
                     {ColumnDef("id", QuillType::UInt32, 0, true, true),
                      test::Nullable("a", QuillType::VarBinary, 80000)},
                     {});
  // A varbinary value counts as its maximum length plus 8 bytes, so the row takes 1 + 4 + 80008 =
  // 80013. The suggested block count solves the capacity formula for that size: (80013 - 4008) /
  // 4056 is about 18.7, rounded up to 19. Blobs comes first in the list and passes, so the message
  // must name Big.
  EXPECT_EQ(ErrorOf([&] { CEmitter::ValidateVarBinarySizes({blobs, big}, config); }),
            "Table 'Big': maximum packed row size (80013 bytes) exceeds the device capacity "
            "(72960 bytes from 17 \u00d7 4096-byte blocks; oversize values spill into an overflow "
            "chain that consumes additional blocks). VarBinary column(s): varbinary(80000) 'a'. "
            "Raise --block-count to \u2265 19, or raise --block-size, or reduce N in "
            "varbinary(N).");
}

// The case number is the table's position in the list, so reordering tables would send a repair to
// another table's delete function. OrderItems becomes order_items in the function name. An unknown
// id and null arguments both end in QUIL_ERR_PARAM, and the text is compared as a whole, down to
// the closing blank line.
TEST(CEmitterTest, RepairDispatchHasOneCasePerTableInSchemaOrder) {
  const std::string text = CEmitter::EmitRepairDeleteDispatch({Table("A"), Table("OrderItems"),
                                                                Table("c")});
  EXPECT_EQ(text,
            "quil_status_t quil_repair_delete_row_(quil_db_t *db, quil_table_id_t table_id, "
            "const uint8_t *key, uint8_t klen)\n"
            "{\n"
            "    if (db == NULL || key == NULL)\n"
            "    {\n"
            "        return QUIL_ERR_PARAM;\n"
            "    }\n"
            "    quil_status_t st;\n"
            "    switch (table_id)\n"
            "    {\n"
            "        case 0:\n"
            "            st = quil_a_repair_delete_by_key_(db, key, klen);\n"
            "            break;\n"
            "        case 1:\n"
            "            st = quil_order_items_repair_delete_by_key_(db, key, klen);\n"
            "            break;\n"
            "        case 2:\n"
            "            st = quil_c_repair_delete_by_key_(db, key, klen);\n"
            "            break;\n"
            "        default:\n"
            "            st = QUIL_ERR_PARAM;\n"
            "            break;\n"
            "    }\n"
            "    return st;\n"
            "}\n"
            "\n");
}

// Two runs into separate directories must give equal files. Any dependence on the output path, the
// time or an unordered container could show up here as a difference.
TEST(CEmitterTest, GenerationIsDeterministic) {
  TempDir first;
  TempDir second;
  const SchemaModel model(SampleTables(), {}, 3);
  EXPECT_EQ(CEmitter::Emit(model, Config(), first.Path()), 10);
  EXPECT_EQ(CEmitter::Emit(model, Config(), second.Path()), 10);
  for (const auto& name : CEmitter::GetOutputFileNames()) {
    EXPECT_EQ(first.Read(name), second.Read(name)) << name;
  }
}

// A run refused late (here: a non-ASCII column name, found in quil.h after
// quil_config.h was built) must leave the files of the earlier run as they were.
TEST(CEmitterTest, RefusedGenerationChangesNoFile) {
  // The first run must succeed, because its ten files are the state that the refused run is
  // compared with.
  TempDir dir;
  const std::string out = dir.File("out");
  ASSERT_EQ(CEmitter::Emit(SchemaModel(SampleTables(), {}, 3), Config(), out), 10);
  std::vector<std::string> before;
  for (const auto& name : CEmitter::GetOutputFileNames()) before.push_back(dir.Read("out/" + name));

  auto tables = SampleTables();
  tables.push_back(TableDef("Extra", {ColumnDef("id", QuillType::UInt32, 0, true, true),
                                      NotNull("gr\u00f6\u00dfe", QuillType::UInt8)},
                            {}));
  // The second run has another block count and one more table than the first, so files it had
  // replaced before failing could be told from the old ones.
  GeneratorConfig changed = Config(2048);
  const std::string error = ErrorOf([&] { CEmitter::Emit(SchemaModel(tables, {}, 4), changed, out); });
  // The column name has two characters outside ASCII, and the message names the first of them,
  // U+00F6, with the file it was found in.
  EXPECT_NE(error.find("Generated output 'quil.h' contains non-ASCII character U+00F6"),
            std::string::npos)
      << error;
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(dir.Read("out/" + CEmitter::GetOutputFileNames()[i]), before[i])
        << CEmitter::GetOutputFileNames()[i];
  }
  // Comparing the ten known files would not notice an extra one, so the directory entries are
  // counted as well.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, 10u) << "no temporary file is left behind";
}

TEST(CEmitterTest, RefusesToOverwriteItsInputs) {
  TempDir dir;
  // The schema file sits in the output directory under the name of a generated file, so a run that
  // did not check its inputs would replace the schema with quil.h.
  const std::string schema = dir.Write("out/quil.h", "CREATE TABLE t (id uint32 PRIMARY KEY);\n");
  const std::string lock = dir.Write("lock/quil_config.h.lock", "x\n");
  std::filesystem::create_directory_symlink(dir.File("out"), dir.File("link"));
  const SchemaModel model(SampleTables(), {}, 3);
  struct Case {
    std::string output;
    std::string input;
  };
  // The first four cases name the same directory in different ways: plainly, with a trailing dot,
  // through a symbolic link and by way of a parent step. Comparing path strings would miss the
  // last three, so the paths must be resolved first. In the last case the input lock/quil_config.h
  // does not exist, as just the .lock file beside it was written, and the run is still refused.
  const Case cases[] = {
      {dir.File("out"), schema},
      {dir.File("out/./"), schema},
      {dir.File("link"), schema},
      {dir.File("lock/../out"), schema},
      {dir.File("lock"), dir.File("lock/quil_config.h")},
  };
  for (const auto& c : cases) {
    const std::string error = ErrorOf([&] { CEmitter::Emit(model, Config(), c.output, {c.input}); });
    EXPECT_NE(error.find("would overwrite '" + c.input + "', an input of this run"),
              std::string::npos)
        << c.output << ": " << error;
  }
  // The schema still has its old text and quil_config.h was not created, so the inputs are checked
  // before the first file is written.
  EXPECT_EQ(dir.Read("out/quil.h"), "CREATE TABLE t (id uint32 PRIMARY KEY);\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/quil_config.h")));
  // The same inputs are accepted with a different output directory, so the refusal depends on a
  // real overlap of paths and not on inputs being passed at all.
  EXPECT_EQ(ErrorOf([&] { CEmitter::Emit(model, Config(), dir.File("other"), {schema, lock}); }),
            "");
}

}  // namespace
}  // namespace quillmark::c_emitter_test
