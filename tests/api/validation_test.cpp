/*
 * Tests request validation and source conversion directly, without sending any HTTP request.
 * Tables pair a request with the label of its expected failure, an empty label meaning success,
 * and requests with two faults pin down which check comes first. Validation of a workspace also
 * rewrites its SSH keys in place, so those tests look at the request afterwards as well. The last
 * test takes a source from domain to wire form and back to show what survives.
 */
#include "api/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/ssh.hpp"

namespace calderix::api {
namespace {

using service::RepositoryError;

// Both keys end in a comment that the canonical form drops, so each can appear in two spellings
// that must count as one key.
constexpr std::string_view key_1 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILTrOCqUDHIA4E5xyPyNf2NfsFnIAFxKXl3VvyEvi8hz user1@host";
constexpr std::string_view key_2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIgauhrlwR7VkjrvQX1ARKHftEHE4RZPRyko+tG1j2lg user2@host";

// The label of the failure, or "" for success.
std::string label_of(const service::Status& status) {
  if (status) return "";
  // The error kind is checked here for every failing case, which lets the tables hold nothing but
  // labels.
  EXPECT_EQ(status.error().kind(), RepositoryError::Kind::InvalidRequest);
  return std::string(status.error().label());
}

// The result is dereferenced unchecked, so this may be called only with a key known to be valid.
std::string canonical(std::string_view key) { return *core::canonical_ssh_public_key(key); }

// The default URL is an acceptable one, so cases about the name or the reference cannot fail on
// the source.
ProjectCreate project(std::string name, Reference reference, std::string url = "https://git.example/demo.git") {
  return ProjectCreate{std::move(name), Source{std::move(url), std::move(reference)}};
}

TEST(RequestValidation, Projects) {
  // Uppercase digits are accepted in a commit id.
  const std::string commit(40, 'A');
  struct Case {
    ProjectCreate request;
    std::string label;
  };
  // Commit ids of 40 and 64 hex digits pass; 39 digits fail on length, and 39 plus "g" has the
  // right length but a character that is not hex. The name with a NUL needs its explicit length of
  // 3, since the literal would otherwise end at "a" and be valid.
  const std::vector<Case> cases{
      {ProjectCreate{"demo", std::nullopt}, ""},
      {project("demo", Reference{}), ""},
      {project("demo", Reference{Reference::Kind::Branch, "feature/x"}), ""},
      {project("demo", Reference{Reference::Kind::Commit, commit}), ""},
      {project("demo", Reference{Reference::Kind::Commit, std::string(64, 'f')}), ""},
      {ProjectCreate{"   ", std::nullopt}, "name"},
      {ProjectCreate{std::string(257, 'a'), std::nullopt}, "name"},
      {ProjectCreate{std::string("a\0b", 3), std::nullopt}, "name"},
      // The name is checked ahead of the source.
      {project(" ", Reference{}, " "), "name"},
      {project("demo", Reference{}, "  "), "source"},
      {project("demo", Reference{}, "https://git.example/" + std::string(8200, 'a')), "source"},
      {project("demo", Reference{Reference::Kind::Commit, std::string(39, 'a')}), "Git reference"},
      {project("demo", Reference{Reference::Kind::Commit, std::string(39, 'a') + "g"}), "Git reference"},
      {project("demo", Reference{Reference::Kind::Branch, "a..b"}), "Git reference"},
      {project("demo", Reference{Reference::Kind::Tag, ""}), "Git reference"},
  };
  for (const Case& c : cases) {
    // The name is cut to 20 characters to keep the message for the 257-character case readable.
    EXPECT_EQ(label_of(validate(c.request)), c.label) << c.request.name.substr(0, 20);
  }
}

TEST(RequestValidation, WorkspaceSizesAndName) {
  // This is 2^63 - 1. Being unsigned, it can be raised by one in the table without overflowing,
  // which gives the first refused size.
  constexpr std::uint64_t largest_signed = 9223372036854775807ULL;
  struct Case {
    std::string name;
    core::WorkspaceResources resources;
    std::string label;
  };
  // Zero is refused for each of the three sizes in turn. The blank name combined with a zero size
  // must report the name, so the name is checked first.
  const std::vector<Case> cases{
      {"dev", {1, 1, 1}, ""},
      {"dev", {65535, largest_signed, largest_signed}, ""},
      {" ", {1, 1, 1}, "name"},
      {" ", {0, 1, 1}, "name"},
      {"dev", {0, 1, 1}, "resources"},
      {"dev", {1, 0, 1}, "resources"},
      {"dev", {1, 1, 0}, "resources"},
      {"dev", {1, largest_signed + 1, 1}, "resources"},
      {"dev", {1, 1, largest_signed + 1}, "resources"},
  };
  for (const Case& c : cases) {
    // A named, non-const request is needed because normalize() may change it. An empty key list is
    // no failure and stays empty.
    WorkspaceCreate request{c.name, c.resources, false, {}};
    EXPECT_EQ(label_of(normalize(request)), c.label) << c.resources.memory_mb;
    EXPECT_TRUE(request.user_ssh_keys.empty());
  }
}

TEST(RequestValidation, WorkspaceKeysBecomeCanonical) {
  const core::WorkspaceResources sizes{1, 1024, 10};
  // The same key twice, once with its comment, and another key: sorted,
  // commentless and unique afterwards.
  WorkspaceCreate request{"dev", sizes, true, {std::string(key_2), canonical(key_1), std::string(key_1), canonical(key_2)}};
  ASSERT_TRUE(normalize(request));
  // The expected keys are sorted here rather than written in a fixed order, so the test does not
  // depend on which one sorts first. Four entries shrink to two.
  std::vector<std::string> expected{canonical(key_1), canonical(key_2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(request.user_ssh_keys, expected);

  // A bad key or too many keys leave the list as it was.
  const std::vector<std::string> with_bad_key{std::string(key_1), "ssh-rsa AAAAB3NzaC1yc2E"};
  WorkspaceCreate bad{"dev", sizes, false, with_bad_key};
  EXPECT_EQ(label_of(normalize(bad)), "SSH key");
  EXPECT_EQ(bad.user_ssh_keys, with_bad_key);

  // All 17 entries are the same key and would shrink to one, yet they are refused: the limit
  // applies to the list as sent. Sixteen copies pass and leave a single key.
  const std::vector<std::string> seventeen(17, std::string(key_1));
  WorkspaceCreate too_many{"dev", sizes, false, seventeen};
  EXPECT_EQ(label_of(normalize(too_many)), "SSH keys");
  EXPECT_EQ(too_many.user_ssh_keys, seventeen);
  WorkspaceCreate sixteen{"dev", sizes, false, std::vector<std::string>(16, std::string(key_1))};
  ASSERT_TRUE(normalize(sixteen));
  EXPECT_EQ(sixteen.user_ssh_keys, std::vector<std::string>{canonical(key_1)});
}

// Gives a request that passes every check when the name is acceptable. Cases start from it and
// spoil one or two fields, so the label can be traced to the change.
DeploymentCreate deployment(std::string name) {
  return DeploymentCreate{
      std::move(name),
      *core::GitRevision::create("0123456789abcdef0123456789abcdef01234567"),
      core::BuildRecipe{".", "Dockerfile"},
      core::DeploymentConfig{"web", core::DeploymentResources{500, 256}, {}, {}},
  };
}

TEST(RequestValidation, Deployments) {
  struct Case {
    std::string what;
    DeploymentCreate request;
    std::string label;
  };
  // A space is allowed in a name as long as something else is there too. The bytes C2 85 are the
  // UTF-8 form of U+0085, a control character outside ASCII, so a check of single ASCII characters
  // would miss it.
  std::vector<Case> cases{
      {"63 letters", deployment(std::string(63, 'a')), ""},
      {"leading space", deployment(" web"), ""},
      {"64 letters", deployment(std::string(64, 'a')), "deployment name"},
      {"a tab", deployment("we\tb"), "deployment name"},
      {"spaces", deployment("   "), "deployment name"},
      {"empty", deployment(""), "deployment name"},
      {"C1 control", deployment("web\xC2\x85"), "deployment name"},
  };
  // The name inside the configuration is not the one checked.
  auto inner_name = deployment("web");
  inner_name.config.name = "";
  cases.push_back({"blank name in config", inner_name, ""});
  auto inner_other = deployment("web");
  inner_other.config.name = std::string(64, 'x');
  cases.push_back({"long name in config", inner_other, ""});

  auto recipe = deployment("web");
  recipe.recipe.dockerfile = "/etc/passwd";
  cases.push_back({"absolute Dockerfile", recipe, "build recipe"});
  // Copies the request with the bad recipe and blanks its name as well; the name is the fault that
  // must be reported.
  auto name_and_recipe = recipe;
  name_and_recipe.name = "";
  cases.push_back({"bad name and recipe", name_and_recipe, "deployment name"});

  auto config = deployment("web");
  config.config.resources.cpu_millis = 0;
  cases.push_back({"no CPU", config, "deployment config"});
  // Fewer than 10 millis is a CPU quota no container can be created with.
  for (const auto& [millis, label] : {std::pair{9U, "deployment config"}, std::pair{10U, ""}}) {
    auto share = deployment("web");
    share.config.resources.cpu_millis = millis;
    cases.push_back({std::to_string(millis) + " CPU millis", share, label});
  }
  // Still has zero CPU from the copied request, so the label shows that the recipe is checked
  // before the configuration. With the earlier pair the order is name, recipe, configuration.
  auto recipe_and_config = config;
  recipe_and_config.recipe.context = "..";
  cases.push_back({"bad recipe and config", recipe_and_config, "build recipe"});
  auto volumes = deployment("web");
  // The mounts run from /v0 to /v16 and do not overlap, which leaves their number as the reason
  // for the refusal.
  for (int i = 0; i < 17; ++i) {
    volumes.config.volumes.push_back(core::DeploymentVolume{core::VolumeId::generate(), "/v" + std::to_string(i), false});
  }
  cases.push_back({"17 volumes", volumes, "deployment config"});
  auto clash = deployment("web");
  // The volume ids differ, so the conflict lies in the paths: /data/sub is inside /data.
  clash.config.volumes = {core::DeploymentVolume{core::VolumeId::generate(), "/data", false},
                          core::DeploymentVolume{core::VolumeId::generate(), "/data/sub", false}};
  cases.push_back({"overlapping mounts", clash, "deployment config"});

  for (const Case& c : cases) {
    EXPECT_EQ(label_of(validate(c.request)), c.label) << c.what;
  }
}

TEST(RequestValidation, Services) {
  struct Case {
    ManagedServiceCreate request;
    std::string label;
  };
  // One label covers every fault here, a bad name included. Version and memory depend on the kind:
  // 18 is right for Postgres and wrong for Redis, and 64 MB is enough for Redis while Postgres is
  // refused at 127 and accepted at 128. For both kinds 9 CPU millis are too few.
  const std::vector<Case> cases{
      {{"db", core::ManagedServiceKind::Postgres, 18, {250, 128}}, ""},
      {{"cache", core::ManagedServiceKind::Redis, 8, {250, 64}}, ""},
      {{"db", core::ManagedServiceKind::Postgres, 17, {250, 128}}, "managed service config"},
      {{"db", core::ManagedServiceKind::Postgres, 18, {250, 127}}, "managed service config"},
      {{"cache", core::ManagedServiceKind::Redis, 8, {250, 32}}, "managed service config"},
      {{"cache", core::ManagedServiceKind::Redis, 18, {250, 64}}, "managed service config"},
      {{"cache", core::ManagedServiceKind::Redis, 8, {0, 64}}, "managed service config"},
      {{"cache", core::ManagedServiceKind::Redis, 8, {9, 64}}, "managed service config"},
      {{"cache", core::ManagedServiceKind::Redis, 8, {10, 64}}, ""},
      {{"db", core::ManagedServiceKind::Postgres, 18, {9, 128}}, "managed service config"},
      {{" ", core::ManagedServiceKind::Redis, 8, {250, 64}}, "managed service config"},
      {{std::string(64, 'a'), core::ManagedServiceKind::Redis, 8, {250, 64}}, "managed service config"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_of(validate(c.request)), c.label) << c.request.name << " " << c.request.major_version;
  }
}

TEST(SourceConversion, BothWaysKeepLocationAndReference) {
  const std::vector<core::GitReference> references{
      core::GitReference::default_branch(), core::GitReference::branch("main"), core::GitReference::tag("v1"),
      core::GitReference::commit(std::string(40, 'a'))};
  for (const auto& reference : references) {
    // The provider has no wire form: it is dropped, and Generic on the way in.
    const core::ProjectSource stored{
        core::GitSource{"https://git.example/a.git", reference, core::GitProvider{core::GitProvider::Kind::Other, "x"}}};
    const Source wire = source_from_domain(stored);
    EXPECT_EQ(wire.repository_url, "https://git.example/a.git");
    // The wire and domain kinds are separate enums compared by number, so reordering the values of
    // one alone would break this check.
    EXPECT_EQ(static_cast<int>(wire.reference.kind), static_cast<int>(reference.kind));
    EXPECT_EQ(wire.reference.value, reference.value);
    const core::ProjectSource back = source_to_domain(wire);
    // Fields are compared one by one because the two sources are not equal as a whole: the
    // provider set above does not come back.
    EXPECT_EQ(back.git.repository_url, stored.git.repository_url);
    EXPECT_EQ(back.git.reference, reference);
    EXPECT_EQ(back.git.provider, core::GitProvider{});
  }
  // A default branch written with a value keeps none.
  const Source sent{"u", Reference{Reference::Kind::DefaultBranch, "main"}};
  EXPECT_EQ(source_to_domain(sent).git.reference, core::GitReference::default_branch());
  // Going through the domain form first removes "main", and the JSON then has no value member at
  // all rather than an empty one.
  EXPECT_EQ(json::to_json(source_from_domain(source_to_domain(sent))),
            R"({"kind":"git","repository_url":"u","reference":{"kind":"default_branch"}})");
}

}  // namespace
}  // namespace calderix::api
