/*
 * Checks which JSON texts the request documents and the device registry file accept, what values
 * they decode to, and which kind of fault a refused text reports. A test builds a body as raw
 * text, decodes it into a document type and reduces the result to one of three outcomes: taken,
 * refused as text, or refused for its data. Tables of such bodies run through one shared helper,
 * while other tests write the decoded value back to JSON and compare it with a canonical text. The
 * tests share no mutable state and can run in whatever order, but the order of members and faults
 * inside a body matters, since reading stops at the first fault.
 */
#include "api/documents.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/devices.hpp"

namespace calderix::api {
namespace {

// Syntax means the reader could not accept the text itself; Data means the text read so far was
// acceptable but does not fit the document type. A body with both faults still has a single
// expected outcome, set by which fault is met first.
enum class Outcome { Ok, Syntax, Data };

// GoogleTest prints a failed comparison through this operator, found by its argument's namespace,
// so a failure shows a name rather than raw bytes.
std::ostream& operator<<(std::ostream& os, Outcome o) {
  return os << (o == Outcome::Ok ? "Ok" : o == Outcome::Syntax ? "Syntax" : "Data");
}

// Takes a finished result rather than a body, so that it also serves decode_registry, which is
// called by its own name and not through decode<T>.
template <class T>
Outcome outcome_of(const json::Result<T>& result) {
  // The error may be read only once the result is known to hold no value. Whatever kind is not
  // Syntax counts as Data.
  if (result) return Outcome::Ok;
  return result.error().kind == json::ErrorKind::Syntax ? Outcome::Syntax : Outcome::Data;
}

// Having a single string_view parameter lets an instantiation be used as a plain function pointer,
// which the truncation test relies on to keep several document types in one list.
template <class T>
Outcome outcome(std::string_view body) {
  return outcome_of(decode<T>(body));
}

// The body is an owned string because many rows are built by concatenation, and a view of such a
// temporary would dangle once the table was built.
struct Case {
  std::string body;
  Outcome expected;
};

// Runs a table of bodies through the decoder of T.
template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
  // A failed row does not end the loop, so one run reports the whole table; the body is printed to
  // tell the rows apart.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<T>(c.body), c.expected) << c.body;
  }
}

// The depth counts arrays, and the innermost one is empty: a depth of 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Forty hexadecimal digits in lower case, which is also the form expected back when the same
// digits are sent in upper case.
constexpr std::string_view revision_40 = "0123456789abcdef0123456789abcdef01234567";

// The argument is spliced in as raw JSON without quoting or checking, so a caller can put a wrong
// type or malformed text exactly where the resources belong.
std::string workspace_body(std::string_view resources) {
  return R"({"name":"w","resources":)" + std::string(resources) + R"(,"user_ssh_keys":[]})";
}

// Also raw splicing. The name comes first and no white space is added, as in the written form, so
// for a canonical source this text can be compared directly with the output of to_json.
std::string project_body(std::string_view source) {
  return R"({"name":"p","source":)" + std::string(source) + "}";
}

// Raw splicing again, for the config alone. The members around it are valid, so the outcome
// depends on the config given.
std::string deployment_body(std::string_view config) {
  return R"({"name":"web","revision":")" + std::string(revision_40) +
         R"(","recipe":{"context":".","dockerfile":"Dockerfile"},"config":)" + std::string(config) + "}";
}

// Holds one volume and one service so that both lists are exercised with an element, and not just
// as empty arrays.
constexpr std::string_view config_body =
    R"({"name":"web","resources":{"cpu_millis":500,"memory_mb":256},)"
    R"("volumes":[{"id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","mount_path":"/data","read_only":false}],)"
    R"("services":[{"service_id":"7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7","environment_variable":"DATABASE_URL"}]})";

// The document must be the whole text apart from JSON white space. A complete object followed by
// something else is therefore refused as text, although the object itself would decode.
TEST(RequestDocuments, TheTextAroundTheDocument) {
  expect_outcomes<DesiredState>({
      {R"({"desired_state":"Running"})", Outcome::Ok},
      {" \t\r\n{ \"desired_state\" : \"Running\" }\n", Outcome::Ok},
      {R"({"desired_state":"Running"})" "\n", Outcome::Ok},
      {"", Outcome::Syntax},
      {" \n", Outcome::Syntax},
      {R"({"desired_state":"Running"} x)", Outcome::Syntax},
      {R"({"desired_state":"Running"}{})", Outcome::Syntax},
      {R"({"desired_state":"Running"},)", Outcome::Syntax},
      // A byte-order mark is not skipped.
      {"\xEF\xBB\xBF{\"desired_state\":\"Running\"}", Outcome::Syntax},
      // Only the four JSON white-space bytes.
      {"\f{\"desired_state\":\"Running\"}", Outcome::Syntax},
      {"{\"desired_state\":\"Running\"}\v", Outcome::Syntax},
  });
}

