/*
 * Checks which input the runtime's deployment types accept and which reason they give when they
 * refuse it. Tables of cases go through create() or validate(), and label_of() turns the result
 * into an optional label, empty for success, so one comparison covers both verdict and reason. The
 * two validate() tests break a valid request with a small change per case; cases with several
 * faults fix the order of the checks. The last test compares the whole text of describe(), with
 * and without a source error.
 */
#include "runtime/deployment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/layered_error.hpp"

namespace calderix::runtime {
namespace {

using Label = std::optional<std::string_view>;

// For the create() functions, whose error is the label itself. An empty Label means success, which
// lets a table state "valid" and "refused for this reason" in one field.
template <class T>
Label label_of(const std::expected<T, std::string_view>& result) {
  return result ? Label{} : Label{result.error()};
}

// Overload for validate(), whose error is an object with a kind and a label. It also checks the
// kind, so a refusal with the right label but the wrong kind still fails the test.
Label label_of(const std::expected<void, DeploymentRuntimeError>& result) {
  if (result) {
    return {};
  }
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(result.error().kind(), DeploymentRuntimeError::Kind::InvalidRequest);
  return result.error().label();
}

// ---------------------------------------------------------------------------

TEST(RuntimeIncarnation, IsOneTo128BytesOfTheAllowedCharacters) {
  struct Case {
    // A std::string so that the case with a NUL inside keeps its three bytes; a plain C string
    // would end after the "a" and look valid.
    std::string text;
    bool valid;
  };
  // The length is tried on both sides of its limits: 128 bytes pass, 129 and 0 do not. The time
  // with "+02:00" fails only for its plus sign, as its other characters also occur in accepted
  // texts.
  const Case cases[] = {
      {"2024-05-01T12:30:45.123456789Z", true},
      {"abcXYZ019-.:_", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"2024-05-01 12:30:45", false},
      {"2024-05-01T12:30:45+02:00", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    // Prints the text with escapes, so that NUL and non-ASCII bytes stay readable in a failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto incarnation = RuntimeIncarnation::create(c.text);
    EXPECT_EQ(label_of(incarnation), c.valid ? Label{} : Label{"runtime start identity"});
    if (incarnation) {
      // An accepted text must come back unchanged, neither trimmed nor normalized.
      EXPECT_EQ(incarnation->text(), c.text);
    }
  }
}

TEST(RuntimeEnvironmentVariable, NameIsUpperCaseAndValueHasNoControlCharacter) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  // Name cases carry a harmless value and value cases the harmless name "V", so a refusal has one
  // possible cause. Control characters have to be judged by character and not by byte: U+0085 is
  // C2 85 and refused, U+00A0 is C2 A0 and accepted, although both start with the same byte.
  const Case cases[] = {
      // Names.
      {"DATABASE_URL", "postgres://db", true},
      {"_A1", "", true},
      {"_", "", true},
      {"A", "", true},
      {std::string(128, 'A'), "", true},
      {std::string(129, 'A'), "", false},
      {"", "", false},
      {"1A", "", false},
      {"a", "", false},
      {"Aa", "", false},
      {"A-B", "", false},
      {"A B", "", false},
      // Values.
      {"V", std::string(4096, 'v'), true},
      {"V", std::string(4097, 'v'), false},
      {"V", std::string(2048, '\x7e') + std::string(1024, '\x20'), true},
      {"V", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", true},
      {"V", "no\xc2\xa0" "break", true},  // U+00A0 is not a control character
      {"V", "a\tb", false},
      {"V", "line\n", false},
      {"V", "\r", false},
      {"V", std::string("a\0b", 3), false},
      {"V", "del\x7f", false},
      {"V", "next\xc2\x85line", false},  // U+0085
      {"V", "\xc2\x9f", false},          // U+009F
  };
  for (const auto& c : cases) {
    // Cuts the value to 32 bytes, or the cases of about 4096 bytes would flood the trace.
    SCOPED_TRACE(::testing::PrintToString(c.name) + " = " + ::testing::PrintToString(c.value.substr(0, 32)));
    auto variable = RuntimeEnvironmentVariable::create(c.name, c.value);
    EXPECT_EQ(label_of(variable), c.valid ? Label{} : Label{"runtime environment variable"});
    if (variable) {
      EXPECT_EQ(variable->name(), c.name);
      EXPECT_EQ(variable->value(), c.value);
    }
  }
}

// ---------------------------------------------------------------------------

const core::ServiceId database_service = core::ServiceId::generate();
// The two service ids are made once per run, so the bindings of every valid_request() name the
// same services.
const core::ServiceId cache_service = core::ServiceId::generate();

// The result is dereferenced unchecked, so pass only a name and value that create() accepts.
RuntimeEnvironmentVariable variable(std::string name, std::string value) {
  return *RuntimeEnvironmentVariable::create(std::move(name), std::move(value));
}

// The starting point for the cases below, and it must pass validate() as it stands; otherwise a
// case could fail for a reason other than its own change.
DeploymentRequest valid_request() {
  // Kept in locals because the artifact has to repeat the request's deployment and project ids.
  // Generating them twice would break the provenance rule.
  const auto deployment_id = core::DeploymentId::generate();
  const auto project_id = core::ProjectId::generate();
  DeploymentRequest r{
      deployment_id,
      project_id,
      core::DeploymentConfig{
          "web",
          core::DeploymentResources{500, 256},
          {core::DeploymentVolume{core::VolumeId::generate(), "/data", false}},
          {core::DeploymentServiceBinding{database_service, "DATABASE_URL"},
           core::DeploymentServiceBinding{cache_service, "CACHE_URL"}},
      },
      core::BuildArtifact{core::BuildId::generate(), deployment_id, project_id,
                          *core::GitRevision::create("0123456789abcdef0123456789abcdef01234567"),
                          *core::ArtifactDigest::create("sha256:" + std::string(64, 'e'))},
      {},
  };
  // One entry per service binding, under the binding's variable name.
  r.environment = {variable("DATABASE_URL", "postgres://db:5432/app"), variable("CACHE_URL", "redis://cache")};
  return r;
}

TEST(DeploymentRequestValidate, ReportsTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(DeploymentRequest&)> change;
    // Empty when validate() should accept the request.
    Label label;
  };
  // The expected order is project id, config, environment, artifact, and the cases with two faults
  // pin it down. Environment entries are matched by name: swapping them is fine, but DATABASE_URL
  // twice fails although the count is still two, because CACHE_URL has no entry. Ids that agree
  // are not enough either, since a nil deployment id on both sides is refused.
  const Case cases[] = {
      {"valid", [](DeploymentRequest&) {}, {}},
      {"environment in another order", [](DeploymentRequest& r) { std::swap(r.environment[0], r.environment[1]); }, {}},
      {"no bindings, no environment",
       [](DeploymentRequest& r) { r.config.services.clear(); r.environment.clear(); }, {}},
      {"nil project before bad config",
       [](DeploymentRequest& r) { r.project_id = {}; r.config.resources.cpu_millis = 0; }, "Project ID"},
      {"config label passes through", [](DeploymentRequest& r) { r.config.resources.cpu_millis = 0; },
       "CPU/memory limits"},
      {"bad config before missing environment",
       [](DeploymentRequest& r) { r.config.name = " "; r.environment.clear(); }, "name"},
      {"config volume label", [](DeploymentRequest& r) { r.config.volumes[0].mount_path = "/"; },
       "managed volume mount"},
      {"an entry missing", [](DeploymentRequest& r) { r.environment.pop_back(); }, "service environment bindings"},
      {"an extra entry",
       [](DeploymentRequest& r) { r.environment.push_back(variable("EXTRA", "x")); },
       "service environment bindings"},
      {"matching counts, one name twice",
       [](DeploymentRequest& r) { r.environment[1] = variable("DATABASE_URL", "other"); },
       "service environment bindings"},
      {"matching counts, unknown name",
       [](DeploymentRequest& r) { r.environment[1] = variable("CACHE_URI", "redis://cache"); },
       "service environment bindings"},
      {"environment without bindings",
       [](DeploymentRequest& r) { r.config.services.clear(); r.environment.resize(1); },
       "service environment bindings"},
      {"bad environment before bad artifact",
       [](DeploymentRequest& r) { r.environment.clear(); r.artifact.project_id = core::ProjectId::generate(); },
       "service environment bindings"},
      {"artifact of another project",
       [](DeploymentRequest& r) { r.artifact.project_id = core::ProjectId::generate(); }, "artifact provenance/IDs"},
      {"artifact of another deployment",
       [](DeploymentRequest& r) { r.artifact.deployment_id = core::DeploymentId::generate(); },
       "artifact provenance/IDs"},
      {"nil build in the artifact", [](DeploymentRequest& r) { r.artifact.build_id = {}; },
       "artifact provenance/IDs"},
      {"nil deployment on both sides",
       [](DeploymentRequest& r) { r.deployment_id = {}; r.artifact.deployment_id = {}; },
       "artifact provenance/IDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change cannot carry over into the next.
    DeploymentRequest request = valid_request();
    c.change(request);
    EXPECT_EQ(label_of(request.validate()), c.label);
  }
}

// The requested commit is in upper case and the captured revision in lower case. They are the same
// 40 digits, so the "valid" case also shows that letter case does not count as a conflict.
BuildRequest valid_build() {
  return BuildRequest{
      core::BuildId::generate(), core::DeploymentId::generate(), core::ProjectId::generate(),
      core::BuildSpec{core::GitSource{"https://git.example/app.git",
                                      core::GitReference::commit("0123456789ABCDEF0123456789ABCDEF01234567"),
                                      core::GitProvider{}},
                      *core::GitRevision::create("0123456789abcdef0123456789abcdef01234567"),
                      core::BuildRecipe{".", "Dockerfile"}},
  };
}

TEST(BuildRequestValidate, ReportsTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(BuildRequest&)> change;
    Label label;
  };
  // The order here is project id, then build and deployment ids, then the spec. The revision case
  // works because valid_build() asks for a fixed commit: forty times "a" is well formed but a
  // different commit.
  const Case cases[] = {
      {"valid", [](BuildRequest&) {}, {}},
      {"nil project before everything else",
       [](BuildRequest& r) {
         // Breaks four fields at once; only the label of the first check may come back.
         r.project_id = {};
         r.build_id = {};
         r.deployment_id = {};
         r.spec.source.repository_url = "";
       },
       "Project ID"},
      {"nil build", [](BuildRequest& r) { r.build_id = {}; }, "build/deployment ID"},
      {"nil deployment before bad spec",
       [](BuildRequest& r) { r.deployment_id = {}; r.spec.recipe.dockerfile = "."; }, "build/deployment ID"},
      {"blank repository", [](BuildRequest& r) { r.spec.source.repository_url = " "; }, "Git source"},
      {"revision conflicts with the commit",
       [](BuildRequest& r) { r.spec.revision = *core::GitRevision::create(std::string(40, 'a')); },
       "captured revision conflicts with requested commit"},
      {"recipe outside the repository", [](BuildRequest& r) { r.spec.recipe.context = "../app"; },
       "repository-relative build paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildRequest request = valid_build();
    c.change(request);
    EXPECT_EQ(label_of(request.validate()), c.label);
  }
}

using calderix::testing::layered;

TEST(DeploymentRuntimeErrorDescribe, TellsTheWholeChainOfItsSource) {
  // Fixed ids instead of generated ones, because the expected texts spell them out.
  const auto deployment = *core::DeploymentId::parse("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");
  const auto project = *core::ProjectId::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");
  const auto volume = *core::VolumeId::parse("1b2c3d4e-5f6a-4b7c-9d8e-9f0a1b2c3d4e");
  // Nested from the outside in: each layer wraps its cause, and describe() writes them in that
  // order, joined by ": ".
  const auto said = layered("source checkout failed",
                            layered("Git clone failed (exit status Some(128)); check repository access or reference",
                                    platform::box_message("fatal: repository 'https://git.test/app.git/' not found")));
  // The kind appears in lower case without separators, so VolumeInUse becomes "volumeinuse". A
  // volume failure names the volume but not its project. With a null source the text ends at the
  // closing parenthesis, with no colon left hanging.
  const struct {
    const char* name;
    DeploymentRuntimeError error;
    std::string expected;
  } cases[] = {
      {"an operation failure",
       DeploymentRuntimeError::operation_failed("main", deployment, std::nullopt, 2,
                                      core::DeploymentFailureKind::SourceUnavailable, said),
       "deployment 6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e at revision main failed (stage 2, sourceunavailable): "
       "source checkout failed: Git clone failed (exit status Some(128)); check repository access or reference: "
       "fatal: repository 'https://git.test/app.git/' not found"},
      {"a volume failure",
       DeploymentRuntimeError::volume_operation_failed(
           project, volume, 10, core::DeploymentFailureKind::VolumeInUse,
           layered("Docker operation volume delete failed", platform::box_message("volume is in use"))),
       "volume 1b2c3d4e-5f6a-4b7c-9d8e-9f0a1b2c3d4e operation failed (stage 10, volumeinuse): Docker operation "
       "volume delete failed: volume is in use"},
      {"a failure without a source",
       DeploymentRuntimeError::operation_failed("main", deployment, std::nullopt, 7,
                                      core::DeploymentFailureKind::BackendUnavailable, nullptr),
       "deployment 6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e at revision main failed (stage 7, backendunavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.describe(), c.expected);
  }
}

}  // namespace
}  // namespace calderix::runtime
