/*
 * Works out the size and alignment that C types of the generated code have, without compiling
 * them. The constructor fills a table of known structures: a row type per database table, then the
 * runtime's scan types. Of looks a type up there or among the scalars, and Struct lays out members
 * by asking Of for each, so a structure can only be measured once the types inside it are known.
 * The iterator methods need a layout's own types too and get them from a copy made by With.
 */
#include "emit/layout/c_type_sizes.h"

#include <algorithm>
#include <stdexcept>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark {
namespace {

// Fixed sizes of the runtime's scan state (the runtime types emitter
// writes them as constants).
constexpr int64_t kRawScanBatch = 256;
constexpr int64_t kLeafHintKeyMax = 8;

// Short form of a member for the tables below; the constructor turns it into an IteratorMember,
// since sizes need only type and count.
struct Member {
  std::string type;
  int64_t count;
};

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length test comes first because the unsigned subtraction would wrap for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Needs a non-negative value and a positive align: 13 rounded to 8 is 20 / 8 * 8 = 16.
int64_t CTypeSizes::RoundUp(int64_t value, int64_t align) {
  return (value + align - 1) / align * align;
}

// Pointers count as 8 bytes, as on a 64-bit target. The {0, 0} result means unknown, and Of must
// catch it, because an alignment of 0 would make RoundUp divide by zero.
CSize CTypeSizes::Scalar(const std::string& type) const {
  if (type == "uint8_t" || type == "int8_t" || type == "bool" || type == "char") return {1, 1};
  if (type == "uint16_t" || type == "int16_t") return {2, 2};
  if (type == "uint32_t" || type == "int32_t" || type == "float") return {4, 4};
  if (type == "uint64_t" || type == "int64_t" || type == "double" || EndsWith(type, "*")) {
    return {8, 8};
  }
  return {0, 0};
}

// Follows the usual C rules: each member starts at a multiple of its element's alignment, and the
// total is rounded up to the widest alignment. A uint8_t, a uint64_t and a uint16_t end at 1, 16
// and 18, giving size 24 and alignment 8. No members give size 0 and alignment 1.
CSize CTypeSizes::Struct(const std::vector<IteratorMember>& members) const {
  int64_t offset = 0;
  int64_t align = 1;
  for (const auto& member : members) {
    const CSize element = Of(member.type);
    offset = RoundUp(offset, element.align) + element.size * member.count;
    align = std::max(align, element.align);
  }
  return {RoundUp(offset, align), align};
}

// The order of registration matters, since each layout call looks its member types up at once. The
// block reference must precede the leaf hint, both must precede the raw iterator, and that one
// must precede its wrappers; otherwise Of throws.
CTypeSizes::CTypeSizes(const std::vector<TableDef>& tables, const GeneratorConfig& config) {
  const auto layout = [this](const std::vector<Member>& members) {
    std::vector<IteratorMember> list;
    for (const auto& member : members) list.push_back({member.type, "", "", member.count});
    return Struct(list);
  };
  // As the header writes each table's row: the null bits, then per column
  // its value (a varbinary as length and bytes, an array as its elements).
  for (const auto& table : tables) {
    std::vector<Member> row;
    if (table.NullBitmapBytes() > 0) row.push_back({"uint8_t", table.NullBitmapBytes()});
    for (const auto& column : table.Columns()) {
      if (column.Type() == QuillType::VarBinary) {
        // The 8-byte length also aligns the row to 8, so a row with just a non-null varbinary of
        // 10 takes 18 bytes, rounded up to 24.
        row.push_back({"uint64_t", 1});
        row.push_back({"uint8_t", column.ArrayLength()});
        continue;
      }
      const std::string type(QuillTypeExtensions::ToCTypeName(column.Type()));
      const bool array = column.Type() == QuillType::Char || column.ArrayLength() > 0;
      row.push_back({type, array ? column.ArrayLength() : 1});
    }
    known_["quil_" + CNameHelper::CName(table.Name()) + "_row_t"] = layout(row);
  }

  // This pivot length sizes the key buffers in the iterators below, so their sizes depend on the
  // configuration.
  const int64_t pivot = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxPivotBytes;
  const int64_t replicas = RuntimeLayoutCalculator::kMaxDataReplicas;
  known_["quil_block_ref_t"] = layout({{"uint64_t", replicas}, {"uint64_t", 1}});
  known_["quil_leaf_hint_t"] = layout({
      {"quil_block_ref_t", 1},                  // _leaf
      {"void *", 1},                            // _sb
      {"uint64_t", 4},                          // _seq, _changes, _root, _root_tag
      {"uint8_t", 2 * kLeafHintKeyMax},         // _lo, _hi
      {"uint8_t", 4},                           // _key_len .. _valid
  });
  // Members must stay in the order and with the counts of the generated declaration, because
  // padding depends on both. The batch keys reserve a full pivot for each of the 256 entries.
  known_["quil_raw_iter_t"] = layout({
      {"uint64_t", 1},                          // _root
      {"uint8_t", pivot},                       // _last_key
      {"uint32_t", 1},                          // _last_kl
      {"uint8_t", 1}, {"uint8_t", 1}, {"uint8_t", 1}, {"uint8_t", 1},
      {"uint16_t", 1}, {"uint16_t", 1},         // _root_sb_offset, _owner_id
      {"uint8_t", 1},                           // _has_root_ref
      {"uint8_t", 1},                           // _damage_reported
      {"uint8_t", 1},                           // _follows_slot
      {"void *", 1},                            // _opened_sb
      {"uint64_t", 1}, {"uint64_t", 1},         // _opened_commit_seq, _batch_frees
      {"quil_block_ref_t", 1},                  // _root_ref
      {"uint8_t", kRawScanBatch * pivot},       // _batch_keys
      {"uint16_t", kRawScanBatch},              // _batch_kls
      {"uint16_t", 1}, {"uint16_t", 1},         // _batch_count, _batch_index
      {"uint32_t", kRawScanBatch},              // _batch_source_offs
      {"uint64_t", kRawScanBatch * replicas},   // _batch_source_rids
      {"uint8_t", pivot},                       // _drop_threshold
      {"uint8_t", 1}, {"uint8_t", 1},           // _threshold_kl, _has_threshold
      {"uint8_t", pivot},                       // _seek_key
      {"uint8_t", 1}, {"uint8_t", 1},           // _seek_kl, _has_seek
      {"uint32_t", 1},                          // _opened_serial, in the padding before _hint
      {"quil_leaf_hint_t", 1},                  // _hint
  });
  // 8 + 4 bytes, padded to 16 by the pointer's alignment.
  known_["quil_txn_stamp_t"] = layout({{"void *", 1}, {"uint32_t", 1}});
  known_["quil_prefix_iter_t"] =
      layout({{"quil_raw_iter_t", 1}, {"uint8_t", pivot}, {"uint8_t", 1}, {"uint8_t", 3}});
  known_["quil_range_iter_t"] = layout({{"quil_raw_iter_t", 1},
                                        {"uint8_t", pivot},
                                        {"uint8_t", pivot},
                                        {"uint8_t", 6},
                                        {"uint8_t", 3}});
  // Table and index iterators wrap the raw one.
  known_["quil_table_or_index_iter_t"] = layout({{"quil_raw_iter_t", 1}});
}

CSize CTypeSizes::Of(const std::string& type) const {
  // The table is searched first so that the prefix and range iterators get their own sizes; by
  // name alone they would also match the general iterator rule below.
  if (const auto found = known_.find(type); found != known_.end()) return found->second;
  const CSize scalar = Scalar(type);
  if (scalar.size > 0) return scalar;
  if (StartsWith(type, "quil_") && EndsWith(type, "_iter_t")) {
    return known_.at("quil_table_or_index_iter_t");
  }
  throw std::invalid_argument("No size known for the C type '" + type + "'.");
}

CTypeSizes CTypeSizes::With(const IteratorLayout& layout) const {
  CTypeSizes sizes = *this;
  // Measures with the copy, not with this object, so that a type can contain those added earlier
  // in the loop. The original table stays unchanged.
  for (const auto& [type, members] : layout.Types()) sizes.known_[type] = sizes.Struct(members);
  return sizes;
}

// Compares type names only, not their members.
bool CTypeSizes::Knows(const IteratorLayout& layout) const {
  for (const auto& entry : layout.Types()) {
    if (!known_.contains(entry.first)) return false;
  }
  return true;
}

int64_t CTypeSizes::SizeExprBytes(const IteratorLayout& layout) const {
  // The copy knows all of the layout's types, so this calls itself at most once.
  if (!Knows(layout)) return With(layout).SizeExprBytes(layout);
  int64_t bytes = 64;
  for (const auto& term : layout.Terms()) {
    // An empty type stands for plain bytes. Parts of two int64_t and 3 plain bytes give 64 + 16 +
    // 3 = 83.
    for (const auto& [type, count] : term.parts) bytes += (type.empty() ? 1 : Of(type).size) * count;
  }
  return bytes;
}

int64_t CTypeSizes::ImplBytes(const IteratorLayout& layout) const {
  if (!Knows(layout)) return With(layout).ImplBytes(layout);
  // The structure's real size with padding, unlike the plain sum of terms in SizeExprBytes.
  return Struct(layout.Members()).size;
}

// The opaque union: a byte array of the size expression beside members of
// 8-byte alignment.
int64_t CTypeSizes::IteratorBytes(const IteratorLayout& layout) const {
  // A size expression of 83 bytes becomes 88.
  return RoundUp(std::max<int64_t>(SizeExprBytes(layout), 8), 8);
}

}  // namespace quillmark