// Where a body holds two faults, the one nearer its start is expected. In
// {"desired_state":"running", the wrong value is met before the text runs out, so it is Data; with
// the valid "Running" in its place the same cut is Syntax.
TEST(RequestDocuments, TheFirstFaultInTheTextDecides) {
  expect_outcomes<DesiredState>({
      // Any other JSON value where the document's object belongs is a data
      // fault; a scalar there is read first, so text that is no value at
      // all stays a syntax fault, as does a byte no value starts with, or
      // the end.
      {R"(["Running"])", Outcome::Data},
      {R"("Running")", Outcome::Data},
      {R"("Runn)", Outcome::Syntax},
      {"nul", Outcome::Syntax},
      {"name=a", Outcome::Syntax},
      {"-", Outcome::Syntax},
      {"null", Outcome::Data},
      {"1", Outcome::Data},
      {"true", Outcome::Data},
      {"}", Outcome::Syntax},
      {"'x'", Outcome::Syntax},
      // An unknown or repeated member fails before its value is read.
      {R"({"other":)", Outcome::Data},
      {R"({"other" 1})", Outcome::Data},
      {R"({"desired_state":"Running","desired_state")", Outcome::Data},
      {R"({"desired_state":"running",)", Outcome::Data},
      // Truncation ahead of any data fault.
      {R"({"desired_state":"Runni)", Outcome::Syntax},
      {R"({"desired_state":)", Outcome::Syntax},
      {R"({"desired_state":"Running")", Outcome::Syntax},
      {R"({"desired_state":"Running",)", Outcome::Syntax},
      {R"({"desired_state" "Running"})", Outcome::Syntax},
      {R"({"desired_state":"Running",})", Outcome::Syntax},
      {R"({,"desired_state":"Running"})", Outcome::Syntax},
      {R"({desired_state:"Running"})", Outcome::Syntax},
      // A scalar of the wrong type is read before it is refused; an object
      // or an array is refused by its first byte.
      {R"({"desired_state":1})", Outcome::Data},
      {R"({"desired_state":1e999})", Outcome::Syntax},
      {R"({"desired_state":nul})", Outcome::Syntax},
      {R"({"desired_state":["Running")", Outcome::Data},
      {R"({"desired_state":{)", Outcome::Data},
      // A missing member is only known at the closing brace.
      {"{}", Outcome::Data},
      {"{", Outcome::Syntax},
  });
}

TEST(RequestDocuments, DesiredStatesAreTheirExactTexts) {
  // The three types take the same texts. Each body is already in canonical form, so writing the
  // decoded value back must give the identical string.
  for (std::string_view text : {"Running", "Stopped", "Deleted"}) {
    const std::string body = R"({"desired_state":")" + std::string(text) + R"("})";
    EXPECT_EQ(json::to_json(*decode<DesiredState>(body)), body);
    EXPECT_EQ(json::to_json(*decode<DeploymentDesired>(body)), body);
    EXPECT_EQ(json::to_json(*decode<ManagedServiceDesired>(body)), body);
  }
  // The round trip alone would not notice two states swapped in both reading and writing, so one
  // enumerator is checked directly.
  EXPECT_EQ(decode<DesiredState>(R"({"desired_state":"Stopped"})")->desired_state, core::WorkspaceDesiredState::Stopped);
  // Escapes are decoded before the text is matched.
  EXPECT_EQ(outcome<DesiredState>(R"({"desired_st\u0061te":"Runn\u0069ng"})"), Outcome::Ok);
  // Matching is exact in case and spacing, for the member's name as well as its value, and neither
  // a number nor an object stands in for the text.
  expect_outcomes<DeploymentDesired>({
      {R"({"desired_state":"running"})", Outcome::Data},
      {R"({"desired_state":"Running "})", Outcome::Data},
      {R"({"desired_state":{"Running":null}})", Outcome::Data},
      {R"({"desired_state":0})", Outcome::Data},
      {R"({"desired_state":null})", Outcome::Data},
      {R"({"desired_state":"Running","generation":1})", Outcome::Data},
      {R"({"Desired_state":"Running"})", Outcome::Data},
  });
}

// With no members of its own, the type treats whatever member it meets as unknown, even one whose
// name is the empty string. An array or null does not count as an empty object.
TEST(RequestDocuments, RetryIsTheEmptyObject) {
  expect_outcomes<Retry>({
      {"{}", Outcome::Ok},
      {" { } \n", Outcome::Ok},
      {R"({"force":true})", Outcome::Data},
      {R"({"":null})", Outcome::Data},
      {"null", Outcome::Data},
      {"[]", Outcome::Data},
      {"", Outcome::Syntax},
      {"{", Outcome::Syntax},
      {"{} {}", Outcome::Syntax},
  });
}

