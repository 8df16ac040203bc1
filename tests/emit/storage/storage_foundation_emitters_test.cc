// Text-level checks of the fixed storage-foundation emitters: the exact lines
// other code and readers rely on, section placement, and one-time building.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emit/storage/block_addressing_emitter.h"
#include "emit/storage/crc32c_emitter.h"
#include "emit/storage/record_encoding_emitter.h"
#include "emit/storage/record_format_emitter.h"
#include "emit/storage/records_emitter.h"

namespace quillmark::storage_foundation_emitters_test {
namespace {

// Splits at newlines. Blank lines inside the text are kept, while a final newline adds no empty
// last line, so the size is the true line count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Without a closing newline end is npos and the length becomes huge; substr cuts it to the
    // rest of the text. The break below must follow, since npos + 1 wraps start to 0 and the loop
    // would begin again.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(Crc32cEmitterTest, HeaderIsThePrototypeWithItsIncludes) {
  EXPECT_EQ(Crc32cEmitter::BuildHeader(),
            "#include <stdint.h>\n#include <stddef.h>\n\n"
            "uint32_t quil_crc32c(uint32_t prev_crc, const void *data, size_t len);\n\n");
}

// The entries are emitted alone at the indent they have between the braces of the source; 32 lines
// of 8 make the 256 that the array declares.
TEST(Crc32cEmitterTest, TableHasThirtyTwoLinesOfEightEntries) {
  CodeWriter writer;
  writer.SetIndentLevel(1);
  Crc32cEmitter::EmitCrcTable(writer);
  const std::vector<std::string> lines = Lines(writer.ToString());
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines.front(),
            "    0x00000000U, 0xF26B8303U, 0xE13B70F7U, 0x1350F3F4U, 0xC79A971FU, 0x35F1141CU, "
            "0x26A1E7E8U, 0xD4CA64EBU, ");
  EXPECT_TRUE(lines.back().ends_with(", 0xAD7D5351U")) << lines.back();
  for (const std::string& line : lines) {
    // Lines end in a comma and a space except the last, which is therefore two characters shorter.
    // It is recognised by its address, so the loop has to take the lines by reference.
    EXPECT_EQ(line.size(), lines.front().size() - (&line == &lines.back() ? 2 : 0)) << line;
  }

  const std::string source = Crc32cEmitter::BuildSource();
  EXPECT_TRUE(source.starts_with("\nstatic const uint32_t quil_crc32c_table[256] = {\n    0x00000000U,"));
  EXPECT_NE(source.find("0xAD7D5351U\n};\n"), std::string::npos);
  EXPECT_NE(source.find("\nuint32_t quil_crc32c(uint32_t prev_crc, const void *data, size_t len)\n{\n"),
            std::string::npos);
}

// Compared as a whole, so that a changed number, a lost blank line between groups or a comma after
// the last entry fails.
TEST(RecordsEmitterTest, TypesAreAlignedAndGrouped) {
  EXPECT_EQ(RecordsEmitter::BuildHeader(),
            "#include <stdint.h>\n"
            "\n"
            "typedef enum\n"
            "{\n"
            "    QUIL_REC_SB_INIT          = 0x01,\n"
            "    QUIL_REC_SB_DELTA         = 0x02,\n"
            "\n"
            "    QUIL_REC_BITMAP_CHUNK     = 0x03,\n"
            "\n"
            "    QUIL_REC_LEAF_INSERT      = 0x10,\n"
            "    QUIL_REC_LEAF_INSERT_OVF  = 0x11,\n"
            "    QUIL_REC_LEAF_DELETE      = 0x12,\n"
            "\n"
            "    QUIL_REC_INTERNAL_PIVOT   = 0x20,\n"
            "\n"
            "    QUIL_REC_OVF_CHUNK        = 0x30,\n"
            "\n"
            "    QUIL_REC_COMMIT_MARKER    = 0x42,\n"
            "\n"
            "    QUIL_REC_BB_CONT          = 0x50,\n"
            "    QUIL_REC_BB_ENTRIES       = 0x51\n"
            "} quil_record_type_t;\n"
            "\n");
}

