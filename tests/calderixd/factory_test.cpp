// The Incus runtime factory: the binding it freezes, the bindings it
// restores or refuses, the probe-key checks on real files with the real
// ssh-keygen, and the failure code of every Incus error.
#include "calderixd/factory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/ssh.hpp"
#include "platform/text.hpp"
#include "incus/workspace_fixture.hpp"
#include "service/reconcile/reconciler.hpp"
#include "service/test_keys.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::daemon {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using service::CredentialId;
using service::CredentialRecord;
using service::ExecutionError;
using service::RuntimeBinding;
using service::WorkspaceRecord;
using service::WorkspaceSpec;
using Kind = ExecutionError::Kind;

// Sixty-four lower-case hexadecimal digits, letters among them. The cases of the first test depend
// on this: dropping one digit leaves 63, and upper-casing really changes the text.
const std::string fingerprint = "5f0c3c8a1b2d4e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7";

// Two calls with the same network give equal settings, so a test can compare restored settings
// with a fresh call instead of keeping a copy.
incus::IncusConfig node_config(const std::string& network = incus::test::network) {
  incus::IncusConfig config = incus::IncusConfig::make("/run/incus/unix.socket", "default", incus::test::pool, network);
  config.image_alias = fingerprint;
  return config;
}

// The identifiers are fixed, not generated, so that two calls describe the same Workspace and give
// the same digest. A test that needs a difference changes one field of its own copy.
WorkspaceSpec spec() {
  WorkspaceSpec s;
  s.id = *core::WorkspaceId::parse(incus::test::workspace_text);
  s.project_id = *core::ProjectId::parse(incus::test::project_text);
  s.name = "dev";
  s.resources = {2, 4096, 20};
  s.user_keys = {std::string(calderix::test::canonical_1)};
  return s;
}

// The kind of a failed result, or none for a success.
template <class T>
std::optional<Kind> kind_of(const std::expected<T, ExecutionError>& result) {
  // Success becomes an empty optional, so one EXPECT_EQ covers both outcomes: a case that expects
  // a kind fails on an unexpected success, and a case that expects none fails on any error.
  if (result) return std::nullopt;
  return result.error().kind();
}

// GoogleTest builds a new fixture for every test, so each has its own directory and key pair and
// may damage them freely. All factories made within one test share state_, which lets one factory
// restore what another prepared.
class FactoryTest : public ::testing::Test {
 protected:
  // state_ has to exist before make_key runs, because create_directory makes only the last part of
  // a path and would fail on a missing parent.
  void SetUp() override {
    state_ = dir_.path() / "state";
    fs::create_directory(state_);
    credential_ = make_key();
  }

  fs::path credentials_dir() const { return state_ / "credentials"; }
  // The file is named by the credential's identifier alone. The freeze test holds the runtime's
  // probe_identity() to this same path, so the two have to change together.
  fs::path key_path(const CredentialId& id) const { return credentials_dir() / id.to_string(); }

  // A probe credential made by the real ssh-keygen, as start-up leaves it.
  CredentialRecord make_key() {
    fs::create_directory(credentials_dir());
    // Sets mode 0700 whatever the umask left. A running Workspace is refused when this directory
    // is 0755, so without this line tests that expect a successful restore could fail.
    fs::permissions(credentials_dir(), fs::perms::owner_all);
    const CredentialId id = CredentialId::generate();
    // The empty passphrase given with -N keeps ssh-keygen from prompting, which would block an
    // unattended run.
    const std::string command = "ssh-keygen -q -t ed25519 -N '' -f " + key_path(id).string();
    // ASSERT_EQ cannot be used here, since it returns void from a function that returns a record.
    // If key generation fails, the test goes on with an empty public key and fails later as well.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(key_path(id).string() + ".pub");
    std::string line;
    std::getline(in, line);
    // Only the private key file stays in the directory. PrepareRefusals counts exactly one entry
    // there, so a leftover .pub file would break it.
    fs::remove(key_path(id).string() + ".pub");
    // The line is brought into canonical form before it is stored. A line that does not parse
    // gives an empty key, not an exception.
    return CredentialRecord{id, core::canonical_ssh_public_key(line).value_or(""), 0};
  }

  // Throws on refusal, because a helper that returns a value cannot use the ASSERT macros.
  // GoogleTest reports the exception as a failure of the running test. Tests about refused
  // settings call IncusFactory::make directly.
  IncusFactory factory(incus::IncusConfig config = node_config(), FactoryOptions options = {}) {
    auto made = IncusFactory::make(std::move(config), state_, std::move(options));
    if (!made) throw std::runtime_error("factory refused");
    return std::move(*made);
  }

