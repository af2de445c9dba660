/*
 * Pins down the small value types of the service model and the exact text they take in JSON and
 * SQL. Range and format checks run through tables whose rows expect either success or the label of
 * one error. The enumerations share a single template helper that takes a full table per type and
 * checks number, stored text and JSON name in both directions; a separate test then feeds each
 * reader the spelling meant for the other. The last tests fix the codes, messages and equality of
 * RepositoryError, on which the comparisons in the earlier tests depend.
 */
#include "service/model/vocabulary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"
#include "support/expected.hpp"

namespace calderix::service {
namespace {

using testing::error_of;

namespace json = platform::json;

using Label = std::optional<std::string_view>;

// Gives nullopt for success, so a row's empty label means the value must validate; otherwise the
// error's label shows which field was refused.
Label label_of(const Status& st) { return st ? Label{} : Label{st.error().label()}; }

// Builds text by byte count: 128 copies of a two-byte character fill the 256-byte scope limit
// exactly, though they are just 128 characters.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += part;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Generation

TEST(Generation, AcceptsOneToTwoToTheFiftyThreeMinusOne) {
  // Both ends of the range with their inner neighbours. Generation::max is 9007199254740991, the
  // largest integer up to which a double represents every whole number exactly.
  const std::int64_t accepted[] = {1, 2, Generation::max - 1, Generation::max};
  for (auto value : accepted) {
    auto g = Generation::create(value);
    ASSERT_TRUE(g.has_value()) << value;
    EXPECT_EQ(g->value(), value);
  }
  // max + 1 is still far below the int64 limit, so the sum does not overflow and tests the upper
  // bound itself. The two int64 extremes show that the check holds at the ends of the type.
  const std::int64_t refused[] = {0, -1, Generation::max + 1, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
  for (auto value : refused) {
    EXPECT_EQ(error_of(Generation::create(value)), RepositoryError::invalid_request("generation")) << value;
  }
  // A default-constructed value is already valid, without going through create.
  EXPECT_EQ(Generation{}.value(), 1);
}

TEST(Generation, NextStopsAtTheLastGenerationWithoutWrapping) {
  // next() returns a result that may hold an error, hence the arrow before value().
  EXPECT_EQ(Generation{}.next()->value(), 2);
  EXPECT_EQ(Generation::create(Generation::max - 1)->next()->value(), Generation::max);
  // At the maximum next() fails with the same error as create() instead of going back to 1, so a
  // caller has to handle the refusal.
  EXPECT_EQ(error_of(Generation::create(Generation::max)->next()),
            RepositoryError::invalid_request("generation"));
}

TEST(Generation, JsonIsAPlainNumberAndOutOfRangeValuesAreRefused) {
  // The full 16 digits must appear, with no exponent or rounding.
  EXPECT_EQ(json::to_json(*Generation::create(Generation::max)), "9007199254740991");
  EXPECT_EQ(json::to_json(std::optional<Generation>{}), "null");
  EXPECT_EQ(json::from_json<Generation>("42")->value(), 42);
  // 9007199254740992 is one above the maximum, so the reader applies the same range as create().
  // "1.0" is refused for its form although its value is whole, and null is no Generation even
  // though an empty optional is written that way.
  for (std::string_view text : {"0", "-3", "9007199254740992", "1.0", "\"1\"", "null"}) {
    EXPECT_FALSE(json::from_json<Generation>(text).has_value()) << text;
  }
}

// ---------------------------------------------------------------------------
// ReplayKey

TEST(ReplayKey, ChecksIdThenDigestThenScope) {
  // A random version 4 id is never nil, so it passes the id check; Uuid{} supplies the nil id.
  const platform::Uuid id = platform::Uuid::random_v4();
  const std::string digest(64, 'a');
  // 64 characters with a single capital at the end: the length is right, so a refusal must come
  // from the case of that digit.
  const std::string mixed = std::string(63, '0') + "A";
  struct Case {
    std::string name;
    ReplayKey key;
    Label label;
  };
  // Rows with two faults prove the order. A nil id with an empty scope reports "id", and a bad
  // digest with an empty scope reports "digest"; swapping two checks in validate() would change
  // one of these labels.
  const Case cases[] = {
      {"valid", {"POST /v1/projects", digest, id}, {}},
      {"nil id, empty scope", {"", digest, platform::Uuid{}}, "id"},
      {"nil id, bad digest", {"POST /v1/projects", "xyz", platform::Uuid{}}, "id"},
      {"bad digest, empty scope", {"", mixed, id}, "digest"},
      {"upper-case hex digit", {"POST /v1/projects", mixed, id}, "digest"},
      {"63 digits", {"POST /v1/projects", std::string(63, 'f'), id}, "digest"},
      {"65 digits", {"POST /v1/projects", std::string(65, 'f'), id}, "digest"},
      {"non-hex letter", {"POST /v1/projects", std::string(63, '0') + "g", id}, "digest"},
      {"empty scope", {"", digest, id}, "scope"},
      {"one-byte scope", {"P", digest, id}, {}},
      {"256-byte scope", {std::string(256, 's'), digest, id}, {}},
      {"257-byte scope", {std::string(257, 's'), digest, id}, "scope"},
      // Bytes are counted: 128 two-byte characters fit, one more byte does
      // not, although the text is far below 256 characters.
      {"one multi-byte character", {"\xe2\x82\xac", digest, id}, {}},
      {"256 bytes of two-byte characters", {repeat("\xc3\xa9", 128), digest, id}, {}},
      {"257 bytes in 129 characters", {repeat("\xc3\xa9", 128) + "x", digest, id}, "scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(label_of(c.key.validate()), c.label);
  }
}

// ---------------------------------------------------------------------------
// Failure

TEST(Failure, CodeIsOneToSixtyFourLowerCaseLettersOrUnderscores) {
  struct Case {
    std::string code;
    bool valid;
  };
  // The limits are tested at 1, 64 and 65 characters. A code made purely of underscores is valid,
  // while digits, hyphens, spaces and capitals are not, so "queue_full2" fails on its last
  // character alone.
  const Case cases[] = {
      {"q", true},
      {"queue_full", true},
      {std::string(64, '_'), true},
      {std::string(64, 'z'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"Queue_full", false},
      {"queue-full", false},
      {"queue_full2", false},
      {"queue full", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each refusal carries the same label, whether the length or a character is at fault.
    EXPECT_EQ(label_of(Failure{c.code}.validate()), c.valid ? Label{} : Label{"failure code"});
  }
}

TEST(Failure, JsonIsAnObjectWithExactlyTheMemberCode) {
  // Compared as text, so added white space or a further member in the output would fail as well.
  EXPECT_EQ(json::to_json(Failure{"queue_full"}), R"({"code":"queue_full"})");
  EXPECT_EQ(json::to_json(std::optional<Failure>{}), "null");

  EXPECT_EQ(json::from_json<Failure>(R"({"code":"queue_full"})")->code, "queue_full");
  // Reading does not validate; readers that need a valid code check it.
  auto unchecked = json::from_json<Failure>(R"({"code":"Not Valid"})");
  // Reading and validating are separate steps: "Not Valid" is read successfully, and the next line
  // shows validate() refusing it. Code that takes a Failure from JSON has to make that second call
  // itself.
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_FALSE(unchecked->validate().has_value());

  // Covers a missing member, an unknown one before or after code, a repeated code, values that are
  // not strings, and a bare string or array in place of the object. An unknown member is refused
  // even when its value is null.
  for (std::string_view text : {R"({})", R"({"code":"a","detail":"b"})", R"({"detail":null,"code":"a"})",
                                R"({"code":"a","code":"b"})", R"({"code":1})", R"({"code":null})",
                                R"("queue_full")", R"(["queue_full"])"}) {
    EXPECT_FALSE(json::from_json<Failure>(text).has_value()) << text;
  }
}

// ---------------------------------------------------------------------------
// The five enumerations: JSON names, SQL text and reading both back.

template <class E>
struct EnumCase {
  // Must stand at its own numeric position in the table, since the helper compares it with the row
  // index.
  E value;
  std::string_view json_name;
  // The text kept in the database, which differs from json_name in letter case for some
  // enumerations and equals it for others.
  std::string_view sql;
};

// Checks one enumeration completely: the table must have a row for each name in EnumNames, in
// declaration order. E has to be given explicitly at the call, because it cannot be deduced from a
// braced list.
template <class E>
void expect_round_trips(const std::vector<EnumCase<E>>& cases) {
  // ASSERT leaves the helper at once on a mismatch, so an enumerator with a JSON name but no row
  // here is reported by the sizes, without confusing errors from the loop.
  ASSERT_EQ(cases.size(), json::EnumNames<E>::names.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.json_name);
    // Inserting or reordering enumerators shifts these numbers and fails here, even if the names
    // still match.
    EXPECT_EQ(static_cast<std::size_t>(c.value), i);  // declaration order
    EXPECT_EQ(sql_text(c.value), c.sql);
    EXPECT_EQ(from_sql_text<E>(c.sql), c.value);
    EXPECT_EQ(json::to_json(c.value), "\"" + std::string(c.json_name) + "\"");
    EXPECT_EQ(json::from_json<E>("\"" + std::string(c.json_name) + "\""), c.value);
    // Reads the object form as well, for example {"Ready":null}. Writing uses the plain string
    // form checked above.
    EXPECT_EQ(json::from_json<E>(R"({")" + std::string(c.json_name) + R"(":null})"), c.value);
  }
}

TEST(WorkVocabulary, AllocationIsStoredInLowerCase) {
  // The two spellings differ in the first letter alone: "Requested" in JSON, "requested" in SQL.
  expect_round_trips<Allocation>({{Allocation::Unrequested, "Unrequested", "unrequested"},
                                  {Allocation::Requested, "Requested", "requested"},
                                  {Allocation::Confirmed, "Confirmed", "confirmed"}});
}

TEST(WorkVocabulary, PhaseIsStoredAsItsName) {
  // Both columns are the same here, capital included; the lower-case "ready" is refused as stored
  // text further down.
  expect_round_trips<Phase>({{Phase::Created, "Created", "Created"},
                             {Phase::Provisioning, "Provisioning", "Provisioning"},
                             {Phase::Booting, "Booting", "Booting"},
                             {Phase::Configuring, "Configuring", "Configuring"},
                             {Phase::Ready, "Ready", "Ready"},
                             {Phase::Stopping, "Stopping", "Stopping"},
                             {Phase::Stopped, "Stopped", "Stopped"},
                             {Phase::Failed, "Failed", "Failed"},
                             {Phase::Deleting, "Deleting", "Deleting"},
                             {Phase::Deleted, "Deleted", "Deleted"}});
}

TEST(WorkVocabulary, OperationPhaseIsStoredAsItsName) {
  expect_round_trips<OperationPhase>({{OperationPhase::Observe, "Observe", "Observe"},
                                      {OperationPhase::Provision, "Provision", "Provision"},
                                      {OperationPhase::Start, "Start", "Start"},
                                      {OperationPhase::Configure, "Configure", "Configure"},
                                      {OperationPhase::Readiness, "Readiness", "Readiness"},
                                      {OperationPhase::Access, "Access", "Access"},
                                      {OperationPhase::Stop, "Stop", "Stop"},
                                      {OperationPhase::Delete, "Delete", "Delete"}});
}

TEST(WorkVocabulary, OperationStateIsStoredInLowerCase) {
  expect_round_trips<OperationState>({{OperationState::Pending, "Pending", "pending"},
                                      {OperationState::Running, "Running", "running"},
                                      {OperationState::Succeeded, "Succeeded", "succeeded"},
                                      {OperationState::Failed, "Failed", "failed"},
                                      {OperationState::Superseded, "Superseded", "superseded"}});
}

TEST(WorkVocabulary, WorkStateIsStoredInLowerCase) {
  expect_round_trips<WorkState>({{WorkState::Pending, "Pending", "pending"},
                                 {WorkState::Running, "Running", "running"},
                                 {WorkState::Idle, "Idle", "idle"},
                                 {WorkState::Failed, "Failed", "failed"}});
}

TEST(WorkVocabulary, SqlAndJsonReadersRefuseEachOthersSpellings) {
  // The stored spelling is not a JSON name: the JSON reader is case-sensitive.
  EXPECT_EQ(from_sql_text<OperationState>("pending"), OperationState::Pending);
  // The stored text in quotes is still no JSON name, although the SQL reader has just accepted the
  // same word.
  EXPECT_FALSE(json::from_json<OperationState>(R"("pending")").has_value());
  EXPECT_FALSE(json::from_json<WorkState>(R"("idle")").has_value());
  // Case matters in the object form too.
  EXPECT_FALSE(json::from_json<Allocation>(R"({"confirmed":null})").has_value());

  // Only the first letter is raised: other spellings are not stored text.
  for (std::string_view text : {"PENDING", "pEnding", "pending ", " pending", "", "pend", "superseded_"}) {
    // Beyond case, the whole text must match: a space at either end, a shortened "pend" or a
    // trailing underscore gives nullopt, as does empty text.
    EXPECT_EQ(from_sql_text<OperationState>(text), std::nullopt) << text;
  }
  EXPECT_EQ(from_sql_text<WorkState>("IDLE"), std::nullopt);
  EXPECT_EQ(from_sql_text<Allocation>("confirmeD"), std::nullopt);
  // Phases are stored under their JSON names, so the lower-case text is not one.
  EXPECT_EQ(from_sql_text<Phase>("ready"), std::nullopt);
  EXPECT_EQ(from_sql_text<OperationPhase>("observe"), std::nullopt);
  EXPECT_FALSE(json::from_json<Phase>(R"("ready")").has_value());
  // The name is right this time; the value 1 is the fault, since the object form takes null.
  EXPECT_FALSE(json::from_json<Phase>(R"({"Ready":1})").has_value());
}

// ---------------------------------------------------------------------------
// RepositoryError

TEST(RepositoryError, CodesFollowTheVariantOrderInSnakeCase) {
  using Kind = RepositoryError::Kind;
  struct Case {
    Kind kind;
    // The expected numeric value of the kind. The rows are a sample, but Internal at 15 catches a
    // kind inserted anywhere before it.
    std::size_t position;
    std::string_view code;
  };
  const Case cases[] = {
      {Kind::InvalidRequest, 0, "invalid_request"},   {Kind::IdempotencyConflict, 2, "idempotency_conflict"},
      {Kind::ProjectNotEmpty, 4, "project_not_empty"}, {Kind::QueueFull, 9, "queue_full"},
      {Kind::StateAlreadyOwned, 11, "state_already_owned"}, {Kind::Corrupt, 14, "corrupt"},
      {Kind::Internal, 15, "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::size_t>(c.kind), c.position);
    EXPECT_EQ(RepositoryError(c.kind).code(), c.code);
  }
}

TEST(RepositoryError, LabelsAndCausesAppearInTheMessage) {
  // The message is the code, followed by a colon and the label or cause when there is one; Busy
  // has neither and stays bare.
  EXPECT_EQ(RepositoryError::invalid_request("id").message(), "invalid_request: id");
  EXPECT_EQ(RepositoryError::corrupt("JSON").message(), "corrupt: JSON");
  EXPECT_EQ(RepositoryError(RepositoryError::Kind::Busy).message(), "busy");
  auto internal = RepositoryError::internal(std::string("disk full"));
  EXPECT_EQ(internal.message(), "internal: disk full");
  // The cause "disk full" shows up in the message but not as a label, so code that tells errors
  // apart by label does not see it.
  EXPECT_TRUE(internal.label().empty());
  // Equality compares kind and label, not the cause.
  EXPECT_EQ(internal, RepositoryError::internal(std::string("other")));
  // Same kind with another label, then the same label with another kind: either difference alone
  // makes two errors unequal. The tests above that compare whole errors rely on this.
  EXPECT_NE(RepositoryError::invalid_request("id"), RepositoryError::invalid_request("name"));
  EXPECT_NE(RepositoryError::invalid_request("id"), RepositoryError::corrupt("id"));
}

}  // namespace
}  // namespace calderix::service
