// The store takes only what it can read back: every writing command, given a
// value at the edge of what its row's reader accepts (empty, longest,
// deepest, another letter case), either refuses it as an invalid request with
// its label, or stores it so that it reads back equal. A value accepted and
// then refused by the reader would make the row unreadable for good: its
// Deployment could no longer be read, listed, claimed or deleted.
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/deployment_fixture.hpp"

namespace calderix::testing {
namespace {

using service::Command;
using service::Expected;
using service::Reply;
using service::RepositoryError;
namespace json = platform::json;

// There is no empty revision or digest to hand to the store: both exist only
// once they passed their rule, and so does what carries them.
static_assert(!std::is_default_constructible_v<core::GitRevision>);
static_assert(!std::is_default_constructible_v<core::ArtifactDigest>);
static_assert(!std::is_default_constructible_v<core::BuildArtifact>);
static_assert(!std::is_default_constructible_v<core::BuildSpec>);

// Objects nested `depth` deep: {"a":{"a":{}}} is 3 deep.
json::Value nested(std::size_t depth) {
  // Starts one level deep and wraps once for each further level: for depth 3 the loop runs twice,
  // turning {} into {"a":{}} and then {"a":{"a":{}}}. A depth of 0 gives the same value as 1, so
  // no caller can get less than one level.
  json::Value v = json::Object{};
  for (std::size_t i = 1; i < depth; ++i) {
    json::Object o;
    o.push_back(json::Member{"a", std::move(v)});
    // Gives v a value again after its old tree was moved into the member above, so the next turn
    // wraps the whole object built so far.
    v = std::move(o);
  }
  return v;
}

// An object whose compact text is exactly `bytes` long: {"a":"xx…"}.
json::Value sized(std::size_t bytes) { return json::Object{json::Member{"a", std::string(bytes - 8, 'x')}}; }

// Sixteen volumes, the most a configuration holds, mounted at paths of
// `path_bytes` bytes.
std::vector<core::DeploymentVolume> volumes(std::size_t path_bytes) {
  std::vector<core::DeploymentVolume> out;
  for (int i = 0; i < 16; ++i) {
    // Counting from 10 keeps the number at two digits for all sixteen volumes (10 to 25), so each
    // prefix, from "/10/" to "/25/", is 4 bytes and no two paths are equal.
    std::string path = "/" + std::to_string(10 + i) + "/";
    // Pads to the exact length: for 64 bytes, 4 of prefix and 60 of "v". path_bytes must be at
    // least 4, as the subtraction is unsigned and would wrap round to a huge count.
    path += std::string(path_bytes - path.size(), 'v');
    out.push_back(core::DeploymentVolume{core::VolumeId::generate(), std::move(path), false});
  }
  return out;
}

// What a write left behind: the store's answer, and a check that what it
// stored reads back equal to what was written.
struct Written {
  Expected<Reply> reply;
  // Does nothing by default, so a helper that stops before its real write can return the reply
  // alone. The test calls this only after it has seen that the reply succeeded.
  std::function<void()> read_back = [] {};
};

// Each helper prepares the rows its command needs, sends one command with the edge value in it,
// and returns the reply with a check that has not run yet. The checks hold copies of what was
// written but read through the fixture's current store, so a check has to run before fresh_store
// replaces that store.
class WriteReadBackTest : public DeploymentTest {
 public:
  // Opens an empty store of its own for the next write, so that its reads,
  // lists and claims meet only its own rows.
  void fresh_store(int n) {
    // Lets go of the previous edge's store, and of the credential kept beside it, before the next
    // store is opened.
    db.reset();
    credential.reset();
    // Each n names its own directory under the fixture's (state-1, state-2 and so on). A number
    // used twice would point two edges at the same path, and the second could meet the rows of the
    // first.
    auto opened = store::Database::open(dir.path() / ("state-" + std::to_string(n)));
    // A failed assertion leaves only this function, so the caller has to check for it. The line
    // below relies on it, as it dereferences the result.
    ASSERT_TRUE(opened) << opened.error().message();
    db.emplace(std::move(*opened));
  }

  // --- Deployments ------------------------------------------------------------