  // Running is the default since it is the strict case: the probe key file is checked for that
  // state, and not for Stopped or Deleted.
  WorkspaceRecord record(const RuntimeBinding& binding,
                         core::WorkspaceDesiredState desired = core::WorkspaceDesiredState::Running) {
    WorkspaceRecord r;
    r.spec = spec();
    r.binding = binding;
    r.desired_state = desired;
    return r;
  }

  // The factory used here is a temporary and is gone when the binding is returned. Every later
  // restore therefore goes through another factory object and can rely only on the binding, the
  // record, the credential and the files.
  RuntimeBinding prepared() {
    auto binding = factory().prepare(spec(), credential_);
    if (!binding) throw std::runtime_error("prepare refused");
    return std::move(*binding);
  }

  // Runs the asynchronous restore to its end, so the tests can treat it as a plain call. The
  // record and credential are passed by reference and outlive the task, even when the caller
  // passes a temporary record.
  std::expected<std::shared_ptr<runtime::WorkspaceRuntime>, ExecutionError> restore(IncusFactory& f,
                                                                                    const WorkspaceRecord& r,
                                                                                    const CredentialRecord& c) {
    return testing::run_task(f.restore(r, c));
  }

  testing::TempDir dir_;
  fs::path state_;
  CredentialRecord credential_;
};

// Each case starts from valid settings and spoils one thing, so a refusal can only come from that
// edit. The first case edits nothing and shows that the starting point is accepted.
TEST_F(FactoryTest, MakeTakesOnlyAPinnedImageAndValidSettings) {
  struct Case {
    const char* name;
    std::function<void(incus::IncusConfig&)> edit;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"lower-case fingerprint", [](auto&) {}, true},
      {"upper-case fingerprint",
       [](auto& c) {
         // toupper returns an int, hence the cast. Digits stay as they are and only the letters a
         // to f change.
         for (auto& ch : c.image_alias) ch = static_cast<char>(std::toupper(ch));
       },
       true},
      {"image alias", [](auto& c) { c.image_alias = "ubuntu/24.04/cloud"; }, false},
      {"63 digits", [](auto& c) { c.image_alias.pop_back(); }, false},
      {"not hexadecimal", [](auto& c) { c.image_alias.back() = 'g'; }, false},
      {"settings refused", [](auto& c) { c.project = "two words"; }, false},
      {"zero deadline", [](auto& c) { c.request_timeout = {}; }, false},
  };
  for (const auto& c : cases) {
    incus::IncusConfig config = node_config();
    c.edit(config);
    auto made = IncusFactory::make(config, state_);
    EXPECT_EQ(made.has_value(), c.accepted) << c.name;
    // EXPECT_EQ does not stop the test, so an unexpected success still gets here. Testing made
    // again avoids reading error() from a result that holds a value.
    if (!c.accepted && !made) {
      EXPECT_EQ(made.error().kind(), Kind::BindingConflict) << c.name;
    }
  }
}