TEST(RequestDocuments, IntegersMustBePlainAndFitTheirType) {
  // cpu_cores is the narrow case: 65535 is the highest value it takes and 65536 the first refused.
  // The value is raw text, so malformed numbers can be placed there too.
  const auto cores = [](std::string_view value) {
    return workspace_body(R"({"cpu_cores":)" + std::string(value) + R"(,"memory_mb":1,"disk_gb":1})");
  };
  // memory_mb covers the full unsigned 64-bit range, up to 18446744073709551615.
  const auto memory = [](std::string_view value) {
    return workspace_body(R"({"cpu_cores":1,"memory_mb":)" + std::string(value) + R"(,"disk_gb":1})");
  };
  // Two limits are at work. 18446744073709551616 is a valid JSON number that misses the member's
  // type, so it is Data; 1 followed by 400 zeros is beyond a double, about 1.8e308, so the reader
  // itself refuses it as Syntax. Too small is not treated like too large: 1e-400 still reads as a
  // number and fails only for not being a plain integer.
  expect_outcomes<WorkspaceCreate>({
      {cores("65535"), Outcome::Ok},
      {cores("0"), Outcome::Ok},
      {cores("-0"), Outcome::Ok},
      {cores("65536"), Outcome::Data},
      {cores("-1"), Outcome::Data},
      {cores("2.0"), Outcome::Data},
      {cores("1e3"), Outcome::Data},
      {cores("1E-2"), Outcome::Data},
      {cores(R"("2")"), Outcome::Data},
      {cores("true"), Outcome::Data},
      {cores("null"), Outcome::Data},
      {memory("18446744073709551615"), Outcome::Ok},
      {memory("18446744073709551616"), Outcome::Data},
      {memory("-9223372036854775808"), Outcome::Data},
      {memory("1.7e308"), Outcome::Data},
      {memory("1e-400"), Outcome::Data},
      // Malformed numbers and numbers beyond the range of a double are not
      // JSON this reader accepts.
      {memory("1e400"), Outcome::Syntax},
      {memory("-1e400"), Outcome::Syntax},
      {memory("1" + std::string(400, '0')), Outcome::Syntax},
      {memory("01"), Outcome::Syntax},
      {memory("+1"), Outcome::Syntax},
      {memory("-"), Outcome::Syntax},
      {memory("1."), Outcome::Syntax},
      {memory(".5"), Outcome::Syntax},
      {memory("1e"), Outcome::Syntax},
      {memory("1e+"), Outcome::Syntax},
      {memory("0x10"), Outcome::Syntax},
      {memory("NaN"), Outcome::Syntax},
  });
  // An accepted outcome does not show that the value survived, so the highest one is read back to
  // rule out narrowing or a change of sign.
  const auto decoded = decode<WorkspaceCreate>(cores("65535"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->resources.cpu_cores, 65535);

  // The widest signed member takes the whole signed range.
  const auto registry = [](std::string_view created) {
    // The registry file supplies the signed case, since created_ms is a signed 64-bit member.
    // Everything else in the text is valid, so only the number decides.
    return R"({"version":1,"devices":[{"id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","name":"a","public_key":"k",)"
           R"("created_ms":)" +
           std::string(created) + "}]}";
  };
  // The lowest value has no positive counterpart in the type, so a reader that parsed the digits
  // first and negated them afterwards could lose it.
  EXPECT_EQ(decode_registry(registry("-9223372036854775808"))->devices.at(0).created_ms,
            std::numeric_limits<std::int64_t>::min());
  // One below the lowest value, and on the next check one above the highest. Both still fit a
  // double, so they are sound JSON and fail as Data.
  EXPECT_EQ(outcome_of(decode_registry(registry("-9223372036854775809"))), Outcome::Data);
  EXPECT_EQ(outcome_of(decode_registry(registry("9223372036854775808"))), Outcome::Data);
}

TEST(RequestDocuments, StringsAreDecodedAndChecked) {
  // Answers nullopt when decoding fails, which keeps a refusal distinct from a name that decoded
  // to an empty string.
  const auto name_of = [](std::string_view quoted) -> std::optional<std::string> {
    auto d = decode<DeviceKeyRegister>(R"({"public_key":"k","name":)" + std::string(quoted) + "}");
    if (!d) return std::nullopt;
    return d->name;
  };
  // The input is a raw literal, so its backslashes reach the JSON reader, while those on the
  // expected side are resolved by C++. The escaped slash \/ becomes a plain one.
  EXPECT_EQ(name_of(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  // Hexadecimal digits count in either case. U+00E9 becomes the two bytes C3 A9 and U+20AC the
  // three bytes E2 82 AC.
  EXPECT_EQ(name_of(R"("\u00e9\u20AC")"), "\xC3\xA9\xE2\x82\xAC");
  // A surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
  // the four bytes F0 9F 98 80 and not two sequences of three.
  EXPECT_EQ(name_of(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  // The expected string is built by length, because a literal "\0" would convert to an empty
  // string. An escaped NUL is kept as a character of the name.
  EXPECT_EQ(name_of(R"("\u0000")"), std::string(1, '\0'));
  // Valid UTF-8 passes through unchanged, and so does the raw byte 7F: JSON forbids unescaped
  // control characters only below 20.
  EXPECT_EQ(name_of("\"\xC3\xA9\xF0\x9F\x98\x80\x7F\""), "\xC3\xA9\xF0\x9F\x98\x80\x7F");
  // Names are matched after their escapes were decoded.
  EXPECT_EQ(outcome<DeviceKeyRegister>(R"({"n\u0061me":"a","public_key":"k"})"), Outcome::Ok);

  // Each text is followed by a valid public_key, so the name is what fails. The unterminated one
  // swallows the comma and closes at the quote that opens "public_key", giving the string "abc,"
  // with a bare word behind it, which is the syntax fault.
  for (std::string_view bad : {
           "\"a\x01\"",          // raw control character
           "\"a\nb\"",           // raw line feed
           "\"\xFF\"",           // not UTF-8
           "\"\xC0\xAF\"",       // overlong
           "\"\xED\xA0\x80\"",   // surrogate
           "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
           "\"\xE2\x82\"",       // truncated sequence
           "\"\x80\"",           // continuation byte alone
           R"("\x")",            // unknown escape
           R"("\u12")",          // short escape
           R"("\u12G4")",        // not hexadecimal
           R"("\ud83d")",        // lone high surrogate
           R"("\ud83d\u0041")",  // high surrogate without its low half
           R"("\ude00")",        // lone low surrogate
           "\"abc",              // unterminated
       }) {
    EXPECT_EQ(outcome<DeviceKeyRegister>(R"({"name":)" + std::string(bad) + R"(,"public_key":"k"})"), Outcome::Syntax)
        << bad;
  }
}

// The source is optional, and leaving it out means the same as null. Both are written back with an
// explicit null, so the two bodies share one canonical form.
TEST(RequestDocuments, ProjectMembers) {
  const auto only_name = decode<ProjectCreate>(R"({"name":"demo"})");
  const auto null_source = decode<ProjectCreate>(R"({"source":null,"name":"demo"})");
  ASSERT_TRUE(only_name);
  ASSERT_TRUE(null_source);
  EXPECT_EQ(json::to_json(*only_name), R"({"name":"demo","source":null})");
  EXPECT_EQ(json::to_json(*null_source), json::to_json(*only_name));
  // A second "source":null is refused although the first left no value behind, so repetition has
  // to be judged by whether the member was seen and not by whether it holds something. "Name" is
  // an unknown member, not another spelling of "name".
  expect_outcomes<ProjectCreate>({
      {"{}", Outcome::Data},
      {R"({"source":null})", Outcome::Data},
      {R"({"name":"a","Name":"a"})", Outcome::Data},
      {R"({"name":"a","name":"a"})", Outcome::Data},
      {R"({"source":null,"source":null,"name":"a"})", Outcome::Data},
      {R"({"name":"a","description":"b"})", Outcome::Data},
      {R"({"name":null})", Outcome::Data},
      {R"({"name":1})", Outcome::Data},
      {R"(["a",null])", Outcome::Data},
  });
}

TEST(RequestDocuments, SourceAndReference) {
  // A failed decode gives an empty string, which equals none of the expected texts, so a refusal
  // shows up as an ordinary mismatch.
  const auto written = [](std::string_view source) -> std::string {
    auto d = decode<ProjectCreate>(project_body(source));
    return d ? json::to_json(*d) : std::string();
  };
  // The canonical text: the kind leads in both the source and the reference, whatever order the
  // input used.
  const std::string branch =
      R"({"name":"p","source":{"kind":"git","repository_url":"u","reference":{"kind":"branch","value":"main"}}})";
  EXPECT_EQ(written(R"({"kind":"git","repository_url":"u","reference":{"kind":"branch","value":"main"}})"), branch);
  // The tag may stand anywhere among its object's members.
  EXPECT_EQ(written(R"({"reference":{"value":"main","kind":"branch"},"repository_url":"u","kind":"git"})"), branch);
  // Both kinds carry their value through unchanged. "v1" is taken even for a commit, so decoding
  // does not require a reference's value to look like a revision.
  for (std::string_view kind : {"tag", "commit"}) {
    const std::string reference = R"({"kind":")" + std::string(kind) + R"(","value":"v1"})";
    const std::string source = R"({"kind":"git","repository_url":"u","reference":)" + reference + "}";
    EXPECT_EQ(written(source), project_body(source));
  }
  // The default branch drops whatever else its object holds.
  const std::string default_branch =
      R"({"name":"p","source":{"kind":"git","repository_url":"u","reference":{"kind":"default_branch"}}})";
  // The three inputs differ in the extra members of the reference, none, a value, and a nested
  // unknown one, yet must be written alike.
  EXPECT_EQ(written(R"({"kind":"git","repository_url":"u","reference":{"kind":"default_branch"}})"), default_branch);
  EXPECT_EQ(written(R"({"kind":"git","repository_url":"u","reference":{"value":"main","kind":"default_branch"}})"),
            default_branch);
  EXPECT_EQ(written(R"({"kind":"git","repository_url":"u","reference":{"kind":"default_branch","x":{"y":[1,null]}}})"),
            default_branch);

  // Takes the members without their braces, so that a row can leave out, repeat or reorder them
  // freely.
  const auto source = [](std::string_view members) { return project_body("{" + std::string(members) + "}"); };
  // The source is strict about unknown and repeated members. The leniency of default_branch does
  // not extend to its tag: a second "kind" is refused there even though other extra members are
  // dropped.
  expect_outcomes<ProjectCreate>({
      {source(R"("repository_url":"u","reference":{"kind":"default_branch"})"), Outcome::Data},
      {source(R"("kind":"Git","repository_url":"u","reference":{"kind":"default_branch"})"), Outcome::Data},
      {source(R"("kind":"git","kind":"git","repository_url":"u","reference":{"kind":"default_branch"})"),
       Outcome::Data},
      {source(R"("kind":0,"repository_url":"u","reference":{"kind":"default_branch"})"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"kind":"default_branch"},"provider":"x")"),
       Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","repository_url":"u","reference":{"kind":"default_branch"})"),
       Outcome::Data},
      {source(R"("kind":"git","reference":{"kind":"default_branch"})"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u")"), Outcome::Data},
      {source(R"("kind":"git","repository_url":null,"reference":{"kind":"default_branch"})"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":null)"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":"default_branch")"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"kind":"branch"})"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"kind":"branch","value":"m","x":1})"),
       Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"kind":"Branch","value":"m"})"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"kind":1,"value":"m"})"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"value":"m"})"), Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"kind":"tag","kind":"tag","value":"m"})"),
       Outcome::Data},
      {source(R"("kind":"git","repository_url":"u","reference":{"kind":"default_branch","kind":"branch"})"),
       Outcome::Data},
      {project_body(R"(["git","u",["branch","m"]])"), Outcome::Data},
      {project_body(R"("git")"), Outcome::Data},
  });
}

