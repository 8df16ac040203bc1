#include "emit/storage/crc32c_emitter.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace quillmark {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78U;

std::array<uint32_t, 256> ComputeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int step = 0; step < 8; ++step) {
      c = (c & 1U) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    }
    table[i] = c;
  }
  return table;
}

std::string MakeHeader() {
  CodeWriter w;
  w.Line("#include <stdint.h>");
  w.Line("#include <stddef.h>");
  w.Blank();
  w.Line("uint32_t quil_crc32c(uint32_t prev_crc, const void *data, size_t len);");
  w.Blank();
  return w.ToString();
}

std::string MakeSource() {
  CodeWriter w;
  w.Blank();
  w.Line("static const uint32_t quil_crc32c_table[256] = {");
  w.SetIndentLevel(w.IndentLevel() + 1);
  Crc32cEmitter::EmitCrcTable(w);
  w.SetIndentLevel(w.IndentLevel() - 1);
  w.Line("};");
  w.Blank();
  w.OpenBlock("uint32_t quil_crc32c(uint32_t prev_crc, const void *data, size_t len)");
  w.Line("const uint8_t *buf = (const uint8_t *)data;");
  w.Line("uint32_t crc = ~prev_crc;");
  w.Line("size_t i;");
  {
    auto loop = w.For("i = 0U; i < len; i++");
    w.Line("crc = quil_crc32c_table[(crc ^ (uint32_t)buf[i]) & 0xFFU] ^ (crc >> 8);");
  }
  w.Line("return ~crc;");
  w.CloseBlock("");
  w.Blank();
  return w.ToString();
}

}  // namespace

const std::string& Crc32cEmitter::BuildHeader() {
  static const std::string text = MakeHeader();
  return text;
}

const std::string& Crc32cEmitter::BuildSource() {
  static const std::string text = MakeSource();
  return text;
}

void Crc32cEmitter::EmitCrcTable(CodeWriter& writer) {
  const std::array<uint32_t, 256> table = ComputeTable();
  for (size_t row = 0; row < 32; ++row) {
    std::string line;
    for (size_t col = 0; col < 8; ++col) {
      const size_t i = row * 8 + col;
      char entry[16];
      std::snprintf(entry, sizeof(entry), "0x%08XU", static_cast<unsigned>(table[i]));
      line += entry;
      if (i != 255) line += ", ";
    }
    writer.Line(line);
  }
}

}  // namespace quillmark