TEST_F(FactoryTest, PrepareFreezesSortedSettingsProbeKeyAndPlanDigest) {
  // prepare touches no file: a credential with a fixed key and no key file.
  const CredentialRecord fixed{CredentialId::generate(), std::string(calderix::test::canonical_2), 0};
  auto f = factory();
  auto binding = f.prepare(spec(), fixed);
  ASSERT_TRUE(binding.has_value());

  EXPECT_EQ(binding->backend, "incus");
  EXPECT_EQ(binding->binding_version, 1u);
  EXPECT_EQ(binding->credential_id, fixed.id);
  // Spelled out in full so that a renamed key, a changed default or another order shows up as a
  // difference. Keys are sorted at both levels, and a duration is split in two: ten minutes become
  // secs 600 and nanos 0. No host_cpu_pool key appears when no pool is set.
  const std::string expected = R"({"incus":{"cloud_init":"#cloud-config\n","image_alias":")" + fingerprint +
                               R"(","image_server":"https://images.linuxcontainers.org","network":"cx0123456789ab",)"
                               R"("operation_timeout":{"nanos":0,"secs":600},"project":"default",)"
                               R"("request_timeout":{"nanos":0,"secs":30},"socket_path":"/run/incus/unix.socket",)"
                               R"("storage_pool":"calderix-0123456789ab"},"probe_public_key":")" +
                               std::string(calderix::test::canonical_2) + R"(","renderer":1})";
  EXPECT_EQ(json::to_json(binding->config), expected);
  EXPECT_TRUE(binding->validate().has_value());

  // The digest is that of the plan of the runtime the binding rebuilds.
  auto runtime = f.runtime(spec(), *decode_frozen(binding->config), fixed.id);
  ASSERT_TRUE(runtime.has_value());
  service::WorkspaceRecord r;
  // Only the spec is filled in. The digest has to come out the same without the record carrying
  // the binding.
  r.spec = spec();
  auto workspace = service::execution_workspace(r);
  ASSERT_TRUE(workspace.has_value());
  // The digest is reached by two routes: prepare computes it, and here a runtime rebuilt from the
  // decoded config computes it again. If encoding and decoding lost a setting that the plan uses,
  // the two would differ.
  EXPECT_EQ(binding->request_sha256, runtime->request_fingerprint(*workspace).value());
  EXPECT_EQ(runtime->development()->probe_identity(), credentials_dir() / fixed.id.to_string());
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_TRUE(platform::text::is_lower_hex(binding->request_sha256, 64));

  // Same inputs, same bytes; another Workspace, another digest.
  EXPECT_EQ(f.prepare(spec(), fixed).value(), *binding);
  WorkspaceSpec bigger = spec();
  bigger.resources.cpu_cores = 4;
  EXPECT_NE(f.prepare(bigger, fixed)->request_sha256, binding->request_sha256);

  // A CPU pool is frozen as well, in its given order.
  auto pooled = incus::IncusConfig::with_host_cpu_pool(node_config(), {3, 1});
  ASSERT_TRUE(pooled.has_value());
  auto with_pool = factory(*pooled).prepare(spec(), fixed);
  ASSERT_TRUE(with_pool.has_value());
  // The pool stays [3,1] and is not sorted to [1,3], as only object keys are sorted. Including the
  // next key in the search text also pins the place of host_cpu_pool just before image_alias.
  EXPECT_NE(json::to_json(with_pool->config).find(R"("host_cpu_pool":[3,1],"image_alias")"), std::string::npos);
}

// The kind tells where a refusal belongs: BindingConflict for missing or unsuitable keys, Store
// for spec values that do not validate, and Runtime for a source the guest could not fetch.
TEST_F(FactoryTest, PrepareRefusals) {
  struct Case {
    const char* name;
    std::function<void(WorkspaceSpec&, CredentialRecord&)> edit;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no user key", [](auto& s, auto&) { s.user_keys.clear(); }, Kind::BindingConflict},
      {"probe key not Ed25519", [](auto&, auto& c) { c.public_key = "ssh-rsa AAAA"; }, Kind::BindingConflict},
      {"no CPU", [](auto& s, auto&) { s.resources.cpu_cores = 0; }, Kind::Store},
      {"bootstrap version 2", [](auto& s, auto&) { s.bootstrap_version = 2; }, Kind::Store},
      {"source a guest cannot fetch",
       [](auto& s, auto&) { s.source = core::ProjectSource{*core::GitSource::generic("http://example.com/r.git")}; },
       Kind::Runtime},
  };
  auto f = factory();
  for (const auto& c : cases) {
    // The edits work on copies, so one case cannot spoil the spec or the fixture's credential for
    // the next.
    WorkspaceSpec s = spec();
    CredentialRecord credential = credential_;
    c.edit(s, credential);
    auto binding = f.prepare(s, credential);
    EXPECT_EQ(kind_of(binding), c.kind) << c.name;
  }
  // Nothing was written: the credentials directory holds the one key file.
  EXPECT_EQ(std::distance(fs::directory_iterator(credentials_dir()), fs::directory_iterator()), 1);
}

