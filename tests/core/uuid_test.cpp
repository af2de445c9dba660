/*
 * Checks how UUID text is read and written, both on the platform type itself and through the JSON
 * readers of the typed identifiers that wrap it. One constant id runs through the parsing tests,
 * so every accepted spelling can be compared with the same canonical output. Parse failures show
 * up as an empty optional on the direct path and as an error of kind Data on the JSON path. The
 * tests share only that constant and can run in any order.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/ids.hpp"

namespace calderix::core {
namespace {

// Lower case, grouped 8-4-4-4-12. Comparisons against it are exact text matches, so it has to stay
// in the form to_string writes.
constexpr const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidParse, ReadsEveryStandardTextFormAsTheSameId) {
  // Letter case is ignored throughout, the URN prefix included. Braces and prefix go with the
  // hyphenated form only; the refusal test below lists the mixtures that fail.
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e55044-10B1-426f-9247-Bb680e5fe0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "Urn:Uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto u = platform::Uuid::parse(form);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->to_string(), canonical);
    EXPECT_EQ(u->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");

    // The JSON reader of an identifier takes the same forms and writes the
    // canonical one back.
    auto id = platform::json::from_json<WorkspaceId>("\"" + std::string(form) + "\"");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuid(), *u);
    EXPECT_EQ(platform::json::to_json(*id), "\"" + std::string(canonical) + "\"");
  }
}

TEST(UuidParse, RefusesMalformedText) {
  // Many entries have a plausible length, so a length check alone would let them through. The last
  // one, for example, is "0x" plus 30 digits, which makes exactly 32 characters and must fail on
  // the x.
  const char* bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // 37 characters
      "67e5504410b1426f9247bb680e5fe0c",         // 31 digits
      "67e5504410b1426f9247bb680e5fe0c8a",       // 33 digits
      "67e55044-10b1-426f-9247-bb680e5fe0g8",    // not a hex digit
      "67e5504410b1426f9247bb680e5fe0g8",
      "67e550441-0b1-426f-9247-bb680e5fe0c8",    // hyphen moved
      "67e55044_10b1_426f_9247_bb680e5fe0c8",    // other separators
      "67e55044-10b1-426f-9247+bb680e5fe0c8",
      "-7e55044-10b1-426f-9247-bb680e5fe0c8",    // hyphen in place of a digit
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",  // 37 with white space
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // missing brace
      "67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // wrong brackets
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the 32-digit form
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "uri:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn-uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "0x67e5504410b1426f9247bb680e5fe0",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(platform::Uuid::parse(text), std::nullopt);
    // The text is put between quotes without escaping. That works because no entry holds a quote
    // or a backslash, so the JSON is well formed and the refusal comes from the identifier's
    // reader, hence kind Data.
    auto id = platform::json::from_json<ProjectId>("\"" + std::string(text) + "\"");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, platform::json::ErrorKind::Data);
  }
}

TEST(UuidParse, CanonicalParsingTakesOnlyTheLowerCaseHyphenatedForm) {
  auto u = platform::Uuid::parse_canonical(canonical);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), canonical);

  // The first five spell the same id in ways the lenient parser allows, and one upper-case digit
  // at the very end is enough for a refusal here. The last two hold a wrong character.
  const char* refused[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0cA",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "67e5504410b1426f9247bb680e5fe0c8",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0g8",
      "67e55044+10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(platform::Uuid::parse_canonical(text), std::nullopt);
  }
}

TEST(UuidRandom, DrawsDistinctVersion4Ids) {
  // A repeated id would collapse into one set element, so the size check after the loop proves
  // that all draws differ.
  std::set<platform::Uuid> seen;
  for (int i = 0; i < 2000; ++i) {
    platform::Uuid u = platform::Uuid::random_v4();
    std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    // Positions 15 and 20, counted from 1.
    EXPECT_EQ(s[14], '4') << s;
    // The UUID variant fixes the top two bits of this digit to binary 10, which leaves 8, 9, a and
    // b. Index 19 is the start of the fourth group: 8+1+4+1+4+1.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(platform::Uuid::parse_canonical(s), u) << s;
    EXPECT_FALSE(u.is_nil());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);

  WorkspaceId id = WorkspaceId::generate();
  EXPECT_EQ(id.to_string()[14], '4');
  EXPECT_NE(id, WorkspaceId::generate());
}

TEST(UuidNil, OnlyTheAllZeroIdIsNil) {
  EXPECT_TRUE(platform::Uuid().is_nil());
  EXPECT_TRUE(ProjectId().is_nil());
  EXPECT_EQ(platform::Uuid().to_string(), "00000000-0000-0000-0000-000000000000");

  auto nil = platform::Uuid::parse("00000000000000000000000000000000");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->is_nil());
  EXPECT_EQ(*nil, platform::Uuid());

  // Each text sets one bit: in the last byte, the first byte, or byte 8 at the start of the second
  // half. A nil check that skipped part of the value would miss one of them.
  for (const char* text : {"00000000-0000-0000-0000-000000000001", "80000000-0000-0000-0000-000000000000",
                           "00000000-0000-0000-0100-000000000000"}) {
    SCOPED_TRACE(text);
    auto u = platform::Uuid::parse(text);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->is_nil());
  }
}

TEST(UuidJson, RefusesValuesThatAreNotUuidStrings) {
  for (const char* text : {"null", "1", "true", "[]", "{}", R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])",
                           R"("not a uuid")"}) {
    SCOPED_TRACE(text);
    // The target starts with a known value, so the last check of the loop can tell an untouched
    // target from one cleared or half written.
    platform::Uuid out = *platform::Uuid::parse(canonical);
    auto v = platform::json::parse(text);
    ASSERT_TRUE(v);
    auto st = read(*v, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, platform::json::ErrorKind::Data);
    EXPECT_NE(st.error().message.find("a formatted UUID string"), std::string::npos)
        << st.error().message;
    EXPECT_EQ(out.to_string(), canonical) << "a failed read must leave the target alone";
  }
}

TEST(Identifier, DiagnosticFormNamesTheType) {
  // The input is upper case without hyphens while the output is canonical, so the text is built
  // from the parsed value. The same UUID gives different text per identifier type.
  auto u = *platform::Uuid::parse("67E5504410B1426F9247BB680E5FE0C8");
  EXPECT_EQ(WorkspaceId(u).debug_string(), "WorkspaceId(67e55044-10b1-426f-9247-bb680e5fe0c8)");
  EXPECT_EQ(ProjectId(u).debug_string(), "ProjectId(67e55044-10b1-426f-9247-bb680e5fe0c8)");
  EXPECT_EQ(WorkspaceId().debug_string(), "WorkspaceId(00000000-0000-0000-0000-000000000000)");
}

}  // namespace
}  // namespace calderix::core
