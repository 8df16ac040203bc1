#ifndef QUILLMARK_TESTS_SUPPORT_DIFFERENTIAL_ADAPTER_H_
#define QUILLMARK_TESTS_SUPPORT_DIFFERENTIAL_ADAPTER_H_

#include <string>

#include "core/model/schema_model.h"

namespace quillmark::test {

// The per-schema part of the differential check program
// (tests/generated/c/differential_checks.c): the description of every table
// of a schema in the form of tests/generated/c/differential.h, with the
// table's generated row, index and foreign-key functions wrapped to one
// shape, so that one program can run any schema against SQLite.
class DifferentialAdapter {
 public:
  // The file name the program includes the text under.
  static constexpr const char* kFileName = "differential_schema.h";
  static std::string Text(const SchemaModel& model);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_DIFFERENTIAL_ADAPTER_H_
