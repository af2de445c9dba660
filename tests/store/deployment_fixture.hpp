// Builders of Deployment and volume-deletion requests and short drivers of
// their work queues, on top of the store fixture.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/fixture.hpp"

namespace calderix::testing {

// The default times form a timeline: creation at 1000, claim at 2000, outcome at 2500, change of
// desired state at 3000, recovery at 5000. Work re-armed by a default `set` is due at 3000, so the
// claim after it must be given a time of at least that. Drivers that return Expected leave success
// or refusal to the test; the others unwrap the reply.
class DeploymentTest : public StoreTest {
 protected:
  // One fixed revision, 40 hexadecimal digits as in a SHA-1 commit name, shared by the build
  // specification and the artifacts so that they agree.
  static core::GitRevision revision() { return *core::GitRevision::create(std::string(40, 'a')); }

  // A valid initial intent of a Deployment named `name` in `project`, built
  // from the default Git source.
  static service::DeploymentRecord intent(core::ProjectId project, std::string name = "web",
                                          std::int64_t now = 1000) {
    service::DeploymentRecord r{
        .build_spec = core::BuildSpec{git_source()->git, revision(), core::BuildRecipe{".", "Dockerfile"}}};
    r.id = core::DeploymentId::generate();
    r.project_id = project;
    // Copied here because the parameter is moved into the configuration two lines below; both
    // names must be equal or the creation is refused.
    r.name = name;
    r.build_id = core::BuildId::generate();
    r.config.name = std::move(name);
    r.config.resources = core::DeploymentResources{500, 256};
    r.binding.builder = platform::json::Object{};
    r.binding.runtime = platform::json::Object{};
    r.created_ms = now;
    r.updated_ms = now;
    return r;
  }

  // The artifact of a build of `d`.
  static core::BuildArtifact artifact_of(const service::DeploymentRecord& d, char digit = 'b') {
    // Takes the three identities from `d`, which is what provenance is checked against. `digit`
    // must be hexadecimal; a different one gives another artifact of the same build.
    return core::BuildArtifact{d.build_id, d.id, d.project_id, revision(),
                               *core::ArtifactDigest::create("sha256:" + std::string(64, digit))};
  }

  // Artifacts that are not of a build of `d`: each differs in one identity,
  // or belongs to `other` altogether.
  static std::vector<std::pair<const char*, core::BuildArtifact>> foreign_artifacts(
      const service::DeploymentRecord& d, const service::DeploymentRecord& other) {
    // `other` must belong to another project than `d`: with the same project the third entry would
    // equal a correct artifact of `d`. Each lambda is called on the spot to alter one field of a
    // fresh artifact.
    return {
        {"other build", [&] { auto a = artifact_of(d); a.build_id = core::BuildId::generate(); return a; }()},
        {"other deployment", [&] { auto a = artifact_of(d); a.deployment_id = other.id; return a; }()},
        {"other project", [&] { auto a = artifact_of(d); a.project_id = other.project_id; return a; }()},
        {"artifact of the other deployment", artifact_of(other)},
    };
  }

  // The body matters only through its digest in the key: the same key identifier with another
  // digest is a conflict, not a replay.
  static service::ReplayKey deployment_key(const std::string& body = "{}") {
    return replay_key("POST /v1/projects/x/deployments", body);
  }

  core::ProjectId source_project() { return create_project(git_source()); }

  // Hands back the raw answer so that a test can look at a refusal; `add_deployment` is the
  // shortcut when acceptance is expected.
  service::Expected<service::Reply> create(const service::DeploymentRecord& record,
                                           service::OperationId operation = service::OperationId::generate(),
                                           std::optional<service::ReplayKey> key = std::nullopt) {
    return exec(service::Command::CreateDeployment{key ? *key : deployment_key(), record, operation});
  }