// Every row changes one thing in a good binding while the spec and credential stay the same. A
// binding that is malformed gives Store with a label naming the bad part; one that is well formed
// but does not match gives BindingConflict.
TEST_F(FactoryTest, RestoreAcceptsOnlyTheBindingItFroze) {
  const RuntimeBinding good = prepared();
  const std::string digest_b = std::string(64, 'b');
  auto edit_config = [&](const std::function<void(json::Object&)>& change) {
    RuntimeBinding b = good;
    change(std::get<json::Object>(b.config.data));
    return b;
  };
  // Throws for a missing key instead of adding it. A misspelt key would otherwise turn a row into
  // a second "extra key" case and still pass. The result is a reference, so assigning to it edits
  // the binding in place.
  auto member = [](json::Object& o, std::string_view key) -> json::Value& {
    for (auto& m : o) {
      if (m.key == key) return m.value;
    }
    throw std::runtime_error("no member");
  };
  struct Case {
    const char* name;
    RuntimeBinding binding;
    std::optional<Kind> kind;
    std::string_view label = {};
  };
  // The "no renderer" row relies on the sorted order: incus, probe_public_key, renderer. Removing
  // the last member removes renderer, and a new key sorting after it would change what that row
  // tests.
  const std::vector<Case> cases = {
      {"as frozen", good, std::nullopt},
      {"extra key", edit_config([](auto& o) {
         o.push_back({"extra", 1});
       }),
       Kind::BindingConflict},
      {"repeated key", edit_config([](auto& o) {
         // The object is a plain sequence, so push_back really leaves two members with the same
         // key. Both have the value 1, which means the repetition itself is refused and not a
         // differing value.
         o.push_back({"renderer", 1});
       }),
       Kind::BindingConflict},
      {"no renderer", edit_config([](auto& o) { o.pop_back(); }), Kind::BindingConflict},
      {"renderer 2", edit_config([&](auto& o) { member(o, "renderer") = 2; }), Kind::BindingConflict},
      {"renderer as text", edit_config([&](auto& o) { member(o, "renderer") = "1"; }), Kind::BindingConflict},
      {"other probe key",
       edit_config([&](auto& o) { member(o, "probe_public_key") = std::string(calderix::test::canonical_3); }),
       Kind::BindingConflict},
      {"custom cloud-init", edit_config([&](auto& o) {
         for (auto& m : std::get<json::Object>(member(o, "incus").data)) {
           if (m.key == "cloud_init") m.value = "#cloud-config\nruncmd: []\n";
         }
       }),
       Kind::BindingConflict},
      {"other digest",
       [&] {
         RuntimeBinding b = good;
         // Sixty-four times b is a well-formed digest, so this row gets past the format check and
         // fails on the comparison. The later row with "xyz" fails on the format and so gives
         // Store.
         b.request_sha256 = digest_b;
         return b;
       }(),
       Kind::BindingConflict},
      {"other backend",
       [&] {
         RuntimeBinding b = good;
         b.backend = "docker";
         return b;
       }(),
       Kind::BindingConflict},
      {"other credential",
       [&] {
         RuntimeBinding b = good;
         b.credential_id = CredentialId::generate();
         return b;
       }(),
       Kind::BindingConflict},
      {"digest not hex",
       [&] {
         RuntimeBinding b = good;
         b.request_sha256 = "xyz";
         return b;
       }(),
       Kind::Store, "digest"},
      {"config not an object",
       [&] {
         RuntimeBinding b = good;
         b.config = json::Array{};
         return b;
       }(),
       Kind::Store, "runtime binding"},
  };
  auto f = factory();
  for (const auto& c : cases) {
    auto restored = restore(f, record(c.binding), credential_);
    EXPECT_EQ(kind_of(restored), c.kind) << c.name;
    if (c.kind == Kind::Store && !restored) {
      EXPECT_EQ(restored.error().store_error()->label(), c.label) << c.name;
    }
  }

  // A WorkspaceSpec edited after the binding was frozen no longer matches its digest.
  WorkspaceRecord edited = record(good);
  // Binding and credential are untouched, so the refusal can only come from recomputing the digest
  // from the spec.
  edited.spec.resources.memory_mb = 8192;
  EXPECT_EQ(kind_of(restore(f, edited, credential_)), Kind::BindingConflict);
}

TEST_F(FactoryTest, RestoreUsesTheFrozenSettingsNotTheNodesCurrentOnes) {
  const RuntimeBinding before = prepared();
  // The node's network changed after the Workspace was created.
  auto later = factory(node_config("cxchanged"));
  auto restored = restore(later, record(before), credential_);
  ASSERT_TRUE(restored.has_value());
  // restore returns the general runtime interface, and the settings are visible only on the Incus
  // class. The assertion after the cast stops the test before a null pointer is used.
  const auto* incus_runtime = dynamic_cast<const incus::IncusRuntime*>(restored->get());
  ASSERT_NE(incus_runtime, nullptr);
  // Compares the whole configuration, not just the network, so it also shows that every compared
  // setting survives being frozen and decoded.
  EXPECT_EQ(incus_runtime->client().config(), node_config());
  EXPECT_EQ(incus_runtime->development()->probe_public_key(), credential_.public_key);
  // A Workspace created now gets the new settings.
  EXPECT_NE(later.prepare(spec(), credential_)->config, before.config);
}

