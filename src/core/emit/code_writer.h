#ifndef QUILLMARK_CORE_EMIT_CODE_WRITER_H_
#define QUILLMARK_CORE_EMIT_CODE_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/emit/emit_site.h"

namespace quillmark {

// The one writer of generated C text. It fixes the layout of everything the
// generator writes: four blanks per level, braces on lines of their own, "\n"
// line ends, and on every QUIL_ASSERT line a comment naming the generator
// source line that wrote it, so a failing assertion in a device leads back to
// the emitter. Text is only ever appended.
class CodeWriter {
 public:
  // Closes the block it was opened with exactly once: when it goes out of
  // scope (also while an exception unwinds) or earlier through Dispose.
  class [[nodiscard]] BlockScope {
   public:
    BlockScope(CodeWriter& writer, std::string suffix);
    BlockScope(BlockScope&& other) noexcept;
    BlockScope(const BlockScope&) = delete;
    BlockScope& operator=(const BlockScope&) = delete;
    BlockScope& operator=(BlockScope&&) = delete;
    ~BlockScope();

    void Dispose();

   private:
    CodeWriter* writer_;
    std::string suffix_;
  };

  CodeWriter() = default;

  // Appends one indented line. The call site's position is taken implicitly
  // for the emit-site comment of assertion lines.
  void Line(std::string_view text, EmitSite where = {__builtin_FILE(), __builtin_LINE()});
  // The same with an explicit generator position; an empty file path writes no
  // emit-site comment.
  void Line(std::string_view text, std::string_view file, int64_t line_number);
  // An empty line with no indentation.
  void Blank();
  // "/**", " * <line>" per line, " */".
  void DocComment(const std::vector<std::string>& lines);

  void OpenBlock(std::string_view header);
  void CloseBlock(std::string_view suffix);

  // A bare block: the scope of the temporaries an emitter declares, so
  // that the same emitter may write its lines twice into one C block.
  BlockScope Block();
  BlockScope If(std::string_view condition);
  BlockScope ElseIf(std::string_view condition);
  BlockScope Else();
  BlockScope For(std::string_view header);
  BlockScope While(std::string_view condition);
  BlockScope Switch(std::string_view expression);
  BlockScope TypedefStruct(std::string_view type_name);
  BlockScope TypedefEnum(std::string_view type_name);

  // The comment banner every generated file starts with. It carries no time
  // or version, so two runs over the same schema give identical files.
  void FileHeader(std::string_view description);

  // Emitters that write their own opening or closing lines move the level
  // themselves; it never goes below 0.
  int32_t IndentLevel() const { return level_; }
  void SetIndentLevel(int32_t level) { level_ = level < 0 ? 0 : level; }

  std::string ToString() const { return text_; }

 private:
  BlockScope Scoped(const std::string& header, std::string suffix);

  std::string text_;
  int32_t level_ = 0;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_CODE_WRITER_H_
