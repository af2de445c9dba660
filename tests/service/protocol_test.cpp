/*
 * Checks the numbers and names of commands and replies, and that copies do not share the records
 * they hold in boxes. The tables sample the numbering, while static assertions fix the number of
 * alternatives. The copy tests change a copy in depth and then compare the original with the value
 * it was made from.
 */
#include "service/model/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace calderix::service {
namespace {

// The store dispatches on the variant's number, so the numbering is part of
// the protocol.
TEST(Protocol, CommandNumbersAndNamesFollowTheProtocolTable) {
  // Fails at compile time when an alternative is added or removed, since the table below samples
  // only 16 of the 48. One inserted in the middle also shifts the numbers behind it: a new
  // alternative before CreateWorkspace would move that from 9 to 10.
  static_assert(std::variant_size_v<Command::Variant> == 48);
  // Both create results are dereferenced without a check, which relies on 40 and 64 hex digits
  // being accepted lengths.
  const core::BuildArtifact artifact{{}, {}, {}, *core::GitRevision::create(std::string(40, 'a')),
                                     *core::ArtifactDigest::create("sha256:" + std::string(64, 'b'))};
  struct Case {
    Command command;
    std::size_t number;
    std::string_view name;
  };
  const Case cases[] = {
      {Command::Replay{}, 0, "Replay"},
      {Command::CreateProject{}, 1, "CreateProject"},
      {Command::FindProbeCredential{}, 8, "FindProbeCredential"},
      {Command::CreateWorkspace{}, 9, "CreateWorkspace"},
      {Command::CaptureRestartIncarnation{}, 14, "CaptureRestartIncarnation"},
      {Command::CreateManagedService{}, 18, "CreateManagedService"},
      {Command::ClaimManagedServiceWork{}, 23, "ClaimManagedServiceWork"},
      {Command::FailVolumeDeletion{}, 29, "FailVolumeDeletion"},
      {Command::RecoverDeploymentWork{}, 33, "RecoverDeploymentWork"},
      {Command::GetWorkspace{}, 34, "GetWorkspace"},
      {Command::StartEpoch{}, 39, "StartEpoch"},
      {Command::CompleteWork{}, 42, "CompleteWork"},
      {Command::RetryWork{}, 44, "RetryWork"},
      {Command::RecordDeploymentArtifact{artifact, {}, {}, 0}, 45, "RecordDeploymentArtifact"},
      {Command::ReturnAttempt{}, 46, "ReturnAttempt"},
      {Command::GiveUpWork{}, 47, "GiveUpWork"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command.number(), c.number) << c.name;
    EXPECT_EQ(c.command.name(), c.name);
  }
}

TEST(Protocol, ReplyNumbersAndNamesFollowTheProtocolTable) {
  // The numbers run from 0 to 23, and the table includes both ends. A new reply needs this count
  // raised, and it keeps the existing numbers only when it is added at the end.
  static_assert(std::variant_size_v<Reply::Variant> == 24);
  struct Case {
    Reply reply;
    std::size_t number;
    std::string_view name;
  };
  const Case cases[] = {
      {Reply::Replay{}, 0, "Replay"},
      {Reply::Accepted{}, 1, "Accepted"},
      {Reply::Workspace{}, 6, "Workspace"},
      {Reply::VolumeClaim{}, 11, "VolumeClaim"},
      {Reply::ManagedServiceClaim{}, 15, "ManagedServiceClaim"},
      {Reply::DeploymentClaim{}, 16, "DeploymentClaim"},
      {Reply::Claimed{}, 20, "Claimed"},
      {Reply::Applied{}, 21, "Applied"},
      {Reply::Done{}, 22, "Done"},
      {Reply::Recovered{}, 23, "Recovered"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.number(), c.number) << c.name;
    EXPECT_EQ(c.reply.name(), c.name);
  }
}

// Fills a string, a vector and a JSON object, so that the copy test can change each of them and
// see whether the source follows.
DeploymentRecord deployment_record() {
  DeploymentRecord record{.build_spec = core::BuildSpec{
                               {}, *core::GitRevision::create(std::string(40, 'a')), core::BuildRecipe{}}};
  record.id = core::DeploymentId::generate();
  record.project_id = core::ProjectId::generate();
  record.name = "web";
  record.config.name = "web";
  record.config.volumes = {core::DeploymentVolume{core::VolumeId::generate(), "/data", false}};
  record.binding.runtime = platform::json::Object{{"network", "calderix"}};
  return record;
}

TEST(Protocol, CopiedCommandsOwnTheirBoxedDeploymentRecord) {
  const DeploymentRecord record = deployment_record();
  Command original = Command::CreateDeployment{ReplayKey{}, record, OperationId::generate()};

  Command copied = original;
  // Starts as another alternative, so the assignment has to replace GetProject by
  // CreateDeployment. Copy construction and copy assignment are separate operations, and each
  // could share the box by mistake.
  Command assigned = Command::GetProject{};
  assigned = original;

  auto& source = std::get<Command::CreateDeployment>(original.payload).deployment;
  for (Command* command : {&copied, &assigned}) {
    // Has to be an ASSERT, because std::get below throws when the command holds another
    // alternative.
    ASSERT_EQ(command->number(), 10U);
    auto& copy = std::get<Command::CreateDeployment>(command->payload).deployment;
    // &* takes the address of the record inside the box. Different addresses with equal contents
    // mean a full copy, not a shared one.
    EXPECT_NE(&*copy, &*source);
    EXPECT_EQ(*copy, record);
    copy->name = "changed";
    copy->config.volumes.clear();
    copy->binding.runtime = nullptr;
  }
  // By now the name, volumes and runtime have been changed in both copies; any sharing would show
  // here.
  EXPECT_EQ(*source, record);
}

TEST(Protocol, CopiedRepliesOwnTheirBoxedRecords) {
  Claim claim;
  claim.workspace.spec.name = "dev";
  claim.work.attempt_count = 1;
  Reply original = Reply::Claimed{claim};
  Reply copied = original;

  // get answers with a pointer to the held alternative, or null when the reply holds another one,
  // as the last line of this test shows with Done.
  auto* copy = copied.get<Reply::Claimed>();
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(copy->claim.has_value());
  (*copy->claim)->workspace.spec.name = "changed";
  (*copy->claim)->work.attempt_count = 2;
  // The box on the right is a new object, so equality here goes by the contents of the claim and
  // not by its address.
  EXPECT_EQ(*original.get<Reply::Claimed>()->claim, platform::Box<Claim>(claim));
  EXPECT_EQ(copied.get<Reply::Done>(), nullptr);
}

}  // namespace
}  // namespace calderix::service