  // Creates a Deployment (in a new project with a Git source when none is
  // given) and answers its record as stored.
  service::DeploymentRecord add_deployment(std::optional<core::ProjectId> project = std::nullopt,
                                           std::optional<core::DeploymentId> id = std::nullopt,
                                           std::int64_t now = 1000) {
    // Without a project each call makes a new one, so two Deployments made this way do not share a
    // project.
    auto record = intent(project ? *project : source_project(), "web", now);
    if (id) record.id = *id;
    ok<service::Reply::Accepted>(
        service::Command::CreateDeployment{deployment_key(), record, service::OperationId::generate()});
    // Read back from the store, so the result also carries the operation and action that the
    // acceptance filled in.
    return deployment(record.id);
  }

  service::DeploymentRecord deployment(core::DeploymentId id) {
    auto reply = ok<service::Reply::Deployment>(service::Command::GetDeployment{id});
    // The Deployment must exist and be readable; a test of a refused read sends the command
    // itself.
    return *reply.deployment;
  }

  service::DeploymentOperationRecord deployment_operation(service::OperationId id) {
    return ok<service::Reply::DeploymentOperation>(service::Command::GetDeploymentOperation{id}).operation;
  }

  service::Expected<service::Reply> set(core::DeploymentId id, core::DeploymentDesiredState desired,
                                        std::string action = "Reconcile",
                                        std::optional<service::Generation> expected = std::nullopt,
                                        std::int64_t now = 3000,
                                        service::OperationId operation = service::OperationId::generate()) {
    // Reading the current generation needs an existing Deployment, so a test with a nil or unknown
    // identifier passes `expected` itself. A stale `expected` gives a version conflict.
    auto generation = expected ? *expected : deployment(id).generation;
    return exec(service::Command::SetDeploymentDesired{replay_key("PUT /v1/deployments/x/desired"),
                                                       std::move(action), id, generation, operation, now, desired});
  }

  // The claimed record; none when nothing was due.
  std::optional<service::DeploymentRecord> claim_deployment(std::int64_t now = 2000) {
    // Claiming changes the row too: the observed state moves to what the attempt is about to do,
    // and the returned record shows it.
    auto claimed = ok<service::Reply::DeploymentClaim>(service::Command::ClaimDeploymentWork{now});
    if (!claimed.deployment) return std::nullopt;
    return **claimed.deployment;
  }

  service::Expected<service::Reply> complete_deployment(const service::DeploymentRecord& d,
                                                        core::DeploymentState observed,
                                                        std::optional<core::BuildArtifact> artifact = std::nullopt,
                                                        std::int64_t now = 2500) {
    // Sends the generation of `d`, so a record claimed before a later change reports for the
    // superseded generation and its outcome is dropped.
    return exec(service::Command::CompleteDeploymentWork{std::move(artifact), d.id, d.generation, now, observed});
  }

  service::Expected<service::Reply> fail_deployment(const service::DeploymentRecord& d,
                                                    std::optional<std::int64_t> retry_at,
                                                    std::string code = "build_failed", std::int64_t now = 2500) {
    // An empty `retry_at` makes the failure final; with a time the item becomes due again then,
    // unless the attempt was the eighth.
    return exec(service::Command::FailDeploymentWork{retry_at, service::Failure{std::move(code)}, d.id,
                                                     d.generation, now});
  }

  // Plays a restart at `now`: items left running are requeued, or failed at their eighth attempt,
  // unless the Deployment is already observed Deleted.
  void recover(std::int64_t now = 5000) { ok<service::Reply::Recovered>(service::Command::RecoverDeploymentWork{now}); }

  // Columns of a Deployment's work item and row, read directly.
  std::string work_state(core::DeploymentId id) {
    // A missing item reads as an empty string, which equals no state name.
    return text("SELECT state FROM deployment_work WHERE deployment_id='" + id.to_string() + "'").value_or("");
  }
  std::int64_t work_attempt(core::DeploymentId id) {
    return integer("SELECT attempt FROM deployment_work WHERE deployment_id='" + id.to_string() + "'");
  }
  std::int64_t work_due(core::DeploymentId id) {
    return integer("SELECT next_attempt_ms FROM deployment_work WHERE deployment_id='" + id.to_string() + "'");
  }
  void set_work(core::DeploymentId id, const std::string& assignments) {
    // `assignments` goes into the statement as SQL, so text values need their own quotes, as in
    // state='failed'.
    sql("UPDATE deployment_work SET " + assignments + " WHERE deployment_id='" + id.to_string() + "'");
  }

