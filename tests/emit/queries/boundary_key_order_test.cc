// The key builders as compiled C: every comparison form, the inequality and
// the stored copy of each key kind, run on value pairs and triples against
// an order written down by hand (each value's rank), in both directions.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/model/column_def.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/query_helpers.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::boundary_key_order_test {
namespace {

// Generates a C program that tests the emitted key comparisons against ranks written by hand.
// Kinds supplies values and ranks; KindProgram wraps the emitted fragments for one kind in C
// functions, writes the value table and appends a call to the checker; the first test joins these
// with the collected helpers and runs the result under each available compiler. All functions of a
// kind share one set of signatures, so a single checker can walk any key type through void
// pointers. The second test compares only size expressions and compiles nothing.
struct KeyValue {
  std::string init;  // designated initializer of the value member(s)
  int rank;          // equal ranks are equal keys
  // A NULL entry still has bytes in its initializer, so a comparison that looks at the value of a
  // NULL key gives a wrong order here.
  bool null = false;
};

struct KeyKind {
  std::string name;
  QuillType type;
  // Zero stands for a scalar. Numeric arrays are ordered element by element: for i32x2, {1, 256}
  // comes before {256, 0}, which a comparison of little-endian memory bytes would turn round.
  int32_t array_length;
  std::vector<KeyValue> values;  // NULL values are left out of the NOT NULL form
};

// In key order: NULL after every value (whatever bytes it holds), NaN after
// every number, -0.0 equal to +0.0, char and byte arrays by unsigned bytes
// over the whole array, varbinary by common bytes then length.
std::vector<KeyKind> Kinds() {
  // The values sit where a simple comparison goes wrong. Subtracting INT32_MIN from INT32_MAX
  // overflows, 200 and 255 turn negative when read as signed bytes, and 9223372036854775808 does
  // the same in 64 bits. Entries with equal rank but different bytes must compare as equal: both
  // zeros, both NaN signs, NULLs over different values, and varbinary bytes past the length, as in
  // 'a', 'b', 0 and 'a', 'b', 'q' with length 2. The char value -1 ranks after 'b' because it
  // counts as byte 255.
  return {
      {"u8", QuillType::UInt8, 0,
       {{".v = 0", 0}, {".v = 1", 1}, {".v = 200", 2}, {".v = 255", 3}, {".v = 255", 3},
        {".v = 0", 4, true}, {".v = 255", 4, true}}},
      {"i8", QuillType::Int8, 0,
       {{".v = -128", 0}, {".v = -1", 1}, {".v = 0", 2}, {".v = 127", 3}, {".v = -128", 4, true},
        {".v = 5", 4, true}}},
      {"u16", QuillType::UInt16, 0,
       {{".v = 0", 0}, {".v = 1", 1}, {".v = 256", 2}, {".v = 65535", 3}, {".v = 9", 4, true}}},
      {"i16", QuillType::Int16, 0,
       {{".v = -32768", 0}, {".v = -1", 1}, {".v = 1", 2}, {".v = 32767", 3},
        {".v = 32767", 4, true}}},
      {"u32", QuillType::UInt32, 0,
       {{".v = 0", 0}, {".v = 1", 1}, {".v = 0x80000000U", 2}, {".v = 4294967295U", 3},
        {".v = 0", 4, true}}},
      {"i32", QuillType::Int32, 0,
       {{".v = INT32_MIN", 0}, {".v = -1", 1}, {".v = 0", 2}, {".v = INT32_MAX", 3},
        {".v = INT32_MAX", 4, true}, {".v = INT32_MIN", 4, true}}},
      {"u64", QuillType::UInt64, 0,
       {{".v = 0", 0}, {".v = 1", 1}, {".v = 9223372036854775807U", 2},
        {".v = 9223372036854775808U", 3}, {".v = 18446744073709551615U", 4},
        {".v = 0", 5, true}}},
      {"i64", QuillType::Int64, 0,
       {{".v = INT64_MIN", 0}, {".v = -1", 1}, {".v = 0", 2}, {".v = INT64_MAX", 3},
        {".v = -1", 4, true}}},
      {"f32", QuillType::Float, 0,
       {{".v = -INFINITY", 0}, {".v = -1.5f", 1}, {".v = -0.0f", 2}, {".v = 0.0f", 2},
        {".v = 1e-30f", 3}, {".v = 2.5f", 4}, {".v = INFINITY", 5}, {".v = NAN", 6},
        {".v = -NAN", 6}, {".v = 1.0f", 7, true}, {".v = NAN", 7, true}}},
      {"f64", QuillType::Double, 0,
       {{".v = -INFINITY", 0}, {".v = -1e300", 1}, {".v = -0.0", 2}, {".v = 0.0", 2},
        {".v = 5e-324", 3}, {".v = 1.0", 4}, {".v = INFINITY", 5}, {".v = NAN", 6},
        {".v = -NAN", 6}, {".v = 0.0", 7, true}, {".v = -INFINITY", 7, true}}},
      {"bool", QuillType::Bool, 0,
       {{".v = false", 0}, {".v = true", 1}, {".v = true", 1}, {".v = false", 2, true},
        {".v = true", 2, true}}},
      {"char8", QuillType::Char, 8,
       {{".v = {0}", 0},
        {".v = {'a', 'b'}", 1},
        {".v = {'a', 'b', 0, 0, 0, 0, 0, 'x'}", 2},
        {".v = {'a', 'b', 0, 0, 0, 0, 0, 'y'}", 3},
        {".v = {'a', 'b', 'c'}", 4},
        {".v = {'b'}", 5},
        {".v = {-1}", 6},
        {".v = {'a', 'b'}", 7, true},
        {".v = {0}", 7, true}}},
      {"vb3", QuillType::VarBinary, 3,
       {{".v_len = 0, .v = {0}", 0},
        {".v_len = 0, .v = {'z', 'z', 'z'}", 0},
        {".v_len = 2, .v = {'a', 'b', 0}", 1},
        {".v_len = 2, .v = {'a', 'b', 'q'}", 1},
        {".v_len = 3, .v = {'a', 'b', 0}", 2},
        {".v_len = 3, .v = {'a', 'b', 'c'}", 3},
        {".v_len = 2, .v = {'a', 'c', 0}", 4},
        {".v_len = 1, .v = {0xff, 0, 0}", 5},
        {".v_len = 3, .v = {'a', 'b', 'c'}", 6, true},
        {".v_len = 0, .v = {0}", 6, true}}},
      {"i8x2", QuillType::Int8, 2,
       {{".v = {-128, 5}", 0}, {".v = {-1, 0}", 1}, {".v = {0, -1}", 2}, {".v = {0, 0}", 3},
        {".v = {1, 0}", 4}, {".v = {1, 0}", 5, true}, {".v = {-128, -128}", 5, true}}},
      {"u8x2", QuillType::UInt8, 2,
       {{".v = {0, 0}", 0}, {".v = {1, 0}", 1}, {".v = {1, 255}", 2}, {".v = {255, 0}", 3},
        {".v = {0, 0}", 4, true}}},
      {"i32x2", QuillType::Int32, 2,
       {{".v = {-1, 0}", 0}, {".v = {1, 1}", 1}, {".v = {1, 256}", 2}, {".v = {256, 0}", 3},
        {".v = {-1, 0}", 4, true}}},
      {"f32x2", QuillType::Float, 2,
       {{".v = {-INFINITY, 0.0f}", 0},
        {".v = {-0.0f, 5.0f}", 1},
        {".v = {0.0f, 5.0f}", 1},
        {".v = {0.0f, NAN}", 2},
        {".v = {-0.0f, -NAN}", 2},
        {".v = {1.0f, -1.0f}", 3},
        {".v = {NAN, -INFINITY}", 4},
        {".v = {NAN, 0.0f}", 5},
        {".v = {-NAN, -0.0f}", 5},
        {".v = {1.0f, 1.0f}", 6, true},
        {".v = {NAN, NAN}", 6, true}}},
      {"f64x2", QuillType::Double, 2,
       {{".v = {-1.0, NAN}", 0}, {".v = {-0.0, 0.0}", 1}, {".v = {0.0, -0.0}", 1},
        {".v = {NAN, 1.0}", 2}, {".v = {-NAN, 1.0}", 2}, {".v = {NAN, NAN}", 3},
        {".v = {0.0, 0.0}", 4, true}}},
  };
}

// Runs the callback on a fresh writer at indent level one, so that the fragment can be pasted into
// a struct or function body.
std::string Lines(const std::function<void(CodeWriter&)>& write) {
  CodeWriter writer;
  writer.SetIndentLevel(1);
  write(writer);
  return writer.ToString();
}

// One kind's comparison functions, value table and the call of the checker.
std::string KindProgram(const KeyKind& kind, bool not_null, QueryHelpers& helpers,
                        std::string& calls) {
  const ColumnDef column("v", kind.type, kind.array_length, false, not_null);
  // The suffix keeps the C names of the nullable and the NOT NULL form apart, since both end up in
  // the same program.
  const std::string k = kind.name + (not_null ? "_nn" : "_n");
  const std::string type = "key_" + k + "_t";
  // These two null expressions are passed to all comparison fragments, and their a and b must
  // match the pointer names declared in args.
  const std::string a_null = QueryEmitter::BoundaryNullExpr("a->v", column);
  const std::string b_null = QueryEmitter::BoundaryNullExpr("b->v", column);
  std::string c = "typedef struct\n{\n" + Lines([&](CodeWriter& w) {
                    QueryEmitter::EmitBoundaryField(w, "", column, "v");
                  }) + "} " + type + ";\n";
  // Parameters are void pointers, so that functions of differently typed keys fit the same
  // function pointer type in the checker.
  const std::string args = "(const void *pa, const void *pb)\n{\n    const " + type +
                           " *a = pa;\n    const " + type + " *b = pb;\n";
  for (const bool descending : {false, true}) {
    const std::string dir = descending ? "_desc" : "_asc";
    // Turns the two flags into a sign. When eq is cleared, past gives 1 and not past gives -1.
    // When eq stays true, past must still be false, which gives 0; the value 99 matches no
    // expected sign and so reports a flag set on equal keys.
    c += "static int past_" + k + dir + args + "    bool eq = true;\n    bool past = false;\n" +
         Lines([&](CodeWriter& w) {
           QueryEmitter::EmitBoundaryPastCompare(w, column, "a->v", "b->v", a_null, b_null,
                                                 descending, "past", "eq");
         }) +
         "    return eq ? (past ? 99 : 0) : (past ? 1 : -1);\n}\n";
    // Here res starts as true and means that a does not come after b: a cleared eq gives -1 with
    // res and 1 without it. Equal keys must leave res as it was, or 99 is returned.
    c += "static int rank_" + k + dir + args + "    bool eq = true;\n    bool res = true;\n" +
         Lines([&](CodeWriter& w) {
           QueryEmitter::EmitBoundaryRankCompare(w, column, "a->v", "b->v", a_null, b_null,
                                                 descending, "res", "eq");
         }) +
         "    return eq ? (res ? 0 : 99) : (res ? -1 : 1);\n}\n";
    // This form must clear eq even for equal keys, as 99 is returned otherwise. It answers only
    // whether a comes strictly before b, so both equal and greater give 0.
    c += "static int decide_" + k + dir + args + "    bool eq = true;\n    bool res = false;\n" +
         Lines([&](CodeWriter& w) {
           QueryEmitter::EmitBoundaryRankDecide(w, column, "a->v", "b->v", a_null, b_null,
                                                descending, "res", "eq");
         }) +
         "    return eq ? 99 : (res ? -1 : 0);\n}\n";
    // A decided chain: every later line leaves its variables alone, and the
    // lines' own locals do not collide.
    c += "static int frozen_" + k + dir + args +
         "    bool eq = false;\n    bool past = false;\n    bool res = true;\n" +
         Lines([&](CodeWriter& w) {
           QueryEmitter::EmitBoundaryPastCompare(w, column, "a->v", "b->v", a_null, b_null,
                                                 descending, "past", "eq");
           QueryEmitter::EmitBoundaryRankCompare(w, column, "a->v", "b->v", a_null, b_null,
                                                 descending, "res", "eq");
           QueryEmitter::EmitBoundaryRankDecide(w, column, "a->v", "b->v", a_null, b_null,
                                                descending, "res", "eq");
         }) +
         "    return (!eq && !past && res) ? 0 : 1;\n}\n";
  }
  // Takes the helper set by reference because the expression may need helper functions; the caller
  // therefore emits the set only after all kinds are built.
  c += "static bool ne_" + k + args + "    return " +
       QueryEmitter::BoundaryNotEqualExpr(column, "a->v", "b->v", a_null, b_null, helpers) +
       ";\n}\n";
  // The source null expression is built on src, not on a or b, because the copy function has its
  // own parameter names.
  c += "static void copy_" + k + "(void *pd, const void *ps)\n{\n    " + type + " *dst = pd;\n" +
       "    const " + type + " *src = ps;\n" + Lines([&](CodeWriter& w) {
         QueryEmitter::EmitBoundaryAssign(w, "dst->", "", column, "v", "src->v",
                                          QueryEmitter::BoundaryNullExpr("src->v", column));
       }) +
       "}\n";
  std::string values;
  std::string ranks;
  for (const KeyValue& value : kind.values) {
    // Skips value and rank together, so that entry i of the ranks table still belongs to entry i
    // of the values table.
    if (not_null && value.null) continue;
    values += "    { " + value.init + (value.null ? ", .v_null = true" : "") + " },\n";
    ranks += std::to_string(value.rank) + ", ";
  }
  c += "static const " + type + " values_" + k + "[] = {\n" + values + "};\n";
  // The list ends in a comma and a space, which C allows in an initializer.
  c += "static const int ranks_" + k + "[] = { " + ranks + "};\n";
  // Each pair of functions is listed ascending first, because the checker uses its direction index
  // 0 for ascending and 1 for descending. The element count comes from the ranks table, and the
  // struct size lets the checker step through values it has no type for.
  calls += "    check(\"" + k + "\", values_" + k + ", sizeof(" + type + "), sizeof(ranks_" + k +
           ") / sizeof(int), ranks_" + k + ", (const forms_t){ { past_" + k + "_asc, past_" + k +
           "_desc }, { rank_" + k + "_asc, rank_" + k + "_desc }, { decide_" + k +
           "_asc, decide_" + k + "_desc }, { frozen_" + k + "_asc, frozen_" + k + "_desc }, ne_" +
           k + ", copy_" + k + " });\n";
  return c;
}

// Compares each ordered pair with the sign of the rank difference and negates it for descending.
// For i8, entry 0 (-128, rank 0) against entry 4 (NULL, rank 4) wants -1 ascending and 1
// descending, so descending order puts NULL first. The triple loop looks for a before b before c
// with a after c. The copy target is filled with 0xA5 first, so a member that the copy leaves out
// shows up. A stored key must fit its 64 bytes. Only 20 failures are printed, but more are
// counted.
constexpr const char* kChecker = R"C(
typedef int (*cmp_fn)(const void *, const void *);
typedef struct
{
    cmp_fn past[2];
    cmp_fn rank[2];
    cmp_fn decide[2];
    cmp_fn frozen[2];
    bool (*ne)(const void *, const void *);
    void (*copy)(void *, const void *);
} forms_t;

static int failures = 0;

static void fail(const char *kind, const char *what, size_t i, size_t j, int got, int want)
{
    if (failures++ < 20)
    {
        printf("%s %s values %zu,%zu: got %d want %d\n", kind, what, i, j, got, want);
    }
}

static int sign(int x) { return (x > 0) - (x < 0); }

static void check(const char *kind, const void *values, size_t size, size_t n, const int *ranks,
                  forms_t f)
{
    union
    {
        unsigned char bytes[64];
        uint64_t align_u64;
        double align_double;
    } copy;
    size_t i, j, l;
    int d;
    for (i = 0; i < n; i++)
    {
        const void *a = (const char *)values + i * size;
        for (j = 0; j < n; j++)
        {
            const void *b = (const char *)values + j * size;
            const int ref = sign(ranks[i] - ranks[j]);
            for (d = 0; d < 2; d++)
            {
                const int want = d ? -ref : ref;
                int got = f.past[d](a, b);
                if (got != want) fail(kind, d ? "past desc" : "past asc", i, j, got, want);
                got = f.rank[d](a, b);
                if (got != want) fail(kind, d ? "rank desc" : "rank asc", i, j, got, want);
                got = f.decide[d](a, b);
                if (got != (want < 0 ? -1 : 0)) fail(kind, d ? "decide desc" : "decide asc", i, j, got, want);
                if (f.frozen[d](a, b) != 0) fail(kind, "line after a decided key", i, j, 1, 0);
                if (f.rank[d](a, b) != -f.rank[d](b, a)) fail(kind, "antisymmetry", i, j, 0, 0);
                for (l = 0; l < n; l++)
                {
                    const void *c = (const char *)values + l * size;
                    if (f.rank[d](a, b) <= 0 && f.rank[d](b, c) <= 0 && f.rank[d](a, c) > 0)
                    {
                        fail(kind, "transitivity", i, l, 1, 0);
                    }
                }
            }
            if (f.ne(a, b) != (ref != 0)) fail(kind, "not-equal", i, j, f.ne(a, b), ref != 0);
        }
        memset(&copy, 0xA5, sizeof copy);
        f.copy(&copy, a);
        for (j = 0; j < n; j++)
        {
            const void *b = (const char *)values + j * size;
            if (f.rank[0](&copy, b) != f.rank[0](a, b)) fail(kind, "copy order", i, j, 1, 0);
            if (f.ne(&copy, b) != f.ne(a, b)) fail(kind, "copy not-equal", i, j, 1, 0);
        }
    }
}
)C";