  Written create_deployment(const std::function<void(service::DeploymentRecord&)>& change) {
    auto record = intent(source_project());
    // The change is made before the command is sent and before the check copies the record, so the
    // value compared later is the one that was sent.
    change(record);
    auto reply = create(record);
    return {reply, [this, record] {
              // Reads the row back by three routes: by id, through its project's list and through
              // a claim. A reader stricter than the writer can show up in any of them, even when
              // the others accept the row.
              auto stored = deployment(record.id);
              EXPECT_EQ(stored.name, record.name);
              EXPECT_EQ(stored.build_spec, record.build_spec);
              EXPECT_EQ(stored.config, record.config);
              EXPECT_EQ(stored.binding, record.binding);
              auto listed = ok<Reply::Deployments>(Command::ListDeployments{record.project_id, 100, {}, false});
              // Has to stop the check when the list is empty, since front() is taken next. Exactly
              // one is right because the store was opened for this write alone.
              ASSERT_EQ(listed.deployments.size(), 1U);
              EXPECT_EQ(listed.deployments.front(), stored);
              // The claim comes after the field comparisons, and only its id is compared, so the
              // equality checks look at the row as the create left it.
              auto claimed = claim_deployment();
              ASSERT_TRUE(claimed);
              EXPECT_EQ(claimed->id, record.id);
            }};
  }

  // A Deployment as its first attempt claimed it.
  service::DeploymentRecord claimed_deployment() {
    auto d = add_deployment();
    auto claimed = claim_deployment();
    // Throws because a fatal gtest assertion cannot be used in a function that returns a value.
    // The exception still fails the test.
    if (!claimed) throw std::runtime_error("nothing claimed");
    return *claimed;
  }

  // Shared by the two commands that store an artifact. The check keeps the id and the changed
  // artifact, so it compares with what was sent and not with the Deployment's own artifact.
  Written artifact_read_back(const Expected<Reply>& reply, const service::DeploymentRecord& d,
                             const core::BuildArtifact& artifact) {
    return {reply, [this, id = d.id, artifact] { EXPECT_EQ(deployment(id).artifact, artifact); }};
  }

  // Starts from an artifact that matches the claimed Deployment and changes it before completing
  // the work. With a change that does nothing this is the accepted case, which ties a refusal in
  // the other cases to the one field they altered.
  Written complete_with(const std::function<void(core::BuildArtifact&)>& change) {
    auto d = claimed_deployment();
    auto artifact = artifact_of(d);
    change(artifact);
    auto reply = complete_deployment(d, core::DeploymentState(core::DeploymentState::Kind::Running), artifact);
    return artifact_read_back(reply, d, artifact);
  }

  // Sends the same kind of artifact through the other command, which names the Deployment by id
  // and claimed generation. Both routes must refuse foreign provenance with the same label.
  Written record_artifact_with(const std::function<void(core::BuildArtifact&)>& change) {
    auto d = claimed_deployment();
    auto artifact = artifact_of(d);
    change(artifact);
    auto reply = exec(Command::RecordDeploymentArtifact{artifact, d.id, d.generation, 2500});
    return artifact_read_back(reply, d, artifact);
  }

  Written capture_incarnation(std::string incarnation) {
    auto d = add_deployment();
    auto restart = set(d.id, core::DeploymentDesiredState::Running, "Restart");
    // Passes a refused restart on as the reply, with the empty check. An edge that expects success
    // then fails on that error, and one that expects "runtime incarnation" fails on the differing
    // label.
    if (!restart) return {restart};
    // Reads the generation again after the restart, so that the capture names the one the store
    // holds now and not the one in d, which was taken before.
    auto generation = deployment(d.id).generation;
    auto reply = exec(Command::CaptureRestartIncarnation{incarnation, d.id, generation});
    return {reply, [this, id = d.id, incarnation] { EXPECT_EQ(deployment(id).restart_incarnation, incarnation); }};
  }

  Written fail_deployment_with(std::string code) {
    auto d = claimed_deployment();
    auto reply = fail_deployment(d, std::nullopt, code);
    // Compares the whole failure with one made from the code alone, so anything else stored in it
    // shows up as a difference too.
    return {reply, [this, id = d.id, code] { EXPECT_EQ(deployment(id).failure, service::Failure{code}); }};
  }

  // The desired state is Running in every case, so only the action's text can decide: "Restart" is
  // stored and "restart" is refused.
  Written set_deployment_action(std::string action) {
    auto d = add_deployment();
    auto reply = set(d.id, core::DeploymentDesiredState::Running, action);
    return {reply, [this, id = d.id, action] { EXPECT_EQ(deployment(id).action, action); }};
  }

