#ifndef QUILLMARK_EMIT_LAYOUT_C_TYPE_SIZES_H_
#define QUILLMARK_EMIT_LAYOUT_C_TYPE_SIZES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/model/table_def.h"
#include "emit/layout/generator_config.h"
#include "emit/layout/iterator_layout.h"

namespace quillmark {

struct CSize {
  int64_t size = 0;
  int64_t align = 1;
};

// Sizes of the generated C types that query iterators hold, as a C
// compiler lays them out for a 64-bit target (natural alignment, 8-byte
// pointers): the row structs of the tables, the raw, prefix and range scan
// iterators and the table and index iterators built on the raw one, whose
// batch arrays depend on the settings. Iterator figures in 64 bits.
class CTypeSizes {
 public:
  CTypeSizes(const std::vector<TableDef>& tables, const GeneratorConfig& config);

  // A scalar C type, "quil_<table>_row_t", "quil_<table>_iter_t",
  // "quil_index_<table>_<index>_iter_t", "quil_prefix_iter_t" or
  // "quil_range_iter_t". Throws for any other name.
  CSize Of(const std::string& type) const;
  // The structure of the members in order.
  CSize Struct(const std::vector<IteratorMember>& members) const;
  // The value of the layout's size expression.
  int64_t SizeExprBytes(const IteratorLayout& layout) const;
  // sizeof of the private structure and of the opaque public iterator.
  int64_t ImplBytes(const IteratorLayout& layout) const;
  int64_t IteratorBytes(const IteratorLayout& layout) const;

  static int64_t RoundUp(int64_t value, int64_t align);

 private:
  CSize Scalar(const std::string& type) const;
  // These sizes with the structures the layout defines, which a layout
  // names in its own members and terms.
  bool Knows(const IteratorLayout& layout) const;
  CTypeSizes With(const IteratorLayout& layout) const;

  std::map<std::string, CSize> known_;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_C_TYPE_SIZES_H_