TEST(BoundaryKeyOrderTest, EveryFormAgreesWithTheKeyOrderInBothDirections) {
  QueryHelpers helpers;
  std::string kinds;
  std::string calls;
  for (const KeyKind& kind : Kinds()) {
    // The nullable form is built first and then the NOT NULL form; both add their checker call to
    // the same string.
    for (const bool not_null : {false, true}) kinds += KindProgram(kind, not_null, helpers, calls);
  }
  CodeWriter helper_text;
  // Has to follow the loop, because the helper set is filled while the kinds are built.
  helpers.Emit(helper_text);
  // Order matters in the C text: helpers come before the kind functions that call them, and main
  // comes last because it names the value tables, the functions and the checker's types.
  const std::string program =
      "#include <math.h>\n#include <stdbool.h>\n#include <stddef.h>\n#include <stdint.h>\n"
      "#include <stdio.h>\n#include <string.h>\n" +
      helper_text.ToString() + kChecker + kinds + "int main(void)\n{\n" + calls +
      "    printf(\"failures %d\\n\", failures);\n    return failures != 0;\n}\n";
  test::TempDir dir;
  dir.Write("keys.c", program);
  for (const auto& compiler : test::CCompiler::Available()) {
    // The sanitizers make signed overflow or a read out of bounds visible even when the order
    // comes out right. With recovery off, the first such hit ends the program before it can print
    // its count.
    const auto run = test::CCompiler::BuildAndRun(compiler, dir.Path(), {"keys.c"},
                                                  {"-fsanitize=address,undefined",
                                                   "-fno-sanitize-recover=all"},
                                                  "keys_" + compiler);
    // The whole output is compared, so a sanitizer report or a printed mismatch fails the test and
    // appears in its message.
    EXPECT_EQ(run.output, "failures 0\n") << compiler;
  }
}