// The kind may come last, so the other members cannot be interpreted until it is known. That is
// why their faults surface later than those of ordinary members.
TEST(RequestDocuments, SourceMembersAreReadInFullBeforeTheyAreChecked) {
  // Each body stops before its outermost object is closed. Data therefore means the fault was
  // raised before the reader reached that point, and Syntax that it was still reading.
  expect_outcomes<ProjectCreate>({
      // The wrong kind fails at once, ahead of the truncation.
      {R"({"name":"p","source":{"kind":"hg","repository_url":[)", Outcome::Data},
      {R"({"name":"p","source":{"kind":"git","kind")", Outcome::Data},
      // Members other than the kind are not judged until the object ends:
      // a truncation inside the source is a syntax fault even after a
      // member that will not do.
      {R"({"name":"p","source":{"repository_url":5,"kind":"git","reference":{"kind":"branch")", Outcome::Syntax},
      {R"({"name":"p","source":{"x":1,"kind":"git","y":[1,)", Outcome::Syntax},
      {R"({"name":"p","source":{"kind":"git","repository_url":"u","reference":{"kind":"default_branch","x":[})",
       Outcome::Syntax},
      // Once the source's object has ended its members are judged, ahead
      // of the truncation that follows.
      {R"({"name":"p","source":{"repository_url":5,"kind":"git","reference":{"kind":"branch","value":"m"}})",
       Outcome::Data},
      {R"({"name":"p","source":{"kind":"git","repository_url":"u","reference":{"kind":"branch"}},)", Outcome::Data},
      {R"({"name":"p","source":{"kind":"git","repository_url":"u","reference":{"kind":"branch","value":"m"}},)",
       Outcome::Syntax},
      {R"({"name":"p","source":{"kind":"git","repository_url":"u","reference":{"kind":"tag","value":"m"}})",
       Outcome::Syntax},
  });
}

