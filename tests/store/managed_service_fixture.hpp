// Builders of managed-Service requests and short drivers of the Service work
// queue, on top of the store fixture.
#pragma once

#include <string>

#include "store/fixture.hpp"

namespace calderix::testing {

// A password of `digits` hexadecimal digits.
inline std::string service_password(std::size_t digits = 32) { return std::string(digits, 'a'); }

// A valid initial intent of a Service of the kind in `project`, as the API
// builds it.
inline service::ManagedServiceRecord service_intent(core::ProjectId project,
                                                    core::ManagedServiceKind kind = core::ManagedServiceKind::Postgres,
                                                    std::string name = "db", std::int64_t now = 1000) {
  // Generation, desired state and observed state keep the record's defaults, because creation
  // refuses an intent that is at generation 2, observed Starting or desired Stopped.
  service::ManagedServiceRecord r;
  r.id = core::ServiceId::generate();
  r.project_id = project;
  r.config.name = std::move(name);
  r.config.kind = kind;
  // Taken from the kind, since a version that does not belong to it makes the whole config
  // invalid: 8 passes for Redis and is refused for Postgres.
  r.config.major_version = core::required_major_version(kind);
  r.config.resources = core::DeploymentResources{500, 256};
  r.config.data_volume = core::VolumeId::generate();
  // The two kinds have opposite rules for the database: Postgres must name one, while Redis must
  // leave it empty and use exactly the user `default`.
  if (kind == core::ManagedServiceKind::Postgres) {
    r.credentials = service::ManagedServiceCredentials{"app", "app", service_password()};
  } else {
    r.credentials = service::ManagedServiceCredentials{"", "default", service_password()};
  }
  // Must be an object; creation refuses a JSON array here.
  r.runtime = platform::json::Object{};
  r.created_ms = now;
  r.updated_ms = now;
  return r;
}

// Helpers built on `exec` hand back the Expected, so a test can look at a refusal; those built on
// `ok` name the reply they count on and suit steps that have to succeed.
class ManagedServiceTest : public StoreTest {
 protected:
  static service::ManagedServiceRecord intent(core::ProjectId project,
                                              core::ManagedServiceKind kind = core::ManagedServiceKind::Postgres,
                                              std::string name = "db", std::int64_t now = 1000) {
    return service_intent(project, kind, std::move(name), now);
  }

  // Pass a key only to repeat or collide with an earlier request. Without one every call makes its
  // own, so two plain calls are two separate requests and not a replay.
  service::Expected<service::Reply> create(const service::ManagedServiceRecord& record,
                                           service::OperationId operation = service::OperationId::generate(),
                                           std::optional<service::ReplayKey> key = std::nullopt) {
    return exec(service::Command::CreateManagedService{key ? *key : service_key(), record, operation});
  }

  // Creates a Service in `project` (a new project when none is given) and
  // answers its identity.
  core::ServiceId add_service(std::optional<core::ProjectId> project = std::nullopt, std::string name = "db",
                              std::int64_t now = 1000) {
    // Names are unique within a Project, so a second Service in the same one needs a name other
    // than the default.
    auto record = intent(project ? *project : create_project(), core::ManagedServiceKind::Postgres,
                         std::move(name), now);
    ok<service::Reply::Accepted>(
        service::Command::CreateManagedService{service_key(), record, service::OperationId::generate()});
    // The caller chooses the identity in the intent, so it is known without reading the reply.
    return record.id;
  }

  // The scope is fixed and the body feeds the digest: to get a true replay, reuse the returned key
  // itself.
  static service::ReplayKey service_key(const std::string& body = "{}") {
    return replay_key("POST /v1/projects/x/services", body);
  }

  service::ManagedServiceRecord get_service(core::ServiceId id) {
    return ok<service::Reply::ManagedService>(service::Command::GetManagedService{id}).service;
  }

  service::ManagedServiceOperationRecord get_operation(service::OperationId id) {
    return ok<service::Reply::ManagedServiceOperation>(service::Command::GetManagedServiceOperation{id}).operation;
  }

  // Without `expected` the current generation is read first, so the request cannot be stale; pass
  // an older one to provoke a version conflict.
  service::Expected<service::Reply> set(core::ServiceId id, core::ManagedServiceDesiredState desired,
                                        std::optional<service::Generation> expected = std::nullopt,
                                        std::int64_t now = 3000,
                                        service::OperationId operation = service::OperationId::generate()) {
    auto generation = expected ? *expected : get_service(id).generation;
    return exec(service::Command::SetManagedServiceDesired{replay_key("PUT /v1/services/x/desired"), id,
                                                           generation, operation, now, desired});
  }

  // The claim answer; none when nothing was due.
  std::optional<service::ManagedServiceClaim> claim_service(std::int64_t now = 2000) {
    // Takes whichever item is due, not one chosen by the test, so tests with several Services
    // claim each before adding the next.
    return ok<service::Reply::ManagedServiceClaim>(service::Command::ClaimManagedServiceWork{now}).claim;
  }

  // The default generation is the current one. To report the outcome of an attempt that a later
  // `set` replaced, pass the generation seen at the claim.
  void complete(core::ServiceId id, core::ManagedServiceState reached, std::int64_t now = 2500,
                std::optional<service::Generation> generation = std::nullopt) {
    ok<service::Reply::Done>(service::Command::CompleteManagedServiceWork{
        id, generation ? *generation : get_service(id).generation, now, reached});
  }

  // A `retry_at` puts the item back in the queue for that time; none makes the failure final,
  // whatever is left of the attempt budget.
  void fail_service(core::ServiceId id, std::optional<std::int64_t> retry_at, std::int64_t now = 2500,
                    core::ManagedServiceFailureKind kind = core::ManagedServiceFailureKind::Timeout,
                    std::string code = "health_timeout", std::optional<service::Generation> generation = std::nullopt) {
    ok<service::Reply::Done>(service::Command::FailManagedServiceWork{
        retry_at, service::Failure{std::move(code)}, id, generation ? *generation : get_service(id).generation, now,
        kind});
  }

  void recover(std::int64_t now = 5000) {
    ok<service::Reply::Recovered>(service::Command::RecoverManagedServiceWork{now});
  }

  // Columns of a Service's work item, read directly.
  std::string work_state(core::ServiceId id) {
    return text("SELECT state FROM managed_service_work WHERE service_id='" + id.to_string() + "'").value_or("");
  }
  std::int64_t work_attempts(core::ServiceId id) {
    return integer("SELECT attempts FROM managed_service_work WHERE service_id='" + id.to_string() + "'");
  }
  std::int64_t work_due(core::ServiceId id) {
    return integer("SELECT next_attempt_ms FROM managed_service_work WHERE service_id='" + id.to_string() + "'");
  }
  // Read from the column because the tests compare the stored JSON text itself; none stands for a
  // cleared failure.
  std::optional<std::string> service_failure_json(core::ServiceId id) {
    return text("SELECT failure_json FROM managed_services WHERE id='" + id.to_string() + "'");
  }
};

// "kind: label" of an error, for tables of expected errors.
inline std::string described(const service::RepositoryError& e) { return e.message(); }

}  // namespace calderix::testing