// Each case damages the key file or its directory in one way, then restores the same binding for
// all three desired states. Running must notice the damage; Stopped and Deleted must succeed even
// when the key is gone.
TEST_F(FactoryTest, RestoreChecksTheProbeKeyOnlyForARunningWorkspace) {
  using Desired = core::WorkspaceDesiredState;
  const RuntimeBinding binding = prepared();
  const fs::path key = key_path(credential_.id);
  const fs::path other = dir_.path() / "other";
  // A genuine key made the same way, so the "another key" case cannot fail for being unreadable as
  // a key: what is wrong is that it does not belong to the credential.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other.string()).c_str()), 0);
  fs::copy_file(key, dir_.path() / "pristine");

  struct Case {
    const char* name;
    std::function<void()> damage;
    bool refused;  // for a running Workspace
  };
  const std::vector<Case> cases = {
      {"intact", [] {}, false},
      {"removed", [&] { fs::remove(key); }, true},
      {"mode 0644", [&] { ::chmod(key.c_str(), 0644); }, true},
      {"symbolic link",
       [&] {
         // The link leads to the intact key, so it is the link itself that is refused and not the
         // contents behind it.
         fs::rename(key, dir_.path() / "moved");
         fs::create_symlink(dir_.path() / "moved", key);
       },
       true},
      {"16385 bytes", [&] { fs::resize_file(key, 16385); }, true},
      {"another key", [&] { fs::copy_file(other, key, fs::copy_options::overwrite_existing); }, true},
      {"directory mode 0755", [&] { ::chmod(credentials_dir().c_str(), 0755); }, true},
      {"not a key", [&] { std::ofstream(key, std::ios::trunc) << "garbage\n"; }, true},
  };
  auto f = factory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the good key file for every case.
    ::chmod(credentials_dir().c_str(), 0700);
    // remove does not throw when nothing is there, which covers the case that deleted the key, and
    // on a symbolic link it removes the link and not its target. The path has to be free, because
    // copy_file without options fails on an existing file.
    fs::remove(key);
    fs::remove(dir_.path() / "moved");
    fs::copy_file(dir_.path() / "pristine", key);
    ::chmod(key.c_str(), 0600);
    // Must come after the reset above, which would otherwise undo the damage.
    c.damage();
    auto running = restore(f, record(binding, Desired::Running), credential_);
    EXPECT_EQ(kind_of(running), c.refused ? std::optional(Kind::CredentialUnavailable) : std::nullopt);
    for (const Desired desired : {Desired::Stopped, Desired::Deleted}) {
      EXPECT_TRUE(restore(f, record(binding, desired), credential_).has_value());
    }
  }
}

TEST_F(FactoryTest, RestoreGivesUpOnAHangingKeygen) {
  const RuntimeBinding binding = prepared();
  const fs::path hang = dir_.path() / "hang";
  // With exec, sleep replaces the shell, so ending that one process ends the script and leaves no
  // child behind. The temporary stream closes at the end of the statement, so the script is
  // complete before it is run.
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 30\n";
  // Adds the execute permission. Without it the script could not start, and the time limit would
  // go untested.
  fs::permissions(hang, fs::perms::owner_all);
  FactoryOptions options;
  // The limit of 50 ms is far below the script's 30 s, so even a slow machine reaches the limit
  // first.
  options.keygen = KeygenOptions{hang.string(), std::chrono::milliseconds(50)};
  auto f = factory(node_config(), options);
  EXPECT_EQ(kind_of(restore(f, record(binding), credential_)), Kind::CredentialUnavailable);
}