TEST(RequestDocuments, NestingStopsAtOneHundredTwentySevenLevels) {
  // The document, the source and the reference are three levels.
  const auto in_reference = [](std::size_t depth) {
    // The nested arrays sit in a member that default_branch drops, so nothing but the nesting
    // limit can make this body fail. Dropped members must still be read, and still count towards
    // the depth.
    return project_body(R"({"kind":"git","repository_url":"u","reference":{"kind":"default_branch","x":)" +
                        nested_arrays(depth) + "}}");
  };
  // 3 levels and 124 arrays make exactly 127, which is allowed; one more array makes 128 and is
  // refused as text.
  EXPECT_EQ(outcome<ProjectCreate>(in_reference(124)), Outcome::Ok);
  EXPECT_EQ(outcome<ProjectCreate>(in_reference(125)), Outcome::Syntax);
  // Ahead of the unknown member's data fault, since it is read in full.
  const auto in_source = [](std::size_t depth) {
    // Only the document and the source enclose the arrays here, so there is room for one array
    // more than inside the reference.
    return project_body(R"({"x":)" + nested_arrays(depth) + R"(,"kind":"git"})");
  };
  // 2 + 125 = 127 levels are read to the end, after which the unknown "x" is the fault. With 126
  // arrays the limit is hit during reading, before the member can be judged.
  EXPECT_EQ(outcome<ProjectCreate>(in_source(125)), Outcome::Data);
  EXPECT_EQ(outcome<ProjectCreate>(in_source(126)), Outcome::Syntax);
  // Far deeper nesting ends in the same refusal, not in a deep recursion.
  EXPECT_EQ(outcome<ProjectCreate>(in_source(100000)), Outcome::Syntax);
  // These arrays are never closed properly, but the depth limit is reached long before the text
  // shows that.
  EXPECT_EQ(outcome<ProjectCreate>(project_body(R"({"x":)" + std::string(100000, '[') + "]")), Outcome::Syntax);
  // Where an object is due, nested arrays are a data fault found at once.
  EXPECT_EQ(outcome<Retry>(std::string(100000, '[')), Outcome::Data);
}

TEST(RequestDocuments, WorkspaceMembers) {
  // The sizes are given in the reverse of the order in which they are compared below, so reading
  // them by position would yield 3, 2, 1 and fail.
  const auto decoded = decode<WorkspaceCreate>(workspace_body(R"({"disk_gb":3,"memory_mb":2,"cpu_cores":1})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->resources, (core::WorkspaceResources{1, 2, 3}));
  // Leaving out containers_enabled means false.
  EXPECT_FALSE(decoded->containers_enabled);
  EXPECT_TRUE(decoded->user_ssh_keys.empty());
  const auto with_keys = decode<WorkspaceCreate>(
      R"({"user_ssh_keys":["a","b"],"containers_enabled":true,"name":"w",)"
      R"("resources":{"cpu_cores":1,"memory_mb":2,"disk_gb":3}})");
  ASSERT_TRUE(with_keys);
  EXPECT_TRUE(with_keys->containers_enabled);
  EXPECT_EQ(with_keys->user_ssh_keys, (std::vector<std::string>{"a", "b"}));

  // Valid sizes shared by the rows below, so that those rows fail on the keys or on
  // containers_enabled.
  const std::string resources = R"({"cpu_cores":1,"memory_mb":2,"disk_gb":3})";
  // Optional does not mean nullable: containers_enabled may be absent but not null. user_ssh_keys
  // must be present, even if empty. Faults in the array's punctuation are Syntax, while an element
  // of the wrong type is Data.
  expect_outcomes<WorkspaceCreate>({
      {R"({"name":"w","resources":)" + resources + "}", Outcome::Data},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":null})", Outcome::Data},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":"k"})", Outcome::Data},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":[1]})", Outcome::Data},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":["a",]})", Outcome::Syntax},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":["a" "b"]})", Outcome::Syntax},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":[,"a"]})", Outcome::Syntax},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":[],"containers_enabled":null})",
       Outcome::Data},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":[],"containers_enabled":"true"})",
       Outcome::Data},
      {R"({"name":"w","resources":)" + resources + R"(,"user_ssh_keys":[],"containers_enabled":tru})",
       Outcome::Syntax},
      {workspace_body(R"({"cpu_cores":1,"memory_mb":2})"), Outcome::Data},
      {workspace_body(R"({"cpu_cores":1,"memory_mb":2,"disk_gb":3,"gpu":0})"), Outcome::Data},
      {workspace_body(R"([1,2,3])"), Outcome::Data},
      {workspace_body(R"({"cpu_millis":1,"memory_mb":2})"), Outcome::Data},
  });
}

