/*
 * Chains calls on one JsonWriter and compares its whole text, then gives each number a writer of
 * its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "export/Json.h"

namespace clip {
namespace {

TEST(Json, MembersAndElementsInOrderWithCommasBetween) {
  JsonWriter j;
  j.BeginObject().Key("a").Int(-3).Key("list").BeginArray().Bool(true).Null().BeginObject();
  j.EndObject().EndArray().Key("s").String("x").EndObject();
  EXPECT_EQ(j.Text(), R"({"a":-3,"list":[true,null,{}],"s":"x"})");
}

// Number keeps ten significant digits: 1234567890123 becomes 1.23456789e+12 once trailing zeros
// go. Decimal pads or rounds to its places, so 12.3 gives 12.300. Infinity and NaN become null.
TEST(Json, NumbersAndStrings) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int places;  // -1: Number, else Decimal
    const char* expected;
  } numbers[] = {{0.5, -1, "0.5"},
                 {1234567890123.0, -1, "1.23456789e+12"},
                 {2.0 / 3.0, -1, "0.6666666667"},
                 {12.3, 3, "12.300"},
                 {2.0 / 3.0, 3, "0.667"},
                 {inf, -1, "null"},
                 {std::nan(""), 3, "null"}};
  for (const auto& n : numbers) {
    JsonWriter j;
    if (n.places < 0) {
      j.Number(n.value);
    } else {
      j.Decimal(n.value, n.places);
    }
    EXPECT_EQ(j.Text(), n.expected) << n.value << " with " << n.places;
  }
  JsonWriter j;
  j.String("a\"b\\c\nd\te\rf\x01g\xC3\xA9");
  EXPECT_EQ(j.Text(), "\"a\\\"b\\\\c\\nd\\te\\rf\\u0001g\xC3\xA9\"");
}

}  // namespace
}  // namespace clip
