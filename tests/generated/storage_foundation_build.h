#ifndef QUILLMARK_TESTS_GENERATED_STORAGE_FOUNDATION_BUILD_H_
#define QUILLMARK_TESTS_GENERATED_STORAGE_FOUNDATION_BUILD_H_

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace quillmark::test {

// The device figures the storage-foundation texts are compiled against.
struct TestDevice {
  uint64_t logical_block_count = 1000;
  uint32_t logical_block_size = 4096;
};

// Lays out a small build in dir: "foundation.h" holds the configuration
// header of the device (the generator's own, or for devices beyond its reach
// the few macros these texts use), then the sections of the fixed
// storage-foundation headers (CRC-32C, block addressing, record format,
// record types, record encodings) in the order the output assembly gives
// them; "foundation.c" holds their sources in the order of quil_records.c.
// Check programs include "foundation.h" and "check.h" (their CHECK macro),
// also written there.
class StorageFoundationBuild {
 public:
  static void Write(const TempDir& dir, const TestDevice& device);
  // The source of a C check program kept under tests/generated/c.
  static std::string CheckSource(const std::string& name);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_GENERATED_STORAGE_FOUNDATION_BUILD_H_