TEST(RequestDocuments, DeploymentMembers) {
  const auto decoded = decode<DeploymentCreate>(deployment_body(config_body));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->name, "web");
  EXPECT_EQ(decoded->revision.text(), revision_40);
  EXPECT_EQ(decoded->recipe, (core::BuildRecipe{".", "Dockerfile"}));
  EXPECT_EQ(decoded->config.resources, (core::DeploymentResources{500, 256}));
  // The size is asserted, not just expected, because the lines after it index into the list and
  // must not run when it is empty.
  ASSERT_EQ(decoded->config.volumes.size(), 1u);
  EXPECT_EQ(decoded->config.volumes[0].id.to_string(), "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(decoded->config.volumes[0].mount_path, "/data");
  ASSERT_EQ(decoded->config.services.size(), 1u);
  EXPECT_EQ(decoded->config.services[0].environment_variable, "DATABASE_URL");

  // Without "services" the list is empty.
  const auto no_services =
      decode<DeploymentCreate>(deployment_body(R"({"name":"web","resources":{"cpu_millis":1,"memory_mb":16},"volumes":[]})"));
  ASSERT_TRUE(no_services);
  EXPECT_TRUE(no_services->config.services.empty());

  // Revisions: 40 or 64 hexadecimal digits, kept in lower case.
  const auto with_revision = [](std::string_view revision) {
    // The revision is spliced in with no quotes added, so the callers supply them and can also
    // pass a bare null.
    return R"({"name":"web","revision":)" + std::string(revision) +
           R"(,"recipe":{"context":".","dockerfile":"Dockerfile"},"config":)" + std::string(config_body) + "}";
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // Decoding lowers the digits, so two spellings of one revision compare equal and are written
  // alike.
  EXPECT_EQ(decode<DeploymentCreate>(with_revision("\"" + upper + "\""))->revision.text(), revision_40);
  // The length must match exactly: 39 and 41 digits are refused on either side of 40. The fourth
  // row has the right length and fails on its "g" alone.
  expect_outcomes<DeploymentCreate>({
      {with_revision("\"" + std::string(64, 'a') + "\""), Outcome::Ok},
      {with_revision("\"" + std::string(39, 'a') + "\""), Outcome::Data},
      {with_revision("\"" + std::string(41, 'a') + "\""), Outcome::Data},
      {with_revision("\"" + std::string(39, 'a') + "g\""), Outcome::Data},
      {with_revision("\"\""), Outcome::Data},
      {with_revision("null"), Outcome::Data},
  });

  // The fixed part ends in a comma, so the argument must begin with a member.
  const auto config = [](std::string_view volumes_and_services) {
    return deployment_body(R"({"name":"web","resources":{"cpu_millis":1,"memory_mb":16},)" +
                           std::string(volumes_and_services) + "}");
  };
  // The identifier is raw JSON with its own quotes, which lets a row pass the number 7. The
  // closure refers to config by reference and must not outlive it.
  const auto volume = [&](std::string_view id) {
    return config(R"("volumes":[{"id":)" + std::string(id) + R"(,"mount_path":"/d","read_only":true}])");
  };
  // Identifiers are taken with or without hyphens, in braces, or as a urn:uuid text, but one digit
  // too few is refused. volumes is required while services may be left out. 4294967296 is 2 to the
  // power 32, one more than an unsigned 32-bit cpu_millis can hold.
  expect_outcomes<DeploymentCreate>({
      {volume(R"("0F8E2C1A5B6D4E7F8A9B0C1D2E3F4A5B")"), Outcome::Ok},
      {volume(R"("{0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b}")"), Outcome::Ok},
      {volume(R"("urn:uuid:0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b")"), Outcome::Ok},
      {volume(R"("0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5")"), Outcome::Data},
      {volume(R"("data")"), Outcome::Data},
      {volume("7"), Outcome::Data},
      {config(R"("volumes":[{"id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","mount_path":"/d"}])"), Outcome::Data},
      {config(R"("volumes":[{"id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","mount_path":"/d","read_only":0}])"),
       Outcome::Data},
      {config(R"("volumes":[{"id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b","mount_path":"/d","read_only":true,"x":1}])"),
       Outcome::Data},
      {config(""), Outcome::Syntax},  // a trailing comma
      {config(R"("services":[])"), Outcome::Data},
      {config(R"("volumes":[],"services":null)"), Outcome::Data},
      {config(R"("volumes":[],"services":[{"service_id":"7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7"}])"), Outcome::Data},
      {config(R"("volumes":[],"services":[{"environment_variable":"A","service_id":"7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7","x":1}])"),
       Outcome::Data},
      {config(R"("volumes":[],"extra":1)"), Outcome::Data},
      {deployment_body(R"({"name":"web","resources":{"cpu_millis":1,"memory_mb":16,"disk_gb":1},"volumes":[]})"),
       Outcome::Data},
      {deployment_body(R"({"name":"web","resources":{"cpu_millis":4294967296,"memory_mb":16},"volumes":[]})"),
       Outcome::Data},
      {deployment_body(R"(["web",{"cpu_millis":1,"memory_mb":16},[],[]])"), Outcome::Data},
      {R"({"name":"web","revision":")" + std::string(revision_40) +
           R"(","recipe":{"context":"."},"config":)" + std::string(config_body) + "}",
       Outcome::Data},
      {R"({"name":"web","revision":")" + std::string(revision_40) +
           R"(","recipe":{"context":".","dockerfile":"D","target":"x"},"config":)" + std::string(config_body) + "}",
       Outcome::Data},
      {R"({"name":"web","revision":")" + std::string(revision_40) + R"(","recipe":{"context":".","dockerfile":"D"}})",
       Outcome::Data},
  });
}

