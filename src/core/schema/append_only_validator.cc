/*
 * Turns the schema text into a hash chain and compares it with the digests kept in a lock file.
 * WalkLines splits and trims the text up to the first QUERY line, ActiveLines filters what it
 * yields, and Chain hashes each remaining line together with the digest before it, so an edited
 * line changes its own digest and those after it. Validate accepts a chain that only adds digests
 * to the locked ones. UpdateLockFile writes the whole chain anew without comparing, so a caller
 * who wants the check must run Validate first.
 */
#include "core/schema/append_only_validator.h"

#include <openssl/evp.h>

#include <array>

#include "core/model/quillmark_error.h"
#include "core/schema/append_only_violation_exception.h"
#include "core/schema/schema_characters.h"
#include "platform/file_system.h"

namespace quillmark {
namespace {

using Digest = std::array<unsigned char, 32>;

// The word counts in either case, but it must be the whole line or have a space after it: "query
// x" matches, while "QUERYX" and "QUERY" followed by a tab do not.
bool IsQueryLine(std::string_view trimmed) {
  if (trimmed.size() < 5) return false;
  static constexpr std::string_view kWord = "QUERY";
  for (size_t i = 0; i < kWord.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kWord[i]) return false;
  }
  return trimmed.size() == 5 || trimmed[5] == ' ';
}

// Calls visit(line number, trimmed line) for every line up to the first
// QUERY line; returns that line's number, or 0.
template <typename Visit>
int32_t WalkLines(std::string_view text, Visit visit) {
  int32_t number = 0;
  size_t start = 0;
  while (true) {
    ++number;
    const size_t end = text.find('\n', start);
    // After a final newline start equals the text size, which substr still accepts, so one more
    // empty line is visited.
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view trimmed = SchemaCharacters::Trim(piece);
    if (IsQueryLine(trimmed)) return number;
    visit(trimmed);
    if (end == std::string_view::npos) return 0;
    start = end + 1;
  }
}

Digest NextDigest(const Digest& previous, std::string_view line) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) throw QuillmarkError("cannot compute SHA-256: out of memory");
  Digest next{};
  unsigned int length = 0;
  const bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, previous.data(), previous.size()) == 1 &&
                  EVP_DigestUpdate(context, line.data(), line.size()) == 1 &&
                  EVP_DigestFinal_ex(context, next.data(), &length) == 1 && length == next.size();
  // A failed step skips the later ones, and the context is freed before the throw so that neither
  // outcome leaks it.
  EVP_MD_CTX_free(context);
  if (!ok) throw QuillmarkError("cannot compute SHA-256 of the schema lines");
  return next;
}

std::string Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const unsigned char byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The digest texts of a lock file; none when it does not exist.
std::vector<std::string> ReadLock(const std::string& lock_path) {
  std::vector<std::string> digests;
  // Only nothing at all is an empty chain: a directory or another kind of
  // file is no lock file, and reading it says so.
  if (!FileSystem::Exists(lock_path)) return digests;
  const std::string text = FileSystem::ReadText(lock_path);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line =
        SchemaCharacters::Trim(std::string_view(text).substr(start, end - start));
    // Skipping empty pieces keeps CRLF line ends, which split into an extra empty piece, from
    // counting as digests.
    if (!line.empty()) digests.emplace_back(line);
    start = end + 1;
  }
  return digests;
}

}  // namespace

// The views point into schema_text, which must outlive them.
std::vector<std::string_view> AppendOnlyValidator::ActiveLines(std::string_view schema_text) {
  std::vector<std::string_view> lines;
  WalkLines(schema_text, [&lines](std::string_view trimmed) {
    if (!trimmed.empty() && !trimmed.starts_with("--")) lines.push_back(trimmed);
  });
  return lines;
}

int32_t AppendOnlyValidator::ChainEndLine(std::string_view schema_text) {
  return WalkLines(schema_text, [](std::string_view) {});
}

int32_t AppendOnlyValidator::LockedThroughLine(std::string_view schema_text,
                                               const std::string& lock_path) {
  const size_t held = ReadLock(lock_path).size();
  size_t active = 0;
  int32_t number = 0;
  int32_t through = 0;
  WalkLines(schema_text, [&](std::string_view trimmed) {
    ++number;
    // The filter must agree with ActiveLines, or digests and lines drift apart. With two digests
    // held and the lines A, blank, B, C, through ends at 3.
    if (trimmed.empty() || trimmed.starts_with("--") || active >= held) return;
    ++active;
    through = number;
  });
  return through;
}

std::vector<std::string> AppendOnlyValidator::Chain(std::string_view schema_text) {
  std::vector<std::string> chain;
  Digest digest{};
  for (const std::string_view line : ActiveLines(schema_text)) {
    digest = NextDigest(digest, line);
    chain.push_back(Hex(digest));
  }
  return chain;
}

void AppendOnlyValidator::Validate(std::string_view schema_text, const std::string& lock_path) {
  const std::vector<std::string> locked = ReadLock(lock_path);
  const std::vector<std::string> chain = Chain(schema_text);
  if (locked.size() > chain.size()) {
    throw AppendOnlyViolationException(static_cast<int32_t>(chain.size() + 1), locked[chain.size()],
                                       "");
  }
  for (size_t i = 0; i < locked.size(); ++i) {
    // Hex writes lower case, so lowering the locked text lets a lock file with upper-case digits
    // match.
    if (Lower(locked[i]) != chain[i]) {
      throw AppendOnlyViolationException(static_cast<int32_t>(i + 1), locked[i], chain[i]);
    }
  }
}

void AppendOnlyValidator::UpdateLockFile(std::string_view schema_text,
                                         const std::string& lock_path) {
  // These bytes are the UTF-8 byte order mark; without active lines they are the whole file.
  std::string text = "\xEF\xBB\xBF";
  for (const std::string& digest : Chain(schema_text)) {
    text += digest;
    text += '\n';
  }
  FileSystem::WriteText(lock_path, text);
}

std::string AppendOnlyValidator::ComputeFinalChecksum(std::string_view schema_text) {
  const std::vector<std::string> chain = Chain(schema_text);
  return chain.empty() ? std::string(64, '0') : chain.back();
}

}  // namespace quillmark
