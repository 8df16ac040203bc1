// The C text of translated conditions and values: plain forms where no
// operand can be NULL, guards where one can, typed operands, and the
// refusals of operations without a meaning.

#include <gtest/gtest.h>

#include <string>

#include "core/model/quillmark_error.h"
#include "emit/queries/expr_translator.h"
#include "query_test_schema.h"

namespace quillmark::expression_translation_test {
namespace {

// Copies the strings and helper flags out of Where, whose plan and helpers are gone when it
// returns. A condition that comes out NULL makes both texts evaluate to 0, so when_false is not
// simply the negation of when_true.
struct Translated {
  std::string when_true;
  std::string when_false;
  bool like = false;
  bool text_compare = false;
};

// The WHERE of a SELECT over Customer, translated for SELECT code or, with
// mutation set, for mutation code.
Translated Where(const std::string& condition, bool mutation = false) {
  const QueryPlan plan = test::PlanQuery("SELECT * FROM Customer WHERE " + condition);
  RowVarMap rows;
  rows.Set("Customer", mutation ? "row" : "outer");
  rows.Set("", mutation ? "row" : "outer");
  QueryHelpers helpers;
  // Condition has to run before the flags are read, since translating is what marks a helper as
  // used. The prefix decides how a parameter reads: @j becomes iter->j in SELECT code and plain j
  // in mutation code.
  const TranslatedCondition c =
      ExprTranslator(plan, rows, mutation ? "" : "iter->", helpers).Condition(plan.Select->Where);
  return {c.WhenTrue, c.WhenFalse, helpers.UsesLike(), helpers.UsesTextCompare()};
}

// Covers planning as well as translation, because Where does both. An accepted condition yields
// "no error", which then fails the caller's text comparison; other exception types pass through
// and fail the test.
std::string Error(const std::string& condition) {
  try {
    Where(condition);
  } catch (const QuillmarkError& error) {
    return error.what();
  }
  return "no error";
}

// An integer compared in 64 bits; the "+ 0" keeps compilers from warning
// about comparisons that a narrow type decides.
std::string W(const std::string& operand) { return "(int64_t)(" + operand + ") + 0"; }

TEST(ExpressionTranslationTest, ConditionTexts) {
  // score owns bit 1 of _null_bits and city bit 0, as the LIKE test below shows. A set bit means
  // NULL, hence the negation.
  const std::string score_known = "!quil_null_bit_(outer._null_bits, 1U)";
  const std::string joined_is_5 = "(" + W("outer.joined") + " == " + W("5") + ")";
  const std::string region_is_1 = "(" + W("outer.region") + " == " + W("1") + ")";
  const std::string score_gt_3 = "(" + W("outer.score") + " > " + W("3") + ")";
  // The inner test keeps the C code from ever dividing by zero. The 0 it yields is only a
  // placeholder: the expected condition also carries a separate region != 0 guard, so with region
  // 0 neither text passes.
  const std::string quotient = "(((outer.region) != 0) ? ((int64_t)(outer.joined) / (int64_t)(outer.region)) : 0)";
  // The leading NULL argument drops out, and the literal 5 can never be NULL. The whole value is
  // therefore always known, and its comparison needs no outer guard.
  const std::string coalesce = "((" + score_known + ") ? (int64_t)(outer.score) : (int64_t)(5))";
  struct Case {
    const char* condition;
    std::string when_true;
    std::string when_false;
  };
  const Case cases[] = {
      // No operand can be NULL: the condition and its negation.
      {"joined = 5", joined_is_5, "(!" + joined_is_5 + ")"},
      {"joined <> 5", "(" + W("outer.joined") + " != " + W("5") + ")",
       "(!(" + W("outer.joined") + " != " + W("5") + "))"},
      {"joined = 007", "(" + W("outer.joined") + " == " + W("7") + ")",
       "(!(" + W("outer.joined") + " == " + W("7") + "))"},
      {"(region = TRUE AND region = true) OR region = True",
       "((" + region_is_1 + " && " + region_is_1 + ") || " + region_is_1 + ")",
       "(((!" + region_is_1 + ") || (!" + region_is_1 + ")) && (!" + region_is_1 + "))"},
      {"joined = @j uint32", "(" + W("outer.joined") + " == " + W("iter->j") + ")",
       "(!(" + W("outer.joined") + " == " + W("iter->j") + "))"},
      // A nullable operand: known only when its null bit is clear.
      {"score > 3", "((" + score_known + ") && " + score_gt_3 + ")",
       "((" + score_known + ") && !" + score_gt_3 + ")"},
      // NOT swaps the two texts: a NULL score passes neither.
      {"NOT (score > 3)", "((" + score_known + ") && !" + score_gt_3 + ")",
       "((" + score_known + ") && " + score_gt_3 + ")"},
      {"score IS NULL", "(!(" + score_known + "))", "(" + score_known + ")"},
      {"joined IS NULL", "0", "1"},
      {"@p int32 IS NOT NULL", "1", "0"},
      {"score = NULL", "0", "0"},
      {"NULL IS NULL", "1", "0"},
      {"score = score", "((" + score_known + ") && 1)", "((" + score_known + ") && !1)"},
      // A zero divisor makes the quotient NULL.
      {"joined / region > 1", "((((outer.region) != 0)) && (" + W(quotient) + " > " + W("1") + "))",
       "((((outer.region) != 0)) && !(" + W(quotient) + " > " + W("1") + "))"},
      {"joined / 0 > 1", "0", "0"},
      // Unsigned 32-bit differences do not wrap.
      {"joined - region < 0",
       "(" + W("((int64_t)(outer.joined) - (int64_t)(outer.region))") + " < " + W("0") + ")",
       "(!(" + W("((int64_t)(outer.joined) - (int64_t)(outer.region))") + " < " + W("0") + "))"},
      {"COALESCE(NULL, score, 5) = 2", "(" + W(coalesce) + " == " + W("2") + ")",
       "(!(" + W(coalesce) + " == " + W("2") + "))"},
      {"COALESCE(score) = 2", "((" + score_known + ") && (" + W("outer.score") + " == " + W("2") + "))",
       "((" + score_known + ") && !(" + W("outer.score") + " == " + W("2") + "))"},
      {"name = \"a\\b?\?/\"", "(quil_text_cmp_(outer.name, 12U, \"a\\\\b\\?\\?/\", 6U) == 0)",
       "(!(quil_text_cmp_(outer.name, 12U, \"a\\\\b\\?\\?/\", 6U) == 0))"},
  };
  // Both texts are checked because one cannot be derived from the other: for a NULL score,
  // negating the true text of score > 3 would give 1, while the false text must give 0.
  for (const Case& c : cases) {
    const Translated t = Where(c.condition);
    EXPECT_EQ(t.when_true, c.when_true) << c.condition;
    EXPECT_EQ(t.when_false, c.when_false) << c.condition;
  }
  // Mutation code reads the row in "row" and parameters as arguments.
  EXPECT_EQ(Where("joined = @j uint32 AND score > 1", true).when_true,
            "((" + W("row.joined") + " == " + W("j") + ") && ((!quil_null_bit_(row._null_bits, 1U)) && (" +
                W("row.score") + " > " + W("1") + ")))");
}

// An id above 9223372036854775807 does not fit int64_t, and a plain cast would typically turn it
// negative. The first branch settles such values without the cast: they are greater than any
// signed operand, giving 1 for >, and equal to none, giving 0 for =.
TEST(ExpressionTranslationTest, UnsignedSixtyFourBitsComparedByValue) {
  const QueryPlan plan =
      test::PlanQuery("SELECT * FROM OrderLine WHERE id > @s int32 AND id < customer_id AND id = 0");
  RowVarMap rows;
  rows.Set("", "outer");
  QueryHelpers helpers;
  // AND groups to the left, so Left holds the first two comparisons and Right holds id = 0. The
  // reference points into the plan, which must stay alive.
  const auto& where = *plan.Select->Where->As<BinaryExpr>();
  const ExprTranslator translator(plan, rows, "iter->", helpers);
  const ExprPtr& first = where.Left->As<BinaryExpr>()->Left;
  EXPECT_EQ(translator.Condition(first).WhenTrue,
            "((outer.id) > 9223372036854775807U ? 1 : (" + W("outer.id") + " > " + W("iter->s") + "))");
  // With two unsigned 64-bit operands neither side needs a cast, and C compares them directly.
  EXPECT_EQ(translator.Condition(where.Left->As<BinaryExpr>()->Right).WhenTrue,
            "(outer.id < outer.customer_id)");
  EXPECT_EQ(translator.Condition(where.Right).WhenTrue,
            "((outer.id) > 9223372036854775807U ? 0 : (" + W("outer.id") + " == " + W("0") + "))");
}

TEST(ExpressionTranslationTest, HelpersAreMarkedWhereTheyAreCalled) {
  const Translated like = Where("city LIKE @p char[8]");
  // The null test stands before the call, so && skips the matcher for a NULL city. The pattern and
  // its size are passed first, then the text and its size.
  EXPECT_EQ(like.when_true,
            "((!quil_null_bit_(outer._null_bits, 0U)) && quil_like_match(iter->p, 8U, outer.city, 8U))");
  EXPECT_TRUE(like.like);
  EXPECT_FALSE(like.text_compare);
  // A LIKE deep inside a value still needs the matcher.
  EXPECT_TRUE(Where("COALESCE((name LIKE \"a%\"), 0) = 1").like);
  EXPECT_TRUE(Where("name < city").text_compare);
  const Translated plain = Where("joined > 1");
  EXPECT_FALSE(plain.like || plain.text_compare);
}

TEST(ExpressionTranslationTest, OperationsWithoutMeaningAreRefused) {
  // Errors are compared whole, so the query name and line prefix is part of the contract too. The
  // message quotes the parsed expression, parentheses included, rather than the source text.
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  const struct {
    const char* condition;
    const char* message;
  } cases[] = {
      {"name + 1 > 2", "Arithmetic on text or varbinary values is not supported: '(name + 1)'"},
      {"name = 5", "Comparison of text with a number: '(name = 5)'"},
      {"score % 1.5 > 0", "% needs integer operands: '(score % 1.5)'"},
      {"score LIKE \"1%\"", "LIKE needs text operands: '(score LIKE \"1%\")'"},
      {"COALESCE(name, city) = \"x\"", "COALESCE needs numeric arguments: 'COALESCE(name, city)'"},
      {"name", "'name' is text or varbinary, not a condition"},
      {"joined = 99999999999999999999", "Integer literal '99999999999999999999' is outside the 64-bit range"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.condition), at + c.message) << c.condition;
  // The planner lets any call through in LIMIT.
  const QueryPlan plan = test::PlanQuery("SELECT * FROM Customer LIMIT COUNT(*)");
  RowVarMap rows;
  // The row map can stay empty, as COUNT(*) names no column.
  QueryHelpers helpers;
  try {
    // A limit is a value rather than a condition, so this goes through Value. The result is
    // dropped, because only the exception matters.
    ExprTranslator(plan, rows, "", helpers).Value(plan.Select->Limit);
    ADD_FAILURE() << "LIMIT COUNT(*) translated";
  } catch (const QuillmarkError& error) {
    EXPECT_EQ(std::string(error.what()),
              at + "Function 'COUNT' is not supported in the expression 'COUNT(*)'");
  }
}

}  // namespace
}  // namespace quillmark::expression_translation_test
