#ifndef QUILLMARK_CORE_SCHEMA_MUTABLE_INDEX_STATE_H_
#define QUILLMARK_CORE_SCHEMA_MUTABLE_INDEX_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/conflict_policy.h"

namespace quillmark {

// Working state of one CREATE INDEX index during the replay.
struct MutableIndexState {
  std::string Name;
  std::string TableName;
  bool IsUnique = false;
  std::vector<std::string> Columns;
  std::optional<ConflictPolicy> OnConflict;
  int32_t Replicas = 1;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_MUTABLE_INDEX_STATE_H_
