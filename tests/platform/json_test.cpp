/*
 * Exercises JSON in both directions: text through parse into a Value, a Value through the readers
 * into C++ types, and values back to text through Writer and to_json. Failures come in two kinds
 * that the tests keep apart: Syntax for text that parse refuses, and Data for a well-formed
 * document of the wrong shape or range. Most cases sit in tables, with a trace naming the row that
 * failed. Several tests preset the target of a read, so that a failed read that wrote to it would
 * show, and others parse written text again to compare both ends.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace calderix::platform::json {

// The names in the specialisation below follow the order of these enumerators: Red is 0 and Green
// is 1.
enum class Colour : std::uint8_t { Red, Green };

// This stands outside the unnamed namespace because a specialisation must be declared in a
// namespace that encloses its template.
template <>
struct EnumNames<Colour> {
  static constexpr std::array<std::string_view, 2> names{"Red", "Green"};
};

namespace {

// Depth 3 gives [[[]]]; the innermost array is empty but counts as a level.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"k":{"k":0}}. The innermost 0 is a scalar and adds no level, so the depth equals
// the number of objects.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s += R"({"k":)";
  }
  s += "0";
  s += std::string(depth, '}');
  return s;
}

// parse does not judge repeated names, it keeps both members. Duplicates are refused later, when
// read_object matches members to fields.
TEST(JsonParse, KeepsRepeatedMembersInOrder) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  const Object* o = v->if_object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ(o->at(1).value, Value(2));
}

TEST(JsonParse, RefusesTextThatIsNotOneJsonDocumentAsSyntaxError) {
  // The last two rows are one level too deep. Together with the next test, which accepts exactly
  // max_depth, they fix the limit as inclusive for arrays and for objects.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{",
      R"({"a":1,})",
      "[1,]",
      "nul",
      "01",
      "+1",
      "'a'",
      R"({a:1})",
      "// comment\n1",
      R"("\x")",
      "\"\xff\"",          // invalid UTF-8 inside a string
      "\"\xed\xa0\x80\"",  // an encoded surrogate
      R"("\ud800")",       // a lone escaped surrogate
      "1 2",
      R"({"a":1}x)",
      "[1] ]",
      "{} {}",
      nested_arrays(max_depth + 1),
      nested_objects(max_depth + 1),
  };
  for (const auto& text : bad) {
    // Cutting the text at 40 characters keeps the deeply nested rows from flooding a failure
    // message.
    SCOPED_TRACE(text.substr(0, 40));
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::Syntax);
    EXPECT_FALSE(v.error().message.empty());
  }
}

TEST(JsonParse, AcceptsSurroundingWhiteSpaceAndNestingUpToTheLimit) {
  for (const auto& text : {std::string(" \t\r\n{} \n"), std::string("1 "), nested_arrays(max_depth),
                           nested_objects(max_depth)}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_TRUE(parse(text));
  }
}

// A value built in memory reads back exactly when parse would take its
// written text: the verdict of reads_back must agree with parse.
TEST(JsonReadsBack, AgreesWithParseOnTheWrittenText) {
  // Wraps the leaf in depth containers, an array on even rounds and an object on odd ones: depth 2
  // around "x" gives {"k":["x"]}. Mixing the two shows that both count towards one limit.
  auto deep = [](std::size_t depth, Value leaf) {
    Value v = std::move(leaf);
    for (std::size_t i = 0; i < depth; ++i) {
      if (i % 2 == 0) {
        Array a;
        // Moving the value in and out again avoids copying the whole nest on every round, which
        // matters for the row with 2000 levels.
        a.push_back(std::move(v));
        v = std::move(a);
      } else {
        Object o;
        o.push_back(Member{"k", std::move(v)});
        v = std::move(o);
      }
    }
    return v;
  };
  struct Case {
    const char* name;
    Value value;
    bool reads_back;
  };
  // An empty container used as the leaf is a level of its own, so it sits at the limit inside
  // max_depth - 1 wrappers and past it inside max_depth. Infinity and not-a-number are refused
  // even inside containers, since JSON has no number for them.
  const Case cases[] = {
      {"scalar", Value(1), true},
      {"containers at the limit", deep(max_depth, Value("x")), true},
      {"an empty container at the limit", deep(max_depth - 1, Value(Array{})), true},
      {"one level past the limit", deep(max_depth + 1, Value(1)), false},
      {"an empty container past the limit", deep(max_depth, Value(Object{})), false},
      {"far past the limit", deep(2000, Value(nullptr)), false},
      {"infinity", Value(Array{Value(1.5), Value(std::numeric_limits<double>::infinity())}), false},
      {"not a number", Value(Object{Member{"n", Value(std::numeric_limits<double>::quiet_NaN())}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reads_back(c.value), c.reads_back);
    if (c.reads_back) {
      auto again = parse(to_json(c.value));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, c.value);
    }
  }
}

// The largest finite double is about 1.8e308, so 1e400 has no finite value to keep. The array row
// shows that the rule also holds inside a container.
TEST(JsonParse, RefusesNumbersOutsideTheRangeOfADouble) {
  // A value that would silently turn into null when written back.
  for (const char* text : {"1e400", "-1e400", "[1e999]"}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::Syntax);
  }
}

TEST(JsonParse, KeepsTheKindOfEveryNumber) {
  struct Case {
    const char* text;
    Value expected;
  };
  // Whole numbers stay integers as far as the signed or unsigned 64-bit range reaches. A fraction
  // or an exponent makes a double even when the value is whole, as in 1.0 and 1e2, and so does
  // 18446744073709551616, one past the largest unsigned value.
  const Case cases[] = {
      {"0", Value(0)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(JsonParse, ReadsEveryNumberAsTheNearestDoubleSoThatItsWrittenTextReadsTheSame) {
  // Long mantissas and the ends of the range are where a quick conversion
  // misses by a unit in the last place.
  const std::string long_mantissa = "1188" + std::string(70, '2');
  for (const std::string& text : {long_mantissa, std::string("0.1"), std::string("2.2250738585072014e-308"),
                                  std::string("1.7976931348623157e308"), std::string("4.9e-324"),
                                  std::string("-123456789012345678901234567890.125e-3")}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_TRUE(v);
    // strtod supplies the reference value, and the comparison allows no tolerance.
    EXPECT_EQ(*v, Value(std::strtod(text.c_str(), nullptr)));
    const std::string written = to_json(*v);
    auto again = parse(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    // The second text is compared with the first written one and not with the input, which may
    // spell the same number differently.
    EXPECT_EQ(to_json(*again), written);
  }
}

TEST(JsonFromJson, TellsSyntaxErrorsFromDataErrors) {
  struct Case {
    const char* text;
    ErrorKind kind;
  };
  // The first two rows are not one complete document: a string without its closing quote, and text
  // after the value. The others parse well and fail only because the value is not a string; an
  // array holding a single string is not unwrapped.
  const Case cases[] = {
      {R"("abc)", ErrorKind::Syntax},
      {R"("abc" x)", ErrorKind::Syntax},
      {"1", ErrorKind::Data},
      {"null", ErrorKind::Data},
      {R"(["a"])", ErrorKind::Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json<std::string>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  auto ok = from_json<std::string>(R"( "abc" )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abc");
}

// ---------------------------------------------------------------------------
// Integers

enum class Target : std::uint8_t { U16, U32, U64, I64, I32 };

// The value read, in decimal, or nullopt when the read failed with a data error.
std::optional<std::string> read_as(Target target, const Value& v) {
  // The type of init selects the read under test, and its value 7 marks the target. No row expects
  // 7, so a result of 7 could only come from a read that reported success without storing
  // anything.
  auto run = [&v]<class T>(T init) -> std::optional<std::string> {
    T out = init;
    auto st = read(v, out);
    if (!st) {
      EXPECT_EQ(st.error().kind, ErrorKind::Data);
      EXPECT_EQ(out, init) << "a failed read must leave the target alone";
      return std::nullopt;
    }
    return std::to_string(out);
  };
  switch (target) {
    case Target::U16: return run(std::uint16_t{7});
    case Target::U32: return run(std::uint32_t{7});
    case Target::U64: return run(std::uint64_t{7});
    case Target::I64: return run(std::int64_t{7});
    case Target::I32: return run(std::int32_t{7});
  }
  return std::nullopt;
}

TEST(JsonReadInteger, AcceptsOnlyIntegersWithinTheTargetRange) {
  struct Case {
    const char* text;
    Target target;
    std::optional<std::string> expected;
  };
  // The bounds come in pairs, the last value that fits and the first that does not: 65535 and
  // 65536 for U16. -0 reads as 0 even into an unsigned target. 1.0 and 1e2 are refused although
  // they are whole, because parse made them doubles and read does not convert those to integers;
  // 2^64 fails for U64 in the same way.
  const Case cases[] = {
      {"0", Target::U16, "0"},
      {"65535", Target::U16, "65535"},
      {"65536", Target::U16, std::nullopt},
      {"-1", Target::U16, std::nullopt},
      {"-0", Target::U16, "0"},
      {"1.0", Target::U16, std::nullopt},
      {"1.5", Target::U16, std::nullopt},
      {"1e2", Target::U16, std::nullopt},
      {"1E0", Target::U64, std::nullopt},
      {"4294967295", Target::U32, "4294967295"},
      {"4294967296", Target::U32, std::nullopt},
      {"18446744073709551615", Target::U64, "18446744073709551615"},
      {"18446744073709551616", Target::U64, std::nullopt},  // 2^64
      {"-1", Target::U64, std::nullopt},
      {"-9223372036854775808", Target::U64, std::nullopt},
      {"-9223372036854775808", Target::I64, "-9223372036854775808"},
      {"-9223372036854775809", Target::I64, std::nullopt},
      {"9223372036854775807", Target::I64, "9223372036854775807"},
      {"9223372036854775808", Target::I64, std::nullopt},
      {"-2147483648", Target::I32, "-2147483648"},
      {"-2147483649", Target::I32, std::nullopt},
      {"2147483648", Target::I32, std::nullopt},
      {R"("1")", Target::U64, std::nullopt},
      {"true", Target::U64, std::nullopt},
      {"null", Target::U64, std::nullopt},
  };
  for (const auto& c : cases) {
    // The target shows up as its position in the enumeration, from 0 for U16 to 4 for I32.
    SCOPED_TRACE(std::string(c.text) + " as target " + std::to_string(static_cast<int>(c.target)));
    auto v = parse(c.text);
    // Every row has to parse, so that a nullopt below can come only from the read.
    ASSERT_TRUE(v);
    EXPECT_EQ(read_as(c.target, *v), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, WritesStringsWithOnlyTheEscapesJsonRequires) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // JSON requires escapes only for the quote, the backslash and characters below 0x20, so the
  // slash, 0x7f and all longer UTF-8 sequences pass through raw. The NUL row gives its length
  // explicitly, because a string built from the bare literal would stop at the first zero byte and
  // be empty.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1a\x1f", R"("\u0001\u000b\u001a\u001f")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xc2\x80\xc2\x9f", "\"\xc2\x80\xc2\x9f\""},  // C1 controls stay raw
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"<script>&'", R"("<script>&'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    Writer w(out);
    w.string(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(w.ok());
  }
}

TEST(JsonWriter, EscapesEveryControlCharacterAndReadsItBack) {
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    std::string input(1, static_cast<char>(c));
    std::string out = to_json(input);
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      // Four bytes are the two quotes around a two-character escape such as \n.
      EXPECT_EQ(out.size(), 4u);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      EXPECT_EQ(out, std::string("\"\\u00") + hex[c >> 4] + hex[c & 0xf] + "\"");
    }
    auto back = from_json<std::string>(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, input);
  }
}

// The caller states only keys, values and container bounds; the commas and colons are the writer's
// work. The sequence covers the places where a comma is easily lost or doubled: after a closed
// container, before an empty one, and between members.
TEST(JsonWriter, WritesNestedContainersCompactly) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(-1);
  w.begin_object();
  w.key("b");
  w.null();
  w.key("c\n");
  w.boolean(false);
  w.end_object();
  w.begin_array();
  w.end_array();
  w.unsigned_integer(18446744073709551615u);
  w.end_array();
  w.key("d");
  w.begin_object();
  w.end_object();
  w.key("e");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[-1,{"b":null,"c\n":false},[],18446744073709551615],"d":{},"e":"x"})");
}

TEST(JsonWriter, WritesOptionalsAndListsOfTheBasicTypes) {
  EXPECT_EQ(to_json(std::optional<std::string>{}), "null");
  EXPECT_EQ(to_json(std::optional<std::string>{"v"}), R"("v")");
  EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_json(std::vector<std::uint16_t>{1, 65535}), "[1,65535]");
  EXPECT_EQ(to_json(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()}),
            "[-9223372036854775808]");
  EXPECT_EQ(to_json(Colour::Green), R"("Green")");
}

// This can hold only for texts already in the writer's own form: no spaces, lower-case escapes,
// and doubles spelt as it spells them. The text 1e2 would come back as 100.0, whose decimal point
// keeps it a double when read again.
TEST(JsonWriter, WritesAParsedDocumentBackByteForByte) {
  const std::string texts[] = {
      R"({"a":1,"a":[true,null,"x\u0001"],"b":{"c":-5,"d":18446744073709551615}})",
      R"([1.5,100.0,-0.25,"\"\\/"])",
      R"("é\u001f")",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json(*v), text);
  }
}

TEST(JsonWriter, ReportsInvalidUtf8) {
  // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an overlong slash,
  // an encoded surrogate, and a code point just above U+10FFFF.
  const std::string bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto& s : bad) {
    // PrintToString escapes the raw bytes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(s));
    {
      std::string out;
      Writer w(out);
      w.string(s);
      EXPECT_FALSE(w.ok());
    }
    {
      std::string out;
      Writer w(out);
      w.begin_object();
      w.key(s);
      w.null();
      w.end_object();
      // The bad key is followed by two good calls, so ok() has to remember an earlier failure and
      // not just report the last one.
      EXPECT_FALSE(w.ok());
    }
    EXPECT_EQ(try_to_json(s), std::nullopt);
    // One bad element voids the whole result, even though "ok" before it could be written.
    EXPECT_EQ(try_to_json(std::vector<std::string>{"ok", s}), std::nullopt);
  }
  EXPECT_EQ(try_to_json(std::string("\xe2\x82\xac")), "\"\xe2\x82\xac\"");
}

// ---------------------------------------------------------------------------
// Records

// A small record: a required number and an optional text with a default.
struct Record {
  std::uint32_t number = 0;
  std::string label = "default";
};

// The fields are read into a local record that is copied to out only on success, so a failure at
// the second field cannot leave the first one changed in out. A label missing from the text keeps
// the default that r started with.
Status read_record(const Value& v, Record& out, Unknown unknown, bool allow_array = false) {
  Record r;
  // Both calls must return the same type, since auto with a braced list deduces an
  // initializer_list. The order here is also the order of the elements in the array form.
  auto fields = {required("number", r.number), optional("label", r.label)};
  auto st = allow_array ? read_object_or_array(v, "Record", unknown, fields)
                        : read_object(v, "Record", unknown, fields);
  if (st) {
    out = r;
  }
  return st;
}

TEST(JsonReadObject, AppliesTheMemberRules) {
  struct Case {
    const char* text;
    Unknown unknown;
    std::optional<std::pair<std::uint32_t, std::string>> expected;
    const char* message_part;  // part of the error message when refused
  };
  // A repeated field is refused under Skip as well, even when both values are equal, while a
  // repeated unknown member is skipped. An optional field may be absent but not null. Errors in a
  // field's value name the record and the member, as in Record.number.
  const Case cases[] = {
      {R"({"number":1,"label":"x"})", Unknown::Refuse, {{1, "x"}}, ""},
      {R"({"label":"x","number":1})", Unknown::Refuse, {{1, "x"}}, ""},
      {R"({"number":1})", Unknown::Refuse, {{1, "default"}}, ""},
      {R"({"number":1,"extra":{"deep":[1]}})", Unknown::Skip, {{1, "default"}}, ""},
      {R"({"number":1,"extra":1,"extra":2})", Unknown::Skip, {{1, "default"}}, ""},
      {R"({"number":1,"extra":1})", Unknown::Refuse, std::nullopt, "unknown member `extra`"},
      {R"({"number":1,"number":1})", Unknown::Refuse, std::nullopt, "duplicate member `number`"},
      {R"({"number":1,"number":2})", Unknown::Skip, std::nullopt, "duplicate member `number`"},
      {R"({"number":1,"label":"a","label":"a"})", Unknown::Skip, std::nullopt,
       "duplicate member `label`"},
      {R"({"label":"x"})", Unknown::Skip, std::nullopt, "missing member `number`"},
      {R"({})", Unknown::Skip, std::nullopt, "missing member `number`"},
      {R"({"number":"1"})", Unknown::Skip, std::nullopt, "Record.number"},
      {R"({"number":-1})", Unknown::Skip, std::nullopt, "Record.number"},
      {R"({"number":1,"label":null})", Unknown::Skip, std::nullopt, "Record.label"},
      {R"([1,"x"])", Unknown::Skip, std::nullopt, "expected an object"},
      {"null", Unknown::Skip, std::nullopt, "expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    // Neither value occurs in any row, so a refused read that changed out, or an accepted one that
    // left it alone, would show below.
    Record out{99, "untouched"};
    auto st = read_record(*v, out, c.unknown);
    if (c.expected) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(out.number, c.expected->first);
      EXPECT_EQ(out.label, c.expected->second);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, ErrorKind::Data);
      EXPECT_NE(st.error().message.find(c.message_part), std::string::npos) << st.error().message;
      EXPECT_EQ(out.number, 99u);
      EXPECT_EQ(out.label, "untouched");
    }
  }
}

TEST(JsonReadObject, AcceptsAnArrayOfOneElementPerFieldWhereAllowed) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The array form needs exactly one element per field, in field order: [5] fails although the
  // label is optional in an object, and ["y",5] fails on the types. The object form stays valid
  // where arrays are allowed.
  const Case cases[] = {
      {R"([5,"y"])", true},
      {R"([5])", false},
      {R"([5,"y",1])", false},
      {R"(["y",5])", false},
      {R"({"number":5,"label":"y"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    Record out;
    auto st = read_record(*v, out, Unknown::Refuse, true);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.number, 5u);
      EXPECT_EQ(out.label, "y");
    }
  }
}

TEST(JsonReadContainers, ReadsOptionalsAndListsAsAWhole) {
  auto none = from_json<std::optional<std::string>>("null");
  ASSERT_TRUE(none);
  // The result wraps the optional: the check above says that the read succeeded, and the value
  // inside is the empty optional that null stands for.
  EXPECT_EQ(*none, std::nullopt);
  auto some = from_json<std::optional<std::string>>(R"("s")");
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, "s");

  auto list = from_json<std::vector<std::uint16_t>>("[1,2,65535]");
  ASSERT_TRUE(list);
  // The extra parentheses keep the preprocessor from splitting the braced list into macro
  // arguments at its commas.
  EXPECT_EQ(*list, (std::vector<std::uint16_t>{1, 2, 65535}));

  // The first element, 1, would fit and only 65536 is out of range. The vector must still hold
  // just 9 afterwards, so no partial list reaches the target.
  std::vector<std::uint16_t> kept{9};
  auto v = parse("[1,65536]");
  ASSERT_TRUE(v);
  EXPECT_FALSE(read(*v, kept));
  EXPECT_EQ(kept, std::vector<std::uint16_t>{9});
  EXPECT_FALSE(from_json<std::vector<std::string>>(R"({"a":"b"})"));
}

// ---------------------------------------------------------------------------
// Enumerations without data

TEST(JsonReadEnum, AcceptsTheExactNameAsStringOrAsObjectWithNull) {
  struct Case {
    const char* text;
    std::optional<Colour> expected;
  };
  // Names match byte for byte, with no folding of case or trimming of spaces. The object form
  // takes exactly one member whose value is null, so an empty object, two names or a value such as
  // {} are refused, and so is the enumerator's number.
  const Case cases[] = {
      {R"("Red")", Colour::Red},
      {R"("Green")", Colour::Green},
      {R"({"Green":null})", Colour::Green},
      {R"("red")", std::nullopt},
      {R"("GREEN")", std::nullopt},
      {R"(" Red")", std::nullopt},
      {R"("Blue")", std::nullopt},
      {R"({"Blue":null})", std::nullopt},
      {R"({"Green":1})", std::nullopt},
      {R"({"Green":{}})", std::nullopt},
      {R"({"Red":null,"Green":null})", std::nullopt},
      {R"({})", std::nullopt},
      {"0", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json<Colour>(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Data);
      // Every refusal lists the valid names, whether the name was unknown or the value had the
      // wrong type altogether.
      EXPECT_NE(r.error().message.find("`Red` or `Green`"), std::string::npos) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace calderix::platform::json