TEST(RequestDocuments, ServiceAndDeviceKeyMembers) {
  const auto decoded = decode<ManagedServiceCreate>(
      R"({"resources":{"memory_mb":128,"cpu_millis":250},"major_version":18,"kind":"postgres","name":"db"})");
  ASSERT_TRUE(decoded);
  // The input lists its members in another order, also inside the resources; the output order is
  // fixed by the type.
  EXPECT_EQ(json::to_json(*decoded),
            R"({"name":"db","kind":"postgres","major_version":18,"resources":{"cpu_millis":250,"memory_mb":128}})");
  // Kind and version are raw text, so the caller quotes the kind and can pass a number in its
  // place.
  const auto service = [](std::string_view kind, std::string_view version, std::string_view resources) {
    return R"({"name":"db","kind":)" + std::string(kind) + R"(,"major_version":)" + std::string(version) +
           R"(,"resources":)" + std::string(resources) + "}";
  };
  const std::string sizes = R"({"cpu_millis":250,"memory_mb":128})";
  // The kind is matched in exact case against the known ones. 65536 is one past a 16-bit version,
  // and 18.0 is refused because an integer must be written plainly, even when its value is whole.
  expect_outcomes<ManagedServiceCreate>({
      {service(R"("redis")", "8", sizes), Outcome::Ok},
      {service(R"("Postgres")", "18", sizes), Outcome::Data},
      {service(R"("mysql")", "8", sizes), Outcome::Data},
      {service("0", "18", sizes), Outcome::Data},
      {service(R"("postgres")", "65536", sizes), Outcome::Data},
      {service(R"("postgres")", "18.0", sizes), Outcome::Data},
      // The Service size is a Deployment size, not a Workspace size.
      {service(R"("postgres")", "18", R"({"cpu_cores":1,"memory_mb":128,"disk_gb":1})"), Outcome::Data},
  });

  const auto key = decode<DeviceKeyRegister>(R"({"public_key":"ssh-ed25519 AAAA","name":"laptop"})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->name, "laptop");
  EXPECT_EQ(key->public_key, "ssh-ed25519 AAAA");
  // The name and key are both required, and a client cannot supply the id: it is an unknown member
  // here.
  expect_outcomes<DeviceKeyRegister>({
      {R"({"name":"laptop"})", Outcome::Data},
      {R"({"name":"laptop","public_key":"k","id":"x"})", Outcome::Data},
      {R"({"name":"laptop","public_key":null})", Outcome::Data},
  });
}

// Bodies that differ only in how they are written read to the same value
// and so are written again, and digested, as the same bytes.
TEST(RequestDocuments, EquivalentBodiesHaveOneCanonicalForm) {
  // Two spellings of one request, kept as text so that a failure can print both.
  struct Pair {
    std::string a;
    std::string b;
  };
  // Generic because the pairs decode to different types. The assertions return from this lambda
  // alone, so a pair that does not decode is reported, its comparison is skipped and the loop goes
  // on.
  const auto same = [](const auto& decoded_a, const auto& decoded_b, const Pair& pair) {
    ASSERT_TRUE(decoded_a) << pair.a;
    ASSERT_TRUE(decoded_b) << pair.b;
    EXPECT_EQ(json::to_json(*decoded_a), json::to_json(*decoded_b)) << pair.a << "\n" << pair.b;
  };
  for (const Pair& pair : std::vector<Pair>{
           {R"({"name":"demo"})", R"({ "source" : null , "name" : "d\u0065mo" })"},
           {R"({"name":"p","source":{"kind":"git","repository_url":"u","reference":{"kind":"default_branch"}}})",
            R"({"source":{"reference":{"value":"main","kind":"default_branch"},"repository_url":"\u0075","kind":"git"},"name":"p"})"},
           {R"({"name":"a/b","source":{"kind":"git","repository_url":"u","reference":{"kind":"tag","value":"v1"}}})",
            "{\"name\":\"a\\/b\",\"source\":{\"kind\":\"git\",\"reference\":{\"value\":\"v1\",\"kind\":\"tag\"},\n"
            "\"repository_url\":\"u\"}}"},
       }) {
    same(decode<ProjectCreate>(pair.a), decode<ProjectCreate>(pair.b), pair);
  }
  // One body omits containers_enabled and the other states its default of false; both must end in
  // the same bytes.
  for (const Pair& pair : std::vector<Pair>{
           {R"({"name":"w","resources":{"cpu_cores":1,"memory_mb":2,"disk_gb":3},"user_ssh_keys":["k"]})",
            R"({"user_ssh_keys":["\u006b"],"containers_enabled":false,"resources":{"disk_gb":3,"memory_mb":2,"cpu_cores":1},"name":"w"})"},
       }) {
    same(decode<WorkspaceCreate>(pair.a), decode<WorkspaceCreate>(pair.b), pair);
  }
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The config text is identical on both sides. What differs is the order of the outer members,
  // the order inside the recipe and the case of the revision.
  const Pair deployments{
      deployment_body(config_body),
      R"({"config":)" + std::string(config_body) + R"(,"recipe":{"dockerfile":"Dockerfile","context":"."},"revision":")" +
          upper + R"(","name":"web"})"};
  same(decode<DeploymentCreate>(deployments.a), decode<DeploymentCreate>(deployments.b), deployments);

  // Comparing two outputs shows that they agree but not what they are, so the exact text is fixed
  // here too: the omitted flag is written out as false, ahead of the keys.
  EXPECT_EQ(json::to_json(*decode<WorkspaceCreate>(
                R"({"name":"w","resources":{"cpu_cores":1,"memory_mb":2,"disk_gb":3},"user_ssh_keys":[]})")),
            R"({"name":"w","resources":{"cpu_cores":1,"memory_mb":2,"disk_gb":3},"containers_enabled":false,)"
            R"("user_ssh_keys":[]})");
}

