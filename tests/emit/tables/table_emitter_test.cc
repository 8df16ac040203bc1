/*
 * Checks the C that is generated for whole tables: prototypes, documentation, names, range checks
 * and the bodies of the row functions. Some tests call single emit functions and compare their
 * text exactly; others build the complete set of output files from the sample tables and search
 * them. Function bodies are cut out of the generated source by their signature and their closing
 * brace, so those checks depend on the layout of the text as well as on its content. The generated
 * C is not compiled here.
 */
#include "emit/tables/table_emitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/model/argument_error.h"
#include "emit/output/c_emitter.h"
#include "support/sample_tables.h"

namespace quillmark::table_emitter_test {
namespace {

using test::NotNull;

// Customers (uint32 key), OrderItems (uint64 key, nine nullable columns, a
// varbinary, an index and a foreign key) and SensorLog (int16 key, slot 2).
std::map<std::string, std::string> FilesOf(const std::vector<TableDef>& tables) {
  // The configuration is fixed, so differences between the results of two calls can come only from
  // the tables passed in.
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.SchemaVersion = 1;
  config.SchemaChecksum = std::string(64, 'a');
  std::map<std::string, std::string> files;
  for (auto& file : CEmitter::BuildFiles(SchemaModel(tables, {}, 1), config)) {
    // Texts are keyed by file name, which lets a test ask for one file with at(); that call
    // throws, and so fails the test, when the file was not generated.
    files[file.Name] = file.Text;
  }
  return files;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search moves on by one character, not by the length of the part, so overlapping matches
  // count too: \"aa\" occurs twice in \"aaa\".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(TableEmitterTest, EachDeclarationLandsInItsFile) {
  const auto files = FilesOf(test::SampleTablesWithSensorLog());
  // A case names the file that must hold the declaration exactly once. Every other generated file
  // must not hold it at all, except the one named in also, which must hold it once too.
  struct Case {
    const char* file;
    std::string declaration;
    const char* also = "";  // a file that repeats the declaration for its own use
  };
  // The scan prototypes are matched together with the comment end before them and the comment
  // start or blank line after them. A prototype that lost its documentation or changed its place
  // would no longer match.
  const Case cases[] = {
      {"quil.h", "quil_status_t quil_order_items_insert(quil_txn_t *txn, const "
                 "quil_order_items_row_t *row);"},
      {"quil.h", "quil_status_t quil_order_items_get(quil_txn_t *txn, uint64_t id, "
                 "quil_order_items_row_t *out_row);"},
      {"quil.h", "quil_status_t quil_sensor_log_delete(quil_txn_t *txn, int16_t id);"},
      {"quil.h", "quil_status_t quil_customers_upsert_auto(quil_db_t *db, const "
                 "quil_customers_row_t *row);"},
      {"quil.h", "quil_status_t quil_sensor_log_get_auto(quil_db_t *db, int16_t id, "
                 "quil_sensor_log_row_t *out_row);"},
      // The three scan prototypes, each after its documentation.
      {"quil.h", "*/\nquil_status_t quil_sensor_log_scan_open(quil_txn_t *txn, "
                 "quil_sensor_log_iter_t *iter);\n/**\n"},
      {"quil.h", "*/\nquil_status_t quil_sensor_log_scan_desc_open(quil_txn_t *txn, "
                 "quil_sensor_log_iter_t *iter);\n/**\n"},
      {"quil.h", "*/\nquil_status_t quil_sensor_log_scan_next(quil_txn_t *txn, "
                 "quil_sensor_log_iter_t *iter, quil_sensor_log_row_t *out_row);\n\n"},
      {"quil_internal_types.h", "typedef struct\n{\n    quil_raw_iter_t _raw;\n} "
                                "quil_order_items_iter_t;\n"},
      {"quil_internal.h", "quil_status_t quil_customers_repair_delete_by_key_(quil_db_t *db, "
                          "const uint8_t *key, uint8_t klen);"},
      {"quil_internal.h", "quil_status_t quil_internal_rebuild_index_order_items_bycustomer("
                          "quil_db_t *db, quil_block_ref_t *out_root_ref);\nquil_status_t "
                          "quil_internal_rebuild_fk_order_items_customer_id(quil_db_t *db, "
                          "quil_block_ref_t *out_root_ref);\n",
       // The rebuild dispatcher declares what it calls.
       "quil_runtime.c"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, text] : files) {
      // The conditional operator binds more loosely than ||, so the expected count is 1 for either
      // named file and 0 for the rest.
      EXPECT_EQ(Count(text, c.declaration), name == c.file || name == c.also ? 1u : 0u)
          << name << " for\n" << c.declaration;
    }
  }
  // Thirteen documented prototypes per table, the scans' included.
  for (const auto& table : test::SampleTablesWithSensorLog()) {
    // The count runs over the header text of one table rather than over quil.h, where the
    // documentation of all tables would add up.
    EXPECT_EQ(Count(TableEmitter::EmitHeader(table), "@brief"), 13u) << table.Name();
  }
  // Only tables with derived trees declare rebuild functions.
  EXPECT_EQ(Count(files.at("quil_internal.h"), "quil_internal_rebuild_"), 2u);
}

TEST(TableEmitterTest, EachTableReadsTheTreeOfItsOwnSlot) {
  const auto tables = test::SampleTablesWithSensorLog();
  for (size_t slot = 0; slot < tables.size(); ++slot) {
    // The emitter receives the table and the whole list, because the slot is the table's position
    // in that list and not a property of the table.
    const std::string source = TableEmitter::EmitSource(tables[slot], tables);
    for (size_t other = 0; other < tables.size(); ++other) {
      const std::string root = "sb->table_roots[" + std::to_string(other) + "]";
      // Each source is checked against every slot, so a stray access to another table's root fails
      // just as a missing access to its own does.
      EXPECT_EQ(Count(source, root) > 0, other == slot) << tables[slot].Name() << " " << root;
    }
    EXPECT_NE(source.find("table_roots) + " + std::to_string(slot) + "U * sizeof"),
              std::string::npos);
  }
  // A table equal to another in every field still gets its own slot.
  const std::vector<TableDef> twins = {tables[0], tables[0]};
  // Both elements hold the same values, so only the identity of the element passed in tells them
  // apart; a search by equality would stop at slot 0. The argument therefore has to be an element
  // of the list itself, not a copy.
  EXPECT_NE(TableEmitter::EmitSource(twins[1], twins).find("sb->table_roots[1]"), std::string::npos);
}

TEST(TableEmitterTest, OnlyVarbinaryTablesPackTheirRowsBeforeTheirReads) {
  const auto tables = test::SampleTablesWithSensorLog();
  // Customers has no varbinary column, so its source must not mention a pack function at all,
  // neither as a definition nor as a call.
  const std::string plain = TableEmitter::EmitSource(tables[0], tables);
  EXPECT_EQ(plain.find("_pack_row_"), std::string::npos);
  const std::string packed = TableEmitter::EmitSource(tables[1], tables);
  const size_t pack = packed.find("static uint32_t quil_order_items_pack_row_(");
  const size_t unpack = packed.find("static bool quil_order_items_unpack_row_(");
  const size_t get = packed.find("quil_status_t quil_order_items_get(");
  // C needs the static helpers declared ahead of their callers, and they are emitted as
  // definitions, so pack and unpack have to come before the get that reads rows.
  EXPECT_TRUE(pack < unpack && unpack < get) << packed;
  EXPECT_EQ(packed.rfind("#include <string.h>\n\n", 0), 0u);
}

// The documentation is the contract the application reads: each function
// names the statuses its body gives.
TEST(TableEmitterTest, DocumentationStatesTheStatuses) {
  // Three headers stand for the variants of the text: OrderItems has an unsigned key and derived
  // trees, SensorLog a signed key and no derived trees, and Customers no varbinary column.
  const auto tables = test::SampleTablesWithSensorLog();
  const std::string unsigned_key = TableEmitter::EmitHeader(tables[1]);
  const std::string signed_key = TableEmitter::EmitHeader(tables[2]);
  const std::string no_bytes = TableEmitter::EmitHeader(tables[0]);
  const size_t get_at = unsigned_key.find("@brief Retrieve a row");
  // Cuts the documentation of one function, from its brief line to the end of the comment. Phrases
  // that occur elsewhere in the header can then be shown to be absent from this function's text.
  const std::string get_doc = unsigned_key.substr(get_at, unsigned_key.find("*/", get_at) - get_at);
  struct Case {
    const std::string* header;
    const char* line;
    bool present;
  };
  // Many phrases appear twice with opposite expectations, so that a line printed for every table
  // fails as surely as one that is missing. The automatic key is such a case: it is documented for
  // the unsigned key, where 0 in an inserted row asks for one, and not for the signed key, where 0
  // is an ordinary value.
  const Case cases[] = {
      {&unsigned_key, " * @brief Insert a row into 'OrderItems'.", true},
      {&unsigned_key,
       " * @param row Pointer to the row to insert (primary key must be non-zero, or 0 for "
       "auto-increment).",
       true},
      {&signed_key,
       " * @param row Pointer to the row to insert. All primary key values (including 0) are "
       "valid.",
       true},
      {&unsigned_key, " *         QUIL_ERR_FULL if a row asks for an automatic key", true},
      {&signed_key, " *         QUIL_ERR_FULL if a row asks for an automatic key", false},
      {&unsigned_key, "QUIL_ERR_PARAM if", true},
      {&unsigned_key, "its column's RANGE.", true},
      {&get_doc, "QUIL_ERR_CORRUPT_NEEDS_REPAIR", false},
      {&unsigned_key, "QUIL_ERR_CORRUPT_NEEDS_REPAIR if an index or foreign-key tree", true},
      {&signed_key, "QUIL_ERR_CORRUPT_NEEDS_REPAIR if an index or foreign-key tree", false},
      {&signed_key, "QUIL_ERR_CORRUPT_NEEDS_REPAIR if the table's tree is damaged where the", true},
      {&unsigned_key, "QUIL_ERR_CORRUPT_NEEDS_REPAIR if the table's tree is damaged where the", true},
      {&signed_key, "while a write transaction runs, call the row mutators only from its thread.",
       true},
      {&unsigned_key, " *         QUIL_ERR_CORRUPT if the row's overflow chain is damaged.", true},
      {&unsigned_key, " *         QUIL_ERR_NOT_FOUND if the key is absent, or its stored row is "
                      "damaged",
       true},
      {&unsigned_key, "SET NULL actions would reach deeper than their nesting bound, or", true},
      {&unsigned_key, "QUIL_ERR_DUPLICATE if two of the rows the delete leaves, SET NULL", true},
      {&unsigned_key, "transaction failed: its commit rolls back and returns that status, so",
       true},
      {&unsigned_key, "QUIL_ERR_DUPLICATE / QUIL_ERR_NOT_FOUND are never produced", false},
      {&unsigned_key, " *         QUIL_ERR_NOT_FOUND is never produced", true},
      {&unsigned_key, "QUIL_ERR_PARAM if a", false},
      {&unsigned_key, "          damaged (reported to corruption_fn as QUIL_CORRUPTION_DATA_LOSS).",
       true},
      {&unsigned_key, "        QUIL_ERR_CONSTRAINT if a changed FK column", false},
      {&unsigned_key, " * Key 0 is stored as key 0: an upsert takes no automatic key.", true},
      {&unsigned_key, "index and foreign-key trees are queued for rebuild.", true},
      {&signed_key, "index and foreign-key trees are queued for rebuild.", false},
      {&unsigned_key, "holds the row's key in a UNIQUE index; nothing is written then.", true},
      // OrderItems has a varbinary column, Customers none.
      {&unsigned_key, " *         QUIL_ERR_CONSTRAINT if a varbinary column's _len is over its",
       true},
      {&no_bytes, "QUIL_ERR_CONSTRAINT if a varbinary column's", false},
  };
  for (const auto& c : cases) {
    // The comparison works both ways, so a case with present set to false fails when its line
    // turns up.
    EXPECT_EQ(c.header->find(c.line) != std::string::npos, c.present) << c.line;
  }
  // Insert and update each name the range and the length; delete, RESTRICT.
  EXPECT_EQ(Count(unsigned_key, "QUIL_ERR_CONSTRAINT"), 5u);
}

TEST(TableEmitterTest, KeyMacrosFollowThePrimaryKeyType) {
  // The eight integer types are the ones accepted as key types here. The encoding and decoding
  // macros share one suffix, so a single table serves both.
  const std::pair<QuillType, const char*> cases[] = {
      {QuillType::UInt8, "U8"},   {QuillType::Int8, "I8"},   {QuillType::UInt16, "U16"},
      {QuillType::Int16, "I16"},  {QuillType::UInt32, "U32"}, {QuillType::Int32, "I32"},
      {QuillType::UInt64, "U64"}, {QuillType::Int64, "I64"},
  };
  for (const auto& [type, suffix] : cases) {
    EXPECT_EQ(TableEmitter::PkKeyEncMacro(type), std::string("QUIL_KEY_ENC_") + suffix);
    EXPECT_EQ(TableEmitter::PkKeyDecMacro(type), std::string("QUIL_KEY_DEC_") + suffix);
  }
  for (const QuillType type : {QuillType::Float, QuillType::Bool, QuillType::VarBinary}) {
    try {
      // Types that cannot be keys must raise ArgumentError. Reaching the next line means that
      // nothing was thrown; an exception of another type passes this handler and is reported by
      // the test framework as a failure.
      TableEmitter::PkKeyEncMacro(type);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      // Only the start of the message is fixed, which is the name of the rejected argument; the
      // wording after it may change.
      EXPECT_EQ(std::string(error.what()).rfind("type", 0), 0u) << error.what();
    }
  }
}

TEST(TableEmitterTest, RebuildFunctionNames) {
  const TableDef items("OrderItems",
                       {ColumnDef("id", QuillType::UInt32, 0, true, true),
                        NotNull("OrderId", QuillType::UInt32)},
                       {IndexDef("IX_Sku", "OrderItems", false, {"OrderId"})});
  const TableDef users("userID", {ColumnDef("id", QuillType::UInt32, 0, true, true)},
                       {IndexDef("ByName", "userID", false, {"id"})});
  // The index name is only lower-cased, so IX_Sku becomes ix_sku, while the table name is split
  // into words.
  EXPECT_EQ(TableEmitter::IndexRebuildFnName(items, items.Indexes()[0]),
            "quil_internal_rebuild_index_order_items_ix_sku");
  // Unlike an index name, a foreign key's column is split into words: OrderId becomes order_id.
  // The name depends on the table and the column alone, and the column needs no declared foreign
  // key.
  EXPECT_EQ(TableEmitter::FkRebuildFnName(items, items.Columns()[1]),
            "quil_internal_rebuild_fk_order_items_order_id");
  // The run of capitals in userID counts as one word and gives user_id, whereas the index name
  // ByName is not split and gives byname.
  EXPECT_EQ(TableEmitter::IndexRebuildFnName(users, users.Indexes()[0]),
            "quil_internal_rebuild_index_user_id_byname");
}


TEST(TableEmitterTest, RangeBoundsAreExactFloatingLiterals) {
  // Only the Float type adds the suffix f; integer columns get plain double literals. Whole values
  // receive \".0\", and very large or small ones switch to an exponent of at least two digits, as
  // 1e-5 does while 1e-4 stays positional. The largest uint64 value has no exact double and rounds
  // up to 2 to the 64th, which is what the last literal shows.
  const struct {
    QuillType type;
    double value;
    const char* literal;
  } cases[] = {
      {QuillType::Int32, 1, "1.0"},          {QuillType::Int32, 10, "10.0"},
      {QuillType::Float, -1.5, "-1.5f"},     {QuillType::Float, 100, "100.0f"},
      {QuillType::Double, 2.5, "2.5"},       {QuillType::Double, 0.1, "0.1"},
      {QuillType::Double, 1e16, "1E+16"},    {QuillType::Double, 1e-5, "1E-05"},
      {QuillType::Double, 1e-4, "0.0001"},   {QuillType::UInt64, 123456789012345, "123456789012345.0"},
      {QuillType::Double, -2.5e-300, "-2.5E-300"},
      {QuillType::UInt64, 18446744073709551615.0, "1.8446744073709552E+19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TableEmitter::FormatDoubleLiteral(c.type, c.value), c.literal) << c.value;
  }
  // Every literal reads back as the bound it was written from.
  std::mt19937_64 random(7);
  // Random bit patterns spread over all exponents, including tiny and huge values that a uniform
  // distribution would hardly reach. The generator has a fixed seed, so a failure can be repeated.
  for (int k = 0; k < 20000; ++k) {
    double value;
    const uint64_t bits = random();
    // Copying the bytes reinterprets the bits as a double without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof(value));
    // Infinities and NaNs are skipped: they have no decimal literal in C, and a NaN would not even
    // compare equal to itself.
    if (!std::isfinite(value)) continue;
    const std::string text = TableEmitter::FormatDoubleLiteral(QuillType::Double, value);
    // The comparison is exact, without a tolerance, because a bound that moved by one unit in the
    // last place could accept or refuse a different value.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // Without a point or an exponent C would read the text as an integer constant, which changes
    // the type of the comparison and may not fit any integer type.
    EXPECT_NE(text.find_first_of(".E"), std::string::npos) << text;
  }
}

// A NULL is not tested against its column's bounds, and the primary key's
// bounds are checked apart (on the key that is stored).
TEST(TableEmitterTest, RangeChecksSkipNullsAndKeepTheKeyApart) {
  // The three columns cover the three treatments: id is the key, f is nullable and so needs a null
  // test, and n is NOT NULL and is compared at once.
  const TableDef table(
      "T",
      {ColumnDef("id", QuillType::UInt16, 0, true, true, std::nullopt, 1.0, 100.0),
       ColumnDef("f", QuillType::Float, 0, false, false, std::nullopt, -1.5, 2.5),
       ColumnDef("n", QuillType::Int32, 0, false, true, std::nullopt, 1.0, 10.0)},
      {});
  CodeWriter columns;
  // The null test comes first and is joined with &&, so for a NULL the stored value is not looked
  // at. Both bounds are inclusive, since only values strictly outside them are refused.
  TableEmitter::EmitRangeChecks(columns, table, "row", TableEmitter::RangeColumns::kAllButKey);
  EXPECT_EQ(columns.ToString(),
            "if (!quil_t_is_null_f(row) && ((row)->f < -1.5f || (row)->f > 2.5f))\n"
            "{\n    return QUIL_ERR_CONSTRAINT;\n}\n"
            "if ((row)->n < 1.0 || (row)->n > 10.0)\n{\n    return QUIL_ERR_CONSTRAINT;\n}\n");
  CodeWriter key;
  // The row is passed as an expression and put in parentheses, since -> binds more tightly than &:
  // &effective->id would take the address of a member instead.
  TableEmitter::EmitRangeChecks(key, table, "&effective", TableEmitter::RangeColumns::kPrimaryKey);
  EXPECT_EQ(key.ToString(),
            "if ((&effective)->id < 1.0 || (&effective)->id > 100.0)\n"
            "{\n    return QUIL_ERR_CONSTRAINT;\n}\n");
}

// A table with neither indexes nor foreign keys writes no derived entry;
// with them, one message per index and per foreign key, the nullable
// foreign key's only when it is set.
TEST(TableEmitterTest, InsertKeepsEachDerivedTreeInStep) {
  const auto files = FilesOf(test::SampleTablesWithSensorLog());
  const std::string& source = files.at("quil_tables.c");
  // Cuts one function out of the source, from its signature to the first closing brace in column
  // one; inner braces are indented and so do not end it. A name that is not found makes substr
  // throw.
  const auto body = [&](const std::string& table) {
    const size_t start = source.find("static quil_status_t quil_" + table + "_insert_impl_(");
    return source.substr(start, source.find("\n}\n", start) - start);
  };
  EXPECT_EQ(Count(body("customers"), "quil_derived_"), 0u);
  EXPECT_EQ(Count(body("sensor_log"), "quil_derived_"), 0u);
  const std::string items = body("order_items");
  // OrderItems has one index and one foreign key, hence two derived messages.
  EXPECT_EQ(Count(items, "quil_derived_insert_msg_with_rebuild(txn"), 2u);
  EXPECT_EQ(Count(items, "QUIL_MSG_INSERT"), 3u);  // the row, its index entry, its reverse entry
  // The parent row is read from the customers table by the value of the foreign key, which is how
  // a missing parent is noticed.
  EXPECT_EQ(Count(items, "quil_customers_get(txn, (row)->customer_id, &_fk_row)"), 1u);
  // The packed row is the effective copy, the one that holds the key to be stored, and not the
  // caller's row.
  EXPECT_EQ(Count(items, "quil_order_items_pack_row_(&effective, _pack_buf)"), 1u);
}

// The delete runs on the block reserve and hands the flag back on every
// return, the failed index and reverse-entry removals included; the other
// row changes leave it alone.
TEST(TableEmitterTest, DeleteGivesTheReserveFlagBackOnEveryReturn) {
  const auto files = FilesOf(test::SampleTablesWithSensorLog());
  const std::string& source = files.at("quil_tables.c");
  for (const std::string table : {"customers", "order_items", "sensor_log"}) {
    const size_t start = source.find("quil_status_t quil_" + table + "_delete_nested_(");
    // Stops here when the function is missing; the substr below would otherwise throw without
    // naming the table.
    ASSERT_NE(start, std::string::npos) << table;
    const std::string body = source.substr(start, source.find("\n}\n", start) - start);
    size_t returns = 0;
    std::string previous;
    // Walks the body line by line. The last line has no newline, so end is set to the size of the
    // body, and the next start lies past it and ends the loop.
    for (size_t at = 0, end; at < body.size(); at = end + 1) {
      end = body.find('\n', at);
      if (end == std::string::npos) end = body.size();
      const std::string line = body.substr(at, end - at);
      if (line.find("return ") != std::string::npos) {
        ++returns;
        // The flag has to be restored on the line directly before each return. A return on the
        // same line as its condition would need the restoring line ahead of that condition.
        EXPECT_NE(previous.find("db->using_reserve = _prev_reserve;"), std::string::npos)
            << table << ": " << line;
      }
      previous = line;
    }
    // A lower bound keeps the loop from passing without having seen any return; order_items needs
    // more because its derived trees add failure exits.
    EXPECT_GE(returns, table == "order_items" ? 5u : 3u) << table;
    EXPECT_EQ(Count(body, "db->using_reserve = true;"), 1u) << table;
  }
  for (const char* op : {"update", "upsert"}) {
    const size_t start = source.find("static quil_status_t quil_order_items_" + std::string(op) +
                                     "_impl_(");
    EXPECT_EQ(source.substr(start, source.find("\n}\n", start) - start).find("using_reserve"),
              std::string::npos)
        << op;
  }
}

// Every public mutator refuses a read transaction's handle and runs its body
// directly only for the thread that runs the write transaction.
TEST(TableEmitterTest, PublicMutatorJoinsOnlyItsOwnThreadsTransaction) {
  CodeWriter writer;
  // The second argument is spliced into the guard after the test of txn. That order matters: txn
  // is known to be non-null before txn->db is read, and txn->db before its init_magic.
  TableEmitter::EmitWriterDispatch(writer, " || row == NULL", "quil_t_insert_impl_(txn, row)");
  // This part follows the direct call and serves callers that do not run the write transaction.
  // The arguments travel to the callback in a struct, and two statuses come back: that of the
  // transaction and that of the row operation. The operation's status is returned only when the
  // transaction itself succeeded.
  TableEmitter::EmitAutoTxnCall(writer, "t", "insert", "row");
  EXPECT_EQ(writer.ToString(),
            "if (txn == NULL || row == NULL || txn->db == NULL || txn->db->init_magic != "
            "QUIL_INIT_MAGIC || txn->sb != &txn->db->superblock)\n"
            "{\n    return QUIL_ERR_PARAM;\n}\n"
            "if (QUIL_CALLER_WRITES_(txn->db))\n"
            "{\n    return quil_t_insert_impl_(txn, row);\n}\n"
            "quil_t_insert_atx_t_ _atx;\n"
            "quil_status_t txr;\n"
            "_atx.row = row;\n"
            "_atx.result = QUIL_OK;\n"
            "txr = quil_transaction_write(txn->db, quil_t_insert_atx_, &_atx);\n"
            "if (txr == QUIL_OK)\n{\n    return _atx.result;\n}\n"
            "return txr;\n");
}

}  // namespace
}  // namespace quillmark::table_emitter_test
