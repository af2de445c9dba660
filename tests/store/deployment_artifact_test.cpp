// The record of a freshly built artifact, kept by the attempt before any
// container is created from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/deployment_fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;
using core::DeploymentDesiredState;
using core::DeploymentState;
using ErrorKind = RepositoryError::Kind;
using StateKind = DeploymentState::Kind;

// The tests that execute the command first claim the Deployment, because the command names the
// generation an attempt works on and takes it from the claimed record. The default time of 2200
// falls after the fixture's claim at 2000 and before its outcomes at 2500.
class DeploymentArtifactTest : public DeploymentTest {
 protected:
  // The generation of `d` is used unless one is given, so a caller that keeps an old claimed
  // record sends that older generation.
  Expected<Reply> record(const DeploymentRecord& d, const core::BuildArtifact& artifact, std::int64_t now = 2200,
                         std::optional<Generation> generation = std::nullopt) {
    return exec(Command::RecordDeploymentArtifact{artifact, d.id, generation ? *generation : d.generation, now});
  }

  // Reads the raw column, which shows that nothing was written without decoding a whole record.
  // nullopt stands for NULL.
  std::optional<std::string> stored_artifact(const core::DeploymentId& id) {
    return text("SELECT artifact_json FROM deployments WHERE id='" + id.to_string() + "'");
  }
};

TEST_F(DeploymentArtifactTest, ComesAfterTheOtherCommandsSoThatNoneOfTheirNumbersMoves) {
  // The command is only built and asked for its number and name, so empty identifiers and a time
  // of 0 are enough here.
  Command command =
      Command::RecordDeploymentArtifact{artifact_of(intent(core::ProjectId::generate())), {}, {}, 0};
  EXPECT_EQ(command.number(), 45U);
  EXPECT_EQ(command.name(), "RecordDeploymentArtifact");
  EXPECT_EQ(Command(Command::RetryWork{}).number(), 44U);
  // Commands added since come after it.
  EXPECT_GT(Command(Command::ReturnAttempt{}).number(), command.number());
  EXPECT_GT(Command(Command::GiveUpWork{}).number(), command.number());
}

TEST_F(DeploymentArtifactTest, RecordsTheArtifactOfTheClaimedGeneration) {
  auto d = add_deployment();
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  auto built = artifact_of(d);
  auto reply = record(*claimed, built, 2200);
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(reply->get<Reply::Applied>());
  EXPECT_TRUE(reply->get<Reply::Applied>()->applied);

  auto stored = deployment(d.id);
  EXPECT_EQ(stored.artifact, built);
  EXPECT_EQ(stored.updated_ms, 2200);
  // Nothing but the artifact changes: the attempt still owns the item.
  EXPECT_EQ(stored.observed_state, DeploymentState(StateKind::Building));
  EXPECT_EQ(work_state(d.id), "running");

  // Recording the same artifact again (a repeated write) is accepted.
  reply = record(*claimed, built, 2300);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->get<Reply::Applied>()->applied);
}

TEST_F(DeploymentArtifactTest, AFailedAttemptAfterTheRecordLeavesTheDeploymentBuilt) {
  auto d = add_deployment();
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  auto built = artifact_of(d);
  ASSERT_TRUE(record(*claimed, built));
  // There is no retry time, so the failure is final; the artifact recorded at 2200 must outlive
  // it.
  ASSERT_TRUE(fail_deployment(*claimed, std::nullopt, "deployment_failed"));
  EXPECT_EQ(deployment(d.id).artifact, built);

  // A later stop now reaches the Docker side instead of reading as never built.
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Stopped));
  // The change above is due at 3000, the default time of `set`, so the default claim time of 2000
  // would find nothing.
  claimed = claim_deployment(4000);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->artifact, built);
  EXPECT_EQ(claimed->observed_state, DeploymentState(StateKind::Stopping));
}

TEST_F(DeploymentArtifactTest, AnAttemptOfAnEarlierGenerationRecordsNothing) {
  auto d = add_deployment();
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(set(d.id, DeploymentDesiredState::Stopped, "Reconcile", std::nullopt, 2100));
  // The claimed record still says generation 1 while the row is at 2; the command answers this
  // with applied=false and not with an error.
  auto reply = record(*claimed, artifact_of(d));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_FALSE(reply->get<Reply::Applied>()->applied);
  EXPECT_EQ(stored_artifact(d.id), std::nullopt);
  EXPECT_EQ(deployment(d.id).generation, *Generation::create(2));
}

TEST_F(DeploymentArtifactTest, RefusesAnArtifactOfAnotherBuildAndWritesNothing) {
  auto d = add_deployment();
  // Created at 1500 and so due after `d`, which the claim at 2000 therefore takes first.
  auto other = add_deployment(std::nullopt, std::nullopt, 1500);
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->id, d.id);
  const auto foreign = foreign_artifacts(d, other);
  for (const auto& [name, artifact] : foreign) {
    SCOPED_TRACE(name);
    // Refused whatever the generation: such a row could not be read back.
    for (auto generation : {claimed->generation, *Generation::create(7)}) {
      // Generation 7 is not the current one and would alone give applied=false, so the error shows
      // that provenance is checked before the generation.
      auto reply = record(*claimed, artifact, 2200, generation);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), RepositoryError::invalid_request("deployment artifact provenance"));
    }
    EXPECT_EQ(stored_artifact(d.id), std::nullopt);
    EXPECT_EQ(deployment(d.id).artifact, std::nullopt);  // still readable
  }
}

TEST_F(DeploymentArtifactTest, NeverReplacesARecordedArtifactWithAnother) {
  auto d = add_deployment();
  auto claimed = claim_deployment();
  ASSERT_TRUE(claimed);
  auto first = artifact_of(d, 'b');
  ASSERT_TRUE(record(*claimed, first));
  // Same build, Deployment and generation as the first; only the digest differs, 64 times c in
  // place of b.
  auto reply = record(*claimed, artifact_of(d, 'c'), 2300);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Conflict);
  auto stored = deployment(d.id);
  EXPECT_EQ(stored.artifact, first);
  // Still the time of the first write, not the 2300 of the refused one.
  EXPECT_EQ(stored.updated_ms, 2200);
}

}  // namespace
}  // namespace calderix::testing