  // --- projects, volume deletions, managed Services, Workspaces -----------------

  Written create_project_with(std::string name, std::optional<core::ProjectSource> source) {
    auto id = core::ProjectId::generate();
    auto reply = exec(service::CreateProject{replay_key(), id, name, source, 1000});
    return {reply, [this, id, name, source] {
              auto stored = ok<Reply::Project>(Command::GetProject{id}).project;
              EXPECT_EQ(stored.name, name);
              EXPECT_EQ(stored.source, source);
            }};
  }

  // Work can be failed only under a claim, so the order is fixed: create the Workspace, start an
  // epoch, claim, then send the failure with the fence of that claim.
  Written fail_workspace_with(std::string code) {
    core::WorkspaceId id;
    auto accepted = create_workspace(&id);
    start_epoch();
    auto claimed = claim();
    if (!claimed) throw std::runtime_error("nothing claimed");
    auto reply = exec(Command::FailWork{fence_of(*claimed), service::Failure{code}, false, 0, 2000});
    return {reply, [this, id, operation = *accepted.operation_id, code] {
              auto stored = workspace(id);
              // The observation is optional and is dereferenced next, so its absence has to end
              // the check here.
              ASSERT_TRUE(stored.observation);
              EXPECT_EQ(stored.observation->failure, service::Failure{code});
              // The code is kept in two places, the Workspace's observation and its operation, and
              // both must read back. The this-> is needed because the captured id named operation
              // hides the fixture's method of that name.
              EXPECT_EQ(this->operation(operation).failure, service::Failure{code});
            }};
  }

  // Only the runtime of an otherwise ready intent is replaced. It is read back through the volume
  // operation, found by the record's id.
  Written delete_volume_with(json::Value runtime) {
    auto record = volume_intent(create_project(), core::VolumeId::generate());
    record.runtime = std::move(runtime);
    auto reply = delete_volume(record);
    return {reply, [this, record] { EXPECT_EQ(volume_operation(record.id).runtime, record.runtime); }};
  }

  Written create_service_with(json::Value runtime) {
    // Filled in by hand with ordinary values, so that the runtime is the one field an edge varies
    // and a refusal can be laid to it.
    service::ManagedServiceRecord r;
    r.id = core::ServiceId::generate();
    r.project_id = create_project();
    r.config.name = "db";
    r.config.kind = core::ManagedServiceKind::Postgres;
    // Derived from the kind, so the kind has to be set first.
    r.config.major_version = core::required_major_version(r.config.kind);
    r.config.resources = core::DeploymentResources{500, 256};
    r.config.data_volume = core::VolumeId::generate();
    r.credentials = service::ManagedServiceCredentials{"app", "app", std::string(32, 'a')};
    r.runtime = std::move(runtime);
    r.created_ms = 1000;
    r.updated_ms = 1000;
    auto reply = exec(Command::CreateManagedService{replay_key("POST /v1/projects/x/services"), r,
                                                    service::OperationId::generate()});
    return {reply, [this, r] {
              auto stored = ok<Reply::ManagedService>(Command::GetManagedService{r.id}).service;
              EXPECT_EQ(stored.runtime, r.runtime);
              EXPECT_EQ(stored.config, r.config);
            }};
  }