// The output assembly routes by section: public lines of the record format
// reach the configuration header, public lines of block addressing the head
// of quil.h; headers that go whole into the internal header carry no markers.
TEST(StorageFoundationEmittersTest, SectionsSitWhereTheAssemblyRoutesThem) {
  const std::string format = RecordFormatEmitter::BuildHeader();
  const size_t internal = format.find("#ifdef QUIL_INTERNAL\n");
  // Has to stop the test: with internal at npos, any line that is found would count as lying
  // before it.
  ASSERT_NE(internal, std::string::npos);
  // A missing line fails too, since find then returns npos, which is greater than internal.
  EXPECT_LT(format.find("#define QUIL_RECORD_OVERHEAD     (QUIL_RECORD_HEADER_BYTES + QUIL_RECORD_CRC_BYTES)\n"),
            internal);
  EXPECT_LT(format.find("#define QUIL_RECORD_MAX_PAYLOAD  0xFFFFU\n"), internal);
  EXPECT_GT(format.find("#define QUIL_SB_INIT_DATABASE_ID_OFFSET 1U\n"), internal);
  EXPECT_TRUE(format.ends_with("#endif /* QUIL_INTERNAL */\n"));

  const std::string addressing = BlockAddressingEmitter::BuildHeader();
  // The internal section opens right after the structure, which places the structure among the
  // public lines.
  EXPECT_NE(addressing.find("\n\ntypedef struct {\n    uint64_t replicas[QUIL_MAX_DATA_REPLICAS];\n"
                            "    uint64_t tag;\n} quil_block_ref_t;\n\n#ifdef QUIL_INTERNAL\n"),
            std::string::npos);
  EXPECT_TRUE(addressing.ends_with(";\n\n#endif /* QUIL_INTERNAL */\n"));

  for (const std::string* whole : {&Crc32cEmitter::BuildHeader(), &RecordsEmitter::BuildHeader(),
                                   &RecordEncodingEmitter::BuildHeader()}) {
    // The pattern stops after the prefix, so it catches a section opened on any QUIL_ macro and
    // not just QUIL_INTERNAL.
    EXPECT_EQ(whole->find("#ifdef QUIL_"), std::string::npos);
  }
  // The assembly strips "#define QUIL_INTERNAL" lines from sources; a longer
  // name must survive, and the sources define no such line themselves.
  for (const std::string* source : {&Crc32cEmitter::BuildSource(), &BlockAddressingEmitter::BuildSource(),
                                    &RecordFormatEmitter::BuildSource(), &RecordEncodingEmitter::BuildSource()}) {
    // The newline ends the pattern right after the name, so a define whose name merely begins with
    // QUIL_INTERNAL does not match.
    EXPECT_EQ(source->find("#define QUIL_INTERNAL\n"), std::string::npos);
    EXPECT_TRUE(source->ends_with("}\n\n"));
  }
}

TEST(StorageFoundationEmittersTest, TextsAreBuiltOnceAndShared) {
  // The function type returns a reference. With a plain string each call would yield a copy, and
  // the addresses compared below would mean nothing.
  const std::vector<std::function<const std::string&()>> builders = {
      Crc32cEmitter::BuildHeader,         Crc32cEmitter::BuildSource,
      RecordsEmitter::BuildHeader,        RecordFormatEmitter::BuildHeader,
      RecordFormatEmitter::BuildSource,   RecordEncodingEmitter::BuildHeader,
      RecordEncodingEmitter::BuildSource, BlockAddressingEmitter::BuildHeader,
      BlockAddressingEmitter::BuildSource};
  // All four vectors exist before the first thread starts, so the references held by the threads
  // stay valid. Each thread fills its own vector and needs no lock.
  std::vector<std::vector<const std::string*>> seen(4);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&builders, &mine] {
      for (const auto& build : builders) mine.push_back(&build());
    });
  }
  // The vectors may be read only after the threads that fill them have ended.
  for (auto& thread : threads) thread.join();
  // Pointers are compared, not contents: a text built twice would read the same but fail here.
  for (const auto& mine : seen) EXPECT_EQ(mine, seen.front());
  for (size_t i = 0; i < builders.size(); ++i) {
    // A later call from the main thread must return the very same string as well.
    EXPECT_EQ(&builders[i](), seen.front()[i]);
    EXPECT_FALSE(seen.front()[i]->empty());
  }
}

}  // namespace
}  // namespace quillmark::storage_foundation_emitters_test
