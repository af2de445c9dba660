// The Workspace routes over a real store: creation with the device keys
// merged in, replay, the derived status and the access description as the
// reconciler's observations and freshness map make them, the desired-state
// and retry preconditions, and the operation read.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <variant>
#include <string>
#include <vector>

#include "api/route_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/log_capture.hpp"
#include "support/recording_store.hpp"

namespace calderix::testing {
namespace {

using namespace std::chrono_literals;
using service::Command;
using service::Reply;

// A canonical Ed25519 public key, distinct for every n and sorting by n.
std::string test_key(int n) {
  // The SSH wire form: a four-byte length of 11, the algorithm name, then a four-byte length of 32
  // for the key itself. That makes 19 bytes before the key begins.
  std::vector<std::uint8_t> blob{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  // The first key byte carries n, so two numbers give different keys only while they differ within
  // one byte, 0 to 255.
  blob.push_back(static_cast<std::uint8_t>(n));
  // 19 bytes of header and 32 of key make 51. Another size would contradict the length written in
  // the header.
  blob.resize(51, 7);
  return "ssh-ed25519 " + platform::crypto::base64_encode(blob);
}

// Keys of consecutive numbers: test_keys(20, 8) gives 20 to 27. Ranges that overlap share keys,
// and the counting tests rely on knowing whether they do.
std::vector<std::string> test_keys(int from, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(test_key(from + i));
  return keys;
}

// extra is spliced in right after the resources object, so it must begin with its own comma.
// Nothing is escaped: the name and the keys must hold no quotes or backslashes.
std::string create_body(const std::vector<std::string>& keys, std::string_view name = "dev",
                        std::string_view extra = "") {
  // The first key gets no comma before it. With no keys the array comes out as [], which the
  // device-key cases need.
  std::string list;
  for (const auto& key : keys) list += (list.empty() ? "\"" : ",\"") + key + "\"";
  return "{\"name\":\"" + std::string(name) +
         "\",\"resources\":{\"cpu_cores\":2,\"memory_mb\":4096,\"disk_gb\":20}" + std::string(extra) +
         ",\"user_ssh_keys\":[" + list + "]}";
}

// The text of a string member of a response body, or "".
std::string member(const std::string& body, const std::string& name) {
  // Takes the first match in the whole text, nested objects included, and stops at the next quote.
  // A member that is null or a number does not match and also gives "".
  std::smatch m;
  if (std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

// The number of views in a page.
std::size_t items(const std::string& page) {
  // The quote before id matters: it keeps project_id and operation_id from being counted, so each
  // view counts once.
  const std::regex id("\"id\":");
  const auto first = std::sregex_iterator(page.begin(), page.end(), id);
  return static_cast<std::size_t>(std::distance(first, std::sregex_iterator()));
}

// The form a generation takes in etag and if-match: 2 becomes the digit between double quotes.
std::string quoted(std::int64_t generation) { return "\"" + std::to_string(generation) + "\""; }

// Freezes a binding the store accepts, remembering what it was asked; or
// refuses, as a backend refuses a Workspace it cannot serve.
class PreparingFactory final : public FakeRuntimeFactory {
 public:
  using FakeRuntimeFactory::FakeRuntimeFactory;

  std::expected<service::RuntimeBinding, service::ExecutionError> prepare(
      const service::WorkspaceSpec& spec, const service::CredentialRecord& credential) override {
    std::lock_guard lock(mutex_);
    // Noted before the refusal is considered, so prepared counts requests and not bindings.
    prepared.push_back(spec);
    if (refuse) return std::unexpected(service::ExecutionError::Kind::BindingConflict);
    service::RuntimeBinding binding;
    binding.backend = "incus";
    binding.config = platform::json::Object{};
    binding.request_sha256 = std::string(64, 'c');
    // Ties the binding to the credential it was asked with; the creation test reads this
    // identifier back from the store.
    binding.credential_id = credential.id;
    return binding;
  }

  // Taken in prepare only. Tests set refuse before a request and read prepared once the answer is
  // back.
  std::mutex mutex_;
  std::vector<service::WorkspaceSpec> prepared;
  bool refuse = false;
};

// Lets a test play both sides: requests go through the router, while the helpers run the
// reconciler's commands straight against the same store. A test can so bring a Workspace to Ready,
// Stopped or Failed without a running reconciler.
class WorkspaceRoutes : public RouteTest {
 public:
  void SetUp() override {
    // The base must run first: the lines below use the context and the store, and the factory set
    // next has to be the one that stays.
    RouteTest::SetUp();
    context.runtime_factory = preparing;
    // The credential ensure_credential hands out is the store's.
    exec<Reply::Credential>(Command::EnsureCredential{credential});
    // The Project is given a Git source because the creation test expects the Workspace to inherit
    // it.
    project = make_project(core::ProjectSource{
        core::GitSource{"https://example.test/repo.git", core::GitReference::branch("main"), core::GitProvider{}}});
  }

  // Runs one command and unpacks the reply as R. A store error or a reply of another kind is
  // recorded as a failure and answered with an empty R, so R must be default-constructible and a
  // caller that dereferences a member needs the command to have succeeded.
  template <class R>
  R exec(Command command) {
    // Copied before the command is moved into the store, since the failure messages below still
    // need it.
    const std::string name(command.name());
    auto running = store->execute(std::move(command));
    auto reply = run_task(std::move(running));
    if (!reply) {
      ADD_FAILURE() << name << ": " << reply.error().message();
      return R{};
    }
    R* typed = reply->get<R>();
    if (!typed) {
      ADD_FAILURE() << name << " answered " << reply->name();
      return R{};
    }
    return std::move(*typed);
  }

  // Goes straight to the store and not through the API. The replay identifier is random, so
  // repeated calls are separate requests and give separate Projects.
  core::ProjectId make_project(std::optional<core::ProjectSource> source = std::nullopt) {
    const auto id = core::ProjectId::generate();
    service::ReplayKey key{"POST /v1/projects", platform::crypto::sha256_hex("{}"), platform::Uuid::random_v4()};
    exec<Reply::Accepted>(service::CreateProject{key, id, "project", std::move(source), 1000});
    return id;
  }

  // Names count from device-0 in each call, while identifiers are random. The ASSERT inside leaves
  // only this helper, not the test that called it.
  void register_devices(const std::vector<std::string>& keys) {
    int n = 0;
    for (const auto& key : keys) {
      auto registering = context.devices->register_key(
          api::DeviceKey{platform::Uuid::random_v4(), "device-" + std::to_string(n++), key, 1000});
      auto registered = run_task(std::move(registering));
      ASSERT_TRUE(registered);
    }
  }

  // Empties the registry through its own interface, so that cases sharing one fixture each start
  // without device keys.
  void forget_devices() {
    auto listing = context.devices->list();
    auto devices = run_task(std::move(listing));
    ASSERT_TRUE(devices);
    for (const auto& device : *devices) {
      auto removing = context.devices->remove(device.id);
      ASSERT_TRUE(run_task(std::move(removing)));
    }
  }

  std::string workspaces_path(const core::ProjectId& id) const {
    return "/v1/projects/" + id.to_string() + "/workspaces";
  }
  std::string workspaces_path() const { return workspaces_path(project); }

  // Creates a Workspace through the API; answers its identifier.
  core::WorkspaceId create(const std::vector<std::string>& keys = {test_key(1)}) {
    // Calls with the same keys still make separate Workspaces, each with its own identifier; the
    // paging test relies on that.
    const auto answer = send_json("POST", workspaces_path(), create_body(keys));
    EXPECT_EQ(answer.status, 202) << answer.body;
    return *core::WorkspaceId::parse(member(answer.body, "workspace_id"));
  }

  // Reads the record from the store, past the API, so a test can check what was kept and not only
  // what is shown. The Workspace must exist, as the result is dereferenced.
  service::WorkspaceRecord stored(const core::WorkspaceId& id) {
    return *exec<Reply::Workspace>(Command::GetWorkspace{id}).workspace;
  }

  // Runs one attempt of the only Workspace due, under this daemon's boot
  // identifier, and records `phase` as its outcome.
  void observe(service::Phase phase) {
    // One time, a second past the context's clock, serves every command of the attempt.
    const std::int64_t now = context.clock.now_ms() + 1000;
    // The epoch is started once in each test. fail_for_good shares the flag, so the two helpers
    // can be mixed in either order.
    if (!epoch_started) {
      exec<Reply::Recovered>(Command::StartEpoch{context.boot_id, now});
      epoch_started = true;
    }
    auto claimed = exec<Reply::Claimed>(Command::ClaimWork{context.boot_id, service::AttemptId::generate(), now});
    ASSERT_TRUE(claimed.claim);
    // A reference into claimed, which must therefore stay alive until the attempt has been
    // completed.
    const service::Claim& claim = **claimed.claim;
    // Names the attempt by Workspace, generation, epoch, attempt identifier and desired state, all
    // copied from the claim. Every later command carries it, so the store can tell which attempt
    // is reporting.
    const service::AttemptFence fence{claim.workspace.spec.id, claim.work.generation, *claim.work.attempt_epoch,
                                      *claim.work.attempt_id, claim.workspace.desired_state};
    service::Observation o;
    // Generation and epoch come from the fence, so the observation speaks for the attempt that
    // made it and not for a later change.
    o.generation = fence.generation;
    o.epoch = fence.epoch;
    o.observed_ms = now;
    o.phase = phase;
    // Only a Ready outcome records an allocation, first requested and then confirmed, and only it
    // carries access data and capabilities. Any other phase is completed with neither.
    if (phase == service::Phase::Ready) {
      for (auto allocation : {service::Allocation::Requested, service::Allocation::Confirmed}) {
        ASSERT_TRUE(exec<Reply::Applied>(
                        Command::RecordAllocation{fence, allocation, service::OperationPhase::Provision, now})
                        .applied);
      }
      // The missing fingerprint and the missing editor address are deliberate gaps: the access
      // test expects both as null.
      o.access = core::WorkspaceAccess{"ws.test", core::SshAccess{"calderix", 22, std::nullopt}, std::nullopt};
      o.capabilities = core::WorkspaceCapabilities{true, true, true, true, true, true, true, true};
    }
    ASSERT_TRUE(exec<Reply::Applied>(Command::CompleteWork{o, fence, now}).applied);
  }

  // Fails the only Workspace due for good.
  void fail_for_good() {
    // Claims work just as observe does but ends it with FailWork, so no observation is handed
    // over. The Failed status read afterwards has to come from the recorded failure.
    const std::int64_t now = context.clock.now_ms() + 1000;
    if (!epoch_started) {
      exec<Reply::Recovered>(Command::StartEpoch{context.boot_id, now});
      epoch_started = true;
    }
    auto claimed = exec<Reply::Claimed>(Command::ClaimWork{context.boot_id, service::AttemptId::generate(), now});
    ASSERT_TRUE(claimed.claim);
    const service::Claim& claim = **claimed.claim;
    const service::AttemptFence fence{claim.workspace.spec.id, claim.work.generation, *claim.work.attempt_epoch,
                                      *claim.work.attempt_id, claim.workspace.desired_state};
    ASSERT_TRUE(exec<Reply::Applied>(Command::FailWork{fence, service::Failure{"runtime_rejected"}, false, 0, now})
                    .applied);
  }

  // What the reconciler notes when it sees the Workspace Ready, `age` ago.
  void note_fresh(const core::WorkspaceId& id, std::chrono::seconds age = 0s,
                  std::optional<service::BootId> boot = std::nullopt) {
    // Uses the generation the record has now, so call this after the observation and before any
    // change to the desired state. observe does not touch the freshness map; without this call a
    // Ready Workspace reads Reconciling.
    const auto record = stored(id);
    // The time is monotonic and moved back by age, so 31s makes an entry that looks 31 seconds old
    // without waiting.
    context.freshness->put(id, service::FreshObservation{boot.value_or(context.boot_id), record.generation,
                                                         service::Clock::Monotonic::now() - age});
  }

  std::string status_of(const core::WorkspaceId& id) {
    const auto answer = send("GET", "/v1/workspaces/" + id.to_string());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return member(answer.body, "status");
  }

  // Built from runtime, a member of the base and so already constructed. The context holds the
  // same object, which is how setting refuse reaches the routes.
  std::shared_ptr<PreparingFactory> preparing = std::make_shared<PreparingFactory>(runtime);
  core::ProjectId project;
  // Shared by observe and fail_for_good, so that a second attempt in one test does not start the
  // epoch again.
  bool epoch_started = false;
};

// --- creation ------------------------------------------------------------------

TEST_F(WorkspaceRoutes, CreationRecordsTheWorkspaceAndAnswersItsAcceptance) {
  // Registered before the request, because the device keys are merged when the Workspace is
  // created.
  register_devices({test_key(9)});
  // A key with a comment is kept without it, beside the device key.
  const auto answer = send_json("POST", workspaces_path(),
                                create_body({test_key(3) + " me@laptop"}, "dev", ",\"containers_enabled\":true"));
  ASSERT_EQ(answer.status, 202) << answer.body;
  // Both identifiers are made by the service, so they are read from the answer first and then put
  // into the full expected body.
  const std::string workspace = member(answer.body, "workspace_id");
  const std::string operation = member(answer.body, "operation_id");
  EXPECT_EQ(answer.body, "{\"project_id\":\"" + project.to_string() + "\",\"workspace_id\":\"" + workspace +
                             "\",\"operation_id\":\"" + operation + "\",\"generation\":1}");
  // The location points at the operation to follow, not at the Workspace, while the etag is the
  // new Workspace's generation.
  EXPECT_EQ(header(answer, "location"), "/v1/operations/" + operation);
  EXPECT_EQ(header(answer, "etag"), quoted(1));
  EXPECT_EQ(header(answer, "content-type"), "application/json");

  const auto record = stored(*core::WorkspaceId::parse(workspace));
  EXPECT_EQ(record.spec.project_id, project);
  EXPECT_EQ(record.spec.name, "dev");
  EXPECT_TRUE(record.spec.containers_enabled);
  EXPECT_EQ(record.spec.user_keys, (std::vector<std::string>{test_key(3), test_key(9)}));
  // The Workspace takes its source from the Project.
  ASSERT_TRUE(record.spec.source);
  EXPECT_EQ(record.spec.source->git.repository_url, "https://example.test/repo.git");
  EXPECT_EQ(record.binding.credential_id, credential.id);
  EXPECT_EQ(record.desired_state, core::WorkspaceDesiredState::Running);
  // One creation asks for the credential once and prepares one binding. The replay test uses the
  // same two counters to show that a repeat does no work.
  EXPECT_EQ(credential_calls, 1);
  ASSERT_EQ(preparing->prepared.size(), 1u);
  // The factory saw the same spec that was stored, with the merged keys and the Project's source
  // already in it.
  EXPECT_EQ(preparing->prepared[0], record.spec);
}

// The limit of sixteen applies to the sum of user and device keys, not to the distinct ones. Nine
// and eight sharing one make 17 and are refused, though only 16 differ; eight and eight sharing
// one make 16, pass, and leave 15 in the record.
TEST_F(WorkspaceRoutes, DeviceKeysAreMergedAndCountedBeforeDuplicatesGo) {
  struct Case {
    const char* name;
    std::vector<std::string> user;
    std::vector<std::string> devices;
    int status;
    std::size_t stored_keys;
  };
  // Eight device keys, the first of them also a user key.
  std::vector<std::string> sharing = test_keys(20, 8);
  // Leaves key 1 and keys 21 to 27, so the overlap with a user list starting at 1 is exactly one
  // key.
  sharing[0] = test_key(1);
  const Case cases[] = {
      {"no user key, one device key", {}, {test_key(7)}, 202, 1},
      {"no key at all", {}, {}, 422, 0},
      {"ten and ten", test_keys(1, 10), test_keys(30, 10), 422, 0},
      {"nine and seven", test_keys(1, 9), test_keys(20, 7), 202, 16},
      {"nine and eight sharing one: seventeen before duplicates go", test_keys(1, 9), sharing, 422, 0},
      {"eight and eight sharing one", test_keys(1, 8), sharing, 202, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry outlives a case, so the keys of the case before would otherwise be added to
    // this one's count.
    forget_devices();
    register_devices(c.devices);
    const auto answer = send_json("POST", workspaces_path(), create_body(c.user));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 202) {
      EXPECT_EQ(code(answer), "invalid_request");
      // A refused creation has no workspace_id to look up, so the checks on the record are
      // skipped.
      continue;
    }
    const auto record = stored(*core::WorkspaceId::parse(member(answer.body, "workspace_id")));
    EXPECT_EQ(record.spec.user_keys.size(), c.stored_keys);
    EXPECT_TRUE(std::is_sorted(record.spec.user_keys.begin(), record.spec.user_keys.end()));
    // A device key must be in the record whether it came from the registry alone or was also sent
    // by the user.
    for (const auto& key : c.devices) {
      EXPECT_TRUE(std::ranges::find(record.spec.user_keys, key) != record.spec.user_keys.end()) << key;
    }
  }
}

TEST_F(WorkspaceRoutes, ARepeatedCreationIsAnsweredFromTheRecordEvenAfterADeviceKeyWasAdded) {
  const std::string key = platform::Uuid::random_v4().to_string();
  const std::string body = create_body({test_key(1)});
  const auto first = send_json("POST", workspaces_path(), body, {{"idempotency-key", key}});
  ASSERT_EQ(first.status, 202) << first.body;

  // Added between the two requests on purpose: a repeat that was worked out afresh would merge key
  // 5 and end up with a different record.
  register_devices({test_key(5)});
  // The same request in other words: member order and white space differ.
  const std::string reordered = "{ \"user_ssh_keys\": [\"" + test_key(1) +
                                "\"], \"resources\":{\"disk_gb\":20,\"memory_mb\":4096,\"cpu_cores\":2},"
                                "\"containers_enabled\":false,\"name\":\"dev\"}";
  // Both spellings must find the first answer. The second also writes out containers_enabled as
  // false, which the first leaves to its default, so the match is on the meaning of the request
  // and not on its bytes.
  for (const auto& again : {body, reordered}) {
    const auto second = send_json("POST", workspaces_path(), again, {{"idempotency-key", key}});
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(header(second, "location"), header(first, "location"));
    EXPECT_EQ(header(second, "etag"), header(first, "etag"));
  }
  // The replay neither ensured the credential nor froze a binding again.
  EXPECT_EQ(credential_calls, 1);
  EXPECT_EQ(preparing->prepared.size(), 1u);

  const auto page = send("GET", workspaces_path());
  ASSERT_EQ(page.status, 200);
  // One view in the listing shows that the repeats made no second Workspace; the record below
  // still holds the single key it was made with.
  EXPECT_EQ(items(page.body), 1u) << page.body;
  const auto record = stored(*core::WorkspaceId::parse(member(first.body, "workspace_id")));
  EXPECT_EQ(record.spec.user_keys, std::vector<std::string>{test_key(1)});

  // The key with another body, or on another Project's path, is a conflict.
  const auto other_body = send_json("POST", workspaces_path(), create_body({test_key(2)}), {{"idempotency-key", key}});
  EXPECT_EQ(other_body.status, 409);
  EXPECT_EQ(code(other_body), "idempotency_conflict");
  // The body and the key are unchanged and only the Project in the path is new, so the path must
  // be part of what the key is bound to.
  const auto other_path =
      send_json("POST", workspaces_path(make_project()), body, {{"idempotency-key", key}});
  EXPECT_EQ(other_path.status, 409);
  EXPECT_EQ(code(other_path), "idempotency_conflict");
}

// Each case breaks one thing and leaves the rest valid. All of them run against the same Project,
// so the empty listing at the end speaks for the whole table.
TEST_F(WorkspaceRoutes, ACreationThatFailsAnswersItsErrorAndRecordsNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::string body;
    int status;
    std::string code;
    bool retryable;
  };
  const std::string good = create_body({test_key(1)});
  // A generated identifier that was never given to make_project, so the path is well formed and
  // names nothing.
  const std::string unknown_project = workspaces_path(core::ProjectId::generate());
  const Case cases[] = {
      {"blank name", [] {}, workspaces_path(), create_body({test_key(1)}, "  "), 422, "invalid_request", false},
      {"no CPU", [] {}, workspaces_path(),
       "{\"name\":\"dev\",\"resources\":{\"cpu_cores\":0,\"memory_mb\":1,\"disk_gb\":1},\"user_ssh_keys\":[\"" +
           test_key(1) + "\"]}",
       422, "invalid_request", false},
      {"a key that is not one", [] {}, workspaces_path(), create_body({"ssh-rsa AAAA"}), 422, "invalid_request",
       false},
      {"seventeen user keys", [] {}, workspaces_path(), create_body(test_keys(1, 17)), 422, "invalid_request",
       false},
      {"unknown Project", [] {}, unknown_project, good, 404, "not_found", false},
      {"registry unreadable",
       [&] {
         // The stream is a temporary and is closed at the end of this statement, before the mode
         // is changed. The content is an empty registry and the mode is set explicitly, so the
         // outcome does not hang on the umask.
         std::ofstream(state_dir() / "device-keys.json") << "{\"version\":1,\"devices\":[]}";
         ::chmod((state_dir() / "device-keys.json").c_str(), 0644);
       },
       workspaces_path(), good, 503, "device_registry_unavailable", false},
      {"credential unavailable",
       [&] { credential_failure = service::ExecutionError(service::ExecutionError::Kind::CredentialUnavailable); },
       workspaces_path(), good, 503, "credential_unavailable", false},
      {"backend refuses the Workspace", [&] { preparing->refuse = true; }, workspaces_path(), good, 422,
       "invalid_request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case may have left: the registry file, the credential failure and the
    // refusal. Removing a file that is not there is no error. This must come before arrange, which
    // sets up the next fault.
    std::filesystem::remove(state_dir() / "device-keys.json");
    credential_failure.reset();
    preparing->refuse = false;
    c.arrange();
    const auto answer = send_json("POST", c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(code(answer), c.code);
    // Every case here expects false, and accordingly no retry-after header: the same request would
    // fail again until something else changes.
    EXPECT_NE(answer.body.find(c.retryable ? "\"retryable\":true" : "\"retryable\":false"), std::string::npos)
        << answer.body;
    EXPECT_EQ(header(answer, "retry-after"), std::nullopt);
    if (c.code == "credential_unavailable") {
      EXPECT_NE(answer.body.find("\"message\":\"Node credential unavailable; operator action required\""),
                std::string::npos)
          << answer.body;
    }
  }
  std::filesystem::remove(state_dir() / "device-keys.json");
  const auto page = send("GET", workspaces_path());
  // An empty listing is the proof that none of the refused requests left a Workspace behind.
  EXPECT_EQ(page.body, "{\"items\":[],\"next_cursor\":null}");
}

TEST_F(WorkspaceRoutes, ACredentialRefusalNamesItsCauseInTheRequestsLogLineOnly) {
  // The answer asks for the operator; the log tells the operator what to
  // look at.
  struct Case {
    const char* name;
    service::ExecutionError refusal;
    std::string logged;  // the end of the request's log line
  };
  // Spelled out because the first case expects this path in the log, while the answer must not
  // contain the word credentials.
  const std::string key_file = (state_dir() / "credentials" / credential.id.to_string()).string();
  // Three shapes of cause: a fault with a path logs path and error, one with an empty path logs
  // the error alone, and a store error logs its kind and not its message.
  const Case cases[] = {
      {"a key file too widely readable",
       service::ExecutionError::credential_unavailable(platform::files::PathFault{key_file, "mode 0644, want 0600"}),
       "status=503 path=" + key_file + " error=\"mode 0644, want 0600\""},
      {"a failed step",
       service::ExecutionError::credential_unavailable(
           platform::files::PathFault{"", "ssh-keygen exited with status 1"}),
       "status=503 error=\"ssh-keygen exited with status 1\""},
      {"a damaged store",
       service::ExecutionError::credential_unavailable(
           service::RepositoryError::corrupt("database", platform::box_message("database disk image is malformed"))),
       "status=503 store_error=corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each case, so that the single line counted below belongs to this request.
    LogCapture log("calderixd::http");
    credential_failure = c.refusal;
    const auto answer = send_json("POST", workspaces_path(), create_body({test_key(1)}));
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(code(answer), "credential_unavailable");
    // At least one of these words comes from each cause. The plural credentials is needed: the
    // error code itself contains credential, so the singular would match every answer.
    for (const std::string_view secret : {std::string_view("credentials"), std::string_view("mode"),
                                          std::string_view("ssh-keygen"), std::string_view("corrupt")}) {
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << answer.body;
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // The leading space and the line end pin the whole tail, so a further field after the cause
    // would fail the test as well.
    EXPECT_TRUE(lines[0].ends_with(" " + c.logged + "\n")) << lines[0];
  }
}

// --- views -------------------------------------------------------------------

TEST_F(WorkspaceRoutes, ANewWorkspaceReadsReconcilingWithoutObservation) {
  const auto id = create();
  // The operation identifier is taken from the store's work entry, since the view is expected to
  // show the operation that is still open.
  const auto work = exec<Reply::Work>(Command::GetWork{id}).work;
  ASSERT_TRUE(work.operation_id);
  // Built once and used twice: the single read and the listing must show the same document for the
  // same Workspace.
  const std::string view = "{\"id\":\"" + id.to_string() + "\",\"project_id\":\"" + project.to_string() +
                           "\",\"name\":\"dev\",\"resources\":{\"cpu_cores\":2,\"memory_mb\":4096,\"disk_gb\":20},"
                           "\"desired_state\":\"Running\",\"generation\":1,\"status\":\"Reconciling\","
                           "\"last_observation\":null,\"capabilities\":null,\"operation_id\":\"" +
                           work.operation_id->to_string() + "\"}";

  const auto read = send("GET", "/v1/workspaces/" + id.to_string());
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, view);
  EXPECT_EQ(header(read, "etag"), quoted(1));

  const auto page = send("GET", workspaces_path());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "{\"items\":[" + view + "],\"next_cursor\":null}");
  // A listing has no single generation, so it carries no etag, unlike the read of one Workspace
  // above.
  EXPECT_EQ(header(page, "etag"), std::nullopt);

  const auto op = send("GET", "/v1/operations/" + work.operation_id->to_string());
  EXPECT_EQ(op.status, 200);
  // The two times depend on the clock, so they are copied from the stored record into the expected
  // text.
  const auto record = exec<Reply::Operation>(Command::GetOperation{*work.operation_id}).operation;
  EXPECT_EQ(op.body, "{\"id\":\"" + work.operation_id->to_string() + "\",\"workspace_id\":\"" + id.to_string() +
                         "\",\"generation\":1,\"state\":\"Pending\",\"phase\":null,\"failure\":null,\"created_ms\":" +
                         std::to_string(record.created_ms) + ",\"updated_ms\":" + std::to_string(record.updated_ms) +
                         "}");
  EXPECT_EQ(header(op, "etag"), std::nullopt);
}

// The stored observation stays the same throughout and only the entry in the freshness map
// changes. Status, capabilities and access must therefore all follow that entry.
TEST_F(WorkspaceRoutes, ReadyAndAccessFollowTheFreshnessOfTheLastObservation) {
  const auto id = create();
  observe(service::Phase::Ready);
  const std::string path = "/v1/workspaces/" + id.to_string();
  const std::string capabilities =
      "\"capabilities\":{\"persistent_filesystem_ready\":true,\"source_ready\":true,\"ssh_ready\":true,"
      "\"vscode_remote_ready\":true,\"git_ready\":true,\"docker_ready\":true,\"development_tools_ready\":true,"
      "\"agent_tools_ready\":true}";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string status;
    bool fresh;
  };
  // An entry 20 seconds old counts and one 31 seconds old does not, so the limit lies between
  // them. An entry made under another boot identifier does not count even at age zero. The last
  // case shows that a new note restores Ready.
  const Case cases[] = {
      {"never noted", [] {}, "Reconciling", false},
      {"noted just now", [&] { note_fresh(id); }, "Ready", true},
      {"noted 31 s ago", [&] { note_fresh(id, 31s); }, "Reconciling", false},
      {"noted under another start", [&] { note_fresh(id, 0s, service::BootId::generate()); }, "Reconciling", false},
      {"noted 20 s ago", [&] { note_fresh(id, 20s); }, "Ready", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the entry of the case before would remain, and a case would no longer depend on
    // its own arrange step alone.
    context.freshness->clear(id);
    c.arrange();
    const auto read = send("GET", path);
    EXPECT_EQ(member(read.body, "status"), c.status);
    // The observation is shown either way; its capabilities only when fresh.
    EXPECT_NE(read.body.find("\"last_observation\":{\"phase\":\"Ready\",\"generation\":1,"), std::string::npos)
        << read.body;
    // Compares two truths: the full capabilities must be there exactly when the case is fresh. The
    // next line asks the reverse of null.
    EXPECT_EQ(read.body.find(capabilities) != std::string::npos, c.fresh) << read.body;
    EXPECT_EQ(read.body.find("\"capabilities\":null") != std::string::npos, !c.fresh) << read.body;

    const auto access = send("GET", path + "/access");
    if (c.fresh) {
      EXPECT_EQ(access.status, 200);
      EXPECT_EQ(access.body,
                "{\"hostname\":\"ws.test\",\"ssh\":{\"user\":\"calderix\",\"port\":22,\"host_key_fingerprint\":null},"
                "\"vscode_remote_uri\":null}");
      EXPECT_EQ(header(access, "etag"), std::nullopt);
    } else {
      EXPECT_EQ(access.status, 409);
      EXPECT_EQ(code(access), "workspace_not_ready");
      EXPECT_NE(access.body.find("\"retryable\":true"), std::string::npos) << access.body;
      // The refusal is marked retryable, so it also tells the client when to ask again, in
      // seconds.
      EXPECT_EQ(header(access, "retry-after"), "1");
    }
  }

  // A Workspace that does not exist answers 404 and not the 409 above, so a client does not keep
  // retrying for it.
  const auto unknown = send("GET", "/v1/workspaces/" + platform::Uuid::random_v4().to_string() + "/access");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(code(unknown), "not_found");
}

TEST_F(WorkspaceRoutes, AStoppedWorkspaceReadsStoppedOnlyOnceObservedSoUnderThisStart) {
  const auto id = create();
  observe(service::Phase::Ready);
  note_fresh(id);
  EXPECT_EQ(status_of(id), "Ready");

  const auto change = send_json("PUT", "/v1/workspaces/" + id.to_string() + "/desired-state",
                                "{\"desired_state\":\"Stopped\"}", {{"if-match", quoted(1)}});
  ASSERT_EQ(change.status, 202) << change.body;
  // The accepted change moves the generation from 1 to 2, and the entry noted above still carries
  // 1.
  EXPECT_EQ(header(change, "etag"), quoted(2));
  // The change is not yet taken up: the old Ready entry does not count.
  EXPECT_EQ(status_of(id), "Reconciling");

  // No freshness note follows: Stopped is read from the stored observation, whereas Ready also
  // needs the map.
  observe(service::Phase::Stopped);
  EXPECT_EQ(status_of(id), "Stopped");
  const auto access = send("GET", "/v1/workspaces/" + id.to_string() + "/access");
  // Access is refused for a stopped Workspace in the same way as for one that is not ready yet.
  EXPECT_EQ(access.status, 409);
  EXPECT_EQ(header(access, "retry-after"), "1");

  // After a restart the observation was made under another start.
  router.reset();
  // A new boot identifier stands for the restart. The router is dropped first, so none made with
  // the old identifier serves the next request.
  context.boot_id = service::BootId::generate();
  EXPECT_EQ(status_of(id), "Reconciling");
}

TEST_F(WorkspaceRoutes, AFailedWorkspaceReadsFailedUntilItIsRetried) {
  const auto id = create();
  fail_for_good();
  EXPECT_EQ(status_of(id), "Failed");
  const std::string retry = "/v1/workspaces/" + id.to_string() + "/retry";

  // Its desired state is taken from the store: the retry carries only {}.
  const auto retried = send_json("POST", retry, "{}", {{"if-match", quoted(1)}});
  ASSERT_EQ(retried.status, 202) << retried.body;
  const std::string operation = member(retried.body, "operation_id");
  EXPECT_EQ(header(retried, "location"), "/v1/operations/" + operation);
  // A retry is a change of its own: the generation goes from 1 to 2 although the desired state
  // stays Running.
  EXPECT_EQ(header(retried, "etag"), quoted(2));
  EXPECT_EQ(status_of(id), "Reconciling");
  const auto record = stored(id);
  // The number moves in the store too, and the old failure no longer decides the status, which was
  // read as Reconciling above.
  EXPECT_EQ(record.generation.value(), 2);
  EXPECT_EQ(record.desired_state, core::WorkspaceDesiredState::Running);
  const auto op = send("GET", "/v1/operations/" + operation);
  EXPECT_EQ(op.status, 200);
  EXPECT_NE(op.body.find("\"generation\":2,\"state\":\"Pending\""), std::string::npos) << op.body;
}

TEST_F(WorkspaceRoutes, PagesFollowTheCursorToTheEnd) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create().to_string());
  // Identifiers are random, so creation order says nothing; the listing runs in identifier order,
  // and sorting gives the order to expect.
  std::ranges::sort(ids);

  const auto first = send("GET", workspaces_path() + "?limit=2");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(items(first.body), 2u);
  // With three Workspaces and a limit of 2 the first page is full, and its cursor is the last
  // identifier shown.
  EXPECT_EQ(member(first.body, "next_cursor"), ids[1]);
  EXPECT_NE(first.body.find("{\"id\":\"" + ids[0]), std::string::npos);
  EXPECT_NE(first.body.find("{\"id\":\"" + ids[1]), std::string::npos);

  // The cursor is exclusive: the page starts after ids[1], so one view is left. One is fewer than
  // the limit of 2, which ends the listing with null.
  const auto second = send("GET", workspaces_path() + "?limit=2&after=" + ids[1]);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(items(second.body), 1u);
  EXPECT_NE(second.body.find("{\"id\":\"" + ids[2]), std::string::npos);
  EXPECT_NE(second.body.find("\"next_cursor\":null"), std::string::npos) << second.body;

  const auto unknown = send("GET", workspaces_path(core::ProjectId::generate()));
  // An unknown Project is an error and not an empty page.
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(WorkspaceRoutes, AViewThatCannotBeMadeFailsTheWholeAnswer) {
  const auto id = create();
  // A second Workspace, so that the page has to build two views and the failure can strike after
  // the first one has succeeded.
  create();
  struct Case {
    const char* name;
    std::string path;
    // Counts from 1: which GetWork of the request gets the scripted answer.
    int at;
    service::Expected<Reply> answer;
    int status;
    std::string code;
    bool retryable;
  };
  const Case cases[] = {
      {"page, second view, store queue full", workspaces_path(), 2,
       std::unexpected(service::RepositoryError(service::RepositoryError::Kind::QueueFull)), 503, "queue_full",
       true},
      {"page, second view, an answer of another kind", workspaces_path(), 2, Reply(Reply::Done{}), 500, "internal",
       false},
      {"read, store stopped", "/v1/workspaces/" + id.to_string(), 1,
       std::unexpected(service::RepositoryError(service::RepositoryError::Kind::StoreUnavailable)), 503,
       "store_unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router.reset();
    // The real store, except that the c.at-th GetWork is answered with c.answer.
    auto scripted = std::make_shared<RecordingStore>(store);
    // The second argument is how many calls go to the real store first: at 2 lets one through, and
    // at 1 scripts the very first.
    scripted->answer<Command::GetWork>(c.answer, c.at - 1);
    context.store = scripted;
    const auto answer = send("GET", c.path);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(code(answer), c.code);
    // The header goes with the retryable errors: a full queue or a stopped store may recover, a
    // reply of the wrong kind is an internal error.
    EXPECT_EQ(header(answer, "retry-after"), c.retryable ? std::optional<std::string>("1") : std::nullopt);
    // An error envelope, no partial page.
    EXPECT_EQ(answer.body.find("\"items\""), std::string::npos) << answer.body;
    EXPECT_EQ(header(answer, "etag"), std::nullopt);
  }
}

// --- desired state and retry --------------------------------------------------

TEST_F(WorkspaceRoutes, DesiredStateAndRetryNeedTheCurrentGeneration) {
  const auto id = create();
  const std::string change = "/v1/workspaces/" + id.to_string() + "/desired-state";
  const std::string retry = "/v1/workspaces/" + id.to_string() + "/retry";
  const std::string unknown = platform::Uuid::random_v4().to_string();
  const std::string stopped = "{\"desired_state\":\"Stopped\"}";

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::vector<api::Header> headers;
    int status;
    std::string code;
  };
  // The expected codes keep the causes apart: a missing if-match gives 428, one that is malformed
  // 400, and one that is valid but out of date 412. An unknown Workspace gives 404 although the
  // header is well formed, and a retry body with any member 422.
  const Case cases[] = {
      {"change without if-match", "PUT", change, stopped, {}, 428, "precondition_required"},
      {"retry without if-match", "POST", retry, "{}", {}, 428, "precondition_required"},
      {"change with a stale generation", "PUT", change, stopped, {{"if-match", quoted(2)}}, 412, "version_conflict"},
      {"retry with a stale generation", "POST", retry, "{}", {{"if-match", quoted(2)}}, 412, "version_conflict"},
      {"change with an unquoted generation", "PUT", change, stopped, {{"if-match", "1"}}, 400, "invalid_header"},
      {"retry of an unknown Workspace", "POST", "/v1/workspaces/" + unknown + "/retry", "{}",
       {{"if-match", quoted(1)}}, 404, "not_found"},
      {"change of an unknown Workspace", "PUT", "/v1/workspaces/" + unknown + "/desired-state", stopped,
       {{"if-match", quoted(1)}}, 404, "not_found"},
      {"retry with a member", "POST", retry, "{\"desired_state\":\"Running\"}", {{"if-match", quoted(1)}}, 422,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = send_json(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(code(answer), c.code);
  }
  // Still 1, so none of the eight refusals changed the Workspace.
  EXPECT_EQ(stored(id).generation.value(), 1);

  // Accepted once; repeated with the same key it is answered from the
  // record, with no if-match and although the generation has moved on.
  const std::string key = platform::Uuid::random_v4().to_string();
  // The generation is right this time, and the key is stored with the answer so that the repeat
  // below can be recognised.
  const auto first = send_json("PUT", change, stopped, {{"idempotency-key", key}, {"if-match", quoted(1)}});
  ASSERT_EQ(first.status, 202) << first.body;
  const auto repeated = send_json("PUT", change, stopped, {{"idempotency-key", key}});
  EXPECT_EQ(repeated.status, first.status);
  EXPECT_EQ(repeated.body, first.body);
  EXPECT_EQ(header(repeated, "location"), header(first, "location"));
  EXPECT_EQ(header(repeated, "etag"), quoted(2));
  // The repeat did not count as another change: the generation is 2 and not 3.
  EXPECT_EQ(stored(id).generation.value(), 2);

  // The scope holds the Workspace: the key on another one conflicts.
  const auto other = create();
  // The body, the key and a correct if-match are all in order here, so the conflict can come only
  // from the other Workspace in the path.
  const auto elsewhere = send_json("PUT", "/v1/workspaces/" + other.to_string() + "/desired-state", stopped,
                                   {{"idempotency-key", key}, {"if-match", quoted(1)}});
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(code(elsewhere), "idempotency_conflict");
}

TEST_F(WorkspaceRoutes, AnUnknownOperationIsNotFound) {
  // Well formed but never issued, so the answer is about the missing operation and not about a
  // malformed path.
  const auto answer = send("GET", "/v1/operations/" + platform::Uuid::random_v4().to_string());
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(code(answer), "not_found");
}

}  // namespace
}  // namespace calderix::testing
