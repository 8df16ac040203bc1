#include "generated/storage_foundation_build.h"

#include <fstream>
#include <sstream>
#include <tuple>

#include "emit/layout/generator_config.h"
#include "emit/layout/runtime_layout_calculator.h"
#include "emit/output/emitted_file.h"
#include "emit/storage/block_addressing_emitter.h"
#include "emit/storage/config_emitter.h"
#include "emit/storage/crc32c_emitter.h"
#include "emit/storage/record_encoding_emitter.h"
#include "emit/storage/record_format_emitter.h"
#include "emit/storage/records_emitter.h"

namespace quillmark::test {
namespace {

// Above this many logical blocks the generator refuses the device.
constexpr uint64_t kLargestGeneratedBlockCount = 4294967264ULL;

bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

int Log2(uint64_t n) {
  int bits = 0;
  while (n > 1) {
    n >>= 1;
    ++bits;
  }
  return bits;
}

// Stride of the block permutation for a count that is not a power of two.
uint64_t PermutationStride(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return RuntimeLayoutCalculator::NearestCoprime(p / 4 == 0 ? 1 : p / 4, n);
}

// The configuration macros these texts use, with the values the
// configuration header would give, for devices beyond what the generator
// accepts (more logical blocks than its 32-bit bitmap arithmetic holds).
std::string HandWrittenConfig(const TestDevice& device) {
  const uint64_t n = device.logical_block_count;
  const int id_bytes = n <= 65535 ? 2 : n <= 4294967295ULL ? 4 : 8;
  const int perm_bits = IsPowerOfTwo(n) ? Log2(n) : 0;
  const uint64_t stride = IsPowerOfTwo(n) ? 1 : PermutationStride(n);
  std::ostringstream out;
  out << "#include <stdint.h>\n"
      << "#define QUIL_BLOCK_SIZE " << device.logical_block_size << "U\n"
      << "#define QUIL_BLOCK_COUNT UINT64_C(" << n << ")\n"
      << "#define QUIL_BLOCK_PERM_BITS " << perm_bits << "U\n"
      << "#define QUIL_BLOCK_PERM_STRIDE UINT64_C(" << stride << ")\n"
      << "#define QUIL_BLOCK_PERM_OFFSET UINT64_C(0)\n"
      << "#define QUIL_DISK_BLOCK_ID_BYTES " << id_bytes << "U\n"
      << "#define QUIL_BLOCK_REF_TAG_BYTES 8U\n"
      << "#define QUIL_BLOCK_REF_BYTES(rc) (((uint32_t)(rc) * (uint32_t)QUIL_DISK_BLOCK_ID_BYTES) + "
         "QUIL_BLOCK_REF_TAG_BYTES)\n"
      << "#define QUIL_BLOCK_REF_BYTES_MAX (((uint32_t)QUIL_MAX_DATA_REPLICAS * "
         "(uint32_t)QUIL_DISK_BLOCK_ID_BYTES) + QUIL_BLOCK_REF_TAG_BYTES)\n"
      << "#define QUIL_FAT_PTR_BYTES(rc) QUIL_BLOCK_REF_BYTES(rc)\n"
      << "#define QUIL_FAT_PTR_BYTES_MAX QUIL_BLOCK_REF_BYTES_MAX\n"
      << "#define QUIL_OVF_REF_BYTES(rc) (4U + QUIL_BLOCK_REF_BYTES(rc))\n"
      << "#define QUIL_OVF_REF_BYTES_MAX (4U + QUIL_BLOCK_REF_BYTES_MAX)\n"
      << "#define QUIL_BETREE_MAX_PIVOT_BYTES 32U\n"
      << "#define QUIL_MAX_INLINE_ROW (QUIL_BLOCK_SIZE - QUIL_BETREE_MAX_PIVOT_BYTES - 16U)\n"
      << "#define QUIL_MAX_DATA_REPLICAS 4U\n";
  return out.str();
}

}  // namespace

void StorageFoundationBuild::Write(const TempDir& dir, const TestDevice& device) {
  std::string config_public;
  std::string config_internal;
  if (device.logical_block_count > kLargestGeneratedBlockCount) {
    config_public = HandWrittenConfig(device);
  } else {
    GeneratorConfig config;
    config.BlockSize = static_cast<int32_t>(device.logical_block_size);
    config.BlockCount = static_cast<int64_t>(device.logical_block_count);
    config.SchemaVersion = 1;
    config.SchemaChecksum = "0123abcd";
    std::tie(config_public, config_internal) =
        EmittedFile::SplitPublicAndInternal(ConfigEmitter::Emit(config, {}));
  }
  // Sections go where the output assembly routes them: the record format's
  // public lines to the configuration header, the reference type to the head
  // of quil.h, every internal line to the internal header in emitter order.
  const auto format = EmittedFile::SplitPublicAndInternal(RecordFormatEmitter::BuildHeader());
  const EmittedSections addressing = EmittedFile::SplitSections(BlockAddressingEmitter::BuildHeader());
  std::string internal = config_internal + Crc32cEmitter::BuildHeader() + addressing.Detail + addressing.Internal +
                         format.second;
  for (const std::string* whole : {&RecordsEmitter::BuildHeader(), &RecordEncodingEmitter::BuildHeader()}) {
    const auto split = EmittedFile::SplitPublicAndInternal(*whole);
    internal += split.first + split.second;
  }
  dir.Write("foundation.h", "#ifndef FOUNDATION_H\n#define FOUNDATION_H\n" + config_public +
                                format.first + addressing.Public + internal + "#endif\n");
  dir.Write("check.h", CheckSource("check.h"));
  dir.Write("foundation.c", "#include \"foundation.h\"\n" + Crc32cEmitter::BuildSource() +
                                BlockAddressingEmitter::BuildSource() +
                                RecordFormatEmitter::BuildSource() +
                                RecordEncodingEmitter::BuildSource());
}

std::string StorageFoundationBuild::CheckSource(const std::string& name) {
  std::ifstream in(std::string(QUIL_TEST_DIR) + "/generated/c/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillmark::test