// Every proper prefix of a valid body is cut short before any fault of its
// data, so it is a syntax fault; no prefix reads past its end.
TEST(RequestDocuments, EveryTruncationIsASyntaxFault) {
  // The function pointer hides the document type, so bodies of different types fit in one list and
  // go through one loop.
  struct Body {
    std::string text;
    Outcome (*decode)(std::string_view);
  };
  // The texts hold a fraction with exponent, literals, a surrogate pair and an escape, so that
  // cuts also fall inside those. They must end at the closing brace: with a trailing space, the
  // longest prefix would already be a complete document and decode.
  const std::vector<Body> bodies{
      {deployment_body(config_body), outcome<DeploymentCreate>},
      {R"({"name":"p","source":{"reference":{"kind":"default_branch","x":[1.5e3,true,{"y":null}]},)"
       R"("kind":"git","repository_url":"\ud83d\ude00"}})",
       outcome<ProjectCreate>},
      {R"({"name":"w","resources":{"cpu_cores":1,"memory_mb":2,"disk_gb":3},"containers_enabled":true,)"
       R"("user_ssh_keys":["a\n"]})",
       outcome<WorkspaceCreate>},
  };
  for (const Body& body : bodies) {
    // The full text has to decode first. If it had a fault of its own, the results for its
    // prefixes would say nothing about truncation.
    ASSERT_EQ(body.decode(body.text), Outcome::Ok) << body.text;
    // Starts with the empty text and stops one byte short of the full one.
    for (std::size_t length = 0; length < body.text.size(); ++length) {
      // A copy of exactly `length` bytes, so that a read past its end is
      // caught by the address sanitiser.
      const std::string prefix = body.text.substr(0, length);
      EXPECT_EQ(body.decode(prefix), Outcome::Syntax) << prefix;
    }
  }
}

// Damaged bodies are refused or read, never anything worse.
// Every one-byte damage of a body: a text the JSON reader refuses never
// decodes, and one it takes fails, if at all, only on its data.
TEST(RequestDocuments, DamagedBodiesAreHandled) {
  // Undamaged, this decodes as a ProjectCreate but not as a DeploymentCreate, where "source" is an
  // unknown member. Trying both types covers damage met on the accepting path as well as damage
  // near an early refusal.
  const std::string body =
      R"({"name":"p","source":{"reference":{"kind":"branch","value":"m"},"kind":"git","repository_url":"\u00e9"}})";
  const auto agrees_with_reader = [](const std::string& text) {
    // The general JSON reader acts as the reference: the document decoders must not accept a text
    // it refuses, nor call a text malformed that it accepts.
    const bool is_json = json::parse(text).has_value();
    // For valid JSON, Ok and Data are both allowed and Syntax is not. Otherwise Syntax and Data
    // are allowed and Ok is not.
    for (const Outcome got : {outcome<ProjectCreate>(text), outcome<DeploymentCreate>(text)}) {
      // (The first fault in reading order decides the kind, so a text that
      // is not JSON may still fail on its data first.)
      EXPECT_NE(got, is_json ? Outcome::Syntax : Outcome::Ok) << text;
    }
  };
  for (std::size_t at = 0; at < body.size(); ++at) {
    // The bytes that give JSON its structure, plus a NUL, a digit and two bytes that cannot stand
    // alone in UTF-8. Where the replacement equals the byte already there, the body stays intact
    // and the check still holds.
    for (char replacement : {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', '1', '\x80', '\xFF'}) {
      std::string damaged = body;
      damaged[at] = replacement;
      agrees_with_reader(damaged);
    }
    // Removing a byte shifts what follows, which replacement cannot do: it can join two tokens or
    // drop a single quote or brace.
    std::string shortened = body;
    shortened.erase(at, 1);
    agrees_with_reader(shortened);
  }
}

TEST(RegistryFileDocument, MembersOfTheFileAndItsDevices) {
  // Takes the text between the brackets of the device list, so a row can supply a whole device
  // object, valid or not.
  const auto file = [](std::string_view device) {
    return R"({"version":1,"devices":[)" + std::string(device) + "]}";
  };
  const std::string id = R"("id":"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b")";
  const auto decoded = decode_registry(file("{" + id + R"(,"name":"a","public_key":"k","created_ms":5})"));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->devices.size(), 1u);
  EXPECT_EQ(decoded->devices[0].created_ms, 5);
  EXPECT_EQ(decoded->devices[0].id.to_string(), "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  // Each text is well-formed JSON with one thing wrong, in the device or in the file around it, so
  // Data is expected throughout. 4294967296 is one past what an unsigned 32-bit version can hold.
  for (const std::string& bad : {
           file("{" + id + R"(,"name":"a","public_key":"k","created_ms":5,"x":1})"),
           file("{" + id + R"(,"name":"a","public_key":"k","created_ms":"5"})"),
           file(R"({"id":"device-1","name":"a","public_key":"k","created_ms":5})"),
           file("{" + id + R"(,"name":"a","public_key":"k"})"),
           std::string(R"({"version":1,"devices":[],"x":null})"),
           std::string(R"({"version":4294967296,"devices":[]})"),
           std::string(R"({"devices":[]})"),
       }) {
    EXPECT_EQ(outcome_of(decode_registry(bad)), Outcome::Data) << bad;
  }
  // The first inner bracket stands where a device object is due and is refused there, so the 200
  // levels are not read and the nesting limit does not turn this into a syntax fault.
  EXPECT_EQ(outcome_of(decode_registry(R"({"version":1,"devices":[)" + std::string(200, '[') + "]}")),
            Outcome::Data);
  // An empty device list is valid, and so is a line feed at the end of the file.
  EXPECT_EQ(outcome_of(decode_registry("{\"version\":1,\"devices\":[]}\n")), Outcome::Ok);
}

}  // namespace
}  // namespace calderix::api
