// The pretty JSON form: nesting, empty containers, arrays and escapes.
#include "platform/json_pretty.hpp"

#include <gtest/gtest.h>

namespace calderix::platform::json {
namespace {

// Nesting indents by two spaces per level, empty containers stay on one line, and no newline ends
// the text.
TEST(JsonPretty, LayoutOfEveryKindOfValue) {
  auto value = parse(R"({"a":[1,{"b":null},[]],"c":{},"d":"q\"\n","e":true})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_pretty(*value),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": \"q\\\"\\n\",\n"
            "  \"e\": true\n"
            "}");
  EXPECT_EQ(to_pretty(Value(7)), "7");
  // A Value built in memory can hold bytes that are not UTF-8; the result is then nullopt rather
  // than partial text.
  EXPECT_EQ(to_pretty(Value(Object{{"k", Value(std::string("\xff"))}})), std::nullopt);
}

}  // namespace
}  // namespace calderix::platform::json
