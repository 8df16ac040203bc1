#ifndef QUILLMARK_EMIT_LAYOUT_ITERATOR_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_ITERATOR_LAYOUT_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillmark {

// One member of a query's private iterator structure. An array member has
// its element count as written (a macro or a number) and as a value.
struct IteratorMember {
  std::string type;
  std::string name;
  std::string count_text;  // empty: not an array
  int64_t count = 1;
};

// One term of the iterator size expression: its C text and what it adds,
// as (C type, element count) pairs; the empty type counts single bytes.
struct IteratorSizeTerm {
  std::string text;
  std::vector<std::pair<std::string, int64_t>> parts;
};

// The private structure of one query's iterator and the size expression of
// its public opaque iterator, written from the same terms: the emitter
// writes the text, the generator computes bytes (CTypeSizes), so that the
// two cannot disagree about what the iterator holds.
class IteratorLayout {
 public:
  // A member and its own term "sizeof(<type>)".
  void Add(const std::string& type, const std::string& name);
  // A member without a term of its own (a later AddTerm covers it).
  void AddMember(const std::string& type, const std::string& name);
  void AddArray(const std::string& type, const std::string& name, const std::string& count_text,
                int64_t count);
  // "sizeof(<type>)", or "sizeof(<type>) * <multiplier text>".
  void AddSizeofTerm(const std::string& type, int64_t multiplier,
                     const std::string& multiplier_text = "");
  void AddTerm(IteratorSizeTerm term);
  // A structure that only this query's code declares (a grouped row), for
  // the generator to size its members and the terms that name it.
  void DefineType(const std::string& type, std::vector<IteratorMember> members);

  const std::vector<IteratorMember>& Members() const { return members_; }
  const std::vector<IteratorSizeTerm>& Terms() const { return terms_; }
  const std::map<std::string, std::vector<IteratorMember>>& Types() const { return types_; }
  // "(<term> + ... + 64U)".
  std::string SizeExpr() const;
  static std::string SizeExpr(const std::vector<std::string>& terms);

 private:
  std::vector<IteratorMember> members_;
  std::vector<IteratorSizeTerm> terms_;
  std::map<std::string, std::vector<IteratorMember>> types_;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_ITERATOR_LAYOUT_H_