  // A managed Service row planted directly: the Deployment and volume
  // commands only read its project, states and data volume.
  core::ServiceId plant_service(core::ProjectId project, core::VolumeId data_volume,
                                const std::string& desired = "Running", const std::string& observed = "Ready") {
    // The name takes the first 8 characters of the identifier, so services planted in one project
    // get different names.
    auto id = core::ServiceId::generate();
    sql("INSERT INTO managed_services(id,project_id,name,kind,config_json,credentials_json,runtime_json,"
        "desired_state,observed_state,generation,created_ms,updated_ms) VALUES('" +
        id.to_string() + "','" + project.to_string() + "','db-" + id.to_simple().substr(0, 8) +
        "','postgres','{\"data_volume\":\"" + data_volume.to_string() + "\"}','{}','{}','" + desired + "','" +
        observed + "',1,1000,1000)");
    return id;
  }

  // Plants `n` pending items in the managed-Service queue, which only counts
  // against the capacity here.
  void fill_service_queue(int n) {
    std::string statements;
    for (int i = 0; i < n; ++i) {
      // Each item gets a random service identifier with no managed_services row behind it. The
      // statements are joined and executed as one script.
      statements += "INSERT INTO managed_service_work VALUES('" + core::ServiceId::generate().to_string() +
                    "',1,'pending',0,0,NULL);";
    }
    unguarded(statements);
  }

  // --- volume deletions --------------------------------------------------------

  static service::VolumeOperationRecord volume_intent(core::ProjectId project, core::VolumeId volume,
                                                      std::int64_t now = 1000) {
    service::VolumeOperationRecord r;
    r.id = service::OperationId::generate();
    r.project_id = project;
    r.volume_id = volume;
    r.runtime = platform::json::Object{};
    r.created_ms = now;
    r.updated_ms = now;
    return r;
  }

  static service::ReplayKey volume_key(const std::string& body = "{}") {
    return replay_key("DELETE /v1/projects/x/volumes/y", body);
  }

  service::Expected<service::Reply> delete_volume(const service::VolumeOperationRecord& record,
                                                  std::optional<service::ReplayKey> key = std::nullopt) {
    return exec(service::Command::CreateVolumeDeletion{key ? *key : volume_key(), record});
  }

  // Accepts the deletion of a fresh volume (in a new project when none is
  // given) and answers its operation.
  service::OperationId add_volume_deletion(std::optional<core::ProjectId> project = std::nullopt,
                                           std::int64_t now = 1000,
                                           std::optional<service::OperationId> id = std::nullopt) {
    // Unlike a Deployment, a volume deletion needs no Git source, so a plain project will do.
    auto record = volume_intent(project ? *project : create_project(), core::VolumeId::generate(), now);
    if (id) record.id = *id;
    ok<service::Reply::Accepted>(service::Command::CreateVolumeDeletion{volume_key(), record});
    // This is the operation's identifier, not the volume's: the read and work helpers below are
    // keyed by it.
    return record.id;
  }

  service::VolumeOperationRecord volume_operation(service::OperationId id) {
    return *ok<service::Reply::VolumeOperation>(service::Command::GetVolumeOperation{id}).operation;
  }

  std::optional<service::VolumeOperationRecord> claim_volume(std::int64_t now = 2000) {
    auto claimed = ok<service::Reply::VolumeClaim>(service::Command::ClaimVolumeDeletion{now});
    if (!claimed.operation) return std::nullopt;
    return **claimed.operation;
  }

  std::string volume_work_state(service::OperationId id) {
    return text("SELECT state FROM volume_delete_work WHERE operation_id='" + id.to_string() + "'").value_or("");
  }
  std::int64_t volume_attempts(service::OperationId id) {
    // The column is `attempts` here but `attempt` in deployment_work.
    return integer("SELECT attempts FROM volume_delete_work WHERE operation_id='" + id.to_string() + "'");
  }
  std::int64_t volume_due(service::OperationId id) {
    return integer("SELECT next_attempt_ms FROM volume_delete_work WHERE operation_id='" + id.to_string() + "'");
  }
};

}  // namespace calderix::testing
