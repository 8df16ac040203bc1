// The superblock slot tables of quil_records.c and the per-version inputs
// they share with the configuration header.

#include <algorithm>

#include "core/emit/c_unsigned_literal.h"
#include "core/model/name_compare.h"
#include "emit/storage/config_emitter.h"

namespace quillmark {
namespace {

// The separator is chosen by whether any text has been written yet, so elements must be non-empty:
// an empty first element would lose its comma. The callers here pass literals such as "1U".
std::string Joined(const std::vector<std::string>& elements) {
  std::string text;
  for (const auto& element : elements) text += (text.empty() ? "" : ", ") + element;
  return text;
}

// "<declaration> =", "{", the element lines one level deeper, "};", blank.
void WriteArray(CodeWriter& writer, const std::string& declaration,
                const std::vector<std::string>& lines) {
  // The declaration ends in " =" and CloseBlock appends the semicolon, so callers pass the
  // declaration without either.
  writer.OpenBlock(declaration + " =");
  for (const auto& line : lines) writer.Line(line);
  writer.CloseBlock(";");
  writer.Blank();
}

// The first table whose name matches wins. Its count is returned as the model holds it, zero
// included; ReplicaElement raises it to 1 when the text is written.
int32_t TableReplicas(const std::vector<TableDef>& tables, std::string_view table_name) {
  for (const auto& table : tables) {
    if (NameCompare::Equal(table.Name(), table_name)) return table.Replicas();
  }
  return 1;
}

// A replica count as the generated code may use it: at least 1.
std::string ReplicaElement(const std::vector<int32_t>& row, size_t slot) {
  // The bound test comes before the read, so a row shorter than the slot count is filled up with 1
  // instead of being read past its end.
  return CUnsignedLiteral::Write(slot < row.size() && row[slot] > 0 ? row[slot] : 1);
}

}  // namespace

std::vector<ConfigEmitter::VersionSizes> ConfigEmitter::BuildPerVersionSizes(
    const std::vector<TableDef>& tables, int32_t schema_version) {
  const SuperblockSlots slots = SuperblockSlots::FromTables(tables);
  const VersionSizes sizes{static_cast<int32_t>(slots.Tables.size()),
                           static_cast<int32_t>(slots.Indexes.size()),
                           static_cast<int32_t>(slots.ForeignKeys.size())};
  // A schema version of zero or below still gives one entry. Version 3 with two tables, one index
  // and no foreign key gives three copies of {2, 1, 0}.
  return std::vector<VersionSizes>(static_cast<size_t>(std::max(1, schema_version)), sizes);
}

// One row is built from the current tables and then copied for each version, so the rows do not
// differ from one another.
std::vector<ConfigEmitter::VersionReplicas> ConfigEmitter::BuildDefaultPerVersionReplicaCounts(
    const std::vector<TableDef>& tables, const SuperblockSlots& slots, int32_t version_count) {
  const auto build = [&](size_t slot_count, const auto& table_name_of) {
    // With no slots the row still holds a single 1, so the C initializer written from it has an
    // element. The loop below stops at slot_count and never asks for the name of that filler slot.
    std::vector<int32_t> counts(std::max<size_t>(1, slot_count), 1);
    for (size_t k = 0; k < slot_count; ++k) counts[k] = TableReplicas(tables, table_name_of(k));
    return counts;
  };
  VersionReplicas row;
  row.Tables = build(slots.Tables.size(), [&](size_t k) { return slots.Tables[k]; });
  // Index and foreign-key slots are looked up by the table they belong to, where a table slot is
  // itself the name.
  row.Indexes = build(slots.Indexes.size(), [&](size_t k) { return slots.Indexes[k].TableName; });
  row.ForeignKeys =
      build(slots.ForeignKeys.size(), [&](size_t k) { return slots.ForeignKeys[k].TableName; });
  return std::vector<VersionReplicas>(static_cast<size_t>(std::max(1, version_count)), row);
}

void ConfigEmitter::EmitLivenessArray(CodeWriter& writer, std::string_view array_name,
                                      std::string_view capacity_macro, size_t slot_count,
                                      const std::function<bool(size_t)>& is_live) {
  std::vector<std::string> elements;
  for (size_t k = 0; k < slot_count; ++k) elements.push_back(is_live(k) ? "1U" : "0U");
  // C before C23 has no empty initializer list, so a schema without slots of this kind gets one
  // element marked not live. Where the capacity macro exceeds the elements listed, C sets the rest
  // to zero, which also reads as not live.
  if (elements.empty()) elements.push_back("0U");
  WriteArray(writer,
             "const uint8_t " + std::string(array_name) + "[" + std::string(capacity_macro) + "]",
             {Joined(elements)});
}

void ConfigEmitter::EmitReplicaByVersionArray(
    CodeWriter& writer, std::string_view array_name, std::string_view version_macro,
    std::string_view capacity_macro, const std::vector<VersionReplicas>& rows, size_t slot_count,
    const std::function<const std::vector<int32_t>&(const VersionReplicas&)>& row_selector) {
  std::vector<std::string> lines;
  for (size_t v = 0; v < rows.size(); ++v) {
    // The selector must return a reference into the row it was given, since the vector is read
    // through it for the whole iteration.
    const std::vector<int32_t>& row = row_selector(rows[v]);
    std::vector<std::string> elements;
    // The count follows slot_count and not the row's own length, so each version's line has the
    // same number of elements; with no slots it is one element.
    for (size_t k = 0; k < std::max<size_t>(1, slot_count); ++k) {
      elements.push_back(ReplicaElement(row, k));
    }
    lines.push_back("/* v" + std::to_string(v + 1) + " */ { " + Joined(elements) + " }" +
                    (v + 1 < rows.size() ? "," : ""));
  }
  WriteArray(writer,
             "const uint8_t " + std::string(array_name) + "[" + std::string(version_macro) + "][" +
                 std::string(capacity_macro) + "]",
             lines);
}

std::string ConfigEmitter::EmitSource(const std::vector<TableDef>& tables, int32_t schema_version,
                                      const std::vector<VersionSizes>& per_version_sizes) {
  const SuperblockSlots slots = SuperblockSlots::FromTables(tables);
  const std::vector<VersionSizes> sizes =
      per_version_sizes.empty() ? BuildPerVersionSizes(tables, schema_version) : per_version_sizes;
  // The row count is taken from sizes, not from schema_version, so the replica arrays and
  // quil_sb_sizes_by_version_ cover the same versions even when the caller passes its own list.
  const std::vector<VersionReplicas> by_version =
      BuildDefaultPerVersionReplicaCounts(tables, slots, static_cast<int32_t>(sizes.size()));
  // The slots are the current schema's own, so every one of them is live.
  const auto live = [](size_t) { return true; };

  CodeWriter writer;
  writer.Blank();
  EmitLivenessArray(writer, "quil_table_live_", "QUIL_SB_TABLE_CAPACITY", slots.Tables.size(),
                    live);
  EmitLivenessArray(writer, "quil_index_live_", "QUIL_SB_INDEX_CAPACITY", slots.Indexes.size(),
                    live);
  EmitLivenessArray(writer, "quil_fk_live_", "QUIL_SB_FK_CAPACITY", slots.ForeignKeys.size(), live);

  // The last row belongs to the highest version, the current one. The list has at least one row,
  // so back() always has something to return.
  const VersionReplicas& current = by_version.back();
  const auto one_line = [](const std::vector<int32_t>& row) {
    std::vector<std::string> elements;
    for (size_t k = 0; k < row.size(); ++k) elements.push_back(ReplicaElement(row, k));
    return std::vector<std::string>{Joined(elements)};
  };
  WriteArray(writer, "const uint8_t quil_table_replicas_[QUIL_SB_TABLE_CAPACITY]",
             one_line(current.Tables));
  WriteArray(writer, "const uint8_t quil_index_replicas_[QUIL_SB_INDEX_CAPACITY]",
             one_line(current.Indexes));
  WriteArray(writer, "const uint8_t quil_fk_replicas_[QUIL_SB_FK_CAPACITY]",
             one_line(current.ForeignKeys));

  // The selectors spell out "-> const auto&" because a plain lambda would return a copy of the
  // vector, and the reference that std::function passes on would then dangle.
  EmitReplicaByVersionArray(
      writer, "quil_table_replicas_by_version_", "QUIL_SB_MAX_SCHEMA_VERSION",
      "QUIL_SB_TABLE_CAPACITY", by_version, slots.Tables.size(),
      [](const VersionReplicas& r) -> const auto& { return r.Tables; });
  EmitReplicaByVersionArray(
      writer, "quil_index_replicas_by_version_", "QUIL_SB_MAX_SCHEMA_VERSION",
      "QUIL_SB_INDEX_CAPACITY", by_version, slots.Indexes.size(),
      [](const VersionReplicas& r) -> const auto& { return r.Indexes; });
  EmitReplicaByVersionArray(
      writer, "quil_fk_replicas_by_version_", "QUIL_SB_MAX_SCHEMA_VERSION", "QUIL_SB_FK_CAPACITY",
      by_version, slots.ForeignKeys.size(),
      [](const VersionReplicas& r) -> const auto& { return r.ForeignKeys; });

  std::vector<std::string> size_lines;
  // The three figures are written in the order tables, indexes, foreign keys, and must match the
  // member order of quil_sb_sizes_t because the initializer names no members.
  for (size_t v = 0; v < sizes.size(); ++v) {
    size_lines.push_back("/* v" + std::to_string(v + 1) + " */ { " + CUnsignedLiteral::Write(sizes[v].TableCount) + ", " +
                         CUnsignedLiteral::Write(sizes[v].IndexCount) + ", " + CUnsignedLiteral::Write(sizes[v].FkCount) + " }" +
                         (v + 1 < sizes.size() ? "," : ""));
  }
  WriteArray(writer, "const quil_sb_sizes_t quil_sb_sizes_by_version_[QUIL_SB_MAX_SCHEMA_VERSION]",
             size_lines);
  return writer.ToString();
}

}  // namespace quillmark
