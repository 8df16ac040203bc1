/*
 * Holds an index description that is filled by its constructor and afterwards read through const
 * accessors.
 */
#ifndef QUILLMARK_CORE_MODEL_INDEX_DEF_H_
#define QUILLMARK_CORE_MODEL_INDEX_DEF_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/conflict_policy.h"

namespace quillmark {

// One secondary index of a table. Immutable once built.
class IndexDef {
 public:
  IndexDef(std::string name, std::string table_name, bool is_unique,
           std::vector<std::string> columns,
           std::optional<ConflictPolicy> on_conflict = std::nullopt, int32_t replicas = 1);

  // Accessors returning references copy nothing, so a caller must not keep the result longer than
  // this object.
  const std::string& Name() const { return name_; }
  const std::string& TableName() const { return table_name_; }
  bool IsUnique() const { return is_unique_; }
  const std::vector<std::string>& Columns() const { return columns_; }
  const std::optional<ConflictPolicy>& OnConflict() const { return on_conflict_; }
  int32_t Replicas() const { return replicas_; }

  std::string ToString() const;

 private:
  std::string name_;
  std::string table_name_;
  bool is_unique_;
  std::vector<std::string> columns_;
  // An empty optional means that no policy was given, which stays distinct from every
  // ConflictPolicy value.
  std::optional<ConflictPolicy> on_conflict_;
  int32_t replicas_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_INDEX_DEF_H_
