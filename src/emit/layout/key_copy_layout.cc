/*
 * Turns a key column into two matching descriptions of its stored copy: the C members to declare
 * and the size expression that counts them. Members and Term branch alike on varbinary, array and
 * scalar, and both add a bool for a nullable column, so a change to one needs the same change in
 * the other or the sizes stop agreeing. AddWidestFirst then puts gathered members into a layout.
 */
#include "emit/layout/key_copy_layout.h"

#include <algorithm>

#include "core/model/quill_type_extensions.h"

namespace quillmark {
namespace {

std::string CType(const ColumnDef& column) {
  return std::string(QuillTypeExtensions::ToCTypeName(column.Type()));
}

int64_t ElementBytes(const ColumnDef& column) {
  return QuillTypeExtensions::ByteSize(column.Type());
}

}  // namespace

bool KeyCopyLayout::IsNullable(const ColumnDef& column) {
  return !column.NotNull() && !column.IsPrimaryKey();
}

std::vector<AlignedMember> KeyCopyLayout::Members(const std::string& prefix,
                                                  const ColumnDef& column,
                                                  const std::string& name) {
  const std::string field = prefix + name;
  const int64_t n = column.ArrayLength();
  std::vector<AlignedMember> members;
  // Tested before the length, because a varbinary column also has an ArrayLength, here its byte
  // capacity. The length asks for alignment 8 and the bytes for 1, so AddWidestFirst may separate
  // the two.
  if (column.Type() == QuillType::VarBinary) {
    members.push_back({{"uint64_t", field + "_len", "", 1}, 8});
    members.push_back({{"uint8_t", field, std::to_string(n), n}, 1});
  } else if (n >= 1) {
    members.push_back({{CType(column), field, std::to_string(n), n}, ElementBytes(column)});
  } else {
    members.push_back({{CType(column), field, "", 1}, ElementBytes(column)});
  }
  if (IsNullable(column)) members.push_back(Scalar("bool", field + "_null"));
  return members;
}

IteratorSizeTerm KeyCopyLayout::Term(const ColumnDef& column) {
  const int64_t n = column.ArrayLength();
  const std::string count = std::to_string(n) + "U";
  IteratorSizeTerm term;
  if (column.Type() == QuillType::VarBinary) {
    term = {"sizeof(uint64_t) + " + count, {{"uint64_t", 1}, {"", n}}};
  } else if (n >= 1) {
    // One-byte elements need no sizeof: a nullable array of 16 ends as "(16U + sizeof(bool))".
    term = ElementBytes(column) == 1
               ? IteratorSizeTerm{count, {{"", n}}}
               : IteratorSizeTerm{"(" + count + " * sizeof(" + CType(column) + "))",
                                  {{CType(column), n}}};
  } else {
    term = {"sizeof(" + CType(column) + ")", {{CType(column), 1}}};
  }
  if (IsNullable(column)) {
    term.text = "(" + term.text + " + sizeof(bool))";
    term.parts.emplace_back("bool", 1);
  } else if (column.Type() == QuillType::VarBinary) {
    term.text = "(" + term.text + ")";
  }
  return term;
}

AlignedMember KeyCopyLayout::Scalar(const std::string& type, const std::string& name) {
  // Eight covers the 64-bit integers and double, but also any name not listed below.
  int64_t align = 8;
  if (type == "bool" || type == "uint8_t" || type == "int8_t" || type == "char") {
    align = 1;
  } else if (type == "uint16_t" || type == "int16_t") {
    align = 2;
  } else if (type == "uint32_t" || type == "int32_t" || type == "float") {
    align = 4;
  }
  return {{type, name, "", 1}, align};
}

void KeyCopyLayout::AddWidestFirst(IteratorLayout& layout, std::vector<AlignedMember> members) {
  // Alignments 4, 1, 8, 1 become 8, 4, 1, 1.
  std::stable_sort(members.begin(), members.end(),
                   [](const AlignedMember& a, const AlignedMember& b) { return a.align > b.align; });
  for (const auto& aligned : members) {
    const IteratorMember& m = aligned.member;
    // An array of one element has the text "1", so it stays an array.
    if (m.count_text.empty()) {
      layout.AddMember(m.type, m.name);
    } else {
      layout.AddArray(m.type, m.name, m.count_text, m.count);
    }
  }
}

}  // namespace quillmark