// In this table an error may be retried exactly when its code is runtime_unavailable. API statuses
// divide between 499, which is rejected, and 500, which may pass with time. A probe that fails is
// capability_failed, while one that times out or breaks off is retryable.
TEST(FactoryClassify, EveryIncusErrorHasItsCodeAndRetryFlag) {
  using incus::IncusError;
  const core::WorkspaceId id = *core::WorkspaceId::parse(incus::test::workspace_text);
  const platform::Uuid operation = platform::Uuid::random_v4();
  struct Case {
    IncusError error;
    std::string_view code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {IncusError::configuration("deadlines must be nonzero"), "runtime_rejected", false},
      {IncusError::transport(platform::box_message("connection refused")), "runtime_unavailable", true},
      {IncusError::api(404), "runtime_rejected", false},
      {IncusError::api(499), "runtime_rejected", false},
      {IncusError::api(500), "runtime_unavailable", true},
      {IncusError::api(503), "runtime_unavailable", true},
      {IncusError::invalid_response(), "runtime_rejected", false},
      {IncusError::size_limit(), "runtime_rejected", false},
      {IncusError::operation_failed(operation, 400), "runtime_rejected", false},
      {IncusError::operation_timeout(operation), "runtime_unavailable", true},
      {IncusError::not_found(id), "runtime_rejected", false},
      {IncusError::ownership_conflict(id), "ownership_conflict", false},
      {IncusError::request_conflict(id), "ownership_conflict", false},
      {IncusError::deleted(id), "runtime_rejected", false},
      {IncusError::machine_state(id, 103), "runtime_rejected", false},
      {IncusError::network_not_ready(id), "runtime_unavailable", true},
      {IncusError::guest_timeout(id), "runtime_unavailable", true},
      {IncusError::probe_failed("git"), "capability_failed", false},
      {IncusError::probe_timeout("ssh"), "runtime_unavailable", true},
      {IncusError::probe_io("ssh", platform::box_message("broken pipe")), "runtime_unavailable", true},
      {IncusError::bootstrap("pool"), "capability_failed", false},
      {IncusError::unsupported("resize"), "runtime_rejected", false},
      {IncusError::invalid_workspace(core::CalderixError::invalid_workspace_name("x")), "runtime_rejected", false},
  };
  testing::TempDir dir;
  auto f = IncusFactory::make(node_config(), dir.path());
  ASSERT_TRUE(f.has_value());
  testing::LogCapture log("calderixd");
  for (const auto& c : cases) {
    // Wraps the error as a failed start, so classify receives the general runtime error and has to
    // find the Incus error inside it.
    const auto error = incus::runtime_error(c.error, runtime::RuntimeOperation::Start);
    // The parentheses around the expected value are needed: the preprocessor does not treat braces
    // as grouping and would split the macro's arguments at the comma.
    EXPECT_EQ(f->classify(error), (service::Classification{c.code, c.retryable})) << c.error.message();
  }
  // One event for each classified error, no more and no fewer. The cast avoids comparing signed
  // with unsigned.
  EXPECT_EQ(log.count("workspace runtime attempt failed"), static_cast<int>(cases.size()));
  EXPECT_EQ(log.count(IncusError::api(503).message()), 1);

  // Errors that are not Incus's own are rejected, without a warning.
  const std::vector<runtime::WorkspaceRuntimeError> others = {
      runtime::WorkspaceRuntimeError::message("gone"),
      runtime::WorkspaceRuntimeError::not_configured(id),
      runtime::WorkspaceRuntimeError::backend(platform::box_message("docker"), runtime::RuntimeOperation::Start),
  };
  // The last of these has the same wrapper as the Incus errors above but another cause, so it is
  // the type of the cause that decides and not the wrapper.
  for (const auto& other : others) {
    EXPECT_EQ(f->classify(other), (service::Classification{"runtime_rejected", false}));
  }
  // Still the earlier total, although classify has run for the other errors since then.
  EXPECT_EQ(log.count("workspace runtime attempt failed"), static_cast<int>(cases.size()));
}

TEST(FactoryClassify, TheAttemptEventNamesTheWholeCause) {
  // The transport error's own text says only that the transport failed; the
  // socket and the system error are in its cause.
  testing::TempDir dir;
  auto f = IncusFactory::make(node_config(), dir.path());
  ASSERT_TRUE(f.has_value());
  testing::LogCapture log("calderixd");
  const auto error = incus::runtime_error(
      incus::IncusError::transport(platform::box_message("connect /var/lib/incus/unix.socket: No such file or directory")),
      runtime::RuntimeOperation::Start);
  // This call also writes the event read below, so it has to come after the capture starts and
  // before last_field.
  EXPECT_EQ(f->classify(error), (service::Classification{"runtime_unavailable", true}));
  // The field joins the error's own text and its cause with a colon. Logging the outer text alone
  // would lose the socket path and the system's reason.
  EXPECT_EQ(log.last_field("workspace runtime attempt failed", "error"),
            "Incus transport failed: connect /var/lib/incus/unix.socket: No such file or directory");
}

}  // namespace
}  // namespace calderix::daemon
