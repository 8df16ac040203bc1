#ifndef QUILLMARK_EMIT_LAYOUT_KEY_COPY_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_KEY_COPY_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/column_def.h"
#include "emit/layout/iterator_layout.h"

namespace quillmark {

// An iterator member with the alignment its C type asks for.
struct AlignedMember {
  IteratorMember member;
  int64_t align = 1;
};

// The stored copy of one key column (an ORDER BY or GROUP BY value kept in
// an iterator between calls): a scalar, a fixed array, or a varbinary
// length and bytes, then a NULL flag when the column can be NULL. The
// buffered pipelines lay their copies out from here and size them with
// Term, whose text is the query emitter's boundary size expression.
class KeyCopyLayout {
 public:
  // Neither NOT NULL nor the primary key: the copy keeps a NULL flag.
  static bool IsNullable(const ColumnDef& column);
  // The members of <prefix><name>, in declaration order.
  static std::vector<AlignedMember> Members(const std::string& prefix, const ColumnDef& column,
                                            const std::string& name);
  // "sizeof(<ctype>)", "<N>U", "(<N>U * sizeof(<ctype>))" or
  // "(sizeof(uint64_t) + <N>U)", with "+ sizeof(bool)" inside parentheses
  // for a nullable column.
  static IteratorSizeTerm Term(const ColumnDef& column);
  // A scalar member of a C type named in C (bool, the fixed-width integers,
  // float, double) with its alignment.
  static AlignedMember Scalar(const std::string& type, const std::string& name);
  // Appends the members to the layout widest alignment first, keeping their
  // order otherwise: copies of keys of mixed widths then need no padding
  // between them, which the size expression's slack could not cover for
  // many keys.
  static void AddWidestFirst(IteratorLayout& layout, std::vector<AlignedMember> members);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_KEY_COPY_LAYOUT_H_
