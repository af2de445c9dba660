/*
 * Checks the validation of a workspace specification, a runtime binding and an observation, and
 * which fault each one reports first. In each table test a helper builds a valid or consistent
 * value, the case changes it, and the label of the result is compared with the expected one. Cases
 * with "before" in their name break more than one rule, so reordering the checks in a validate
 * method makes them fail. An observation is judged together with a specification and a desired
 * state, so its cases can vary all three.
 */
#include "service/model/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_keys.hpp"

namespace calderix::service {
namespace {

namespace json = platform::json;

using Label = std::optional<std::string_view>;

// Turns a validation result into a value that EXPECT_EQ can compare: nothing on success, otherwise
// the label of the error. The error is read only when the status has failed, since a successful
// one holds none. The label is a view, and the callers compare it in the same expression, while
// the status still exists.
Label label_of(const Status& st) { return st ? Label{} : Label{st.error().label()}; }

// The first value that no longer fits a signed 64-bit integer, whose maximum is 2^63 - 1. Memory
// or disk of this size is reported as "workspace specification", whereas zero is reported as
// "resources".
constexpr std::uint64_t two_to_63 = std::uint64_t{1} << 63;

// Builds a specification that passes validation, without a source. The keys stand in byte order,
// not in the order of the numbers in their names: canonical_3 has to come before canonical_1, and
// the case that swaps them is refused.
WorkspaceSpec valid_spec() {
  WorkspaceSpec spec;
  spec.id = core::WorkspaceId::generate();
  spec.project_id = core::ProjectId::generate();
  spec.name = "dev";
  spec.resources = core::WorkspaceResources{2, 4096, 40};
  spec.user_keys = {std::string(test::canonical_3), std::string(test::canonical_1)};
  return spec;
}

// Only the branch varies between cases. The result need not be valid: "a..b" is passed on purpose
// to get a bad Git reference.
core::ProjectSource branch_source(std::string branch) {
  return core::ProjectSource{core::GitSource{"https://git.example/demo.git",
                                             core::GitReference::branch(std::move(branch)),
                                             core::GitProvider{}}};
}

// ---------------------------------------------------------------------------
// WorkspaceSpec::validate

TEST(WorkspaceSpecValidate, ReportsTheFirstFailingCheck) {
  // The cases pin this order of checks: ids, name, source, resources, bootstrap version, keys. For
  // example, zero disk together with bootstrap version 2 reports "resources".
  struct Case {
    std::string name;
    std::function<void(WorkspaceSpec&)> change;
    Label label;
  };
  // Name limits count bytes, and the blank name ends in a blank outside ASCII, so a test for ASCII
  // blanks alone would let it through. Key faults have three labels: a wrong number of keys, a key
  // that cannot be read, and readable keys that are commented, padded, repeated or out of order.
  // The 17 keys are all the same one, so their label also shows that the count is checked before
  // repetition.
  const Case cases[] = {
      {"valid", [](WorkspaceSpec&) {}, {}},
      {"valid with source", [](WorkspaceSpec& s) { s.source = branch_source("main"); }, {}},
      {"nil id", [](WorkspaceSpec& s) { s.id = {}; }, "id"},
      {"nil project", [](WorkspaceSpec& s) { s.project_id = {}; }, "id"},
      {"nil id before bad name", [](WorkspaceSpec& s) { s.id = {}; s.name = ""; }, "id"},
      {"256-byte name", [](WorkspaceSpec& s) { s.name = std::string(256, 'n'); }, {}},
      {"257-byte name", [](WorkspaceSpec& s) { s.name = std::string(257, 'n'); }, "name"},
      {"blank name", [](WorkspaceSpec& s) { s.name = " \t\xe3\x80\x80"; }, "name"},
      {"NUL in name", [](WorkspaceSpec& s) { s.name = std::string("de\0v", 4); }, "name"},
      {"bad name before bad source",
       [](WorkspaceSpec& s) { s.name = ""; s.source = branch_source("a..b"); }, "name"},
      {"blank source location",
       [](WorkspaceSpec& s) {
         // The branch is valid here, so the blank location is the only fault and must give
         // "source", not "Git reference".
         s.source = branch_source("main");
         s.source->git.repository_url = " ";
       },
       "source"},
      {"bad Git reference before bad resources",
       [](WorkspaceSpec& s) { s.source = branch_source("a..b"); s.resources.cpu_cores = 0; },
       "Git reference"},
      {"zero CPU", [](WorkspaceSpec& s) { s.resources.cpu_cores = 0; }, "resources"},
      {"zero memory", [](WorkspaceSpec& s) { s.resources.memory_mb = 0; }, "resources"},
      {"zero disk before bad bootstrap",
       [](WorkspaceSpec& s) { s.resources.disk_gb = 0; s.bootstrap_version = 2; }, "resources"},
      {"memory 2^63 - 1", [](WorkspaceSpec& s) { s.resources.memory_mb = two_to_63 - 1; }, {}},
      {"memory 2^63", [](WorkspaceSpec& s) { s.resources.memory_mb = two_to_63; }, "workspace specification"},
      {"disk 2^63", [](WorkspaceSpec& s) { s.resources.disk_gb = two_to_63; }, "workspace specification"},
      {"bootstrap version 2", [](WorkspaceSpec& s) { s.bootstrap_version = 2; }, "workspace specification"},
      {"bootstrap version 0 before missing keys",
       [](WorkspaceSpec& s) { s.bootstrap_version = 0; s.user_keys.clear(); }, "workspace specification"},
      {"no key", [](WorkspaceSpec& s) { s.user_keys.clear(); }, "SSH keys"},
      {"17 keys", [](WorkspaceSpec& s) { s.user_keys.assign(17, std::string(test::canonical_1)); }, "SSH keys"},
      {"unreadable key", [](WorkspaceSpec& s) { s.user_keys.push_back("ssh-ed25519 AAAA"); }, "SSH key"},
      {"key with comment",
       [](WorkspaceSpec& s) { s.user_keys = {std::string(test::canonical_3), std::string(test::key_1)}; },
       "canonical SSH keys"},
      {"repeated key",
       [](WorkspaceSpec& s) { s.user_keys.push_back(std::string(test::canonical_1)); }, "canonical SSH keys"},
      {"keys out of byte order",
       [](WorkspaceSpec& s) { std::swap(s.user_keys[0], s.user_keys[1]); }, "canonical SSH keys"},
      {"key with surrounding space",
       [](WorkspaceSpec& s) { s.user_keys = {" " + std::string(test::canonical_1)}; }, "canonical SSH keys"},
      {"single canonical key", [](WorkspaceSpec& s) { s.user_keys = {std::string(test::canonical_2)}; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because the change edits it in place.
    WorkspaceSpec spec = valid_spec();
    c.change(spec);
    EXPECT_EQ(label_of(spec.validate()), c.label);
  }
}

// ---------------------------------------------------------------------------
// RuntimeBinding::validate

RuntimeBinding valid_binding() {
  // The digest has 64 lower-case hex digits, the only length that passes below. One case
  // overwrites its digit at index 10 and others add or remove a digit at the end, so it has to
  // stay that long.
  return RuntimeBinding{"incus", 1, json::Object{{"project", "calderix"}, {"pool", "default"}},
                        std::string(64, 'c'), CredentialId::generate()};
}

// An object {"k":"xx..."} whose compact text is exactly `size` bytes.
json::Value object_of_size(std::size_t size) {
  // The frame {"k":""} takes 8 bytes and the letters fill the rest: a size of 65536 needs 65528 of
  // them. The size must be at least 8, because the unsigned subtraction would otherwise wrap round
  // to a huge length.
  return json::Object{{"k", std::string(size - 8, 'x')}};
}

// The credential id is checked first, then the digest, then the backend. Backend, version and
// config faults share the label "runtime binding", so a case that broke two of these could not
// show which was found first.
TEST(RuntimeBindingValidate, ReportsTheFirstFailingCheck) {
  struct Case {
    std::string name;
    std::function<void(RuntimeBinding&)> change;
    Label label;
  };
  // A backend name has 1 to 64 bytes from ASCII letters, digits, "-" and "_". The config has to be
  // a JSON object, which may be empty; the config "{}" is a string that merely looks like one. Its
  // limit of 65536 counts the bytes of the compact text. The byte c3 opens a two-byte UTF-8
  // sequence that is never completed, so that text is not valid UTF-8.
  const Case cases[] = {
      {"valid", [](RuntimeBinding&) {}, {}},
      {"nil credential", [](RuntimeBinding& b) { b.credential_id = {}; }, "id"},
      {"nil credential before bad digest",
       [](RuntimeBinding& b) { b.credential_id = {}; b.request_sha256 = "x"; }, "id"},
      {"upper-case hex digit", [](RuntimeBinding& b) { b.request_sha256[10] = 'C'; }, "digest"},
      {"63-digit digest", [](RuntimeBinding& b) { b.request_sha256.pop_back(); }, "digest"},
      {"65-digit digest", [](RuntimeBinding& b) { b.request_sha256.push_back('0'); }, "digest"},
      {"bad digest before bad backend",
       [](RuntimeBinding& b) { b.request_sha256 = ""; b.backend = ""; }, "digest"},
      {"64-byte backend", [](RuntimeBinding& b) { b.backend = std::string(64, 'b'); }, {}},
      {"every allowed byte", [](RuntimeBinding& b) { b.backend = "AZaz09-_"; }, {}},
      {"empty backend", [](RuntimeBinding& b) { b.backend = ""; }, "runtime binding"},
      {"65-byte backend", [](RuntimeBinding& b) { b.backend = std::string(65, 'b'); }, "runtime binding"},
      {"backend with a dot", [](RuntimeBinding& b) { b.backend = "in.cus"; }, "runtime binding"},
      {"backend with a blank", [](RuntimeBinding& b) { b.backend = "in cus"; }, "runtime binding"},
      {"backend not ASCII", [](RuntimeBinding& b) { b.backend = "inc\xc3\xbcs"; }, "runtime binding"},
      {"binding version 2", [](RuntimeBinding& b) { b.binding_version = 2; }, "runtime binding"},
      {"binding version 0", [](RuntimeBinding& b) { b.binding_version = 0; }, "runtime binding"},
      {"config is an array", [](RuntimeBinding& b) { b.config = json::Array{json::Object{}}; }, "runtime binding"},
      {"config is null", [](RuntimeBinding& b) { b.config = nullptr; }, "runtime binding"},
      {"config is a string", [](RuntimeBinding& b) { b.config = "{}"; }, "runtime binding"},
      {"empty object", [](RuntimeBinding& b) { b.config = json::Object{}; }, {}},
      {"compact text of 65536 bytes", [](RuntimeBinding& b) { b.config = object_of_size(65536); }, {}},
      {"compact text of 65537 bytes",
       [](RuntimeBinding& b) { b.config = object_of_size(65537); }, "runtime binding"},
      {"config text not UTF-8",
       [](RuntimeBinding& b) { b.config = json::Object{{"k", "\xc3"}}; }, "runtime binding"},
  };
  // Checks the helper before it is relied on. If the compact text gained even one byte, the two
  // size cases would no longer lie on either side of the limit.
  ASSERT_EQ(json::to_json(object_of_size(65536)).size(), 65536U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeBinding binding = valid_binding();
    c.change(binding);
    EXPECT_EQ(label_of(binding.validate()), c.label);
  }
}

// ---------------------------------------------------------------------------
// Observation::validate

core::WorkspaceAccess good_access() {
  // The two optional parts stay empty, so the plain Ready case also shows that readiness does not
  // depend on them.
  return core::WorkspaceAccess{"dev.calderix.internal", core::SshAccess{"calderix", 22, std::nullopt},
                               std::nullopt};
}

core::WorkspaceCapabilities all_ready() {
  // The flags are set by position; cases clear single ones by name, so they do not depend on this
  // order.
  return core::WorkspaceCapabilities{true, true, true, true, true, true, true, true};
}

// Builds an observation that is consistent for its phase: a failure only with Failed, access and
// capabilities only with Ready, because validation refuses them elsewhere. It may still clash with
// the desired state, as Deleted does under desired Running.
Observation observation(Phase phase) {
  Observation o;
  o.generation = *Generation::create(3);
  o.epoch = BootId::generate();
  o.observed_ms = 1'700'000'000'000;
  o.phase = phase;
  if (phase == Phase::Failed) {
    o.failure = Failure{"runtime_unavailable"};
  }
  if (phase == Phase::Ready) {
    o.access = good_access();
    o.capabilities = all_ready();
  }
  return o;
}

// The form of a failure code is checked before its presence is matched with the phase. A stopped
// observation with an empty code reports "failure code", while one with the well-formed
// "boot_failed" reports "observation failure".
TEST(ObservationValidate, ReportsTheFirstFailingCheck) {
  using Desired = core::WorkspaceDesiredState;
  struct Case {
    std::string name;
    Phase phase;
    Desired desired;
    // Receives the specification as well, because it decides what Ready requires: docker_ready
    // counts only when containers are enabled, and source_ready only when there is a source.
    std::function<void(Observation&, WorkspaceSpec&)> change;
    Label label;
  };
  // Leaves the helper's values as they are, for cases in which phase and desired state alone
  // decide the result.
  auto none = [](Observation&, WorkspaceSpec&) {};
  // The Ready cases show where the desired state comes in. Without access, desired Deleted still
  // reports "readiness", so it is refused before access is looked at. Desired Stopped reports
  // "access" in that situation and "readiness" only once access is present, so it is refused
  // later. When access and capabilities are both missing, access is named first.
  const Case cases[] = {
      // Plain phases.
      {"created", Phase::Created, Desired::Running, none, {}},
      {"stopped", Phase::Stopped, Desired::Stopped, none, {}},
      {"failed with failure", Phase::Failed, Desired::Running, none, {}},
      {"failed under desired deleted", Phase::Failed, Desired::Deleted, none, {}},
      {"last generation", Phase::Created, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.generation = *Generation::create(Generation::max); }, {}},
      // Identity, time and failure code, in that order.
      {"nil epoch before negative time", Phase::Failed, Desired::Running,
       [](Observation& o, WorkspaceSpec&) {
         // Three faults at once, and the label has to be "id". The next case keeps the last two
         // and has to give "timestamp".
         o.epoch = {};
         o.observed_ms = -1;
         o.failure = Failure{"Bad"};
       },
       "id"},
      {"negative time before bad failure code", Phase::Failed, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.observed_ms = -1; o.failure = Failure{"Bad"}; }, "timestamp"},
      {"time zero", Phase::Created, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.observed_ms = 0; }, {}},
      {"bad failure code on a non-failed phase", Phase::Stopped, Desired::Stopped,
       [](Observation& o, WorkspaceSpec&) { o.failure = Failure{""}; }, "failure code"},
      {"65-byte failure code", Phase::Failed, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.failure = Failure{std::string(65, 'a')}; }, "failure code"},
      // Failure present exactly when Failed.
      {"failed without failure", Phase::Failed, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.failure.reset(); }, "observation failure"},
      {"stopped with failure", Phase::Stopped, Desired::Stopped,
       [](Observation& o, WorkspaceSpec&) { o.failure = Failure{"boot_failed"}; }, "observation failure"},
      {"ready with failure", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.failure = Failure{"boot_failed"}; }, "observation failure"},
      // Ready replays the road to Ready under the entity rules.
      {"ready under running", Phase::Ready, Desired::Running, none, {}},
      {"ready under deleted", Phase::Ready, Desired::Deleted, none, "readiness"},
      {"ready under deleted without access", Phase::Ready, Desired::Deleted,
       [](Observation& o, WorkspaceSpec&) { o.access.reset(); }, "readiness"},
      {"ready under stopped", Phase::Ready, Desired::Stopped, none, "readiness"},
      {"ready under stopped without access", Phase::Ready, Desired::Stopped,
       [](Observation& o, WorkspaceSpec&) { o.access.reset(); }, "access"},
      {"ready without access", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.access.reset(); }, "access"},
      {"ready without access or capabilities", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.access.reset(); o.capabilities.reset(); }, "access"},
      {"ready without capabilities", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.capabilities.reset(); }, "capabilities"},
      {"ready with SSH not ready", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.capabilities->ssh_ready = false; }, "readiness"},
      {"ready with port zero", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.access->ssh.port = 0; }, "readiness"},
      {"ready with blank host", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.access->hostname = " "; }, "readiness"},
      {"containers need container tooling", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec& s) {
         // Both lines are needed: the next case clears the same flag with containers left off and
         // passes.
         s.containers_enabled = true;
         o.capabilities->docker_ready = false;
       },
       "readiness"},
      {"container tooling not needed without containers", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.capabilities->docker_ready = false; }, {}},
      {"a source needs the source checked out", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec& s) {
         // The same pairing as for containers: without this source, the cleared flag would be
         // accepted.
         s.source = branch_source("main");
         o.capabilities->source_ready = false;
       },
       "readiness"},
      {"source readiness not needed without a source", Phase::Ready, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.capabilities->source_ready = false; }, {}},
      {"blank specification name", Phase::Ready, Desired::Running,
       [](Observation&, WorkspaceSpec& s) { s.name = "  "; }, "workspace"},
      {"zero specification resources", Phase::Ready, Desired::Running,
       [](Observation&, WorkspaceSpec& s) { s.resources.disk_gb = 0; }, "workspace"},
      // Access and capabilities only with Ready.
      {"stopping with capabilities", Phase::Stopping, Desired::Stopped,
       [](Observation& o, WorkspaceSpec&) { o.capabilities = all_ready(); }, "non-ready access"},
      {"stopped with access", Phase::Stopped, Desired::Stopped,
       [](Observation& o, WorkspaceSpec&) { o.access = good_access(); }, "non-ready access"},
      {"deleted with access under running", Phase::Deleted, Desired::Running,
       [](Observation& o, WorkspaceSpec&) { o.access = good_access(); }, "non-ready access"},
      // Deleted only under desired Deleted.
      {"deleted under deleted", Phase::Deleted, Desired::Deleted, none, {}},
      {"deleted under running", Phase::Deleted, Desired::Running, none, "deleted observation"},
      {"deleted under stopped", Phase::Deleted, Desired::Stopped, none, "deleted observation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The specification is valid before the change, so a "workspace" label can come only from a
    // case that spoils its name or resources.
    WorkspaceSpec spec = valid_spec();
    Observation o = observation(c.phase);
    c.change(o, spec);
    // A Deleted observation with access under desired Running breaks two rules and reports
    // "non-ready access", so the match between phase Deleted and the desired state is checked
    // after the access rule.
    EXPECT_EQ(label_of(o.validate(spec, c.desired)), c.label);
  }
}

}  // namespace
}  // namespace calderix::service