TEST(BoundaryKeyOrderTest, SizesCoverTheStoredCopy) {
  // Size terms enter the iterator size sum; a stored copy must fit its term.
  struct Case {
    QuillType type;
    int32_t length;
    bool not_null;
    std::string size;
  };
  // An array counts elements times element size, so four int32 values give 4U * sizeof(int32_t);
  // char and int8 elements are one byte, so the count alone is enough. Varbinary adds a uint64_t
  // for its length, and a nullable column adds a bool for its flag. The match is on the text of
  // the expression, not on its computed value.
  const std::vector<Case> cases = {
      {QuillType::Int32, 4, true, "(4U * sizeof(int32_t))"},
      {QuillType::Char, 16, true, "16U"},
      {QuillType::Int8, 3, true, "3U"},
      {QuillType::VarBinary, 32, true, "(sizeof(uint64_t) + 32U)"},
      {QuillType::Double, 0, true, "sizeof(double)"},
      {QuillType::Double, 0, false, "(sizeof(double) + sizeof(bool))"},
      {QuillType::VarBinary, 32, false, "(sizeof(uint64_t) + 32U + sizeof(bool))"},
  };
  for (const Case& c : cases) {
    const ColumnDef column("k", c.type, c.length, false, c.not_null);
    EXPECT_EQ(QueryEmitter::BoundarySizeExpr(column), c.size);
  }
}

}  // namespace
}  // namespace quillmark::boundary_key_order_test
