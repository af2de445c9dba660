/*
 * Pins the text that the development profile and the guest source plan produce, and the inputs
 * that each turns away. DevelopmentProfile::make checks the SSH keys and the probe identity path,
 * and cloud_init then renders a Workspace into one document, which the tests compare whole or
 * search for exact fragments. source_plan turns an optional Git source into a JSON value, which
 * sorted_json writes as a string with a fixed member order, so that plain string comparison is
 * enough. Refusals are compared by their full message, so rewording an error breaks these tests.
 */
#include "incus/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/test_keys.hpp"
#include "incus/workspace_fixture.hpp"

namespace calderix::incus {
namespace {

namespace json = platform::json;
namespace keys = calderix::test;

// The first rendering is held against the golden text and the second against the first, so a clock
// reading or random value in the output would fail here.
TEST(DevelopmentProfile, CloudInitIsTheGoldenDocumentEveryTime) {
  const auto profile = test::profile();
  const auto workspace = test::workspace();
  auto first = profile.cloud_init(workspace);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, test::golden_cloud_init);
  EXPECT_EQ(profile.cloud_init(workspace).value(), *first);
  EXPECT_EQ(profile.user_keys(), std::vector<std::string>{std::string(keys::canonical_1)});
}

TEST(DevelopmentProfile, ContainersAddTheDockerPackageAndGroups) {
  const auto profile = test::profile();
  const std::string plain = profile.cloud_init(test::workspace()).value();
  // The second argument turns containers on. Without it the word docker may not occur anywhere in
  // the document, which is why the plain text is searched for the bare word and this one for exact
  // fragments.
  const std::string docker = profile.cloud_init(test::workspace({2, 4096, 20}, true)).value();
  EXPECT_EQ(plain.find("docker"), std::string::npos);
  EXPECT_NE(docker.find(R"("gzip","xz-utils","unzip","docker.io"])"), std::string::npos);
  // Top level: "groups" sorts between "disable_root" and "hostname"; in the
  // user entry it comes first.
  EXPECT_NE(docker.find(R"({"disable_root":true,"groups":["docker"],"hostname":)"), std::string::npos);
  EXPECT_NE(docker.find(R"("users":[{"groups":["docker"],"lock_passwd":true,)"), std::string::npos);
  // The backslashes are part of the searched text: this member sits in a JSON document that is
  // itself stored as a string inside the outer document, so its quotes are escaped there.
  EXPECT_NE(docker.find(R"(\"containers\":true,)"), std::string::npos);
}

TEST(DevelopmentProfile, AuthorizedKeys) {
  const std::string k1(keys::canonical_1), k2(keys::canonical_2), k3(keys::canonical_3);
  struct Case {
    std::string label;
    std::vector<std::string> users;
    std::string probe;
    std::string expected;  // the authorized key list as written
  };
  // User keys keep the order given and the probe key follows them. The probe is matched in
  // canonical form: key_2 as the probe equals the user key k2 and adds no entry. Repeats among the
  // user keys stay, so k1 beside key_1 gives k1 twice before the probe.
  const Case cases[] = {
      {"probe last", {k3, k1}, k2, "[\"" + k3 + "\",\"" + k1 + "\",\"" + k2 + "\"]"},
      {"probe equal to a user key is listed once", {k1, k2}, std::string(keys::key_2),
       "[\"" + k1 + "\",\"" + k2 + "\"]"},
      {"duplicate user keys are kept", {k1, std::string(keys::key_1)}, k2,
       "[\"" + k1 + "\",\"" + k1 + "\",\"" + k2 + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto profile = DevelopmentProfile::make(c.users, c.probe, "/probe");
    ASSERT_TRUE(profile.has_value());
    const std::string text = profile->cloud_init(test::workspace()).value();
    // The closing bracket and the comma after the list are part of the search, so a missing, extra
    // or reordered key fails the match instead of passing as a prefix.
    EXPECT_NE(text.find("\"ssh_authorized_keys\":" + c.expected + ","), std::string::npos) << text;
  }
}

TEST(DevelopmentProfile, RefusedInputs) {
  const std::string k1(keys::key_1);
  const std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 user@host";
  const std::string required = "invalid Incus configuration: user keys and an absolute probe identity path are required";
  const std::string ed25519 = "invalid Incus configuration: expected a single plain Ed25519 SSH public key";
  struct Case {
    std::string label;
    std::vector<std::string> users;
    std::string probe;
    std::filesystem::path identity;
    std::string expected;
  };
  // Each row breaks one rule. The count and path rows share a message with each other, and so do
  // the rows with an unsuitable key, whether it came from the user list or as the probe. A line
  // feed inside one entry makes it two keys, which is refused even though each half is valid.
  const Case cases[] = {
      {"no user key", {}, k1, "/probe", required},
      {"seventeen user keys", std::vector<std::string>(17, k1), k1, "/probe", required},
      {"relative identity", {k1}, k1, "credentials/probe", required},
      {"RSA user key", {k1, rsa}, k1, "/probe", ed25519},
      {"two keys on one line", {k1 + "\n" + k1}, k1, "/probe", ed25519},
      {"RSA probe key", {k1}, rsa, "/probe", ed25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto profile = DevelopmentProfile::make(c.users, c.probe, c.identity);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().message(), c.expected);
  }
  // Sixteen user keys is the largest accepted count; the seventeen in the table above are one too
  // many. Repeats count towards the limit, as these are copies of one key.
  EXPECT_TRUE(DevelopmentProfile::make(std::vector<std::string>(16, k1), k1, "/probe").has_value());
}

TEST(SourcePlan, AcceptedSources) {
  using core::GitReference;
  // Forty digits is the full length accepted for a commit. Upper case passes the hexadecimal check
  // and is written back unchanged.
  const std::string upper(40, 'A');
  struct Case {
    std::string label;
    std::string url;
    GitReference reference;
    std::string expected;
  };
  // A reference becomes a pair of kind and value, with an empty value for the default branch. The
  // last row shows that the URL is checked but copied through as typed: scheme case, host case and
  // the /../ segment all survive.
  const Case cases[] = {
      {"default branch", "https://example.com/r.git", GitReference::default_branch(),
       R"({"reference":["default",""],"url":"https://example.com/r.git"})"},
      {"branch", "https://example.com/r.git", GitReference::branch("main"),
       R"({"reference":["branch","main"],"url":"https://example.com/r.git"})"},
      {"tag", "https://example.com/r.git", GitReference::tag("v1.0"),
       R"({"reference":["tag","v1.0"],"url":"https://example.com/r.git"})"},
      {"upper-case commit kept", "https://example.com/r.git", GitReference::commit(upper),
       R"({"reference":["commit",")" + upper + R"("],"url":"https://example.com/r.git"})"},
      {"port and path, not normalised", "HTTPS://Example.com:8443/a/../r", GitReference::default_branch(),
       R"({"reference":["default",""],"url":"HTTPS://Example.com:8443/a/../r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::GitSource source{c.url, c.reference, {}};
    auto plan = source_plan(std::optional<core::GitSource>(source));
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(sorted_json(*plan).value(), c.expected);
  }
  // Having no source is a success that yields JSON null, not an error.
  EXPECT_TRUE(source_plan(std::optional<core::GitSource>()).value().is_null());
}

TEST(SourcePlan, RefusedSources) {
  using core::GitReference;
  const std::string https = "invalid Incus configuration: guest source requires credential-free HTTPS";
  const std::string reference = "invalid Incus configuration: invalid guest Git reference";
  const std::string commit = "invalid Incus configuration: guest commit must be a full hexadecimal object ID";
  const std::string url = "https://example.com/r.git";
  struct Case {
    std::string label;
    std::string url;
    GitReference reference;
    std::string expected;
  };
  // The blank URL fails with a different message from the other URL rows. The long one has 20
  // bytes before the padding, so 20 + 4080 = 4100 passes the 4096 limit. The NUL tag needs its
  // explicit length of 3, or the string would end at "a" and be valid. The commit with a g is 39 +
  // 1 = 40 characters, so its length is right and only the digit check can refuse it.
  const Case cases[] = {
      {"blank", "  ", GitReference::default_branch(), "invalid workspace request"},
      {"http", "http://example.com/r.git", GitReference::default_branch(), https},
      {"user name", "https://me@example.com/r.git", GitReference::default_branch(), https},
      {"password", "https://:secret@example.com/r.git", GitReference::default_branch(), https},
      {"query", "https://example.com/r.git?x=1", GitReference::default_branch(), https},
      {"fragment", "https://example.com/r.git#top", GitReference::default_branch(), https},
      {"scp-like", "git@example.com:r.git", GitReference::default_branch(), https},
      {"over 4096 bytes", "https://example.com/" + std::string(4080, 'a'), GitReference::default_branch(), https},
      {"empty branch", url, GitReference::branch(""), reference},
      {"branch with a line feed", url, GitReference::branch("a\nb"), reference},
      {"tag with NUL", url, GitReference::tag(std::string("a\0b", 3)), reference},
      {"tag of 1025 bytes", url, GitReference::tag(std::string(1025, 't')), reference},
      {"commit of 39 digits", url, GitReference::commit(std::string(39, 'a')), commit},
      {"commit with a g", url, GitReference::commit(std::string(39, 'a') + "g"), commit},
      {"short commit", url, GitReference::commit("abc123"), commit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::GitSource source{c.url, c.reference, {}};
    auto plan = source_plan(std::optional<core::GitSource>(source));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace calderix::incus
