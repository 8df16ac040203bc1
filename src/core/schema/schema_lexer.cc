/*
 * Cuts a text into tokens in a single forward pass. Tokenize calls NextToken until Eof; each call
 * first skips space and comments, then picks the token form from the first code point. pos_ is a
 * byte offset that only moves forward, and line_ must be raised for every line feed passed, since
 * tokens and errors carry it. Peek gives -1 at the end of the text, which belongs to no character
 * class and so ends the scanning loops.
 */
#include "core/schema/schema_lexer.h"

#include <utf8proc.h>

#include "core/schema/schema_characters.h"
#include "core/schema/schema_parse_exception.h"

namespace quillmark {
namespace {

constexpr int32_t kReplacement = 0xFFFD;

bool IsDecimalDigit(int32_t cp) { return SchemaCharacters::IsDecimalDigit(cp); }
bool IsLetter(int32_t cp) { return SchemaCharacters::IsLetter(cp); }

// White space other than the line feed, which the skipping loop counts.
bool IsOtherSpace(int32_t cp) { return cp != '\n' && SchemaCharacters::IsWhiteSpace(cp); }

// Leaves *kind untouched when it returns false. Every character listed is ASCII, which is why
// NextToken can step over it by one byte.
bool SingleCharKind(int32_t cp, TokenKind* kind) {
  switch (cp) {
    case '!':
      *kind = TokenKind::Bang;
      return true;
    case '%':
      *kind = TokenKind::Percent;
      return true;
    case '(':
      *kind = TokenKind::LeftParen;
      return true;
    case ')':
      *kind = TokenKind::RightParen;
      return true;
    case '*':
      *kind = TokenKind::Asterisk;
      return true;
    case '+':
      *kind = TokenKind::Plus;
      return true;
    case ',':
      *kind = TokenKind::Comma;
      return true;
    case '-':
      *kind = TokenKind::Minus;
      return true;
    case '.':
      *kind = TokenKind::Dot;
      return true;
    case '/':
      *kind = TokenKind::Slash;
      return true;
    case ';':
      *kind = TokenKind::Semicolon;
      return true;
    case '<':
      *kind = TokenKind::LessThan;
      return true;
    case '=':
      *kind = TokenKind::Equals;
      return true;
    case '>':
      *kind = TokenKind::GreaterThan;
      return true;
    case '@':
      *kind = TokenKind::At;
      return true;
    case '[':
      *kind = TokenKind::LeftBracket;
      return true;
    case ']':
      *kind = TokenKind::RightBracket;
      return true;
    default:
      return false;
  }
}

std::string EncodeCodePoint(int32_t cp) {
  // Four bytes are the longest UTF-8 sequence.
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buffer);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace

std::vector<Token> SchemaLexer::Tokenize() {
  std::vector<Token> tokens;
  while (true) {
    tokens.push_back(NextToken());
    if (tokens.back().Kind == TokenKind::Eof) return tokens;
  }
}

int32_t SchemaLexer::PeekAt(size_t pos, size_t* length) const {
  if (pos >= text_.size()) {
    *length = 0;
    return -1;
  }
  // ASCII bytes stand for themselves and need no decoding.
  const auto byte = static_cast<unsigned char>(text_[pos]);
  if (byte < 0x80) {
    *length = 1;
    return byte;
  }
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t used =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text_.data() + pos),
                       static_cast<utf8proc_ssize_t>(text_.size() - pos), &cp);
  if (used <= 0) {
    // An invalid byte stands for one character that starts no token.
    *length = 1;
    return kReplacement;
  }
  *length = static_cast<size_t>(used);
  return cp;
}

bool SchemaLexer::StartsWith(std::string_view prefix) const {
  return text_.substr(pos_).starts_with(prefix);
}

void SchemaLexer::SkipSpaceAndComments() {
  while (pos_ < text_.size()) {
    size_t length = 0;
    const int32_t cp = Peek(&length);
    if (cp == '\n') {
      ++line_;
      ++pos_;
    } else if (IsOtherSpace(cp)) {
      pos_ += length;
    } else if (StartsWith("--") || StartsWith("//")) {
      // Stops on the line feed and not after it, so that the next round of the loop counts the
      // line.
      const size_t end = text_.find('\n', pos_);
      pos_ = end == std::string_view::npos ? text_.size() : end;
    } else if (StartsWith("/*")) {
      pos_ += 2;
      while (pos_ < text_.size() && !StartsWith("*/")) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ < text_.size()) pos_ += 2;
    } else {
      return;
    }
  }
}

Token SchemaLexer::NextToken() {
  SkipSpaceAndComments();
  if (pos_ >= text_.size()) return Token{"", TokenKind::Eof, line_};

  // The token reports the line it starts on; a string may raise line_ before it is returned.
  const int32_t line = line_;
  const size_t start = pos_;
  size_t length = 0;
  const int32_t cp = Peek(&length);

  // The body is taken as it stands, with no escapes: a backslash is an ordinary character and the
  // next double quote ends the string. The quotes are not part of the token text.
  if (cp == '"') {
    const size_t body = pos_ + 1;
    const size_t end = text_.find('"', body);
    // Open to the end of the text, it would take every statement after it.
    if (end == std::string_view::npos) {
      throw SchemaParseException("Unterminated string literal: no closing double quote", line);
    }
    for (size_t i = body; i < end; ++i) {
      if (text_[i] == '\n') ++line_;
    }
    pos_ = end + 1;
    return Token{std::string(text_.substr(body, end - body)), TokenKind::StringLiteral, line};
  }

  size_t next_length = 0;
  // A minus directly before a digit belongs to the number, so "5-3" gives the two integers 5 and
  // -3, while "5 - 3" gives a Minus between them. Two minus signs never get here, as they start a
  // comment.
  if (IsDecimalDigit(cp) || (cp == '-' && IsDecimalDigit(PeekAt(pos_ + 1, &next_length)))) {
    if (cp == '-') ++pos_;
    auto take_digits = [this] {
      size_t digit_length = 0;
      while (IsDecimalDigit(Peek(&digit_length))) pos_ += digit_length;
    };
    take_digits();
    TokenKind kind = TokenKind::IntLiteral;
    // A dot after the digits makes a float even with no digits behind it: "1." is one token. A
    // second dot is left over, so "1.2.3" gives 1.2, a Dot and 3.
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      take_digits();
      kind = TokenKind::FloatLiteral;
    }
    return Token{std::string(text_.substr(start, pos_ - start)), kind, line};
  }

  // Digits may follow but not lead: "a1" is one identifier, while "1a" gives the integer 1 and the
  // identifier a.
  if (IsLetter(cp) || cp == '_') {
    pos_ += length;
    while (true) {
      size_t part_length = 0;
      const int32_t part = Peek(&part_length);
      if (!(IsLetter(part) || IsDecimalDigit(part) || part == '_')) break;
      pos_ += part_length;
    }
    return Token{std::string(text_.substr(start, pos_ - start)), TokenKind::Identifier, line};
  }

  TokenKind kind = TokenKind::Eof;
  if (SingleCharKind(cp, &kind)) {
    ++pos_;
    return Token{std::string(text_.substr(start, 1)), kind, line};
  }
  // An invalid byte ends up here as U+FFFD, so the message shows the replacement character and not
  // the raw byte.
  throw SchemaParseException("Unexpected character '" + EncodeCodePoint(cp) + "'", line);
}

}  // namespace quillmark