  // The change gets both the spec and the binding, since the edges alter one or the other: the
  // name in the spec, the config in the binding. Both are compared afterwards, so the untouched
  // one is checked as well.
  Written create_workspace_with(const std::function<void(service::WorkspaceSpec&, service::RuntimeBinding&)>& change) {
    auto spec = spec_for(create_project());
    auto b = binding();
    change(spec, b);
    auto reply = exec(Command::CreateWorkspace{spec, replay_key("POST /v1/projects/x/workspaces"), b,
                                               service::OperationId::generate(), 1000});
    return {reply, [this, spec, b] {
              auto stored = workspace(spec.id);
              EXPECT_EQ(stored.spec, spec);
              EXPECT_EQ(stored.binding, b);
            }};
  }
};

struct Edge {
  const char* name;
  // Takes the fixture as an argument, so the table can be built before any store is opened and
  // each write uses the store that is open when it runs.
  std::function<Written(WriteReadBackTest&)> write;
  // The label of the refusal; none when the value is stored and reads back.
  std::optional<std::string_view> refused;
};

// Runs each edge of the table against a store of its own. Most limits are tested from both sides,
// such as a 63-byte name that is stored and a 64-byte one that is refused, so a limit moved by one
// in either direction fails here.
TEST_F(WriteReadBackTest, EveryWriteIsRefusedOrReadsBackEqual) {
  using R = service::DeploymentRecord;
  // Forty "f" digits make a well-formed revision, so the refusal comes from the mismatch with the
  // Deployment and not from the format. The edges that use this lambda hold it by reference, so it
  // has to be declared before the table.
  auto other_revision = [](core::BuildArtifact& a) { a.revision = *core::GitRevision::create(std::string(40, 'f')); };
  const std::vector<Edge> edges = {
      // CreateDeployment
      {"deployment revision in upper case",
       [](auto& t) {
         return t.create_deployment([](R& r) {
           // Forty hex digits with capitals among them. The build spec is compared whole, so the
           // stored revision must equal the one create() made from this text.
           r.build_spec.revision = *core::GitRevision::create("0123456789ABCDEF0123456789ABCDEF01234567");
         });
       },
       std::nullopt},
      {"deployment revision of 64 digits",
       [](auto& t) {
         return t.create_deployment(
             [](R& r) { r.build_spec.revision = *core::GitRevision::create(std::string(64, 'c')); });
       },
       std::nullopt},
      {"deployment name of 63 bytes",
       [](auto& t) { return t.create_deployment([](R& r) { r.name = r.config.name = std::string(63, 'n'); }); },
       std::nullopt},
      {"deployment name of 64 bytes",
       [](auto& t) { return t.create_deployment([](R& r) { r.name = r.config.name = std::string(64, 'n'); }); },
       "deployment config"},
      {"deployment name of 64 bytes beside a configuration name of 63",
       [](auto& t) {
         return t.create_deployment([](R& r) {
           // The two names differ on purpose: the configuration's passes its own rule at 63 bytes,
           // so the refusal carries the label of the intent and not "deployment config".
           r.name = std::string(64, 'n');
           r.config.name = std::string(63, 'n');
         });
       },
       "initial deployment intent"},
      {"deployment config of 16 volumes",
       [](auto& t) { return t.create_deployment([](R& r) { r.config.volumes = volumes(64); }); }, std::nullopt},
      {"deployment config of 16 volumes at 1024-byte paths",
       [](auto& t) { return t.create_deployment([](R& r) { r.config.volumes = volumes(1024); }); },
       "deployment config"},
      {"deployment builder nested 128 deep",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.builder = nested(128); }); }, std::nullopt},
      {"deployment builder nested 129 deep",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.builder = nested(129); }); },
       "deployment binding"},
      {"deployment runtime nested 200 deep",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.runtime = nested(200); }); },
       "deployment binding"},
      {"deployment builder of 8192 bytes",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.builder = sized(8192); }); }, std::nullopt},
      {"deployment builder of 8193 bytes",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.builder = sized(8193); }); },
       "deployment binding"},
      {"deployment runtime of 4096 bytes",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.runtime = sized(4096); }); }, std::nullopt},
      {"deployment runtime of 4097 bytes",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.runtime = sized(4097); }); },
       "deployment binding"},
      {"deployment runtime that is a bare string",
       [](auto& t) { return t.create_deployment([](R& r) { r.binding.runtime = "docker"; }); }, std::nullopt},

      // CompleteDeploymentWork and RecordDeploymentArtifact
      {"completion with the deployment's artifact", [](auto& t) { return t.complete_with([](auto&) {}); },
       std::nullopt},
      {"completion with an artifact of another revision", [&](auto& t) { return t.complete_with(other_revision); },
       "deployment artifact provenance"},
      {"completion with an artifact of another build",
       [](auto& t) { return t.complete_with([](auto& a) { a.build_id = core::BuildId::generate(); }); },
       "deployment artifact provenance"},
      {"recorded artifact of the deployment", [](auto& t) { return t.record_artifact_with([](auto&) {}); },
       std::nullopt},
      {"recorded artifact of another revision", [&](auto& t) { return t.record_artifact_with(other_revision); },
       "deployment artifact provenance"},

      // FailDeploymentWork and SetDeploymentDesired
      {"deployment failure code of 64 letters",
       [](auto& t) { return t.fail_deployment_with(std::string(64, 'f')); }, std::nullopt},
      {"deployment restart", [](auto& t) { return t.set_deployment_action("Restart"); }, std::nullopt},
      {"deployment action in lower case", [](auto& t) { return t.set_deployment_action("restart"); },
       "deployment action"},

      // CaptureRestartIncarnation
      {"restart incarnation of 128 bytes", [](auto& t) { return t.capture_incarnation(std::string(128, 'i')); },
       std::nullopt},
      {"restart incarnation of 129 bytes", [](auto& t) { return t.capture_incarnation(std::string(129, 'i')); },
       "runtime incarnation"},

      // CreateProject
      {"project name of 256 bytes",
       [](auto& t) { return t.create_project_with(std::string(256, 'p'), std::nullopt); }, std::nullopt},
      {"project name of 257 bytes",
       [](auto& t) { return t.create_project_with(std::string(257, 'p'), std::nullopt); }, "name"},
      {"project source location in upper case",
       [](auto& t) { return t.create_project_with("project", git_source("HTTPS://EXAMPLE.TEST/Repo.git")); },
       std::nullopt},

      // CreateVolumeDeletion
      {"volume runtime nested 128 deep", [](auto& t) { return t.delete_volume_with(nested(128)); }, std::nullopt},
      {"volume runtime nested 129 deep", [](auto& t) { return t.delete_volume_with(nested(129)); },
       "volume deletion intent"},
      {"volume runtime of 4096 bytes", [](auto& t) { return t.delete_volume_with(sized(4096)); }, std::nullopt},
      {"volume runtime of 4097 bytes", [](auto& t) { return t.delete_volume_with(sized(4097)); },
       "volume deletion intent"},

      // CreateManagedService
      {"service runtime nested 128 deep", [](auto& t) { return t.create_service_with(nested(128)); },
       std::nullopt},
      {"service runtime nested 200 deep", [](auto& t) { return t.create_service_with(nested(200)); },
       "initial managed service intent"},
      {"service runtime of 4097 bytes", [](auto& t) { return t.create_service_with(sized(4097)); },
       "initial managed service intent"},

      // CreateWorkspace
      {"workspace binding nested 128 deep",
       [](auto& t) { return t.create_workspace_with([](auto&, auto& b) { b.config = nested(128); }); },
       std::nullopt},
      {"workspace binding nested 200 deep",
       [](auto& t) { return t.create_workspace_with([](auto&, auto& b) { b.config = nested(200); }); },
       "runtime binding"},
      {"workspace binding of 65536 bytes",
       [](auto& t) { return t.create_workspace_with([](auto&, auto& b) { b.config = sized(65536); }); },
       std::nullopt},
      {"workspace failure code of 64 letters",
       [](auto& t) { return t.fail_workspace_with(std::string(64, 'f')); }, std::nullopt},
      {"workspace failure code in upper case", [](auto& t) { return t.fail_workspace_with("PROBE_FAILED"); },
       "failure code"},
      {"workspace name of 256 bytes",
       [](auto& t) { return t.create_workspace_with([](auto& s, auto&) { s.name = std::string(256, 'w'); }); },
       std::nullopt},
  };

  int n = 0;
  for (const auto& edge : edges) {
    SCOPED_TRACE(edge.name);
    // A fatal assertion inside fresh_store would otherwise only return here, and the edge would go
    // on with no store open.
    ASSERT_NO_FATAL_FAILURE(fresh_store(++n));
    Written written = edge.write(*this);
    if (edge.refused) {
      if (written.reply) {
        ADD_FAILURE() << "accepted";
        // Moves on to the next edge, because a reply that holds a value has no error to compare
        // below.
        continue;
      }
      // Compares the whole error, so a refusal for another reason or with another label fails as
      // well. The failure is not fatal and the remaining edges still run.
      EXPECT_EQ(written.reply.error(), RepositoryError::invalid_request(*edge.refused));
    } else {
      // Ends the whole test, unlike the branch above: after a refusal there is no row to read
      // back.
      ASSERT_TRUE(written.reply) << written.reply.error().message();
      // Has to run within this turn, while the store that took the write is still open. A fatal
      // assertion inside the check leaves only the check, so the next edge still runs.
      written.read_back();
    }
  }
}

}  // namespace
}  // namespace calderix::testing
