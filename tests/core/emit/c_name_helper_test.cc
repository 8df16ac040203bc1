#include "core/emit/c_name_helper.h"

#include <gtest/gtest.h>

namespace quillmark::c_name_helper_test {
namespace {

TEST(CNameHelperTest, SchemaNamesBecomeSnakeCase) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"OrderItems", "order_items"}, {"userID", "user_id"},     {"IOStats", "iostats"},
      {"Order_Items", "order__items"}, {"item2Price", "item2_price"}, {"ABTest", "abtest"},
      {"orders", "orders"},           {"", ""},                    {"X", "x"},
      {"aB", "a_b"},                  {"order_items", "order_items"},
      // Letters beyond ASCII follow the same rule through their Unicode case.
      {"\xC3\x84pfelBirnen", "\xC3\xA4pfel_birnen"},  // Äpfel -> äpfel
      {"stra\xC3\x9F" "e\xC3\x9C", "stra\xC3\x9F" "e_\xC3\xBC"},  // ß is lower case already
  };
  for (const auto& c : cases) EXPECT_EQ(CNameHelper::CName(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace quillmark::c_name_helper_test
