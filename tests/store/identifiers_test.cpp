// Every command that names one stored thing refuses the nil identifier as
// "id" and answers NotFound for an identifier that names nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/deployment_fixture.hpp"

namespace calderix::testing {
namespace {

using namespace service;

// The identifiers a command may name; all nil, or all naming nothing.
struct Ids {
  core::ProjectId project;
  // Also addresses the Workspace's queue item: GetWork and RetryWork take it, not an identifier of
  // the work itself.
  core::WorkspaceId workspace;
  core::DeploymentId deployment;
  core::ServiceId service;
  // One type of operation identifier serves Workspace, Deployment, volume and managed service
  // operations, so this single field feeds the rows of all four.
  OperationId operation;
  CredentialId credential;
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Identifiers : public DeploymentTest {};

// Runs each row of a hand-kept table twice, with the nil identifiers and then with unknown ones.
// Nothing here lists the store's commands, so a new command that names one stored thing is covered
// only once it gets a row.
TEST_F(Identifiers, NilIsRefusedAndUnknownIsNotFoundByEveryCommand) {
  // A real Deployment's artifact, so that only the identifier can be wrong.
  const auto artifact = artifact_of(add_deployment());
  using Make = std::function<Command(const Ids&)>;
  // Holds a builder, not a finished command, because each row is run twice. Each call also draws a
  // fresh random replay key where the command carries one, so the second run can't be taken for a
  // replay of the first.
  struct Case {
    const char* name;
    Make command;
  };
  const std::vector<Case> cases = {
      {"GetProject", [](const Ids& i) { return Command(Command::GetProject{i.project}); }},
      {"GetProjectAny", [](const Ids& i) { return Command(Command::GetProjectAny{i.project}); }},
      {"DeleteProject",
       [](const Ids& i) {
         return Command(Command::DeleteProject{replay_key("DELETE /v1/projects/x"), i.project, 3000});
       }},
      {"GetCredential", [](const Ids& i) { return Command(Command::GetCredential{i.credential}); }},
      {"GetWorkspace", [](const Ids& i) { return Command(Command::GetWorkspace{i.workspace}); }},
      {"GetWork", [](const Ids& i) { return Command(Command::GetWork{i.workspace}); }},
      {"RetryWork", [](const Ids& i) { return Command(Command::RetryWork{i.workspace, 3000}); }},
      {"SetWorkspaceDesired",
       [](const Ids& i) {
         // The new operation gets a generated identifier in both rounds, so in the nil round the
         // target is the only nil one.
         return Command(Command::SetWorkspaceDesired{replay_key("PUT /v1/workspaces/x/desired"), i.workspace,
                                                     Generation(), OperationId::generate(), 3000, false,
                                                     core::WorkspaceDesiredState::Stopped});
       }},
      {"GetOperation", [](const Ids& i) { return Command(Command::GetOperation{i.operation}); }},
      {"GetDeployment", [](const Ids& i) { return Command(Command::GetDeployment{i.deployment}); }},
      {"GetDeploymentOperation", [](const Ids& i) { return Command(Command::GetDeploymentOperation{i.operation}); }},
      {"SetDeploymentDesired",
       [](const Ids& i) {
         return Command(Command::SetDeploymentDesired{replay_key("PUT /v1/deployments/x/desired"), "Reconcile",
                                                      i.deployment, Generation(), OperationId::generate(), 3000,
                                                      core::DeploymentDesiredState::Stopped});
       }},
      {"CompleteDeploymentWork",
       [](const Ids& i) {
         // The default Generation belongs to no stored row; the expected answers must come from
         // the identifier, not from a comparison of generations.
         return Command(Command::CompleteDeploymentWork{std::nullopt, i.deployment, Generation(), 2000,
                                                        core::DeploymentState(core::DeploymentState::Kind::Running)});
       }},
      {"FailDeploymentWork",
       [](const Ids& i) {
         return Command(Command::FailDeploymentWork{std::nullopt, Failure{"x"}, i.deployment, Generation(), 2000});
       }},
      {"RecordDeploymentArtifact",
       [&artifact](const Ids& i) {
         // The artifact is captured by reference, which holds because it is declared before the
         // table and so outlives it.
         return Command(Command::RecordDeploymentArtifact{artifact, i.deployment, Generation(), 2000});
       }},
      {"GetVolumeOperation", [](const Ids& i) { return Command(Command::GetVolumeOperation{i.operation}); }},
      {"CompleteVolumeDeletion",
       [](const Ids& i) { return Command(Command::CompleteVolumeDeletion{i.operation, 2000}); }},
      {"FailVolumeDeletion",
       [](const Ids& i) {
         // A volume deletion is addressed by its operation, not by a volume.
         return Command(Command::FailVolumeDeletion{std::nullopt, Failure{"x"}, i.operation, 2000});
       }},
      {"GetManagedService", [](const Ids& i) { return Command(Command::GetManagedService{i.service}); }},
      {"GetManagedServiceOperation",
       [](const Ids& i) { return Command(Command::GetManagedServiceOperation{i.operation}); }},
      {"SetManagedServiceDesired",
       [](const Ids& i) {
         return Command(Command::SetManagedServiceDesired{replay_key("PUT /v1/services/x/desired"), i.service,
                                                          Generation(), OperationId::generate(), 3000,
                                                          core::ManagedServiceDesiredState::Stopped});
       }},
      {"CompleteManagedServiceWork",
       [](const Ids& i) {
         return Command(Command::CompleteManagedServiceWork{i.service, Generation(), 2000,
                                                            core::ManagedServiceState::Ready});
       }},
      {"FailManagedServiceWork",
       [](const Ids& i) {
         return Command(Command::FailManagedServiceWork{std::nullopt, Failure{"x"}, i.service, Generation(), 2000,
                                                        core::ManagedServiceFailureKind::Timeout});
       }},
  };
  // No field is set: the nil round rests on each identifier type's default value being nil.
  const Ids nil;
  // The values follow the field order of Ids. They are freshly generated and never stored, so they
  // are well formed but name nothing.
  const Ids unknown{core::ProjectId::generate(), core::WorkspaceId::generate(), core::DeploymentId::generate(),
                    core::ServiceId::generate(), OperationId::generate(), CredentialId::generate()};
  for (const auto& c : cases) {
    // All rows share the two expectations below, so a failure needs the trace to tell which
    // command it came from.
    SCOPED_TRACE(c.name);
    // If the command succeeds, error() records a failure and answers Internal, so this comparison
    // fails as well.
    EXPECT_EQ(error(c.command(nil)), RepositoryError::invalid_request("id"));
    EXPECT_EQ(error(c.command(unknown)), RepositoryError(RepositoryError::Kind::NotFound));
  }
  // Nothing was remembered for any of the refused requests.
  EXPECT_EQ(count("idempotency"), 1);  // the project's creation
  // The one row comes from add_deployment() at the start. Four commands in the table carry a
  // replay key and each ran twice, so eight fresh keys were offered, and none may raise these
  // counts.
  EXPECT_EQ(count("deployment_idempotency"), 1);
  EXPECT_EQ(count("managed_service_idempotency"), 0);
}

}  // namespace
}  // namespace calderix::testing
