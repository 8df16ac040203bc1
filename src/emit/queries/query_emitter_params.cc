/*
 * Turns the declared parameters of a query into C text: the parameter list of a generated
 * function, the iterator members that hold the values, and the statements that copy the arguments
 * into those members. A varbinary argument is a pointer with a `_len` companion, a char with a
 * declared length is a pointer to text, and other types pass by value. The copy writes through
 * `iter->` names whose declarations come from SelectIteratorLayout, so the two must agree on names
 * and widths.
 */
#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

// A char declared without a length fails this test and is passed and stored by value.
bool IsCharArray(const QueryParam& parameter) {
  return parameter.Type() == QuillType::Char && parameter.ArrayLength() > 0;
}

std::string Length(const QueryParam& parameter) { return std::to_string(parameter.ArrayLength()) + "U"; }

std::string CType(const QueryParam& parameter) {
  return std::string(QuillTypeExtensions::ToCTypeName(parameter.Type()));
}

}  // namespace

std::string QueryEmitter::BuildParamList(const std::vector<QueryParam>& parameters) {
  std::string list;
  for (const auto& parameter : parameters) {
    if (!list.empty()) list += ", ";
    const std::string p = CNameHelper::CName(parameter.Name());
    if (parameter.Type() == QuillType::VarBinary) {
      list += "const uint8_t *" + p + ", uint64_t " + p + "_len";
    } else if (IsCharArray(parameter)) {
      list += "const char *" + p;
    } else {
      list += CType(parameter) + " " + p;
    }
  }
  return list;
}

void QueryEmitter::EmitIterParam(CodeWriter& writer, const QueryParam& parameter) {
  IteratorLayout layout;
  SelectIteratorLayout::AddParam(layout, parameter);
  for (const auto& member : layout.Members()) {
    writer.Line(member.type + " " + member.name +
                (member.count_text.empty() ? "" : "[" + member.count_text + "]") + ";");
  }
}

void QueryEmitter::EmitCopyParamsToIter(CodeWriter& writer,
                                        const std::vector<QueryParam>& parameters) {
  for (const auto& parameter : parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    const std::string n = Length(parameter);
    if (parameter.Type() == QuillType::VarBinary) {
      // Longer values keep their first n bytes; (NULL, 0) is an empty value
      // and must not reach memcpy, whose pointers may never be NULL.
      writer.OpenBlock("");
      // The length is cut first, so the NULL test and the copy below work on at most n bytes.
      writer.Line("uint64_t _vb_len = " + p + "_len < " + n + " ? " + p + "_len : " + n + ";");
      {
        const auto missing = writer.If(p + " == NULL && _vb_len > 0U");
        writer.Line("return QUIL_ERR_PARAM;");
      }
      {
        const auto copy = writer.If("_vb_len > 0U");
        writer.Line("(void)memcpy(iter->" + p + ", " + p + ", (size_t)_vb_len);");
      }
      writer.Line("iter->" + p + "_len = _vb_len;");
      writer.CloseBlock("");
    } else if (IsCharArray(parameter)) {
      // A text up to its NUL and never past n bytes: callers pass string
      // literals shorter than the field. The rest is zeroed so that keys
      // and comparisons see a fixed-width value.
      writer.OpenBlock("");
      writer.Line("size_t _n = 0U;");
      {
        const auto copy = writer.While(p + " != NULL && _n < " + n + " && " + p + "[_n] != '\\0'");
        writer.Line("iter->" + p + "[_n] = " + p + "[_n];");
        writer.Line("++_n;");
      }
      // With n = 8, "abc" stops at _n = 3 and five bytes are zeroed. A text of eight or more bytes
      // zeroes none, so the stored copy then has no NUL. A NULL pointer leaves _n at 0 and the
      // whole field becomes zero.
      writer.Line("(void)memset(iter->" + p + " + _n, 0, " + n + " - _n);");
      writer.CloseBlock("");
    } else {
      writer.Line("iter->" + p + " = " + p + ";");
    }
  }
}

std::string QueryEmitter::BuildIterParamStorageSizeExpr(const QueryParam& parameter) {
  return SelectIteratorLayout::ParamTerm(parameter).text;
}

}  // namespace quillmark
