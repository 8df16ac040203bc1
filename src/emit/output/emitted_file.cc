/*
 * Cuts an emitter's text into public, detail and internal parts, and frames finished bodies as
 * headers or sources. Cutting walks the text line by line and counts nested conditionals, so that
 * a marked block ends at its own #endif and not at an inner one. Header bodies are tidied before
 * the guard goes round them, while source bodies keep their blank lines and repeated includes. The
 * wrappers build the opening lines, the body and the closing lines in turn and join them as plain
 * text.
 */
#include "emit/output/emitted_file.h"

#include <set>

#include "core/emit/code_writer.h"

namespace quillmark {
namespace {

// Only the front is cut, so trailing blanks still count when include lines are compared. A line of
// nothing but blanks becomes empty. The result points into the caller's text and must not outlive
// it.
std::string_view TrimLeading(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\v' ||
                           line.front() == '\f' || line.front() == '\r')) {
    line.remove_prefix(1);
  }
  return line;
}

// Drops a carriage return only where a newline follows: "a\r\nb\rc" becomes "a\nb\rc".
std::string NormaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// The line break is forced so that a closing #endif starts on a line of its own. An empty body
// adds one empty line.
void AppendBody(std::string& out, std::string_view body) {
  out += body;
  if (body.empty() || body.back() != '\n') out += '\n';
}

// The directive word of a preprocessor line ("include", "ifdef", ...), or
// nothing for any other line.
std::string_view Directive(std::string_view trimmed) {
  if (!trimmed.starts_with('#')) return {};
  // Blanks may stand between the hash and the word, so "#  ifdef X" still gives "ifdef".
  trimmed = TrimLeading(trimmed.substr(1));
  size_t end = 0;
  while (end < trimmed.size() && trimmed[end] >= 'a' && trimmed[end] <= 'z') ++end;
  return trimmed.substr(0, end);
}

// A header body put together from many emitters' texts, laid out as one
// header: an include that an earlier line already makes whatever the
// conditions is left out, and a run of empty lines is one empty line, none
// at the start.
std::string TidyHeaderBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::set<std::string, std::less<>> included;
  int depth = 0;
  // Starts true so that empty lines at the top are dropped as if one had already been written.
  bool after_blank = true;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = TrimLeading(line);
    const std::string_view directive = Directive(trimmed);
    // The prefix covers if, ifdef and ifndef. An else or elif leaves the depth alone, since it
    // stays within the same conditional.
    if (directive.starts_with("if")) ++depth;
    if (directive == "endif") --depth;
    if (directive == "include") {
      // Skipping here leaves after_blank as it was, so empty lines before and after a dropped
      // include still merge into one.
      if (included.contains(trimmed)) continue;
      // An include inside a conditional may not take effect, so it is not remembered and a later
      // copy is kept. A header's own guard would raise the depth, which is why the body is tidied
      // before it is wrapped.
      if (depth == 0) included.emplace(trimmed);
    }
    const bool blank = trimmed.empty();
    if (blank && after_blank) continue;
    after_blank = blank;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

EmittedSections EmittedFile::SplitSections(std::string_view text) {
  const std::string normalised = NormaliseLineEnds(text);
  EmittedSections sections;
  std::string* current = nullptr;
  int depth = 0;
  size_t start = 0;
  while (true) {
    const size_t end = normalised.find('\n', start);
    const bool last = end == std::string::npos;
    const std::string_view line =
        std::string_view(normalised).substr(start, last ? std::string::npos : end - start);
    const std::string_view trimmed = TrimLeading(line);
    // Stays null for a marker line and for the #endif that closes its block, which drops both
    // together with their line breaks.
    std::string* target = nullptr;
    if (current == nullptr) {
      if (trimmed.starts_with("#ifdef QUIL_DETAIL")) {
        current = &sections.Detail;
        depth = 1;
      } else if (trimmed.starts_with("#ifdef QUIL_INTERNAL")) {
        current = &sections.Internal;
        depth = 1;
      } else {
        target = &sections.Public;
      }
    } else if (trimmed.starts_with("#if")) {
      // Conditionals are counted only inside a marked block. With the marker at 1, an inner
      // #ifndef makes 2, its #endif goes back to 1 and is kept, and the next #endif reaches 0 and
      // ends the block.
      ++depth;
      target = current;
    } else if (trimmed.starts_with("#endif")) {
      if (--depth == 0) {
        current = nullptr;
      } else {
        target = current;
      }
    } else {
      target = current;
    }
    if (target != nullptr) {
      *target += line;
      // The piece after the final newline is handled as a last, empty line and gets no break, so
      // no extra line is added at the end.
      if (!last) *target += '\n';
    }
    if (last) break;
    start = end + 1;
  }
  return sections;
}

std::pair<std::string, std::string> EmittedFile::SplitPublicAndInternal(std::string_view text) {
  EmittedSections sections = SplitSections(text);
  // Detail lines move behind all public text, even where their block stood between public lines.
  sections.Public += sections.Detail;
  return {std::move(sections.Public), std::move(sections.Internal)};
}

std::string EmittedFile::WrapHeader(std::string_view file_name, std::string_view guard,
                                    std::string_view body) {
  CodeWriter head;
  head.FileHeader(file_name);
  head.Line("#ifndef " + std::string(guard));
  head.Line("#define " + std::string(guard));
  head.Blank();
  std::string out = head.ToString();
  AppendBody(out, TidyHeaderBody(body));
  CodeWriter tail;
  tail.Line("#endif /* " + std::string(guard) + " */");
  return out + tail.ToString();
}

std::string EmittedFile::WrapHostedHeader(std::string_view file_name, std::string_view guard,
                                          std::string_view host_name,
                                          std::string_view host_guard, std::string_view body) {
  CodeWriter head;
  head.FileHeader(file_name);
  head.Line("#ifndef " + std::string(guard));
  head.Line("#ifndef " + std::string(host_guard));
  head.Line("#include \"" + std::string(host_name) + "\"");
  head.Line("#else");
  // The guard is defined only on this branch. Were it defined before the host is included, the
  // host's own inclusion of this header would come out empty and the body would be lost.
  head.Line("#define " + std::string(guard));
  head.Blank();
  std::string out = head.ToString();
  AppendBody(out, TidyHeaderBody(body));
  CodeWriter tail;
  tail.Line("#endif /* " + std::string(host_guard) + " */");
  tail.Line("#endif /* " + std::string(guard) + " */");
  return out + tail.ToString();
}

std::string EmittedFile::WrapSource(std::string_view file_name, std::string_view body,
                                    const std::vector<std::string>& includes) {
  CodeWriter head;
  head.FileHeader(file_name);
  for (const auto& include : includes) head.Line("#include \"" + include + "\"");
  head.Blank();
  std::string out = head.ToString();
  AppendBody(out, body);
  return out;
}

std::string EmittedFile::WrapSourceWithInternal(std::string_view file_name, std::string_view body,
                                                const std::vector<std::string>& includes) {
  // The line break is part of the searched text, so the whole line goes and no empty line stays:
  // "a\n#define QUIL_INTERNAL\nb\n" becomes "a\nb\n". A define with anything after the name does
  // not match.
  constexpr std::string_view kDefine = "#define QUIL_INTERNAL\n";
  std::string cleaned;
  cleaned.reserve(body.size());
  size_t start = 0;
  while (true) {
    const size_t found = body.find(kDefine, start);
    if (found == std::string_view::npos) break;
    cleaned += body.substr(start, found - start);
    start = found + kDefine.size();
  }
  cleaned += body.substr(start);
  return WrapSource(file_name, cleaned, includes);
}

}  // namespace quillmark
