/*
 * Checks the text forms of deployment states, failure kinds and desired states: JSON written and
 * read, the plain stored word, and the lower-case failure codes. Most tests walk a table and send
 * each row through the writer and back through the reader. every_state() builds the table shared
 * by the JSON round trip and the stored-text test, so a new failure kind reaches both without a
 * new row. ReadingRules covers the input shapes that a round trip does not produce. The tests
 * share no mutable data and can run in any order.
 */
#include "core/deployment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calderix::core {
namespace {

using Kind = DeploymentState::Kind;
using Failure = DeploymentFailureKind;

// The names are a contract with the store's CHECK lists and with API
// clients; the codes are what the store records for a failed Deployment.
TEST(DeploymentFailureKindTest, NamesAndFailureCodes) {
  struct Case {
    Failure kind;
    std::string_view name;
    std::string_view code;
  };
  // Row order matters: the loop compares the index with the enumerator's numeric value. Timeout
  // sits in row 3, so its value must be 3.
  const std::vector<Case> cases = {
      {Failure::SourceUnavailable, "SourceUnavailable", "sourceunavailable"},
      {Failure::RevisionMismatch, "RevisionMismatch", "revisionmismatch"},
      {Failure::BuildRejected, "BuildRejected", "buildrejected"},
      {Failure::Timeout, "Timeout", "timeout"},
      {Failure::BackendUnavailable, "BackendUnavailable", "backendunavailable"},
      {Failure::DependencyUnavailable, "DependencyUnavailable", "dependencyunavailable"},
      {Failure::OwnershipConflict, "OwnershipConflict", "ownershipconflict"},
      {Failure::RuntimeRejected, "RuntimeRejected", "runtimerejected"},
      {Failure::VolumeInUse, "VolumeInUse", "volumeinuse"},
      {Failure::Deleted, "Deleted", "deleted"},
      {Failure::OutputLimit, "OutputLimit", "outputlimit"},
  };
  // A kind added to the enumeration without a row here stops the test at this point, before the
  // loop can pass on an incomplete table.
  ASSERT_EQ(cases.size(), platform::json::EnumNames<Failure>::names.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << c.name;  // positions are runtime error codes
    EXPECT_EQ(platform::json::to_json(c.kind), "\"" + std::string(c.name) + "\"");
    EXPECT_EQ(platform::json::from_json<Failure>("\"" + std::string(c.name) + "\""), c.kind);
    EXPECT_EQ(failure_code(c.kind), c.code);
    EXPECT_EQ(failure_kind_from_code(c.code), c.kind);
  }
  // Codes match exactly. The JSON spelling, a form with underscores and the empty text give
  // nullopt, and only "volumeinuse" leads back to VolumeInUse.
  EXPECT_EQ(failure_kind_from_code("VolumeInUse"), std::nullopt);
  EXPECT_EQ(failure_kind_from_code("volume_in_use"), std::nullopt);
  EXPECT_EQ(failure_kind_from_code(""), std::nullopt);
}

struct StateCase {
  DeploymentState state;
  std::string json;
  std::string_view stored;
};

// Nine states without a failure come from the list, then the loop adds one failed state for each
// failure kind. With the eleven kinds listed above that makes twenty rows.
std::vector<StateCase> every_state() {
  std::vector<StateCase> cases = {
      {Kind::Pending, R"("Pending")", "Pending"},
      {Kind::Building, R"("Building")", "Building"},
      {Kind::Deploying, R"("Deploying")", "Deploying"},
      {Kind::Running, R"("Running")", "Running"},
      {Kind::Restarting, R"("Restarting")", "Restarting"},
      {Kind::Stopping, R"("Stopping")", "Stopping"},
      {Kind::Stopped, R"("Stopped")", "Stopped"},
      {Kind::Deleting, R"("Deleting")", "Deleting"},
      {Kind::Deleted, R"("Deleted")", "Deleted"},
  };
  // Casting the index works because the enumerators are numbered from 0 without gaps, which
  // NamesAndFailureCodes checks.
  for (std::size_t i = 0; i < platform::json::EnumNames<Failure>::names.size(); ++i) {
    auto kind = static_cast<Failure>(i);
    // For i = 3 this gives the JSON {"Failed":{"kind":"Timeout"}}. The stored word is "Failed"
    // whatever the kind, so the rows added here differ in JSON but not in stored text.
    cases.push_back({DeploymentState::failed(kind),
                     R"({"Failed":{"kind":")" + std::string(platform::json::name_of(kind)) + R"("}})", "Failed"});
  }
  return cases;
}

TEST(DeploymentStateTest, EveryStateWritesAndReadsBack) {
  for (const auto& c : every_state()) {
    EXPECT_EQ(platform::json::to_json(c.state), c.json);
    auto back = platform::json::from_json<DeploymentState>(c.json);
    // Has to be an ASSERT: the next line dereferences the result, which holds no state when the
    // read failed.
    ASSERT_TRUE(back) << c.json << ": " << back.error().message;
    EXPECT_EQ(*back, c.state) << c.json;
    EXPECT_EQ(c.state.stored_text(), c.stored) << c.json;
  }
}

TEST(DeploymentStateTest, StoredTextReadsBack) {
  for (const auto& c : every_state()) {
    auto kind = DeploymentState::parse_stored_kind(c.stored);
    ASSERT_TRUE(kind) << c.stored;
    // Compares the kind of state alone, because "Failed" by itself cannot tell one failure from
    // another.
    EXPECT_EQ(*kind, c.state.kind());
  }
  // The stored text loses the failure kind; the caller supplies one.
  EXPECT_EQ(DeploymentState::from_stored_text("Failed", Failure::BackendUnavailable),
            DeploymentState::failed(Failure::BackendUnavailable));
  EXPECT_EQ(DeploymentState::from_stored_text("Failed", Failure::VolumeInUse),
            DeploymentState::failed(Failure::VolumeInUse));
  // The failure argument matters for "Failed" alone here: "Deleted" comes back as the plain state
  // and VolumeInUse is dropped.
  EXPECT_EQ(DeploymentState::from_stored_text("Deleted", Failure::VolumeInUse),
            DeploymentState(Kind::Deleted));
  // Stored words match in case and length, so a trailing space is enough to refuse one. "Timeout"
  // is a failure kind and not a state, and is refused as well.
  for (std::string_view bad : {"running", "FAILED", "", "Running ", "Timeout", "Unknown"}) {
    EXPECT_EQ(DeploymentState::parse_stored_kind(bad), std::nullopt) << bad;
    EXPECT_EQ(DeploymentState::from_stored_text(bad, Failure::Timeout), std::nullopt) << bad;
  }
}

TEST(DeploymentStateTest, FailureIsPresentExactlyWhenFailed) {
  EXPECT_EQ(DeploymentState(Kind::Deleted).failure(), std::nullopt);
  EXPECT_EQ(DeploymentState::failed(Failure::Deleted).failure(), Failure::Deleted);
  // The kind Deleted and the state Deleted share a spelling but not a meaning.
  EXPECT_NE(DeploymentState::failed(Failure::Deleted), DeploymentState(Kind::Deleted));
  // Equality takes in the failure kind, so two failed states can differ although kind() is the
  // same for both.
  EXPECT_NE(DeploymentState::failed(Failure::Timeout), DeploymentState::failed(Failure::Deleted));
}

TEST(DeploymentStateTest, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<DeploymentState> expected;  // nullopt: the read fails
  };
  const std::optional<DeploymentState> fails{};
  // A state without a failure reads from its name or from an object whose single member is null.
  // Failed needs a payload with the kind: an object, where unknown members are skipped but a
  // repeated "kind" is refused, or an array of exactly one element. The kind follows the first
  // rule itself, so {"Deleted":null} works inside the payload. A second member beside the state's
  // name fails the read.
  const std::vector<Case> cases = {
      {R"({"Running":null})", DeploymentState(Kind::Running)},
      {R"({"Deleted":null})", DeploymentState(Kind::Deleted)},
      {R"("running")", fails},
      {R"("RUNNING")", fails},
      {R"("Unknown")", fails},
      {R"({"Running":{}})", fails},
      {R"({"Running":"x"})", fails},
      {R"({"Running":null,"Stopped":null})", fails},
      {R"({})", fails},
      {R"(["Running"])", fails},
      {R"(0)", fails},
      {R"(null)", fails},
      // Failed needs its kind.
      {R"("Failed")", fails},
      {R"({"Failed":null})", fails},
      {R"({"Failed":{}})", fails},
      {R"({"Failed":"Timeout"})", fails},
      {R"({"Failed":{"kind":"timeout"}})", fails},
      {R"({"Failed":{"kind":"Failed"}})", fails},
      {R"({"Failed":{"kind":null}})", fails},
      {R"({"Failed":{"kind":"Timeout","kind":"Timeout"}})", fails},
      {R"({"Failed":{"kind":"Timeout"},"Running":null})", fails},
      {R"({"failed":{"kind":"Timeout"}})", fails},
      {R"({"Failed":{"reason":"x","kind":"Timeout","extra":[1]}})", DeploymentState::failed(Failure::Timeout)},
      {R"({"Failed":["VolumeInUse"]})", DeploymentState::failed(Failure::VolumeInUse)},
      {R"({"Failed":[]})", fails},
      {R"({"Failed":["Timeout","Timeout"]})", fails},
      {R"({"Failed":{"kind":{"Deleted":null}}})", DeploymentState::failed(Failure::Deleted)},
  };
  for (const auto& c : cases) {
    auto got = platform::json::from_json<DeploymentState>(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(DeploymentStateTest, FailedReadLeavesTargetUnchanged) {
  // Starts from a failed state with a distinctive kind, so both a reset to some default and a
  // half-finished assignment would show. The input names "Failed" correctly and goes wrong in the
  // inner kind, after the outer name has already matched.
  DeploymentState target = DeploymentState::failed(Failure::OutputLimit);
  auto v = platform::json::parse(R"({"Failed":{"kind":"Nope"}})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(read(*v, target));
  EXPECT_EQ(target, DeploymentState::failed(Failure::OutputLimit));
}

TEST(DeploymentDesiredStateTest, NamesAndReadingRules) {
  using D = DeploymentDesiredState;
  const std::vector<std::pair<D, std::string_view>> names = {
      {D::Running, "Running"}, {D::Stopped, "Stopped"}, {D::Deleted, "Deleted"}};
  for (const auto& [state, name] : names) {
    EXPECT_EQ(platform::json::to_json(state), "\"" + std::string(name) + "\"");
    EXPECT_EQ(platform::json::from_json<D>("\"" + std::string(name) + "\""), state);
    EXPECT_EQ(platform::json::from_json<D>("{\"" + std::string(name) + "\":null}"), state);
  }
  // "Pending" is a deployment state but not a desired one. The bare 1 shows that an enumerator's
  // number is no substitute for its name.
  for (std::string_view bad : {R"("running")", R"("Pending")", R"({"Running":1})", R"(["Running"])", "1"}) {
    EXPECT_FALSE(platform::json::from_json<D>(bad)) << bad;
  }
}

}  // namespace
}  // namespace calderix::core
